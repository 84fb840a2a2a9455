/*
 * Works out the output order of H.264 pictures from their headers alone, without decoding any
 * picture data. SPS and PPS fields are kept in tables indexed by id; a slice header names its PPS,
 * which names its SPS, and that tells how wide the slice's fields are and which of three order
 * count types applies. Orders build on values kept from earlier slices, so parameter sets must
 * arrive before the slices that use them, and slices in decoding order. Unit parsing goes through
 * a bit reader whose failed flag is never cleared, so several fields can be read before one check.
 */
#include "media/H264PictureOrder.h"

#include <algorithm>

#include "media/H264Units.h"

namespace {

// Reads the bits of a NAL unit's payload (after its header byte), dropping the emulation prevention
// bytes (the 03 of 00 00 03). Reading past the end sets the failed flag and gives zeros.
class CBitReader {
  public:
    // Keeps only the pointer, so the unit's bytes must outlive the reader.
    CBitReader(const uint8_t* p, uint32_t length) : m_p(p), m_length(length) {}

    bool Failed() const { return m_bFailed; }
    void Fail() { m_bFailed = true; }

    uint32_t Bit() {
        if (m_bitsLeft == 0 && !Load()) {
            m_bFailed = true;
            return 0;
        }
        --m_bitsLeft;
        // Takes the most significant unread bit first: for a byte of 0x80 the first call gives 1
        // and the next seven give 0.
        return (m_current >> m_bitsLeft) & 1u;
    }
    uint32_t Bits(uint32_t count) {  // count <= 32
        uint32_t value = 0;
        for (uint32_t i = 0; i < count; ++i) value = (value << 1) | Bit();
        return value;
    }
    // ue(v): at most 31 leading zeros (values up to 2^32 − 2); more is a fault.
    uint32_t Ue() {
        uint32_t zeros = 0;
        while (Bit() == 0) {
            // Past the end Bit() keeps returning 0, so the failed flag is what ends this loop on
            // truncated data.
            if (m_bFailed || ++zeros > 31) {
                m_bFailed = true;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        // For the bits 00101, two zeros give a base of 3 and the two bits after the 1 add 1, so
        // the value is 4.
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros));
    }
    // se(v), within the 32-bit range.
    int32_t Se() {
        const uint32_t k = Ue();
        const int64_t magnitude = (static_cast<int64_t>(k) + 1) / 2;
        // Odd codes are positive and even ones negative or zero: code 3 gives 2, code 4 gives −2.
        return static_cast<int32_t>((k & 1u) ? magnitude : -magnitude);
    }

  private:
    // Fetches one byte only when the previous one is used up. The zero count carries over from
    // byte to byte, so 00 00 03 01 is read as 00 00 01, and dropping the 03 starts the count
    // again.
    bool Load() {
        while (m_position < m_length) {
            const uint8_t byte = m_p[m_position++];
            if (m_zeros >= 2 && byte == 3) {
                m_zeros = 0;
                continue;  // emulation prevention
            }
            m_zeros = byte == 0 ? m_zeros + 1 : 0;
            m_current = byte;
            m_bitsLeft = 8;
            return true;
        }
        return false;
    }

