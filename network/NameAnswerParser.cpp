/*
 * Turns a received DNS or NetBIOS datagram into one IPv4 address or a result code. ParseNameAnswer
 * walks header, question and answer records with one running position, which every decoded name
 * moves on through nextPos. Both name decoders get their bytes from ReadWireName, which flattens
 * compression pointers into plain length-prefixed labels. The text made from those labels serves
 * messages and the caller, while comparisons with the query use the labels themselves. The first
 * failed check ends the parse, so later steps rely on the bounds that earlier ones established.
 */
#include "network/NameAnswerParser.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/TraceFrame.h"

namespace {

constexpr size_t kHeaderLength = 12;
constexpr size_t kQuestionTail = 4;                           // type, class
constexpr size_t kRecordFixed = 10;                           // type, class, time to live, data length
constexpr size_t kMaxWireNameLength = kMaxDnsNameLength + 1;  // keeps a decoded name within its text limit
constexpr uint8_t kResponseBit = 0x80;
constexpr size_t kNetBiosAddressEntry = 6;  // 16-bit flags, then the IPv4 address

// Big-endian: bytes 01 02 give 258. There is no bounds check here, so callers must have shown that
// both bytes lie inside the datagram.
uint16_t GetU16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Length bytes pass through the case folding too, but a label is at most 63 bytes long and 'A' is
// 65, so folding never alters them. Label boundaries must therefore match as well as letters.
bool SameWireName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

bool DecodeName(ENameAnswerKind kind, const uint8_t* pData, size_t length, size_t pos, std::string* pText,
                SWireName* pName) {
    return kind == ENameAnswerKind::kDns ? DecodeDnsName(pData, length, pos, pText, pName)
                                         : DecodeNetBiosName(pData, length, pos, pText, pName);
}

// The diagnostic messages of a resolver whose debug flag is set go to the standard output.
__attribute__((format(printf, 2, 3))) void Print(bool bPrint, const char* szFormat, ...) {
    if (!bPrint) return;
    va_list args;
    va_start(args, szFormat);
    std::vprintf(szFormat, args);
    va_end(args);
}

}  // namespace

bool ReadWireName(const uint8_t* pData, size_t length, size_t pos, int maxJumps, size_t pointerLimit,
                  SWireName* pName) {
    TRACE_FRAME("HAR::hnptrs");
    // The output is reset first; nextPos may be used only after a true return.
    pName->wire.clear();
    pName->nextPos = 0;
    bool bJumped = false;
    int jumps = 0;
    for (;;) {
        if (pos >= length) return false;
        const uint8_t byte = pData[pos];
        if (byte == 0) {
            // Without a jump the next field follows the zero byte. After a jump this zero byte
            // lies elsewhere in the datagram, and nextPos was already fixed at the first pointer.
            if (!bJumped) pName->nextPos = pos + 1;
            return true;
        }
        const uint8_t kindBits = byte & 0xC0;
        if (kindBits == 0xC0) {
            // Compression pointer: 14-bit offset from the start of the datagram.
            if (pos + 1 >= length) return false;
            // Pointers add nothing to the wire name, so its length limit can't stop a cycle. A
            // pointer at offset 12 that points to 12 ends here once the count passes maxJumps.
            if (++jumps > maxJumps) return false;
            // The low six bits of the first byte are the high part of the offset: C0 0C leads to
            // offset 12, the first byte behind the header.
            const size_t target = (static_cast<size_t>(byte & 0x3F) << 8) | pData[pos + 1];
            if (target >= pointerLimit) return false;
            // Only the first pointer sets this: in the enclosing record a name ends with its first
            // pointer, two bytes long, however many more are followed.
            if (!bJumped) pName->nextPos = pos + 2;
            bJumped = true;
            pos = target;
            continue;
        }
        if (kindBits != 0) return false;  // 01 and 10 are reserved label types
        // A label may end exactly at the datagram's end; the missing zero byte is then caught at
        // the top of the next pass.
        if (pos + 1 + byte > length) return false;
        if (pName->wire.size() + 1 + byte > kMaxWireNameLength) return false;
        pName->wire.push_back(static_cast<char>(byte));
        pName->wire.append(reinterpret_cast<const char*>(pData + pos + 1), byte);
        pos += 1 + byte;
    }
}

