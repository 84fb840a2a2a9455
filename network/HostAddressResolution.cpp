#include "network/HostAddressResolution.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <new>

#include "foundation/Randomizer.h"
#include "foundation/TraceFrame.h"
#include "network/HostResolverRegistry.h"
#include "network/NetworkConnectionsProvider.h"
#include "network/NetworkInterfaces.h"
#include "platform/SecureRandom.h"
#include "platform/Socket.h"
#include "records/BinaryPacketInterfaces.h"

namespace {

constexpr const char* kGeneralBroadcast = "255.255.255.255";

// The parser that every resolver's datagram listener is given. A listener may still be about to
// deliver a datagram when its resolver disconnects it, so the object it points to must never go away:
// this one lives for the whole process and hands each datagram to the resolver registered for the
// listener, holding a reference to the resolver for the call.
class CAnswerRouter : public IPacketParser {
public:
    void Add(IPacketsReceiver* pListener, CHostAddressResolution* pResolver) {
        CMutualExclusionLock lock(m_mutex);
        m_routes[pListener] = pResolver;
    }
    void Remove(IPacketsReceiver* pListener) {
        CStickyPtr<CHostAddressResolution> resolver;  // released after the lock: it may be the last reference
        CMutualExclusionLock lock(m_mutex);
        auto it = m_routes.find(pListener);
        if (it == m_routes.end()) return;
        resolver = std::move(it->second);
        m_routes.erase(it);
    }
    int32_t ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                          const char* szSenderAddress, uint32_t dwSenderPort, const void* pData,
                          int32_t iLength, IReturnablePacket* pPacket) override {
        CStickyPtr<CHostAddressResolution> resolver;
        {
            CMutualExclusionLock lock(m_mutex);
            auto it = m_routes.find(pReceiver);
            if (it != m_routes.end()) resolver = it->second;
        }
        if (!resolver) {
            if (pPacket != nullptr) pPacket->ReturnToPool();
            return 0;
        }
        return resolver->ProcessPacket(pReceiver, pProvider, szSenderAddress, dwSenderPort, pData, iLength,
                                       pPacket);
    }
    IReturnablePacket* AllocatePacketBuffer(void**, int32_t*) override { return nullptr; }

private:
    CMutualExclusion m_mutex;
    std::map<IPacketsReceiver*, CStickyPtr<CHostAddressResolution>> m_routes;
};

// Built in static storage and never destroyed: listeners may deliver until the process ends.
CAnswerRouter& Router() {
    alignas(CAnswerRouter) static unsigned char storage[sizeof(CAnswerRouter)];
    static CAnswerRouter* const router = ::new (storage) CAnswerRouter();
    return *router;
}

// A query identifier no one off the path can guess, so that a forged answer must match it by luck.
uint16_t NewQueryIdentifier() {
    uint16_t id = 0;
    if (!platform::FillSecureRandom(&id, sizeof(id))) {
        id = static_cast<uint16_t>(GetClockTicks() ^ (ThreadRandom() << 1));
    }
    return id;
}

void CloseListener(const CStickyPtr<IPacketsReceiver>& listener) {
    if (!listener) return;
    Router().Remove(listener.Get());
    listener->Disconnect();
}

// The requester's handle: disconnects the resolver when the requester lets it go.
class CHostAddressResolutionHandle : public IHostAddressResolver {
public:
    explicit CHostAddressResolutionHandle(CStickyPtr<CHostAddressResolution> resolution)
        : m_pResolution(std::move(resolution)) {}
    ~CHostAddressResolutionHandle() override { m_pResolution->Disconnect(); }
    CHostAddressResolutionHandle(const CHostAddressResolutionHandle&) = delete;
    CHostAddressResolutionHandle& operator=(const CHostAddressResolutionHandle&) = delete;

    void Disconnect() override { m_pResolution->Disconnect(); }
    bool Resolve(const char* szName, uint32_t dwPort, std::string* pAddressText,
                 IAddressResolutionHandler* pHandler) override {
        return m_pResolution->Resolve(szName, dwPort, pAddressText, pHandler);
    }

private:
    const CStickyPtr<CHostAddressResolution> m_pResolution;
};

}  // namespace

CHostAddressResolution::CHostAddressResolution(std::string hostsFilePath)
    : m_hostsFilePath(std::move(hostsFilePath)) {}

CHostAddressResolution::~CHostAddressResolution() {
    // The answer route holds a reference while the listener is open, so none is open here; close one
    // left by a race with a concurrent Resolve all the same.
    CStickyPtr<IPacketsReceiver> listener;
    {
        CMutualExclusionLock lock(m_mutex);
        listener = std::move(m_pListener);
    }
    if (listener) listener->Disconnect();
}