    const uint8_t* m_p;
    uint32_t m_length;
    uint32_t m_position = 0;
    uint32_t m_zeros = 0;
    uint32_t m_current = 0;
    uint32_t m_bitsLeft = 0;
    bool m_bFailed = false;
};

// Tells whether an SPS of this profile_idc carries the chroma format, bit depth and scaling matrix
// fields. A wrong answer would shift every field read after them.
bool HasChromaFormatFields(uint32_t profile) {
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

// The entries are not kept, but they must be computed to know how many bits to pass: once `next`
// becomes 0, the rest of the list repeats `last` and has no bits in the stream.
void SkipScalingList(CBitReader& bits, uint32_t size) {
    int32_t last = 8, next = 8;
    for (uint32_t j = 0; j < size && !bits.Failed(); ++j) {
        // The second modulo brings a negative remainder back into 0 to 255: 8 with a delta of −10
        // gives −2, then 254.
        if (next != 0) next = ((last + bits.Se()) % 256 + 256) % 256;
        last = next == 0 ? last : next;
    }
}

void SkipHrd(CBitReader& bits) {
    const uint32_t count = bits.Ue() + 1;
    // The standard allows at most 32 entries; a larger count means the data is damaged, and
    // failing here avoids a long pointless loop.
    if (count > 32) {
        bits.Fail();
        return;
    }
    bits.Bits(8);  // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i < count && !bits.Failed(); ++i) {
        bits.Ue();
        bits.Ue();
        bits.Bit();
    }
    bits.Bits(20);  // four 5-bit lengths
}

// MaxDpbMbs of H.264 table A-1 by level_idc (level 1b is level_idc 11 with constraint_set3 in the
// baseline and main profiles, or 9); 0 for an unknown level.
uint32_t MaxDpbMbs(uint32_t level, bool level1b) {
    // Must come before the switch, since level 1b can be coded as level_idc 11, which would
    // otherwise give 900.
    if (level1b) return 396;
    switch (level) {
        case 9:
        case 10:
            return 396;
        case 11:
            return 900;
        case 12:
        case 13:
        case 20:
            return 2376;
        case 21:
            return 4752;
        case 22:
        case 30:
            return 8100;
        case 31:
            return 18000;
        case 32:
            return 20480;
        case 40:
        case 41:
            return 32768;
        case 42:
            return 34816;
        case 50:
            return 110400;
        case 51:
        case 52:
            return 184320;
        default:
            return 0;
    }
}

}  // namespace

CH264PictureOrder::CH264PictureOrder() = default;

// Drops the parameter sets along with the order history, so both an SPS and a PPS have to be read
// again before slices can be ordered.
void CH264PictureOrder::Reset() {
    m_sequences = {};
    m_pictures = {};
    m_llPrevOrderMsb = m_llPrevOrderLsb = 0;
    m_llPrevFrameNumOffset = m_llPrevFrameNum = 0;
    m_llDecodeCount = 0;
}