bool DecodeDnsName(const uint8_t* pData, size_t length, size_t pos, std::string* pText, SWireName* pName) {
    if (!ReadWireName(pData, length, pos, kMaxDnsNameJumps, length, pName)) return false;
    pText->clear();
    const std::string& wire = pName->wire;
    // Every step lands on a length byte, because ReadWireName stores only whole, non-empty labels.
    // A name that is just the zero byte gives empty text and still succeeds.
    for (size_t i = 0; i < wire.size();) {
        const size_t labelLength = static_cast<uint8_t>(wire[i]);
        if (!pText->empty()) pText->push_back('.');
        pText->append(wire, i + 1, labelLength);
        i += 1 + labelLength;
    }
    return pText->size() <= kMaxDnsNameLength;
}

bool DecodeNetBiosName(const uint8_t* pData, size_t length, size_t pos, std::string* pText,
                       SWireName* pName) {
    TRACE_FRAME("HAR::PnmbN");
    // Keeps the unsigned `length - 2` below from wrapping to a huge pointer limit.
    if (length < 2) return false;
    if (!ReadWireName(pData, length, pos, kMaxNetBiosNameJumps, length - 2, pName)) return false;
    const std::string& wire = pName->wire;
    if (wire.empty()) return false;
    const size_t encodedLength = static_cast<uint8_t>(wire[0]);
    // Two letters make one byte, so the first label must have an even length from 2 to 32.
    if (encodedLength == 0 || encodedLength % 2 != 0 || encodedLength > 2 * kNetBiosNameLength) return false;
    std::string raw;
    // The label occupies wire[1] to wire[encodedLength]; with 32 letters the last pair is read at
    // 31 and 32.
    for (size_t i = 1; i + 1 <= encodedLength; i += 2) {
        const char high = wire[i];
        const char low = wire[i + 1];
        if (high < 'A' || high > 'P' || low < 'A' || low > 'P') return false;
        // Each letter carries four bits, 'A' for 0 up to 'P' for 15: "FD" gives 5 and 3, thus
        // 0x53, 'S'.
        raw.push_back(static_cast<char>(((high - 'A') << 4) | (low - 'A')));
    }
    // Only a full 16-byte name has a suffix to drop; a shorter one is kept whole, trailing spaces
    // included.
    if (raw.size() == kNetBiosNameLength) {
        raw.pop_back();  // the suffix byte
        while (!raw.empty() && raw.back() == ' ') raw.pop_back();
    }
    // Name and scope are collected in locals, and the caller's text is assigned only after both
    // have passed their checks.
    std::string scope;
    int labels = 0;
    for (size_t i = 1 + encodedLength; i < wire.size();) {
        const size_t labelLength = static_cast<uint8_t>(wire[i]);
        if (++labels > kMaxNetBiosScopeLabels) return false;
        if (!scope.empty()) scope.push_back('.');
        scope.append(wire, i + 1, labelLength);
        if (scope.size() > kMaxNetBiosScopeLength) return false;
        i += 1 + labelLength;
    }
    *pText = raw;
    if (!scope.empty()) {
        pText->push_back('.');
        pText->append(scope);
    }
    return true;
}

