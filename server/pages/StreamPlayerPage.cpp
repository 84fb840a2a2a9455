// The stream player page ("/stream/<name>.html" for HTTP-FLV, "/stream/rtmp/<name>" for RTMP), the
// recording player page ("/playfile.html?src=<stored FLV file>") and the static resources they load.
// Both pages play their FLV in a video element through "/flvplayer.js" (Media Source Extensions; the
// RTMP page plays the stream's HTTP-FLV form too, since browsers speak no RTMP); the stream page also
// shows the RTSP, RTMP and HTTP-FLV addresses an outside player opens. The player's address never
// carries credentials: the browser's "usid" session cookie (or its Basic login) goes with the stream
// request. Polling threads.
#include <cstdio>
#include <string>
#include <string_view>

#include "connection/MessagingConnectionContext.h"
#include "foundation/Encodings.h"
#include "foundation/TraceFrame.h"
#include "foundation/URLParametersMap.h"
#include "foundation/Utf8.h"
#include "network/ConnectionInterfaces.h"
#include "records/CaptureDeviceStatus.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/AccessLists.h"
#include "server/messages/LoginForms.h"
#include "server/packets/StreamSource.h"
#include "server/pages/FilePlayerAddress.h"
#include "server/pages/StaticResources.h"

namespace {

constexpr size_t kStreamPrefixLength = 8;       // "/stream/"
constexpr size_t kRTMPPlayerPrefixLength = 13;  // "/stream/rtmp/"
constexpr int32_t kDefaultPlayerWidth = 320;
constexpr int32_t kDefaultPlayerHeight = 240;
constexpr size_t kMaxHostLength = 255;  // a longer Host header is not used in the addresses

bool IsASCIIAlphanumeric(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
}

// `text` as the inside of a double-quoted JavaScript string: every byte other than an ASCII letter,
// digit, '/', '.', ':', '_' or '-' is written as \xHH, so no value can end the string or the script.
std::string JavaScriptString(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        if (IsASCIIAlphanumeric(byte) || byte == '/' || byte == '.' || byte == ':' || byte == '_' || byte == '-') {
            out += ch;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
            out += escaped;
        }
    }
    return out;
}

// The host and port by which an outside player beside the browser reaches this server: the request's
// Host header (the name the browser used) when it is a plain host name or address, with the
// connection's local port added when it names none; else the connection's local address and port.
std::string OutsideHost(CMessagingConnectionContext* pContext) {
    CStickyPtr<IInternetConnection> connection;
    const std::string strPort =
        std::to_string(pContext->GetConnection(connection) != nullptr ? connection->GetLocalPort() : 0);
    const char* szHost = pContext->GetRequestHost();
    const std::string strHost = szHost != nullptr ? szHost : "";
    bool bPlain = !strHost.empty() && strHost.size() <= kMaxHostLength;
    for (const char ch : strHost) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        if (!IsASCIIAlphanumeric(byte) && byte != '.' && byte != '-' && byte != ':' && byte != '[' && byte != ']')
            bPlain = false;
    }
    if (!bPlain) {
        const std::string& strLocal = pContext->GetLocalAddressText();
        return (strLocal.find(':') != std::string::npos ? "[" + strLocal + "]" : strLocal) + ":" + strPort;
    }
    const bool bHasPort = strHost[0] == '[' ? strHost.find("]:") != std::string::npos
                                            : strHost.find(':') != std::string::npos;
    return bHasPort ? strHost : strHost + ":" + strPort;
}

// The player of a page: a box of `strBoxStyle` (CSS) holding the alternative content, which the
// script replaces by the video element "VideoObject" (keeping the content inside it for browsers
// without video); the status line the script writes; the script call that plays `strSource`
// (`bLive`: an endless stream kept close to its newest frame, else a stored file).
std::string PlayerBlock(const std::string& strBoxStyle, const std::string& strSource, bool bLive) {
    return "<div style='" + strBoxStyle +
           "'><div id=\"altContent\"><h1>QVX Video</h1><p>Alternative content</p></div></div>"
           "<p id=\"PlayerStatus\"></p>\n<script type=\"text/javascript\">FLVPlayer.play(\"altContent\", "
           "\"VideoObject\", \"PlayerStatus\", \"" +
           JavaScriptString(strSource) + "\", " + (bLive ? "true" : "false") + ");</script>\n";
}

