// Pings and pongs on the datagram side of a TCP conversation. A Python peer on loopback opens an XML
// conversation over TCP, names its datagram side with its connection-token datagram (type 10) and then
// answers on UDP nothing but the server's keep-alive pings (type 25, with a type-26 pong of the same
// token). The server takes each pong as the answer to its ping, so its keep-alives stay pings and the
// datagram side never idles out: the conversation outlives several datagram timeouts (the timeout
// base is short here). Were the pongs of a TCP conversation ignored, the keep-alives would turn into
// types 9 and 11, which this peer leaves unanswered, and the datagram side's timeout would end the
// whole conversation. Afterwards a pong with a token the server never sent is refused and changes
// nothing, a ping of the peer's own is answered once, and its replay is refused.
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
constexpr int kPings = 8;             // answered keep-alive pings before the token checks: > 2 timeouts
constexpr uint32_t kOwnPingToken = 7;  // the peer's own ping (see the script)

class DatagramSidePongTest : public ManagerLoopbackFixture {};

// The value of the line of `lines` that starts with `prefix` (the rest of it), or "" without one.
std::string LineValue(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    return "";
}

TEST_F(DatagramSidePongTest, PongsKeepTheDatagramSideOfATCPConversationAlive) {
    RunningManager server(&provider, &traffic, &logger);
    STokenPeerRun run;
    ASSERT_NO_FATAL_FAILURE(
        RunTokenPeer(server, kTimeoutBaseS, "datagram_pong_peer.py", std::to_string(kPings), 180, &run));
    const SShellResult& result = run.result;
    const uint32_t dwToken = run.dwToken;

    const std::vector<std::string> lines = OutputLines(result.output);
    const std::string wrong = LineValue(lines, "wrong ");
    ASSERT_FALSE(wrong.empty()) << result.output;
    const std::vector<std::string> expected = {"answer 10 " + std::to_string(dwToken),
                                               "wrong " + wrong,
                                               "ping answered",
                                               "replay refused",
                                               "other keepalives 0",
                                               "state open",
                                               "pings " + LineValue(lines, "pings "),
                                               "done"};
    EXPECT_EQ(expected, lines) << result.output;
    // Every keep-alive was a ping, and pings went on after the checks.
    EXPECT_GT(std::stoi("0" + LineValue(lines, "pings ")), kPings) << result.output;
    EXPECT_FALSE(logger.Contains(u"Connection Receive Timeouts (UDP)"));

    // The pong with the wrong token and the replayed ping were refused, each with its token.
    const std::string own = std::to_string(kOwnPingToken);
    const std::u16string own16(own.begin(), own.end());
    bool bWrongPongLogged = false;
    bool bReplayLogged = false;
    for (const CMemoryLogger::SEntry& entry : logger.Entries()) {
        if (entry.Text == u"Invalid pong context token" &&
            CMemoryLogger::Parameter(entry, u"Input") == std::u16string(wrong.begin(), wrong.end()))
            bWrongPongLogged = true;
        if (entry.Text == u"Invalid ping context token" &&
            CMemoryLogger::Parameter(entry, u"Input") == own16 && CMemoryLogger::Parameter(entry, u"Last") == own16)
            bReplayLogged = true;
    }
    EXPECT_TRUE(bWrongPongLogged) << "pong token " << wrong;
    EXPECT_TRUE(bReplayLogged) << "ping token " << kOwnPingToken;
}

}  // namespace
