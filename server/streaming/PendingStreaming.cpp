// Guest viewers and the streaming protocols (RTSP, RTMP, HTTP-FLV) served through the manager. Not
// built yet: each operation does what a released manager does (false, nothing sent).
#include "server/MessagingProtocolManagement.h"

bool CMessagingProtocolManagement::HandleRTSPClientConnect(CMessagingConnectionContext*) {
    return false;
}
bool CMessagingProtocolManagement::HandleRTSPServerReply(CMessagingConnectionContext*, int32_t, const char*) {
    return false;
}
