// The relay server's TCP and UDP ports, the conversation with a remote relay server, and the
// introduction of two conversations to each other.
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "network/EarthTime.h"
#include "network/NetworkConnectionsProvider.h"
#include "network/NetworkProvidersMap.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/AccessLists.h"
#include "server/manager/ManagerCollections.h"

namespace {

// StartConnectionToServer compares its transport with this value; any other value takes the
// datagram path.
constexpr int32_t kTransportTCP = 1;

}  // namespace

void CMessagingProtocolManagement::LogServerStart(const char16_t* wszText, uint32_t dwPort, bool bResult) {
    // A failed start is logged at the failure level and a good one at the detail level. The level
    // is tested before the message is built, so a disabled level costs no formatting.
    const int32_t iLevel = bResult ? kLogLevelDetail : kLogLevelFailure;
    if (!IsLogLevelEnabled(m_pLogger.Get(), iLevel)) return;
    CXMLLogMessage message(wszText);
    message.AddParameter(u"Port number", dwPort);
    message.AddParameter(u"Result", bResult);
    message.Log(m_pLogger.Get(), iLevel);
}

// Starts the UDP listener first and the TCP server second, and succeeds only when both run. The
// provider, address and port members are written after both starts, so a failure leaves them as
// they were. The previous TCP listener is gone by then if the TCP step was reached.
bool CMessagingProtocolManagement::StartServers(INetworkConnectionsProvider* pProvider,
                                                const char* szLocalAddress, uint32_t dwTCPPort,
                                                uint32_t dwUDPPort) {
    TRACE_FRAME("MPM::StSrv");
    if (pProvider == nullptr || IsReleased() || !m_pNetworkProvidersMap) return false;
    const char* szAddress = szLocalAddress != nullptr ? szLocalAddress : "";
    uint32_t dwUDP = dwUDPPort;
    if (!StartDatagramListener(pProvider, 0, szAddress, &dwUDP)) return false;
    uint32_t dwTCP = dwTCPPort;
    IConnectionsListener* pServer = StartConnectionsServer(pProvider, szAddress, &dwTCP);
    if (pServer == nullptr) {
        // Undoes the UDP start with the same provider, address and port, so that a failed call
        // leaves no listener running without its TCP server.
        m_pNetworkProvidersMap->StopDatagramListener(pProvider, nullptr, szAddress, dwUDP);
        return false;
    }
    m_pNetworkProvidersMap->SetMainServer(pProvider, pServer);
    m_pServerProvider = pProvider;
    {
        // Other methods copy this string under the same mutex; writing it unlocked could hand them
        // a half-changed value.
        CMutualExclusionLock lock(m_mutexGeneral);
        m_strServersAddress = szAddress;
    }
    m_dwUDPPort = dwUDP;
    m_dwTCPPort = dwTCP;
    // The time client learns the local addresses through the providers map, so that it queries the
    // time servers from every interface.
    if (m_bNetworkTimeEnabled && m_pEarthTime) {
        m_pNetworkProvidersMap->AddAddressChangesListener(pProvider, m_pEarthTime.Get());
    }
    return true;
}

// The TCP half of StartServers: m_dwUDPPort keeps its value and the time client is not registered
// for address changes.
bool CMessagingProtocolManagement::StartServersWithoutDatagrams(INetworkConnectionsProvider* pProvider,
                                                                const char* szLocalAddress, uint32_t dwTCPPort) {
    TRACE_FRAME("MPM::SSWD");
    if (pProvider == nullptr || IsReleased() || !m_pNetworkProvidersMap) return false;
    const char* szAddress = szLocalAddress != nullptr ? szLocalAddress : "";
    uint32_t dwTCP = dwTCPPort;
    IConnectionsListener* pServer = StartConnectionsServer(pProvider, szAddress, &dwTCP);
    if (pServer == nullptr) return false;
    m_pNetworkProvidersMap->SetMainServer(pProvider, pServer);
    m_pServerProvider = pProvider;
    {
        CMutualExclusionLock lock(m_mutexGeneral);
        m_strServersAddress = szAddress;
    }
    m_dwTCPPort = dwTCP;
    return true;
}

std::string CMessagingProtocolManagement::GetServersAddress() {
    CMutualExclusionLock lock(m_mutexGeneral);
    return m_strServersAddress;
}

// Asks the providers map for a listener port, where 0 means none. A server bound to one address
// asks for that address only. With an empty address it asks for each local address in turn, or for
// the empty address when the provider has none. With two local addresses giving ports 0 and 5000,
// the second one makes the answer true.
bool CMessagingProtocolManagement::IsServingDatagrams() {
    INetworkConnectionsProvider* pProvider = m_pServerProvider;
    if (pProvider == nullptr || !m_pNetworkProvidersMap) return false;
    std::string strAddress;
    {
        // Copied so that the mutex is not held during the calls to the providers map and the
        // provider below.
        CMutualExclusionLock lock(m_mutexGeneral);
        strAddress = m_strServersAddress;
    }
    if (!strAddress.empty())
        return m_pNetworkProvidersMap->GetDatagramListenerPortForAddress(pProvider, nullptr, strAddress.c_str()) != 0;
    const int32_t iCount = pProvider->GetLocalIPAddressesCount();
    if (iCount == 0) return m_pNetworkProvidersMap->GetDatagramListenerPortForAddress(pProvider, nullptr, "") != 0;
    for (int32_t i = 0; i < iCount; ++i) {
        char szAddress[64] = {};
        if (!pProvider->GetLocalIPAddress(i, szAddress, sizeof(szAddress))) continue;
        if (m_pNetworkProvidersMap->GetDatagramListenerPortForAddress(pProvider, nullptr, szAddress) != 0)
            return true;
    }
    return false;
}

