// Monitor identification and the login core: the XML identification, the login decision that every
// way of logging in ends in, the binding of a user to a conversation, and the admission of mobile
// streaming applications.
#include <memory>
#include <string>

#include "connection/ConnectionFormats.h"
#include "connection/MessageBuffer.h"
#include "connection/MessagingConnectionContext.h"
#include "connection/context/ConversationLock.h"
#include "foundation/IScheduler.h"
#include "platform/Clock.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorIdentification.h"
#include "records/MonitorMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/collections/AccessLists.h"
#include "server/collections/AccessProfile.h"
#include "server/messages/MonitorConversation.h"
#include "server/messages/LoginPacing.h"
#include "server/messages/MonitorSide.h"

namespace {

// Turns an identification sent by a peer into a logged-in monitor channel, and separately admits
// streaming devices up to a limit. A messaging peer's attempt passes through PaceMessagingLogin,
// which decides it now or parks it on the context for a CLoginDecisionTask; other attempts go
// straight to HandleMonitorIdentification. That checks the password and hands accepted users to
// AcceptMonitorUser, which creates the channel or adds the user to the existing one. Failures are
// recorded by peer address in m_loginPacing. The streaming admission shares only m_pMonitorSide
// and its mutex with the logins.
constexpr int32_t kSetMonitorId = 1;           // monitor message "Set Monitor ID"
constexpr uint32_t kPriorityNormal = 4;        // the send class of the server's own messages
constexpr char16_t kLogoutUser[] = u"logout";  // the logout identity: never a user
constexpr char16_t kLogoutPassword[] = u"fennicot";

// XML and binary conversations are monitor applications; every other format is a browser or player.
bool IsMessagingConversation(CMessagingConnectionContext* pContext) {
    const int32_t iFormat = pContext->GetConnectionFormat();
    return iFormat == cfXML || iFormat == cfBinary;
}

// Formats on which the peer reads "qvx:Message" documents.
bool TakesMonitorMessages(CMessagingConnectionContext* pContext) {
    const int32_t iFormat = pContext->GetConnectionFormat();
    // WebSocket counts here though not in IsMessagingConversation: such a peer is also told its
    // monitor id after a login.
    return iFormat == cfXML || iFormat == cfBinary || iFormat == cfWebSocket;
}

}  // namespace

bool CMessagingProtocolManagement::IsLogoutIdentity(const CMonitorIdentification& identification) {
    // Both parts must match. The logout name with any other password is an ordinary attempt and
    // goes through the password check.
    return identification.UserName == kLogoutUser && identification.Password == kLogoutPassword;
}

namespace {

// Decides the identification a messaging conversation holds, at the time its pacing allowed. Holds
// the context counted until it ran. Deletes itself after it ran or was aborted.
class CLoginDecisionTask final : public IScheduledTask {
  public:
    CLoginDecisionTask(CMessagingProtocolManagement* pManager, CMessagingConnectionContext* pContext)
        : m_pManager(pManager), m_pContext(pContext) {}

    void Execute(IScheduler*, uintptr_t, uintptr_t, bool*) override {
        TRACE_FRAME("LDT::TA");
        // Owns the task from here on, so every return deletes it. Declared before the lock, it is
        // destroyed after it: the conversation is unlocked while m_pContext still keeps the
        // context alive.
        std::unique_ptr<CLoginDecisionTask> self(this);
        if (m_pManager->IsReleased()) return;
        CConversationLock lock(m_pContext.Get());
        // Cleared before PaceMessagingLogin is called below, which would otherwise see a decision
        // still scheduled and merely park the identification again.
        m_pContext->SetLoginDecisionScheduled(false);
        std::unique_ptr<CMonitorIdentification> held = std::move(m_pContext->HeldIdentification());
        // Goes back through the pacing instead of deciding directly, so the attempt can be put off
        // once more if its time has still not come. An attempt whose conversation is no longer
        // active is dropped.
        if (held && m_pContext->IsActive()) m_pManager->PaceMessagingLogin(m_pContext.Get(), *held);
    }
    // Takes the place of Execute, so it must delete the task itself. The flag is cleared so that a
    // later attempt is not parked for a task that will never run.
    void Abort(IScheduler*, uintptr_t, uintptr_t) override {
        m_pContext->SetLoginDecisionScheduled(false);
        delete this;
    }

  private:
    CMessagingProtocolManagement* m_pManager;
    CStickyPtr<CMessagingConnectionContext> m_pContext;
};

}  // namespace

