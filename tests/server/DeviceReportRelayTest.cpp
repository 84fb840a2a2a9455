// Device reports that change the server's view of the device, relayed over binary-frame conversations
// on loopback: a Python device sends channel parameters, a battery report, a location and a signal
// report; two Python monitors with different access levels read what reaches them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "records/BinaryPacketInfo.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/DeviceLocationsMap.h"
#include "server/collections/MonitorChannelsMap.h"
#include "server/collections/MonitorHandlersVector.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeMonitorHandler.h"
#include "tests/support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

constexpr int32_t kDeviceId = 3101;

// A local monitor handler that counts the channel-parameter packets it is told of.
class ChannelPacketWatcher : public FakeMonitorHandler {
  public:
    void OnDeviceBinaryPacket(SBinaryPacketFields* pPacket) override {
        if (pPacket != nullptr && pPacket->m_bptPacketType == bptDeviceChannelValues) ++channelPackets;
    }
    std::atomic<int32_t> channelPackets{0};
};

class DeviceReportRelayTest : public ManagerLoopbackFixture {};

// user1 may watch video and see locations (level 5 for the device); user2 has the default level 3
// ("Aware"), which shows battery and signal only. The channel parameters change the device's last
// status once (the repeated packet changes nothing and reaches nobody); the battery sets the status
// extension's partial power and the charging state 3 (flags 0x1C); the location is stored and
// relayed; every pool packet comes back.
TEST_F(DeviceReportRelayTest, ReportsUpdateTheDeviceChannelAndReachOnlyMonitorsAllowedToSeeThem) {
    RunningManager server(&provider, &traffic, &logger);
    CStickyPtr<ChannelPacketWatcher> watcher = MakeSticky<ChannelPacketWatcher>();
    server.manager->RegisterMonitorHandler(watcher.Get());
    const int32_t iFull = server.manager->GetNumberOfFreePackets();
    ScratchDirectory dir;
    const std::string access = dir.File("access.xml");
    ASSERT_TRUE(WriteBytesToFile(
        access,
        "<Access DefaultLevel='3' LoopbackTrust='false'><Device ID='3101' Password='secret'/>"
        "<User Name='user1' Password='secret' Level='3'/>"
        "<User Name='user2' Password='secret' Level='3'/>"
        "<UserDeviceLevel User='user1' ID='3101' Level='5'/></Access>"));
    fs::permissions(access, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    ASSERT_TRUE(server.manager->LoadAccessFile(access));
    ASSERT_TRUE(server.Start());
    const std::string handshake = dir.File("hs");
    fs::create_directory(handshake);
    std::string output;
    std::thread peer([&] {
        const SShellResult result = RunShellWithInput("python3 " + SourcePath("tests/tools/report_peer.py") +
                                                          " " + std::to_string(server.TCPPort()) + " " +
                                                          std::to_string(kDeviceId) + " " + handshake,
                                                      "", 120);
        EXPECT_EQ(0, result.exitCode) << result.output;
        output = result.output;
    });
    // The peer thread is joined on every path: the handshake files always end its waits.
    const bool bReady =
        WaitFor([&] { return fs::exists(handshake + "/ready"); }, 60'000) && WaitFor([&] {
            CStickyPtr<CCaptureDeviceChannel> channel;
            return server.manager->GetDeviceChannelsMap()->FindDevice(kDeviceId, channel) != nullptr &&
                   channel->GetStatus().VideoChannels.size() == 1 &&
                   server.manager->GetMonitorChannelsMap()->GetCount() == 2;
        });
    EXPECT_TRUE(bReady);
    WriteBytesToFile(handshake + "/go", "1");
    const bool bSent = bReady && WaitFor([&] { return fs::exists(handshake + "/sent"); }, 90'000);

    CStickyPtr<CCaptureDeviceChannel> channel;
    const bool bListed =
        bSent && server.manager->GetDeviceChannelsMap()->FindDevice(kDeviceId, channel) != nullptr;
    EXPECT_TRUE(bListed);
    if (bListed) {
        const CCaptureDeviceStatus status = channel->GetStatus();
        EXPECT_EQ(512000, status.GetVideoBitrate(0, 0));
        EXPECT_EQ(25, status.GetVideoFrameRate(0, 0));
        const CCaptureDeviceStatusExtension extension = channel->GetStatusExtension();
        EXPECT_DOUBLE_EQ(0.75, extension.GetBatteryPartialPower());
        EXPECT_EQ(3, extension.GetBatteryChargingState());
        SDeviceLocation location;
        EXPECT_TRUE(server.manager->GetDeviceLocationsMap()->GetDeviceLocation(kDeviceId, location));
        EXPECT_NEAR(48.5, location.m_dLatitude, 1e-6);
        EXPECT_NEAR(11.25, location.m_dLongitude, 1e-6);
        EXPECT_EQ(1, watcher->channelPackets.load());
    }
    WriteBytesToFile(handshake + "/finish", "1");
    peer.join();
    ASSERT_TRUE(bSent) << output;
    EXPECT_NE(std::string::npos, output.find("monitor1 TYPES 34,28,19,20\n")) << output;
    EXPECT_NE(std::string::npos, output.find("monitor2 TYPES 28,20\n")) << output;
    EXPECT_TRUE(WaitFor([&] { return server.manager->GetNumberOfFreePackets() == iFull; }));
}

}  // namespace
