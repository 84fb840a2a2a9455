/*
 * Runs real managers on loopback and checks how they start, listen, answer XML and HTTP clients,
 * connect to each other and shut down. A typical test wraps a manager in a RunningManager on the
 * fixture's shared provider, traffic listener and logger, calls Start to open its ports, then
 * drives it with Peer, Curl or a second manager. Polling threads do the serving, so results are
 * awaited with bounded WaitFor calls or read after a join. Two of the release tests stall a thread
 * inside the manager through a double's entered and go flags, to see what ReleaseAllResources
 * waits for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "connection/WebServerExtension.h"
#include "foundation/DateTime.h"
#include "network/NetworkProvidersMap.h"
#include "network/ReliableConnection.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "records/BinaryPacketsPool.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/ConnectionContextsSet.h"
#include "tests/connection/doubles/FakeInternetConnection.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/ShellPipe.h"

namespace {

using manager_test::RunningManager;
using manager_test::TwoManagersFixture;
using manager_test::WaitFor;

// A web-server extension whose GET handler holds its polling thread until the test lets it go.
class BlockingExtension : public IWebServerExtension {
  public:
    // Ignores the path and runs on the thread that serves the request, so that thread stays busy
    // until go is set. entered is raised before the wait and left only after the reply is written,
    // which lets a test tell a handler still inside from one that has finished.
    bool HandleGet(IWebServerExtContext* pContext, const char*, bool) override {
        entered.store(true);
        // The result is ignored on purpose: after 30 s the handler replies anyway, so a join on
        // its thread still ends when a test forgets go.
        WaitFor([&] { return go.load(); }, 30'000);
        static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        // The array's size includes its terminating zero; one less sends exactly the header and
        // the 2 body bytes that Content-Length announces.
        pContext->WriteData(kReply, static_cast<int32_t>(sizeof(kReply) - 1));
        left.store(true);
        return true;
    }
    bool HandlePost(IWebServerExtContext*, const char*, const uint8_t*, int32_t) override { return false; }
    bool AcceptsLargeContent(IWebServerExtContext*, const char*, int32_t) override { return false; }
    void FreeReplyBuffer(void*) override {}
    void ContinueWithReadBlock(IWebServerExtContext*) override {}

    // Atomic because the serving thread and the test's own threads read and write them without a
    // lock.
    std::atomic<bool> entered{false};
    std::atomic<bool> go{false};
    std::atomic<bool> left{false};
};

// Its tests that run two managers connect them with the fixture's ConnectRequester.
class MessagingProtocolManagementTest : public TwoManagersFixture {};

TEST_F(MessagingProtocolManagementTest, InitializeSchedulesTheEverySecondJobsAndStartsPolling) {
    RunningManager server(&provider, &traffic, &logger);
    // No Start call is made here: constructing the RunningManager has already initialized the
    // manager and started its two polling threads.
    EXPECT_EQ(2, server.started);
    EXPECT_EQ(2, server.manager->GetNumberOfPollingThreads());
    // The job is looked up by its function and by its context, which is this manager's address, so
    // finding it ties the job to this manager.
    EXPECT_TRUE(server.manager->GetScheduler()->FindTaskWithContexts(
        nullptr, &CMessagingProtocolManagement::EverySecondTask,
        reinterpret_cast<uintptr_t>(server.manager.Get()), 0));
    EXPECT_EQ(CBinaryPacketsPool::kDefaultPoolSize, server.manager->GetNumberOfFreePackets());
    EXPECT_EQ(u"KOLT", server.manager->GetApplicationInitials());
}

TEST_F(MessagingProtocolManagementTest, StartPollingWithoutThreadsStartsNoneAndCountsOne) {
    CStickyPtr<CMessagingProtocolManagement> manager = MakeSticky<CMessagingProtocolManagement>();
    manager->Initialize();
    EXPECT_EQ(0, manager->StartPolling(&traffic, 0));
    // The count reads 1 although nothing polls yet, and is still 1 after the real start below.
    // Only StartPolling's return value (0, then 1) tells how many threads a call started.
    EXPECT_EQ(1, manager->GetNumberOfPollingThreads());
    EXPECT_EQ(1, manager->StartPolling(&traffic, 1));  // the same thread object starts one more
    EXPECT_EQ(1, manager->GetNumberOfPollingThreads());
    // This manager has no RunningManager around it, so the test itself must stop the thread that
    // the second StartPolling started.
    manager->ReleaseAllResources();
}

TEST_F(MessagingProtocolManagementTest, StartServersListensOnTheChosenLoopbackPorts) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    EXPECT_GT(server.manager->GetListeningTCPPort(), 0);
    // Must stop the test when it fails: port 0 asks for a free port, so the second listener below
    // would then be created and prove nothing.
    ASSERT_GT(server.manager->GetUDPPort(), 0u);
    // The UDP port is really bound: a second listener on it is refused.
    uint32_t udp = server.manager->GetUDPPort();
    EXPECT_FALSE(provider.CreateDatagramsListener(nullptr, "127.0.0.1", &udp, false, nullptr));
    EXPECT_TRUE(logger.Contains(u"Start TCP Server"));
    EXPECT_TRUE(logger.Contains(u"Start UDP Listener"));
}

TEST_F(MessagingProtocolManagementTest, TakenUDPPortFailsBeforeAnyTCPServer) {
    // Zero lets the system choose a free port, and the call writes the chosen one back into udp.
    // That number, now in use, is what StartServers is given.
    uint32_t udp = 0;
    CStickyPtr<IPacketsReceiver> taken =
        provider.CreateDatagramsListener(nullptr, "127.0.0.1", &udp, false, nullptr);
    ASSERT_TRUE(taken);
    RunningManager server(&provider, &traffic, &logger);
    // The TCP port is 0 and so cannot collide; the failure comes from the UDP port alone. The -1
    // below is the listening port of a manager without a TCP server.
    EXPECT_FALSE(server.manager->StartServers(&provider, "127.0.0.1", 0, udp));
    EXPECT_EQ(-1, server.manager->GetListeningTCPPort());
    taken->Disconnect();
}

TEST_F(MessagingProtocolManagementTest, TakenTCPPortLeavesNoUDPListenerBehind) {
    uint32_t tcp = 0;
    CStickyPtr<IConnectionsListener> taken = provider.CreateConnectionsServer("127.0.0.1", &tcp, nullptr);
    ASSERT_TRUE(taken);
    RunningManager server(&provider, &traffic, &logger);
    // The mirror case: the UDP port is left open and only the TCP port is taken. The map gives 0
    // for an address with no datagram listener, so a UDP listener opened during the failed start
    // must have been removed again.
    EXPECT_FALSE(server.manager->StartServers(&provider, "127.0.0.1", tcp, 0));
    EXPECT_EQ(0u, server.manager->GetNetworkProvidersMap()->GetDatagramListenerPortForAddress(
                      &provider, nullptr, "127.0.0.1"));
    taken->Disconnect();
}

TEST_F(MessagingProtocolManagementTest, XMLPeerGetsTheTestMessageAnswered) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const std::string answer = Peer("ping " + std::to_string(server.TCPPort()));
    EXPECT_NE(std::string::npos, answer.find("qvx:MaintenanceMessage")) << answer;
    EXPECT_NE(std::string::npos, answer.find("Test Message Received")) << answer;
}

TEST_F(MessagingProtocolManagementTest, CurlGetOfRootGetsTheStatusPage) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    // curl discards the page and prints only the status code, so the whole output can be compared
    // with "200". The query checks that the root page is still found when something follows the
    // path.
    const std::string code = Curl("-o /dev/null -w '%{http_code}' " + Url(server, "/?x=1"));
    EXPECT_EQ("200", code);
    const std::string page = Curl(Url(server, "/"));
    EXPECT_NE(std::string::npos, page.find("KOLT Configuration")) << page;
}

TEST_F(MessagingProtocolManagementTest, UnknownPathGets404AndItsQueryIsNeverLogged) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    struct Case {
        const char* path;
        const char* method;
    };
    // The word "secret" in the queries is a marker that the loop at the end looks for in the log.
    // The POST case comes last, and its log record is the one waited for below.
    const Case cases[] = {
        {"/no/such/page?password=secret", "GET"},
        {"/videostreams.htm?password=secret", "GET"},  // near a page's path, but not it
        {"/Websocket", "GET"},
        {"/command/sms?password=secret", "POST"},
    };
    for (const Case& c : cases) {
        // Giving curl data turns the request into a POST; without it curl sends a GET.
        const std::string extra = std::string(c.method) == "POST" ? "--data x=1 " : "";
        EXPECT_EQ("404", Curl(extra + "-o /dev/null -w '%{http_code}' '" + Url(server, c.path) + "'"))
            << c.path;
    }
    // The record may follow the reply the client already has: wait for it (bounded).
    EXPECT_TRUE(WaitFor([&] { return logger.Contains(u"HTTP POST page not found!"); }, 5'000));
    EXPECT_TRUE(logger.Contains(u"HTTP GET page not found!"));
    // Searches the XML form of each entry, so a query would also be noticed in a detail that the
    // plain text leaves out.
    for (const CMemoryLogger::SEntry& entry : logger.Entries()) {
        EXPECT_EQ(std::string::npos, entry.XML.find("secret")) << entry.XML;
    }
}

TEST_F(MessagingProtocolManagementTest, FixedDocumentsAndDiagnosticsOnLoopback) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    // The expected address is built from the port this run was given, since the port is only known
    // once the server has started.
    const std::string ident = Curl(Url(server, "/fcs/ident"));
    EXPECT_NE(std::string::npos, ident.find("<ip>127.0.0.1:" + std::to_string(server.TCPPort()) + "</ip>"))
        << ident;
    EXPECT_NE(std::string::npos, Curl(Url(server, "/crossdomain.xml")).find("cross-domain-policy"));
    // A browser on this machine may read the diagnostics.
    EXPECT_NE(std::string::npos,
              Curl(Url(server, "/debug/binarypacketspool")).find("Binary Packets Pool Dump"));
    EXPECT_NE(std::string::npos, Curl(Url(server, "/queries/threadstacks")).find("QVX Polling"));
}

TEST_F(MessagingProtocolManagementTest, ManyConversationsAreAnsweredAndReleasedWhileServed) {
    for (int round = 0; round < 3; ++round) {
        // Held by pointer so that each round can destroy its manager before the next one starts on
        // the same provider, traffic listener and logger.
        auto server = std::make_unique<RunningManager>(&provider, &traffic, &logger);
        ASSERT_TRUE(server->Start());
        // Copied before the thread starts, so the peer's thread never reads the manager while it
        // is being released.
        const uint32_t port = server->TCPPort();
        std::string answered;
        std::thread peers([&] { answered = Peer("hold " + std::to_string(port) + " 20"); });
        // Release while conversations are being served: the polling threads are joined first.
        ASSERT_TRUE(WaitFor([&] { return server->ContextCount() >= 1; }));
        // The peer is joined only after the release, so the manager is taken down while its
        // clients may still be talking to it.
        server->manager->DisconnectEverything();
        server->manager->ReleaseAllResources();
        peers.join();
        EXPECT_TRUE(server->manager->IsReleased());
        server.reset();
    }
}

TEST_F(MessagingProtocolManagementTest, ReleaseWaitsForAPollingThreadInsideAHandler) {
    // Declared before the server and so destroyed after it: the manager is given a bare pointer to
    // it.
    BlockingExtension extension;
    auto server = std::make_unique<RunningManager>(&provider, &traffic, &logger);
    server->manager->RegisterWebServerExtension(&extension);
    ASSERT_TRUE(server->Start());
    std::thread browser([&] { Curl(Url(*server, "/held")); });
    // An ASSERT would leave the test with a running thread, and destroying a joinable std::thread
    // ends the program. This path therefore opens the handler and joins the browser before it
    // returns.
    if (!WaitFor([&] { return extension.entered.load(); })) {
        ADD_FAILURE() << "the request did not reach the extension";
        extension.go.store(true);
        browser.join();
        return;
    }
    std::atomic<bool> released{false};
    std::thread release([&] {
        server->manager->ReleaseAllResources();  // marks the manager released, then joins the threads
        released.store(true);
    });
    // Once the mark is seen, the release is known to be under way, so finding released still false
    // afterwards means that it is waiting and not that it has yet to begin.
    const bool bMarked = WaitFor([&] { return server->manager->IsReleased(); });
    // The handler has not returned, so the release cannot have gone past the join yet.
    const bool bReturnedEarly = released.load();
    // The handler must be let go before the join: the release waits for the handler's thread, so
    // joining first would last until the handler's own 30 s limit.
    extension.go.store(true);
    release.join();
    EXPECT_TRUE(bMarked);
    EXPECT_FALSE(bReturnedEarly);
    // Read after the release has returned and before the browser is joined, so it shows that the
    // release let the handler run to its end.
    EXPECT_TRUE(extension.left.load());
    EXPECT_TRUE(released.load());
    browser.join();
    server.reset();
}

TEST_F(MessagingProtocolManagementTest, ReleaseFromAPollingThreadDoesNotWaitForItself) {
    RunningManager server(&provider, &traffic, &logger);
    std::atomic<bool> done{false};
    // The task is a plain function without captures and receives its data as integers, so both
    // pointers travel in one struct passed by address. The struct lives on this stack, and the
    // task's last use of it is the store to done that the test waits for.
    struct SCall {
        CMessagingProtocolManagement* pManager;
        std::atomic<bool>* pDone;
    } call{server.manager.Get(), &done};
    server.manager->GetScheduler()->Schedule(
        0, "release from polling", nullptr,
        [](IScheduler*, uintptr_t context, uintptr_t, bool*) {
            auto* pCall = reinterpret_cast<SCall*>(context);
            // Runs on a polling thread. If the release joined every polling thread here, it would
            // wait for its own caller, done would stay false and the wait below would time out.
            pCall->pManager->ReleaseAllResources();
            pCall->pDone->store(true);
        },
        nullptr, reinterpret_cast<uintptr_t>(&call), 0);
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    EXPECT_TRUE(server.manager->IsReleased());
    EXPECT_TRUE(logger.Contains(u"Polling threads stopped from a polling thread"));
    // The loops end by themselves and drop their hold on the manager.
    auto* pCounted =
        static_cast<AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>*>(server.manager.Get());
    // One reference is left when both loops have ended: the one the test holds through
    // server.manager.
    EXPECT_TRUE(WaitFor([&] { return pCounted->GetRefCount() == 1; }));
}

TEST_F(MessagingProtocolManagementTest, EventsWithoutContextDisconnectAndReleasedManagerIgnoresEvents) {
    RunningManager server(&provider, &traffic, &logger);
    // Made by the test and tied to no conversation, so the manager's search for its context fails
    // for each event below.
    FakeInternetConnection connection;
    connection.state = csConnected;
    server.manager->ManageConnectionProtocol(true, "127.0.0.1", "127.0.0.1", 5000, "127.0.0.1", 12654,
                                             &connection, ceDataToRead, &provider);
    // The fake counts its disconnects: the read event brings it to 1, the drained event to 2.
    EXPECT_EQ(1, connection.disconnects);
    EXPECT_TRUE(logger.Contains(u"Failed to find connection context to read"));
    server.manager->ManageConnectionProtocol(true, "127.0.0.1", "127.0.0.1", 5000, "127.0.0.1", 12654,
                                             &connection, ceOutputDrained, &provider);
    EXPECT_EQ(2, connection.disconnects);

    server.manager->ReleaseAllResources();
    // Set back to connected after the disconnects above, so the event describes an open connection
    // and it is the released manager that turns it down.
    connection.state = csConnected;
    server.manager->ManageConnectionProtocol(true, "127.0.0.1", "127.0.0.1", 5000, "127.0.0.1", 12654,
                                             &connection, ceConnected, &provider);
    EXPECT_EQ(0u, server.ContextCount());
    EXPECT_EQ(nullptr, server.manager->StartConnectionToServer(&provider, "127.0.0.1", 1, 2, nullptr, false,
                                                               1, nullptr));
}

// A connection whose Disconnect stalls until the test lets it go, so that a connection event stays
// under way inside the manager.
class StallingConnection : public FakeInternetConnection {
  public:
    // The base class is called only after the wait, so the disconnect is counted when the event is
    // let go and not when it arrives.
    void Disconnect() override {
        entered.store(true);
        WaitFor([&] { return go.load(); });
        FakeInternetConnection::Disconnect();
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> go{false};
};

// A connection event may come on a thread the manager does not own (a polling thread of another owner
// of the same traffic listener, a name resolver): the release waits until it has left the manager,
// and only then takes the members down.
TEST_F(MessagingProtocolManagementTest, ReleaseWaitsForAConnectionEventOfAnotherThread) {
    auto server = std::make_unique<RunningManager>(&provider, &traffic, &logger);
    StallingConnection connection;
    connection.state = csConnected;
    std::thread deliverer([&] {
        // No conversation has this connection: the event logs and closes it (and stalls there).
        server->manager->ManageConnectionProtocol(true, "127.0.0.1", "127.0.0.1", 5000, "127.0.0.1", 12654,
                                                  &connection, ceDataToRead, &provider);
    });
    if (!WaitFor([&] { return connection.entered.load(); })) {
        ADD_FAILURE() << "the event did not reach the connection";
        connection.go.store(true);
        deliverer.join();
        return;
    }
    std::atomic<bool> released{false};
    std::thread release([&] {
        server->manager->ReleaseAllResources();
        released.store(true);
    });
    const bool bMarked = WaitFor([&] { return server->manager->IsReleased(); });
    // Here false is the expected result: the release gets 300 ms to return too early, and a
    // passing run spends that whole time waiting.
    const bool bReturnedEarly = WaitFor([&] { return released.load(); }, 300);
    // Comes before both joins, since the release waits for the deliverer and the deliverer waits
    // for this flag.
    connection.go.store(true);
    deliverer.join();
    release.join();
    EXPECT_TRUE(bMarked);
    EXPECT_FALSE(bReturnedEarly);
    EXPECT_TRUE(released.load());
    // Exactly one: the event closed the connection, and the release did not close it a second
    // time.
    EXPECT_EQ(1, connection.disconnects);
    // Locals are destroyed in reverse order, so without this the connection would go before the
    // manager that handled its event.
    server.reset();
}

// The second manager sees no local address, so it takes its direct path to the first.
TEST_F(MessagingProtocolManagementTest, SecondManagerConnectsToTheFirstDirectlyOverTCP) {
    RunningManager first(&provider, &traffic, &logger);
    ASSERT_TRUE(first.Start());
    // A logger of its own, so the entries checked below come from the second manager and not from
    // the first.
    CMemoryLogger secondLogger{kLogLevelChatter};
    RunningManager second(&provider, &traffic, &secondLogger);
    ASSERT_NE(nullptr, ConnectRequester(first, second, 1, nullptr));
    EXPECT_TRUE(secondLogger.Contains(u"Connecting to server"));
    EXPECT_EQ(1u, second.ContextCount());
}

// Registers sockets with the real provider, then holds the registering thread until a polling thread
// has seen its outgoing connection open: the connection's "connected" event comes while the connect
// that started it has not returned yet, as when a polling thread is quicker than the connecting one.
class OpenBeforeConnectReturnsProvider : public manager_test::NoLocalAddressesProvider {
  public:
    using NoLocalAddressesProvider::NoLocalAddressesProvider;
    // Its sockets are registered through this provider.
    CStickyPtr<IInternetConnection> CreateReliableConnection() override {
        return CStickyPtr<IInternetConnection>(MakeSticky<CReliableConnection>(this).Get());
    }
    void AddSocketHandler(ISocketTrafficHandler* pHandler) override {
        // Whether it is an outgoing connection still connecting is read before it is registered: a
        // polling thread may see it open before the registration returns.
        auto* connection = dynamic_cast<IInternetConnection*>(pHandler);
        // Listeners and other handlers that are not connections make the cast give null; they, and
        // connections not in the connecting state, are registered without any wait.
        const bool bConnecting = connection != nullptr && connection->GetConnectionState() == csConnecting;
        // Registration must come before the wait: a polling thread can report the socket open only
        // once it is registered.
        NoLocalAddressesProvider::AddSocketHandler(pHandler);
        if (!bConnecting) return;
        // Only a success is counted. After 5 s without the open state the count stays 0, and the
        // test that expects 1 fails instead of passing without the overlap it needs.
        seenOpen += WaitFor([&] { return connection->GetConnectionState() == csConnected; }, 5'000) ? 1 : 0;
    }
    std::atomic<int32_t> seenOpen{0};
};

TEST_F(MessagingProtocolManagementTest, AConnectionAPollingThreadSawOpenFirstBeginsItsConversationOnce) {
    // Outlives the managers, whose conversations' connections it registered.
    OpenBeforeConnectReturnsProvider quick{&provider};
    RunningManager first(&provider, &traffic, &logger);
    ASSERT_TRUE(first.Start());
    CMemoryLogger secondLogger{kLogLevelChatter};
    RunningManager second(&provider, &traffic, &secondLogger);
    // The outgoing connection is made through quick, so by the time this returns, the polling
    // thread has already seen it open.
    CMessagingConnectionContext* pContext = second.manager->StartConnectionToServer(
        &quick, "127.0.0.1", first.TCPPort(), first.manager->GetUDPPort(), nullptr, false, 1, nullptr);
    ASSERT_NE(nullptr, pContext);
    EXPECT_EQ(1, quick.seenOpen.load());
    ASSERT_TRUE(WaitFor([&] { return pContext->IsConnected(); }));
    ASSERT_TRUE(WaitFor([&] { return first.ContextCount() == 1; }));
    // Both the connected event and the connecting thread could begin the conversation. Counting
    // the log entries, after both ends are known to be connected, shows that just one of them did.
    int32_t iBeginnings = 0;
    for (const auto& entry : secondLogger.Entries())
        iBeginnings += entry.Text == u"Reliable Connection Beginning";
    EXPECT_EQ(1, iBeginnings);
}

TEST_F(MessagingProtocolManagementTest, SecondManagerConnectsToTheFirstThroughTheAutomaticConnection) {
    RunningManager first(&provider, &traffic, &logger);
    ASSERT_TRUE(first.Start());
    CMemoryLogger secondLogger{kLogLevelChatter};
    RunningManager second(&provider, &traffic, &secondLogger);
    // A precondition: the automatic connection is used when the provider reports local addresses.
    // With none, as in the tests above, the manager connects directly and returns a context
    // instead of null.
    ASSERT_GT(provider.GetLocalIPAddressesCount(), 0);
    EXPECT_EQ(nullptr, second.manager->StartConnectionToServer(&provider, "127.0.0.1", first.TCPPort(),
                                                               first.manager->GetUDPPort(), nullptr, false, 1,
                                                               nullptr));
    CStickyPtr<CAutomaticConnection> automatic;
    ASSERT_NE(nullptr, second.manager->GetAutomaticConnection(automatic));
    // The automatic connection may open more than one conversation, so the first manager's count
    // is checked for at least one.
    EXPECT_TRUE(WaitFor([&] { return first.ContextCount() >= 1; }));
    second.manager->DropConnectionToServer();
    // The check is on the returned pointer and not on automatic, which was filled by the earlier
    // call.
    EXPECT_EQ(nullptr, second.manager->GetAutomaticConnection(automatic));
}

}  // namespace
