#pragma once
#include <cstdint>

#include "connection/RTMPMessageReader.h"
#include "media/RTMPChunkHeader.h"

// The chunk reader of one RTMP conversation as the conversation's message source: whole messages,
// the peer's Set Chunk Size followed, messages above a limit refused (the conversation then ends).
// One reading thread.
class CRTMPChunkMessageReader final : public IRTMPMessageReader {
  public:
    explicit CRTMPChunkMessageReader(uint32_t dwMaximumMessageLength);
    int32_t ReadMessage(IBufferedReader& reader, SRTMPMessage* pMessage) override;

  private:
    SRTMPChunkHeader m_header;
    SRTMPChunkStreamTable m_table;
};
