#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The request (or reply) being read on an HTTP or RTSP conversation, and the parsing of its header
// lines. The record belongs to the connection context; it is reset, not freed, after every message.
// Not thread-safe: read and written only by the thread that reads the conversation.
struct SHTTPRequestFields {
    // Bounds on what a peer may send in one message's header.
    static constexpr uint32_t kMaxLineLength = 1000;  // terminator included
    static constexpr int32_t kMaxHeaderLines = 100;   // request line included
    static constexpr int32_t kMaxBodyWithoutAsking = 0x1000;

    enum EObject : int32_t { hoHeader = 0, hoBody = 1 };
    // rmOther: an RTSP request line of any other form (another method, or a target that is not an
    // "rtsp://" URL): it is answered all the same, so that the player does not wait.
    enum ERTSPMethod : int32_t {
        rmNone = 0, rmOptions, rmDescribe, rmSetup, rmPlay, rmTeardown, rmGetParameter, rmSetParameter, rmReply,
        rmOther
    };
    enum ERequestKind : int32_t { rkNone = 0, rkGet, rkPost, rkHead, rkReply };
    enum EClientRequest : int32_t { crNone = 0, crWebRequest = 1, crCheckState = 2 };

    bool bBodyAccepted = false;
    bool bReadBody = true;
    int32_t ehttpoCurrentObject = hoHeader;
    int32_t eRTSPMethod = rmNone;
    int32_t eRequestKind = rkNone;
    int32_t eClientRequest = crNone;
    int32_t iContentLength = 0;
    int32_t iBodyBytesRead = 0;
    int32_t iReplyCode = 0;
    std::string strLine;
    std::string strURL;
    std::string strUserAgentName;
    std::string strUserAgentVersion;
    std::string strTransport;
    std::string strBoundary;
    std::string strHost;
    std::string strAuthorization;
    std::string strRange;   // the "Range" value, blanks around it removed (the name in any letter case)
    bool bIfRange = false;  // an "If-Range" field came (the name in any letter case)
    std::string strCookie;
    std::string strUpgrade;
    std::string strWebSocketKey;
    std::string strWebSocketProtocol;
    std::string strConnection;
    std::string strOrigin;  // "Origin" of a browser's request (checked on WebSocket upgrades)
    std::string strSession;  // "Session" of an RTSP message, without its ";timeout=" and other parameters
    // The accepted body (grown to iContentLength when the first body byte is due).
    std::vector<uint8_t> vecBody;
    // Header lines seen in this message, and whether a Content-Length or Transfer-Encoding came.
    int32_t iHeaderLines = 0;
    int32_t iHeaderBytes = 0;  // bytes of this message's complete header lines, terminators included
    bool bContentLengthSeen = false;
    bool bBodyDecided = false;  // bBodyAccepted has been decided for this message
    // Persistence: the request line named HTTP/1.1 or later, and the tokens of its "Connection" fields
    // (any letter case, any number of fields).
    bool bHTTP11 = false;
    bool bConnectionClose = false;
    bool bConnectionKeepAlive = false;

    // Whether the connection must close after the reply to this request (RFC 9112 section 9.3): the
    // request says "close", or it is older than HTTP/1.1 and does not ask for keep-alive.
    bool AsksToClose() const { return bConnectionClose || (!bHTTP11 && !bConnectionKeepAlive); }

    // An interleaved frame ("$", channel, 16-bit big-endian length, data) that an RTSP peer sent between
    // messages (RTCP reports of players): the header bytes read so far and the data still to discard.
    // Kept across Reset (a frame may come in pieces).
    uint8_t interleavedHead[4] = {0, 0, 0, 0};
    int32_t iInterleavedHeadBytes = 0;
    int32_t iInterleavedSkip = 0;
    // The data of a frame short enough to be kept (RTCP), as far as it has come.
    std::vector<uint8_t> interleavedData;

    // Clears the record for the next message; strTransport keeps the last Transport header.
    void Reset();
};

