/*
 * Feeds header lines, one at a time, to the parser that fills a request record and a set of
 * updates for the surrounding context, then checks the result code and what was stored. The first
 * line given to a record is taken as its request or status line and later ones as fields, so tests
 * of fields send a request line first. Reset prepares the record for the next request. Further
 * tests turn range texts into positions, resolve them against a file size, and decide whether the
 * connection closes.
 */
#include <gtest/gtest.h>

#include <string>

#include "connection/HTTPRequestFields.h"

namespace {

// Parses the lines of one header into a fresh record; the result of the first refused line, or
// hlrAccepted.
int32_t ParseLines(SHTTPRequestFields& fields, SHTTPContextUpdates& updates, std::initializer_list<const char*> lines) {
    for (const char* line : lines) {
        // Both records carry over from line to line, which lets a repeated field or a second
        // request line be noticed. After a refusal they keep what the earlier lines stored.
        const int32_t result = ParseHTTPHeaderLine(fields, line, updates);
        if (result != hlrAccepted) return result;
    }
    return hlrAccepted;
}

TEST(HTTPRequestFieldsTest, RequestAndStatusLinesSetKindTargetAndCode) {
    struct Case {
        const char* line;
        // Zero here and in rtsp means that the line set nothing of that protocol. An unknown HTTP
        // method such as PUT, or "get" in lower case, leaves both at zero and the line is still
        // accepted.
        int32_t kind;
        int32_t rtsp;
        const char* url;
        // A status code too large for 32 bits is held at INT32_MAX instead of wrapping.
        int32_t code;
        // Set by RTSP request lines, also by those whose method ends as rmOther, but not by an
        // RTSP status line.
        bool rtspFormat;
        const char* requestURL;  // null: unchanged
    } cases[] = {
        {"GET /index.html HTTP/1.1", SHTTPRequestFields::rkGet, 0, "/index.html", 0, false, "/index.html"},
        {"POST /form HTTP/1.1", SHTTPRequestFields::rkPost, 0, "/form", 0, false, "/form"},
        {"HEAD /x", SHTTPRequestFields::rkHead, 0, "/x", 0, false, "/x"},
        {"get / HTTP/1.1", 0, 0, "", 0, false, nullptr},
        {"PUT / HTTP/1.1", 0, 0, "", 0, false, nullptr},
        {"HTTP/1.1 404 Not Found", SHTTPRequestFields::rkReply, 0, "", 404, false, nullptr},
        {"RTSP/1.0 200 OK", 0, SHTTPRequestFields::rmReply, "", 200, false, nullptr},
        {"HTTP/1.1 99999999999 x", SHTTPRequestFields::rkReply, 0, "", INT32_MAX, false, nullptr},
        {"DESCRIBE rtsp://host:554/stream/1.sdp RTSP/1.0", 0, SHTTPRequestFields::rmDescribe, "/stream/1.sdp", 0,
         true, "rtsp://host:554/stream/1.sdp"},
        {"OPTIONS * RTSP/1.0", 0, SHTTPRequestFields::rmOptions, "* RTSP/1.0", 0, true, nullptr},
        {"PLAY rtsp://host RTSP/1.0", 0, SHTTPRequestFields::rmPlay, "host RTSP/1.0", 0, true,
         "rtsp://host RTSP/1.0"},
        {"BREW rtsp://h/x RTSP/1.0", 0, SHTTPRequestFields::rmOther, "", 0, true, nullptr},
        {"PAUSE rtsp://h/x RTSP/1.0", 0, SHTTPRequestFields::rmOther, "", 0, true, nullptr},
        {"DESCRIBE /stream/1.sdp RTSP/1.0", 0, SHTTPRequestFields::rmOther, "", 0, true, nullptr},
    };
    for (const Case& c : cases) {
        // Fresh records for each case, because a second start line in the same record would be
        // refused as a bad field.
        SHTTPRequestFields f;
        SHTTPContextUpdates u;
        EXPECT_EQ(hlrAccepted, ParseHTTPHeaderLine(f, c.line, u)) << c.line;
        EXPECT_EQ(c.kind, f.eRequestKind) << c.line;
        EXPECT_EQ(c.rtsp, f.eRTSPMethod) << c.line;
        EXPECT_EQ(c.url, f.strURL) << c.line;
        EXPECT_EQ(c.code, f.iReplyCode) << c.line;
        EXPECT_EQ(c.rtspFormat, u.bRTSP) << c.line;
        EXPECT_EQ(c.requestURL != nullptr, u.bRequestURL) << c.line;
        // A null expectation has no text to compare; the flag checked above already says that no
        // URL was reported.
        if (c.requestURL) {
            EXPECT_EQ(c.requestURL, u.strRequestURL) << c.line;
        }
    }
}

// All the fields go into one record, which also shows that none of them overwrites another's text.
TEST(HTTPRequestFieldsTest, HeaderTextsAreKeptAsReceived) {
    SHTTPRequestFields f;
    SHTTPContextUpdates u;
    ASSERT_EQ(hlrAccepted,
              ParseLines(f, u,
                         {"GET / HTTP/1.1", "Host:  cam:80 ", "Authorization: Basic eA==", "Range: bytes=1-2",
                          "Cookie: a=b", "Connection: keep-alive", "Upgrade: websocket", "Sec-WebSocket-Key: k",
                          "Sec-WebSocket-Protocol: p", "Content-Type: multipart/form-data; boundary=XyZ",
                          "Transport: RTP/AVP;unicast", "CSeq: 7", "host: other"}));
    EXPECT_EQ(" cam:80 ", f.strHost);  // "host:" in lower case is not the Host header
    EXPECT_EQ("Basic eA==", f.strAuthorization);
    EXPECT_EQ("bytes=1-2", f.strRange);
    EXPECT_EQ("a=b", f.strCookie);
    EXPECT_EQ("keep-alive", f.strConnection);
    EXPECT_EQ("websocket", f.strUpgrade);
    EXPECT_EQ("k", f.strWebSocketKey);
    EXPECT_EQ("p", f.strWebSocketProtocol);
    // Only the value of the boundary parameter is kept, not the media type before it.
    EXPECT_EQ("XyZ", f.strBoundary);
    EXPECT_EQ("RTP/AVP;unicast", f.strTransport);
    // The sequence number is handed over through the updates, not kept with the request's texts.
    EXPECT_TRUE(u.bCSeq);
    EXPECT_EQ(7, u.iCSeq);
}

TEST(HTTPRequestFieldsTest, UserAgentGivesNameAndVersion) {
    // The name ends at the first "/" or "(", so "Mozilla (X11)" keeps the blank before the
    // parenthesis. After a slash the version runs to the next blank; in parentheses it needs the
    // closing one, and without it stays empty.
    struct Case {
        const char* line;
        const char* name;
        const char* version;
    } cases[] = {
        {"User-Agent: VLC/3.0.18 LibVLC/3.0.18", "VLC", "3.0.18"},
        {"User-Agent: Mozilla (X11)", "Mozilla ", "X11"},
        {"User-Agent: Mozilla (X11", "Mozilla ", ""},
        {"User-Agent: curl", "curl", ""},
    };
    for (const Case& c : cases) {
        SHTTPRequestFields f;
        SHTTPContextUpdates u;
        ASSERT_EQ(hlrAccepted, ParseLines(f, u, {"GET / HTTP/1.1", c.line}));
        EXPECT_TRUE(u.bUserAgent);
        EXPECT_EQ(c.name, f.strUserAgentName) << c.line;
        EXPECT_EQ(c.version, f.strUserAgentVersion) << c.line;
    }
}

TEST(HTTPRequestFieldsTest, ContentLengthIsParsedStrictly) {
    struct Case {
        // These lists only refer to arrays that live as long as cases does. The loop may read
        // them, but a copy kept beyond the test would dangle.
        std::initializer_list<const char*> lines;
        int32_t result;
        // The length left in the record after the last line. A refused value does not replace an
        // earlier one: 5 followed by 6 is refused and leaves 5, while 5 repeated as 5 is accepted.
        // 2147483648 is one more than INT32_MAX and is refused rather than clamped, unlike a
        // status code.
        int32_t length;
    } cases[] = {
        {{"Content-Length: 5"}, hlrAccepted, 5},
        {{"content-length:12 "}, hlrAccepted, 12},
        {{"Content-Length: 2147483647"}, hlrAccepted, INT32_MAX},
        {{"Content-Length: 5", "Content-Length: 5"}, hlrAccepted, 5},
        {{"Content-Length: 2147483648"}, hlrBadContentLength, 0},
        {{"Content-Length: 99999999999999999999"}, hlrBadContentLength, 0},
        {{"Content-Length: -1"}, hlrBadContentLength, 0},
        {{"Content-Length: +1"}, hlrBadContentLength, 0},
        {{"Content-Length: 1x"}, hlrBadContentLength, 0},
        {{"Content-Length: 0x10"}, hlrBadContentLength, 0},
        {{"Content-Length: "}, hlrBadContentLength, 0},
        {{"Content-Length: 1 2"}, hlrBadContentLength, 0},
        {{"Content-Length: 5", "CONTENT-LENGTH: 6"}, hlrBadContentLength, 5},
        {{"Transfer-Encoding: chunked"}, hlrTransferEncoding, 0},
    };
    for (const Case& c : cases) {
        SHTTPRequestFields f;
        SHTTPContextUpdates u;
        ASSERT_EQ(hlrAccepted, ParseHTTPHeaderLine(f, "POST / HTTP/1.1", u));
        EXPECT_EQ(c.result, ParseLines(f, u, c.lines)) << *c.lines.begin();
        EXPECT_EQ(c.length, f.iContentLength) << *c.lines.begin();
    }
}

TEST(HTTPRequestFieldsTest, OnlyTheFirstLineIsTheRequestLine) {
    struct Case {
        std::initializer_list<const char*> lines;
        int32_t result;
        int32_t kind;
        int32_t rtsp;
        const char* url;
    } cases[] = {
        {{"PUT /public", "Host: h", "GET /secret HTTP/1.1"}, hlrBadFieldLine, 0, 0, ""},
        {{"GET /public HTTP/1.1", "GET /secret HTTP/1.1"}, hlrBadFieldLine, SHTTPRequestFields::rkGet, 0, "/public"},
        {{"Host: h", "HEAD /secret HTTP/1.1"}, hlrBadFieldLine, 0, 0, ""},
        {{"BREW rtsp://h/x RTSP/1.0", "PLAY rtsp://h/secret RTSP/1.0"}, hlrBadFieldLine, 0,
         SHTTPRequestFields::rmOther, ""},
        {{"PUT /public HTTP/1.1", "Host: h"}, hlrAccepted, 0, 0, ""},
        {{"HTTP/1.1 200 OK", "Content-Length: 0"}, hlrAccepted, SHTTPRequestFields::rkReply, 0, ""},
    };
    for (const Case& c : cases) {
        SHTTPRequestFields f;
        SHTTPContextUpdates u;
        EXPECT_EQ(c.result, ParseLines(f, u, c.lines)) << *c.lines.begin();
        EXPECT_EQ(c.kind, f.eRequestKind) << *c.lines.begin();
        EXPECT_EQ(c.rtsp, f.eRTSPMethod) << *c.lines.begin();
        // The target is still that of the first line, so a refused second request line cannot
        // redirect the request.
        EXPECT_EQ(c.url, f.strURL) << *c.lines.begin();
    }
}

TEST(HTTPRequestFieldsTest, FieldNamesEndAtTheColon) {
    struct Case {
        // Names holding blanks or control characters are refused instead of being skipped as
        // unknown, so "Content-Length : 5" cannot pass unnoticed. Values may be empty or contain
        // further colons. The literals with \x01 and \x7f are split in two because the "A" after
        // them would otherwise be read as another hex digit.
        const char* line;
        int32_t result;
    } cases[] = {
        {"Content-Length : 5", hlrBadFieldLine},
        {"Transfer-Encoding : chunked", hlrBadFieldLine},
        {"Content-Length\t: 5", hlrBadFieldLine},
        {"Content Length: 5", hlrBadFieldLine},
        {" Content-Length: 5", hlrBadFieldLine},  // a folded continuation line
        {"\tX-A: b", hlrBadFieldLine},
        {": 5", hlrBadFieldLine},
        {"Host h", hlrBadFieldLine},
        {"X\x01" "A: b", hlrBadFieldLine},
        {"X\x7f" "A: b", hlrBadFieldLine},
        {"X-A:", hlrAccepted},
        {"X-A:b c : d", hlrAccepted},
        {"Content-Length:5", hlrAccepted},
        {"Host: h : 80", hlrAccepted},
    };
    for (const Case& c : cases) {
        SHTTPRequestFields f;
        SHTTPContextUpdates u;
        ASSERT_EQ(hlrAccepted, ParseHTTPHeaderLine(f, "POST / HTTP/1.1", u));
        EXPECT_EQ(c.result, ParseHTTPHeaderLine(f, c.line, u)) << c.line;
        // The condition is evaluated before the "?:". Of the accepted lines only
        // "Content-Length:5" starts with C, so it alone expects 5; the refused ones must leave the
        // length at 0.
        EXPECT_EQ(c.result == hlrAccepted && c.line[0] == 'C' ? 5 : 0, f.iContentLength) << c.line;
    }
}

TEST(HTTPRequestFieldsTest, TextsAreTakenForTheirWholeNameFollowedByColonAndBlank) {
    // Host and Transport are matched in exact letter case and with one blank after the colon;
    // further blanks belong to the value, so "Transport:  t " gives " t ". Content-Length is
    // matched in other letter cases and without the blank too. Lines that match no name are
    // accepted and store nothing here.
    struct Case {
        const char* line;
        const char* host;       // strHost after the line
        const char* transport;  // strTransport after the line
        int32_t contentLength;
    } cases[] = {
        {"Host: h", "h", "", 0},
        {"Host:h", "", "", 0},  // taken as sent: the blank after the colon is part of the name's form
        {"Host:", "", "", 0},
        {"Hosts: h", "", "", 0},
        {"Hos: h", "", "", 0},
        {"HOST: h", "", "", 0},
        {"Host: h: 80", "h: 80", "", 0},
        {"Transport: t", "", "t", 0},
        {"Transport:  t ", "", " t ", 0},
        {"TRANSPORT: t", "", "", 0},
        {"Content-Length: 7", "", "", 7},
        {"content-LENGTH:7", "", "", 7},
        {"Content-Lengths: 7", "", "", 0},
        {"X-Content-Length: 7", "", "", 0},
    };
    for (const Case& c : cases) {
        SHTTPRequestFields f;
        SHTTPContextUpdates u;
        ASSERT_EQ(hlrAccepted, ParseLines(f, u, {"GET / HTTP/1.1", c.line})) << c.line;
        EXPECT_EQ(c.host, f.strHost) << c.line;
        EXPECT_EQ(c.transport, f.strTransport) << c.line;
        EXPECT_EQ(c.contentLength, f.iContentLength) << c.line;
    }
}

TEST(HTTPRequestFieldsTest, NulBytesAreRefusedInEveryLine) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL in the string; a plain character pointer would
    // end there and the parser would never see it. For the same reason these lines do not go
    // through ParseLines, which takes such pointers.
    for (const std::string& first : {"GET /ext/a\0/../secret HTTP/1.1"s, "POST /a\0 HTTP/1.1"s,
                                     "DESCRIBE rtsp://h/a\0/b RTSP/1.0"s, "\0GET / HTTP/1.1"s}) {
        SHTTPRequestFields f;
        SHTTPContextUpdates u;
        EXPECT_EQ(hlrNulCharacter, ParseHTTPHeaderLine(f, first, u));
        // The line is refused as a whole: not even the part of the target before the NUL is
        // stored.
        EXPECT_EQ("", f.strURL);
        EXPECT_FALSE(u.bRequestURL);
    }
    for (const std::string& field : {"Host: a\0b"s, "Authorization: Basic eA==\0x"s, "X-A\0: b"s}) {
        SHTTPRequestFields f;
        SHTTPContextUpdates u;
        ASSERT_EQ(hlrAccepted, ParseHTTPHeaderLine(f, "GET / HTTP/1.1", u));
        EXPECT_EQ(hlrNulCharacter, ParseHTTPHeaderLine(f, field, u));
        EXPECT_EQ("", f.strHost);
        EXPECT_EQ("", f.strAuthorization);
    }
}

