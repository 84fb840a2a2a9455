// Compact chunk headers for one RTMP guest's media.
#include "media/RTMPGuestChunks.h"

#include "media/RTMPChunkHeader.h"

CRTMPGuestChunkTimes::SStream* CRTMPGuestChunkTimes::Find(uint32_t dwChunkStream) {
    if (dwChunkStream < kFirstChunkStream || dwChunkStream >= kFirstChunkStream + kChunkStreams)
        return nullptr;
    return &m_streams[dwChunkStream - kFirstChunkStream];
}

void CRTMPGuestChunkTimes::Forget() {
    for (SStream& stream : m_streams) stream = SStream();
}

void CRTMPGuestChunkTimes::NoteAbsolute(uint32_t dwChunkStream, uint32_t dwTimestamp) {
    SStream* pStream = Find(dwChunkStream);
    if (pStream == nullptr) return;
    pStream->bKnown = true;
    pStream->dwLast = dwTimestamp;
}

bool CRTMPGuestChunkTimes::AppendMediaMessage(RTMPBytes& out, uint32_t dwChunkStream, uint8_t bTypeID,
                                              uint32_t dwStreamID, uint32_t dwTimestamp, const uint8_t* pBody,
                                              uint32_t iLength, int32_t iChunkSize, bool bForceFull) {
    SStream* pStream = Find(dwChunkStream);
    // A difference needs a known last message on the chunk stream and a time that did not go back
    // (a format 1 difference is unsigned).
    const bool bDelta =
        !bForceFull && pStream != nullptr && pStream->bKnown && dwTimestamp >= pStream->dwLast;
    const SRTMPChunkHeader header =
        bDelta ? SRTMPChunkHeader(dwChunkStream, dwTimestamp - pStream->dwLast, iLength, bTypeID)
               : SRTMPChunkHeader(dwChunkStream, dwTimestamp, iLength, bTypeID, dwStreamID);
    if (!AppendRTMPMessage(out, header, pBody, iLength, iChunkSize)) return false;
    if (pStream != nullptr) {
        pStream->bKnown = true;
        pStream->dwLast = dwTimestamp;
    }
    m_iLastFormat = bDelta ? 1 : 0;
    return true;
}
