/*
 * Drives the connection contexts set template over a fake member whose public fields and hooks
 * decide what each lookup, poll step and disconnect meets. A test adds members, sets those fields
 * directly, calls the set, then reads the fake's counters and the set's membership. Lookups hand
 * back both a raw pointer and a holder reference, and what a miss does to the holder differs
 * between them, so both are checked. The closing tests re-enter the set from hooks or change its
 * probes while several threads poll it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "server/collections/ConnectionContextsSetBase.h"
#include "tests/server/doubles/FakeSetContext.h"

namespace {

using CSet = TConnectionContextsSet<FakeSetContext>;
using CRef = CStickyPtr<FakeSetContext>;

// A provider serves here as an identity only: an address made from a number, with no object behind
// it, so nothing may dereference it.
INetworkConnectionsProvider* ProviderKey(uintptr_t value) {
    return reinterpret_cast<INetworkConnectionsProvider*>(value);
}
// Same idea for connections. Values must be nonzero to stay distinct from the null connection,
// which the lookups are expected to miss.
IInternetConnection* ConnectionKey(uintptr_t value) {
    return reinterpret_cast<IInternetConnection*>(value);
}

// Stores the reported counts in order, without a lock, so it suits tests that poll from a single
// thread.
class RecordingProbe : public IActiveConnectionsCountProbe {
  public:
    void HandleActiveConnectionsCount(int32_t iCount) override {
        // Stored before the hook runs, so a call still counts when the hook changes the set's
        // probes.
        counts.push_back(iCount);
        if (onCount) onCount(this);
    }
    std::vector<int32_t> counts;
    std::function<void(RecordingProbe*)> onCount;
};

// The fake's live count is shared by all tests, so a reference leaked by one of them would also
// disturb the next.
class ConnectionContextsSetTest : public ::testing::Test {
  protected:
    // The returned reference is held besides the set's own. A caller that drops it leaves the set
    // as the sole owner.
    CRef Add(CSet& set, int32_t iPriority = 0) {
        CRef context = MakeSticky<FakeSetContext>();
        set.AddContext(context.Get(), iPriority);
        return context;
    }
    // Runs after the test body's locals are destroyed, the set included, so a fake still alive
    // here means a reference was not given back.
    void TearDown() override { EXPECT_EQ(FakeSetContext::alive.load(), 0); }
};

TEST_F(ConnectionContextsSetTest, IdsStartAtOneAndAreNeverReused) {
    CSet set;
    CRef first = Add(set);
    CRef second = Add(set);
    EXPECT_EQ(first->GetContextId(), 1u);
    EXPECT_EQ(second->GetContextId(), 2u);
    EXPECT_TRUE(set.RemoveContext(first.Get()));
    // One member is left at this point, so an id taken from the size plus one would be 2 and clash
    // with second. Getting 3 shows that ids do not follow the size.
    CRef third = Add(set);
    EXPECT_EQ(third->GetContextId(), 3u);
    // Adding a member again changes nothing (no new id, no second reference).
    set.AddContext(third.Get());
    EXPECT_EQ(third->GetContextId(), 3u);
    EXPECT_EQ(set.GetCount(), 2u);
}

TEST_F(ConnectionContextsSetTest, SetHoldsOneReferencePerMemberAndDropsItOnRemoval) {
    CSet set;
    FakeSetContext* pRaw = nullptr;
    {
        CRef context = Add(set);
        pRaw = context.Get();
    }
    EXPECT_EQ(FakeSetContext::alive.load(), 1);  // kept alive by the set alone
    EXPECT_TRUE(set.RemoveContext(pRaw));
    EXPECT_EQ(FakeSetContext::alive.load(), 0);
    // pRaw now points to a destroyed object, so refusing a non-member has to work from the address
    // alone, without reading the object.
    EXPECT_FALSE(set.RemoveContext(pRaw));  // not a member: nothing, nothing released
}

TEST_F(ConnectionContextsSetTest, LookupsByIdTokenAndConnection) {
    CSet set;
    CRef a = Add(set);
    CRef b = Add(set);
    a->token = 0xA0;
    b->token = 0xB0;
    b->connection = ConnectionKey(0x1234);
    CRef holder;
    EXPECT_EQ(set.FindContextById(2, holder), b.Get());
    EXPECT_EQ(holder.Get(), b.Get());
    EXPECT_EQ(set.FindContextByToken(0xA0, holder), a.Get());
    EXPECT_EQ(holder.Get(), a.Get());
    EXPECT_EQ(set.FindContextByConnection(ConnectionKey(0x1234), holder), b.Get());
    // Misses of these lookups leave the holder as it was.
    EXPECT_EQ(set.FindContextById(99, holder), nullptr);
    EXPECT_EQ(holder.Get(), b.Get());
    EXPECT_EQ(set.FindContextByToken(0xC0, holder), nullptr);
    // Member a was never given a connection, and asking for null must still not return it.
    EXPECT_EQ(set.FindContextByConnection(nullptr, holder), nullptr);
    EXPECT_EQ(holder.Get(), b.Get());
}

TEST_F(ConnectionContextsSetTest, IndexedConnectionIsFoundOnlyWhileItsMemberOwnsIt) {
    CSet set;
    CRef a = Add(set);
    CRef b = Add(set);
    a->connection = ConnectionKey(0x10);
    b->connection = ConnectionKey(0x20);
    set.IndexConnection(b.Get(), ConnectionKey(0x20));
    CRef holder;
    EXPECT_EQ(set.FindIndexedContext(ConnectionKey(0x20), holder), b.Get());
    EXPECT_EQ(holder.Get(), b.Get());
    // Not indexed: only the full lookup finds it.
    EXPECT_EQ(set.FindIndexedContext(ConnectionKey(0x10), holder), nullptr);
    EXPECT_EQ(set.FindContextByConnection(ConnectionKey(0x10), holder), a.Get());
    // The member moved to another connection: the stale entry misses, the walk finds the new owner.
    b->connection = ConnectionKey(0x30);
    // The index still leads from 0x20 to b, which now owns 0x30, while a owns 0x20 without an
    // entry. An index hit therefore has to be checked against the member's present connection
    // before it is returned.
    a->connection = ConnectionKey(0x20);
    EXPECT_EQ(set.FindIndexedContext(ConnectionKey(0x20), holder), nullptr);
    EXPECT_EQ(set.FindContextByConnection(ConnectionKey(0x20), holder), a.Get());
    // Indexing again replaces the member's entry; a removed member's entry goes with it.
    set.IndexConnection(b.Get(), ConnectionKey(0x30));
    // Takes over the key that b was first indexed under; b's older entry must not stand in the
    // way.
    set.IndexConnection(a.Get(), ConnectionKey(0x20));
    EXPECT_EQ(set.FindIndexedContext(ConnectionKey(0x30), holder), b.Get());
    EXPECT_EQ(set.FindIndexedContext(ConnectionKey(0x20), holder), a.Get());
    EXPECT_TRUE(set.RemoveContext(b.Get()));
    EXPECT_EQ(set.FindIndexedContext(ConnectionKey(0x30), holder), nullptr);
    // Null and non-members change nothing.
    set.IndexConnection(nullptr, ConnectionKey(0x40));
    // b was removed above and lives on only through the test's reference, so it counts as a
    // non-member here.
    set.IndexConnection(b.Get(), ConnectionKey(0x40));
    EXPECT_EQ(set.FindIndexedContext(ConnectionKey(0x40), holder), nullptr);
    EXPECT_EQ(set.FindIndexedContext(nullptr, holder), nullptr);
}

TEST_F(ConnectionContextsSetTest, DatagramIsAccountedByEveryAcceptingMemberAndTheLastIsReturned) {
    CSet set;
    std::vector<CRef> contexts;
    for (int i = 0; i < 3; ++i) contexts.push_back(Add(set));
    contexts[0]->acceptsDatagrams = true;
    contexts[2]->acceptsDatagrams = true;
    // Set order is address order: find which accepting member comes last.
    FakeSetContext* pLast = std::max(contexts[0].Get(), contexts[2].Get());
    // Starts on the member that refuses datagrams, so the hit has to replace the holder.
    CRef holder = contexts[1];
    EXPECT_EQ(set.FindDatagramContext(ProviderKey(1), nullptr, nullptr, "10.0.0.1", 5000, 100, holder),
              pLast);
    EXPECT_EQ(holder.Get(), pLast);
    EXPECT_EQ(contexts[0]->datagrams.load(), 1);
    // Both acceptors count the datagram, so the walk may not stop at the first one that takes it.
    EXPECT_EQ(contexts[2]->datagrams.load(), 1);
    EXPECT_EQ(contexts[0]->datagramBytes.load(), 100);
    EXPECT_EQ(contexts[1]->datagrams.load(), 0);
    // No acceptor: null, and the holder is cleared.
    contexts[0]->acceptsDatagrams = contexts[2]->acceptsDatagrams = false;
    EXPECT_EQ(set.FindDatagramContext(ProviderKey(1), nullptr, nullptr, "10.0.0.1", 5000, 100, holder),
              nullptr);
    EXPECT_FALSE(holder);
}

TEST_F(ConnectionContextsSetTest, MatchingContextIsTheLastMatchAndAMissClearsTheHolder) {
    CSet set;
    CRef a = Add(set);
    CRef b = Add(set);
    a->matchesEndpoint = b->matchesEndpoint = true;
    a->provider = b->provider = ProviderKey(7);
    CRef holder;
    EXPECT_EQ(set.FindMatchingContext(ProviderKey(7), nullptr, nullptr, "h", 1, 0, holder),
              std::max(a.Get(), b.Get()));
    // Both members still match the endpoint; provider 8 instead of 7 is what makes this a miss.
    // Unlike the lookups by id, token and connection, this one empties the holder.
    EXPECT_EQ(set.FindMatchingContext(ProviderKey(8), nullptr, nullptr, "h", 1, 0, holder), nullptr);
    EXPECT_FALSE(holder);
}

TEST_F(ConnectionContextsSetTest, RequestProgressPushIdentityAndDeviceBookkeeping) {
    CSet set;
    CRef a = Add(set);
    CRef b = Add(set);
    b->requestId = 42;
    b->percentage = 37;
    b->fcmApplication = "app";
    b->fcmSender = "sender";
    int32_t iPercentage = -1;
    EXPECT_TRUE(set.HasContextForRequestID(42, &iPercentage));
    EXPECT_EQ(iPercentage, 37);
    EXPECT_FALSE(set.HasContextForRequestID(43, &iPercentage));
    CRef holder;
    EXPECT_EQ(set.GetFCMConnectionContext("app", "sender", holder), b.Get());
    // Application and sender must both agree: "app" alone is not enough, and the holder keeps b
    // from the lookup before.
    EXPECT_EQ(set.GetFCMConnectionContext("app", "other", holder), nullptr);
    EXPECT_EQ(holder.Get(), b.Get());
    // Reaches all members, not just one tied to the device: a and b both record 77.
    set.HandleDeviceDisconnection(77);
    EXPECT_EQ(a->forgottenDevice.load(), 77);
    EXPECT_EQ(b->forgottenDevice.load(), 77);
}

TEST_F(ConnectionContextsSetTest, PollClosesEachTrafficIntervalBeforeTheMembersStep) {
    CSet set;
    CRef a = Add(set);
    CRef b = Add(set);
    std::vector<int32_t> seenAtStep;  // the member's closed intervals when its periodic step ran
    for (const CRef& context : {a, b})
        context->onPeriod = [&seenAtStep](FakeSetContext* p) {
            // Sampled inside the step itself. If the interval were closed after the step, the
            // first pass would record 0 and 0 instead of 1 and 1.
            seenAtStep.push_back(p->trafficPeriods.load());
        };
    set.Poll();
    EXPECT_EQ(seenAtStep, std::vector<int32_t>({1, 1}));
    set.Poll();
    EXPECT_EQ(seenAtStep, std::vector<int32_t>({1, 1, 2, 2}));
    EXPECT_EQ(a->trafficPeriods.load(), 2);
    EXPECT_EQ(b->trafficPeriods.load(), 2);
    // The hooks refer to seenAtStep, which is destroyed before the set and its members, so they
    // are dropped while it still exists.
    for (const CRef& context : {a, b}) context->onPeriod = nullptr;
}

TEST_F(ConnectionContextsSetTest, PollCountsActiveConversationsAndRemovesEndedOnes) {
    CSet set;
    RecordingProbe probe;
    set.AddActiveConnectionsCountProbe(&probe);
    // No members and a last count of 0: nothing to report.
    EXPECT_EQ(set.Poll(), 1);
    EXPECT_TRUE(probe.counts.empty());

    CRef connected = Add(set);
    connected->connected = true;
    CRef idle = Add(set);  // goes on, not connected: not active
    CRef reconnecting = Add(set);
    // A nonzero step result alone does not remove a member; it must also have let go of its
    // resources. Until then it stays in the set but is left out of the count, even though it is
    // connected.
    reconnecting->periodResult = 1;  // ended, but still holds its resources: stays, not active
    reconnecting->connected = true;
    EXPECT_EQ(set.Poll(), 1);
    EXPECT_EQ(probe.counts, std::vector<int32_t>({1}));
    EXPECT_TRUE(set.IsMember(reconnecting.Get()));
    EXPECT_EQ(set.Poll(), 1);  // unchanged count: not reported again
    EXPECT_EQ(probe.counts.size(), 1u);

    // The connected flag stays true, yet the count drops from 1 to 0, because an ended step
    // outweighs the flag.
    connected->periodResult = 2;
    connected->holdsResources = false;
    reconnecting->holdsResources = false;
    // The 2 says that members were removed, not how many: two go here, and a poll that removes a
    // single member returns 2 as well.
    EXPECT_EQ(set.Poll(), 2);
    EXPECT_FALSE(set.IsMember(connected.Get()));
    EXPECT_FALSE(set.IsMember(reconnecting.Get()));
    EXPECT_TRUE(set.IsMember(idle.Get()));
    EXPECT_EQ(probe.counts, std::vector<int32_t>({1, 0}));
    EXPECT_EQ(set.GetLastActiveCount(), 0);
    // Returns the number of registrations taken out.
    EXPECT_EQ(set.RemoveActiveConnectionsCountProbe(&probe), 1u);
}

TEST_F(ConnectionContextsSetTest, ProbesAreKeptOnceAndMayRemoveThemselvesWhileNotified) {
    CSet set;
    RecordingProbe first, second;
    set.AddActiveConnectionsCountProbe(&first);
    // The repeated add must leave one entry, so that the probe is neither called twice nor counted
    // twice on removal.
    set.AddActiveConnectionsCountProbe(&first);
    set.AddActiveConnectionsCountProbe(&second);
    // Whichever is called first removes the other: the removed one is not called any more.
    first.onCount = [&](RecordingProbe*) { set.RemoveActiveConnectionsCountProbe(&second); };
    // The two hooks are symmetrical because the test does not rely on which probe is called first.
    // The notifying pass must notice a removal made during it, and not walk on through an old copy
    // of the list.
    second.onCount = [&](RecordingProbe*) { set.RemoveActiveConnectionsCountProbe(&first); };
    CRef context = Add(set);
    context->connected = true;
    set.Poll();
    // If first is called, it removes second: the calls total 1 + 0, and the removals below return
    // 1 for first and 0 for second. The other order gives the same sums.
    EXPECT_EQ(first.counts.size() + second.counts.size(), 1u);
    EXPECT_EQ(set.RemoveActiveConnectionsCountProbe(&first) + set.RemoveActiveConnectionsCountProbe(&second),
              1u);
}

TEST_F(ConnectionContextsSetTest, DisconnectByPriorityNeverTouchesTheContextToKeep) {
    CSet set;
    struct Case {
        int32_t priority;
        bool matches;
        bool expectDisconnected;
    };
    // Measured against the limit of 2 used below: priority 1 is too low, 2 and 3 are disconnected,
    // and the last case is high enough but does not match the endpoint.
    const Case cases[] = {{1, true, false}, {2, true, true}, {3, true, true}, {3, false, false}};
    std::vector<CRef> contexts;
    for (const Case& c : cases) {
        CRef context = Add(set, c.priority);
        // The priority goes both to the set, through Add, and into the fake, so the two agree.
        context->priority = c.priority;
        context->matchesEndpoint = c.matches;
        context->provider = ProviderKey(5);
        contexts.push_back(context);
    }
    // Meets every condition for being disconnected (priority 2, endpoint, provider 5), so only
    // being passed as the context to keep spares it.
    CRef keep = Add(set, 2);
    keep->priority = 2;
    keep->matchesEndpoint = true;
    keep->provider = ProviderKey(5);
    EXPECT_EQ(set.DisconnectByPriority(ProviderKey(5), 2, "server", 12654, 0, keep.Get()), 2);
    for (size_t i = 0; i < contexts.size(); ++i) {
        EXPECT_EQ(contexts[i]->disconnects.load() == 1, cases[i].expectDisconnected) << i;
        EXPECT_EQ(set.IsMember(contexts[i].Get()), !cases[i].expectDisconnected) << i;
    }
    EXPECT_EQ(keep->disconnects.load(), 0);
    EXPECT_TRUE(set.IsMember(keep.Get()));
}

TEST_F(ConnectionContextsSetTest, DisconnectIfMatchesLeavesAContextPollAlreadyRemoved) {
    CSet set;
    CRef context = Add(set);
    context->periodResult = 1;
    context->holdsResources = false;
    EXPECT_EQ(set.Poll(), 2);
    set.DisconnectIfMatches(context.Get());
    // Still zero after both calls: Poll drops an ended member without disconnecting it, and the
    // later call finds no member to act on.
    EXPECT_EQ(context->disconnects.load(), 0);
    CRef member = Add(set);
    set.DisconnectIfMatches(member.Get());
    // The first call already took the member out, so this one must not disconnect it again.
    set.DisconnectIfMatches(member.Get());
    EXPECT_EQ(member->disconnects.load(), 1);
    EXPECT_FALSE(set.IsMember(member.Get()));
}

TEST_F(ConnectionContextsSetTest, BulkDisconnectsByServerSideAndByLocalAddress) {
    CSet set;
    CRef server1 = Add(set);
    server1->serverSide = true;
    CRef client = Add(set);
    client->localAddress = "192.168.1.5";
    client->provider = ProviderKey(1);
    CRef otherProvider = Add(set);
    otherProvider->localAddress = "192.168.1.5";
    otherProvider->provider = ProviderKey(2);
    // Same provider as client, and its address merely begins with client's, so it catches a
    // comparison by prefix instead of by whole text.
    CRef prefix = Add(set);
    prefix->localAddress = "192.168.1.50";
    prefix->provider = ProviderKey(1);

    EXPECT_EQ(set.DisconnectServerSideContexts(true), 1);
    EXPECT_EQ(server1->disconnects.load(), 1);
    EXPECT_EQ(set.DisconnectMembersByLocalAddress(ProviderKey(1), "192.168.1.5"), 1);
    EXPECT_EQ(client->disconnects.load(), 1);
    EXPECT_EQ(otherProvider->disconnects.load(), 0);
    EXPECT_EQ(prefix->disconnects.load(), 0);
    // A null address matches no member, rather than acting as a wildcard.
    EXPECT_EQ(set.DisconnectMembersByLocalAddress(ProviderKey(1), nullptr), 0);
    set.DisconnectAll();
    EXPECT_EQ(set.GetCount(), 0u);
    // Only otherProvider and prefix were left for DisconnectAll. A count of exactly 1 shows that
    // each was disconnected once.
    EXPECT_EQ(otherProvider->disconnects.load(), 1);
    EXPECT_EQ(prefix->disconnects.load(), 1);
}

TEST_F(ConnectionContextsSetTest, DestructionDisconnectsEveryMember) {
    CRef context;
    {
        CSet set;
        context = Add(set);
    }
    // The outer reference keeps the fake readable after the set is gone.
    EXPECT_EQ(context->disconnects.load(), 1);
}

// Contexts whose Disconnect and periodic step look themselves and others up in the set, while
// `threads` threads poll, disconnect, add and look up at once. Bounded in count; a deadlock shows as
// the work not finishing within the bound.
void RunReentrantStress(int threads) {
    CSet set;
    std::atomic<int32_t> lookups{0};
    auto makeContext = [&] {
        CRef context = MakeSticky<FakeSetContext>();
        context->connected = true;
        // Removes the member from within its own Disconnect, so the set must allow re-entry here
        // and cope with the member being gone when the call returns.
        context->onDisconnect = [&](FakeSetContext* p) {
            CRef holder;
            set.FindContextById(p->GetContextId(), holder);
            set.RemoveContext(p);
            ++lookups;
        };
        context->onPeriod = [&](FakeSetContext* p) {
            CRef holder;
            // Asks for the next id, which may belong to another thread's context, be already
            // removed or not exist yet. A miss is fine; what matters is entering the set during
            // its own poll.
            set.FindContextById(p->GetContextId() + 1, holder);
            // At a multiple of 7 steps the context ends and gives up its resources, so Poll's own
            // removals mix with the explicit disconnects.
            if (p->periods.load() % 7 == 0) {
                p->periodResult = 1;
                p->holdsResources = false;
            }
            ++lookups;
        };
        // Added last, because from here on another thread's Poll or DisconnectAll may run the
        // hooks; setting them afterwards would race with that.
        set.AddContext(context.Get());
        return context;
    };
    auto work = std::async(std::launch::async, [&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // t is copied, as the loop changes it while the thread runs.
            workers.emplace_back([&, t] {
                for (int i = 0; i < 400; ++i) {
                    CRef context = makeContext();
                    set.Poll();
                    // Adding t makes threads at the same i take different paths. When i + t is a
                    // multiple of 15, both calls run on one context, and the second meets a
                    // context already disconnected.
                    if ((i + t) % 3 == 0) set.DisconnectIfMatches(context.Get());
                    if ((i + t) % 5 == 0) set.DisconnectContext(context.Get());
                    if (i % 50 == 0) set.DisconnectAll();
                }
            });
        }
        // Joined inside the task, so the future becomes ready only once all workers are done.
        for (auto& worker : workers) worker.join();
    });
    ASSERT_EQ(work.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "deadlock";
    // Some contexts are never disconnected by their worker, such as i = 1 on thread 0, so the rest
    // is cleared before the count is checked.
    set.DisconnectAll();
    EXPECT_EQ(set.GetCount(), 0u);
    // Guards against an empty pass: it fails if the hooks were never run.
    EXPECT_GT(lookups.load(), 0);
}

TEST_F(ConnectionContextsSetTest, ReentrantCallbacksNeverDeadlockWithOnePollingThread) {
    // With a single worker, a hang would come from the set blocking its own re-entrant caller.
    RunReentrantStress(1);
}

TEST_F(ConnectionContextsSetTest, ReentrantCallbacksNeverDeadlockWithFourPollingThreads) {
    // Four workers add the waits between threads: one inside a hook while others change the set.
    RunReentrantStress(4);
}

TEST_F(ConnectionContextsSetTest, ARemovedProbeIsNeverCalledAgainWhilePollsRun) {
    CSet set;
    CRef context = Add(set);
    std::atomic<bool> stop{false};
    std::atomic<bool> removed{false};
    std::atomic<int32_t> lateCalls{0};
    struct Probe : IActiveConnectionsCountProbe {
        // A local struct cannot use the function's local variables, so it gets pointers to the
        // flags.
        std::atomic<bool>* removed;
        std::atomic<int32_t>* late;
        void HandleActiveConnectionsCount(int32_t) override {
            if (removed->load()) ++*late;
        }
    } probe;
    probe.removed = &removed;
    probe.late = &lateCalls;
    std::vector<std::thread> pollers;
    for (int t = 0; t < 4; ++t)
        pollers.emplace_back([&] {
            for (int i = 0; i < 20000 && !stop.load(); ++i) {
                // An unchanged count is not reported, so with a constant flag the probe would
                // hardly be called and the test would show little.
                context->connected = (i % 2) == 0;  // the count changes every pass
                set.Poll();
            }
        });
    for (int round = 0; round < 200; ++round) {
        set.AddActiveConnectionsCountProbe(&probe);
        std::this_thread::yield();
        // Must not return while a poller is still inside the probe: the flag is raised right
        // after, and a call still running could then see it and count as late.
        set.RemoveActiveConnectionsCountProbe(&probe);
        removed = true;
        std::this_thread::yield();
        // Lowered before the next round adds the probe again, since calls are legitimate from then
        // on.
        removed = false;
    }
    stop = true;
    // Joined before the result is read and before the set, probe and flags that the pollers use
    // are destroyed.
    for (auto& poller : pollers) poller.join();
    EXPECT_EQ(lateCalls.load(), 0);
}

}  // namespace
