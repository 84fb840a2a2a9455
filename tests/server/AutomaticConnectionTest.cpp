#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "media/GuestMonitorChannel.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "server/autoconnect/AutomaticConnection.h"
#include "server/collections/ConnectionContextsSet.h"
#include "tests/connection/doubles/FakeMessagingManager.h"
#include "tests/network/doubles/ConnectionEventRecorder.h"
#include "tests/network/doubles/PollingLoop.h"
#include "tests/server/doubles/MemoryConnection.h"
#include "tests/support/MemoryLogger.h"

namespace {

using CContextRef = CStickyPtr<CMessagingConnectionContext>;
using CLoad = CAutomaticConnection::SConnectionLoad;

// The context's active flag, read under its conversation lock as every other thread does.
bool IsActive(CMessagingConnectionContext* pContext) {
    return context_queries::HoldsResources(pContext);
}

// ---- The choice among parallel connections ----

TEST(AutomaticConnectionChoiceTest, StagesAndWeights) {
    struct Case {
        const char* name;
        std::vector<CLoad> loads;
        size_t expected;
        const char* stage;
    };
    const Case cases[] = {
        // A known output delay: the smallest round trip + delay; the walk stops at the first delay.
        {"delay", {{0, 100, 0}, {0, 10, 50}, {0, 10, 20}}, 2, "queue-delay-time"},
        {"delay tie keeps the earlier", {{0, 30, 0}, {0, 10, 20}}, 0, "queue-delay-time"},
        // Queue 3 with a round trip of 5,120 µs weighs 15 (shift 10); 16 weighs 16.
        {"queue weight shift 10", {{16, 1024, 0}, {3, 5120, 0}}, 1, "queue-delay-size"},
        // With a smallest round trip above 2,097,152 µs the shift is 20: 3 × (4,194,304 >> 20) = 12 beats
        // 1 × (13,631,488 >> 20) = 13.
        {"queue weight shift 20", {{1, 13631488, 0}, {3, 4194304, 0}}, 1, "queue-delay-size"},
        // Without round trips the plain queue lengths decide.
        {"queue without round trips", {{5, 0, 0}, {2, 0, 0}, {0, 0, 0}}, 2, "queue-delay-size"},
    };
    for (const Case& c : cases) {
        const char* szStage = nullptr;
        EXPECT_EQ(CAutomaticConnection::ChooseMostAppropriate(c.loads, &szStage), c.expected) << c.name;
        EXPECT_STREQ(szStage, c.stage) << c.name;
    }
}

TEST(AutomaticConnectionChoiceTest, NothingKnownChoosesAtRandomAmongAll) {
    const std::vector<CLoad> loads(3);
    std::vector<int> seen(3, 0);
    for (int i = 0; i < 300; ++i) {
        const char* szStage = nullptr;
        const size_t chosen = CAutomaticConnection::ChooseMostAppropriate(loads, &szStage);
        ASSERT_LT(chosen, 3u);
        EXPECT_STREQ(szStage, "random-connection");
        ++seen[chosen];
    }
    for (int count : seen) EXPECT_GT(count, 0);
}

// ---- Against a listening server on loopback ----

// The relay manager as the automatic connection and its contexts see it: connection events of the
// client conversations go to the context that owns the connection (connected is reported under the
// conversation lock, data is read by a reading pass); the deferred work runs on its scheduler.
class TestHost : public FakeMessagingManager,
                 public IAutomaticConnectionHost,
                 public IConnectionProtocolManagement {
  public:
    explicit TestHost(CConnectionContextsSet* pSet) : m_pSet(pSet) {}

    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }

    // IMessagingProtocolManager.
    IConnectionProtocolManagement* GetConnectionEventReceiver() override { return this; }

