// The RTSP server's answers to OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, SET_PARAMETER and
// TEARDOWN on the relay server's port, and the reading of SETUP's Transport header.
#include "connection/HTTPRequestFields.h"
#include "connection/MessagingConnectionContext.h"
#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "media/MediaStream.h"
#include "media/MediaStreamsMap.h"
#include "media/RTPPacketizer.h"
#include "media/RTSPTransport.h"
#include "records/CaptureDeviceStatus.h"
#include "server/MessagingProtocolManagement.h"
#include "server/streaming/GuestState.h"
#include "server/streaming/RTSPTrackPorts.h"

namespace {

constexpr int32_t kOptionsReplyLimit = 300;  // bytes of the OPTIONS answer
constexpr int32_t kSetupReplyLimit = 700;    // bytes of the SETUP answer

void LogText(IXMLLogger* pLogger, const char16_t* wszText) {
    if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) LogXMLText(pLogger, kLogLevelNormal, wszText);
}

// Logs `wszText` with the request's URL as far as a log may show it (no query: it may hold a token).
void LogRequest(IXMLLogger* pLogger, const char16_t* wszText, const std::string& strURL) {
    constexpr size_t kMaxLoggedURL = 300;
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(wszText);
    message.AddParameter(u"URL", rtsp::URLWithoutQuery(strURL).substr(0, kMaxLoggedURL));
    message.Log(pLogger, kLogLevelNormal);
}

// The answer to a SETUP or PLAY on a conversation that has no guest (no DESCRIBE made one, or its
// stream is gone).
bool SendNoSession(CMessagingConnectionContext* pContext) {
    return pContext->SendRTSPReply(454, "Session Not Found");
}

}  // namespace

void CMessagingProtocolManagement::RouteRTSPRequest(CMessagingConnectionContext* pContext, int32_t eMethod,
                                                    const char* szURL, const char* szTransport) {
    TRACE_FRAME("MPM::RRR");
    if (pContext == nullptr || IsReleased() || !m_pGuests) return;
    bool bFirst = false;
    {
        CMutualExclusionLock lock(m_pGuests->mutex);
        bFirst = ++m_pGuests->conversationRequests[pContext->GetContextId()] == 1;
    }
    if (bFirst) SendNetworkConnectionNotificationToMonitorHandlers(pContext, true);
    const char* szSafeURL = szURL ? szURL : "";
    switch (eMethod) {
        case SHTTPRequestFields::rmOptions:
            HandleRTSPOptionsRequest(pContext, szSafeURL);
            break;
        case SHTTPRequestFields::rmDescribe:
            HandleRTSPDescribeRequest(pContext, szSafeURL);
            break;
        case SHTTPRequestFields::rmSetup:
            HandleRTSPSetupRequest(pContext, szSafeURL, szTransport ? szTransport : "");
            break;
        case SHTTPRequestFields::rmPlay:
            HandleRTSPPlayRequest(pContext, szSafeURL);
            break;
        case SHTTPRequestFields::rmTeardown:
            HandleRTSPTearDownRequest(pContext, szSafeURL);
            break;
        case SHTTPRequestFields::rmGetParameter:
            HandleRTSPGetParameterRequest(pContext, szSafeURL);
            break;
        case SHTTPRequestFields::rmSetParameter:
            HandleRTSPSetParameterRequest(pContext, szSafeURL);
            break;
        default:
            // Any other request (a method this server does not take, or a target that is no "rtsp://"
            // URL) is answered, so that the player does not wait for an answer that never comes.
            LogRequest(m_pLogger.Get(), u"RTSP request not served", szSafeURL);
            pContext->SendRTSPReply(501, "Not Implemented");
            break;
    }
}

bool CMessagingProtocolManagement::HandleRTSPOptionsRequest(CMessagingConnectionContext* pContext,
                                                            const char*) {
    TRACE_FRAME("MPM::HROR");
    const std::string text = FormatString(
        "RTSP/1.0 200 OK\r\nCSeq: %d\r\nPublic: DESCRIBE, SETUP, TEARDOWN, PLAY, GET_PARAMETER\r\n\r\n",
        pContext->GetRTSPSequence());
    if (static_cast<int32_t>(text.size()) > kOptionsReplyLimit) return false;
    return pContext->SendMessage(text.data(), static_cast<int32_t>(text.size()), nullptr);
}