// The short text is the key: a second notice with the same text is dropped, even if its detail
// differs, and the first detail stays. An empty detail is replaced by the short text, so the
// detailed list has no blank line for it.
void CMessagingProtocolManagement::AddStatusNotice(const std::u16string& wstrNotice,
                                                   const std::u16string& wstrDetail) {
    CMutualExclusionLock lock(m_mutexGeneral);
    for (const auto& known : m_statusNotices)
        if (known.first == wstrNotice) return;
    m_statusNotices.emplace_back(wstrNotice, wstrDetail.empty() ? wstrNotice : wstrDetail);
}

std::vector<std::u16string> CMessagingProtocolManagement::GetStatusNotices(
    CMessagingConnectionContext* pContext) {
    // The page needs no login: the details (paths of this machine) are for an administrator or a
    // trusted local browser only, as the diagnostics pages are.
    const bool bDetails = GetDeviceAccessLevel(0, pContext) >= kAccessAdministrative;
    // Taken only after the access level is known, so the access check runs without this mutex
    // held.
    CMutualExclusionLock lock(m_mutexGeneral);
    std::vector<std::u16string> lines;
    lines.reserve(m_statusNotices.size());
    for (const auto& notice : m_statusNotices) lines.push_back(bDetails ? notice.second : notice.first);
    return lines;
}

// Replaces the TCP listener. The old one is taken out of the member under the lock but
// disconnected outside it, and before the new one is created, since both may want the same port.
// If creation fails the member stays null and so is the result.
IConnectionsListener* CMessagingProtocolManagement::StartConnectionsServer(
    INetworkConnectionsProvider* pProvider, const char* szLocalAddress, uint32_t* pdwTCPPort) {
    TRACE_FRAME("MPM::StCS");
    CStickyPtr<IConnectionsListener> old;
    {
        CMutualExclusionLock lock(m_mutexGeneral);
        old = m_pConnectionsServer;
        m_pConnectionsServer = nullptr;
    }
    if (old) old->Disconnect();
    // The provider receives a pointer to the port and may change it; the failure log still has to
    // name the port that was asked for.
    const uint32_t dwAsked = *pdwTCPPort;
    CStickyPtr<IConnectionsListener> server =
        pProvider->CreateConnectionsServer(szLocalAddress, pdwTCPPort, this);
    {
        CMutualExclusionLock lock(m_mutexGeneral);
        m_pConnectionsServer = server;
    }
    LogServerStart(u"Start TCP Server", server ? *pdwTCPPort : dwAsked, static_cast<bool>(server));
    // The pointer stays good only while m_pConnectionsServer refers to this listener; the next
    // call of this method replaces it.
    return server.Get();  // the manager holds it
}

bool CMessagingProtocolManagement::StartDatagramListener(INetworkConnectionsProvider* pProvider,
                                                         uint32_t dwFlags, const char* szLocalAddress,
                                                         uint32_t* pdwUDPPort) {
    TRACE_FRAME("MPM::StDL");
    (void)dwFlags;
    const uint32_t dwAsked = *pdwUDPPort;
    const bool bResult =
        m_pNetworkProvidersMap->StartDatagramListener(pProvider, nullptr, szLocalAddress, *pdwUDPPort, this);
    LogServerStart(u"Start UDP Listener", bResult ? *pdwUDPPort : dwAsked, bResult);
    return bResult;
}

