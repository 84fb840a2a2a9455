// GPS trackers against the real relay server on loopback: a Python tracker speaks the text protocol
// over TCP; the server lists the tracker's device, stores its locations (device locations map and
// the locations history) and acknowledges an "*HQ," tracker once per conversation.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/BinaryPacketInfo.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/DeviceLocationsMap.h"
#include "server/packets/TrackerInformationRetriever.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/server/doubles/FakeMonitorHandler.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

// The id and the IMEI are repeated as literals in the report texts and expected strings below, for
// example "qvx:DeviceID=4242", so a change here has to be made there as well.
constexpr int32_t kTrackerDeviceId = 4242;
const char kTrackerIMEI[] = "4109179024";

// The application's tracker list: one known IMEI.
class TrackerList : public ITrackerInformationRetriever {
  public:
    // One handler is made up front and held for the list's lifetime, so each successful lookup
    // hands out the same device object.
    TrackerList() { device = MakeSticky<FakeDeviceHandler>(kTrackerDeviceId); }
    CStickyPtr<IHasCaptureDeviceInformation> RetrieveTrackerInformation(const std::string& strIMEI) override {
        // Counted before the IMEI is compared, so lookups of unknown trackers count too. The
        // counter is atomic because the racing test polls it while the server is doing lookups.
        ++lookups;
        // A null result is how the server learns that the IMEI belongs to no device; the report
        // from 999 takes this path.
        if (strIMEI != kTrackerIMEI) return nullptr;
        return CStickyPtr<IHasCaptureDeviceInformation>(device.Get());
    }
    CStickyPtr<FakeDeviceHandler> device;
    std::atomic<int32_t> lookups{0};
};

// A local monitor handler that keeps the battery and signal values it is told.
class ReportWatcher : public FakeMonitorHandler {
  public:
    void OnBatteryStatus(const SBatteryInfo& battery) override {
        std::lock_guard<std::mutex> lock(mutex);
        batteries.push_back(battery.m_dValueA);
    }
    void OnBinaryRecord20(int32_t, uint8_t uchSignal) override {
        std::lock_guard<std::mutex> lock(mutex);
        signals.push_back(uchSignal);
    }
    // Guards both vectors; a test must hold it while reading them, because the server may still be
    // delivering values.
    std::mutex mutex;
    std::vector<double> batteries;
    std::vector<int32_t> signals;
};

class TrackerPacketsTest : public ManagerLoopbackFixture {
  protected:
    // Runs the tracker peer; with `iAcks` above 0 it stops after that many answers, else it waits
    // for the server to end the conversation.
    std::string Tracker(RunningManager& server, const std::vector<std::string>& texts, int iAcks = 0) {
        std::string command = "python3 " + SourcePath("tests/tools/tracker_peer.py") + " tcp 127.0.0.1 " +
                              std::to_string(server.TCPPort()) + " --acks " + std::to_string(iAcks);
        // Each text becomes one single-quoted shell argument, so a text must not itself contain a
        // single quote.
        for (const std::string& text : texts) command += " '" + text + "'";
        const SShellResult result = RunShellWithInput(command, "", 60);
        // This has to be an EXPECT: the fatal ASSERT macros return without a value and do not
        // compile in a function that returns a string.
        EXPECT_EQ(0, result.exitCode) << result.output;
        return result.output;
    }
    static int32_t Count(const std::string& text, const std::string& what) {
        int32_t iCount = 0;
        // The search resumes one character after each hit, so overlapping matches count as well:
        // "aa" is found twice in "aaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++iCount;
        return iCount;
    }
    // The server's locations history files below `root`, concatenated.
    static std::string ReadHistories(const std::filesystem::path& root) {
        std::string all;
        // Directory iteration has no fixed order, so callers may search the joined text but not
        // rely on which file comes first.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            if (entry.is_regular_file() && entry.path().filename().string().rfind("LocationsLog_", 0) == 0)
                all += ReadBytesFromFile(entry.path().string());
        return all;
    }

    // The manager is given a plain pointer to this list. As a fixture member it outlives the
    // server, which is a local of the test body.
    TrackerList trackers;
};

TEST_F(TrackerPacketsTest, TrackerOverTCPIsListedWithItsLocationAndAcknowledgedOnce) {
    ScratchDirectory root;
    // Declared after the scratch directory, so the server is destroyed first and the directory is
    // still there while it shuts down.
    RunningManager server(&provider, &traffic, &logger);
    server.manager->SetDataRoot(std::u16string(root.Path().u16string()) + u"/");
    server.manager->SetTrackerInformationRetriever(&trackers);
    server.manager->SetMobileStreamersLimit(-1);
    ASSERT_TRUE(server.Start());

    const std::string output = Tracker(server, {"@REPORT:4109179024", "noise between reports", "*HQ,bad#",
                                                "@REPORT:4109179024", "*HQ,4109179024,V9#"});
    EXPECT_EQ(1, Count(output, "RECEIVED *HQ,4109179024,CK,120517#")) << output;
    // Together with the check above, this shows that the single acknowledgement was the only
    // answer of any kind.
    EXPECT_EQ(1, Count(output, "RECEIVED")) << output;
    EXPECT_NE(std::string::npos, output.find("CLOSED"));

    SDeviceLocation location;
    ASSERT_TRUE(WaitFor([&] {
        return server.manager->GetDeviceLocationsMap()->GetDeviceLocation(kTrackerDeviceId, location);
    }));
    // Positions are decimal degrees, with west negative: 51 degrees 5.9792 minutes is 51 +
    // 5.9792/60 = 51.099653, and 2 degrees 7.9551 minutes west is -(2 + 7.9551/60) = -2.132585.
    EXPECT_NEAR(51.09965333, location.m_dLatitude, 1e-6);
    EXPECT_NEAR(-2.132585, location.m_dLongitude, 1e-6);
    EXPECT_TRUE(WaitFor([&] { return server.manager->GetRefusedTrackerTexts() == 2; }));
    EXPECT_TRUE(logger.Contains(u"Invalid tracker message received"));
    const std::string history = ReadHistories(root.Path());
    EXPECT_NE(std::string::npos,
              history.find("qvx:DeviceID=4242 qvx:Latitude=51.099653 qvx:Longitude=-2.132585"))
        << history;
    // The tracker's channel left with its conversation, and so did its admission.
    EXPECT_TRUE(
        WaitFor([&] { return !server.manager->GetDeviceChannelsMap()->HasDevice(kTrackerDeviceId); }));
    // Read without waiting, so the admission must be given back no later than the channel
    // disappears from the map.
    EXPECT_EQ(0, server.manager->GetMobileStreamersCount());
}

