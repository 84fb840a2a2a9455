/*
 * Runs the file helpers on a temporary directory and compares their answers with std::filesystem,
 * raw system calls and command-line tools. Names go to the helpers as UTF-16 through Path or W,
 * while the set-up and the cross-checks use the UTF-8 form from dir.Join, so both must lead to the
 * same file. Refused operations are usually followed by a check that nothing on disk has changed.
 * Where errno is examined, it is set to 0 first so that an older value cannot satisfy the check.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/FileHelpers.h"
#include "foundation/Utf8.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/TempDirectory.h"

namespace {

namespace fs = std::filesystem;

std::u16string W(const std::string& utf8) { return UTF8ToWide(utf8); }

// Moves Unix seconds to the 1601 epoch and scales them to ticks of 100 ns; extraTicks is the part
// below a second. FileTimeOf(1'600'000'000, 1230) therefore lies 123 microseconds after the full
// second.
FileTime FileTimeOf(int64_t unixSeconds, int64_t extraTicks = 0) {
    return static_cast<FileTime>(unixSeconds + kSecondsFrom1601To1970) * kFileTimeTicksPerSecond +
           static_cast<FileTime>(extraTicks);
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own directory
// and files never carry over between tests.
class FileHelpersTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with paths under
    // an empty directory name.
    void SetUp() override { ASSERT_FALSE(dir.Path().empty()); }
    std::u16string Path(const std::string& name) const { return W(dir.Join(name)); }
    TempDirectory dir;
};

TEST_F(FileHelpersTest, FileExistsOnlyForFilesThatCanBeRead) {
    dir.WriteFile("plain.txt", "data");
    fs::create_directory(dir.Join("sub"));
    EXPECT_TRUE(FileExists(Path("plain.txt")));
    // The name promises less than the function checks: a directory is there, yet the answer is
    // false.
    EXPECT_FALSE(FileExists(Path("sub")));
    EXPECT_FALSE(FileExists(Path("missing.txt")));
    EXPECT_FALSE(FileExists(u""));
}

// What the answer holds for every kind of name: links are followed, a FIFO and a device can be
// opened for reading, a socket cannot; and the permission is the one the process's effective ids get.
TEST_F(FileHelpersTest, FileExistsAnswersAsAnOpenForReadingWould) {
    dir.WriteFile("plain.txt", "data");
    dir.WriteFile("private.txt", "data");
    // Readable by the owner alone, which is what separates the two expected columns for this file.
    ASSERT_EQ(0, ::chmod(dir.Join("private.txt").c_str(), 0600));
    // The directory itself must let others search it. Otherwise the second user would get false
    // for every name, whatever the mode of the file.
    ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0755));
    fs::create_directory(dir.Join("sub"));
    fs::create_symlink(dir.Join("plain.txt"), dir.Join("link"));
    // "gone.txt" is never created, so this link leads nowhere.
    fs::create_symlink(dir.Join("gone.txt"), dir.Join("dangling"));
    fs::create_directory_symlink(dir.Join("sub"), dir.Join("dirlink"));
    ASSERT_EQ(0, ::mkfifo(dir.Join("fifo").c_str(), 0644));
    const int unixSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(unixSocket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.Join("sock");
    // sun_path is a short fixed array. Strictly less leaves room for the terminating NUL, which
    // the copy below includes.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // bind creates the name in the file system, and it stays there after the socket is closed, so
    // "sock" can still be asked about in the loop.
    ASSERT_EQ(0, ::bind(unixSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    ::close(unixSocket);
    struct Case {
        const char* name;
        bool bExists;        // for this process
        bool bExistsNobody;  // for the unprivileged user 65534, when the test runs as root
    } const cases[] = {
        {"plain.txt", true, true}, {"private.txt", true, false}, {"sub", false, false},
        {"link", true, true},      {"dangling", false, false},   {"dirlink", false, false},
        {"fifo", true, true},      {"sock", false, false},       {"missing.txt", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bExists, FileExists(Path(c.name)));
        // Only root may take on another user's ids, so the second column is skipped for ordinary
        // users.
        if (::geteuid() != 0) continue;
        // A child with the ids of nobody asks the same (the process's own ids are left as they are).
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child reports through its exit code: 1 for found, 0 for not found, 2 when the ids
        // could not be changed, 3 when the folder is out of reach. It leaves with _exit so that
        // neither the fixture's clean-up nor the test framework's runs a second time in the child.
        if (child == 0) {
            // The group goes first: once the effective user is no longer root, the process may not
            // change its group any more.
            if (::setegid(65534) != 0 || ::seteuid(65534) != 0) ::_exit(2);
            // A temporary folder below one that nobody may search (TMPDIR) says nothing: 3.
            if (::faccessat(AT_FDCWD, dir.Path().c_str(), X_OK, AT_EACCESS) != 0) ::_exit(3);
            ::_exit(FileExists(Path(c.name)) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        // Says nothing about FileExists, so the row is passed over. A code of 2 is not excused and
        // fails the comparison below.
        if (WEXITSTATUS(status) == 3) continue;
        EXPECT_EQ(c.bExistsNobody ? 1 : 0, WEXITSTATUS(status));
    }
}

TEST_F(FileHelpersTest, PathWithAnEmbeddedNulIsRefusedNotShortened) {
    dir.WriteFile("a", "data");
    // "a" exists, so a path cut at the NUL would be found by the first call and deleted by the
    // second.
    const std::u16string cut = Path("a") + std::u16string(1, u'\0') + u"ignored";
    errno = 0;
    EXPECT_FALSE(FileExists(cut));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(DeleteFileLogged(cut));
    EXPECT_TRUE(fs::exists(dir.Join("a")));
}

TEST_F(FileHelpersTest, NonAsciiPathsWork) {
    const std::string name = "Grüße-日本.txt";
    dir.WriteFile(name, "12345");
    EXPECT_TRUE(FileExists(Path(name)));
    // The helpers must turn the UTF-16 path back into the very bytes WriteFile used for the name.
    // A size of 5, not 0, shows that the same file was opened.
    EXPECT_EQ(GetFileSize64(Path(name)), 5u);
}

TEST_F(FileHelpersTest, FileSizeIsZeroWhenTheFileCannotBeOpened) {
    dir.WriteFile("five", "12345");
    EXPECT_EQ(GetFileSize64(Path("five")), 5u);
    EXPECT_EQ(GetFileSize64(Path("missing")), 0u);
    fs::create_directory(dir.Join("sub"));
    // Linux lets a directory be opened for reading and reports a size for it, so 0 here needs a
    // check of the kind. The result 0 also stands for an empty file, and callers cannot tell the
    // cases apart by it.
    EXPECT_EQ(GetFileSize64(Path("sub")), 0u);
}

TEST_F(FileHelpersTest, DeleteAndRemoveEachTakeTheirOwnKind) {
    dir.WriteFile("file", "x");
    fs::create_directory(dir.Join("empty"));
    fs::create_directory(dir.Join("full"));
    dir.WriteFile("full/inside", "x");

    // The refused calls come first on purpose: the right calls further down succeed on the same
    // names, which shows that the refusals removed nothing.
    EXPECT_FALSE(DeleteFileLogged(Path("empty")));
    EXPECT_FALSE(RemoveDirectoryLogged(Path("file")));
    // A directory with content is refused, not emptied.
    EXPECT_FALSE(RemoveDirectoryLogged(Path("full")));
    EXPECT_TRUE(DeleteFileLogged(Path("file")));
    EXPECT_TRUE(RemoveDirectoryLogged(Path("empty")));
    EXPECT_FALSE(fs::exists(dir.Join("file")));
    EXPECT_FALSE(fs::exists(dir.Join("empty")));
    EXPECT_FALSE(DeleteFileLogged(Path("file")));
}

TEST_F(FileHelpersTest, MoveRenamesFilesAndDirectories) {
    dir.WriteFile("from.txt", "moved");
    ASSERT_TRUE(MoveFileLogged(Path("from.txt"), Path("to.txt")));
    EXPECT_FALSE(fs::exists(dir.Join("from.txt")));
    EXPECT_EQ(GetFileSize64(Path("to.txt")), 5u);

    fs::create_directory(dir.Join("d1"));
    dir.WriteFile("d1/x", "x");
    // A directory moves as a whole, with the file inside it.
    ASSERT_TRUE(MoveFileLogged(Path("d1"), Path("d2")));
    EXPECT_TRUE(fs::exists(dir.Join("d2/x")));
    EXPECT_FALSE(MoveFileLogged(Path("missing"), Path("elsewhere")));
}

TEST_F(FileHelpersTest, MoveNeverReplacesAnExistingTarget) {
    dir.WriteFile("from.txt", "new");
    dir.WriteFile("to.txt", "old contents");
    errno = 0;
    // A plain rename would silently replace the target. The sizes 3 and 12 tell the two contents
    // apart, so they show that both files kept their own.
    EXPECT_FALSE(MoveFileLogged(Path("from.txt"), Path("to.txt")));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(GetFileSize64(Path("from.txt")), 3u);
    EXPECT_EQ(GetFileSize64(Path("to.txt")), 12u);

    fs::create_directory(dir.Join("target"));
    // An existing directory counts as an occupied target; the file is not moved into it.
    EXPECT_FALSE(MoveFileLogged(Path("from.txt"), Path("target")));
    EXPECT_TRUE(fs::exists(dir.Join("from.txt")));
}

TEST_F(FileHelpersTest, MoveAcrossFileSystemsCopiesThenDeletesWithoutReplacing) {
    // /dev/shm is a tmpfs of its own on Linux; the test directory lies on the temporary folder's.
    struct stat here{};
    struct stat shm{};
    ASSERT_EQ(::stat(dir.Path().c_str(), &here), 0);
    // rename cannot cross file systems, so the copying path is reached only if the device numbers
    // differ. Without a second file system there is nothing to test.
    if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == here.st_dev) {
        GTEST_SKIP() << "no second file system: /dev/shm is missing or shares the test directory's";
    }
    // The process id keeps runs at the same time apart; the removal below clears what an earlier
    // process with the same id may have left.
    const std::string other = "/dev/shm/qvx-move-" + std::to_string(::getpid());
    fs::remove_all(other);
    ASSERT_TRUE(fs::create_directory(other));

    const std::string content(200'000, 'm');
    const std::string from = dir.WriteFile("big.bin", content);
    // The extra ticks would be lost by a copy that carried over whole seconds only, and the
    // comparison below would fail.
    const FileTime written = FileTimeOf(1'600'000'000, 1230);
    // Has to follow the writing of the content, which sets the last-write time itself.
    ASSERT_TRUE(SetFileTimes(W(from), nullptr, nullptr, &written));
    EXPECT_TRUE(MoveFileLogged(W(from), W(other + "/big.bin")));
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(GetFileSize64(W(other + "/big.bin")), content.size());
    FileTime lastWrite = 0;
    ASSERT_TRUE(GetFileTimes(W(other + "/big.bin"), nullptr, nullptr, &lastWrite));
    // A copy starts with the current time, so the move must set the old time on the new file for
    // this to hold.
    EXPECT_EQ(lastWrite, written);

    // Back again onto an existing file: refused, both kept.
    dir.WriteFile("big.bin", "occupied");
    errno = 0;
    // The source is on the other file system again, so this covers the refusal in the copying
    // path, where rename itself cannot detect the occupied name.
    EXPECT_FALSE(MoveFileLogged(W(other + "/big.bin"), Path("big.bin")));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(GetFileSize64(Path("big.bin")), 8u);
    EXPECT_TRUE(fs::exists(other + "/big.bin"));
    // This folder lies outside the fixture's directory, so the test removes it itself.
    fs::remove_all(other);
}

TEST_F(FileHelpersTest, CreateDirectoryAcceptsAnExistingDirectoryOnly) {
    EXPECT_TRUE(CreateDirectoryLogged(Path("new")));
    EXPECT_TRUE(fs::is_directory(dir.Join("new")));
    // True means that the directory is there afterwards, not that this call made it.
    EXPECT_TRUE(CreateDirectoryLogged(Path("new")));
    dir.WriteFile("file", "x");
    EXPECT_FALSE(CreateDirectoryLogged(Path("file")));
    // One level only: a missing parent is an error here, while CreateDirectoryPath would make it.
    EXPECT_FALSE(CreateDirectoryLogged(Path("missing/child")));
}

TEST_F(FileHelpersTest, CreateDirectoryPathMakesEveryMissingLevel) {
    fs::create_directory(dir.Join("a"));
    // Starts below a level that exists and ends in a slash; neither may count as a failure.
    EXPECT_TRUE(CreateDirectoryPath(Path("a/b/c/")));
    EXPECT_TRUE(fs::is_directory(dir.Join("a/b/c")));
    EXPECT_TRUE(CreateDirectoryPath(Path("x/y/z")));
    EXPECT_TRUE(fs::is_directory(dir.Join("x/y/z")));
    EXPECT_TRUE(CreateDirectoryPath(Path("x/y/z")));  // exists already
    // Repeated slashes name no level of their own, so this makes just p and p/q.
    EXPECT_TRUE(CreateDirectoryPath(Path("p//q///")));
    EXPECT_TRUE(fs::is_directory(dir.Join("p/q")));
}

TEST_F(FileHelpersTest, CreateDirectoryPathFailsWhereALevelCannotBeMade) {
    dir.WriteFile("blocker", "x");
    // A file stands where a directory would be needed, so no level below it can be made.
    EXPECT_FALSE(CreateDirectoryPath(Path("blocker/b/c")));
    EXPECT_FALSE(CreateDirectoryPath(u""));
    const std::u16string withNul = Path("n") + std::u16string(1, u'\0') + u"/x";
    EXPECT_FALSE(CreateDirectoryPath(withNul));
    // "n" is the part before the NUL. That it is missing shows that the path is refused before the
    // first level is made.
    EXPECT_FALSE(fs::exists(dir.Join("n")));
}

TEST_F(FileHelpersTest, CreateDirectoryPathRefusesOverlongPaths) {
    // Grows by nine characters at a time until it reaches the limit, so the path is refused for
    // its length alone.
    std::string longPath = dir.Path();
    while (longPath.size() < kMaxDirectoryPathLength) longPath += "/abcdefgh";
    EXPECT_FALSE(CreateDirectoryPath(W(longPath)));
    // The first missing level could have been made without trouble. Its absence shows that the
    // length is checked before anything is created, so no partial tree is left.
    EXPECT_FALSE(fs::exists(dir.Join("abcdefgh")));
    // Paths past the design's 300 characters but within the kernel's limit are made.
    std::string deep = dir.Path();
    while (deep.size() < 400) deep += "/level";
    EXPECT_TRUE(CreateDirectoryPath(W(deep)));
    EXPECT_TRUE(fs::is_directory(deep));
}

TEST_F(FileHelpersTest, DiskSpaceAgreesWithDf) {
    ASSERT_TRUE(ToolAvailable("df")) << "df(1) is needed for this test";
    uint64_t total = 0;
    uint64_t available = 0;
    ASSERT_TRUE(GetAvailableDiskSpace(W(dir.Path()), &total, &available));
    std::string output;
    // -B1 makes df print bytes, the unit the helper returns, and tail drops the heading line.
    ASSERT_EQ(RunCommandCapture("df -B1 --output=size,avail '" + dir.Path() + "' | tail -n 1", &output), 0);
    unsigned long long dfTotal = 0;
    unsigned long long dfAvailable = 0;
    ASSERT_EQ(std::sscanf(output.c_str(), "%llu %llu", &dfTotal, &dfAvailable), 2) << output;
    EXPECT_EQ(total, dfTotal);
    // Other programs may write meanwhile: the free space is compared within 64 MiB.
    const uint64_t slack = 64ull << 20;
    // The difference may go either way, so it is checked with two sums. Subtracting unsigned
    // values would wrap round when the other one is larger.
    EXPECT_LE(available, dfAvailable + slack);
    EXPECT_GE(available + slack, dfAvailable);
    EXPECT_LE(available, total);
    EXPECT_FALSE(GetAvailableDiskSpace(Path("missing"), &total, &available));
}

TEST_F(FileHelpersTest, FileTimesAgreeWithStat) {
    ASSERT_TRUE(ToolAvailable("stat")) << "stat(1) is needed for this test";
    const std::string file = dir.WriteFile("timed", "x");
    // 1'234'567 ticks are 0.1234567 seconds; all seven digits have to come back, so times kept to
    // the microsecond would fail.
    const FileTime access = FileTimeOf(1'500'000'000, 1'234'567);
    const FileTime write = FileTimeOf(1'600'000'000, 7'654'321);
    // The pointers stand for creation, last access and last write, in that order.
    ASSERT_TRUE(SetFileTimes(W(file), nullptr, &access, &write));
    FileTime creation = 0;
    FileTime gotAccess = 0;
    FileTime gotWrite = 0;
    ASSERT_TRUE(GetFileTimes(W(file), &creation, &gotAccess, &gotWrite));
    EXPECT_EQ(gotAccess, access);
    EXPECT_EQ(gotWrite, write);
    EXPECT_GT(creation, FileTimeOf(1'700'000'000));  // made just now

    std::string output;
    // %X and %Y print whole Unix seconds, so the parts below a second do not appear in the numbers
    // expected below.
    ASSERT_EQ(RunCommandCapture("stat -c '%X %Y' '" + file + "'", &output), 0);
    long long statAccess = 0;
    long long statWrite = 0;
    ASSERT_EQ(std::sscanf(output.c_str(), "%lld %lld", &statAccess, &statWrite), 2);
    EXPECT_EQ(statAccess, 1'500'000'000);
    EXPECT_EQ(statWrite, 1'600'000'000);
}

TEST_F(FileHelpersTest, NullTimesAreLeftUnchanged) {
    const std::string file = dir.WriteFile("timed", "x");
    const FileTime access = FileTimeOf(1'500'000'000);
    const FileTime write = FileTimeOf(1'600'000'000);
    ASSERT_TRUE(SetFileTimes(W(file), nullptr, &access, &write));
    const FileTime newWrite = FileTimeOf(1'650'000'000);
    // A null access time must keep the value set above and must not become the current time.
    ASSERT_TRUE(SetFileTimes(W(file), nullptr, nullptr, &newWrite));
    FileTime gotAccess = 0;
    FileTime gotWrite = 0;
    ASSERT_TRUE(GetFileTimes(W(file), nullptr, &gotAccess, &gotWrite));
    EXPECT_EQ(gotAccess, access);
    EXPECT_EQ(gotWrite, newWrite);
    // With nothing to set the call still succeeds, provided the path exists; for a missing path
    // the same call fails.
    EXPECT_TRUE(SetFileTimes(W(file), nullptr, nullptr, nullptr));
}

TEST_F(FileHelpersTest, CreationTimeCannotBeSetAndNothingChanges) {
    const std::string file = dir.WriteFile("timed", "x");
    const FileTime write = FileTimeOf(1'600'000'000);
    ASSERT_TRUE(SetFileTimes(W(file), nullptr, nullptr, &write));
    const FileTime creation = FileTimeOf(1'000'000'000);
    // A valid time passed along with the refused one. If the write time were applied before the
    // creation time is rejected, the last comparison would find this value.
    const FileTime otherWrite = FileTimeOf(1'650'000'000);
    errno = 0;
    EXPECT_FALSE(SetFileTimes(W(file), &creation, nullptr, &otherWrite));
    EXPECT_EQ(errno, EINVAL);
    FileTime gotWrite = 0;
    ASSERT_TRUE(GetFileTimes(W(file), nullptr, nullptr, &gotWrite));
    EXPECT_EQ(gotWrite, write);
}

// The creation time kept with a file reads back to the 100-ns tick, is read by Python as the
// attribute "user.qvx.created" ("SECONDS.NANOSECONDS"), moves with the file when it is renamed, and is
// not known for a file without one or with one that does not read as a time.
TEST_F(FileHelpersTest, KeptCreationTimeReadsBackAndMovesWithARename) {
    ASSERT_TRUE(ToolAvailable("python3")) << "python3 is needed for this test";
    const std::string file = dir.WriteFile("kept", "x");
    const FileTime creation = FileTimeOf(1'700'000'000, 1'234'567);
    ASSERT_TRUE(KeepFileCreationTime(W(file), creation));
    std::string output;
    ASSERT_EQ(RunCommandCapture(
                  "python3 -c \"import os; print(os.getxattr('" + file + "', 'user.qvx.created').decode())\"",
                  &output),
              0);
    // 1'234'567 ticks of 100 ns are 123'456'700 ns, padded to nine digits; the line break comes
    // from print.
    EXPECT_EQ(output, "1700000000.123456700\n");
    ASSERT_TRUE(MoveFileLogged(Path("kept"), Path("moved")));
    FileTime got = 0;
    ASSERT_TRUE(GetKeptFileCreationTime(Path("moved"), &got));
    EXPECT_EQ(got, creation);

    // The output is not needed on failure; what counts is that a file without the attribute is
    // reported as unknown and not as time 0.
    EXPECT_FALSE(GetKeptFileCreationTime(W(dir.WriteFile("plain", "x")), &got));
    EXPECT_FALSE(GetKeptFileCreationTime(Path("missing"), &got));
    EXPECT_FALSE(KeepFileCreationTime(Path("missing"), creation));
    // Each value breaks the form in its own way: empty, no fraction, a fraction that is too short,
    // seconds that are no digits, ten digits after the point, a sign without a number, a stray
    // last character, and seconds beyond the signed 64-bit range.
    for (const char* value : {"", "12", "12.5", "x.123456789", "1.1234567890", "-.123456789", "1.12345678x",
                              "12345678901234567890.000000000"}) {
        SCOPED_TRACE(value);
        // Python writes the attribute directly, replacing the one that was kept, since these texts
        // are not what KeepFileCreationTime stores.
        ASSERT_EQ(RunCommandCapture("python3 -c \"import os; os.setxattr('" + dir.Join("moved") +
                                        "', 'user.qvx.created', b'" + value + "')\"",
                                    &output),
                  0);
        EXPECT_FALSE(GetKeptFileCreationTime(Path("moved"), &got));
    }
}

TEST_F(FileHelpersTest, FileTimesOfMissingPathsFail) {
    FileTime t = 0;
    EXPECT_FALSE(GetFileTimes(Path("missing"), &t, &t, &t));
    EXPECT_FALSE(SetFileTimes(Path("missing"), nullptr, &t, nullptr));
    // Even with nothing to change, the path has to exist.
    EXPECT_FALSE(SetFileTimes(Path("missing"), nullptr, nullptr, nullptr));
    fs::create_directory(dir.Join("sub"));
    EXPECT_TRUE(GetFileTimes(Path("sub"), &t, nullptr, nullptr));  // directories too
}

TEST_F(FileHelpersTest, ListFilesFindsRegularFilesBySuffixInOrder) {
    dir.WriteFile("b.flv", "x");
    dir.WriteFile("a.FLV", "x");
    dir.WriteFile("c.mp4", "x");
    fs::create_directory(dir.Join("d.flv"));
    fs::create_symlink(dir.Join("b.flv"), dir.Join("e.flv"));
    fs::create_symlink(dir.Join("nowhere"), dir.Join("f.flv"));
    // The list starts with an entry to show that results are appended; the sorting leaves it in
    // front although "kept" would come last.
    std::vector<std::u16string> names = {u"kept"};
    // Three and not four: the count covers the names added by this call. The suffix matches
    // without regard to case, so "a.FLV" is in. The link to a file is in as well, while the
    // directory and the link to nowhere are left out.
    EXPECT_EQ(ListFiles(W(dir.Path()), u".flv", &names), 3);
    const std::vector<std::u16string> expected = {u"kept", u"a.FLV", u"b.flv", u"e.flv"};
    EXPECT_EQ(names, expected);
}

TEST_F(FileHelpersTest, ListFilesWithoutAnyMatchIsMinusOne) {
    std::vector<std::u16string> names;
    // -1 means that no name matched the suffix or that the directory could not be read. 0 means
    // that some name matched but none was a regular file.
    EXPECT_EQ(ListFiles(W(dir.Path()), u".txt", &names), -1);
    fs::create_directory(dir.Join("only.txt"));  // matches, but is no file
    EXPECT_EQ(ListFiles(W(dir.Path()), u".txt", &names), 0);
    EXPECT_EQ(ListFiles(W(dir.Path()), u"", &names), 0);  // "." matches an empty suffix
    EXPECT_EQ(ListFiles(Path("missing"), u"", &names), -1);
    EXPECT_TRUE(names.empty());
}

TEST_F(FileHelpersTest, ListFilesLeavesOutNamesThatAreNotUtf8) {
    dir.WriteFile("good.log", "x");
    // The byte FF never occurs in UTF-8, so this name has no UTF-16 form a caller could use to
    // open the file. It is left out of the count too, although its suffix matches.
    dir.WriteFile(std::string("bad\xff.log"), "x");
    std::vector<std::u16string> names;
    EXPECT_EQ(ListFiles(W(dir.Path()), u".log", &names), 1);
    EXPECT_EQ(names, std::vector<std::u16string>{u"good.log"});
}

TEST_F(FileHelpersTest, ListSubdirectoriesSkipsDotNamesAndFiles) {
    fs::create_directory(dir.Join("zeta"));
    fs::create_directory(dir.Join("alpha"));
    fs::create_directory(dir.Join(".hidden"));
    dir.WriteFile("file", "x");
    fs::create_directory_symlink(dir.Join("alpha"), dir.Join("link"));
    std::vector<std::u16string> names;
    // A link to a directory counts as a subdirectory here, so a walk built on this function can
    // leave the tree or run in circles; ListDirectoryNoFollow is the one that keeps links apart.
    EXPECT_EQ(ListSubdirectories(W(dir.Path()), &names), 3);
    const std::vector<std::u16string> expected = {u"alpha", u"link", u"zeta"};
    EXPECT_EQ(names, expected);
    names.clear();
    // An empty directory gives 0, and -1 is kept for a path that cannot be listed, a plain file
    // included. ListFiles differs: there -1 can also mean no match.
    EXPECT_EQ(ListSubdirectories(Path("alpha"), &names), 0);
    EXPECT_EQ(ListSubdirectories(Path("missing"), &names), -1);
    EXPECT_EQ(ListSubdirectories(Path("file"), &names), -1);
}

TEST_F(FileHelpersTest, ListDirectoryNoFollowNeverGivesALinkAsASubdirectory) {
    fs::create_directory(dir.Join("tree"));
    fs::create_directory(dir.Join("tree/sub"));
    fs::create_directory(dir.Join("tree/.hidden"));
    fs::create_directory(dir.Join("outside"));
    dir.WriteFile("tree/b.txt", "x");
    dir.WriteFile("tree/.a", "x");
    dir.WriteFile("outside/keep.txt", "x");
    // A link out of the tree. Were it given as a subdirectory, a caller that descends into the
    // results would reach "outside" and the file in it.
    fs::create_directory_symlink(dir.Join("outside"), dir.Join("tree/escape"));
    fs::create_symlink(dir.Join("outside/keep.txt"), dir.Join("tree/filelink"));
    fs::create_symlink(dir.Join("nowhere"), dir.Join("tree/broken"));
    std::vector<std::u16string> files, subdirectories;
    ASSERT_TRUE(ListDirectoryNoFollow(Path("tree"), &files, &subdirectories));
    // Names with a leading dot are listed here, unlike in ListSubdirectories. A link whose target
    // exists goes to the files, even if the target is a directory, and "broken" appears in neither
    // list.
    EXPECT_EQ(files, (std::vector<std::u16string>{u".a", u"b.txt", u"escape", u"filelink"}));
    EXPECT_EQ(subdirectories, std::vector<std::u16string>{u"sub"});
    EXPECT_TRUE(IsSymbolicLink(Path("tree/escape")));
    // The link itself is examined and not its target, so one that leads nowhere still counts,
    // while a missing name is false.
    EXPECT_TRUE(IsSymbolicLink(Path("tree/broken")));
    EXPECT_FALSE(IsSymbolicLink(Path("tree/sub")));
    EXPECT_FALSE(IsSymbolicLink(Path("tree/missing")));
    EXPECT_FALSE(ListDirectoryNoFollow(Path("missing"), &files, nullptr));
}

}  // namespace
