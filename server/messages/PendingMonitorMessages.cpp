// Monitor identification over XML and monitor messages. Not built yet: each operation does what a
// released manager does (nothing; false), so a peer's message is dropped, never half-handled.
#include "server/MessagingProtocolManagement.h"

void CMessagingProtocolManagement::HandleMonitorIdentificationMessage(CMessagingConnectionContext*,
                                                                      SMessageBuffer*) {}
void CMessagingProtocolManagement::HandleMonitorMessage(CMessagingConnectionContext*, SMessageBuffer*) {}
bool CMessagingProtocolManagement::HandleMonitorIdentification(CMessagingConnectionContext*,
                                                               const CMonitorIdentification&, bool) {
    return false;
}
