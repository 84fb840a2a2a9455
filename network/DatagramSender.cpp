/*
 * Sends datagrams to one target through a socket that is either opened here or borrowed from a
 * listener. SetTarget stores the host and tries to resolve it, and Send tries again while the
 * address is still unknown, so a name whose lookup failed at first can still start working later.
 * The socket and the target are set independently: closing the socket leaves the target in place,
 * and a target may be set before there is a socket. The public calls take the mutex themselves,
 * while CloseLocked and ResolveTarget rely on their caller holding it.
 */
#include "network/DatagramSender.h"

#include "foundation/TraceFrame.h"
#include "network/HostResolverRegistry.h"
#include "platform/ErrorCodes.h"

CDatagramSender::CDatagramSender(INetworkConnectionsProvider* pProvider) : m_pProvider(pProvider) {}

// Without a usable shared socket the port stays 0 as well, so GetPort never reports a port that
// this sender cannot send from.
CDatagramSender::CDatagramSender(INetworkConnectionsProvider* pProvider, CSocketRef* pSharedSocket,
                                 const char* szLocalAddress, uint32_t dwLocalPort, const char16_t* wszInterfaceName)
    : m_szLocalAddress(szLocalAddress != nullptr ? szLocalAddress : ""),
      m_wszInterfaceName(wszInterfaceName != nullptr ? wszInterfaceName : u""),
      m_pProvider(pProvider) {
    if (pSharedSocket != nullptr && pSharedSocket->m_hSocket != platform::kInvalidSocket) {
        // The reference keeps the descriptor open while m_socket holds its bare number.
        // m_bOwnsSocket stays false, so CloseLocked drops the reference instead of closing a
        // socket the listener may still read from.
        m_pSharedSocket = pSharedSocket;
        m_socket = pSharedSocket->m_hSocket;
        m_dwLocalPort = dwLocalPort;
    }
}

CDatagramSender::~CDatagramSender() {
    CMutualExclusionLock lock(m_mutex);
    CloseLocked();
}

void CDatagramSender::Disconnect() {
    TRACE_FRAME("DS::Dis");
    CStickyPtr<IHostAddressResolver> resolver;
    {
        CMutualExclusionLock lock(m_mutex);
        // Taken out before CloseLocked, which returns early when there is no socket and never
        // touches the resolver.
        resolver = std::move(m_pResolver);
        CloseLocked();
    }
    // The resolver is told outside the lock: it may call back into its requester.
    if (resolver) resolver->Disconnect();
}

void CDatagramSender::CloseLocked() {
    if (m_socket == platform::kInvalidSocket) return;
    if (m_bOwnsSocket) platform::CloseSocket(m_socket);
    m_pSharedSocket = nullptr;  // a shared socket closes with its last holder
    m_bOwnsSocket = false;
    m_dwLocalPort = 0;
    m_socket = platform::kInvalidSocket;
}

bool CDatagramSender::OpenOwnSocket() {
    TRACE_FRAME("DS::OOS");
    CMutualExclusionLock lock(m_mutex);
    CloseLocked();
    const platform::SocketHandle socket = platform::OpenSocket(platform::SocketKind::kDatagram);
    if (socket == platform::kInvalidSocket) return false;
    m_socket = socket;
    m_bOwnsSocket = true;
    // SetTarget may have run before this socket existed and could then only store the flag, so it
    // is applied here.
    if (m_bBroadcast) platform::SetBroadcast(m_socket, true);
    if (platform::Bind(m_socket, platform::Ipv4Endpoint{platform::kIpv4Any, 0}) != 0) return false;
    platform::Ipv4Endpoint local;
    // The bind asked for port 0, so the port actually chosen has to be read back from the socket.
    if (platform::GetLocalEndpoint(m_socket, &local) != 0) return false;
    m_dwLocalPort = local.port;
    return true;
}

