#include "platform/TcpListeners.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/InterfaceList.h"

namespace platform {
namespace {

constexpr size_t kMaxTableBytes = 4u << 20;
constexpr uint32_t kListenState = 0x0A;  // TCP_LISTEN as the table prints it

// Reads `text` as hexadecimal digits only (at most 8 of them).
bool ParseHex(std::string_view text, uint32_t* value) {
    if (text.empty() || text.size() > 8) return false;
    uint32_t result = 0;
    for (char c : text) {
        uint32_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else
            return false;
        result = result << 4 | digit;
    }
    *value = result;
    return true;
}

// The next blank-separated field of `line` from `*position`.
std::string_view NextField(std::string_view line, size_t* position) {
    const size_t start = line.find_first_not_of(' ', *position);
    if (start == std::string_view::npos) {
        *position = line.size();
        return {};
    }
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    *position = end;
    return line.substr(start, end - start);
}

}  // namespace

int ListTcpListenerAddresses(uint16_t port, std::vector<uint32_t>* out, const char* path) {
    out->clear();
    std::string table;
    const int error = ReadSmallTextFile(path, kMaxTableBytes, &table);
    if (error != 0) return error;
    // Each line after the heading: "sl local_address rem_address st ...", the local address as
    // "AAAAAAAA:PPPP": the address word as it is stored (so, in network byte order) and the port, both
    // in hexadecimal.
    size_t lineStart = table.find('\n');
    while (lineStart != std::string::npos && lineStart + 1 < table.size()) {
        const size_t lineEnd = table.find('\n', lineStart + 1);
        const std::string_view line(table.data() + lineStart + 1,
                                    (lineEnd == std::string::npos ? table.size() : lineEnd) - lineStart - 1);
        lineStart = lineEnd;
        size_t position = 0;
        NextField(line, &position);  // "sl"
        const std::string_view local = NextField(line, &position);
        NextField(line, &position);  // the remote address
        const std::string_view state = NextField(line, &position);
        const size_t colon = local.find(':');
        uint32_t address = 0, localPort = 0, socketState = 0;
        if (colon == std::string_view::npos || !ParseHex(local.substr(0, colon), &address) ||
            !ParseHex(local.substr(colon + 1), &localPort) || !ParseHex(state, &socketState))
            continue;
        if (socketState != kListenState || localPort != port) continue;
        if (std::find(out->begin(), out->end(), address) == out->end()) out->push_back(address);
    }
    return 0;
}

}  // namespace platform