void CMessagingProtocolManagement::HandleMonitorIdentificationMessage(CMessagingConnectionContext* pContext,
                                                                      SMessageBuffer* pBuffer) {
    TRACE_FRAME("MPM::HMIM");
    if (pContext == nullptr || IsReleased()) return;
    CMonitorIdentification identification;
    if (!ReadRecordWithAttachment(pContext, identification, pBuffer)) return;
    // Over a messaging conversation a peer may try passwords as fast as it sends documents: its
    // logins are paced (an accepted conversation's only; one this server opened is not checked).
    if (pContext->IsServerSide() && IsMessagingConversation(pContext) && !IsLogoutIdentity(identification)) {
        PaceMessagingLogin(pContext, identification);
        return;
    }
    // Logouts, conversations this server opened and formats other than XML and binary come here
    // without pacing. The result is not needed, as a browser's answer is sent inside the call.
    HandleMonitorIdentification(pContext, identification, true);
}

// Has three outcomes: parked behind a waiting decision, scheduled for later, or decided at once.
// If attempts A, B and C arrive and A has to wait, B replaces A and C replaces B, so only C is
// ever checked. Only messaging conversations may come here, because for them the result of
// HandleMonitorIdentification is the login decision and not the sending of a page.
void CMessagingProtocolManagement::PaceMessagingLogin(CMessagingConnectionContext* pContext,
                                                      const CMonitorIdentification& identification) {
    TRACE_FRAME("MPM::PML");
    CLoginPacing& pacing = m_loginPacing;
    const std::string strAddress = GetPacedAddress(*pContext);
    const int64_t llNow = platform::MonotonicMicroseconds();
    if (pContext->IsLoginDecisionScheduled()) {
        // One attempt in flight per conversation: a later one takes the place of the one waiting.
        pContext->HeldIdentification() = std::make_unique<CMonitorIdentification>(identification);
        return;
    }
    const int64_t llDue = pacing.TakeDecisionTime(strAddress, llNow, pContext->GetLoginNotBefore());
    // With a due time 300,000 microseconds after llNow the task is scheduled with exactly that
    // delay; a due time equal to llNow or earlier is decided right here.
    if (llDue > llNow) {
        IScheduler* pScheduler = GetScheduler();
        if (pScheduler == nullptr) return;  // nothing can decide it later: the attempt is dropped
        pContext->HeldIdentification() = std::make_unique<CMonitorIdentification>(identification);
        auto* pTask = new CLoginDecisionTask(this, pContext);
        // Set before Schedule, so that the task's own clearing of the flag, in Execute or Abort,
        // comes after it and is not overwritten.
        pContext->SetLoginDecisionScheduled(true);
        // A refused task never runs, so everything prepared for it is undone. A flag left set
        // would park every later attempt on this conversation for good.
        if (!pScheduler->Schedule(llDue - llNow, "login decision", pTask, nullptr, nullptr, 0, 0)) {
            pContext->SetLoginDecisionScheduled(false);
            pContext->HeldIdentification().reset();
            delete pTask;
        }
        return;
    }
    if (HandleMonitorIdentification(pContext, identification, true)) return;
    // A failure counts twice: against the address, which other conversations from it share, and
    // against this conversation through its own earliest next time. A success returns above and
    // records neither.
    pacing.RecordFailure(strAddress, llNow);
    pContext->SetLoginNotBefore(llNow + CLoginPacing::kConversationDelayUs);
}

// Nothing is parked here: if the turn has not come the answer is false and the caller has to
// refuse. Passing llNow as the earliest time leaves the conversation's own delay out of it.
bool CMessagingProtocolManagement::TakeLoginTurn(CMessagingConnectionContext* pContext) {
    const int64_t llNow = platform::MonotonicMicroseconds();
    return m_loginPacing.TakeDecisionTime(GetPacedAddress(*pContext), llNow, llNow) <= llNow;
}

void CMessagingProtocolManagement::CountLoginFailure(CMessagingConnectionContext* pContext) {
    m_loginPacing.RecordFailure(GetPacedAddress(*pContext), platform::MonotonicMicroseconds());
}

// False means either too early or refused by decide. When it is too early, decide is not called
// and no failure is counted.
bool CMessagingProtocolManagement::DecidePacedLogin(CMessagingConnectionContext* pContext,
                                                    const std::function<bool()>& decide) {
    TRACE_FRAME("MPM::DPL");
    if (!TakeLoginTurn(pContext)) return false;
    if (decide()) return true;
    CountLoginFailure(pContext);
    return false;
}

