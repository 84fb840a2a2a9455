#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "foundation/MemBlock.h"
#include "media/H264PresentationTimes.h"
#include "recording/FileFormatStreamWriter.h"
#include "recording/H264SequenceTracker.h"
#include "recording/PendingMediaQueue.h"

// Writes a recording as an FLV file (all FLV numbers big-endian):
//   file header  "FLV", version 1, flags (0x01 video | 0x04 audio), header size 9 (u32), previous
//                tag size 0 (u32)
//   each tag     type (8 audio, 9 video), data size (u24), timestamp ms bits 0-23 (u24), bits 24-31
//                (u8), stream id 0 (u24), tag header bytes, payload, previous tag size = data size + 11
// The AAC and AVC sequence header tags come first (timestamp 0, no index entry; when the AAC header is
// not known yet as the video starts, its tag comes later, at the time of the first AAC frame written,
// ahead of it, and AAC frames before it are dropped); then one tag per AAC
// frame (0xAF 0x01 + the frame without its ADTS header), per PCM packet (one format byte: linear PCM at
// 5.5, 11, 22 or 44.1 kHz, G.711 A-law 0x72 / µ-law 0x82 at 8 kHz; audio FLV cannot state is left out of
// the file, with one log record), and per
// H.264 video packet holding a picture (0x17 key / 0x27 inter, 0x01, composition time, then each NAL unit
// of the packet as its length (u32) and the unit without its start code); parameter sets and access unit
// delimiters are carried by the sequence header only, and a packet without a slice writes no tag.
// Changed sequence parameters close the file; pictures that came with them open the next one.
// The composition time (signed 24-bit ms, presentation − decode time) comes from the pictures' order in
// the H.264 stream, so B-frames are presented in their order; a video tag waits until its order is
// known (at most the reorder depth of the stream, and all of them on close). Each media tag gets one
// index entry (position of the tag, value = data size + 15). With both channels the finished tags are
// interleaved by time. One thread at a time.
// Whether FLV states audio of `compression` (kCompression...) at `sampleRate` Hz with `channels`: AAC,
// linear PCM at 5.5, 11, 22 or 44.1 kHz, G.711 at 8 kHz. Thread-safe.
bool FlvCanStateAudio(int32_t compression, int32_t sampleRate, int32_t channels);

class CFLVFileFormatWriter : public CFileFormatStreamWriter {
  public:
    CFLVFileFormatWriter();

    // Writes the media of the current packet. Returns `iLength` when WriteMedia succeeded, else 0.
    int32_t Write(const void* pData, int32_t iLength) override;
    // The 13 header bytes. True when all were written. Decides whether the file carries the audio.
    bool WriteFileHeader() override;
    // Writes the held tags, then the base close.
    void Close() override;

    // The tags of the current packet (see the class comment). The first call writes the sequence
    // header tags (false, and nothing else, while the codec headers cannot be had; with video whose
    // header is known, the AAC header may follow later: AAC frames before it are dropped); the recorder's
    // codec header block, which comes before any packet, writes nothing else. False for audio other than AAC
    // and PCM, and for a packet that could not be written.
    bool WriteMedia(const uint8_t* data, uint32_t size);
    // Builds one tag of the current packet: `header` bytes, then `length` − `skip` bytes of `data` from
    // `skip` on; writes it with its index entry, or holds it while interleaving. False when it could not
    // be written or held.
    bool WriteTag(uint8_t tagType, const uint8_t* header, uint32_t headerLength, const uint8_t* data,
                  uint32_t length, uint32_t skip);
    // Fetches the codec headers and writes the AAC (for AAC audio) and AVC sequence header tags.
    bool WriteCodecHeaderTags();

  protected:
    void Reset() override;
    // The data file must begin with an FLV header.
    bool ResumeContainer(uint64_t qwUnits, int64_t iDataEnd, std::u16string* pReason) override;
    int64_t MeasureEmptyContainer(int64_t iDataSize) override;
    bool RebuildIndex(int64_t iDataSize, std::u16string* pReason) override;

  private:
    // Writes the tags still held, in order.
    void FlushPendingTags();
    // Writes a finished tag at once, or holds it while interleaving the two channels. False when it
    // was dropped or not written.
    bool PlaceTag(int32_t mediaType, int64_t time, uint32_t flags, uint32_t headerPart, const uint8_t* tag,
                  uint32_t length);
    // Writes the held tags of the channel other than `mediaType` that are not later than `time`.
    void WritePendingTagsUpTo(int32_t mediaType, int64_t time);
    // Places the held video tags whose presentation time is known, in decode order.
    bool ReleaseVideoTags();
    // Writes a finished tag of `mediaType` at `time` with its index entry.
    bool WriteFinishedTag(int32_t mediaType, int64_t time, uint32_t flags, const uint8_t* tag,
                          uint32_t length);
    // Builds the tag bytes into m_tag; its length, 0 when it does not fit an FLV tag or memory is short.
    uint32_t BuildTag(uint8_t tagType, uint32_t timestamp, const uint8_t* header, uint32_t headerLength,
                      const uint8_t* payload, uint32_t payloadLength);
    // Takes the current packet's time (the first one sets the file's first-packet time); false for a
    // packet earlier than the first once a tag was written (it is dropped).
    bool AdmitTime();
    // Writes the video packet held back when the sequence parameters changed, as the first picture of
    // the new file.
    void WriteCarriedPacket();
    // For a file started without the AAC header: fetches it and, once known, places the AAC sequence
    // header tag at the current audio packet's time. False while the header is still unknown.
    bool WriteLateAudioHeader();
    bool WriteAudio(const uint8_t* data, uint32_t size);
    bool WriteVideo(const uint8_t* data, uint32_t size);

    CH264SequenceTracker m_sequence;  // sequence parameters, picture order, the carried packet
    CMemBlockPtr m_tag;               // the tag being built
    CMemBlockPtr m_videoBody;         // the length-prefixed units of the video tag being built
    struct SHeldVideoTag {
        int64_t time = 0;
        uint32_t flags = 0;
        uint32_t headerPart = 0;
        std::vector<uint8_t> tag;
    };
    std::deque<SHeldVideoTag> m_heldVideo;  // video tags waiting for their presentation time
    CH264PresentationTimes m_presentation;  // one entry per held video tag
    CPendingMediaQueue m_pendingTags;
    bool m_bAnyMediaTag = false;         // a media tag was built (written or held) in this file
    bool m_bAudioLeftOut = false;        // the recorded audio is of a format FLV cannot carry
    bool m_bAudioHeaderPending = false;  // the file started without the AAC header; its tag is owed
};
