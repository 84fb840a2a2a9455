// The picture order reader: hand-made parameter sets and slice headers of each pic_order_cnt_type,
// ffmpeg-made streams with B-frames against ffprobe's own output order, and truncated or random data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "media/H264PictureOrder.h"
#include "media/H264Units.h"
#include "tests/media/LiveMediaSamples.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace {

// Builds RBSP bits and turns them into a NAL unit (header byte, emulation prevention, stop bit).
class BitWriter {
  public:
    // Appends the low `bits` bits of the value, highest first, one vector element per bit: U(4, 6)
    // adds 0, 1, 1, 0. A width of 0 adds nothing, which Ue(0) relies on for its empty prefix.
    void U(uint32_t bits, uint64_t value) {
        for (uint32_t i = bits; i-- > 0;) m_bits.push_back(static_cast<uint8_t>((value >> i) & 1));
    }
    // Exp-Golomb code: value + 1 in binary, preceded by one zero for each bit after its leading 1.
    // Ue(3) has v = 4 (100), so length is 2 and the bits are 00100; Ue(0) is the single bit 1.
    void Ue(uint32_t value) {
        // Widened before the addition, so the largest 32-bit value does not wrap to 0.
        const uint64_t v = static_cast<uint64_t>(value) + 1;
        uint32_t length = 0;
        while ((v >> length) > 1) ++length;
        U(length, 0);
        U(length + 1, v);
    }
    // Signed values interleave onto the unsigned code, positive ones on odd numbers and the rest
    // on even ones: 6 becomes Ue(11), -4 becomes Ue(8), 0 stays Ue(0).
    void Se(int32_t value) {
        Ue(value > 0 ? static_cast<uint32_t>(2 * value - 1) : static_cast<uint32_t>(-2 * value));
    }
    // Works on a copy of the bits, so the writer itself is left as it was.
    std::string Unit(uint8_t header) const {
        std::vector<uint8_t> bits = m_bits;
        // The stop bit goes in even when the bits already end on a byte boundary; a reader finds
        // the end of the payload by it.
        bits.push_back(1);
        while (bits.size() % 8) bits.push_back(0);
        std::string rbsp;
        for (size_t i = 0; i < bits.size(); i += 8) {
            uint8_t byte = 0;
            for (size_t j = 0; j < 8; ++j) byte = static_cast<uint8_t>((byte << 1) | bits[i + j]);
            rbsp += static_cast<char>(byte);
        }
        std::string unit(1, static_cast<char>(header));
        int zeros = 0;
        for (char c : rbsp) {
            // After two zero bytes, a byte of 0 to 3 would look like a start code or an escape, so
            // 03 goes in between: 00 00 01 becomes 00 00 03 01. The inserted byte breaks the run,
            // hence the count restarts before the current byte is looked at.
            if (zeros >= 2 && static_cast<uint8_t>(c) <= 3) {
                unit += '\x03';
                zeros = 0;
            }
            unit += c;
            zeros = c == 0 ? zeros + 1 : 0;
        }
        return unit;
    }

  private:
    // One bit per element, each 0 or 1, in stream order.
    std::vector<uint8_t> m_bits;
};

// The parts of a sequence set that the tests vary. The same shape must go to Sequence and to
// Slice, because the order type decides which fields a slice header carries.
struct SSequenceShape {
    uint32_t orderType = 0;
    int32_t offsetNonRef = 0;            // type 1
    std::vector<int32_t> offsetsForRef;  // type 1
    int reorderFrames = -1;              // VUI max_num_reorder_frames; -1: no VUI
};