// What a header line changes on the context itself (the record's own fields are set directly).
struct SHTTPContextUpdates {
    bool bRTSP = false;          // an RTSP request line: the conversation becomes RTSP for good
    bool bRequestURL = false;    // strRequestURL holds the new request URL
    std::string strRequestURL;
    bool bCSeq = false;          // iCSeq holds the new CSeq
    int32_t iCSeq = 0;
    bool bUserAgent = false;     // strUserAgentName/Version were set
};

// Results of ParseHTTPHeaderLine.
enum EHTTPLineResult : int32_t {
    hlrAccepted = 0,
    hlrBadContentLength = 1,  // malformed, negative, overflowing, or a second different value
    hlrTooManyLines = 2,      // more than kMaxHeaderLines lines in one header
    hlrTransferEncoding = 3,  // a Transfer-Encoding header: bodies are only framed by Content-Length
    hlrBadFieldLine = 4,      // a line after the first that is not "name:value" (a second request line,
                              // white space in or before the name, a folded line)
    hlrNulCharacter = 5,      // a NUL byte: texts reach routers and extensions as C strings
};

// Parses one header line (terminator already stripped, not empty) into `fields` and `updates`.
// The first line of a message, and only the first, is the request or status line; every later line
// must be a field line whose name (no white space or control characters) is followed directly by
// ":". hlrAccepted, or the reason the message must be refused (the connection is then closed: its
// framing can no longer be trusted).
int32_t ParseHTTPHeaderLine(SHTTPRequestFields& fields, const std::string& strLine, SHTTPContextUpdates& updates);

// Strict decimal Content-Length: one or more digits only, at most 2^31 - 1. False otherwise.
bool ParseContentLength(const std::string& strValue, int32_t* piLength);

// A request's Range (RFC 9110 section 14.1) as read before the length of what it asks for is known.
struct SHTTPByteRange {
    enum EKind : int32_t {
        brNone = 0,       // no Range, or one to ignore: another unit, a malformed range set, a range
                          // whose last position lies before its first
        brFirstLast = 1,  // "bytes=FIRST-" or "bytes=FIRST-LAST"
        brSuffix = 2,     // "bytes=-LENGTH": the last LENGTH bytes
        brSeveral = 3,    // more than one range
    };
    int32_t eKind = brNone;
    int64_t llFirst = 0;         // brFirstLast
    int64_t llLast = -1;         // brFirstLast: the last position, -1 up to the end
    int64_t llSuffixLength = 0;  // brSuffix
    bool bIfRange = false;       // an If-Range came with it: it applies only when its validator matches
};

// Reads a Range value: the unit "bytes" in any letter case, "=", then a comma-separated list of
// ranges (blanks around the commas and empty elements allowed). Positions are decimal digits only; a
// number above 2^63 - 1 counts as 2^63 - 1. brNone for anything else. Pure; any thread.
SHTTPByteRange ParseByteRangeField(const std::string& strValue);

// What to send of a representation of `llSize` bytes for `range` (If-Range aside: the caller decides
// it). brNone and brSeveral: the whole, `*pllFirst` and `*pllLength` 0 (several ranges are answered
// with the whole representation, never with the first range alone). A range: its first position and
// its length, cut at the end. A first position at or past the end, a suffix of 0 bytes and any range
// of an empty representation are not satisfiable.
enum EByteRangeAnswer : int32_t { braWhole = 0, braRange = 1, braNotSatisfiable = 2 };
int32_t ResolveByteRange(const SHTTPByteRange& range, int64_t llSize, int64_t* pllFirst, int64_t* pllLength);

// A single "bytes=FIRST-" or "bytes=FIRST-LAST" Range text (ParseByteRangeField): first and length
// (0: to the end). False, both 0, for any other text: no Range, a suffix range (its first position
// needs the length), several ranges, or one to ignore.
bool ParseRequestRange(const std::string& strRange, int64_t* pllFirst, int64_t* pllLength);
