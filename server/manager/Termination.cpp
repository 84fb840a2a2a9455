// What the manager removes when a conversation ends.
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "server/MessagingProtocolManagement.h"
#include "server/messages/EventsIntakeGuard.h"

bool CMessagingProtocolManagement::HandleConnectionTermination(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::HCT");
    if (IsReleased() || pContext == nullptr) return false;
    // The address-keyed objects, the file transfers, the remote file publications and the push
    // registrations of the conversation are dropped here once those collections exist.
    HandleMonitorsConnectionTermination(pContext);
    HandleDevicesConnectionTermination(pContext);
    HandlePushConnectionTermination(pContext);
    HandleFileTransferConnectionTermination(pContext);
    HandleLiveViewersConnectionTermination(pContext);
    SendNetworkConnectionNotificationToMonitorHandlers(pContext, false);
    return true;
}

void CMessagingProtocolManagement::HandleMonitorsConnectionTermination(
    CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::HMCT");
    if (pContext == nullptr) return;
    // The monitor channel leaves the monitor channels map (its device calls end); its streams are
    // released at their devices once the media streams exist.
    ReleaseConversationMonitorState(pContext);
    EndConversationGuests(pContext);
}

void CMessagingProtocolManagement::HandleDevicesConnectionTermination(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::HDCT");
    LeaveDevicesOfConversation(pContext);
    if (m_pEventsIntake) m_pEventsIntake->ForgetConversation(pContext);
}