// Parses into a local and stores it only at the end, so a rejected SPS leaves the earlier one with
// that id in place. A PPS keeps just the SPS id, so existing picture sets follow a replacement at
// once.
bool CH264PictureOrder::ReadSequence(const uint8_t* pUnit, uint32_t dwLength) {
    if (dwLength < 4) return false;
    CBitReader bits(pUnit + 1, dwLength - 1);
    const uint32_t profile = bits.Bits(8);
    const uint32_t constraints = bits.Bits(8);
    const uint32_t level = bits.Bits(8);
    const uint32_t id = bits.Ue();
    if (bits.Failed() || id >= m_sequences.size()) return false;
    SSequence s;
    uint32_t chromaFormat = 1;
    if (HasChromaFormatFields(profile)) {
        chromaFormat = bits.Ue();
        if (chromaFormat > 3) return false;
        // Needed later by ReadSlice: with separate planes each slice header has two extra bits
        // before frame_num.
        if (chromaFormat == 3) s.bSeparateColourPlanes = bits.Bit() != 0;
        bits.Ue();         // bit_depth_luma_minus8
        bits.Ue();         // bit_depth_chroma_minus8
        bits.Bit();        // qpprime_y_zero_transform_bypass_flag
        if (bits.Bit()) {  // seq_scaling_matrix_present_flag
            // The first six lists are 4x4 with 16 entries and the others 8x8 with 64; 4:4:4 has
            // six of the larger ones instead of two.
            const uint32_t lists = chromaFormat != 3 ? 8 : 12;
            for (uint32_t i = 0; i < lists && !bits.Failed(); ++i)
                if (bits.Bit()) SkipScalingList(bits, i < 6 ? 16 : 64);
        }
    }
    const uint32_t log2MaxFrameNum = bits.Ue() + 4;
    if (bits.Failed() || log2MaxFrameNum > 16) return false;
    s.dwLog2MaxFrameNum = log2MaxFrameNum;
    s.dwOrderType = bits.Ue();
    if (bits.Failed() || s.dwOrderType > 2) return false;
    if (s.dwOrderType == 0) {
        s.dwLog2MaxOrderLsb = bits.Ue() + 4;
        if (bits.Failed() || s.dwLog2MaxOrderLsb > 16) return false;
    } else if (s.dwOrderType == 1) {
        s.bDeltaOrderAlwaysZero = bits.Bit() != 0;
        s.iOffsetForNonRef = bits.Se();
        s.iOffsetTopToBottom = bits.Se();
        s.dwCycleLength = bits.Ue();
        // Checked before the assignment below, so the stream cannot dictate a huge allocation.
        if (bits.Failed() || s.dwCycleLength > 255) return false;
        s.offsetForRef.assign(s.dwCycleLength, 0);
        for (uint32_t i = 0; i < s.dwCycleLength; ++i) {
            s.offsetForRef[i] = bits.Se();
            // The sum over one cycle lets ReadSlice cover whole cycles with one multiplication.
            s.llCycleDelta += s.offsetForRef[i];
        }
    }
    bits.Ue();   // max_num_ref_frames
    bits.Bit();  // gaps_in_frame_num_value_allowed_flag
    const uint32_t widthInMbs = bits.Ue() + 1;
    const uint32_t heightInMapUnits = bits.Ue() + 1;
    s.bFrameMbsOnly = bits.Bit() != 0;
    // The last check that can reject the SPS; failed reads further down only cost the optional
    // reorder information.
    if (bits.Failed()) return false;

    // Until the VUI says otherwise: no reordering without picture order counts, else as many frames
    // as the level's DPB holds.
    if (s.dwOrderType == 2) {
        s.iReorderDepth = 0;
        s.bDepthStated = true;
    } else {
        // Map units cover two macroblock rows when fields are possible, hence the doubling. For
        // 1920x1080 that is 120 x 68 = 8160 macroblocks, and level 4.0 allows 32768 / 8160 = 4
        // frames.
        const uint64_t frameMbs =
            static_cast<uint64_t>(widthInMbs) * heightInMapUnits * (s.bFrameMbsOnly ? 1 : 2);
        const uint32_t dpbMbs = MaxDpbMbs(
            level, level == 11 && (constraints & 0x10) && (profile == 66 || profile == 77 || profile == 88));
        // Stays at the maximum for an unknown level, which delays output rather than risking a
        // wrong order.
        s.iReorderDepth = kMaxH264ReorderDepth;
        if (dpbMbs > 0 && frameMbs > 0)
            s.iReorderDepth =
                static_cast<int32_t>(std::min<uint64_t>(dpbMbs / frameMbs, kMaxH264ReorderDepth));
    }

    if (!s.bFrameMbsOnly) bits.Bit();  // mb_adaptive_frame_field_flag
    bits.Bit();                        // direct_8x8_inference_flag
    if (bits.Bit()) {                  // frame_cropping_flag
        for (int i = 0; i < 4; ++i) bits.Ue();
    }
    if (!bits.Failed() && bits.Bit()) {  // vui_parameters_present_flag
        // The VUI is optional information: when it cannot be read, the SPS keeps its level-based depth.
        if (bits.Bit() && bits.Bits(8) == 255) bits.Bits(32);  // aspect ratio, sar
        if (bits.Bit()) bits.Bit();                            // overscan
        if (bits.Bit()) {                                      // video signal type
            bits.Bits(4);
            if (bits.Bit()) bits.Bits(24);
        }
        if (bits.Bit()) {  // chroma location
            bits.Ue();
            bits.Ue();
        }
        if (bits.Bit()) {  // timing
            bits.Bits(32);
            bits.Bits(32);
            bits.Bit();
        }
        const bool nalHrd = bits.Bit() != 0;
        if (nalHrd) SkipHrd(bits);
        const bool vclHrd = bits.Bit() != 0;
        if (vclHrd) SkipHrd(bits);
        // This flag appears once, however many of the two HRD blocks are present.
        if (nalHrd || vclHrd) bits.Bit();  // low_delay_hrd_flag
        bits.Bit();                        // pic_struct_present_flag
        if (bits.Bit()) {                  // bitstream_restriction_flag
            bits.Bit();
            for (int i = 0; i < 4; ++i) bits.Ue();
            const uint32_t reorder = bits.Ue();  // max_num_reorder_frames
            bits.Ue();                           // max_dec_frame_buffering
            // A truncated VUI gives zeros, which would look like a stated depth of 0; the failed
            // check keeps the level-based depth instead.
            if (!bits.Failed() && s.dwOrderType != 2) {
                s.iReorderDepth = static_cast<int32_t>(std::min<uint32_t>(reorder, kMaxH264ReorderDepth));
                s.bDepthStated = true;
            }
        }
    }
    s.bValid = true;
    m_sequences[id] = s;
    return true;
}

