#include "network/ConnectionsServer.h"

#include "foundation/TraceFrame.h"
#include "network/NetworkConnectionsProvider.h"
#include "network/ReliableConnection.h"
#include "platform/Clock.h"

CConnectionsServer::CConnectionsServer(INetworkConnectionsProvider* pProvider, IConnectionProtocolManagement* pManager)
    : m_pProvider(pProvider), m_pManager(pManager) {}

CConnectionsServer::~CConnectionsServer() {
    CMutualExclusionLock lock(m_mutex);
    // A registered server is held by its record, so one being destroyed is not registered any more.
    m_pProvider = nullptr;
    CloseLocked();
}

void CConnectionsServer::Disconnect() {
    TRACE_FRAME("CS::Dis");
    CMutualExclusionLock lock(m_mutex);
    CloseLocked();
}

void CConnectionsServer::CloseLocked() {
    const platform::SocketHandle hSocket = m_socket.load(std::memory_order_acquire);
    if (hSocket == platform::kInvalidSocket) return;
    // Unregistered while GetSocket still gives the socket the manager knows it by.
    if (m_pProvider != nullptr) m_pProvider->RemoveSocketHandler(this);
    m_pProvider = nullptr;
    m_bListening = false;
    m_socket.store(platform::kInvalidSocket, std::memory_order_release);
    platform::CloseSocket(hSocket);
    m_iPort = -1;
    m_accepted = SAcceptedSocket();
    m_pManager = nullptr;
}

int32_t CConnectionsServer::GetListeningPort() {
    CMutualExclusionLock lock(m_mutex);
    return m_iPort;
}

bool CConnectionsServer::Listen(const char* szLocalAddress, uint32_t* pdwPort) {
    TRACE_FRAME("CS::Listen");
    CMutualExclusionLock lock(m_mutex);
    CloseLocked();
    if (pdwPort == nullptr || *pdwPort > 0xFFFF) return false;
    const bool bAnyAddress = szLocalAddress == nullptr || *szLocalAddress == 0;
    const uint32_t address = bAnyAddress ? platform::kIpv4Any : platform::ParseIpv4Address(szLocalAddress);
    if (!bAnyAddress && address == platform::kIpv4None) return false;

    platform::UniqueSocket socket(platform::OpenSocket(platform::SocketKind::kStream));
    if (!socket.IsValid()) return false;
    // A restarted server binds again while connections of its previous run linger in TIME_WAIT.
    platform::SetReuseAddress(socket.Get(), true);
    // Set before listening: the receive buffer also decides the window scale offered in the handshake.
    CReliableConnection::SetSocketOptions(socket.Get());
    if (platform::Bind(socket.Get(), platform::Ipv4Endpoint{address, static_cast<uint16_t>(*pdwPort)}) != 0) {
        return false;
    }
    if (platform::Listen(socket.Get(), platform::kMaxListenBacklog) != 0) return false;
    int32_t port = static_cast<int32_t>(*pdwPort);
    if (*pdwPort == 0) {
        platform::Ipv4Endpoint local;
        if (platform::GetLocalEndpoint(socket.Get(), &local) != 0) return false;
        port = local.port;
        *pdwPort = local.port;
    }
    m_iPort = port;
    m_accepted.bOptionsInherited = true;  // accept4 makes every accepted socket non-blocking too
    m_accepted.bFresh = true;             // attached right after its accept
    m_accepted.bLocalEndpointKnown = !bAnyAddress;
    m_accepted.local = platform::Ipv4Endpoint{address, static_cast<uint16_t>(port)};
    m_bListening = true;
    m_socket.store(socket.Release(), std::memory_order_release);
    return true;
}

uint32_t CConnectionsServer::GetWantedEvents() {
    const int64_t llUntil = m_llPausedUntilUs.load(std::memory_order_acquire);
    if (llUntil != 0) {
        if (platform::MonotonicMicroseconds() < llUntil) return 0;
        m_llPausedUntilUs.store(0, std::memory_order_release);
    }
    return kWantInput;
}

void* CConnectionsServer::HandleInput() {
    TRACE_FRAME("CS::Acc");
    for (int i = 0; i < kMaxAcceptsPerReport; ++i) {
        platform::SocketHandle accepted;
        platform::Ipv4Endpoint peer;
        INetworkConnectionsProvider* provider;
        IConnectionProtocolManagement* manager;
        SAcceptedSocket settled;
        {
            CMutualExclusionLock lock(m_mutex);
            const platform::SocketHandle hSocket = m_socket.load(std::memory_order_acquire);
            if (hSocket == platform::kInvalidSocket) return nullptr;
            int error = 0;
            accepted = platform::Accept(hSocket, &peer, &error);
            if (accepted == platform::kInvalidSocket) {
                // None waiting, or a failed accept. Out of descriptors the connection stays queued and
                // the listener readable: waiting on it again at once would spin the polling thread.
                if (!platform::IsAcceptResourceShortage(error)) return nullptr;
                m_llPausedUntilUs.store(platform::MonotonicMicroseconds() + kAcceptPauseUs,
                                        std::memory_order_release);
                const bool bReport = !m_bShortageReported && m_pManager != nullptr;
                m_bShortageReported = true;
                manager = m_pManager;
                lock.Unlock();
                if (bReport) manager->HandleAcceptPaused(error, static_cast<int32_t>(kAcceptPauseUs / 1000));
                return nullptr;
            }
            m_bShortageReported = false;
            provider = m_pProvider;
            manager = m_pManager;
            settled = m_accepted;
        }
        const std::string peerText =
            peer.address != 0 || peer.port != 0 ? platform::FormatIpv4Address(peer.address) : "unknown";
        // The connection lives on through its registration and the manager's own reference.
        CStickyPtr<CReliableConnection> connection = MakeSticky<CReliableConnection>(provider);
        connection->Attach(accepted, peerText.c_str(), peer.port, true, manager, settled);
    }
    return nullptr;
}