TEST(HTTPRequestFieldsTest, HeaderLineCountIsBounded) {
    SHTTPRequestFields f;
    SHTTPContextUpdates u;
    // The request line counts towards the limit, so kMaxHeaderLines - 1 fields fit after it and
    // the next line is refused.
    for (int32_t i = 0; i < SHTTPRequestFields::kMaxHeaderLines; ++i) {
        ASSERT_EQ(hlrAccepted, ParseHTTPHeaderLine(f, i == 0 ? "GET / HTTP/1.1" : "X-A: b", u));
    }
    EXPECT_EQ(hlrTooManyLines, ParseHTTPHeaderLine(f, "X-A: b", u));
}

TEST(HTTPRequestFieldsTest, ResetKeepsOnlyTheTransport) {
    SHTTPRequestFields f;
    SHTTPContextUpdates u;
    ASSERT_EQ(hlrAccepted, ParseLines(f, u, {"SETUP rtsp://h/a RTSP/1.0", "Transport: t1", "Content-Length: 3"}));
    // Moved off its default so that the check after Reset shows it being set back to true.
    f.bReadBody = false;
    f.Reset();
    EXPECT_EQ("t1", f.strTransport);
    EXPECT_TRUE(f.strURL.empty());
    EXPECT_EQ(0, f.eRTSPMethod);
    EXPECT_EQ(0, f.iContentLength);
    EXPECT_TRUE(f.bReadBody);
    // Succeeds only if Reset also forgot that a first line was read and a length was given:
    // otherwise PLAY would be a bad field line, and 9 after the earlier 3 a conflicting length.
    EXPECT_EQ(hlrAccepted, ParseLines(f, u, {"PLAY rtsp://h/a RTSP/1.0", "Content-Length: 9"}));
}

