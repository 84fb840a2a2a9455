// The connections set over real connection contexts, each started on an in-memory connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <thread>
#include <vector>

#include "platform/Sanitizers.h"

#if defined(QVX_ANY_SANITIZER)
// The sanitizers' allocator statistics (their runtime defines it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define QVX_HAVE_SANITIZER_ALLOCATOR 1
#else
#include <malloc.h>
#endif

#include "connection/MessagingConnectionContext.h"
#include "server/collections/ConnectionContextsSet.h"
#include "tests/connection/doubles/FakeMessagingManager.h"
#include "tests/server/doubles/MemoryConnection.h"

namespace {

using CContextRef = CStickyPtr<CMessagingConnectionContext>;

// Bytes the program holds allocated now (freed blocks in a sanitizer's quarantine excluded).
size_t AllocatedBytes() {
#ifdef QVX_HAVE_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// An accepted conversation over a fresh in-memory connection, as the manager starts one.
CContextRef StartContext(FakeMessagingManager& manager) {
    CStickyPtr<MemoryConnection> connection = MakeSticky<MemoryConnection>();
    CContextRef context = MakeSticky<CMessagingConnectionContext>();
    context->SetNewContextFlag(true);
    context->SetTimeouts(60, true);
    context->StartTCPClientConnection(&manager, connection.Get(), true, "127.0.0.1", "127.0.0.1", 40000,
                                      false, nullptr, nullptr, cfUnknown, false);
    return context;
}

// A state listener that looks the context up in the set while the context reports (its conversation
// lock held), as the automatic connection and the manager do.
class LookupProbe : public IConnectionProbe {
  public:
    explicit LookupProbe(CConnectionContextsSet* pSet) : m_pSet(pSet) {}
    void HandleConnectionStateChange(CMessagingConnectionContext* pContext, const char*, int32_t,
                                     bool) override {
        CContextRef holder;
        m_pSet->FindContextById(pContext->GetContextId(), holder);
        m_pSet->GetCount();
        ++calls;
    }
    std::atomic<int32_t> calls{0};

  private:
    CConnectionContextsSet* m_pSet;
};

TEST(ConnectionContextsSetRealContextTest, IdsAreWrittenIntoTheContextsAndLookupsFindThem) {
    FakeMessagingManager manager;
    CConnectionContextsSet set;
    CContextRef first = StartContext(manager);
    CContextRef second = StartContext(manager);
    set.AddContext(first.Get());
    set.AddContext(second.Get());
    EXPECT_EQ(first->GetContextId(), 1u);
    EXPECT_EQ(second->GetContextId(), 2u);
    CContextRef holder;
    EXPECT_EQ(set.FindContextById(2, holder), second.Get());
    CStickyPtr<IInternetConnection> connection;
    first->GetConnection(connection);
    EXPECT_EQ(set.FindContextByConnection(connection.Get(), holder), first.Get());
    EXPECT_EQ(set.FindContextByToken(reinterpret_cast<uintptr_t>(second.Get()), holder), second.Get());
    EXPECT_EQ(set.DisconnectServerSideContexts(true), 2);
    EXPECT_EQ(set.GetCount(), 0u);
    EXPECT_FALSE(first->IsActive());
}

TEST(ConnectionContextsSetRealContextTest, DisconnectByLocalAddressGoesThroughTheNetworkLayersInterface) {
    FakeMessagingManager manager;
    CConnectionContextsSet set;
    CContextRef a = StartContext(manager);
    CContextRef b = StartContext(manager);
    a->SetLocalAddressText("10.1.1.1");
    b->SetLocalAddressText("10.1.1.2");
    set.AddContext(a.Get());
    set.AddContext(b.Get());
    IConnectionContextsSet* pNetworkView = &set;
    EXPECT_EQ(pNetworkView->DisconnectByLocalAddress(nullptr, "10.1.1.2"), 1);
    EXPECT_TRUE(set.IsMember(a.Get()));
    EXPECT_FALSE(set.IsMember(b.Get()));
}

TEST(ConnectionContextsSetRealContextTest, PollRemovesAConversationWhoseConnectionClosed) {
    FakeMessagingManager manager;
    CConnectionContextsSet set;
    CContextRef context = StartContext(manager);
    set.AddContext(context.Get());
    EXPECT_EQ(set.Poll(), 1);
    CStickyPtr<IInternetConnection> connection;
    context->GetConnection(connection);
    connection->Disconnect();
    EXPECT_EQ(set.Poll(), 2);
    EXPECT_EQ(set.GetCount(), 0u);
}

// Runs `warmup` then `cycles` add/poll/disconnect cycles of contexts made by `make`, and returns the
// growth of the allocated bytes over the measured cycles.
template <class Make>
size_t CycleGrowth(CConnectionContextsSet& set, int warmup, int cycles, Make make) {
    auto cycle = [&](int i) {
        CContextRef context = make();
        set.AddContext(context.Get());
        if (i % 10 == 0) set.Poll();
        if (i % 2 == 0)
            set.DisconnectContext(context.Get());
        else
            set.DisconnectIfMatches(context.Get());
    };
    for (int i = 0; i < warmup; ++i) cycle(i);
    const size_t before = AllocatedBytes();
    for (int i = 0; i < cycles; ++i) cycle(i);
    const size_t after = AllocatedBytes();
    return after > before ? after - before : 0;
}

// 100,000 real contexts (constructed, given their addresses, not started: the narrowest real path)
// added, polled and disconnected one after another leave the allocated memory where it was after the
// first thousands; so do 5,000 conversations started on in-memory connections (each start allocates
// its 128 KiB reader, which makes a started cycle costly under the sanitizers).
TEST(ConnectionContextsSetRealContextTest, HundredThousandConnectDisconnectCyclesKeepMemoryFlat) {
    FakeMessagingManager manager;
    CConnectionContextsSet set;
    const size_t unstarted = CycleGrowth(set, 2000, 100000, [] {
        CContextRef context = MakeSticky<CMessagingConnectionContext>(true);
        context->SetLocalAddressText("127.0.0.1");
        context->SetLocalInterfaceName(u"lo");
        return context;
    });
    EXPECT_LT(unstarted, size_t{1} << 20);
    const size_t started = CycleGrowth(set, 500, 5000, [&] { return StartContext(manager); });
    EXPECT_LT(started, size_t{1} << 20);
    EXPECT_EQ(set.GetCount(), 0u);
    EXPECT_EQ(MemoryConnection::alive.load(), 0);
    CContextRef last = StartContext(manager);
    set.AddContext(last.Get());
    EXPECT_EQ(last->GetContextId(), 107501u);  // ids only grow
}

// Conversations whose state listener looks them up in the set while they report, polled and
// disconnected from `threads` threads at once, with shutdown (DisconnectAll) while they run.
void RunRealReentrantStress(int threads) {
    FakeMessagingManager manager;
    CConnectionContextsSet set;
    CStickyPtr<LookupProbe> probe = MakeSticky<LookupProbe>(&set);
    auto work = std::async(std::launch::async, [&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < 300; ++i) {
                    CContextRef context = StartContext(manager);
                    context->SetConnectionStateListener(probe.Get());
                    context->Lock(INFINITE);
                    context->ReportConnectionState(true);
                    context->Unlock();
                    set.AddContext(context.Get());
                    set.Poll();
                    if ((i + t) % 2 == 0) set.DisconnectIfMatches(context.Get());
                    if (i % 40 == 0) set.DisconnectAll();
                }
            });
        for (auto& worker : workers) worker.join();
    });
    ASSERT_EQ(work.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "deadlock";
    set.DisconnectAll();
    EXPECT_EQ(set.GetCount(), 0u);
    EXPECT_GT(probe->calls.load(), 0);
}