bool CMessagingProtocolManagement::CheckMonitorUserPassword(CMessagingConnectionContext* pContext,
                                                            const CMonitorIdentification& identification) {
    if (pContext == nullptr || !m_pAccessLists || !m_pAccessProfile || !m_pMonitorSide) return false;
    // Looked up without creating, so a rejected attempt leaves no state behind. The class found
    // from it goes into the password check along with the name and password.
    CStickyPtr<CConversationMonitorState> state = m_pMonitorSide->FindState(pContext->GetContextId(), false);
    const EConversationClass eClass =
        ClassifyMonitorConversation(pContext, state.Get(), GetServersAddress().c_str());
    return CheckConversationUserPassword(eClass, identification.UserName, identification.Password,
                                         *m_pAccessLists, *m_pAccessProfile);
}

// For a browser the result tells whether the page was sent, even after a rejection; only without
// bBrowser does it tell whether the identification was accepted. Callers that need the decision
// itself pass bAnswerBrowser as false.
bool CMessagingProtocolManagement::HandleMonitorIdentification(CMessagingConnectionContext* pContext,
                                                               const CMonitorIdentification& identification,
                                                               bool bAnswerBrowser) {
    TRACE_FRAME("MPM::HMI");
    if (pContext == nullptr || IsReleased()) return false;
    const bool bBrowser = bAnswerBrowser && !IsMessagingConversation(pContext);

    // The logout identity only ever toggles the logout of the conversation's monitor, on every class
    // of conversation: it is never checked against the lists, never logged and never logs anyone in.
    if (IsLogoutIdentity(identification)) {
        CStickyPtr<CMonitorChannel> channel;
        if (GetContextMonitorChannel(pContext, channel) == nullptr) return false;
        // When TakeLoggedOut answers true, the identity is refused and Logout is not called a
        // second time.
        if (channel->TakeLoggedOut()) return false;
        channel->Logout();
        return true;
    }

    if (!CheckMonitorUserPassword(pContext, identification)) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"User Rejection (internal permissions)");
            message.AddParameter(u"User Name", identification.UserName);
            pContext->AddRemoteAddressParameter(message);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        if (bBrowser)
            return pContext->SendHTTPErrorPage("Invalid user name or password", !pContext->IsHeadRequest());
        return false;
    }

    if (!AcceptMonitorUser(pContext, identification)) return false;
    if (bBrowser) return pContext->SendHTTPRedirectPage(0, "user_menu", !pContext->IsHeadRequest());
    return true;
}

// Checks no password: whoever calls it must have decided the login already. It fails only when
// there is no context, no channel map, a released manager or the logout identity.
bool CMessagingProtocolManagement::AcceptMonitorUser(CMessagingConnectionContext* pContext,
                                                     const CMonitorIdentification& identification) {
    TRACE_FRAME("MPM::AMU");
    if (pContext == nullptr || IsReleased() || !m_pMonitorSide || !m_pMonitorSide->pMap) return false;
    if (IsLogoutIdentity(identification)) return false;
    if (!identification.UserName.empty()) pContext->SetDisplayName(identification.UserName);

    // Created if missing, because the conversation object built below keeps this very state: a
    // later SetContextRelayEnabled is then seen by the channel. With a null state its relay would
    // always read as on.
    CStickyPtr<CConversationMonitorState> state = m_pMonitorSide->FindState(pContext->GetContextId(), true);
    const EConversationClass eClass =
        ClassifyMonitorConversation(pContext, state.Get(), GetServersAddress().c_str());

    CStickyPtr<CMonitorChannel> channel;
    // A further login on the same conversation keeps the channel and its monitor id and only adds
    // the user. The class is taken afresh, since it depends on the request being handled.
    if (GetContextMonitorChannel(pContext, channel) != nullptr) {
        channel->AddIdentification(identification);
        CStickyPtr<IMonitorConversation> conversation;
        if (auto* pConversation =
                dynamic_cast<CContextMonitorConversation*>(channel->GetConnectionContext(conversation)))
            pConversation->SetConversationClass(eClass);
        return true;
    }

    channel = MakeSticky<CMonitorChannel>();
    CStickyPtr<IMonitorConversation> conversation =
        MakeSticky<CContextMonitorConversation>(pContext, state.Get(), eClass);
    // The channel gets its conversation and first user before AddMonitorChannel lists it, so
    // nobody finds it in the map half built.
    channel->SetConnectionContext(conversation.Get());
    channel->AddIdentification(identification);
    // An identified monitor takes device data (reports, forwarded datagrams, file blocks). Set before
    // the channel is listed: readers find the conversation through the map's lock.
    pContext->SetFileTransferEnabled(true);
    const int32_t iMonitorId = m_pMonitorSide->pMap->AddMonitorChannel(channel.Get());
    if (TakesMonitorMessages(pContext)) {
        SMonitorMessage message;
        message.Type = kSetMonitorId;
        message.MonitorID = iMonitorId;
        pContext->SendXMLMessage(message, kPriorityNormal);
    }
    pContext->SetMonitorChannel(channel.Get());
    AllowPublishingMessages(pContext);
    if (state) {
        // A disconnection time stored before the login is applied now. The exchange with 0 takes
        // it only once; a value of 0 or less changes nothing.
        const int32_t iPending = state->iPendingDisconnectionTime.exchange(0);
        if (iPending > 0) pContext->SetDisconnectionTime(iPending);
    }

    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
        CXMLLogMessage message(u"Remote monitor accepted locally");
        message.AddParameter(u"Remote ID", iMonitorId);
        pContext->AddRemoteAddressParameter(message);
        message.Log(m_pLogger.Get(), kLogLevelDetail);
    }
    return true;
}

