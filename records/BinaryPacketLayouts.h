#pragma once
#include <cstdint>

#include "records/BinaryPacketTypes.h"

// The per-type wire layouts of the binary packets, as one table that the length function, the writer
// and the parser all walk, so that what is written parses back into the same members. Internal to the
// packet code and its tests.

enum class EPacketFieldKind : uint8_t {
    MonitorList,      // u32 count n, then n u32 monitor ids (m_vItems)
    U8,               // u8 member, one byte
    U8Of32,           // u32 member sent as its low byte, read unsigned
    S8Of32,           // u32 member sent as its low byte, read as a signed byte
    U16Of32,          // u32 member sent as its low 16 bits
    U32,              // u32 member
    U32Of64,          // u64 member sent as its low 32 bits (upper half 0 on receipt)
    U64,              // u64 member
    Coordinates,      // i32 latitude, longitude, altitude (Latitude, Longitude, Altitude), scaled
    BatteryA,         // u32 = BatteryA x 100, truncated
    BatteryB,         // u32 = BatteryB x 10000, truncated
    PayloadLength8,   // the payload length as u8
    PayloadLength16,  // the payload length as u16
    PayloadLength32,  // the payload length as u32
    MultiAckList,     // u16 Count, then Count u32 values at MultiAckNumbers
    BlockOffsetList,  // u16 Count, then Count u64 values at BlockOffsets
};

struct SPacketField {
    EPacketFieldKind kind;
    uint16_t member;  // byte offset of the member in SBinaryPacketValues (0 when the kind fixes it)
};

struct SPacketFieldWriter;
struct SPacketFieldReader;

struct SPacketLayout {
    // Write or read every field of the layout in order (header excluded); false when a field does not
    // fit in the buffer. Generated from `fields`.
    bool (*writeFields)(SPacketFieldWriter&);
    bool (*readFields)(SPacketFieldReader&);
    const SPacketField* fields;
    uint8_t fieldCount;
    uint8_t baseLength;     // fixed length with empty lists (header included)
    uint8_t payloadWidth;   // bytes of the payload-length field: 0 (no payload), 1, 2 or 4
    bool hasMonitorList;    // adds 4 per monitor id
    uint8_t countWidth;     // bytes per Count value: 4 (multi-ack numbers), 8 (block offsets) or 0
};

// The layouts by type number, 0 to kBinaryPacketLastType (null where a number has none).
extern const SPacketLayout* const* const kBinaryPacketLayouts;
// The layout of the live media types (33 fixed bytes: 5 device id, 9 channel, 13 index, 17 flags,
// 21 payload length u32, 25 timestamp u64), which the writer and the parser also serve directly.
extern const SPacketLayout* const kLiveMediaLayout;

// The layout of `type`, or null for numbers without one (0, 3, 12, 30, 56 and above, and a negative
// type from a received byte of 128-255). Thread-safe (constant table). Inline: every packet built or
// parsed looks its layout up.
inline const SPacketLayout* GetBinaryPacketLayout(uint32_t type) {
    return type <= kBinaryPacketLastType ? kBinaryPacketLayouts[type] : nullptr;
}
