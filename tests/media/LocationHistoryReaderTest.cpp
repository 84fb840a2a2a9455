/*
 * Checks how recorded device locations are read back from text files, at three levels: one line,
 * one file and a folder of files. Each file test writes its own history lines into a temporary
 * directory, opens them and asks which location was in effect at a given time. The answers depend
 * on the calls before them, since a search remembers where it stopped and which location it gave
 * last. The order of the queries within a test is therefore part of what is tested.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/TimeHelpers.h"
#include "foundation/Utf8.h"
#include "media/LocationHistoryReader.h"
#include "media/LocationsHistoryFile.h"
#include "tests/support/TempDirectory.h"

namespace {

std::u16string Wide(const std::string& text) {
    return UTF8ToWide(text);
}

// The UTC time of a local "YYYY/MM/DD hh:mm:ss".
FileTime At(const std::string& local) {
    // EXPECT is used because ASSERT returns from a void function only, and this one returns a
    // value. A date that does not parse marks the test as failed but still lets it run on.
    SDateTime dateTime;
    EXPECT_TRUE(ParseDateTime(Wide(local), &dateTime));
    FileTime utc = 0;
    EXPECT_TRUE(LocalDateTimeToFileTime(dateTime, &utc));
    return utc;
}

// One history line as the relay server core writes it.
std::string Line(const std::string& local, int32_t device, double latitude, double longitude) {
    char text[200];
    // Coordinates get six decimals, so 1 is written as "1.000000". With a one-digit device and
    // such coordinates a line is 81 bytes including its CR LF, well within the buffer.
    std::snprintf(text, sizeof(text), "%s qvx:DeviceID=%d qvx:Latitude=%3.6f qvx:Longitude=%3.6f\r\n",
                  local.c_str(), device, latitude, longitude);
    return text;
}

// A valid line has flag 0x08; a height adds 0x01 and a usable global time adds 0x10. An unusable
// global date or time is merely ignored, while an empty height refuses the whole line.
TEST(LocationsHistoryLineTest, LinesAreTakenOrRefusedByTheFirstFailingCheck) {
    struct Case {
        std::string line;
        ELocationLineResult result;
        uint32_t flags;
        uint64_t globalTime;
    };
    const std::string t = "2024/03/05 10:00:00 ";
    // Without a global date the time is seconds of the day: 010203 is 1 * 3600 + 2 * 60 + 3 =
    // 3723. With the date 20240305 and the time 100000 it is UTC seconds since 1970: 1709596800
    // for midnight plus 36000 gives 1709632800. The five-digit time 10000 sets neither flag nor
    // value.
    const Case cases[] = {
        {t + "qvx:DeviceID=7 qvx:Latitude=1.500000 qvx:Longitude=2.250000", ellrValid, 0x08, 0},
        {t + "qvx:DeviceID=7 qvx:Latitude=1.5 qvx:Longitude=2.25 qvx:Height=120.5", ellrValid, 0x09, 0},
        {t + "qvx:DeviceID=7 qvx:Latitude=1.5 qvx:Longitude=2.25 qvx:Height=1e+06 qvx:GlobalTime=010203",
         ellrValid, 0x19, 3723},
        {t + "qvx:DeviceID=7 qvx:Latitude=1.5 qvx:Longitude=2.25 qvx:GlobalDate=20240305 "
             "qvx:GlobalTime=100000",
         ellrValid, 0x18, 1709632800},
        {t + "qvx:DeviceID=7 qvx:Latitude=1.5 qvx:Longitude=2.25 qvx:GlobalDate=2024 qvx:GlobalTime=10000",
         ellrValid, 0x08, 0},
        {"2024/03/05 10:00:00", ellrTooShort, 0, 0},
        {t + "qvx:DeviceID=7 qvx:Latitude=1.5 qvx:Longitude=2.25" + std::string(600, ' '), ellrTooLong, 0, 0},
        {t + "qvx:DeviceID=7 qvx:Latitude=1.5 \xC3 qvx:Longitude=2.25", ellrNotUTF8, 0, 0},
        {"2024-03-05 10:00:00 qvx:DeviceID=7 qvx:Latitude=1.5 qvx:Longitude=2.25", ellrBadLogTime, 0, 0},
        {"2024/13/05 10:00:00 qvx:DeviceID=7 qvx:Latitude=1.5 qvx:Longitude=2.25", ellrBadLogTime, 0, 0},
        {t + "qvx:DeviceID=x qvx:Latitude=1.5 qvx:Longitude=2.25", ellrMissingDeviceID, 0, 0},
        {t + "qvx:DeviceID=99999999999 qvx:Latitude=1.5 qvx:Longitude=2.25", ellrMissingDeviceID, 0, 0},
        {t + "qvx:DeviceID=7 qvx:Longitude=2.25", ellrMissingLatitude, 0, 0},
        {t + "qvx:DeviceID=7 qvx:Latitude=nan qvx:Longitude=2.25", ellrMissingLatitude, 0, 0},
        {t + "qvx:DeviceID=7 qvx:Latitude=1.5 qvx:Longitude=inf", ellrMissingLongitude, 0, 0},
        {t + "qvx:DeviceID=7 qvx:Latitude=1.5 qvx:Longitude=2.25 qvx:Height=", ellrBadHeight, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SLocationsHistoryEntry entry;
        // The line is passed by pointer and length, without a line ending. ASSERT stops the test
        // at a wrong result, so the fields of an entry that was not filled are not compared.
        ASSERT_EQ(ParseLocationsHistoryLine(c.line.data(), c.line.size(), entry), c.result);
        if (c.result != ellrValid) continue;
        EXPECT_EQ(entry.qwLogTime, At("2024/03/05 10:00:00"));
        EXPECT_EQ(entry.location.m_dwDeviceID, 7u);
        EXPECT_DOUBLE_EQ(entry.location.m_dLatitude, 1.5);
        EXPECT_DOUBLE_EQ(entry.location.m_dLongitude, 2.25);
        EXPECT_EQ(entry.location.m_dwFlags, c.flags);
        EXPECT_EQ(entry.location.m_qwTimestamp, c.globalTime);
        EXPECT_EQ(entry.location.m_iIndex, -1);
    }
}

// GoogleTest builds a new fixture for each test, so the history files of one test are not seen by
// another.
class LocationHistoryReaderTest : public ::testing::Test {
  protected:
    std::u16string Folder() const { return Wide(dir.Path()); }
    TempDirectory dir;
};

// The daily log of the 6th is written before that of the 5th, so the expected order cannot come
// from the order of creation. Of the five files three are opened: the one of device 8 and the one
// with an unrelated name are left out.
TEST_F(LocationHistoryReaderTest, FilesAreAskedServerFileFirstThenDeviceFileThenDailyLogsInNameOrder) {
    dir.WriteFile("LocationsLog_2024_03_06.txt", Line("2024/03/06 08:00:00", 7, 3, 3));
    dir.WriteFile("LocationsLog_2024_03_05.txt", Line("2024/03/05 08:00:00", 7, 2, 2));
    dir.WriteFile("ServerLocations.txt", Line("2024/03/05 07:00:00", 7, 1, 1));
    dir.WriteFile("DeviceLocations_8.txt", Line("2024/03/05 07:00:00", 8, 9, 9));
    dir.WriteFile("Other_2024.txt", Line("2024/03/05 07:00:00", 7, 9, 9));
    CLocationHistoryReader reader;
    EXPECT_EQ(reader.Open(7, Folder()), 3);
    const std::u16string base = Folder() + u"/";
    EXPECT_EQ(reader.GetOpenedPaths(), (std::vector<std::u16string>{base + u"ServerLocations.txt",
                                                                    base + u"LocationsLog_2024_03_05.txt",
                                                                    base + u"LocationsLog_2024_03_06.txt"}));
    SDeviceLocation location;
    ASSERT_TRUE(reader.FindNearestLocation(At("2024/03/05 07:30:00"), location));
    EXPECT_DOUBLE_EQ(location.m_dLatitude, 1);
    // The server file still holds a location in effect then: it answers "nothing new".
    EXPECT_FALSE(reader.FindNearestLocation(At("2024/03/06 09:00:00"), location));
}

// One daily log mixes devices, so the search must filter by device id and not just by time. The
// folder is given with a trailing slash here and without one in other tests; both forms open the
// file.
TEST_F(LocationHistoryReaderTest, DeviceWithoutItsOwnFileFindsLocationsInTheDailyLogs) {
    dir.WriteFile("LocationsLog_2024_03_05.txt", Line("2024/03/05 08:00:00", 6, 5, 5) +
                                                     Line("2024/03/05 08:00:10", 7, 2, 2) +
                                                     Line("2024/03/05 08:00:20", 6, 6, 6));
    CLocationHistoryReader reader;
    EXPECT_EQ(reader.Open(7, Folder() + u"/"), 1);
    SDeviceLocation location;
    // Device 6 already has an entry at 08:00:00, but the first one of device 7 comes at 08:00:10,
    // so there is no answer yet.
    EXPECT_FALSE(reader.FindNearestLocation(At("2024/03/05 08:00:05"), location));
    // The entry of device 6 at 08:00:20 is nearer to the time asked for; the one of device 7 at
    // 08:00:10 must still win.
    ASSERT_TRUE(reader.FindNearestLocation(At("2024/03/05 08:00:30"), location));
    EXPECT_EQ(location.m_dwDeviceID, 7u);
    EXPECT_DOUBLE_EQ(location.m_dLongitude, 2);
}

// An entry is in effect from its own time until the next entry of the device. The first query
// within that stretch returns true and fills the location; a later one in the same stretch returns
// false, which means unchanged and not missing.
TEST_F(LocationHistoryReaderTest, TimesInsideTheSameStretchAnswerOnceThenNothingNew) {
    dir.WriteFile("DeviceLocations_7.txt",
                  Line("2024/03/05 08:00:00", 7, 1, 1) + Line("2024/03/05 08:01:00", 7, 2, 2));
    CLocationHistoryReader reader;
    reader.Open(7, Folder());
    SDeviceLocation location;
    EXPECT_TRUE(reader.FindNearestLocation(At("2024/03/05 08:00:10"), location));
    EXPECT_FALSE(reader.FindNearestLocation(At("2024/03/05 08:00:50"), location));
    // The start of a stretch belongs to it: at exactly 08:01:00 the second entry is already in
    // effect.
    ASSERT_TRUE(reader.FindNearestLocation(At("2024/03/05 08:01:00"), location));
    EXPECT_DOUBLE_EQ(location.m_dLatitude, 2);
    // Back in time: read again from the start.
    ASSERT_TRUE(reader.FindNearestLocation(At("2024/03/05 08:00:00"), location));
    EXPECT_DOUBLE_EQ(location.m_dLatitude, 1);
    EXPECT_FALSE(reader.FindNearestLocation(At("2024/03/05 07:00:00"), location));  // before the first
}

TEST_F(LocationHistoryReaderTest, MalformedLinesAreSkippedAndCountedWithoutEndingTheSearch) {
    // The UTF-8 byte order mark stands directly before the first entry and must not cost that
    // entry; it is not counted as a rejection either.
    std::string bytes = "\xEF\xBB\xBF" + Line("2024/03/05 08:00:00", 7, 1, 1);
    bytes += "garbage\r\n";
    bytes += std::string(10000, 'z') + "\r\n";  // over-long
    bytes += "2024/03/05 08:00:30 qvx:DeviceID=7 \xFF\xFE\r\n";
    // The length is given because a string built from the bare literal would end at its first NUL
    // and be empty.
    bytes += std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 24) + "\n";
    bytes += Line("2024/03/05 08:01:00", 7, 2, 2);
    dir.WriteFile("DeviceLocations_7.txt", bytes);
    CLocationsHistoryFile file;
    ASSERT_TRUE(file.OpenFile(Wide(dir.Join("DeviceLocations_7.txt"))));
    SDeviceLocation location;
    // FindByTime returns 3 in these tests whenever it hands out a location.
    EXPECT_EQ(file.FindByTime(7, At("2024/03/05 08:00:00"), location), 3);
    EXPECT_DOUBLE_EQ(location.m_dLatitude, 1);
    // To reach the entry of 08:01:00 the search has to pass all four bad lines: the garbage, the
    // over-long line, the invalid UTF-8 and the NUL bytes. Each adds one to the rejected count.
    EXPECT_EQ(file.FindByTime(7, At("2024/03/05 09:00:00"), location), 3);
    EXPECT_DOUBLE_EQ(location.m_dLatitude, 2);
    EXPECT_EQ(file.GetRejectedLineCount(), 4u);
    EXPECT_NE(file.GetLastRejection(), ellrValid);
}

TEST_F(LocationHistoryReaderTest, UnfinishedLastLineWaitsForTheWriter) {
    const std::string path = dir.WriteFile("DeviceLocations_7.txt", Line("2024/03/05 08:00:00", 7, 1, 1));
    const std::string next = Line("2024/03/05 08:01:00", 7, 2, 2);
    {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        // The first 30 bytes are the 19 of the timestamp and " qvx:Device", so the file ends
        // inside a field name with no line ending. Leaving the block closes the stream, which puts
        // the bytes into the file before the search opens it.
        out << next.substr(0, 30);
    }
    CLocationsHistoryFile file;
    ASSERT_TRUE(file.OpenFile(Wide(path)));
    SDeviceLocation location;
    EXPECT_EQ(file.FindByTime(7, At("2024/03/05 08:02:00"), location), 3);
    EXPECT_DOUBLE_EQ(location.m_dLatitude, 1);
    {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << next.substr(30);
    }
    // The same question now gets the second entry, because the line has its end. The rejected
    // count of 0 below shows that the half line was not consumed as a bad one by the search
    // before.
    EXPECT_EQ(file.FindByTime(7, At("2024/03/05 08:02:00"), location), 3);
    EXPECT_DOUBLE_EQ(location.m_dLatitude, 2);
    EXPECT_EQ(file.GetRejectedLineCount(), 0u);
}

TEST_F(LocationHistoryReaderTest, TheSearchReadsTheFileThroughItsFileConnection) {
    const std::string bytes = Line("2024/03/05 08:00:00", 7, 1, 1) + Line("2024/03/05 08:01:00", 7, 2, 2);
    const std::string path = dir.WriteFile("DeviceLocations_7.txt", bytes);
    CLocationsHistoryFile file;
    ASSERT_TRUE(file.OpenFile(Wide(path)));
    EXPECT_EQ(file.GetConnection(), nullptr);  // made by the first search
    SDeviceLocation location;
    // The time lies after the last entry, so the search can only settle on it once it has reached
    // the end of the file. That is why the position below equals the file size.
    EXPECT_EQ(file.FindByTime(7, At("2024/03/05 08:01:30"), location), 3);
    EXPECT_DOUBLE_EQ(location.m_dLatitude, 2);
    ASSERT_NE(file.GetConnection(), nullptr);
    // The search read the whole file, every byte of it through the connection.
    EXPECT_EQ(file.GetConnection()->GetPosition(), static_cast<int64_t>(bytes.size()));
    // Back in time: the same connection reads the file again from its start.
    const CFileConnection* pConnection = file.GetConnection();
    EXPECT_EQ(file.FindByTime(7, At("2024/03/05 08:00:00"), location), 3);
    EXPECT_EQ(file.GetConnection(), pConnection);
    EXPECT_DOUBLE_EQ(location.m_dLatitude, 1);
    file.CloseFile();
    EXPECT_EQ(file.GetConnection(), nullptr);
}

// The 700 filler bytes and the 81-byte entry after them form one line, since there is no line
// ending between them.
TEST_F(LocationHistoryReaderTest, AnOverLongLineIsRefusedWholeEvenWhereItsTailLooksLikeAnEntry) {
    // Past the line limit the rest of the line is dropped with it: a valid-looking entry at its end is
    // no entry.
    const std::string bytes = Line("2024/03/05 08:00:00", 7, 1, 1) + std::string(700, 'z') +
                              Line("2024/03/05 08:00:30", 7, 9, 9) + Line("2024/03/05 08:01:00", 7, 2, 2);
    CLocationsHistoryFile file;
    ASSERT_TRUE(file.OpenFile(Wide(dir.WriteFile("DeviceLocations_7.txt", bytes))));
    SDeviceLocation location;
    // Latitude 9 here would mean that the tail at 08:00:30 was taken as an entry. The count of 1
    // further down also shows that the tail is not refused a second time on its own.
    EXPECT_EQ(file.FindByTime(7, At("2024/03/05 08:00:45"), location), 3);
    EXPECT_DOUBLE_EQ(location.m_dLatitude, 1);
    EXPECT_EQ(file.FindByTime(7, At("2024/03/05 08:01:00"), location), 3);
    EXPECT_DOUBLE_EQ(location.m_dLatitude, 2);
    EXPECT_EQ(file.GetRejectedLineCount(), 1u);
    EXPECT_EQ(file.GetLastRejection(), ellrTooLong);
}

TEST_F(LocationHistoryReaderTest, MissingFolderOrClosedFilesFindNothing) {
    CLocationHistoryReader reader;
    EXPECT_EQ(reader.Open(7, Folder() + u"/absent"), 0);
    SDeviceLocation location;
    EXPECT_FALSE(reader.FindNearestLocation(At("2024/03/05 08:00:00"), location));
    dir.WriteFile("ServerLocations.txt", Line("2024/03/05 08:00:00", 7, 1, 1));
    // A reader whose Open found nothing can be opened again; after Close it finds nothing,
    // although the file is still there.
    EXPECT_EQ(reader.Open(7, Folder()), 1);
    reader.Close();
    EXPECT_FALSE(reader.FindNearestLocation(At("2024/03/05 09:00:00"), location));
}

}  // namespace
