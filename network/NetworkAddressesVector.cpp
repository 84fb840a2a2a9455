/*
 * Keeps one counted entry per interface and local address in step with a provider's interface
 * list, and tells registered listeners of arrivals and losses. Rebuild drives the cycle: it clears
 * the marks, finds or adds a marked entry for each listed index, then treats whatever stayed
 * unmarked as lost. m_mutex covers only the bookkeeping on entries, marks, logger and automatic
 * listening; sockets, log messages and listeners are reached after it is released, through counted
 * references.
 */
#include "network/NetworkAddressesVector.h"

#include <utility>

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/NetworkConnectionsProvider.h"
#include "network/NetworkInterfaces.h"
#include "network/RelayCoreServices.h"

// The entries are swapped into a local vector so that their references are dropped with m_mutex
// free, since tearing an entry down is socket work.
CNetworkAddressesVector::~CNetworkAddressesVector() {
    NetworkAddressEntries entries;
    {
        CMutualExclusionLock lock(m_mutex);
        entries.swap(m_entries);
    }
    entries.clear();
    m_listeners.ReleaseAll();
}

void CNetworkAddressesVector::SetLogger(IXMLLogger* pLogger) {
    // Receives the old reference and is declared before the lock, so the old logger is released
    // only once m_mutex is free.
    CStickyPtr<IXMLLogger> previous;
    CMutualExclusionLock lock(m_mutex);
    previous = std::exchange(m_pLogger, CStickyPtr<IXMLLogger>(pLogger));
    lock.Unlock();
}

CStickyPtr<IXMLLogger> CNetworkAddressesVector::GetLogger() {
    CMutualExclusionLock lock(m_mutex);
    return m_pLogger;
}

void CNetworkAddressesVector::UnmarkAll() {
    TRACE_FRAME("NAV::UnM");
    CMutualExclusionLock lock(m_mutex);
    for (const auto& entry : m_entries) entry->m_bMark = false;
}

CStickyPtr<SNetworkAddressEntry> CNetworkAddressesVector::FindByAddress(const char* szAddress,
                                                                        const char16_t* wszInterfaceName) {
    TRACE_FRAME("NAV::FBA");
    if (szAddress == nullptr) return {};
    // An empty name counts as no name: the first entry with the address is then taken, whichever
    // interface carries it.
    const bool byName = wszInterfaceName != nullptr && *wszInterfaceName != 0;
    CMutualExclusionLock lock(m_mutex);
    for (const auto& entry : m_entries) {
        if (entry->m_szAddress != szAddress) continue;
        if (byName && entry->m_wszInterfaceName != wszInterfaceName) continue;
        return entry;
    }
    return {};
}

