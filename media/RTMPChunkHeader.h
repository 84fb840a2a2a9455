#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/MemBlock.h"
#include "network/BufferedReader.h"

// RTMP chunk headers: reading whole messages from a conversation's chunk stream, and writing headers.
//
// Wire form of a chunk header (multi-byte fields big-endian unless stated):
//   basic header   byte 0 = format << 6 | id; id 2..63 is the chunk stream id itself; id 0 adds one
//                  byte (chunk stream id 64 + b1), id 1 adds two (64 + b1 + 256 * b2)
//   message header format 0: timestamp (3), message length (3), type id (1), message stream id (4, LE)
//                  format 1: timestamp delta (3), message length (3), type id (1)
//                  format 2: timestamp delta (3)
//                  format 3: nothing: the fields of the chunk stream's last header hold
//   extended timestamp (4) follows when the 3-byte timestamp field is FF FF FF, and then also after every
//                  format 3 basic header of that chunk stream until its next header with a field.
// A message longer than the chunk size is cut into chunks of that size, each after a format 3 header.
// The incoming chunk size starts at 128 and follows the peer's Set Chunk Size messages (type 1).

constexpr int32_t kRTMPDefaultChunkSize = 128;
constexpr uint32_t kRTMPMaximumChunkSize = 0xFFFFFF;  // the largest message: a bigger chunk changes nothing
constexpr uint32_t kRTMPMaximumMessageLength = 0xFFFFFF;  // 24-bit message length field
constexpr uint32_t kRTMPMaximumChunkStreamID = 65599;     // 64 + 255 + 256 * 255
constexpr uint32_t kRTMPExtendedTimestampMark = 0xFFFFFF;
constexpr int32_t kRTMPMaximumHeaderLength = 18;  // 3-byte basic header, 11, extended timestamp
constexpr uint8_t kRTMPMessageSetChunkSize = 1;

// Results of SRTMPChunkHeader::Read.
enum ERTMPReadResult : int32_t {
    rtmprrMessageComplete = 1,   // a whole message is in the body
    rtmprrNeedMoreData = 2,      // call again when the connection has data; progress is kept
    rtmprrBodyNotAllocated = 3,  // the body could not be allocated, or the message is over the maximum length
    rtmprrReadFailed = 4,        // the connection read failed
    rtmprrMalformed = 5,         // a header that cannot follow what came before (see Read)
};
// After results 3, 4 and 5 the stream cannot be followed any further: the conversation must end.

// The last header seen on one chunk stream.
struct SRTMPChunkStreamEntry {
    uint32_t m_dwTimestamp = 0;       // absolute timestamp of its last message (ms)
    uint32_t m_dwTimestampDelta = 0;  // the last timestamp field (the absolute one after format 0)
    uint32_t m_dwMessageLength = 0;
    uint8_t m_bTypeID = 0;
    uint32_t m_dwMessageStreamID = 0;
    bool m_bExtendedTimestamp = false;  // the last timestamp field was FF FF FF
};

// The last header of every chunk stream of one conversation. Ids 0..63 have fixed entries; the first 64
// other ids a peer uses get entries as they come, and more are refused, so a peer cannot make the table
// grow without bound. Owned by the conversation; one reader thread.
class SRTMPChunkStreamTable {
  public:
    static constexpr size_t kMaximumExtraStreams = 64;

    // The entry of `dwChunkStreamID`, created when new; null when the id is above the largest one or
    // no more entries may be created.
    SRTMPChunkStreamEntry* Get(uint32_t dwChunkStreamID);
    // Forgets every chunk stream.
    void Clear();

  private:
    SRTMPChunkStreamEntry m_aEntries[64];
    std::vector<std::pair<uint32_t, SRTMPChunkStreamEntry>> m_vExtra;
};

// One chunk header. A conversation keeps one for reading messages, whose fields then describe the
// message being read; headers for writing are made on the spot. Not thread-safe.
struct SRTMPChunkHeader {
    uint8_t m_bFormat = 0;           // 0..3
    int32_t m_iHeaderLength = 12;    // bytes of this header on the wire, extended parts included
    uint32_t m_dwChunkStreamID = 0;  // 2..65599 (0 and 1 are basic header forms, never ids)
    uint32_t m_dwTimestamp = 0;      // the timestamp field: absolute (format 0) or delta (1, 2)
    uint32_t m_dwMessageLength = 0;  // 24 bits
    uint8_t m_bTypeID = 0;
    uint32_t m_dwMessageStreamID = 0;
    bool m_bNewMessage = false;         // the message began with a format 0 header
    uint32_t m_dwMessageTimestamp = 0;  // absolute timestamp of the message being read (ms)

