// The connection-token datagram (type 10) that names a TCP conversation's datagram side is that side's
// first traffic: the server counts it, so the side's keep-alive datagrams start at once and its idle
// time starts from the token. A Python peer on loopback sends nothing on UDP after its token but the
// answers to the server's keep-alives, and keeps its TCP side alive alongside; the conversation
// outlives several datagram timeouts (the timeout base is short here). Were the token not counted, no
// keep-alive would come, and the datagram side would time out and end the conversation.
#include <gtest/gtest.h>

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

constexpr int32_t kTimeoutBaseS = 6;  // periods: keep-alive after 2 idle ones, datagram timeout after 6
constexpr int kPings = 4;             // answered keep-alives, together longer than one timeout

class ConnectionTokenTrafficTest : public ManagerLoopbackFixture {};

TEST_F(ConnectionTokenTrafficTest, TokenDatagramStartsTheKeepAliveOfTheDatagramSide) {
    RunningManager server(&provider, &traffic, &logger);
    STokenPeerRun run;
    ASSERT_NO_FATAL_FAILURE(
        RunTokenPeer(server, kTimeoutBaseS, "token_keepalive_peer.py", std::to_string(kPings), 120, &run));
    const SShellResult& result = run.result;
    const uint32_t dwToken = run.dwToken;
    const std::vector<std::string> expected = {"answer 10 " + std::to_string(dwToken),
                                               "pings " + std::to_string(kPings) + " open", "done"};
    EXPECT_EQ(expected, OutputLines(result.output)) << result.output;
    EXPECT_FALSE(logger.Contains(u"Connection Receive Timeouts (UDP)"));
    // The token's conversation shares the server's datagram listener: it is never restarted under the
    // other conversations it carries.
    EXPECT_FALSE(logger.Contains(u"Disconnecting packets receiver"));
}

}  // namespace