// Baseline SPS 0 for 320x240 at level 3.0 with 4-bit frame_num and (type 0) 4-bit pic_order_cnt_lsb.
std::string Sequence(const SSequenceShape& shape) {
    BitWriter w;
    // Profile 66, no constraint flags, level 30. For this profile the set id follows directly,
    // with no chroma format or scaling fields between.
    w.U(8, 66);
    w.U(8, 0);
    w.U(8, 30);
    w.Ue(0);  // sps id
    // 0 means 4 bits, the width Slice writes frame_num with; the two must change together. The
    // same holds for the lsb width written for type 0 below.
    w.Ue(0);  // log2_max_frame_num − 4
    w.Ue(shape.orderType);
    if (shape.orderType == 0) w.Ue(0);
    if (shape.orderType == 1) {
        // The "deltas are always zero" flag is off, so each type 1 slice carries its own delta0.
        w.U(1, 0);
        w.Se(shape.offsetNonRef);
        w.Se(0);
        w.Ue(static_cast<uint32_t>(shape.offsetsForRef.size()));
        for (int32_t offset : shape.offsetsForRef) w.Se(offset);
    }
    w.Ue(2);  // max_num_ref_frames
    w.U(1, 0);
    // Sizes are coded minus one in 16-pixel macroblocks: 20 * 16 = 320 and 15 * 16 = 240. The
    // product, 300 macroblocks, enters the depth expected where no VUI states one.
    w.Ue(19);   // width 20 MBs
    w.Ue(14);   // height 15 MBs
    // Frames only: slice headers then have no field flag, and Slice writes none.
    w.U(1, 1);  // frame_mbs_only
    w.U(1, 1);
    w.U(1, 0);
    // The VUI flag. Without it the reader gets no stated reorder depth and has to derive a bound.
    w.U(1, shape.reorderFrames >= 0 ? 1 : 0);
    if (shape.reorderFrames >= 0) {
        w.U(5, 0);  // no aspect, overscan, signal type, chroma location, timing
        w.U(1, 0);  // nal hrd
        w.U(1, 0);  // vcl hrd
        w.U(1, 0);  // pic struct
        w.U(1, 1);  // bitstream restriction
        w.U(1, 1);
        for (int i = 0; i < 4; ++i) w.Ue(i == 0 ? 2 : 1);
        w.Ue(static_cast<uint32_t>(shape.reorderFrames));
        w.Ue(3);
    }
    // Type 7 (sequence set) with reference bits 3.
    return w.Unit(0x67);
}

// Picture set 0, pointing at sequence set 0. The second single bit is 0, so slices carry no extra
// bottom-field order delta, which is why Slice writes just one order value.
std::string PictureSet() {
    BitWriter w;
    w.Ue(0);
    w.Ue(0);
    w.U(1, 0);
    w.U(1, 0);
    w.Ue(0);
    return w.Unit(0x68);
}

// The cases fill this by position, so the field order matters. `lsb` is written for type 0 and
// `delta0` for type 1; type 2 uses neither.
struct SSlice {
    bool idr = false;
    bool reference = true;
    uint32_t frameNum = 0;
    uint32_t lsb = 0;    // type 0
    int32_t delta0 = 0;  // type 1
};

std::string Slice(const SSequenceShape& shape, const SSlice& s) {
    BitWriter w;
    w.Ue(0);
    w.Ue(s.idr ? 7 : (s.reference ? 5 : 6));
    w.Ue(0);
    // Four bits, so a frame number of 16 or more would lose its upper part.
    w.U(4, s.frameNum);
    // The IDR picture id is present in IDR slices alone; writing it elsewhere would shift the
    // order fields behind it.
    if (s.idr) w.Ue(0);
    if (shape.orderType == 0) w.U(4, s.lsb);
    if (shape.orderType == 1) w.Se(s.delta0);
    w.Ue(0);
    // Gives 0x65 for an IDR, 0x61 for another reference picture and 0x01 for a non-reference one.
    const uint8_t header = static_cast<uint8_t>((s.reference ? 0x60 : 0) | (s.idr ? 5 : 1));
    return w.Unit(header);
}

std::string WithCode(const std::string& unit) {
    // The explicit length is needed: taken as a C string, the literal would end at its first zero
    // byte and give an empty prefix.
    return std::string("\0\0\0\1", 4) + unit;
}

EH264OrderResult Read(CH264PictureOrder& order, const std::string& data, SH264Picture* picture) {
    return order.ReadAccessUnit(reinterpret_cast<const uint8_t*>(data.data()),
                                static_cast<uint32_t>(data.size()), picture);
}

