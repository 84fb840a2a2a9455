#pragma once
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "foundation/Compression.h"

// Building the frames of the binary conversation format in tests: a 4-byte marker, the body's length
// as 32-bit little-endian, the body.
namespace binary_frames {

inline const std::string kMarker("\x01\x2A\x53\xE8", 4);

inline std::string LittleEndian32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

inline std::string Frame(const std::string& body) {
    return kMarker + LittleEndian32(static_cast<uint32_t>(body.size())) + body;
}

// `text` deflated as a compressed frame body carries it.
inline std::string Deflate(const std::string& text) {
    std::string out(text.size() + 1000, '\0');
    uint32_t length = static_cast<uint32_t>(out.size());
    EXPECT_EQ(0, CompressBuffer(out.data(), &length, text.data(), static_cast<uint32_t>(text.size())));
    out.resize(length);
    return out;
}

}  // namespace binary_frames
