// The two switches of the binary packet path: who hands live media to the local monitor handlers (the
// stream in sequence, or the intake on arrival), and the one-shot pool dump when a datagram finds
// the pool exhausted.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/MediaStream.h"
#include "media/MediaStreamStatistics.h"
#include "media/MediaStreamsMap.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketsPool.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/MonitorChannelsMap.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeMonitorHandler.h"
#include "tests/support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

constexpr int32_t kSmallPool = 64;
constexpr int32_t kDeviceId = 3001;  // the device id binary_peer.py's access file names

size_t CountEntries(const CMemoryLogger& logger, const std::u16string& text) {
    size_t count = 0;
    for (const auto& entry : logger.Entries())
        if (entry.Text == text) ++count;
    return count;
}

// Every slot of an exhausted pool is logged once after the dump is requested, and only on the first
// exhaustion that follows; without a request nothing is dumped.
TEST(PacketPoolDumpTest, ExhaustedPoolIsLoggedOnceAfterARequest) {
    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CMessagingProtocolManagement> manager = MakeSticky<CMessagingProtocolManagement>();
    ASSERT_TRUE(manager->SetPacketPoolSize(kSmallPool));
    manager->Initialize();
    manager->SetLogger(&logger);
    EXPECT_FALSE(manager->IsPacketPoolDumpRequested());
    std::vector<SBinaryPacketFields*> held;
    for (int32_t i = 0; i < kSmallPool + 1; ++i) {
        SBinaryPacketFields* pPacket = manager->AllocateBinaryPacket(bptVideo);
        if (pPacket == nullptr) break;
        held.push_back(pPacket);
    }
    ASSERT_EQ(static_cast<size_t>(kSmallPool), held.size());
    const uint8_t datagram[] = {'Q', 'V', 'X', 16, 2};
    const struct {
        bool bRequest;
        size_t dumped;
    } steps[] = {{false, 0}, {true, kSmallPool}, {false, 0}, {true, kSmallPool}};
    for (const auto& step : steps) {
        logger.Clear();
        if (step.bRequest) manager->RequestPacketPoolDump();
        EXPECT_EQ(step.bRequest, manager->IsPacketPoolDumpRequested());
        manager->ProcessPacket(nullptr, nullptr, "127.0.0.1", 4000, datagram, sizeof(datagram), nullptr);
        EXPECT_TRUE(logger.Contains(u"Process Packet: binary pool allocation failure"));
        EXPECT_EQ(step.dumped, CountEntries(logger, u"Pool Packet"));
        EXPECT_FALSE(manager->IsPacketPoolDumpRequested());
    }
    // The dump names each slot with the type it was handed out for and its status.
    manager->RequestPacketPoolDump();
    logger.Clear();
    manager->ProcessPacket(nullptr, nullptr, "127.0.0.1", 4000, datagram, sizeof(datagram), nullptr);
    const auto entry = logger.Find(u"Pool Packet");
    EXPECT_EQ(u"1", CMemoryLogger::Parameter(entry, u"Type"));
    for (SBinaryPacketFields* pPacket : held) pPacket->ReturnToPool();
    EXPECT_EQ(kSmallPool, manager->GetNumberOfFreePackets());
    manager->ReleaseAllResources();
}

// A local monitor handler that counts the media packets it is told of.
class MediaWatcher : public FakeMonitorHandler {
  public:
    void OnMediaPacket(SBinaryPacketFields* pPacket) override {
        if (pPacket != nullptr) ++packets;
    }
    std::atomic<int32_t> packets{0};
};

