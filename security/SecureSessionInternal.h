#pragma once
#include <cstdint>
#include <string>

#include "foundation/XMLLogMessage.h"

// Helpers shared by the sources of CStdSecureSession only.

namespace secure_session {

// Lower-case hex of `length` bytes.
std::string HexText(const uint8_t* data, int32_t length);

inline void WriteUInt16BE(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}
inline void WriteUInt24BE(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 16);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value);
}
inline uint32_t ReadUInt16BE(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}
inline uint32_t ReadUInt24BE(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
inline void WriteUInt64BE(uint8_t* p, uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8) p[i] = static_cast<uint8_t>(value);
}

// Builds and sends a record of `level` with `text` and up to three integer parameters, when the logger
// wants that level.
void LogText(IXMLLogger* logger, int32_t level, const char16_t* text);
void LogWith(IXMLLogger* logger, int32_t level, const char16_t* text, const char16_t* name1, int64_t value1,
             const char16_t* name2 = nullptr, int64_t value2 = 0, const char16_t* name3 = nullptr,
             int64_t value3 = 0);

}  // namespace secure_session
