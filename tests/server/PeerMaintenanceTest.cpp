// "Set UDP Port Number" and "Set Connection Token" on a TCP conversation that one relay server opened
// to another: the opening side learns the server's UDP port and its conversation's token, opens its
// datagram side and sends the token there; the server's conversation takes that side and answers. A
// conversation the server accepted stores a token without sending anything, and a port outside
// 1..65535 is not taken. The peer's own description is kept per conversation: its application name and
// version ("Node Attributes"), its storage flags (its first "Ready" only) and its recordings (each
// "Media Recording Status" replaces them). "Start New Connections" from the server this side connected
// to opens a datagram conversation to each named address not reached yet, judged as remote, on a
// machine with loopback only as well; on a conversation the server accepted it is logged and ignored.
// ConnectPeers tells each of two conversations the other's announced addresses that way.
#include <gtest/gtest.h>

#include "connection/MessagingConnectionContext.h"
#include "connection/context/ConversationLock.h"
#include "records/MaintenanceMessage.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/AccessProfile.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/NetNamespace.h"

namespace {

using manager_test::RunningManager;
using manager_test::TwoManagersFixture;
using manager_test::WaitFor;

class PeerMaintenanceTest : public TwoManagersFixture {};

CStickyPtr<CMessagingConnectionContext> OnlyContext(RunningManager& server) {
    CConnectionContextsSet::CSnapshot snapshot(*server.manager->GetConnectionContextsSet());
    if (snapshot.Contexts().size() != 1) return CStickyPtr<CMessagingConnectionContext>();
    return snapshot.Contexts()[0];
}

TEST_F(PeerMaintenanceTest, AnOpenedTCPConversationGetsItsDatagramSideThroughTheToken) {
    RunningManager server(&provider, &traffic, &logger);
    CMemoryLogger requesterLogger{kLogLevelChatter};
    RunningManager requester(&provider, &traffic, &requesterLogger);
    ASSERT_TRUE(server.Start());
    CMessagingConnectionContext* pOpened = ConnectRequester(server, requester, 1, nullptr);
    ASSERT_NE(nullptr, pOpened);
    CStickyPtr<CMessagingConnectionContext> accepted = OnlyContext(server);
    ASSERT_TRUE(accepted);
    // The server's introduction of a conversation whose peer runs on any transport: its UDP port and
    // the conversation's token (here handed to the opening side as received).
    SMaintenanceMessage port;
    port.Type = kMaintenanceSetUDPPortNumber;
    port.PortNumber = static_cast<int32_t>(server.manager->GetUDPPort());
    SMaintenanceMessage token;
    token.Type = kMaintenanceSetConnectionToken;
    token.ConnectionToken = static_cast<int32_t>(accepted->GetContextId());
    {
        CConversationLock lock(pOpened);
        EXPECT_TRUE(requester.manager->HandleMaintenanceRecord(pOpened, port));
        EXPECT_TRUE(requester.manager->HandleMaintenanceRecord(pOpened, token));
    }
    EXPECT_EQ(server.manager->GetUDPPort(), pOpened->GetPeerPort());
    EXPECT_EQ(accepted->GetContextId(), pOpened->GetRemoteConnectionToken());
    // The token crossed over UDP: the server's conversation took the datagram side it came from, and
    // its answer reached the opening side.
    EXPECT_TRUE(WaitFor([&] { return accepted->HasSeenConnectionToken(); }));
    EXPECT_TRUE(WaitFor([&] { return pOpened->HasSeenConnectionToken(); }));
    if (::testing::Test::HasFailure()) DumpLogs(&requesterLogger, 0);
    EXPECT_FALSE(logger.Contains(u"Connection token rejected"));
    EXPECT_FALSE(requesterLogger.Contains(u"Connection token rejected"));
    EXPECT_EQ(-1, requesterLogger.Find(u"Missing remote connection token").Level);
    // The TCP conversation goes on as before.
    EXPECT_TRUE(pOpened->IsConnected());
    EXPECT_EQ(1u, server.ContextCount());
}

TEST_F(PeerMaintenanceTest, AnAcceptedConversationStoresATokenAndAPortWithoutSending) {
    RunningManager server(&provider, &traffic, &logger);
    CMemoryLogger requesterLogger{kLogLevelChatter};
    RunningManager requester(&provider, &traffic, &requesterLogger);
    ASSERT_TRUE(server.Start());
    ASSERT_NE(nullptr, ConnectRequester(server, requester, 1, nullptr));
    CStickyPtr<CMessagingConnectionContext> accepted = OnlyContext(server);
    ASSERT_TRUE(accepted);
    const uint32_t dwPortBefore = accepted->GetPeerPort();
    struct Case {
        int32_t iPort;
        uint32_t dwExpected;
    } const cases[] = {{0, dwPortBefore}, {-5, dwPortBefore}, {65536, dwPortBefore}, {40000, 40000}, {1, 1}};
    for (const Case& c : cases) {
        SMaintenanceMessage port;
        port.Type = kMaintenanceSetUDPPortNumber;
        port.PortNumber = c.iPort;
        EXPECT_TRUE(server.manager->HandleMaintenanceRecord(accepted.Get(), port));
        EXPECT_EQ(c.dwExpected, accepted->GetPeerPort()) << c.iPort;
    }
    SMaintenanceMessage token;
    token.Type = kMaintenanceSetConnectionToken;
    token.ConnectionToken = 77;
    EXPECT_TRUE(server.manager->HandleMaintenanceRecord(accepted.Get(), token));
    EXPECT_EQ(77u, accepted->GetRemoteConnectionToken());
    EXPECT_FALSE(logger.Contains(u"Missing remote connection token"));
    EXPECT_FALSE(logger.Contains(u"Missing datagram sending object"));
}

TEST_F(PeerMaintenanceTest, ThePeerDescriptionComesFromItsIntroductionAndRecordingStatus) {
    RunningManager server(&provider, &traffic, &logger);
    CMemoryLogger requesterLogger{kLogLevelChatter};
    RunningManager requester(&provider, &traffic, &requesterLogger);
    ASSERT_TRUE(server.Start());
    ASSERT_NE(nullptr, ConnectRequester(server, requester, 1, nullptr));
    CStickyPtr<CMessagingConnectionContext> accepted = OnlyContext(server);
    ASSERT_TRUE(accepted);
    // The requester's own introduction and "Ready" (it has no recorders and no downloads folder).
    ASSERT_TRUE(WaitFor([&] { return server.manager->IsContextReady(accepted.Get()); }));
    CMessagingProtocolManagement::SConversationPeer peer;
    ASSERT_TRUE(server.manager->GetContextPeer(accepted.Get(), &peer));
    EXPECT_EQ(u"KOLT Configuration", peer.wstrApplicationName);
    EXPECT_EQ(u"6.6.0.0", peer.wstrVersion);
    EXPECT_FALSE(peer.bHasRecordableStorage);
    EXPECT_FALSE(peer.bHasDownloadsFolder);
    EXPECT_TRUE(peer.recordings.empty());

    // A second "Ready" changes nothing.
    SMaintenanceMessage ready;
    ready.Type = kMaintenanceReady;
    ready.HasRecordableStorage = true;
    ready.HasDownloadsFolder = true;
    EXPECT_TRUE(server.manager->HandleMaintenanceRecord(accepted.Get(), ready));
    ASSERT_TRUE(server.manager->GetContextPeer(accepted.Get(), &peer));
    EXPECT_FALSE(peer.bHasRecordableStorage);
    EXPECT_FALSE(peer.bHasDownloadsFolder);

    // Each recording status replaces the list; an empty one empties it.
    const RecordingsList two = {{1, 501, 0, -1, false}, {2, 502, -1, 0, true}};
    const RecordingsList one = {{3, 503, 1, 1, false}};
    for (const RecordingsList* pList : {&two, &one, static_cast<const RecordingsList*>(nullptr)}) {
        SMaintenanceMessage status;
        status.Type = kMaintenanceMediaRecordingStatus;
        if (pList != nullptr) status.Recordings = *pList;
        EXPECT_TRUE(server.manager->HandleMaintenanceRecord(accepted.Get(), status));
        ASSERT_TRUE(server.manager->GetContextPeer(accepted.Get(), &peer));
        EXPECT_EQ(pList != nullptr ? *pList : RecordingsList(), peer.recordings);
    }
}

// "Start New Connections" given to a server's accepted conversation and to the requester's opened one:
// only the opened side acts, opening one remote datagram conversation to the address not reached yet.
// `pDirect` is the requester's path to the server; everything runs on 127.0.0.1.
void ExpectStartNewConnectionsOnlyOnTheOpenedSide(CSocketConnectionsProvider* pProvider,
                                                  CSocketTrafficListener* pTraffic,
                                                  INetworkConnectionsProvider* pDirect,
                                                  CMemoryLogger* pLogger) {
    RunningManager server(pProvider, pTraffic, pLogger);
    CMemoryLogger requesterLogger{kLogLevelChatter}, targetLogger{kLogLevelChatter};
    RunningManager requester(pProvider, pTraffic, &requesterLogger);
    RunningManager target(pProvider, pTraffic, &targetLogger);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(target.Start());
    CMessagingConnectionContext* pOpened = requester.manager->StartConnectionToServer(
        pDirect, "127.0.0.1", server.TCPPort(), server.manager->GetUDPPort(), nullptr, false, 1, nullptr);
    ASSERT_NE(nullptr, pOpened);
    ASSERT_TRUE(WaitFor([&] { return server.ContextCount() == 1 && pOpened->IsConnected(); }));
    CStickyPtr<CMessagingConnectionContext> accepted = OnlyContext(server);
    ASSERT_TRUE(accepted);

    SMaintenanceMessage start;
    start.Type = kMaintenanceStartNewConnections;
    start.NetworkAppAddresses = {
        {u"127.0.0.1", static_cast<int32_t>(target.manager->GetUDPPort())},  // a new conversation
        {u"127.0.0.1", static_cast<int32_t>(server.TCPPort())},              // the one that exists
        {u"127.0.0.1", 0},                                                    // no port: left out
        {u"", 4000}};                                                         // no address: left out
    // The server's side of the conversation ignores it.
    EXPECT_TRUE(server.manager->HandleMaintenanceRecord(accepted.Get(), start));
    EXPECT_TRUE(pLogger->Contains(u"Start New Connections ignored"));
    EXPECT_FALSE(pLogger->Contains(u"Starting new connection"));
    EXPECT_EQ(1u, server.ContextCount());

    {
        CConversationLock lock(pOpened);
        EXPECT_TRUE(requester.manager->HandleMaintenanceRecord(pOpened, start));
    }
    const auto count = [&requesterLogger](const std::u16string& text) {
        size_t n = 0;
        for (const auto& entry : requesterLogger.Entries()) n += entry.Text == text ? 1 : 0;
        return n;
    };
    EXPECT_EQ(1u, count(u"Starting new connection"));
    EXPECT_EQ(1u, count(u"New connection already open"));
    EXPECT_EQ(u"127.0.0.1", CMemoryLogger::Parameter(requesterLogger.Find(u"Starting new connection"), u"Address"));
    EXPECT_TRUE(WaitFor([&] { return target.ContextCount() == 1 && requester.ContextCount() == 2; }))
        << target.ContextCount() << " " << requester.ContextCount();
    // The new conversation is the peer's, not the operator's.
    CConnectionContextsSet::CSnapshot snapshot(*requester.manager->GetConnectionContextsSet());
    for (const auto& context : snapshot.Contexts()) {
        if (context.Get() == pOpened) continue;
        CStickyPtr<CMonitorChannel> holder;
        EXPECT_EQ(EConversationClass::Remote,
                  requester.manager->DescribeConversationAccess(context.Get(), holder).eClass);
        EXPECT_EQ(nullptr, context->GetMonitorIdentification());
    }
}

TEST_F(PeerMaintenanceTest, StartNewConnectionsActsOnlyOnAConversationThisSideOpened) {
    ExpectStartNewConnectionsOnlyOnTheOpenedSide(&provider, &traffic, &direct, &logger);
}

// The same on a machine whose only interface is loopback: nothing of it needs another interface.
TEST(PeerMaintenanceLoopbackOnlyTest, StartNewConnectionsActsOnAMachineWithLoopbackOnly) {
    const auto body = [] {
        ASSERT_EQ(0, RunNetCommand("test \"$(ip -o link show | grep -vc ': lo:')\" = 0"));
        CSocketTrafficListener traffic;
        CSocketConnectionsProvider provider;
        CMessagingProtocolManagement::PrepareProcessNetworking(&provider, &traffic);
        manager_test::NoLocalAddressesProvider direct{&provider};
        CMemoryLogger logger{kLogLevelChatter};
        ExpectStartNewConnectionsOnlyOnTheOpenedSide(&provider, &traffic, &direct, &logger);
    };
    EXPECT_TRUE(RunInNetNamespace(body, 60'000));
}

TEST_F(PeerMaintenanceTest, ConnectPeersSendsEachSideTheOthersAnnouncedAddresses) {
    RunningManager server(&provider, &traffic, &logger);
    CMemoryLogger loggerA{kLogLevelChatter}, loggerB{kLogLevelChatter}, targetLogger{kLogLevelChatter};
    RunningManager sideA(&provider, &traffic, &loggerA);
    RunningManager sideB(&provider, &traffic, &loggerB);
    RunningManager target(&provider, &traffic, &targetLogger);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(target.Start());
    ASSERT_NE(nullptr, ConnectRequester(server, sideA, 1, nullptr));
    CStickyPtr<CMessagingConnectionContext> acceptedA = OnlyContext(server);
    ASSERT_TRUE(acceptedA);
    ASSERT_NE(nullptr, ConnectRequester(server, sideB, 2, nullptr));
    CStickyPtr<CMessagingConnectionContext> acceptedB;
    {
        CConnectionContextsSet::CSnapshot snapshot(*server.manager->GetConnectionContextsSet());
        for (const auto& context : snapshot.Contexts())
            if (context.Get() != acceptedA.Get()) acceptedB = context;
    }
    ASSERT_TRUE(acceptedB);
    // What each side announced of itself ("Node Local Addresses"): B reaches the target, A a port of
    // its own.
    const uint32_t dwTargetPort = target.manager->GetUDPPort();
    acceptedA->AddPeerAddress("127.0.0.1", 40001);
    acceptedB->AddPeerAddress("127.0.0.1", dwTargetPort);
    server.manager->ConnectPeers(acceptedA.Get(), acceptedB.Get());
    // A is told B's address and opens a conversation there; B is told A's.
    ASSERT_TRUE(WaitFor([&] { return loggerA.Contains(u"Starting new connection") &&
                                     loggerB.Contains(u"Starting new connection"); }));
    EXPECT_EQ(std::to_string(dwTargetPort),
              WideToUTF8(CMemoryLogger::Parameter(loggerA.Find(u"Starting new connection"), u"Port")));
    EXPECT_EQ(u"40001", CMemoryLogger::Parameter(loggerB.Find(u"Starting new connection"), u"Port"));
    EXPECT_TRUE(WaitFor([&] { return target.ContextCount() == 1; }));
}

}  // namespace
