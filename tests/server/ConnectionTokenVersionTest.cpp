// The datagram side of a conversation is named by a connection-token packet (type 10) on the server's
// UDP port. The first token of a conversation runs the peer version check, which asks the peer for
// its features; a Python peer on loopback opens the conversation over TCP and sends the packet.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/server/ManagerTestSupport.h"
#include "tests/server/TokenPeerSupport.h"
#include "tests/support/CommandOutput.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::RunTokenPeer;
using manager_test::STokenPeerRun;

class ConnectionTokenVersionTest : public ManagerLoopbackFixture {};

// Before the token the conversation has had no version check (its peer sent no "Node Attributes"):
// the server asks for nothing. The first token packet is answered with the conversation's own token
// and the check runs: "Send Features" reaches the peer over TCP. A repeated token is answered again
// but checks nothing a second time.
TEST_F(ConnectionTokenVersionTest, FirstTokenRunsThePeerVersionCheckOnce) {
    RunningManager server(&provider, &traffic, &logger);
    STokenPeerRun run;
    ASSERT_NO_FATAL_FAILURE(RunTokenPeer(server, 0, "token_peer.py", "", 120, &run));
    const SShellResult& result = run.result;
    const uint32_t dwToken = run.dwToken;

    const std::vector<std::string> lines = OutputLines(result.output);
    const std::string answer = "answer 10 " + std::to_string(dwToken);
    const std::vector<std::string> expected = {"before ", answer,   "after Send Features",
                                               answer,    "after ", "done"};
    EXPECT_EQ(expected, lines) << result.output;
    EXPECT_TRUE(logger.Contains(u"Connection token test packet received"));
}

}  // namespace
