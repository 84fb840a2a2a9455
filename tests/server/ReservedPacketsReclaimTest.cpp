// A short packet pool takes idle reserved media packets on every allocation path (single packets,
// several at once, datagram receive buffers), never waits for a stream another thread is inside (two
// streams taking each other's packets cannot deadlock), and the reserved packets of a device that
// left go back to the pool once it has stayed away longer than the hold.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "media/MediaStream.h"
#include "media/MediaStreamsMap.h"
#include "platform/Clock.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketsPool.h"
#include "server/MessagingProtocolManagement.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/server/doubles/RemoteDevice.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/WaitUntil.h"

namespace {

using test_support::WaitUntil;

constexpr int32_t kPool = 64;
constexpr int32_t kDevice = 7;  // a local device with two video channels, each with a stream

class StreamsManager {
  public:
    StreamsManager() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        EXPECT_TRUE(manager->SetPacketPoolSize(kPool));
        manager->Initialize();
        manager->SetLogger(&logger);
        device = MakeSticky<FakeDeviceHandler>(kDevice);
        for (int32_t i = 0; i < 2; ++i) {
            SVideoChannelStatus video;
            video.Enable = true;
            video.Encoders[0].Bitrate = 400000;
            video.Encoders[0].FrameRate = 25;
            device->status.VideoChannels.push_back(video);
        }
        manager->RegisterCaptureDeviceHandler(device.Get());
        for (int32_t i = 0; i < 2; ++i) {
            EXPECT_NE(nullptr, manager->GetMediaStreamsMap()->Connect(
                                   SMediaStreamKey{kDevice, 1, i}, SMediaStreamTarget{0, 900 + i}, nullptr,
                                   nullptr, &logger, CMediaStream::kDefaultMaxPacketAgeUs, streams[i]));
        }
    }
    ~StreamsManager() {
        for (SBinaryPacketFields* pPacket : held) manager->ReturnPacketToPool(pPacket);
        streams[0] = nullptr;
        streams[1] = nullptr;
        manager->ReleaseAllResources();
    }
    // Hands `iCount` media packets of channel `iChannel` to its stream as the intake does; each is
    // kept for resending (Reserved, idle) once the intake's own hold ends.
    void Feed(int32_t iChannel, int32_t iCount) {
        static const uint8_t kPayload[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
        for (int32_t n = 0; n < iCount; ++n) {
            SBinaryPacketFields* pPacket = manager->AllocateBinaryPacket(bptVideo);
            ASSERT_NE(nullptr, pPacket);
            SMediaPacketInfo info;
            info.m_dwDeviceID = kDevice;
            info.m_dwMediaType = 1;
            info.m_dwChannel = static_cast<uint32_t>(iChannel);
            info.m_dwIndex = static_cast<uint32_t>(++next[iChannel]);
            info.m_qwTimestamp = 1'000'000 + 40'000ull * info.m_dwIndex + static_cast<uint64_t>(iChannel);
            info.m_pPayload = kPayload;
            info.m_dwPayloadLength = sizeof(kPayload);
            ASSERT_TRUE(pPacket->CreateMediaPacket(info));
            ASSERT_TRUE(pPacket->GetMediaPacketInfo(info));
            {
                CMutualExclusionLock lock(pPacket->m_mutex);
                pPacket->m_ebpsPacketStatus = ebpsSendReserved;
                pPacket->m_iPendingSends = 1;
                pPacket->m_bSending = true;
            }
            ASSERT_TRUE(streams[iChannel]->Update(info, pPacket, nullptr));
            pPacket->HandleTransportData(nullptr, 0, 0);
            ASSERT_EQ(static_cast<uint32_t>(ebpsReserved), pPacket->m_ebpsPacketStatus.load());
            fed.push_back(pPacket);
        }
    }
    void HoldAllBut(int32_t iFree) {
        while (manager->GetNumberOfFreePackets() > iFree) held.push_back(manager->AllocateBinaryPacket(25));
    }
    // Runs `inside` on this thread while it holds the lock of channel `iChannel`'s stream.
    void InsideStream(int32_t iChannel, const std::function<void()>& inside) {
        const CMediaStream::EReclaim eResult = streams[iChannel]->ReclaimDeliveredPacket(1, [&] {
            inside();
            return false;  // nothing is taken: the packet stays kept
        });
        EXPECT_EQ(CMediaStream::EReclaim::Kept, eResult);
    }

    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CMessagingProtocolManagement> manager;
    CStickyPtr<FakeDeviceHandler> device;
    CStickyPtr<CMediaStream> streams[2];
    std::vector<SBinaryPacketFields*> held;
    std::vector<SBinaryPacketFields*> fed;  // in the order fed
    uint32_t next[2] = {0, 0};
};

struct PathCase {
    const char* name;
    int32_t iWanted;
    std::function<bool(CMessagingProtocolManagement*, std::vector<SBinaryPacketFields*>&, int32_t)> allocate;
};

TEST(ReservedPacketsReclaimTest, EveryAllocationPathTakesIdleReservedPacketsWhenThePoolIsEmpty) {
    const PathCase cases[] = {
        {"single packet", 1,
         [](CMessagingProtocolManagement* m, std::vector<SBinaryPacketFields*>& out, int32_t) {
             out.push_back(m->AllocateBinaryPacket(41));
             return out.back() != nullptr;
         }},
        {"several at once", 3,
         [](CMessagingProtocolManagement* m, std::vector<SBinaryPacketFields*>& out, int32_t iWanted) {
             out.assign(static_cast<size_t>(iWanted), nullptr);
             return m->AllocateMultipleBinaryPackets(iWanted, out.data(), 44);
         }},
        {"datagram receive buffer", 1,
         [](CMessagingProtocolManagement* m, std::vector<SBinaryPacketFields*>& out, int32_t) {
             void* pData = nullptr;
             int32_t iSize = 0;
             IReturnablePacket* pBuffer = m->AllocatePacketBuffer(&pData, &iSize);
             out.push_back(static_cast<SBinaryPacketFields*>(pBuffer));
             return pBuffer != nullptr && pData != nullptr && iSize > 0;
         }},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        StreamsManager m;
        m.Feed(0, 8);
        m.HoldAllBut(0);
        ASSERT_EQ(8u, m.streams[0]->GetKeptPacketCount());
        std::vector<SBinaryPacketFields*> taken;
        ASSERT_TRUE(c.allocate(m.manager.Get(), taken, c.iWanted));
        ASSERT_EQ(static_cast<size_t>(c.iWanted), taken.size());
        // The oldest kept packets went, and their stream no longer holds their indexes.
        EXPECT_EQ(8 - c.iWanted, m.manager->GetReservedPacketCount());
        EXPECT_EQ(static_cast<uint32_t>(8 - c.iWanted), m.streams[0]->GetKeptPacketCount());
        EXPECT_TRUE(m.logger.Contains(u"Using saved packet"));
        for (SBinaryPacketFields* pPacket : taken) {
            ASSERT_NE(nullptr, pPacket);
            EXPECT_EQ(static_cast<uint32_t>(ebpsLock), pPacket->m_ebpsPacketStatus.load());
            m.manager->ReturnPacketToPool(pPacket);
        }
    }
}

// Reserved packets still being sent stay; with nothing else the allocation fails and says so.
TEST(ReservedPacketsReclaimTest, APacketStillBeingSentIsNeverTaken) {
    StreamsManager m;
    m.Feed(0, 2);
    m.HoldAllBut(0);
    const std::vector<SBinaryPacketFields*> kept = m.fed;
    for (SBinaryPacketFields* pPacket : kept) {
        CMutualExclusionLock lock(pPacket->m_mutex);
        pPacket->m_iPendingSends = 1;
        pPacket->m_ebpsPacketStatus = ebpsSendReserved;
    }
    EXPECT_EQ(nullptr, m.manager->AllocateBinaryPacket(41));
    EXPECT_TRUE(m.logger.Contains(u"Binary packet allocation failure"));
    EXPECT_EQ(2, m.manager->GetReservedPacketCount());
    for (SBinaryPacketFields* pPacket : kept) pPacket->HandleTransportData(nullptr, 0, 0);
}

// Two threads, each inside one stream (as a stream building a resend request or a delivery queueing
// output is), allocate from an empty pool whose reserved packets belong to both streams: neither
// waits for the other's stream; each takes a delivered packet of its own stream. With the other
// stream free, a thread inside one stream takes the oldest packet of the other.
TEST(ReservedPacketsReclaimTest, TwoStreamsShortOfPacketsNeverWaitForEachOther) {
    StreamsManager m;
    m.Feed(0, 4);
    m.Feed(1, 4);
    m.HoldAllBut(0);
    std::atomic<int32_t> inside{0};
    std::atomic<int32_t> done{0};
    SBinaryPacketFields* got[2] = {nullptr, nullptr};
    const auto run = [&](int32_t iChannel) {
        m.InsideStream(iChannel, [&] {
            ++inside;
            // Both threads are inside their streams before either allocates.
            WaitUntil([&] { return inside.load() == 2; });
            got[iChannel] = m.manager->AllocateBinaryPacket(41);
            ++done;
            WaitUntil([&] { return done.load() == 2; });
        });
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();
    EXPECT_EQ(2, done.load());
    ASSERT_NE(nullptr, got[0]);
    ASSERT_NE(nullptr, got[1]);
    EXPECT_EQ(3u, m.streams[0]->GetKeptPacketCount());
    EXPECT_EQ(3u, m.streams[1]->GetKeptPacketCount());
    EXPECT_EQ(6, m.manager->GetReservedPacketCount());

    // Inside stream 1 with stream 0 free: stream 0 holds the oldest packet and gives it up.
    SBinaryPacketFields* pTaken = nullptr;
    m.InsideStream(1, [&] { pTaken = m.manager->AllocateBinaryPacket(41); });
    ASSERT_NE(nullptr, pTaken);
    EXPECT_EQ(2u, m.streams[0]->GetKeptPacketCount());
    EXPECT_EQ(3u, m.streams[1]->GetKeptPacketCount());
    for (SBinaryPacketFields* pPacket : {got[0], got[1], pTaken}) m.manager->ReturnPacketToPool(pPacket);
}

// A departed device's kept packets wait for it for the hold, then go back to the pool; a device that
// is there again (here: a local one) keeps them.
TEST(ReservedPacketsReclaimTest, ADepartedDevicesReservedPacketsAreFreedAfterTheHold) {
    EXPECT_EQ(60'000'000, CMessagingProtocolManagement::kDefaultDepartedPacketsHoldUs);
    StreamsManager m;
    m.manager->SetDepartedDevicePacketsHold(200'000);
    m.Feed(0, 5);
    // Device 5 is remote and gone: three packets of its own in the map, kept while it was there, no
    // stream.
    CStickyPtr<CMessagingConnectionContext> remote = MakeSticky<CMessagingConnectionContext>();
    ASSERT_TRUE(AddRemoteDevice(m.manager.Get(), 5, remote.Get()));
    static const uint8_t kPayload[4] = {1, 2, 3, 4};
    for (uint32_t i = 1; i <= 3; ++i) {
        SBinaryPacketFields* pPacket = m.manager->AllocateBinaryPacket(bptVideo);
        ASSERT_NE(nullptr, pPacket);
        SMediaPacketInfo info;
        info.m_dwDeviceID = 5;
        info.m_dwMediaType = 1;
        info.m_dwIndex = i;
        info.m_qwTimestamp = 77 + i;
        info.m_pPayload = kPayload;
        info.m_dwPayloadLength = sizeof(kPayload);
        ASSERT_TRUE(pPacket->CreateMediaPacket(info));
        ASSERT_TRUE(m.manager->StoreDeviceMediaPacketInReservedMap(pPacket));
        pPacket->m_ebpsPacketStatus = ebpsReserved;
    }
    int32_t iTrackers = 0;
    ASSERT_TRUE(m.manager->GetDeviceChannelsMap()->LeaveDeviceFromConnection(remote.Get(), 5, iTrackers));
    const int32_t iFree = m.manager->GetNumberOfFreePackets();
    const int64_t llLeft = platform::MonotonicMicroseconds();
    m.manager->NoteDeviceDeparture(5);
    m.manager->NoteDeviceDeparture(kDevice);
    EXPECT_EQ(0, m.manager->FreeDepartedDevicesPackets());  // within the hold
    EXPECT_EQ(8, m.manager->GetReservedPacketCount());
    ASSERT_TRUE(WaitUntil([&] { return m.manager->FreeDepartedDevicesPackets() == 1; }, 5000));
    EXPECT_GE(platform::MonotonicMicroseconds() - llLeft, 200'000);
    EXPECT_EQ(5, m.manager->GetReservedPacketCount());  // the local device's stay
    EXPECT_EQ(5u, m.streams[0]->GetKeptPacketCount());
    EXPECT_EQ(iFree + 3, m.manager->GetNumberOfFreePackets());
    EXPECT_TRUE(m.logger.Contains(u"Reserved media packets of a departed device freed"));
    EXPECT_EQ(0, m.manager->FreeDepartedDevicesPackets());  // each departure is acted on once
}

}  // namespace
