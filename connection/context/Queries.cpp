// Questions the manager asks a conversation: whether a datagram, an upload's progress query or a push
// identity is this conversation's, whether it may carry file data, and what its user may do.
#include <cstdlib>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/URLParametersMap.h"

bool CMessagingConnectionContext::MatchesEndpoint(INetworkConnectionsProvider* pProvider,
                                                  const char16_t* wszInterface, const char* szLocalAddress,
                                                  const char* szRemoteAddress, uint32_t dwRemotePort,
                                                  uint32_t dwRemoteId) {
    TRACE_FRAME("MCC::ME");
    if (!m_bActive || szRemoteAddress == nullptr || *szRemoteAddress == '\0') return false;
    if (pProvider != nullptr && pProvider != m_pNetworkProvider) return false;
    {
        // The conversation's own thread rewrites these texts under this lock; the lookup runs on others.
        CMutualExclusionLock lock(m_mutexAddressResolution);
        // An interface is compared only when both sides know one: a conversation that has none yet takes
        // the interface of its first datagram (AcceptDatagramIfMatches).
        if (wszInterface != nullptr && *wszInterface != u'\0' && !m_wstrInterfaceName.empty() &&
            m_wstrInterfaceName != wszInterface)
            return false;
        if (szLocalAddress != nullptr && *szLocalAddress != '\0' && m_strLocalAddress != szLocalAddress)
            return false;
        const std::string remote = szRemoteAddress;
        if (remote != m_strResolvedRemoteAddress && remote != m_strRemoteAddress &&
            remote != GetDatagramAddress() && remote != GetResolvedDatagramAddress())
            return false;
    }
    if (dwRemoteId != 0 && dwRemoteId == m_dwPeerPort) return true;
    return dwRemotePort != 0 && (dwRemotePort == m_dwPeerPort || dwRemotePort == m_dwRemotePort);
}

bool CMessagingConnectionContext::AcceptDatagramIfMatches(INetworkConnectionsProvider* pProvider,
                                                          const char16_t* wszInterface,
                                                          const char* szLocalAddress,
                                                          const char* szRemoteAddress, uint32_t dwRemotePort,
                                                          int32_t iLength) {
    TRACE_FRAME("MCC::ADIM");
    if (!MatchesEndpoint(pProvider, wszInterface, szLocalAddress, szRemoteAddress, dwRemotePort, 0))
        return false;
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        if (m_wstrInterfaceName.empty() && wszInterface != nullptr) m_wstrInterfaceName = wszInterface;
    }
    ++m_iDatagramCount;
    {
        CMutualExclusionLock lock(m_mutexSend);  // the traffic counters' lock
        m_tcReceive.Add((iLength > 0 ? iLength : 0) + kDatagramCountOverhead);
    }
    // The periodic pass changes the near-disconnection state under the conversation lock; the lookup
    // runs without it (and must not wait for it: its caller may hold the set's lock), so the state is
    // left only when the lock is free now; otherwise the next datagram leaves it.
    if (Lock(0)) {
        if (GetMessagesInFlight() == 0) LeaveNearDisconnectionUDP();
        Unlock();
    }
    return true;
}

bool CMessagingConnectionContext::MatchesRequestContextID(uint32_t dwContextId, int32_t* piPercentage) {
    TRACE_FRAME("MCC::MRCID");
    const SHTTPRequestFields* pRequest = m_pHTTPRequest.get();
    if (pRequest == nullptr || pRequest->ehttpoCurrentObject != SHTTPRequestFields::hoBody ||
        pRequest->iContentLength < 1)
        return false;
    if (dwContextId != m_dwContextId) {
        const size_t query = pRequest->strURL.find('?');
        if (query == std::string::npos) return false;
        CURLParametersMap parameters;
        parameters.FromBuffer(pRequest->strURL.c_str() + query + 1, pRequest->strURL.size() - query - 1);
        std::string value;
        if (!parameters.GetString("context_id", value) || value.empty()) return false;
        char* pEnd = nullptr;
        const unsigned long long ullId = std::strtoull(value.c_str(), &pEnd, 10);
        if (*pEnd != '\0' || value[0] == '-' || ullId != dwContextId) return false;
    }
    // 64-bit product: a body above 21 MB must not overflow the percentage.
    if (piPercentage != nullptr)
        *piPercentage = static_cast<int32_t>(static_cast<int64_t>(pRequest->iBodyBytesRead) * 100 /
                                             pRequest->iContentLength);
    return true;
}

bool CMessagingConnectionContext::IsFCMConnectionFor(const std::string& strApplication,
                                                     const std::string& strSender) const {
    const SPushFields* pPush = m_push.Peek();
    return m_cfConnectionFormat == cfFCM && pPush != nullptr && pPush->m_strFCMApplication == strApplication &&
           pPush->m_strFCMSender == strSender;
}

bool CMessagingConnectionContext::CanSendFileData() {
    return m_bFileTransferEnabled && IsAvailableForFileData();
}

bool CMessagingConnectionContext::CanUserAccessDevice(uint32_t dwDeviceId, int32_t iLevel) {
    TRACE_FRAME("MCC::CUAD");
    // The manager decides for every conversation: one this side opened is trusted only when its class
    // says so (a conversation a peer made this side open is not).
    CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
    return manager && manager->IsDeviceAccessAllowed(static_cast<int32_t>(dwDeviceId), this, iLevel);
}

int32_t CMessagingConnectionContext::GetUserDeviceAccessLevel(uint32_t dwDeviceId) {
    CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
    return manager ? manager->GetDeviceAccessLevel(static_cast<int32_t>(dwDeviceId), this) : 0;
}

void CMessagingConnectionContext::SetLocalUDPEndpoint(uint32_t dwPort, const char* szAddress) {
    if (szAddress != nullptr) SetLocalAddressText(szAddress);
    m_dwLocalUDPPort = dwPort;
}

bool CMessagingConnectionContext::IsCurrentRequestNotHead() const {
    return m_pHTTPRequest && m_pHTTPRequest->eRequestKind != SHTTPRequestFields::rkNone &&
           m_pHTTPRequest->eRequestKind != SHTTPRequestFields::rkHead;
}
