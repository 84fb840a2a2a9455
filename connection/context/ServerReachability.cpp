// Whether the server a client conversation connects to can be reached: every failed attempt is told
// here, and the operator hears of it once per change (not reachable and why, another program on the
// port, reachable again), however often the attempts repeat.
#include "connection/MessagingConnectionContext.h"
#include "foundation/DateTime.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "network/ReliableConnection.h"
#include "platform/ErrorCodes.h"

namespace {

// The local date and time of now, as the log shows times.
std::u16string NowText() {
    SDateTime local;
    if (!FileTimeToLocalDateTime(GetUTCFileTime(), &local)) return u"";
    return FormatDateTime(local);
}

std::u16string ReasonText(int32_t iError) {
    if (iError == CReliableConnection::kNameNotResolved) return u"the name could not be resolved";
    if (iError == CMessagingConnectionContext::kNoAnswer) return u"the server did not answer";
    if (iError == CMessagingConnectionContext::kServerSilent)
        return u"the server sent nothing for half the disconnection time";
    if (iError == 0) return u"the connection closed before the server answered";
    return UTF8ToWide(platform::ErrorText(iError));
}

}  // namespace

void CMessagingConnectionContext::NotePeerRecognized() {
    if (m_bServerSide || m_bPeerRecognized.exchange(true)) return;
    m_bServerSilenceTold.store(false);  // a new conversation: its return is told below
    SReachabilityFields& reachability = Reachability();
    // The conversation is up: its end is then handled as the end of a conversation (the manager drops
    // what it kept of it), so that the next connection starts over and introduces its devices again.
    ReportConnectionState(true);
    int32_t iPrevious = srReachable;
    std::u16string since;
    {
        CMutualExclusionLock lock(reachability.m_mutexReachability);
        iPrevious = reachability.m_iReachability;
        reachability.m_iReachability = srReachable;
        since.swap(reachability.m_wstrUnreachableSince);
    }
    // Every attempt from now on is the first after a working conversation.
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        m_iConnectAttempts = 0;
    }
    m_iAwaitedAnswerPeriods = -1;
    if (iPrevious != srUnreachable && iPrevious != srForeignProgram) return;
    LogServerReachableAgain(since);
}

void CMessagingConnectionContext::LogServerReachableAgain(const std::u16string& since) {
    if (!IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) return;
    CXMLLogMessage message(u"The server is reachable again");
    AddRemoteAddressParameter(message, true);
    if (!since.empty()) message.AddParameter(u"Not reachable since", since);
    message.Log(m_pLogger.Get(), kLogLevelNormal);
}

void CMessagingConnectionContext::CheckServerSilence() {
    if (m_bServerSide || !m_bPeerRecognized.load() || m_bServerSilenceTold.load()) return;
    if (GetIdleSeconds() < m_timeouts.iDisconnect / 2) return;
    m_bServerSilenceTold.store(true);
    NoteServerUnreachable(srUnreachable, kServerSilent);
}

void CMessagingConnectionContext::TellServerSpeaksAgain() {
    // A conversation that began again after the silence waits for the server's answer to its new
    // start: the answer tells the return (NotePeerRecognized). A datagram of the ended session (a
    // server resumed after a pause sends on in it) is no answer, and telling the return on it would
    // tell the loss a second time when the new start then goes unanswered for a while.
    if (!m_bPeerRecognized.load()) return;
    if (!m_bServerSilenceTold.exchange(false)) return;
    SReachabilityFields* pReachability = m_reachability.Peek();
    if (pReachability == nullptr) return;
    std::u16string since;
    {
        CMutualExclusionLock lock(pReachability->m_mutexReachability);
        // Told unreachable by the silence (not by another address's attempt, say): reachable again.
        if (pReachability->m_iReachability != srUnreachable) return;
        pReachability->m_iReachability = srReachable;
        since.swap(pReachability->m_wstrUnreachableSince);
    }
    LogServerReachableAgain(since);
}

bool CMessagingConnectionContext::EndClientAttempt(IInternetConnection* pConnection) {
    TRACE_FRAME("MCC::ECA");
    if (m_bServerSide) return false;
    const bool bRecognized = m_bPeerRecognized.exchange(false);
    if (bRecognized) return true;
    // The attempt failed: the connection never opened, or it opened and the peer never introduced
    // itself as a relay server.
    if (m_bConnectionBegun) {
        NoteServerUnreachable(srForeignProgram, 0);
    } else {
        NoteConnectFailure(pConnection);
    }
    return false;
}