void CHostAddressResolution::Print(const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    std::vprintf(szFormat, args);
    va_end(args);
}

bool CHostAddressResolution::Resolve(const char* szName, uint32_t, std::string* pAddressText,
                                     IAddressResolutionHandler* pHandler) {
    TRACE_FRAME("HAR::Resolve");
    if (szName == nullptr || pAddressText == nullptr) return false;
    const std::string name(szName);
    // A dotted literal, as inet_addr reads it; 255.255.255.255 is not a host.
    const uint32_t literal = platform::ParseIpv4Address(szName);
    if (literal != platform::kIpv4None) {
        CStickyPtr<IAddressResolutionHandler> dropped;
        CMutualExclusionLock lock(m_mutex);
        dropped = AbandonRoundLocked();
        m_szAnswerAddress = platform::FormatIpv4Address(literal);
        *pAddressText = m_szAnswerAddress;
        return true;
    }
    const uint32_t result = ResolveLowLevel(name, pAddressText, pHandler);
    if (result == hrrResolved) return true;
    bool bDebug = false;
    {
        CMutualExclusionLock lock(m_mutex);
        bDebug = m_bDebug;
    }
    if (bDebug) Print("Resolve Low Level Result = %d\r\n", static_cast<int>(result));
    return false;
}

uint32_t CHostAddressResolution::ResolveLowLevel(const std::string& name, std::string* pAddressText,
                                                 IAddressResolutionHandler* pHandler) {
    TRACE_FRAME("HAR::ResLL2");
    std::string hostsFilePath;
    {
        CStickyPtr<IAddressResolutionHandler> dropped;
        CMutualExclusionLock lock(m_mutex);
        if (!m_szCachedName.empty() && name == m_szCachedName) {
            if (m_dwLastResult == hrrResolved) {
                // Resolved once: the address holds for as long as the name stays the same.
                m_szAnswerAddress = platform::FormatIpv4Address(m_dwResolvedAddress);
                *pAddressText = m_szAnswerAddress;
                dropped = std::move(m_pHandler);
                return hrrResolved;
            }
            if (!m_cacheStopwatch.HasElapsed(kRequeryDelayUs)) {
                // No new query yet; the round under way, if any, tells this handler.
                if (m_round.bActive) {
                    dropped = std::move(m_pHandler);
                    m_pHandler = pHandler;
                }
                return m_dwLastResult;
            }
        }
        hostsFilePath = m_hostsFilePath;
    }

    // The hosts file is read without the lock: it is file input, and may be slow.
    uint32_t hostsAddress = 0;
    std::string hostsAddressText;
    if (FindHostInHostsFile(hostsFilePath.c_str(), name, &hostsAddress, &hostsAddressText)) {
        // The cache is left as it is: it keeps the last name sent to DNS or NetBIOS and its address.
        CStickyPtr<IAddressResolutionHandler> dropped;
        CMutualExclusionLock lock(m_mutex);
        dropped = AbandonRoundLocked();
        m_szAnswerAddress = platform::FormatIpv4Address(hostsAddress);
        *pAddressText = m_szAnswerAddress;
        return hrrResolved;
    }
    return RunQueryRound(name, pHandler);
}

