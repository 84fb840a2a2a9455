// RTMP players on the server's port: the conversation's messages (control messages and the AMF0
// commands connect, createStream, FCSubscribe, play, pause, deleteStream, closeStream,
// getStreamLength and any other) and the live viewer a play makes.
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "media/AMFValue.h"
#include "media/GuestMonitorChannel.h"
#include "media/LiveStreamName.h"
#include "media/RTMPCommands.h"
#include "media/RTMPMessageReader.h"
#include "records/CaptureDeviceStatus.h"
#include "server/MessagingProtocolManagement.h"
#include "server/streaming/LiveViewers.h"
#include "server/streaming/StreamTargets.h"

namespace {

constexpr int32_t kGuestAccessLevel = 5;

void LogCommand(IXMLLogger* pLogger, int32_t iLevel, const char16_t* wszText,
                const std::string& strCommand = {}) {
    if (!IsLogLevelEnabled(pLogger, iLevel)) return;
    CXMLLogMessage message(wszText);
    if (!strCommand.empty()) message.AddParameter(u"Command", strCommand);
    message.Log(pLogger, iLevel);
}

bool SendBody(CMessagingConnectionContext* pContext, uint32_t dwStreamID, bool bBuilt,
              const RTMPBytes& body) {
    return bBuilt && pContext->SendRTMPCommand(dwStreamID, body.data(), static_cast<uint32_t>(body.size()));
}

// The stream name a play or FCSubscribe command names (its value 4, a string): without the query
// players append to it.
std::string CommandStreamName(const SAMFValueList& values) {
    return std::string(LiveStreamNameOfPlayPath(values[3].m_sString));
}

// Answers a play of `strName` that serves nothing with an error status (players end the play on it):
// "NetStream.Play.StreamNotFound" when no such stream is served, "NetStream.Play.Failed" when the
// conversation may not watch it; the refusal is logged once.
bool RefusePlay(IXMLLogger* pLogger, CMessagingConnectionContext* pContext, uint32_t dwStreamID,
                const std::string& strName, bool bNotAuthorised) {
    constexpr size_t kMaxLoggedName = 200;
    if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
        CXMLLogMessage message(bNotAuthorised ? u"RTMP play not authorised" : u"RTMP stream not found");
        message.AddParameter(u"Stream", strName.substr(0, kMaxLoggedName));
        pContext->AddRemoteAddressParameter(message);
        message.Log(pLogger, kLogLevelNormal);
    }
    RTMPBytes body;
    const bool bBuilt = BuildRTMPPlayError(
        strName, bNotAuthorised ? "NetStream.Play.Failed" : "NetStream.Play.StreamNotFound",
        bNotAuthorised ? "Not authorised." : "No such stream.", pContext->GetContextId(), &body);
    return SendBody(pContext, dwStreamID, bBuilt, body);
}

}  // namespace

std::unique_ptr<IRTMPMessageReader> CMessagingProtocolManagement::CreateRTMPMessageReader() {
    if (IsReleased()) return nullptr;
    // Before a player has identified itself nothing it sends needs more than a command's worth.
    return std::make_unique<CRTMPChunkMessageReader>(
        CMessagingConnectionContext::kRTMPMaximumIncomingMessage);
}

bool CMessagingProtocolManagement::HandleRTMPMessage(CMessagingConnectionContext* pContext,
                                                     const SRTMPMessage& message) {
    if (pContext == nullptr || IsReleased()) return false;
    if (IsClientStreamConversation(pContext)) return HandleClientStreamRTMPMessage(pContext, message);
    return HandleRTMPPacket(pContext, message);
}

