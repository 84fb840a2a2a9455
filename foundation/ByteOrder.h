#pragma once
#include <cstdint>

// Fixed byte-order access to wire formats on unaligned byte pointers. Byte-wise, so any alignment and
// any host order work. Thread-safe (pure functions).

inline uint16_t ReadUInt16LE(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint16_t ReadUInt16BE(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t ReadUInt32LE(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint32_t ReadUInt32BE(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t ReadUInt64LE(const uint8_t* p) {
    return static_cast<uint64_t>(ReadUInt32LE(p)) | (static_cast<uint64_t>(ReadUInt32LE(p + 4)) << 32);
}
inline uint64_t ReadUInt64BE(const uint8_t* p) {
    return (static_cast<uint64_t>(ReadUInt32BE(p)) << 32) | static_cast<uint64_t>(ReadUInt32BE(p + 4));
}

inline void WriteUInt16LE(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void WriteUInt16BE(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void WriteUInt32LE(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void WriteUInt32BE(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void WriteUInt64LE(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void WriteUInt64BE(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// 24-bit big-endian with the sign kept: the first byte holds bits 16-22 of the value in its bits 0-6 and
// the sign bit (bit 31) in its bit 7; then bits 8-15, then bits 0-7. -1 gives FF FF FF.
inline void WriteInt24BE(uint8_t* p, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    p[0] = static_cast<uint8_t>(((v >> 16) & 0x7Fu) | ((v >> 24) & 0x80u));
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}
