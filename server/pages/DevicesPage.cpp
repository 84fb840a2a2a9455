// The devices page ("/videostreams.html", "/user_menu") and the devices summary query: the devices the
// browser's conversation may see, with one link per camera and per camera with its microphone. Every
// name a device reported is escaped; no link carries credentials (the "usid" session cookie identifies
// the browser). Polling threads.
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "records/CaptureDeviceStatus.h"
#include "records/DevicesSummaryMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/AccessLists.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/CaptureDeviceHandlersVector.h"
#include "server/messages/LoginForms.h"

namespace {

// The device handlers' visibility question, answered by the conversation's access level.
class CPageVisibility final : public IDeviceVisibility {
  public:
    // Keeps plain pointers and owns neither object, so an instance must not outlive the request;
    // CollectVisibleDevices makes one on the stack for a single call.
    CPageVisibility(CMessagingProtocolManagement* pManager, CMessagingConnectionContext* pContext)
        : m_pManager(pManager), m_pContext(pContext) {}
    // The level is chosen by the device handlers for each question and passed on unchanged.
    bool CanSeeDevice(int32_t iDeviceId, int32_t iLevel) override {
        return m_pManager->IsDeviceAccessAllowed(iDeviceId, m_pContext, iLevel);
    }

  private:
    CMessagingProtocolManagement* m_pManager;
    CMessagingConnectionContext* m_pContext;
};

// Falls back to "QVX" when no short name is set, so titles are never blank. The result is not
// escaped: SendDevicesPage escapes it for the HTML it writes itself and hands it unescaped to
// BuildUserMenuPage.
std::string ApplicationName(CMessagingProtocolManagement* pManager) {
    const std::u16string& wstrName = pManager->GetApplicationShortName();
    return wstrName.empty() ? std::string("QVX") : WideToUTF8(wstrName);
}

}  // namespace

// Fills one summary from two sources, the device handlers first and the device channels after
// them; a source that does not exist is skipped. Both filter through IsDeviceAccessAllowed with
// the same conversation. The summary query and the devices page both call this, so they apply the
// same visibility rules.
void CMessagingProtocolManagement::CollectVisibleDevices(CMessagingConnectionContext* pContext,
                                                         SDevicesSummaryMessage* pSummary) {
    if (m_pDeviceHandlers) {
        CPageVisibility visibility(this, pContext);
        m_pDeviceHandlers->AddDevicesSummary(pSummary, &visibility);
    }
    if (m_pDeviceChannels) {
        // For the channels the level is fixed here at kAccessAware, the level needed for a device
        // to be listed at all.
        m_pDeviceChannels->AddDevicesSummary(*pSummary, pContext, [this, pContext](int32_t iDeviceId) {
            return IsDeviceAccessAllowed(iDeviceId, pContext, kAccessAware);
        });
    }
}

bool CMessagingProtocolManagement::SendDevicesSummaryQuery(CMessagingConnectionContext* pContext,
                                                           bool bSendBody) {
    TRACE_FRAME("MPM::SDSQ");
    if (pContext == nullptr || IsReleased()) return false;
    SDevicesSummaryMessage summary;
    CollectVisibleDevices(pContext, &summary);
    std::string strText;
    // The text is complete before any reply starts, so a failed conversion can still be answered
    // with 500.
    if (!CreateXMLMessageString(summary, &strText))
        return pContext->SendHTTPTextReply(500, "Internal Server Error");
    return pContext->SendHTTPContent("text/xml", false, strText.data(), static_cast<int64_t>(strText.size()),
                                     bSendBody);
}

