// Device messages, monitor identification and logins, monitor messages, device commands and the
// manager's own login pages. Their parts of the server are not built yet: each operation does what a
// released manager does (nothing; false, 0 or empty), so a peer's message is dropped, never
// half-handled, and a browser's request for one of these pages gets the router's 404.
#include "server/MessagingProtocolManagement.h"

// Accepts device and monitor messages, logins, page requests and commands, and leaves all of them
// without effect. The message handlers have empty bodies, the operations with a bool result return
// false, and the folder query returns an empty string. No argument is read or changed and no
// member is touched, so the methods depend on neither each other nor the order of calls. Callers
// must therefore take their next step from the return value alone.
void CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage(CMessagingConnectionContext*,
                                                                    SMessageBuffer*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage(CMessagingConnectionContext*,
                                                                    SMessageBuffer*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage(CMessagingConnectionContext*,
                                                                             SMessageBuffer*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceRulesMessage(CMessagingConnectionContext*,
                                                                   SMessageBuffer*) {}
// The message buffer is neither read nor released here, so whoever passed it in still has to deal
// with it.
void CMessagingProtocolManagement::HandleCaptureDeviceEvent(CMessagingConnectionContext*, SMessageBuffer*) {}
void CMessagingProtocolManagement::HandleMonitorIdentificationMessage(CMessagingConnectionContext*,
                                                                      SMessageBuffer*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceCommandMessage(CMessagingConnectionContext*,
                                                                     SMessageBuffer*) {}
void CMessagingProtocolManagement::HandleMonitorMessage(CMessagingConnectionContext*, SMessageBuffer*) {}

// False leaves the context exactly as it came in: no monitor is attached and no identification is
// stored on it.
bool CMessagingProtocolManagement::HandleMonitorIdentification(CMessagingConnectionContext*,
                                                               const CMonitorIdentification&, bool) {
    return false;
}
bool CMessagingProtocolManagement::HandleCookieMonitorIdentification(CMessagingConnectionContext*,
                                                                     const std::string&) {
    return false;
}
bool CMessagingProtocolManagement::CheckForUserAuthorizationHeader(CMessagingConnectionContext*,
                                                                   const char*) {
    return false;
}
bool CMessagingProtocolManagement::CheckUserSessionCookie(CMessagingConnectionContext*) {
    return false;
}
bool CMessagingProtocolManagement::CheckForUserInQueryParameters(CMessagingConnectionContext*,
                                                                 const CURLParametersMap&) {
    return false;
}
// Only the context is named, and the cast to void marks it as deliberately unused; the posted
// fields stay unnamed and unread.
bool CMessagingProtocolManagement::HandleUserLoginPostData(CMessagingConnectionContext* pContext,
                                                           const CURLParametersMap&) {
    (void)pContext;
    return false;
}
// No challenge goes out, so false also means that the connection has had nothing written to it.
bool CMessagingProtocolManagement::SendAuthenticationChallenge(CMessagingConnectionContext*) {
    return false;
}
bool CMessagingProtocolManagement::SendRequestUserAuthenticationForHTTPConnection(uint32_t, const char*,
                                                                                  const std::string&) {
    return false;
}
bool CMessagingProtocolManagement::SendUserLoginPage(CMessagingConnectionContext*, const CURLParametersMap&) {
    return false;
}
bool CMessagingProtocolManagement::SendUserLogoutPage(CMessagingConnectionContext*) {
    return false;
}
bool CMessagingProtocolManagement::SendDeviceMapPage(CMessagingConnectionContext*, const std::string&) {
    return false;
}
bool CMessagingProtocolManagement::SendTaskProgressPage(CMessagingConnectionContext*, const std::string&) {
    return false;
}
bool CMessagingProtocolManagement::SendHTTPIcon(CMessagingConnectionContext*, bool) {
    return false;
}
// False means that the event reached no receiver. It is not queued, so a later call will not
// deliver it.
bool CMessagingProtocolManagement::DistributeDeviceEvent(const SCaptureDeviceEvent&) {
    return false;
}
bool CMessagingProtocolManagement::DistributeMonitorMessage(const SMonitorMessage&, int32_t) {
    return false;
}
bool CMessagingProtocolManagement::SendNetworkConnectionNotificationToMonitorHandlers(
    CMessagingConnectionContext*, bool) {
    return false;
}
// The command comes in by non-const reference but is left unchanged, so the caller may reuse it
// after the false.
bool CMessagingProtocolManagement::SendCommandToDevice(SCaptureDeviceCommand&, CMessagingConnectionContext*) {
    return false;
}
// CMonitorBehaviorBase::SendCommandToDevice returns this result unchanged, and so does the last
// step of the social network reply handling. With this body both do their preparation and then
// report false.
bool CMessagingProtocolManagement::SendCommandToDeviceFromComponent(SCaptureDeviceCommand&, bool) {
    return false;
}
bool CMessagingProtocolManagement::ExecuteLocalServerCommand(SCaptureDeviceCommand&,
                                                             CMessagingConnectionContext*) {
    return false;
}
// The list is neither cleared nor extended, so entries the caller already had in it survive the
// call. A null list is harmless because the pointer is never followed.
bool CMessagingProtocolManagement::BuildConnectionMessages(CMessagingConnectionContext*,
                                                           std::vector<std::string>*) {
    return false;
}
bool CMessagingProtocolManagement::BuildConnectionMessagesForDevice(int32_t, std::vector<std::string>*,
                                                                    CMessagingConnectionContext*) {
    return false;
}
bool CMessagingProtocolManagement::HandleSocialNetwork1WebReply(uintptr_t, const uint8_t*, int32_t, void*) {
    return false;
}
bool CMessagingProtocolManagement::SendSocialNetwork1WebRequest(uintptr_t, void*) {
    return false;
}
// The answer does not depend on the two numbers or on the context: permission is refused for all
// of them.
bool CMessagingProtocolManagement::VerifyFileCommandPermission(int32_t, int32_t,
                                                               CMessagingConnectionContext*) {
    return false;
}
// There is no separate error result, so a caller has to test for the empty string before it joins
// a file name to the folder.
std::u16string CMessagingProtocolManagement::GetFileTransferFolder(int32_t) {
    return std::u16string();
}
// There is no return value, so a caller cannot tell from this call that the monitor was sent
// nothing.
void CMessagingProtocolManagement::SendDeviceConnectionMessagesToMonitor(CMessagingConnectionContext*) {}
void CMessagingProtocolManagement::SendRecordersStatusToContext(CMessagingConnectionContext*) {}
