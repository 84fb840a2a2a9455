// RTSP client streams: this side records a device's channels on an outside RTSP server.
//
// Session: TCP connect -> (the device starts its streams) -> once the stream headers are known the
// distribution hands the SDP to SendRTSPAnnounce: ANNOUNCE (stage 1) -> SETUP of the audio track
// (stage 3) and/or of the video track (stage 2), each with the record transport -> RECORD (stage 4) ->
// on its 200 the guest plays (stage 5): media goes out as RTP, interleaved on the connection
// (channels 2-3 audio, 4-5 video) or as UDP datagrams to the server's ports. A refused SETUP drops its
// track; a refused ANNOUNCE (stage 6) or RECORD (stage 7) sends no media.
//
// Requests carry this side's own CSeq count (1, 2, ...) and, after the first SETUP answer, the
// server's session id.
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "media/GuestMonitorChannel.h"
#include "media/RTSPClientRequests.h"
#include "network/TransportInterfaces.h"
#include "server/MessagingProtocolManagement.h"
#include "server/streaming/ClientStreamAddress.h"
#include "server/streaming/ClientStreamRTSPHTTPState.h"
#include "server/streaming/GuestState.h"

namespace {

constexpr int32_t kAudioInterleave = 2;  // interleaved channels 2-3 carry the audio track
constexpr int32_t kVideoInterleave = 4;  // 4-5 the video track

// A guest id of 0 stands for "none known" and leaves the parameter out of the message.
void LogGuestText(IXMLLogger* pLogger, const char16_t* wszText, int32_t iGuestId) {
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(wszText);
    if (iGuestId != 0) message.AddParameter(u"Monitor ID", iGuestId);
    message.Log(pLogger, kLogLevelNormal);
}

}  // namespace

// Registers a guest monitor channel for the device's tracks, then a conversation that feeds from
// it, and returns the conversation's context id, or 0 on failure. The guest has to come first
// because its id is part of the entry handed to CreateOutsideClientStream.
uint32_t CMessagingProtocolManagement::StartRTSPStreamToServer(const SClientStreamAddress& address,
                                                               int32_t iDeviceId, int32_t iVideoIndex,
                                                               int32_t iAudioIndex, int32_t iTransport) {
    TRACE_FRAME("MPM::SRSTS");
    SOutsideClientStream entry;
    entry.iFormat = cfRTSP;
    entry.strURL = "rtsp://" + address.strHost + ":" + std::to_string(address.dwPort) + "/" + address.strPath;
    // Checked before anything is registered, so a refusal here has nothing to undo.
    if (!rtsp::IsSafeRequestURL(entry.strURL)) {
        LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelFailure, u"Invalid client stream address");
        return 0;
    }
    entry.strUser = address.strUser;
    entry.strPassword = address.strPassword;
    entry.iDeviceId = iDeviceId;
    entry.iVideoIndex = iVideoIndex;
    entry.iAudioIndex = iAudioIndex;
    CStickyPtr<CGuestMonitorChannel> guest =
        MakeSticky<CGuestMonitorChannel>(iDeviceId, iVideoIndex, iAudioIndex);
    guest->SetLogger(m_pLogger.Get());
    // Any transport value other than gtUDP means interleaving on the RTSP connection.
    guest->SetTransport(iTransport == CGuestMonitorChannel::gtUDP ? CGuestMonitorChannel::gtUDP
                                                                  : CGuestMonitorChannel::gtConnection);
    guest->SetProtocolType(CGuestMonitorChannel::dkRTSP);
    guest->SetStreamName(address.strPath);
    // This id ties the two sides together: the entry is stored by context id, while
    // IsRTSPClientStreamGuest searches the entries by guest id.
    entry.iGuestId = AddGuestMonitorChannel(guest.Get());
    if (entry.iGuestId <= 0) return 0;
    CStickyPtr<CMessagingConnectionContext> context = CreateOutsideClientStream(address, entry, guest.Get());
    if (!context) {
        // The guest was already added to the map and no conversation exists to own it, so it must
        // be taken out here or it would stay behind.
        if (CGuestMonitorChannelsMap* pMap = GetGuestMonitorChannelsMap())
            pMap->RemoveChannel(entry.iGuestId);
        return 0;
    }
    context->OnSchedulerPeriod();  // starts the connection attempt
    return context->GetContextId();
}

