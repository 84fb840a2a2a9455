// fuzz-links: qvx_media
// The AMF0 decoder on untrusted message bodies. Besides crashes, sanitizer reports and stack overflows
// (nesting is bounded), checks that what decodes also encodes, and that the encoding decodes to the same
// encoding again (a fixed point after one round).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/AMFValue.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

std::vector<uint8_t> Encode(const SAMFValueList& values, size_t room) {
    std::vector<uint8_t> out(room);
    const int32_t end = values.Encode(out.data(), 0, static_cast<int32_t>(out.size()));
    Check(end >= 0);
    out.resize(static_cast<size_t>(end));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const int32_t length = static_cast<int32_t>(size);

    SAMFValueList values;
    const bool whole = DecodeAMFValues(data, length, values);

    SAMFValue single;
    const int32_t end = single.Decode(data, 0, length);
    Check(end == -1 || (end >= 1 && end <= length));

    SAMFObject object;
    const int32_t objectEnd = object.Decode(data, 0, length);
    Check(objectEnd == -1 || (objectEnd >= 0 && objectEnd <= length));

    if (whole) {
        // Re-encoding can only grow by ECMA array counts and end markers the input left out; strings
        // and names keep their length, so four times the input plus 3 bytes per nesting level is enough.
        const std::vector<uint8_t> first = Encode(values, size * 4 + 128);
        SAMFValueList again;
        Check(DecodeAMFValues(first.data(), static_cast<int32_t>(first.size()), again));
        Check(again.Size() == values.Size());
        Check(Encode(again, first.size() + 16) == first);
    }
    return 0;
}
