// HTTP user logins, the manager's own pages and social network requests. Not built yet: each operation
// does what a released manager does (false), so a browser's request gets the router's 404.
#include "server/MessagingProtocolManagement.h"

// Answers false to every login check, page request and social network call it receives. No method
// reads its arguments, writes to the connection or keeps any state. They do not call one another
// either, so the order of calls has no effect on the result.
bool CMessagingProtocolManagement::HandleCookieMonitorIdentification(CMessagingConnectionContext*,
                                                                     const std::string&) {
    return false;
}
bool CMessagingProtocolManagement::CheckForUserAuthorizationHeader(CMessagingConnectionContext*,
                                                                   const char*) {
    return false;
}
// No cookie is looked up, so false here says nothing about whether the request carried one.
bool CMessagingProtocolManagement::CheckUserSessionCookie(CMessagingConnectionContext*) {
    return false;
}
bool CMessagingProtocolManagement::CheckForUserInQueryParameters(CMessagingConnectionContext*,
                                                                 const CURLParametersMap&) {
    return false;
}
// The context has a name in this signature, so the cast to void in the body keeps the compiler
// from reporting an unused parameter.
bool CMessagingProtocolManagement::HandleUserLoginPostData(CMessagingConnectionContext* pContext,
                                                           const CURLParametersMap&) {
    (void)pContext;
    return false;
}
// Nothing is written to the connection, so after false a caller can still send a reply of its own.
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
// The body pointer and length are not touched, so a null body gives the same false as a full one.
bool CMessagingProtocolManagement::HandleSocialNetwork1WebReply(uintptr_t, const uint8_t*, int32_t, void*) {
    return false;
}
bool CMessagingProtocolManagement::SendSocialNetwork1WebRequest(uintptr_t, void*) {
    return false;
}
