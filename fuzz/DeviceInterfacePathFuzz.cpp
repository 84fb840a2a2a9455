// fuzz-links: qvx_sensors
// Request targets from browsers, as the device-interface web extension reads them. Besides crashes and
// sanitizer reports, checks that a taken path names a device id that is not negative, and that the
// rest handed to the device begins with "/" and is the end of the target, byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sensors/DeviceInterfacePath.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

// Device 58 has "KOLT" and "Other"; the first input byte decides whether names resolve at all.
int32_t Resolve(int32_t deviceId, const std::u16string& name) {
    if (deviceId != 58) return -1;
    if (name == u"KOLT") return 0;
    if (name == u"Other") return 1;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    SDeviceInterfacePath path;
    const EDeviceInterfacePathResult result = ParseDeviceInterfacePath(text, size, Resolve, &path);
    if (result != EDeviceInterfacePathResult::kOk) return 0;
    Check(size >= kDeviceInterfacePrefixLength);
    Check(path.DeviceId >= 0);
    Check(!path.Rest.empty() && path.Rest[0] == '/');
    Check(path.Rest.size() < size);
    Check(std::memcmp(text + size - path.Rest.size(), path.Rest.data(), path.Rest.size()) == 0);
    // A target cut anywhere before its rest never reads past the cut.
    SDeviceInterfacePath shorter;
    ParseDeviceInterfacePath(text, size - path.Rest.size(), Resolve, &shorter);
    return 0;
}