// One server goes through the three refusals in turn, each recognised by its own log text because
// earlier entries stay in the logger.
TEST_F(TrackerPacketsTest, RefusalsByLimitUnknownTrackerAndMissingRetriever) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    Tracker(server, {"@REPORT:4109179024"}, 1);
    EXPECT_TRUE(
        WaitFor([&] { return logger.Contains(u"Tracker packet but missing information retriever"); }));

    server.manager->SetTrackerInformationRetriever(&trackers);  // the limit stays 0: none admitted
    Tracker(server, {"@REPORT:4109179024"}, 1);
    EXPECT_TRUE(
        WaitFor([&] { return logger.Contains(u"Tracker Rejection (mobile streamers limit reached)"); }));
    // The limit is still 0 here, yet the unknown device is what gets logged, so the lookup must
    // come before the limit check.
    Tracker(server, {"@REPORT:999"}, 1);
    EXPECT_TRUE(WaitFor([&] { return logger.Contains(u"Tracker packet for unknown device"); }));
    SDeviceLocation location;
    // Checked only after the last refusal was logged, when a wrongly stored location would already
    // have had its chance to appear.
    EXPECT_FALSE(server.manager->GetDeviceLocationsMap()->GetDeviceLocation(kTrackerDeviceId, location));
    EXPECT_EQ(0, server.manager->GetMobileStreamersCount());
}

TEST_F(TrackerPacketsTest, CheckReportReachesLocalMonitorsAsBatteryAndSignal) {
    RunningManager server(&provider, &traffic, &logger);
    CStickyPtr<ReportWatcher> watcher = MakeSticky<ReportWatcher>();
    server.manager->RegisterMonitorHandler(watcher.Get());
    server.manager->SetTrackerInformationRetriever(&trackers);
    server.manager->SetMobileStreamersLimit(1);
    ASSERT_TRUE(server.Start());
    Tracker(server, {"*HQ,4109179024,V4,CK,15,7,100,083000,A,4807.0380,S,01131.0000,E,0,0,010120,x#"}, 1);
    // Battery and signal arrive through separate callbacks, so the wait needs both before either
    // is read.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(watcher->mutex);
        return !watcher->batteries.empty() && !watcher->signals.empty();
    }));
    std::lock_guard<std::mutex> lock(watcher->mutex);
    EXPECT_DOUBLE_EQ(1.0, watcher->batteries.front());
    // The signal is scaled from 0..31 to a byte: 15 * 255 / 31 is 123.4, kept as 123.
    EXPECT_EQ(123, watcher->signals.front());  // 15 of 31
}

TEST_F(TrackerPacketsTest, RacingConversationsOfOneTrackerShareOneChannelAndOneAdmission) {
    RunningManager server(&provider, &traffic, &logger);
    server.manager->SetTrackerInformationRetriever(&trackers);
    server.manager->SetMobileStreamersLimit(1);
    ASSERT_TRUE(server.Start());
    std::vector<std::string> reports(20, "@REPORT:4109179024");
    std::vector<std::thread> peers;
    // The threads capture locals by reference and must be joined before the test returns. A fatal
    // assertion between here and the joins would destroy joinable threads and terminate the
    // process.
    for (int i = 0; i < 4; ++i) peers.emplace_back([&] { Tracker(server, reports); });
    int32_t iMaxCount = 0;
    // Sample the admissions while the trackers report; the peers end on their own (bounded).
    for (int i = 0; i < 200 && trackers.lookups.load() < 80; ++i) {
        // Sampling lasts about a second at most (200 rounds of 5 ms) and ends early at 80 lookups,
        // one for each of the 4 * 20 reports.
        iMaxCount = std::max(iMaxCount, server.manager->GetMobileStreamersCount());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::thread& peer : peers) peer.join();
    EXPECT_LE(iMaxCount, 1);
    // Sampling can miss a short-lived second admission. With a limit of 1, a conversation that
    // asked for its own admission would be rejected and logged, which this catches.
    EXPECT_FALSE(logger.Contains(u"Tracker Rejection (mobile streamers limit reached)"));
    // The peers may exit before the server has finished ending their conversations, so the count
    // is waited for.
    EXPECT_TRUE(WaitFor([&] { return server.manager->GetMobileStreamersCount() == 0; }));
    EXPECT_FALSE(server.manager->GetDeviceChannelsMap()->HasDevice(kTrackerDeviceId));
}

}  // namespace
