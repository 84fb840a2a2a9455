// fuzz-links: qvx_records
// Feeds arbitrary bytes to the binary packet parser. A packet that parses must lie inside the input,
// survive being made owned, and write back the bytes it was parsed from (a plain location gains flag
// 0x8; scaled coordinates and battery values may move by one unit toward zero).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/ByteOrder.h"
#include "records/BinaryPacketFields.h"
#include "records/FileBlockCRC.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// Offsets of the scaled 32-bit fields of a type (coordinates and battery values), for n monitors.
std::vector<uint32_t> ScaledOffsets(uint32_t type, uint32_t monitors) {
    switch (type) {
        case bptLocation: return {13, 17, 21};
        case bptLocationTimed: return {25, 29, 33};
        case bptLocationExtended: return {29, 33, 37};
        case bptPlaybackLocation: return {25 + 4 * monitors, 29 + 4 * monitors, 33 + 4 * monitors};
        case bptBattery: return {13, 17};
        default: return {};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const std::vector<uint8_t> input(data, data + size);
    SBinaryPacketFields packet;
    const int32_t result = packet.Parse(input.empty() ? nullptr : input.data(), static_cast<uint32_t>(input.size()));
    Check(result >= 0 && result <= 8);
    Check(packet.m_bValid == (result == bpprValid));
    if (result != bpprValid) return 0;

    // Everything the packet points at lies inside the input.
    const uint8_t* begin = input.data();
    const uint8_t* end = begin + input.size();
    Check(packet.m_pPayloadPtr >= begin && packet.m_pPayloadPtr + packet.m_iPayloadLength <= end);
    Check(packet.m_vItems.size() <= kBinaryPacketMaxMonitors);
    uint64_t sum = 0;
    if (packet.m_bptPacketType == bptStreamMultiAck)
        for (uint32_t i = 0; i < packet.Count; ++i) sum += packet.GetMultiAckNumber(i);
    if (packet.m_bptPacketType == bptFileBlocksRequest)
        for (uint32_t i = 0; i < packet.Count; ++i) sum += packet.GetBlockOffset(i);
    SMediaPacketInfo media;
    SPlaybackPacketInfo playback;
    SDeviceLocation location;
    SPlaybackLocationInfo playedLocation;
    SBatteryInfo battery;
    SResendRequestInfo resend;
    SType36Info t36;
    SType51Info t51;
    sum += packet.GetMediaPacketInfo(media) + packet.GetPlaybackPacketInfo(playback) + packet.GetLocationInfo(location) +
           packet.GetPlaybackLocationInfo(playedLocation) + packet.GetBatteryInfo(battery) +
           packet.GetResendRequestInfo(resend) + packet.GetType36Info(t36) + packet.GetType51Info(t51) +
           HasValidFileBlockCRC(packet);
    (void)sum;

    // Rebuilt from its members, the packet gives the input back.
    SBinaryPacketFields copy;
    Check(copy.Parse(input.data(), static_cast<uint32_t>(input.size())) == bpprValid);
    Check(copy.MakeBufferOwned());
    Check(copy.CreatePacketFromInfo());
    Check(copy.m_iPacketLength == input.size());
    std::vector<uint8_t> expected(input);
    if (packet.m_bptPacketType == bptLocation) expected[5] |= 0x8;
    std::vector<uint8_t> rebuilt(copy.m_pBuffer, copy.m_pBuffer + copy.m_iPacketLength);
    for (uint32_t offset : ScaledOffsets(packet.m_bptPacketType, static_cast<uint32_t>(packet.m_vItems.size()))) {
        const bool isSigned = packet.m_bptPacketType != bptBattery;
        const int64_t a = isSigned ? static_cast<int32_t>(ReadUInt32LE(&expected[offset])) : ReadUInt32LE(&expected[offset]);
        const int64_t b = isSigned ? static_cast<int32_t>(ReadUInt32LE(&rebuilt[offset])) : ReadUInt32LE(&rebuilt[offset]);
        Check(a - b <= 1 && b - a <= 1);
        std::memcpy(&rebuilt[offset], &expected[offset], 4);
    }
    Check(rebuilt == expected);
    return 0;
}
