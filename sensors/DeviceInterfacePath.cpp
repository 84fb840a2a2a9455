/*
 * Splits a browser's request path into a device id, a web interface index and the remaining path,
 * in a single pass from left to right. ReadDecimal reads both numbers and moves one shared
 * position forward, and the caller's resolver is asked only when the service part does not start
 * with a digit. The output is written after the last check, so a refused path leaves it untouched.
 */
#include "sensors/DeviceInterfacePath.h"

#include <cstring>

#include "foundation/Utf8.h"

namespace {

constexpr int64_t kMaxId = 0x7FFFFFFF;

// Reads decimal digits at `*pos`; false when there are none or the number exceeds kMaxId (the digits
// are then not consumed as a number). `*pos` is left after the digits read.
bool ReadDecimal(const char* text, size_t length, size_t* pos, int64_t* value, bool* anyDigits) {
    int64_t number = 0;
    size_t i = *pos;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
        // The limit is checked after each digit, so the number is at most 2^31 - 1 before it is
        // multiplied and int64_t cannot overflow, however many digits follow.
        number = number * 10 + (text[i] - '0');
        if (number > kMaxId) return false;
        ++i;
    }
    *anyDigits = i > *pos;
    *pos = i;
    *value = number;
    return true;
}

}  // namespace

EDeviceInterfacePathResult ParseDeviceInterfacePath(const char* path, size_t length,
                                                    const DeviceServiceNameResolver& resolve,
                                                    SDeviceInterfacePath* out) {
    using R = EDeviceInterfacePathResult;
    if (path == nullptr || out == nullptr || length < kDeviceInterfacePrefixLength ||
        std::memcmp(path, kDeviceInterfacePrefix, kDeviceInterfacePrefixLength) != 0) {
        return R::kNotDeviceInterface;
    }
    size_t pos = kDeviceInterfacePrefixLength;
    int64_t deviceId = 0;
    bool digits = false;
    if (!ReadDecimal(path, length, &pos, &deviceId, &digits) || !digits) return R::kBadDeviceId;
    if (pos >= length || path[pos] != '/') return R::kNoService;
    ++pos;

    const size_t serviceStart = pos;
    int64_t number = 0;
    if (!ReadDecimal(path, length, &pos, &number, &digits)) return R::kBadServiceNumber;
    int32_t serviceIndex = 0;
    if (digits) {
        // A service that starts with a digit is taken as a number only: "2nd/" ends here and is
        // not looked up as a name.
        if (pos >= length || path[pos] != '/') return R::kBadServiceNumber;
        serviceIndex = static_cast<int32_t>(number - 1);
    } else {
        const void* slash = std::memchr(path + serviceStart, '/', length - serviceStart);
        if (slash == nullptr) return R::kUnknownService;
        // The slash itself stays in Rest: for "/DeviceInterface/58/1/x" the position ends at 21,
        // and Rest is "/x".
        pos = static_cast<size_t>(static_cast<const char*>(slash) - path);
        const std::u16string name = UTF8ToWide(path + serviceStart, pos - serviceStart);
        const int32_t index = resolve ? resolve(static_cast<int32_t>(deviceId), name) : -1;
        if (index < 0) return R::kUnknownService;
        serviceIndex = index;
    }
    out->DeviceId = static_cast<int32_t>(deviceId);
    out->ServiceIndex = serviceIndex;
    out->Rest.assign(path + pos, length - pos);
    return R::kOk;
}
