// Locations that reach the running relay server end in the day's locations history under its data
// root: a Python GPS tracker reports three positions over loopback TCP, and the written file is read
// back by the playback side's location reader (the device's last position is the one in effect now)
// and by a Python reader of the file format (three lines, in the order they were reported).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/TimeHelpers.h"
#include "foundation/Utf8.h"
#include "media/LocationHistoryReader.h"
#include "media/LocationsHistoryFile.h"
#include "server/channels/LocationsHistory.h"
#include "server/packets/TrackerInformationRetriever.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/server/doubles/FakeMonitorHandler.h"
#include "tests/server/doubles/OneTracker.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

constexpr int32_t kTrackerDeviceId = 4344;
const char kTrackerIMEI[] = "4109179556";

// Counts the locations of the tracker handed to the local monitor handlers.
class LocationCounter : public FakeMonitorHandler {
  public:
    void OnDeviceLocations(int32_t iDeviceId, const std::vector<SDeviceLocation>& locations) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (iDeviceId == kTrackerDeviceId) count += locations.size();
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
    std::mutex mutex;
    size_t count = 0;
};

// A version-1 "*HQ," report of the tracker at `latitude` (degrees and minutes, north).
std::string Report(const char* latitude) {
    return std::string("*HQ,") + kTrackerIMEI + ",V1,120517,A," + latitude +
           ",N,00207.9551,W,000.00,000,061216,FFFFFBFF,234,10,0,0,6#";
}

class TrackerLocationsHistoryTest : public ManagerLoopbackFixture {};

TEST_F(TrackerLocationsHistoryTest, ReportedLocationsAreReadBackByTheLocationReaderAndPython) {
    ScratchDirectory dir;
    std::u16string path;
    {
        RunningManager server(&provider, &traffic, &logger);
        CStickyPtr<LocationCounter> counter = MakeSticky<LocationCounter>();
        server.manager->RegisterMonitorHandler(counter.Get());
        OneTracker trackers(kTrackerDeviceId, kTrackerIMEI);
        server.manager->SetTrackerInformationRetriever(&trackers);
        server.manager->SetMobileStreamersLimit(-1);
        server.manager->SetDataRoot(dir.FileW("data"));
        ASSERT_TRUE(server.Start());

        const SShellResult result =
            RunShellWithInput("python3 " + SourcePath("tests/tools/tracker_peer.py") + " tcp 127.0.0.1 " +
                                  std::to_string(server.TCPPort()) + " --acks 1 '" + Report("5105.9792") +
                                  "' '" + Report("5106.0000") + "' '" + Report("5107.0000") + "'",
                              "", 60);
        EXPECT_EQ(0, result.exitCode) << result.output;
        ASSERT_TRUE(WaitFor([&] { return counter->Count() == 3; }, 60'000)) << counter->Count();
        path = server.manager->GetLocationsHistory()->GetCurrentFilePath();
        ASSERT_FALSE(path.empty());
        // The server stops here; its release closes the history file.
    }
    const std::string file = WideToUTF8(path);
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(0u, file.find(dir.File("data/"))) << file;
    EXPECT_EQ(0u, std::filesystem::path(file).filename().string().rfind("LocationsLog_", 0)) << file;

    // The playback side's reader finds the tracker's last position as the one in effect now; asked
    // again for the same moment it has nothing new.
    CLocationHistoryReader reader;
    ASSERT_EQ(1,
              reader.Open(kTrackerDeviceId, UTF8ToWide(std::filesystem::path(file).parent_path().string())));
    SDeviceLocation found;
    const FileTime later = GetUTCFileTime() + 3600 * kFileTimeTicksPerSecond;
    ASSERT_TRUE(reader.FindNearestLocation(later, found));
    EXPECT_EQ(static_cast<uint32_t>(kTrackerDeviceId), found.m_dwDeviceID);
    EXPECT_NEAR(51.0 + 7.0 / 60.0, found.m_dLatitude, 1e-5);
    EXPECT_NEAR(-(2.0 + 7.9551 / 60.0), found.m_dLongitude, 1e-5);
    EXPECT_FALSE(reader.FindNearestLocation(later, found));
    // Nobody else is in the file.
    CLocationHistoryReader other;
    ASSERT_EQ(
        1, other.Open(kTrackerDeviceId + 1, UTF8ToWide(std::filesystem::path(file).parent_path().string())));
    EXPECT_FALSE(other.FindNearestLocation(later, found));

    const SShellResult python = RunShellWithInput(
        "python3 " + SourcePath("tests/server/scripts/history_reader.py") + " locations '" + file + "'", "",
        30);
    ASSERT_EQ(0, python.exitCode) << python.output;
    // One JSON object per line: the device and its latitude, in the order reported.
    std::vector<std::string> latitudes;
    std::istringstream lines(python.output);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(std::string::npos, line.find("\"device\": " + std::to_string(kTrackerDeviceId))) << line;
        const std::string key = "\"latitude\": \"";
        const size_t at = line.find(key);
        ASSERT_NE(std::string::npos, at) << line;
        latitudes.push_back(line.substr(at + key.size(), line.find('"', at + key.size()) - at - key.size()));
    }
    EXPECT_EQ((std::vector<std::string>{"51.099653", "51.100000", "51.116667"}), latitudes) << python.output;
}

}  // namespace
