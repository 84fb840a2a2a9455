// Monitor messages. Not built yet: each operation does what a
// released manager does (nothing; false), so a peer's message is dropped, never half-handled.
#include "server/MessagingProtocolManagement.h"

void CMessagingProtocolManagement::HandleMonitorMessage(CMessagingConnectionContext*, SMessageBuffer*) {}
bool CMessagingProtocolManagement::DistributeMonitorMessage(const SMonitorMessage&, int32_t) {
    return false;
}
