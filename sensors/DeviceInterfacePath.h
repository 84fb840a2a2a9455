#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// A browser's path into a device's web interface: "/DeviceInterface/" + device id (decimal) + "/" +
// service + rest. The service is a decimal number n from 1 (service index n - 1) or the name of one of
// the device's web interfaces; rest begins with "/" and is the path (with its query) handed to the
// device, e.g. /DeviceInterface/58/1/main_devices?address=5 asks device 58 for /main_devices?address=5
// of its first web interface.

inline constexpr char kDeviceInterfacePrefix[] = "/DeviceInterface/";
inline constexpr size_t kDeviceInterfacePrefixLength = sizeof(kDeviceInterfacePrefix) - 1;

struct SDeviceInterfacePath {
    int32_t DeviceId = 0;
    int32_t ServiceIndex = 0;  // from 0; -1 for the number 0
    std::string Rest;          // from the "/" after the service to the end (query included)
};

// Why a path was not taken.
enum class EDeviceInterfacePathResult {
    kOk,
    kNotDeviceInterface,  // does not begin with the prefix
    kBadDeviceId,         // no digits, or a number above 2^31 - 1
    kNoService,           // nothing after the device id but its end, or no "/" after it
    kBadServiceNumber,    // digits not followed by "/", or a number above 2^31 - 1
    kUnknownService,      // a service name with no "/" after it, or one the device does not have
};

// Turns a service name of a device into its web interface index, -1 when the device or the name is
// not known. Called at most once per parse, on the caller's thread.
using DeviceServiceNameResolver = std::function<int32_t(int32_t deviceId, const std::u16string& name)>;

// Parses `path` (8-bit, not necessarily NUL-terminated: `length` bytes). A name (service given by
// name) is converted from UTF-8 and resolved with `resolve` (none: every name is unknown). Fills `*out`
// only on kOk. Reads nothing beyond `length`; any thread.
EDeviceInterfacePathResult ParseDeviceInterfacePath(const char* path, size_t length,
                                                    const DeviceServiceNameResolver& resolve,
                                                    SDeviceInterfacePath* out);