TEST(HTTPRequestFieldsTest, RangeGivesFirstAndLength) {
    // Only one range with its first position can be told as first and length; every other form
    // (a suffix, several ranges, a range to ignore) is no range.
    struct Case {
        const char* range;
        bool result;
        int64_t first;
        // Zero means up to the end of the file when the result is true. Both ends are included in
        // a range, so 0-99 gives 99 - 0 + 1 = 100 and 5-5 gives 1. A first position too large for
        // 64 bits is held at INT64_MAX.
        int64_t length;
    } cases[] = {
        {"bytes=100-", true, 100, 0},
        {"bytes=-500", false, 0, 0},
        {"bytes=100-50", false, 0, 0},
        {"bytes=100", false, 0, 0},
        {"bytes=0-99", true, 0, 100},
        {"items=1-2", false, 0, 0},
        {"bytes=", false, 0, 0},
        {"bytes=5-5", true, 5, 1},
        {"bytes=0-9,20-29", false, 0, 0},
        {"bytes=99999999999999999999999-", true, INT64_MAX, 0},
        {"bytes=0-99999999999999999999999", true, 0, 0},  // a length that does not fit: to the end
    };
    for (const Case& c : cases) {
        // Starting from -1 shows that both outputs are written, with zeros, also when the text is
        // no range.
        int64_t first = -1, length = -1;
        EXPECT_EQ(c.result, ParseRequestRange(c.range, &first, &length)) << c.range;
        EXPECT_EQ(c.first, first) << c.range;
        EXPECT_EQ(c.length, length) << c.range;
    }
}