bool CMessagingProtocolManagement::HandleRTSPDescribeRequest(CMessagingConnectionContext* pContext,
                                                             const char* szURL) {
    TRACE_FRAME("MPM::HRDR");
    CheckForUserAuthorizationHeader(pContext, "DESCRIBE");
    std::string strName;
    if (!rtsp::StreamNameOfDescribeURL(szURL, &strName)) {
        // An address this server does not serve: answered at once, as an unknown stream is.
        LogRequest(m_pLogger.Get(), u"RTSP address not served", szURL);
        pContext->SendRTSPReply(404, "Not Found");
        return false;
    }
    int32_t iVideo = -1, iAudio = -1;
    CStickyPtr<CGuestMonitorChannel> channel;
    const int32_t iResult = AddGuestMonitor(pContext, strName, &iVideo, &iAudio, channel);
    if (iResult == agNotFound) {
        LogRequest(m_pLogger.Get(), u"RTSP stream not found", szURL);
        return pContext->SendRTSPReply(404, "Not Found");
    }
    if (iResult == agNotAuthorised) return SendAuthenticationChallenge(pContext);
    channel->SetProtocolType(CGuestMonitorChannel::dkRTSP);
    channel->SetPendingCSeq(pContext->GetRTSPSequence());
    // The full URL as the player wrote it (the handler gets the path): the answer names it as the base
    // of the SDP's track controls.
    const std::string& strRequestURL = pContext->GetRequestURL();
    channel->SetDescribeURL(strRequestURL.empty() ? std::string(szURL) : strRequestURL);
    CCaptureDeviceStatus status;
    if (GetLastDeviceStatus(channel->GetDeviceId(), &status) &&
        iVideo < static_cast<int32_t>(status.VideoChannels.size()) &&
        iAudio < static_cast<int32_t>(status.AudioChannels.size())) {
        channel->SetState(CGuestMonitorChannel::gsSetUp);
        // The SDP answer goes out with the first packet of the stream, once its headers are known.
        SendStreamCommandToDevice(pContext, channel.Get(), true);
        return true;
    }
    LogRequest(m_pLogger.Get(), u"RTSP stream not found", szURL);
    return pContext->SendRTSPReply(404, "Not Found");
}

bool CMessagingProtocolManagement::HandleRTSPSetupRequest(CMessagingConnectionContext* pContext,
                                                          const char* szURL, const char* szTransport) {
    TRACE_FRAME("MPM::HRSR");
    const int32_t iId = GetConversationGuestId(pContext);
    if (iId == 0) {
        LogText(m_pLogger.Get(), u"No guest monitor ID for RTSP setup");
        SendNoSession(pContext);
        return false;
    }
    CStickyPtr<CGuestMonitorChannel> channel;
    if (!FindGuestMonitorChannel(iId, channel)) {
        LogText(m_pLogger.Get(), u"No guest monitor for RTSP setup");
        SendNoSession(pContext);
        return false;
    }
    const std::string strURL = szURL;
    const std::string strTransport = szTransport;
    int32_t iTrack = rtsp::TrackOfSetupURL(strURL);
    if (iTrack != CGuestMonitorChannel::kAudioTrack && iTrack != CGuestMonitorChannel::kVideoTrack) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"RTSP cannot decide which track to setup");
            message.AddParameter(u"URL", rtsp::URLWithoutQuery(strURL));  // a query may hold a token
            message.AddParameter(u"Transport", strTransport);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        if (channel->HasVideo() && !channel->HasAudio()) {
            iTrack = CGuestMonitorChannel::kVideoTrack;
        } else if (channel->HasAudio() && !channel->HasVideo()) {
            iTrack = CGuestMonitorChannel::kAudioTrack;
        } else {
            pContext->SendRTSPReply(404, "Not Found");  // no track of the stream has this URL
            return false;
        }
    }
    std::string strStatus;
    const int32_t iCode = ParseRTSPTransport(pContext, channel.Get(), iTrack, strTransport, &strStatus);
    // The full URL as the player wrote it (the conversation keeps it; the handler gets the path).
    const std::string& strRequestURL = pContext->GetRequestURL();
    if (iCode == 200) channel->SetTrackURL(iTrack, strRequestURL.empty() ? strURL : strRequestURL);
    // The track's UDP RTP port; a track interleaved on the conversation has none and names the port
    // its SDP section announced.
    CStickyPtr<IPacketsSender> sender;
    const int32_t iServerPort = channel->GetTrackSender(iTrack, sender) && sender->GetPort() > 0
                                    ? static_cast<int32_t>(sender->GetPort())
                                    : channel->GetTrackServerPort(iTrack);
    const std::string text = FormatString(
        "RTSP/1.0 %d %s\r\nCSeq: %d\r\nSession: %d;timeout=60\r\nTransport: %s;server_port=%d-%d\r\n\r\n",
        iCode, strStatus.c_str(), pContext->GetRTSPSequence(), iId, strTransport.c_str(), iServerPort,
        iServerPort + 1);
    if (static_cast<int32_t>(text.size()) > kSetupReplyLimit)
        return pContext->SendRTSPReply(400, "Bad Request");
    return pContext->SendMessage(text.data(), static_cast<int32_t>(text.size()), nullptr);
}