// Prepares a connected conversation for a new session: finds its guest, claims it, clears what the
// previous session left and asks the device for its streams. No RTSP request is sent from here;
// SendRTSPAnnounce does that once the SDP is known. False means that there was no usable guest or
// that another conversation holds it.
bool CMessagingProtocolManagement::HandleRTSPClientConnect(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::HRSCC");
    if (pContext == nullptr || IsReleased()) return false;
    const int32_t iId = GetConversationGuestId(pContext);
    if (iId == 0) {
        LogGuestText(m_pLogger.Get(), u"No guest monitor ID for RTSP client connect", 0);
        return false;
    }
    CStickyPtr<CGuestMonitorChannel> channel;
    if (!FindGuestMonitorChannel(iId, channel)) {
        LogGuestText(m_pLogger.Get(), u"No guest monitor for RTSP client connect", iId);
        return false;
    }
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
        CXMLLogMessage message(u"RTSP Client Connect");
        pContext->AddRemoteAddressParameter(message);
        message.Log(m_pLogger.Get(), kLogLevelDetail);
    }
    CMessagingConnectionContext* pSource = channel->PeekConnectionContext();
    if (pSource != nullptr && pSource != pContext) return false;  // another conversation feeds it
    LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelNormal, u"Reset client session parameters");
    // Only an unclaimed guest is bound. On a reconnect of the same conversation the guest already
    // points to it and only the reset below is needed.
    if (pSource == nullptr) channel->SetConnectionContext(pContext);
    {
        // Each session announces afresh: SDP, counters and the start point. The media lock keeps the
        // distribution out while the buffers are emptied.
        CMutualExclusionLock media(channel->GetMediaLock());
        // The guest leaves any earlier playing state before its buffers are reset, and gets back
        // to gsPlaying only when RECORD is answered with 200.
        channel->SetState(CGuestMonitorChannel::gsSetUp);
        channel->ResetStreamState();
        channel->SetFlag(CGuestMonitorChannel::gfStartPointSeen, false);
        // -1 means that no interleaved channel is assigned. SendRTSPClientSetup assigns one again
        // if the track goes over the connection.
        channel->SetInterleaveChannel(CGuestMonitorChannel::kAudioTrack, -1);
        channel->SetInterleaveChannel(CGuestMonitorChannel::kVideoTrack, -1);
    }
    {
        CMutualExclusionLock lock(m_pOutsideClientStreams->lock);
        const auto it = m_pOutsideClientStreams->streams.find(pContext->GetContextId());
        if (it != m_pOutsideClientStreams->streams.end()) {
            // Stage 0 means that no request is awaiting an answer, so a stray reply is only
            // logged. With the count at 0 the ANNOUNCE goes out as CSeq 1, and clearing the
            // session id keeps the old session's id out of the new requests.
            it->second.iStage = 0;
            it->second.iCSeq = 0;
            it->second.strSession.clear();
        }
    }
    // The first packet after the stream headers brings the SDP, and with it the ANNOUNCE.
    SendStreamCommandToDevice(pContext, channel.Get(), true);
    return true;
}

// Tells whether a guest belongs to an outgoing RTSP stream. The map is keyed by context id, so
// finding a guest id takes a walk over the entries, under the lock.
bool CMessagingProtocolManagement::IsRTSPClientStreamGuest(CGuestMonitorChannel* pChannel) {
    if (pChannel == nullptr || !m_pOutsideClientStreams) return false;
    const int32_t iId = pChannel->GetId();
    CMutualExclusionLock lock(m_pOutsideClientStreams->lock);
    for (const auto& entry : m_pOutsideClientStreams->streams) {
        if (entry.second.iFormat == cfRTSP && entry.second.iGuestId == iId) return true;
    }
    return false;
}

// Opens the request sequence for the conversation bound to the guest. It returns false if the
// guest has no conversation, if that conversation is not an RTSP client stream, or if the request
// cannot be built or sent.
bool CMessagingProtocolManagement::SendRTSPAnnounce(CGuestMonitorChannel* pChannel,
                                                    const std::string& strSDP) {
    TRACE_FRAME("MPM::SRA");
    CMessagingConnectionContext* pContext = pChannel ? pChannel->PeekConnectionContext() : nullptr;
    if (pContext == nullptr || !m_pOutsideClientStreams) return false;
    std::string strRequest;
    {
        CMutualExclusionLock lock(m_pOutsideClientStreams->lock);
        const auto it = m_pOutsideClientStreams->streams.find(pContext->GetContextId());
        if (it == m_pOutsideClientStreams->streams.end() || it->second.iFormat != cfRTSP) return false;
        SOutsideClientStream& stream = it->second;
        // The request is built with the next number, but the count and the stage move only after
        // the build succeeds. A failed build therefore leaves no gap in the CSeq sequence and no
        // stage waiting for an answer that cannot come.
        if (!rtsp::BuildAnnounceRequest(stream.strURL, stream.iCSeq + 1, stream.strUser, stream.strPassword,
                                        strSDP, &strRequest))
            return false;
        ++stream.iCSeq;
        // The stage is set before the request is sent, because HandleRTSPServerReply interprets an
        // answer by the stage alone and the answer may arrive on another thread right after the
        // send.
        stream.iStage = 1;
    }
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
        CXMLLogMessage message(u"Sending RTSP Announce");
        message.AddParameter(u"Monitor ID", pChannel->GetId());
        message.Log(m_pLogger.Get(), kLogLevelDetail);
    }
    return pContext->SendMessage(strRequest.data(), static_cast<int32_t>(strRequest.size()), nullptr);
}

