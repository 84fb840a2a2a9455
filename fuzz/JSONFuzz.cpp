// fuzz-links: qvx_foundation
// The JSON parser on untrusted text, UTF-8 and 16-bit. Besides crashes and sanitizer reports, checks
// that what was parsed writes to text that parses again, and that writing is stable from then on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/JSONObject.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

void CheckStableWriting(const CJSONObjectPtr& value) {
    std::string first;
    value.ToUTF8(first);
    CJSONObjectPtr again;
    Check(again.ParseUTF8(first));
    // Non-finite doubles are written as null, and a null member is dropped when read back, so the
    // text is stable from the second writing on.
    std::string second;
    again.ToUTF8(second);
    CJSONObjectPtr third;
    Check(third.ParseUTF8(second));
    std::string thirdText;
    third.ToUTF8(thirdText);
    Check(second == thirdText);

    std::u16string wide;
    value.ToText(wide);
    CJSONObjectPtr fromWide;
    Check(fromWide.Parse(wide));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CJSONObjectPtr value;
    if (value.ParseUTF8(std::string_view(reinterpret_cast<const char*>(data), size))) CheckStableWriting(value);

    std::u16string wide(size / 2, u'\0');
    if (!wide.empty()) std::memcpy(wide.data(), data, wide.size() * 2);
    CJSONObjectPtr wideValue;
    if (wideValue.Parse(wide)) {
        std::u16string text;
        wideValue.ToText(text);
        CJSONObjectPtr again;
        Check(again.Parse(text));
    }
    return 0;
}
