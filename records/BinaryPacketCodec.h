#pragma once
// The per-field encoders and decoders of the binary packet layouts. Internal to the packet code: the
// layout table instantiates them once per layout (BinaryPacketLayouts.cpp), so each type's fields
// are written and read by straight-line code generated from the one table.
#include <bit>
#include <cstdint>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketLayouts.h"
#include "records/PacketScaling.h"

// Writing state: fields go to `out` from `pos` on; nothing is written at or beyond `end`.
struct SPacketFieldWriter {
    SBinaryPacketFields& packet;
    uint8_t* out;
    uint64_t pos;
    uint64_t end;
    const uint8_t* countedValues;  // the multi-ack numbers or block offsets to write
};

// Reading state: fields come from `in` from `pos` on; nothing is read at or beyond `length`.
struct SPacketFieldReader {
    SBinaryPacketFields& packet;
    const uint8_t* in;
    uint64_t pos;
    uint64_t length;
    uint64_t declaredPayload;  // from the payload-length field, 0 when the type has none
    bool countedValuesFit;     // false when the counted values reach beyond the buffer
};

namespace packet_codec {

// Little-endian loads and stores of whole fields. On a little-endian host each is one unaligned move,
// so a field written here and read back at once (a packet built and parsed, a header rewritten) is
// forwarded from the store instead of being assembled from byte stores.
inline uint16_t LoadLE16(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    } else {
        return ReadUInt16LE(p);
    }
}
inline uint32_t LoadLE32(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    } else {
        return ReadUInt32LE(p);
    }
}
inline uint64_t LoadLE64(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    } else {
        return ReadUInt64LE(p);
    }
}
inline void StoreLE16(uint8_t* p, uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 2);
    } else {
        WriteUInt16LE(p, v);
    }
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 4);
    } else {
        WriteUInt32LE(p, v);
    }
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 8);
    } else {
        WriteUInt64LE(p, v);
    }
}

template <class T>
inline T LoadMember(const SBinaryPacketValues& values, uint16_t offset) {
    T v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&values) + offset, sizeof(T));
    return v;
}

template <class T>
inline void StoreMember(SBinaryPacketValues& values, uint16_t offset, T v) {
    std::memcpy(reinterpret_cast<uint8_t*>(&values) + offset, &v, sizeof(T));
}

// Writes one field; false when it does not fit before `end`.
template <EPacketFieldKind K, uint16_t M>
inline bool WriteField(SPacketFieldWriter& w) {
    SBinaryPacketFields& pk = w.packet;
    const SBinaryPacketValues& values = pk;
    uint8_t* p = w.out + w.pos;
    auto room = [&](uint64_t n) { return w.pos + n <= w.end; };
    if constexpr (K == EPacketFieldKind::MonitorList) {
        const uint64_t n = pk.m_vItems.size();
        if (!room(4 + 4 * n)) return false;
        StoreLE32(p, static_cast<uint32_t>(n));
        for (uint64_t k = 0; k < n; ++k) StoreLE32(p + 4 + 4 * k, pk.m_vItems[k]);
        w.pos += 4 + 4 * n;
    } else if constexpr (K == EPacketFieldKind::U8) {
        if (!room(1)) return false;
        *p = LoadMember<uint8_t>(values, M);
        w.pos += 1;
    } else if constexpr (K == EPacketFieldKind::U8Of32 || K == EPacketFieldKind::S8Of32) {
        if (!room(1)) return false;
        *p = static_cast<uint8_t>(LoadMember<uint32_t>(values, M));
        w.pos += 1;
    } else if constexpr (K == EPacketFieldKind::U16Of32) {
        if (!room(2)) return false;
        StoreLE16(p, static_cast<uint16_t>(LoadMember<uint32_t>(values, M)));
        w.pos += 2;
    } else if constexpr (K == EPacketFieldKind::U32) {
        if (!room(4)) return false;
        StoreLE32(p, LoadMember<uint32_t>(values, M));
        w.pos += 4;
    } else if constexpr (K == EPacketFieldKind::U32Of64) {
        if (!room(4)) return false;
        StoreLE32(p, static_cast<uint32_t>(LoadMember<uint64_t>(values, M)));
        w.pos += 4;
    } else if constexpr (K == EPacketFieldKind::U64) {
        if (!room(8)) return false;
        StoreLE64(p, LoadMember<uint64_t>(values, M));
        w.pos += 8;
    } else if constexpr (K == EPacketFieldKind::Coordinates) {
        if (!room(12)) return false;
        StoreLE32(p, static_cast<uint32_t>(EncodeLatitude(pk.Latitude)));
        StoreLE32(p + 4, static_cast<uint32_t>(EncodeLongitude(pk.Longitude)));
        StoreLE32(p + 8, static_cast<uint32_t>(EncodeAltitude(pk.Altitude)));
        w.pos += 12;
    } else if constexpr (K == EPacketFieldKind::BatteryA) {
        if (!room(4)) return false;
        StoreLE32(p, EncodeBatteryA(pk.BatteryA));
        w.pos += 4;
    } else if constexpr (K == EPacketFieldKind::BatteryB) {
        if (!room(4)) return false;
        StoreLE32(p, EncodeBatteryB(pk.BatteryB));
        w.pos += 4;
    } else if constexpr (K == EPacketFieldKind::PayloadLength8) {
        if (!room(1)) return false;
        *p = static_cast<uint8_t>(pk.m_iPayloadLength);
        w.pos += 1;
    } else if constexpr (K == EPacketFieldKind::PayloadLength16) {
        if (!room(2)) return false;
        StoreLE16(p, static_cast<uint16_t>(pk.m_iPayloadLength));
        w.pos += 2;
    } else if constexpr (K == EPacketFieldKind::PayloadLength32) {
        if (!room(4)) return false;
        StoreLE32(p, pk.m_iPayloadLength);
        w.pos += 4;
    } else {
        static_assert(K == EPacketFieldKind::MultiAckList || K == EPacketFieldKind::BlockOffsetList);
        constexpr uint64_t kWidth = K == EPacketFieldKind::MultiAckList ? 4 : 8;
        const uint64_t bytes = static_cast<uint64_t>(pk.Count) * kWidth;
        if (!room(2 + bytes) || (bytes != 0 && !w.countedValues)) return false;
        StoreLE16(p, static_cast<uint16_t>(pk.Count));
        if (bytes != 0) std::memcpy(p + 2, w.countedValues, bytes);
        w.pos += 2 + bytes;
    }
    return true;
}