// An entry that is already known is returned at once, without a listener start or an announcement;
// those belong to the call that creates it. With bMark false an existing mark is left as it is,
// but a new entry starts unmarked, so a RemoveUnmarked that follows directly drops it as lost.
CStickyPtr<SNetworkAddressEntry> CNetworkAddressesVector::FindOrAddForInterface(int32_t iIndex, bool bMark) {
    TRACE_FRAME("NAV::FOAFI");
    INetworkInterfaces* interfaces = m_pInterfaces;
    if (interfaces == nullptr) return {};
    // The list's pointers are valid only until its next update: copy at once.
    const char* address = interfaces->GetAddress(iIndex);
    const SNetworkInterfaceEntry* interfaceEntry = interfaces->GetEntry(iIndex);
    if (address == nullptr || interfaceEntry == nullptr) return {};
    std::string szAddress(address);
    std::u16string wszName(interfaceEntry->m_wszName);
    const int32_t iRank = interfaces->GetRank(iIndex);
    const int32_t iType = interfaces->GetType(iIndex);

    CStickyPtr<SNetworkAddressEntry> entry;
    bool bAutomatic = false;
    uint32_t dwPort = 0;
    IPacketParser* pParser = nullptr;
    {
        // Search and push_back share one hold of the lock; releasing it in between would let two
        // threads add the same address and name twice.
        CMutualExclusionLock lock(m_mutex);
        for (const auto& existing : m_entries) {
            if (existing->m_szAddress == szAddress && existing->m_wszInterfaceName == wszName) {
                if (bMark) existing->m_bMark = true;
                return existing;
            }
        }
        entry = MakeSticky<SNetworkAddressEntry>(m_pProvider, m_pLogger.Get(), std::move(szAddress),
                                                 std::move(wszName), iRank, iType);
        entry->m_bMark = bMark;
        m_entries.push_back(entry);
        // Flag, port and parser are copied under one lock, so they belong to the same setting even
        // if another thread changes it before the start below.
        bAutomatic = m_bAutomaticListening;
        dwPort = m_dwAutomaticPort;
        pParser = m_pAutomaticParser;
    }

    if (bAutomatic) {
        // A failed start only changes the log level; the entry stays in the list and is still
        // announced and returned.
        const bool bStarted = entry->StartDatagramListener(dwPort, pParser);
        const int32_t level = bStarted ? kLogLevelNormal : kLogLevelFailure;
        const CStickyPtr<IXMLLogger> logger = GetLogger();
        if (IsLogLevelEnabled(logger.Get(), level)) {
            CXMLLogMessage message(u"Listening to packets (automatically)");
            message.AddParameter(u"Interface", entry->m_wszInterfaceName);
            message.AddParameter(u"Address", entry->m_szAddress);
            message.AddParameter(u"Port", dwPort);
            message.AddParameter(u"Started", bStarted);
            message.Log(logger.Get(), level);
        }
    }

    for (const auto& listener : m_listeners.ToVector()) {
        // Type comes before rank here, the reverse of the entry's construction above; both are
        // int32_t, so swapping them would compile silently.
        listener->HandleNewNetworkAddress(m_pProvider, entry->m_wszInterfaceName.c_str(), entry->m_iType,
                                          entry->m_iRank, entry->m_szAddress.c_str());
    }
    return entry;
}

// With entries A and B and a list of B and C, A stays unmarked, B is marked again and C is added
// marked, so RemoveUnmarked drops A alone. C is therefore announced before A is reported lost. An
// index that vanishes after the count was read yields null and adds nothing.
void CNetworkAddressesVector::Rebuild() {
    TRACE_FRAME("NAV::Reb");
    INetworkInterfaces* interfaces = m_pInterfaces;
    if (interfaces == nullptr) return;
    UnmarkAll();
    const int32_t count = interfaces->GetCount();
    for (int32_t i = 0; i < count; ++i) FindOrAddForInterface(i, true);
    RemoveUnmarked();
}

void CNetworkAddressesVector::RemoveUnmarked() {
    TRACE_FRAME("NAV::RemUnM");
    // Declared outside the locked block so that the dropped entries stay alive for
    // HandleLostLocalAddress, which runs after they have left m_entries.
    NetworkAddressEntries lost;
    {
        CMutualExclusionLock lock(m_mutex);
        NetworkAddressEntries kept;
        kept.reserve(m_entries.size());
        for (auto& entry : m_entries) {
            if (entry->m_bMark) {
                kept.push_back(std::move(entry));
            } else {
                lost.push_back(std::move(entry));
            }
        }
        m_entries.swap(kept);
    }
    for (const auto& entry : lost) HandleLostLocalAddress(entry.Get());
}

