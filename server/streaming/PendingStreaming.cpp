// Guest viewers and the streaming protocols (RTSP, RTMP, HTTP-FLV) served through the manager. Not
// built yet: each operation does what a released manager does (false, nothing sent).
#include "server/MessagingProtocolManagement.h"

bool CMessagingProtocolManagement::HandleRTSPClientConnect(CMessagingConnectionContext*) {
    return false;
}
bool CMessagingProtocolManagement::HandleRTSPServerReply(CMessagingConnectionContext*, int32_t, const char*) {
    return false;
}
// The RTMP and HTTP-FLV parts of the guest media distribution.
bool CMessagingProtocolManagement::SendGuestProtocolPreamble(CGuestMonitorChannel*, int64_t) {
    return false;
}
bool CMessagingProtocolManagement::SendGuestProtocolStreamHeader(CGuestMonitorChannel*, int32_t) {
    return false;
}
void CMessagingProtocolManagement::WriteGuestProtocolMedia(CGuestMonitorChannel*, const SMediaPacketInfo&,
                                                           const uint8_t*, int32_t, const uint8_t*, int32_t,
                                                           uint32_t, bool) {}
