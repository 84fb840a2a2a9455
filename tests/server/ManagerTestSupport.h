#pragma once
// The relay server as the program entry starts it, on loopback with system-chosen ports, and the test
// fixture that talks to it through outside peers (curl, python3, openssl). Shared by the tests that run
// the real manager.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/ConnectionContextsSet.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/ShellPipe.h"

namespace manager_test {

// Polls `predicate` every millisecond for at most `timeoutMs`.
inline bool WaitFor(const std::function<bool()>& predicate, int timeoutMs = 10'000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One relay server on loopback with system-chosen ports, served by two polling threads, as the program
// entry starts it.
class RunningManager {
  public:
    RunningManager(CSocketConnectionsProvider* pProvider, ISocketTrafficListener* pListener,
                   CMemoryLogger* pLogger)
        : m_pProvider(pProvider) {
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetNetworkTimeEnabled(false);  // no time queries leave the machine
        manager->SetLogger(pLogger);
        manager->SetApplicationIdentity(16, u"KOLT Configuration", u"KOLT", 5,
                                        CMessagingProtocolManagement::GetProgramVersionNumber());
        started = manager->StartPolling(pListener, 2);
    }
    ~RunningManager() {
        manager->DisconnectEverything();
        manager->ReleaseAllResources();
    }
    bool Start() { return manager->StartServers(m_pProvider, "127.0.0.1", 0, 0); }
    uint32_t TCPPort() { return static_cast<uint32_t>(manager->GetListeningTCPPort()); }
    size_t ContextCount() { return manager->GetConnectionContextsSet()->GetCount(); }

    CStickyPtr<CMessagingProtocolManagement> manager;
    int32_t started = 0;

  private:
    CSocketConnectionsProvider* m_pProvider;
};

// The process networking prepared for the manager, a chatty log, and the outside peers.
class ManagerLoopbackFixture : public ::testing::Test {
  protected:
    ManagerLoopbackFixture() { CMessagingProtocolManagement::PrepareProcessNetworking(&provider, &traffic); }

    std::string Url(RunningManager& server, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(server.TCPPort()) + path;
    }
    std::string Curl(const std::string& arguments) {
        const SShellResult result = RunShellWithInput("curl -s --max-time 10 " + arguments, "", 30);
        EXPECT_EQ(0, result.exitCode) << "curl must be installed; arguments " << arguments;
        return result.output;
    }
    // Runs tests/server/scripts/relay_peer.py with `arguments` and returns what it printed.
    std::string Peer(const std::string& arguments) {
        const SShellResult result = RunShellWithInput(
            "python3 " + SourcePath("tests/server/scripts/relay_peer.py") + " " + arguments, "", 90);
        EXPECT_EQ(0, result.exitCode) << "python3 must be installed";
        return result.output;
    }

    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    CMemoryLogger logger{kLogLevelChatter};
};

}  // namespace manager_test
