/*
 * Turns the chunk header parser's results into whole messages for the conversation, keeping the
 * parser and its chunk stream table as members across calls.
 */
#include "media/RTMPMessageReader.h"

#include "foundation/TraceFrame.h"

CRTMPChunkMessageReader::CRTMPChunkMessageReader(uint32_t dwMaximumMessageLength) {
    m_header.SetMaximumMessageLength(dwMaximumMessageLength);
}

int32_t CRTMPChunkMessageReader::ReadMessage(IBufferedReader& reader, SRTMPMessage* pMessage) {
    TRACE_FRAME("RTMPMR::RM");
    const ERTMPReadResult result = m_header.Read(reader, m_table);
    if (result == rtmprrNeedMoreData) return rmrPending;
    // Any result but a complete message ends here as a failure.
    if (result != rtmprrMessageComplete || pMessage == nullptr) return rmrFailed;
    pMessage->m_bTypeID = m_header.m_bTypeID;
    pMessage->m_dwMessageStreamID = m_header.m_dwMessageStreamID;
    pMessage->m_dwTimestamp = m_header.m_dwMessageTimestamp;
    pMessage->m_dwChunkStreamID = m_header.m_dwChunkStreamID;
    // The body is handed over as a pointer, not copied here; an empty message gets null.
    pMessage->m_pBody = m_header.m_dwMessageLength > 0 ? m_header.GetBody() : nullptr;
    pMessage->m_dwLength = m_header.m_dwMessageLength;
    return rmrComplete;
}
