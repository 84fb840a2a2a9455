#pragma once
#include <cstdint>

// ADTS framing of AAC audio as devices send it: each frame starts with a 7-byte header (9 bytes when
// it carries a CRC) whose first 12 bits are all set; bits 30-42 give the frame length, header
// included:
//   byte 0 0xFF | byte 1 0xF? (bit 0 set: no CRC) | ... | length = (byte 3 & 3) << 11 | byte 4 << 3 |
//   byte 5 >> 5
// The length comes from the device: it is checked against the bytes at hand before it is used.

constexpr uint32_t kAdtsHeaderSize = 7;
constexpr uint32_t kAdtsHeaderSizeWithCrc = 9;

struct SAdtsFrame {
    uint32_t m_dwLength = 0;        // the whole frame, header included
    uint32_t m_dwHeaderLength = 0;  // 7, or 9 with a CRC
};

// True when `data` of `size` bytes begins with the ADTS sync word (0xFF, then a byte whose high nibble
// is 0xF). Pure.
inline bool HasAdtsSync(const uint8_t* data, uint32_t size) {
    return size >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
}

// Reads the frame at the start of `data` of `size` bytes. False when there is no sync word, fewer
// bytes than a header, or a frame length that is shorter than its header or longer than `size`.
// Pure.
inline bool ReadAdtsFrame(const uint8_t* data, uint32_t size, SAdtsFrame& frame) {
    if (size < kAdtsHeaderSize || !HasAdtsSync(data, size)) return false;
    const uint32_t header = (data[1] & 0x01) ? kAdtsHeaderSize : kAdtsHeaderSizeWithCrc;
    const uint32_t length = (static_cast<uint32_t>(data[3] & 0x03) << 11) |
                            (static_cast<uint32_t>(data[4]) << 3) | (static_cast<uint32_t>(data[5]) >> 5);
    if (length < header || length > size) return false;
    frame.m_dwLength = length;
    frame.m_dwHeaderLength = header;
    return true;
}
