/*
 * Carries out listening, sending and shutdown for one connections provider, choosing between
 * datagram listeners tied to local addresses and a single default listener. Listening requests
 * that name an address look for its entry in m_addresses first. StartDefaultListener is reached
 * only outside automatic mode, so in automatic mode m_pDefaultReceiver stays null and the
 * fallbacks to it find nothing. Pointers are swapped out under m_mutex and disconnected after it
 * is released, so closing a socket doesn't block other callers. TestNetworkChanges keeps the
 * addresses current, and DisconnectEntities takes everything down.
 */
#include "network/NetworkRelatedEntities.h"

#include <utility>

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/NetworkConnectionsProvider.h"
#include "network/NetworkInterfaces.h"

namespace {

// Null and empty text both count as "not given", so callers may pass either to mean no address.
bool HasText(const char* text) { return text != nullptr && *text != 0; }
bool HasText(const char16_t* text) { return text != nullptr && *text != 0; }

}  // namespace

// The interface list is fetched once and kept for the entity's lifetime. A null provider or a null
// list makes IsAutomatic false whatever bAutomatic says, so the mode never changes after
// construction.
CNetworkRelatedEntities::CNetworkRelatedEntities(INetworkConnectionsProvider* pProvider, bool bAutomatic,
                                                 IConnectionContextsSet* pContextsSet, IXMLLogger* pLogger)
    : m_pProvider(pProvider),
      m_pInterfaces(pProvider != nullptr ? pProvider->GetNetworkInterfaces() : nullptr),
      m_pLogger(pLogger),
      m_bAutomatic(bAutomatic) {
    m_addresses.SetProvider(pProvider);
    m_addresses.SetNetworkInterfaces(m_pInterfaces);
    m_addresses.SetConnectionContextsSet(pContextsSet);
    m_addresses.SetLogger(pLogger);
}

// Also runs after an explicit DisconnectEntities; the main server and default listener have then
// been swapped to null and are not disconnected twice.
CNetworkRelatedEntities::~CNetworkRelatedEntities() { DisconnectEntities(); }

// Returns a counted copy so that messages are written without the lock, and the logger outlives a
// SetLogger call made meanwhile.
CStickyPtr<IXMLLogger> CNetworkRelatedEntities::GetLogger() {
    CMutualExclusionLock lock(m_mutex);
    return m_pLogger;
}

void CNetworkRelatedEntities::SetLogger(IXMLLogger* pLogger) {
    CStickyPtr<IXMLLogger> previous;
    {
        CMutualExclusionLock lock(m_mutex);
        previous = std::exchange(m_pLogger, CStickyPtr<IXMLLogger>(pLogger));
    }
    m_addresses.SetLogger(pLogger);
}

void CNetworkRelatedEntities::LogMissing(const char16_t* text, const char16_t* wszInterfaceName,
                                         const char* szAddress) {
    const CStickyPtr<IXMLLogger> logger = GetLogger();
    if (!IsLogLevelEnabled(logger.Get(), kLogLevelNormal)) return;
    CXMLLogMessage message(text);
    message.AddParameter(u"Interface", HasText(wszInterfaceName) ? wszInterfaceName : u"Null");
    message.AddParameter(u"Address", HasText(szAddress) ? szAddress : "Null");
    message.Log(logger.Get(), kLogLevelNormal);
}

bool CNetworkRelatedEntities::StartDatagramListener(const char16_t* wszInterfaceName, const char* szListenAddress,
                                                    uint32_t& dwPort, IPacketParser* pParser) {
    TRACE_FRAME("NRE::SDL");
    const char16_t* wszIFaceName = wszInterfaceName;
    const char* szAddressTrace = szListenAddress;
    TRACE_VARIABLE("wszIFaceName", &wszIFaceName, tvtWString);
    TRACE_VARIABLE("szListenAddress", &szAddressTrace, tvtString);

    if (!HasText(szListenAddress)) {
        if (IsAutomatic()) {
            // Runs before SetAutomaticListening because it may fill in dwPort. If the caller asks
            // for port 0 and the first listener binds 50000, automatic listening is then set up
            // with 50000 rather than 0.
            m_addresses.StartDatagramListeners(dwPort, pParser);
            m_addresses.SetAutomaticListening(dwPort, pParser);
            return true;
        }
        return StartDefaultListener(wszInterfaceName, szListenAddress, dwPort, pParser);
    }
    const CStickyPtr<SNetworkAddressEntry> entry = m_addresses.FindByAddress(szListenAddress, wszInterfaceName);
    if (entry) return entry->StartDatagramListener(dwPort, pParser);
    // In automatic mode an unknown address is an error rather than a reason to open a default
    // listener; outside it the provider is asked to bind the address as given.
    if (IsAutomatic()) {
        LogMissing(u"Missing listen address", wszInterfaceName, szListenAddress);
        return false;
    }
    return StartDefaultListener(wszInterfaceName, szListenAddress, dwPort, pParser);
}