// Each device takes one place however often it connects. pbCounted becomes true only when this
// very call took the place, not when the device was already listed.
bool CMessagingProtocolManagement::AllowStreamingAppConnection(CCaptureDeviceChannel* pChannel,
                                                               CMessagingConnectionContext* pContext,
                                                               bool* pbCounted) {
    TRACE_FRAME("MPM::ASAC");
    if (pbCounted != nullptr) *pbCounted = false;
    if (pChannel == nullptr || !m_pMonitorSide) return false;
    const int32_t iDeviceId = pChannel->GetDeviceID();
    {
        // The check and the insertion share one lock, so two devices cannot both take the last
        // place. The log entry and the error message wait until it is released.
        CMutualExclusionLock lock(m_pMonitorSide->mutexStates);
        if (m_pMonitorSide->streamingDevices.count(iDeviceId) != 0) return true;
        // A negative limit admits everyone. With a limit of 2 and a count of 1 the device is
        // admitted and the count becomes 2; the next new device finds 2 < 2 false and is refused.
        if (m_pMonitorSide->iStreamingAppLimit < 0 ||
            m_pMonitorSide->iStreamingAppCount < m_pMonitorSide->iStreamingAppLimit) {
            m_pMonitorSide->streamingDevices.insert(iDeviceId);
            ++m_pMonitorSide->iStreamingAppCount;
            if (pbCounted != nullptr) *pbCounted = true;
            return true;
        }
    }
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Capture Device Rejection (mobile streamers limit reached)");
        message.AddParameter(u"ID", iDeviceId);
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    if (pContext != nullptr) {
        SMaintenanceMessage error;
        error.Type = kMaintenanceError;
        error.Error = u"Device not allowed";
        pContext->SendXMLMessage(error, kPriorityNormal);
    }
    return false;
}

void CMessagingProtocolManagement::SetStreamingAppLimit(int32_t iLimit) {
    if (!m_pMonitorSide) return;
    CMutualExclusionLock lock(m_pMonitorSide->mutexStates);
    // Lowering the limit removes nobody: with 3 devices listed and a new limit of 1, those 3 are
    // still admitted, and new ones are refused until the count falls to 0.
    m_pMonitorSide->iStreamingAppLimit = iLimit;
}

int32_t CMessagingProtocolManagement::GetStreamingAppCount() const {
    if (!m_pMonitorSide) return 0;
    CMutualExclusionLock lock(m_pMonitorSide->mutexStates);
    return m_pMonitorSide->iStreamingAppCount;
}

int32_t CMessagingProtocolManagement::ReleaseStreamingAppDevice(int32_t iDeviceId) {
    if (!m_pMonitorSide) return 0;
    CMutualExclusionLock lock(m_pMonitorSide->mutexStates);
    // Returns the number of places freed. Releasing a device that is not listed, or releasing it
    // twice, gives 0 and leaves the count alone, which keeps it in step with the set.
    if (m_pMonitorSide->streamingDevices.erase(iDeviceId) == 0) return 0;
    if (m_pMonitorSide->iStreamingAppCount > 0) --m_pMonitorSide->iStreamingAppCount;
    return 1;
}
