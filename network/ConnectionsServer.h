#pragma once
#include <atomic>
#include <cstdint>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "network/ReliableConnection.h"
#include "network/SocketObjectFactory.h"
#include "network/SocketTrafficHandler.h"
#include "platform/Socket.h"

class INetworkConnectionsProvider;

// A listening TCP socket. The connections provider makes it, calls Listen and registers it with the
// socket traffic listener; the polling thread then calls HandleInput when connections wait, and each
// accepted socket is wrapped in a new CReliableConnection that reports event 1 (accepted) to the
// server's manager at once, on the polling thread. The server keeps no reference to the connections:
// a manager that keeps one takes its own during event 1.
//
// Always created as AutoDeleteThreadObjectImpl<CConnectionsServer>. Thread-safe: a lock guards the
// listening socket, so an accept never reaches a descriptor that Disconnect closed.
class CConnectionsServer : public IConnectionsServerObject, public ISocketTrafficHandler {
public:
    static constexpr int kMaxAcceptsPerReport = 64;  // bounds one readiness report's work
    // Out of descriptors, a pending connection cannot be accepted and the listener stays readable: it
    // is not waited on for this long, so the polling thread serves the open conversations meanwhile.
    static constexpr int64_t kAcceptPauseUs = 500'000;

    CConnectionsServer(INetworkConnectionsProvider* pProvider, IConnectionProtocolManagement* pManager);
    ~CConnectionsServer() override;
    CConnectionsServer(const CConnectionsServer&) = delete;
    CConnectionsServer& operator=(const CConnectionsServer&) = delete;

    // Unregisters, closes the socket and forgets the provider and the manager. Nothing when closed.
    void Disconnect() override;
    // The bound port, -1 when closed.
    int32_t GetListeningPort() override;

    // Opens a TCP socket that may bind a port still held by connections of an earlier run
    // (SO_REUSEADDR), binds it to `szLocalAddress` (null or empty: every address) and `*pdwPort` (0: a
    // port the system chooses, written back) and listens with the system's largest backlog, so that
    // a burst of clients waits in the kernel's queue instead of retrying SYNs seconds later. The
    // socket carries the options of every connection (CReliableConnection::SetSocketOptions), which
    // the sockets it accepts inherit, so that accepting sets none. False on failure (the socket is
    // closed).
    bool Listen(const char* szLocalAddress, uint32_t* pdwPort) override;
    ISocketTrafficHandler* GetTrafficHandler() override { return this; }

    // ISocketTrafficHandler; called by the polling thread.
    // Input, except during a pause after the process ran out of descriptors (the manager asks a
    // handler that wants nothing again every 100 ms, so the pause ends on time without an update).
    uint32_t GetWantedEvents() override;
    platform::SocketHandle GetSocket() override { return m_socket.load(std::memory_order_acquire); }
    // Accepts the waiting connections (at most kMaxAcceptsPerReport). When an accept fails for want of
    // descriptors, accepting pauses for kAcceptPauseUs (the manager told once per shortage).
    void* HandleInput() override;
    void ProcessInput(void*) override {}
    void HandleOutput() override {}
    void HandleError() override {}

private:
    void CloseLocked();

    CMutualExclusion m_mutex;
    INetworkConnectionsProvider* m_pProvider;
    IConnectionProtocolManagement* m_pManager;
    std::atomic<platform::SocketHandle> m_socket{platform::kInvalidSocket};
    int32_t m_iPort = -1;
    bool m_bListening = false;
    SAcceptedSocket m_accepted;  // what every accepted socket has from the listener (guarded by m_mutex)
    std::atomic<int64_t> m_llPausedUntilUs{0};  // platform clock; 0: not paused
    bool m_bShortageReported = false;           // a pause was reported and no accept succeeded since
};
