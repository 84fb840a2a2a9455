// What the running relay server makes of a device's news, end to end over loopback: a Python device
// and a Python monitor (tests/server/scripts/device_news_peer.py) talk to a real manager, and what
// reaches the monitor, the local monitor handlers and the events history is checked.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FileAccess.h"
#include "media/MediaStreamsMap.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"
#include "server/channels/EventsHistory.h"
#include "server/push/FCMDevicesMap.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeMonitorHandler.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

// A local monitor handler that keeps the device events it is given.
class EventsHandler : public FakeMonitorHandler {
  public:
    void OnDeviceEvent(const SCaptureDeviceEvent& event) override {
        std::lock_guard<std::mutex> lock(m_eventsMutex);
        m_events.push_back(event);
    }
    std::vector<SCaptureDeviceEvent> Events() {
        std::lock_guard<std::mutex> lock(m_eventsMutex);
        return m_events;
    }

  private:
    std::mutex m_eventsMutex;
    std::vector<SCaptureDeviceEvent> m_events;
};

class DeviceNewsTest : public ManagerLoopbackFixture {
  protected:
    // Runs device_news_peer.py with `arguments`; the lines it printed.
    std::vector<std::string> NewsPeer(const std::string& arguments) {
        const SShellResult result = RunShellWithInput(
            "python3 " + SourcePath("tests/server/scripts/device_news_peer.py") + " " + arguments, "", 120);
        EXPECT_EQ(0, result.exitCode) << result.output;
        return OutputLines(result.output);
    }
};