TEST(HTTPRequestFieldsTest, ByteRangeFieldIsReadAsHTTPDefinesIt) {
    using R = SHTTPByteRange;
    struct Case {
        const char* value;
        int32_t kind;
        int64_t first;
        // -1 stands for an open end, as in "bytes=100-". One invalid range spoils the whole list:
        // "0-9,20-10" is brNone, not the single range 0-9.
        int64_t last;
        int64_t suffix;
    } cases[] = {
        {"bytes=100-199", R::brFirstLast, 100, 199, 0},
        {"bytes=100-", R::brFirstLast, 100, -1, 0},
        {"BYTES=7-7", R::brFirstLast, 7, 7, 0},
        {"bytes=-500", R::brSuffix, 0, -1, 500},
        {"bytes=-0", R::brSuffix, 0, -1, 0},
        {"bytes=5-9,", R::brFirstLast, 5, 9, 0},  // empty list elements do not count
        {"bytes=, 5-9 ,", R::brFirstLast, 5, 9, 0},
        {"bytes=0-9,20-29", R::brSeveral, 0, -1, 0},
        {"bytes=-5, 0-0", R::brSeveral, 0, -1, 0},
        {"bytes=-99999999999999999999999", R::brSuffix, 0, -1, INT64_MAX},
        // Ranges to ignore: last before first, no dash, signs, blanks inside, other units, nothing.
        {"bytes=20-10", R::brNone, 0, -1, 0},
        {"bytes=0-9,20-10", R::brNone, 0, -1, 0},
        {"bytes=5", R::brNone, 0, -1, 0},
        {"bytes=-", R::brNone, 0, -1, 0},
        {"bytes=+5-9", R::brNone, 0, -1, 0},
        {"bytes=5 -9", R::brNone, 0, -1, 0},
        {"bytes=1-2-3", R::brNone, 0, -1, 0},
        {"bytes=0x10-", R::brNone, 0, -1, 0},
        {"items=0-9", R::brNone, 0, -1, 0},
        {"bytes=", R::brNone, 0, -1, 0},
        {"bytes=,", R::brNone, 0, -1, 0},
        {"", R::brNone, 0, -1, 0},
    };
    for (const Case& c : cases) {
        const SHTTPByteRange range = ParseByteRangeField(c.value);
        EXPECT_EQ(c.kind, range.eKind) << c.value;
        // The positions have a meaning only for their own kind, so after a wrong kind further
        // checks would only add noise.
        if (range.eKind != c.kind) continue;
        // For brSeveral and brNone the positions in the table are not compared; only the kind
        // counts there.
        if (c.kind == R::brFirstLast) {
            EXPECT_EQ(c.first, range.llFirst) << c.value;
            EXPECT_EQ(c.last, range.llLast) << c.value;
        }
        if (c.kind == R::brSuffix) EXPECT_EQ(c.suffix, range.llSuffixLength) << c.value;
        // The function sees the Range value alone; whether an If-Range field came with it is
        // recorded while the header lines are parsed.
        EXPECT_FALSE(range.bIfRange);
    }
}

