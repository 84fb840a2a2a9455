#pragma once
#include <cstdint>

#include "media/RTMPChunkHeader.h"
#include "media/RTMPCommands.h"

// The compact chunk headers of one RTMP guest's media. A media message on a chunk stream that has
// carried a message before can leave out its message stream id and give its timestamp as the
// difference to that message (format 1, 8 bytes instead of 12). The differences are this guest's
// own: each one is taken from the last message written for the guest on the same chunk stream, so
// the player adds them up to exactly the times a format 0 header would have given, also when the
// device's stream skipped frames for this guest or the guest joined late.
//
// Not thread-safe: one per guest, used under the guest's media lock.
class CRTMPGuestChunkTimes {
  public:
    // Chunk streams whose times are followed (2..9; others are always written in format 0).
    static constexpr uint32_t kFirstChunkStream = 2;
    static constexpr uint32_t kChunkStreams = 8;

    // Forgets every chunk stream: the next message on each is written in format 0. Used when bytes
    // already counted here were dropped before reaching the player (a send buffer emptied).
    void Forget();
    // Notes a format 0 message at `dwTimestamp` (ms) written on `dwChunkStream` by someone else (the
    // play start, onMetaData, a decoder configuration), so that later differences count from it.
    void NoteAbsolute(uint32_t dwChunkStream, uint32_t dwTimestamp);

    // Appends one media message of `iLength` body bytes at `dwTimestamp` (ms, relative to the guest's
    // start) on `dwChunkStream`, type `bTypeID`, cut into `iChunkSize` chunks. Format 0 (message
    // stream `dwStreamID`) when `bForceFull` (a key frame), when the chunk stream has no known last
    // message or when the time went backwards; format 1 with the difference otherwise. Returns false,
    // `out` and the times unchanged, when the message cannot be written (see AppendRTMPMessage).
    bool AppendMediaMessage(RTMPBytes& out, uint32_t dwChunkStream, uint8_t bTypeID, uint32_t dwStreamID,
                            uint32_t dwTimestamp, const uint8_t* pBody, uint32_t iLength, int32_t iChunkSize,
                            bool bForceFull);

    // The headers of one such media message without its body, for a caller that lays the body out
    // itself: the first chunk's header into `pFirst` and the header of every further chunk into
    // `pNext` (each with room for kRTMPMaximumHeaderLength bytes), the format chosen and the message
    // noted exactly as AppendMediaMessage would. Returns the first header's length and sets
    // `*piNext` to the continuation's; 0, the times unchanged, when the header cannot be written.
    int32_t WriteMediaHeaders(uint32_t dwChunkStream, uint8_t bTypeID, uint32_t dwStreamID, uint32_t dwTimestamp,
                              uint32_t iLength, bool bForceFull, uint8_t* pFirst, uint8_t* pNext, int32_t* piNext);

    // The format of the last message AppendMediaMessage wrote (0 or 1); for tests and statistics.
    int32_t GetLastFormat() const { return m_iLastFormat; }

  private:
    struct SStream {
        bool bKnown = false;
        uint32_t dwLast = 0;
    };
    SStream* Find(uint32_t dwChunkStream);
    // The header of the next message on `dwChunkStream` (format 1 when a difference can be given).
    SRTMPChunkHeader NextHeader(uint32_t dwChunkStream, uint8_t bTypeID, uint32_t dwStreamID, uint32_t dwTimestamp,
                                uint32_t iLength, bool bForceFull, bool* pbDelta);
    // Notes a message written at `dwTimestamp` on `dwChunkStream` in the format `bDelta` says.
    void Note(uint32_t dwChunkStream, uint32_t dwTimestamp, bool bDelta);

    SStream m_streams[kChunkStreams];
    int32_t m_iLastFormat = 0;
};