// Reads one field; false when it does not lie inside the buffer. The monitor list was read before
// (its extent is checked first) and is only stepped over; counted values are pointed at, not read.
template <EPacketFieldKind K, uint16_t M>
inline bool ReadField(SPacketFieldReader& r) {
    SBinaryPacketFields& pk = r.packet;
    SBinaryPacketValues& values = pk;
    const uint8_t* p = r.in + r.pos;
    auto fits = [&](uint64_t n) { return r.pos + n <= r.length; };
    if constexpr (K == EPacketFieldKind::MonitorList) {
        r.pos += 4 + 4ull * pk.m_vItems.size();
    } else if constexpr (K == EPacketFieldKind::U8) {
        if (!fits(1)) return false;
        StoreMember<uint8_t>(values, M, *p);
        r.pos += 1;
    } else if constexpr (K == EPacketFieldKind::U8Of32) {
        if (!fits(1)) return false;
        StoreMember<uint32_t>(values, M, *p);
        r.pos += 1;
    } else if constexpr (K == EPacketFieldKind::S8Of32) {
        if (!fits(1)) return false;
        StoreMember<uint32_t>(values, M, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p))));
        r.pos += 1;
    } else if constexpr (K == EPacketFieldKind::U16Of32) {
        if (!fits(2)) return false;
        StoreMember<uint32_t>(values, M, LoadLE16(p));
        r.pos += 2;
    } else if constexpr (K == EPacketFieldKind::U32) {
        if (!fits(4)) return false;
        StoreMember<uint32_t>(values, M, LoadLE32(p));
        r.pos += 4;
    } else if constexpr (K == EPacketFieldKind::U32Of64) {
        if (!fits(4)) return false;
        StoreMember<uint64_t>(values, M, LoadLE32(p));
        r.pos += 4;
    } else if constexpr (K == EPacketFieldKind::U64) {
        if (!fits(8)) return false;
        StoreMember<uint64_t>(values, M, LoadLE64(p));
        r.pos += 8;
    } else if constexpr (K == EPacketFieldKind::Coordinates) {
        if (!fits(12)) return false;
        pk.Latitude = DecodeLatitude(static_cast<int32_t>(LoadLE32(p)));
        pk.Longitude = DecodeLongitude(static_cast<int32_t>(LoadLE32(p + 4)));
        pk.Altitude = DecodeAltitude(static_cast<int32_t>(LoadLE32(p + 8)));
        r.pos += 12;
    } else if constexpr (K == EPacketFieldKind::BatteryA) {
        if (!fits(4)) return false;
        pk.BatteryA = DecodeBatteryA(LoadLE32(p));
        r.pos += 4;
    } else if constexpr (K == EPacketFieldKind::BatteryB) {
        if (!fits(4)) return false;
        pk.BatteryB = DecodeBatteryB(LoadLE32(p));
        r.pos += 4;
    } else if constexpr (K == EPacketFieldKind::PayloadLength8) {
        if (!fits(1)) return false;
        r.declaredPayload = *p;
        r.pos += 1;
    } else if constexpr (K == EPacketFieldKind::PayloadLength16) {
        if (!fits(2)) return false;
        r.declaredPayload = LoadLE16(p);
        r.pos += 2;
    } else if constexpr (K == EPacketFieldKind::PayloadLength32) {
        if (!fits(4)) return false;
        r.declaredPayload = LoadLE32(p);
        r.pos += 4;
    } else {
        static_assert(K == EPacketFieldKind::MultiAckList || K == EPacketFieldKind::BlockOffsetList);
        constexpr uint64_t kWidth = K == EPacketFieldKind::MultiAckList ? 4 : 8;
        if (!fits(2)) return false;
        pk.Count = LoadLE16(p);
        r.pos += 2;
        (K == EPacketFieldKind::MultiAckList ? pk.MultiAckNumbers : pk.BlockOffsets) = r.in + r.pos;
        const uint64_t bytes = static_cast<uint64_t>(pk.Count) * kWidth;
        if (!fits(bytes)) r.countedValuesFit = false;
        r.pos += bytes;
    }
    return true;
}

}  // namespace packet_codec
