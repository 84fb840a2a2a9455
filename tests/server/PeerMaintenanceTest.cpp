// "Set UDP Port Number" and "Set Connection Token" on a TCP conversation that one relay server opened
// to another: the opening side learns the server's UDP port and its conversation's token, opens its
// datagram side and sends the token there; the server's conversation takes that side and answers. A
// conversation the server accepted stores a token without sending anything, and a port outside
// 1..65535 is not taken. The peer's own description is kept per conversation: its application name and
// version ("Node Attributes"), its storage flags (its first "Ready" only) and its recordings (each
// "Media Recording Status" replaces them).
#include <gtest/gtest.h>

#include "connection/MessagingConnectionContext.h"
#include "connection/context/ConversationLock.h"
#include "records/MaintenanceMessage.h"
#include "tests/server/ManagerTestSupport.h"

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

}  // namespace