// Stores the server's session id before passing the reply on, since handling the reply may at once
// build the next SETUP or RECORD, which has to carry that id.
void CMessagingProtocolManagement::HandleRTSPClientReply(CMessagingConnectionContext* pContext,
                                                         int32_t iReplyCode, const char* szTransport,
                                                         const char* szSession) {
    // A reply with a missing, empty or unacceptable session id leaves the stored one as it was, so
    // later requests go on using the earlier id.
    if (pContext != nullptr && m_pOutsideClientStreams && szSession != nullptr && *szSession != '\0' &&
        rtsp::IsSafeSessionId(szSession)) {
        CMutualExclusionLock lock(m_pOutsideClientStreams->lock);
        const auto it = m_pOutsideClientStreams->streams.find(pContext->GetContextId());
        if (it != m_pOutsideClientStreams->streams.end()) it->second.strSession = szSession;
    }
    HandleRTSPReply(pContext, iReplyCode, szTransport);
}

// Records a stage that is reached without sending a request, such as a refusal or the start of
// play. If the conversation's entry is already gone, nothing happens.
void CMessagingProtocolManagement::SetRTSPClientStage(CMessagingConnectionContext* pContext, int32_t iStage) {
    CMutualExclusionLock lock(m_pOutsideClientStreams->lock);
    const auto it = m_pOutsideClientStreams->streams.find(pContext->GetContextId());
    if (it != m_pOutsideClientStreams->streams.end()) it->second.iStage = iStage;
}

// Asks the server to take one track. `iFirst` has two meanings: the first interleaved channel (2
// for audio, 4 for video) or, for UDP, the first local port of the track.
bool CMessagingProtocolManagement::SendRTSPClientSetup(CMessagingConnectionContext* pContext,
                                                       CGuestMonitorChannel* pChannel, int32_t iTrack) {
    const bool bInterleaved = pChannel->GetTransport() != CGuestMonitorChannel::gtUDP;
    int32_t iFirst = iTrack == CGuestMonitorChannel::kAudioTrack ? kAudioInterleave : kVideoInterleave;
    if (bInterleaved) {
        pChannel->SetInterleaveChannel(iTrack, iFirst);
    } else {
        // The server sends its receiver reports to the port pair of the track's sender.
        CStickyPtr<IPacketsSender> sender;
        // The track's own sender port is preferred; without a sender, or with port 0, the port
        // held by the channel is announced instead.
        iFirst = pChannel->GetTrackSender(iTrack, sender) && sender->GetPort() > 0
                     ? static_cast<int32_t>(sender->GetPort())
                     : pChannel->GetTrackServerPort(iTrack);
    }
    std::string strRequest;
    {
        CMutualExclusionLock lock(m_pOutsideClientStreams->lock);
        const auto it = m_pOutsideClientStreams->streams.find(pContext->GetContextId());
        if (it == m_pOutsideClientStreams->streams.end()) return false;
        SOutsideClientStream& stream = it->second;
        // The session id is still empty if no earlier answer brought one, as is usual for the
        // first SETUP.
        if (!rtsp::BuildRecordSetupRequest(stream.strURL, iTrack, stream.iCSeq + 1, stream.strSession,
                                           bInterleaved, iFirst, &strRequest))
            return false;
        ++stream.iCSeq;
        // These numbers are labels, not an order: with both tracks, audio (3) is set up before
        // video (2).
        stream.iStage = iTrack == CGuestMonitorChannel::kAudioTrack ? 3 : 2;
    }
    return pContext->SendMessage(strRequest.data(), static_cast<int32_t>(strRequest.size()), nullptr);
}

// Sent after the last SETUP has been answered. It covers the whole session rather than a track, so
// it needs only the URL, the next CSeq and the session id.
bool CMessagingProtocolManagement::SendRTSPClientRecord(CMessagingConnectionContext* pContext) {
    std::string strRequest;
    {
        CMutualExclusionLock lock(m_pOutsideClientStreams->lock);
        const auto it = m_pOutsideClientStreams->streams.find(pContext->GetContextId());
        if (it == m_pOutsideClientStreams->streams.end()) return false;
        SOutsideClientStream& stream = it->second;
        if (!rtsp::BuildRecordRequest(stream.strURL, stream.iCSeq + 1, stream.strSession, &strRequest))
            return false;
        ++stream.iCSeq;
        stream.iStage = 4;
    }
    return pContext->SendMessage(strRequest.data(), static_cast<int32_t>(strRequest.size()), nullptr);
}

