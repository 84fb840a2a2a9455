/*
 * Packs and unpacks a 6-byte header followed by up to 255 data bytes, working in the caller's
 * buffers with no state but a constant table. BuildWireFrame checks its arguments, takes the CRC
 * of the data, encodes the header and copies the data behind it. ParseWireFrame goes the other way
 * and hands back a pointer into its input, so those bytes must outlive the use of the data.
 */
#include "sensors/WireFrame.h"

#include <array>

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"

namespace {

constexpr uint8_t kCrc7Polynomial = 0x09;  // x^7 + x^3 + 1 without the x^7 term

// T[i]: the CRC-7 register after feeding the single byte i into a zero register, most significant
// bit first. Feeding byte b into register r is then T[(r << 1) ^ b].
constexpr std::array<uint8_t, 256> MakeCrc7Table() {
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        uint8_t reg = 0;
        // For i = 1 seven zero bits leave reg at 0 and the last bit makes it 0x09; i = 2 is
        // shifted once more, giving 0x12.
        for (int bit = 7; bit >= 0; --bit) {
            const uint8_t in = static_cast<uint8_t>((i >> bit) & 1);
            const uint8_t feedback = static_cast<uint8_t>(((reg >> 6) & 1) ^ in);
            reg = static_cast<uint8_t>((reg << 1) & 0x7F);
            if (feedback != 0) reg ^= kCrc7Polynomial;
        }
        table[static_cast<size_t>(i)] = reg;
    }
    return table;
}

constexpr std::array<uint8_t, 256> kCrc7Table = MakeCrc7Table();

}  // namespace

uint8_t CalculateCRC7(uint8_t start, const uint8_t* data, size_t length) {
    uint8_t crc = start;
    // For {0x01, 0x02} from start 0: T[0x01] = 0x09, then (0x09 << 1) ^ 0x02 = 0x10 and T[0x10] =
    // 0x19.
    for (size_t i = 0; i < length; ++i) crc = kCrc7Table[static_cast<uint8_t>((crc << 1) ^ data[i])];
    return crc;
}

void EncodeWireFrameHeader(const SWireFrameHeader& header, uint8_t* out) {
    out[0] = header.Command;
    out[1] = header.Index;
    out[2] = header.Size;
    out[3] = header.Crc;
    WriteUInt16LE(out + 4, header.Address);
}

SWireFrameHeader DecodeWireFrameHeader(const uint8_t* bytes) {
    SWireFrameHeader header;
    header.Command = bytes[0];
    header.Index = bytes[1];
    header.Size = bytes[2];
    header.Crc = bytes[3];
    header.Address = ReadUInt16LE(bytes + 4);
    return header;
}

int32_t BuildWireFrame(uint8_t command, uint8_t index, uint16_t address, const uint8_t* data, int32_t length,
                       uint8_t* out, int32_t outSize) {
    TRACE_FRAME("WF::Build");
    if (length < 0 || length > kWireMaxDataSize || (length > 0 && data == nullptr)) return 0;
    // Tested before the first write, so a refused call leaves `out` untouched.
    if (out == nullptr || outSize < kWireHeaderSize + length) return 0;
    SWireFrameHeader header;
    header.Command = command;
    header.Index = index;
    header.Size = static_cast<uint8_t>(length);
    header.Crc = CalculateCRC7(0, data, static_cast<size_t>(length));
    header.Address = address;
    EncodeWireFrameHeader(header, out);
    for (int32_t i = 0; i < length; ++i) out[kWireHeaderSize + i] = data[i];
    return kWireHeaderSize + length;
}

EWireFrameParse ParseWireFrame(const uint8_t* bytes, size_t length, SWireFrameHeader* header,
                               const uint8_t** data, size_t* consumed) {
    TRACE_FRAME("WF::Parse");
    *consumed = 0;
    *data = nullptr;
    if (bytes == nullptr || length < static_cast<size_t>(kWireHeaderSize)) return wfpShortHeader;
    *header = DecodeWireFrameHeader(bytes);
    const size_t total = static_cast<size_t>(kWireHeaderSize) + header->Size;
    // With Size 4 and 8 bytes at hand, total is 10: the header is filled in, but *consumed stays
    // 0.
    if (length < total) return wfpShortData;
    *data = bytes + kWireHeaderSize;
    *consumed = total;
    // *data and *consumed are already set, so a caller can step over a frame with a bad CRC.
    if (CalculateCRC7(0, *data, header->Size) != header->Crc) return wfpBadCrc;
    return wfpGood;
}
