#include "connection/HTTPRequestFields.h"

#include <cstring>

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
    // Lengths are framing: their names are matched in any letter case so that no peer can slip a
    // body past this reader that another reader in front of it would count.
    if (StartsWithNoCase(line, "Content-Length:")) {
        size_t offset = 15;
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
    if (StartsWithNoCase(line, "Transfer-Encoding:")) return hlrTransferEncoding;
    if (f.iHeaderLines > 1 && StartsWithNoCase(line, "Connection:")) ParseConnectionTokens(f, line);

    if (StartsWith(line, "User-Agent: ")) {
        ParseUserAgent(f, line);
        u.bUserAgent = true;
    } else if (StartsWith(line, "CSeq: ")) {
        u.bCSeq = true;
        u.iCSeq = LeadingInteger(line, 6);
    } else if (StartsWith(line, "Transport: ")) {
        f.strTransport = line.substr(11);
    } else if (StartsWith(line, "Session: ")) {
        const size_t end = line.find(';', 9);
        f.strSession = line.substr(9, end == std::string::npos ? std::string::npos : end - 9);
    } else if (StartsWith(line, "Content-Type: ")) {
        const size_t boundary = line.find("boundary=", 14);
        if (boundary != std::string::npos) f.strBoundary = line.substr(boundary + 9);
    } else {
        static const struct {
            const char* szName;
            std::string SHTTPRequestFields::*pField;
        } kTexts[] = {
            {"Host: ", &SHTTPRequestFields::strHost},
            {"Authorization: ", &SHTTPRequestFields::strAuthorization},
            {"Range: ", &SHTTPRequestFields::strRange},
            {"Cookie: ", &SHTTPRequestFields::strCookie},
            {"Connection: ", &SHTTPRequestFields::strConnection},
            {"Upgrade: ", &SHTTPRequestFields::strUpgrade},
            {"Sec-WebSocket-Key: ", &SHTTPRequestFields::strWebSocketKey},
            {"Sec-WebSocket-Protocol: ", &SHTTPRequestFields::strWebSocketProtocol},
            {"Origin: ", &SHTTPRequestFields::strOrigin},
        };
        for (const auto& text : kTexts) {
            if (StartsWith(line, text.szName)) {
                f.*text.pField = line.substr(std::strlen(text.szName));
                break;
            }
        }
    }
    return hlrAccepted;
}

bool ParseRequestRange(const std::string& strRange, int64_t* pllFirst, int64_t* pllLength) {
    *pllFirst = 0;
    *pllLength = 0;
    if (strRange.size() < 8 || !StartsWith(strRange, "bytes=")) return false;
    const std::string rest = strRange.substr(6);
    const size_t dash = rest.find('-');
    if (dash == std::string::npos) return false;
    auto number = [](const std::string& text) {
        int64_t llValue = 0;
        for (char c : text) {
            if (c < '0' || c > '9' || llValue > (INT64_MAX - 9) / 10) break;
            llValue = llValue * 10 + (c - '0');
        }
        return llValue;
    };
    const int64_t llFirst = dash == 0 ? 0 : number(rest.substr(0, dash));
    *pllFirst = llFirst;
    if (dash + 1 < rest.size()) {
        const int64_t llLast = number(rest.substr(dash + 1));
        *pllLength = llLast < llFirst ? 0 : llLast - llFirst + 1;
    }
    return true;
}
