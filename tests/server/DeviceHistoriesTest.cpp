// Where the server records a device's events and locations, by its recorder configuration: the daily
// server files by default; with separate device folders the device's own files below
// "<data root>/Device <id>/" (none for a device without a channel); nothing when events or locations
// are not to be recorded; and no undated location of a device that says it keeps global time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/TimeHelpers.h"
#include "foundation/Utf8.h"
#include "media/LocationHistoryReader.h"
#include "records/BinaryPacketInfo.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/MediaRecorderConfiguration.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/EventsHistory.h"
#include "server/channels/LocationsHistory.h"
#include "server/messages/DeviceHistories.h"
#include "tests/server/DeviceTestSupport.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/ScratchDirectory.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kChannelDevice = 7;  // logged in through a conversation: it has a channel
constexpr int32_t kOtherDevice = 9;    // never logged in
// Bits for a location's m_dwFlags. A test ors both together when the location has a position and a
// timestamp that counts.
constexpr uint32_t kCoordinates = 0x8;
constexpr uint32_t kGlobalTime = 0x10;
// Far above the 86,400 seconds of one day, so it cannot pass for a time of day as the 3723 in a
// later test does.
constexpr uint64_t kFullDate = 1'700'000'000;  // seconds since 1970

// The timestamp is stored whether or not `flags` has kGlobalTime, so a caller who wants a dated
// location must pass both. The longitude is fixed; the tests tell locations apart by latitude.
SDeviceLocation Location(int32_t iDeviceId, double latitude, uint32_t flags, uint64_t globalTime = 0) {
    SDeviceLocation location;
    location.m_dwDeviceID = static_cast<uint32_t>(iDeviceId);
    location.m_dwFlags = flags;
    location.m_dLatitude = latitude;
    location.m_dLongitude = 3.5;
    location.m_qwTimestamp = globalTime;
    return location;
}

// The type is the same for all events, so the index is what makes two events of one device differ.
SCaptureDeviceEvent Event(int32_t iDeviceId, int32_t iIndex) {
    SCaptureDeviceEvent event;
    event.Type = 36;  // "Input Port Value Set"
    event.DeviceID = iDeviceId;
    event.Index = iIndex;
    return event;
}

// Every regular file below `root`, relative to it, in the order of their file names.
std::vector<std::string> FilesBelow(const std::string& root) {
    std::vector<std::string> files;
    // Nothing may have been recorded since the root was deleted, and iterating over a missing
    // directory would throw. A missing root therefore counts as having no files.
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), root).generic_string());
    // Comparing file names without their folders puts "EventsLog_" before "LocationsLog_" wherever
    // the files lie, which lets a test compare the result with its expected prefixes index by
    // index.
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        return fs::path(a).filename() < fs::path(b).filename();
    });
    return files;
}

std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    // Binary mode keeps a carriage return on every platform, so the loop strips it itself. A final
    // line break adds no empty entry, but empty lines in between are kept and counted.
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Drives a manager directly, without starting it as a server. One in-memory conversation logs in
// device 7, so the tests can set it against device 9, which the manager has never met.
class DeviceHistoriesTest : public ::testing::Test {
  protected:
    // Logger and data root are set before the message is delivered, because handling it already
    // records something. The checks are EXPECT since GoogleTest's ASSERT macros return from the
    // function and cannot be used in a constructor.
    DeviceHistoriesTest() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetLogger(&logger);
        manager->SetDataRoot(dir.FileW("data"));
        device = std::make_unique<device_test::MemoryConversation>(manager.Get(), "127.0.0.1");
        EXPECT_TRUE(device->Deliver("<qvx:CaptureDeviceConfig qvx:DeviceID='7'/>",
                                    &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage));
        EXPECT_TRUE(manager->IsDeviceKnown(kChannelDevice));
    }
    // The conversation was built on the manager's raw pointer, so it goes first, while the manager
    // still has its resources.
    ~DeviceHistoriesTest() override {
        device.reset();
        manager->ReleaseAllResources();
    }
    // Starts from an empty data root (the device's arrival was recorded before) with this configuration.
    void Configure(bool bSeparate, bool bEvents, bool bLocations) {
        manager->SetDataRoot(dir.FileW("data"));  // closes the files written so far
        // Deleted only after the close above, so that later records open new files instead of
        // going on in a deleted one.
        fs::remove_all(dir.File("data"));
        CMediaRecorderConfiguration configuration;
        configuration.SeparateDeviceFolders = bSeparate;
        configuration.RecordEvents = bEvents;
        configuration.RecordLocations = bLocations;
        manager->SetMediaRecorderConfiguration(configuration);
    }
    std::vector<std::string> DataFiles() { return FilesBelow(dir.File("data")); }

    // Members are destroyed in reverse order, so the directory and the logger, which the manager
    // holds by pointer, outlive the manager. Keep them declared before it.
    ScratchDirectory dir;
    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CMessagingProtocolManagement> manager;
    std::unique_ptr<device_test::MemoryConversation> device;
};