TEST(ConnectionContextsSetRealContextTest, ListenerLookupsInsideDisconnectNeverDeadlockWithOnePollingThread) {
    RunRealReentrantStress(1);
}

TEST(ConnectionContextsSetRealContextTest,
     ListenerLookupsInsideDisconnectNeverDeadlockWithFourPollingThreads) {
    RunRealReentrantStress(4);
}

}  // namespace

namespace {

// The set's lookups get the connection context's own answers, not the fallback of a context that
// matches nothing: a conversation is found by its peer's address and port (and by no other), and a
// request id that no conversation carries finds none.
TEST(ConnectionContextsSetRealContextTest, LookupsAskTheConversationsThemselves) {
    FakeMessagingManager manager;
    CConnectionContextsSet set;
    CContextRef context = StartContext(manager);
    set.AddContext(context.Get());
    struct Case {
        const char* address;
        uint32_t dwPort;
        bool bFound;
    } const cases[] = {{"127.0.0.1", 40000, true}, {"127.0.0.1", 40001, false}, {"127.0.0.2", 40000, false},
                       {"", 40000, false}};
    for (const Case& c : cases) {
        CContextRef holder;
        EXPECT_EQ(c.bFound ? context.Get() : nullptr,
                  set.FindMatchingContext(nullptr, nullptr, nullptr, c.address, c.dwPort, 0, holder))
            << c.address << ":" << c.dwPort;
    }
    int32_t iPercentage = -1;
    EXPECT_FALSE(set.HasContextForRequestID(context->GetContextId(), &iPercentage));
    EXPECT_EQ(-1, iPercentage);
}

TEST(ConnectionContextsSetRealContextTest, PushConversationIsAddedOnceAndFoundByItsIdentity) {
    FakeMessagingManager manager;
    CConnectionContextsSet set;
    set.FindOrAddFCMConnectionContext(&manager, nullptr, "app", "sender");
    set.FindOrAddFCMConnectionContext(&manager, nullptr, "app", "sender");
    EXPECT_EQ(set.GetCount(), 1u);
    CContextRef holder;
    ASSERT_NE(set.GetFCMConnectionContext("app", "sender", holder), nullptr);
    EXPECT_EQ(holder->GetContextId(), 1u);
    EXPECT_EQ(set.GetFCMConnectionContext("app", "other", holder), nullptr);
    EXPECT_TRUE(holder);  // a miss leaves the holder as it was
    set.FindOrAddFCMConnectionContext(nullptr, nullptr, "app", "other");  // cannot start: nothing added
    EXPECT_EQ(set.GetCount(), 1u);
    set.DisconnectAll();
    manager.scheduler->AbortAll();
}

}  // namespace