int32_t CMessagingProtocolManagement::ParseRTSPTransport(CMessagingConnectionContext* pContext,
                                                         CGuestMonitorChannel* pChannel, int32_t iTrack,
                                                         const std::string& strTransport,
                                                         std::string* pStatusText) {
    TRACE_FRAME("MPM::PRT");
    SRTSPTransport transport;
    rtsp::ParseTransport(strTransport, pContext->IsServerSide(), &transport);
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
        CXMLLogMessage message(u"RTSP Channel Setup");
        message.AddParameter(u"track ID", iTrack);
        message.AddParameter(u"Transport", strTransport);
        message.AddParameter(u"Multicast", transport.bMulticast);
        message.Log(m_pLogger.Get(), kLogLevelDetail);
    }
    if (transport.bMulticast && !pChannel->IsMulticastAllowed()) {
        if (pStatusText) *pStatusText = "Unsupported Transport";
        return 461;
    }
    // Media goes to the peer that asked for it: a "destination=" naming any other host is ignored, so
    // that a request cannot aim the server's media at a third party.
    std::string strPeer;
    pContext->GetRemoteAddressText(strPeer);
    if (!transport.strDestination.empty() && transport.strDestination != strPeer &&
        IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"RTSP destination other than the requesting peer ignored");
        message.AddParameter(u"Destination", transport.strDestination);
        pContext->AddRemoteAddressParameter(message);
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    if (transport.bInterleaved) {
        pChannel->SetTransport(CGuestMonitorChannel::gtConnection);
        pChannel->SetInterleaveChannel(iTrack,
                                       transport.iInterleave >= 0 ? transport.iInterleave : 2 * (iTrack - 1));
        // Reports travel interleaved too: the track's UDP ports are not listened to.
        pChannel->GetRTCP().SetPorts(iTrack, nullptr, nullptr);
    } else {
        pChannel->SetTransport(CGuestMonitorChannel::gtUDP);
        // The track's port pair, made now that the track goes over UDP (before the peer's report port
        // is set: a new pair starts without one).
        EnsureRTSPTrackSender(pContext, pChannel, iTrack);
        if (transport.iPort > 0) pChannel->SetTrackDestination(iTrack, strPeer, transport.iPort);
        pChannel->GetRTCP().SetPeerReportPort(iTrack, strPeer, transport.iReportPort);
    }
    if (pStatusText) *pStatusText = "OK";
    return 200;
}

bool CMessagingProtocolManagement::HandleRTSPPlayRequest(CMessagingConnectionContext* pContext,
                                                         const char*) {
    TRACE_FRAME("MPM::HRPR");
    const int32_t iId = GetConversationGuestId(pContext);
    if (iId == 0) {
        LogText(m_pLogger.Get(), u"No guest monitor ID for RTSP play");
        SendNoSession(pContext);
        return false;
    }
    CStickyPtr<CGuestMonitorChannel> channel;
    if (!FindGuestMonitorChannel(iId, channel)) {
        LogText(m_pLogger.Get(), u"No guest monitor for RTSP play");
        SendNoSession(pContext);
        return false;
    }
    std::string strLine;
    // Both tracks begin (again) at the next video start point (WriteRTSPGuestMedia).
    channel->SetFlag(CGuestMonitorChannel::gfStartPointSeen | CGuestMonitorChannel::gfReferenceTimeSet,
                     false);
    if (channel->HasVideo() || channel->HasAudio()) {
        // Read before the guest is playing: no RTP is written for it yet, so the counters read here
        // are the ones its first packets start from. (No media lock here: the stream's lock comes
        // before a guest's media lock.) Each track is named by the URL the player set it up with
        // (players match RTP-Info to those), and both rtptimes name one instant: both tracks begin
        // at the next video start point, as far after that instant on either track.
        int64_t llTime = 0;
        const bool bTime = GetRTPInfoTime(channel.Get(), &llTime);
        const int32_t tracks[2] = {channel->HasVideo() ? CGuestMonitorChannel::kVideoTrack : 0,
                                   channel->HasAudio() ? CGuestMonitorChannel::kAudioTrack : 0};
        for (int32_t iTrack : tracks) {
            if (iTrack == 0) continue;
            const std::string strTrackURL = channel->GetTrackURL(iTrack);
            if (strTrackURL.empty()) continue;  // not set up: nothing to tell the player
            strLine += strLine.empty() ? "RTP-Info: url=" : ",url=";
            strLine += strTrackURL;
            if (bTime) AppendRTPInfo(channel.Get(), iTrack, llTime, &strLine);
        }
        if (!strLine.empty()) strLine += "\r\n";
    }
    // The answer goes first: the player reads its answer before the first RTP packet (a player that
    // waits for the answer skips interleaved packets, so media ahead of it would be lost). The answer
    // takes the guest's send buffer, so the media written once the guest plays follows it.
    const bool bSent = pContext->SendRTSPResponse(strLine.c_str());
    channel->SetState(CGuestMonitorChannel::gsPlaying);
    return bSent;
}

