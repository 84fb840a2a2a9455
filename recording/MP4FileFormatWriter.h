#pragma once
#include <cstdint>
#include <vector>

#include "recording/FileFormatStreamWriter.h"
#include "recording/RecordIndex.h"

// Writes a recording as an ISO base media (MP4) file, all box fields big-endian: "ftyp", a "free" box
// kept for a 64-bit "mdat" header, one "mdat" that grows while recording (H.264 units with their start
// code replaced by a 4-byte length, AAC frames without their ADTS header), and on close a "moov" whose
// sample tables are read back from the record index file (one sample per chunk). Video is "avc1" with
// the channel's configuration record, audio "mp4a" with its audio specific configuration. Recording
// starts at the first key frame; a video frame whose time goes back is kept at the time of the frame
// before it. One thread at a time.
class CMP4FileFormatWriter : public CFileFormatStreamWriter {
  public:
    // Hands the data to the channel interleaving; always reports the whole size as taken. A sequence
    // parameter set that differs from the last one seen closes the file first (logged), so that each
    // file has the one configuration its "avcC" states; the recorder then starts a new file.
    int32_t Write(const void* pData, int32_t iLength) override;
    // One sample (see the class comment); false when it was dropped or not written.
    bool WritePacket(const uint8_t* data, uint32_t size, int32_t mediaType, int64_t time,
                     uint32_t flags) override;
    // "ftyp" ("m4v " with video, else "m4a ") and the start of "mdat". False when not written.
    bool WriteFileHeader() override;
    // Writes the held packets, the End Of Stream index entry, closes "mdat", writes "moov", then the
    // base close.
    void Close() override;

    // Starts a box of `type` at the data position (a large one behind an 8-byte "free" box that its
    // 64-bit header may take over). False when not written.
    bool PushAtom(const char* type, bool large);
    // Ends the innermost box: writes its size (a box past 4 GiB takes the 64-bit form over its "free"
    // box). False when there is none or it cannot be written.
    bool PopAtom();
    // The "moov" box from the record index. False when the index cannot be read or a write fails.
    bool WriteMovie();

  protected:
    // The sample entries cannot be written without both configurations.
    bool RequiresCodecHeader(int32_t) const override { return true; }
    void Reset() override;

  private:
    struct STrack {
        int32_t mediaType = 0;
        int32_t trackId = 0;
        uint32_t timescale = 0;
        std::vector<SRecordIndexEntry> samples;
        uint64_t mediaDuration = 0;  // in the timescale
    };

    bool WriteBox(const std::vector<uint8_t>& box);
    bool WriteTrack(STrack& track, uint64_t movieDuration, bool largeOffsets);
    // The media time of index time `time` (microseconds) in `track`'s timescale.
    uint64_t ToTimescale(const STrack& track, int64_t time) const;

    CMemBlockPtr m_parameterPacket;  // the last sequence parameter set packet seen (kept across files)
    std::vector<int64_t> m_atomStack;
    bool m_bFirstPacketSeen = false;
    bool m_bHeadersMissing = true;
    bool m_bWaitingForKeyFrame = true;
    uint64_t m_qwCreationTime = 0;  // seconds since 1904-01-01 UTC
    int64_t m_iEndTime = 0;         // microseconds: last packet time + its frame duration
    int64_t m_iLastVideoTime = 0;
    int64_t m_iLastAudioTime = 0;
    bool m_bAnyVideo = false;
    bool m_bAnyAudio = false;
    int32_t m_iTrackCounter = 0;
    int32_t m_iVideoTrack = 0;
    int32_t m_iAudioTrack = 0;
};