TEST(H264PictureOrderTest, OrderCountsOfEachTypeFollowTheStandard) {
    // The lsb counts modulo 16, and a jump of 8 or more from the last reference picture means a
    // wrap. From 12 down to 2 is a drop of 10, so the upper part becomes 16 and the order 18; from
    // 2 up to 14 is a rise of 12, so that B falls back to 14.
    const SSequenceShape type0{0, 0, {}, -1};
    // Each reference frame adds 6 and a non-reference picture gets -4 on top. Frame 1 is at 6; the
    // B pictures of frame 2 are at 6 - 4 = 2 and, with delta0 of 2, at 4; the reference picture of
    // frame 2 is at 12.
    const SSequenceShape type1{1, -4, {6}, 1};
    // The expected orders for this type are plain positions counted from the last IDR, and the
    // depth is 0 because nothing is reordered.
    const SSequenceShape type2{2, 0, {}, -1};
    struct Case {
        const char* name;
        SSequenceShape shape;
        std::vector<SSlice> slices;
        std::vector<int64_t> orders;
        int32_t depth;
    } cases[] = {
        // 4-bit lsb: the P at lsb 2 wraps to 18, the B at 14 after it reads back below, at 0 above it.
        {"type 0 with lsb wrap",
         type0,
         {{true, true, 0, 0},
          {false, true, 1, 6},
          {false, false, 2, 2},
          {false, false, 2, 4},
          {false, true, 2, 12},
          {false, false, 3, 8},
          {false, false, 3, 10},
          {false, true, 3, 2},
          {false, false, 4, 14},
          {false, false, 4, 0},
          {true, true, 0, 4}},
         {0, 6, 2, 4, 12, 8, 10, 18, 14, 16, 4},
         16},  // no VUI: level 3.0 holds 8100 / 300 = 27 frames, above the DPB limit of 16
        {"type 1 with one-offset cycle",
         type1,
         {{true, true, 0, 0, 0},
          {false, true, 1, 0, 0},
          {false, false, 2, 0, 0},
          {false, false, 2, 0, 2},
          {false, true, 2, 0, 0}},
         {0, 6, 2, 4, 12},
         1},
        {"type 2 follows decode order and restarts at IDR",
         type2,
         {{true, true, 0}, {false, true, 1}, {false, false, 2}, {true, true, 0}, {false, true, 1}},
         {0, 1, 2, 0, 1},
         0},
    };
    for (const Case& c : cases) {
        CH264PictureOrder order;
        SH264Picture picture;
        // The sets arrive in a call of their own and give no picture, yet must be remembered: the
        // reads below pass slices alone.
        EXPECT_EQ(Read(order, WithCode(Sequence(c.shape)) + WithCode(PictureSet()), &picture), h264oNoSlice)
            << c.name;
        std::vector<int64_t> got;
        for (const SSlice& s : c.slices) {
            EXPECT_EQ(Read(order, WithCode(Slice(c.shape, s)), &picture), h264oPicture) << c.name;
            got.push_back(picture.llOrder);
            EXPECT_EQ(picture.bIDR, s.idr) << c.name;
            EXPECT_EQ(picture.bReference, s.reference) << c.name;
            EXPECT_EQ(picture.iReorderDepth, c.depth) << c.name;
        }
        EXPECT_EQ(got, c.orders) << c.name;
    }
}