bool CMessagingProtocolManagement::GetRTPInfoTime(CGuestMonitorChannel* pChannel, int64_t* pllTime) {
    CMediaStreamsMap* pStreams = GetGuestMediaStreams(this);
    if (pChannel == nullptr || pllTime == nullptr || pStreams == nullptr) return false;
    bool bFound = false;
    const SMediaStreamKey keys[2] = {{pChannel->GetDeviceId(), 1, pChannel->GetVideoIndex()},
                                     {pChannel->GetDeviceId(), 2, pChannel->GetAudioIndex()}};
    for (const SMediaStreamKey& key : keys) {
        if (key.ChannelIndex < 0) continue;
        CStickyPtr<CMediaStream> stream;
        if (pStreams->GetMediaStream(key, stream) == nullptr) continue;
        bool bValid = false;
        const int64_t llReference = stream->GetReferenceTime(&bValid);
        if (!bValid) continue;
        if (!bFound || llReference > *pllTime) *pllTime = llReference;
        bFound = true;
    }
    return bFound;
}

bool CMessagingProtocolManagement::AppendRTPInfo(CGuestMonitorChannel* pChannel, int32_t iTrack, int64_t llTime,
                                                 std::string* pText) {
    if (pChannel == nullptr || pText == nullptr) return false;
    const bool bVideo = iTrack == CGuestMonitorChannel::kVideoTrack;
    const uint32_t dwRTPTime = rtp::TimestampOf(llTime, pChannel->GetClockRate(bVideo ? 1 : 2));
    pText->append(FormatString(";seq=%u;rtptime=%u", static_cast<unsigned>(pChannel->GetSequence(iTrack)),
                               static_cast<unsigned>(dwRTPTime)));
    return true;
}

void CMessagingProtocolManagement::HandleRTSPInterleavedFrame(CMessagingConnectionContext* pContext,
                                                              int32_t iChannel, const uint8_t* pData,
                                                              int32_t iLength) {
    if (pContext == nullptr || IsReleased() || iChannel % 2 == 0) return;  // RTCP rides on odd channels
    const int32_t iId = GetConversationGuestId(pContext);
    CStickyPtr<CGuestMonitorChannel> channel;
    if (iId == 0 || !FindGuestMonitorChannel(iId, channel)) return;
    for (const int32_t iTrack : {CGuestMonitorChannel::kAudioTrack, CGuestMonitorChannel::kVideoTrack}) {
        if (channel->GetInterleaveChannel(iTrack) + 1 == iChannel) {
            channel->GetRTCP().HandleIncoming(iTrack, pData, iLength);
            return;
        }
    }
}

bool CMessagingProtocolManagement::HandleRTSPGetParameterRequest(CMessagingConnectionContext* pContext,
                                                                 const char*) {
    return pContext->SendRTSPContent("RTSP/1.0 200 OK", "text/parameters", "", 0);
}

bool CMessagingProtocolManagement::HandleRTSPSetParameterRequest(CMessagingConnectionContext* pContext,
                                                                 const char*) {
    return pContext->SendRTSPResponse(nullptr);
}

bool CMessagingProtocolManagement::HandleRTSPTearDownRequest(CMessagingConnectionContext* pContext,
                                                             const char*) {
    TRACE_FRAME("MPM::HRTDR");
    const int32_t iId = GetConversationGuestId(pContext);
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Received RTSP Tear Down");
        message.AddParameter(u"Monitor ID", iId);
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    CStickyPtr<CGuestMonitorChannel> channel;
    if (FindGuestMonitorChannel(iId, channel)) {
        channel->SetState(CGuestMonitorChannel::gsSetUp);
        ReleaseConversationGuests(pContext);
    }
    return pContext->SendRTSPResponse(nullptr);
}
