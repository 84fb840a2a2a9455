/*
 * Runs tables of UTF-16 paths through helpers that split, extend and judge path names, then
 * renames real files in a temporary directory. Slash and backslash both count as separators
 * throughout the tables. Several helpers deliver their result by changing a string passed in, so
 * the tests hand them a copy of the row's path or a string with old text in it.
 */
#include "foundation/PathNames.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/Utf8.h"

namespace {

// Turns a path into UTF-8 so that a failed row can be named in the test output.
std::string Narrow(const std::u16string& text) { return WideToUTF8(text); }

}  // namespace

// The extension includes its dot, and only the part after the last separator is searched:
// "dir.d/file" has none, "archive.tar.gz" gives ".gz", and ".hidden" is an extension as a whole.
TEST(PathNamesTest, GetFileExtensionTakesTheLastDotOfTheLastName) {
    struct Case {
        const char16_t* path;
        const char16_t* extension;
    };
    const Case cases[] = {
        {u"dir.d/file", u""},
        {u"dir.d\\file", u""},
        {u"archive.tar.gz", u".gz"},
        {u"name.", u"."},
        {u"a/b.c/d.e", u".e"},
        {u".hidden", u".hidden"},
        {u"", u""},
        {u"plain", u""},
        {u"trailing/", u""},
    };
    for (const Case& c : cases) {
        // Old text in the output shows whether a path without an extension really empties it.
        std::u16string extension = u"stale";
        GetFileExtension(c.path, extension);
        EXPECT_EQ(extension, c.extension) << Narrow(c.path);
    }
}

TEST(PathNamesTest, SplitFileNameKeepsTheSeparatorWithTheDirectory) {
    struct Case {
        const char16_t* path;
        const char16_t* directory;
        const char16_t* name;
    };
    const Case cases[] = {
        {u"dir\\sub\\f.txt", u"dir\\sub\\", u"f.txt"},
        {u"dir/sub/f.txt", u"dir/sub/", u"f.txt"},
        {u"mixed\\a/b", u"mixed\\a/", u"b"},
        {u"f.txt", u"", u"f.txt"},
        {u"dir/", u"dir/", u""},
        {u"/", u"/", u""},
        {u"", u"", u""},
    };
    for (const Case& c : cases) {
        std::u16string path = c.path;
        std::u16string name = u"stale";
        // Cuts the path in place down to its directory. Joining both parts gives the input again:
        // "mixed\\a/b" becomes "mixed\\a/" and "b", split at the last separator of either kind.
        SplitFileName(path, name);
        EXPECT_EQ(path, c.directory) << Narrow(c.path);
        EXPECT_EQ(name, c.name) << Narrow(c.path);
    }
}

TEST(PathNamesTest, TrailingSeparatorsAndPlainNames) {
    struct Case {
        const char16_t* path;
        const char16_t* added;
        const char16_t* removed;
        bool plain;
    };
    // Adding appends a slash unless the path is empty or already ends in a separator of either
    // kind. Removing takes off one separator, so "dir//" becomes "dir/". A plain name is non-empty
    // and has no separator, which makes ".." plain.
    const Case cases[] = {
        {u"dir", u"dir/", u"dir", true},
        {u"dir/", u"dir/", u"dir", false},
        {u"dir\\", u"dir\\", u"dir", false},
        {u"dir//", u"dir//", u"dir/", false},
        {u"", u"", u"", false},
        {u"a/b", u"a/b/", u"a/b", false},
        {u"a\\b", u"a\\b/", u"a\\b", false},
        {u"..", u"../", u"..", true},
    };
    for (const Case& c : cases) {
        std::u16string added = c.path;
        AddTrailingPathSeparator(added);
        EXPECT_EQ(added, c.added) << Narrow(c.path);
        std::u16string removed = c.path;
        RemoveTrailingPathSeparator(removed);
        EXPECT_EQ(removed, c.removed) << Narrow(c.path);
        EXPECT_EQ(IsPlainFileName(c.path), c.plain) << Narrow(c.path);
    }
}

TEST(PathNamesTest, IsSafeRelativePathRefusesEveryWayOutOfTheRoot) {
    struct Case {
        // Holds a string with its length, not a pointer: the rows with an embedded null would
        // otherwise end at it, and "a\0/../b" would be tested as "a".
        std::u16string path;
        bool safe;
    };
    // A component that is exactly ".." is refused at whatever depth, even in "a\\b/..\\c", which
    // would stay below the root. Longer names with dots, such as "..a" or "...", pass. A leading
    // separator, a colon and an embedded null are refused too.
    const Case cases[] = {
        {u"a\\b", true},
        {u"a\\..b\\c", true},
        {u"a/b/c.txt", true},
        {u"..a/b..", true},
        {u"./a", true},
        {u"...", true},
        {u"", true},
        {u"a\\..\\b", false},
        {u"a/..", false},
        {u"..", false},
        {u"../x", false},
        {u"a/b/../../..", false},
        {u"a\\b/..\\c", false},
        {u"/etc/passwd", false},
        {u"\\windows", false},
        {u"\\\\host\\share\\f", false},
        {u"//host/share", false},
        {u"C:\\x", false},
        {u"C:x", false},
        {u"file.txt:stream", false},
        {std::u16string(u"a\0/../b", 7), false},
        {std::u16string(u"ok\0", 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsSafeRelativePath(c.path), c.safe) << Narrow(c.path);
}

TEST(PathNamesTest, RenameFileInDirectoryMovesWithoutReplacing) {
    char pattern[] = "/tmp/qvx_paths_XXXXXX";
    // mkdtemp writes the final name into the array, which is why it is not a const string.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir(pattern);
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // rename.
    std::ofstream(dir / "old.txt") << "old";
    std::ofstream(dir / "taken.txt") << "taken";
    const std::u16string wideDir = UTF8ToWide(std::string(pattern));

    EXPECT_TRUE(RenameFileInDirectory(wideDir, u"old.txt", u"new.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "old.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / "new.txt"));
    // With a trailing separator no second one is added.
    EXPECT_TRUE(RenameFileInDirectory(wideDir + u"/", u"new.txt", u"again.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / "again.txt"));
    // An existing target is never replaced; a missing source fails.
    EXPECT_FALSE(RenameFileInDirectory(wideDir, u"again.txt", u"taken.txt"));
    // The false result alone would not show that the target kept its content, so the file is read
    // back.
    std::ifstream taken(dir / "taken.txt");
    std::string content;
    taken >> content;
    EXPECT_EQ(content, "taken");
    EXPECT_FALSE(RenameFileInDirectory(wideDir, u"missing.txt", u"other.txt"));
    std::filesystem::remove_all(dir);
}