uint32_t CHostAddressResolution::RunQueryRound(const std::string& name, IAddressResolutionHandler* pHandler) {
    INetworkConnectionsProvider* pProvider = nullptr;
    std::u16string interfaceName;
    std::string localAddress;
    const bool bDns = IsDnsName(name);
    {
        CStickyPtr<IAddressResolutionHandler> dropped;
        CMutualExclusionLock lock(m_mutex);
        dropped = AbandonRoundLocked();
        m_cacheStopwatch.Start();  // requesters time their lookups by it too
        // Names come from peers too: one that does not fit a query is refused before anything is sent.
        if (!IsQueryableName(name)) {
            m_szCachedName.clear();
            m_dwLastResult = hrrNameRefused;
            return m_dwLastResult;
        }
        m_szCachedName = name;
        if (m_pProvider == nullptr) {
            m_dwLastResult = hrrNoProvider;
            return m_dwLastResult;
        }
        pProvider = m_pProvider;
        interfaceName = m_wszInterfaceName;
        localAddress = m_szLocalAddress;
    }

    // The targets, asked of the provider without the lock.
    std::vector<std::string> targets;
    if (bDns) {
        TRACE_FRAME("HAR::RLLDNS");
        pProvider->GetDNSServerAddresses(interfaceName, localAddress, &targets);
    } else {
        TRACE_FRAME("HAR::RLLSMB");
        targets = GetBroadcastAddresses(pProvider);
        targets.push_back(kGeneralBroadcast);
    }

    NameQueryBuffer query{};
    size_t queryLength = 0;
    uint64_t generation = 0;
    CStickyPtr<IPacketsReceiver> listener;
    {
        CStickyPtr<IAddressResolutionHandler> dropped;
        CMutualExclusionLock lock(m_mutex);
        if (bDns && targets.empty()) {
            m_dwLastResult = hrrNoDnsServer;
            return m_dwLastResult;
        }
        SQueryRound round;
        round.bActive = true;
        round.kind = bDns ? ENameAnswerKind::kDns : ENameAnswerKind::kNetBios;
        round.expected.wIdentifier = NewQueryIdentifier();
        round.expected.wireName = bDns ? DnsWireName(name) : NetBiosWireName(name);
        for (const std::string& target : targets) {
            uint32_t address = 0;
            if (bDns && platform::ParseDottedQuad(target.c_str(), &address)) round.servers.push_back(address);
        }
        queryLength = bDns ? BuildDnsQuery(name, round.expected.wIdentifier, m_queryBuffer)
                           : BuildNetBiosQuery(name, round.expected.wIdentifier, m_queryBuffer);
        query = m_queryBuffer;
        dropped = AbandonRoundLocked();  // a round started meanwhile by another thread gives way
        m_round = std::move(round);
        m_pHandler = pHandler;
        generation = ++m_generation;
        m_dwLastResult = hrrQuerySent;  // until the sends tell otherwise; answers are taken from now on
        listener = m_pListener;
    }

    // The listener, made on the first query and kept until an answer or Disconnect.
    if (!listener) {
        uint32_t port = 0;
        listener = pProvider->CreateDatagramsListener(interfaceName.c_str(), localAddress.c_str(), &port,
                                                      false, &Router());
        bool bStale = false;
        {
            CStickyPtr<IAddressResolutionHandler> dropped;
            CMutualExclusionLock lock(m_mutex);
            if (!listener) {
                if (m_generation == generation) {
                    dropped = AbandonRoundLocked();
                    m_dwLastResult = hrrNoListener;
                }
                return hrrNoListener;
            }
            if (m_generation != generation) {
                bStale = true;  // disconnected or superseded meanwhile: this listener is not wanted
            } else if (m_pListener) {
                bStale = true;  // another thread made one first: use that one
            } else {
                m_pListener = listener;
                Router().Add(listener.Get(), this);
            }
        }
        if (bStale) {
            listener->Disconnect();
            CMutualExclusionLock lock(m_mutex);
            if (m_generation != generation || !m_pListener) return m_dwLastResult;
            listener = m_pListener;
        }
    }

    uint32_t result = hrrQuerySent;
    const uint16_t wPort = bDns ? kDnsPort : kNetBiosNamePort;
    bool bDebug = false;
    {
        CMutualExclusionLock lock(m_mutex);
        bDebug = m_bDebug;
    }
    for (const std::string& target : targets) {
        result = SendQuery(listener.Get(), target, wPort, query, queryLength);
        if (!bDebug) continue;
        if (bDns) {
            Print("Low Level DNS Lookup (std) Result=%d\r\n", static_cast<int>(result));
        } else if (target == kGeneralBroadcast) {
            Print("Low Level SMB Lookup General Broadcast Result=%d\r\n", static_cast<int>(result));
        } else {
            Print("Low Level SMB Lookup Broadcast-Address=%s Result=%d\r\n", target.c_str(),
                  static_cast<int>(result));
        }
    }

    CMutualExclusionLock lock(m_mutex);
    if (m_generation != generation) return result;
    // An answer may have come in while the later queries were being sent: it stands, and the handler
    // has been told of it, so the caller is told "under way" rather than twice.
    if (m_dwLastResult == hrrResolved) return hrrQuerySent;
    // An answer that did not resolve the name keeps its code too (the round goes on).
    if (m_dwLastResult == hrrQuerySent) m_dwLastResult = result;
    return m_dwLastResult;
}

