// The stream player page ("/stream/<name>.html" for HTTP-FLV, "/stream/rtmp/<name>" for RTMP) and the
// static resources it loads. The page embeds the player movie through "/swfobject.js"; browsers that
// play no Flash show the page's alternative content. The player's address never carries credentials:
// the browser's "usid" session cookie goes with the stream request. Polling threads.
#include <cstdio>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "network/ConnectionInterfaces.h"
#include "records/CaptureDeviceStatus.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/AccessLists.h"
#include "server/messages/LoginForms.h"
#include "server/packets/StreamSource.h"
#include "server/pages/StaticResources.h"

namespace {

constexpr size_t kStreamPrefixLength = 8;       // "/stream/"
constexpr size_t kRTMPPlayerPrefixLength = 13;  // "/stream/rtmp/"
constexpr int32_t kDefaultPlayerWidth = 320;
constexpr int32_t kDefaultPlayerHeight = 240;

// `text` as the inside of a double-quoted JavaScript string: every byte other than an ASCII letter,
// digit, '/', '.', ':', '_' or '-' is written as \xHH, so no value can end the string or the script.
std::string JavaScriptString(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '/' || byte == '.' || byte == ':' || byte == '_' || byte == '-') {
            out += ch;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
            out += escaped;
        }
    }
    return out;
}

}  // namespace

bool CMessagingProtocolManagement::SendStaticResource(CMessagingConnectionContext* pContext,
                                                      const std::string& strLowerPath, bool bSendBody) {
    const SStaticResource* pResource = FindStaticResource(strLowerPath);
    if (pContext == nullptr || pResource == nullptr) return false;
    return pContext->SendHTTPContent(pResource->szContentType, true, pResource->pData,
                                     static_cast<int64_t>(pResource->size), bSendBody);
}

bool CMessagingProtocolManagement::HandleStreamPlayerPageRequest(CMessagingConnectionContext* pContext,
                                                                 const std::string& strLowerPath,
                                                                 bool bSendBody) {
    if (strLowerPath.compare(0, kStreamPrefixLength, "/stream/") != 0) return false;
    if (strLowerPath.size() > kRTMPPlayerPrefixLength &&
        strLowerPath.compare(kStreamPrefixLength, 5, "rtmp/") == 0) {
        const size_t end = strLowerPath.find_first_of("/.", kRTMPPlayerPrefixLength);
        const std::string strName =
            strLowerPath.substr(kRTMPPlayerPrefixLength,
                                end == std::string::npos ? std::string::npos : end - kRTMPPlayerPrefixLength);
        return SendStreamPlayerPage(pContext, strName, true, bSendBody);
    }
    const size_t end = strLowerPath.find_first_of("/.", kStreamPrefixLength);
    if (end == std::string::npos || end == kStreamPrefixLength) return false;
    if (strLowerPath.compare(end, std::string::npos, ".html") != 0) return false;
    return SendStreamPlayerPage(pContext, strLowerPath.substr(kStreamPrefixLength, end - kStreamPrefixLength),
                                false, bSendBody);
}