void CMessagingConnectionContext::NoteConnectFailure(IInternetConnection* pConnection) {
    auto* reliable = dynamic_cast<CReliableConnection*>(pConnection);
    if (reliable != nullptr) {
        NoteServerUnreachable(srUnreachable, reliable->GetLastConnectError());
        return;
    }
    // A packet stream that ended before the server answered: its name never resolved, or the server
    // was silent.
    bool bUnresolved = false;
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        bUnresolved = GetResolvedDatagramAddress().empty() && !GetDatagramAddress().empty();
    }
    NoteServerUnreachable(srUnreachable, bUnresolved ? CReliableConnection::kNameNotResolved : kNoAnswer);
}

void CMessagingConnectionContext::NoteServerUnreachable(int32_t iState, int32_t iError) {
    TRACE_FRAME("MCC::NSU");
    // An attempt through one local address says nothing while the server is reached through another.
    if (CStickyPtr<IConnectionProbe> listener = m_pStateListener;
        listener && listener->IsReachedThroughAnother(this))
        return;
    SReachabilityFields& reachability = Reachability();
    std::u16string since;
    {
        CMutualExclusionLock lock(reachability.m_mutexReachability);
        // Told once per change of state, with the reason of its first failure: a server going down
        // resets the conversation, then refuses the next attempts, and that is one change.
        if (reachability.m_iReachability == iState) return;
        if (reachability.m_wstrUnreachableSince.empty()) reachability.m_wstrUnreachableSince = NowText();
        reachability.m_iReachability = iState;
        since = reachability.m_wstrUnreachableSince;
    }
    if (!IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) return;
    if (iState == srForeignProgram) {
        CXMLLogMessage message(u"TCP port " + UTF8ToWide(std::to_string(m_dwRemotePort)) +
                               u" is used by another program");
        message.AddParameter(u"Address", m_strRemoteAddress);
        message.AddParameter(u"Since", since);
        message.AddParameter(u"Next attempts", u"every " + UTF8ToWide(std::to_string(kReconnectPeriods + 1)) +
                                                   u" s");
        message.Log(m_pLogger.Get(), kLogLevelFailure);
        return;
    }
    CXMLLogMessage message(u"The server is not reachable");
    AddRemoteAddressParameter(message, true);
    message.AddParameter(u"Reason", ReasonText(iError));
    message.AddParameter(u"Since", since);
    message.AddParameter(u"Next attempts", u"every " + UTF8ToWide(std::to_string(kReconnectPeriods + 1)) + u" s");
    message.Log(m_pLogger.Get(), kLogLevelFailure);
}

bool CMessagingConnectionContext::IsServerUnreachable() {
    SReachabilityFields* pReachability = m_reachability.Peek();
    if (pReachability == nullptr) return false;  // no failure was ever told
    CMutualExclusionLock lock(pReachability->m_mutexReachability);
    return pReachability->m_iReachability == srUnreachable || pReachability->m_iReachability == srForeignProgram;
}

void CMessagingConnectionContext::AwaitServerAnswer() {
    if (m_bServerSide) return;
    m_bPeerRecognized.store(false);
    m_iAwaitedAnswerPeriods = 0;
}

bool CMessagingConnectionContext::CheckAwaitedServerAnswer(bool bStream) {
    TRACE_FRAME("MCC::CASA");
    if (m_bServerSide || m_iAwaitedAnswerPeriods < 0 || m_bPeerRecognized.load()) return false;
    ++m_iAwaitedAnswerPeriods;
    bool bUnresolved = false;
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        bUnresolved = GetResolvedDatagramAddress().empty() && !GetDatagramAddress().empty();
    }
    if (m_iAwaitedAnswerPeriods == kAnswerWaitPeriods)
        NoteServerUnreachable(srUnreachable, bUnresolved ? CReliableConnection::kNameNotResolved : kNoAnswer);
    // A packet stream repeats its own start until the server answers; message packets start again,
    // once the name is known (its lookup is repeated every period until then).
    if (bStream || bUnresolved || m_iAwaitedAnswerPeriods <= kReconnectPeriods) return false;
    RestartDatagramClientConversation();
    return true;
}

void CMessagingConnectionContext::HandleServerEndedSession() {
    TRACE_FRAME("MCC::HSES");
    if (m_bServerSide) return;
    const bool bWorking = m_bPeerRecognized.exchange(false);
    ReportTermination();
    if (bWorking) {
        RestartDatagramClientConversation();
    } else if (m_iAwaitedAnswerPeriods < 0) {
        m_iAwaitedAnswerPeriods = 0;
    }
}

void CMessagingConnectionContext::RestartDatagramClientConversation() {
    TRACE_FRAME("MCC::RDCC");
    const uint32_t dwPeerPort = m_dwPeerPort;
    ResetConversation();
    RestartMessagePackets(true);
    m_dwPeerPort = dwPeerPort;
    StartQVXClientConversation();
}
