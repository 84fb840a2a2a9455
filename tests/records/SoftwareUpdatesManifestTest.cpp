/*
 * Feeds manifest lines and whole manifest files to the reader and checks which updates reach the
 * map and why the others are refused. A temporary folder supplies real files, because a line is
 * accepted or refused by the file it names as well as by its syntax. Accepted lines go into a
 * CSoftwareUpdatesMap, and each refusal is reported with line number, reason and text. The tests
 * cover single lines first, then a mixed manifest, then manifests refused as a whole.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/Utf8.h"
#include "records/SoftwareUpdatesManifest.h"
#include "records/SoftwareUpdatesMap.h"
#include "tests/support/TempDirectory.h"

namespace {

// A folder with two installers, an empty file, a link to an installer and a subdirectory.
class SoftwareUpdatesManifestTest : public ::testing::Test {
  protected:
    // Runs before each test on a new fixture object. A fatal failure here makes the framework skip
    // the test body, so the tests can rely on the link and the folder being there.
    void SetUp() override {
        folder.WriteFile("Setup_a.exe", std::string(1234, 'a'));
        folder.WriteFile("Setup b.exe", "bb");
        folder.WriteFile("empty.exe", "");
        ASSERT_EQ(0, symlink(folder.Join("Setup_a.exe").c_str(), folder.Join("link.exe").c_str()));
        ASSERT_EQ(0, mkdir(folder.Join("sub").c_str(), 0700));
        folder.WriteFile("sub/inner.exe", "inner");
    }
    std::u16string Folder() const { return UTF8ToWide(folder.Path()); }

    TempDirectory folder;
};

TEST_F(SoftwareUpdatesManifestTest, EachLineIsTakenOrRefusedWithItsReason) {
    struct Case {
        const char* line;
        const char* reason;  // null: taken
    };
    const Case cases[] = {
        {"16 5 6.6.0.1 Setup_a.exe", nullptr},
        {"16\t7   101056513  Setup_a.exe", nullptr},  // tabs, runs of blanks, a plain number
        {"16 8 127.255.255.255 Setup_a.exe", nullptr},
        {"16 4 6.6.0.2 Setup_a.exe", "duplicate"},       // the map holds {16, 4} already
        {"16 9 6.6.0.1", "field count"},
        {"16 9 6.6.0.1 Setup_a.exe extra", "field count"},
        {"-1 9 6.6.0.1 Setup_a.exe", "application type"},
        {"16 2147483648 6.6.0.1 Setup_a.exe", "platform"},
        {"16 x 6.6.0.1 Setup_a.exe", "platform"},
        {"16 9 0 Setup_a.exe", "version"},
        {"16 9 0.0.0.0 Setup_a.exe", "version"},
        {"16 9 128.0.0.0 Setup_a.exe", "version"},       // would be negative when packed
        {"16 9 6.6.0 Setup_a.exe", "version"},
        {"16 9 6.6.0.1.2 Setup_a.exe", "version"},
        {"16 9 6.6.0.256 Setup_a.exe", "version"},
        {"16 9 6..0.1 Setup_a.exe", "version"},
        {"16 9 6.6.0.1 ../Setup_a.exe", "file name"},
        {"16 9 6.6.0.1 sub/inner.exe", "file name"},
        {"16 9 6.6.0.1 sub\\inner.exe", "file name"},
        {"16 9 6.6.0.1 /etc/passwd", "file name"},
        {"16 9 6.6.0.1 ..", "file name"},
        {"16 9 6.6.0.1 .", "file name"},
        {"16 9 6.6.0.1 C:Setup_a.exe", "file name"},
        {"16 9 6.6.0.1 Setup_\x01.exe", "file name"},
        {"16 9 6.6.0.1 Setup_\xff.exe", "file name"},      // not UTF-8
        {"16 9 6.6.0.1 Setup_missing.exe", "missing file"},
        {"16 9 6.6.0.1 link.exe", "missing file"},       // a link could lead anywhere
        {"16 9 6.6.0.1 sub", "missing file"},            // a folder
        {"16 9 6.6.0.1 empty.exe", "file size"},
        {"16 9 6.6.0.1 Setup b.exe", "field count"},     // names with blanks cannot be listed
    };
    for (const Case& c : cases) {
        CSoftwareUpdatesMap updates;
        updates.SetUpdate(16, 4, {1, u"earlier", 1});  // the map's earlier entries count for duplicates
        std::vector<SSoftwareUpdatesManifestRefusal> refusals;
        const int32_t iAdded =
            ParseSoftwareUpdatesManifest(std::string(c.line) + "\n", Folder(), updates, &refusals);
        if (c.reason == nullptr) {
            EXPECT_EQ(1, iAdded) << c.line;
            // The reason is streamed only if the list has an entry, because indexing an empty
            // vector is undefined.
            EXPECT_TRUE(refusals.empty()) << c.line << ": " << (refusals.empty() ? "" : refusals[0].strReason);
            // Two entries are the one set up front plus the accepted line; a refused line must
            // leave the count at one.
            EXPECT_EQ(2u, updates.GetCount()) << c.line;
        } else {
            EXPECT_EQ(0, iAdded) << c.line;
            ASSERT_EQ(1u, refusals.size()) << c.line;
            EXPECT_EQ(c.reason, refusals[0].strReason) << c.line;
            EXPECT_EQ(1, refusals[0].iLine);
            EXPECT_EQ(1u, updates.GetCount()) << c.line;
        }
    }
}

TEST_F(SoftwareUpdatesManifestTest, AWholeManifestKeepsItsGoodLinesAndTakesSizesFromTheFiles) {
    folder.WriteFile("SoftwareUpdates.txt",
                     "# type platform version file\r\n"
                     "\n"
                     "   \n"
                     "16 5 6.6.0.1 Setup_a.exe\r\n"
                     "16 6 6.6.0.1 ../../etc/shadow\n"
                     "17 5 7.0.0.0 Setup_a.exe\n"
                     "16 5 9.9.9.9 Setup_a.exe");  // no final line break
    CSoftwareUpdatesMap updates;
    std::vector<SSoftwareUpdatesManifestRefusal> refusals;
    EXPECT_EQ(2, ReadSoftwareUpdatesManifest(Folder(), updates, &refusals));
    ASSERT_EQ(2u, refusals.size());
    EXPECT_EQ(5, refusals[0].iLine);
    EXPECT_EQ("file name", refusals[0].strReason);
    EXPECT_EQ("16 6 6.6.0.1 ../../etc/shadow", refusals[0].strText);
    EXPECT_EQ(7, refusals[1].iLine);
    EXPECT_EQ("duplicate", refusals[1].strReason);

    std::u16string name;
    // Starts non-empty so that the later check proves the lookup cleared it.
    std::u16string directory = u"x";
    int32_t iSize = 0;
    int32_t iVersion = 0;
    ASSERT_TRUE(updates.FindNewerVersion(16, 5, 0x06060000, name, iSize, iVersion, directory));
    EXPECT_EQ(u"Setup_a.exe", name);
    // The manifest has no size column; 1234 is the length of the file created in SetUp.
    EXPECT_EQ(1234, iSize);
    EXPECT_EQ(0x06060001, iVersion);
    EXPECT_TRUE(directory.empty());
    // The current version equals the offered one, and an equal version is not newer.
    EXPECT_FALSE(updates.FindNewerVersion(16, 5, 0x06060001, name, iSize, iVersion, directory));
    ASSERT_TRUE(updates.FindNewerVersion(17, 5, 0x06060001, name, iSize, iVersion, directory));
    EXPECT_EQ(0x07000000, iVersion);
    EXPECT_TRUE(updates.IsOffered(u"Setup_a.exe"));
    // This file exists in the folder but no manifest line lists it, so being present is not enough
    // to be offered.
    EXPECT_FALSE(updates.IsOffered(u"Setup b.exe"));
}

TEST_F(SoftwareUpdatesManifestTest, AMissingLinkedOrOversizedManifestOffersNothing) {
    CSoftwareUpdatesMap updates;
    std::vector<SSoftwareUpdatesManifestRefusal> refusals;
    EXPECT_EQ(0, ReadSoftwareUpdatesManifest(Folder(), updates, &refusals));
    ASSERT_EQ(1u, refusals.size());
    EXPECT_EQ(0, refusals[0].iLine);
    EXPECT_EQ("missing manifest", refusals[0].strReason);

    TempDirectory elsewhere;
    // The link's target holds a line that would be accepted, so the refusal can come only from the
    // manifest being a link.
    elsewhere.WriteFile("list.txt", "16 5 6.6.0.1 Setup_a.exe\n");
    ASSERT_EQ(0, symlink(elsewhere.Join("list.txt").c_str(), folder.Join("SoftwareUpdates.txt").c_str()));
    refusals.clear();
    EXPECT_EQ(0, ReadSoftwareUpdatesManifest(Folder(), updates, &refusals));
    ASSERT_EQ(1u, refusals.size());
    EXPECT_EQ("missing manifest", refusals[0].strReason);
    // The link has to go before the next manifest is written, since opening that name for writing
    // would normally follow it into the other folder.
    ASSERT_EQ(0, unlink(folder.Join("SoftwareUpdates.txt").c_str()));

    std::string big = "16 5 6.6.0.1 Setup_a.exe\n";
    // One byte over the limit. The text begins with an acceptable line, so a reader that cut the
    // file at the limit would add an entry and fail the count below.
    big.resize(kMaxSoftwareUpdatesManifestBytes + 1, '#');
    folder.WriteFile("SoftwareUpdates.txt", big);
    refusals.clear();
    EXPECT_EQ(0, ReadSoftwareUpdatesManifest(Folder(), updates, &refusals));
    ASSERT_EQ(1u, refusals.size());
    EXPECT_EQ("manifest size", refusals[0].strReason);
    EXPECT_EQ(0u, updates.GetCount());

    // An over-long line is refused without its text growing the report.
    refusals.clear();
    EXPECT_EQ(0, ParseSoftwareUpdatesManifest("16 5 6.6.0.1 " + std::string(2000, 'S'), Folder(), updates,
                                              &refusals));
    ASSERT_EQ(1u, refusals.size());
    EXPECT_EQ("line length", refusals[0].strReason);
    EXPECT_LE(refusals[0].strText.size(), 200u);
}

}  // namespace