    // IAutomaticConnectionHost.
    bool IsClosing() override { return closing.load(); }
    int32_t GetBaseTimeout() override { return 60; }
    IMessagingProtocolManager* GetMessagingManager() override { return this; }
    IScheduler* GetAutomaticConnectionScheduler() override { return scheduler.Get(); }
    void CheckUnusedLocalAddresses(INetworkConnectionsProvider* pProvider,
                                   INetworkAddressChangesListener* pListener) override {
        ++replays;
        std::vector<SAddress> addresses;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            addresses = m_addresses;
        }
        for (const SAddress& address : addresses)
            pListener->HandleNewNetworkAddress(pProvider, address.name.c_str(), 1, address.rank,
                                               address.address.c_str());
    }
    void RemoveAddressChangesListener(INetworkConnectionsProvider*,
                                      INetworkAddressChangesListener*) override {
        ++removals;
    }
    void ReleaseGuestMonitorChannel(CGuestMonitorChannel* pChannel) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        releasedGuests.push_back(pChannel != nullptr ? pChannel->GetId() : -1);
    }
    std::vector<int32_t> ReleasedGuests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return releasedGuests;
    }
    std::vector<int32_t> releasedGuests;  // m_mutex

    // IConnectionProtocolManagement: events of the client conversations.
    int32_t ManageConnectionProtocol(bool, const char*, const char*, uint32_t, const char*, uint32_t,
                                     IInternetConnection* pConnection, int32_t iEvent,
                                     INetworkConnectionsProvider*) override {
        CContextRef context;
        if (m_pSet->FindContextByConnection(pConnection, context) == nullptr) return 0;
        context->Lock(INFINITE);
        if (iEvent == ceConnected)
            context->ReportConnectionState(true);
        else if (iEvent == ceDataToRead)
            context->Converse();
        context->Unlock();
        return 0;
    }

    // Tells the automatic connection of a new address and keeps it for replays.
    void AddAddress(CAutomaticConnection* pConnection, INetworkConnectionsProvider* pProvider,
                    const char16_t* wszName, int32_t iRank, const char* szAddress) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_addresses.push_back({wszName, iRank, szAddress});
        }
        pConnection->HandleNewNetworkAddress(pProvider, wszName, 1, iRank, szAddress);
    }
    // Forgets an address, as the machine does one that went away: replays no longer offer it.
    void RemoveAddress(const char* szAddress) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::erase_if(m_addresses, [szAddress](const SAddress& a) { return a.address == szAddress; });
    }

    std::atomic<bool> closing{false};
    std::atomic<int32_t> replays{0};
    std::atomic<int32_t> removals{0};

  private:
    struct SAddress {
        std::u16string name;
        int32_t rank;
        std::string address;
    };
    CConnectionContextsSet* m_pSet;
    std::mutex m_mutex;
    std::vector<SAddress> m_addresses;
};

// A relay server stand-in: our connections server on a loopback port, keeping what it accepts.
class LoopbackServer {
  public:
    LoopbackServer(CSocketConnectionsProvider* pProvider, uint32_t dwPort)
        : m_pProvider(pProvider), m_dwPort(dwPort) {}
    ~LoopbackServer() { Stop(); }
    bool Start() {
        m_pRecorder = std::make_shared<ConnectionEventRecorder>();
        m_pListener = m_pProvider->CreateConnectionsServer("127.0.0.1", &m_dwPort, m_pRecorder.get());
        return static_cast<bool>(m_pListener);
    }
    // Closes the listening socket and every accepted connection. The event receiver stays alive until
    // Forget (an accept under way on the polling thread may still report to it).
    void Stop() {
        if (m_pListener) m_pListener->Disconnect();
        m_pListener = nullptr;
        if (m_pRecorder) {
            for (const auto& connection : m_pRecorder->Kept()) connection->Disconnect();
            m_retired.push_back(std::move(m_pRecorder));
        }
    }
    // Drops the stopped servers' receivers; only once the polling thread has stopped.
    void Forget() { m_retired.clear(); }
    uint32_t Port() const { return m_dwPort; }
    // The source addresses of the connections accepted since the last Start.
    std::vector<std::string> AcceptedFrom() {
        std::vector<std::string> from;
        if (!m_pRecorder) return from;
        for (const auto& event : m_pRecorder->Events())
            if (event.event == ceConnected) from.push_back(event.remoteAddress);
        return from;
    }

  private:
    CSocketConnectionsProvider* m_pProvider;
    uint32_t m_dwPort;
    std::shared_ptr<ConnectionEventRecorder> m_pRecorder;
    std::vector<std::shared_ptr<ConnectionEventRecorder>> m_retired;
    CStickyPtr<IConnectionsListener> m_pListener;
};

class AutomaticConnectionTest : public ::testing::Test {
  protected:
    AutomaticConnectionTest() {
        provider.SetSocketObjectFactory(GetTransportObjectFactory());
        provider.SetSocketTrafficListener(&traffic);
    }
    ~AutomaticConnectionTest() override {
        if (automatic) automatic->Disconnect();
        stop = true;
        if (driver.joinable()) driver.join();
        set.DisconnectAll();
        automatic = nullptr;
        server.Stop();
        loop.Stop();
        server.Forget();
        host.scheduler->AbortAll();
    }

