// The binary packet path of the relay server: the routes of a conversation's packets, the reserved
// media map and its recovery, and media from a device to monitors over binary-frame conversations on
// loopback (a device peer and monitor peers written in Python).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "media/MediaStreamsMap.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketsPool.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/MonitorChannelsMap.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/RemoteDevice.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

class InitializedManager {
  public:
    InitializedManager() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetLogger(&logger);
    }
    ~InitializedManager() { manager->ReleaseAllResources(); }
    int32_t Free() { return manager->GetNumberOfFreePackets(); }
    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CMessagingProtocolManagement> manager;
};

SBinaryPacketFields* MediaPacket(CMessagingProtocolManagement* pManager, uint32_t dwDevice, uint32_t dwIndex,
                                 uint64_t qwTime) {
    SBinaryPacketFields* pPacket = pManager->AllocateBinaryPacket(bptVideo);
    static const uint8_t kPayload[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    SMediaPacketInfo info;
    info.m_dwDeviceID = dwDevice;
    info.m_dwMediaType = 1;
    info.m_dwIndex = dwIndex;
    info.m_qwTimestamp = qwTime;
    info.m_pPayload = kPayload;
    info.m_dwPayloadLength = sizeof(kPayload);
    EXPECT_TRUE(pPacket->CreateMediaPacket(info));
    return pPacket;
}

struct RouteCase {
    uint32_t dwType;
    bool bHandled;
};

// Every route of a conversation packet from a conversation that carries no device and no monitor:
// the handled ones are consumed or refused, the others are left for the datagram route; every pool
// packet comes back.
TEST(BinaryRelayIntakeTest, EveryRouteGivesThePacketBackExactlyOnce) {
    InitializedManager m;
    const int32_t iFull = m.Free();
    ASSERT_GT(iFull, 0);
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
    const RouteCase cases[] = {
        {bptVideo, true},
        {bptAudio, true},
        {bptSerialPort, true},
        {bptValue4, true},
        {bptValue5, true},
        {bptValues8, true},
        {bptEmpty9, true},
        {bptLocation, true},
        {bptDeviceFlag, true},
        {bptBattery, true},
        {bptDeviceMinutes, true},
        {bptAudioOut, true},
        {bptForwardedFromDevice, true},
        {bptForwardedToDevice, true},
        {bptPong, true},
        {bptSendRequest, true},
        {bptConnectionToken, false},
        {bptMessage, false},
        {bptEchoRequest, false},
        {bptContextMessage, false},
        {bptStreamData, false},
        {bptStreamIndexTime, false},
        {3, false},
        {30, false},
        {0, false},
        {67, false},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.dwType));
        SBinaryPacketFields* pPacket = m.manager->AllocateBinaryPacket(c.dwType);
        ASSERT_NE(nullptr, pPacket);
        pPacket->DeviceID = 77;
        pPacket->m_vItems = {5, 6};
        if (c.dwType != 0 && c.dwType <= kBinaryPacketLastType) pPacket->CreatePacketFromInfo();
        bool bReturnToPool = false;
        EXPECT_EQ(c.bHandled, m.manager->ProcessContextPacket(context.Get(), pPacket, bReturnToPool));
        if (bReturnToPool) pPacket->ReturnToPool();
        EXPECT_EQ(iFull, m.Free());
    }
    EXPECT_TRUE(m.logger.Contains(u"Invalid channel for media packet"));
}

