#include "foundation/MimeTypes.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "foundation/PathNames.h"
#include "foundation/Utf8.h"

namespace {

struct SMimeEntry {
    std::string_view extension;  // lower-case, without the dot
    std::string_view contentType;
};

// One entry per extension; no extension appears twice, so the order does not decide a match.
constexpr SMimeEntry kMimeTable[] = {
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"png", "image/png"},
    {"h264", "video/H264"},
    {"flv", "video/x-flv"},
    {"mp4", "video/mp4"},
    {"aac", "audio/aac"},
    {"txt", "text/plain"},
    {"mfd", "text/xml"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"js", "application/javascript"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"swf", "application/x-shockwave-flash"},
    {"exe", "application/vnd.microsoft.portable-executable"},
};

constexpr size_t kLongestExtension = 4;  // "jpeg", "h264", "html"

// An extension of up to kLongestExtension bytes as one number (its length in the top bits), so that
// the table is searched by comparing numbers.
constexpr uint64_t PackExtension(std::string_view extension) {
    uint64_t packed = 0;
    for (const char c : extension) packed = packed << 8 | static_cast<uint8_t>(c);
    return packed | static_cast<uint64_t>(extension.size()) << 56;
}

constexpr bool EveryEntryFits() {
    for (const SMimeEntry& entry : kMimeTable) {
        if (entry.extension.size() > kLongestExtension) return false;
    }
    return true;
}
static_assert(EveryEntryFits(), "a longer extension needs a larger kLongestExtension");

// The table's extensions packed, in the table's order.
constexpr std::array<uint64_t, std::size(kMimeTable)> kPackedExtensions = [] {
    std::array<uint64_t, std::size(kMimeTable)> packed{};
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = PackExtension(kMimeTable[i].extension);
    return packed;
}();

char ToLowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool GetMimeTypeByExtension(const char* extension, size_t length, std::string& contentType) {
    if (extension == nullptr) length = 0;
    // Asked for every stored file that is served: no allocation unless the extension is unknown, and
    // an extension longer than every entry is not looked up at all.
    if (length > 0 && length <= kLongestExtension) {
        char lower[kLongestExtension];
        for (size_t i = 0; i < length; ++i) lower[i] = ToLowerASCII(extension[i]);
        const uint64_t key = PackExtension(std::string_view(lower, length));
        for (size_t i = 0; i < kPackedExtensions.size(); ++i) {
            if (kPackedExtensions[i] == key) {
                contentType.assign(kMimeTable[i].contentType);
                return true;
            }
        }
    }
    contentType.assign("application/");
    for (size_t i = 0; i < length; ++i) contentType += ToLowerASCII(extension[i]);
    return false;
}

bool IsImageExtension(const char* extension, size_t length) {
    std::string contentType;
    return GetMimeTypeByExtension(extension, length, contentType) && contentType.size() > 6 &&
           contentType.compare(0, 6, "image/") == 0;
}

bool IsImageFile(const std::u16string& path) {
    std::u16string extension;
    GetFileExtension(path, extension);
    if (extension.size() < 2) return false;
    const std::string utf8 = WideToUTF8(extension.data() + 1, extension.size() - 1);
    return IsImageExtension(utf8.data(), utf8.size());
}