// A stream's in-sequence delivery tells the local monitor handlers of each packet only while stream
// distribution is on (the default); off, the intake tells them on arrival instead, so the stream's
// delivery must not tell them a second time. The packet goes back to the pool either way.
TEST(StreamDistributionTest, StreamDeliveryTellsLocalHandlersOnlyWhenOn) {
    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<MediaWatcher> watcher = MakeSticky<MediaWatcher>();
    CStickyPtr<CMessagingProtocolManagement> manager = MakeSticky<CMessagingProtocolManagement>();
    manager->Initialize();
    manager->SetLogger(&logger);
    const int32_t iFull = manager->GetNumberOfFreePackets();
    const int32_t iHandler = manager->RegisterMonitorHandler(watcher.Get());
    ASSERT_GT(iHandler, 0);
    EXPECT_TRUE(manager->IsStreamDistributionOn());
    static const uint8_t kPayload[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    const struct {
        bool bOn;
        int32_t told;
    } cases[] = {{true, 1}, {false, 0}, {true, 1}};
    for (const auto& c : cases) {
        manager->SetStreamDistribution(c.bOn);
        EXPECT_EQ(c.bOn, manager->IsStreamDistributionOn());
        const int32_t iBefore = watcher->packets.load();
        SBinaryPacketFields* pPacket = manager->AllocateBinaryPacket(bptVideo);
        ASSERT_NE(nullptr, pPacket);
        SMediaPacketInfo info;
        info.m_dwDeviceID = 3001;
        info.m_dwMediaType = 1;
        info.m_dwFlags = 3;
        info.m_pPayload = kPayload;
        info.m_dwPayloadLength = sizeof(kPayload);
        ASSERT_TRUE(pPacket->CreateMediaPacket(info));
        pPacket->m_ebpsPacketStatus = ebpsSendOnce;
        SMediaStreamStatistics statistics;
        statistics.Targets.push_back(SMediaStreamTarget{0, iHandler});
        manager->DistributeStreamRelatedDeviceMedia(nullptr, info, pPacket, statistics);
        EXPECT_EQ(c.told, watcher->packets.load() - iBefore);
        pPacket->ReturnToPool();
    }
    EXPECT_EQ(iFull, manager->GetNumberOfFreePackets());
    manager->ReleaseAllResources();
}

// A local monitor handler that checks, for every media packet it is told of, whether the stream of
// the packet is delivering it (its lock held by the calling thread).
class StreamLockWatcher : public FakeMonitorHandler {
  public:
    void OnMediaPacket(SBinaryPacketFields* pPacket) override {
        SMediaPacketInfo info;
        if (pPacket == nullptr || !pPacket->GetMediaPacketInfo(info)) return;
        CMediaStream* pStream = info.m_dwMediaType == 1 ? video.load() : audio.load();
        if (pStream == nullptr) return;
        ++packets;
        if (pStream->IsLockHeldByCurrentThread()) ++insideStream;
    }
    std::atomic<CMediaStream*> video{nullptr};
    std::atomic<CMediaStream*> audio{nullptr};
    std::atomic<int32_t> packets{0};
    std::atomic<int32_t> insideStream{0};
};

class StreamDistributionLoopbackTest : public ManagerLoopbackFixture {};

// With stream distribution on, the local handler gets each media packet from the stream's in-order
// delivery; off, from the intake as it arrives. Either way it gets each packet once, and the monitor
// gets every packet byte for byte; every pool packet comes back.
TEST_F(StreamDistributionLoopbackTest, LocalHandlersGetMediaFromTheStreamOrFromTheIntake) {
    constexpr int32_t kCount = 600;
    constexpr int32_t kMediaPackets = kCount;  // video and audio together
    for (const bool bOn : {true, false}) {
        SCOPED_TRACE(bOn ? "stream distribution on" : "stream distribution off");
        RunningManager server(&provider, &traffic, &logger);
        const int32_t iFull = server.manager->GetNumberOfFreePackets();
        EXPECT_TRUE(server.manager->IsStreamDistributionOn());  // the default
        server.manager->SetStreamDistribution(bOn);
        CStickyPtr<StreamLockWatcher> watcher = MakeSticky<StreamLockWatcher>();
        const int32_t iHandler = server.manager->RegisterMonitorHandler(watcher.Get());
        ASSERT_GT(iHandler, 0);
        ScratchDirectory dir;
        const std::string access = dir.File("access.xml");
        ASSERT_TRUE(WriteBytesToFile(
            access, "<Access DefaultLevel='3'><Device ID='3001' Password='secret'/></Access>"));
        fs::permissions(access, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        ASSERT_TRUE(server.manager->LoadAccessFile(access));
        ASSERT_TRUE(server.Start());
        const std::string handshake = dir.File("hs");
        fs::create_directory(handshake);
        std::string output;
        std::thread peer([&] {
            const SShellResult result =
                RunShellWithInput("python3 " + SourcePath("tests/tools/binary_peer.py") + " relay " +
                                      std::to_string(server.TCPPort()) + " " + std::to_string(kDeviceId) +
                                      " " + std::to_string(kCount) + " 1 " + handshake,
                                  "", 150);
            EXPECT_EQ(0, result.exitCode) << result.output;
            output = result.output;
        });
        const bool bReady = WaitFor([&] { return fs::exists(handshake + "/ready"); }, 60'000) && WaitFor([&] {
                                return server.manager->IsDeviceKnown(kDeviceId) &&
                                       server.manager->GetMonitorChannelsMap()->GetCount() >= 1;
                            });
        EXPECT_TRUE(bReady);
        // The monitor and the local handler watch both streams of the device.
        const CMonitorChannelsVector monitors = server.manager->GetMonitorChannelsMap()->GetSnapshot();
        std::vector<CStickyPtr<CMediaStream>> streams;
        for (const int32_t iType : {1, 2}) {
            for (const SMediaStreamTarget& target :
                 {SMediaStreamTarget{0, iHandler},
                  SMediaStreamTarget{1, monitors.empty() ? 0 : monitors[0]->GetMonitorId()}}) {
                CStickyPtr<CMediaStream> stream;
                ASSERT_NE(nullptr, server.manager->GetMediaStreamsMap()->Connect(
                                       SMediaStreamKey{kDeviceId, iType, 0}, target, nullptr, nullptr,
                                       &logger, CMediaStream::kDefaultMaxPacketAgeUs, stream));
                streams.push_back(stream);
            }
            (iType == 1 ? watcher->video : watcher->audio).store(streams.back().Get());
        }
        WriteBytesToFile(handshake + "/go", "1");
        const bool bSent = bReady && WaitFor([&] { return fs::exists(handshake + "/sent"); }, 120'000);
        const bool bAll = bSent && WaitFor([&] { return watcher->packets.load() >= kMediaPackets; });
        WriteBytesToFile(handshake + "/finish", "1");
        peer.join();
        ASSERT_TRUE(bAll) << output << " handler got " << watcher->packets.load();
        EXPECT_EQ(kMediaPackets, watcher->packets.load());
        EXPECT_EQ(bOn ? kMediaPackets : 0, watcher->insideStream.load());
        // The monitor's hashes equal the device's, type by type.
        std::map<std::string, std::string> results;
        std::istringstream lines(output);
        for (std::string who, kind, count, hash; lines >> who;) {
            if (who == "done") break;
            lines >> kind >> count >> hash;
            results[who + " " + kind] = count + " " + hash;
        }
        for (const char* kind : {"video", "audio"}) {
            const std::string device = std::string("device ") + kind;
            ASSERT_EQ(1u, results.count(device)) << output;
            EXPECT_EQ(results[device], results[std::string("monitor1 ") + kind]) << output;
        }
        watcher->video.store(nullptr);
        watcher->audio.store(nullptr);
        streams.clear();
        EXPECT_TRUE(WaitFor([&] { return server.manager->GetNumberOfFreePackets() == iFull; }));
    }
}

}  // namespace
