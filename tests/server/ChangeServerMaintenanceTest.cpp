// "Change Server Address" between three relay servers in a network namespace of the test's own (the
// new server takes the well-known ports 12654/12655): a conversation this side opened moves to the
// named server, or ends when a conversation with that server exists already; a conversation this
// server accepted ignores the message.
#include <gtest/gtest.h>

#include "connection/MessagingConnectionContext.h"
#include "records/MaintenanceMessage.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/NetNamespace.h"

namespace {

using manager_test::NoLocalAddressesProvider;
using manager_test::RunningManager;
using manager_test::WaitFor;

// The conversation `server` accepted, or null when it holds not exactly one.
CStickyPtr<CMessagingConnectionContext> OnlyContext(RunningManager& server) {
    CConnectionContextsSet::CSnapshot snapshot(*server.manager->GetConnectionContextsSet());
    if (snapshot.Contexts().size() != 1) return CStickyPtr<CMessagingConnectionContext>();
    return snapshot.Contexts()[0];
}

SMaintenanceMessage ChangeServer(const char16_t* wszAddress) {
    SMaintenanceMessage message;
    message.Type = kMaintenanceChangeServerAddress;
    message.Address = wszAddress;
    return message;
}

TEST(ChangeServerMaintenanceTest, AnOpenedConversationMovesToTheNamedServerOrLeavesItToAnExistingOne) {
    const auto body = [] {
        CSocketTrafficListener traffic;
        CSocketConnectionsProvider provider;
        CMessagingProtocolManagement::PrepareProcessNetworking(&provider, &traffic);
        NoLocalAddressesProvider direct{&provider};
        // Whether the moving side already has a conversation with the new server.
        for (const bool bAlreadyConnected : {false, true}) {
            SCOPED_TRACE(bAlreadyConnected ? "already connected" : "not connected");
            CMemoryLogger oldLogger{kLogLevelChatter}, newLogger{kLogLevelChatter},
                movingLogger{kLogLevelChatter};
            RunningManager oldServer(&provider, &traffic, &oldLogger);
            RunningManager newServer(&provider, &traffic, &newLogger);
            RunningManager moving(&provider, &traffic, &movingLogger);
            ASSERT_TRUE(oldServer.manager->StartServers(&provider, "127.0.0.1", 0, 0));
            ASSERT_TRUE(newServer.manager->StartServers(&provider, "127.0.0.1",
                                                        CMessagingProtocolManagement::kDefaultTCPPort,
                                                        CMessagingProtocolManagement::kDefaultUDPPort));
            if (bAlreadyConnected) {
                ASSERT_NE(nullptr,
                          moving.manager->StartConnectionToServer(
                              &direct, "127.0.0.1", CMessagingProtocolManagement::kDefaultTCPPort,
                              CMessagingProtocolManagement::kDefaultUDPPort, nullptr, false, 1, nullptr));
                ASSERT_TRUE(WaitFor([&] { return newServer.ContextCount() == 1; }));
            }
            CMessagingConnectionContext* pOpened = moving.manager->StartConnectionToServer(
                &direct, "127.0.0.1", oldServer.TCPPort(), oldServer.manager->GetUDPPort(), nullptr, false, 1,
                nullptr);
            ASSERT_NE(nullptr, pOpened);
            ASSERT_TRUE(WaitFor([&] { return oldServer.ContextCount() == 1 && pOpened->IsConnected(); }));
            CStickyPtr<CMessagingConnectionContext> accepted = OnlyContext(oldServer);
            ASSERT_TRUE(accepted);

            // The accepted side ignores the message: it is no client of anyone.
            EXPECT_TRUE(
                oldServer.manager->HandleMaintenanceRecord(accepted.Get(), ChangeServer(u"127.0.0.1")));
            EXPECT_EQ(1u, oldServer.ContextCount());
            EXPECT_FALSE(oldLogger.Contains(u"Switching server"));

            SMaintenanceMessage message = ChangeServer(u"127.0.0.1");
            ASSERT_TRUE(accepted->SendXMLMessage(message, 4));
            // The old server loses the conversation; the new one holds exactly one with the moving side.
            EXPECT_TRUE(WaitFor([&] { return oldServer.ContextCount() == 0; }));
            EXPECT_TRUE(WaitFor([&] { return moving.ContextCount() == 1 && newServer.ContextCount() == 1; }))
                << moving.ContextCount() << " " << newServer.ContextCount();
            const CMemoryLogger::SEntry entry = movingLogger.Find(u"Switching server");
            ASSERT_NE(-1, entry.Level);
            EXPECT_EQ(u"127.0.0.1", CMemoryLogger::Parameter(entry, u"Address"));
            CStickyPtr<CMessagingConnectionContext> moved = OnlyContext(moving);
            ASSERT_TRUE(moved);
            EXPECT_TRUE(WaitFor([&] { return moved->IsConnected(); }));
            // Two connection starts either way: the first two conversations, or the first and the move.
            size_t starts = 0;
            for (const auto& logged : movingLogger.Entries())
                if (logged.Text == u"Connecting to server") ++starts;
            EXPECT_EQ(2u, starts);
        }
    };
    EXPECT_TRUE(RunInNetNamespace(body, 120'000));
}

}  // namespace
