#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "recording/OldFilesRemover.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kGiB = 1ull << 30;

std::u16string W(const fs::path& path) {
    return UTF8ToWide(path.string());
}

// Every test works inside its own scratch directory: the recordings root "rec", the downloads root
// "dl" and an "outside" folder that must never be touched. The volume is simulated: each byte of a
// file below the roots stands for one GiB, so deleting a file frees GiBs, and the remover's disk
// space query reads this simulation instead of the real file system.
class OldFilesRemoverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.Path().empty());
        root = scratch.Path() / "rec";
        downloads = scratch.Path() / "dl";
        outside = scratch.Path() / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
        configuration.RootDirectory = W(root);
        remover.SetConfiguration(&configuration);
        remover.SetLogger(&logger);
        remover.SetDiskSpaceFunction(
            [this](const std::u16string& path, uint64_t* total, uint64_t* available) {
                ++diskQueries;
                queriedPaths.push_back(path);
                if (!diskReadable) return false;
                *total = volumeTotal;
                const uint64_t used = otherUsed + (TreeBytes(root) + TreeBytes(downloads)) * kGiB;
                *available = used >= volumeTotal ? 0 : volumeTotal - used;
                return true;
            });
    }

    static uint64_t TreeBytes(const fs::path& dir) {
        uint64_t bytes = 0;
        std::error_code error;
        if (!fs::exists(dir, error)) return 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir, error)) {
            if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
        }
        return bytes;
    }

    // Creates `relative` below `base` with `bytes` bytes (GiBs in the simulation).
    static fs::path Put(const fs::path& base, const std::string& relative, size_t bytes = 1) {
        const fs::path path = base / relative;
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(WriteBytesToFile(path.string(), std::string(bytes, 'x')));
        return path;
    }

    // The names of the files the remover logged as deleted, in order.
    std::vector<std::string> DeletedFileNames(const char16_t* text = u"Old file remover deleted file") const {
        std::vector<std::string> names;
        for (const CMemoryLogger::SEntry& entry : logger.Entries()) {
            if (entry.Text == text)
                names.push_back(fs::path(WideToUTF8(CMemoryLogger::Parameter(entry, u"Name"))).filename());
        }
        return names;
    }

    ScratchDirectory scratch;
    fs::path root, downloads, outside;
    CMediaRecorderConfiguration configuration;
    CMemoryLogger logger;
    COldFilesRemover remover;
    uint64_t volumeTotal = 100 * kGiB;
    uint64_t otherUsed = 0;
    bool diskReadable = true;
    int diskQueries = 0;
    std::vector<std::u16string> queriedPaths;
};

}  // namespace

TEST_F(OldFilesRemoverTest, ThresholdsFollowTheVolumeSizeAndTheFileSplitSize) {
    struct Case {
        const char* name;
        uint64_t total;
        int64_t split;
        uint64_t free;
        bool readable;
        bool result;
        uint64_t high;  // 0: not computed
    };
    const Case cases[] = {
        {"6 GB free of 100: above the low threshold", 100 * kGiB, 0, 6 * kGiB, true, true, 10 * kGiB},
        {"5 GB free of 100: a run, nothing to delete", 100 * kGiB, 0, 5 * kGiB, true, false, 10 * kGiB},
        {"2 GB split size", 100 * kGiB, 2 * int64_t(kGiB), 5 * kGiB, true, false, 7 * kGiB},
        {"200 GB split size", 100 * kGiB, 200 * int64_t(kGiB), 5 * kGiB, true, false, 70 * kGiB},
        {"split size plus 5% is the volume", 100 * kGiB, 95 * int64_t(kGiB), 0, true, false, 70 * kGiB},
        {"negative split size counts as none", 100 * kGiB, -5, 0, true, false, 10 * kGiB},
        {"tiny volume: low not below high", 9, 0, 0, true, false, 0},
        {"volume of 0 bytes", 0, 0, 0, true, false, 0},
        {"unreadable disk space", 100 * kGiB, 0, 0, false, false, 0},
    };
    Put(root, "2024/holiday.jpg");  // never deleted (not the server's own file)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        COldFilesRemover fixed(&configuration);
        configuration.FileSizeSplitThreshold = c.split;
        fixed.SetDiskSpaceFunction([&c](const std::u16string&, uint64_t* total, uint64_t* available) {
            *total = c.total;
            *available = c.free;
            return c.readable;
        });
        EXPECT_EQ(fixed.RemoveOldFiles(), c.result);
        if (c.high != 0) {
            EXPECT_EQ(fixed.GetHighThreshold(), c.high);
        }
        EXPECT_EQ(fixed.GetFilesDeleted(), 0);
    }
    EXPECT_TRUE(fs::exists(root / "2024/holiday.jpg"));
}

