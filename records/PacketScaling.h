#pragma once
#include <cstdint>

// Scaling of the binary packets' coordinates and battery values. Latitude travels as
// trunc(latitude / 90 x 2147483647), longitude as trunc(longitude / 180 x 2147483647), altitude as
// trunc(altitude x 10), all as i32; battery value A as u32 trunc(A x 100), B as u32 trunc(B x 10000).
// A value whose scaled form lies outside the wire type saturates at its bounds and NaN gives 0 (the
// conversion would otherwise be undefined). Pure functions, thread-safe.

inline int32_t TruncateToInt32(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

inline uint32_t TruncateToUInt32(double v) {
    if (!(v > 0.0)) return 0;  // NaN and everything at or below 0
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

inline int32_t EncodeLatitude(double degrees) { return TruncateToInt32(degrees / 90.0 * 2147483647.0); }
inline int32_t EncodeLongitude(double degrees) { return TruncateToInt32(degrees / 180.0 * 2147483647.0); }
inline int32_t EncodeAltitude(double metres) { return TruncateToInt32(metres * 10.0); }
inline double DecodeLatitude(int32_t v) { return static_cast<double>(v) / 2147483647.0 * 90.0; }
inline double DecodeLongitude(int32_t v) { return static_cast<double>(v) / 2147483647.0 * 180.0; }
inline double DecodeAltitude(int32_t v) { return static_cast<double>(v) / 10.0; }

inline uint32_t EncodeBatteryA(double a) { return TruncateToUInt32(a * 100.0); }
inline uint32_t EncodeBatteryB(double b) { return TruncateToUInt32(b * 10000.0); }
inline double DecodeBatteryA(uint32_t v) { return static_cast<double>(v) / 100.0; }
inline double DecodeBatteryB(uint32_t v) { return static_cast<double>(v) / 10000.0; }