TEST(H264PictureOrderTest, SlicesNeedTheirParameterSetsAndAConfigurationRecordGivesThem) {
    const SSequenceShape shape{0, 0, {}, 2};
    const std::string sps = Sequence(shape), pps = PictureSet();
    CH264PictureOrder order;
    SH264Picture picture;
    // The same reader succeeds with this slice further down, so the failure must leave nothing
    // behind that blocks it.
    EXPECT_EQ(Read(order, WithCode(Slice(shape, {true, true, 0, 0})), &picture), h264oUnknownParameters);

    // Version 1, profile 66, flags 0, level 30, then 4-byte unit lengths (low two bits 3) and one
    // sequence set (low five bits 1). Length 6 is passed because the literal contains a zero byte.
    std::string record("\x01\x42\x00\x1e\xff\xe1", 6);
    // Set lengths are 16 bits, high byte first.
    record += static_cast<char>(sps.size() >> 8);
    record += static_cast<char>(sps.size());
    record += sps;
    record += '\x01';
    record += static_cast<char>(pps.size() >> 8);
    record += static_cast<char>(pps.size());
    record += pps;
    const auto* r = reinterpret_cast<const uint8_t*>(record.data());
    EXPECT_TRUE(order.ReadConfigurationRecord(r, static_cast<uint32_t>(record.size())));
    EXPECT_EQ(Read(order, WithCode(Slice(shape, {true, true, 0, 0})), &picture), h264oPicture);
    EXPECT_EQ(picture.iReorderDepth, 2);
    // The depth comes from the VUI here, not from a bound derived from the level.
    EXPECT_TRUE(picture.bDepthStated);

    // Malformed records: every cut of a good one, a wrong version, a length past the end.
    for (size_t cut = 0; cut < record.size(); ++cut) {
        CH264PictureOrder fresh;
        EXPECT_FALSE(fresh.ReadConfigurationRecord(r, static_cast<uint32_t>(cut))) << cut;
    }
    std::string bad = record;
    bad[0] = 2;
    EXPECT_FALSE(order.ReadConfigurationRecord(reinterpret_cast<const uint8_t*>(bad.data()),
                                               static_cast<uint32_t>(bad.size())));
    bad = record;
    // Byte 6 is the high byte of the sequence set's length, which now claims at least 0x7f00
    // bytes, far past the record's end.
    bad[6] = '\x7f';
    EXPECT_FALSE(order.ReadConfigurationRecord(reinterpret_cast<const uint8_t*>(bad.data()),
                                               static_cast<uint32_t>(bad.size())));
    EXPECT_FALSE(order.ReadConfigurationRecord(nullptr, 10));
}

TEST(H264PictureOrderTest, TruncatedAndRandomDataGiveResultCodes) {
    const SSequenceShape shapes[] = {{0, 0, {}, 1}, {1, -4, {6, 2}, -1}};
    for (const SSequenceShape& shape : shapes) {
        const std::string units[] = {Sequence(shape), PictureSet(), Slice(shape, {true, true, 0, 0})};
        for (const std::string& unit : units) {
            // Runs from the bare start code (cut 0) to the whole unit.
            for (size_t cut = 0; cut <= unit.size(); ++cut) {
                CH264PictureOrder order;
                // Whole sets go in first, so a cut slice gets as far as its own fields, and a cut
                // set meets a reader that already holds a good one. The null picture also
                // exercises a call that wants no result.
                Read(order, WithCode(units[0]) + WithCode(units[1]), nullptr);
                SH264Picture picture;
                const EH264OrderResult result = Read(order, WithCode(unit.substr(0, cut)), &picture);
                EXPECT_TRUE(result == h264oPicture || result == h264oNoSlice || result == h264oBadSlice ||
                            result == h264oUnknownParameters);
            }
        }
    }
    // Hostile bytes (seeded, bounded): any unit type with any payload, in one reader that keeps state.
    std::mt19937 random(20261213);
    CH264PictureOrder order;
    int pictures = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string data(random() % 48, '\0');
        for (char& c : data) c = static_cast<char>(random());
        // A third of the rounds get a set header (0x67 for odd i, 0x68 for even) and the next line
        // gives another third a slice header (0x65 when i divides by 4, else 0x61). The rest keep
        // a random header.
        if (!data.empty() && (i % 3) == 0) data[0] = static_cast<char>(0x60 | (i % 2 ? 7 : 8));
        if (!data.empty() && (i % 3) == 1) data[0] = static_cast<char>(0x60 | (i % 4 ? 1 : 5));
        SH264Picture picture;
        if (Read(order, WithCode(data), &picture) == h264oPicture) {
            ++pictures;
            EXPECT_GE(picture.iReorderDepth, 0);
            EXPECT_LE(picture.iReorderDepth, kMaxH264ReorderDepth);
        }
    }
    EXPECT_GT(pictures, 0);  // some random slices did find their random parameter sets
}