// Advances the session by one step per reply: the stored stage tells which request was answered,
// and the next request goes out from here. With both tracks the stages run 1, 3, 2, 4, 5; with
// video only 1, 2, 4, 5; with audio only 1, 3, 4, 5. The result is false if the guest is not found
// or the next request fails, and true for a refusal that is merely recorded.
bool CMessagingProtocolManagement::HandleRTSPServerReply(CMessagingConnectionContext* pContext,
                                                         int32_t iReplyCode, const char* szTransport) {
    TRACE_FRAME("MPM::HRSR2");
    if (pContext == nullptr || IsReleased() || !m_pOutsideClientStreams) return false;
    const int32_t iId = GetConversationGuestId(pContext);
    if (iId == 0) {
        LogGuestText(m_pLogger.Get(), u"No guest monitor ID for RTSP server reply", 0);
        return false;
    }
    CStickyPtr<CGuestMonitorChannel> channel;
    if (!FindGuestMonitorChannel(iId, channel)) {
        LogGuestText(m_pLogger.Get(), u"No guest monitor for RTSP server reply", iId);
        return false;
    }
    // Read once before acting, because sending the next request changes the stored stage.
    const int32_t iStage = GetRTSPClientStage(iId);
    const bool bSuccess = iReplyCode == 200;
    const int32_t iLevel = bSuccess ? kLogLevelDetail : kLogLevelFailure;
    if (IsLogLevelEnabled(m_pLogger.Get(), iLevel)) {
        CXMLLogMessage message(u"RTSP Server Reply");
        message.AddParameter(u"Code", iReplyCode);
        message.AddParameter(u"Client Stage", iStage);
        message.Log(m_pLogger.Get(), iLevel);
    }
    const std::string strTransport = szTransport ? szTransport : "";
    std::string strStatus;
    // A refused SETUP drops its track: no interleave channel, and no destination for its datagrams.
    const auto takeTrack = [&](int32_t iTrack) {
        if (bSuccess) {
            // The accepted transport is read from the server's answer, so the track's media goes
            // where the server agreed to receive it.
            ParseRTSPTransport(pContext, channel.Get(), iTrack, strTransport, &strStatus);
        } else {
            channel->SetInterleaveChannel(iTrack, -1);
            // An empty address with port 0 clears the destination, which matters for UDP; the line
            // above does the same for interleaving.
            channel->SetTrackDestination(iTrack, std::string(), 0);
        }
    };
    const auto setupVideoOrRecord = [&]() {
        // Shared by the ANNOUNCE and audio steps: a guest without video skips straight to RECORD.
        return channel->HasVideo()
                   ? SendRTSPClientSetup(pContext, channel.Get(), CGuestMonitorChannel::kVideoTrack)
                   : SendRTSPClientRecord(pContext);
    };
    switch (iStage) {
        case 1:
            if (!bSuccess) {
                // The sequence stops here with no further request. The conversation is not closed
                // by this step, and replies that still come fall into the default case.
                SetRTSPClientStage(pContext, 6);
                return true;
            }
            if (channel->HasAudio())
                return SendRTSPClientSetup(pContext, channel.Get(), CGuestMonitorChannel::kAudioTrack);
            return setupVideoOrRecord();
        case 3:
            takeTrack(CGuestMonitorChannel::kAudioTrack);
            // The sequence goes on whether or not audio was accepted, so a server that takes only
            // video still gets its video SETUP.
            return setupVideoOrRecord();
        case 2:
            takeTrack(CGuestMonitorChannel::kVideoTrack);
            return SendRTSPClientRecord(pContext);
        case 4:
            if (!bSuccess) {
                SetRTSPClientStage(pContext, 7);
                return true;
            }
            channel->SetFlag(CGuestMonitorChannel::gfStartPointSeen, false);  // video starts decodable
            // From here on the guest counts as playing, so the start point flag has to be cleared
            // first; otherwise a frame could go out in between on the strength of the old flag.
            channel->SetState(CGuestMonitorChannel::gsPlaying);
            SetRTSPClientStage(pContext, 5);
            return true;
        // Reached in stage 0, before an ANNOUNCE, and in the final stages 5, 6 and 7, where no
        // answer leads to another request.
        default:
            return true;  // only logged
    }
}
