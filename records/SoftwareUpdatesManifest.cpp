/*
 * Turns a text manifest into entries of the updates map, checking each line against the files that
 * really lie in the folder. Reading first bounds and loads the manifest, then hands its text to
 * the parser, which splits it into lines and fields and runs the checks from the cheapest to those
 * that touch the disk. A line enters the map after passing them all; a refused one is reported and
 * parsing goes on with the next. The map is shared state: entries it held before the call take
 * part in the duplicate check.
 */
#include "records/SoftwareUpdatesManifest.h"

#include <cstdint>
#include <string_view>

#include "foundation/Encodings.h"
#include "foundation/FileAccess.h"
#include "foundation/FileHelpers.h"
#include "foundation/MemBlock.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"

namespace {

constexpr size_t kMaxFileNameBytes = 255;
constexpr size_t kMaxQuotedLine = 200;  // bytes of a refused line repeated in its report
constexpr uint64_t kMaxInstallerBytes = INT32_MAX;  // sizes travel as signed 32-bit numbers

bool IsBlank(char ch) {
    return ch == ' ' || ch == '\t';
}

// A decimal number from 0 to INT32_MAX, digits only.
bool ParseNonNegative(std::string_view text, int32_t* pValue) {
    // Ten digits is the length of 2147483647, so longer text is refused even if it is just
    // zero-padded. The largest value the loop can build, 9999999999, fits the 64-bit accumulator,
    // which leaves the range test for after the loop.
    if (text.empty() || text.size() > 10) return false;
    int64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        value = value * 10 + (ch - '0');
    }
    if (value > INT32_MAX) return false;
    *pValue = static_cast<int32_t>(value);
    return true;
}

// "a.b.c.d" packed one byte a part, `a` highest and at most 127 (the packed value stays positive), or
// a plain decimal number; either must be at least 1.
bool ParseVersion(std::string_view text, int32_t* pValue) {
    // Zero parses as a number but fails as a version, and by then it has been stored in `*pValue`;
    // callers must use the output only on true.
    if (text.find('.') == std::string_view::npos) return ParseNonNegative(text, pValue) && *pValue > 0;
    const uint32_t packed = ParseDottedQuad(text.data(), static_cast<int>(text.size()), '.');
    // The parse stops at the first character that is neither a digit nor a dot.
    if (text.find_first_not_of("0123456789.") != std::string_view::npos || packed == 0xFFFFFFFFu ||
        packed == 0 || packed > static_cast<uint32_t>(INT32_MAX))
        return false;
    *pValue = static_cast<int32_t>(packed);
    return true;
}

void Refuse(std::vector<SSoftwareUpdatesManifestRefusal>* pRefusals, int32_t iLine, const char* szReason,
            std::string_view line) {
    // Callers that don't want reports pass null; the line is skipped all the same.
    if (pRefusals == nullptr) return;
    SSoftwareUpdatesManifestRefusal refusal;
    refusal.iLine = iLine;
    refusal.strReason = szReason;
    refusal.strText.assign(line.substr(0, kMaxQuotedLine));
    pRefusals->push_back(std::move(refusal));
}

}  // namespace

bool IsSoftwareUpdateFileName(const std::string& strName) {
    if (strName.empty() || strName.size() > kMaxFileNameBytes || strName == "." || strName == "..") return false;
    // The bytes are taken as unsigned because UTF-8 bytes from 0x80 up would be negative in a
    // signed char and fail the control character test.
    for (unsigned char ch : strName) {
        if (ch < 0x20 || ch == 0x7F || ch == '/' || ch == '\\' || ch == ':') return false;
    }
    // Valid UTF-8 only: the name must come back unchanged from the 16-bit form peers receive.
    return WideToUTF8(UTF8ToWide(strName)) == strName;
}

