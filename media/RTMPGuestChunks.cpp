// Compact chunk headers for one RTMP guest's media.
#include "media/RTMPGuestChunks.h"

#include "media/RTMPChunkHeader.h"

CRTMPGuestChunkTimes::SStream* CRTMPGuestChunkTimes::Find(uint32_t dwChunkStream) {
    // The lower bound is tested first, so the subtraction below cannot wrap. Chunk stream 2 maps
    // to index 0 and 9 to index 7; 10 gives null.
    if (dwChunkStream < kFirstChunkStream || dwChunkStream >= kFirstChunkStream + kChunkStreams)
        return nullptr;
    return &m_streams[dwChunkStream - kFirstChunkStream];
}

void CRTMPGuestChunkTimes::Forget() {
    // Only the times are reset; GetLastFormat keeps its value.
    for (SStream& stream : m_streams) stream = SStream();
}

void CRTMPGuestChunkTimes::NoteAbsolute(uint32_t dwChunkStream, uint32_t dwTimestamp) {
    SStream* pStream = Find(dwChunkStream);
    // Chunk streams that are not followed need no note, since NextHeader gives them full headers
    // anyway.
    if (pStream == nullptr) return;
    pStream->bKnown = true;
    pStream->dwLast = dwTimestamp;
}

// Only chooses and builds the header. The times stay as they are until the caller has written the
// message and calls Note, so a failed write costs nothing.
SRTMPChunkHeader CRTMPGuestChunkTimes::NextHeader(uint32_t dwChunkStream, uint8_t bTypeID, uint32_t dwStreamID,
                                                  uint32_t dwTimestamp, uint32_t iLength, bool bForceFull,
                                                  bool* pbDelta) {
    const SStream* pStream = Find(dwChunkStream);
    // A difference needs a known last message on the chunk stream and a time that did not go back
    // (a format 1 difference is unsigned).
    const bool bDelta =
        !bForceFull && pStream != nullptr && pStream->bKnown && dwTimestamp >= pStream->dwLast;
    *pbDelta = bDelta;
    // With a last time of 1000, a message at 1040 carries the difference 40, while one at 990 gets
    // a full header with 990. Equal times give a difference of 0.
    return bDelta ? SRTMPChunkHeader(dwChunkStream, dwTimestamp - pStream->dwLast, iLength, bTypeID)
                  : SRTMPChunkHeader(dwChunkStream, dwTimestamp, iLength, bTypeID, dwStreamID);
}

void CRTMPGuestChunkTimes::Note(uint32_t dwChunkStream, uint32_t dwTimestamp, bool bDelta) {
    if (SStream* pStream = Find(dwChunkStream)) {
        pStream->bKnown = true;
        // Stores the absolute time in both formats, because the next difference is taken from it.
        pStream->dwLast = dwTimestamp;
    }
    m_iLastFormat = bDelta ? 1 : 0;
}

bool CRTMPGuestChunkTimes::AppendMediaMessage(RTMPBytes& out, uint32_t dwChunkStream, uint8_t bTypeID,
                                              uint32_t dwStreamID, uint32_t dwTimestamp, const uint8_t* pBody,
                                              uint32_t iLength, int32_t iChunkSize, bool bForceFull) {
    bool bDelta = false;
    const SRTMPChunkHeader header =
        NextHeader(dwChunkStream, bTypeID, dwStreamID, dwTimestamp, iLength, bForceFull, &bDelta);
    // Must come before Note: counting a message that was not written would shift every later
    // difference.
    if (!AppendRTMPMessage(out, header, pBody, iLength, iChunkSize)) return false;
    Note(dwChunkStream, dwTimestamp, bDelta);
    return true;
}

int32_t CRTMPGuestChunkTimes::WriteMediaHeaders(uint32_t dwChunkStream, uint8_t bTypeID, uint32_t dwStreamID,
                                                uint32_t dwTimestamp, uint32_t iLength, bool bForceFull,
                                                uint8_t* pFirst, uint8_t* pNext, int32_t* piNext) {
    if (pFirst == nullptr || pNext == nullptr || piNext == nullptr) return 0;
    bool bDelta = false;
    const SRTMPChunkHeader header =
        NextHeader(dwChunkStream, bTypeID, dwStreamID, dwTimestamp, iLength, bForceFull, &bDelta);
    const int32_t iFirst = header.Write(pFirst);
    const int32_t iNext = header.WriteContinuation(pNext);
    // Nothing is noted on this path, and `*piNext` is not set.
    if (iFirst <= 0 || iNext <= 0) return 0;
    *piNext = iNext;
    // The message counts as written from here, so the caller has to send it or call Forget.
    Note(dwChunkStream, dwTimestamp, bDelta);
    return iFirst;
}
