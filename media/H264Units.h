#pragma once
#include <cstdint>

// Walks the NAL units of H.264 data in Annex B form: each unit follows a start code (00 00 01 or
// 00 00 00 01); zero bytes in front of the next start code belong to neither unit. Data that does not
// begin with a start code is taken as one unit from its first byte up to the next start code. Pure;
// bounded by the data length; thread-safe.
//
// Usage: uint32_t position = 0; const uint8_t* unit; uint32_t length;
//        while (NextH264Unit(data, size, &position, &unit, &length)) { ... }
//
// Gives the next unit at or after `*pPosition` (0 for the first call) and moves `*pPosition` past it.
// False when no unit is left. Units are never empty.
bool NextH264Unit(const uint8_t* pData, uint32_t dwSize, uint32_t* pPosition, const uint8_t** ppUnit,
                  uint32_t* pdwLength);

// The unit type (low 5 bits of the header byte).
inline uint32_t H264UnitType(const uint8_t* pUnit) {
    return pUnit[0] & 0x1Fu;
}

constexpr uint32_t kH264UnitSlice = 1;
constexpr uint32_t kH264UnitIDRSlice = 5;
constexpr uint32_t kH264UnitSEI = 6;
constexpr uint32_t kH264UnitSPS = 7;
constexpr uint32_t kH264UnitPPS = 8;
constexpr uint32_t kH264UnitDelimiter = 9;
