// RTMP and HTTP-FLV guest media blocks: wire form, interleaving and the pending list.
//
// Interleaving (a guest with both tracks over its own connection): the pending list only ever holds
// blocks of one track. A block of the other track first releases every pending block that is not
// later than itself; when later blocks of the other track remain, it goes straight to the send buffer
// (it is older than all of them), else it waits in the pending list for the other track. So both
// tracks reach the player in time order. A track waits at most kGuestInterleaveSpanUs for the other.
// Audio does not wait while the guest's video waits for a start point (there is no video to wait for).
//
// The wire form of a pending block is made when it enters the send buffer, so the RTMP chunk
// headers' time differences follow the order in which the player reads the messages. A pending video
// block keeps the share key of its body: the guests whose blocks of one frame leave the pending list
// in the same dispatch then share one wire form of it, as the guests that do not interleave do. It
// does not copy the body either: the frame's body is copied once for all its guests and each pending
// block names it (and keeps it alive) beside its own leading bytes, so a guest's pending list holds
// some tens of bytes a video frame.
#include "server/streaming/GuestMediaBlocks.h"

#include <algorithm>
#include <cstring>

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "media/FLVTags.h"
#include "media/RTMPCommands.h"
#include "network/OutputGathering.h"
#include "server/streaming/GuestBatchMemory.h"

