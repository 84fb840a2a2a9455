// fuzz-links: qvx_foundation
// Query strings, form bodies and Cookie headers from peers. Besides crashes and sanitizer reports,
// checks that a parsed map written with ToText reads back to the same map, and that every name read
// is non-empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/RequestPath.h"
#include "foundation/URLParametersMap.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);

    CURLParametersMap parameters;
    parameters.FromBuffer(text, size);
    for (const auto& [name, value] : parameters.GetMap()) Check(!name.empty());
    std::string encoded;
    parameters.ToText(encoded);
    CURLParametersMap back;
    back.FromBuffer(encoded.data(), encoded.size());
    Check(back.GetMap() == parameters.GetMap());
    for (const auto& [name, value] : parameters.GetMap()) parameters.GetInt(name.c_str(), -1);

    CURLParametersMap query;
    std::string path;
    SplitUrlQuery(std::string_view(text, size), path, query);
    Check(path.size() <= size);

    CBasicStringMap cookies;
    cookies.FromCookieHeader(text, size);
    for (const auto& [name, value] : cookies.GetMap()) Check(!name.empty() && name.size() + value.size() < size);
    return 0;
}