TEST_F(OldFilesRemoverTest, RunFailsWithoutConfigurationOrRoot) {
    COldFilesRemover unconfigured;
    EXPECT_FALSE(unconfigured.RemoveOldFiles());
    EXPECT_EQ(unconfigured.DeleteDirectory(u"", 1), 0);
    configuration.RootDirectory.clear();
    EXPECT_FALSE(remover.RemoveOldFiles());
    EXPECT_EQ(remover.DeleteDirectory(u"", 1), 0);
    EXPECT_EQ(diskQueries, 0);
}

TEST_F(OldFilesRemoverTest, OldestFilesGoFirstAcrossDeviceFoldersUntilTheHighThresholdIsReached) {
    Put(root, "Device 1/2024/01 January/05/20240105_080000_1.flv");
    Put(root, "Device 1/2024/01 January/05/20240105_100000_1.flv");
    Put(root, "Device 2/2024/01 January/05/20240105_090000_2.flv");
    Put(root, "Device 2/2024/01 January/05/20240105_110000_2.flv");
    Put(root, "Device 2/2024/01 January/06/20240106_080000_2.flv");
    Put(root, "2024/01 January/05/20240105_085000_0.flv");
    otherUsed = 89 * kGiB;  // 6 GiB of recordings: 5 GiB free, the low threshold

    EXPECT_TRUE(remover.RemoveOldFiles());
    // Free space grows by 1 GiB per file; the run stops at 10 GiB free, after five files.
    const std::vector<std::string> expected = {"20240105_080000_1.flv", "20240105_085000_0.flv",
                                               "20240105_090000_2.flv", "20240105_100000_1.flv",
                                               "20240105_110000_2.flv"};
    EXPECT_EQ(DeletedFileNames(), expected);
    EXPECT_EQ(remover.GetFilesDeleted(), 5);
    EXPECT_TRUE(fs::exists(root / "Device 2/2024/01 January/06/20240106_080000_2.flv"));
    for (const std::u16string& path : queriedPaths) EXPECT_EQ(path, W(root));

    // Above the low threshold now: the next run does nothing.
    logger.Clear();
    EXPECT_TRUE(remover.RemoveOldFiles());
    EXPECT_TRUE(DeletedFileNames().empty());
}

// A deleted recording is never silent: at the usual log level each deletion names the file and the
// bytes it held, so a recording that disappeared can be traced to the remover.
// A recording goes with its whole file set, its description first, even when its data file alone
// would have freed enough; the set still being written (its ".partial" note beside it) is never
// touched, though it is the oldest.
TEST_F(OldFilesRemoverTest, ARecordingGoesWithItsWholeSetAndOneBeingWrittenStays) {
    volumeTotal = 10000 * kGiB;  // low 500 GiB, high 1000 GiB; each byte below the roots is a GiB
    const std::string day = "2024/01 January/05/";
    auto set = [&](const std::string& name, bool open) {
        Put(root, day + name + ".avi", 600);
        Put(root, day + name + ".mif", 4);
        Put(root, day + name + ".sig", 2);
        const std::string description =
            "<qvx:MediaFileDescription xmlns:qvx=\"urn:quorvex:qvx\">"
            "<qvx:MediaFileExtension>.avi</qvx:MediaFileExtension></qvx:MediaFileDescription>";
        EXPECT_TRUE(WriteBytesToFile((root / (day + name + ".mfd")).string(), description));
        if (open) Put(root, day + name + ".avi.partial", 0);
    };
    set("09_00_00_0001_1", true);
    set("10_00_00_0001_1", false);
    set("11_00_00_0001_1", false);
    otherUsed = 9500 * kGiB - TreeBytes(root) * kGiB;  // 500 GiB free: the low threshold

    EXPECT_TRUE(remover.RemoveOldFiles());
    const std::vector<std::string> expected = {"10_00_00_0001_1.mfd", "10_00_00_0001_1.mif",
                                               "10_00_00_0001_1.avi", "10_00_00_0001_1.sig"};
    EXPECT_EQ(DeletedFileNames(), expected);
    EXPECT_TRUE(logger.Find(u"Old file remover failed to delete file").Text.empty());
    for (const char* suffix : {".avi", ".mfd", ".mif", ".sig", ".avi.partial"})
        EXPECT_TRUE(fs::exists(root / (day + "09_00_00_0001_1" + suffix))) << suffix;
    for (const char* suffix : {".avi", ".mfd", ".mif", ".sig"})
        EXPECT_TRUE(fs::exists(root / (day + "11_00_00_0001_1" + suffix))) << suffix;
}

