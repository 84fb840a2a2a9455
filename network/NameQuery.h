#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The name queries of host address resolution: a DNS question (RFC 1035) for a name with a dot, a
// NetBIOS name query (RFC 1001/1002) for a name without one, and the result codes of a lookup.
// Pure functions over caller buffers; thread-safe.

// Result codes of host address resolution (CHostAddressResolution::GetLastResult).
enum EHostResolutionResult : uint32_t {
    hrrResolved = 0,
    hrrServerNotAddress = 1,   // the DNS server address is not a dotted IPv4 address
    hrrNotSentWhole = 4,       // the query could not be sent whole
    hrrParsing = 5,            // an answer is being parsed
    hrrEmptyAnswer = 8,        // empty answer datagram
    hrrShortAnswer = 9,        // answer shorter than kMinAnswerLength bytes
    hrrUnexpectedAnswer = 10,  // not an answer to our query, or no answer record gave an address
    hrrNoAnswers = 11,         // the answer holds no answer records
    hrrMalformedAnswer = 14,   // malformed answer
    hrrNoProvider = 15,        // no connections provider
    hrrNoListener = 16,        // the datagram listener could not be created
    hrrNoSender = 17,          // no datagram sender could be created
    hrrQuerySent = 18,         // query sent, answer awaited
    hrrNothingYet = 19,        // nothing looked up yet
    hrrNoDnsServer = 20,       // no DNS server known
    hrrNameRefused = 21,       // the name cannot be put in a query (length or labels): nothing was sent
};

constexpr size_t kNameQueryBufferSize = 272;  // every query is built in a buffer of this size
constexpr size_t kMaxQueryNameLength = 253;   // the longest name a DNS question can carry, in text
constexpr size_t kMaxLabelLength = 63;        // the longest label of a name
constexpr size_t kNetBiosNameLength = 16;     // 15 name bytes and the suffix byte
constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kNetBiosNamePort = 137;

constexpr uint16_t kQueryTypeA = 1;    // a host address
constexpr uint16_t kQueryTypeNB = 32;  // a NetBIOS general name service resource record
constexpr uint16_t kQueryClassIN = 1;

using NameQueryBuffer = std::array<uint8_t, kNameQueryBufferSize>;
using NetBiosName = std::array<uint8_t, kNetBiosNameLength>;

// True when `name` can be asked for: at most kMaxQueryNameLength bytes, every label (the parts
// between dots) 1 to kMaxLabelLength bytes. One trailing dot (a fully qualified name) is allowed and
// is not part of the name. Names come from peers too, so this is checked before anything is written.
bool IsQueryableName(std::string_view name);

// `name` without its one trailing dot, if it has one.
std::string_view WithoutTrailingDot(std::string_view name);

// True when the name is looked up over DNS (it holds a dot), false for a NetBIOS name query.
bool IsDnsName(std::string_view name);

// The 16 bytes a NetBIOS query asks for: the name upper-cased and cut to 15 bytes, padded with
// spaces ("*" with zero bytes), then the suffix byte 0x00.
NetBiosName MakeNetBiosName(std::string_view name);

// Writes a DNS question for `name` into `buffer` (zeroed first):
//   0  identifier          (big-endian, as every 16-bit field)
//   2  flags 0x0100        recursion desired
//   4  question count 1, then answer, authority and additional counts 0
//   12 the name as length-prefixed labels and a zero byte; type 1 (A); class 1 (IN)
// Returns the datagram's length (the header and this one question), or 0 when the name is not
// queryable (nothing written then).
size_t BuildDnsQuery(std::string_view name, uint16_t wIdentifier, NameQueryBuffer& buffer);

// Writes a NetBIOS name query for `name` into `buffer` (zeroed first): the header as for DNS with flags
// 0x0110 (recursion desired, broadcast); at 12 the length byte 32, the 16 bytes of MakeNetBiosName in
// first-level encoding (each byte as 'A' + high nibble, 'A' + low nibble) and a zero byte; type 32
// (NB); class 1 (IN); then the bytes 00 00 01 00 01. The datagram is always the whole buffer, zeros
// behind these bytes. Returns kNameQueryBufferSize, or 0 when the name is not queryable.
size_t BuildNetBiosQuery(std::string_view name, uint16_t wIdentifier, NameQueryBuffer& buffer);

// The name of a built query in wire form: length-prefixed labels, uncompressed, without the final
// zero byte (the form the answer parser compares names in). Empty for a name that is not queryable.
std::string DnsWireName(std::string_view name);
std::string NetBiosWireName(std::string_view name);
