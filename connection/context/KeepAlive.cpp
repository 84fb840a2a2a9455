// The periodic pass of a conversation: idle counts, near disconnection and timeouts, reconnection of
// client conversations, release of server conversations that are gone, and the formats' keep-alives.
#include <algorithm>
#include <climits>

#include "connection/MessagingConnectionContext.h"
#include "connection/context/ConversationLock.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/ReliableConnection.h"

namespace {

constexpr int64_t kMicrosecondsPerSecond = 1'000'000;
// A datagram session a peer opened that has sent nothing after its opening datagram and has not
// logged in ends after this many periods (seconds) instead of the full timeout: a genuine peer sends
// its login right after the opening, while a flood of single opening datagrams would otherwise hold
// the places of the sessions awaiting a login for a whole timeout.
constexpr int32_t kSilentPendingSessionPeriods = 10;

void Increment(int32_t& iCount) {
    if (iCount < INT32_MAX) ++iCount;  // a conversation idle for decades must not overflow
}

void Increment(std::atomic<int32_t>& iCount) {
    int32_t iValue = iCount.load();
    while (iValue < INT32_MAX && !iCount.compare_exchange_weak(iValue, iValue + 1)) {
    }
}

}  // namespace

int32_t CMessagingConnectionContext::OnSchedulerPeriod() {
    TRACE_FRAME("MCC::OSP");
    CMessagingConnectionContext* pmccThis = this;
    TRACE_VARIABLE("pmccThis", &pmccThis, tvtPointer);
    const char* szAction = "None";
    TRACE_VARIABLE("szAction", &szAction, tvtString);
    CStickyPtr<ISticky> keep(static_cast<ILink*>(this));
    CConversationLock conversation(this);

    // 1. A conversation marked for release goes on the third period after its last message left.
    if (m_bClosing && GetMessagesInFlight() == 0) {
        if (++m_iClosingCount >= 3) ReleaseResources();
    }
    // 2.
    if (!m_bActive) return prInactive;
    // A conversation asked to end once its output is out ends when the queue is empty or its wait is up.
    if (m_iDrainPeriodsLeft.load() >= 0 &&
        (GetCurrentWriteQueueLength() == 0 || m_iDrainPeriodsLeft.fetch_sub(1) <= 1)) {
        Disconnect();
        return prInactive;
    }
    // 3.
    Increment(m_iPeriodCount);
    Increment(m_iSecondPeriodCount);
    Increment(m_iTCPIdleCount);
    Increment(m_iUDPIdleCount);
    Increment(m_iWriteIdleCount);
    Increment(m_iSendIdleCount);

    // 4. Data that arrived without an event is read here.
    CStickyPtr<IInternetConnection> connection;
    GetConnection(connection);
    // A conversation whose HTTP message was refused, or whose last reply was asked to end it, closes
    // once that reply has left the queue (for managers that do not pass the output-drained event on,
    // and replies that a socket took whole).
    if (connection && ClosesWhenDrained() && connection->GetCurrentWriteQueueLength() == 0) connection->Disconnect();
    int32_t iState = csDisconnected;
    if (connection) {
        szAction = "Con::GetStat";
        iState = connection->GetConnectionState();
        if (iState == csConnected && !m_bWaitForReadiness) {
            szAction = "ConRead::GetQStat";
            if (!m_pReader) {
                LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelNormal, u"No buffered reader for connection.");
                return prInactive;
            }
            const int32_t iQueueState = m_pReader->GetReadQueueState();
            if (iQueueState == rqsNotOpen) {
                LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelNormal, u"Read queue status: unknown");
                return prInactive;
            }
            if (iQueueState == rqsClosed) {
                LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelNormal, u"Read queue status: error");
                return prInactive;
            }
            if (iQueueState == rqsDataWaiting && !Converse()) {
                LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelNormal, u"Conversation failure");
                return prInactive;
            }
            if (!m_bActive) return prInactive;
            // A device's configuration that stopped coming loses its hold here, without data to wake it.
            if (m_bDeviceLoginInput) {
                // Held as a stream document or as a frame body (the other is empty meanwhile).
                const int64_t llHeld = std::max<int64_t>(
                    static_cast<int64_t>(MessageBuffers()[0].strMessageText.size()), m_dwBinaryBytesRead);
                if (IsDeviceLoginTooSlow(llHeld)) RefuseSlowDeviceLogin(llHeld);
            }
        }
    }
    // A conversation that received a stream over the last period has its connection asked to delay
    // its acknowledgements: a receiver with nothing to send back answers each read with a segment of
    // its own otherwise. One that also sends loses nothing by it (its replies carry them).
    if (connection && iState == csConnected) DelayAcknowledgementsOfStream();
    // 5. Conversations that wait for readiness are polled, not driven by events.
    if (m_bWaitForReadiness && m_pmpmProtocol && !m_pmpmProtocol->IsStopping()) {
        szAction = "AvoidBusyCPU";
        Sleep(kBusyAvoidanceSleepMs);
    }
    // 6.
    bool bGoOn = true;
    if (connection && connection->GetConnectionState() == csDisconnected) {
        szAction = "CheckConClosed";
        const int32_t iResult = HandleClosedConnection(connection.Get(), &bGoOn);
        if (!bGoOn) return iResult;
    }
    // A connect of this side's that has not opened within the reconnect period (a path that takes
    // no packets retries its opening for minutes) is given up and made again: a path that comes back
    // is found by the next attempt, within a period of the reconnect time.
    if (connection && connection->GetConnectionState() == csConnecting && IsTCPMessagingClient() &&
        m_eAttemptOpening == aoStarted && m_iPeriodCount > kReconnectPeriods) {
        szAction = "CheckConClosed";
        NoteServerUnreachable(srUnreachable, kNoAnswer);
        std::string strTarget;
        {
            CMutualExclusionLock lock(m_mutexAddressResolution);
            strTarget = m_strResolvedRemoteAddress;
        }
        StartClientAttempt(connection.Get(), strTarget, true);
        return prGoesOn;
    }
    // 7.
    CStickyPtr<IPacketsSender> sender;
    if (GetDatagramSender(sender) || m_cfConnectionFormat == cfTrackerUDP) {
        szAction = "CheckTimeout";
        const int32_t iResult = HandleDatagramTimeouts(connection.Get(), &bGoOn);
        if (!bGoOn) return iResult;
    }
    // 8.
    if (connection && iState == csConnected) {
        szAction = "CheckTimeout";
        const int32_t iResult = HandleStreamTimeouts(connection.Get(), &bGoOn);
        if (!bGoOn) return iResult;
    }
    CheckServerSilence();
    // 9.
    szAction = "Maintain";
    if (!m_bServerSide) ReintroduceRefusedDevices();
    RunFormatKeepAlive(connection.Get());
    szAction = "Done";
    return prGoesOn;
}

