// Device-side operations whose work belongs to parts of the server not built yet (the recorders and
// the server's file commands). Each does what a released manager does (nothing; false), so a peer's
// request is dropped, never half-handled.
#include "server/MessagingProtocolManagement.h"

bool CMessagingProtocolManagement::SendNetworkConnectionNotificationToMonitorHandlers(
    CMessagingConnectionContext*, bool) {
    return false;
}