uint32_t ParseNameAnswer(const uint8_t* pData, size_t length, ENameAnswerKind kind,
                         const SNameAnswerExpectation* pExpected, const char* szServer, bool bPrint,
                         SNameAnswer* pAnswer) {
    SNameAnswer& answer = *pAnswer;
    answer = SNameAnswer{};
    if (szServer == nullptr) szServer = "";
    const bool bNetBios = kind == ENameAnswerKind::kNetBios;
    // Each exit goes through this, so the stored result and the returned one can't differ.
    auto finish = [&](uint32_t result) {
        answer.dwResult = result;
        return result;
    };

    if (length == 0) return finish(hrrEmptyAnswer);
    // The minimum is above the 12 header bytes, so the fixed header reads below need no checks of
    // their own.
    if (length < kMinAnswerLength) {
        Print(bPrint, "Bytes received=%d\r\n", static_cast<int>(length));
        return finish(hrrShortAnswer);
    }
    const uint16_t wIdentifier = GetU16(pData);
    const uint8_t flags1 = pData[2];
    const uint16_t questions = GetU16(pData + 4);
    const uint16_t answers = GetU16(pData + 6);
    const uint16_t authorities = GetU16(pData + 8);
    const uint16_t additionals = GetU16(pData + 10);
    // A DNS answer repeats its one question; a NetBIOS answer may leave it out.
    if ((questions != 1 && !(bNetBios && questions == 0)) || (flags1 & kResponseBit) == 0) {
        Print(bPrint, "Unexpected answer. #qs=%d flags1=0x%02X\r\n", static_cast<int>(questions),
              static_cast<unsigned>(flags1));
        return finish(hrrUnexpectedAnswer);
    }
    // Tested before the answer count, so a datagram with another identifier isn't reported as an
    // answer without records.
    if (pExpected != nullptr && wIdentifier != pExpected->wIdentifier) {
        Print(bPrint, "Unexpected answer. id=0x%04X\r\n", static_cast<unsigned>(wIdentifier));
        return finish(hrrUnexpectedAnswer);
    }
    if (answers == 0) {
        Print(bPrint, "No answers. Name servers:%d Additional:%d\r\n", static_cast<int>(authorities),
              static_cast<int>(additionals));
        return finish(hrrNoAnswers);
    }

    const uint16_t wQueryType = bNetBios ? kQueryTypeNB : kQueryTypeA;
    size_t pos = kHeaderLength;
    SWireName name;
    if (questions == 1) {
        // The order matters: nextPos is meaningful only once the name has decoded. The second test
        // covers the type and class read below.
        if (!DecodeName(kind, pData, length, pos, &answer.szQuestionName, &name) ||
            name.nextPos + kQuestionTail > length) {
            Print(bPrint, "DNS Parse error.\r\n");
            return finish(hrrMalformedAnswer);
        }
        Print(bPrint, "Question Server=%s Host=%s\r\n", szServer, answer.szQuestionName.c_str());
        const uint16_t wType = GetU16(pData + name.nextPos);
        const uint16_t wClass = GetU16(pData + name.nextPos + 2);
        if (pExpected != nullptr && (!SameWireName(name.wire, pExpected->wireName) || wType != wQueryType ||
                                     wClass != kQueryClassIN)) {
            Print(bPrint, "Unexpected answer. Question Host=%s\r\n", answer.szQuestionName.c_str());
            return finish(hrrUnexpectedAnswer);
        }
        // Without a question, as NetBIOS allows, the position stays at 12 and the records start
        // right behind the header.
        pos = name.nextPos + kQuestionTail;
    }

    // Records of other types are stepped over, so a DNS alias record ahead of the address record
    // does no harm. DNS record names aren't compared with the query, since behind an alias the
    // address stands under another name.
    for (uint32_t record = 0; record < answers; ++record) {
        if (!DecodeName(kind, pData, length, pos, &answer.szAnswerName, &name)) {
            Print(bPrint, "DNS Parse error.\r\n");
            return finish(hrrMalformedAnswer);
        }
        Print(bPrint, "Answer Server=%s Host=%s\r\n", szServer, answer.szAnswerName.c_str());
        pos = name.nextPos;
        if (pos + kRecordFixed > length) {
            Print(bPrint, "DNS Parse error: passes limit.\r\n");
            return finish(hrrMalformedAnswer);
        }
        const uint16_t wType = GetU16(pData + pos);
        const uint16_t wClass = GetU16(pData + pos + 2);
        const uint16_t wDataLength = GetU16(pData + pos + 8);
        const size_t dataPos = pos + kRecordFixed;
        // Must precede any use of the data, and makes the step to the next record stay within the
        // datagram.
        if (dataPos + wDataLength > length) {
            Print(bPrint, "DNS Parse error: passes limit.\r\n");
            return finish(hrrMalformedAnswer);
        }
        const uint8_t* pAddress = nullptr;
        if (!bNetBios && wType == kQueryTypeA && wClass == kQueryClassIN && wDataLength == 4) {
            pAddress = pData + dataPos;
        } else if (bNetBios && wType == kQueryTypeNB && wClass == kQueryClassIN &&
                   wDataLength >= kNetBiosAddressEntry && wDataLength % kNetBiosAddressEntry == 0) {
            // A host with several addresses lists one 6-byte entry for each; the first is taken.
            const bool bSameName = pExpected == nullptr || SameWireName(name.wire, pExpected->wireName);
            // Skips the two flag bytes. A record for another name isn't an error: the address
            // stays null and the search goes on.
            if (bSameName) pAddress = pData + dataPos + 2;
        }
        if (pAddress != nullptr) {
            // The bytes are in network order already: copied as they stand.
            std::memcpy(&answer.dwAddress, pAddress, sizeof(answer.dwAddress));
            return finish(hrrResolved);
        }
        pos = dataPos + wDataLength;
        if (pos >= length) {
            Print(bPrint, "DNS Parse error: passes limit.\r\n");
            return finish(hrrMalformedAnswer);
        }
    }
    return finish(hrrUnexpectedAnswer);
}
