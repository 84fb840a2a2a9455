// The manager's own pages: the login form, the logout page, the user menu, the device locations map,
// the progress page of a long task and the site icon. They run on the polling thread that read the
// request. Pages that show a user's devices are protected: a browser sees them when a user is logged in
// on its conversation or its class of conversation accepts unknown users (a local browser with loopback
// trust); any other browser gets the 401 challenge instead. No page or address ever carries credentials:
// the "usid" session cookie identifies the browser.
#include <cstring>
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "connection/UserSessionCookiesMap.h"
#include "foundation/FileAccess.h"
#include "foundation/TraceFrame.h"
#include "foundation/URLParametersMap.h"
#include "foundation/Utf8.h"
#include "records/BinaryPacketInfo.h"
#include "records/DevicesSummaryMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/AccessLists.h"
#include "server/collections/AccessProfile.h"
#include "server/collections/CaptureDeviceHandlersVector.h"
#include "server/collections/ConnectionContextsSet.h"
#include "server/messages/LoginForms.h"
#include "server/messages/PagesIcon.h"

namespace {

constexpr int64_t kMaxIconFileSize = 1 << 20;  // a configured icon above 1 MiB is not served

// The query of a request target: the text after the first '?', or empty.
std::string QueryOf(const std::string& strTarget) {
    // Only the first '?' splits, so "/logout?redirect=a?b" gives "redirect=a?b". A '?' at the very
    // end is fine too: substr at the string's length yields an empty query.
    const size_t question = strTarget.find('?');
    return question == std::string::npos ? std::string() : strTarget.substr(question + 1);
}

// The "usid" value of the request's Cookie header, or empty.
std::string SessionIdOf(CMessagingConnectionContext* pContext) {
    const char* szCookie = pContext->GetRequestCookie();
    // A request without a Cookie header may show up as null or as "", and both mean no session.
    // The test also keeps strlen below from running on null.
    if (szCookie == nullptr || *szCookie == '\0') return std::string();
    CURLParametersMap cookies;
    cookies.FromCookieHeader(szCookie, std::strlen(szCookie));
    std::string strSessionId;
    cookies.GetString("usid", strSessionId);
    return strSessionId;
}

// The device handlers' visibility question, answered by the conversation's access level.
class CConversationVisibility final : public IDeviceVisibility {
  public:
    // Both pointers are borrowed, so the object must not outlive the request. SendUserMenuPage
    // keeps it on the stack just for the call that collects the devices.
    CConversationVisibility(CMessagingProtocolManagement* pManager, CMessagingConnectionContext* pContext)
        : m_pManager(pManager), m_pContext(pContext) {}
    bool CanSeeDevice(int32_t iDeviceId, int32_t iLevel) override {
        // The level asked for is passed on unchanged, so the device list follows the same access
        // rule as the per-device checks elsewhere on the page.
        return m_pManager->IsDeviceAccessAllowed(iDeviceId, m_pContext, iLevel);
    }

  private:
    CMessagingProtocolManagement* m_pManager;
    CMessagingConnectionContext* m_pContext;
};

}  // namespace

// Three things must hold: the conversation has a monitor channel, that channel is not logged out,
// and it has an active user name. Callers that only need yes or no pass null for pwstrUser.
bool CMessagingProtocolManagement::IsBrowserLoggedIn(CMessagingConnectionContext* pContext,
                                                     std::u16string* pwstrUser) {
    CStickyPtr<CMonitorChannel> holder;
    CMonitorChannel* pChannel = GetContextMonitorChannel(pContext, holder);
    if (pChannel == nullptr || pChannel->IsLoggedOut()) return false;
    // The name is fetched into a local first, so the caller's string changes only when the answer
    // is true.
    std::u16string wstrUser;
    if (!pChannel->GetActiveUserName(wstrUser)) return false;
    if (pwstrUser != nullptr) *pwstrUser = wstrUser;
    return true;
}

