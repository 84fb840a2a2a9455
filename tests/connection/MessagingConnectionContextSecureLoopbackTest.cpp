/*
 * Conversations run here over real loopback sockets, between contexts accepted by a relay server
 * or started as clients and their peers, in the clear, over TLS and over the older secure session.
 * A polling thread dispatches the socket events, while the test thread stands in for the scheduler
 * by calling OnSchedulerPeriod and polling the client manager's scheduler. What one thread causes
 * shows up on another, so tests wait with WaitUntil for call counts and flags before they look at
 * the details. Client tests attach their event receiver after the start and detach it before they
 * disconnect.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "connection/MessagingConnectionContext.h"
#include "foundation/Utf8.h"
#include "network/BufferedConnectionReader.h"
#include "network/HostAddressResolution.h"
#include "network/SecureInternetConnection.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "security/SecureSession.h"
#include "security/StdSecureSession.h"
#include "tests/connection/doubles/ClientEvents.h"
#include "tests/connection/doubles/ContextFixture.h"
#include "tests/connection/doubles/FakeHTTPManager.h"
#include "tests/connection/doubles/LegacySecureClient.h"
#include "tests/connection/doubles/LoopbackRelay.h"
#include "tests/network/doubles/PollingLoop.h"
#include "tests/support/ShellPipe.h"

namespace {

using Ctx = CMessagingConnectionContext;

// The client manager is given this text to announce itself with, and the tests compare what
// arrived against the same text, so a changed byte on the way shows up.
std::string Identity() {
    return XmlMessage("<qvx:MaintenanceMessage qvx:Type=\"Identity\"/>");
}

// A manager whose router answers every GET with SendHTTPTextReply.
class TextReplyManager : public FakeHTTPManager {
  public:
    // Echoing the target ties each reply to its request: a GET of /first is answered with "page
    // /first", so mixed-up or repeated replies can be told apart.
    void RouteGetRequest(CMessagingConnectionContext* pContext, const char* szTarget, bool) override {
        pContext->SendHTTPTextReply(200, (std::string("page ") + szTarget).c_str());
    }
};

// A relay server's listening port on loopback (accepted conversations driven through connection
// contexts by LoopbackRelay), a polling thread, and the peers: Python, openssl s_client and our own
// clients.
template <class Manager>
class LoopbackFixture : public ::testing::Test {
  protected:
    // The provider gets its object factory and traffic listener before it creates the server. The
    // port goes in as 0 by address, and the tests connect to the number it holds afterwards.
    // Creation can leave server empty, so tests that need it assert it first.
    LoopbackFixture() {
        provider.SetSocketObjectFactory(GetTransportObjectFactory());
        provider.SetSocketTrafficListener(&traffic);
        server = provider.CreateConnectionsServer("127.0.0.1", &port, &relay);
        loop = std::make_unique<PollingLoop>(&traffic);
    }
    // The polling loop goes first, so no event is dispatched while the listener is being
    // disconnected. The check covers a server that could not be created.
    ~LoopbackFixture() override {
        loop.reset();
        if (server) server->Disconnect();
    }

    // The order of these members matters: they are destroyed from last to first, so the relay,
    // which holds the addresses of manager and logger, goes before both, and traffic outlives the
    // provider that was given its address.
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    Manager manager;
    CMemoryLogger logger{kLogLevelChatter};
    LoopbackRelay relay{&manager, &logger};
    uint32_t port = 0;
    CStickyPtr<IConnectionsListener> server;
    std::unique_ptr<PollingLoop> loop;
};

using MessagingConnectionContextSecureLoopbackTest = LoopbackFixture<FakeMessagingManager>;
using MessagingConnectionContextReplyLoopbackTest = LoopbackFixture<TextReplyManager>;

TEST_F(MessagingConnectionContextSecureLoopbackTest, AClientConversationResolvesItsServerAndAnnouncesItself) {
    const std::string hosts = testing::TempDir() + "conn15_client_hosts";
    {
        std::ofstream file(hosts);
        file << "127.0.0.1 localhost\n";
    }
    // The factory reads the hosts file written above, whose stream was closed by the inner block,
    // so the line is on disk by now.
    CHostAddressResolutionFactory factory(hosts);
    for (const char* target : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(target);
        const std::string portFile = testing::TempDir() + "conn15_client_peer_port";
        // Without this the second round would read the port left by the first round's peer and
        // connect to a process that has ended.
        std::remove(portFile.c_str());
        // Declared ahead of the thread that fills it by reference, so it still exists when the
        // thread's destructor joins.
        SShellResult peer;
        // Joined however the iteration ends (the peer's own waits are bounded).
        struct JoiningThread : std::thread {
            using std::thread::thread;
            // A failed ASSERT returns from the test at once, and destroying a std::thread that is
            // still joinable ends the process. On the normal path the join has already been done,
            // and the check skips it.
            ~JoiningThread() {
                if (joinable()) join();
            }
        };
        JoiningThread peerThread([&] {
            peer = RunShellWithInput(
                "python3 " + SourcePath("tests/connection/scripts/client_peer.py") + " " + portFile, "", 60);
        });
        uint32_t peerPort = 0;
        // The file is opened afresh at each try, since the peer process writes it at a time of its
        // own. The extraction fails while the file is missing or empty, which keeps the wait
        // going.
        ASSERT_TRUE(WaitUntil([&] {
            std::ifstream file(portFile);
            return static_cast<bool>(file >> peerPort);
        }));

        // Manager, logger and events are made anew for each target, so call counts start from
        // zero, and they are declared before the context so that they outlive it.
        FakeMessagingManager clientManager;
        CMemoryLogger clientLogger{kLogLevelChatter};
        ClientEvents events;
        clientManager.identityMessage = Identity();
        clientManager.eventReceiver = &events;
        CStickyPtr<IInternetConnection> connection = provider.CreateReliableConnection();
        ASSERT_TRUE(connection);
        CStickyPtr<Ctx> context = MakeSticky<Ctx>(true);
        context->SetTimeouts(60, false);
        context->SetTransport(etTCP);
        context->SetHostResolverFactory(&factory);
        ASSERT_TRUE(context->StartTCPClientConnection(&clientManager, connection.Get(), false, target, "",
                                                      peerPort, false, &clientLogger, &provider, cfXML,
                                                      false));
        events.Attach(context.Get());
        // The first period resolves the target and connects at once (no attempt was made yet).
        EXPECT_EQ(Ctx::prGoesOn, context->OnSchedulerPeriod());
        EXPECT_EQ("127.0.0.1", context->GetResolvedRemoteAddress());
        const CMemoryLogger::SEntry resolved = clientLogger.Find(u"Target address resolved");
        EXPECT_EQ(UTF8ToWide(target), CMemoryLogger::Parameter(resolved, u"Original Address"));
        EXPECT_EQ(u"127.0.0.1", CMemoryLogger::Parameter(resolved, u"Resolved Address"));
        // The scheduler (run here) sends the start-connection message; the peer answers.
        EXPECT_TRUE(WaitUntil([&] {
            clientManager.scheduler->Poll();
            return clientManager.CallCount() == 1;
        }));
        ASSERT_EQ(1u, clientManager.CallCount());
        EXPECT_EQ(u"Welcome", clientManager.Calls()[0].type);
        // The polling thread marks the conversation up right after the dispatch that handed the
        // answer to the manager.
        EXPECT_TRUE(WaitUntil([&] { return context->IsConnected(); }));
        EXPECT_TRUE(context->WasConnectionMessageSent());
        events.Attach(nullptr);  // no event holds the context from here on
        context->Disconnect();   // the peer sees the end and reports what it read
        // The thread writes peer until it ends, so exit code and output may be read only after
        // this join. Joining before the disconnect would wait for a peer that is itself waiting
        // for the end of the stream.
        peerThread.join();
        EXPECT_EQ(0, peer.exitCode);
        // The exact match shows that the identity message was sent once and nothing else followed
        // it.
        EXPECT_EQ(Identity() + "\n", peer.output);
    }
}

TEST_F(MessagingConnectionContextReplyLoopbackTest, TextRepliesKeepTheConnectionUsableForTheNextRequest) {
    ASSERT_TRUE(server);
    const SShellResult result =
        RunShellWithInput("python3 " + SourcePath("tests/connection/scripts/keepalive_client.py") + " " +
                              std::to_string(port) + " /first /second",
                          "", 60);
    EXPECT_EQ(0, result.exitCode);
    // Each body is the routed text plus a line end, so "/first" yields "page /first" followed by
    // CR LF. Two replies with status 200, in the order of the requests, show that the first one
    // did not spoil the connection for the second.
    EXPECT_EQ("200 b'page /first\\r\\n'\n200 b'page /second\\r\\n'\n", result.output);
}

TEST_F(MessagingConnectionContextSecureLoopbackTest, AnXMLMessageOverTLSOnTheSamePortReachesTheManager) {
    ASSERT_TRUE(server);
    ASSERT_TRUE(IsToolAvailable("openssl"));
    manager.allowInsecure = false;  // only the TLS session makes the XML acceptable
    const std::string message = XmlMessage("<qvx:CaptureDeviceEvent qvx:Type=\"OverTLS\"/>");
    // OpenSSL refuses TLS 1.0 at its usual security levels, so the cipher string lowers the level
    // to 0. With -no_ign_eof the client closes once its input has been sent, which lets the
    // command end. Its error output is merged in so that a failed handshake is visible in the
    // message below.
    const SShellResult result =
        RunShellWithInput("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                              " -tls1 -cipher 'DEFAULT:@SECLEVEL=0' -no_ign_eof 2>&1",
                          message, 60);
    EXPECT_NE(std::string::npos, result.output.find("Protocol  : TLSv1")) << result.output;
    // The command can return before the polling thread has handed the document over, hence the
    // wait.
    ASSERT_TRUE(WaitUntil([&] { return manager.CallCount() == 1; }));
    EXPECT_EQ(u"OverTLS", manager.Calls()[0].type);
    // Both entries belong to one conversation: the handshake's first byte selects TLS, and the
    // format is then recognised from the first decrypted byte.
    EXPECT_TRUE(logger.Contains(u"New SSL Connection"));
    EXPECT_TRUE(logger.Contains(u"New QVX XML Connection"));
    std::string encryption;
    relay.Contexts().at(0)->GetEncryptionName(encryption);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and accepts whatever follows the protocol name.
    EXPECT_EQ(0u, encryption.rfind("TLS 1.0", 0)) << encryption;
}

// Both ends are contexts of this program, each with its own manager and logger: the fixture's
// serve the accepted side, the local ones the client side.
TEST_F(MessagingConnectionContextSecureLoopbackTest, ASecureClientConversationSpeaksTLSToOurOwnServer) {
    ASSERT_TRUE(server);
    manager.allowInsecure = false;
    FakeMessagingManager clientManager;
    CMemoryLogger clientLogger{kLogLevelChatter};
    ClientEvents events;
    clientManager.identityMessage = Identity();
    clientManager.eventReceiver = &events;
    CStickyPtr<IInternetConnection> connection = provider.CreateReliableConnection();
    ASSERT_TRUE(connection);
    CStickyPtr<Ctx> context = MakeSticky<Ctx>(true);
    context->SetTimeouts(60, false);
    context->SetTransport(etTCP);
    // The format is named at the start because the client speaks first, and the last argument asks
    // for the TLS session over the plain connection.
    ASSERT_TRUE(context->StartTCPClientConnection(&clientManager, connection.Get(), false, "127.0.0.1", "",
                                                  port, false, &clientLogger, &provider, cfXML, true));
    events.Attach(context.Get());
    EXPECT_EQ(Ctx::prGoesOn, context->OnSchedulerPeriod());  // connects through the session
    // The start-connection message waits in the session until the handshake is done.
    ASSERT_TRUE(WaitUntil([&] {
        clientManager.scheduler->Poll();
        return manager.CallCount() == 1;
    }));
    // The accepted side's manager sees the client's own identity message, so it travelled the
    // whole way through both sessions.
    EXPECT_EQ(u"Identity", manager.Calls()[0].type);
    EXPECT_TRUE(logger.Contains(u"New SSL Connection"));
    std::string encryption;
    context->GetEncryptionName(encryption);
    EXPECT_EQ(0u, encryption.rfind("TLS 1.0", 0)) << encryption;
    events.Attach(nullptr);  // no event holds the context from here on
    context->Disconnect();
}

TEST_F(MessagingConnectionContextSecureLoopbackTest,
       AnXMLMessageThroughTheOlderSecureSessionReachesTheManager) {
    ASSERT_TRUE(server);
    LegacySecureClient client(&provider);
    ASSERT_TRUE(client.Connect(port));
    // Connect returning true is not yet an established connection. The flag is atomic because the
    // polling thread's events and this thread share it.
    ASSERT_TRUE(WaitUntil([&] { return client.connected.load(); }));
    const std::string message = XmlMessage("<qvx:CaptureDeviceEvent qvx:Type=\"OverLegacy\"/>");
    // Held by the session until its key exchange completes, then sent.
    EXPECT_EQ(static_cast<int32_t>(message.size()),
              client.Wrapper()->Send(message.data(), static_cast<int32_t>(message.size()), nullptr));
    ASSERT_TRUE(WaitUntil([&] { return manager.CallCount() == 1; }, 30'000));
    EXPECT_EQ(u"OverLegacy", manager.Calls()[0].type);
    EXPECT_TRUE(logger.Contains(u"New QVX Binary Secure TCP Connection"));
    EXPECT_TRUE(logger.Contains(u"New QVX XML Connection"));
    CStickyPtr<Ctx> context = relay.Contexts().at(0);
    std::string encryption;
    context->GetEncryptionName(encryption);
    EXPECT_EQ("Random XOR", encryption);
    // The layer is still in place after the XML was recognised inside it, which is why the context
    // reports both an encryption name and an XML format entry in the log.
    EXPECT_TRUE(context->HasLegacySecureLayer());
    client.Plain()->Disconnect();
    // The client is a local and is destroyed before the fixture's destructor runs, so the loop has
    // to stop here. The later reset in the destructor then finds an empty pointer and does
    // nothing.
    loop.reset();  // no event reaches the client once it goes
}

}  // namespace
