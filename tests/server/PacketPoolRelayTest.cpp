// The relay server's packet pool settings: the pool size (set before Initialize) and the reserve
// margin under which a request for several packets at once may take media packets that streams keep
// for resending.
#include <gtest/gtest.h>

#include <vector>

#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketsPool.h"
#include "server/MessagingProtocolManagement.h"
#include "tests/server/doubles/RemoteDevice.h"
#include "tests/support/MemoryLogger.h"

namespace {

constexpr int32_t kSmallPool = 64;

class SmallPoolManager {
  public:
    SmallPoolManager() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        EXPECT_TRUE(manager->SetPacketPoolSize(kSmallPool));
        manager->Initialize();
        manager->SetLogger(&logger);
        EXPECT_TRUE(AddRemoteDevice(manager.Get(), 5, device.Get()));  // the device of the reserved packets
    }
    ~SmallPoolManager() {
        for (SBinaryPacketFields* pPacket : held) manager->ReturnPacketToPool(pPacket);
        manager->ReleaseAllResources();
    }
    int32_t Free() { return manager->GetNumberOfFreePackets(); }
    // Parks `iCount` idle media packets of device 5 in the reserved map (as a stream keeps them).
    void Reserve(int32_t iCount, uint32_t dwStatus = ebpsReserved) {
        static const uint8_t kPayload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        for (int32_t i = 0; i < iCount; ++i) {
            SBinaryPacketFields* pPacket = manager->AllocateBinaryPacket(bptVideo);
            ASSERT_NE(nullptr, pPacket);
            SMediaPacketInfo info;
            info.m_dwDeviceID = 5;
            info.m_dwMediaType = 1;
            info.m_dwIndex = static_cast<uint32_t>(nextIndex++);
            info.m_qwTimestamp = 1000 + info.m_dwIndex;
            info.m_pPayload = kPayload;
            info.m_dwPayloadLength = sizeof(kPayload);
            ASSERT_TRUE(pPacket->CreateMediaPacket(info));
            ASSERT_TRUE(manager->StoreDeviceMediaPacketInReservedMap(pPacket));
            pPacket->m_ebpsPacketStatus = dwStatus;
            if (dwStatus == ebpsSendReserved) pPacket->m_iPendingSends = 1;
            reserved.push_back(pPacket);
        }
    }
    // Takes packets out of the pool until `iFree` are left.
    void HoldAllBut(int32_t iFree) {
        while (Free() > iFree) held.push_back(manager->AllocateBinaryPacket(25));
    }

    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CMessagingProtocolManagement> manager;
    CStickyPtr<CMessagingConnectionContext> device = MakeSticky<CMessagingConnectionContext>();
    std::vector<SBinaryPacketFields*> held;
    std::vector<SBinaryPacketFields*> reserved;
    int32_t nextIndex = 1;
};

TEST(PacketPoolRelayTest, PoolSizeIsSetBeforeInitializeWithinItsBounds) {
    CStickyPtr<CMessagingProtocolManagement> manager = MakeSticky<CMessagingProtocolManagement>();
    EXPECT_EQ(CMessagingProtocolManagement::kDefaultPacketPoolSize, manager->GetPacketPoolSize());
    EXPECT_FALSE(manager->SetPacketPoolSize(CMessagingProtocolManagement::kMinimumPacketPoolSize - 1));
    EXPECT_FALSE(manager->SetPacketPoolSize(CMessagingProtocolManagement::kMaximumPacketPoolSize + 1));
    EXPECT_TRUE(manager->SetPacketPoolSize(300));
    manager->Initialize();
    EXPECT_EQ(300, manager->GetBinaryPacketsPool()->GetSlotCount());
    EXPECT_EQ(300, manager->GetNumberOfFreePackets());
    EXPECT_EQ(300u / 8, manager->GetPacketStreamWindow());  // a stream holds an eighth of the pool
    EXPECT_FALSE(manager->SetPacketPoolSize(500));  // the pool exists: nothing changes
    EXPECT_EQ(300, manager->GetPacketPoolSize());
    manager->ReleaseAllResources();
}