// The gate for pages that show devices. When it returns false the challenge has already been sent
// as the response, so the caller must return at once and send nothing more.
bool CMessagingProtocolManagement::AdmitBrowserToProtectedPage(CMessagingConnectionContext* pContext) {
    if (IsBrowserLoggedIn(pContext, nullptr)) return true;
    // A browser without a login can still pass through the defaults of its conversation class:
    // either flag, trusted or accepting unknown users, is enough. Without an access profile there
    // are no defaults to consult, and only a logged-in browser gets in.
    if (m_pAccessProfile) {
        CStickyPtr<CMonitorChannel> holder;
        const SConversationAccess access = DescribeConversationAccess(pContext, holder);
        const SAccessDefaults defaults = m_pAccessProfile->GetDefaults(access.eClass);
        if (defaults.bTrusted || defaults.bAcceptUnknownUsers) return true;
    }
    SendAuthenticationChallenge(pContext);
    return false;
}

// This page is not behind AdmitBrowserToProtectedPage, because a browser needs it before it has a
// login.
bool CMessagingProtocolManagement::SendUserLoginPage(CMessagingConnectionContext* pContext,
                                                     const CURLParametersMap& parameters) {
    TRACE_FRAME("MPM::SULP");
    if (pContext == nullptr || IsReleased()) return false;
    std::string strRedirect;
    parameters.GetString("redirect", strRedirect);
    // The redirect target comes from the request, so it goes through SafeRedirect before it is put
    // into the page.
    const std::string strPage = login_pages::BuildLoginFormPage(WideToUTF8(m_wstrApplicationLongName),
                                                                login_pages::SafeRedirect(strRedirect, true));
    return pContext->SendHTTPContent("text/html", false, strPage.data(), static_cast<int64_t>(strPage.size()),
                                     pContext->IsCurrentRequestNotHead());
}

// Ends the login in two places, the conversation's monitor and the session cookie's entry, and
// then answers. A browser that was not logged in gets the page as well, with an empty user name.
bool CMessagingProtocolManagement::SendUserLogoutPage(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::SULOP");
    if (pContext == nullptr || IsReleased()) return false;
    CURLParametersMap parameters;
    const std::string strQuery = QueryOf(pContext->GetRequestURL());
    parameters.FromBuffer(strQuery.data(), strQuery.size());
    std::string strRedirect;
    parameters.GetString("redirect", strRedirect);

    std::u16string wstrUser;
    CStickyPtr<CMonitorChannel> holder;
    if (CMonitorChannel* pChannel = GetContextMonitorChannel(pContext, holder)) {
        // The name is read before the termination call because the page built below still needs
        // it, whatever that call does to the channel.
        pChannel->GetActiveUserName(wstrUser);
        HandleMonitorsConnectionTermination(pContext);
    }
    const std::string strSessionId = SessionIdOf(pContext);
    // Ending the monitor is not enough: the browser can send the same "usid" cookie with its next
    // request, so the cookie's entry has to leave the map too.
    if (!strSessionId.empty() && m_pSessionCookies) m_pSessionCookies->RemoveCookie(strSessionId);

    // The body is built before the header because the header needs its size.
    const std::string strBody =
        login_pages::BuildLogoutBody(login_pages::SafeRedirect(strRedirect, false), WideToUTF8(wstrUser));
    const std::string strHeader = login_pages::BuildLogoutHeader(strBody.size());
    // An empty header counts as a failure, and nothing is sent then. The body follows as a
    // separate message, so it must not go out when the header could not.
    if (strHeader.empty() ||
        !pContext->SendMessage(strHeader.data(), static_cast<int32_t>(strHeader.size()), nullptr))
        return false;
    // A HEAD request ends here successfully: it gets the header, with the size of the body it
    // would have had, but no body.
    if (!pContext->IsCurrentRequestNotHead()) return true;
    return pContext->SendMessage(strBody.data(), static_cast<int32_t>(strBody.size()), nullptr);
}

