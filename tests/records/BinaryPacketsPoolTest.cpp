#include "records/BinaryPacketsPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/MemoryLogger.h"

namespace {

TEST(BinaryPacketsPoolTest, TakesSlotsInOrderAndReusesTheLastReturnedFirst) {
    CBinaryPacketsPool pool(3);
    SBinaryPacketFields* a = pool.GetAvailable();
    SBinaryPacketFields* b = pool.GetAvailable();
    SBinaryPacketFields* c = pool.GetAvailable();
    ASSERT_TRUE(a && b && c);
    // Addresses can be compared because a new pool hands out its slots in ascending memory order.
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // The fourth take from three slots yields null rather than waiting, and raises the failed
    // count from 0 to 1.
    EXPECT_EQ(pool.GetAvailable(), nullptr);
    EXPECT_EQ(pool.GetFailedCount(), 1);
    EXPECT_EQ(pool.GetAvailableCount(), 0);
    pool.ReturnPacket(b);
    EXPECT_EQ(pool.GetAvailable(), b);
    // Four takes have succeeded by now, yet the peak is 3: it records the largest number in use at
    // one time, not the number of takes.
    EXPECT_EQ(pool.GetPeakCount(), 3);
    pool.ReturnPacket(a);
    pool.ReturnPacket(c);
    EXPECT_EQ(pool.GetAvailable(), c);  // last in, first out
    EXPECT_EQ(pool.GetAvailable(), a);
    EXPECT_EQ(pool.GetUsedCount(), 3);
}

TEST(BinaryPacketsPoolTest, PacketsBuildIntoTheirPoolRegionAndKnowTheirPool) {
    CBinaryPacketsPool pool(2);
    SBinaryPacketFields* first = pool.GetAvailable();
    SBinaryPacketFields* second = pool.GetAvailable();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->m_pPool, &pool);
    const uint8_t payload[10] = {1, 2, 3};
    ASSERT_TRUE(first->CreatePayloadPacket(payload, sizeof(payload)));
    ASSERT_TRUE(second->CreatePayloadPacket(payload, sizeof(payload)));
    // The packet must have been built in the memory it is attached to. Otherwise the distance
    // between the two buffers below would prove nothing about the pool's region.
    EXPECT_TRUE(first->m_mbMemory.IsAttached());
    // Neighbouring slots lie exactly one buffer size apart, so a packet that stays within
    // kPacketBufferSize cannot run into the next one. The cast makes both sides signed, as a
    // pointer difference is.
    EXPECT_EQ(second->m_pBuffer - first->m_pBuffer, static_cast<ptrdiff_t>(CBinaryPacketsPool::kPacketBufferSize));
}