bool CMessagingProtocolManagement::HandleRTMPPacket(CMessagingConnectionContext* pContext,
                                                    const SRTMPMessage& message) {
    TRACE_FRAME("MPM::HRP");
    switch (message.m_bTypeID) {
        case kRTMPTypeSetChunkSize:  // the chunk reader follows it itself
        case kRTMPTypeAcknowledgement:
        case kRTMPTypeUserControl:
        case kRTMPTypeDataAMF0:
            return true;
        case kRTMPTypeWindowAcknowledgementSize: {
            RTMPBytes body;
            CStickyPtr<CGuestMonitorChannel> guest;
            if (!FindConversationGuest(pContext, guest))
                return SendBody(pContext, 0, BuildRTMPOnBWDone(&body), body);
            // The guest's send buffer is the conversation's output: one writer at a time.
            CMutualExclusionLock mediaLock(guest->GetMediaLock());
            const bool bSent = SendBody(pContext, 0, BuildRTMPOnBWDone(&body), body);
            guest->FlushSendBuffer();
            return bSent;
        }
        case kRTMPTypeCommandAMF0:
            LogCommand(m_pLogger.Get(), kLogLevelChatter, u"RTMP Invoke");
            return HandleRTMPInvoke(pContext, message);
        default:
            return false;
    }
}

int32_t CMessagingProtocolManagement::AddLiveViewer(CMessagingConnectionContext* pContext, int32_t iKind,
                                                    const std::string& strName) {
    TRACE_FRAME("MPM::ALV");
    SLiveStreamName name;
    if (!m_pLiveViewers || !ParseLiveStreamName(strName, &name)) return 1;
    if (!pContext->CanUserAccessDevice(static_cast<uint32_t>(name.m_iDeviceId), kGuestAccessLevel)) return 2;
    CCaptureDeviceStatus status;
    if (!GetLastDeviceStatus(name.m_iDeviceId, &status)) return 1;
    if (name.m_iVideoIndex >= static_cast<int32_t>(status.VideoChannels.size()) ||
        name.m_iAudioIndex >= static_cast<int32_t>(status.AudioChannels.size()))
        return 1;
    m_pLiveViewers->Add(pContext, iKind, name.m_iDeviceId, name.m_iVideoIndex, name.m_iAudioIndex, strName);
    return 0;
}

