// fuzz-links: qvx_media
// H.264 data as a device may send it, read for its picture order and given presentation times.
// Input: byte 0, bit 0: the next byte is the length of an AVC decoder configuration record that
// follows; bit 1: each NAL unit is its own access unit (else the units between slices are gathered
// into one); then Annex B data. Besides crashes and sanitizer reports, checks that every picture comes
// out with a presentation time at or after its decode time, that no more pictures wait than the
// bound, and that all of them come out once the stream ends.
#include <cstddef>
#include <cstdint>

#include "media/H264PictureOrder.h"
#include "media/H264PresentationTimes.h"
#include "media/H264Units.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0];
    size_t at = 1;
    CH264PictureOrder order;
    if ((mode & 1) && at < size) {
        const size_t length = data[at++];
        const size_t take = length < size - at ? length : size - at;
        order.ReadConfigurationRecord(data + at, static_cast<uint32_t>(take));
        at += take;
    }
    CH264PresentationTimes times;
    uint64_t added = 0, taken = 0;
    int64_t time = 0;
    auto take = [&] {
        int64_t decode = 0, present = 0;
        while (times.TakeNext(&decode, &present)) {
            Check(present >= decode);
            ++taken;
        }
    };
    auto picture = [&](const uint8_t* p, uint32_t length, bool wholeUnit) {
        SH264Picture info;
        const EH264OrderResult result =
            wholeUnit ? order.ReadUnit(p, length, &info) : order.ReadAccessUnit(p, length, &info);
        if (result == h264oNoSlice) return;
        Check(result == h264oPicture || result == h264oBadSlice || result == h264oUnknownParameters);
        if (result == h264oPicture)
            Check(info.iReorderDepth >= 0 && info.iReorderDepth <= kMaxH264ReorderDepth);
        times.Add(time, result == h264oPicture ? &info : nullptr);
        time += 40'000;
        ++added;
        take();
        Check(times.GetWaiting() <= CH264PresentationTimes::kMaxHeldPictures + 1);
    };

    const uint8_t* stream = data + at;
    const auto length = static_cast<uint32_t>(size - at);
    uint32_t position = 0;
    const uint8_t* unit = nullptr;
    uint32_t unitLength = 0;
    if (mode & 2) {
        while (NextH264Unit(stream, length, &position, &unit, &unitLength)) picture(unit, unitLength, true);
    } else {
        // Access units end after each slice unit: the data from the last end up to there is one unit.
        uint32_t start = 0;
        while (NextH264Unit(stream, length, &position, &unit, &unitLength)) {
            const uint32_t type = H264UnitType(unit);
            if (type == kH264UnitSlice || type == kH264UnitIDRSlice) {
                picture(stream + start, position - start, false);
                start = position;
            }
        }
    }
    times.Finish(40'000);
    take();
    Check(taken == added);
    Check(times.GetWaiting() == 0);
    return 0;
}
