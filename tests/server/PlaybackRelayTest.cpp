// Playback packets that a device sends over its binary-frame conversation, through a real manager on
// loopback: to the monitor channel first in each packet's list (rebuilt without that id) and to a
// local monitor handler; packets from the wrong sender or to nobody reach no one. The device and the
// monitors are Python peers (tests/server/scripts/playback_relay_peer.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/Utf8.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketInfo.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/MonitorChannelsMap.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeMonitorHandler.h"
#include "tests/support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

constexpr int32_t kDeviceId = 3201;
constexpr int32_t kRounds = 300;

// A local monitor handler that keeps the payloads of the playback packets it is given.
class PlaybackKeeper : public FakeMonitorHandler {
  public:
    void OnPlaybackPacket(SBinaryPacketFields* pPacket) override {
        SPlaybackPacketInfo info;
        if (pPacket == nullptr || !pPacket->GetPlaybackPacketInfo(info)) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_payloads.emplace_back(reinterpret_cast<const char*>(info.m_pPayload), info.m_dwPayloadLength);
        m_lists.emplace_back(info.m_pMonitors, info.m_pMonitors + info.m_dwMonitorCount);
    }
    void OnPlaybackList(SBinaryPacketFields* pPacket) override {
        (void)pPacket;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_locationLists;
    }
    std::vector<std::string> Payloads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_payloads;
    }
    std::vector<std::vector<uint32_t>> Lists() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lists;
    }
    int32_t LocationLists() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_locationLists;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_payloads;
    std::vector<std::vector<uint32_t>> m_lists;
    int32_t m_locationLists = 0;
};

class PlaybackRelayTest : public ManagerLoopbackFixture {};

// The monitor id of `user`'s channel; 0 when it has none.
int32_t MonitorIdOf(RunningManager& server, const std::u16string& user) {
    for (const CStickyPtr<CMonitorChannel>& channel :
         server.manager->GetMonitorChannelsMap()->GetSnapshot()) {
        std::u16string name;
        if (channel->GetActiveUserName(name) && name == user) return channel->GetMonitorId();
    }
    return 0;
}

// The id of the device's default conversation; 0 when the device is not on line.
uint32_t DeviceContextId(RunningManager& server) {
    CStickyPtr<CCaptureDeviceChannel> device;
    if (server.manager->GetDeviceChannelsMap()->FindDevice(kDeviceId, device) == nullptr) return 0;
    CStickyPtr<CMessagingConnectionContext> context;
    return device->GetDefaultConnection(context) != nullptr ? context->GetContextId() : 0;
}

// Each monitor receives exactly the playback video, audio, location and end packets addressed to it,
// in order and byte for byte as rebuilt without the first list id (payloads of 0 to 20,000 bytes);
// the local handler receives the packets carrying the device's own id, its list unchanged; packets
// claiming another device, naming a monitor that does not exist or having no list are dropped; every
// pool packet comes back.
TEST_F(PlaybackRelayTest, DevicePlaybackPacketsReachTheMonitorFirstInTheirListByteForByte) {
    RunningManager server(&provider, &traffic, &logger);
    const int32_t iFull = server.manager->GetNumberOfFreePackets();
    CStickyPtr<PlaybackKeeper> keeper = MakeSticky<PlaybackKeeper>();
    const int32_t iHandler = server.manager->RegisterMonitorHandler(keeper.Get());
    ASSERT_GT(iHandler, 0);
    ScratchDirectory dir;
    const std::string access = dir.File("access.xml");
    ASSERT_TRUE(WriteBytesToFile(access,
                                 "<Access DefaultLevel='3' LoopbackTrust='false'>"
                                 "<Device ID='3201' Password='secret'/>"
                                 "<User Name='user1' Password='secret' Level='5'/>"
                                 "<User Name='user2' Password='secret' Level='5'/></Access>"));
    fs::permissions(access, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    ASSERT_TRUE(server.manager->LoadAccessFile(access));
    ASSERT_TRUE(server.Start());
    const std::string handshake = dir.File("hs");
    fs::create_directory(handshake);
    std::string output;
    std::thread peer([&] {
        const SShellResult result =
            RunShellWithInput("python3 " + SourcePath("tests/server/scripts/playback_relay_peer.py") + " " +
                                  std::to_string(server.TCPPort()) + " " + std::to_string(kDeviceId) + " " +
                                  handshake + " " + std::to_string(kRounds),
                              "", 150);
        EXPECT_EQ(0, result.exitCode) << result.output;
        output = result.output;
    });
    // The peer thread is joined on every path: the handshake files end its waits.
    int32_t iMonitor1 = 0, iMonitor2 = 0;
    uint32_t dwContext = 0;
    const bool bReady = WaitFor([&] { return fs::exists(handshake + "/ready"); }, 60'000) && WaitFor([&] {
                            iMonitor1 = MonitorIdOf(server, u"user1");
                            iMonitor2 = MonitorIdOf(server, u"user2");
                            dwContext = DeviceContextId(server);
                            return iMonitor1 > 0 && iMonitor2 > 0 && dwContext > 0;
                        });
    EXPECT_TRUE(bReady);
    std::ostringstream go;
    go << dwContext << ' ' << iMonitor1 << ' ' << iMonitor2 << ' ' << iHandler << '\n';
    WriteBytesToFile(handshake + "/go", go.str());
    const bool bSent = bReady && WaitFor([&] { return fs::exists(handshake + "/sent"); }, 120'000);
    WriteBytesToFile(handshake + "/finish", "1");
    peer.join();
    ASSERT_TRUE(bSent) << output;

    // Rounds 0, 7, 14, ... send one packet each for the handler.
    const int32_t iHandlerPackets = (kRounds + 6) / 7;
    EXPECT_NE(std::string::npos, output.find("handler SENT " + std::to_string(iHandlerPackets))) << output;
    // Per monitor: one packet per round, a location list every fifth round, the end of stream.
    const std::string count = std::to_string(kRounds + (kRounds + 4) / 5 + 1);
    EXPECT_NE(std::string::npos, output.find("monitor1 MATCH " + count + " ")) << output;
    EXPECT_NE(std::string::npos, output.find("monitor2 MATCH " + count + " ")) << output;
    ASSERT_TRUE(WaitFor([&] { return keeper->Payloads().size() == static_cast<size_t>(iHandlerPackets); }));
    const std::vector<std::string> payloads = keeper->Payloads();
    const std::vector<std::vector<uint32_t>> lists = keeper->Lists();
    for (int32_t i = 0; i < iHandlerPackets; ++i) {
        EXPECT_EQ("local " + std::to_string(7 * i), payloads[static_cast<size_t>(i)]);
        EXPECT_EQ((std::vector<uint32_t>{static_cast<uint32_t>(iHandler), 5}), lists[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(0, keeper->LocationLists());
    EXPECT_TRUE(WaitFor([&] { return server.manager->GetNumberOfFreePackets() == iFull; }));
}

}  // namespace
