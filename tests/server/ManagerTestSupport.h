#pragma once
// The relay server as the program entry starts it, on loopback with system-chosen ports, and the test
// fixture that talks to it through outside peers (curl, python3, openssl). Shared by the tests that run
// the real manager.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Utf8.h"
#include "network/NetworkConnectionsProvider.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "recording/FileDownloadAgent.h"
#include "records/MonitorIdentification.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/ConnectionContextsSet.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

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

// Records a file download's end (its final state, how many times it ended) and how far it came.
class DownloadProgress : public IFileDownloadProgressInterface {
  public:
    void EndDownload(uint32_t dwFinalState) override {
        finalState.store(static_cast<int32_t>(dwFinalState));
        ++ends;
    }
    void OnProgress(const std::u16string&, int64_t llReceived, int64_t, int64_t) override {
        received.store(llReceived);
    }
    std::atomic<int32_t> finalState{0};
    std::atomic<int32_t> ends{0};
    std::atomic<int64_t> received{0};
};

// One relay server on loopback with system-chosen ports, served by `iPollingThreads` polling threads
// (two by default, so that tests meet the races of several; the program runs one).
class RunningManager {
  public:
    RunningManager(CSocketConnectionsProvider* pProvider, ISocketTrafficListener* pListener,
                   CMemoryLogger* pLogger, int32_t iPollingThreads = 2)
        : m_pProvider(pProvider) {
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetNetworkTimeEnabled(false);  // no time queries leave the machine
        manager->SetLogger(pLogger);
        manager->SetApplicationIdentity(16, u"KOLT Configuration", u"KOLT", 5,
                                        CMessagingProtocolManagement::GetProgramVersionNumber());
        started = manager->StartPolling(pListener, iPollingThreads);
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

    // Prints the server's log records of `minLevel` and above to stderr, then the requester's (when
    // given), to explain a failed exchange.
    void DumpLogs(const CMemoryLogger* requesterLogger, int32_t minLevel) {
        for (const auto& entry : logger.Entries())
            if (entry.Level >= minLevel) std::cerr << "server: " << WideToUTF8(entry.Rendered) << "\n";
        if (requesterLogger == nullptr) return;
        for (const auto& entry : requesterLogger->Entries())
            if (entry.Level >= minLevel) std::cerr << "requester: " << WideToUTF8(entry.Rendered) << "\n";
    }

    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    CMemoryLogger logger{kLogLevelChatter};
};

// The process provider as a machine without local addresses sees it, so that a manager takes its
// direct path to a remote server instead of the automatic connection. Everything else is forwarded.
class NoLocalAddressesProvider : public INetworkConnectionsProvider {
  public:
    explicit NoLocalAddressesProvider(INetworkConnectionsProvider* pReal) : m_pReal(pReal) {}
    CStickyPtr<IInternetConnection> CreateReliableConnection() override {
        return m_pReal->CreateReliableConnection();
    }
    CStickyPtr<IConnectionsListener> CreateConnectionsServer(
        const char* szLocalAddress, uint32_t* pdwPort, IConnectionProtocolManagement* pManager) override {
        return m_pReal->CreateConnectionsServer(szLocalAddress, pdwPort, pManager);
    }
    CStickyPtr<IPacketsReceiver> CreateDatagramsListener(const char16_t* wszInterfaceName,
                                                         const char* szLocalAddress, uint32_t* pdwPort,
                                                         bool bBroadcast, IPacketParser* pParser) override {
        return m_pReal->CreateDatagramsListener(wszInterfaceName, szLocalAddress, pdwPort, bBroadcast,
                                                pParser);
    }
    CStickyPtr<IPacketsSender> CreateDatagramSender() override { return m_pReal->CreateDatagramSender(); }
    void ReservedSlot4(uintptr_t) override {}
    int32_t ReservedSlot5() override { return 3; }
    bool ReservedSlot6() override { return true; }
    uint32_t ReservedSlot7() override { return 0; }
    int32_t GetLocalIPAddressesCount() override { return 0; }
    bool IsLocalIPAddress(const char*) override { return false; }
    bool GetLocalIPAddress(int32_t, char*, size_t) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
    int32_t GetDNSServerAddresses(const std::u16string&, const std::string&,
                                  std::vector<std::string>*) override {
        return 0;
    }
    uint32_t ReservedSlot13() override { return 0; }
    void AddSocketHandler(ISocketTrafficHandler* pHandler) override { m_pReal->AddSocketHandler(pHandler); }
    void RemoveSocketHandler(ISocketTrafficHandler* pHandler) override {
        m_pReal->RemoveSocketHandler(pHandler);
    }
    void UpdateSocketHandler(ISocketTrafficHandler* pHandler) override {
        m_pReal->UpdateSocketHandler(pHandler);
    }

  private:
    INetworkConnectionsProvider* m_pReal;
};

// Two relay servers on loopback: the tests make a server (logging to the fixture's logger) and a
// requester (with a logger of its own), and the requester connects straight to the server's ports.
class TwoManagersFixture : public ManagerLoopbackFixture {
  protected:
    // Starts `server` on loopback serving file transfers from `storage`: recordings from its "rec"
    // folder, downloads and published files from its "dl" folder. False when the servers do not start.
    bool StartFileServer(RunningManager& server, const TempDirectory& storage) {
        server.manager->SetFileTransferRoots(UTF8ToWide(storage.Join("rec")), u"",
                                             UTF8ToWide(storage.Join("dl")));
        return server.Start();
    }

    // Starts the requester's conversation with `server` and waits until the server holds
    // `expectedContexts` conversations; with `userName`, logs that user in on each of them at the
    // server. Returns the requester's conversation, or null (with the failed check reported) when a
    // step failed.
    CMessagingConnectionContext* ConnectRequester(RunningManager& server, RunningManager& requester,
                                                  size_t expectedContexts, const char16_t* userName) {
        CMessagingConnectionContext* pContext = requester.manager->StartConnectionToServer(
            &direct, "127.0.0.1", server.TCPPort(), server.manager->GetUDPPort(), nullptr, false, 1, nullptr);
        EXPECT_NE(nullptr, pContext);
        if (pContext == nullptr) return nullptr;
        const bool bCounted = WaitFor([&] { return server.ContextCount() == expectedContexts; });
        EXPECT_TRUE(bCounted) << "the server holds " << server.ContextCount() << " conversations";
        if (!bCounted) return nullptr;
        // The server counts the conversation when it accepts it; the requester can send once the
        // server's introduction reached it (its side reports the conversation connected).
        const bool bConnected = WaitFor([&] { return pContext->IsConnected(); });
        EXPECT_TRUE(bConnected) << "the requester's conversation never reported connected";
        if (!bConnected) return nullptr;
        if (userName == nullptr) return pContext;
        CConnectionContextsSet::CSnapshot snapshot(*server.manager->GetConnectionContextsSet());
        EXPECT_EQ(expectedContexts, snapshot.Contexts().size());
        if (snapshot.Contexts().size() != expectedContexts) return nullptr;
        for (const auto& context : snapshot.Contexts()) {
            CMonitorIdentification user;
            user.UserName = userName;
            const bool bAccepted = server.manager->AcceptMonitorUser(context.Get(), user);
            EXPECT_TRUE(bAccepted);
            if (!bAccepted) return nullptr;
        }
        return pContext;
    }

    NoLocalAddressesProvider direct{&provider};
};

}  // namespace manager_test
