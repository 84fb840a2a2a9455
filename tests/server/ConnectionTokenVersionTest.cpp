// The datagram side of a conversation is named by a connection-token packet (type 10) on the server's
// UDP port. The first token of a conversation runs the peer version check, which asks the peer for
// its features; a Python peer on loopback opens the conversation over TCP and sends the packet.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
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

class ConnectionTokenVersionTest : public ManagerLoopbackFixture {};

// Before the token the conversation has had no version check (its peer sent no "Node Attributes"):
// the server asks for nothing. The first token packet is answered with the conversation's own token
// and the check runs: "Send Features" reaches the peer over TCP. A repeated token is answered again
// but checks nothing a second time.
TEST_F(ConnectionTokenVersionTest, FirstTokenRunsThePeerVersionCheckOnce) {
    ScratchDirectory dir;
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const uint32_t dwUDPPort = server.manager->GetUDPPort();
    ASSERT_NE(0u, dwUDPPort);
    const std::string handshake = dir.File("hs");
    fs::create_directory(handshake);

    SShellResult result;
    std::thread peer([&] {
        result = RunShellWithInput("python3 " + SourcePath("tests/server/scripts/token_peer.py") + " " +
                                       std::to_string(server.TCPPort()) + " " + std::to_string(dwUDPPort) +
                                       " '" + handshake + "'",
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

    const std::vector<std::string> lines = OutputLines(result.output);
    const std::string answer = "answer 10 " + std::to_string(dwToken);
    const std::vector<std::string> expected = {"before ", answer,   "after Send Features",
                                               answer,    "after ", "done"};
    EXPECT_EQ(expected, lines) << result.output;
    EXPECT_TRUE(logger.Contains(u"Connection token test packet received"));
}

}  // namespace
