// Guest viewers and the streaming protocols (RTSP, RTMP, HTTP-FLV) served through the manager. Not
// built yet: each operation does what a released manager does (false, nothing sent).
#include "server/MessagingProtocolManagement.h"

bool CMessagingProtocolManagement::AddGuestMonitor(CMessagingConnectionContext*, int32_t, int32_t) {
    return false;
}
bool CMessagingProtocolManagement::AddGuestMonitorChannel(CGuestMonitorChannel*) {
    return false;
}
bool CMessagingProtocolManagement::DistributeGuestDeviceMedia(CMediaStream*, const SMediaPacketInfo&,
                                                              SBinaryPacketFields*) {
    return false;
}
bool CMessagingProtocolManagement::SendStreamCommandToDevice(int32_t, int32_t, int32_t, bool) {
    return false;
}
bool CMessagingProtocolManagement::HandleRTMPClientConnect(CMessagingConnectionContext*) {
    return false;
}
bool CMessagingProtocolManagement::SendRTMPMetadataCommand(CMessagingConnectionContext*, int32_t) {
    return false;
}
bool CMessagingProtocolManagement::HandleRTSPClientConnect(CMessagingConnectionContext*) {
    return false;
}
bool CMessagingProtocolManagement::HandleRTSPServerReply(CMessagingConnectionContext*, int32_t, const char*) {
    return false;
}
bool CMessagingProtocolManagement::HandleRTSPOptionsRequest(CMessagingConnectionContext*, const char*) {
    return false;
}
bool CMessagingProtocolManagement::HandleRTSPDescribeRequest(CMessagingConnectionContext*, const char*) {
    return false;
}
bool CMessagingProtocolManagement::HandleRTSPSetupRequest(CMessagingConnectionContext*, const char*,
                                                          const char*) {
    return false;
}
bool CMessagingProtocolManagement::HandleRTSPPlayRequest(CMessagingConnectionContext*, const char*) {
    return false;
}
bool CMessagingProtocolManagement::HandleRTSPTearDownRequest(CMessagingConnectionContext*, const char*) {
    return false;
}
bool CMessagingProtocolManagement::HandleRTSPGetParameterRequest(CMessagingConnectionContext*, const char*) {
    return false;
}
bool CMessagingProtocolManagement::HandleRTSPSetParameterRequest(CMessagingConnectionContext*, const char*) {
    return false;
}
bool CMessagingProtocolManagement::ParseRTSPTransport(const char*, int32_t*, int32_t*) {
    return false;
}
bool CMessagingProtocolManagement::BuildSDP(int32_t, const std::string&, std::string*) {
    return false;
}
bool CMessagingProtocolManagement::AppendRTPInfo(int32_t, const std::string&, std::string*) {
    return false;
}
bool CMessagingProtocolManagement::SendRTSPRecord(CMessagingConnectionContext*) {
    return false;
}
bool CMessagingProtocolManagement::SendRTSPRecordSetup(CMessagingConnectionContext*) {
    return false;
}
bool CMessagingProtocolManagement::StartStreamToServer(int32_t, const std::string&) {
    return false;
}
bool CMessagingProtocolManagement::SendVideoStreamHeader(CMessagingConnectionContext*, int32_t, int32_t) {
    return false;
}
bool CMessagingProtocolManagement::SendAudioStreamHeader(CMessagingConnectionContext*, int32_t, int32_t) {
    return false;
}
bool CMessagingProtocolManagement::GetMP4StreamHeader(int32_t, int32_t, std::string*) {
    return false;
}
