/*
 * Drives a CMediaStream with fakes for the relay core, the connections and the scheduler, and
 * checks how it orders, keeps, requests and resends packets. Packets enter through the core's
 * Feed; the core records what the stream delivers and which pool packets stay reserved. A gap in
 * the indexes queues a task with the scheduler, and nothing is requested until a test runs the
 * tasks, so a test decides what happens in between. Most tests then compare delivered indexes,
 * kept packets and connection references. Later tests cover targets, decoder headers and fragment
 * assembly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "media/MediaStream.h"
#include "records/BinaryPacketFields.h"
#include "tests/media/doubles/FakeMediaConnection.h"
#include "tests/media/doubles/FakeMediaRelayCore.h"
#include "tests/media/doubles/ManualScheduler.h"
#include "tests/support/MemoryLogger.h"

namespace {

using Indexes = std::vector<uint32_t>;

class MediaStreamTest : public ::testing::Test {
  protected:
    void SetUp() override { core.m_pScheduler = &scheduler; }
    void TearDown() override {
        // The stream is released first, which also aborts its queued requests, and the scheduler
        // then drops whatever is left. Only after both can the checks below demand that no
        // connection reference and no reserved pool packet remains.
        if (stream) stream->ReleaseResources();
        stream = nullptr;
        scheduler.AbortAll();
        // Every reference a queued request took is given back.
        EXPECT_EQ(connection.m_iRefs, 0);
        EXPECT_EQ(core.ReservedCount(), 0u);
    }

    // Builds a stream ready for packets. The rate goes to the core first because
    // UpdatePacketsManager sizes the store from it; likewise a test that needs a codec sets it on
    // the core before this call, since LookupCodecs runs here. The key stands for device 7, media
    // type 1, channel 0, as the resend request shows. A second call replaces the stream.
    void MakeStream(int32_t packetRate = 10) {
        core.m_iPacketRate = packetRate;
        stream = MakeSticky<CMediaStream>();
        stream->SetOwner(&core);
        stream->SetLogger(&logger);
        stream->SetScheduler(&scheduler);
        stream->SetKey({7, 1, 0});
        stream->LookupCodecs();
        stream->UpdatePacketsManager();
    }
    // Returns true when the stream keeps the packet. False does not mean that it was lost: without
    // a store it is delivered and still gives false. The default flags 0x03 combine 0x01, the
    // start of a frame, with 0x02, its end, so each packet is a whole frame.
    bool Feed(uint32_t index, uint64_t time, uint32_t flags = 0x03, const std::string& payload = "x") {
        return core.Feed(*stream, index, time, flags, payload, &connection);
    }

    FakeMediaRelayCore core;
    FakeMediaConnection connection;
    ManualScheduler scheduler;
    CMemoryLogger logger;
    // Declared after the fakes it points to, so it is destroyed before them.
    CStickyPtr<CMediaStream> stream;
};

// The capacity is three times the rate, held between 32 and 500: 10 gives 30 and is raised to 32,
// 11 gives 33, 167 gives 501 and is cut to 500. A rate of zero or below means no store at all.
TEST_F(MediaStreamTest, StoreHoldsThreeSecondsOfPacketsBetween32And500) {
    struct Case {
        int32_t rate;
        uint32_t capacity;
    };
    // 1000 and 2,000,000 packets/s overflow a 32-bit product; they get the largest store.
    const Case cases[] = {{0, 0},     {-5, 0},    {1, 32},     {10, 32},        {11, 33},
                          {100, 300}, {167, 500}, {1000, 500}, {2'000'000, 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        MakeStream(c.rate);
        EXPECT_EQ(stream->GetStoreCapacity(), c.capacity);
        // TearDown releases just the last stream, so each case releases its own before the next
        // MakeStream replaces it.
        stream->ReleaseResources();
    }
}

TEST_F(MediaStreamTest, StoreIsReplacedOnlyWhenTheWantedCapacityLeavesHalfToTwiceTheCurrent) {
    MakeStream(100);          // 300
    core.m_iPacketRate = 60;  // 180: kept
    stream->UpdatePacketsManager();
    EXPECT_EQ(stream->GetStoreCapacity(), 300u);
    core.m_iPacketRate = 40;  // 120 < 150: replaced
    stream->UpdatePacketsManager();
    EXPECT_EQ(stream->GetStoreCapacity(), 120u);
    // Without a rate the store is removed, not shrunk to the minimum of 32.
    core.m_iPacketRate = 0;
    stream->UpdatePacketsManager();
    EXPECT_EQ(stream->GetStoreCapacity(), 0u);
}

TEST_F(MediaStreamTest, FirstPacketIsInOrderWhateverItsIndexAndTheNextIsDeliveredAtOnce) {
    MakeStream();
    EXPECT_TRUE(Feed(5000, 100));
    EXPECT_TRUE(Feed(5001, 110));
    EXPECT_EQ(core.DeliveredIndexes(), (Indexes{5000, 5001}));
    bool valid = false;
    EXPECT_EQ(stream->GetLastDeliveredIndex(&valid), 5001u);
    EXPECT_TRUE(valid);
    // No index is missing, so no request task was queued.
    EXPECT_EQ(scheduler.m_iScheduled, 0);
}

// Index 12 arrives while 11 is missing, so it is held back and a task is queued instead of a
// request being sent at once. The delay gives a packet that is merely late the time to arrive.
TEST_F(MediaStreamTest, GapIsAskedForAfter100MsAndFilledInOrder) {
    MakeStream();
    EXPECT_TRUE(Feed(10, 100));
    EXPECT_TRUE(Feed(12, 120));
    EXPECT_EQ(core.DeliveredIndexes(), (Indexes{10}));
    ASSERT_EQ(scheduler.Entries().size(), 1u);
    EXPECT_EQ(scheduler.Entries()[0].llDelayUs, 100'000);
    EXPECT_EQ(scheduler.Entries()[0].Name, "request missing packets");
    // The task carries the first missing index, and it holds a reference on the connection until
    // it has run or been aborted.
    EXPECT_EQ(scheduler.Entries()[0].Context2, 11u);
    EXPECT_EQ(connection.m_iRefs, 1);

    EXPECT_TRUE(Feed(11, 110));
    EXPECT_EQ(core.DeliveredIndexes(), (Indexes{10, 11, 12}));
    scheduler.RunAll();  // 11 is kept now: nothing to ask for
    EXPECT_TRUE(connection.m_sent.empty());
    EXPECT_EQ(connection.m_iRefs, 0);
    EXPECT_EQ(stream->GetPendingRequestCount(), 0);
}

// The rate of 30 gives a store of 90, so index 61 still fits next to index 0 and the gap of 60
// indexes, 1 to 60, stays open until the task runs.
TEST_F(MediaStreamTest, RequestTaskSendsAResendRequestForTheStillMissingIndexes) {
    MakeStream(30);  // 90 packets
    EXPECT_TRUE(Feed(0, 100));
    EXPECT_TRUE(Feed(61, 200));
    scheduler.RunAll();
    ASSERT_EQ(connection.m_sent.size(), 1u);
    const auto& request = connection.m_sent[0];
    EXPECT_EQ(request.Type, static_cast<uint32_t>(bptResendRequest));
    EXPECT_EQ(request.DeviceID, 7u);
    EXPECT_EQ(request.MediaType, 1u);
    EXPECT_EQ(request.Channel, 0u);
    EXPECT_EQ(request.Index, 1u);
    EXPECT_EQ(request.Count, 60u);
    const auto many = logger.Find(u"Missing many packets");
    EXPECT_EQ(many.Level, kLogLevelDetail);
    EXPECT_EQ(CMemoryLogger::Parameter(many, u"Count"), u"60");
    // The request packet went back to the pool when its send completed.
    EXPECT_EQ(core.Pool().GetUsedCount(), static_cast<int32_t>(core.ReservedCount()));
}

TEST_F(MediaStreamTest, RequestPacketNotTakenByTheConnectionGoesBackToThePool) {
    MakeStream();
    EXPECT_TRUE(Feed(0, 100));
    EXPECT_TRUE(Feed(5, 150));
    // The fake connection now refuses to take packets. The request was allocated before the send,
    // so the stream has to give it back itself; otherwise the used count would exceed the reserved
    // count.
    connection.m_iAcceptSends = 0;
    scheduler.RunAll();
    EXPECT_EQ(connection.m_iSendCalls, 1);
    EXPECT_EQ(core.Pool().GetUsedCount(), static_cast<int32_t>(core.ReservedCount()));
}

// Two ways for a task to end without a send: the connection has closed by the time it runs, or the
// core has no packet for the request. Both must still give back the connection reference.
TEST_F(MediaStreamTest, NoRequestIsSentOnAClosedConnectionOrWithoutAPacket) {
    MakeStream();
    EXPECT_TRUE(Feed(0, 100));
    EXPECT_TRUE(Feed(5, 150));
    connection.m_bOpen = false;
    scheduler.RunAll();
    connection.m_bOpen = true;
    // Opens a second gap, 6 to 8, and thereby queues a new task, as the first one has already run.
    EXPECT_TRUE(Feed(9, 190));
    core.m_bRefuseAllocation = true;
    scheduler.RunAll();
    EXPECT_TRUE(connection.m_sent.empty());
    EXPECT_EQ(connection.m_iRefs, 0);
}

// A device that uses a stream transport over one channel delivers in order, so a packet missing
// there will not turn up by asking. Datagrams can be lost, and several channels can overtake each
// other.
TEST_F(MediaStreamTest, GapsAreAskedForOnlyFromDatagramSourcesOrDevicesWithSeveralChannels) {
    struct Case {
        bool plainDatagrams;
        int32_t channels;
        bool asked;
    };
    const Case cases[] = {{true, 1, true}, {false, 1, false}, {false, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        connection.m_bPlainDatagrams = c.plainDatagrams;
        core.m_iDeviceChannels = c.channels;
        MakeStream();
        Feed(0, 100);
        Feed(3, 130);
        EXPECT_EQ(scheduler.Entries().size(), c.asked ? 1u : 0u);
        stream->ReleaseResources();  // aborts the queued request
        EXPECT_EQ(connection.m_iRefs, 0);
    }
}

// The loop feeds 99 packets and opens 99 gaps. They fit in the store of 300 and span less than 2
// ms, so neither capacity nor age closes a gap; the limit on pending requests alone holds the
// number down.
TEST_F(MediaStreamTest, PendingRequestsPerStreamAreBounded) {
    MakeStream(100);
    Feed(0, 0);
    // Every other index: each packet opens a new gap.
    for (uint32_t i = 2; i < 200; i += 2) Feed(i, i * 10);
    EXPECT_EQ(stream->GetPendingRequestCount(), CMediaStream::kMaxPendingRequests);
    EXPECT_EQ(scheduler.Entries().size(), static_cast<size_t>(CMediaStream::kMaxPendingRequests));
    // Running the tasks frees all the slots along with their connection references.
    scheduler.RunAll();
    EXPECT_EQ(stream->GetPendingRequestCount(), 0);
    EXPECT_EQ(connection.m_iRefs, 0);
}

TEST_F(MediaStreamTest, PacketTooFarBehindTheNewestKeptIsRefused) {
    MakeStream();  // N = 32
    EXPECT_TRUE(Feed(100, 1000));
    EXPECT_TRUE(Feed(140, 1400));
    // With a store of 32, index 108 is 140 - 108 = 32 behind the newest and is refused, while 109
    // is 31 behind and is taken. The two packets kept at the end are 109 and 140.
    EXPECT_FALSE(Feed(108, 1080));
    EXPECT_TRUE(Feed(109, 1090));
    EXPECT_EQ(stream->GetKeptPacketCount(), 2u);
}

TEST_F(MediaStreamTest, RefusedPacketLeavesTheStreamStateAsItWas) {
    MakeStream();  // N = 32
    for (uint32_t i = 0; i <= 100; ++i) ASSERT_TRUE(Feed(i, 1000 + i * 10));
    stream->SetDecodableStartSeen(true);
    // Closes the second in which the 101 packets were counted, so that the next count could only
    // come from refused packets.
    stream->NextSecond();
    const uint32_t kept = stream->GetKeptPacketCount();

    // Too far behind (100 - 60 >= 32), and earlier than the last time: refused, nothing recorded.
    EXPECT_FALSE(Feed(60, 1600));
    bool got = false;
    EXPECT_EQ(stream->GetReferenceSequence(&got), 100u);
    EXPECT_TRUE(stream->IsDecodableStartSeen());
    stream->NextSecond();
    EXPECT_EQ(stream->GetFrameStartsPreviousSecond(), 0u);  // the refused packet is not counted
    // A lower index with a time after the refused one's is no restart: refused as well.
    EXPECT_FALSE(Feed(55, 1700));
    EXPECT_EQ(stream->GetKeptPacketCount(), kept);
    // The next packet in sequence keeps the decodable start and is delivered at once.
    core.m_delivered.clear();
    EXPECT_TRUE(Feed(101, 2010));
    EXPECT_TRUE(stream->IsDecodableStartSeen());
    EXPECT_EQ(core.DeliveredIndexes(), (Indexes{101}));
    EXPECT_EQ(stream->GetReferenceSequence(&got), 101u);
}

// Both fake connections report each call made on them, and the callback checks whether the calling
// thread holds the stream's lock at that moment. Queuing, requesting and resending are all
// exercised, as is a viewer that cannot send.
TEST_F(MediaStreamTest, StreamCallsNoConnectionWhileHoldingItsLock) {
    MakeStream();
    int underLock = 0, calls = 0;
    auto check = [&] {
        ++calls;
        if (stream->IsLockHeldByCurrentThread()) ++underLock;
    };
    FakeMediaConnection viewer;
    connection.m_onCall = check;
    viewer.m_onCall = check;
    EXPECT_TRUE(Feed(0, 0));
    EXPECT_TRUE(Feed(3, 30));  // a gap: a request is queued
    scheduler.RunAll();
    ASSERT_EQ(connection.m_sent.size(), 1u);
    EXPECT_EQ(connection.m_sent[0].Type, static_cast<uint32_t>(bptResendRequest));
    EXPECT_EQ(stream->ResendRequestedPackets(0, 1, &viewer), 1u);
    ASSERT_EQ(viewer.m_sent.size(), 1u);
    viewer.m_bCanSend = false;
    EXPECT_EQ(stream->ResendRequestedPackets(0, 1, &viewer), 0u);
    EXPECT_GE(calls, 4);
    EXPECT_EQ(underLock, 0);
    // The callback refers to local variables, while TearDown may still use this connection after
    // they are gone.
    connection.m_onCall = nullptr;
}

TEST_F(MediaStreamTest, ResentPacketDroppedBeforeItsSendIsRefusedGoesBackToThePool) {
    MakeStream();
    for (uint32_t i = 0; i < 3; ++i) Feed(i, i * 10);
    FakeMediaConnection viewer;
    // Between the lock and the send, the stream lets packet 1 go (its owner reclaims it): the
    // prepared send holds it until the connection refuses it, and then it returns to the pool.
    viewer.m_sendGate = [&] {
        // Three packets are kept only until the release, so a further call of the gate would not
        // release again. Returning false refuses the send.
        if (stream->GetKeptPacketCount() == 3) stream->ReleaseResources();
        return false;
    };
    EXPECT_EQ(stream->ResendRequestedPackets(1, 1, &viewer), 0u);
    EXPECT_EQ(core.ReservedCount(), 0u);
    // Zero used packets means that the reference held by the refused send was dropped too, not
    // just those of the stream.
    EXPECT_EQ(core.Pool().GetUsedCount(), 0);
}

// One packet goes through a stream without a store and one through a stream with a store; the
// handler records the lock state for each. The return values differ, false without a store and
// true with one, but the lock is held in both.
TEST_F(MediaStreamTest, DeliveryWithoutAStoreRunsWithTheStreamLockHeld) {
    MakeStream(0);
    std::vector<bool> held;
    core.m_onDistribute = [&](CMediaStream* pStream, const SMediaPacketInfo&) {
        held.push_back(pStream->IsLockHeldByCurrentThread());
    };
    EXPECT_FALSE(Feed(1, 10));
    MakeStream(10);
    EXPECT_TRUE(Feed(1, 10));
    EXPECT_EQ(held, (std::vector<bool>{true, true}));
    core.m_onDistribute = nullptr;
}

// The receive path holds the device connection's conversation lock while it hands packets to the
// stream; the request task sends on that connection. Each round the receive thread waits, holding the
// conversation lock, until the request task is inside its send, and then hands the stream one more
// packet: neither may wait for the other. (The send gives up after 5 s instead of hanging, and counts
// it; every wait is bounded.)
TEST_F(MediaStreamTest, RequestTaskAndReceivePathNeverWaitForEachOther) {
    MakeStream();
    CMutualExclusion conversation;
    std::atomic<int> timeouts{0};
    std::atomic<bool> inSend{false};
    // Stands for a send that needs the conversation lock. The flag is raised before the wait, so
    // the receiving thread can see that the task has got this far, and lowered once the lock is
    // taken or the 5 s are over.
    connection.m_sendGate = [&] {
        inSend = true;
        CMutualExclusionLock lock(conversation, 5000);
        inSend = false;
        if (!lock.IsLocked()) {
            ++timeouts;
            return false;
        }
        return true;
    };
    std::atomic<bool> done{false};
    std::thread management([&] {
        while (!done.load()) {
            scheduler.RunAll();
            std::this_thread::yield();
        }
        // Runs what was queued between the last pass of the loop and the moment the flag was seen.
        scheduler.RunAll();
    });
    ASSERT_TRUE(Feed(0, 0));
    uint32_t base = 0;
    int rounds = 0;
    for (; rounds < 20 && timeouts.load() == 0; ++rounds, base += 4) {
        // The send of the round before has got through (bounded as below).
        for (int wait = 0; wait < 10'000 && inSend.load(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Held to the end of the round, so the send cannot get through before both packets of the
        // round have been fed.
        CMutualExclusionLock lock(conversation);
        Feed(base + 2, (base + 2) * 10ull);  // base + 1 is missing: a request is queued
        // Until the request task is in a send, waiting for this lock (at most about 10 s).
        for (int wait = 0; wait < 10'000 && !inSend.load(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // No send began in time. Leaving early makes the number of rounds fall short of 20, and
        // the test fails below instead of hanging.
        if (!inSend.load()) break;
        // If the request task held the stream's lock during its send, this call would wait for the
        // task while the task waits for the conversation lock, and the send would time out. The
        // index also leaves base + 3 missing, which opens another gap.
        Feed(base + 4, (base + 4) * 10ull);  // the receive path takes the stream lock meanwhile
    }
    done = true;
    management.join();
    EXPECT_EQ(rounds, 20);
    EXPECT_EQ(timeouts.load(), 0);
    EXPECT_GE(connection.m_iSendCalls, 20);
    connection.m_sendGate = nullptr;
}

// A lower index with a later time means that the device has started counting anew. The packet kept
// behind the gap is delivered without waiting for index 12, and the store is emptied and sized
// again from the current rate: 200 * 3 = 600, cut to 500.
TEST_F(MediaStreamTest, RestartedNumberingFlushesTheKeptPacketsAndResizesTheStore) {
    MakeStream();
    Feed(10, 100);
    Feed(11, 110);
    Feed(13, 130);  // kept behind a gap
    core.m_iPacketRate = 200;
    EXPECT_TRUE(Feed(2, 200));  // lower index, later time
    EXPECT_EQ(core.DeliveredIndexes(), (Indexes{10, 11, 13}));
    EXPECT_EQ(stream->GetStoreCapacity(), 500u);
    EXPECT_EQ(stream->GetKeptPacketCount(), 1u);
    bool valid = true;
    stream->GetLastDeliveredIndex(&valid);
    // After a restart only index 0 counts as in order, unlike on a fresh stream, where any first
    // index does. Index 2 is therefore kept but not delivered.
    EXPECT_FALSE(valid);  // 2 is out of order after a restart
    // Index 0 with a later time restarts again: 2 is handed on as it is, and 0 is in order.
    EXPECT_TRUE(Feed(0, 210));
    EXPECT_EQ(core.DeliveredIndexes(), (Indexes{10, 11, 13, 2, 0}));
    EXPECT_EQ(stream->GetLastDeliveredIndex(&valid), 0u);
    EXPECT_TRUE(valid);
}

// The time moves on by 3,001,000 us between 3 and 4, which is past the maximum age. Index 2 is
// then given up, and 3 and 4 go out. The log names age as the only reason; the length of the queue
// and the number of packets are not to blame.
TEST_F(MediaStreamTest, GapOlderThanTheMaximumAgeIsGivenUpAndWhatFollowsIsDelivered) {
    MakeStream();
    Feed(1, 0);
    Feed(3, 1000);
    Feed(4, 3'002'000);
    EXPECT_EQ(core.DeliveredIndexes(), (Indexes{1, 3, 4}));
    const auto skip = logger.Find(u"Skipping media stream packets");
    ASSERT_EQ(skip.Level, kLogLevelDetail);
    EXPECT_EQ(CMemoryLogger::Parameter(skip, u"Last"), u"1");
    EXPECT_EQ(CMemoryLogger::Parameter(skip, u"Current"), u"3");
    EXPECT_EQ(CMemoryLogger::Parameter(skip, u"Long-delay"), u"True");
    EXPECT_EQ(CMemoryLogger::Parameter(skip, u"Long-queue"), u"False");
    EXPECT_EQ(CMemoryLogger::Parameter(skip, u"Many-packets"), u"False");
    EXPECT_EQ(CMemoryLogger::Parameter(skip, u"Max-Packets"), u"32");
    EXPECT_EQ(core.m_qwSkipped, 1u);  // index 2
    EXPECT_EQ(core.m_iLongDelay, 1);
}

// All packets after the first have the same time, so no gap ever grows old. Only the limit of 32
// can force the stream to give gaps up.
TEST_F(MediaStreamTest, StoreNeverHoldsMoreThanItsCapacityWhateverTheDeviceSends) {
    MakeStream();
    Feed(0, 0);
    for (uint32_t i = 2; i < 400; i += 2) Feed(i, 1000);  // a gap before every packet
    EXPECT_LE(stream->GetKeptPacketCount(), 32u);
    EXPECT_GT(core.m_iGapsGivenUp, 0);
    // Every index that arrived was handed on, in order.
    const Indexes delivered = core.DeliveredIndexes();
    EXPECT_TRUE(std::is_sorted(delivered.begin(), delivered.end()));
}

// Index 3 waits behind the missing 2 when it arrives again. The older copy is freed exactly once,
// and the count stays at two: 1 and 3.
TEST_F(MediaStreamTest, DuplicateIndexReplacesTheKeptPacket) {
    MakeStream();
    Feed(1, 10);
    Feed(3, 30);
    EXPECT_TRUE(Feed(3, 31));
    EXPECT_TRUE(logger.Contains(u"Overwrite existing packet"));
    EXPECT_EQ(core.m_iFreed, 1);
    EXPECT_EQ(stream->GetKeptPacketCount(), 2u);
}

// The core refuses to store, so a packet can be delivered only at the moment it arrives. Index 1
// is in order and goes out; 3 would have to wait for 2, cannot be held, and is not delivered at
// all.
TEST_F(MediaStreamTest, PacketTheCoreDoesNotKeepIsDeliveredButNotHeld) {
    MakeStream();
    core.m_bRefuseStore = true;
    EXPECT_FALSE(Feed(1, 10));
    EXPECT_FALSE(Feed(3, 30));
    EXPECT_EQ(core.DeliveredIndexes(), (Indexes{1}));
    EXPECT_EQ(stream->GetKeptPacketCount(), 0u);
}

// With no store there is nowhere to wait for a missing index: 9 is delivered right after 1, and no
// order is enforced.
TEST_F(MediaStreamTest, WithoutAStorePacketsGoStraightToTheDistribution) {
    MakeStream(0);
    EXPECT_FALSE(Feed(1, 10));
    EXPECT_FALSE(Feed(9, 90));
    EXPECT_FALSE(core.Feed(*stream, 10, 100, 3, "x", nullptr));  // no source: nothing handed on
    EXPECT_EQ(core.DeliveredIndexes(), (Indexes{1, 9}));
}

TEST_F(MediaStreamTest, StreamWithoutOwnerOrAfterReleaseKeepsNothing) {
    MakeStream();
    stream->ReleaseResources();
    EXPECT_FALSE(Feed(1, 10));
    EXPECT_TRUE(core.m_delivered.empty());
    EXPECT_EQ(stream->ResendRequestedPackets(1, 1, &connection), 0u);
}

TEST_F(MediaStreamTest, ReleasingTheStreamFromInsideItsOwnDeliveryIsSafe) {
    MakeStream();
    Feed(0, 0);
    Feed(2, 20);
    Feed(3, 30);
    core.m_onDistribute = [](CMediaStream* pStream, const SMediaPacketInfo& info) {
        // Index 1 closes the gap and sets off the delivery of 1, 2 and 3 in one run. The release
        // happens in the middle of that run, which must stop there, so 3 is no longer delivered.
        if (info.m_dwIndex == 2) pStream->ReleaseResources();
    };
    EXPECT_FALSE(Feed(1, 10));  // released during its own delivery: not kept
    EXPECT_EQ(core.DeliveredIndexes(), (Indexes{0, 1, 2}));
    EXPECT_EQ(stream->GetKeptPacketCount(), 0u);
    core.m_onDistribute = nullptr;
}

TEST_F(MediaStreamTest, ReclaimedPacketIsDeliveredFirstWhenNotDeliveredYet) {
    MakeStream();
    Feed(0, 0);
    Feed(2, 20);
    Feed(3, 30);
    SBinaryPacketFields* pPacket = core.Reserved(2);
    ASSERT_NE(pPacket, nullptr);
    // Taking 2 out removes the chance to deliver it later, so it goes out at once although 1 is
    // missing, and 3 follows it. Packets 0 and 3 stay kept.
    stream->RemovePacketFromMap(2);
    EXPECT_EQ(core.DeliveredIndexes(), (Indexes{0, 2, 3}));
    EXPECT_EQ(stream->GetKeptPacketCount(), 2u);
    SMediaPacketInfo info;
    pPacket->GetMediaPacketInfo(info);
    // Removal from the stream's map leaves the packet reserved in the core. The caller has to free
    // it, or the check in TearDown would find it.
    core.FreeDeviceMediaPacketFromReservedMap(info);
}

TEST_F(MediaStreamTest, KeptPacketsAreResentOnRequest) {
    MakeStream();
    for (uint32_t i = 0; i < 5; ++i) Feed(i, i * 10);
    FakeMediaConnection viewer;
    EXPECT_EQ(stream->ResendRequestedPackets(1, 3, &viewer), 3u);
    ASSERT_EQ(viewer.m_sent.size(), 3u);
    EXPECT_EQ(viewer.m_sent[0].Index, 1u);
    uint32_t kept = 0, resent = 0, failed = 0;
    // The last argument asks for a reset: the counters are handed out and then cleared, so the
    // second call reads zeros.
    stream->GetRouteStatistics(&kept, &resent, &failed, true);
    EXPECT_EQ(kept, 5u);
    EXPECT_EQ(resent, 3u);
    stream->GetRouteStatistics(&kept, &resent, &failed, false);
    EXPECT_EQ(kept + resent + failed, 0u);
}

// A target is a kind and an id; kind 0 is a recorder, 1 a monitor and 2 a guest. The capacity
// stays at 300 throughout, and the limit says how much of it is used. One monitor among any number
// of others is enough for the full limit, and so is having no target at all.
TEST_F(MediaStreamTest, StoreKeepsItsWholeCapacityOnlyWhileAMonitorMayAskForKeptPackets) {
    struct Case {
        const char* name;
        int32_t rate;
        std::vector<SMediaStreamTarget> targets;
        uint32_t limit;
    };
    const Case cases[] = {
        {"no target", 100, {}, 300},
        {"guest", 100, {{2, 1}}, 32},
        {"recorder", 100, {{0, 1}}, 32},
        {"guests and recorder", 100, {{2, 1}, {2, 2}, {0, 3}}, 32},
        {"monitor", 100, {{1, 1}}, 300},
        {"monitor among guests", 100, {{2, 1}, {1, 9}, {2, 2}, {0, 3}}, 300},
        {"guest, smallest capacity", 1, {{2, 1}}, 32},
        {"no store", 0, {{1, 1}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeStream(c.rate);
        bool wasEmpty = false;
        for (const SMediaStreamTarget& target : c.targets) stream->AddTarget(target, &wasEmpty);
        EXPECT_EQ(stream->GetStoreLimit(), c.limit);
        stream->ReleaseResources();
    }
}

TEST_F(MediaStreamTest, GuestsAloneHoldFewPoolPacketsAndAMonitorThatJoinsGetsItsResends) {
    connection.m_bPlainDatagrams = false;  // a device over TCP with one channel: never asked
    MakeStream(100);                       // capacity 300
    bool flag = false;
    stream->AddTarget({2, 1}, &flag);
    for (uint32_t i = 0; i < 100; ++i) Feed(i, i * 10);
    EXPECT_EQ(core.DeliveredIndexes().size(), 100u);
    // Of the packets 0 to 99 the newest 32 remain, 68 to 99.
    EXPECT_EQ(stream->GetKeptPacketCount(), 32u);
    EXPECT_EQ(core.ReservedCount(), 32u);  // pool packets held by the stream
    FakeMediaConnection viewer;
    EXPECT_EQ(stream->ResendRequestedPackets(10, 5, &viewer), 0u);  // gone: nobody could ask

    stream->AddTarget({1, 7}, &flag);  // a monitor: what it may miss from now on stays kept
    for (uint32_t i = 100; i < 200; ++i) Feed(i, i * 10);
    // The raised limit stops the trimming but brings nothing back: the 32 packets from 68 to 99
    // and the 100 new ones make 132.
    EXPECT_EQ(stream->GetKeptPacketCount(), 132u);
    EXPECT_EQ(stream->ResendRequestedPackets(120, 50, &viewer), 50u);
    ASSERT_EQ(viewer.m_sent.size(), 50u);
    EXPECT_EQ(viewer.m_sent.front().Index, 120u);
    EXPECT_EQ(viewer.m_sent.back().Index, 169u);

    stream->RemoveTarget({1, 7}, &flag);  // the last monitor left: the next packet trims the store
    EXPECT_EQ(stream->GetStoreLimit(), 32u);
    // Removing the monitor lowers the limit but drops nothing by itself. This packet does the
    // trimming, which leaves 169 to 200.
    Feed(200, 2000);
    EXPECT_EQ(stream->GetKeptPacketCount(), 32u);
    EXPECT_EQ(core.ReservedCount(), 32u);
    EXPECT_EQ(core.DeliveredIndexes().size(), 201u);
    EXPECT_FALSE(logger.Contains(u"Skipping media stream packets"));  // only delivered packets went
}

// While an answer from the source is expected, the packets behind the gap must not be squeezed out
// by the small limit for guests. An asked gap therefore raises the limit to the full capacity.
TEST_F(MediaStreamTest, GapAskedForFromTheSourceKeepsThePacketsAfterItUntilTheAnswerComes) {
    struct Case {
        bool plainDatagrams;
        int32_t channels;
        bool asked;
    };
    const Case cases[] = {{true, 1, true}, {false, 2, true}, {false, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        connection.m_bPlainDatagrams = c.plainDatagrams;
        core.m_iDeviceChannels = c.channels;
        // The core lives through all the cases, so its record of deliveries has to be cleared for
        // each of them.
        core.m_delivered.clear();
        MakeStream(100);
        bool flag = false;
        stream->AddTarget({2, 1}, &flag);  // guests only: the limit is small until the source is asked
        for (uint32_t i = 0; i < 10; ++i) Feed(i, i * 10);
        for (uint32_t i = 11; i < 71; ++i) Feed(i, i * 10);  // 60 packets behind a gap at 10
        // The 60 packets from 11 to 70 fit in 300 but not in 32. That decides whether they wait
        // for index 10 or force the stream to give it up.
        EXPECT_EQ(stream->GetStoreLimit(), c.asked ? 300u : 32u);
        if (c.asked) {
            EXPECT_EQ(core.DeliveredIndexes().size(), 10u);  // 11..70 wait for 10
            EXPECT_TRUE(Feed(10, 100));                    // the source's answer
            EXPECT_EQ(core.DeliveredIndexes().size(), 71u);
            Indexes expected(71);
            for (uint32_t i = 0; i < 71; ++i) expected[i] = i;
            EXPECT_EQ(core.DeliveredIndexes(), expected);
        } else {
            // Nobody is asked: the gap is given up once the small store is full, and late 10 is refused.
            EXPECT_EQ(core.DeliveredIndexes().size(), 70u);
            EXPECT_FALSE(Feed(10, 100));
        }
        stream->ReleaseResources();
        scheduler.AbortAll();
        EXPECT_EQ(connection.m_iRefs, 0);
    }
}

// Kind 0 has the first set to itself, while kinds 1 and 2 share the second. The flags for
// emptiness speak of the target's own set: adding {0, 5} reports an empty set although two targets
// are already in the other.
TEST_F(MediaStreamTest, TargetsAreKeptInTwoSetsAndListedFirstSetFirst) {
    MakeStream();
    bool wasEmpty = false;
    EXPECT_TRUE(stream->AddTarget({1, 20}, &wasEmpty));
    EXPECT_TRUE(wasEmpty);
    EXPECT_TRUE(stream->AddTarget({2, 21}, &wasEmpty));
    EXPECT_FALSE(wasEmpty);
    EXPECT_TRUE(stream->AddTarget({0, 5}, &wasEmpty));
    EXPECT_TRUE(wasEmpty);
    // An unknown kind is refused, and so is a target that is already in its set.
    EXPECT_FALSE(stream->AddTarget({3, 1}, &wasEmpty));
    EXPECT_FALSE(stream->AddTarget({1, 20}, &wasEmpty));
    EXPECT_EQ(stream->GetTotalTargets(), 3);
    EXPECT_EQ(stream->GetNumberOfTargets(0), 1);
    EXPECT_EQ(stream->GetNumberOfTargets(1), 2);
    int32_t first = 0, kind1 = 0, kind2 = 0;
    stream->CountTargets(&first, &kind1, &kind2);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(kind1, 1);
    EXPECT_EQ(kind2, 1);
    SMediaStreamStatistics statistics;
    stream->GetStatistics(statistics);
    ASSERT_EQ(statistics.Targets.size(), 3u);
    EXPECT_EQ(statistics.Targets[0], (SMediaStreamTarget{0, 5}));
    EXPECT_EQ(statistics.Targets[1], (SMediaStreamTarget{1, 20}));
    int32_t k0 = 0, k1 = 0, k2 = 0;
    statistics.CountTargetsByKind(&k0, &k1, &k2);
    EXPECT_EQ(k0 + k1 + k2, 3);

    bool nowEmpty = false;
    EXPECT_EQ(stream->RemoveTarget({3, 1}, &nowEmpty), 0);
    // An unknown kind removes nothing and reports its set as empty.
    EXPECT_TRUE(nowEmpty);
    EXPECT_EQ(stream->RemoveTarget({1, 20}, &nowEmpty), 1);
    EXPECT_FALSE(nowEmpty);
    EXPECT_EQ(stream->RemoveTarget({1, 20}, &nowEmpty), 0);
    EXPECT_EQ(stream->RemoveTarget({2, 21}, &nowEmpty), 1);
    EXPECT_TRUE(nowEmpty);
    // The second set is empty by now, but {0, 5} is still in the first.
    EXPECT_FALSE(stream->HasNoTargets());
}

// An Annex B access unit: SPS, PPS and a slice, each behind a 4-byte start code.
std::string AnnexB(const std::vector<std::string>& units) {
    std::string out;
    // The start code is built with an explicit length, because it begins with NUL bytes and would
    // otherwise come out empty.
    for (const std::string& unit : units) out += std::string("\0\0\0\1", 4) + unit;
    return out;
}

// The stream gathers SPS and PPS from the payloads passing through and offers a header once it has
// both. The record repeats the three bytes after the SPS type byte, 42 C0 1E, and puts a 16-bit
// length before each set, 5 and 4 here. Its size is 11 + 5 + 4 = 20 bytes.
TEST_F(MediaStreamTest, H264ParameterSetsBuildTheDecoderConfigurationRecord) {
    core.m_iCodec0 = CMediaStream::kCodecH264;
    MakeStream();
    const std::string sps("\x67\x42\xC0\x1E\xAB", 5), pps("\x68\xCE\x3C\x80", 4), slice("\x65\x88", 2);
    Feed(0, 0, 0x0B, AnnexB({sps, pps, slice}));
    CMemBlockPtr block;
    const uint32_t length = stream->CopyElementaryStreamHeader(0, block);
    const std::string expected =
        std::string("\x01\x42\xC0\x1E\xFF\xE1\x00\x05", 8) + sps + std::string("\x01\x00\x04", 3) + pps;
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.GetData()), length), expected);
    EXPECT_EQ(stream->CopyElementaryStreamHeader(1, block), 0u);
    EXPECT_EQ(stream->CopyElementaryStreamHeader(2, block), 0u);

    // A new SPS drops the old PPS: no header until a PPS follows.
    const std::string sps2("\x67\x64\x00\x28\xAC", 5);
    Feed(1, 10, 0x03, AnnexB({sps2}));
    EXPECT_EQ(stream->CopyElementaryStreamHeader(0, block), 0u);
    Feed(2, 20, 0x03, AnnexB({pps}));
    EXPECT_EQ(stream->CopyElementaryStreamHeader(0, block), 11u + 5 + 4);
    // The size is the same as that of the first record, so the profile byte 0x64 is what shows
    // that the new SPS is in use.
    EXPECT_EQ(block.GetData()[1], 0x64);

    // Losing the last viewer of the second set forgets the header.
    bool flag = false;
    stream->AddTarget({1, 3}, &flag);
    stream->RemoveTarget({1, 3}, &flag);
    EXPECT_EQ(stream->CopyElementaryStreamHeader(0, block), 0u);
}

// Encoders put 3-byte start codes between the units of an access unit (x264 after the first unit):
// each unit ends at either form, so the record holds the parameter sets alone.
TEST_F(MediaStreamTest, ThreeByteStartCodesEndParameterSetUnits) {
    core.m_iCodec0 = CMediaStream::kCodecH264;
    MakeStream();
    const std::string sps("\x67\x64\x00\x1E\xAC", 5), pps("\x68\xEE\x3C\xB0", 4);
    const std::string sei("\x06\x05\x01\x80", 4), slice("\x65\x88\x84", 3);
    const std::string unit3("\0\0\1", 3), unit4("\0\0\0\1", 4);
    // If only the 4-byte form ended a unit, the SPS would run on through the PPS and the SEI up to
    // the slice, and the record would have the wrong length.
    Feed(0, 0, 0x0B, unit4 + sps + unit3 + pps + unit3 + sei + unit4 + slice);
    CMemBlockPtr block;
    const uint32_t length = stream->CopyElementaryStreamHeader(0, block);
    const std::string expected =
        std::string("\x01\x64\x00\x1E\xFF\xE1\x00\x05", 8) + sps + std::string("\x01\x00\x04", 3) + pps;
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.GetData()), length), expected);
}

// The payloads go one after another into the same stream, so the final check also covers what one
// of them might leave behind for the next. Where the SPS is too short a good PPS follows, which
// leaves the SPS as the only obstacle. The last payload has a PPS with no usable SPS before it.
TEST_F(MediaStreamTest, MalformedH264PayloadsNeverBuildAHeader) {
    core.m_iCodec0 = CMediaStream::kCodecH264;
    MakeStream();
    const std::string pps("\x68\xCE", 2);
    const std::string payloads[] = {
        "",
        std::string("\0\0\0\1", 4),
        std::string("\0\0\0\1\0\0\0\1", 8),
        AnnexB({std::string("\x67", 1), pps}),  // SPS too short for its profile bytes
        AnnexB({std::string("\x67\x42", 2), pps}),
        std::string("\x67\x42\xC0", 3),
        AnnexB({pps}),
    };
    uint32_t index = 0;
    for (const std::string& payload : payloads) {
        Feed(index, index * 10, 0x03, payload);
        ++index;
    }
    CMemBlockPtr block;
    EXPECT_EQ(stream->CopyElementaryStreamHeader(0, block), 0u);
}

TEST_F(MediaStreamTest, ParameterSetUnitsMarkTheirPacket) {
    core.m_iCodec0 = CMediaStream::kCodecH264;
    MakeStream();
    core.m_onDistribute = [&](CMediaStream*, const SMediaPacketInfo&) {};
    Feed(0, 0, 0x03, AnnexB({std::string("\x67\x42\xC0\x1E", 4)}));
    SBinaryPacketFields* pPacket = core.Reserved(0);
    ASSERT_NE(pPacket, nullptr);
    // Comparing with the whole constant, not just with zero, requires all its bits to be set in
    // the kept packet.
    EXPECT_EQ(pPacket->Flags & CMediaStream::kFlagParameterSet, CMediaStream::kFlagParameterSet);
    core.m_onDistribute = nullptr;
}

TEST_F(MediaStreamTest, AdtsHeaderGivesTheAudioSpecificConfig) {
    core.m_iCodec0 = CMediaStream::kCodecAAC;
    struct Case {
        std::string adts;
        std::string config;  // empty: no header
    };
    // In the first row byte 0x50 holds profile 1, so object type 2, and rate index 4; 0x80 adds 2
    // channels. The config is (2 << 3) | (4 >> 1) = 0x12 and ((4 & 1) << 7) | (2 << 3) = 0x10. The
    // second row has rate index 3 and one channel, which gives 0x11 and 0x88.
    const Case cases[] = {
        {std::string("\xFF\xF1\x50\x80", 4), std::string("\x12\x10", 2)},  // LC, 44.1 kHz, stereo
        {std::string("\xFF\xF1\x4C\x40", 4), std::string("\x11\x88", 2)},  // LC, 48 kHz, mono
        {std::string("\xFF\xF1\x74\x80", 4), ""},                          // reserved rate index 13
        {std::string("\xFF\xE1\x50\x80", 4), ""},                          // no sync word
        {std::string("\xFF\xF1\x50", 3), ""},                              // too short
    };
    for (const Case& c : cases) {
        // A new stream for each row, so that a config from an earlier row cannot pass for the
        // result of a refused one.
        MakeStream();
        Feed(0, 0, 0x03, c.adts);
        CMemBlockPtr block;
        const uint32_t length = stream->CopyElementaryStreamHeader(0, block);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.GetData()), length), c.config);
        stream->ReleaseResources();
    }
}

// AssemblePacket is called directly, without Feed. The fragment with the start flag gives false
// because the frame is still open; the one with the end flag and the next index completes it and
// gives true.
TEST_F(MediaStreamTest, FragmentsAreAssembledIntoWholeFrames) {
    MakeStream();
    CMemBlockPtr block;
    SMediaPacketInfo info;
    const std::string a = "abc", b = "de";
    info.m_dwFlags = 0x01;
    info.m_dwIndex = 4;
    info.m_pPayload = reinterpret_cast<const uint8_t*>(a.data());
    info.m_dwPayloadLength = 3;
    EXPECT_FALSE(stream->AssemblePacket(info, block));
    info.m_dwFlags = 0x02;
    info.m_dwIndex = 5;
    info.m_pPayload = reinterpret_cast<const uint8_t*>(b.data());
    info.m_dwPayloadLength = 2;
    EXPECT_TRUE(stream->AssemblePacket(info, block));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.GetData()), block.GetSize()), "abcde");
    uint8_t byte = 0;
    EXPECT_TRUE(stream->GetAssembledByte(4, &byte));
    EXPECT_EQ(byte, 'e');
    // The frame has five bytes, so 4 is the last valid position; one past it and a negative one
    // are both refused.
    EXPECT_FALSE(stream->GetAssembledByte(5, &byte));
    EXPECT_FALSE(stream->GetAssembledByte(-1, &byte));
}

TEST_F(MediaStreamTest, CountersStateAndReferenceValues) {
    MakeStream();
    Feed(0, 0, 0x01);
    Feed(1, 10, 0x02);
    Feed(2, 20, 0x01);
    stream->NextSecond();
    // Only packets with flag 0x01 count as frame starts, which are 0 and 2. The figure belongs to
    // the last closed second, so another NextSecond without packets brings it to 0.
    EXPECT_EQ(stream->GetFrameStartsPreviousSecond(), 2u);
    stream->NextSecond();
    EXPECT_EQ(stream->GetFrameStartsPreviousSecond(), 0u);
    bool got = false;
    EXPECT_EQ(stream->GetReferenceSequence(&got), 2u);
    EXPECT_TRUE(got);
    bool valid = true;
    // The reference time is invalid until it is set, whereas the reference sequence follows from
    // the packets alone.
    stream->GetReferenceTime(&valid);
    EXPECT_FALSE(valid);
    stream->SetReferenceTime(77);
    EXPECT_EQ(stream->GetReferenceTime(&valid), 77);
    EXPECT_TRUE(valid);
    EXPECT_EQ(stream->GetIdentifier(), -1);
    stream->SetDecodableStartSeen(true);
    Feed(3, 30);
    EXPECT_TRUE(stream->IsDecodableStartSeen());
    // Index 4 is missing, so what follows may depend on lost data; the stream has to see a
    // decodable start again.
    Feed(5, 50);  // a gap clears it
    EXPECT_FALSE(stream->IsDecodableStartSeen());
}

}  // namespace