TEST_F(OldFilesRemoverTest, EveryDeletedFileIsLoggedAtTheNormalLevelWithItsNameAndSize) {
    logger.SetLogLevel(kLogLevelNormal);
    Put(root, "2024/01 January/05/20240105_080000_1.flv", 3);
    Put(root, "2024/01 January/05/20240105_090000_1.flv", 7);
    Put(root, "2024/01 January/06/20240106_080000_1.flv", 1);
    otherUsed = 95 * kGiB - 11 * kGiB;  // 11 GiB of "recordings": 5 GiB free

    EXPECT_TRUE(remover.RemoveOldFiles());
    std::vector<std::pair<std::string, std::string>> logged;
    for (const CMemoryLogger::SEntry& entry : logger.Entries()) {
        if (entry.Text != u"Old file remover deleted file") continue;
        EXPECT_EQ(entry.Level, kLogLevelNormal);
        logged.emplace_back(fs::path(WideToUTF8(CMemoryLogger::Parameter(entry, u"Name"))).filename(),
                            WideToUTF8(CMemoryLogger::Parameter(entry, u"Size")));
    }
    // Free space reaches 10 GiB after the first two files (3 + 7 bytes, GiBs in the simulation).
    const std::vector<std::pair<std::string, std::string>> expected = {{"20240105_080000_1.flv", "3"},
                                                                       {"20240105_090000_1.flv", "7"}};
    EXPECT_EQ(logged, expected);

    // A requested deletion ("Delete Directory") names every file and its size the same way.
    EXPECT_EQ(remover.DeleteDirectory(u"2024", 1), 5);  // one file; year, month and both day folders
    const CMemoryLogger::SEntry deleted = logger.Find(u"Deleted file");
    EXPECT_EQ(deleted.Level, kLogLevelNormal);
    EXPECT_EQ(fs::path(WideToUTF8(CMemoryLogger::Parameter(deleted, u"Name"))).filename(), "20240106_080000_1.flv");
    EXPECT_EQ(CMemoryLogger::Parameter(deleted, u"Size"), u"1");
}

TEST_F(OldFilesRemoverTest, DownloadsRootIsWalkedWithTheRecordingsInOneNameOrder) {
    configuration.DownloadsRootDirectory = W(downloads);
    Put(root, "2024/01 January/05/20240105_080000_1.flv");
    Put(downloads, "2023/12 December/31/20231231_235959_4.mp4");
    Put(downloads, "Device 4/2024/01 January/05/20240105_070000_4.mp4");
    otherUsed = 92 * kGiB;  // 3 GiB free
    volumeTotal = 100 * kGiB;
    configuration.FileSizeSplitThreshold = 0;

    EXPECT_TRUE(remover.RemoveOldFiles());
    const std::vector<std::string> expected = {"20231231_235959_4.mp4", "20240105_070000_4.mp4",
                                               "20240105_080000_1.flv"};
    EXPECT_EQ(DeletedFileNames(), expected);
}

