// The media packet key of the relay server: a packet's time on the local clock (a remote device's clock
// mapped by its device channel), and the reserved media map ordered by it, with two remote devices
// whose clocks differ from the local clock and from each other.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TimeHelpers.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketsPool.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/server/doubles/RemoteDevice.h"
#include "tests/support/MemoryLogger.h"

namespace {

constexpr int32_t kPool = 64;
constexpr int32_t kLocal = 7;     // a device of this program
constexpr int32_t kBehind = 21;   // a remote device whose clock is 10 s behind the local clock
constexpr int32_t kAhead = 22;    // a remote device whose clock is 100 s ahead of it
constexpr int32_t kNoOffset = 23; // a remote device that has sent no packet yet (no offset known)
constexpr int32_t kUnknown = 99;  // neither local nor listed

// A manager with the local device and the three remote devices; the remote ones' clock offsets are
// learnt from one packet time each, as the intake does.
class TwoClocksManager {
  public:
    TwoClocksManager() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        EXPECT_TRUE(manager->SetPacketPoolSize(kPool));
        manager->Initialize();
        manager->SetLogger(&logger);
        local = MakeSticky<FakeDeviceHandler>(kLocal);
        manager->RegisterCaptureDeviceHandler(local.Get());
        behind = AddRemoteDevice(manager.Get(), kBehind, conversation.Get());
        ahead = AddRemoteDevice(manager.Get(), kAhead, conversation.Get());
        EXPECT_TRUE(AddRemoteDevice(manager.Get(), kNoOffset, conversation.Get()));
        EXPECT_TRUE(behind && ahead);
        const auto now = static_cast<int64_t>(GetUTCTimeMicroseconds());
        behind->CheckDeviceTimestamp(now - 10'000'000);
        ahead->CheckDeviceTimestamp(now + 100'000'000);
        int32_t iState = 0;
        llBehindOffset = behind->GetClockOffset(&iState);
        EXPECT_EQ(CCaptureDeviceChannel::osTimestamps, iState);
        llAheadOffset = ahead->GetClockOffset(&iState);
        EXPECT_EQ(CCaptureDeviceChannel::osTimestamps, iState);
    }
    ~TwoClocksManager() {
        for (SBinaryPacketFields* pPacket : held) manager->ReturnPacketToPool(pPacket);
        manager->ReleaseAllResources();
    }
    // A video packet of `iDevice` at `llTime` (its own clock), channel 0, in status Lock as the intake
    // holds it.
    SBinaryPacketFields* Packet(int32_t iDevice, uint32_t dwIndex, int64_t llTime) {
        static const uint8_t kPayload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        SBinaryPacketFields* pPacket = manager->AllocateBinaryPacket(bptVideo);
        EXPECT_NE(nullptr, pPacket);
        if (pPacket == nullptr) return nullptr;
        SMediaPacketInfo info;
        info.m_dwDeviceID = static_cast<uint32_t>(iDevice);
        info.m_dwMediaType = 1;
        info.m_dwIndex = dwIndex;
        info.m_qwTimestamp = static_cast<uint64_t>(llTime);
        info.m_pPayload = kPayload;
        info.m_dwPayloadLength = sizeof(kPayload);
        EXPECT_TRUE(pPacket->CreateMediaPacket(info));
        return pPacket;
    }
    // Stores `pPacket` as a stream keeps it, idle afterwards (its intake's hold ended).
    bool Keep(SBinaryPacketFields* pPacket) {
        if (!manager->StoreDeviceMediaPacketInReservedMap(pPacket)) return false;
        pPacket->m_ebpsPacketStatus = ebpsReserved;
        return true;
    }
    void Free(SBinaryPacketFields* pPacket) {
        SMediaPacketInfo info;
        ASSERT_TRUE(pPacket->GetMediaPacketInfo(info));
        manager->FreeDeviceMediaPacketFromReservedMap(info);
    }

    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CMessagingProtocolManagement> manager;
    CStickyPtr<FakeDeviceHandler> local;
    CStickyPtr<CMessagingConnectionContext> conversation = MakeSticky<CMessagingConnectionContext>();
    CStickyPtr<CCaptureDeviceChannel> behind;
    CStickyPtr<CCaptureDeviceChannel> ahead;
    int64_t llBehindOffset = 0;
    int64_t llAheadOffset = 0;
    std::vector<SBinaryPacketFields*> held;
};