TEST_F(DeviceHistoriesTest, SeparateDeviceFoldersGiveAChannelDeviceItsOwnFilesAndOthersNone) {
    Configure(true, true, true);
    const FileTime start = GetUTCFileTime();
    manager->AcceptCaptureDeviceEvent(Event(kChannelDevice, 1));
    manager->AcceptCaptureDeviceEvent(Event(kChannelDevice, 2));
    manager->AcceptDeviceLocation(Location(kChannelDevice, 12.25, kCoordinates | kGlobalTime, kFullDate), nullptr);
    manager->AcceptCaptureDeviceEvent(Event(kOtherDevice, 1));
    manager->AcceptDeviceLocation(Location(kOtherDevice, 13.5, kCoordinates | kGlobalTime, kFullDate), nullptr);

    // Only the channel device's two files, in its own folder (its events by month, its locations by
    // day); nothing in the server's daily files.
    const std::vector<std::string> files = DataFiles();
    ASSERT_EQ(2u, files.size()) << ::testing::PrintToString(files);
    std::string events;
    std::string locations;
    for (const std::string& file : files) {
        // rfind with position 0 can match only at the start, which makes this a "starts with"
        // test.
        EXPECT_EQ(0u, file.rfind("Device 7/", 0)) << file;
        if (file.find("DeviceEvents_7.txt") != std::string::npos) events = file;
        if (file.find("DeviceLocations_7.txt") != std::string::npos) locations = file;
    }
    ASSERT_FALSE(events.empty()) << ::testing::PrintToString(files);
    ASSERT_FALSE(locations.empty()) << ::testing::PrintToString(files);
    // The folder names depend on today's date, so the test checks their depth by counting slashes
    // instead of comparing whole paths.
    EXPECT_EQ(3, std::count(events.begin(), events.end(), '/')) << events;        // Device 7/YYYY/MM Month/
    EXPECT_EQ(4, std::count(locations.begin(), locations.end(), '/')) << locations;  // ... /DD/

    const std::vector<std::string> eventLines = Lines(dir.File("data/" + events));
    ASSERT_EQ(2u, eventLines.size());
    for (size_t i = 0; i < eventLines.size(); ++i) {
        SEventsHistoryEntry entry;
        ASSERT_TRUE(CEventsHistory::ParseLine(eventLines[i], entry)) << eventLines[i];
        EXPECT_EQ(kChannelDevice, entry.event.DeviceID);
        EXPECT_EQ(static_cast<int32_t>(i + 1), entry.event.Index);
    }
    // The playback side's reader finds the device's own locations file in the day's folder.
    CLocationHistoryReader reader;
    const fs::path folder = fs::path(dir.File("data/" + locations)).parent_path();
    ASSERT_EQ(1, reader.Open(kChannelDevice, UTF8ToWide(folder.string())));
    SDeviceLocation found;
    // The time asked for lies an hour after the start, so the reader has to settle for the nearest
    // entry. Latitude 12.25 is device 7's location; 13.5 would be device 9's.
    ASSERT_TRUE(reader.FindNearestLocation(start + 3600 * kFileTimeTicksPerSecond, found));
    EXPECT_EQ(12.25, found.m_dLatitude);
}

