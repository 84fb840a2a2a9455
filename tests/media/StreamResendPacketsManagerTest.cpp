#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/MediaStreamStatistics.h"
#include "media/StreamResendPacketsManager.h"
#include "records/BinaryPacketFields.h"
#include "tests/media/doubles/FakeMediaConnection.h"
#include "tests/media/doubles/FakeMediaRelayCore.h"
#include "tests/support/MemoryLogger.h"

namespace {

class StreamResendPacketsManagerTest : public ::testing::Test {
  protected:
    // A pool packet carrying media index `index`, in `status`, kept by the core's reserved map.
    SBinaryPacketFields* Packet(uint32_t index, uint32_t status = ebpsReserved) {
        SBinaryPacketFields* p = core.Pool().GetAvailable();
        EXPECT_NE(p, nullptr);
        SMediaPacketInfo info;
        info.m_dwDeviceID = 7;
        info.m_dwMediaType = 1;
        info.m_dwIndex = index;
        info.m_qwTimestamp = 1000 + index;
        info.m_pPayload = reinterpret_cast<const uint8_t*>("ab");
        info.m_dwPayloadLength = 2;
        EXPECT_TRUE(p->CreateMediaPacket(info));
        p->m_ebpsPacketStatus = status;
        EXPECT_TRUE(core.StoreDeviceMediaPacketInReservedMap(p));
        return p;
    }
    void Keep(CStreamResendPacketsManager& manager, uint32_t from, uint32_t to) {
        for (uint64_t i = from; i <= to; ++i) {
            const auto index = static_cast<uint32_t>(i);
            ASSERT_NE(manager.AddPacket(index, Packet(index)), manager.end());
        }
    }
    std::vector<uint32_t> SentIndexes() const {
        std::vector<uint32_t> out;
        for (const auto& s : connection.m_sent) out.push_back(s.Index);
        return out;
    }

    FakeMediaRelayCore core;
    FakeMediaConnection connection;
    CMemoryLogger logger;
};

TEST_F(StreamResendPacketsManagerTest, AddPacketRefusesAKeptIndexAndAnyPacketBeyondCapacity) {
    CStreamResendPacketsManager manager(3);
    Keep(manager, 1, 3);
    EXPECT_EQ(manager.AddPacket(2, Packet(102)), manager.end());
    EXPECT_EQ(manager.AddPacket(9, Packet(9)), manager.end());
    uint32_t kept = 0, resent = 0, failed = 0;
    manager.GetPacketsCountersStatistics(&kept, &resent, &failed, true);
    EXPECT_EQ(kept, 3u);
    manager.GetPacketsCountersStatistics(&kept, &resent, &failed, false);
    EXPECT_EQ(kept, 0u);
    manager.ReturnAllPackets(&core);
}

TEST_F(StreamResendPacketsManagerTest, NodesComeFromTheFixedStoreAcrossManyInsertionsAndErasures) {
    CStreamResendPacketsManager manager(32);
    for (uint32_t i = 0; i < 2000; ++i) {
        if (manager.GetSize() == 32) {
            SMediaPacketInfo info;
            manager.begin()->second->GetMediaPacketInfo(info);
            core.FreeDeviceMediaPacketFromReservedMap(info);
            manager.Erase(manager.begin());
        }
        ASSERT_NE(manager.AddPacket(i, Packet(i)), manager.end());
    }
    EXPECT_EQ(manager.GetStoreHeapFallbacks(), 0u);
    manager.ReturnAllPackets(&core);
    EXPECT_EQ(core.ReservedCount(), 0u);
    EXPECT_EQ(core.Pool().GetUsedCount(), 0);
}

TEST_F(StreamResendPacketsManagerTest, ResendRequestsAreServedAsTheRulesSay) {
    struct Case {
        const char* name;
        uint32_t keptFrom, keptTo;
        uint32_t busyIndex;  // kept but still sending (0: none)
        uint32_t first, count;
        std::vector<uint32_t> sent;
        uint32_t failed;
        const char16_t* logged;  // a record expected, or null
    };
    const Case cases[] = {
        {"only the newest 50 of 120", 1000, 1129, 0, 1000, 120, {}, 0, nullptr},
        {"first above every kept index", 10, 12, 0, 20, 5, {}, 1, u"Requested packet not kept"},
        {"busy packet skipped, then the end",
         8,
         12,
         11,
         10,
         3,
         {10, 12},
         1,
         u"Binary packet not ready to resend"},
        {"all sent stops at once", 10, 20, 0, 12, 3, {12, 13, 14}, 0, nullptr},
        {"gap then a kept index past the range", 10, 10, 0, 10, 3, {10}, 1, nullptr},
        {"count zero sends nothing", 10, 12, 0, 10, 0, {}, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connection.m_sent.clear();
        logger.Clear();
        CStreamResendPacketsManager manager(500);
        manager.SetLogger(&logger);
        Keep(manager, c.keptFrom, c.keptTo);
        if (std::string(c.name) == "gap then a kept index past the range") {
            ASSERT_NE(manager.AddPacket(40, Packet(40)), manager.end());
        }
        if (c.busyIndex) manager.Find(c.busyIndex)->second->m_ebpsPacketStatus = ebpsSendReserved;

        std::vector<uint32_t> expected = c.sent;
        if (std::string(c.name) == "only the newest 50 of 120") {
            for (uint32_t i = 1070; i <= 1119; ++i) expected.push_back(i);
        }
        EXPECT_EQ(manager.ResendRequestedPackets(c.first, c.count, &connection), expected.size());
        EXPECT_EQ(SentIndexes(), expected);
        uint32_t kept = 0, resent = 0, failed = 0;
        manager.GetPacketsCountersStatistics(&kept, &resent, &failed, false);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(resent, expected.size());
        if (c.logged) {
            EXPECT_TRUE(logger.Contains(c.logged));
        }
        // Every packet sent is idle again once its send completed.
        for (uint32_t index : expected)
            EXPECT_EQ(manager.Find(index)->second->m_ebpsPacketStatus, ebpsReserved);
        manager.ReturnAllPackets(&core);
    }
}

TEST_F(StreamResendPacketsManagerTest, BusyPacketIsReportedAndTheEndOfTheMapLogsTheNextIndex) {
    CStreamResendPacketsManager manager(32);
    manager.SetLogger(&logger);
    Keep(manager, 10, 12);
    manager.Find(11)->second->m_ebpsPacketStatus = ebpsSendReserved;
    EXPECT_EQ(manager.ResendRequestedPackets(10, 3, &connection), 2u);
    const auto busy = logger.Find(u"Binary packet not ready to resend");
    EXPECT_EQ(busy.Level, kLogLevelNormal);
    EXPECT_EQ(CMemoryLogger::Parameter(busy, u"Index"), u"11");
    EXPECT_EQ(CMemoryLogger::Parameter(busy, u"Status"), u"2");
    const auto end = logger.Find(u"Requested packet not kept");
    EXPECT_EQ(end.Level, kLogLevelDetail);
    EXPECT_EQ(CMemoryLogger::Parameter(end, u"Index"), u"13");
    manager.ReturnAllPackets(&core);
}

TEST_F(StreamResendPacketsManagerTest, ExceededLastPacketNamesTheRequest) {
    CStreamResendPacketsManager manager(32);
    manager.SetLogger(&logger);
    Keep(manager, 10, 10);
    ASSERT_NE(manager.AddPacket(15, Packet(15)), manager.end());
    EXPECT_EQ(manager.ResendRequestedPackets(10, 3, &connection), 1u);
    const auto entry = logger.Find(u"Exceeded last packet to resend");
    ASSERT_EQ(entry.Level, kLogLevelDetail);
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"First"), u"10");
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Requested"), u"3");
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Current"), u"15");
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Sent"), u"1");
    manager.ReturnAllPackets(&core);
}