int32_t ParseSoftwareUpdatesManifest(const std::string& text, const std::u16string& wstrFolder,
                                     CSoftwareUpdatesMap& updates,
                                     std::vector<SSoftwareUpdatesManifestRefusal>* pRefusals) {
    TRACE_FRAME("SUM::Parse");
    std::u16string folder = wstrFolder;
    // An empty folder gets no separator, since "/" plus the name would point at the root directory
    // instead of a relative path.
    if (!folder.empty() && folder.back() != u'/') folder.push_back(u'/');
    int32_t iAdded = 0;
    int32_t iLine = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack a newline; it then runs to the end of the text, and `start` moves
        // past the size, which ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        // Counted before any skip, so blank lines and comments are included and reported numbers
        // match those of a text editor.
        ++iLine;
        // Drops the carriage return of a CRLF ending, which would otherwise become part of the
        // file name and fail its check.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > kMaxSoftwareUpdatesManifestLine) {
            Refuse(pRefusals, iLine, "line length", line);
            continue;
        }
        // Fields separated by runs of blanks.
        std::vector<std::string_view> fields;
        size_t at = 0;
        while (at < line.size() && fields.size() <= 4) {
            while (at < line.size() && IsBlank(line[at])) ++at;
            if (at == line.size()) break;
            const size_t from = at;
            while (at < line.size() && !IsBlank(line[at])) ++at;
            fields.push_back(line.substr(from, at - from));
        }
        // The emptiness test must come first, as `fields[0]` doesn't exist on a blank line.
        // Testing the first field rather than the first character lets a comment be indented.
        if (fields.empty() || fields[0].front() == '#') continue;
        if (fields.size() != 4) {
            Refuse(pRefusals, iLine, "field count", line);
            continue;
        }
        int32_t iApplicationType = 0;
        int32_t iPlatform = 0;
        int32_t iVersion = 0;
        // The checks run in field order and stop at the first failure, so a line with several
        // mistakes yields one refusal.
        if (!ParseNonNegative(fields[0], &iApplicationType)) {
            Refuse(pRefusals, iLine, "application type", line);
            continue;
        }
        if (!ParseNonNegative(fields[1], &iPlatform)) {
            Refuse(pRefusals, iLine, "platform", line);
            continue;
        }
        if (!ParseVersion(fields[2], &iVersion)) {
            Refuse(pRefusals, iLine, "version", line);
            continue;
        }
        const std::string name(fields[3]);
        if (!IsSoftwareUpdateFileName(name)) {
            Refuse(pRefusals, iLine, "file name", line);
            continue;
        }
        // The map holds the keys present before this call and those accepted so far. A line
        // refused by the file checks below stores nothing, so its key stays free for a later line.
        if (updates.HasUpdate(iApplicationType, iPlatform)) {
            Refuse(pRefusals, iLine, "duplicate", line);
            continue;
        }
        const std::u16string wstrName = UTF8ToWide(name);
        const std::u16string path = folder + wstrName;
        // The file itself, in the folder: a link could lead anywhere on the machine.
        if (IsSymbolicLink(path) || !FileExists(path)) {
            Refuse(pRefusals, iLine, "missing file", line);
            continue;
        }
        const uint64_t size = GetFileSize64(path);
        // The upper bound makes the cast to int32_t below exact.
        if (size == 0 || size > kMaxInstallerBytes) {
            Refuse(pRefusals, iLine, "file size", line);
            continue;
        }
        updates.SetUpdate(iApplicationType, iPlatform,
                          CSoftwareUpdatesMap::SEntry{iVersion, wstrName, static_cast<int32_t>(size)});
        ++iAdded;
    }
    return iAdded;
}

int32_t ReadSoftwareUpdatesManifest(const std::u16string& wstrFolder, CSoftwareUpdatesMap& updates,
                                    std::vector<SSoftwareUpdatesManifestRefusal>* pRefusals) {
    TRACE_FRAME("SUM::Read");
    std::u16string path = wstrFolder;
    if (!path.empty() && path.back() != u'/') path.push_back(u'/');
    path += kSoftwareUpdatesManifestName;
    // The manifest is held to the same rule as the installers: a link in its place is not
    // followed.
    if (IsSymbolicLink(path) || !FileExists(path)) {
        Refuse(pRefusals, 0, "missing manifest", {});
        return 0;
    }
    // Tested before reading, so that an over-large file is not loaded into memory.
    if (GetFileSize64(path) > kMaxSoftwareUpdatesManifestBytes) {
        Refuse(pRefusals, 0, "manifest size", {});
        return 0;
    }
    CMemBlockPtr block;
    const int32_t iLength = ReadWholeFile(path, block);
    // The file may have grown since its size was taken, so the length actually read is tested
    // again; a negative length means the read failed.
    if (iLength < 0 || static_cast<uint64_t>(iLength) > kMaxSoftwareUpdatesManifestBytes) {
        Refuse(pRefusals, 0, iLength < 0 ? "unreadable manifest" : "manifest size", {});
        return 0;
    }
    // An empty manifest is valid: it offers no updates and reports no refusal.
    if (iLength == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(block.GetData()), static_cast<size_t>(iLength));
    return ParseSoftwareUpdatesManifest(text, wstrFolder, updates, pRefusals);
}
