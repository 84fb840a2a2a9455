// The HTTP GET and POST routers of the server's one TCP port: the web-server extensions first, then
// the manager's own pages, else 404.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "connection/MessagingConnectionContext.h"
#include "connection/WebServerExtensions.h"
#include "foundation/TraceFrame.h"
#include "foundation/URLParametersMap.h"
#include "foundation/XMLLogMessage.h"
#include "platform/Clock.h"
#include "server/MessagingProtocolManagement.h"
#include "server/pages/DeviceLocationsQuery.h"

namespace {

// The lowest access level that opens the diagnostic pages to a browser on another machine. The
// test is "at least", so 8 and above pass and 7 does not.
constexpr int32_t kAdministrativeLevel = 8;
// Size in bytes of the buffer for the thread report page. A longer report is cut at this size, not
// refused.
constexpr int32_t kThreadReportSize = 16'384;

constexpr const char kCrossDomainPolicy[] =
    "<?xml version=\"1.0\"?>\r\n"
    "<!DOCTYPE cross-domain-policy SYSTEM \"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">\r\n"
    "<cross-domain-policy>\r\n"
    "<site-control permitted-cross-domain-policies=\"all\"/>\r\n"
    "<allow-access-from domain=\"*\" secure=\"false\"/>\r\n"
    "<allow-http-request-headers-from domain=\"*\" headers=\"*\" secure=\"false\"/>\r\n"
    "</cross-domain-policy>\r\n";

// The %s takes the local address text and the %d the local port. The order and types must match
// the arguments of the snprintf call in HandleHTTPGet.
constexpr const char kIdentFormat[] =
    "<fcs>\r\n<Company>Veltrano Ltd</Company>\r\n<Team>Quorvex Server</Team>\r\n<ip>%s:%d</ip>\r\n</fcs>\r\n";

// Changes only the letters A to Z, whatever the locale, so bytes of non-ASCII characters pass
// unchanged and the length stays the same.
std::string ToLowerASCII(const std::string& text) {
    std::string lower = text;
    for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return lower;
}

// The path of a request target: the text before the first '?'.
std::string PathOf(const std::string& target) {
    // "/map?id=3" gives "/map", a target without '?' comes back whole, and one that begins with
    // '?' gives an empty path.
    const size_t question = target.find('?');
    return question == std::string::npos ? target : target.substr(0, question);
}

bool IsLoopbackAddress(const std::string& address) {
    return address.compare(0, 4, "127.") == 0 || address == "::1";
}

}  // namespace

std::u16string CMessagingProtocolManagement::GetServerName() {
    return m_wstrApplicationLongName.empty() ? std::u16string(u"Quorvex Server") : m_wstrApplicationLongName;
}

int64_t CMessagingProtocolManagement::GetClockSeconds() {
    // The monotonic clock keeps this count unaffected by changes of the system time. The division
    // drops the fraction: 2,999,999 microseconds after the start is still second 2.
    return (platform::MonotonicMicroseconds() - m_llStartTimeUs) / 1'000'000;
}

void CMessagingProtocolManagement::RouteGetRequest(CMessagingConnectionContext* pContext,
                                                   const char* szTarget, bool bSendBody) {
    // A null pointer must be stopped here, because the call below turns the target into a
    // std::string. Such a request gets no reply from this method.
    if (szTarget == nullptr || *szTarget == '\0') return;
    HandleHTTPGet(pContext, szTarget, bSendBody);
}

void CMessagingProtocolManagement::RoutePostRequest(CMessagingConnectionContext* pContext,
                                                    const char* szTarget, const uint8_t* pBody,
                                                    int32_t iLength) {
    if (szTarget == nullptr || *szTarget == '\0') return;
    HandleHTTPPost(pContext, szTarget, pBody, iLength);
}

bool CMessagingProtocolManagement::AcceptsLargeContent(CMessagingConnectionContext* pContext,
                                                       const char* szTarget, int32_t iLength) {
    // Before Initialize there are no extensions, and after the release none may be called: in both
    // cases large content is refused.
    if (!m_pWebServerExtensions || IsReleased()) return false;
    // Only an extension can accept a large body. The manager's own POST pages have no say here.
    if (!m_pWebServerExtensions->AcceptsLargeContent(pContext, szTarget, iLength)) return false;
    // Without a login a conversation may not hold a large body: the request's own session cookie or
    // Authorization header is looked at now, before its body is read (an upload by a logged-in user
    // then takes from the input budget instead).
    if (pContext != nullptr && !pContext->IsInputTrusted() && !CheckUserSessionCookie(pContext))
        CheckForUserAuthorizationHeader(pContext, "POST");
    return true;
}

