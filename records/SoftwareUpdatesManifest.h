#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "records/SoftwareUpdatesMap.h"

// The list of installers a relay server offers, kept as a small text file in its updates folder.
//
// One update per line, four fields separated by spaces or tabs:
//
//     <application type> <platform> <version> <file name>
//
// The application type and platform are decimal numbers from 0 to 2147483647; the version is a
// decimal number from 1 to 2147483647 or four dotted parts "a.b.c.d" (a 0..127, the others 0..255,
// packed one byte each with `a` highest, as peers report their versions); the file name is a plain
// name of a regular file in the folder itself (no separator, not "." or "..", no control character or
// ':', valid UTF-8, at most 255 bytes), not a symbolic link, of 1 to 2147483647 bytes. Empty lines and
// lines that begin with '#' are skipped. A line that breaks any of these rules, or names an
// {application type, platform} that an earlier line already named, is refused and reported; the
// other lines still count.

// The manifest's file name inside the updates folder.
inline constexpr const char16_t* kSoftwareUpdatesManifestName = u"SoftwareUpdates.txt";
// A manifest above this size is refused whole (a few hundred lines are plenty).
inline constexpr uint64_t kMaxSoftwareUpdatesManifestBytes = 64 * 1024;
// A manifest line longer than this is refused.
inline constexpr size_t kMaxSoftwareUpdatesManifestLine = 1024;

// Why a manifest line was not taken (`iLine` counts from 1; 0 for the file as a whole).
struct SSoftwareUpdatesManifestRefusal {
    int32_t iLine = 0;
    std::string strReason;  // e.g. "file name", "missing file", "file size"
    std::string strText;    // the line as read, cut to 200 bytes (empty for the file as a whole)
};

// Parses one manifest `text` (UTF-8) for `wstrFolder` (files are looked up there, sizes taken from
// them) and adds every accepted update to `updates` (earlier entries of the map stay). Returns the
// number of updates added; every refused line is appended to `pRefusals` (may be null). Stateless;
// touches the file system only to look at the named files.
int32_t ParseSoftwareUpdatesManifest(const std::string& text, const std::u16string& wstrFolder,
                                     CSoftwareUpdatesMap& updates,
                                     std::vector<SSoftwareUpdatesManifestRefusal>* pRefusals);

// Reads `wstrFolder`/SoftwareUpdates.txt and parses it as above. A missing, unreadable or over-large
// manifest adds nothing and reports one refusal with line 0. Returns the number of updates added.
int32_t ReadSoftwareUpdatesManifest(const std::u16string& wstrFolder, CSoftwareUpdatesMap& updates,
                                    std::vector<SSoftwareUpdatesManifestRefusal>* pRefusals);

// True for a name the manifest accepts as an installer's file name (see above).
bool IsSoftwareUpdateFileName(const std::string& strName);
