// HTTP-FLV: "/stream/<name>.flv" answered with an endless chunked FLV file of the device's channels.
#include <cstring>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/Encodings.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "media/FLVTags.h"
#include "media/GuestMonitorChannel.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MonitorIdentification.h"
#include "server/MessagingProtocolManagement.h"
#include "server/streaming/LiveViewers.h"

namespace {

constexpr const char* kStreamPrefix = "/stream/";
constexpr size_t kStreamPrefixLength = 8;
constexpr const char* kReplyHead =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: video/x-flv\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
    "Pragma: no-cache\r\n\r\nD\r\n";

// The raw (still URL-encoded) value of the query parameter `szName`; false when the query has none.
bool FindRawQueryValue(const std::string& strQuery, const char* szName, std::string* pValue) {
    const size_t nameLength = std::strlen(szName);
    size_t start = 0;
    while (start <= strQuery.size()) {
        size_t end = strQuery.find('&', start);
        if (end == std::string::npos) end = strQuery.size();
        if (end - start > nameLength && strQuery.compare(start, nameLength, szName) == 0 &&
            strQuery[start + nameLength] == '=') {
            *pValue = strQuery.substr(start + nameLength + 1, end - start - nameLength - 1);
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The identification of an "up" value: "user,password", split at the first comma before each half
// is URL-decoded (an encoded comma belongs to its half); without a comma all of it is the user name
// and the password is empty.
CMonitorIdentification IdentificationOfUpValue(const std::string& strValue) {
    const size_t comma = strValue.find(',');
    std::string strUser = strValue.substr(0, comma);
    std::string strPassword = comma == std::string::npos ? std::string() : strValue.substr(comma + 1);
    UrlDecodeInPlace(strUser);
    UrlDecodeInPlace(strPassword);
    CMonitorIdentification identification;
    identification.UserName = UTF8ToWide(strUser);
    identification.Password = UTF8ToWide(strPassword);
    return identification;
}

}  // namespace

bool CMessagingProtocolManagement::HandleHTTPStreamRequest(CMessagingConnectionContext* pContext,
                                                           const std::string& strPath,
                                                           const std::string& strQuery, bool bSendBody) {
    TRACE_FRAME("MPM::HHSR");
    if (pContext == nullptr || IsReleased()) return false;
    if (strPath.compare(0, kStreamPrefixLength, kStreamPrefix) != 0) return false;
    const size_t end = strPath.find_first_of("/.", kStreamPrefixLength);
    if (end == std::string::npos || end == kStreamPrefixLength) return false;
    if (strPath.compare(end, std::string::npos, ".flv") != 0) return false;  // players' pages are elsewhere
    const std::string strName = strPath.substr(kStreamPrefixLength, end - kStreamPrefixLength);

    // A player that cannot answer a challenge (a Flash player, a link) logs in with "up=user,password".
    // A refused login gets no answer: the connection is closed without a byte, so the player learns
    // nothing about the stream or the user. Neither half is ever logged. Logins are paced per address
    // (one not decided before the address's turn is refused the same way).
    std::string strUp;
    if (FindRawQueryValue(strQuery, "up", &strUp) &&
        !DecidePacedLogin(pContext, [&] {
            return HandleMonitorIdentification(pContext, IdentificationOfUpValue(strUp), false);
        })) {
        pContext->Disconnect();
        return true;
    }

    if (ArePlayersLiveViewers()) return ServeHTTPFLVLiveViewer(pContext, strName, bSendBody);
    CStickyPtr<CGuestMonitorChannel> guest;
    const int32_t iResult = AddGuestMonitor(pContext, strName, nullptr, nullptr, guest);
    if (iResult == agNotAuthorised) return SendAuthenticationChallenge(pContext);
    if (iResult != agCreated || !guest) return false;
    guest->SetProtocolType(CGuestMonitorChannel::dkHTTPFLV);
    // The stream is served only for channels the device's last status shows.
    CCaptureDeviceStatus status;
    if (!GetLastDeviceStatus(guest->GetDeviceId(), &status) ||
        guest->GetVideoIndex() >= static_cast<int32_t>(status.VideoChannels.size()) ||
        guest->GetAudioIndex() >= static_cast<int32_t>(status.AudioChannels.size())) {
        ReleaseConversationGuests(pContext);
        return false;
    }
    {
        // Through the guest's send buffer (the conversation's output), before any media: the guest is
        // not playing yet.
        CMutualExclusionLock mediaLock(guest->GetMediaLock());
        if (!pContext->SendOrBufferMessage(kReplyHead, static_cast<int32_t>(std::strlen(kReplyHead)), nullptr))
            return true;
        if (bSendBody) {
            const FLVBytes header = BuildFLVFileHeader(guest->HasVideo(), DecideGuestFLVAudio(guest.Get(), status));
            if (!pContext->SendOrBufferMessage(header.data(), static_cast<int32_t>(header.size()), nullptr))
                return true;
        }
        guest->FlushSendBuffer();
    }
    if (!bSendBody) return true;
    guest->SetState(CGuestMonitorChannel::gsPlaying);
    // Outside the guest's locks: joining takes the streams' locks, which the distribution holds while
    // it takes a guest's.
    SetGuestStreaming(pContext, guest.Get(), true);
    return true;
}

bool CMessagingProtocolManagement::ServeHTTPFLVLiveViewer(CMessagingConnectionContext* pContext,
                                                          const std::string& strName, bool bSendBody) {
    TRACE_FRAME("MPM::SHFLV");
    if (!m_pLiveViewers) return false;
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