TEST(HTTPRequestFieldsTest, ByteRangeResolvedAgainstTheLengthGivesWholeRangeOrUnsatisfiable) {
    struct Case {
        const char* value;
        int64_t size;
        // braWhole means that the range is ignored and the file sent entire; braNotSatisfiable
        // means that the range is valid but covers no byte. A last position beyond the end is cut
        // to it: 9000-20000 of 10000 bytes ends at 9999 and gives 1000 bytes. A first position
        // equal to the size is already outside, and in an empty file neither "0-" nor "-1" finds a
        // byte.
        int32_t answer;
        int64_t first;
        int64_t length;
    } cases[] = {
        {"bytes=-500", 10000, braRange, 9500, 500},  // the last 500 bytes, not the first 501
        {"bytes=-500", 300, braRange, 0, 300},       // longer than the file: all of it
        {"bytes=-0", 10000, braNotSatisfiable, 0, 0},
        {"bytes=-1", 0, braNotSatisfiable, 0, 0},
        {"bytes=100-199", 10000, braRange, 100, 100},
        {"bytes=100-", 10000, braRange, 100, 9900},
        {"bytes=9000-20000", 10000, braRange, 9000, 1000},
        {"bytes=9999-", 10000, braRange, 9999, 1},
        {"bytes=10000-", 10000, braNotSatisfiable, 0, 0},
        {"bytes=0-", 0, braNotSatisfiable, 0, 0},
        {"bytes=20-10", 10000, braWhole, 0, 0},
        {"bytes=0-9,20-29", 10000, braWhole, 0, 0},
        {"items=0-9", 10000, braWhole, 0, 0},
        {"", 10000, braWhole, 0, 0},
    };
    for (const Case& c : cases) {
        // As in the range test above, -1 shows that both outputs are set to zero when there is no
        // range to send.
        int64_t first = -1, length = -1;
        EXPECT_EQ(c.answer, ResolveByteRange(ParseByteRangeField(c.value), c.size, &first, &length))
            << c.value << " of " << c.size;
        EXPECT_EQ(c.first, first) << c.value << " of " << c.size;
        EXPECT_EQ(c.length, length) << c.value << " of " << c.size;
    }
}

