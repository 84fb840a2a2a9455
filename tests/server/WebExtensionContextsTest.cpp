// The web extensions keep a context per HTTP conversation that holds the conversation. A conversation
// the server itself ends (a reply to "Connection: close") gets no disconnection event, so its context
// must still be let go once the conversation has left the manager's set: else every such request
// would stay in memory for the life of the process.
#include <gtest/gtest.h>

#include <string>

#include "connection/WebServerExtensions.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/WaitUntil.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;

class WebExtensionContextsTest : public ManagerLoopbackFixture {};

TEST_F(WebExtensionContextsTest, ConversationsTheServerClosedLeaveNoContextBehind) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    CWebServerExtensions* pExtensions = server.manager->GetWebServerExtensions();
    ASSERT_NE(pExtensions, nullptr);
    // Each curl run is one conversation: the status page, then a close by the server after the reply.
    for (int i = 0; i < 5; ++i) {
        const std::string reply = Curl("-i -H 'Connection: close' '" + Url(server, "/") + "'");
        ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    }
    EXPECT_TRUE(test_support::WaitUntil([&] { return server.ContextCount() == 0 && pExtensions->GetContextCount() == 0; }, 10'000))
        << server.ContextCount() << " conversations, " << pExtensions->GetContextCount() << " extension contexts";
}

}  // namespace