    // Reading state.
    CMemBlockPtr m_mbBody;      // the body; at least m_dwMessageLength bytes once complete
    uint32_t m_dwBodyRead = 0;  // body bytes read so far
    int32_t m_iReadState = 0;   // 0 basic header, 1 rest of the header, 2 body bytes

    // A header for reading.
    SRTMPChunkHeader() = default;
    // Format 0: every field.
    SRTMPChunkHeader(uint32_t dwChunkStreamID, uint32_t dwTimestamp, uint32_t dwMessageLength,
                     uint8_t bTypeID, uint32_t dwMessageStreamID);
    // Format 1: the message stream id of the chunk stream's last header holds.
    SRTMPChunkHeader(uint32_t dwChunkStreamID, uint32_t dwTimestampDelta, uint32_t dwMessageLength,
                     uint8_t bTypeID);
    // Format 2: length and type of the last header hold.
    SRTMPChunkHeader(uint32_t dwChunkStreamID, uint32_t dwTimestampDelta);
    // Format 3: everything of the last header holds.
    explicit SRTMPChunkHeader(uint32_t dwChunkStreamID);

    // Writes the header into `pOutput` (room for kRTMPMaximumHeaderLength bytes). Timestamps of
    // FF FF FF and above go into the extended timestamp. Returns the bytes written (m_iHeaderLength
    // of a header made by the constructors), or 0 when a field does not fit its wire form (chunk stream
    // id below 2 or above 65599, message length above 24 bits, format above 3).
    int32_t Write(uint8_t* pOutput) const;
    // Writes the format 3 header that goes before each further chunk of this header's message: the
    // basic header, and the extended timestamp when this header has one. Returns the bytes written, 0
    // as Write.
    int32_t WriteContinuation(uint8_t* pOutput) const;

    // Reads from `reader` until a whole message is in the body or no data is left (see ERTMPReadResult).
    // `table` holds the conversation's chunk streams. A message of length 0 completes at once. Result 5
    // comes for: a header of another chunk stream, or a header with fields, while a message is only
    // partly read (interleaved messages are not taken); a new chunk stream when the table is full; a Set
    // Chunk Size of 0. A complete Set Chunk Size message (type 1) changes the incoming chunk size and
    // is still returned. Called from the conversation's reading thread.
    ERTMPReadResult Read(IBufferedReader& reader, SRTMPChunkStreamTable& table);

    // Limits the messages the reader accepts (result 3 above it); the default takes every 24-bit length.
    void SetMaximumMessageLength(uint32_t dwLength) { m_dwMaximumMessageLength = dwLength; }
    int32_t GetIncomingChunkSize() const { return m_iIncomingChunkSize; }
    // Whether a message's body is being read (its length is m_dwMessageLength).
    bool IsMessageInProgress() const { return m_bMessageInProgress; }
    // The body of the complete message: m_dwMessageLength bytes.
    const uint8_t* GetBody() const { return m_mbBody.GetData(); }

  private:
    ERTMPReadResult StartMessage(SRTMPChunkStreamTable& table);
    int32_t BasicHeaderLength() const;
    int32_t ComputeHeaderLength() const;

    uint8_t m_aHeader[kRTMPMaximumHeaderLength] = {};
    int32_t m_iHeaderRead = 0;        // header bytes read so far
    int32_t m_iHeaderNeeded = 0;      // header bytes this header has (grows by 4 for an extended timestamp)
    bool m_bExtendedChecked = false;  // whether the extended timestamp was looked for
    bool m_bHasExtendedTimestamp = false;
    bool m_bMessageInProgress = false;  // some body bytes of the current message were read
    int32_t m_iChunkRead = 0;           // body bytes read in the current chunk
    int32_t m_iIncomingChunkSize = kRTMPDefaultChunkSize;
    uint32_t m_dwMaximumMessageLength = kRTMPMaximumMessageLength;
};