// A reading beyond the device's rules raises "Temperature Too High" / "Too Low" with the sensor's
// name and the reading; a reading equal to a limit, or of a sensor without limits, raises nothing.
// The monitor, the local monitor handlers and the events history all get the alarms, and the readings
// themselves still reach the monitor.
TEST_F(DeviceNewsTest, TemperatureReadingsBeyondTheRulesRaiseAlarmsEverywhere) {
    ScratchDirectory dir;
    RunningManager server(&provider, &traffic, &logger);
    server.manager->SetDataRoot(dir.FileW("data"));
    CStickyPtr<EventsHandler> handler = MakeSticky<EventsHandler>();
    server.manager->RegisterMonitorHandler(handler.Get());
    ASSERT_TRUE(server.Start());

    const std::vector<std::string> lines = NewsPeer("temperature " + std::to_string(server.TCPPort()) + " 3101");
    EXPECT_EQ((std::vector<std::string>{"event Temperature Too High Boiler 31", "event Temperature Too Low Boiler 5",
                                        "readings 4", "done"}),
              lines);

    std::vector<int32_t> types;
    for (const SCaptureDeviceEvent& event : handler->Events())
        if (event.Type == 46 || event.Type == 47) {
            types.push_back(event.Type);
            EXPECT_EQ(3101, event.DeviceID);
            EXPECT_EQ(u"Boiler", event.Name);
        }
    EXPECT_EQ((std::vector<int32_t>{47, 46}), types);

    CEventsHistory* pHistory = server.manager->GetEventsHistory();
    ASSERT_NE(nullptr, pHistory);
    EXPECT_TRUE(WaitFor([&] { return pHistory->GetUnwrittenCount() == 0; }, 30'000));
    const SShellResult read = RunShellWithInput("python3 " + SourcePath("tests/server/scripts/history_reader.py") +
                                                    " events '" + WideToUTF8(pHistory->GetCurrentFilePath()) + "'",
                                                "", 30);
    ASSERT_EQ(0, read.exitCode) << read.output;
    EXPECT_NE(std::string::npos, read.output.find("Temperature Too High")) << read.output;
    EXPECT_NE(std::string::npos, read.output.find("Temperature Too Low")) << read.output;
}

// "Ready" tells a monitor whether this server can record for it: with a place for recordings its
// recorders can, without one they cannot.
TEST_F(DeviceNewsTest, ReadySaysWhetherTheServerHasRecordableStorage) {
    struct SCase {
        bool dataRoot;
        const char* line;
    };
    for (const SCase& c : {SCase{true, "ready recordable True downloads False"},
                           SCase{false, "ready recordable False downloads False"}}) {
        ScratchDirectory dir;
        RunningManager server(&provider, &traffic, &logger);
        if (c.dataRoot) server.manager->SetDataRoot(dir.FileW("data"));
        ASSERT_TRUE(server.Start());
        EXPECT_EQ((std::vector<std::string>{c.line, "done"}),
                  NewsPeer("ready " + std::to_string(server.TCPPort())));
    }
}

// A device that reports a watched channel disabled, by an event or by its status, loses that
// channel's stream at once, and the monitor that watched it is told.
TEST_F(DeviceNewsTest, ChannelDisabledEndsItsStreamAndTheViewerIsTold) {
    struct SCase {
        const char* how;
        const char* told;
    };
    for (const SCase& c : {SCase{"", "monitor event Video Channel Enabled 0 0"},
                           SCase{"status", "monitor status false"}}) {
        SCOPED_TRACE(c.told);
        ScratchDirectory dir;
        RunningManager server(&provider, &traffic, &logger);
        ASSERT_TRUE(server.Start());
        const std::string handshake = dir.File("hs");
        std::filesystem::create_directory(handshake);
        std::vector<std::string> lines;
        std::thread peer([&] {
            lines = NewsPeer("disable " + std::to_string(server.TCPPort()) + " 3102 '" + handshake + "' " + c.how);
        });
        const bool bWatching = WaitFor([&] { return std::filesystem::exists(handshake + "/watching"); }, 60'000);
        CMediaStreamsMap* pStreams = server.manager->GetMediaStreamsMap();
        CMediaStreamsMap::KeyList keys;
        EXPECT_TRUE(bWatching && WaitFor([&] { return pStreams->GetDeviceStreamsStatus(3102, keys) == 1; }));
        EXPECT_TRUE(WriteBytesToFile(handshake + "/go", "1"));
        // The device is still connected: the stream ended because of what it reported.
        EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(handshake + "/told"); }, 60'000));
        EXPECT_TRUE(server.manager->IsDeviceKnown(3102));
        EXPECT_EQ(0, pStreams->GetDeviceStreamsStatus(3102, keys));
        EXPECT_TRUE(WriteBytesToFile(handshake + "/checked", "1"));
        peer.join();
        EXPECT_EQ((std::vector<std::string>{"device command Start Streaming", c.told, "done"}), lines);
    }
}

// While a monitor watches a remote device's video channel, the device queries the streaming and
// recording parts ask see that viewer: one live channel, its frame rate, its target counts and the
// device's one conversation.
TEST_F(DeviceNewsTest, DeviceQueriesSeeTheViewersOfTheDevicesStreams) {
    ScratchDirectory dir;
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const std::string handshake = dir.File("hs");
    std::filesystem::create_directory(handshake);
    std::thread peer([&] { NewsPeer("disable " + std::to_string(server.TCPPort()) + " 3103 '" + handshake + "'"); });
    const bool bWatching = WaitFor([&] { return std::filesystem::exists(handshake + "/watching"); }, 60'000);
    CMediaStreamsMap::KeyList keys;
    EXPECT_TRUE(bWatching &&
                WaitFor([&] { return server.manager->GetMediaStreamsMap()->GetDeviceStreamsStatus(3103, keys) == 1; }));
    CCaptureDeviceStatus status;
    EXPECT_TRUE(server.manager->GetLastDeviceStatus(3103, &status));
    int32_t iRecorded = -1, iLive = -1;
    EXPECT_TRUE(server.manager->GetNumberOfDeviceAudioVideoChannels(status, &iRecorded, &iLive));
    EXPECT_EQ(0, iRecorded);
    EXPECT_EQ(1, iLive);
    EXPECT_EQ(25, server.manager->GetDeviceMaxVideoFrameRate(status));
    int32_t iFirst = 0, iSecond = 0;
    EXPECT_TRUE(server.manager->CollectMediaStreamCounters(3103, 1, 0, &iFirst, &iSecond));
    EXPECT_EQ(0, iFirst);
    EXPECT_EQ(1, iSecond);
    EXPECT_FALSE(server.manager->CollectMediaStreamCounters(3103, 2, 0, &iFirst, &iSecond));  // no audio stream
    EXPECT_EQ(1, server.manager->GetNumberOfDeviceChannels(3103));
    EXPECT_EQ(0, server.manager->GetNumberOfDeviceChannels(9999));
    EXPECT_TRUE(WriteBytesToFile(handshake + "/go", "1"));
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(handshake + "/told"); }, 60'000));
    EXPECT_TRUE(WriteBytesToFile(handshake + "/checked", "1"));
    peer.join();
}

// A device reached through two conversations keeps its watched stream when its default conversation
// closes: the stream is asked for again on the remaining route, and the device never leaves.
TEST_F(DeviceNewsTest, WatchedStreamMovesToTheDevicesRemainingRoute) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ((std::vector<std::string>{"a command Start Streaming",
                                        "b command Start Streaming Multiple Channels Video 0", "done"}),
              NewsPeer("reroute " + std::to_string(server.TCPPort()) + " 3104"));
}

// A device's own stream header travels to its monitors with its attachment, like any other message.
TEST_F(DeviceNewsTest, DevicesOwnStreamHeaderReachesItsMonitors) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ((std::vector<std::string>{"monitor header 3105 Video 0 8", "done"}),
              NewsPeer("header " + std::to_string(server.TCPPort()) + " 3105"));
}

