#pragma once
#include <cstdint>
#include <vector>

#include "media/H264PresentationTimes.h"
#include "recording/FileFormatStreamWriter.h"
#include "recording/H264SequenceTracker.h"
#include "recording/RecordIndex.h"

// Writes a recording as an ISO base media (MP4) file, all box fields big-endian: "ftyp", a "free" box
// kept for a 64-bit "mdat" header, one "mdat" that grows while recording (H.264 units with their start
// code replaced by a 4-byte length, AAC frames without their ADTS header), and on close a "moov" whose
// sample tables are read back from the record index file (one sample per chunk). Video is "avc1" with
// the channel's configuration record, audio "mp4a" with its audio specific configuration (AAC), or
// the sound sample entry of uncompressed ("sowt" little-endian, "raw " 8-bit unsigned) and G.711
// ("alaw", "ulaw") samples, stored as they came and timed by their byte count. A video
// sample is the NAL units of one packet other than parameter sets and delimiters (which "avcC" holds),
// each behind its 4-byte length; a packet without a slice is no sample. Recording starts at the first
// key frame; a video frame whose time goes back is kept at the time of the frame before it. The "ctts"
// offsets (version 0, ≥ 0) come from the pictures' order in the H.264 stream, so B-frames are
// presented in their order; a stream presented in decode order keeps the single zero entry. A track
// whose first sample came after the recording's first packet (audio after the first key frame) starts
// that much later: an edit list puts an empty edit before its media.
// One thread at a time.
class CMP4FileFormatWriter : public CFileFormatStreamWriter {
  public:
    // Hands the data to the channel interleaving; always reports the whole size as taken. A sequence
    // parameter set that differs from the last one seen closes the file first (logged), so that each
    // file has the one configuration its "avcC" states; the recorder then starts a new file, and the
    // pictures that came with the new parameters are written first into it.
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
    // Takes up the open "mdat" box, the codec configurations kept in the recording's note, the times of
    // the kept samples and the composition offsets of their pictures (read back from the file when
    // the stream may reorder them). False when the file does not begin with "ftyp" and "mdat" as this
    // writer writes them, or a configuration the sample entries need is not in the note.
    bool ResumeContainer(uint64_t qwUnits, int64_t iDataEnd, std::u16string* pReason) override;
    int64_t MeasureEmptyContainer(int64_t iDataSize) override;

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

    // Appends the composition offsets of the video samples whose presentation time is known.
    void TakeCompositionOffsets();
    // Reads the kept video samples of `qwUnits` index entries back as pictures for the composition
    // offsets. False when the file cannot be read.
    bool ReadPictureOrder(uint64_t qwUnits);

    CMemBlockPtr m_sample;                  // the video sample being built
    CH264SequenceTracker m_sequence;        // sequence parameters, picture order, the carried packet
    CH264PresentationTimes m_presentation;  // one entry per video sample whose offset is not yet taken
    // Composition offsets of the video samples in write order, as runs {count, offset µs}.
    std::vector<std::pair<uint32_t, uint32_t>> m_compositionRuns;
    uint64_t m_qwCompositionCount = 0;  // samples the runs cover
    bool m_bAnyComposition = false;     // an offset other than 0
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
