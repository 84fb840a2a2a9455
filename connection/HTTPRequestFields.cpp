#include "connection/HTTPRequestFields.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "foundation/TraceFrame.h"

namespace {

bool StartsWith(const std::string& str, const char* szPrefix) {
    const size_t length = std::strlen(szPrefix);
    return str.size() >= length && str.compare(0, length, szPrefix) == 0;
}

bool StartsWithNoCase(const std::string& str, const char* szPrefix) {
    const size_t length = std::strlen(szPrefix);
    if (str.size() < length) return false;
    for (size_t i = 0; i < length; ++i) {
        char c = str[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        char p = szPrefix[i];
        if (p >= 'A' && p <= 'Z') p = static_cast<char>(p - 'A' + 'a');
        if (c != p) return false;
    }
    return true;
}

// Whether a field's name (the text before its colon) is `lowerName` in any letter case.
bool NameIsNoCase(std::string_view name, std::string_view lowerName) {
    if (name.size() != lowerName.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerName[i]) return false;
    }
    return true;
}

// Leading decimal number as a C integer conversion reads it (blanks, sign, digits), saturated to the
// 32-bit range instead of overflowing.
int32_t LeadingInteger(const std::string& str, size_t offset) {
    size_t i = offset;
    while (i < str.size() && (str[i] == ' ' || str[i] == '\t')) ++i;
    bool bNegative = false;
    if (i < str.size() && (str[i] == '-' || str[i] == '+')) bNegative = str[i++] == '-';
    int64_t llValue = 0;
    for (; i < str.size() && str[i] >= '0' && str[i] <= '9'; ++i) {
        llValue = llValue * 10 + (str[i] - '0');
        if (llValue > INT32_MAX) llValue = INT32_MAX + int64_t{1};
    }
    if (bNegative) llValue = -llValue;
    if (llValue > INT32_MAX) return INT32_MAX;
    if (llValue < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(llValue);
}

// A field line: a non-empty name of visible characters directly followed by ":". A name with white
// space before the colon ("Content-Length : 5") is one that other readers in front of this one may
// take for the field itself: such a line is refused rather than ignored.
bool IsFieldLine(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return false;
    for (size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

// The value of a field line whose name (with its colon) takes `offset` bytes, without the blanks
// around it.
std::string TrimmedFieldValue(const std::string& line, size_t offset) {
    size_t end = line.size();
    while (offset < end && (line[offset] == ' ' || line[offset] == '\t')) ++offset;
    while (end > offset && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    return line.substr(offset, end - offset);
}

// A non-empty run of decimal digits as a number, saturated at 2^63 - 1. False for anything else.
bool ParseRangePosition(std::string_view text, int64_t* pllValue) {
    if (text.empty()) return false;
    int64_t llValue = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        llValue = llValue > (INT64_MAX - digit) / 10 ? INT64_MAX : llValue * 10 + digit;
    }
    *pllValue = llValue;
    return true;
}

// One range of a byte range set: "FIRST-", "FIRST-LAST" (LAST not below FIRST) or "-LENGTH". False
// for anything else.
bool ParseRangeSpec(std::string_view text, SHTTPByteRange* pRange) {
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos) return false;
    const std::string_view before = text.substr(0, dash);
    const std::string_view after = text.substr(dash + 1);
    if (before.empty()) {
        pRange->eKind = SHTTPByteRange::brSuffix;
        return ParseRangePosition(after, &pRange->llSuffixLength);
    }
    pRange->eKind = SHTTPByteRange::brFirstLast;
    if (!ParseRangePosition(before, &pRange->llFirst)) return false;
    if (after.empty()) {
        pRange->llLast = -1;
        return true;
    }
    return ParseRangePosition(after, &pRange->llLast) && pRange->llLast >= pRange->llFirst;
}

// Text from `offset` up to the first blank (to the end when none).
std::string UpToBlank(const std::string& str, size_t offset) {
    if (offset >= str.size()) return std::string();
    const size_t blank = str.find(' ', offset);
    return str.substr(offset, blank == std::string::npos ? std::string::npos : blank - offset);
}

void ParseFirstLine(SHTTPRequestFields& f, const std::string& line, SHTTPContextUpdates& u) {
    if (StartsWith(line, "GET ")) {
        f.strURL = UpToBlank(line, 4);
        f.eRequestKind = SHTTPRequestFields::rkGet;
    } else if (StartsWith(line, "POST ")) {
        f.strURL = UpToBlank(line, 5);
        f.eRequestKind = SHTTPRequestFields::rkPost;
    } else if (StartsWith(line, "HEAD ")) {
        f.strURL = UpToBlank(line, 5);
        f.eRequestKind = SHTTPRequestFields::rkHead;
    } else if (line.size() >= 9 && (StartsWith(line, "RTSP/") || StartsWith(line, "HTTP/"))) {
        if (line[0] == 'R') f.eRTSPMethod = SHTTPRequestFields::rmReply;
        else f.eRequestKind = SHTTPRequestFields::rkReply;
        const size_t blank = line.find(' ', 5);
        if (blank != std::string::npos) f.iReplyCode = LeadingInteger(line, blank + 1);
        return;
    } else if (line.size() >= 10 && line.compare(line.size() - 9, 9, " RTSP/1.0") == 0) {
        u.bRTSP = true;
        if (StartsWith(line, "OPTIONS ")) {
            f.strURL = line.substr(8);
            f.eRTSPMethod = SHTTPRequestFields::rmOptions;
            return;
        }
        static const struct {
            const char* szPrefix;
            int32_t eMethod;
        } kMethods[] = {
            {"DESCRIBE rtsp://", SHTTPRequestFields::rmDescribe},
            {"SETUP rtsp://", SHTTPRequestFields::rmSetup},
            {"TEARDOWN rtsp://", SHTTPRequestFields::rmTeardown},
            {"PLAY rtsp://", SHTTPRequestFields::rmPlay},
            {"GET_PARAMETER rtsp://", SHTTPRequestFields::rmGetParameter},
            {"SET_PARAMETER rtsp://", SHTTPRequestFields::rmSetParameter},
        };
        for (const auto& method : kMethods) {
            if (!StartsWith(line, method.szPrefix)) continue;
            const size_t hostStart = std::strlen(method.szPrefix);
            // The host ends at the first "/" or blank; without a "/" there the line has no path.
            size_t slash = line.find_first_of("/ ", hostStart);
            if (slash != std::string::npos && line[slash] != '/') slash = std::string::npos;
            size_t end;
            if (slash == std::string::npos) {
                f.strURL = line.substr(hostStart);
                end = line.size();
            } else {
                const size_t blank = line.find(' ', slash);
                end = blank == std::string::npos ? line.size() : blank;
                f.strURL = line.substr(slash, end - slash);
            }
            f.eRTSPMethod = method.eMethod;
            const size_t schemeStart = hostStart - 7;  // "rtsp://"
            u.bRequestURL = true;
            u.strRequestURL = line.substr(schemeStart, end - schemeStart);
            return;
        }
        f.eRTSPMethod = SHTTPRequestFields::rmOther;
        return;
    } else {
        return;
    }
    u.bRequestURL = true;
    u.strRequestURL = f.strURL;
    // The version follows the target: "HTTP/1.1" or a later one keeps the connection by default.
    const size_t blank = line.find(' ', line.find(' ') + 1);
    if (blank != std::string::npos) {
        const std::string version = line.substr(blank + 1);
        f.bHTTP11 = version.size() == 8 && StartsWith(version, "HTTP/") && version[6] == '.' &&
                    ((version[5] == '1' && version[7] >= '1' && version[7] <= '9') || (version[5] >= '2' && version[5] <= '9'));
    }
}

// The comma-separated tokens of a "Connection" field value, compared in any letter case.
void ParseConnectionTokens(SHTTPRequestFields& f, const std::string& line) {
    size_t at = line.find(':') + 1;
    while (at <= line.size()) {
        size_t end = line.find(',', at);
        if (end == std::string::npos) end = line.size();
        size_t first = at;
        size_t last = end;
        while (first < last && (line[first] == ' ' || line[first] == '\t')) ++first;
        while (last > first && (line[last - 1] == ' ' || line[last - 1] == '\t')) --last;
        const std::string token = line.substr(first, last - first);
        if (token.size() == 5 && StartsWithNoCase(token, "close")) f.bConnectionClose = true;
        if (token.size() == 10 && StartsWithNoCase(token, "keep-alive")) f.bConnectionKeepAlive = true;
        at = end + 1;
    }
}

void ParseUserAgent(SHTTPRequestFields& f, const std::string& line) {
    const size_t offset = 12;
    const size_t stop = line.find_first_of("/(", offset);
    f.strUserAgentName = line.substr(offset, stop == std::string::npos ? std::string::npos : stop - offset);
    f.strUserAgentVersion.clear();
    if (stop == std::string::npos) return;
    if (line[stop] == '(') {
        const size_t close = line.find(')', stop + 1);
        if (close != std::string::npos) f.strUserAgentVersion = line.substr(stop + 1, close - stop - 1);
    } else {
        f.strUserAgentVersion = UpToBlank(line, stop + 1);
    }
}

}  // namespace

void SHTTPRequestFields::Reset() {
    bBodyAccepted = false;
    bReadBody = true;
    ehttpoCurrentObject = hoHeader;
    eRTSPMethod = rmNone;
    eRequestKind = rkNone;
    eClientRequest = crNone;
    iContentLength = 0;
    iBodyBytesRead = 0;
    iReplyCode = 0;
    bIfRange = false;
    for (std::string* p : {&strLine, &strURL, &strUserAgentName, &strUserAgentVersion, &strBoundary, &strHost,
                           &strAuthorization, &strRange, &strCookie, &strUpgrade, &strWebSocketKey,
                           &strWebSocketProtocol, &strConnection, &strOrigin, &strSession}) {
        p->clear();
    }
    vecBody.clear();
    iHeaderLines = 0;
    iHeaderBytes = 0;
    bContentLengthSeen = false;
    bBodyDecided = false;
    bHTTP11 = false;
    bConnectionClose = false;
    bConnectionKeepAlive = false;
}

bool ParseContentLength(const std::string& strValue, int32_t* piLength) {
    if (strValue.empty() || strValue.size() > 10) return false;
    int64_t llValue = 0;
    for (char c : strValue) {
        if (c < '0' || c > '9') return false;
        llValue = llValue * 10 + (c - '0');
    }
    if (llValue > INT32_MAX) return false;
    *piLength = static_cast<int32_t>(llValue);
    return true;
}

int32_t ParseHTTPHeaderLine(SHTTPRequestFields& f, const std::string& line, SHTTPContextUpdates& u) {
    TRACE_FRAME("HRF::PHL");
    if (++f.iHeaderLines > SHTTPRequestFields::kMaxHeaderLines) return hlrTooManyLines;
    // The target and the field texts are handed on as C strings: a NUL would shorten them unseen.
    if (line.find('\0') != std::string::npos) return hlrNulCharacter;
    // Only the first line can start a message; a request line further down is not a field.
    if (f.iHeaderLines == 1) {
        ParseFirstLine(f, line, u);
    } else if (!IsFieldLine(line)) {
        return hlrBadFieldLine;
    }
    // Every name below ends at the line's first colon (none holds one), so the name is found once and
    // each candidate is told apart by its length before its letters are compared. The texts taken as
    // sent ("User-Agent: ") also need the blank after the colon.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return hlrAccepted;  // no field: nothing more to take
    const std::string_view name(line.data(), colon);
    const bool bBlankAfterColon = colon + 1 < line.size() && line[colon + 1] == ' ';
    const size_t valueStart = colon + 2;  // of a text taken as sent: after ": "

    // Lengths are framing: their names are matched in any letter case so that no peer can slip a
    // body past this reader that another reader in front of it would count.
    if (NameIsNoCase(name, "content-length")) {
        size_t offset = colon + 1;
        while (offset < line.size() && (line[offset] == ' ' || line[offset] == '\t')) ++offset;
        size_t end = line.size();
        while (end > offset && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
        int32_t iLength = 0;
        if (!ParseContentLength(line.substr(offset, end - offset), &iLength)) return hlrBadContentLength;
        if (f.bContentLengthSeen && iLength != f.iContentLength) return hlrBadContentLength;
        f.bContentLengthSeen = true;
        f.iContentLength = iLength;
        return hlrAccepted;
    }
    if (NameIsNoCase(name, "transfer-encoding")) return hlrTransferEncoding;
    if (f.iHeaderLines > 1 && NameIsNoCase(name, "connection")) ParseConnectionTokens(f, line);
    // Range and If-Range decide which bytes of a file go out: their names are matched in any letter
    // case, so that no client's spelling turns a conditional range into an unconditional one.
    if (f.iHeaderLines > 1 && NameIsNoCase(name, "range")) {
        f.strRange = TrimmedFieldValue(line, colon + 1);
        return hlrAccepted;
    }
    if (f.iHeaderLines > 1 && NameIsNoCase(name, "if-range")) {
        f.bIfRange = true;
        return hlrAccepted;
    }
    if (!bBlankAfterColon) return hlrAccepted;

    if (name == "User-Agent") {
        ParseUserAgent(f, line);
        u.bUserAgent = true;
    } else if (name == "CSeq") {
        u.bCSeq = true;
        u.iCSeq = LeadingInteger(line, valueStart);
    } else if (name == "Transport") {
        f.strTransport = line.substr(valueStart);
    } else if (name == "Session") {
        const size_t end = line.find(';', valueStart);
        f.strSession =
            line.substr(valueStart, end == std::string::npos ? std::string::npos : end - valueStart);
    } else if (name == "Content-Type") {
        const size_t boundary = line.find("boundary=", valueStart);
        if (boundary != std::string::npos) f.strBoundary = line.substr(boundary + 9);
    } else {
        static constexpr struct {
            std::string_view name;
            std::string SHTTPRequestFields::*pField;
        } kTexts[] = {
            {"Host", &SHTTPRequestFields::strHost},
            {"Authorization", &SHTTPRequestFields::strAuthorization},
            {"Cookie", &SHTTPRequestFields::strCookie},
            {"Connection", &SHTTPRequestFields::strConnection},
            {"Upgrade", &SHTTPRequestFields::strUpgrade},
            {"Sec-WebSocket-Key", &SHTTPRequestFields::strWebSocketKey},
            {"Sec-WebSocket-Protocol", &SHTTPRequestFields::strWebSocketProtocol},
            {"Origin", &SHTTPRequestFields::strOrigin},
        };
        for (const auto& text : kTexts) {
            if (name == text.name) {
                f.*text.pField = line.substr(valueStart);
                break;
            }
        }
    }
    return hlrAccepted;
}

SHTTPByteRange ParseByteRangeField(const std::string& strValue) {
    constexpr size_t kUnitLength = 6;  // "bytes="
    if (!StartsWithNoCase(strValue, "bytes=")) return SHTTPByteRange();
    SHTTPByteRange first;
    int32_t iRanges = 0;
    size_t at = kUnitLength;
    while (at <= strValue.size()) {
        size_t end = strValue.find(',', at);
        if (end == std::string::npos) end = strValue.size();
        const size_t next = end + 1;
        while (at < end && (strValue[at] == ' ' || strValue[at] == '\t')) ++at;
        while (end > at && (strValue[end - 1] == ' ' || strValue[end - 1] == '\t')) --end;
        if (at < end) {
            SHTTPByteRange range;
            // One bad range makes the whole set one to ignore (RFC 9110 section 14.1.1).
            if (!ParseRangeSpec(std::string_view(strValue).substr(at, end - at), &range))
                return SHTTPByteRange();
            if (++iRanges == 1) first = range;
        }
        at = next;
    }
    if (iRanges > 1) first = SHTTPByteRange{SHTTPByteRange::brSeveral};
    return first;
}

int32_t ResolveByteRange(const SHTTPByteRange& range, int64_t llSize, int64_t* pllFirst, int64_t* pllLength) {
    *pllFirst = 0;
    *pllLength = 0;
    if (llSize < 0) llSize = 0;
    if (range.eKind == SHTTPByteRange::brFirstLast) {
        if (range.llFirst >= llSize) return braNotSatisfiable;
        const int64_t llLast = range.llLast < 0 || range.llLast >= llSize ? llSize - 1 : range.llLast;
        *pllFirst = range.llFirst;
        *pllLength = llLast - range.llFirst + 1;
        return braRange;
    }
    if (range.eKind == SHTTPByteRange::brSuffix) {
        if (range.llSuffixLength < 1 || llSize == 0) return braNotSatisfiable;
        const int64_t llLength = range.llSuffixLength < llSize ? range.llSuffixLength : llSize;
        *pllFirst = llSize - llLength;
        *pllLength = llLength;
        return braRange;
    }
    return braWhole;
}

bool ParseRequestRange(const std::string& strRange, int64_t* pllFirst, int64_t* pllLength) {
    *pllFirst = 0;
    *pllLength = 0;
    const SHTTPByteRange range = ParseByteRangeField(strRange);
    if (range.eKind != SHTTPByteRange::brFirstLast) return false;
    *pllFirst = range.llFirst;
    // A last position at the largest number reads as "to the end" (its length would not fit).
    if (range.llLast >= 0 && range.llLast - range.llFirst < INT64_MAX)
        *pllLength = range.llLast - range.llFirst + 1;
    return true;
}