// Output order by picture order count within each IDR period, as decode indexes.
std::vector<int> OutputOrder(const std::vector<SH264Picture>& pictures) {
    std::vector<int> order, group;
    auto flush = [&] {
        // Stable, so pictures with equal orders stay in decode order.
        std::stable_sort(group.begin(), group.end(),
                         [&](int a, int b) { return pictures[a].llOrder < pictures[b].llOrder; });
        order.insert(order.end(), group.begin(), group.end());
        group.clear();
    };
    for (size_t i = 0; i < pictures.size(); ++i) {
        // Order counts restart at an IDR, so pictures on either side of one cannot be compared;
        // the group before it is output first.
        if (pictures[i].bIDR) flush();
        group.push_back(static_cast<int>(i));
    }
    // No IDR follows the last group, so it is flushed here.
    flush();
    return order;
}

TEST(H264PictureOrderTest, FfmpegStreamsWithBFramesComeOutInFfprobesOrder) {
    ScratchDirectory dir;
    struct Case {
        const char* name;
        const char* x264;
        // The depth x264 should state: plain B-frames wait for one later picture decoded ahead of
        // them, while in a pyramid the middle B is decoded early too, making two.
        int reorder;
    } cases[] = {
        {"two B-frames",
         "-bf 2 -x264-params b-pyramid=none:b-adapt=0:aud=1:keyint=12:min-keyint=12:scenecut=0", 1},
        {"three B-frames, pyramid",
         "-bf 3 -x264-params b-pyramid=normal:b-adapt=0:keyint=16:min-keyint=16:scenecut=0", 2},
    };
    for (const Case& c : cases) {
        const std::string path = dir.File("b.h264");
        const SShellResult made = RunShellWithInput(
            std::string("ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i testsrc=size=160x120:rate=25 "
                        "-frames:v 40 -c:v libx264 -preset veryfast ") +
                c.x264 + " -pix_fmt yuv420p -f h264 " + path,
            "", 60);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const std::string stream = ReadBytesFromFile(path);

        // Access units: a new one at each first slice (first_mb_in_slice 0 reads as a leading 1 bit).
        CH264PictureOrder order;
        std::vector<SH264Picture> pictures;
        uint32_t position = 0;
        const uint8_t* unit = nullptr;
        uint32_t length = 0;
        const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
        while (NextH264Unit(p, static_cast<uint32_t>(stream.size()), &position, &unit, &length)) {
            const uint32_t type = H264UnitType(unit);
            const bool firstSlice = (type == 1 || type == 5) && length > 1 && (unit[1] & 0x80);
            // Skipped before ReadUnit, so the reader sees one slice per picture.
            if ((type == 1 || type == 5) && !firstSlice) continue;  // further slices of the picture
            SH264Picture picture;
            // Units other than slices go in as well, since the parameter sets among them are
            // needed by the slices; their result is not checked.
            const EH264OrderResult result = order.ReadUnit(unit, length, &picture);
            if (!firstSlice) continue;
            ASSERT_EQ(result, h264oPicture) << c.name;
            EXPECT_EQ(picture.iReorderDepth, c.reorder) << c.name;
            pictures.push_back(picture);
        }
        ASSERT_EQ(pictures.size(), 40u) << c.name;

        // Frames are listed in output order, each with its decode index, which is the form
        // OutputOrder returns.
        const SShellResult probe = RunShellWithInput(
            "ffprobe -v error -show_entries frame=coded_picture_number -of csv=p=0 " + path, "", 60);
        ASSERT_EQ(probe.exitCode, 0) << probe.output;
        std::vector<int> expected;
        std::istringstream lines(probe.output);
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty()) expected.push_back(std::stoi(line));
        EXPECT_EQ(OutputOrder(pictures), expected) << c.name;
        // Without reordering the second frame shown would also be the second decoded, and the
        // comparison above would prove nothing about B-frames.
        EXPECT_NE(expected[1], 1) << c.name << ": the stream has no B-frames";
    }
}

}  // namespace