TEST(HTTPRequestFieldsTest, RangeAndIfRangeNamesAreReadInAnyLetterCase) {
    struct Case {
        std::vector<std::string> lines;
        // Blanks and tabs around the value are removed, unlike those of Host and Transport.
        const char* range;
        // Only the presence of If-Range is recorded, even with an empty value; a similar name such
        // as If-Ranges does not count.
        bool ifRange;
    } cases[] = {
        {{"GET / HTTP/1.1", "Range: bytes=1-2"}, "bytes=1-2", false},
        {{"GET / HTTP/1.1", "range:bytes=1-2  "}, "bytes=1-2", false},
        {{"GET / HTTP/1.1", "RANGE: \tbytes=-5"}, "bytes=-5", false},
        {{"GET / HTTP/1.1", "If-range: \"x\"", "Range: bytes=1-2"}, "bytes=1-2", true},
        {{"GET / HTTP/1.1", "IF-RANGE:", "Range: bytes=1-2"}, "bytes=1-2", true},
        {{"GET / HTTP/1.1", "X-Range: bytes=1-2", "If-Ranges: x"}, "", false},
    };
    for (const Case& c : cases) {
        SHTTPRequestFields f;
        SHTTPContextUpdates u;
        for (const std::string& line : c.lines)
            ASSERT_EQ(hlrAccepted, ParseHTTPHeaderLine(f, line, u)) << line;
        // The second line labels the failure, since the first is the same in each case.
        EXPECT_EQ(c.range, f.strRange) << c.lines[1];
        EXPECT_EQ(c.ifRange, f.bIfRange) << c.lines[1];
        f.Reset();
        EXPECT_FALSE(f.bIfRange);
        EXPECT_EQ("", f.strRange);
    }
}

