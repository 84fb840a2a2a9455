// Keep-alive datagrams of a TCP conversation whose connection is busy. A Python peer on loopback opens
// an XML conversation over TCP, names its datagram side with its connection-token datagram (type 10),
// and then pings over TCP every half period, so that the server writes over the connection far more
// often than its keep-alive interval. On UDP the peer only answers the server's keep-alive datagrams
// with pongs. The datagram side is kept alive by its own send-idle count alone: the server must keep
// sending keep-alive datagrams though its connection never idles, and the conversation must outlive
// several datagram timeouts (the timeout base is short here). Were the connection's writes to hold the
// keep-alive datagrams back, the datagram side would time out and end the whole conversation.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "server/collections/ConnectionContextsSet.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

constexpr int32_t kTimeoutBaseS = 6;  // periods: keep-alive after 2 idle ones, datagram timeout after 6
constexpr int kRunS = 20;             // more than three datagram timeouts
constexpr int kMinKeepAlives = 3;     // one every two or three periods is expected; a loaded host is slower
constexpr int kMinTCPAnswers = 10;    // the peer pings every half second

class BusyConnectionDatagramKeepAliveTest : public ManagerLoopbackFixture {};

// The number after `prefix` on the line of `lines` that starts with it, or -1 without one.
int LineNumber(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) return std::stoi("0" + line.substr(prefix.size()));
    return -1;
}

TEST_F(BusyConnectionDatagramKeepAliveTest, DatagramSideKeepsAliveWhileTheConnectionIsBusy) {
    ScratchDirectory dir;
    RunningManager server(&provider, &traffic, &logger);
    server.manager->SetConnectionTimeoutBase(kTimeoutBaseS);  // before the servers start
    ASSERT_TRUE(server.Start());
    const uint32_t dwUDPPort = server.manager->GetUDPPort();
    ASSERT_NE(0u, dwUDPPort);
    const std::string handshake = dir.File("hs");
    fs::create_directory(handshake);

    SShellResult result;
    std::thread peer([&] {
        result = RunShellWithInput("python3 " + SourcePath("tests/server/scripts/busy_tcp_datagram_keepalive_peer.py") +
                                       " " + std::to_string(server.TCPPort()) + " " + std::to_string(dwUDPPort) +
                                       " '" + handshake + "' " + std::to_string(kRunS),
                                   "", 180);
    });
    const bool bConnected = WaitFor([&] { return fs::exists(handshake + "/connected"); }, 60'000);
    uint32_t dwToken = 0;
    if (bConnected) {
        CConnectionContextsSet::CSnapshot snapshot(*server.manager->GetConnectionContextsSet());
        if (snapshot.Contexts().size() == 1) dwToken = snapshot.Contexts().front()->GetContextId();
    }
    // The peer waits for this file, bounded; it is written even on failure so that it ends early.
    ASSERT_TRUE(WriteBytesToFile(handshake + "/token", std::to_string(dwToken)));
    peer.join();
    ASSERT_TRUE(bConnected) << result.output;
    ASSERT_NE(0u, dwToken);
    EXPECT_EQ(0, result.exitCode) << result.output;

    const std::vector<std::string> lines = OutputLines(result.output);
    ASSERT_EQ(5u, lines.size()) << result.output;
    EXPECT_EQ("answer 10 " + std::to_string(dwToken), lines[0]);
    EXPECT_EQ("state open", lines[3]) << result.output;
    EXPECT_EQ("done", lines[4]);
    EXPECT_GE(LineNumber(lines, "keepalives "), kMinKeepAlives) << result.output;
    EXPECT_GE(LineNumber(lines, "tcp answers "), kMinTCPAnswers) << result.output;
    EXPECT_FALSE(logger.Contains(u"Connection Receive Timeouts (UDP)"));
}

}  // namespace
