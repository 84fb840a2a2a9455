#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/ConnectionInterfaces.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "security/StdSecureSession.h"

// What the tests against real TLS peers (openssl, gnutls) share: the system's TCP connections served
// by a polling thread of their own, a manager that collects accepted connections and connection
// events, and outside peer programs run in the background with a time limit.

// The socket traffic listener and connections provider, served by a thread until destruction.
class CTestNetwork {
  public:
    CTestNetwork();
    ~CTestNetwork();
    CSocketConnectionsProvider& Provider() { return m_provider; }

  private:
    CSocketTrafficListener m_traffic;
    CSocketConnectionsProvider m_provider;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Collects accepted connections and the events of outgoing ones. Thread-safe.
class CCollectingManager : public IConnectionProtocolManagement {
  public:
    int32_t ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                     uint32_t dwRemotePort, const char* szLocalAddress, uint32_t dwLocalPort,
                                     IInternetConnection* pConnection, int32_t iEvent,
                                     INetworkConnectionsProvider* pProvider) override;
    // The first accepted connection, waiting at most `timeoutMs`; null when none came.
    CStickyPtr<IInternetConnection> WaitForAccepted(int timeoutMs);
    int32_t Count(int32_t event);

  private:
    std::mutex m_mutex;
    std::vector<CStickyPtr<IInternetConnection>> m_accepted;
    int32_t m_counts[5] = {};
};

// A shell command run in the background (its own time limit inside the command), standard output
// to a file. The destructor ends it (by its process id) when it still runs.
class CBackgroundCommand {
  public:
    CBackgroundCommand(const std::string& command, const std::string& outputPath, const std::string& input);
    ~CBackgroundCommand();
    CBackgroundCommand(const CBackgroundCommand&) = delete;
    CBackgroundCommand& operator=(const CBackgroundCommand&) = delete;
    // Waits at most `timeoutMs` for the command to end. True when it ended.
    bool Wait(int timeoutMs);
    bool Started() const { return m_pid > 0; }

  private:
    int m_pid = -1;
};

// A TCP relay on loopback between one client and `targetPort`: what the target sends goes to the
// client at once; what the client sends is read at most `bytesPerTick` bytes every `tickMs`, through
// a small receive buffer, so the client's output backs up as behind a slow network. Serves one
// connection; the destructor stops it.
class CSlowRelay {
  public:
    CSlowRelay(uint32_t targetPort, int32_t bytesPerTick, int tickMs);
    ~CSlowRelay();
    CSlowRelay(const CSlowRelay&) = delete;
    CSlowRelay& operator=(const CSlowRelay&) = delete;
    uint32_t Port() const { return m_port; }
    // Bytes taken from the client so far.
    int64_t Forwarded() const { return m_forwarded.load(); }

  private:
    void Run(int32_t bytesPerTick, int tickMs);
    int m_listener = -1;
    uint32_t m_port = 0;
    uint32_t m_targetPort;
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_forwarded{0};
    std::thread m_thread;
};

// A plain TCP client on loopback: sends `bytes` in one write, then reads everything until the peer
// closes or `timeoutMs` passes. Returns what was read; `closed` tells whether the peer closed.
std::vector<uint8_t> ExchangeRaw(uint32_t port, const std::vector<uint8_t>& bytes, int timeoutMs,
                                 bool* closed);

// A loopback port free at the moment of the call.
uint32_t FreeLoopbackPort();

// Reads plaintext from `session` until `expected` appears in it or `timeoutMs` passes.
std::string ReceiveUntil(IInternetConnection* session, const std::string& expected, int timeoutMs);

// Waits until the carrier's output queue is empty (at most `timeoutMs`).
void WaitForOutputDrained(IInternetConnection* connection, int timeoutMs);

// Starts a client session to 127.0.0.1:`port`, retrying while the peer is not listening yet (at most
// `timeoutMs`). Null when no connection came up.
CStickyPtr<CStdSecureSession> ConnectSecureClient(CTestNetwork& network, CCollectingManager& manager,
                                                  uint32_t port, int timeoutMs);

// Reads a whole file ("" when it cannot be read).
std::string ReadTextFile(const std::string& path);
