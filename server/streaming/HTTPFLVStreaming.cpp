// HTTP-FLV: "/stream/<name>.flv" answered with an endless chunked FLV file of the device's channels.
#include <cstring>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "media/FLVTags.h"
#include "server/MessagingProtocolManagement.h"
#include "server/streaming/LiveViewers.h"

namespace {

constexpr const char* kStreamPrefix = "/stream/";
constexpr size_t kStreamPrefixLength = 8;
constexpr const char* kReplyHead =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: video/x-flv\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
    "Pragma: no-cache\r\n\r\nD\r\n";

}  // namespace

bool CMessagingProtocolManagement::HandleHTTPStreamRequest(CMessagingConnectionContext* pContext,
                                                           const std::string& strPath,
                                                           const std::string& strQuery, bool bSendBody) {
    TRACE_FRAME("MPM::HHSR");
    (void)strQuery;  // a user in the query has logged in through the router already
    if (pContext == nullptr || IsReleased() || !m_pLiveViewers) return false;
    if (strPath.compare(0, kStreamPrefixLength, kStreamPrefix) != 0) return false;
    const size_t end = strPath.find_first_of("/.", kStreamPrefixLength);
    if (end == std::string::npos || end == kStreamPrefixLength) return false;
    if (strPath.compare(end, std::string::npos, ".flv") != 0) return false;  // players' pages are elsewhere
    const std::string strName = strPath.substr(kStreamPrefixLength, end - kStreamPrefixLength);

    const int32_t iResult = AddLiveViewer(pContext, CLiveViewersMap::lvkHTTPFLV, strName);
    if (iResult == 2) return SendAuthenticationChallenge(pContext);
    if (iResult != 0) return false;
    std::shared_ptr<CLiveViewersMap::SViewer> viewer = m_pLiveViewers->Find(pContext);
    if (!viewer) return false;
    {
        CMutualExclusionLock lock(viewer->m_lock);
        if (!pContext->SendMessage(kReplyHead, static_cast<int32_t>(std::strlen(kReplyHead)), nullptr))
            return true;
        if (!bSendBody) return true;
        const FLVBytes header = BuildFLVFileHeader(viewer->m_iVideoIndex >= 0, viewer->m_iAudioIndex >= 0);
        if (!pContext->SendMessage(header.data(), static_cast<int32_t>(header.size()), nullptr)) return true;
        viewer->m_bPlaying = true;
    }
    // Outside the viewer's lock: joining takes the streams' locks, which the distribution holds
    // while it takes a viewer's.
    StartLiveViewerStreams(*viewer, true);
    return true;
}
