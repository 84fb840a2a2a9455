/*
 * Turns what the operator typed into a host and a port, or into a sentence saying what is wrong.
 * The text is trimmed, checked for web addresses, split at its single colon, and then the host is
 * judged either as a dotted address or as a name. The order matters because the first check that
 * fails chooses the message.
 */
#include "sensors/ServerAddressText.h"

#include "foundation/Utf8.h"
#include "platform/Socket.h"

namespace {

constexpr size_t kMaxHostName = 253;  // characters of a host name (DNS)
constexpr size_t kMaxLabel = 63;      // characters of one of its labels

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsNameCharacter(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Labels of letters, digits and '-' (not at either end) joined by dots, as DNS names are.
bool IsHostName(const std::string& text) {
    if (text.empty() || text.size() > kMaxHostName) return false;
    size_t start = 0;
    for (;;) {
        // Each pass checks one label. A trailing dot, as in "a.", leaves start at the end of the
        // text, so the last label has length 0 and is refused. The length test comes first because
        // text[end - 1] needs a label that is not empty.
        const size_t dot = text.find('.', start);
        const size_t end = dot == std::string::npos ? text.size() : dot;
        const size_t length = end - start;
        if (length == 0 || length > kMaxLabel || text[start] == '-' || text[end - 1] == '-') return false;
        for (size_t i = start; i < end; ++i)
            if (!IsNameCharacter(text[i])) return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

// True for an empty text too, so ":80" is judged as a dotted address and not as a host name.
bool LooksNumeric(const std::string& text) {
    for (char c : text)
        if (!IsDigit(c) && c != '.') return false;
    return true;
}

}  // namespace

std::u16string ParseServerAddressText(const std::string& text, SServerAddressText* pAddress) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return u"No server address: type its name or IPv4 address";
    const size_t last = text.find_last_not_of(" \t\r\n");
    const std::string address = text.substr(first, last - first + 1);
    const std::u16string quoted = u"\"" + UTF8ToWide(address) + u"\"";
    if (address.find("://") != std::string::npos || address.find('/') != std::string::npos)
        return quoted + u" is a web address: type only the server's name or IPv4 address (HOST or HOST:PORT)";
    std::string host = address;
    uint32_t dwPort = 0;
    const size_t colon = address.find(':');
    if (colon != std::string::npos) {
        if (address.find(':', colon + 1) != std::string::npos)
            return quoted + u" is not an IPv4 address or host name (IPv6 is not supported)";
        host = address.substr(0, colon);
        const std::string port = address.substr(colon + 1);
        // Five digits at most keep std::stoul from overflowing or throwing. "70000" passes here
        // and fails the range test below, while "00080" is read as 80.
        bool bDigits = !port.empty() && port.size() <= 5;
        for (char c : port) bDigits = bDigits && IsDigit(c);
        if (bDigits) dwPort = static_cast<uint32_t>(std::stoul(port));
        if (!bDigits || dwPort == 0 || dwPort > 65535)
            return quoted + u" has a bad port: give a TCP port from 1 to 65535 after the colon";
    }
    if (LooksNumeric(host)) {
        uint32_t dwAddress = 0;  // network byte order: its first byte is the first number
        if (!platform::ParseDottedQuad(host.c_str(), &dwAddress))
            return quoted + u" is not a valid IPv4 address";
        // Addresses no server can have: no connection is tried, and the user is told why at once.
        const unsigned first = reinterpret_cast<const unsigned char*>(&dwAddress)[0];
        const char16_t* wszWhy = nullptr;
        if (first == 0)
            wszWhy = u" names no host (0.x.x.x means this network, not a server)";
        else if (first >= 224 && first <= 239)
            wszWhy = u" is a multicast group, not a server";
        else if (first >= 240)
            wszWhy = u" is a broadcast or reserved address, not a server";
        if (wszWhy != nullptr) return quoted + wszWhy + u": type the server's own IPv4 address or name";
    } else if (!IsHostName(host)) {
        return quoted + u" is not a valid host name";
    }
    pAddress->host = host;
    pAddress->dwPort = dwPort;
    return {};
}