TEST_F(StreamResendPacketsManagerTest, ConnectionWithoutRoomGetsNothingAndNothingIsCounted) {
    CStreamResendPacketsManager manager(32);
    manager.SetLogger(&logger);
    Keep(manager, 1, 5);
    connection.m_bCanSend = false;
    EXPECT_EQ(manager.ResendRequestedPackets(1, 5, &connection), 0u);
    EXPECT_EQ(manager.ResendRequestedPackets(1, 5, nullptr), 0u);
    const auto entry = logger.Find(u"No priority available to resend datagrams");
    EXPECT_EQ(entry.Level, kLogLevelNormal);
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"First"), u"1");
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"NumPackets"), u"5");
    uint32_t kept = 0, resent = 0, failed = 0;
    manager.GetPacketsCountersStatistics(&kept, &resent, &failed, false);
    EXPECT_EQ(resent + failed, 0u);
    EXPECT_TRUE(connection.m_sent.empty());
    manager.ReturnAllPackets(&core);
}

TEST_F(StreamResendPacketsManagerTest, PacketRefusedByTheConnectionCanBeSentAgainLater) {
    CStreamResendPacketsManager manager(32);
    Keep(manager, 1, 2);
    connection.m_iAcceptSends = 0;
    EXPECT_EQ(manager.ResendRequestedPackets(1, 2, &connection), 0u);
    EXPECT_EQ(manager.Find(1)->second->m_ebpsPacketStatus, ebpsReserved);
    EXPECT_FALSE(manager.Find(1)->second->m_bSending);
    connection.m_iAcceptSends = -1;
    EXPECT_EQ(manager.ResendRequestedPackets(1, 2, &connection), 2u);
    manager.ReturnAllPackets(&core);
}

