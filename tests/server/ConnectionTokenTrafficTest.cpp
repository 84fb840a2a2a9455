// The connection-token datagram (type 10) that names a TCP conversation's datagram side is that side's
// first traffic: the server counts it, so the side's keep-alive datagrams start at once and its idle
// time starts from the token. A Python peer on loopback sends nothing on UDP after its token but the
// answers to the server's keep-alives, and keeps its TCP side alive alongside; the conversation
// outlives several datagram timeouts (the timeout base is short here). Were the token not counted, no
// keep-alive would come, and the datagram side would time out and end the conversation.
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
constexpr int kPings = 4;             // answered keep-alives, together longer than one timeout

class ConnectionTokenTrafficTest : public ManagerLoopbackFixture {};

TEST_F(ConnectionTokenTrafficTest, TokenDatagramStartsTheKeepAliveOfTheDatagramSide) {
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
        result =
            RunShellWithInput("python3 " + SourcePath("tests/server/scripts/token_keepalive_peer.py") + " " +
                                  std::to_string(server.TCPPort()) + " " + std::to_string(dwUDPPort) + " '" +
                                  handshake + "' " + std::to_string(kPings),
                              "", 120);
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
    const std::vector<std::string> expected = {"answer 10 " + std::to_string(dwToken),
                                               "pings " + std::to_string(kPings) + " open", "done"};
    EXPECT_EQ(expected, OutputLines(result.output)) << result.output;
    EXPECT_FALSE(logger.Contains(u"Connection Receive Timeouts (UDP)"));
    // The token's conversation shares the server's datagram listener: it is never restarted under the
    // other conversations it carries.
    EXPECT_FALSE(logger.Contains(u"Disconnecting packets receiver"));
}

}  // namespace
