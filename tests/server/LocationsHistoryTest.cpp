/*
 * Checks how CLocationsHistory turns device locations into text lines, picks the folder and file
 * of the day, and either writes at once or holds entries in memory for a later flush. The fixture
 * gives each test its own scratch directory and a fake clock, so line times and file names do not
 * depend on the machine. A history needs a data root from Configure before anything reaches the
 * disk. The last test reads a written file back through two C++ readers and a Python script.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "media/LocationHistoryReader.h"
#include "media/LocationsHistoryFile.h"
#include "server/channels/LocationsHistory.h"
#include "tests/server/HistoryTestSupport.h"
#include "tests/support/ShellPipe.h"

using namespace history_test;

namespace {

// Altitude and time are stored whatever the flags say; the flags decide whether a line shows them,
// so a caller that wants a height must also pass 0x1.
SDeviceLocation Location(uint32_t deviceID, double latitude, double longitude, uint32_t flags = 0,
                         double altitude = 0.0, uint64_t globalTime = 0) {
    SDeviceLocation location;
    location.m_dwDeviceID = deviceID;
    location.m_dLatitude = latitude;
    location.m_dLongitude = longitude;
    location.m_dwFlags = flags;
    location.m_dAltitude = altitude;
    location.m_qwTimestamp = globalTime;
    return location;
}

class LocationsHistoryTest : public ::testing::Test {
  protected:
    LocationsHistoryTest() : m_clock(LocalMicroseconds(SDateTime(2024, 5, 6, 10, 0, 0))) {}

    std::u16string Root() const { return m_dir.FileW("data"); }
    // Year and month are fixed text, so a test that uses this must keep its clock within May 2024.
    std::string DayFile(int day = 6) const {
        char name[80];
        std::snprintf(name, sizeof(name), "data/2024/05 May/%02d/LocationsLog_2024_05_%02d.txt", day, day);
        return m_dir.File(name);
    }

    ScratchDirectory m_dir;
    FakeSystemClock m_clock;
};

TEST_F(LocationsHistoryTest, LinesFollowTheFileFormat) {
    struct Case {
        SDeviceLocation location;
        const char* expected;
    };
    // Bit 0x1 adds the height and 0x10 the global time. 3723 seconds are 1 h 2 min 3 s, hence
    // 010203 without a date; 86400 is exactly one day after the epoch and brings the date
    // 19700102. Device 0xFFFFFFFF is printed as a signed number, -1.
    const Case cases[] = {
        {Location(3, 1.5, -2.25),
         "2024/05/06 10:00:00 qvx:DeviceID=3 qvx:Latitude=1.500000 qvx:Longitude=-2.250000"},
        {Location(3, 1.5, 2, 0x1, 12.5),
         "2024/05/06 10:00:00 qvx:DeviceID=3 qvx:Latitude=1.500000 qvx:Longitude=2.000000 qvx:Height=12.5"},
        {Location(3, 1.5, 2, 0x11, 12.5, 3723),
         "2024/05/06 10:00:00 qvx:DeviceID=3 qvx:Latitude=1.500000 qvx:Longitude=2.000000 qvx:Height=12.5"
         " qvx:GlobalTime=010203"},
        {Location(3, 1.5, 2, 0x10, 0, 86400),
         "2024/05/06 10:00:00 qvx:DeviceID=3 qvx:Latitude=1.500000 qvx:Longitude=2.000000"
         " qvx:GlobalDate=19700102 qvx:GlobalTime=000000"},
        {Location(0xFFFFFFFFu, 0, 0),
         "2024/05/06 10:00:00 qvx:DeviceID=-1 qvx:Latitude=0.000000 qvx:Longitude=0.000000"},
    };
    for (const Case& c : cases) {
        SLocationLogEntry entry;
        entry.qwLogTime = GetUTCFileTime();
        entry.location = c.location;
        std::string line;
        ASSERT_TRUE(CLocationsHistory::FormatLine(entry, line));
        EXPECT_EQ(line, std::string(c.expected) + "\r\n");
    }
}

TEST_F(LocationsHistoryTest, WithoutDataRootNothingIsWritten) {
    CLocationsHistory history;
    history.Configure(u"", 0);
    EXPECT_EQ(history.LogLocation(Location(1, 1, 1), true), 1);  // kept for a later flush
    // The count is 1 although nothing reaches the disk, so the empty directory below is the real
    // check.
    EXPECT_EQ(history.WriteMemoryLocationsToFile(true), 1);
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.Path()));
}

TEST_F(LocationsHistoryTest, FirstLocationOfADayCreatesTheDayFolderAndMidnightSwitchesFiles) {
    m_clock.SetNow(LocalMicroseconds(SDateTime(2024, 5, 5, 23, 59, 58)));
    CLocationsHistory history;
    history.Configure(Root(), 0);
    EXPECT_EQ(history.LogLocation(Location(1, 1, 1), true), 0);
    EXPECT_EQ(Narrow(history.GetCurrentFilePath()), DayFile(5));
    // 4,000,000 microseconds are 4 s: 23:59:58 becomes 00:00:02 on the 6th, so the next entry must
    // open a new file.
    m_clock.Advance(4'000'000);
    EXPECT_EQ(history.LogLocation(Location(1, 2, 2), true), 0);
    EXPECT_EQ(Narrow(history.GetCurrentFilePath()), DayFile(6));
    EXPECT_EQ(FileLines(DayFile(5)).size(), 1u);
    EXPECT_EQ(FileLines(DayFile(6)).size(), 1u);
}

TEST_F(LocationsHistoryTest, DeviceInstanceWritesDeviceLocationsFile) {
    CLocationsHistory history;
    // A nonzero second argument names the file after that device; 0 gives the common LocationsLog
    // file.
    history.Configure(Root(), 9);
    history.LogLocation(Location(9, 1, 1), true);
    EXPECT_EQ(Narrow(history.GetCurrentFilePath()), m_dir.File("data/2024/05 May/06/DeviceLocations_9.txt"));
}

TEST_F(LocationsHistoryTest, CachedLocationsAreFlushedAndTheFullCacheDrops) {
    CLocationsHistory history;
    history.Configure(Root(), 0);
    history.SetCacheLimit(3);
    // With false the entry stays in memory and the result is the number held: 1, 2, 3. At the
    // limit the new entry is refused with -1 and the older ones survive.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(history.LogLocation(Location(1, i, i), false), i + 1);
    EXPECT_EQ(history.LogLocation(Location(1, 9, 9), false), -1);
    EXPECT_EQ(history.WriteMemoryLocationsToFile(true), 3);
    EXPECT_EQ(history.GetCachedCount(), 0u);
    EXPECT_EQ(FileLines(DayFile()).size(), 3u);
}

TEST_F(LocationsHistoryTest, WrittenFileReadsBackWithTheLocationReaderAndPython) {
    CLocationsHistory history;
    history.Configure(Root(), 0);
    const FileTime start = GetUTCFileTime();
    for (int i = 0; i < 100; ++i) {
        // Even i belong to device 1 and odd i to device 2, one entry every 10 s, with latitude 10
        // + i and altitude i.
        ASSERT_EQ(history.LogLocation(Location(1 + (i % 2), 10.0 + i, 20.0 + i, 0x1, i), true), 0);
        m_clock.Advance(10'000'000);
    }
    history.CloseFile();

    CLocationsHistoryFile file;
    ASSERT_TRUE(file.OpenFile(history.GetCurrentFilePath()));
    SDeviceLocation found;
    // Device 2 logged at start + 10 s * odd i: at start + 55 s its entry in effect is i = 5.
    EXPECT_EQ(file.FindByTime(2, start + 55 * kFileTimeTicksPerSecond, found), 3);
    EXPECT_EQ(found.m_dLatitude, 15.0);
    EXPECT_EQ(found.m_dAltitude, 5.0);
    // The entry of i = 5 was logged at 50 s. At 55 s the result is 3, one second later it is 2,
    // and a time before the first entry gives 1.
    EXPECT_EQ(file.FindByTime(2, start + 56 * kFileTimeTicksPerSecond, found), 2);
    EXPECT_EQ(file.FindByTime(1, start - kFileTimeTicksPerSecond, found), 1);
    EXPECT_EQ(file.GetRejectedLineCount(), 0u);
    file.CloseFile();

    CLocationHistoryReader reader;
    const std::string folder = m_dir.File("data/2024/05 May/06");
    ASSERT_EQ(reader.Open(1, UTF8ToWide(folder)), 1);
    // Device 1 has only even i, so its last entry is i = 98 at 980 s, latitude 108. Device 2
    // logged at exactly 990 s with latitude 109, which would show up here if devices were mixed.
    EXPECT_TRUE(reader.FindNearestLocation(start + 990 * kFileTimeTicksPerSecond, found));
    EXPECT_EQ(found.m_dLatitude, 108.0);

    // The path needs its quotes because the month folder contains a blank.
    const SShellResult python =
        RunShellWithInput("python3 " + SourcePath("tests/server/scripts/history_reader.py") + " locations '" +
                              DayFile() + "' | wc -l",
                          "");
    EXPECT_EQ(python.exitCode, 0);
    EXPECT_EQ(std::stoi(python.output), 100);
}

}  // namespace