void CMessagingProtocolManagement::HandleRTSPRequest(CMessagingConnectionContext* pContext, int32_t eMethod,
                                                     const char* szURL, const char* szTransport) {
    RouteRTSPRequest(pContext, eMethod, szURL, szTransport);
}

void CMessagingProtocolManagement::HandleRTSPReply(CMessagingConnectionContext* pContext, int32_t iReplyCode,
                                                   const char* szTransport) {
    // Replies come only to this side's own requests: those of its RTSP client streams.
    HandleRTSPServerReply(pContext, iReplyCode, szTransport);
}

// Returns the number of bytes written, at most iSize. No terminating zero is added, so the caller
// must use the returned length.
int32_t CMessagingProtocolManagement::WriteThreadsStateReport(char* pBuffer, int32_t iSize) {
    if (pBuffer == nullptr || iSize <= 0) return 0;
    std::string report = "Threads of the relay server\r\n";
    {
        // StartPolling adds ids to this list under the same lock. The lock covers only the reading
        // of the list and is gone before the copy.
        CMutualExclusionLock lock(m_mutexPolling);
        for (uint32_t dwId : m_pollingThreadIds) {
            report += "QVX Polling, thread id " + std::to_string(dwId) + "\r\n";
        }
    }
    // The heading alone is 29 bytes, so a buffer of 10 receives just "Threads of" and the result
    // is 10.
    const int32_t iLength =
        static_cast<int32_t>(report.size()) < iSize ? static_cast<int32_t>(report.size()) : iSize;
    std::memcpy(pBuffer, report.data(), static_cast<size_t>(iLength));
    return iLength;
}

// Both routers call this after their null test and before any page is chosen, so a request that
// ends in 404 counts too.
void CMessagingProtocolManagement::NoteHTTPRequest(CMessagingConnectionContext* pContext) {
    // The first request of a conversation tells the local monitor handlers that a peer connected (its
    // end tells them it left, with every other conversation's end).
    if (pContext->CountHTTPRequest() == 1) SendNetworkConnectionNotificationToMonitorHandlers(pContext, true);
}

