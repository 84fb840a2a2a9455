#pragma once
#include <cstddef>
#include <cstdint>

// The frame format of the wire between the configurator and the sensor coordinator (both directions):
//
//   offset size field
//   0      1    command   command code (EWireCommand)
//   1      1    index     parameter id or sub-command; its meaning depends on the command
//   2      1    size      number of data bytes that follow, 0..255
//   3      1    crc       CRC-7 of the data bytes (0..127); 0 when there are no data
//   4      2    address   16-bit sensor address, little-endian; 0 is the coordinator on the USB link
//   6      size data
//
// There is no start marker and the CRC covers the data only, so a reader that loses its place can only
// notice it by a CRC mismatch. All functions here are pure and thread-safe.

constexpr int32_t kWireHeaderSize = 6;
constexpr int32_t kWireMaxDataSize = 255;  // the size byte bounds every frame's data
constexpr int32_t kWireMaxFrameSize = kWireHeaderSize + kWireMaxDataSize;

// Command codes of the wire frame.
enum EWireCommand : uint8_t {
    wcQuery = 1,   // to sensor: the sensor answers with wcReport
    wcSet = 2,     // to sensor: new value of the parameter `index`
    wcReport = 3,  // from sensor: value of the parameter `index`
    wcRestoreDefaults = 4,
    wcReset = 5,
    wcDisconnect = 6,
    wcPing = 7,        // both directions; a received ping is answered with wcPingAnswer
    wcPingAnswer = 8,  // same index, address and data as the ping
};

// Wire indexes with a meaning of their own (the other indexes are parameter ids).
constexpr uint8_t kWireIndexInitialQuery = 3;  // with wcQuery to address 0: the start-up query
constexpr uint8_t kWireIndexUart = 13;         // UART bytes
constexpr uint8_t kWireIndexBundle = 20;       // a bundle of {length, id, value} records
constexpr uint8_t kWireIndexSignal = 41;       // with wcQuery: measure the signal strength

// One frame header as read from or written to the wire.
struct SWireFrameHeader {
    uint8_t Command = 0;
    uint8_t Index = 0;
    uint8_t Size = 0;
    uint8_t Crc = 0;
    uint16_t Address = 0;
};

// The CRC-7 of the SD memory card (polynomial x^7 + x^3 + 1, no final XOR, no end bit), continued from
// `start` over `length` bytes of `data`. Returns the 7-bit value; `start` itself when `length` is 0.
uint8_t CalculateCRC7(uint8_t start, const uint8_t* data, size_t length);

// Writes the 6 header bytes into `out`.
void EncodeWireFrameHeader(const SWireFrameHeader& header, uint8_t* out);
// Reads a header from 6 bytes. Never fails: every byte pattern is some header.
SWireFrameHeader DecodeWireFrameHeader(const uint8_t* bytes);

// Builds a whole frame into `out` (room for kWireHeaderSize + `length` bytes), computing size and CRC.
// Returns the frame's length, or 0 when `length` exceeds kWireMaxDataSize or data is missing.
int32_t BuildWireFrame(uint8_t command, uint8_t index, uint16_t address, const uint8_t* data, int32_t length,
                       uint8_t* out, int32_t outSize);

// Outcome of ParseWireFrame.
enum EWireFrameParse : int32_t {
    wfpGood = 0,         // a whole frame with a matching CRC
    wfpShortHeader = 1,  // fewer than 6 bytes
    wfpShortData = 2,    // the size byte claims more data than the bytes hold
    wfpBadCrc = 3,       // the data's CRC-7 differs from the header's crc byte
};

// Reads one frame from the front of `bytes` (`length` bytes, untrusted). On wfpGood and wfpBadCrc the
// header, the data (pointing into `bytes`, `header.Size` bytes) and the frame's total length
// (`*consumed`) are set; on the other results only what could be read is set and `*consumed` is 0.
// Never reads past `length`.
EWireFrameParse ParseWireFrame(const uint8_t* bytes, size_t length, SWireFrameHeader* header,
                               const uint8_t** data, size_t* consumed);
