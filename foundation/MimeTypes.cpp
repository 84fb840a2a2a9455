#include "foundation/MimeTypes.h"

#include <cstring>
#include <iterator>
#include <string_view>

#include "foundation/PathNames.h"
#include "foundation/Utf8.h"

namespace {

struct SMimeRow {
    const char* extensions;  // lower-case, comma-separated, without dots
    const char* contentType;
};

// Searched in this order; the first row with a matching entry wins.
constexpr SMimeRow kMimeTable[] = {
    {"jpg,jpeg", "image/jpeg"},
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
    {"htm,html", "text/html"},
    {"css", "text/css"},
    {"swf", "application/x-shockwave-flash"},
    {"exe", "application/vnd.microsoft.portable-executable"},
};

bool RowHasEntry(const char* entries, std::string_view extension) {
    std::string_view rest(entries);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        if (rest.substr(0, comma) == extension) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

bool GetMimeTypeByExtension(const char* extension, size_t length, std::string& contentType) {
    std::string lower(extension ? extension : "", extension ? length : 0);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const SMimeRow& row : kMimeTable) {
        if (!lower.empty() && RowHasEntry(row.extensions, lower)) {
            contentType = row.contentType;
            return true;
        }
    }
    contentType = "application/" + lower;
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
