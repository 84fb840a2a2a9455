/*
 * Checks host names and writes the DNS and NetBIOS query datagrams for them. The wire-form
 * functions return an empty string for a name that IsQueryableName refuses, and the builders turn
 * that into a 0 return before touching the buffer. Accepted names are written field by field, each
 * write handing on the position for the next.
 */
#include "network/NameQuery.h"

#include <algorithm>

#include "foundation/TraceFrame.h"

namespace {

constexpr uint16_t kDnsQueryFlags = 0x0100;      // recursion desired
constexpr uint16_t kNetBiosQueryFlags = 0x0110;  // recursion desired, broadcast
constexpr uint8_t kNetBiosEncodedLength = 32;    // 16 bytes, two characters each

// High byte first. Returning the position behind the field lets calls be chained; room in the
// buffer is the caller's duty.
size_t PutU16(NameQueryBuffer& buffer, size_t pos, uint16_t value) {
    buffer[pos] = static_cast<uint8_t>(value >> 8);
    buffer[pos + 1] = static_cast<uint8_t>(value & 0xFF);
    return pos + 2;
}

size_t PutHeader(NameQueryBuffer& buffer, uint16_t wIdentifier, uint16_t wFlags) {
    size_t pos = PutU16(buffer, 0, wIdentifier);
    pos = PutU16(buffer, pos, wFlags);
    pos = PutU16(buffer, pos, 1);  // one question; no answer, authority or additional records
    // The three remaining counts are skipped, not written, so the buffer must have been zeroed
    // before. The result is 12, where the question starts.
    return pos + 6;
}

char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The 16 name bytes in first-level encoding behind their length byte: 33 bytes.
std::string EncodedNetBiosLabel(std::string_view name) {
    const NetBiosName raw = MakeNetBiosName(name);
    std::string label(1, static_cast<char>(kNetBiosEncodedLength));
    // High nibble first: 'S' (0x53) becomes "FD" and a padding space (0x20) becomes "CA".
    for (uint8_t byte : raw) {
        label.push_back(static_cast<char>('A' + (byte >> 4)));
        label.push_back(static_cast<char>('A' + (byte & 0x0F)));
    }
    return label;
}

}  // namespace

std::string_view WithoutTrailingDot(std::string_view name) {
    // Just one dot goes: "host.." becomes "host.", which IsQueryableName then refuses for its
    // empty last label.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

bool IsQueryableName(std::string_view name) {
    name = WithoutTrailingDot(name);
    if (name.empty() || name.size() > kMaxQueryNameLength) return false;
    size_t labelStart = 0;
    // Runs one step past the last character so that the end closes the final label as a dot would.
    // In "a..b" the second dot finds a label of length 0 and the name is refused.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '.') continue;
        const size_t labelLength = i - labelStart;
        if (labelLength == 0 || labelLength > kMaxLabelLength) return false;
        labelStart = i + 1;
    }
    return true;
}

bool IsDnsName(std::string_view name) {
    // A trailing dot counts too, so "host." is looked up over DNS.
    return name.find('.') != std::string_view::npos;
}

NetBiosName MakeNetBiosName(std::string_view name) {
    NetBiosName raw{};
    const bool bWildcard = name == "*";
    // Leaves the sixteenth byte for the suffix; characters beyond the fifteenth are dropped.
    const size_t length = std::min<size_t>(name.size(), kNetBiosNameLength - 1);
    for (size_t i = 0; i < kNetBiosNameLength - 1; ++i) {
        if (i < length) {
            raw[i] = static_cast<uint8_t>(UpperAscii(name[i]));
        } else {
            raw[i] = bWildcard ? 0 : ' ';
        }
    }
    raw[kNetBiosNameLength - 1] = 0x00;  // suffix: the workstation service
    return raw;
}

std::string DnsWireName(std::string_view name) {
    if (!IsQueryableName(name)) return {};
    name = WithoutTrailingDot(name);
    std::string wire;
    size_t labelStart = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '.') continue;
        wire.push_back(static_cast<char>(i - labelStart));
        wire.append(name.substr(labelStart, i - labelStart));
        labelStart = i + 1;
    }
    return wire;
}

std::string NetBiosWireName(std::string_view name) {
    if (!IsQueryableName(name)) return {};
    return EncodedNetBiosLabel(name);
}

size_t BuildDnsQuery(std::string_view name, uint16_t wIdentifier, NameQueryBuffer& buffer) {
    TRACE_FRAME("HAR::BDQ");
    const std::string wire = DnsWireName(name);
    if (wire.empty()) return 0;
    // Also supplies the zero counts that PutHeader skips.
    buffer.fill(0);
    size_t pos = PutHeader(buffer, wIdentifier, kDnsQueryFlags);
    // The 12-byte header, at most 254 name bytes, the zero byte and 4 more fit the buffer
    // (IsQueryableName bounds the name).
    std::copy(wire.begin(), wire.end(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
    pos += wire.size();
    buffer[pos++] = 0;
    pos = PutU16(buffer, pos, kQueryTypeA);
    return PutU16(buffer, pos, kQueryClassIN);
}

size_t BuildNetBiosQuery(std::string_view name, uint16_t wIdentifier, NameQueryBuffer& buffer) {
    TRACE_FRAME("HAR::BNBQ");
    const std::string wire = NetBiosWireName(name);
    if (wire.empty()) return 0;
    buffer.fill(0);
    size_t pos = PutHeader(buffer, wIdentifier, kNetBiosQueryFlags);
    // The name always takes 33 bytes, so zero byte, type and class end at 50 and the trailer at
    // 55, well inside the buffer.
    std::copy(wire.begin(), wire.end(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
    pos += wire.size();
    buffer[pos++] = 0;  // no scope
    pos = PutU16(buffer, pos, kQueryTypeNB);
    pos = PutU16(buffer, pos, kQueryClassIN);
    // Five bytes that the system has always sent behind the question; responders ignore them.
    static constexpr uint8_t kTrailer[] = {0x00, 0x00, 0x01, 0x00, 0x01};
    std::copy(std::begin(kTrailer), std::end(kTrailer), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
    return kNameQueryBufferSize;
}