constexpr char kPlayerScriptElement[] = "<script src=\"/flvplayer.js\" type=\"text/javascript\"></script>\n";

}  // namespace

bool file_player::IsStoredFLVAddress(std::string_view source) {
    const bool bRoot = source.rfind("/Recordings/", 0) == 0 || source.rfind("/Downloads/", 0) == 0;
    if (!bRoot || source.size() < 5) return false;
    std::string extension(source.substr(source.size() - 4));
    for (char& ch : extension) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (extension != ".flv") return false;
    if (source.find("..") != std::string_view::npos || source.find("//") != std::string_view::npos) return false;
    for (const char ch : source) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7f || byte == '\\' || byte == '?' || byte == '#') return false;
    }
    return true;
}

std::string file_player::PlayerPageAddress(const std::string& source) {
    if (!IsStoredFLVAddress(source)) return std::string();
    std::string address = source;
    UrlEncodeInPlace(address);
    return "/playfile.html?src=" + address;
}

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
                                                        const std::string& strStreamName, bool /*bRTMPMode*/,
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

    // Browsers speak no RTMP: the RTMP page, too, plays the stream as HTTP-FLV.
    const std::string strHost = login_pages::EscapeHTML(OutsideHost(pContext));
    const std::string strEscapedStream = login_pages::EscapeHTML(strStreamName);
    const std::string strAddresses = "<p>RTSP: rtsp://" + strHost + "/stream/" + strEscapedStream +
                                     ".sdp<br/>RTMP: rtmp://" + strHost + "/live/" + strEscapedStream +
                                     "<br/>HTTP-FLV: http://" + strHost + "/stream/" + strEscapedStream +
                                     ".flv</p>";
    const std::string strPage =
        "<html><head><title>" + strName +
        "</title><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>\n" + kPlayerScriptElement +
        "</head><body><H1>" + strName + "</H1><p><a href='/" + strBackLink +
        "'>Devices List</a>&nbsp;&nbsp;<button type='button' onclick='window.location.reload();'>Refresh</button>"
        "</p>" +
        strChannels +
        PlayerBlock("width:" + std::to_string(iWidth) + "px;height:" + std::to_string(iHeight) + "px",
                    "/stream/" + strStreamName + ".flv", true) +
        strAddresses + "</body></html>";
    return pContext->SendHTTPContent("text/html", true, strPage.data(), static_cast<int64_t>(strPage.size()),
                                     bSendBody);
}

bool CMessagingProtocolManagement::SendFilePlayerPage(CMessagingConnectionContext* pContext,
                                                      const CURLParametersMap& parameters, bool bSendBody) {
    TRACE_FRAME("MPM::SFPP");
    if (pContext == nullptr || IsReleased()) return false;
    std::string strSource;
    if (!parameters.GetString("src", strSource) || !file_player::IsStoredFLVAddress(strSource))
        return pContext->SendHTTPErrorPage("Invalid parameters", bSendBody);
    const size_t slash = strSource.rfind('/');
    const std::string strFolder = strSource.substr(0, slash + 1);
    const std::string strFile = login_pages::EscapeHTML(strSource.substr(slash + 1));
    // The file itself is served (or refused) by the stored-file download when the script reads it,
    // at its address with every byte but letters, digits and "-./_" percent-encoded (so a name in
    // UTF-8 reaches the server as its bytes).
    std::string strAddress = strSource;
    UrlEncodeInPlace(strAddress);
    const std::string strPage =
        "<html><head><title>" + strFile +
        "</title><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>\n" + kPlayerScriptElement +
        "</head><body><H1>" + strFile + "</H1><p><a href='" + login_pages::EscapeHTML(strFolder) +
        "'>Files List</a>&nbsp;&nbsp;<button type='button' onclick='window.location.reload();'>Refresh</button>"
        "</p>" +
        PlayerBlock("width:" + std::to_string(kDefaultPlayerWidth * 2) + "px;height:" +
                        std::to_string(kDefaultPlayerHeight * 2) + "px",
                    strAddress, false) +
        "<p>HTTP: http://" + login_pages::EscapeHTML(OutsideHost(pContext)) + strAddress +
        "</p></body></html>";
    return pContext->SendHTTPContent("text/html", false, strPage.data(), static_cast<int64_t>(strPage.size()),
                                     bSendBody);
}
