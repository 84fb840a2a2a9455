/*
 * Turns text fetched from a download site into checked values: release folders with packed
 * versions, a link's target, a verdict on an installer name and a normalised digest. Folder
 * versions hold one byte per part, the form FormatVersion turns back into text. The functions
 * share no state and copy out what they return, so results outlive the page they were read from.
 */
#include "sensors/upgrade/UpgradeListing.h"

#include <cstdio>

#include "foundation/Encodings.h"

namespace upgrade_listing {

namespace {

constexpr std::string_view kLinkStart = "<a href=\"";

bool IsHexDigit(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

bool IsBlank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

}  // namespace

std::vector<SReleaseFolder> FindReleaseFolders(std::string_view body) {
    std::vector<SReleaseFolder> folders;
    // The needle includes the prefix, so the folder text starts behind it: a link to
    // "QVX_2_1_0_5/" gives "2_1_0_5" and version 0x02010005.
    const std::string needle = std::string(kLinkStart) + kReleasePrefix;
    size_t position = 0;
    while ((position = body.find(needle, position)) != std::string_view::npos) {
        const size_t begin = position + needle.size();
        const size_t slash = body.find('/', begin);
        if (slash == std::string_view::npos) break;  // no further link can end either
        position = slash + 1;
        const std::string_view folder = body.substr(begin, slash - begin);
        // A folder text runs into the next link when its quote closes before the '/'.
        if (folder.find('"') != std::string_view::npos || folder.size() > 64) continue;
        const uint32_t dwVersion = ParseDottedQuad(folder.data(), static_cast<int>(folder.size()), '_');
        // The signed test drops 0 and also any first part of 128 or more: 128_0_0_0 packs to
        // 0x80000000, which is negative.
        if (static_cast<int32_t>(dwVersion) <= 0) continue;
        folders.push_back({std::string(folder), dwVersion});
    }
    return folders;
}

bool FindLink(std::string_view body, std::string_view prefix, std::string& link) {
    const std::string needle = std::string(kLinkStart) + std::string(prefix);
    const size_t position = body.find(needle);
    if (position == std::string_view::npos) return false;
    // Starting behind the link start, not behind the whole needle, keeps the prefix in the result.
    // On false, `link` is left as it was.
    const size_t begin = position + kLinkStart.size();
    const size_t quote = body.find('"', begin);
    if (quote == std::string_view::npos) return false;
    link.assign(body.substr(begin, quote - begin));
    return true;
}

bool IsSafeInstallerName(std::string_view name) {
    const std::string_view prefix = kInstallerPrefix;
    if (name.size() <= prefix.size() || name.size() > kMaxInstallerNameLength) return false;
    if (name.substr(0, prefix.size()) != prefix) return false;
    // Neither '/' nor '\' is in the set, so an accepted name is a single path component.
    for (const char ch : name.substr(prefix.size())) {
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                        ch == '.' || ch == '_' || ch == '-';
        if (!ok) return false;
    }
    return true;
}

bool ParseChecksumFile(std::string_view text, std::string& hex) {
    size_t begin = 0;
    while (begin < text.size() && IsBlank(text[begin])) ++begin;
    size_t end = begin;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    const std::string_view word = text.substr(begin, end - begin);
    if (word.size() != 64) return false;
    // Built in a local so that `hex` keeps its old value when a later character is rejected.
    std::string lower;
    for (const char ch : word) {
        if (!IsHexDigit(ch)) return false;
        lower += (ch >= 'A' && ch <= 'F') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    hex = lower;
    return true;
}

std::string FormatVersion(uint32_t dwVersion) {
    if (static_cast<int32_t>(dwVersion) < 1) return "Unknown Version";
    char text[32];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", dwVersion >> 24, (dwVersion >> 16) & 0xFF,
                  (dwVersion >> 8) & 0xFF, dwVersion & 0xFF);
    return text;
}

}  // namespace upgrade_listing
