#pragma once
#include <array>
#include <cstdint>
#include <vector>

// What the picture order reader learnt about one access unit.
struct SH264Picture {
    bool bIDR = false;        // an IDR picture: the picture order starts again here
    bool bReference = false;  // nal_ref_idc != 0
    bool bField = false;      // a field picture (field_pic_flag)
    // The picture order count (the smaller of the top and bottom counts for a frame). For pictures of
    // an SPS with pic_order_cnt_type 2 it follows decode order.
    int64_t llOrder = 0;
    // How many pictures may follow this one in decode order but come before it in output order
    // (max_num_reorder_frames when the SPS states it, else the DPB size its level allows; 0 for
    // pic_order_cnt_type 2). Never above kMaxH264ReorderDepth.
    int32_t iReorderDepth = 0;
    // The depth is stated by the stream (VUI max_num_reorder_frames, or pic_order_cnt_type 2) rather
    // than taken from the level's limit.
    bool bDepthStated = false;
};

constexpr int32_t kMaxH264ReorderDepth = 16;  // the largest DPB H.264 allows, in frames

// Why an access unit gave no picture order.
enum EH264OrderResult {
    h264oPicture = 0,            // a slice was read; the SH264Picture is filled in
    h264oNoSlice = 1,            // no slice unit in the data (parameter sets, SEI, delimiters only)
    h264oUnknownParameters = 2,  // the slice names a PPS or SPS that has not been read (or was refused)
    h264oBadSlice = 3,           // the slice header is truncated or holds values out of range
};

// Reads the picture order of H.264 access units in decode order, as a recording needs it to give
// pictures their presentation times: sequence and picture parameter sets (from the stream or from an
// AVC decoder configuration record) and, of each access unit, the first slice header's
// frame_num / pic_order_cnt_lsb / delta_pic_order_cnt fields, turned into picture order counts with
// pic_order_cnt_type 0, 1 and 2 as H.264 clause 8.2.1 does. Not read: memory_management_control_
// operation 5 (a reset inside a stream; encoders in use do not write it), so such a stream's order
// after that picture is off by the reset; callers must stay sane with any order they are given.
//
// Every length and value read from the data is checked: truncated or hostile data gives a result
// code, never a read past the data. Memory: 32 SPS and 256 PPS summaries, and each kept SPS's
// offset_for_ref_frame cycle (at most 255 values; most streams have none). One thread at a time.
class CH264PictureOrder {
  public:
    CH264PictureOrder();

    // Reads the parameter sets of an AVC decoder configuration record ("avcC" body). False when the
    // record is malformed or holds no SPS that could be read; sets read before a fault are kept.
    bool ReadConfigurationRecord(const uint8_t* pRecord, uint32_t dwLength);
    // Reads one access unit in Annex B form (or one NAL unit with or without its start code):
    // parameter sets in it are kept, and its first slice gives the picture order (`*pPicture`, which
    // may be null). The order state moves on only for h264oPicture.
    EH264OrderResult ReadAccessUnit(const uint8_t* pData, uint32_t dwSize, SH264Picture* pPicture);
    // Reads one NAL unit without start code (parameter sets are kept; a slice is read as the first
    // slice of a new access unit).
    EH264OrderResult ReadUnit(const uint8_t* pUnit, uint32_t dwLength, SH264Picture* pPicture);
    // Forgets the parameter sets and the order state.
    void Reset();

  private:
    struct SSequence {
        bool bValid = false;
        bool bSeparateColourPlanes = false;
        bool bFrameMbsOnly = true;
        bool bDeltaOrderAlwaysZero = false;
        uint32_t dwLog2MaxFrameNum = 4;
        uint32_t dwOrderType = 0;
        uint32_t dwLog2MaxOrderLsb = 4;
        int32_t iOffsetForNonRef = 0;
        int32_t iOffsetTopToBottom = 0;
        uint32_t dwCycleLength = 0;
        int64_t llCycleDelta = 0;                 // the sum of offset_for_ref_frame
        std::vector<int32_t> offsetForRef;        // offset_for_ref_frame, dwCycleLength values
        int32_t iReorderDepth = kMaxH264ReorderDepth;
        bool bDepthStated = false;
    };
    struct SPicture {
        bool bValid = false;
        bool bBottomFieldOrderPresent = false;  // bottom_field_pic_order_in_frame_present_flag
        uint8_t bySequence = 0;
    };

    bool ReadSequence(const uint8_t* pUnit, uint32_t dwLength);
    bool ReadPictureSet(const uint8_t* pUnit, uint32_t dwLength);
    EH264OrderResult ReadSlice(const uint8_t* pUnit, uint32_t dwLength, SH264Picture* pPicture);

    std::array<SSequence, 32> m_sequences;
    std::array<SPicture, 256> m_pictures;
    // Order state of the picture before (clause 8.2.1).
    int64_t m_llPrevOrderMsb = 0;
    int64_t m_llPrevOrderLsb = 0;
    int64_t m_llPrevFrameNumOffset = 0;
    int64_t m_llPrevFrameNum = 0;
    int64_t m_llDecodeCount = 0;  // pictures read, for pic_order_cnt_type 2
};