TEST_F(StreamResendPacketsManagerTest, PacketStillOnItsWayIsNotSentTwiceUntilItsSendCompletes) {
    CStreamResendPacketsManager manager(32);
    Keep(manager, 1, 1);
    connection.m_bCompleteAtOnce = false;
    EXPECT_EQ(manager.ResendRequestedPackets(1, 1, &connection), 1u);
    EXPECT_EQ(manager.Find(1)->second->m_ebpsPacketStatus, ebpsSendReserved);
    EXPECT_EQ(manager.ResendRequestedPackets(1, 1, &connection), 0u);
    connection.CompletePending();
    EXPECT_EQ(manager.Find(1)->second->m_ebpsPacketStatus, ebpsReserved);
    EXPECT_EQ(manager.ResendRequestedPackets(1, 1, &connection), 1u);
    connection.CompletePending();
    manager.ReturnAllPackets(&core);
}

TEST_F(StreamResendPacketsManagerTest, RequestRangesAtTheTopOfTheIndexSpaceDoNotWrap) {
    CStreamResendPacketsManager manager(32);
    Keep(manager, 0, 3);
    Keep(manager, UINT32_MAX - 2, UINT32_MAX);
    // The newest 50 of a range running past the top: the top index, nothing from the bottom.
    EXPECT_EQ(manager.ResendRequestedPackets(UINT32_MAX - 2, UINT32_MAX, &connection), 1u);
    EXPECT_EQ(SentIndexes(), (std::vector<uint32_t>{UINT32_MAX}));
    connection.m_sent.clear();
    EXPECT_EQ(manager.ResendRequestedPackets(UINT32_MAX - 2, 10, &connection), 3u);
    EXPECT_EQ(SentIndexes(), (std::vector<uint32_t>{UINT32_MAX - 2, UINT32_MAX - 1, UINT32_MAX}));
    manager.ReturnAllPackets(&core);
}

TEST_F(StreamResendPacketsManagerTest, DeliveryInSequenceStopsAtTheFirstGap) {
    CStreamResendPacketsManager manager(32);
    Keep(manager, 5, 6);
    ASSERT_NE(manager.AddPacket(8, Packet(8)), manager.end());
    SMediaStreamStatistics statistics;
    uint32_t index = 5;
    manager.DeliverPacketsInSequence(nullptr, index, &core, statistics);
    EXPECT_EQ(core.DeliveredIndexes(), (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(index, 6u);
    index = 7;
    manager.DeliverPacketsInSequence(nullptr, index, &core, statistics);
    EXPECT_EQ(index, 7u);
    EXPECT_EQ(core.m_delivered.size(), 2u);
    core.m_delivered.clear();
    manager.DeliverPacketsFrom(nullptr, manager.Find(6), &core, statistics);
    EXPECT_EQ(core.DeliveredIndexes(), (std::vector<uint32_t>{6, 8}));
    manager.ReturnAllPackets(&core);
}

TEST_F(StreamResendPacketsManagerTest, DeliveryEndsAtTheTopIndexInsteadOfWrappingToZero) {
    CStreamResendPacketsManager manager(32);
    Keep(manager, 0, 0);
    Keep(manager, UINT32_MAX, UINT32_MAX);
    SMediaStreamStatistics statistics;
    uint32_t index = UINT32_MAX;
    manager.DeliverPacketsInSequence(nullptr, index, &core, statistics);
    EXPECT_EQ(core.DeliveredIndexes(), (std::vector<uint32_t>{UINT32_MAX}));
    EXPECT_EQ(index, UINT32_MAX);
    manager.ReturnAllPackets(&core);
}

TEST_F(StreamResendPacketsManagerTest, DistributionThatReclaimsPacketsMidWalkIsSafe) {
    CStreamResendPacketsManager manager(32);
    Keep(manager, 1, 4);
    // The core reclaims packet 3 while packet 2 is being handed on: the walk ends at the new gap.
    core.m_onDistribute = [&](CMediaStream*, const SMediaPacketInfo& info) {
        if (info.m_dwIndex == 2) {
            SMediaPacketInfo kept;
            manager.Find(3)->second->GetMediaPacketInfo(kept);
            manager.Erase(3u);
            core.FreeDeviceMediaPacketFromReservedMap(kept);
        }
    };
    SMediaStreamStatistics statistics;
    uint32_t index = 1;
    manager.DeliverPacketsInSequence(nullptr, index, &core, statistics);
    EXPECT_EQ(core.DeliveredIndexes(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(index, 2u);
    core.m_onDistribute = nullptr;
    manager.ReturnAllPackets(&core);
}

TEST_F(StreamResendPacketsManagerTest, ReturnAllPacketsReleasesEveryPacketFromTheReservedMap) {
    CStreamResendPacketsManager manager(32);
    Keep(manager, 1, 10);
    manager.ReturnAllPackets(&core);
    EXPECT_TRUE(manager.IsEmpty());
    EXPECT_EQ(core.m_iFreed, 10);
    EXPECT_EQ(core.Pool().GetUsedCount(), 0);
}

}  // namespace