// Reads just the leading fields that slice headers depend on. The SPS need not have arrived yet,
// since ReadSlice checks it when the set is used.
bool CH264PictureOrder::ReadPictureSet(const uint8_t* pUnit, uint32_t dwLength) {
    if (dwLength < 2) return false;
    CBitReader bits(pUnit + 1, dwLength - 1);
    const uint32_t id = bits.Ue();
    const uint32_t sequence = bits.Ue();
    bits.Bit();  // entropy_coding_mode_flag
    const bool bottomFieldOrder = bits.Bit() != 0;
    if (bits.Failed() || id >= m_pictures.size() || sequence >= m_sequences.size()) return false;
    m_pictures[id].bValid = true;
    m_pictures[id].bBottomFieldOrderPresent = bottomFieldOrder;
    m_pictures[id].bySequence = static_cast<uint8_t>(sequence);
    return true;
}

// Changes the order history only after the whole header has been read, so a bad slice or one with
// unknown parameters leaves it untouched.
EH264OrderResult CH264PictureOrder::ReadSlice(const uint8_t* pUnit, uint32_t dwLength,
                                              SH264Picture* pPicture) {
    if (dwLength < 2) return h264oBadSlice;
    const bool idr = H264UnitType(pUnit) == kH264UnitIDRSlice;
    // These two bits are nal_ref_idc; zero means that no other picture refers to this one.
    const bool reference = (pUnit[0] & 0x60) != 0;
    CBitReader bits(pUnit + 1, dwLength - 1);
    bits.Ue();  // first_mb_in_slice
    const uint32_t sliceType = bits.Ue();
    const uint32_t pictureSet = bits.Ue();
    if (bits.Failed() || sliceType > 9) return h264oBadSlice;
    if (pictureSet >= m_pictures.size() || !m_pictures[pictureSet].bValid) return h264oUnknownParameters;
    const SPicture& pps = m_pictures[pictureSet];
    const SSequence& sps = m_sequences[pps.bySequence];
    if (!sps.bValid) return h264oUnknownParameters;
    if (sps.bSeparateColourPlanes) bits.Bits(2);
    const int64_t frameNum = bits.Bits(sps.dwLog2MaxFrameNum);
    bool field = false, bottom = false;
    if (!sps.bFrameMbsOnly) {
        field = bits.Bit() != 0;
        if (field) bottom = bits.Bit() != 0;
    }
    if (idr) bits.Ue();  // idr_pic_id
    int64_t lsb = 0, deltaBottom = 0, delta0 = 0, delta1 = 0;
    if (sps.dwOrderType == 0) {
        lsb = bits.Bits(sps.dwLog2MaxOrderLsb);
        // Only a whole frame carries a separate bottom delta; a single field has its own order.
        if (pps.bBottomFieldOrderPresent && !field) deltaBottom = bits.Se();
    } else if (sps.dwOrderType == 1 && !sps.bDeltaOrderAlwaysZero) {
        delta0 = bits.Se();
        if (pps.bBottomFieldOrderPresent && !field) delta1 = bits.Se();
    }
    if (bits.Failed()) return h264oBadSlice;

    SH264Picture picture;
    picture.bIDR = idr;
    picture.bReference = reference;
    picture.bField = field;
    picture.iReorderDepth = sps.iReorderDepth;
    picture.bDepthStated = sps.bDepthStated;
    int64_t top = 0, bottomOrder = 0;
    if (sps.dwOrderType == 0) {
        if (idr) m_llPrevOrderMsb = m_llPrevOrderLsb = 0;
        const int64_t maxLsb = int64_t{1} << sps.dwLog2MaxOrderLsb;
        int64_t msb = m_llPrevOrderMsb;
        // Only the low bits are sent, so the nearest matching value is chosen. With maxLsb 16, an
        // lsb of 2 after 14 has wrapped upwards and gives 16 + 2 = 18; an lsb of 14 after that
        // precedes the wrap and gives 14 again.
        if (lsb < m_llPrevOrderLsb && m_llPrevOrderLsb - lsb >= maxLsb / 2)
            msb += maxLsb;
        else if (lsb > m_llPrevOrderLsb && lsb - m_llPrevOrderLsb > maxLsb / 2)
            msb -= maxLsb;
        top = msb + lsb;
        bottomOrder = field ? top : top + deltaBottom;
        // Later pictures are measured from the last reference picture, so others must not move the
        // base.
        if (reference) {
            m_llPrevOrderMsb = msb;
            m_llPrevOrderLsb = lsb;
        }
    } else if (sps.dwOrderType == 1) {
        const int64_t maxFrameNum = int64_t{1} << sps.dwLog2MaxFrameNum;
        int64_t offset = 0;
        // A frame_num smaller than the previous one means that it wrapped: with 4 bits, 0 after 15
        // adds 16 to the offset.
        if (!idr) offset = m_llPrevFrameNumOffset + (m_llPrevFrameNum > frameNum ? maxFrameNum : 0);
        // Hostile values may make these sums overflow: they wrap (unsigned), giving a useless order
        // but no undefined behaviour.
        uint64_t absolute = sps.dwCycleLength != 0 ? static_cast<uint64_t>(offset + frameNum) : 0;
        // A non-reference picture takes the expected order of the frame before it, then adds its
        // own offset below.
        if (!reference && absolute > 0) --absolute;
        uint64_t expected = 0;
        if (absolute > 0) {
            // With offsets 2 and 4 (cycle sum 6) and `absolute` 5, two full cycles give 12 and the
            // first offset adds 2, so 14 is expected.
            const uint64_t cycles = (absolute - 1) / sps.dwCycleLength;
            const uint64_t inCycle = (absolute - 1) % sps.dwCycleLength;
            expected = cycles * static_cast<uint64_t>(sps.llCycleDelta);
            for (uint64_t i = 0; i <= inCycle; ++i)
                expected += static_cast<uint64_t>(static_cast<int64_t>(sps.offsetForRef[i]));
        }
        if (!reference) expected += static_cast<uint64_t>(static_cast<int64_t>(sps.iOffsetForNonRef));
        const auto add = [](uint64_t a, int64_t b) {
            return static_cast<int64_t>(a + static_cast<uint64_t>(b));
        };
        if (!field) {
            top = add(expected, delta0);
            bottomOrder = add(static_cast<uint64_t>(top), int64_t{sps.iOffsetTopToBottom} + delta1);
        } else if (!bottom) {
            top = bottomOrder = add(expected, delta0);
        } else {
            top = bottomOrder = add(expected, int64_t{sps.iOffsetTopToBottom} + delta0);
        }
        // Updated for non-reference pictures too, unlike the order type 0 state, because frame_num
        // wraps are detected from one picture to the next.
        m_llPrevFrameNumOffset = offset;
        m_llPrevFrameNum = frameNum;
    } else {
        // In this type output order equals decoding order, so a running count restarted at each
        // IDR is enough.
        if (idr) m_llDecodeCount = 0;
        top = bottomOrder = m_llDecodeCount;
    }
    ++m_llDecodeCount;
    // A frame is placed by whichever of its fields comes first; for a single field both values are
    // equal.
    picture.llOrder = std::min(top, bottomOrder);
    if (pPicture) *pPicture = picture;
    return h264oPicture;
}

