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
// `arguments`, for at most `timeoutS` seconds. A failed start, a missing UDP port or a token that
// could not be written fails the test (the run then reports no connection). The token file is
// written even when no conversation was found, so that the peer ends early.
inline STokenPeerRun RunTokenPeer(RunningManager& server, int32_t timeoutBaseS, const std::string& script,
                                  const std::string& arguments, int timeoutS) {
    STokenPeerRun run;
    if (timeoutBaseS != 0)
        server.manager->SetConnectionTimeoutBase(timeoutBaseS);  // before the servers start
    const bool bStarted = server.Start();
    EXPECT_TRUE(bStarted);
    const uint32_t dwUDPPort = server.manager->GetUDPPort();
    EXPECT_NE(0u, dwUDPPort);
    if (!bStarted || dwUDPPort == 0) return run;

    ScratchDirectory dir;
    const std::string handshake = dir.File("hs");
    std::filesystem::create_directory(handshake);
    std::thread peer([&] {
        run.result = RunShellWithInput("python3 " + SourcePath("tests/server/scripts/" + script) + " " +
                                           std::to_string(server.TCPPort()) + " " +
                                           std::to_string(dwUDPPort) + " '" + handshake + "' " + arguments,
                                       "", timeoutS);
    });
    const bool bConnected =
        WaitFor([&] { return std::filesystem::exists(handshake + "/connected"); }, 60'000);
    uint32_t dwToken = 0;
    if (bConnected) {
        CConnectionContextsSet::CSnapshot snapshot(*server.manager->GetConnectionContextsSet());
        if (snapshot.Contexts().size() == 1) dwToken = snapshot.Contexts().front()->GetContextId();
    }
    const bool bHandedOver = WriteBytesToFile(handshake + "/token", std::to_string(dwToken));
    peer.join();
    EXPECT_TRUE(bHandedOver) << "the token file could not be written";
    run.bConnected = bConnected && bHandedOver;
    run.dwToken = dwToken;
    return run;
}

}  // namespace manager_test
