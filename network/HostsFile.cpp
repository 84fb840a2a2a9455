#include "network/HostsFile.h"

#include "foundation/TraceFrame.h"
#include "platform/InterfaceList.h"
#include "platform/Socket.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}
bool IsDigitOrDot(char c) {
    return (c >= '0' && c <= '9') || c == '.';
}

// Looks for `name` among the name fields of one line (no line ends in it). True when found with a
// dotted IPv4 address in the first field.
bool LineHasName(std::string_view line, std::string_view name, uint32_t* pdwAddress,
                 std::string* pszAddress) {
    size_t pos = 0;
    bool bFirstField = true;
    std::string_view address;
    while (pos < line.size()) {
        while (pos < line.size() && IsBlank(line[pos])) ++pos;
        if (pos >= line.size()) break;
        const size_t start = pos;
        while (pos < line.size() && !IsBlank(line[pos]) && line[pos] != '#') ++pos;
        const std::string_view field = line.substr(start, pos - start);
        // A field cut by '#' is not whole: neither an address nor a name. The rest is a comment.
        if (pos < line.size() && line[pos] == '#') return false;
        if (bFirstField) {
            bFirstField = false;
            for (char c : field) {
                if (!IsDigitOrDot(c)) return false;  // not an IPv4 line
            }
            address = field;
            continue;
        }
        if (IsDigitOrDot(field.front()) || field != name) continue;
        const std::string text(address);
        uint32_t value = 0;
        if (!platform::ParseDottedQuad(text.c_str(), &value)) return false;
        *pdwAddress = value;
        *pszAddress = text;
        return true;
    }
    return false;
}

}  // namespace

bool FindHostInHostsText(std::string_view text, std::string_view name, uint32_t* pdwAddress,
                         std::string* pszAddress) {
    TRACE_FRAME("HAR::FHIHF");
    if (name.empty() || pdwAddress == nullptr || pszAddress == nullptr) return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = pos;
        while (end < text.size() && !IsLineEnd(text[end])) ++end;
        if (LineHasName(text.substr(pos, end - pos), name, pdwAddress, pszAddress)) return true;
        pos = end + 1;
    }
    return false;
}

bool FindHostInHostsFile(const char* path, std::string_view name, uint32_t* pdwAddress,
                         std::string* pszAddress) {
    if (path == nullptr || *path == '\0') return false;
    std::string text;
    bool bTruncated = false;
    if (platform::ReadSmallTextFile(path, kMaxHostsFileBytes, &text, &bTruncated) != 0) return false;
    if (bTruncated) {
        // The last line may be cut inside a name, which could then match a shorter one.
        const size_t lastEnd = text.find_last_of("\r\n");
        text.resize(lastEnd == std::string::npos ? 0 : lastEnd);
    }
    return FindHostInHostsText(text, name, pdwAddress, pszAddress);
}