bool CMessagingProtocolManagement::HandleRTMPInvoke(CMessagingConnectionContext* pContext,
                                                    const SRTMPMessage& message) {
    TRACE_FRAME("MPM::HRI");
    SAMFValueList values;
    DecodeAMFValues(message.m_pBody, static_cast<int32_t>(message.m_dwLength), values);
    if (values.Size() == 0 || !values[0].IsString()) return true;
    const std::string& strCommand = values[0].m_sString;
    const double dTransaction = values.Size() > 1 && values[1].IsNumber() ? values[1].m_dNumber : 0.0;
    const uint32_t dwStreamID = message.m_dwMessageStreamID;
    IXMLLogger* pLogger = m_pLogger.Get();
    const bool bHasName = values.Size() > 3 && values[3].IsString();
    RTMPBytes body;

    if (strCommand == "connect") {
        LogCommand(pLogger, kLogLevelDetail, u"RTMP connect");
        // The connect result carries transaction id 1, as players send connect with 1. The four
        // answers leave in one write (nothing else writes to the conversation before it plays).
        CMessagingConnectionContext::CRTMPGathering answers(pContext);
        return pContext->SendRTMPWindowAcknowledgementSize() && pContext->SendRTMPSetPeerBandwidth() &&
               pContext->SendRTMPStreamBegin(0) &&
               SendBody(pContext, dwStreamID, BuildRTMPConnectResult(&body), body) && answers.Send();
    }
    if (strCommand == "createStream") {
        LogCommand(pLogger, kLogLevelDetail, u"RTMP create stream");
        return SendBody(pContext, dwStreamID, BuildRTMPCreateStreamResult(dTransaction, 1, &body), body);
    }
    if (ArePlayersLiveViewers() && (strCommand == "FCSubscribe" || strCommand == "play" ||
                                    strCommand == "pause" || strCommand == "deleteStream" ||
                                    strCommand == "closeStream"))
        return HandleLiveViewerRTMPCommand(pContext, values, dwStreamID);
    if (strCommand == "FCSubscribe") {
        LogCommand(pLogger, kLogLevelDetail, u"RTMP FC subscribe");
        if (!bHasName) return true;
        const std::string strName = CommandStreamName(values);
        CStickyPtr<CGuestMonitorChannel> guest;
        if (!FindConversationGuest(pContext, guest) && AddRTMPGuest(pContext, strName, guest) != agCreated)
            return true;
        CMutualExclusionLock mediaLock(guest->GetMediaLock());
        const bool bSent = SendBody(pContext, dwStreamID, BuildRTMPOnFCSubscribe(strName, &body), body);
        guest->FlushSendBuffer();
        return bSent;
    }
    if (strCommand == "play") {
        LogCommand(pLogger, kLogLevelDetail, u"RTMP play");
        if (!bHasName) {
            pContext->SendRTMPSetChunkSize(kRTMPPlayChunkSize);
            return true;
        }
        const std::string strName = CommandStreamName(values);
        CStickyPtr<CGuestMonitorChannel> guest;
        if (!FindConversationGuest(pContext, guest)) {
            const int32_t iResult = AddRTMPGuest(pContext, strName, guest);
            if (iResult != agCreated) {
                CMessagingConnectionContext::CRTMPGathering answers(pContext);
                pContext->SendRTMPSetChunkSize(kRTMPPlayChunkSize);
                return RefusePlay(pLogger, pContext, dwStreamID, strName, iResult == agNotAuthorised) &&
                       answers.Send();
            }
        }
        {
            // The answers go through the guest's send buffer (the conversation's output) between whole
            // media messages, in one write (the media lock keeps the distribution out meanwhile); the
            // media written after the new chunk size is cut by it.
            CMutualExclusionLock mediaLock(guest->GetMediaLock());
            CMessagingConnectionContext::CRTMPGathering answers(pContext);
            pContext->SendRTMPSetChunkSize(kRTMPPlayChunkSize);
            pContext->SendRTMPStreamBegin(1);
            SendBody(pContext, dwStreamID, BuildRTMPPlayReset(strName, pContext->GetContextId(), &body), body);
            answers.Send();
            // Play start, metadata and the decoder configurations go again with the next media.
            guest->SetFlag(CGuestMonitorChannel::gfRTMPPlayStartSent | CGuestMonitorChannel::gfMetadataSent |
                               CGuestMonitorChannel::gfVideoHeaderSent | CGuestMonitorChannel::gfAudioHeaderSent,
                           false);
            guest->SetState(CGuestMonitorChannel::gsPlaying);
            guest->FlushSendBuffer();
        }
        SetGuestStreaming(pContext, guest.Get(), true);
        return true;
    }
    if (strCommand == "pause") {
        LogCommand(pLogger, kLogLevelDetail, u"RTMP pause");
        CStickyPtr<CGuestMonitorChannel> guest;
        if (!FindConversationGuest(pContext, guest)) return true;
        // A pause toggles (its pause flag is not read).
        const bool bPlay = guest->GetState() != CGuestMonitorChannel::gsPlaying;
        guest->SetState(bPlay ? CGuestMonitorChannel::gsPlaying : CGuestMonitorChannel::gsSetUp);
        SetGuestStreaming(pContext, guest.Get(), bPlay);
        return true;
    }
    if (strCommand == "deleteStream" || strCommand == "closeStream") {
        LogCommand(pLogger, kLogLevelDetail,
                   strCommand == "deleteStream" ? u"RTMP delete stream" : u"RTMP close stream");
        CStickyPtr<CGuestMonitorChannel> guest;
        if (FindConversationGuest(pContext, guest)) SetGuestStreaming(pContext, guest.Get(), false);
        return true;
    }
    if (strCommand == "getStreamLength") {
        LogCommand(pLogger, kLogLevelDetail, u"RTMP get stream length");
        return true;
    }
    LogCommand(pLogger, kLogLevelNormal, u"RTMP unknown command", strCommand);
    CStickyPtr<CGuestMonitorChannel> guest;
    if (!FindConversationGuest(pContext, guest))
        return SendBody(pContext, dwStreamID, BuildRTMPResultNull(dTransaction, &body), body);
    CMutualExclusionLock mediaLock(guest->GetMediaLock());
    const bool bSent = SendBody(pContext, dwStreamID, BuildRTMPResultNull(dTransaction, &body), body);
    guest->FlushSendBuffer();
    return bSent;
}