struct MarginCase {
    const char* name;
    int32_t iMargin;
    int32_t iFree;      // packets left in the pool
    int32_t iReserved;  // idle media packets in the reserved map
    int32_t iWanted;
    bool bGranted;
};

// Free plus reserved must exceed the request by more than the margin (at least 1); then the pool's
// packets and the oldest reserved ones make up the set, else nothing is taken and the map is left.
TEST(PacketPoolRelayTest, ReservedMediaHelpsAMultiplePacketRequestOnlyBeyondTheMargin) {
    const MarginCase cases[] = {
        {"enough in the pool", 0, 12, 4, 12, true},
        {"reserved make up the rest", 0, 4, 10, 12, true},
        {"free plus reserved one above the request", 0, 4, 9, 12, false},
        {"margin 2 leaves more in place", 2, 4, 10, 12, false},
        {"margin 2 met", 2, 4, 11, 12, true},
        {"negative margin counts as 0", -3, 4, 10, 12, true},
    };
    for (const MarginCase& c : cases) {
        SCOPED_TRACE(c.name);
        SmallPoolManager m;
        m.manager->SetMultiplePacketsReserveMargin(c.iMargin);
        m.Reserve(c.iReserved);
        m.HoldAllBut(c.iFree);
        ASSERT_EQ(c.iFree, m.Free());
        std::vector<SBinaryPacketFields*> set(static_cast<size_t>(c.iWanted), nullptr);
        EXPECT_EQ(c.bGranted, m.manager->AllocateMultipleBinaryPackets(c.iWanted, set.data(), 44));
        if (!c.bGranted) {
            EXPECT_EQ(c.iFree, m.Free());
            EXPECT_EQ(c.iReserved, m.manager->GetReservedPacketCount());
            EXPECT_TRUE(m.logger.Contains(u"Multiple packets not available"));
            continue;
        }
        const int32_t iFromReserved = c.iWanted > c.iFree ? c.iWanted - c.iFree : 0;
        EXPECT_EQ(0, m.Free() - (c.iFree > c.iWanted ? c.iFree - c.iWanted : 0));
        EXPECT_EQ(c.iReserved - iFromReserved, m.manager->GetReservedPacketCount());
        for (SBinaryPacketFields* pPacket : set) {
            ASSERT_NE(nullptr, pPacket);
            EXPECT_EQ(static_cast<uint32_t>(ebpsLock), pPacket->m_ebpsPacketStatus.load());
            EXPECT_EQ(44u, pPacket->m_bptPacketType);
            EXPECT_FALSE(pPacket->m_bValid);  // a reclaimed packet carries nothing of its media
            m.manager->ReturnPacketToPool(pPacket);
        }
        if (iFromReserved > 0)
            EXPECT_TRUE(m.logger.Contains(u"Removed reserved media packets for multiple packet allocation"));
    }
}

// Reserved packets still being sent are never taken; when the idle ones do not make up the set,
// every packet taken goes back and the request fails.
TEST(PacketPoolRelayTest, PacketsBeingSentAreSkippedAndAShortSetIsGivenBack) {
    SmallPoolManager m;
    m.Reserve(6, ebpsSendReserved);
    m.Reserve(4);
    m.HoldAllBut(4);
    const int32_t iFree = m.Free();
    std::vector<SBinaryPacketFields*> set(10, nullptr);
    EXPECT_FALSE(m.manager->AllocateMultipleBinaryPackets(10, set.data(), 44));
    EXPECT_EQ(iFree + 4, m.Free());  // the idle reserved packets came back to the pool
    EXPECT_EQ(6, m.manager->GetReservedPacketCount());
    EXPECT_TRUE(m.logger.Contains(u"Multiple packets not available"));
    for (SBinaryPacketFields* pPacket : m.reserved)
        if (pPacket->m_ebpsPacketStatus == ebpsSendReserved) pPacket->HandleTransportData(nullptr, 0, 0);
}

}  // namespace