// The reserved map keys packets by device too; the recovery gives back only packets no send holds,
// and a packet still being sent goes back once, when its last send completes.
TEST(BinaryRelayIntakeTest, ReservedMapRecoveryTakesOnlyIdlePackets) {
    InitializedManager m;
    CStickyPtr<CMessagingConnectionContext> devices = MakeSticky<CMessagingConnectionContext>();
    ASSERT_TRUE(AddRemoteDevice(m.manager.Get(), 1, devices.Get()));
    ASSERT_TRUE(AddRemoteDevice(m.manager.Get(), 2, devices.Get()));
    const int32_t iFull = m.Free();
    SBinaryPacketFields* pA = MediaPacket(m.manager.Get(), 1, 10, 5000);
    SBinaryPacketFields* pB = MediaPacket(m.manager.Get(), 2, 10, 5000);  // same time, index, channel
    SBinaryPacketFields* pDuplicate = MediaPacket(m.manager.Get(), 1, 10, 5000);
    ASSERT_TRUE(m.manager->StoreDeviceMediaPacketInReservedMap(pA));
    ASSERT_TRUE(m.manager->StoreDeviceMediaPacketInReservedMap(pB));
    EXPECT_FALSE(m.manager->StoreDeviceMediaPacketInReservedMap(pDuplicate));
    EXPECT_TRUE(
        m.logger.Contains(u"Attempt to store a media packet with an existing key to the reserved map."));
    pDuplicate->ReturnToPool();
    EXPECT_EQ(2, m.manager->GetReservedPacketCount());
    // Reserved packets are available to a short pool: they count with the free slots.
    EXPECT_EQ(m.manager->GetNumberOfFreePackets() + 2, m.manager->GetNumberOfAvailablePackets());

    pA->m_ebpsPacketStatus = ebpsReserved;      // idle
    pB->m_ebpsPacketStatus = ebpsSendReserved;  // one send under way
    pB->m_iPendingSends = 1;
    EXPECT_EQ(1, m.manager->ResetLostPackets());
    EXPECT_EQ(0, m.manager->GetReservedPacketCount());
    EXPECT_EQ(iFull - 1, m.Free());
    EXPECT_EQ(static_cast<uint32_t>(ebpsSendOnce), pB->m_ebpsPacketStatus.load());
    pB->HandleTransportData(nullptr, 0, 0);
    EXPECT_EQ(iFull, m.Free());
    EXPECT_EQ(0, m.manager->ResetLostPackets());
    EXPECT_EQ(iFull, m.Free());
}

// Freeing a kept packet: an idle one goes back at once, one being sent after its send.
TEST(BinaryRelayIntakeTest, FreeingAReservedPacketRespectsItsSends) {
    InitializedManager m;
    CStickyPtr<CMessagingConnectionContext> device = MakeSticky<CMessagingConnectionContext>();
    ASSERT_TRUE(AddRemoteDevice(m.manager.Get(), 4, device.Get()));
    const int32_t iFull = m.Free();
    SBinaryPacketFields* pIdle = MediaPacket(m.manager.Get(), 4, 1, 100);
    SBinaryPacketFields* pBusy = MediaPacket(m.manager.Get(), 4, 2, 200);
    ASSERT_TRUE(m.manager->StoreDeviceMediaPacketInReservedMap(pIdle));
    ASSERT_TRUE(m.manager->StoreDeviceMediaPacketInReservedMap(pBusy));
    pIdle->m_ebpsPacketStatus = ebpsReserved;
    pBusy->m_ebpsPacketStatus = ebpsSendReserved;
    pBusy->m_iPendingSends = 2;
    SMediaPacketInfo info;
    ASSERT_TRUE(pIdle->GetMediaPacketInfo(info));
    m.manager->FreeDeviceMediaPacketFromReservedMap(info);
    EXPECT_EQ(iFull - 1, m.Free());
    ASSERT_TRUE(pBusy->GetMediaPacketInfo(info));
    m.manager->FreeDeviceMediaPacketFromReservedMap(info);
    EXPECT_EQ(iFull - 1, m.Free());
    pBusy->HandleTransportData(nullptr, 0, 0);
    EXPECT_EQ(iFull - 1, m.Free());
    pBusy->HandleTransportData(nullptr, 0, 0);
    EXPECT_EQ(iFull, m.Free());
    // A packet the map does not hold is only logged.
    m.manager->FreeDeviceMediaPacketFromReservedMap(info);
    EXPECT_TRUE(m.logger.Contains(u"Failed to find media packet in the reserved map"));
    EXPECT_EQ(iFull, m.Free());
}

