/*
 * Makes socket objects through a settable factory, hands the listening ones to a settable traffic
 * listener, and answers questions about local addresses and DNS servers. A server or datagrams
 * listener is registered only once it listens; if it cannot, it is disconnected and the caller
 * gets an empty pointer. Address queries read a snapshot under m_mutex that FindLocalIPAddresses
 * refreshes, so that call comes first. DNS queries keep no such state: they list the interfaces
 * and read the resolver file again.
 */
#include "network/SocketConnectionsProvider.h"

#include <cstring>
#include <string_view>

#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "network/SocketTrafficHandler.h"
#include "network/SystemNetworkInterfaces.h"
#include "platform/InterfaceList.h"
#include "platform/Socket.h"

namespace {
constexpr size_t kMaxResolverConfigBytes = 64 * 1024;  // resolv.conf is a few lines; read no more than this

// Newline is not in the set because the parser has already split on it; '\r' is, so files with
// CRLF line ends parse too.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

CSocketConnectionsProvider::CSocketConnectionsProvider(std::string resolverConfigPath)
    : m_resolverConfigPath(std::move(resolverConfigPath)) {
    // Made in the body, when every member is initialized, because the new object receives this
    // provider while it is still being constructed.
    m_pNetworkInterfaces = std::make_unique<CSystemNetworkInterfaces>(this);
}

// Defined here, where CSystemNetworkInterfaces is a complete type; the header only declares it,
// and unique_ptr cannot delete an incomplete type.
CSocketConnectionsProvider::~CSocketConnectionsProvider() = default;

CSocketConnectionsProvider* GetSocketConnectionsProvider() {
    static CSocketConnectionsProvider provider;
    return &provider;
}

void CSocketConnectionsProvider::SetKeepList(bool bKeep) {
    CMutualExclusionLock lock(m_mutex);
    m_bKeepList = bKeep;
}

void CSocketConnectionsProvider::SetSocketTrafficListener(ISocketTrafficListener* pListener) {
    // Pairs with the acquire loads below: a thread that sees the pointer also sees everything
    // written to the listener before it was set.
    m_pSocketTrafficListener.store(pListener, std::memory_order_release);
}

void CSocketConnectionsProvider::SetSocketObjectFactory(ISocketObjectFactory* pFactory) {
    m_pObjectFactory.store(pFactory, std::memory_order_release);
}

void CSocketConnectionsProvider::AddSocketHandler(ISocketTrafficHandler* pHandler) {
    TRACE_FRAME("CSP::ASH");
    // Loaded once, so the null test and the call use the same listener even if another is set in
    // between.
    ISocketTrafficListener* listener = m_pSocketTrafficListener.load(std::memory_order_acquire);
    if (listener != nullptr && pHandler != nullptr) listener->AddHandler(pHandler);
}

void CSocketConnectionsProvider::RemoveSocketHandler(ISocketTrafficHandler* pHandler) {
    TRACE_FRAME("CSP::RSH");
    ISocketTrafficListener* listener = m_pSocketTrafficListener.load(std::memory_order_acquire);
    if (listener != nullptr && pHandler != nullptr) listener->RemoveHandler(pHandler);
}

void CSocketConnectionsProvider::RemoveSocketHandlerBeforeClose(ISocketTrafficHandler* pHandler) {
    ISocketTrafficListener* listener = m_pSocketTrafficListener.load(std::memory_order_acquire);
    if (listener != nullptr && pHandler != nullptr) listener->RemoveHandlerBeforeClose(pHandler);
}

void CSocketConnectionsProvider::UpdateSocketHandler(ISocketTrafficHandler* pHandler) {
    ISocketTrafficListener* listener = m_pSocketTrafficListener.load(std::memory_order_acquire);
    if (listener != nullptr && pHandler != nullptr) listener->UpdateHandler(pHandler);
}

CStickyPtr<IInternetConnection> CSocketConnectionsProvider::CreateReliableConnection() {
    TRACE_FRAME("CSP::CRC");
    ISocketObjectFactory* factory = m_pObjectFactory.load(std::memory_order_acquire);
    if (factory == nullptr) return {};
    // Not registered here, unlike the server and the datagrams listener below; the connection gets
    // this provider, which offers AddSocketHandler.
    return factory->NewReliableConnection(this);
}

CStickyPtr<IConnectionsListener> CSocketConnectionsProvider::CreateConnectionsServer(
    const char* szLocalAddress, uint32_t* pdwPort, IConnectionProtocolManagement* pManager) {
    TRACE_FRAME("CSP::CCS");
    ISocketObjectFactory* factory = m_pObjectFactory.load(std::memory_order_acquire);
    if (factory == nullptr || pdwPort == nullptr) return {};
    CStickyPtr<IConnectionsServerObject> server = factory->NewConnectionsServer(this, pManager);
    if (!server) return {};
    if (!server->Listen(szLocalAddress, pdwPort)) {
        server->Disconnect();
        return {};
    }
    // Comes after Listen because CSocketHandlersManager::AddHandler files a handler under the
    // socket number it reads at that moment.
    AddSocketHandler(server->GetTrafficHandler());
    return CStickyPtr<IConnectionsListener>(server.Get());
}

CStickyPtr<IPacketsReceiver> CSocketConnectionsProvider::CreateDatagramsListener(const char16_t* wszInterfaceName,
                                                                                 const char* szLocalAddress,
                                                                                 uint32_t* pdwPort, bool bBroadcast,
                                                                                 IPacketParser* pParser) {
    TRACE_FRAME("CSP::AP");
    const char* szStage = "initial";
    // Takes the variable's address, so the later assignments to szStage show in the trace without
    // another call.
    TRACE_VARIABLE("szStage", &szStage, tvtString);
    ISocketObjectFactory* factory = m_pObjectFactory.load(std::memory_order_acquire);
    if (factory == nullptr || pdwPort == nullptr) return {};
    CStickyPtr<IDatagramsListenerObject> listener = factory->NewDatagramsListener(this, pParser);
    if (!listener) return {};
    szStage = "listen";
    if (!listener->StartListening(wszInterfaceName, szLocalAddress, *pdwPort, bBroadcast)) {
        szStage = "failure";
        listener->Disconnect();
        return {};
    }
    // Port 0 lets the system choose, so the chosen port is read back for the caller; a non-zero
    // port is left as given.
    if (*pdwPort == 0) {
        szStage = "get-port";
        *pdwPort = static_cast<uint32_t>(listener->GetPort());
    }
    szStage = "register";
    AddSocketHandler(listener->GetTrafficHandler());
    szStage = "final";
    return CStickyPtr<IPacketsReceiver>(listener.Get());
}

CStickyPtr<IPacketsSender> CSocketConnectionsProvider::CreateDatagramSender() {
    TRACE_FRAME("CSP::CDS");
    ISocketObjectFactory* factory = m_pObjectFactory.load(std::memory_order_acquire);
    if (factory == nullptr) return {};
    CStickyPtr<IDatagramSenderObject> sender = factory->NewDatagramSender(this);
    if (!sender) return {};
    sender->OpenOwnSocket();  // a failed bind still gives a sender; it reports itself invalid
    return CStickyPtr<IPacketsSender>(sender.Get());
}

int32_t CSocketConnectionsProvider::FindLocalIPAddresses() {
    TRACE_FRAME("CSP::FLIPA");
    // Held over the whole refresh, so readers see the old list or the new one, never a half-filled
    // one. GetAddresses takes the interface list's lock inside this one; code holding that lock
    // must not call a method that takes m_mutex, or two threads can deadlock.
    CMutualExclusionLock lock(m_mutex);
    if (m_bKeepList) return static_cast<int32_t>(m_localAddresses.size());
    m_localAddresses.clear();
    if (!m_pNetworkInterfaces) return 0;
    {
        TRACE_FRAME("CSP::CAFI");
        // Copied in one go under the list's lock, so no update moves an entry under the copy.
        m_localAddresses = m_pNetworkInterfaces->GetAddresses();
    }
    return static_cast<int32_t>(m_localAddresses.size());
}

bool CSocketConnectionsProvider::IsLocalIPAddress(const char* szAddress) {
    TRACE_FRAME("CSP::ILIPA");
    if (szAddress == nullptr) return false;
    CMutualExclusionLock lock(m_mutex);
    for (const std::string& address : m_localAddresses) {
        if (address == szAddress) return true;
    }
    return false;
}

bool CSocketConnectionsProvider::GetLocalIPAddress(int32_t iIndex, char* szBuffer, size_t bufferSize) {
    TRACE_FRAME("CSP::GLIPA");
    CMutualExclusionLock lock(m_mutex);
    // Another thread may have refreshed the list since the caller took its count, so an index
    // below that count can still fail here.
    if (iIndex < 0 || iIndex >= static_cast<int32_t>(m_localAddresses.size()) || szBuffer == nullptr) return false;
    const std::string& address = m_localAddresses[static_cast<size_t>(iIndex)];
    if (address.size() + 1 > bufferSize) return false;
    std::memcpy(szBuffer, address.c_str(), address.size() + 1);
    return true;
}

INetworkInterfaces* CSocketConnectionsProvider::GetNetworkInterfaces() { return m_pNetworkInterfaces.get(); }

int32_t CSocketConnectionsProvider::GetDNSServerAddresses(const std::u16string& wszInterfaceName,
                                                          const std::string& szLocalAddress,
                                                          std::vector<std::string>* pAddresses) {
    TRACE_FRAME("HAR::GWDNSA");
    bool bFoundLocalAddress = false;
    int32_t iNumDNSAddresses = 0;
    const char16_t* wszName = wszInterfaceName.c_str();
    TRACE_VARIABLE("bFoundLocalAddress", &bFoundLocalAddress, tvtBool);
    TRACE_VARIABLE("iNumDNSAddresses", &iNumDNSAddresses, tvtInt32);
    TRACE_VARIABLE("wszName", &wszName, tvtWString);
    if (pAddresses == nullptr) return 0;

    std::vector<platform::Ipv4InterfaceAddress> interfaces;
    // A failed listing returns 0, which the caller cannot tell from a machine without name
    // servers.
    if (platform::ListIpv4InterfaceAddresses(&interfaces) != 0) return 0;
    // The interface that carries the local address (or, with none given, the first usable address of
    // the named interface, or of any) is the one whose servers are wanted. Linux keeps one list of
    // name servers for the whole machine, so every matching interface has the same servers.
    for (const platform::Ipv4InterfaceAddress& item : interfaces) {
        if (!wszInterfaceName.empty() && UTF8ToWide(item.name) != wszInterfaceName) continue;
        if (item.address == platform::kIpv4Any || item.address == platform::kIpv4None) continue;
        if (szLocalAddress.empty() || platform::FormatIpv4Address(item.address) == szLocalAddress) {
            bFoundLocalAddress = true;
            break;
        }
    }
    // The match only decides whether to answer at all; the servers below do not depend on which
    // interface matched.
    if (!bFoundLocalAddress) return 0;

    std::string text;
    if (platform::ReadSmallTextFile(m_resolverConfigPath.c_str(), kMaxResolverConfigBytes, &text) != 0) return 0;
    for (std::string& server : ParseResolverNameServers(text)) {
        // Appends and keeps what the caller's vector held, while the count covers the new entries
        // only: 2 present and 3 found return 3 and leave 5.
        pAddresses->push_back(std::move(server));
        ++iNumDNSAddresses;
    }
    return iNumDNSAddresses;
}

std::vector<std::string> ParseResolverNameServers(const std::string& text) {
    std::vector<std::string> servers;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack a newline; it then runs to the end of the text.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        // Advanced before any continue below, which would otherwise read the same line forever.
        start = end + 1;
        const size_t comment = line.find_first_of("#;");
        if (comment != std::string_view::npos) line = line.substr(0, comment);
        size_t pos = 0;
        while (pos < line.size() && IsBlank(line[pos])) ++pos;
        constexpr std::string_view kKeyword = "nameserver";
        if (line.substr(pos, kKeyword.size()) != kKeyword) continue;
        pos += kKeyword.size();
        if (pos >= line.size() || !IsBlank(line[pos])) continue;
        while (pos < line.size() && IsBlank(line[pos])) ++pos;
        size_t stop = pos;
        while (stop < line.size() && !IsBlank(line[stop])) ++stop;
        // Copied because the parser takes a NUL-terminated string, which a view into the text is
        // not. Words after the first one are ignored.
        const std::string candidate(line.substr(pos, stop - pos));
        uint32_t address = 0;
        if (candidate.find('\0') != std::string::npos) continue;  // the parser would stop at the NUL
        if (!platform::ParseDottedQuad(candidate.c_str(), &address)) continue;
        if (address == platform::kIpv4Any || address == platform::kIpv4None) continue;
        // Formatted back from the number, so the result has one spelling whatever the parser
        // accepted.
        servers.push_back(platform::FormatIpv4Address(address));
    }
    return servers;
}
