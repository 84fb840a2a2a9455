#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "network/NameQuery.h"

// Reads the answer to a DNS or NetBIOS name query. Every length and offset in the datagram is checked
// before it is used; compression pointers are followed a bounded number of times, so a pointer loop
// ends as a malformed answer. Pure functions; thread-safe.

constexpr size_t kMinAnswerLength = 26;        // shorter datagrams are refused (result 9)
constexpr size_t kMaxDnsNameLength = 255;      // decoded text, dots included
constexpr int kMaxDnsNameJumps = 16;           // compression pointers followed in one DNS name
constexpr int kMaxNetBiosNameJumps = 10;       // ... in one NetBIOS name
constexpr int kMaxNetBiosScopeLabels = 10;     // scope labels behind the encoded NetBIOS name
constexpr size_t kMaxNetBiosScopeLength = 64;  // scope text, dots included

enum class ENameAnswerKind { kDns, kNetBios };

// What the answer must match: the query it answers. Without one (null), any well-formed answer is
// read, as a diagnostic tool would.
struct SNameAnswerExpectation {
    uint16_t wIdentifier = 0;
    std::string wireName;  // the question name in wire form (DnsWireName / NetBiosWireName)
};

// What ParseNameAnswer found.
struct SNameAnswer {
    uint32_t dwResult = hrrParsing;  // hrrResolved or the code of the check that failed
    uint32_t dwAddress = 0;          // network byte order, with hrrResolved
    std::string szQuestionName;      // the question's name as text, when the answer had one
    std::string szAnswerName;        // the name of the last answer record read
};

// A name read from a datagram.
struct SWireName {
    std::string wire;    // length-prefixed labels, uncompressed, without the final zero byte
    size_t nextPos = 0;  // the position behind the name where it stands in the datagram
};

// Reads the name at `pos`, following compression pointers (two top bits set, 14-bit offset) at most
// `maxJumps` times to offsets below `pointerLimit`. False when the name runs past the end, uses a
// reserved label type, points at or beyond `pointerLimit`, or jumps too often. Trace tag "HAR::hnptrs".
bool ReadWireName(const uint8_t* pData, size_t length, size_t pos, int maxJumps, size_t pointerLimit,
                  SWireName* pName);

// Reads a DNS name at `pos` as labels joined with '.'. False (result 14) when ReadWireName fails
// or the text would exceed kMaxDnsNameLength.
bool DecodeDnsName(const uint8_t* pData, size_t length, size_t pos, std::string* pText, SWireName* pName);

// Reads a NetBIOS name at `pos`: its first label holds pairs of 'A'..'P', decoded into at most 16
// bytes (with 16, the last is the suffix and trailing spaces are dropped from the text); scope labels
// (at most kMaxNetBiosScopeLabels, at most kMaxNetBiosScopeLength text) follow, joined with '.'.
// Pointers are followed at most kMaxNetBiosNameJumps times and must point before the last two bytes.
// Trace tag "HAR::PnmbN".
bool DecodeNetBiosName(const uint8_t* pData, size_t length, size_t pos, std::string* pText, SWireName* pName);

// Parses one answer datagram of `kind` from `szServer` (used only in the printed messages, with
// `bPrint`). Header, bytes 0-11: identifier, flags (byte 2 bit 7: response), question, answer,
// authority and additional counts. Then the question (name, type, class), then the answer records
// (name, type, class, 32-bit time to live, data length, data). The first record of type A (DNS) or NB
// (NetBIOS, address at data bytes 2-5 behind the flags) of class IN gives the address.
// With `pExpected`, the identifier must match, and the question (DNS: exactly one; NetBIOS: none or
// one) and, for NetBIOS, the name of the giving record must equal the query's name (ASCII case
// ignored), with the query's type and class; a mismatch is result 10. Returns the result code.
uint32_t ParseNameAnswer(const uint8_t* pData, size_t length, ENameAnswerKind kind,
                         const SNameAnswerExpectation* pExpected, const char* szServer, bool bPrint,
                         SNameAnswer* pAnswer);
