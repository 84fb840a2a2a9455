#pragma once
#include <cstdint>
#include <memory>

#include "media/H264PictureOrder.h"

// The composition offsets (presentation time − decode time) of a live H.264 stream's pictures, given
// as each frame arrives in decode order, without holding any frame back: a live viewer gets the frame
// at once, with the offset its picture order implies.
//
// Within each IDR period a picture's output rank is (order − the IDR's order) / the order step per
// frame (2, as encoders count frames; 1 once a stream shows odd steps), and its decode rank its count
// since the IDR. The reorder delay D is the depth the stream states (VUI max_num_reorder_frames), raised
// whenever a picture comes more frames ahead of its output than D allows. The offset is then
// (output rank + D − decode rank) frame periods, the period being the IDR period's mean decode-time
// step. So a stream whose pictures are output in decode order (no B-frames, pic_order_cnt_type 2, or
// no IDR seen yet, or field pictures) gets offset 0 throughout, exactly as before this was computed;
// a stream with B-frames gets evenly spaced, rising presentation times.
//
// A source whose frame times go back in decode order stamps presentation times already: from the
// first such frame on every offset is 0.
//
// Untrusted input: hostile orders give offsets clamped to [0, kMaxOffsetFrames periods] and never
// above kMaxOffsetUs. Memory is fixed (the picture order reader's tables). One thread at a time (the
// stream's distribution, under the stream's lock).
class CLiveCompositionTimes {
  public:
    static constexpr int64_t kMaxOffsetFrames = 2 * kMaxH264ReorderDepth;
    static constexpr int64_t kMaxOffsetUs = 2'000'000;    // no offset above 2 s
    static constexpr int64_t kFallbackPeriodUs = 40'000;  // frame period before two frames were seen

    CLiveCompositionTimes();
    ~CLiveCompositionTimes();

    // The packet that begins a frame (or a whole frame), Annex B, with its decode time. Returns the
    // frame's offset in microseconds. When the packet is only the frame's first fragment and holds no
    // complete slice header, the offset waits for the assembled frame (CompleteFrame); until then, and
    // for a frame without a readable picture, it is 0.
    int64_t BeginFrame(const uint8_t* pData, uint32_t dwSize, int64_t llDecodeTimeUs, bool bWholeFrame);
    // The assembled whole frame whose beginning BeginFrame could not read. Returns the frame's offset
    // (the current one when the frame was read already). After NeedsParameters the frame may be handed
    // once more.
    int64_t CompleteFrame(const uint8_t* pFrame, uint32_t dwSize);
    // The offset of the frame begun last.
    int64_t GetOffset() const { return m_llOffset; }
    // True after a frame named parameter sets this reader has not seen: the caller hands the stream's
    // decoder configuration to ReadConfigurationRecord and begins the frame again.
    bool NeedsParameters() const { return m_bNeedsParameters; }
    // Reads the parameter sets of an AVC decoder configuration record.
    void ReadConfigurationRecord(const uint8_t* pRecord, uint32_t dwLength);
    // Whether the source stamps its frames with presentation times (no offsets are given then).
    bool IsPresentationStamped() const { return m_bPresentationStamped; }
    // Forgets everything (a new stream).
    void Reset();

  private:
    // Gives the picture its place and sets m_llOffset.
    void Place(const SH264Picture& picture);

    std::unique_ptr<CH264PictureOrder> m_pOrder;
    int64_t m_llOffset = 0;
    int64_t m_llFrameTime = 0;        // decode time of the frame begun last
    bool m_bWaitingForFrame = false;  // its beginning held no picture
    bool m_bNeedsParameters = false;
    bool m_bGroup = false;  // an IDR was seen: ranks count from it
    int64_t m_llBaseOrder = 0;
    int64_t m_llBaseTime = 0;
    int64_t m_llInGroup = 0;  // decode rank within the IDR period
    int64_t m_llStep = 2;
    int64_t m_llDelay = 0;
    int64_t m_llPeriod = 0;
    bool m_bAnyFrame = false;
    bool m_bPresentationStamped = false;
};