bool CMessagingProtocolManagement::SendUserMenuPage(CMessagingConnectionContext* pContext, bool bSendBody) {
    TRACE_FRAME("MPM::SUMP");
    if (pContext == nullptr || IsReleased()) return false;
    if (!AdmitBrowserToProtectedPage(pContext)) return false;
    std::u16string wstrUser;
    // The gate also admits browsers without a login, so the login state is asked again. Such a
    // browser keeps the "You are not logged in." text.
    const bool bLoggedIn = IsBrowserLoggedIn(pContext, &wstrUser);
    std::string strLoginText = "You are not logged in.";
    if (bLoggedIn) {
        CStickyPtr<CMonitorChannel> holder;
        // The channel is looked up anew because IsBrowserLoggedIn does not hand out its own. It
        // may be gone by now, in which case the default text stays.
        if (CMonitorChannel* pChannel = GetContextMonitorChannel(pContext, holder))
            pChannel->GetUserLoginText(strLoginText);
    }

    SDevicesSummaryMessage summary;
    if (m_pDeviceHandlers) {
        CConversationVisibility visibility(this, pContext);
        // The visibility object lets the handlers ask about this browser's rights while they fill
        // the summary. Without handlers the summary stays empty and the page says that no devices
        // were found.
        m_pDeviceHandlers->AddDevicesSummary(&summary, &visibility);
    }
    std::string strList;
    if (summary.CaptureDevices.empty()) {
        strList = "<p>No devices found.</p><br/>";
    } else {
        strList = "<UL>";
        for (const SCaptureDeviceSummary& device : summary.CaptureDevices) {
            const std::string strId = std::to_string(device.DeviceID);
            // Device and channel names are free text, so they are escaped before they enter the
            // HTML. The ids are numbers and need no escaping.
            strList += "<LI>" + login_pages::EscapeHTML(WideToUTF8(device.Name)) + "<UL>";
            int32_t iCamera = 0;
            for (const SChannelSummary& channel : device.VideoChannels) {
                // Cameras are numbered from 1 by their place in the list, and named channels count
                // too. For device 7, an unnamed second channel is labelled "Camera 2" and links to
                // /stream/device_7_camera_2.html.
                ++iCamera;
                const std::string strCamera = std::to_string(iCamera);
                const std::string strLabel = channel.Name.empty()
                                                 ? "Camera " + strCamera
                                                 : login_pages::EscapeHTML(WideToUTF8(channel.Name));
                strList += "<LI><a href=\"/stream/device_" + strId + "_camera_" + strCamera + ".html\">" +
                           strLabel + "</a></LI>";
            }
            SDeviceLocation location;
            // The link appears only for a device whose location is known. Its device_id parameter
            // is the one SendDeviceMapPage reads.
            if (GetDeviceLocation(device.DeviceID, &location))
                strList += "<LI><a href='map?device_id=" + strId + "'>Location</a></LI>";
            // Being listed is not enough for this link: it needs administrative access to the
            // device, checked for each device separately.
            if (IsDeviceAccessAllowed(device.DeviceID, pContext, kAccessAdministrative))
                strList += "<LI><a href='client_streams?device_id=" + strId + "'>Client Streams</a></LI>";
            strList += "</UL></LI><br/>";
        }
        strList += "</UL>";
    }
    const std::string strPage = login_pages::BuildUserMenuPage(
        WideToUTF8(GetApplicationShortName().empty() ? std::u16string(u"QVX") : GetApplicationShortName()),
        strLoginText, bLoggedIn, strList);
    return pContext->SendHTTPContent("text/html", false, strPage.data(), static_cast<int64_t>(strPage.size()),
                                     bSendBody);
}