// Does not touch m_entries; RemoveUnmarked has taken the entry out beforehand. The caller must
// hold a reference throughout, because szLocalAddress points into the entry's own string.
void CNetworkAddressesVector::HandleLostLocalAddress(SNetworkAddressEntry* pEntry) {
    TRACE_FRAME("NAV::HLAL");
    if (pEntry == nullptr) return;
    const char* szLocalAddress = pEntry->m_szAddress.c_str();
    TRACE_VARIABLE("szLocalAddress", &szLocalAddress, tvtString);
    const CStickyPtr<IXMLLogger> logger = GetLogger();
    if (IsLogLevelEnabled(logger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Lost local address");
        message.AddParameter(u"Address", pEntry->m_szAddress);
        message.Log(logger.Get(), kLogLevelNormal);
    }
    pEntry->DisconnectPacketsReceiver();
    for (const auto& listener : m_listeners.ToVector()) {
        listener->HandleLostNetworkAddresses(m_pProvider, pEntry->m_wszInterfaceName.c_str(), pEntry->m_iType,
                                             pEntry->m_iRank, szLocalAddress);
    }
    if (m_pContextsSet != nullptr) {
        const int32_t disconnected = m_pContextsSet->DisconnectByLocalAddress(m_pProvider, szLocalAddress);
        if (IsLogLevelEnabled(logger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Connection contexts disconnected");
            message.AddParameter(u"Number of contexts", disconnected);
            message.Log(logger.Get(), kLogLevelNormal);
        }
    }
}

int32_t CNetworkAddressesVector::StartDatagramListeners(uint32_t& dwPort, IPacketParser* pParser) {
    TRACE_FRAME("NAV::StaDLs");
    int32_t started = 0;
    // The copy from GetEntries lives for the whole loop, so sockets are opened without the lock.
    // The same dwPort variable goes to each entry in turn, which carries a port chosen for one
    // entry on to the next. A failed start is not counted and does not end the loop.
    for (const auto& entry : GetEntries()) {
        if (entry->StartDatagramListener(dwPort, pParser)) ++started;
    }
    return started;
}

// The entries and the automatic listening setting stay, so an address that appears later can still
// start a listener.
void CNetworkAddressesVector::StopDatagramListeners() {
    TRACE_FRAME("NAV::SDLs");
    for (const auto& entry : GetEntries()) entry->DisconnectPacketsReceiver();
}

// Replays the present addresses without registering the listener; AddListener, in turn, announces
// nothing, so a newcomer needs both calls.
void CNetworkAddressesVector::CallUponLocalAddresses(INetworkAddressChangesListener* pListener) {
    TRACE_FRAME("NAV::CULA");
    if (pListener == nullptr) return;
    for (const auto& entry : GetEntries()) {
        pListener->HandleNewNetworkAddress(m_pProvider, entry->m_wszInterfaceName.c_str(), entry->m_iType,
                                           entry->m_iRank, entry->m_szAddress.c_str());
    }
}

NetworkAddressEntries CNetworkAddressesVector::GetEntries() {
    TRACE_FRAME("NAV::CopyTo");
    CMutualExclusionLock lock(m_mutex);
    return m_entries;
}

bool CNetworkAddressesVector::AddListener(INetworkAddressChangesListener* pListener) {
    return m_listeners.Insert(pListener);
}

bool CNetworkAddressesVector::RemoveListener(INetworkAddressChangesListener* pListener) {
    return m_listeners.Remove(pListener);
}

void CNetworkAddressesVector::RemoveAllListeners() {
    TRACE_FRAME("NAV::RAACO");
    const auto listeners = m_listeners.ToVector();
    {
        TRACE_FRAME("ACV::DisAll");
        for (const auto& listener : listeners) listener->Disconnect();
    }
    m_listeners.ReleaseAll();
}

// Acts only on entries created later by FindOrAddForInterface; those already present need
// StartDatagramListeners.
void CNetworkAddressesVector::SetAutomaticListening(uint32_t dwPort, IPacketParser* pParser) {
    CMutualExclusionLock lock(m_mutex);
    m_dwAutomaticPort = dwPort;
    m_pAutomaticParser = pParser;
    m_bAutomaticListening = true;
}

void CNetworkAddressesVector::DisableAutomaticListening() {
    CMutualExclusionLock lock(m_mutex);
    m_bAutomaticListening = false;
}

void CNetworkAddressesVector::ResetAutomaticListening() {
    CMutualExclusionLock lock(m_mutex);
    m_bAutomaticListening = false;
    m_dwAutomaticPort = 0;
    m_pAutomaticParser = nullptr;
}

bool CNetworkAddressesVector::IsAutomaticListening() {
    CMutualExclusionLock lock(m_mutex);
    return m_bAutomaticListening;
}