bool CMessagingProtocolManagement::HandleLiveViewerRTMPCommand(CMessagingConnectionContext* pContext,
                                                               const SAMFValueList& values, uint32_t dwStreamID) {
    TRACE_FRAME("MPM::HLVRC");
    const std::string& strCommand = values[0].m_sString;
    IXMLLogger* pLogger = m_pLogger.Get();
    const bool bHasName = values.Size() > 3 && values[3].IsString();
    RTMPBytes body;
    if (strCommand == "FCSubscribe") {
        LogCommand(pLogger, kLogLevelDetail, u"RTMP FC subscribe");
        if (!bHasName) return true;
        const std::string strName = CommandStreamName(values);
        if (!m_pLiveViewers->Find(pContext) &&
            AddLiveViewer(pContext, CLiveViewersMap::lvkRTMP, strName) != 0)
            return true;
        return SendBody(pContext, dwStreamID, BuildRTMPOnFCSubscribe(strName, &body), body);
    }
    if (strCommand == "play") {
        LogCommand(pLogger, kLogLevelDetail, u"RTMP play");
        // The answers leave in one write; the viewer's media is cut by the new chunk size once they
        // are written.
        CMessagingConnectionContext::CRTMPGathering answers(pContext);
        pContext->SendRTMPSetChunkSize(kRTMPPlayChunkSize);
        if (!bHasName) return true;  // the answer leaves with the scope
        const std::string strName = CommandStreamName(values);
        std::shared_ptr<CLiveViewersMap::SViewer> viewer = m_pLiveViewers->Find(pContext);
        if (!viewer) {
            const int32_t iResult = AddLiveViewer(pContext, CLiveViewersMap::lvkRTMP, strName);
            if (iResult != 0)
                return RefusePlay(pLogger, pContext, dwStreamID, strName, iResult == 2) && answers.Send();
            viewer = m_pLiveViewers->Find(pContext);
            if (!viewer) return true;
        }
        pContext->SendRTMPStreamBegin(1);
        SendBody(pContext, dwStreamID, BuildRTMPPlayReset(strName, pContext->GetContextId(), &body), body);
        answers.Send();
        {
            CMutualExclusionLock lock(viewer->m_lock);
            viewer->m_dwMessageStreamID = dwStreamID;
            viewer->m_bPlayStartSent = false;
            viewer->m_viewer.Reset();
            viewer->m_bPlaying = true;
        }
        StartLiveViewerStreams(*viewer, true);
        return true;
    }
    if (strCommand == "pause") {
        LogCommand(pLogger, kLogLevelDetail, u"RTMP pause");
        std::shared_ptr<CLiveViewersMap::SViewer> viewer = m_pLiveViewers->Find(pContext);
        if (!viewer) return true;
        bool bPlaying = false;
        {
            CMutualExclusionLock lock(viewer->m_lock);
            viewer->m_bPlaying = !viewer->m_bPlaying;
            bPlaying = viewer->m_bPlaying;
        }
        StartLiveViewerStreams(*viewer, bPlaying);
        return true;
    }
    if (strCommand == "deleteStream" || strCommand == "closeStream") {
        LogCommand(pLogger, kLogLevelDetail,
                   strCommand == "deleteStream" ? u"RTMP delete stream" : u"RTMP close stream");
        std::shared_ptr<CLiveViewersMap::SViewer> viewer = m_pLiveViewers->Find(pContext);
        if (viewer) StartLiveViewerStreams(*viewer, false);
        return true;
    }
    return true;
}

void CMessagingProtocolManagement::StartLiveViewerStreams(CLiveViewersMap::SViewer& viewer, bool bStart) {
    // The viewer's flag makes a repeated start or stop (a second play, a stop after a pause) change
    // nothing; the device's streams are changed outside the viewer's lock (the distribution takes a
    // stream's lock before a viewer's).
    {
        CMutualExclusionLock lock(viewer.m_lock);
        if (viewer.m_bStreaming == bStart) return;
        viewer.m_bStreaming = bStart;
    }
    ChangeViewerStreams(this, SViewerStreams{viewer.m_iDeviceId, viewer.m_iVideoIndex, viewer.m_iAudioIndex},
                        SMediaStreamTarget{2, viewer.m_iTargetId}, bStart, u"");
}
