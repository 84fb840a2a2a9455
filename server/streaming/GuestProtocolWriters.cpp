// What the guest media distribution writes for guests of delivery kind 1 (RTMP) and 3 (HTTP-FLV):
// the RTMP messages that precede media (play start, sample access, data start, buffer ready and
// onMetaData), the decoder configuration of each track, and one RTMP media message or one FLV tag in
// an HTTP chunk per whole frame.
//
// Every call comes from the distribution with the guest's media lock held; the bytes of a frame or a
// configuration are built whole and written as one block (straight to the connection while the
// guest's send buffer is empty, else into it), so a player never receives part of a message or a tag.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "connection/MessagingConnectionContext.h"
#include "foundation/MemBlock.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "media/FLVTags.h"
#include "media/LiveFLVViewer.h"
#include "media/MediaStreamsMap.h"
#include "media/RTMPChunkHeader.h"
#include "media/RTMPCommands.h"
#include "records/BinaryPacketInfo.h"
#include "records/CaptureDeviceStatus.h"
#include "server/streaming/DeviceRTMPMetadata.h"
#include "server/streaming/GuestMediaBlocks.h"
#include "server/streaming/GuestState.h"

namespace {

constexpr uint32_t kGuestMessageStreamID = 1;  // the stream id a guest's createStream was given
constexpr int32_t kChannelTypeVideo = 1;
constexpr int32_t kChannelTypeAudio = 2;
constexpr uint32_t kFlagKeyFrame = 0x08;
constexpr uint8_t kVideoKeyFrame = 0x17;

bool IsVideoType(uint32_t dwType) {
    return dwType == 1 || dwType == 3;
}

// The form of one tag for the guest's delivery kind: an RTMP media message cut into the
// conversation's chunks, or an HTTP chunk holding the FLV tag.
bool AppendGuestTag(CGuestMonitorChannel* pChannel, CMessagingConnectionContext* pContext,
                    const SLiveTag& tag, FLVBytes& out) {
    if (pChannel->GetProtocolType() == CGuestMonitorChannel::dkHTTPFLV) {
        if (tag.m_body.size() > kFLVMaximumBodySize) return false;
        AppendHTTPFLVTag(out, tag);
        return true;
    }
    return AppendRTMPMediaMessage(out, tag, kGuestMessageStreamID,
                                  static_cast<int32_t>(pContext->GetRTMPOutgoingChunkSize()));
}

void LogSendFailure(IXMLLogger* pLogger, const char16_t* wszText, int32_t iSize) {
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(wszText);
    message.AddParameter(u"Size", static_cast<int64_t>(iSize));
    message.Log(pLogger, kLogLevelNormal);
}

}  // namespace