    // Creates the automatic connection to the server and starts the manager's periodic work: the
    // scheduler and the every-second pass over the contexts, run back to back (bounded by the test).
    // Without `bDrive` nothing runs until the test polls the scheduler itself.
    void Create(bool bKeepAll, bool bDrive = true) {
        automatic = MakeSticky<CAutomaticConnection>(&set, &provider, "127.0.0.1", server.Port(), 0, atTCP, 1,
                                                     bKeepAll, false);
        automatic->SetProtocolManagement(&host);
        automatic->SetLogger(&logger);
        if (!bDrive) return;
        driver = std::thread([this] {
            while (!stop.load()) {
                host.scheduler->Poll();
                set.Poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // A conversation of rank `iRank` to the same server through `szLocalAddress`, as if the automatic
    // connection had opened it, over an in-memory connection (it stays up until it is disconnected).
    CContextRef StartInMemory(const char* szLocalAddress, int32_t iRank) {
        memoryConnections.push_back(MakeSticky<MemoryConnection>());
        CContextRef context = MakeSticky<CMessagingConnectionContext>(true);
        context->StartTCPClientConnection(&host, memoryConnections.back().Get(), false, "127.0.0.1", "",
                                          server.Port(), false, nullptr, &provider, cfXML, false);
        context->SetLocalAddressText(szLocalAddress);
        context->SetConnectionStateListener(automatic.Get());
        set.AddContext(context.Get(), iRank);
        return context;
    }
    // The context reports itself connected as its conversation does: under its conversation lock.
    static void ReportConnected(CMessagingConnectionContext* pContext) {
        pContext->Lock(INFINITE);
        pContext->ReportConnectionState(true);
        pContext->Unlock();
    }
    // Runs the queued work on the test's thread (for tests created without the driver); bounded.
    void RunPendingWork() {
        for (int i = 0; i < 100 && automatic->HasPendingWork(); ++i) host.scheduler->Poll();
        ASSERT_FALSE(automatic->HasPendingWork());
    }
    CContextRef ContextFor(const char* szLocalAddress) {
        CConnectionContextsSet::CSnapshot snapshot(set);
        for (const auto& context : snapshot.Contexts())
            if (context->GetLocalAddressText() == szLocalAddress && IsActive(context.Get())) return context;
        return CContextRef();
    }

    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    PollingLoop loop{&traffic};
    CConnectionContextsSet set;
    TestHost host{&set};
    CMemoryLogger logger;
    LoopbackServer server{&provider, 0};
    CStickyPtr<CAutomaticConnection> automatic;
    std::vector<CStickyPtr<MemoryConnection>> memoryConnections;
    std::atomic<bool> stop{false};
    std::thread driver;
};

TEST_F(AutomaticConnectionTest, ConnectsThroughALocalAddressAndReconnectsWhenTheServerComesBack) {
    ASSERT_TRUE(server.Start());
    Create(false);
    host.AddAddress(automatic.Get(), &provider, u"eth9", 1, "127.0.0.1");
    ASSERT_TRUE(WaitUntil([&] { return automatic->GetConnectedCount() == 1; }, 20'000));
    EXPECT_EQ(automatic->GetCurrentPriority(), 1);
    // The context keeps the kind of interface the address was announced with.
    const CContextRef context = ContextFor("127.0.0.1");
    ASSERT_TRUE(context);
    EXPECT_EQ(1, context->GetInterfaceType());
    EXPECT_TRUE(logger.Contains(u"Connecting to server"));
    EXPECT_EQ(CMemoryLogger::Parameter(logger.Find(u"Connecting to server"), u"Transport"), u"TCP");
    EXPECT_EQ(server.AcceptedFrom().size(), 1u);

    // The server goes away: the connection is lost, the priority falls back and the addresses are
    // replayed.
    server.Stop();
    ASSERT_TRUE(WaitUntil([&] { return automatic->GetConnectedCount() == 0; }, 20'000));
    EXPECT_EQ(automatic->GetCurrentPriority(), -1);
    ASSERT_TRUE(WaitUntil([&] { return host.replays.load() >= 1; }, 20'000));

    // It comes back on the same port: the automatic connection is connected again.
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(WaitUntil([&] { return automatic->GetConnectedCount() >= 1; }, 30'000));
    EXPECT_EQ(automatic->GetCurrentPriority(), 1);
    EXPECT_FALSE(server.AcceptedFrom().empty());
}

TEST_F(AutomaticConnectionTest, ABetterRankedAddressReplacesTheConnectionAndAWorseOneIsOnlyLogged) {
    ASSERT_TRUE(server.Start());
    Create(false);
    host.AddAddress(automatic.Get(), &provider, u"wlan9", 2, "127.0.0.1");
    ASSERT_TRUE(WaitUntil([&] { return automatic->GetCurrentPriority() == 2; }, 20'000));
    CContextRef wireless = ContextFor("127.0.0.1");
    ASSERT_TRUE(wireless);

    // A wired address (rank 1) opens a second connection; once it is up the wireless one goes.
    host.AddAddress(automatic.Get(), &provider, u"eth9", 1, "127.0.0.2");
    ASSERT_TRUE(WaitUntil([&] { return automatic->GetCurrentPriority() == 1; }, 20'000));
    ASSERT_TRUE(WaitUntil([&] { return !IsActive(wireless.Get()); }, 20'000));
    EXPECT_EQ(automatic->GetConnectedCount(), 1u);
    EXPECT_FALSE(automatic->IsConnectedContextId(wireless->GetContextId()));
    bool fromWired = false;
    for (const std::string& from : server.AcceptedFrom()) fromWired |= from == "127.0.0.2";
    EXPECT_TRUE(fromWired);

    // Another wireless address while connected over the wired one: logged, nothing opened.
    const size_t before = set.GetCount();
    host.AddAddress(automatic.Get(), &provider, u"wlan8", 2, "127.0.0.3");
    const auto entry = logger.Find(u"Automatic connection found new lower priority network address");
    ASSERT_EQ(entry.Level, kLogLevelNormal);
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Interface"), u"wlan8");
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Target Address"), u"127.0.0.1");
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Current connection priority"), u"1");
    EXPECT_LE(set.GetCount(), before);
}

TEST_F(AutomaticConnectionTest, AWorseConnectionThatComesUpLaterIsDisconnectedByPriority) {
    ASSERT_TRUE(server.Start());
    Create(false);
    host.AddAddress(automatic.Get(), &provider, u"eth9", 1, "127.0.0.2");
    ASSERT_TRUE(WaitUntil([&] { return automatic->GetCurrentPriority() == 1; }, 20'000));
    // With keep-all off, a rank-2 address is not even tried while rank 1 is up; a context of rank 2
    // that comes up anyway (opened before the better one connected) is refused when it reports.
    ASSERT_TRUE(WaitUntil([&] { return !automatic->HasPendingWork(); }, 20'000));
    // Started on an in-memory connection, so that the periodic pass keeps it until it is refused.
    CStickyPtr<MemoryConnection> connection = MakeSticky<MemoryConnection>();
    CContextRef worse = MakeSticky<CMessagingConnectionContext>(true);
    worse->StartTCPClientConnection(&host, connection.Get(), false, "127.0.0.1", "", server.Port(), false,
                                    nullptr, &provider, cfXML, false);
    worse->SetLocalAddressText("127.0.0.1");
    set.AddContext(worse.Get(), 2);
    automatic->HandleConnectionStateChange(worse.Get(), "127.0.0.1", 2, true);
    ASSERT_TRUE(WaitUntil([&] { return !set.IsMember(worse.Get()); }, 20'000));
    EXPECT_TRUE(logger.Contains(u"Automatic disconnection by priority"));
    EXPECT_EQ(automatic->GetCurrentPriority(), 1);
    EXPECT_EQ(automatic->GetConnectedCount(), 1u);
    // A context the set does not hold has no priority of the automatic connection: its report is ignored.
    CContextRef stranger = MakeSticky<CMessagingConnectionContext>(true);
    automatic->HandleConnectionStateChange(stranger.Get(), "127.0.0.8", 0, true);
    EXPECT_EQ(automatic->GetConnectedCount(), 1u);
    EXPECT_EQ(automatic->GetCurrentPriority(), 1);
}

TEST_F(AutomaticConnectionTest, AnEquallyRankedConnectionThatComesUpReplacesTheOlderOne) {
    ASSERT_TRUE(server.Start());
    Create(false);
    host.AddAddress(automatic.Get(), &provider, u"eth9", 1, "127.0.0.1");
    ASSERT_TRUE(WaitUntil([&] { return automatic->GetConnectedCount() == 1; }, 20'000));
    CContextRef older = ContextFor("127.0.0.1");
    ASSERT_TRUE(older);
    ASSERT_TRUE(WaitUntil([&] { return !automatic->HasPendingWork(); }, 20'000));
    // A second conversation of the same rank to the same server (opened while neither was up), over an
    // in-memory connection, reports itself connected: the older one is disconnected by priority.
    CContextRef newer = StartInMemory("127.0.0.9", 1);
    ReportConnected(newer.Get());
    ASSERT_TRUE(WaitUntil([&] { return !IsActive(older.Get()); }, 20'000));
    ASSERT_TRUE(WaitUntil([&] { return logger.Contains(u"Connections disconnected by priority"); }, 20'000));
    const auto entry = logger.Find(u"Connections disconnected by priority");
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Number of disconnections"), u"1");
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Source Address"), u"127.0.0.9");
    EXPECT_TRUE(IsActive(newer.Get()));
    EXPECT_TRUE(automatic->IsConnectedContextId(newer->GetContextId()));
    EXPECT_EQ(automatic->GetCurrentPriority(), 1);
}

// Two connections of the same rank report themselves connected before the work either decided has run
// (both came up at once). Only the newer one's replacement runs: the older goes, once, and the newer
// stays. A context disconnected meanwhile by someone else reports nothing, and is forgotten when the
// work runs; when none is left the addresses are replayed.
TEST_F(AutomaticConnectionTest, ConnectionsOfTheSameRankThatComeUpTogetherReplaceOnlyOnce) {
    struct Case {
        const char* name;
        bool olderGone;  // disconnected, without a report, before the work runs
        bool newerGone;
        bool olderStays;
        bool newerStays;
        const char16_t* replacedBy;  // "Source Address" of the one "Connections disconnected by priority"
    };
    const Case cases[] = {
        {"both up", false, false, false, true, u"127.0.0.9"},
        {"the newer gone", false, true, true, false, nullptr},
        {"the older gone", true, false, false, true, nullptr},
        {"both gone", true, true, false, false, nullptr},
    };
    ASSERT_TRUE(server.Start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Create(false, false);
        logger.Clear();
        const int32_t replaysBefore = host.replays.load();
        CContextRef older = StartInMemory("127.0.0.8", 1);
        CContextRef newer = StartInMemory("127.0.0.9", 1);
        ReportConnected(older.Get());
        ReportConnected(newer.Get());
        EXPECT_EQ(automatic->GetConnectedCount(), 2u);
        if (c.olderGone) set.DisconnectContext(older.Get());
        if (c.newerGone) set.DisconnectContext(newer.Get());
        RunPendingWork();

        EXPECT_EQ(IsActive(older.Get()), c.olderStays);
        EXPECT_EQ(IsActive(newer.Get()), c.newerStays);
        EXPECT_EQ(automatic->IsConnectedContextId(older->GetContextId()), c.olderStays);
        EXPECT_EQ(automatic->IsConnectedContextId(newer->GetContextId()), c.newerStays);
        const size_t survivors = (c.olderStays ? 1u : 0u) + (c.newerStays ? 1u : 0u);
        EXPECT_EQ(automatic->GetConnectedCount(), survivors);
        EXPECT_EQ(automatic->GetConnectionsCount(), static_cast<int32_t>(survivors));
        EXPECT_EQ(automatic->GetCurrentPriority(), survivors != 0 ? 1 : -1);
        std::vector<CMemoryLogger::SEntry> replacements;
        for (const auto& entry : logger.Entries())
            if (entry.Text == u"Connections disconnected by priority") replacements.push_back(entry);
        ASSERT_EQ(replacements.size(), c.replacedBy != nullptr ? 1u : 0u);
        if (c.replacedBy != nullptr) {
            const auto& entry = replacements.front();
            EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Source Address"), c.replacedBy);
            EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Number of disconnections"), u"1");
        }
        // Only the loss of every connection replays the addresses.
        EXPECT_EQ(host.replays.load() > replaysBefore, survivors == 0);

        automatic->Disconnect();
        set.DisconnectAll();
        RunPendingWork();
    }
}

TEST_F(AutomaticConnectionTest, KeepAllConnectsEveryAddressAndChoosesAmongThem) {
    ASSERT_TRUE(server.Start());
    Create(true);
    host.AddAddress(automatic.Get(), &provider, u"eth9", 1, "127.0.0.2");
    ASSERT_TRUE(WaitUntil([&] { return automatic->GetConnectedCount() == 1; }, 20'000));
    CContextRef first = ContextFor("127.0.0.2");
    ASSERT_TRUE(first);
    CContextRef holder;
    EXPECT_EQ(automatic->GetPreferredConnectionContext(first.Get(), holder), first.Get());
    EXPECT_FALSE(holder);  // one connection: the caller's own, holder untouched
    // The connected context learned its chooser: with one connection its sends stay its own.
    EXPECT_TRUE(first->HasPreferredConnectionProvider());
    EXPECT_EQ(first->GetPreferredContext(holder), first.Get());

    host.AddAddress(automatic.Get(), &provider, u"wlan9", 2, "127.0.0.1");
    ASSERT_TRUE(WaitUntil([&] { return automatic->GetConnectedCount() == 2; }, 20'000));
    EXPECT_EQ(automatic->GetConnectionsCount(), 2);
    CMessagingConnectionContext* pChosen = automatic->GetPreferredConnectionContext(first.Get(), holder);
    ASSERT_NE(pChosen, nullptr);
    EXPECT_EQ(holder.Get(), pChosen);
    EXPECT_TRUE(automatic->IsConnectedContextId(pChosen->GetContextId()));
    // A send of the first conversation leaves on one of the two parallel ones.
    CContextRef sendHolder;
    CMessagingConnectionContext* pSendsOn = first->GetPreferredContext(sendHolder);
    EXPECT_TRUE(automatic->IsConnectedContextId(pSendsOn->GetContextId()));
    CContextRef second = ContextFor("127.0.0.1");
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->HasPreferredConnectionProvider());
    EXPECT_TRUE(IsActive(first.Get()));
    EXPECT_FALSE(logger.Contains(u"Automatic disconnection by priority"));
    EXPECT_FALSE(logger.Contains(u"Connections disconnected by priority"));
    EXPECT_EQ(automatic->GetSumOfQueueDelayTimes(), 0);
}

TEST_F(AutomaticConnectionTest, ClosingManagerOpensNothingAndDisconnectStopsEverything) {
    ASSERT_TRUE(server.Start());
    Create(false);
    host.closing = true;
    host.AddAddress(automatic.Get(), &provider, u"eth9", 1, "127.0.0.1");
    EXPECT_EQ(set.GetCount(), 0u);
    host.closing = false;
    host.AddAddress(automatic.Get(), &provider, u"eth8", 1, "127.0.0.2");
    ASSERT_TRUE(WaitUntil([&] { return automatic->GetConnectedCount() == 1; }, 20'000));
    CContextRef context = ContextFor("127.0.0.2");
    ASSERT_TRUE(context);
    automatic->Disconnect();
    EXPECT_EQ(host.removals.load(), 1);
    EXPECT_EQ(automatic->GetConnectedCount(), 0u);
    EXPECT_FALSE(IsActive(context.Get()));
    // After Disconnect new addresses are ignored.
    host.AddAddress(automatic.Get(), &provider, u"eth7", 0, "127.0.0.4");
    EXPECT_TRUE(ContextFor("127.0.0.4").Get() == nullptr);
    automatic->Disconnect();  // idempotent
    EXPECT_EQ(host.removals.load(), 1);
}

// A context still trying to reach a server that is not there ends with Disconnect too: nothing of the
// dropped connection reconnects later (to a server that starts on that port meanwhile).
TEST_F(AutomaticConnectionTest, DisconnectEndsTheAttemptsThatNeverConnected) {
    ASSERT_TRUE(server.Start());  // a port of its own, closed again before the attempts
    server.Stop();
    Create(false);
    host.AddAddress(automatic.Get(), &provider, u"eth9", 1, "127.0.0.1");
    CContextRef context = ContextFor("127.0.0.1");
    ASSERT_TRUE(context);
    // Its first attempts are refused (the driver runs a period every few milliseconds).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(automatic->GetConnectedCount(), 0u);
    automatic->Disconnect();
    EXPECT_FALSE(IsActive(context.Get()));
    ASSERT_TRUE(server.Start());
    // The driver runs a period every few milliseconds: a retry left behind would come within this.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(server.AcceptedFrom().empty());
}

// A server at a dotted address is not tried through an address on the other side of the loopback
// line: such an attempt cannot work and would only report a false failure.
TEST_F(AutomaticConnectionTest, LoopbackAndOtherAddressesAreTriedOnlyForServersOnTheirSide) {
    ASSERT_TRUE(server.Start());
    Create(false);
    host.AddAddress(automatic.Get(), &provider, u"eth9", 1, "10.9.0.2");
    EXPECT_TRUE(ContextFor("10.9.0.2").Get() == nullptr);
    EXPECT_TRUE(logger.Contains(u"Automatic connection skipping an address that cannot reach the server"));
    host.AddAddress(automatic.Get(), &provider, u"lo", 0, "127.0.0.1");
    EXPECT_TRUE(ContextFor("127.0.0.1"));
}

// A guest monitor channel given to the automatic connection (a client stream through every local
// address): every context it opens serves the guest (its id) and writes to the guest's send buffer,
// one more user of the guest each; Disconnect has the host clean the guest up, once.
TEST_F(AutomaticConnectionTest, EveryContextServesTheGuestMonitorChannelWhichDisconnectReleases) {
    ASSERT_TRUE(server.Start());
    Create(true);
    CStickyPtr<CGuestMonitorChannel> guest = MakeSticky<CGuestMonitorChannel>(7, 0, -1);
    guest->SetId(41);
    automatic->SetGuestMonitorChannel(guest.Get());
    const struct {
        const char16_t* name;
        int32_t rank;
        const char* address;
    } addresses[] = {{u"eth9", 1, "127.0.0.2"}, {u"wlan9", 2, "127.0.0.1"}};
    int32_t users = 0;
    for (const auto& a : addresses) {
        host.AddAddress(automatic.Get(), &provider, a.name, a.rank, a.address);
        CContextRef context;
        ASSERT_TRUE(WaitUntil([&] { return (context = ContextFor(a.address)).Get() != nullptr; }, 20'000))
            << a.address;
        EXPECT_EQ(41, context->GetGuestMonitorId());
        EXPECT_TRUE(context->IsOutputStreamBuffer(guest->GetSendBuffer()));
        EXPECT_EQ(++users, guest->GetUserCount());
    }
    EXPECT_TRUE(host.ReleasedGuests().empty());
    automatic->Disconnect();
    EXPECT_EQ(std::vector<int32_t>{41}, host.ReleasedGuests());
    automatic->Disconnect();
    EXPECT_EQ(1u, host.ReleasedGuests().size());
}

// Without a guest monitor channel the contexts serve none and Disconnect releases none.
TEST_F(AutomaticConnectionTest, WithoutAGuestTheContextsServeNone) {
    ASSERT_TRUE(server.Start());
    Create(false);
    host.AddAddress(automatic.Get(), &provider, u"eth9", 1, "127.0.0.2");
    CContextRef context;
    ASSERT_TRUE(WaitUntil([&] { return (context = ContextFor("127.0.0.2")).Get() != nullptr; }, 20'000));
    EXPECT_EQ(0, context->GetGuestMonitorId());
    EXPECT_TRUE(context->IsOutputStreamBuffer(nullptr));
    automatic->Disconnect();
    EXPECT_TRUE(host.ReleasedGuests().empty());
}

TEST_F(AutomaticConnectionTest, LosingTheConnectedAddressDropsItsConnectionAndReplays) {
    ASSERT_TRUE(server.Start());
    Create(false);
    host.AddAddress(automatic.Get(), &provider, u"eth9", 1, "127.0.0.2");
    ASSERT_TRUE(WaitUntil([&] { return automatic->GetConnectedCount() == 1; }, 20'000));
    CContextRef context = ContextFor("127.0.0.2");
    ASSERT_TRUE(context);
    const int32_t replaysBefore = host.replays.load();
    // The address is gone from the machine before its loss is told (else the replay that the loss
    // makes would offer it again, and connect through it at once).
    host.RemoveAddress("127.0.0.2");
    automatic->HandleLostNetworkAddresses(&provider, u"eth9", 1, 1, "127.0.0.2");
    EXPECT_EQ(automatic->GetConnectedCount(), 0u);
    EXPECT_EQ(automatic->GetCurrentPriority(), -1);
    EXPECT_FALSE(IsActive(context.Get()));
    EXPECT_GT(host.replays.load(), replaysBefore);
}

}  // namespace