int32_t CMessagingConnectionContext::HandleClosedConnection(IInternetConnection* pConnection, bool* pbGoOn) {
    TRACE_FRAME("MCC::HCC");
    ReportTermination();
    if (m_bServerSide) {
        ReleaseResources();
        *pbGoOn = false;
        return prInactive;
    }
    std::string strTarget;
    bool bAttempt = false;
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        strTarget = m_strResolvedRemoteAddress;
        bAttempt = m_iConnectAttempts == 0 || m_iPeriodCount > kReconnectPeriods;
    }
    if (!m_strRemoteAddress.empty() && strTarget.empty()) {
        StartTargetResolution(m_strRemoteAddress, m_dwRemotePort, 1);
        CMutualExclusionLock lock(m_mutexAddressResolution);
        strTarget = m_strResolvedRemoteAddress;
    }
    // The name lookup of the last attempt ran out (the connection closed without an event): that
    // attempt failed for its name.
    if (const auto* reliable = dynamic_cast<const CReliableConnection*>(pConnection);
        reliable != nullptr && reliable->GetLastConnectError() == CReliableConnection::kNameNotResolved)
        NoteConnectFailure(pConnection);
    if (!bAttempt || !m_pmpmProtocol) return prGoesOn;
    if (!StartClientAttempt(pConnection, strTarget)) return prGoesOn;  // the timeout checks of this pass follow
    *pbGoOn = false;
    return prGoesOn;
}

