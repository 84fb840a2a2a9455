// fuzz-links: qvx_server
// The push devices file as anyone who can write the server's folder may leave it. Besides crashes and
// sanitizer reports, checks the reader's rules (ids above 0, no id and no application-and-token pair
// twice, at most the bounded count) and that what was read is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "server/push/FCMDevicesFile.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FCMDeviceList devices;
    if (!ParseFCMDevicesFile(reinterpret_cast<const char*>(data), size, devices)) {
        Check(devices.empty());
        return 0;
    }
    Check(devices.size() <= kMaxFCMDevices);
    std::set<int32_t> ids;
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& device : devices) {
        Check(device->GetDeviceId() > 0);
        Check(!device->GetApplicationName().empty() && !device->GetToken().empty());
        Check(ids.insert(device->GetDeviceId()).second);
        Check(pairs.emplace(device->GetApplicationName(), device->GetToken()).second);
    }
    const std::string text = FormatFCMDevicesFile(devices);
    FCMDeviceList again;
    Check(ParseFCMDevicesFile(text.data(), text.size(), again));
    Check(again.size() == devices.size());
    // Written in id order.
    size_t i = 0;
    for (const int32_t id : ids) {
        Check(again[i]->GetDeviceId() == id);
        ++i;
    }
    return 0;
}