bool CNetworkRelatedEntities::StartDefaultListener(const char16_t* wszInterfaceName, const char* szListenAddress,
                                                   uint32_t& dwPort, IPacketParser* pParser) {
    CStickyPtr<IPacketsReceiver> previous;
    {
        CMutualExclusionLock lock(m_mutex);
        previous = std::exchange(m_pDefaultReceiver, CStickyPtr<IPacketsReceiver>());
        m_dwDefaultPort = dwPort;
    }
    // The old listener is disconnected and its reference dropped before the new one is created, so
    // that a restart on the same port doesn't collide with it. The price is that a failed start
    // leaves no default listener at all.
    if (previous) previous->Disconnect();
    previous = nullptr;

    // Saved because the provider receives a pointer to dwPort and may change it, while the failure
    // message should show the port that was asked for.
    const uint32_t dwRequestedPort = dwPort;
    CStickyPtr<IPacketsReceiver> receiver;
    if (m_pProvider != nullptr) {
        receiver = m_pProvider->CreateDatagramsListener(wszInterfaceName, szListenAddress, &dwPort, false, pParser);
    }
    // Reached with a null receiver both when the provider couldn't create one and when there is no
    // provider.
    if (!receiver) {
        const CStickyPtr<IXMLLogger> logger = GetLogger();
        if (IsLogLevelEnabled(logger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Failed to start listening");
            message.AddParameter(u"Interface", HasText(wszInterfaceName) ? wszInterfaceName : u"Null");
            message.AddParameter(u"Address", HasText(szListenAddress) ? szListenAddress : "Null");
            message.AddParameter(u"Port", dwRequestedPort);
            message.Log(logger.Get(), kLogLevelNormal);
        }
        return false;
    }
    {
        CMutualExclusionLock lock(m_mutex);
        // A concurrent start may have installed one meanwhile: the newest wins.
        previous = std::exchange(m_pDefaultReceiver, receiver);
    }
    if (previous) previous->Disconnect();
    return true;
}

// The port matters only together with an address; without one, dwPort is ignored and listeners are
// closed whatever their port.
void CNetworkRelatedEntities::StopDatagramListener(const char16_t* wszInterfaceName, const char* szAddress,
                                                   uint32_t dwPort) {
    TRACE_FRAME("NRE::StoDL");
    if (HasText(szAddress)) {
        const CStickyPtr<SNetworkAddressEntry> entry = m_addresses.FindByAddress(szAddress, wszInterfaceName);
        if (entry) entry->StopDatagramListener(dwPort);
        return;
    }
    if (IsAutomatic()) {
        m_addresses.StopDatagramListeners();
        // Stopping the entries closes the present listeners; this step keeps addresses that appear
        // later from getting one.
        m_addresses.DisableAutomaticListening();
        return;
    }
    CStickyPtr<IPacketsReceiver> receiver;
    {
        CMutualExclusionLock lock(m_mutex);
        receiver = std::exchange(m_pDefaultReceiver, CStickyPtr<IPacketsReceiver>());
        m_dwDefaultPort = 0;
    }
    if (receiver) receiver->Disconnect();
}

bool CNetworkRelatedEntities::FindOrAddPacketsReceiver(const char16_t* wszInterfaceName, const char* szAddress,
                                                       IPacketParser* pParser) {
    TRACE_FRAME("NRE::FOAPR");
    if (HasText(szAddress)) {
        const CStickyPtr<SNetworkAddressEntry> entry = m_addresses.FindByAddress(szAddress, wszInterfaceName);
        // An entry that exists but isn't listening doesn't settle the matter; the check goes on to
        // the default listener and automatic listening.
        if (entry && entry->IsListening()) return true;
    }
    bool bHasDefault = false;
    {
        CMutualExclusionLock lock(m_mutex);
        // Only the presence is noted under the lock, which must be free again before
        // StartDatagramListener, since that may take it and open sockets.
        bHasDefault = static_cast<bool>(m_pDefaultReceiver);
    }
    if (!bHasDefault && !m_addresses.IsAutomaticListening()) {
        uint32_t dwPort = 0;
        // The chosen port stays in this local variable; GetDatagramListenerPortForAddress is the
        // way to learn it. Without an address in automatic mode, this call starts listening on all
        // local addresses and returns true.
        return StartDatagramListener(wszInterfaceName, szAddress, dwPort, pParser);
    }
    return true;
}

uint32_t CNetworkRelatedEntities::GetDatagramListenerPortForAddress(const char16_t* wszInterfaceName,
                                                                    const char* szAddress) {
    TRACE_FRAME("NRE::GDLPFA");
    if (HasText(szAddress)) {
        const CStickyPtr<SNetworkAddressEntry> entry = m_addresses.FindByAddress(szAddress, wszInterfaceName);
        if (entry && entry->IsListening()) return entry->GetPort();
    }
    CStickyPtr<IPacketsReceiver> receiver;
    {
        CMutualExclusionLock lock(m_mutex);
        receiver = m_pDefaultReceiver;
    }
    if (!receiver) return 0;
    const int32_t port = receiver->GetPort();
    // The receiver's port is signed, so zero or a negative value becomes 0 instead of wrapping: -1
    // would otherwise turn into 4294967295.
    return port > 0 ? static_cast<uint32_t>(port) : 0;
}

CStickyPtr<IPacketsSender> CNetworkRelatedEntities::CreateSender(const char16_t* wszInterfaceName,
                                                                const char* szAddress) {
    TRACE_FRAME("NRE::CS");
    // Outside automatic mode the address is not looked up at all, and the sender comes from the
    // default listener.
    if (IsAutomatic() && HasText(szAddress)) {
        const CStickyPtr<SNetworkAddressEntry> entry = m_addresses.FindByAddress(szAddress, wszInterfaceName);
        if (entry) {
            const CStickyPtr<IPacketsReceiver> receiver = entry->GetPacketsReceiver();
            if (receiver) return receiver->CreateSender();
            LogMissing(u"Missing packets receiver to create sender", wszInterfaceName, szAddress);
        } else {
            LogMissing(u"Missing listen address to create sender", wszInterfaceName, szAddress);
        }
    }
    // In automatic mode this fallback finds no default listener, so a failed lookup logs two
    // messages, the specific one above and the general one below, and returns null.
    CStickyPtr<IPacketsReceiver> receiver;
    {
        CMutualExclusionLock lock(m_mutex);
        receiver = m_pDefaultReceiver;
    }
    if (receiver) return receiver->CreateSender();
    const CStickyPtr<IXMLLogger> logger = GetLogger();
    if (IsLogLevelEnabled(logger.Get(), kLogLevelNormal)) {
        CXMLLogMessage(u"Missing default packets receiver").Log(logger.Get(), kLogLevelNormal);
    }
    return {};
}

void CNetworkRelatedEntities::CallUponLocalAddresses(INetworkAddressChangesListener* pListener) {
    m_addresses.CallUponLocalAddresses(pListener);
}

void CNetworkRelatedEntities::SetMainServer(IConnectionsListener* pServer) {
    // Declared before the lock so that the old server is released after unlocking. A caller that
    // wants the old server closed has to call DisconnectMainServer before setting the new one.
    CStickyPtr<IConnectionsListener> previous;
    CMutualExclusionLock lock(m_mutex);
    previous = std::exchange(m_pMainServer, CStickyPtr<IConnectionsListener>(pServer));
    lock.Unlock();
}

void CNetworkRelatedEntities::DisconnectMainServer() {
    TRACE_FRAME("NRE::DMS");
    CStickyPtr<IConnectionsListener> server;
    {
        CMutualExclusionLock lock(m_mutex);
        // Of two threads disconnecting at once, one takes the pointer and the other gets null and
        // returns, so the server is logged and disconnected once.
        server = std::exchange(m_pMainServer, CStickyPtr<IConnectionsListener>());
    }
    if (!server) return;
    const CStickyPtr<IXMLLogger> logger = GetLogger();
    if (IsLogLevelEnabled(logger.Get(), kLogLevelNormal)) {
        CXMLLogMessage(u"Disconnecting main server").Log(logger.Get(), kLogLevelNormal);
    }
    server->Disconnect();
}

void CNetworkRelatedEntities::DisconnectPacketsReceivers() {
    TRACE_FRAME("NRE::DPR");
    CStickyPtr<IPacketsReceiver> receiver;
    {
        CMutualExclusionLock lock(m_mutex);
        receiver = std::exchange(m_pDefaultReceiver, CStickyPtr<IPacketsReceiver>());
        m_dwDefaultPort = 0;
    }
    if (receiver) receiver->Disconnect();
    // Resetting as well as stopping matters: with automatic listening still on, a later Rebuild
    // could open listeners again on new addresses.
    m_addresses.ResetAutomaticListening();
    m_addresses.StopDatagramListeners();
}

// Address-change listeners go last, so they remain registered until the main server and the
// datagram listeners have been closed.
void CNetworkRelatedEntities::DisconnectEntities() {
    TRACE_FRAME("NRE::DE");
    DisconnectMainServer();
    DisconnectPacketsReceivers();
    m_addresses.RemoveAllListeners();
}

bool CNetworkRelatedEntities::TestNetworkChanges() {
    TRACE_FRAME("NRE::TNC");
    // The result reflects the interface list's own report of a change, not a comparison of
    // addresses, so true doesn't prove that an address came or went. With no list there is nothing
    // to ask.
    if (m_pInterfaces == nullptr || !m_pInterfaces->UpdateIfEnabled()) return false;
    // Called for its effect, with the count discarded: the provider has to re-read its addresses
    // before Rebuild, which would otherwise work from the old ones.
    if (m_pProvider != nullptr) m_pProvider->GetLocalIPAddressesCount();
    m_addresses.Rebuild();
    return true;
}
