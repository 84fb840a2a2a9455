/*
 * Exercises CFileAccess and the whole-file readers against real files in a scratch directory that
 * each test creates for itself. The third argument of the open calls chooses the lock: true shares
 * the file with other sharers, false claims it exclusively, and the mode alone decides creation,
 * truncation and access. Most tests open through one of the open calls, act, and then check either
 * GetLastError or the bytes on disk, read back by a separate helper. Many steps build on the file
 * content or the lock left by the step before, so their order matters.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/FileAccess.h"
#include "tests/support/ScratchDirectory.h"

namespace {

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

}  // namespace

TEST(FileAccessTest, UnknownModesFailWithoutAHandle) {
    ScratchDirectory dir;
    ASSERT_TRUE(WriteBytesToFile(dir.File("f"), "x"));
    // 0 and 5 lie just outside the modes 1 to 4. The file exists, so a refusal can come only from
    // the mode, and EINVAL tells it apart from ENOENT.
    for (int mode : {0, 5, -1}) {
        CFileAccess file;
        EXPECT_FALSE(file.Open(dir.FileW("f"), mode, true));
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(file.GetLastError(), EINVAL);
    }
}

TEST(FileAccessTest, ModesDecideCreationAndTruncation) {
    ScratchDirectory dir;
    const std::u16string path = dir.FileW("f");
    // One object is used throughout, so each Open also has to deal with whatever the previous one
    // left behind.
    CFileAccess file;
    // 1 and 4 need the file.
    EXPECT_FALSE(file.Open(path, CFileAccess::kModeRead, true));
    EXPECT_EQ(file.GetLastError(), ENOENT);
    EXPECT_FALSE(file.Open(path, CFileAccess::kModeOpenExisting, false));
    // 3 creates it and keeps content on a later open.
    ASSERT_TRUE(file.Open(path, CFileAccess::kModeOpenAlways, false));
    EXPECT_EQ(file.Write("hello", 5), 5);
    // The handle being replaced holds an exclusive lock. Were it still open while the new one asks
    // for the same lock, this open would be refused.
    ASSERT_TRUE(file.Open(path, CFileAccess::kModeOpenAlways, false));  // closes the first handle
    EXPECT_EQ(file.GetSize(), 5u);
    // 4 opens for writing at the start.
    ASSERT_TRUE(file.Open(path, CFileAccess::kModeOpenExisting, false));
    // One byte at position 0 overwrites the 'h' of "hello" and leaves the other four, which shows
    // that this mode neither truncates nor appends.
    EXPECT_EQ(file.Write("J", 1), 1);
    file.Close();
    EXPECT_EQ(ReadBytesFromFile(dir.File("f")), "Jello");
    // 2 truncates.
    ASSERT_TRUE(file.Open(path, CFileAccess::kModeCreateAlways, false));
    EXPECT_EQ(file.GetSize(), 0u);
    file.Close();
    EXPECT_EQ(ReadBytesFromFile(dir.File("f")), "");
    // Read-only access cannot write.
    ASSERT_TRUE(file.Open(path, CFileAccess::kModeRead, false));
    // The false given to Open asks for an exclusive lock, not for write access. Write reports the
    // failure as 0 bytes, and the reason has to be fetched from GetLastError.
    EXPECT_EQ(file.Write("x", 1), 0);
    EXPECT_EQ(file.GetLastError(), EBADF);
}

TEST(FileAccessTest, ReadWriteSeekAndWriteAt) {
    ScratchDirectory dir;
    CFileAccess file;
    ASSERT_TRUE(file.Open(dir.FileW("f"), CFileAccess::kModeCreateAlways, false));
    EXPECT_EQ(file.Write("0123456789", 10), 10);
    EXPECT_EQ(file.GetPosition(), 10);
    // The arguments are position, count and data. Unlike pwrite, WriteAt moves the file position:
    // 2 + 2 = 4 afterwards, although the earlier Write had left it at 10.
    EXPECT_TRUE(file.WriteAt(2, 2, "ab"));
    EXPECT_EQ(file.GetPosition(), 4);
    // The file has 10 bytes, so bytes 10 and 11 become the gap and 'z' lands at index 12, which
    // makes 13 bytes.
    EXPECT_TRUE(file.WriteAt(12, 1, "z"));  // past the end: the gap reads as zeros
    EXPECT_EQ(file.GetSize(), 13u);
    EXPECT_TRUE(file.Flush());
    ASSERT_TRUE(file.SetPosition(0));
    char buffer[32] = {};
    // Asking for 32 bytes gives the 13 there are: a short read is a success and its count is the
    // result.
    EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 13);
    // A negative count transfers nothing in either direction. The buffer therefore still holds the
    // 13 bytes that are compared below.
    EXPECT_EQ(file.Read(buffer, -1), 0);
    EXPECT_EQ(file.Write(buffer, -1), 0);
    // The length is given because the text contains NUL bytes; without it the string would end
    // after "01ab456789".
    EXPECT_EQ(std::string(buffer, 13), std::string("01ab456789\0\0z", 13));
    EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 0);  // at the end
    // A negative position is refused both when seeking and when writing at a place.
    EXPECT_FALSE(file.SetPosition(-1));
    EXPECT_FALSE(file.WriteAt(-5, 1, "x"));
    IRandomPositionWriter& writer = file;
    EXPECT_TRUE(writer.WriteAt(0, 1, "Z"));
    // The same interfaces as the memory block: a writer can be handed either.
    IFileRW& rw = file;
    // The seek goes through the reader interface and the write through the writer interface, yet
    // both act on the one file position: 13 is the end, so '!' is appended.
    EXPECT_TRUE(static_cast<IFileReader&>(rw).SetPosition(13));
    EXPECT_EQ(static_cast<IFileWriter&>(rw).Write("!", 1), 1);
}

TEST(FileAccessTest, ClosedObjectReportsFailure) {
    CFileAccess file;
    char byte = 0;
    // Without an open file the counts are 0, the position is -1 and the size is 0. A size of 0
    // thus does not tell a closed object from an empty file; IsOpen does.
    EXPECT_EQ(file.Read(&byte, 1), 0);
    EXPECT_EQ(file.Write(&byte, 1), 0);
    EXPECT_FALSE(file.SetPosition(0));
    EXPECT_EQ(file.GetPosition(), -1);
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_FALSE(file.Flush());
    EXPECT_FALSE(file.WriteUTF8BOM());
    file.Close();  // twice is harmless
}

TEST(FileAccessTest, ExclusiveOpenShutsOutOtherUsersUntilClosed) {
    ScratchDirectory dir;
    const std::u16string path = dir.FileW("f");
    ASSERT_TRUE(WriteBytesToFile(dir.File("f"), "content"));
    // Both objects live in one process and still shut each other out, so the lock belongs to the
    // open handle and not to the process.
    CFileAccess first;
    CFileAccess second;
    ASSERT_TRUE(first.Open(path, CFileAccess::kModeRead, true));
    EXPECT_TRUE(second.Open(path, CFileAccess::kModeOpenExisting, true));  // shared with shared
    second.Close();
    // An exclusive open (the one that saves a document) waits for no one and truncates nothing.
    EXPECT_FALSE(second.Open(path, CFileAccess::kModeCreateAlways, false));
    // Truncation has to wait until the lock is held. If the file were emptied as part of opening
    // it, the content would be lost even though Open then reports failure.
    EXPECT_EQ(ReadBytesFromFile(dir.File("f")), "content");
    first.Close();
    // The refused attempt left nothing behind, so once the sharer has closed, the exclusive open
    // succeeds on the same object.
    ASSERT_TRUE(second.Open(path, CFileAccess::kModeOpenExisting, false));
    // The opposite direction: a sharer is turned away while the exclusive holder has the file
    // open.
    EXPECT_FALSE(first.Open(path, CFileAccess::kModeRead, true));
    second.Close();
    EXPECT_TRUE(first.Open(path, CFileAccess::kModeRead, true));
}

TEST(FileAccessTest, PathsThatAreNotRegularFilesAreRefused) {
    ScratchDirectory dir;
    CFileAccess file;
    // An empty name gives the path of the scratch directory itself.
    const std::u16string directory(dir.FileW(""));
    EXPECT_FALSE(file.Open(directory, CFileAccess::kModeRead, true));
    EXPECT_EQ(file.GetLastError(), EISDIR);
    EXPECT_FALSE(file.Open(u"", CFileAccess::kModeRead, true));
    // A NUL inside a path would name a shorter path: refused.
    ASSERT_TRUE(WriteBytesToFile(dir.File("a"), "x"));
    // The part before the NUL names a file that exists, so a path cut there would open it and the
    // call would wrongly succeed.
    EXPECT_FALSE(file.Open(dir.FileW("a") + std::u16string(1, u'\0') + u"b", CFileAccess::kModeRead, true));
    // This mode creates the file but not the directories above it.
    EXPECT_FALSE(file.Open(dir.FileW("missing/dir/f"), CFileAccess::kModeCreateAlways, false));
    EXPECT_EQ(file.GetLastError(), ENOENT);
}

TEST(FileAccessTest, OpenWithoutLinksRefusesALinkAnywhereOnThePath) {
    ScratchDirectory dir;
    ASSERT_TRUE(WriteBytesToFile(dir.File("real"), "x"));
    ASSERT_EQ(0, ::symlink(dir.File("real").c_str(), dir.File("link").c_str()));
    // This link leads back to the scratch directory, so "dirlink/real" reaches the same file as
    // "real", with the link in the middle of the path.
    ASSERT_EQ(0, ::symlink(dir.File("").c_str(), dir.File("dirlink").c_str()));
    CFileAccess file;
    EXPECT_TRUE(file.OpenWithoutLinks(dir.FileW("real"), CFileAccess::kModeRead, true));
    std::string path;
    EXPECT_TRUE(file.GetOpenPath(path));
    // "/real" has five characters. Comparing the tail alone keeps the test independent of where
    // the scratch directory lies.
    EXPECT_EQ(path.substr(path.size() - 5), "/real");
    EXPECT_FALSE(file.OpenWithoutLinks(dir.FileW("link"), CFileAccess::kModeRead, true));
    // ELOOP is the error for a refused link, at the end of the path or within it; a missing name
    // keeps its own ENOENT.
    EXPECT_EQ(file.GetLastError(), ELOOP);
    EXPECT_FALSE(file.OpenWithoutLinks(dir.FileW("dirlink/real"), CFileAccess::kModeRead, true));
    EXPECT_EQ(file.GetLastError(), ELOOP);
    EXPECT_FALSE(file.OpenWithoutLinks(dir.FileW("missing"), CFileAccess::kModeRead, true));
    EXPECT_EQ(file.GetLastError(), ENOENT);
    // The plain open follows the link; the open file then tells where it really is.
    EXPECT_TRUE(file.Open(dir.FileW("dirlink/real"), CFileAccess::kModeRead, true));
    EXPECT_TRUE(file.GetOpenPath(path));
    // The path comes from the open file and not from the text passed to Open, so the link's name
    // is gone from it.
    EXPECT_EQ(path.find("dirlink"), std::string::npos);
    EXPECT_EQ(path.substr(path.size() - 5), "/real");
    // A file deleted since it was opened has no path any more.
    ASSERT_EQ(0, ::unlink(dir.File("real").c_str()));
    EXPECT_FALSE(file.GetOpenPath(path));
    file.Close();
    EXPECT_FALSE(file.GetOpenPath(path));
}

TEST(FileAccessTest, OpenNoFollowRefusesOnlyALinkAtTheEnd) {
    ScratchDirectory dir;
    ASSERT_TRUE(WriteBytesToFile(dir.File("real"), "x"));
    ASSERT_EQ(0, ::symlink(dir.File("real").c_str(), dir.File("link").c_str()));
    ASSERT_EQ(0, ::symlink(dir.File("").c_str(), dir.File("dirlink").c_str()));
    CFileAccess file;
    // Neither of these modes creates a file, so the name in the last place has to lead to an
    // existing one.
    for (const int mode : {CFileAccess::kModeRead, CFileAccess::kModeOpenExisting}) {
        EXPECT_FALSE(file.OpenNoFollow(dir.FileW("link"), mode, true));
        EXPECT_EQ(file.GetLastError(), ELOOP);
        EXPECT_FALSE(file.IsOpen());
        // A link in a directory part is followed here, unlike with OpenWithoutLinks. The size of 1
        // confirms that the file holding "x" was reached.
        EXPECT_TRUE(file.OpenNoFollow(dir.FileW("dirlink/real"), mode, true));
        EXPECT_EQ(file.GetSize(), 1u);
    }
    EXPECT_FALSE(file.OpenNoFollow(dir.FileW("missing"), CFileAccess::kModeOpenExisting, true));
    EXPECT_EQ(file.GetLastError(), ENOENT);
}

TEST(FileAccessTest, SizeAtOpenIsTheSizeFoundWithTheLockHeld) {
    ScratchDirectory dir;
    ASSERT_TRUE(WriteBytesToFile(dir.File("seven"), "1234567"));
    struct Case {
        const char* szName;
        int iMode;
        bool bWithoutLinks;
        uint64_t qwSize;
    };
    // The order of the rows matters. The last one empties "seven", so it must follow those that
    // expect 7 bytes, and the "new" row creates the empty file that the steps after the loop open
    // again.
    const Case cases[] = {
        {"seven", CFileAccess::kModeRead, false, 7},
        {"seven", CFileAccess::kModeRead, true, 7},
        {"seven", CFileAccess::kModeOpenExisting, false, 7},
        {"seven", CFileAccess::kModeOpenAlways, true, 7},
        {"new", CFileAccess::kModeOpenAlways, false, 0},
        {"seven", CFileAccess::kModeCreateAlways, false, 0},  // truncated once the lock is held
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that the exclusive lock ends with the row; the next row
        // often asks for the same file.
        CFileAccess file;
        const bool bOpened = c.bWithoutLinks ? file.OpenWithoutLinks(dir.FileW(c.szName), c.iMode, false)
                                             : file.Open(dir.FileW(c.szName), c.iMode, false);
        ASSERT_TRUE(bOpened) << c.szName << " " << c.iMode;
        EXPECT_EQ(file.GetSizeAtOpen(), c.qwSize) << c.szName << " " << c.iMode;
        EXPECT_EQ(file.GetSize(), c.qwSize) << c.szName << " " << c.iMode;
    }
    // Writes since the open are in the system's size only; a closed or failed open has none.
    CFileAccess file;
    ASSERT_TRUE(file.Open(dir.FileW("new"), CFileAccess::kModeOpenExisting, false));
    EXPECT_EQ(file.Write("abc", 3), 3);
    EXPECT_EQ(file.GetSize(), 3u);
    // GetSizeAtOpen keeps the number taken at the open, 0, while GetSize asks again and sees the 3
    // bytes just written.
    EXPECT_EQ(file.GetSizeAtOpen(), 0u);
    ASSERT_TRUE(file.Open(dir.FileW("new"), CFileAccess::kModeRead, true));
    EXPECT_EQ(file.GetSizeAtOpen(), 3u);
    file.Close();
    EXPECT_EQ(file.GetSizeAtOpen(), 0u);
    ASSERT_TRUE(file.Open(dir.FileW("new"), CFileAccess::kModeRead, true));
    // The object held an open file with a size of 3 when this call failed. The stored size has to
    // be cleared on that path too, not just in Close.
    EXPECT_FALSE(file.Open(dir.FileW("missing"), CFileAccess::kModeRead, true));
    EXPECT_EQ(file.GetSizeAtOpen(), 0u);
}

TEST(FileAccessTest, HeldFilesAndOtherKindsAreRefusedWithTheirOwnErrors) {
    // Another holder's lock is told apart from a path that is no regular file, whichever is met first.
    ScratchDirectory dir;
    ASSERT_TRUE(WriteBytesToFile(dir.File("held"), "x"));
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so an implementation that waited would hang the test.
    ASSERT_EQ(0, ::mkfifo(dir.File("fifo").c_str(), 0600));
    const int held = ::open(dir.File("held").c_str(), O_RDONLY | O_CLOEXEC);
    const int heldDirectory = ::open(dir.File("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_GE(heldDirectory, 0);
    // The locks are taken with flock on descriptors of their own, outside CFileAccess. flock
    // allows an exclusive lock on a descriptor opened just for reading.
    ASSERT_EQ(0, ::flock(held, LOCK_EX));
    ASSERT_EQ(0, ::flock(heldDirectory, LOCK_EX));
    struct Case {
        const char* szName;
        bool bWithoutLinks;
        int iError;
    };
    // EWOULDBLOCK means that the file is in use and might be free later; EISDIR and EINVAL mean
    // that the path can never be opened this way.
    const Case cases[] = {
        {"held", false, EWOULDBLOCK},
        {"held", true, EWOULDBLOCK},
        {"", false, EISDIR},     // held too: its kind is told first
        {"fifo", true, EINVAL},  // without a writer: neither waited on nor opened
    };
    CFileAccess file;
    for (const Case& c : cases) {
        const std::u16string path = dir.FileW(c.szName);
        const bool bOpened = c.bWithoutLinks ? file.OpenWithoutLinks(path, CFileAccess::kModeRead, true)
                                             : file.Open(path, CFileAccess::kModeRead, true);
        EXPECT_FALSE(bOpened) << c.szName;
        EXPECT_EQ(file.GetLastError(), c.iError) << c.szName;
    }
    ::close(held);
    ::close(heldDirectory);
    // Closing the raw descriptor ended its lock. That even an exclusive open works now shows that
    // the refused attempts kept no lock of their own.
    EXPECT_TRUE(file.Open(dir.FileW("held"), CFileAccess::kModeRead, false));
    EXPECT_EQ(file.GetSizeAtOpen(), 1u);
}

TEST(FileAccessTest, EncodingDetectionByTheFirstBytes) {
    struct Case {
        std::string bytes;
        bool ok;
        int32_t encoding;
        int32_t mark;
    };
    // A byte order mark decides first, and its length is reported. Without one, the place of a
    // zero byte among the first two decides: second means little endian, first means big endian,
    // none means UTF-8, and both is a failure. Fewer than two bytes fail as well, while two of the
    // three UTF-8 mark bytes count as plain text with no mark. The rows built with a length do so
    // to keep their NUL bytes.
    const Case cases[] = {
        {"\xEF\xBB\xBF<a/>", true, teUTF8, 3},
        {"\xEF\xBB\xBF", true, teUTF8, 3},
        {"\xFF\xFE<\0", true, teUTF16LittleEndian, 2},
        {"\xFE\xFF\0<", true, teUTF16BigEndian, 2},
        {"<a/>", true, teUTF8, 0},
        {"ab", true, teUTF8, 0},
        {std::string("<\0", 2), true, teUTF16LittleEndian, 0},
        {std::string("\0A", 2), true, teUTF16BigEndian, 0},
        {std::string("\0\0x", 3), false, 0, 0},
        {"A", false, 0, 0},
        {"", false, 0, 0},
        {"\xEF\xBB", true, teUTF8, 0},
    };
    ScratchDirectory dir;
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteBytesToFile(dir.File("f"), c.bytes));
        CFileAccess file;
        ASSERT_TRUE(file.Open(dir.FileW("f"), CFileAccess::kModeRead, true));
        int32_t encoding = 0;
        // -1 is a length that no row expects, so a mark of 0 has to be written by the call.
        int32_t mark = -1;
        EXPECT_EQ(file.DetectTextEncoding(encoding, mark), c.ok) << c.bytes.size();
        // The two outputs are checked on success only; after a failure a caller should not read
        // them.
        if (c.ok) {
            EXPECT_EQ(encoding, c.encoding) << c.bytes.size();
            EXPECT_EQ(mark, c.mark) << c.bytes.size();
        }
    }
}

TEST(FileAccessTest, TextFilesDecodeByTheirEncoding) {
    struct Case {
        std::string bytes;
        bool ok;
        std::u16string text;
    };
    // The first literal is split because "\xBFab" would be read as one long hex escape. The bytes
    // AC 20 and 20 AC both stand for U+20AC, in little and big endian order. In "ok\xC3(rest" the
    // byte C3 announces a second byte that '(' cannot be, so the text ends after "ok" and the call
    // still succeeds. Files of fewer than two bytes fail, since no encoding can be detected.
    const Case cases[] = {
        {"\xEF\xBB\xBF" "ab", true, u"ab"},
        {"caf\xC3\xA9", true, u"caf\u00E9"},
        {"\xF0\x9F\x98\x80!", true, u"\U0001F600!"},
        {"ok\xC3(rest", true, u"ok"},  // UTF-8 decoding stops at a malformed sequence
        {std::string("\xFF\xFE" "a\0\xAC\x20", 6), true, u"a\u20AC"},
        {std::string("\xFE\xFF\0a\x20\xAC", 6), true, u"a\u20AC"},
        {std::string("\xFE\xFF\0a\x20", 5), true, u"a"},  // odd last byte ignored
        {std::string("a\0b\0", 4), true, u"ab"},
        {std::string("\0A", 2), true, u"A"},
        {"A", false, u""},
        {"", false, u""},
    };
    ScratchDirectory dir;
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteBytesToFile(dir.File("t"), c.bytes));
        // The old text matches no expected result, so a successful read must replace it rather
        // than append to it.
        std::u16string text = u"unchanged";
        EXPECT_EQ(ReadTextFile(dir.FileW("t"), text), c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(text, c.text) << Narrow(text);
        }
    }
    std::u16string text;
    EXPECT_FALSE(ReadTextFile(dir.FileW("missing"), text));
}

TEST(FileAccessTest, WholeFileIsReadIntoTheBlock) {
    ScratchDirectory dir;
    std::string content(100000, 'q');
    // The last byte differs from the rest, so a read that stopped early could not pass unnoticed.
    content[99999] = 'z';
    ASSERT_TRUE(WriteBytesToFile(dir.File("w"), content));
    CMemBlockPtr block(3);
    EXPECT_EQ(ReadWholeFile(dir.FileW("w"), block), 100000);
    ASSERT_EQ(block.GetSize(), 100000u);
    EXPECT_EQ(block.GetData()[99999], 'z');
    ASSERT_TRUE(WriteBytesToFile(dir.File("e"), ""));
    // An empty file is a success with 0 bytes, while -1 is kept for a file that cannot be read.
    // The block still holds 100000 bytes at this point, so the call has to shrink it.
    EXPECT_EQ(ReadWholeFile(dir.FileW("e"), block), 0);
    EXPECT_EQ(block.GetSize(), 0u);
    EXPECT_EQ(ReadWholeFile(dir.FileW("missing"), block), -1);
}

TEST(FileAccessTest, WriteUTF8BOMWritesThreeBytes) {
    ScratchDirectory dir;
    CFileAccess file;
    ASSERT_TRUE(file.Open(dir.FileW("b"), CFileAccess::kModeCreateAlways, false));
    EXPECT_TRUE(file.WriteUTF8BOM());
    file.Close();
    // The mark alone makes up the file: Open writes nothing by itself, and WriteUTF8BOM adds no
    // more than these three bytes.
    EXPECT_EQ(ReadBytesFromFile(dir.File("b")), "\xEF\xBB\xBF");
}