bool CMessagingConnectionContext::StartClientAttempt(IInternetConnection* pConnection, std::string strTarget,
                                                     bool bReconnect) {
    TRACE_FRAME("MCC::SCA");
    if (!m_pmpmProtocol) return false;
    if (strTarget.empty()) strTarget = m_strRemoteAddress;
    m_eAttemptOpening = aoStarted;
    const bool bConnecting = bReconnect ? pConnection->Reconnect() == rrStarted
                                        : pConnection->Connect(strTarget.c_str(), true, m_dwRemotePort,
                                                               m_pmpmProtocol->GetConnectionEventReceiver());
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        if (m_iConnectAttempts < INT32_MAX) ++m_iConnectAttempts;
    }
    m_iPeriodCount = 0;
    if (!bConnecting) {
        NoteConnectFailure(pConnection);
        return false;
    }
    // Open already: begun here unless its "connected" event came first (the same steps as there).
    if (pConnection->GetConnectionState() == csConnected && TakeAttemptOpening()) {
        ResetSecureContext();
        ResetConversation();
        SetTargetHostName(strTarget);
        SetLocalTCPEndpoint(pConnection->GetLocalAddress(), pConnection->GetLocalPort());
        LogReliableConnectionBeginning();
        StartQVXClientConversation();
        LeaveNearDisconnectionTCP();
    }
    return true;
}

void CMessagingConnectionContext::ReconnectAtOnce(IInternetConnection* pConnection) {
    TRACE_FRAME("MCC::RAO");
    CStickyPtr<ISticky> keep(static_cast<ILink*>(this));
    CConversationLock conversation(this);
    if (!m_bActive || m_bServerSide) return;
    CStickyPtr<IInternetConnection> current;
    if (!GetConnection(current) || current.Get() != pConnection) return;
    std::string strTarget;
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        strTarget = m_strResolvedRemoteAddress;
    }
    StartClientAttempt(pConnection, strTarget, true);
}

void CMessagingConnectionContext::RestartClientConversation(IInternetConnection* pConnection) {
    TRACE_FRAME("MCC::RCC");
    // Ended here as a closed connection's end is handled (the manager drops what it kept of it, so the
    // next conversation introduces the devices again) and told as a loss: the server did not answer.
    m_bPeerRecognized.store(false);
    m_iAwaitedAnswerPeriods = -1;
    NoteServerUnreachable(srUnreachable, kNoAnswer);
    LogReliableConnectionEnding();
    ReportTermination();
    std::string strTarget;
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        strTarget = m_strResolvedRemoteAddress;
    }
    StartClientAttempt(pConnection, strTarget, true);
}

bool CMessagingConnectionContext::IsTCPMessagingClient() const {
    return !m_bServerSide && m_iLinkMode != lmUDP && m_pPacketStream == nullptr &&
           (m_cfConnectionFormat == cfXML || m_cfConnectionFormat == cfBinary);
}

bool CMessagingConnectionContext::TakeAttemptOpening() {
    if (m_eAttemptOpening == aoOpened) return false;
    if (m_eAttemptOpening == aoStarted) m_eAttemptOpening = aoOpened;
    return true;
}