namespace {

constexpr uint32_t kGuestMessageStreamID = 1;  // the stream id a guest's createStream was given
constexpr int32_t kTypeVideo = 1;
constexpr int32_t kTypeAudio = 2;
// A pending block: one byte of options (bit 0: full RTMP header; bit 1: the block's share key
// follows, 8 bytes in this machine's order) before the tag body; with bit 2 (the body is shared; bit 1
// too) the key is followed by the body's kGuestOwnBodyBytes own bytes and the address of the shared
// body (which the pending list keeps alive with the block) instead of the body.
constexpr uint8_t kPendingFullHeader = 0x01;
constexpr uint8_t kPendingShareKey = 0x02;
constexpr uint8_t kPendingSharedBody = 0x04;
constexpr int32_t kPendingShareKeyBytes = static_cast<int32_t>(sizeof(uint64_t));
constexpr int32_t kPendingSharedSize =
    1 + kPendingShareKeyBytes + kGuestOwnBodyBytes + static_cast<int32_t>(sizeof(const FLVBytes*));

// The body of the keyed `block` as one copy that the guests' pending lists share: made at the first
// guest of the frame that queues it, kept by this thread for the frame's other guests (a share key
// names the same bytes past the own ones wherever it is used).
const std::shared_ptr<const FLVBytes>& SharedPendingBody(const SGuestMediaBlock& block) {
    thread_local std::shared_ptr<const FLVBytes> body;
    thread_local uint64_t qwKey = 0;
    if (!body || qwKey != block.qwShareKey) {
        body = std::make_shared<const FLVBytes>(block.pBody, block.pBody + block.iLength);
        qwKey = block.qwShareKey;
    }
    return body;
}

// The block's body as one run of bytes, its own bytes in place (a copy when they lie elsewhere).
const uint8_t* ContiguousBody(const SGuestMediaBlock& block) {
    if (block.pOwnBytes == nullptr) return block.pBody;
    thread_local FLVBytes whole;
    whole.assign(block.pBody, block.pBody + block.iLength);
    std::memcpy(whole.data(), block.pOwnBytes, kGuestOwnBodyBytes);
    return whole.data();
}

// Where the block's leading (own) bytes lie.
const uint8_t* OwnBytes(const SGuestMediaBlock& block) {
    return block.pOwnBytes != nullptr ? block.pOwnBytes : block.pBody;
}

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

// The layout forms of a shared piece.
constexpr uint32_t kFormRTMP = 1;
constexpr uint32_t kFormHTTPFLV = 2;

// Bytes of body[dwFrom, dwLength) laid out in chunks of `dwChunkSize` with a continuation header of
// `iNext` bytes before every chunk but the first (`dwFrom` lies in the first chunk).
int64_t ChunkedSize(uint32_t dwLength, uint32_t dwFrom, uint32_t dwChunkSize, int32_t iNext) {
    return static_cast<int64_t>(dwLength - dwFrom) + static_cast<int64_t>(iNext) * ((dwLength - 1) / dwChunkSize);
}

// Writes that layout into `pOut` (ChunkedSize bytes).
void WriteChunked(uint8_t* pOut, const uint8_t* pBody, uint32_t dwLength, uint32_t dwFrom, uint32_t dwChunkSize,
                  const uint8_t* pNext, int32_t iNext) {
    for (uint32_t dwChunk = 0; dwChunk < dwLength; dwChunk += dwChunkSize) {
        if (dwChunk > 0) {
            std::memcpy(pOut, pNext, static_cast<size_t>(iNext));
            pOut += iNext;
        }
        const uint32_t dwBegin = dwChunk < dwFrom ? dwFrom : dwChunk;
        const uint32_t dwEnd = std::min(dwLength, dwChunk + dwChunkSize);
        std::memcpy(pOut, pBody + dwBegin, dwEnd - dwBegin);
        pOut += dwEnd - dwBegin;
    }
}

// The FLV tag header of a body of `dwLength` bytes behind its HTTP chunk line, into `out`.
bool BuildHTTPFLVHead(FLVBytes& out, bool bVideo, uint32_t dwRelative, uint32_t dwLength) {
    out.clear();
    if (dwLength > kFLVMaximumBodySize) return false;
    AppendHTTPChunkLine(out, dwLength + kFLVTagHeaderLength + kFLVPreviousTagSizeLength);
    // The tag header alone (an empty tag), its previous tag size taken off again.
    if (!AppendFLVTag(out, bVideo ? kFLVTagVideo : kFLVTagAudio, dwRelative, nullptr, 0)) return false;
    out.resize(out.size() - kFLVPreviousTagSizeLength);
    const size_t at = out.size() - kFLVTagHeaderLength + 1;  // the 24-bit data size
    out[at] = static_cast<uint8_t>(dwLength >> 16);
    out[at + 1] = static_cast<uint8_t>(dwLength >> 8);
    out[at + 2] = static_cast<uint8_t>(dwLength);
    return true;
}

void WriteTagSize(uint8_t* p, uint32_t dwLength) {
    const uint32_t dwTagSize = dwLength + kFLVTagHeaderLength;
    p[0] = static_cast<uint8_t>(dwTagSize >> 24);
    p[1] = static_cast<uint8_t>(dwTagSize >> 16);
    p[2] = static_cast<uint8_t>(dwTagSize >> 8);
    p[3] = static_cast<uint8_t>(dwTagSize);
}

// The outcome of staging one block.
enum class EStaged { kStaged, kFailed, kNoMemory };

// Stages `block` for the dispatch's gathered write (CGuestMonitorChannel::StageGathered) as two
// pieces in the thread's batch memory: the guest's own head (chunk or tag header, the body's own
// bytes) and the rest of the body in its wire form, laid out once per dispatch for every guest of
// the frame. kNoMemory, nothing done, when the batch memory has no room left.
EStaged StageGuestMediaBlock(CGuestMonitorChannel* pChannel, CMessagingConnectionContext* pContext,
                             const SGuestMediaBlock& block, uint32_t dwRelative, uint64_t qwBatch) {
    CGuestBatchMemory& memory = CGuestBatchMemory::ForThisThread(qwBatch);
    const uint32_t dwLength = static_cast<uint32_t>(block.iLength);
    const uint32_t dwOwn = block.qwShareKey != 0 ? std::min<uint32_t>(kGuestOwnBodyBytes, dwLength) : 0;
    const void* pieces[2] = {nullptr, nullptr};
    int32_t lengths[2] = {0, 0};
    if (pChannel->GetProtocolType() == CGuestMonitorChannel::dkHTTPFLV) {
        thread_local FLVBytes head;
        if (!BuildHTTPFLVHead(head, block.bVideo, dwRelative, dwLength)) return EStaged::kFailed;
        const CGuestBatchMemory::SSharedKey key{block.qwShareKey, kFormHTTPFLV, dwOwn, 0, 0};
        int32_t iShared = 0;
        const uint8_t* pShared = memory.FindShared(key, &iShared);
        uint8_t* pOwn = memory.Allocate(static_cast<int64_t>(head.size()) + dwOwn);
        if (pOwn == nullptr) return EStaged::kNoMemory;
        if (pShared == nullptr) {
            iShared = static_cast<int32_t>(dwLength - dwOwn + kFLVPreviousTagSizeLength);
            uint8_t* pMade = memory.Allocate(iShared);
            if (pMade == nullptr) return EStaged::kNoMemory;
            std::memcpy(pMade, block.pBody + dwOwn, dwLength - dwOwn);
            WriteTagSize(pMade + (dwLength - dwOwn), dwLength);
            memory.NoteShared(key, pMade, iShared);
            pShared = pMade;
        }
        std::memcpy(pOwn, head.data(), head.size());
        std::memcpy(pOwn + head.size(), OwnBytes(block), dwOwn);
        pieces[0] = pOwn;
        lengths[0] = static_cast<int32_t>(head.size() + dwOwn);
        pieces[1] = pShared;
        lengths[1] = iShared;
    } else {
        const int32_t iChunkSize = static_cast<int32_t>(pContext->GetRTMPOutgoingChunkSize());
        if (iChunkSize < 1) return EStaged::kFailed;
        const uint32_t dwChunkSize = static_cast<uint32_t>(iChunkSize);
        // Room for the longest header: the times are not touched before every piece has memory.
        uint8_t* pOwn = memory.Allocate(kRTMPMaximumHeaderLength + kGuestOwnBodyBytes);
        if (pOwn == nullptr) return EStaged::kNoMemory;
        uint8_t next[kRTMPMaximumHeaderLength];
        int32_t iNext = 0;
        CRTMPGuestChunkTimes& times = pChannel->GetRTMPChunkTimes();
        // The message as AppendMediaMessage would write it, cut into the two pieces.
        CRTMPGuestChunkTimes probe = times;
        const int32_t iProbe = probe.WriteMediaHeaders(
            block.bVideo ? kRTMPChunkStreamVideo : kRTMPChunkStreamAudio, block.bVideo ? kRTMPTypeVideo : kRTMPTypeAudio,
            kGuestMessageStreamID, dwRelative, dwLength, block.bFullHeader, pOwn, next, &iNext);
        if (iProbe <= 0) return EStaged::kFailed;
        // A continuation header of one byte (no extended time) is the same for every guest; the
        // body's own bytes lie in the first chunk.
        const bool bShared = block.qwShareKey != 0 && iNext == 1 && dwChunkSize > dwOwn;
        const uint32_t dwFrom = bShared ? dwOwn : 0;
        const CGuestBatchMemory::SSharedKey key{bShared ? block.qwShareKey : 0, kFormRTMP, dwFrom, dwChunkSize,
                                                next[0]};
        int32_t iShared = 0;
        const uint8_t* pShared = memory.FindShared(key, &iShared);
        if (pShared == nullptr) {
            const int64_t llShared = ChunkedSize(dwLength, dwFrom, dwChunkSize, iNext);
            if (llShared > CGuestMonitorChannel::kBufferSize) return EStaged::kFailed;
            uint8_t* pMade = memory.Allocate(llShared);
            if (pMade == nullptr) return EStaged::kNoMemory;
            WriteChunked(pMade, bShared ? block.pBody : ContiguousBody(block), dwLength, dwFrom, dwChunkSize,
                         next, iNext);
            iShared = static_cast<int32_t>(llShared);
            memory.NoteShared(key, pMade, iShared);
            pShared = pMade;
        }
        times = probe;
        std::memcpy(pOwn + iProbe, OwnBytes(block), dwFrom);
        pieces[0] = pOwn;
        lengths[0] = iProbe + static_cast<int32_t>(dwFrom);
        pieces[1] = pShared;
        lengths[1] = iShared;
    }
    return pChannel->StageGathered(pieces, lengths, 2, block.bVideo) ? EStaged::kStaged : EStaged::kFailed;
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
    // In a dispatch of socket input the block waits, laid out in the dispatch's memory, for the
    // dispatch's end, and leaves with the guest's other blocks of the dispatch in one write.
    if (const uint64_t qwBatch = COutputGatheringScope::CurrentBatch(); qwBatch != 0) {
        const EStaged staged = StageGuestMediaBlock(pChannel, pContext, block, dwRelative, qwBatch);
        if (staged != EStaged::kNoMemory) {
            if (staged == EStaged::kStaged) return true;
            NoteLostFrame(pChannel, block.bVideo);
            LogWriteFailure(pLogger, block.iLength);
            return false;
        }
    }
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
        bBuilt = BuildHTTPFLVHead(wire, block.bVideo, dwRelative, dwLength);
        if (bBuilt) {
            WriteTagSize(trailer, dwLength);
            pieces[1] = ContiguousBody(block);
            lengths[1] = static_cast<int32_t>(dwLength);
            pieces[2] = trailer;
            lengths[2] = kFLVPreviousTagSizeLength;
            iPieces = 3;
        }
    } else {
        bBuilt = pChannel->GetRTMPChunkTimes().AppendMediaMessage(
            wire, block.bVideo ? kRTMPChunkStreamVideo : kRTMPChunkStreamAudio,
            block.bVideo ? kRTMPTypeVideo : kRTMPTypeAudio, kGuestMessageStreamID, dwRelative,
            ContiguousBody(block), dwLength, static_cast<int32_t>(pContext->GetRTMPOutgoingChunkSize()),
            block.bFullHeader);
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
        const bool bKeyed = iSize > 0 && (pData[0] & kPendingShareKey) != 0;
        const int32_t iHead = 1 + (bKeyed ? kPendingShareKeyBytes : 0);
        if (iSize == kPendingSharedSize && (pData[0] & kPendingSharedBody) != 0) {
            const FLVBytes* pShared = nullptr;
            std::memcpy(&pShared, pData + iHead + kGuestOwnBodyBytes, sizeof(pShared));
            block.bFullHeader = (pData[0] & kPendingFullHeader) != 0;
            std::memcpy(&block.qwShareKey, pData + 1, sizeof(block.qwShareKey));
            block.pOwnBytes = pData + iHead;
            block.pBody = pShared->data();
            block.iLength = static_cast<int32_t>(pShared->size());
            if (!WriteGuestMediaBlock(pChannel, block, nullptr))
                LogMoveFailure(pLogger, pChannel, block.iLength, iType);
        } else if (iSize > iHead) {
            block.bFullHeader = (pData[0] & kPendingFullHeader) != 0;
            if (bKeyed) std::memcpy(&block.qwShareKey, pData + 1, sizeof(block.qwShareKey));
            block.pBody = pData + iHead;
            block.iLength = iSize - iHead;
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
    // Until the guest's video has reached a start point there is no video to put the audio in order
    // with: the audio goes on at once, in the order in which it would leave the pending list when that
    // video came, instead of piling up there for the interleave span.
    if (!block.bVideo && !pChannel->HasFlag(CGuestMonitorChannel::gfStartPointSeen) &&
        pChannel->GetPendingCount() == 0)
        return WriteGuestMediaBlock(pChannel, block, pLogger);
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
    } else if (block.qwShareKey != 0 && block.iLength > kGuestOwnBodyBytes) {
        // The body is shared with the frame's other guests: the block names it and keeps it alive.
        const std::shared_ptr<const FLVBytes>& body = SharedPendingBody(block);
        uint8_t* pData = pChannel->PrepareToWritePacket(iType, block.llTimeUs, kPendingSharedSize);
        if (pData != nullptr) {
            pData[0] = static_cast<uint8_t>((block.bFullHeader ? kPendingFullHeader : 0) | kPendingShareKey |
                                            kPendingSharedBody);
            std::memcpy(pData + 1, &block.qwShareKey, sizeof(block.qwShareKey));
            std::memcpy(pData + 1 + kPendingShareKeyBytes, OwnBytes(block), kGuestOwnBodyBytes);
            const FLVBytes* pShared = body.get();
            std::memcpy(pData + 1 + kPendingShareKeyBytes + kGuestOwnBodyBytes, &pShared, sizeof(pShared));
            bWritten = pChannel->CommitPacket(pData, kPendingSharedSize, body);
        }
        if (!bWritten) {
            NoteLostFrame(pChannel, block.bVideo);
            LogMoveFailure(pLogger, pChannel, kPendingSharedSize, iType);
        }
    } else {
        const bool bKeyed = block.qwShareKey != 0;
        const int32_t iHead = 1 + (bKeyed ? kPendingShareKeyBytes : 0);
        uint8_t* pData = pChannel->PrepareToWritePacket(iType, block.llTimeUs, block.iLength + iHead);
        if (pData != nullptr) {
            pData[0] = static_cast<uint8_t>((block.bFullHeader ? kPendingFullHeader : 0) |
                                            (bKeyed ? kPendingShareKey : 0));
            if (bKeyed) std::memcpy(pData + 1, &block.qwShareKey, sizeof(block.qwShareKey));
            std::memcpy(pData + iHead, block.pBody, static_cast<size_t>(block.iLength));
            bWritten = pChannel->CommitPacket(pData, block.iLength + iHead);
        }
        if (!bWritten) {
            NoteLostFrame(pChannel, block.bVideo);
            LogMoveFailure(pLogger, pChannel, block.iLength + iHead, iType);
        }
    }
    // A track that has waited too long for the other one goes on without it.
    MoveGuestPendingBlocks(pChannel, pLogger, block.llTimeUs - kGuestInterleaveSpanUs);
    return bWritten;
}