bool CMessagingProtocolManagement::SendStreamPlayerPage(CMessagingConnectionContext* pContext,
                                                        const std::string& strStreamName, bool bRTMPMode,
                                                        bool bSendBody) {
    TRACE_FRAME("MPM::SSPP");
    if (pContext == nullptr || IsReleased()) return false;
    SStreamSource source;
    source.iVideoChannelIndex = -1;
    source.iAudioChannelIndex = -1;
    const bool bParsed = ParseStreamSourceIdentifier(strStreamName.c_str(),
                                                     static_cast<int32_t>(strStreamName.size()), &source);
    const int32_t iDeviceId = static_cast<int32_t>(source.dwDeviceId);
    if (!bParsed || iDeviceId <= 0 || (source.iVideoChannelIndex < 0 && source.iAudioChannelIndex < 0))
        return pContext->SendHTTPErrorPage("Invalid parameters", bSendBody);
    if (!IsDeviceAccessAllowed(iDeviceId, pContext, kAccessPassive))
        return pContext->SendHTTPErrorPage("Access Denied", bSendBody);
    const std::string strBackLink = pContext->IsMonitorLoggedIn() ? "user_menu" : "videostreams.html";
    CCaptureDeviceStatus status;
    if (!GetLastDeviceStatus(iDeviceId, &status))
        return pContext->SendHTTPErrorPage("Device not found", bSendBody);

    const std::string strName = login_pages::EscapeHTML(WideToUTF8(status.Name));
    std::string strChannels;
    int32_t iWidth = 0;
    int32_t iHeight = 0;
    if (source.iVideoChannelIndex >= 0) {
        std::u16string wstrChannel;
        status.GetVideoChannelName(source.iVideoChannelIndex, wstrChannel);
        strChannels += "<H2>Video Channel: " +
                       (wstrChannel.empty() ? std::to_string(source.iVideoChannelIndex + 1)
                                            : login_pages::EscapeHTML(WideToUTF8(wstrChannel))) +
                       "</H2>";
        if (!status.GetVideoImageSize(source.iVideoChannelIndex, 0, iWidth, iHeight)) iWidth = iHeight = 0;
    }
    if (source.iAudioChannelIndex >= 0) {
        std::u16string wstrChannel;
        status.GetAudioChannelName(source.iAudioChannelIndex, wstrChannel);
        strChannels += "<H2>Audio Channel: " +
                       (wstrChannel.empty() ? std::to_string(source.iAudioChannelIndex + 1)
                                            : login_pages::EscapeHTML(WideToUTF8(wstrChannel))) +
                       "</H2>";
    }
    if (source.iVideoChannelIndex < 0 || iWidth <= 0 || iHeight <= 0) {
        iWidth = kDefaultPlayerWidth;
        iHeight = kDefaultPlayerHeight;
    }
    const std::string strWidth = std::to_string(iWidth);
    const std::string strHeight = std::to_string(iHeight);

    std::string strFlashVars;
    if (bRTMPMode) {
        CStickyPtr<IInternetConnection> connection;
        const uint32_t dwLocalPort =
            pContext->GetConnection(connection) != nullptr ? connection->GetLocalPort() : 0;
        strFlashVars = "flashvars.serveraddress = \"" +
                       JavaScriptString("rtmp://" + pContext->GetLocalAddressText() + ":" +
                                        std::to_string(dwLocalPort) + "/live/") +
                       "\";\nflashvars.streamname = \"" + JavaScriptString(strStreamName) + "\";\n";
    } else {
        strFlashVars = "flashvars.src = \"" + JavaScriptString("/stream/" + strStreamName + ".flv") + "\";\n";
    }
    strFlashVars += "flashvars.width = \"" + strWidth + "\";\nflashvars.height = \"" + strHeight + "\";\n";

    std::string strPage =
        "<html><head><title>" + strName +
        "</title><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>\n"
        "<script src=\"/swfobject.js\" type=\"text/javascript\"></script>\n"
        "<script type=\"text/javascript\">\n"
        "var flashvars = {};\n" +
        strFlashVars +
        "var params = {};\n"
        "params.menu = \"false\";\n"
        "params.scale = \"noScale\";\n"
        "params.allowFullscreen = \"true\";\n"
        "params.allowScriptAccess = \"always\";\n"
        "params.bgcolor = \"#FFFFFF\";\n"
        "var attributes = {};\n"
        "attributes.id = \"VideoObject\";\n"
        "swfobject.embedSWF(\"" +
        std::string(bRTMPMode ? "/playstream.swf" : "/playfile.swf") +
        "\", \"altContent\", \"100%\", \"100%\", \"9.0.0\", \"/expressInstall.swf\", flashvars, params, "
        "attributes);\n"
        "</script></head><body><H1>" +
        strName + "</H1><p><a href='/" + strBackLink +
        "'>Devices List</a>&nbsp;&nbsp;<button type='button' "
        "onclick='window.location.reload();'>Refresh</button>"
        "</p>" +
        strChannels + "<div style='width:" + strWidth + "px;height:" + strHeight +
        "px'><div id=\"altContent\"><h1>QVX Video</h1><p>Alternative content</p>"
        "<p><a href=\"https://www.adobe.com/products/flashplayer/end-of-life.html\">Get Adobe Flash "
        "player</a>"
        "</p></div></div></body></html>";
    return pContext->SendHTTPContent("text/html", true, strPage.data(), static_cast<int64_t>(strPage.size()),
                                     bSendBody);
}
