/*
 * Parses query strings, form bodies and Cookie headers into one sorted map and writes the map back
 * as URL-encoded text. Both parsers cut the input at its separator and each segment at its first
 * '=', then hand the pair to Insert. The URL parser decodes after the split, while the cookie
 * parser stores the raw bytes. Parsing adds to what the map already holds, so a map being reused
 * needs Clear first if its old entries must not win over new ones.
 */
#include "foundation/URLParametersMap.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/Encodings.h"
#include "foundation/TraceFrame.h"

bool CBasicStringMap::GetString(const char* name, std::string& value) const {
    if (!name) return false;
    const auto it = m_mapValues.find(std::string_view(name));
    if (it == m_mapValues.end()) return false;
    value = it->second;
    return true;
}

int32_t CBasicStringMap::GetInt(const char* name, int32_t defaultValue) const {
    if (!name) return defaultValue;
    const auto it = m_mapValues.find(std::string_view(name));
    if (it == m_mapValues.end()) return defaultValue;
    const char* text = it->second.c_str();
    int base = 10;
    if (*text == '#') {
        ++text;
        base = 16;
    }
    // Where long has 64 bits the two tests below do the clamping; where it has 32 bits strtol has
    // already saturated. Either way "3000000000" gives 2147483647, and "#1F" gives 31.
    const long value = std::strtol(text, nullptr, base);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

bool CBasicStringMap::Insert(std::string name, std::string value) {
    // try_emplace leaves an existing entry untouched, which is what gives the first value
    // precedence in both parsers.
    return m_mapValues.try_emplace(std::move(name), std::move(value)).second;
}

void CBasicStringMap::FromCookieHeader(const char* text, size_t length) {
    if (!text) return;
    size_t position = 0;
    while (position < length) {
        while (position < length && text[position] == ' ') ++position;
        if (position >= length) break;
        const char* segment = text + position;
        const size_t remaining = length - position;
        // The search is bounded by the remaining length, so the text needs no terminating NUL.
        const void* semicolon = std::memchr(segment, ';', remaining);
        const size_t segmentLength =
            semicolon ? static_cast<size_t>(static_cast<const char*>(semicolon) - segment) : remaining;
        const void* equals = std::memchr(segment, '=', segmentLength);
        if (equals && equals != segment) {
            const size_t nameLength = static_cast<size_t>(static_cast<const char*>(equals) - segment);
            Insert(std::string(segment, nameLength),
                   std::string(segment + nameLength + 1, segmentLength - nameLength - 1));
        }
        if (!semicolon) break;
        // Steps over the segment and its ';'. In "a=1; b=2" the first segment has length 3, so
        // position becomes 4, and the blank skip then moves it to 5.
        position += segmentLength + 1;
    }
}

void CURLParametersMap::FromBuffer(const char* text, size_t length) {
    TRACE_FRAME("URLPM::FB");
    if (!text) return;
    size_t position = 0;
    while (position < length) {
        const char* segment = text + position;
        const size_t remaining = length - position;
        const void* ampersand = std::memchr(segment, '&', remaining);
        const size_t segmentLength =
            ampersand ? static_cast<size_t>(static_cast<const char*>(ampersand) - segment) : remaining;
        const void* equals = std::memchr(segment, '=', segmentLength);
        if (equals && equals != segment) {
            const size_t nameLength = static_cast<size_t>(static_cast<const char*>(equals) - segment);
            std::string name(segment, nameLength);
            std::string value(segment + nameLength + 1, segmentLength - nameLength - 1);
            // Decoding has to follow the split: "a=1%262" is one pair with the value "1&2", and
            // decoding first would have made that '&' a separator.
            UrlDecodeInPlace(name);
            UrlDecodeInPlace(value);
            Insert(std::move(name), std::move(value));
        }
        if (!ampersand) break;
        position += segmentLength + 1;
    }
}

void CURLParametersMap::ToText(std::string& out) const {
    bool first = true;
    for (const auto& [name, value] : m_mapValues) {
        // The encoder works in place, so it gets copies and the map keeps its decoded text.
        std::string encodedName = name;
        std::string encodedValue = value;
        UrlEncodeInPlace(encodedName);
        UrlEncodeInPlace(encodedValue);
        // The '&' goes before each pair but the first, so none trails, and none is put between
        // text already in `out` and the first pair.
        if (!first) out.push_back('&');
        first = false;
        out += encodedName;
        out.push_back('=');
        out += encodedValue;
    }
}