int32_t CMessagingConnectionContext::HandleDatagramTimeouts(IInternetConnection* pConnection, bool* pbGoOn) {
    TRACE_FRAME("MCC::HDT");
    bool bResolve = false;
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        bResolve = m_bClient && GetResolvedDatagramAddress().empty() && !GetDatagramAddress().empty();
    }
    if (bResolve) StartTargetResolution(GetDatagramAddress(), m_dwPeerPort, 2);
    if (m_iLinkMode == lmUDP && CheckAwaitedServerAnswer(HasPacketStream())) {
        *pbGoOn = false;
        return prGoesOn;
    }

    const bool bSilentPending = m_bServerSide && m_bPendingSession.load() && m_iDatagramCount == 0;
    if (m_iUDPIdleCount >= (bSilentPending ? kSilentPendingSessionPeriods : m_timeouts.iDisconnect)) {
        if (m_aiNearDisconnection[1] != ndTimedOut) {
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
                CXMLLogMessage message(u"Connection Receive Timeouts (UDP)");
                message.AddParameter(u"UDP Timeout", m_iUDPIdleCount);
                AddEndpointParameters(message);
                message.Log(m_pLogger.Get(), kLogLevelFailure);
            }
            m_aiNearDisconnection[1] = ndTimedOut;
        }
        ReportTermination();
        if (m_bServerSide || GetDatagramAddress().empty() || m_dwPeerPort == 0) {
            ReleaseResources();
            *pbGoOn = false;
            return prTimedOut;
        }
        // The server went silent for T: that is its loss, told now (once per change), on every
        // transport; its answer to the new start tells the return.
        NoteServerUnreachable(srUnreachable, kNoAnswer);
        if (pConnection == nullptr) {
            // The conversation begins again.
            m_bPeerRecognized.store(false);
            RestartDatagramClientConversation();
            *pbGoOn = false;
            return prGoesOn;
        }
        if (m_iPeriodCount >= kReconnectPeriods + 1) {
            m_iPeriodCount = 0;
            AwaitServerAnswer();
            pConnection->Reconnect();
            *pbGoOn = false;
            return prGoesOn;
        }
    }
    if (m_aiNearDisconnection[1] == ndNormal && m_iUDPIdleCount >= m_timeouts.iNearDisconnect) {
        m_aiNearDisconnection[1] = ndNear;
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Near disconnection state (UDP)");
            AddEndpointParameters(message);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
    }
    return prGoesOn;
}

int32_t CMessagingConnectionContext::HandleStreamTimeouts(IInternetConnection* pConnection, bool* pbGoOn) {
    TRACE_FRAME("MCC::HST");
    const int32_t iT = m_timeouts.iDisconnect;
    // The connection's own activity (its keep-alive writes included) keeps an established conversation
    // open; one accepted here that has not completed its first message is timed out by its idle count
    // alone, so a peer that sends a few bytes and stops cannot hold it with our own keep-alives.
    const auto idleFor = [this, pConnection](int32_t iSeconds) {
        return (m_bServerSide && !m_bMessageReceived) || pConnection->HasElapsed(iSeconds * kMicrosecondsPerSecond);
    };
    if (m_iTCPIdleCount >= iT && idleFor(iT)) {
        m_aiNearDisconnection[0] = ndTimedOut;
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
            CXMLLogMessage message(u"TCP Connection Receive Timeout");
            message.AddParameter(u"TCP Timeout", m_iTCPIdleCount);
            AddEndpointParameters(message);
            message.Log(m_pLogger.Get(), kLogLevelFailure);
        }
        if (m_bServerSide) {
            pConnection->Disconnect();
        } else if (IsTCPMessagingClient()) {
            RestartClientConversation(pConnection);
        } else {
            pConnection->Reconnect();
        }
        *pbGoOn = false;
        return prTimedOut;
    }
    // A connection of this side's that opened but whose server has not answered its start within
    // kUnansweredStartPeriods (its start was lost with an earlier connection, or the server is stopped
    // with its port still taking connections) is ended and begun again.
    if (IsTCPMessagingClient() && m_bConnectionBegun && m_iAwaitedAnswerPeriods >= 0 &&
        !m_bPeerRecognized.load() && ++m_iAwaitedAnswerPeriods >= kUnansweredStartPeriods) {
        RestartClientConversation(pConnection);
        *pbGoOn = false;
        return prGoesOn;
    }
    const int32_t iNear = m_timeouts.iNearDisconnect;
    if (m_aiNearDisconnection[0] == ndNormal && m_iTCPIdleCount >= iNear && idleFor(iNear)) {
        m_aiNearDisconnection[0] = ndNear;
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Near disconnection state (TCP)");
            AddEndpointParameters(message);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
    }
    return prGoesOn;
}