// All or nothing refers to the minimum, not to the wanted count: with enough free packets for the
// minimum the call takes as many as it can up to the wanted count, otherwise it takes none.
TEST(BinaryPacketsPoolTest, GetMultipleAvailableTakesAllOrNothing) {
    struct Case {
        const char* name;
        int32_t minimum, wanted;
        // Both the returned count and the number of leading entries filled in the output array.
        int32_t expected;
        int32_t failedAfter;
    };
    // Two of six packets are held before each call, so four are free. For {2, 10} the call takes
    // those four and its fifth step finds none, which gives one failure. For {5, 10} it stops at
    // the minimum check and records no failure.
    const Case cases[] = {
        {"minimum above the free count", 5, 10, 0, 0},
        {"fewer free than wanted", 2, 10, 4, 1},  // the step that found none counts as a failure
        {"exactly the free count", 4, 4, 4, 0},
        {"fewer wanted than free", 1, 3, 3, 0},
        {"nothing wanted", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // A new pool for each case keeps the failed count from adding up across cases.
        CBinaryPacketsPool pool(6);
        SBinaryPacketFields* held[2] = {pool.GetAvailable(), pool.GetAvailable()};
        ASSERT_TRUE(held[0] && held[1]);
        // Ten entries, because the largest wanted count in the table is 10 and the array must have
        // room for that many.
        std::vector<SBinaryPacketFields*> out(10, nullptr);
        EXPECT_EQ(pool.GetMultipleAvailable(c.minimum, c.wanted, out.data()), c.expected) << c.name;
        EXPECT_EQ(pool.GetUsedCount(), 2 + c.expected) << c.name;
        EXPECT_EQ(pool.GetFailedCount(), c.failedAfter) << c.name;
        // A set drops duplicates, so its size shows that the group repeats no slot and includes
        // neither held one. With four taken it must reach 6.
        std::set<SBinaryPacketFields*> distinct(out.begin(), out.begin() + c.expected);
        distinct.insert(held[0]);
        distinct.insert(held[1]);
        EXPECT_EQ(distinct.size(), static_cast<size_t>(2 + c.expected)) << c.name;
    }
    SBinaryPacketFields* none[1];
    CBinaryPacketsPool pool(1);
    // A null output array gives 0 and must not use up the single slot; the next call proves that
    // by still getting it.
    EXPECT_EQ(pool.GetMultipleAvailable(1, 1, nullptr), 0);
    EXPECT_EQ(pool.GetMultipleAvailable(1, 1, none), 1);
}

TEST(BinaryPacketsPoolTest, ReturningAPacketTwiceFreesItOnceAndResetsItEachTime) {
    CBinaryPacketsPool pool(2);
    SBinaryPacketFields* p = pool.GetAvailable();
    ASSERT_NE(p, nullptr);
    // Serves as a non-null handler address, so that clearing the pointer can be seen.
    struct CHandler : IDataTransportHandler {
        bool HandleTransportData(const void*, int32_t, int32_t) override { return true; }
    } handler;
    // Sets each of these fields away from its value in a free packet, m_bInlinePayload to false
    // because it rests at true. A field that the reset missed would show up below.
    auto mark = [&] {
        p->m_ebpsPacketStatus = ebpsLock;
        p->m_bValid = true;
        p->m_bNotifyOnTransmit = true;
        p->m_bInlinePayload = false;
        p->m_iPayloadLength = 9;
        p->m_pSentHandler = &handler;
    };
    mark();
    pool.ReturnPacket(p);
    EXPECT_EQ(pool.GetUsedCount(), 0);
    // The slot is already free here. The second return has to clean these fields again without
    // linking the slot a second time, or two later takes would give out the same packet.
    mark();
    pool.ReturnPacket(p);
    EXPECT_EQ(pool.GetUsedCount(), 0);
    EXPECT_EQ(pool.GetAvailableCount(), 2);
    EXPECT_EQ(p->m_ebpsPacketStatus, ebpsAvail);
    EXPECT_FALSE(p->m_bValid);
    EXPECT_FALSE(p->m_bNotifyOnTransmit);
    EXPECT_TRUE(p->m_bInlinePayload);
    EXPECT_EQ(p->m_iPayloadLength, 0u);
    EXPECT_EQ(p->m_pSentHandler, nullptr);
    // The free list is intact: both slots can be taken once.
    SBinaryPacketFields* a = pool.GetAvailable();
    SBinaryPacketFields* b = pool.GetAvailable();
    EXPECT_TRUE(a && b && a != b);
    EXPECT_EQ(pool.GetAvailable(), nullptr);
}

// Returning a packet that belongs to no pool, or to another one, clears its status but leaves the
// counts of both pools as they were.
TEST(BinaryPacketsPoolTest, AForeignPacketIsResetButFreesNothing) {
    CBinaryPacketsPool pool(2);
    CBinaryPacketsPool other(2);
    SBinaryPacketFields* mine = pool.GetAvailable();
    SBinaryPacketFields* theirs = other.GetAvailable();
    SBinaryPacketFields standalone;
    standalone.m_ebpsPacketStatus = ebpsReserved;
    theirs->m_ebpsPacketStatus = ebpsLock;
    pool.ReturnPacket(&standalone);
    pool.ReturnPacket(theirs);
    // Null is accepted and changes nothing.
    pool.ReturnPacket(nullptr);
    EXPECT_EQ(standalone.m_ebpsPacketStatus, ebpsAvail);
    EXPECT_EQ(theirs->m_ebpsPacketStatus, ebpsAvail);
    EXPECT_EQ(pool.GetUsedCount(), 1);
    EXPECT_EQ(other.GetUsedCount(), 1);
    pool.ReturnPacket(mine);
    // The earlier return through the wrong pool left this packet in use, so its own pool still has
    // to take it back.
    other.ReturnPacket(theirs);
}

TEST(BinaryPacketsPoolTest, ReturnAllMarkedPacketsTakesBackEveryMarkedPacket) {
    CBinaryPacketsPool pool(5);
    const uint32_t statuses[] = {ebpsLock, ebpsSendOnce, ebpsReserved};
    // The result is used without a null check, which holds because three takes from five slots
    // cannot run out.
    for (uint32_t status : statuses) pool.GetAvailable()->m_ebpsPacketStatus = status;
    SBinaryPacketFields* unmarked = pool.GetAvailable();  // taken, still Avail: not reclaimed
    ASSERT_NE(unmarked, nullptr);
    EXPECT_EQ(pool.ReturnAllMarkedPackets(), 3);
    EXPECT_EQ(pool.GetUsedCount(), 1);
    EXPECT_EQ(pool.GetAvailableCount(), 4);
    // The first sweep set the statuses back to available, so a second one finds nothing, and the
    // unmarked packet is still out.
    EXPECT_EQ(pool.ReturnAllMarkedPackets(), 0);
    pool.ReturnPacket(unmarked);
    EXPECT_EQ(pool.GetAvailableCount(), 5);
}

// Each completion lowers the pending count. With 2 pending, the first returns false and the packet
// stays in use; the second returns true and the packet is back in the pool.
TEST(BinaryPacketsPoolTest, SendOncePacketComesBackWhenItsLastSendCompletes) {
    CBinaryPacketsPool pool(2);
    SBinaryPacketFields* p = pool.GetAvailable();
    ASSERT_NE(p, nullptr);
    p->m_ebpsPacketStatus = ebpsSendOnce;
    p->m_iPendingSends = 2;
    EXPECT_FALSE(p->HandleTransportData(p->m_pBuffer, 5, 0));
    EXPECT_EQ(pool.GetUsedCount(), 1);
    EXPECT_TRUE(p->HandleTransportData(p->m_pBuffer, 5, 0));
    EXPECT_EQ(pool.GetUsedCount(), 0);
    EXPECT_EQ(p->m_ebpsPacketStatus, ebpsAvail);
}

TEST(BinaryPacketsPoolTest, ANewCountIsHonouredOnlyWhenNoPacketIsInUse) {
    CBinaryPacketsPool pool(3);
    SBinaryPacketFields* p = pool.GetAvailable();
    p->m_ebpsPacketStatus = ebpsSendOnce;
    p->m_iPendingSends = 1;
    // The count of 5 is remembered, but the three slots stay, since replacing them would pull the
    // memory from under the packet in use.
    pool.SetConfiguredCount(5);
    EXPECT_EQ(pool.GetSlotCount(), 3);
    EXPECT_FALSE(pool.Create());  // a packet is in use
    // The last packet comes back from inside its own completion: the pool is not re-created there
    // (the packet is still running), only at the next take.
    EXPECT_TRUE(p->HandleTransportData(p->m_pBuffer, 1, 0));
    EXPECT_EQ(pool.GetSlotCount(), 3);
    EXPECT_EQ(pool.GetUsedCount(), 0);
    SBinaryPacketFields* q = pool.GetAvailable();
    ASSERT_NE(q, nullptr);
    // The take rebuilt the pool before handing out a slot: five slots, one taken, four left.
    EXPECT_EQ(pool.GetSlotCount(), 5);
    EXPECT_EQ(pool.GetAvailableCount(), 4);
    EXPECT_EQ(q->m_pPool, &pool);
    pool.ReturnPacket(q);
    pool.SetConfiguredCount(1);  // idle: at once
    EXPECT_EQ(pool.GetSlotCount(), 1);
    // A rebuild starts the counters afresh; before it the peak was at least 1 because of the
    // packet just returned.
    EXPECT_EQ(pool.GetPeakCount(), 0);
}

TEST(BinaryPacketsPoolTest, AnEmptyPoolGivesNothing) {
    CBinaryPacketsPool pool(0);
    EXPECT_EQ(pool.GetAvailable(), nullptr);
    SBinaryPacketFields* out[2];
    // A minimum of 0 is met even by an empty pool, so the call gets past that check and still
    // finds nothing to take.
    EXPECT_EQ(pool.GetMultipleAvailable(0, 2, out), 0);
    EXPECT_EQ(pool.GetAvailableCount(), 0);
    EXPECT_EQ(pool.ReturnAllMarkedPackets(), 0);
    char html[256];
    const int32_t n = pool.WriteHTMLStatus(html, sizeof(html));
    // The string is built from the returned length, so the test depends on that count and not on a
    // terminator.
    EXPECT_EQ(std::string(html, static_cast<size_t>(n)),
              "Used: 0; Available: 0<br/><table border='1'><tr><th>index</th><th>Type</th><th>Status</th>"
              "<th>Size</th><th>Device</th></tr></table><br/>");
    CMemoryLogger logger;
    pool.LogPackets(&logger);
    EXPECT_EQ(logger.Count(), 0u);
}

// The table is written in whole pieces: header, rows, end. A piece that does not fit is skipped,
// and later, shorter ones may still go in.
TEST(BinaryPacketsPoolTest, HtmlStatusShowsOneRowPerSlotWithinTheBuffer) {
    CBinaryPacketsPool pool(2);
    SBinaryPacketFields* p = pool.GetAvailable();
    p->m_ebpsPacketStatus = ebpsLock;
    p->m_bptPacketType = bptStreamData;
    p->m_iPacketLength = 123;
    p->DeviceID = 77;
    const std::string header =
        "Used: 1; Available: 1<br/><table border='1'><tr><th>index</th><th>Type</th><th>Status</th>"
        "<th>Size</th><th>Device</th></tr>";
    const std::string row0 = "<tr><td>0</td><td>44</td><td>Lock</td><td>123</td><td>77</td></tr>";
    const std::string row1 = "<tr><td>1</td><td>0</td><td>Avail</td><td>0</td><td>0</td></tr>";
    const std::string end = "</table><br/>";
    char html[1024];
    struct Case {
        const char* name;
        size_t size;
        std::string expected;
    };
    // A piece needs one byte more than its text, so a size equal to the full text loses the end.
    // With 123 bytes, the header's own length, the header is skipped, row 0 takes 66 and leaves
    // 57, row 1 needs 63 and is skipped, and the 13 characters of the end fit.
    const Case cases[] = {
        {"everything", sizeof(html), header + row0 + row1 + end},
        {"no room for the end", header.size() + row0.size() + row1.size() + end.size(), header + row0 + row1},
        {"second row does not fit", header.size() + row0.size() + row1.size(), header + row0 + end},
        {"header does not fit: rows from the start", header.size(), row0 + end},
        {"ten bytes", 10, ""},
    };
    for (const Case& c : cases) {
        const int32_t n = pool.WriteHTMLStatus(html, static_cast<int32_t>(c.size));
        EXPECT_EQ(std::string(html, static_cast<size_t>(n)), c.expected) << c.name;
    }
    EXPECT_EQ(pool.WriteHTMLStatus(nullptr, 100), 0);
    pool.ReturnPacket(p);
}

TEST(BinaryPacketsPoolTest, LogPacketsSendsOneRecordPerSlotAtLevelTwo) {
    CBinaryPacketsPool pool(3);
    SBinaryPacketFields* p = pool.GetAvailable();
    p->m_ebpsPacketStatus = ebpsSendReserved;
    p->m_bptPacketType = bptStreamAck;
    CMemoryLogger logger(kLogLevelNormal);
    pool.LogPackets(&logger);
    const auto entries = logger.Entries();
    // One record per slot, free slots included, though just one packet is in use.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].Level, kLogLevelNormal);
    EXPECT_EQ(entries[0].Text, u"Pool Packet");
    EXPECT_EQ(CMemoryLogger::Parameter(entries[0], u"Index"), u"0");
    EXPECT_EQ(CMemoryLogger::Parameter(entries[0], u"Type"), u"45");
    EXPECT_EQ(CMemoryLogger::Parameter(entries[0], u"Status"), u"Send Res.");
    EXPECT_EQ(CMemoryLogger::Parameter(entries[2], u"Index"), u"2");
    EXPECT_EQ(CMemoryLogger::Parameter(entries[2], u"Status"), u"Avail");
    // A logger limited to failures takes none of these records, as they are sent at the normal
    // level.
    CMemoryLogger quiet(kLogLevelFailure);
    pool.LogPackets(&quiet);
    EXPECT_EQ(quiet.Count(), 0u);
    pool.LogPackets(nullptr);
    pool.ReturnPacket(p);
}

// Threads take packets singly and in groups and give them back directly or through a Send Once
// completion. No packet is ever held by two threads at once, and all come back.
TEST(BinaryPacketsPoolStressTest, ConcurrentTakesAndReturnsKeepEveryPacketUnique) {
    // Four threads hold at most 8 packets each, so at most 32 of the 64 are out together.
    CBinaryPacketsPool pool(64);
    std::mutex heldMutex;
    std::set<SBinaryPacketFields*> held;
    std::atomic<bool> duplicate{false};
    auto hold = [&](SBinaryPacketFields* p) {
        std::lock_guard<std::mutex> lock(heldMutex);
        // The insert fails when another thread still holds the same packet, which means the pool
        // gave it out twice.
        if (!held.insert(p).second) duplicate = true;
    };
    auto unhold = [&](SBinaryPacketFields* p) {
        std::lock_guard<std::mutex> lock(heldMutex);
        held.erase(p);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            SBinaryPacketFields* group[8];
            for (int i = 0; i < 20000; ++i) {
                // Adding the thread number shifts the pattern, so group takes run against single
                // takes: at i = 0 threads 0 and 3 take groups while 1 and 2 take one packet.
                if ((i + t) % 3 == 0) {
                    const int32_t n = pool.GetMultipleAvailable(2, 8, group);
                    for (int32_t k = 0; k < n; ++k) hold(group[k]);
                    for (int32_t k = 0; k < n; ++k) {
                        // The packet leaves the set before it goes back to the pool. In the other
                        // order another thread could take it first and be reported as a duplicate.
                        unhold(group[k]);
                        pool.ReturnPacket(group[k]);
                    }
                } else if (SBinaryPacketFields* p = pool.GetAvailable()) {
                    hold(p);
                    unhold(p);
                    if (i % 2 == 0) {
                        pool.ReturnPacket(p);
                    } else {
                        // Status and pending count must be in place before the completion, which
                        // then frees the packet. From that call on it may belong to another
                        // thread.
                        p->m_ebpsPacketStatus = ebpsSendOnce;
                        p->m_iPendingSends = 1;
                        p->HandleTransportData(nullptr, 0, 0);
                    }
                }
                // The value is dropped; the call is there to read the count while other threads
                // change it.
                if (i % 1000 == 0) pool.GetAvailableCount();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(duplicate);
    EXPECT_EQ(pool.GetUsedCount(), 0);
    EXPECT_EQ(pool.GetAvailableCount(), 64);
    EXPECT_LE(pool.GetPeakCount(), 64);
    char html[512];
    EXPECT_GT(pool.WriteHTMLStatus(html, sizeof(html)), 0);
}

// While two holders give their packets back one by one, a third thread takes back every marked packet
// at once, as the relay core does when it stops. Each packet comes back once, reset, and the counts end
// exact, whichever side freed it.
TEST(BinaryPacketsPoolStressTest, TakingBackAllMarkedPacketsWhileHoldersReturnThemFreesEachOnce) {
    constexpr int32_t kCount = 32;
    CBinaryPacketsPool pool(kCount);
    for (int round = 0; round < 200; ++round) {
        SBinaryPacketFields* packets[kCount];
        ASSERT_EQ(pool.GetMultipleAvailable(kCount, kCount, packets), kCount);
        for (SBinaryPacketFields* p : packets) {
            // The sweep takes back marked packets, so they need a status again in each round,
            // because the return at the end of the previous one cleared it.
            p->m_ebpsPacketStatus = ebpsLock;
            p->m_bValid = true;
            p->m_iPayloadLength = 7;
        }
        std::atomic<int32_t> takenBack{0};
        std::thread first([&] {
            for (int32_t i = 0; i < kCount / 2; ++i) pool.ReturnPacket(packets[i]);
        });
        std::thread second([&] {
            for (int32_t i = kCount / 2; i < kCount; ++i) pool.ReturnPacket(packets[i]);
        });
        std::thread relayCore([&] { takenBack += pool.ReturnAllMarkedPackets(); });
        first.join();
        second.join();
        relayCore.join();
        // How many the sweep gets depends on timing, anywhere from 0 to 32, so just the upper
        // bound can be checked.
        ASSERT_LE(takenBack.load(), kCount);
        ASSERT_EQ(pool.GetUsedCount(), 0);
        ASSERT_EQ(pool.GetAvailableCount(), kCount);
        // All three threads are joined, so the plain fields can be read here without a lock.
        for (SBinaryPacketFields* p : packets) {
            ASSERT_EQ(p->m_ebpsPacketStatus.load(), static_cast<uint32_t>(ebpsAvail));
            ASSERT_FALSE(p->m_bValid);
            ASSERT_EQ(p->m_iPayloadLength, 0u);
        }
        // Every slot is on the free list exactly once: all can be taken again, and no more.
        ASSERT_EQ(pool.GetMultipleAvailable(kCount, kCount, packets), kCount);
        const std::set<SBinaryPacketFields*> unique(std::begin(packets), std::end(packets));
        ASSERT_EQ(unique.size(), static_cast<size_t>(kCount));
        // This deliberate miss adds one failure per round, which makes the 200 expected after the
        // loop.
        ASSERT_EQ(pool.GetAvailable(), nullptr);
        for (SBinaryPacketFields* p : packets) pool.ReturnPacket(p);
    }
    EXPECT_EQ(pool.GetFailedCount(), 200);
    EXPECT_EQ(pool.GetPeakCount(), kCount);
}

}  // namespace