bool CMessagingProtocolManagement::SendDevicesPage(CMessagingConnectionContext* pContext, bool bUserMenu,
                                                   bool bSendBody) {
    TRACE_FRAME("MPM::SDP");
    if (pContext == nullptr || IsReleased()) return false;
    // The user menu belongs to a user: a browser that is neither logged in nor trusted gets the
    // challenge. Its Logout button ends the "usid" session ("/userlogout").
    if (bUserMenu && !AdmitBrowserToProtectedPage(pContext)) return false;

    SDevicesSummaryMessage summary;
    CollectVisibleDevices(pContext, &summary);
    std::string strList;
    if (summary.CaptureDevices.empty()) {
        strList = "<p>No devices found.</p><br/>";
    } else {
        strList = "<UL>";
        for (const SCaptureDeviceSummary& device : summary.CaptureDevices) {
            const std::string strId = std::to_string(device.DeviceID);
            CCaptureDeviceStatus status;
            // The status is read separately from the summary and may be missing for a listed
            // device. The device and its cameras are then still shown from the summary, but
            // without any microphone links.
            const bool bStatusKnown = GetLastDeviceStatus(device.DeviceID, &status);
            strList += "<LI>" + login_pages::EscapeHTML(WideToUTF8(device.Name)) + "<UL>";
            // Counts from 1 for links and labels, while the status calls take indexes from 0. For
            // the first camera of device 7 it is 1, the status is asked for channel 0, and an
            // attached audio channel 1 becomes microphone 2:
            // "/stream/device_7_camera_1_mic_2.html".
            int32_t iCamera = 0;
            for (const SChannelSummary& channel : device.VideoChannels) {
                ++iCamera;
                const std::string strCamera = std::to_string(iCamera);
                // The number stands in for a missing name only in the label; the link always uses
                // the number, so renaming a camera does not change its address.
                const std::string strLabel = channel.Name.empty()
                                                 ? "Camera " + strCamera
                                                 : login_pages::EscapeHTML(WideToUTF8(channel.Name));
                strList += "<LI><a href=\"/stream/device_" + strId + "_camera_" + strCamera + ".html\">" +
                           strLabel + "</a></LI>";
                // -1 means no attached microphone, and an unknown status is treated the same way,
                // so the second link is left out.
                const int32_t iAudio = bStatusKnown ? status.GetAttachedAudioChannel(iCamera - 1) : -1;
                if (iAudio >= 0) {
                    const std::string strMic = std::to_string(iAudio + 1);
                    std::u16string wstrAudioName;
                    // The result is not tested, because a name left empty leads to the numbered
                    // label below.
                    status.GetAudioChannelName(iAudio, wstrAudioName);
                    const std::string strAudioLabel =
                        wstrAudioName.empty() ? "Mic " + strMic
                                              : login_pages::EscapeHTML(WideToUTF8(wstrAudioName));
                    strList += "<LI><a href=\"/stream/device_" + strId + "_camera_" + strCamera + "_mic_" +
                               strMic + ".html\">" + strLabel + " + " + strAudioLabel + "</a></LI>";
                }
            }
            SDeviceLocation location;
            // The link appears only when a location can be read for the device, so devices without
            // one do not lead to the map.
            if (GetDeviceLocation(device.DeviceID, &location))
                strList += "<LI><a href='map?device_id=" + strId + "'>Location</a></LI>";
            // Offered at the administrative level, the one that the stream change requests demand
            // as well.
            if (IsDeviceAccessAllowed(device.DeviceID, pContext, kAccessAdministrative))
                strList += "<LI><a href='client_streams?device_id=" + strId + "'>Client Streams</a></LI>";
            strList += "</UL></LI><br/>";
        }
        strList += "</UL>";
    }

    const std::string strName = login_pages::EscapeHTML(ApplicationName(this));
    std::string strPage;
    if (bUserMenu) {
        // This text stays in use for a browser that reaches the user menu without a login.
        std::string strLoginText = "You are not logged in.";
        std::u16string wstrUser;
        // Admission to the user menu does not imply a login, since a trusted browser is let in
        // too. Hence the second branch, which passes false to BuildUserMenuPage.
        if (IsBrowserLoggedIn(pContext, &wstrUser)) {
            // The holder lives until the end of this block, past the last use of pChannel.
            CStickyPtr<CMonitorChannel> holder;
            if (CMonitorChannel* pChannel = GetContextMonitorChannel(pContext, holder))
                pChannel->GetUserLoginText(strLoginText);
            strPage = login_pages::BuildUserMenuPage(ApplicationName(this), strLoginText, true, strList);
        } else {
            strPage = login_pages::BuildUserMenuPage(ApplicationName(this), strLoginText, false, strList);
        }
    } else {
        strPage = "<html><head><title>" + strName +
                  " Video Streams</title><meta http-equiv='Content-Type' content='text/html; "
                  "charset=UTF-8'/></head><body><H1><u>" +
                  strName + " Devices</u></H1><P><BR/>";
        strPage +=
            "You are not logged in.&nbsp;&nbsp;<button type='button' "
            "onclick='window.location=\"user_menu\"'>Login</button><br/><br/>";
        strPage += "<p><button type='button' onclick='window.location.reload();'>Refresh</button></p><br/>";
        strPage += strList;
        strPage += "</body></html>";
    }
    // The page is built in full even when bSendBody is false, because its size is passed in either
    // case.
    return pContext->SendHTTPContent("text/html", false, strPage.data(), static_cast<int64_t>(strPage.size()),
                                     bSendBody);
}