TEST_F(DeviceHistoriesTest, WhatTheConfigurationDoesNotRecordIsNotWritten) {
    struct Case {
        const char* name;
        bool events;
        bool locations;
        std::vector<const char*> prefixes;  // of the files written, in name order
    } cases[] = {
        {"both", true, true, {"EventsLog_", "LocationsLog_"}},
        {"events only", true, false, {"EventsLog_"}},
        {"locations only", false, true, {"LocationsLog_"}},
        {"neither", false, false, {}},
    };
    // Declared outside the loop because one manager serves all four cases: deleting its files does
    // not give it a fresh start, so the index runs on from 1 to 4.
    int32_t iIndex = 0;  // a new event each time: a repeat within one second is not written twice
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without separate folders a device needs no channel to be recorded, which is why device 9
        // can be used here.
        Configure(false, c.events, c.locations);
        manager->AcceptCaptureDeviceEvent(Event(kOtherDevice, ++iIndex));
        manager->AcceptDeviceLocation(Location(kOtherDevice, 1.0, kCoordinates), nullptr);
        const std::vector<std::string> files = DataFiles();
        // Must be an ASSERT: the loop below indexes the prefixes by file number.
        ASSERT_EQ(c.prefixes.size(), files.size()) << ::testing::PrintToString(files);
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(0u, fs::path(files[i]).filename().string().rfind(c.prefixes[i], 0)) << files[i];
    }
}

TEST_F(DeviceHistoriesTest, UndatedLocationOfADeviceThatKeepsGlobalTimeIsNotRecorded) {
    Configure(false, true, true);
    // From here on device 7 has declared that it keeps global time, which is what makes its
    // undated locations unacceptable.
    ASSERT_TRUE(device->Deliver("<qvx:CaptureDeviceStatusExtension qvx:DeviceID='7'>"
                                "<qvx:GPS qvx:HasGlobalTime='true'/></qvx:CaptureDeviceStatusExtension>",
                                &CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage));
    CCaptureDeviceStatusExtension extension;
    ASSERT_TRUE(manager->GetLastDeviceStatusExtension(kChannelDevice, &extension));
    ASSERT_TRUE(extension.HasGlobalTime());

    // The second case carries the global time flag, but 3723 seconds is just 01:02:03 with no
    // date, so it counts as undated. Device 9 has declared nothing, so its undated location is
    // still recorded.
    struct Case {
        const char* name;
        SDeviceLocation location;
        bool recorded;
    } cases[] = {
        {"no global time", Location(kChannelDevice, 1.0, kCoordinates), false},
        {"time of day only", Location(kChannelDevice, 2.0, kCoordinates | kGlobalTime, 3723), false},
        {"full date", Location(kChannelDevice, 3.0, kCoordinates | kGlobalTime, kFullDate), true},
        {"another device, undated", Location(kOtherDevice, 4.0, kCoordinates), true},
    };
    // The rule is checked twice, once by asking the function and once through the file that the
    // accepted locations leave behind.
    for (const Case& c : cases) {
        EXPECT_EQ(c.recorded, ShouldRecordDeviceLocation(*manager, c.location)) << c.name;
        manager->AcceptDeviceLocation(c.location, nullptr);
    }
    const std::u16string path = manager->GetLocationsHistory()->GetCurrentFilePath();
    ASSERT_FALSE(path.empty());
    // Closed before it is read, so that no line is still waiting in a buffer.
    manager->GetLocationsHistory()->CloseFile();
    const std::vector<std::string> lines = Lines(WideToUTF8(path));
    // Latitudes 1 and 2 were dropped, so only 3 and 4 remain, in the order they were accepted.
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("qvx:DeviceID=7 qvx:Latitude=3.000000")) << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find("qvx:DeviceID=9 qvx:Latitude=4.000000")) << lines[1];
}

// A trailing slash on the root is not doubled. An empty root or a device id of 0 gives an empty
// string, meaning no folder of its own.
TEST(DeviceHistoryDirectoryTest, DeviceFolderBelowTheDataRootOnlyWithBoth) {
    EXPECT_EQ(u"/data/Device 7/", GetDeviceHistoryDirectory(u"/data", 7));
    EXPECT_EQ(u"/data/Device 7/", GetDeviceHistoryDirectory(u"/data/", 7));
    EXPECT_EQ(u"", GetDeviceHistoryDirectory(u"", 7));
    EXPECT_EQ(u"", GetDeviceHistoryDirectory(u"/data", 0));
}

}  // namespace