TEST(HTTPRequestFieldsTest, VersionAndConnectionTokensDecideWhetherTheConnectionCloses) {
    struct Case {
        const char* requestLine;
        const char* connection;  // null: no Connection field
        // HTTP/1.1 stays open unless a close token is sent; HTTP/1.0, a missing version or a
        // malformed one such as "HTTP/1.1x" closes unless keep-alive is sent. If both tokens are
        // present, close wins. Tokens are compared whole and without regard to letter case, so
        // "closed" has no effect.
        bool closes;
    } cases[] = {
        {"GET / HTTP/1.1", nullptr, false},
        {"GET / HTTP/1.1", "Connection: close", true},
        {"GET / HTTP/1.1", "connection: Keep-Alive, CLOSE", true},
        {"GET / HTTP/1.1", "Connection: closed", false},
        {"GET / HTTP/1.1", "Connection: Upgrade", false},
        {"GET / HTTP/1.0", nullptr, true},
        {"GET / HTTP/1.0", "Connection: keep-alive", false},
        {"HEAD / HTTP/1.0", "Connection:  Keep-Alive ", false},
        {"POST /form HTTP/1.0", "Connection: keep-alive, close", true},
        {"GET /", nullptr, true},
        {"GET / HTTP/2.0", nullptr, false},
        {"GET / HTTP/1.1x", nullptr, true},
    };
    for (const Case& c : cases) {
        SHTTPRequestFields fields;
        SHTTPContextUpdates updates;
        ASSERT_EQ(hlrAccepted, ParseHTTPHeaderLine(fields, c.requestLine, updates)) << c.requestLine;
        if (c.connection != nullptr) ASSERT_EQ(hlrAccepted, ParseHTTPHeaderLine(fields, c.connection, updates));
        EXPECT_EQ(c.closes, fields.AsksToClose()) << c.requestLine << " / " << (c.connection ? c.connection : "-");
        fields.Reset();
        // Flags left over from one request would decide about the connection after the next one.
        EXPECT_FALSE(fields.bConnectionClose || fields.bConnectionKeepAlive || fields.bHTTP11);
    }
}

}  // namespace