TEST_F(OldFilesRemoverTest, ForeignFilesAndTheirFoldersStayUnlessNamesInFilesAreUsed) {
    Put(root, "2024/01 January/05/holiday.jpg");
    Put(root, "2024/01 January/05/20240105_080000_1.flv");
    Put(root, "2024/01 January/05/EventsLog_2024_01_05.txt");
    otherUsed = 97 * kGiB;  // the high threshold is never reached: the whole walk runs

    EXPECT_TRUE(remover.RemoveOldFiles());
    EXPECT_EQ(DeletedFileNames(),
              (std::vector<std::string>{"20240105_080000_1.flv", "EventsLog_2024_01_05.txt"}));
    EXPECT_TRUE(fs::exists(root / "2024/01 January/05/holiday.jpg"));
    const CMemoryLogger::SEntry failed = logger.Find(u"Old file remover failed to delete directory");
    EXPECT_EQ(failed.Level, kLogLevelNormal);
    EXPECT_EQ(remover.GetDirectoriesDeleted(), 0);

    configuration.UseNamesInFiles = true;
    logger.Clear();
    EXPECT_TRUE(remover.RemoveOldFiles());
    EXPECT_EQ(DeletedFileNames(), std::vector<std::string>{"holiday.jpg"});
    // Emptied folders are removed, up to and including the emptied root.
    EXPECT_EQ(DeletedFileNames(u"Old file remover deleted directory"),
              (std::vector<std::string>{"05", "01 January", "2024", "rec"}));
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(OldFilesRemoverTest, WalkNeverFollowsALinkOutOfTheRoot) {
    Put(outside, "20240101_000000_1.flv");
    Put(outside, "sub/20240101_000001_1.flv");
    fs::create_directory_symlink(outside, root / "2020");  // sorts first, no extension
    fs::create_directory_symlink(outside, root / "20200101_1.lnk");
    Put(root, "2024/20240105_080000_1.flv");
    configuration.UseNamesInFiles = true;
    otherUsed = 97 * kGiB;

    EXPECT_TRUE(remover.RemoveOldFiles());
    EXPECT_TRUE(fs::exists(outside / "20240101_000000_1.flv"));
    EXPECT_TRUE(fs::exists(outside / "sub/20240101_000001_1.flv"));
    // The links themselves are the only thing removed of them.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "20200101_1.lnk")));
    EXPECT_FALSE(fs::exists(root / "2024/20240105_080000_1.flv"));
}

TEST_F(OldFilesRemoverTest, WalkStopsWhenTheDiskSpaceCannotBeReadAfterADeletion) {
    Put(root, "2024/20240105_080000_1.flv");
    Put(root, "2024/20240105_090000_1.flv");
    otherUsed = 98 * kGiB;
    remover.SetDiskSpaceFunction([this](const std::u16string&, uint64_t* total, uint64_t* available) {
        if (diskQueries++ > 0) return false;  // readable only for the start of the run
        *total = 100 * kGiB;
        *available = 0;
        return true;
    });
    EXPECT_TRUE(remover.RemoveOldFiles());
    EXPECT_EQ(remover.GetFilesDeleted(), 1);
    EXPECT_TRUE(fs::exists(root / "2024/20240105_090000_1.flv"));
}

TEST_F(OldFilesRemoverTest, OnlyOneRunAtATime) {
    Put(root, "2024/20240105_080000_1.flv");
    otherUsed = 99 * kGiB;
    bool nestedRemove = false;
    int32_t nestedDelete = -1;
    remover.SetDiskSpaceFunction([&](const std::u16string&, uint64_t* total, uint64_t* available) {
        if (nestedDelete < 0) {
            nestedDelete = remover.DeleteDirectory(u"", 1);  // called while the run is in progress
            nestedRemove = remover.RemoveOldFiles();
        }
        *total = 100 * kGiB;
        *available = 0;
        return true;
    });
    EXPECT_TRUE(remover.RemoveOldFiles());
    EXPECT_EQ(nestedDelete, 1);
    EXPECT_TRUE(nestedRemove);
    EXPECT_FALSE(fs::exists(root / "2024/20240105_080000_1.flv"));  // the outer run did its work
    EXPECT_FALSE(fs::exists(root));  // the whole walk ran: emptied folders and the root went too
    // The running flag is cleared again afterwards.
    Put(root, "x/20240105_080000_1.flv");
    EXPECT_EQ(remover.DeleteDirectory(u"x", 1), 2);
}

TEST_F(OldFilesRemoverTest, DeleteDirectoryWithAnEmptyPathEmptiesTheRootButKeepsIt) {
    Put(root, "a.txt");
    Put(root, "Device 3/2024/01 January/05/any name.bin");
    Put(root, ".hidden/x");  // a folder beginning with '.' is not listed, so it and its file stay
    EXPECT_EQ(remover.DeleteDirectory(u"", 1), 1 + 1 + 4);  // two files, four folders
    EXPECT_TRUE(fs::exists(root));
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    EXPECT_FALSE(fs::exists(root / "Device 3"));
    EXPECT_TRUE(fs::exists(root / ".hidden/x"));
    EXPECT_TRUE(logger.Contains(u"Deleted file"));
    EXPECT_TRUE(logger.Contains(u"Deleted directory"));
    EXPECT_EQ(remover.GetFilesDeleted(), 2);
    EXPECT_EQ(remover.GetDirectoriesDeleted(), 4);
}

TEST_F(OldFilesRemoverTest, DeleteDirectoryTakesEitherSeparatorAndTheRootOfThePurpose) {
    Put(root, "Device 1/2024/01 January/05/20240105_080000_1.flv");
    Put(root, "Device 1/2024/01 January/06/20240106_080000_1.flv");
    EXPECT_EQ(remover.DeleteDirectory(u"Device 1\\2024\\01 January\\05\\", 1), 2);
    EXPECT_FALSE(fs::exists(root / "Device 1/2024/01 January/05"));
    EXPECT_TRUE(fs::exists(root / "Device 1/2024/01 January/06/20240106_080000_1.flv"));

    configuration.DownloadsRootDirectory = W(downloads);
    Put(downloads, "files/setup.exe");
    Put(root, "files/keep.txt");
    EXPECT_EQ(remover.DeleteDirectory(u"files", 3), 2);
    EXPECT_FALSE(fs::exists(downloads / "files"));
    EXPECT_TRUE(fs::exists(root / "files/keep.txt"));

    // A directory that is not there: nothing deleted, the failure logged.
    EXPECT_EQ(remover.DeleteDirectory(u"missing", 1), 0);
    EXPECT_EQ(logger.Find(u"Failed to delete directory").Level, kLogLevelNormal);
}

TEST_F(OldFilesRemoverTest, DeleteDirectoryRefusesPathsThatLeaveTheRoot) {
    Put(outside, "sentinel.flv");
    Put(outside, "sub/inner.flv");
    Put(root, "inside/file.flv");
    fs::create_directory_symlink(outside, root / "link");
    fs::create_directory_symlink(outside, root / "inside/deeper");
    const std::u16string outsideText = W(outside);
    const std::u16string refused[] = {
        u"..",
        u"../outside",
        u"..\\outside",
        u"inside/../../outside",
        outsideText,
        u"/",
        u"\\\\host\\share",
        u"C:\\outside",
        u"link",
        u"link/sub",
        u"inside\\deeper",
        u"inside/deeper/sub",
        std::u16string(u"inside\0x", 8),
    };
    for (const std::u16string& path : refused) {
        SCOPED_TRACE(WideToUTF8(path));
        EXPECT_EQ(remover.DeleteDirectory(path, 1), 0);
    }
    EXPECT_TRUE(fs::exists(outside / "sentinel.flv"));
    EXPECT_TRUE(fs::exists(outside / "sub/inner.flv"));
    EXPECT_TRUE(fs::exists(root / "inside/file.flv"));

    // Deleting the tree that holds a link removes the link, not what it points to.
    EXPECT_EQ(remover.DeleteDirectory(u"inside", 1), 3);  // file.flv, the link "deeper", "inside"
    EXPECT_TRUE(fs::exists(outside / "sub/inner.flv"));
    EXPECT_EQ(remover.DeleteDirectory(u"", 1), 1);  // the link "link"
    EXPECT_TRUE(fs::exists(outside / "sentinel.flv"));
}