// The first match wins, so the order of the tests below is part of the behaviour. False means that
// no route produced a page, even where an error reply has been sent.
bool CMessagingProtocolManagement::HandleHTTPGet(CMessagingConnectionContext* pContext,
                                                 const std::string& strURL, bool bSendBody) {
    TRACE_FRAME("MPM::HHG");
    if (pContext == nullptr || IsReleased()) return false;
    NoteHTTPRequest(pContext);
    const std::string strPath = PathOf(strURL);
    const char* szObject = strPath.c_str();  // the path only: a query may hold a password
    TRACE_VARIABLE("szObject", &szObject, tvtString);

    // Both login checks come before the extensions are asked, so that an extension already finds
    // the user known. Unlike in AcceptsLargeContent, the cookie is checked whatever the header
    // gave.
    CheckForUserAuthorizationHeader(pContext, "GET");
    CheckUserSessionCookie(pContext);
    // An extension gets the target as sent, with its query and letter case. It is asked first, so
    // it can take over any path below, even "/".
    if (m_pWebServerExtensions && m_pWebServerExtensions->DispatchGet(pContext, strURL.c_str(), bSendBody)) {
        return true;
    }

    const size_t question = strURL.find('?');
    // "/map?a=1" gives "a=1"; "/map" and "/map?" both give an empty query.
    const std::string strQuery = question == std::string::npos ? std::string() : strURL.substr(question + 1);
    const std::string strLower = ToLowerASCII(strPath);
    // The view points into strLower, which must stay unchanged and alive for as long as the view
    // is used.
    const std::string_view lower = strLower;  // compared by length first, then by letters
    if (lower == "/") return pContext->SendStatusPage(bSendBody);
    // The WebSocket rows match the path as sent. "/websocket" needs no login; "/websocket_auth" needs
    // a logged-in user, and a browser's page of another origin cannot open it with the user's cookie.
    if (strPath == "/websocket") {
        if (pContext->UpgradeToWebSocket(false)) return true;
        pContext->SendHTTPTextReply(400, "Bad Request");
        return false;
    }
    if (strPath == "/websocket_auth") {
        CStickyPtr<IConversationMonitorChannel> channel;
        std::u16string wstrUser;
        // A missing channel, no active user and an empty name all lead to the same login
        // challenge. The query parameters are read only further down, so a user named there does
        // not count for this row.
        if (pContext->GetMonitorChannel(channel) == nullptr || !channel->GetActiveUserName(wstrUser) ||
            wstrUser.empty()) {
            return SendAuthenticationChallenge(pContext);
        }
        if (pContext->UpgradeToWebSocket(true)) return true;
        pContext->SendHTTPTextReply(400, "Bad Request");
        return false;
    }

    CURLParametersMap parameters;
    parameters.FromBuffer(strQuery.data(), strQuery.size());
    // Done before the first page that depends on the user, so that a login given in the query
    // holds for this same request.
    CheckForUserInQueryParameters(pContext, parameters);

    if (lower == "/userlogin") return SendUserLoginPage(pContext, parameters);
    if (lower == "/userlogout") return SendUserLogoutPage(pContext);
    // Some pages take the parsed parameters and others the raw query text, which they have to read
    // themselves.
    if (lower == "/queries/transfer_progress") return SendTaskProgressPage(pContext, strQuery);
    if (lower == "/favicon.ico") return SendHTTPIcon(pContext, bSendBody);
    if (lower == "/user_menu") return SendDevicesPage(pContext, true, bSendBody);
    if (lower == "/videostreams.html") return SendDevicesPage(pContext, false, bSendBody);
    if (lower == "/queries/getdevicessummary") return SendDevicesSummaryQuery(pContext, bSendBody);
    if (lower == "/queries/getdevicelocations")
        return device_pages::SendDeviceLocationsQuery(this, pContext, bSendBody);
    if (lower == "/commands/ptz") return HandlePTZPage(pContext, parameters);
    if (lower == "/command/setportvalue") return HandleSetPortValuePage(pContext, parameters);
    if (lower == "/command/sms") return HandleSMSPage(pContext, parameters);
    if (lower == "/client_streams") return SendClientStreamsPage(pContext, strQuery);
    if (lower == "/edit_client_stream") return SendEditClientStreamPage(pContext, strQuery);
    if (lower == "/delete_client_stream") return SendDeleteClientStreamPage(pContext, strQuery);
    if (lower == "/delete_all_client_streams") return SendDeleteAllClientStreamsPage(pContext, strQuery);
    // Looked up by the lower-case path. The rows above take precedence over a static resource of
    // the same name, while a resource would hide the rows below.
    if (SendStaticResource(pContext, strLower, bSendBody)) return true;
    if (lower == "/playfile.html") return SendFilePlayerPage(pContext, parameters, bSendBody);
    if (lower == "/map") return SendDeviceMapPage(pContext, strQuery);

    if (lower == "/queries/threadstacks" || lower == "/debug/binarypacketspool") {
        // Diagnostics: only for an administrator or a browser on this machine.
        const bool bAllowed = IsLoopbackAddress(pContext->GetRemoteAddress()) ||
                              GetDeviceAccessLevel(0, pContext) >= kAdministrativeLevel;
        if (bAllowed) {
            if (lower == "/debug/binarypacketspool")
                return SendBinaryPacketsPoolDumpPage(pContext, bSendBody);
            std::string report(kThreadReportSize, '\0');
            // The string is only a buffer of fixed size; iLength tells how much of it is text, and
            // just that part is sent.
            const int32_t iLength = WriteThreadsStateReport(report.data(), kThreadReportSize);
            return pContext->SendHTTPContent("text/plain", false, report.data(), iLength, bSendBody);
        }
    } else if (lower == "/crossdomain.xml") {
        return pContext->SendHTTPContent("text/xml", true, kCrossDomainPolicy,
                                         std::strlen(kCrossDomainPolicy), bSendBody);
    } else if (lower == "/fcs/ident") {
        const std::string& strLocal = pContext->GetLocalAddressText();
        CStickyPtr<IInternetConnection> connection;
        // Without a connection object the page still goes out, with port 0.
        const uint32_t dwLocalPort =
            pContext->GetConnection(connection) != nullptr ? connection->GetLocalPort() : 0;
        // sizeof counts the format with its terminating zero, and the address length is added to
        // it. The extra 100 bytes leave ample room for the digits of the port.
        std::string text(sizeof(kIdentFormat) + 100 + strLocal.size(), '\0');
        const int iLength = std::snprintf(text.data(), text.size(), kIdentFormat, strLocal.c_str(),
                                          static_cast<int>(dwLocalPort));
        // snprintf returns a negative number on failure and the full needed length when the text
        // is cut. In either case nothing is sent here and the later routes are tried.
        if (iLength > 0 && static_cast<size_t>(iLength) < text.size()) {
            return pContext->SendHTTPContent("text/xml", true, text.data(), iLength, bSendBody);
        }
    }
    // Gets the path in its original letter case, unlike the static resources and the stream
    // routes.
    if (RouteStoredFileRequest(pContext, strPath, bSendBody)) return true;
    // The prefix has 8 characters, and a shorter path just fails the compare. Since the path is in
    // lower case, "/Stream/5" matches too.
    if (strLower.compare(0, 8, "/stream/") == 0 && HandleHTTPStreamRequest(pContext, strLower, strQuery, bSendBody))
        return true;
    // Tried only when the stream handler above declined the same path, so a stream takes
    // precedence over its player page.
    if (strLower.compare(0, 8, "/stream/") == 0 && HandleStreamPlayerPageRequest(pContext, strLower, bSendBody))
        return true;

    // The level is tested first so that no message is built when it would not be logged.
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"HTTP GET page not found!");
        message.AddParameter(u"Query", strPath);
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    pContext->SendHTTPTextReply(404, "Not Found");
    return false;
}

