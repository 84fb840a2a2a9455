/*
 * Tests how a stored path is kept inside its root, first as text and then on a real directory tree
 * with symbolic links. ResolveStoredPath joins a directory and a name that come from a peer, and
 * can also demand that the target exists; IsResolvedPathInsideRoot judges a path that is already
 * resolved; IsStoredRootWithoutLinks tells whether the root may be used without resolving it each
 * time. The trees are built by shell commands in a temporary directory, and the order of building,
 * asking and replacing a link matters, because one of the answers is remembered.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/FileAccess.h"
#include "foundation/Utf8.h"
#include "recording/StoredFilePath.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

TEST(StoredFilePathTest, PeerPathsAreCheckedBeforeTheyAreJoined) {
    struct Case {
        const char16_t* wszDirectory;
        const char16_t* wszName;
        const char16_t* wszJoined;  // null: refused
    };
    // Both separators are accepted in the directory and come out as '/', doubled ones shrink to
    // one, and the trailing one goes when the name is empty: "a//b" with "" gives "/root/a/b". The
    // name may hold no separator at all. The directories a and b are never created, as the false
    // argument asks for no existing target.
    const Case cases[] = {
        {u"", u"clip.flv", u"/root/clip.flv"},
        {u"a/b/", u"clip.flv", u"/root/a/b/clip.flv"},
        {u"a\\b\\", u"clip.flv", u"/root/a/b/clip.flv"},
        {u"a//b", u"", u"/root/a/b"},
        {u"../", u"clip.flv", nullptr},
        {u"a/../", u"clip.flv", nullptr},
        {u"a/./", u"clip.flv", nullptr},
        {u"/etc/", u"passwd", nullptr},
        {u"\\\\host\\share\\", u"x", nullptr},
        {u"C:\\", u"x", nullptr},
        {u"", u"..", nullptr},
        {u"", u".", nullptr},
        {u"", u"a/b", nullptr},
        {u"", u"a\\b", nullptr},
        {u"a\nb/", u"x", nullptr},
        {u"", u"x\x01y", nullptr},
    };
    for (const Case& c : cases) {
        // A refused call must leave the output as it was, which this marker text makes visible.
        std::u16string joined = u"unchanged";
        const bool bResult = ResolveStoredPath(u"/root", c.wszDirectory, c.wszName, false, &joined);
        if (c.wszJoined == nullptr) {
            EXPECT_FALSE(bResult) << WideToUTF8(c.wszDirectory) << " " << WideToUTF8(c.wszName);
            EXPECT_EQ(u"unchanged", joined);
        } else {
            EXPECT_TRUE(bResult) << WideToUTF8(c.wszDirectory) << " " << WideToUTF8(c.wszName);
            EXPECT_EQ(std::u16string(c.wszJoined), joined);
        }
    }
    // Built by hand because a NUL inside a table literal would end the string there: the
    // classified text is 'a', NUL, 'b', three characters long.
    std::u16string withNul = u"a";
    withNul.push_back(0);
    withNul += u"b";
    std::u16string joined;
    EXPECT_FALSE(ResolveStoredPath(u"/root", u"", withNul, false, &joined));
    EXPECT_FALSE(ResolveStoredPath(u"/root", withNul, u"", false, &joined));
}

TEST(StoredFilePathTest, ResolvedPathsAreJudgedAgainstTheResolvedRoot) {
    TempDirectory dir;
    const std::string root = dir.Join("root");
    ASSERT_EQ(0, RunShellWithInput("mkdir -p '" + root + "/sub' '" + dir.Join("other") + "' && ln -s '" + root +
                                       "' '" + dir.Join("link") + "'",
                                   "", 10)
                     .exitCode);
    // realpath writes into the caller's buffer, so it must have room for the longest path; the
    // text is then cut at its NUL, since the padding would otherwise become part of every path
    // built from it.
    std::string resolvedRoot(4096, '\0');
    ASSERT_NE(nullptr, realpath(root.c_str(), resolvedRoot.data()));
    resolvedRoot.resize(std::strlen(resolvedRoot.c_str()));
    struct Case {
        std::string root;
        std::string path;
        bool bInside;
    };
    const Case cases[] = {
        {root, resolvedRoot + "/sub/file", true},
        {root, resolvedRoot, true},
        {dir.Join("link"), resolvedRoot + "/sub/file", true},  // the root's own link is followed
        {root, resolvedRoot + "x/file", false},                // a sibling sharing the prefix
        {root, dir.Join("other") + "/file", false},
        {root, "", false},
        {dir.Join("missing"), resolvedRoot + "/sub/file", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.bInside, IsResolvedPathInsideRoot(UTF8ToWide(c.root), c.path)) << c.root << " " << c.path;
    // Only a root that is its own resolved path lets a path without links vouch for itself.
    EXPECT_EQ(root == resolvedRoot, IsStoredRootWithoutLinks(UTF8ToWide(root)));
    // The expected value is computed, as the temporary directory may itself lie behind a link. A
    // trailing '/' must not change the answer.
    EXPECT_EQ(root == resolvedRoot, IsStoredRootWithoutLinks(UTF8ToWide(root + "/")));
    EXPECT_FALSE(IsStoredRootWithoutLinks(UTF8ToWide(dir.Join("link"))));
    // This leads back to the root without any link, but the text is not its own resolved path, so
    // it is refused.
    EXPECT_FALSE(IsStoredRootWithoutLinks(UTF8ToWide(root + "/sub/..")));
    EXPECT_FALSE(IsStoredRootWithoutLinks(u""));
    // A root retargeted to another directory is resolved again.
    ASSERT_EQ(0, RunShellWithInput("rm '" + dir.Join("link") + "' && ln -s '" + dir.Join("other") + "' '" +
                                       dir.Join("link") + "'",
                                   "", 10)
                     .exitCode);
    // The same link and path gave true in the table above, so an answer for a root must not
    // outlive a change of its target.
    EXPECT_FALSE(IsResolvedPathInsideRoot(UTF8ToWide(dir.Join("link")), resolvedRoot + "/sub/file"));
}

TEST(StoredFilePathTest, ARootFoundWithoutLinksIsRememberedAndTheOpenWithoutLinksStillRefusesALinkInItsPlace) {
    TempDirectory dir;
    std::string base(4096, '\0');
    // The base is resolved first, so that no link above the root can make the first question below
    // come out false.
    ASSERT_NE(nullptr, realpath(dir.Join("").c_str(), base.data()));
    base.resize(std::strlen(base.c_str()));
    const std::string root = base + "/root";
    ASSERT_EQ(0, RunShellWithInput("mkdir -p '" + root + "' '" + base + "/outside' && echo in > '" + root +
                                       "/file' && echo out > '" + base + "/outside/file'",
                                   "", 10)
                     .exitCode);
    // This call has to come before the move: it is the one whose answer is remembered.
    ASSERT_TRUE(IsStoredRootWithoutLinks(UTF8ToWide(root)));
    // The root is replaced by a link to another directory: the remembered answer stays (no look at the
    // root per call), and the open that relies on it refuses the path, which now goes through a link.
    ASSERT_EQ(0, RunShellWithInput("mv '" + root + "' '" + base + "/moved' && ln -s '" + base + "/outside' '" + root +
                                       "'",
                                   "", 10)
                     .exitCode);
    EXPECT_TRUE(IsStoredRootWithoutLinks(UTF8ToWide(root)));
    CFileAccess file;
    EXPECT_FALSE(file.OpenWithoutLinks(UTF8ToWide(root + "/file"), CFileAccess::kModeRead, true));
    // ELOOP is the error for a link met on the way; ENOSYS is accepted for systems that do not
    // offer the call. Either way the file is not opened.
    EXPECT_TRUE(file.GetLastError() == ELOOP || file.GetLastError() == ENOSYS) << file.GetLastError();
    // The checked way judges the file by where it really lies: the retargeted root is resolved again.
    EXPECT_FALSE(IsResolvedPathInsideRoot(UTF8ToWide(root), base + "/moved/file"));
    EXPECT_TRUE(IsResolvedPathInsideRoot(UTF8ToWide(root), base + "/outside/file"));
}

TEST(StoredFilePathTest, ExistingTargetsMustStayInsideTheRootAndBeOfTheirKind) {
    TempDirectory dir;
    const std::string root = dir.Join("root");
    // Inside the root, "in" links to sub/file, "out" to a file beside the root and "updir" to the
    // root's parent; "fifo" is a named pipe.
    ASSERT_EQ(
        0, RunShellWithInput("mkdir -p '" + root + "/sub' && echo x > '" + root + "/sub/file' && echo y > '" +
                                 dir.Join("outside") + "' && ln -s '" + dir.Join("outside") + "' '" + root +
                                 "/out' && ln -s sub/file '" + root + "/in' && ln -s '" + dir.Path() + "' '" +
                                 root + "/updir' && mkfifo '" + root + "/fifo'",
                             "", 10)
               .exitCode);
    const std::u16string wroot = UTF8ToWide(root);
    std::u16string path;
    EXPECT_TRUE(ResolveStoredPath(wroot, u"sub/", u"file", true, &path));
    EXPECT_TRUE(ResolveStoredPath(wroot, u"", u"in", true, &path));  // a link that stays inside
    // An empty name asks for the directory itself, so here a directory is the right kind of
    // target.
    EXPECT_TRUE(ResolveStoredPath(wroot, u"sub", u"", true, &path));
    EXPECT_FALSE(ResolveStoredPath(wroot, u"", u"out", true, &path));
    // The target exists and is a regular file, and neither part contains "..", yet its real place
    // is beside the root. Only resolving the links shows that.
    EXPECT_FALSE(ResolveStoredPath(wroot, u"updir/", u"outside", true, &path));
    EXPECT_FALSE(ResolveStoredPath(wroot, u"updir", u"", true, &path));
    EXPECT_FALSE(ResolveStoredPath(wroot, u"", u"fifo", true, &path));
    EXPECT_FALSE(ResolveStoredPath(wroot, u"", u"sub", true, &path));  // a directory is no file
    EXPECT_FALSE(ResolveStoredPath(wroot, u"", u"missing", true, &path));
}

}  // namespace
