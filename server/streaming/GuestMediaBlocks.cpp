// RTMP and HTTP-FLV guest media blocks: wire form, interleaving and the pending list.
//
// Interleaving (a guest with both tracks over its own connection): the pending list only ever holds
// blocks of one track. A block of the other track first releases every pending block that is not
// later than itself; when later blocks of the other track remain, it goes straight to the send buffer
// (it is older than all of them), else it waits in the pending list for the other track. So both
// tracks reach the player in time order. A track waits at most kGuestInterleaveSpanUs for the other.
//
// The wire form of a pending block is made when it enters the send buffer, so the RTMP chunk
// headers' time differences follow the order in which the player reads the messages.
#include "server/streaming/GuestMediaBlocks.h"

#include <cstring>

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "media/FLVTags.h"
#include "media/RTMPCommands.h"

namespace {

constexpr uint32_t kGuestMessageStreamID = 1;  // the stream id a guest's createStream was given
constexpr int32_t kTypeVideo = 1;
constexpr int32_t kTypeAudio = 2;
// A pending block: one byte of options (bit 0: full RTMP header) before the tag body.
constexpr uint8_t kPendingFullHeader = 0x01;

uint32_t RelativeTime(CGuestMonitorChannel* pChannel, int64_t llTimeUs) {
    int64_t llReference = 0;
    if (!pChannel->GetReferenceTime(&llReference) || llTimeUs < llReference) return 0;
    return static_cast<uint32_t>((llTimeUs - llReference) / 1000);
}

void LogMoveFailure(IXMLLogger* pLogger, CGuestMonitorChannel* pChannel, int32_t iSize, int32_t iType) {
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(u"Cannot move pending block to send buffer");
    message.AddParameter(u"Pending packet size", iSize);
    message.AddParameter(u"Pending channel type", iType);
    message.AddParameter(u"Number of pending packets", pChannel->GetPendingCount());
    message.AddParameter(u"Number of allocation errors", pChannel->GetReservationFailures());
    message.Log(pLogger, kLogLevelNormal);
}

void LogWriteFailure(IXMLLogger* pLogger, int32_t iSize) {
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(u"Failed to send RTMP packet payload.");
    message.AddParameter(u"Size", static_cast<int64_t>(iSize));
    message.Log(pLogger, kLogLevelNormal);
}

// A lost video frame makes the frames after it undecodable: the guest's video resumes at the next
// start point.
void NoteLostFrame(CGuestMonitorChannel* pChannel, bool bVideo) {
    if (bVideo) pChannel->SetFlag(CGuestMonitorChannel::gfStartPointSeen, false);
}

}  // namespace

bool WriteGuestMediaBlock(CGuestMonitorChannel* pChannel, const SGuestMediaBlock& block,
                          IXMLLogger* pLogger) {
    TRACE_FRAME("GMB::W");
    if (pChannel == nullptr || block.pBody == nullptr || block.iLength <= 0) return false;
    CMessagingConnectionContext* pContext = pChannel->PeekConnectionContext();
    if (pContext == nullptr) return false;
    const uint32_t dwRelative = RelativeTime(pChannel, block.llTimeUs);
    const uint32_t dwLength = static_cast<uint32_t>(block.iLength);
    thread_local FLVBytes wire;
    wire.clear();
    bool bBuilt = false;
    // The block's pieces: for HTTP-FLV the chunk line with the tag header, the body where it lies
    // (shared by every guest of the frame) and the previous tag size; for RTMP the whole message.
    const void* pieces[3] = {nullptr, nullptr, nullptr};
    int32_t lengths[3] = {0, 0, 0};
    int32_t iPieces = 1;
    uint8_t trailer[kFLVPreviousTagSizeLength];
    if (pChannel->GetProtocolType() == CGuestMonitorChannel::dkHTTPFLV) {
        if (dwLength <= kFLVMaximumBodySize) {
            AppendHTTPChunkLine(wire, dwLength + kFLVTagHeaderLength + kFLVPreviousTagSizeLength);
            // The tag header alone (an empty tag), its previous tag size taken off again.
            bBuilt = AppendFLVTag(wire, block.bVideo ? kFLVTagVideo : kFLVTagAudio, dwRelative, nullptr, 0);
            if (bBuilt) {
                wire.resize(wire.size() - kFLVPreviousTagSizeLength);
                const size_t at = wire.size() - kFLVTagHeaderLength + 1;  // the 24-bit data size
                wire[at] = static_cast<uint8_t>(dwLength >> 16);
                wire[at + 1] = static_cast<uint8_t>(dwLength >> 8);
                wire[at + 2] = static_cast<uint8_t>(dwLength);
                const uint32_t dwTagSize = dwLength + kFLVTagHeaderLength;
                trailer[0] = static_cast<uint8_t>(dwTagSize >> 24);
                trailer[1] = static_cast<uint8_t>(dwTagSize >> 16);
                trailer[2] = static_cast<uint8_t>(dwTagSize >> 8);
                trailer[3] = static_cast<uint8_t>(dwTagSize);
                pieces[1] = block.pBody;
                lengths[1] = static_cast<int32_t>(dwLength);
                pieces[2] = trailer;
                lengths[2] = kFLVPreviousTagSizeLength;
                iPieces = 3;
            }
        }
    } else {
        bBuilt = pChannel->GetRTMPChunkTimes().AppendMediaMessage(
            wire, block.bVideo ? kRTMPChunkStreamVideo : kRTMPChunkStreamAudio,
            block.bVideo ? kRTMPTypeVideo : kRTMPTypeAudio, kGuestMessageStreamID, dwRelative, block.pBody,
            dwLength, static_cast<int32_t>(pContext->GetRTMPOutgoingChunkSize()), block.bFullHeader);
    }
    pieces[0] = wire.data();
    lengths[0] = static_cast<int32_t>(wire.size());
    if (!bBuilt || !pChannel->WriteGathered(pieces, lengths, iPieces)) {
        NoteLostFrame(pChannel, block.bVideo);
        LogWriteFailure(pLogger, static_cast<int32_t>(wire.size()));
        return false;
    }
    return true;
}