// Connects in one of two ways. With a providers map and at least one local address, an automatic
// connection does the work and the result is null even though it was started, so a caller cannot
// read null as failure and follows the outcome through pStateListener. Otherwise one direct TCP or
// datagram connection is made and its context returned.
CMessagingConnectionContext* CMessagingProtocolManagement::StartConnectionToServer(
    INetworkConnectionsProvider* pProvider, const char* szServerAddress, uint32_t dwTCPPort,
    uint32_t dwUDPPort, IConnectionProbe* pStateListener, bool bStartConversation, int32_t iTransport,
    const CMonitorIdentification* pIdentification) {
    TRACE_FRAME("MPM::SCTS");
    if (IsReleased() || pProvider == nullptr || szServerAddress == nullptr || !m_pConnectionContextsSet) {
        return nullptr;
    }

    if (m_pNetworkProvidersMap && pProvider->GetLocalIPAddressesCount() != 0) {
        CStickyPtr<CAutomaticConnection> automatic = MakeSticky<CAutomaticConnection>(
            m_pConnectionContextsSet.get(), pProvider, szServerAddress, dwTCPPort, dwUDPPort, iTransport,
            m_iConnectionProtocolSetting, m_iAutomaticConnectionSetting != 0, bStartConversation);
        // The observer and identification are set before the connection is registered and shown
        // the local addresses, so they are in place for whatever those steps set off.
        automatic->SetConnectionObserver(pStateListener);
        automatic->SetMonitorIdentification(pIdentification);
        SetupAutomaticConnection(automatic.Get(), pProvider);
        m_pNetworkProvidersMap->CallUponLocalAddresses(pProvider, automatic.Get());
        automatic->TellIfNoAddressMayReach();
        return nullptr;
    }

    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Connecting to server");
        message.AddParameter(u"Address", UTF8ToWide(std::string(szServerAddress)));
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    // The datagram path uses the UDP port only; dwTCPPort plays no part in it.
    if (iTransport != kTransportTCP) {
        return StartDatagramConnectionToServer(pProvider, szServerAddress, dwUDPPort, pStateListener,
                                               bStartConversation, iTransport, pIdentification);
    }
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>(true);
    CStickyPtr<IInternetConnection> connection = pProvider->CreateReliableConnection();
    if (!connection) return nullptr;
    context->SetTransport(kTransportTCP);
    if (!context->StartTCPClientConnection(this, connection.Get(), false, szServerAddress, "", dwTCPPort,
                                           false, m_pLogger.Get(), pProvider, m_iConnectionProtocolSetting,
                                           bStartConversation)) {
        // The context is not yet in the connections set, so nobody else would release what it
        // holds.
        context->ReleaseResources();
        return nullptr;
    }
    context->SetClientFlag(true);
    context->SetNewContextFlag(true);
    context->SetConnectionStateListener(pStateListener);
    context->SetMonitorIdentification(pIdentification);
    context->SetTimeouts(m_iConnectionTimeoutBase, false);
    // Inserted after the flags, listener, identification and timeouts are set, so whoever finds
    // the context in the set sees it configured. It must also come before the attempt starts, as
    // the set keeps the context alive after return.
    InsertConnectionContext(context.Get());
    {
        CMutualExclusionLock creation(m_mutexContextCreation);
        RememberConnection(connection.Get());
    }
    context->OnSchedulerPeriod();  // starts the connection attempt
    return context.Get();          // the connections set holds it
}

// Makes pConnection the manager's single automatic connection. The provider is stored beside it
// because the address listener must later be removed from the same provider it was added to.
void CMessagingProtocolManagement::SetupAutomaticConnection(CAutomaticConnection* pConnection,
                                                            INetworkConnectionsProvider* pProvider) {
    TRACE_FRAME("MPM::SAC");
    if (pConnection == nullptr || !m_pNetworkProvidersMap) return;
    // Must come before the new pointer is stored: afterwards it would drop the new connection and
    // leave the old one registered.
    DropConnectionToServer();
    pConnection->SetProtocolManagement(this);
    pConnection->SetLogger(m_pLogger.Get());
    {
        CMutualExclusionLock lock(m_mutexGeneral);
        m_pAutomaticConnection = pConnection;
        m_pAutomaticProvider = pProvider;
    }
    m_pNetworkProvidersMap->AddAddressChangesListener(pProvider, pConnection);
}

CAutomaticConnection* CMessagingProtocolManagement::GetAutomaticConnection(
    CStickyPtr<CAutomaticConnection>& holder) {
    // The holder takes its reference under the lock, so the returned pointer stays valid for the
    // holder's lifetime even if DropConnectionToServer runs meanwhile. It is null when there is no
    // automatic connection.
    CMutualExclusionLock lock(m_mutexGeneral);
    holder = m_pAutomaticConnection;
    return holder.Get();
}

void CMessagingProtocolManagement::DropConnectionToServer() {
    TRACE_FRAME("MPM::DCTS");
    CStickyPtr<CAutomaticConnection> automatic;
    INetworkConnectionsProvider* pProvider = nullptr;
    {
        // Both members are taken and cleared in one locked step, so of two simultaneous calls only
        // one gets the connection and the other returns early. The local reference keeps it alive
        // for the calls below.
        CMutualExclusionLock lock(m_mutexGeneral);
        automatic = m_pAutomaticConnection;
        m_pAutomaticConnection = nullptr;
        pProvider = m_pAutomaticProvider;
        m_pAutomaticProvider = nullptr;
    }
    if (!automatic) return;
    if (m_pNetworkProvidersMap)
        m_pNetworkProvidersMap->RemoveAddressChangesListener(pProvider, automatic.Get());
    // Comes after the removal, so the connection is no longer registered for address changes when
    // it is told to disconnect, and runs outside the mutex.
    automatic->Disconnect();
}

// Passes on the contexts set's own result, or 0 when there is no set. The automatic connection is
// left to DropConnectionToServer.
int32_t CMessagingProtocolManagement::DisconnectRemoteClients() {
    TRACE_FRAME("MPM::DRC");
    if (!m_pConnectionContextsSet) return 0;
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Disconnecting all clients");
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    return m_pConnectionContextsSet->DisconnectServerSideContexts(true);
}