bool CDatagramSender::SetTarget(const char* szHost, bool bAllowNameLookup, bool bBroadcast, uint32_t dwPort) {
    TRACE_FRAME("DS::ST");
    CMutualExclusionLock lock(m_mutex);
    m_szTargetHost = szHost != nullptr ? szHost : "";
    m_dwTargetPort = dwPort;
    m_bAllowNameLookup = bAllowNameLookup;
    m_bBroadcast = bBroadcast;
    m_target.port = static_cast<uint16_t>(dwPort);
    // A new target forgets the old address, so nothing goes to the previous host while a name is
    // still being looked up.
    m_target.address = 0;
    m_szTargetAddress.clear();
    if (m_socket != platform::kInvalidSocket) platform::SetBroadcast(m_socket, bBroadcast);
    return ResolveTarget();
}

bool CDatagramSender::ResolveTarget() {
    TRACE_FRAME("DS::TANTN");
    const uint32_t address = platform::ParseIpv4Address(m_szTargetHost.c_str());
    // "255.255.255.255" parses as "no address", as inet_addr does; it is the broadcast target.
    if (address != platform::kIpv4None || m_szTargetHost == "255.255.255.255") {
        m_target.address = address;
        m_szTargetAddress = m_szTargetHost;
        return true;
    }
    if (!m_bAllowNameLookup || m_szTargetHost.empty()) return false;
    // Created at the first name lookup and kept for later ones, so dotted targets never need a
    // resolver.
    if (!m_pResolver) {
        m_pResolver = GetHostResolverFactory()->CreateResolver(kResolverForDatagrams, m_pProvider,
                                                               m_szLocalAddress.c_str(), m_wszInterfaceName.c_str());
        if (!m_pResolver) return false;
    }
    std::string text;
    // On failure the target stays unknown, and the next Send comes back here through
    // ResolveTarget.
    if (!m_pResolver->Resolve(m_szTargetHost.c_str(), m_dwTargetPort, &text, nullptr)) return false;
    const uint32_t resolved = platform::ParseIpv4Address(text.c_str());
    if (resolved == platform::kIpv4None) return false;
    m_target.address = resolved;
    m_szTargetAddress = text;
    return true;
}

int32_t CDatagramSender::Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler, uintptr_t) {
    TRACE_FRAME("DS::Send");
    int64_t sent = 0;
    int32_t result = kTransportSent;
    if (iLength < 0 || (pData == nullptr && iLength > 0)) {
        sent = -1;
        result = platform::kErrorInvalidParameter;
    } else {
        CMutualExclusionLock lock(m_mutex);
        if (m_target.address == 0 && m_szTargetAddress.empty()) ResolveTarget();
        if (m_target.address == 0 && m_szTargetAddress.empty()) {
            result = kDatagramTargetUnknown;
        } else if (m_socket == platform::kInvalidSocket) {
            sent = -1;
            result = platform::kErrorNotConnected;
        } else {
            const platform::IoResult io =
                platform::SendTo(m_socket, pData, static_cast<size_t>(iLength), m_target);
            // For a 100-byte datagram, io.bytes of -1 returns -1 and gives the handler 0 bytes
            // with io.error; io.bytes of 0 returns 0 with kDatagramNothingSent. An empty datagram
            // that sends 0 bytes keeps kTransportSent.
            if (io.bytes < 0) {
                sent = -1;
                result = io.error;
            } else {
                sent = io.bytes;
                if (sent == 0 && iLength >= 1) result = kDatagramNothingSent;
            }
        }
    }
    if (pHandler != nullptr) pHandler->HandleTransportData(pData, sent > 0 ? static_cast<int32_t>(sent) : 0, result);
    return static_cast<int32_t>(sent);
}

const char* CDatagramSender::GetAddress() {
    CMutualExclusionLock lock(m_mutex);
    return m_szTargetAddress.c_str();
}

uint32_t CDatagramSender::GetPort() {
    CMutualExclusionLock lock(m_mutex);
    return m_dwLocalPort;
}

bool CDatagramSender::IsValid() {
    CMutualExclusionLock lock(m_mutex);
    // The text is tested rather than the numeric address, since ResolveTarget fills it only on
    // success and SetTarget clears it first.
    return m_socket != platform::kInvalidSocket && !m_szTargetAddress.empty();
}

platform::SocketHandle CDatagramSender::GetSocketForTesting() {
    CMutualExclusionLock lock(m_mutex);
    return m_socket;
}