void CMessagingConnectionContext::RunFormatKeepAlive(IInternetConnection* pConnection) {
    TRACE_FRAME("MCC::RFKA");
    switch (m_cfConnectionFormat) {
        case cfXML:
        case cfBinary:
            MaintainMessagingConversation();
            return;
        case cfHTTP:
        case cfRTSP:
        case cfWebRequest1:
        case cfWebSocket:
            if (pConnection != nullptr && m_iPeriodCount >= m_timeouts.iKeepAlive &&
                pConnection->HasElapsed(m_timeouts.iKeepAliveIdle * kMicrosecondsPerSecond)) {
                m_iPeriodCount = 0;
                SendFormatKeepAlive();
            }
            return;
        default:
            return;
    }
}

bool CMessagingConnectionContext::SendFormatKeepAlive() {
    TRACE_FRAME("MCC::SFKA");
    switch (m_cfConnectionFormat) {
        case cfHTTP:
            // Only this side's own probes: a peer's browser keeps its own connection, and a HEAD in
            // the middle of a client stream's upload would break the request being sent.
            if (m_bServerSide || Web().m_bHTTPClientStream) return false;
            return SendHTTPHeadRequest();
        case cfWebRequest1:
            return SendHTTPHeadRequest();
        case cfRTSP: {
            // The players of accepted RTSP conversations keep their sessions alive themselves.
            if (m_bServerSide) return false;
            const bool bSent = SendRTSPOptionsRequest();
            // Its reply is this side's own business: it is consumed, not handed to the client stream.
            if (bSent) {
                SWebFields& web = Web();
                web.m_iKeepAliveRTSPSequence = web.m_iRTSPSequence;
            }
            return bSent;
        }
        case cfWebSocket:
            return SendWebSocketAliveMessage();
        default:
            return false;
    }
}

void CMessagingConnectionContext::ReportTermination() {
    TRACE_FRAME("MCC::RT");
    if (!ReportConnectionState(false) || !m_pmpmProtocol) return;
    CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
    manager->HandleConnectionTermination(this);
}

void CMessagingConnectionContext::StartTargetResolution(const std::string& strHost, uint32_t dwPort,
                                                        int32_t iSocketType) {
    TRACE_FRAME("MCC::STR");
    CStickyPtr<IHostAddressResolver> resolver = TakeAddressResolver(iSocketType);
    if (!resolver) return;
    std::string strAddress;
    if (resolver->Resolve(strHost.c_str(), dwPort, &strAddress, this)) {
        HandleAddressResolution(strAddress.c_str(), 0);
    }
}

void CMessagingConnectionContext::HandleAddressResolution(const char* szAddressText, uint32_t) {
    TRACE_FRAME("MCC::HAR");
    const char* szAddress = szAddressText ? szAddressText : "";
    TRACE_VARIABLE("szAddress", &szAddress, tvtString);
    CXMLLogMessage message(u"Target address resolved");
    if (!m_strLocalAddress.empty()) message.AddParameter(u"Local Address", m_strLocalAddress);
    bool bStartDatagramConversation = false;
    CStickyPtr<IPacketsSender> sender;
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        if (m_eTransport != etUDP && m_strResolvedRemoteAddress.empty()) {
            m_strResolvedRemoteAddress = szAddress;
            m_iConnectAttempts = 0;  // the next period connects at once
            message.AddParameter(u"Original Address", m_strRemoteAddress);
            message.AddParameter(u"Resolved Address", szAddress);
        }
        if (m_eTransport != etTCP && GetResolvedDatagramAddress().empty() && GetDatagramSender(sender)) {
            DatagramAddresses().m_strResolvedDatagramAddress = szAddress;
            bStartDatagramConversation = true;
            message.AddParameter(u"Original Address", GetDatagramAddress());
            message.AddParameter(u"Resolved Address", szAddress);
        }
        m_bResolutionPending = false;
    }
    if (bStartDatagramConversation) {
        sender->SetTarget(szAddress, false, false, m_dwPeerPort);
        CStickyPtr<IInternetConnection> stream;
        {
            CMutualExclusionLock lock(m_mutexConnection);
            if (m_pPacketStream != nullptr) stream = m_pPacketStream;
        }
        if (!stream) {
            StartQVXClientConversation();
        } else if (m_pmpmProtocol) {
            stream->Connect(szAddress, false, m_dwPeerPort, m_pmpmProtocol->GetConnectionEventReceiver());
        }
    }
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) message.Log(m_pLogger.Get(), kLogLevelNormal);
}