bool CMessagingProtocolManagement::HandleHTTPPost(CMessagingConnectionContext* pContext,
                                                  const std::string& strURL, const uint8_t* pBody,
                                                  int32_t iLength) {
    TRACE_FRAME("MPM::HHP");
    if (pContext == nullptr || IsReleased()) return false;
    NoteHTTPRequest(pContext);
    CheckForUserAuthorizationHeader(pContext, "POST");
    CheckUserSessionCookie(pContext);
    // An extension that takes the request gets the raw body. The body is parsed as form parameters
    // only if none does.
    if (m_pWebServerExtensions &&
        m_pWebServerExtensions->DispatchPost(pContext, strURL.c_str(), pBody, iLength)) {
        return true;
    }
    // The query stays in this text, so the rows below match only a target without one. "/fcm" is
    // the exception, as it is compared by its path alone.
    const std::string strLower = ToLowerASCII(strURL);
    CURLParametersMap parameters;
    // With no body the map stays empty, and the page handlers are still called with it. Parameters
    // come from the body here, not from the target.
    if (pBody != nullptr && iLength > 0) {
        parameters.FromBuffer(reinterpret_cast<const char*>(pBody), static_cast<size_t>(iLength));
    }
    CheckForUserInQueryParameters(pContext, parameters);
    if (strLower == "/userlogin") return HandleUserLoginPostData(pContext, parameters);
    // Gets the raw body next to the parsed rows, because this handler reads the content itself.
    if (PathOf(strLower) == "/fcm") return HandleFCMClientRequest(pContext, pBody, iLength);
    if (strLower == "/commands/ptz") return HandlePTZPage(pContext, parameters);
    if (strLower == "/command/setportvalue") return HandleSetPortValuePage(pContext, parameters);
    if (strLower == "/command/sms") return HandleSMSPage(pContext, parameters);
    if (strLower == "/command/record") return HandleRecordPage(pContext, parameters);
    if (strLower == "/set_client_stream") return HandleSetClientStreamPage(pContext, parameters);

    // The result tells whether the 404 reply was sent, whereas HandleHTTPGet returns false for an
    // unknown page.
    const bool bResult = pContext->SendHTTPTextReply(404, "Not Found");
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"HTTP POST page not found!");
        message.AddParameter(u"Query", PathOf(strURL));  // never the query: it may hold a password
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    return bResult;
}