bool CMessagingProtocolManagement::SendDeviceMapPage(CMessagingConnectionContext* pContext,
                                                     const std::string& strQuery) {
    TRACE_FRAME("MPM::SDMP");
    if (pContext == nullptr || IsReleased()) return false;
    if (!AdmitBrowserToProtectedPage(pContext)) return false;
    CURLParametersMap parameters;
    parameters.FromBuffer(strQuery.data(), strQuery.size());
    // Without a device_id the page is built with -1, which stands for no particular device.
    const int32_t iDeviceId = parameters.GetInt("device_id", -1);
    // The way back depends on how the browser was admitted: a logged-in user returns to the user
    // menu, while one let in by its class defaults goes to the video streams page.
    const std::string strBackLink = IsBrowserLoggedIn(pContext, nullptr) ? "user_menu" : "videostreams.html";
    const std::string strPage =
        login_pages::BuildDeviceMapPage(iDeviceId, "/queries/getdevicelocations", strBackLink);
    // Not cacheable: the page belongs to one logged-in browser.
    return pContext->SendHTTPContent("text/html", false, strPage.data(), static_cast<int64_t>(strPage.size()),
                                     pContext->IsCurrentRequestNotHead());
}

// Reports how far the task behind the request id context_id has come. The percentage is -1 when
// the id is missing or 0, when there is no contexts set, or when no context has that id.
bool CMessagingProtocolManagement::SendTaskProgressPage(CMessagingConnectionContext* pContext,
                                                        const std::string& strQuery) {
    TRACE_FRAME("MPM::STPP");
    if (pContext == nullptr || IsReleased()) return false;
    CURLParametersMap parameters;
    parameters.FromBuffer(strQuery.data(), strQuery.size());
    const int32_t iContextId = parameters.GetInt("context_id", 0);
    int32_t iPercentage = -1;
    if (iContextId != 0 && m_pConnectionContextsSet) {
        // The lookup gets the address of iPercentage, so the value is set back to -1 when nothing
        // was found.
        if (!m_pConnectionContextsSet->HasContextForRequestID(static_cast<uint32_t>(iContextId),
                                                              &iPercentage))
            iPercentage = -1;
    }
    const std::string strPage = login_pages::BuildTaskProgressBody(iPercentage);
    return pContext->SendHTTPContent("text/html", false, strPage.data(), static_cast<int64_t>(strPage.size()),
                                     pContext->IsCurrentRequestNotHead());
}

// Tries the configured file first and falls back to the built-in icon whenever that yields no
// bytes: no path, a failed open, an empty or too large file, or a short read.
bool CMessagingProtocolManagement::SendHTTPIcon(CMessagingConnectionContext* pContext, bool bSendBody) {
    TRACE_FRAME("MPM::SHI");
    if (pContext == nullptr || IsReleased()) return false;
    std::vector<uint8_t> icon;
    if (!m_wstrIconFilePath.empty()) {
        // The file is opened again for each request, so a replaced icon shows up without a
        // restart.
        CFileAccess file;
        if (file.Open(m_wstrIconFilePath, CFileAccess::kModeRead, true)) {
            const uint64_t qwSize = file.GetSize();
            // The limit is inclusive: 1048576 bytes are still served, 1048577 are not. It also
            // bounds the allocation below and keeps the size well within the int32_t that Read
            // takes.
            if (qwSize > 0 && qwSize <= static_cast<uint64_t>(kMaxIconFileSize)) {
                icon.resize(static_cast<size_t>(qwSize));
                // A partial read is thrown away whole, so the browser gets the complete built-in
                // icon and not a truncated file.
                if (file.Read(icon.data(), static_cast<int32_t>(icon.size())) !=
                    static_cast<int32_t>(icon.size()))
                    icon.clear();
            }
        }
    }
    if (icon.empty()) icon = pages_icon::BuiltInIcon();
    return pContext->SendHTTPContent("image/vnd.microsoft.icon", true, icon.data(),
                                     static_cast<int64_t>(icon.size()), bSendBody);
}

// The path is only stored here. SendHTTPIcon opens it at the next request, so a wrong path is not
// reported to the caller, and an empty one selects the built-in icon.
void CMessagingProtocolManagement::SetIconFilePath(const std::u16string& wstrPath) {
    m_wstrIconFilePath = wstrPath;
}