std::vector<std::string> CHostAddressResolution::GetBroadcastAddresses(
    INetworkConnectionsProvider* pProvider) {
    TRACE_FRAME("HAR::GBA");
    int32_t iIndex = 0;
    TRACE_VARIABLE("iIndex", &iIndex, tvtInt32);
    std::u16string interfaceName;
    std::string localAddress;
    {
        CMutualExclusionLock lock(m_mutex);
        interfaceName = m_wszInterfaceName;
        localAddress = m_szLocalAddress;
    }
    std::vector<std::string> addresses;
    INetworkInterfaces* pInterfaces = pProvider->GetNetworkInterfaces();
    if (pInterfaces == nullptr) return addresses;
    const int32_t count = pInterfaces->GetCount();
    for (iIndex = 0; iIndex < count; ++iIndex) {
        // Copied at once: entries point into the list, which another thread may refresh.
        const SNetworkInterfaceEntry* pEntry = pInterfaces->GetEntry(iIndex);
        if (pEntry == nullptr) continue;
        if (!interfaceName.empty() && interfaceName != pEntry->m_wszName) continue;
        if (!localAddress.empty() && localAddress != pEntry->m_szAddress) continue;
        if (pEntry->m_szBroadcastAddress[0] == '\0') continue;
        addresses.emplace_back(pEntry->m_szBroadcastAddress);
    }
    return addresses;
}

uint32_t CHostAddressResolution::SendQuery(IPacketsReceiver* pListener, const std::string& target,
                                           uint16_t wPort, const NameQueryBuffer& query, size_t length) {
    TRACE_FRAME("HAR::ResLL4");
    uint32_t address = 0;
    if (wPort != kNetBiosNamePort && !platform::ParseDottedQuad(target.c_str(), &address))
        return hrrServerNotAddress;
    CStickyPtr<IPacketsSender> sender = pListener->CreateSender();
    if (!sender) return hrrNoSender;
    sender->SetTarget(target.c_str(), false, wPort == kNetBiosNamePort, wPort);
    const int32_t sent = sender->Send(query.data(), static_cast<int32_t>(length), nullptr, 0);
    return sent < static_cast<int32_t>(length) ? hrrNotSentWhole : hrrQuerySent;
}

int32_t CHostAddressResolution::ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*,
                                              const char* szSenderAddress, uint32_t dwSenderPort,
                                              const void* pData, int32_t iLength,
                                              IReturnablePacket* pPacket) {
    TRACE_FRAME("HAR::PP");
    struct SReturnPacket {
        IReturnablePacket* pPacket;
        ~SReturnPacket() {
            if (pPacket != nullptr) pPacket->ReturnToPool();
        }
    } returnPacket{pPacket};

    CStickyPtr<IPacketsReceiver> listener;
    CStickyPtr<IAddressResolutionHandler> handler;
    uint64_t generation = 0;
    uint32_t address = 0;
    std::string addressText;
    bool bDebug = false;
    {
        CMutualExclusionLock lock(m_mutex);
        if (!m_round.bActive || m_dwLastResult == hrrResolved || pData == nullptr || iLength < 0) return 0;
        // Only the queried servers answer a DNS query, from port 53; a NetBIOS query is broadcast, so any
        // host on the link may answer it, from port 137.
        const bool bNetBios = m_round.kind == ENameAnswerKind::kNetBios;
        if (dwSenderPort != (bNetBios ? kNetBiosNamePort : kDnsPort)) return 0;
        uint32_t sender = 0;
        if (szSenderAddress == nullptr || !platform::ParseDottedQuad(szSenderAddress, &sender)) return 0;
        if (!bNetBios) {
            bool bQueried = false;
            for (uint32_t server : m_round.servers) bQueried = bQueried || server == sender;
            if (!bQueried) return 0;
        }
        bDebug = m_bDebug;
        m_dwLastResult = hrrParsing;
        SNameAnswer answer;
        const uint32_t result =
            ParseNameAnswer(static_cast<const uint8_t*>(pData), static_cast<size_t>(iLength), m_round.kind,
                            &m_round.expected, szSenderAddress, bDebug, &answer);
        m_dwLastResult = result;
        if (result != hrrResolved) return 0;  // the round goes on: the right answer may still come
        m_dwResolvedAddress = answer.dwAddress;
        m_szAnswerAddress = platform::FormatIpv4Address(answer.dwAddress);
        m_round.bActive = false;
        address = answer.dwAddress;
        addressText = m_szAnswerAddress;
        handler = std::move(m_pHandler);
        listener = std::move(m_pListener);
        generation = m_generation;
    }
    if (bDebug) Print("Answer IP=%s\r\n", addressText.c_str());
    // Later answers are not received.
    CloseListener(listener);

    if (!handler) return 0;
    CMutualExclusionLock delivery(m_deliveryMutex);
    {
        // Disconnected, or a new name asked for, since the answer was taken: nobody waits for it now.
        CMutualExclusionLock lock(m_mutex);
        if (m_generation != generation) return 0;
    }
    handler->HandleAddressResolution(addressText.c_str(), address);
    return 0;
}