// Failures in parameter sets are not reported here: they give h264oNoSlice like any other
// non-slice unit.
EH264OrderResult CH264PictureOrder::ReadUnit(const uint8_t* pUnit, uint32_t dwLength,
                                             SH264Picture* pPicture) {
    if (pUnit == nullptr || dwLength == 0) return h264oNoSlice;
    const uint32_t type = H264UnitType(pUnit);
    if (type == kH264UnitSPS) ReadSequence(pUnit, dwLength);
    if (type == kH264UnitPPS) ReadPictureSet(pUnit, dwLength);
    if (type == kH264UnitSlice || type == kH264UnitIDRSlice) return ReadSlice(pUnit, dwLength, pPicture);
    return h264oNoSlice;
}

EH264OrderResult CH264PictureOrder::ReadAccessUnit(const uint8_t* pData, uint32_t dwSize,
                                                   SH264Picture* pPicture) {
    uint32_t position = 0;
    const uint8_t* unit = nullptr;
    uint32_t length = 0;
    while (NextH264Unit(pData, dwSize, &position, &unit, &length)) {
        const EH264OrderResult result = ReadUnit(unit, length, pPicture);
        // Stopping here also keeps the other slices of the same picture from advancing the decode
        // count. Parameter sets ahead of the slice have been applied by then.
        if (result != h264oNoSlice) return result;  // the first slice decides
    }
    return h264oNoSlice;
}

