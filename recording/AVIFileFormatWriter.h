#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "recording/FileFormatStreamWriter.h"

// Writes a recording as a RIFF AVI file (all numbers little-endian; every list and chunk size counts
// the bytes after its size field):
//   "RIFF" size "AVI "
//     "LIST" size "hdrl"  "avih" (56 bytes)  [audio "LIST" "strl"]  [video "LIST" "strl"]
//     "LIST" size "movi"  one chunk per video frame ("0<n>dc"; parameter-set packets join the frame
//                         that follows them) and audio frame ("0<n>wb"), odd sizes padded with a
//                         zero byte; empty "0<n>dc" chunks fill gaps in the video's time
//     "idx1"              16 bytes per unit (empty frames included), built on close from the record
//                         index file
// Stream numbers follow the stream lists (audio first). Sizes and counts unknown while writing are
// patched on close, and so is the audio stream's start: its first chunk's time after the video's,
// in the stream's own units (whole 1024-sample frames for AAC, samples for PCM and G.711). AAC chunks
// hold raw frames, as the stream header's audio specific configuration states (ADTS frames when no
// configuration is known). A recording with video starts at its first key frame (JPEG: at once). The video
// stream's clock is its frame count at the channel's frame rate, so a gap of several frames is filled
// with empty frames (at most 10 minutes of them; the clock restarts after a longer jump). The empty
// frames get no record index entry. When the AAC header is not known at the first key frame (a device
// on the network sends it with its first audio frame), the packets from the key frame on are held until
// it is known, or taken from the first ADTS frame, or for at most 3 s or 8 MiB (then the audio stream
// header goes without it). A key frame whose packet also carries the parameter sets is a frame. One
// thread at a time.
class CAVIFileFormatWriter : public CFileFormatStreamWriter {
  public:
    // Hands the data to the channel interleaving; always reports the whole size as taken.
    int32_t Write(const void* pData, int32_t iLength) override;
    // The first packet writes the stream headers and opens "movi" (a packet that arrives while the
    // codec headers are missing is dropped); then one chunk per packet. False when dropped or not
    // written.
    bool WritePacket(const uint8_t* data, uint32_t size, int32_t mediaType, int64_t time,
                     uint32_t flags) override;
    // "RIFF", "AVI " and the main header. False when it could not be written.
    bool WriteFileHeader() override;
    // Writes the held packets, closes "movi", writes "idx1", patches sizes and counts, then the base
    // close.
    void Close() override;

    bool WriteMainHeader();
    bool WriteStreamHeaders();
    bool WriteAudioStreamHeader();
    bool WriteVideoStreamHeader();
    // One chunk with its index entry (value = size + pad + 8).
    bool WriteStreamChunk(int32_t mediaType, uint32_t flags, const char* code, const uint8_t* data,
                          uint32_t size, int64_t time);
    // Pushes the data position and writes a u32 placeholder.
    bool PushListSize();
    // Pops position p and writes there the bytes from p + 4 to the data position. False when the stack
    // is empty or the position lies before p + 4.
    bool PopListSize();
    bool WriteIndexChunk();
    bool UpdateHeaders();

  protected:
    void Reset() override;
    // Takes up the header lists of the file (the stream numbers, the "strh" and "movi" positions and
    // the open sizes) and counts the chunks of the kept units as writing did. False when the file does
    // not begin with the lists this writer writes or has no "movi" list.
    bool ResumeContainer(uint64_t qwUnits, int64_t iDataEnd, std::u16string* pReason) override;
    int64_t MeasureEmptyContainer(int64_t iDataSize) override;

  private:
    // The video stream's clock: frames in the stream (empty ones included) against their times.
    struct SVideoClock {
        bool started = false;
        int64_t base = 0;     // the time of frame 0, microseconds
        uint64_t frames = 0;  // frames in the stream so far
        // Takes a frame at `time` (µs; later frames never earlier): returns how many empty frames go
        // before it so that its number matches its time at `frameDuration` (0 for a duration of 0).
        uint32_t Advance(int64_t time, int64_t frameDuration);
    };

    struct SHeldPacket {
        int32_t mediaType = 0;
        int64_t time = 0;
        uint32_t flags = 0;
        std::vector<uint8_t> data;
    };
    // Whether the stream headers cannot be written yet for want of the AAC header alone (fetches the
    // codec headers).
    bool AwaitsAudioHeader();
    // Holds a packet of the start; releases all when the AAC header is known (from the manager or an
    // ADTS frame) or the bounds are reached.
    bool HoldStartPacket(const uint8_t* data, uint32_t size, int32_t mediaType, int64_t time, uint32_t flags);
    // Writes the held start packets in order; the stream headers take what is known.
    bool ReleaseStartPackets();
    bool WriteBytes(const std::vector<uint8_t>& bytes);
    bool WaitsForKeyFrame() const;
    // Keeps a parameter-set packet for the chunk of the frame that follows. False when too large.
    bool HoldParameterSets(const uint8_t* data, uint32_t size, uint32_t flags);
    // Writes `count` empty video chunks at the data position and counts them as frames.
    bool WriteEmptyVideoChunks(uint32_t count);
    bool WriteStreamName(const std::u16string& name);

    std::vector<int64_t> m_sizeStack;
    CMemBlockPtr m_heldParameterSets;  // parameter-set packets waiting for their frame
    uint32_t m_dwHeldParameterFlags = 0;
    uint32_t m_dwChunks = 0;
    uint32_t m_dwVideoPackets = 0;
    uint32_t m_dwVideoChunks = 0;
    uint32_t m_dwAudioPackets = 0;
    uint32_t m_dwAudioChunks = 0;
    uint64_t m_qwAudioBytes = 0;
    int64_t m_iVideoStrhPosition = -1;
    int64_t m_iAudioStrhPosition = -1;
    int64_t m_iMoviPosition = -1;  // of the "movi" code
    int64_t m_iDataEndPosition = 0;
    int64_t m_iLastPacketTime = 0;
    int64_t m_iFirstAudioTime = -1;  // of the first audio chunk, from the first packet (µs)
    bool m_bRawAacChunks = false;    // AAC chunks lose their ADTS header (the stream header states it)
    int32_t m_iStreamCounter = 0;
    int32_t m_iAudioStream = -1;
    int32_t m_iVideoStream = -1;
    bool m_bWaitingForKeyFrame = true;
    SVideoClock m_videoClock;
    std::deque<SHeldPacket> m_heldStart;  // the start, while the AAC header is awaited
    uint64_t m_qwHeldStartBytes = 0;
    bool m_bHoldingStart = false;
    bool m_bStartWithoutAudioHeader = false;  // the stream headers go with what is known
};