TEST(MediaPacketKeyTest, ARemoteDevicesTimeIsMappedToTheLocalClockByItsChannel) {
    TwoClocksManager m;
    // The learnt offsets: the local clock minus the device's, less half a second.
    EXPECT_NEAR(10'000'000 - 500'000, m.llBehindOffset, 5'000'000);
    EXPECT_NEAR(-100'000'000 - 500'000, m.llAheadOffset, 5'000'000);
    constexpr int64_t kTime = 1'800'000'000'000'000;
    struct Case {
        const char* name;
        int32_t iDevice;
        bool bKnown;
        int64_t llLocalTime;
    };
    const Case cases[] = {
        {"local device: its own time", kLocal, true, kTime},
        {"clock behind", kBehind, true, kTime + m.llBehindOffset},
        {"clock ahead", kAhead, true, kTime + m.llAheadOffset},
        {"no offset learnt yet: its own time", kNoOffset, true, kTime},
        {"unknown device", kUnknown, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SMediaPacketKey key;
        key.qwTimeId = 5;
        ASSERT_EQ(c.bKnown, m.manager->MakeMediaPacketKey(c.iDevice, 3, 1234, kTime, &key));
        if (!c.bKnown) {
            EXPECT_EQ(5u, key.qwTimeId);  // untouched
            continue;
        }
        EXPECT_EQ(static_cast<uint64_t>(c.llLocalTime), key.qwTimeId);
        EXPECT_EQ(1234u, key.dwPacketIndex);
        EXPECT_EQ(3, key.iChannelIndex);
    }
    EXPECT_FALSE(m.manager->MakeMediaPacketKey(kLocal, 0, 0, kTime, nullptr));
}

// The reserved map's first entry is the packet oldest on the local clock, not the one whose device
// stamped the smaller time; two devices' packets with the same local time, index and channel are both
// kept.
TEST(MediaPacketKeyTest, TheReservedMapIsOrderedByLocalTimeAndKeepsDevicesApart) {
    TwoClocksManager m;
    const auto now = static_cast<int64_t>(GetUTCTimeMicroseconds());
    const int64_t llBehindTime = now - 10'000'000;
    // One millisecond earlier on the local clock, although its own time is 110 s later.
    const int64_t llAheadTime = llBehindTime + m.llBehindOffset - m.llAheadOffset - 1'000;
    ASSERT_GT(llAheadTime, llBehindTime);
    // The same local time, index and channel as the first packet, from the other device.
    const int64_t llAheadSameTime = llBehindTime + m.llBehindOffset - m.llAheadOffset;
    SMediaPacketKey first, twin;
    ASSERT_TRUE(m.manager->MakeMediaPacketKey(kBehind, 0, 1, llBehindTime, &first));
    ASSERT_TRUE(m.manager->MakeMediaPacketKey(kAhead, 0, 1, llAheadSameTime, &twin));
    EXPECT_EQ(first.qwTimeId, twin.qwTimeId);

    SBinaryPacketFields* pBehind = m.Packet(kBehind, 1, llBehindTime);
    SBinaryPacketFields* pAhead = m.Packet(kAhead, 2, llAheadTime);
    SBinaryPacketFields* pTwin = m.Packet(kAhead, 1, llAheadSameTime);
    ASSERT_TRUE(pBehind && pAhead && pTwin);
    ASSERT_TRUE(m.Keep(pBehind));
    ASSERT_TRUE(m.Keep(pAhead));
    ASSERT_TRUE(m.Keep(pTwin));
    EXPECT_EQ(3, m.manager->GetReservedPacketCount());
    EXPECT_FALSE(
        m.logger.Contains(u"Attempt to store a media packet with an existing key to the reserved map."));

    // With the pool empty, allocations take the reserved packets oldest first on the local clock
    // (equal times: the smaller device id first).
    while (m.manager->GetNumberOfFreePackets() > 0) m.held.push_back(m.manager->AllocateBinaryPacket(25));
    const SBinaryPacketFields* expected[] = {pAhead, pBehind, pTwin};
    for (const SBinaryPacketFields* pExpected : expected) {
        SBinaryPacketFields* pTaken = m.manager->AllocateBinaryPacket(25);
        EXPECT_EQ(pExpected, pTaken);
        if (pTaken != nullptr) m.held.push_back(pTaken);
    }
    EXPECT_EQ(0, m.manager->GetReservedPacketCount());
    EXPECT_EQ(nullptr, m.manager->AllocateBinaryPacket(25));
}

// A kept packet is freed after its device's clock offset changed (its key's local time moved) and after
// its device left (no channel maps its time any more); a packet of a device that is not known is not
// kept.
TEST(MediaPacketKeyTest, KeptPacketsAreFreedAfterTheOffsetChangesOrTheDeviceLeaves) {
    TwoClocksManager m;
    const int32_t iFull = m.manager->GetNumberOfFreePackets();
    const auto now = static_cast<int64_t>(GetUTCTimeMicroseconds());
    SBinaryPacketFields* pFirst = m.Packet(kBehind, 1, now - 10'000'000);
    SBinaryPacketFields* pSecond = m.Packet(kBehind, 2, now - 9'960'000);
    ASSERT_TRUE(pFirst && pSecond);
    ASSERT_TRUE(m.Keep(pFirst));
    ASSERT_TRUE(m.Keep(pSecond));
    EXPECT_EQ(iFull - 2, m.manager->GetNumberOfFreePackets());

    // A packet time far from the local time makes the channel learn its offset again.
    m.behind->CheckDeviceTimestamp(now + 1'000'000'000);
    EXPECT_NE(m.llBehindOffset, m.behind->GetClockOffset());
    m.Free(pFirst);
    EXPECT_EQ(1, m.manager->GetReservedPacketCount());
    EXPECT_EQ(iFull - 1, m.manager->GetNumberOfFreePackets());

    int32_t iTrackers = 0;
    ASSERT_TRUE(m.manager->GetDeviceChannelsMap()->LeaveDeviceFromConnection(m.conversation.Get(), kBehind, iTrackers));
    SMediaPacketKey key;
    EXPECT_FALSE(m.manager->MakeMediaPacketKey(kBehind, 0, 2, now, &key));
    m.Free(pSecond);
    EXPECT_EQ(0, m.manager->GetReservedPacketCount());
    EXPECT_EQ(iFull, m.manager->GetNumberOfFreePackets());
    EXPECT_FALSE(m.logger.Contains(u"Failed to find media packet in the reserved map"));

    // The device is gone: its packet has no local time and is not kept.
    SBinaryPacketFields* pLate = m.Packet(kBehind, 3, now);
    ASSERT_NE(nullptr, pLate);
    EXPECT_FALSE(m.manager->StoreDeviceMediaPacketInReservedMap(pLate));
    EXPECT_TRUE(m.logger.Contains(u"No time ID for media packet"));
    EXPECT_EQ(0, m.manager->GetReservedPacketCount());
    pLate->ReturnToPool();
    EXPECT_EQ(iFull, m.manager->GetNumberOfFreePackets());
}

}  // namespace