// Needs at least one SPS that was stored for success. Sets read before a truncated entry stay in
// the tables even though the result is false.
bool CH264PictureOrder::ReadConfigurationRecord(const uint8_t* pRecord, uint32_t dwLength) {
    // version(1) profile(1) compatibility(1) level(1) 0xFC|length size − 1 (1) 0xE0|SPS count (1),
    // then per SPS: length (u16) and bytes; PPS count (1), then per PPS: length (u16) and bytes.
    if (pRecord == nullptr || dwLength < 6 || pRecord[0] != 1) return false;
    uint32_t position = 5;
    bool anySequence = false;
    for (int kind = 0; kind < 2; ++kind) {
        if (position >= dwLength) return false;
        // The SPS count shares its byte with three reserved bits, while the PPS count uses the
        // whole byte.
        const uint32_t count = kind == 0 ? (pRecord[position] & 0x1Fu) : pRecord[position];
        ++position;
        for (uint32_t i = 0; i < count; ++i) {
            // `position` never passes dwLength, so the subtraction cannot wrap, whereas adding a
            // length to `position` would need its own overflow check.
            if (dwLength - position < 2) return false;
            const uint32_t length = (static_cast<uint32_t>(pRecord[position]) << 8) | pRecord[position + 1];
            position += 2;
            if (length == 0 || dwLength - position < length) return false;
            if (kind == 0) {
                // The read comes before `anySequence` in the expression, so later SPS entries are
                // still parsed after one has succeeded.
                anySequence = (H264UnitType(pRecord + position) == kH264UnitSPS &&
                               ReadSequence(pRecord + position, length)) ||
                              anySequence;
            } else if (H264UnitType(pRecord + position) == kH264UnitPPS) {
                // The result is ignored, so one unreadable PPS does not fail the record.
                ReadPictureSet(pRecord + position, length);
            }
            position += length;
        }
    }
    return anySequence;
}