bool CMessagingProtocolManagement::DecideGuestFLVAudio(CGuestMonitorChannel* pChannel,
                                                       const CCaptureDeviceStatus& status) {
    if (pChannel == nullptr || !pChannel->HasAudio()) return false;
    int32_t iFormat = pChannel->GetFLVAudioFormat();
    if (iFormat != 0) return iFormat > 0;
    const int32_t iIndex = pChannel->GetAudioIndex();
    const uint8_t format = DeviceFLVAudioFormat(status, iIndex);
    iFormat = format != 0 ? format : CGuestMonitorChannel::kFLVAudioNone;
    pChannel->SetFLVAudioFormat(iFormat);
    if (iFormat < 0 && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Audio codec not supported by FLV: stream sent without audio");
        message.AddParameter(u"Device ID", pChannel->GetDeviceId());
        message.AddParameter(u"Audio channel", iIndex);
        message.AddParameter(u"Codec", status.GetAudioCompressionAlgorithm(iIndex));
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    return iFormat > 0;
}

bool CMessagingProtocolManagement::SendGuestProtocolPreamble(CGuestMonitorChannel* pChannel, int64_t llTime) {
    TRACE_FRAME("MPM::SGPP");
    if (pChannel == nullptr || IsReleased()) return false;
    // The form of the guest's audio, once (an HTTP-FLV guest has it from its answer, which named its
    // tracks; the metadata of an RTMP guest names them). Until the status is known it stays open.
    if (pChannel->HasAudio() && pChannel->GetFLVAudioFormat() == 0) {
        CCaptureDeviceStatus status;
        if (GetLastDeviceStatus(pChannel->GetDeviceId(), &status)) DecideGuestFLVAudio(pChannel, status);
    }
    // HTTP-FLV has nothing before its decoder configurations (the file header went with the reply).
    if (pChannel->GetProtocolType() != CGuestMonitorChannel::dkRTMP) {
        pChannel->SetFlag(CGuestMonitorChannel::gfRTMPPlayStartSent, true);
        pChannel->SetFlag(CGuestMonitorChannel::gfMetadataSent, true);
        return true;
    }
    CMessagingConnectionContext* pContext = pChannel->PeekConnectionContext();
    if (pContext == nullptr) return false;
    // The messages go through the guest's send buffer behind whatever it holds (pending media of an
    // earlier play included), so that no message reaches the player inside another one.
    MoveGuestPendingBlocks(pChannel, m_pLogger.Get());
    const int32_t iChunkSize = static_cast<int32_t>(pContext->GetRTMPOutgoingChunkSize());
    RTMPBytes body;
    RTMPBytes wire;  // every message below, written at once: the player is woken once for them
    const auto add = [&](uint32_t dwChunkStream, uint8_t bType, uint32_t dwStreamID) {
        const SRTMPChunkHeader header(dwChunkStream, 0, static_cast<uint32_t>(body.size()), bType, dwStreamID);
        return AppendRTMPMessage(wire, header, body.data(), static_cast<uint32_t>(body.size()), iChunkSize);
    };
    const bool bPlayStart = !pChannel->HasFlag(CGuestMonitorChannel::gfRTMPPlayStartSent);
    if (bPlayStart) {
        const uint64_t qwOffset = llTime > 0 ? static_cast<uint64_t>(llTime / 1000) : 0;
        if (!BuildRTMPPlayStart(pContext->GetContextId(), qwOffset, &body) ||
            !add(kRTMPChunkStreamCommand, kRTMPTypeCommandAMF0, kGuestMessageStreamID))
            return false;
        if (!BuildRTMPSampleAccess(&body) || !add(kRTMPChunkStreamCommand, kRTMPTypeCommandAMF0, kGuestMessageStreamID))
            return false;
        if (!BuildRTMPDataStart(&body) || !add(kRTMPChunkStreamCommand, kRTMPTypeCommandAMF0, kGuestMessageStreamID))
            return false;
        // User control event 32 (buffer ready) for stream 1.
        body.assign({0, 32, 0, 0, 0, 1});
        if (!add(kRTMPChunkStreamControl, kRTMPTypeUserControl, 0)) return false;
    }
    // The metadata needs the device's status: while that is unknown it is left out and the next packet
    // tries again. The metadata and the media agree on the audio: both follow the device's status.
    const bool bMetadata = !pChannel->HasFlag(CGuestMonitorChannel::gfMetadataSent) &&
                           BuildDeviceRTMPMetadata(this, pContext, pChannel->GetDeviceId(),
                                                   pChannel->GetVideoIndex(), pChannel->GetAudioIndex(), &body) &&
                           add(kRTMPChunkStreamData, kRTMPTypeDataAMF0, kGuestMessageStreamID);
    if (!wire.empty()) {
        // Straight to the connection while nothing is queued: the send buffer takes memory only for a
        // player that does not keep up.
        const void* pieces[1] = {wire.data()};
        const int32_t lengths[1] = {static_cast<int32_t>(wire.size())};
        if (!pChannel->WriteGathered(pieces, lengths, 1)) return false;
        // Each message had a format 0 header at time 0.
        CRTMPGuestChunkTimes& times = pChannel->GetRTMPChunkTimes();
        if (bPlayStart) {
            times.NoteAbsolute(kRTMPChunkStreamCommand, 0);
            times.NoteAbsolute(kRTMPChunkStreamControl, 0);
            pChannel->SetFlag(CGuestMonitorChannel::gfRTMPPlayStartSent, true);
        }
        if (bMetadata) {
            times.NoteAbsolute(kRTMPChunkStreamData, 0);
            pChannel->SetFlag(CGuestMonitorChannel::gfMetadataSent, true);
        }
    }
    if (!pChannel->HasFlag(CGuestMonitorChannel::gfMetadataSent)) return false;
    pChannel->FlushSendBuffer();
    return true;
}

bool CMessagingProtocolManagement::SendGuestProtocolStreamHeader(CGuestMonitorChannel* pChannel,
                                                                 int32_t iChannelType) {
    TRACE_FRAME("MPM::SGPSH");
    if (pChannel == nullptr || IsReleased()) return false;
    const bool bVideo = iChannelType == kChannelTypeVideo;
    if (!bVideo && iChannelType != kChannelTypeAudio) return false;
    const int32_t iIndex = bVideo ? pChannel->GetVideoIndex() : pChannel->GetAudioIndex();
    CMediaStreamsMap* pStreams = GetMediaStreamsMap();
    CMessagingConnectionContext* pContext = pChannel->PeekConnectionContext();
    if (iIndex < 0 || pStreams == nullptr || pContext == nullptr) return false;
    // Only AAC has a decoder configuration; G.711 needs none, and audio FLV cannot state is not sent.
    if (!bVideo && pChannel->GetFLVAudioFormat() != kFLVAudioAAC) return pChannel->GetFLVAudioFormat() != 0;
    // The configuration comes with the stream's parameter sets or first audio frame; until then the
    // guest waits (the distribution asks again with the next packet).
    thread_local CMemBlockPtr config;
    const uint32_t dwLength =
        pStreams->CopyElementaryStreamHeader({pChannel->GetDeviceId(), iChannelType, iIndex}, 0, config);
    if (dwLength == 0 || config.GetData() == nullptr) return false;
    SLiveTag tag;
    tag.m_bType = bVideo ? kFLVTagVideo : kFLVTagAudio;
    tag.m_dwTimestampMs = 0;
    const bool bBuilt = bVideo ? BuildFLVVideoConfigBody(config.GetData(), dwLength, &tag.m_body)
                               : BuildFLVAudioConfigBody(config.GetData(), dwLength, &tag.m_body);
    FLVBytes block;
    if (!bBuilt || !AppendGuestTag(pChannel, pContext, tag, block)) return false;
    const void* pieces[1] = {block.data()};
    const int32_t lengths[1] = {static_cast<int32_t>(block.size())};
    if (!pChannel->WriteGathered(pieces, lengths, 1)) {
        LogSendFailure(m_pLogger.Get(), u"Failed to send RTMP packet header.",
                       static_cast<int32_t>(block.size()));
        return false;
    }
    // A format 0 header at time 0: the track's next media message counts its time from it.
    pChannel->GetRTMPChunkTimes().NoteAbsolute(bVideo ? kRTMPChunkStreamVideo : kRTMPChunkStreamAudio, 0);
    pChannel->FlushSendBuffer();
    return true;
}

void CMessagingProtocolManagement::WriteGuestProtocolMedia(CGuestMonitorChannel* pChannel,
                                                           const SMediaPacketInfo& info, const uint8_t* pBody,
                                                           int32_t iBodyLength, const uint8_t* pBodyHeader,
                                                           int32_t iBodyHeaderLength, int64_t llTime,
                                                           bool bWhole) {
    TRACE_FRAME("MPM::WGPM");
    if (pChannel == nullptr || !bWhole || pBody == nullptr || iBodyLength <= 0 || pBodyHeader == nullptr ||
        iBodyHeaderLength <= 0 || IsReleased())
        return;
    const bool bVideo = IsVideoType(info.m_dwMediaType);
    thread_local FLVBytes body;
    body.clear();
    const FLVBytes* pFLVBody = &body;
    // The number of the video body built last on this thread: drawn from one process-wide count, so
    // that a share key names one body's bytes on every thread (a pending block may be written by the
    // other track's thread).
    static std::atomic<uint64_t> s_qwBodies{0};
    thread_local uint64_t qwBodyNumber = 0;
    if (bVideo) {
        // A frame may hold several NAL units (parameter sets, SEI, slices behind 3- or 4-byte start
        // codes): each becomes one length-prefixed unit, which one length for the whole frame would
        // not give. The start code the distribution skipped is put back for the conversion. The body
        // is built once per frame and kept for the frame's other guests (only the composition time,
        // put in below, is each guest's own).
        thread_local FLVBytes annexB;
        thread_local FLVBytes built;
        thread_local uint64_t qwBuiltFrame = 0;
        thread_local bool bBuiltKey = false;
        thread_local bool bBuiltValid = false;
        thread_local const uint8_t* pBuiltFrom = nullptr;
        thread_local int32_t iBuiltLength = 0;
        const bool bKey = pBodyHeader[0] == kVideoKeyFrame || (info.m_dwFlags & kFlagKeyFrame) != 0;
        if (qwBuiltFrame != GuestFrameNumber() || qwBuiltFrame == 0 || bBuiltKey != bKey || pBuiltFrom != pBody ||
            iBuiltLength != iBodyLength) {
            pBuiltFrom = pBody;
            iBuiltLength = iBodyLength;
            annexB.assign({0, 0, 0, 1});
            annexB.insert(annexB.end(), pBody, pBody + iBodyLength);
            bBuiltValid =
                BuildFLVVideoFrameBody(annexB.data(), static_cast<uint32_t>(annexB.size()), bKey, &built, nullptr);
            qwBuiltFrame = GuestFrameNumber();
            bBuiltKey = bKey;
            qwBodyNumber = s_qwBodies.fetch_add(1, std::memory_order_relaxed) + 1;
        }
        if (!bBuiltValid) return;
        // The guest's composition time, which the distribution put into the body header, written
        // into the kept body in place: the guest's block is written (sent or queued) before the next
        // guest's turn.
        if (iBodyHeaderLength >= 5 && built.size() >= 5)
            std::copy(pBodyHeader + 2, pBodyHeader + 5, built.begin() + 2);
        pFLVBody = &built;
    } else {
        body.assign(pBodyHeader, pBodyHeader + iBodyHeaderLength);
        body.insert(body.end(), pBody, pBody + iBodyLength);
    }
    SGuestMediaBlock block;
    block.bVideo = bVideo;
    // A key frame (or a frame before the stream had a reference) carries its whole time.
    block.bFullHeader = bVideo && pBodyHeader[0] == kVideoKeyFrame;
    block.llTimeUs = llTime;
    block.pBody = pFLVBody->data();
    block.iLength = static_cast<int32_t>(pFLVBody->size());
    // Only the composition time differs between the guests of a video frame.
    if (bVideo && iBodyHeaderLength >= kGuestOwnBodyBytes) block.qwShareKey = qwBodyNumber;
    QueueGuestMediaBlock(pChannel, block, m_pLogger.Get());
    // Staged output leaves at the dispatch's end, and nothing is queued behind it.
    if (!pChannel->HasStagedOutput()) pChannel->FlushSendBuffer();
}
