#pragma once
// Runs a Python peer that opens an XML conversation with a running relay server over TCP and then
// names the conversation's datagram side with its connection token on the server's UDP port. The
// peer learns the token through a handshake directory: it writes "connected" once its conversation
// exists, and the test answers with "token" (the context id of the server's only conversation).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "connection/MessagingConnectionContext.h"
#include "server/collections/ConnectionContextsSet.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace manager_test {

// What one run of a token peer gave.
struct STokenPeerRun {
    bool bConnected = false;  // the peer wrote "connected" in time
    uint32_t dwToken = 0;     // the token handed to the peer (0: none was found)
    SShellResult result;      // the peer's exit code and output
};

// Starts `server`'s servers (with the connection timeout base `timeoutBaseS` when it is not 0) and
// runs tests/server/scripts/`script` with the TCP port, the UDP port, the handshake directory and
// `arguments`, for at most `timeoutS` seconds; what it gave is in `*pRun`. The token file is written
// even when no conversation was found, so that the peer ends early. Fails the test when the servers
// do not start, the UDP port is missing, the token cannot be handed over, the peer never connected,
// no token was found (all fatal) or the peer did not exit with 0. Call with ASSERT_NO_FATAL_FAILURE.
inline void RunTokenPeer(RunningManager& server, int32_t timeoutBaseS, const std::string& script,
                         const std::string& arguments, int timeoutS, STokenPeerRun* pRun) {
    STokenPeerRun& run = *pRun;
    if (timeoutBaseS != 0)
        server.manager->SetConnectionTimeoutBase(timeoutBaseS);  // before the servers start
    ASSERT_TRUE(server.Start());
    const uint32_t dwUDPPort = server.manager->GetUDPPort();
    ASSERT_NE(0u, dwUDPPort);

    ScratchDirectory dir;
    const std::string handshake = dir.File("hs");
    std::filesystem::create_directory(handshake);
    std::thread peer([&] {
        run.result = RunShellWithInput("python3 " + SourcePath("tests/server/scripts/" + script) + " " +
                                           std::to_string(server.TCPPort()) + " " +
                                           std::to_string(dwUDPPort) + " '" + handshake + "' " + arguments,
                                       "", timeoutS);
    });
    run.bConnected = WaitFor([&] { return std::filesystem::exists(handshake + "/connected"); }, 60'000);
    if (run.bConnected) {
        CConnectionContextsSet::CSnapshot snapshot(*server.manager->GetConnectionContextsSet());
        if (snapshot.Contexts().size() == 1) run.dwToken = snapshot.Contexts().front()->GetContextId();
    }
    const bool bHandedOver = WriteBytesToFile(handshake + "/token", std::to_string(run.dwToken));
    peer.join();
    ASSERT_TRUE(bHandedOver) << "the token file could not be written";
    ASSERT_TRUE(run.bConnected) << run.result.output;
    ASSERT_NE(0u, run.dwToken);
    EXPECT_EQ(0, run.result.exitCode) << run.result.output;
}

}  // namespace manager_test
