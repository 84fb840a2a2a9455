#pragma once
#include <cstdint>

#include "network/BufferedReader.h"

// One complete RTMP message as a conversation's reader hands it to the manager. The body is valid
// during the handler's call only.
struct SRTMPMessage {
    uint8_t m_bTypeID = 0;
    uint32_t m_dwMessageStreamID = 0;
    uint32_t m_dwTimestamp = 0;  // absolute, milliseconds
    uint32_t m_dwChunkStreamID = 0;
    const uint8_t* m_pBody = nullptr;
    uint32_t m_dwLength = 0;
};

// Assembles RTMP messages from a conversation's chunk stream. The media subsystem implements it (the
// chunk reader, which follows the peer's Set Chunk Size); the manager hands one to each RTMP
// conversation. One reading thread.
class IRTMPMessageReader {
  public:
    // Results of ReadMessage.
    enum EResult : int32_t { rmrComplete = 1, rmrPending = 2, rmrFailed = 3 };

    virtual ~IRTMPMessageReader() = default;
    // Reads from `reader` until a message is complete (rmrComplete: `*pMessage` describes it until the
    // next call), the bytes run out (rmrPending: progress is kept) or the stream cannot be followed
    // (rmrFailed: too long a message, a malformed header, a failed read; the conversation must end).
    virtual int32_t ReadMessage(IBufferedReader& reader, SRTMPMessage* pMessage) = 0;
    // Limits the messages read from now on (a longer one is rmrFailed). The conversation lowers it
    // until its peer has logged in.
    virtual void SetMaximumMessageLength(uint32_t /*dwLength*/) {}
    // The length of the message whose body is being read (what it will hold), 0 between messages.
    virtual uint32_t GetPendingMessageLength() const { return 0; }
};