IReturnablePacket* CHostAddressResolution::AllocatePacketBuffer(void**, int32_t*) {
    return nullptr;
}

CStickyPtr<IAddressResolutionHandler> CHostAddressResolution::AbandonRoundLocked() {
    if (m_round.bActive) ++m_generation;
    m_round.bActive = false;
    return std::move(m_pHandler);
}

void CHostAddressResolution::Disconnect() {
    TRACE_FRAME("HAR::Disc");
    CStickyPtr<IPacketsReceiver> listener;
    CStickyPtr<IAddressResolutionHandler> dropped;
    {
        CMutualExclusionLock lock(m_mutex);
        ++m_generation;
        m_round.bActive = false;
        dropped = std::move(m_pHandler);
        listener = std::move(m_pListener);
        // A name still waiting for its answer is forgotten, so that the next Resolve asks at once.
        if (m_dwLastResult != hrrResolved) m_szCachedName.clear();
    }
    CloseListener(listener);
    // An answer being handed to the handler on another thread is waited for (the same thread passes).
    CMutualExclusionLock delivery(m_deliveryMutex);
}

void CHostAddressResolution::SetConnectionsProvider(INetworkConnectionsProvider* pProvider) {
    CMutualExclusionLock lock(m_mutex);
    m_pProvider = pProvider;
}

void CHostAddressResolution::SetLocalAddress(const char* szAddress) {
    CMutualExclusionLock lock(m_mutex);
    m_szLocalAddress = szAddress != nullptr ? szAddress : "";
}

void CHostAddressResolution::SetLocalInterfaceName(const char16_t* wszName) {
    CMutualExclusionLock lock(m_mutex);
    m_wszInterfaceName = wszName != nullptr ? wszName : u"";
}

void CHostAddressResolution::SetSocketType(int32_t iType) {
    CMutualExclusionLock lock(m_mutex);
    m_iSocketType = iType;
}

int32_t CHostAddressResolution::GetSocketType() {
    CMutualExclusionLock lock(m_mutex);
    return m_iSocketType;
}

void CHostAddressResolution::SetHostsFilePath(const std::string& path) {
    CMutualExclusionLock lock(m_mutex);
    m_hostsFilePath = path;
}

void CHostAddressResolution::SetDebug(bool bDebug) {
    CMutualExclusionLock lock(m_mutex);
    m_bDebug = bDebug;
}

std::string CHostAddressResolution::GetAnswerAddress() {
    CMutualExclusionLock lock(m_mutex);
    return m_szAnswerAddress;
}

uint32_t CHostAddressResolution::GetLastResult() {
    CMutualExclusionLock lock(m_mutex);
    return m_dwLastResult;
}

int64_t CHostAddressResolution::GetQueryElapsedMicroseconds() {
    CMutualExclusionLock lock(m_mutex);
    return m_cacheStopwatch.GetElapsedMicroseconds();
}

uint16_t CHostAddressResolution::GetQueryIdentifier() {
    CMutualExclusionLock lock(m_mutex);
    return m_round.expected.wIdentifier;
}

CHostAddressResolutionFactory::CHostAddressResolutionFactory(std::string hostsFilePath)
    : m_hostsFilePath(std::move(hostsFilePath)) {}

CStickyPtr<IHostAddressResolver> CHostAddressResolutionFactory::CreateResolver(
    int32_t iSocketType, INetworkConnectionsProvider* pProvider, const char* szLocalAddress,
    const char16_t* wszInterfaceName) {
    CStickyPtr<CHostAddressResolution> resolution = MakeSticky<CHostAddressResolution>(m_hostsFilePath);
    resolution->SetSocketType(iSocketType);
    resolution->SetConnectionsProvider(pProvider);
    resolution->SetLocalAddress(szLocalAddress);
    resolution->SetLocalInterfaceName(wszInterfaceName);
    return CStickyPtr<IHostAddressResolver>(
        MakeSticky<CHostAddressResolutionHandle>(std::move(resolution)).Get());
}

IHostAddressResolverFactory* GetHostAddressResolutionFactory() {
    static CHostAddressResolutionFactory factory;
    return &factory;
}

void InstallHostAddressResolution() {
    SetHostResolverFactory(GetHostAddressResolutionFactory());
}
