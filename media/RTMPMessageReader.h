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
    void SetMaximumMessageLength(uint32_t dwLength) override { m_header.SetMaximumMessageLength(dwLength); }
    uint32_t GetPendingMessageLength() const override {
        return m_header.IsMessageInProgress() ? m_header.m_dwMessageLength : 0;
    }

  private:
    SRTMPChunkHeader m_header;
    SRTMPChunkStreamTable m_table;
};
