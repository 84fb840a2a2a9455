#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Reading the download site's HTTP directory listings, and the checks a downloaded installer must pass
// before it is stored. Pure functions of their arguments: reentrant. Every text here comes from the
// network and is treated as untrusted: nothing is read past its end, and a name only becomes part of a
// path when IsSafeInstallerName accepts it.

namespace upgrade_listing {

constexpr const char kReleasePrefix[] = "QVX_";      // release folders: "QVX_" and four numbers joined by '_'
constexpr const char kInstallerPrefix[] = "Setup_";  // the installer's name begins with it
constexpr const char kChecksumSuffix[] = ".sha256";  // the digest published beside the installer
constexpr size_t kMaxInstallerNameLength = 200;

// A release folder of the listing: its text between "QVX_" and the next '/', and its version packed
// one byte per part, the first in the high byte.
struct SReleaseFolder {
    std::string strFolder;
    uint32_t dwVersion = 0;
};

// Every link "<a href=\"QVX_...\"" whose text up to the next '/' is four numbers (0-255) joined by '_'
// and whose version is above 0 as a signed 32-bit number, in listing order. A link with no '/' after it
// is skipped.
std::vector<SReleaseFolder> FindReleaseFolders(std::string_view body);

// The first link that begins with `prefix` ("<a href=\"" + prefix): its text up to the next '"' into
// `link`. False when there is none or it has no closing quote.
bool FindLink(std::string_view body, std::string_view prefix, std::string& link);

// Whether `name` is "Setup_" followed by one or more of A-Z a-z 0-9 '.' '_' '-', at most
// kMaxInstallerNameLength bytes: such a name cannot leave its folder or name a hidden file.
bool IsSafeInstallerName(std::string_view name);

// The digest of a checksum file: its first word must be 64 hexadecimal digits (a "sha256sum" line or a
// bare digest); they go to `hex` in lower case. False for anything else.
bool ParseChecksumFile(std::string_view text, std::string& hex);

// "%d.%d.%d.%d" with the high byte first; "Unknown Version" when the version is below 1 as a signed
// 32-bit number.
std::string FormatVersion(uint32_t dwVersion);

// Whether `version` is newer than `current`, both compared as signed 32-bit numbers.
inline bool IsNewerVersion(uint32_t version, uint32_t current) {
    return static_cast<int32_t>(version) > static_cast<int32_t>(current);
}

}  // namespace upgrade_listing