// A device that refuses to send a file the server asked it for ends that download at once (final
// state 7) instead of leaving it waiting.
TEST_F(DeviceNewsTest, DeviceRefusingAFileEndsTheServersDownloadAtOnce) {
    ScratchDirectory dir;
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const std::string handshake = dir.File("hs");
    std::filesystem::create_directory(handshake);
    std::vector<std::string> lines;
    std::thread peer([&] { lines = NewsPeer("refuse " + std::to_string(server.TCPPort()) + " 3106 '" + handshake + "'"); });
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(handshake + "/up"); }, 60'000));
    CFileAccess target;
    ASSERT_TRUE(target.Open(dir.FileW("never.bin"), CFileAccess::kModeCreateAlways, false));
    manager_test::DownloadProgress progress;
    const uint32_t dwId =
        server.manager->StartDeviceFileDownload(3106, 3, u"", u"missing.bin", 0, 0, &target, &progress);
    EXPECT_NE(0u, dwId);
    EXPECT_TRUE(WaitFor([&] { return progress.ends.load() > 0; }, 30'000));
    EXPECT_EQ(7, progress.finalState.load());
    EXPECT_TRUE(logger.Contains(u"Command Rejection Received"));
    if (progress.ends.load() == 0) server.manager->CloseFileDownload(dwId, 3);
    EXPECT_TRUE(WriteBytesToFile(handshake + "/checked", "1"));
    peer.join();
    EXPECT_EQ((std::vector<std::string>{"device command Request File Content", "done"}), lines);
    target.Close();
}

// A download from a device that sends ten blocks of 16 KiB a second: once a second the server rolls
// the download's byte counter, so its progress reports what arrived in the last second.
TEST_F(DeviceNewsTest, DownloadProgressReportsTheBytesOfTheLastSecond) {
    ScratchDirectory dir;
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const std::string handshake = dir.File("hs");
    std::filesystem::create_directory(handshake);
    std::vector<std::string> lines;
    std::thread peer([&] { lines = NewsPeer("trickle " + std::to_string(server.TCPPort()) + " 3107 '" + handshake + "'"); });
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(handshake + "/up"); }, 60'000));
    // Keeps the largest per-second figure the progress reported.
    class CRateProgress : public manager_test::DownloadProgress {
      public:
        void OnProgress(const std::u16string& name, int64_t llReceived, int64_t llSize, int64_t llLastSecond) override {
            DownloadProgress::OnProgress(name, llReceived, llSize, llLastSecond);
            int64_t llSeen = maxLastSecond.load();
            while (llLastSecond > llSeen && !maxLastSecond.compare_exchange_weak(llSeen, llLastSecond)) {
            }
        }
        std::atomic<int64_t> maxLastSecond{0};
    } progress;
    CFileAccess target;
    ASSERT_TRUE(target.Open(dir.FileW("slow.bin"), CFileAccess::kModeCreateAlways, false));
    const uint32_t dwId =
        server.manager->StartDeviceFileDownload(3107, 3, u"", u"slow.bin", 0, 0, &target, &progress);
    EXPECT_NE(0u, dwId);
    const bool bEnded = WaitFor([&] { return progress.ends.load() > 0; }, 60'000);
    EXPECT_TRUE(bEnded);
    if (!bEnded) {
        server.manager->CloseFileDownload(dwId, 3);
        for (const auto& entry : logger.Entries())
            if (entry.Level >= 2) std::cerr << "server: " << WideToUTF8(entry.Rendered) << "\n";
    }
    EXPECT_EQ(1, progress.finalState.load());
    EXPECT_EQ(40 * 16384, progress.received.load());
    // Ten blocks a second, give or take the scheduling of both sides.
    EXPECT_GE(progress.maxLastSecond.load(), 4 * 16384);
    EXPECT_LE(progress.maxLastSecond.load(), 20 * 16384);
    EXPECT_TRUE(WriteBytesToFile(handshake + "/checked", "1"));
    peer.join();
    EXPECT_EQ((std::vector<std::string>{"device command Request File Content", "sent 40", "done"}), lines);
    target.Close();
}

// A device that push notifications can still reach stays known when its only conversation closes:
// its monitors are told it is of limited availability since its last activity, not that it left.
TEST_F(DeviceNewsTest, PushReachableDeviceWhoseConversationClosesIsReportedOfLimitedAvailability) {
    ScratchDirectory dir;
    RunningManager server(&provider, &traffic, &logger);
    server.manager->SetPushDevicesFile(dir.FileW("push.xml"));
    ASSERT_TRUE(server.Start());
    const std::string handshake = dir.File("hs");
    std::filesystem::create_directory(handshake);
    std::vector<std::string> lines;
    std::thread peer([&] { lines = NewsPeer("limited " + std::to_string(server.TCPPort()) + " 3108 '" + handshake + "'"); });
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(handshake + "/up"); }, 60'000));
    int32_t iPrevious = 0;
    server.manager->GetPushDevicesMap()->SetDevice(server.manager->GetScheduler(), "app", "token-3108", "127.0.0.1",
                                                   3108, iPrevious);
    EXPECT_TRUE(WriteBytesToFile(handshake + "/go", "1"));
    peer.join();
    EXPECT_EQ((std::vector<std::string>{"monitor event Limited Device Availability True", "done"}), lines);
    EXPECT_TRUE(server.manager->IsDeviceKnown(3108));
}

}  // namespace