int32_t MoveGuestPendingBlocks(CGuestMonitorChannel* pChannel, IXMLLogger* pLogger, int64_t llUpToTimeUs) {
    TRACE_FRAME("GMB::M");
    if (pChannel == nullptr) return 0;
    int32_t iMoved = 0;
    // Bounded by the blocks the list holds (each round removes one).
    for (int32_t iRound = 0; iRound < 1'000'000; ++iRound) {
        int32_t iType = 0, iSize = 0;
        int64_t llTime = 0;
        const uint8_t* pData = pChannel->PeekNextPacket(&iType, &llTime, &iSize);
        if (pData == nullptr || llTime > llUpToTimeUs) break;
        SGuestMediaBlock block;
        block.bVideo = iType == kTypeVideo;
        block.llTimeUs = llTime;
        if (iSize > 1) {
            block.bFullHeader = (pData[0] & kPendingFullHeader) != 0;
            block.pBody = pData + 1;
            block.iLength = iSize - 1;
            if (!WriteGuestMediaBlock(pChannel, block, nullptr))
                LogMoveFailure(pLogger, pChannel, iSize, iType);
        }
        // The block leaves the pending list in every case.
        pChannel->ReleaseSentPacket(pData, iSize);
        ++iMoved;
    }
    return iMoved;
}

bool QueueGuestMediaBlock(CGuestMonitorChannel* pChannel, const SGuestMediaBlock& block,
                          IXMLLogger* pLogger) {
    TRACE_FRAME("GMB::Q");
    if (pChannel == nullptr || block.pBody == nullptr || block.iLength <= 0) return false;
    if (!pChannel->IsInterleaved()) return WriteGuestMediaBlock(pChannel, block, pLogger);
    const int32_t iType = block.bVideo ? kTypeVideo : kTypeAudio;
    int32_t iPendingType = 0, iPendingSize = 0;
    int64_t llPendingTime = 0;
    if (pChannel->PeekNextPacket(&iPendingType, &llPendingTime, &iPendingSize) != nullptr &&
        iPendingType != iType) {
        MoveGuestPendingBlocks(pChannel, pLogger, block.llTimeUs);
    }
    bool bWritten = false;
    if (pChannel->PeekNextPacket(&iPendingType, &llPendingTime, &iPendingSize) != nullptr &&
        iPendingType != iType) {
        // Later blocks of the other track wait: this one is older than all of them.
        bWritten = WriteGuestMediaBlock(pChannel, block, pLogger);
    } else {
        uint8_t* pData = pChannel->PrepareToWritePacket(iType, block.llTimeUs, block.iLength + 1);
        if (pData != nullptr) {
            pData[0] = block.bFullHeader ? kPendingFullHeader : 0;
            std::memcpy(pData + 1, block.pBody, static_cast<size_t>(block.iLength));
            bWritten = pChannel->CommitPacket(pData, block.iLength + 1);
        }
        if (!bWritten) {
            NoteLostFrame(pChannel, block.bVideo);
            LogMoveFailure(pLogger, pChannel, block.iLength + 1, iType);
        }
    }
    // A track that has waited too long for the other one goes on without it.
    MoveGuestPendingBlocks(pChannel, pLogger, block.llTimeUs - kGuestInterleaveSpanUs);
    return bWritten;
}