class BinaryRelayLoopbackTest : public ManagerLoopbackFixture {
  protected:
    // Runs the relay role of the binary peer: `monitors` reading monitors (and a stuck one when
    // asked) watch the device's video and audio streams. Returns the lines printed.
    std::string RunRelay(RunningManager& server, int32_t iCount, int32_t iMonitors, bool bStuck) {
        ScratchDirectory dir;
        const std::string access = dir.File("access.xml");
        EXPECT_TRUE(WriteBytesToFile(
            access, "<Access DefaultLevel='3'><Device ID='3001' Password='secret'/></Access>"));
        fs::permissions(access, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        EXPECT_TRUE(server.manager->LoadAccessFile(access));
        EXPECT_TRUE(server.Start());
        const std::string handshake = dir.File("hs");
        fs::create_directory(handshake);
        std::string output;
        std::thread peer([&] {
            const SShellResult result = RunShellWithInput(
                "python3 " + SourcePath("tests/tools/binary_peer.py") + " relay " +
                    std::to_string(server.TCPPort()) + " 3001 " + std::to_string(iCount) + " " +
                    std::to_string(iMonitors) + " " + handshake + (bStuck ? " stuck" : ""),
                "", 180);
            EXPECT_EQ(0, result.exitCode) << result.output;
            output = result.output;
        });
        const int32_t iWatchers = iMonitors + (bStuck ? 1 : 0);
        EXPECT_TRUE(WaitFor([&] { return fs::exists(handshake + "/ready"); }, 60'000));
        EXPECT_TRUE(WaitFor([&] {
            return server.manager->IsDeviceKnown(3001) &&
                   server.manager->GetMonitorChannelsMap()->GetCount() >= iWatchers;
        }));
        // Every monitor watches both streams of the device.
        for (const CStickyPtr<CMonitorChannel>& channel :
             server.manager->GetMonitorChannelsMap()->GetSnapshot()) {
            for (int32_t iType : {1, 2}) {
                CStickyPtr<CMediaStream> stream;
                EXPECT_NE(nullptr,
                          server.manager->GetMediaStreamsMap()->Connect(
                              SMediaStreamKey{3001, iType, 0}, SMediaStreamTarget{1, channel->GetMonitorId()},
                              nullptr, nullptr, &logger, CMediaStream::kDefaultMaxPacketAgeUs, stream));
            }
        }
        EXPECT_TRUE(WriteBytesToFile(handshake + "/go", "1"));
        EXPECT_TRUE(WaitFor([&] { return fs::exists(handshake + "/sent"); }, 120'000));
        const int32_t iFull = CMessagingProtocolManagement::kDefaultPacketPoolSize;
        poolFullWhileConnected = WaitFor([&] { return server.manager->GetNumberOfFreePackets() == iFull; });
        if (bStuck)
            stuckMonitorGone =
                WaitFor([&] { return server.manager->GetMonitorChannelsMap()->GetCount() == iMonitors; });
        EXPECT_TRUE(WriteBytesToFile(handshake + "/finish", "1"));
        peer.join();
        return output;
    }

    // "device|monitorN TYPE" -> "COUNT HASH".
    static std::map<std::string, std::string> Results(const std::string& output) {
        std::map<std::string, std::string> results;
        for (const std::string& line : OutputLines(output)) {
            std::istringstream words(line);
            std::string who, kind, count, hash;
            if (words >> who >> kind >> count >> hash) results[who + " " + kind] = count + " " + hash;
        }
        return results;
    }

    bool poolFullWhileConnected = false;
    bool stuckMonitorGone = false;
};

// Three monitors receive every media packet of the device, in order and byte for byte, over
// binary-frame conversations; every pool packet comes back.
TEST_F(BinaryRelayLoopbackTest, ThreeMonitorsReceiveEveryPacketInOrder) {
    RunningManager server(&provider, &traffic, &logger);
    const int32_t iFull = server.manager->GetNumberOfFreePackets();
    const std::string output = RunRelay(server, 3000, 3, false);
    const auto results = Results(output);
    ASSERT_EQ(1u, results.count("device video")) << output;
    ASSERT_EQ(1u, results.count("device audio")) << output;
    EXPECT_EQ("2000", results.at("device video").substr(0, 4));
    for (const char* monitor : {"monitor1", "monitor2", "monitor3"}) {
        for (const char* kind : {"video", "audio"}) {
            const std::string key = std::string(monitor) + " " + kind;
            ASSERT_EQ(1u, results.count(key)) << output;
            EXPECT_EQ(results.at(std::string("device ") + kind), results.at(key)) << key;
        }
    }
    EXPECT_TRUE(WaitFor([&] { return server.manager->GetNumberOfFreePackets() == iFull; }));
    EXPECT_EQ(0, server.manager->GetDroppedMonitorMediaCount());
}

// A monitor that stops reading loses media (counted, logged once per episode) while the others get
// everything; the server holds at most its conversation's output queue for it, and pool packets
// never wait for it.
TEST_F(BinaryRelayLoopbackTest, AStuckMonitorDoesNotStallTheOthers) {
    RunningManager server(&provider, &traffic, &logger);
    const int32_t iFull = server.manager->GetNumberOfFreePackets();
    server.manager->SetStuckMonitorLimit(300'000);
    const std::string output = RunRelay(server, 9000, 2, true);
    const auto results = Results(output);
    for (const char* monitor : {"monitor1", "monitor2"}) {
        for (const char* kind : {"video", "audio"}) {
            const std::string key = std::string(monitor) + " " + kind;
            ASSERT_EQ(1u, results.count(key)) << output;
            EXPECT_EQ(results.at(std::string("device ") + kind), results.at(key)) << key;
        }
    }
    EXPECT_GT(server.manager->GetDroppedMonitorMediaCount(), 0);
    EXPECT_TRUE(logger.Contains(u"Dropping media for a monitor that cannot keep up"));
    // While the stuck monitor was still connected, no pool packet was held for it.
    EXPECT_TRUE(poolFullWhileConnected);
    // It stayed stuck past the limit (set short here) and was disconnected; the others were not.
    EXPECT_TRUE(logger.Contains(u"Disconnecting a monitor that takes no media"));
    EXPECT_TRUE(stuckMonitorGone);
    EXPECT_TRUE(WaitFor([&] { return server.manager->GetNumberOfFreePackets() == iFull; }));
}

// Datagrams from a sender the server has no conversation with: an echo request is answered, a
// context packet is refused with a reset (a reset is never answered), a packet-stream packet gets a
// stream reset with an empty payload (a stream reset gets nothing), and bytes that are no packet are
// logged; every pool packet comes back.
TEST_F(BinaryRelayLoopbackTest, DatagramsFromUnknownSendersGetTheRejectionAnswers) {
    RunningManager server(&provider, &traffic, &logger);
    const int32_t iFull = server.manager->GetNumberOfFreePackets();
    ASSERT_TRUE(server.Start());
    const SShellResult result =
        RunShellWithInput("python3 " + SourcePath("tests/tools/binary_peer.py") + " datagrams " +
                              std::to_string(server.manager->GetUDPPort()),
                          "", 60);
    ASSERT_EQ(0, result.exitCode) << result.output;
    const std::vector<std::string> expected = {
        "echo reply 17 0 5", "context reply 18 16 19", "context_reset none", "stream_ack reply 46 0 6",
        "stream_reset none", "garbage40 none",         "garbage41 none",     "done",
    };
    EXPECT_EQ(expected, OutputLines(result.output));
    EXPECT_TRUE(logger.Contains(u"Invalid packet received"));
    EXPECT_TRUE(logger.Contains(u"Sending packet stream reset due to missing context"));
    EXPECT_TRUE(WaitFor([&] { return server.manager->GetNumberOfFreePackets() == iFull; }));
}

}  // namespace
