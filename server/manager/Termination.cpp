// What the manager removes when a conversation ends.
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "server/MessagingProtocolManagement.h"
#include "server/messages/EventsIntakeGuard.h"

bool CMessagingProtocolManagement::HandleConnectionTermination(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::HCT");
    if (IsReleased() || pContext == nullptr) return false;
    // The conversation's monitor and guests, the devices it carried, its push registrations, its file
    // transfers and publications and its live viewers are let go, then the local monitor handlers are
    // told the node left.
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
    // The monitor channel leaves the monitor channels map (its device calls end) and the streams it
    // watched lose it; a stream nobody watches any more stops at its device.
    ReleaseConversationMonitorState(pContext);
    EndConversationGuests(pContext);
}

void CMessagingProtocolManagement::HandleDevicesConnectionTermination(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::HDCT");
    LeaveDevicesOfConversation(pContext);
    if (m_pEventsIntake) m_pEventsIntake->ForgetConversation(pContext, m_pLogger.Get());
}
