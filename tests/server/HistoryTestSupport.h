#pragma once
// Helpers shared by the history file tests: a fake wall clock set to a local time, path texts, the
// lines of a file.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/TimeHelpers.h"
#include "foundation/Utf8.h"
#include "tests/support/FakeSystemClock.h"
#include "tests/support/ScratchDirectory.h"

namespace history_test {

// The Unix microseconds of a local calendar time.
inline int64_t LocalMicroseconds(const SDateTime& local) {
    FileTime utc = 0;
    LocalDateTimeToFileTime(local, &utc);
    return static_cast<int64_t>(utc / 10) - kSecondsFrom1601To1970 * 1'000'000;
}

inline std::string Narrow(const std::u16string& text) {
    return WideToUTF8(text);
}

// The file's lines without their CR LF; `allEndCrLf` tells whether every line ended so.
inline std::vector<std::string> FileLines(const std::string& path, bool* allEndCrLf = nullptr) {
    const std::string bytes = ReadBytesFromFile(path);
    std::vector<std::string> lines;
    bool crlf = true;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) {
            crlf = false;
            lines.push_back(bytes.substr(start));
            break;
        }
        if (end == start || bytes[end - 1] != '\r') crlf = false;
        lines.push_back(
            bytes.substr(start, end > start && bytes[end - 1] == '\r' ? end - 1 - start : end - start));
        start = end + 1;
    }
    if (allEndCrLf != nullptr) *allEndCrLf = crlf;
    return lines;
}

}  // namespace history_test
