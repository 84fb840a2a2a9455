// fuzz-links: qvx_media
// H.264 frames as a device may send them, given live composition offsets. Input: frames one after
// another, each a 2-byte big-endian length, one byte of decode-time step (in milliseconds; 255 steps
// back by 40 ms, as a source stamping presentation times does), a flags byte (bit 0: only the first
// half comes as the frame's first fragment, the whole frame following as its assembly; bit 1: a
// decoder configuration record, not a frame) and the bytes. Besides crashes and sanitizer reports,
// checks that every offset stays within [0, kMaxOffsetUs].
#include <cstddef>
#include <cstdint>

#include "media/LiveCompositionTimes.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    CLiveCompositionTimes times;
    int64_t time = 0;
    size_t at = 0;
    // Bounded: each round takes at least four bytes.
    while (at + 4 <= size) {
        const size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
        const uint8_t step = data[at + 2], flags = data[at + 3];
        at += 4;
        const size_t take = length < size - at ? length : size - at;
        const uint8_t* frame = data + at;
        at += take;
        time += step == 255 ? -40'000 : static_cast<int64_t>(step) * 1000;
        int64_t offset = 0;
        if (flags & 2) {
            times.ReadConfigurationRecord(frame, static_cast<uint32_t>(take));
            continue;
        }
        if (flags & 1) {
            times.BeginFrame(frame, static_cast<uint32_t>(take / 2), time, false);
            offset = times.CompleteFrame(frame, static_cast<uint32_t>(take));
        } else {
            offset = times.BeginFrame(frame, static_cast<uint32_t>(take), time, true);
        }
        Check(offset >= 0 && offset <= CLiveCompositionTimes::kMaxOffsetUs);
        Check(times.GetOffset() == offset);
    }
    return 0;
}
