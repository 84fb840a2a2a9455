/*
 * Turns a list of push devices into UTF-8 XML text and back, and moves that text to and from disk.
 * Writing formats the whole document in memory and then replaces the file in one step; reading
 * checks the size, loads the whole file and hands it to the parser, which appends each accepted
 * device to the caller's list. Both directions go through the device's own XMLExchange, whose flag
 * is true for writing and false for reading, so the attributes are defined in one place.
 */
#include "server/push/FCMDevicesFile.h"

#include <map>
#include <set>
#include <utility>

#include "foundation/Utf8.h"
#include "foundation/XMLElement.h"
#include "foundation/XMLNamespace.h"
#include "platform/File.h"
#include "platform/PrivateFile.h"

namespace {

constexpr char16_t kRootName[] = u"qvx:Devices";
constexpr char16_t kDeviceName[] = u"qvx:Device";
constexpr unsigned kPrivateFileMode = 0600;

}  // namespace

std::string FormatFCMDevicesFile(const FCMDeviceList& devices) {
    CXMLElement document;
    const CXMLElementRef root = document.CreateRoot(kRootName, kQvxNamespaceURI);
    // The map sorts by id whatever the list's order; emplace keeps the first device of a repeated
    // id, and null entries are left out.
    std::map<int32_t, CFCMDevice*> ordered;
    for (const auto& device : devices) {
        if (device) ordered.emplace(device->GetDeviceId(), device.Get());
    }
    for (const auto& [id, pDevice] : ordered)
        pDevice->XMLExchange(root.AddChild(kDeviceName, kQvxNamespaceURI), true);
    std::string text;
    document.ToUTF8Text(text);
    return text;
}

bool WriteFCMDevicesFile(const std::u16string& path, const FCMDeviceList& devices, int* error) {
    const std::string text = FormatFCMDevicesFile(devices);
    if (text.empty()) {
        if (error != nullptr) *error = 0;
        return false;
    }
    return platform::ReplaceFileAtomically(WideToUTF8(path).c_str(), text.data(), text.size(),
                                           kPrivateFileMode, error);
}

bool ParseFCMDevicesFile(const char* pText, size_t length, FCMDeviceList& devices) {
    if (pText == nullptr || length == 0 || length > kMaxFCMDevicesFileSize) return false;
    CXMLElement document;
    const CXMLElementRef root = document.LoadFromText(pText, length);
    if (!root.IsValid()) return false;
    std::u16string name;
    root.GetName(name);
    if (name != kRootName) return false;
    std::set<int32_t> ids;
    std::set<std::pair<std::string, std::string>> pairs;
    size_t count = 0;
    // Only accepted devices count towards the limit, so skipped entries use none of it; once it is
    // reached the rest is ignored and the parse still succeeds.
    for (CXMLElementRef child = root.GetFirstChild(); child.IsValid() && count < kMaxFCMDevices;
         child = child.GetNextSibling()) {
        child.GetName(name);
        if (name != kDeviceName) continue;
        CStickyPtr<CFCMDevice> device =
            MakeSticky<CFCMDevice>(std::string(), std::string(), std::string(), 0);
        if (!device->XMLExchange(child, false)) continue;
        if (!ids.insert(device->GetDeviceId()).second) continue;
        // An id is marked as used even if its pair is then refused: after 5 (A, t), the entry 6
        // (A, t) is skipped, and so is a later 6 (A, u).
        if (!pairs.emplace(device->GetApplicationName(), device->GetToken()).second) continue;
        devices.push_back(std::move(device));
        ++count;
    }
    return true;
}

bool ReadFCMDevicesFile(const std::u16string& path, FCMDeviceList& devices) {
    const int file = platform::OpenFile(WideToUTF8(path).c_str(), false,
                                        platform::FileDisposition::OpenExisting, true, nullptr);
    if (file == platform::kNoFile) return false;
    const int64_t size = platform::GetFileSize(file, nullptr);
    if (size <= 0 || static_cast<uint64_t>(size) > kMaxFCMDevicesFileSize) {
        platform::CloseFile(file);
        return false;
    }
    std::string text(static_cast<size_t>(size), '\0');
    const int64_t read = platform::ReadFile(file, text.data(), text.size(), nullptr);
    platform::CloseFile(file);
    if (read != size) return false;
    return ParseFCMDevicesFile(text.data(), text.size(), devices);
}
