/*
 * Exercises parsing of Basic and Digest authorization headers, computing and checking of Digest
 * responses, time-limited nonces, and the 401 challenges and replies that carry them. Most tests
 * turn header text into an SAuthorizationFields and compare its members; the Digest ones go on to
 * compute or check a response from those same members. Expected digests come from published
 * examples, fixed values or Python run as a separate process, so the hashing is not measured
 * against itself. Tests that depend on a nonce's age create a FakeSystemClock first, because both
 * issuing and judging a nonce read the time.
 */
#include "connection/HttpAuthentication.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "connection/ConstantTimeCompare.h"
#include "connection/DigestNonce.h"
#include "foundation/Encodings.h"
#include "foundation/TimeHelpers.h"
#include "tests/support/FakeSystemClock.h"
#include "tests/support/ShellPipe.h"

namespace {

constexpr int64_t kSecondUs = 1'000'000;
// Fake clocks start here, far enough from zero that stepping back a minute still leaves a positive
// time.
constexpr int64_t kStartUs = 1'700'000'000LL * kSecondUs;

// Starts from default fields, so a member found empty afterwards shows that the header did not set
// it. Tests that need earlier values to survive call Parse on their own object instead.
SAuthorizationFields Parsed(const std::string& header) {
    SAuthorizationFields fields;
    fields.Parse(header);
    return fields;
}

// The length comes from the string, not from a terminator, so credentials with zero bytes or bytes
// above 0x7F are encoded whole.
std::string BasicHeader(const std::string& credentials) {
    return "Basic " + Base64EncodeToString(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size());
}

// Makes arbitrary bytes printable, for trace messages and for the tab-separated lines sent to
// Python, where a raw tab or newline would split a record.
std::string Hex(const std::string& bytes) {
    return BytesToHexString(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
}

// Lower-case digits are refused on purpose: nonces are issued in upper case, and a lower-case copy
// does not count as one.
bool IsUpperHexOfLength(const std::string& text, size_t length) {
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Whether `text` is `prefix`, a nonce of ours (returned in `nonce`) and `suffix`.
bool MatchesAroundNonce(const std::string& text, const std::string& prefix, const std::string& suffix,
                        std::string* nonce) {
    // This must come first. With the exact length known, the subtraction below cannot wrap around,
    // and prefix, nonce and suffix cannot overlap.
    if (text.size() != prefix.size() + kDigestNonceLength + suffix.size()) return false;
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    if (text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    *nonce = text.substr(prefix.size(), kDigestNonceLength);
    // The nonce has already been stored by now, so after a false result its content means nothing.
    return IsUpperHexOfLength(*nonce, kDigestNonceLength);
}

// The issue time is taken from the clock in force at the call, so a test with a fake clock must
// create it before calling this.
std::string CurrentNonce() {
    std::string nonce;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
    // stand in a function that returns a string.
    EXPECT_TRUE(MakeDigestNonce(nonce));
    return nonce;
}

// ---- Basic ------------------------------------------------------------------------------------------

TEST(HttpAuthenticationTest, BasicCredentialsGiveUserAndPassword) {
    struct Case {
        std::string header;
        std::string user;
        std::string password;
    };
    // The last row shows that credentials are plain bytes: UTF-8 letters and bytes that are not
    // valid UTF-8 both come through unchanged.
    const Case cases[] = {
        {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin", "open sesame"},  // RFC 7617's example
        {BasicHeader("admin:pa:ss:word"), "admin", "pa:ss:word"},          // everything after the first ':'
        {BasicHeader(":secret"), "", "secret"},
        {BasicHeader("user:"), "user", ""},
        {BasicHeader("user:pw") + ",trailing=1", "user", "pw"},  // the credentials end at the first ','
        {BasicHeader("\xC3\xA9t\xC3\xA9:\xFF\x01"), "\xC3\xA9t\xC3\xA9", "\xFF\x01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const SAuthorizationFields fields = Parsed(c.header);
        EXPECT_EQ(fields.m_iScheme, ahsBasic);
        EXPECT_EQ(fields.m_strUserName, c.user);
        // For Basic, m_strResponse holds the password in clear; for Digest the same member holds
        // the client's hash. Code reading it has to look at m_iScheme first.
        EXPECT_EQ(fields.m_strResponse, c.password);
        EXPECT_TRUE(fields.m_strRealm.empty());
    }
}

TEST(HttpAuthenticationTest, BasicCredentialsWithoutColonOrWithZeroByteSetNothing) {
    // The explicit lengths 10 and 9 keep the text behind the zero byte; built from the bare
    // literal, both strings would end at that byte.
    const std::string headers[] = {
        BasicHeader("nocolon"),
        BasicHeader(std::string("admin\0x:pw", 10)),  // would read as "admin" in C text
        BasicHeader(std::string("admin:p\0w", 9)),
        "Basic ",
        "Basic !!!!",
        "Basic YQ",  // a partial group decodes to nothing
    };
    for (const std::string& header : headers) {
        SCOPED_TRACE(Hex(header));
        const SAuthorizationFields fields = Parsed(header);
        // The scheme is set even when the credentials are unusable, so ahsBasic alone does not
        // mean that a user name was read.
        EXPECT_EQ(fields.m_iScheme, ahsBasic);
        EXPECT_TRUE(fields.m_strUserName.empty());
        EXPECT_TRUE(fields.m_strResponse.empty());
    }
}

TEST(HttpAuthenticationTest, BasicChallengeSetsRealmOnly) {
    SAuthorizationFields fields = Parsed("Basic realm=\"user@camera\"");
    EXPECT_EQ(fields.m_iScheme, ahsBasic);
    EXPECT_EQ(fields.m_strRealm, "user@camera");
    EXPECT_TRUE(fields.m_strUserName.empty());

    // Parsing into the same object is the point: in a fresh one an empty realm could not tell
    // "left unchanged" from "cleared".
    fields.Parse("Basic realm=\"unterminated");  // no closing quote: realm unchanged
    EXPECT_EQ(fields.m_strRealm, "user@camera");
}

// The scheme word is matched with its exact case and needs a blank behind it: "Basic" gives
// ahsNone here, while "Basic " in the test above gives ahsBasic.
TEST(HttpAuthenticationTest, OtherSchemesAndHeadersWithoutBlankAreNotRecognised) {
    const std::string headers[] = {"basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Bearer abc", "Digestusername=\"a\"",
                                   "Basic", "", "DIGEST username=\"a\""};
    for (const std::string& header : headers) {
        SCOPED_TRACE(header);
        const SAuthorizationFields fields = Parsed(header);
        EXPECT_EQ(fields.m_iScheme, ahsNone);
        EXPECT_TRUE(fields.m_strUserName.empty());
    }
}

// ---- Digest parsing ---------------------------------------------------------------------------------

TEST(HttpAuthenticationTest, DigestParametersQuotedOrBareWithAnySeparators) {
    struct Case {
        std::string header;
        // Expected values stand in this order, not in the order of the header; a parameter the
        // header lacks is expected to be empty.
        std::string user, realm, uri, qop, nc, cnonce, opaque, response;
    };
    // Only the first '=' separates name from value, so uri=/a?b=c yields "/a?b=c". A bare value
    // ends at a comma or blank, which is why "/with space" has to be quoted.
    const Case cases[] = {
        {"Digest username=\"Mufasa\", realm=\"testrealm@host.com\", uri=\"/dir/index.html\", qop=auth, "
         "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
         "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
         "Mufasa", "testrealm@host.com", "/dir/index.html", "auth", "00000001", "0a4f113b",
         "5ccc069c403ebaf9f0171e9517f40e41", "6629fae49393a05397450978507c4ef1"},
        {"Digest username=bob,realm=r,uri=/a?b=c,qop=auth,nc=2,cnonce=x,response=abc", "bob", "r", "/a?b=c", "auth",
         "2", "x", "", "abc"},
        {"Digest username=bob realm=r \t,\r\n uri=\"/with space\",,,  response=z", "bob", "r", "/with space", "", "", "",
         "", "z"},
        // unknown names are ignored, a repeated name keeps its last value
        {"Digest algorithm=MD5, username=\"a\", foo=\"bar\", username=\"b\"", "b", "", "", "", "", "", "", ""},
        // a quoted value may hold ',', '=' and blanks
        {"Digest username=\"a, b=c d\", realm=x", "a, b=c d", "x", "", "", "", "", "", ""},
        // a token without '=' is skipped
        {"Digest junk, username=u", "u", "", "", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const SAuthorizationFields f = Parsed(c.header);
        EXPECT_EQ(f.m_iScheme, ahsDigest);
        EXPECT_EQ(f.m_strUserName, c.user);
        EXPECT_EQ(f.m_strRealm, c.realm);
        EXPECT_EQ(f.m_strUri, c.uri);
        EXPECT_EQ(f.m_strQop, c.qop);
        EXPECT_EQ(f.m_strNC, c.nc);
        EXPECT_EQ(f.m_strCNonce, c.cnonce);
        EXPECT_EQ(f.m_strOpaque, c.opaque);
        EXPECT_EQ(f.m_strResponse, c.response);
    }
}

TEST(HttpAuthenticationTest, UnclosedQuoteGivesEmptyValueAndEndsTheParse) {
    // The open quote swallows the rest of the header. The user name read before it stays, but uri
    // and response, which come after it, are not picked up.
    const SAuthorizationFields f = Parsed("Digest username=\"a\", realm=\"never closed, uri=/x, response=r");
    EXPECT_EQ(f.m_strUserName, "a");
    EXPECT_EQ(f.m_strRealm, "");
    EXPECT_EQ(f.m_strUri, "");
    EXPECT_EQ(f.m_strResponse, "");

    const SAuthorizationFields end = Parsed("Digest username=");  // '=' at the very end
    EXPECT_EQ(end.m_iScheme, ahsDigest);
    EXPECT_EQ(end.m_strUserName, "");
}

// Parse does not clear the object first. Whoever reuses one for a second header keeps every value
// that the new header does not name, so use a fresh object per request.
TEST(HttpAuthenticationTest, ParseFillsOnlyTheNamedFields) {
    SAuthorizationFields f;
    f.m_strOpaque = "kept";
    f.m_strRealm = "replaced";
    f.Parse("Digest realm=new");
    EXPECT_EQ(f.m_strOpaque, "kept");
    EXPECT_EQ(f.m_strRealm, "new");
}

// ---- Digest responses -------------------------------------------------------------------------------

TEST(HttpAuthenticationTest, DigestResponseMatchesTheExampleOfRfc2617) {
    const SAuthorizationFields f = Parsed(
        "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
        "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    std::string response;
    // Method and password are arguments because the header does not carry them; everything else
    // comes from the parsed fields. The nonce's validity plays no part here, so a foreign nonce
    // can still be hashed.
    f.ComputeDigestResponse("GET", "Circle Of Life", response);
    EXPECT_EQ(response, "6629fae49393a05397450978507c4ef1");
    EXPECT_EQ(response, f.m_strResponse);
    // Not one of our nonces: the check refuses it although the response is right.
    EXPECT_FALSE(f.m_bNonceValid);
    // The example nonce has 34 characters, and ours have 32, so it can never pass as one we
    // issued.
    EXPECT_FALSE(f.CheckDigestResponse("GET", "Circle Of Life", "/dir/index.html"));
}

TEST(HttpAuthenticationTest, DigestResponsesAgreeWithPythonHashlib) {
    ASSERT_TRUE(IsToolAvailable("python3")) << "python3 is needed (scripts/packages.txt)";
    // The fixed seed gives the same inputs on every run, so a mismatch can be reproduced.
    std::mt19937 random(20240611);
    auto text = [&random](size_t maxLength) {
        // Lengths run from 0 to maxLength inclusive, and the bytes take any value, including zero,
        // ':' and '"'. Code that treated a field as C text would differ from Python here.
        std::string s(random() % (maxLength + 1), '\0');
        for (char& c : s) c = static_cast<char>(random() % 256);
        return s;
    };
    struct Input {
        std::string method, user, realm, password, uri, nonce, nc, cnonce, qop;
    };
    std::vector<Input> inputs;
    for (int i = 0; i < 60; ++i) {
        // Members in braces are evaluated left to right, which keeps the random draws in a fixed
        // order. The steps of 3 and 4 cover all pairings: i = 0 is POST without qop, 1 is GET with
        // auth, 3 is POST with auth, 4 is GET without qop.
        Input in{i % 3 == 0 ? "POST" : "GET", text(12), text(20), text(16), "/" + text(30), text(32), "00000001",
                 text(16), i % 4 == 0 ? "" : "auth"};
        inputs.push_back(in);
    }
    std::ostringstream lines;
    for (const Input& in : inputs) {
        // One line per input with nine hex fields. The order is the contract with the script, and
        // an empty value still keeps its place between the tabs.
        lines << Hex(in.method) << '\t' << Hex(in.user) << '\t' << Hex(in.realm) << '\t' << Hex(in.password) << '\t'
              << Hex(in.uri) << '\t' << Hex(in.nonce) << '\t' << Hex(in.nc) << '\t' << Hex(in.cnonce) << '\t'
              << Hex(in.qop) << '\n';
    }
    const SShellResult peer =
        RunShellWithInput("python3 " + SourcePath("tests/connection/scripts/digest_reference.py"), lines.str());
    ASSERT_EQ(peer.exitCode, 0);
    std::istringstream expected(peer.output);
    for (const Input& in : inputs) {
        // The fields are set directly instead of through a header, since a random '"' would end a
        // quoted value early and test the parser rather than the hash.
        SAuthorizationFields f;
        f.m_strUserName = in.user;
        f.m_strRealm = in.realm;
        f.m_strUri = in.uri;
        f.m_strNonce = in.nonce;
        f.m_strNC = in.nc;
        f.m_strCNonce = in.cnonce;
        f.m_strQop = in.qop;
        std::string response;
        f.ComputeDigestResponse(in.method, in.password, response);
        std::string reference;
        // Answers are paired with inputs by position, so a missing line has to stop the test
        // instead of being compared as an empty text.
        ASSERT_TRUE(std::getline(expected, reference));
        EXPECT_EQ(response, reference) << "qop '" << in.qop << "'";
    }
}

// Python's urllib answers our challenge as a real client would; the check accepts its header with the
// right password and target, and refuses everything else.
TEST(HttpAuthenticationTest, UrllibClientAnswerToOurChallengeIsAccepted) {
    ASSERT_TRUE(IsToolAvailable("python3")) << "python3 is needed (scripts/packages.txt)";
    char challenge[1024];
    // No fake clock here: the nonce is issued in real time, and the client's answer has to be
    // parsed within its 300 seconds.
    ASSERT_GT(FormatAuthenticationChallenge(challenge, sizeof challenge, ahsDigest, "user@camera.local"), 0);
    // The challenge goes in on standard input. The single quotes matter, because the shell would
    // otherwise take the '&' in the URL as the end of the command.
    const SShellResult client = RunShellWithInput(
        "python3 " + SourcePath("tests/connection/scripts/urllib_digest_client.py") +
            " 'http://camera.local:12654/DeviceInterface/7/1/page?x=1&y=2' GET operator 's3cret:pw'",
        challenge);
    ASSERT_EQ(client.exitCode, 0);
    std::string header = client.output;
    while (!header.empty() && (header.back() == '\n' || header.back() == '\r')) header.pop_back();

    const SAuthorizationFields f = Parsed(header);
    EXPECT_EQ(f.m_iScheme, ahsDigest);
    EXPECT_EQ(f.m_strUserName, "operator");
    EXPECT_EQ(f.m_strRealm, "user@camera.local");
    EXPECT_EQ(f.m_strQop, "auth");
    EXPECT_TRUE(f.m_bNonceValid);
    // Path and query without scheme and host, which is the form the client puts into uri and
    // hashes.
    const std::string target = "/DeviceInterface/7/1/page?x=1&y=2";
    EXPECT_TRUE(f.CheckDigestResponse("GET", "s3cret:pw", target));
    // Each refusal changes one thing: the case of one password letter, the method, then the
    // target. The last shows that an answer made for one page does not open another.
    EXPECT_FALSE(f.CheckDigestResponse("GET", "s3cret:pW", target));
    EXPECT_FALSE(f.CheckDigestResponse("POST", "s3cret:pw", target));
    EXPECT_FALSE(f.CheckDigestResponse("GET", "s3cret:pw", "/DeviceInterface/7/1/other"));
}

TEST(HttpAuthenticationTest, DigestCheckIsExactAndCaseSensitive) {
    // Declared before the nonce is made, so that issue and parse see the same instant and the
    // nonce's age is zero.
    FakeSystemClock clock(kStartUs);
    SAuthorizationFields f = Parsed("Digest username=\"u\", realm=\"user\", nonce=\"" + CurrentNonce() +
                                    "\", uri=\"/x\", qop=auth, nc=00000001, cnonce=\"c\"");
    // With an invalid nonce every check below would be refused, and the rows expecting false would
    // prove nothing.
    ASSERT_TRUE(f.m_bNonceValid);
    std::string right;
    f.ComputeDigestResponse("GET", "pw", right);

    struct Case {
        std::string response;
        bool accepted;
    };
    std::string upper = right;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The shortened and lengthened rows guard against a comparison that stops at the shorter text:
    // 31 matching digits, or 32 followed by one more, must not pass.
    const Case cases[] = {
        {right, true},
        {upper, false},
        {right.substr(0, 31), false},
        {right + "0", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // Only the response changes between rows; the nonce and its flag stay as parsed, so the
        // result depends on this text alone.
        f.m_strResponse = c.response;
        EXPECT_EQ(f.CheckDigestResponse("GET", "pw", "/x"), c.accepted) << c.response;
    }
}

TEST(HttpAuthenticationTest, EmptyQopUsesTheFormWithoutCounterAndClientNonce) {
    // The values are those of the RFC 2617 test above, with m_strQop left unset. That alone
    // selects the other form, which is why the result differs from 6629fae4....
    SAuthorizationFields f;
    f.m_strUserName = "Mufasa";
    f.m_strRealm = "testrealm@host.com";
    f.m_strUri = "/dir/index.html";
    f.m_strNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    f.m_strNC = "00000001";  // ignored without qop
    f.m_strCNonce = "0a4f113b";
    std::string response;
    f.ComputeDigestResponse("GET", "Circle Of Life", response);
    // MD5(HA1 ":" nonce ":" HA2), as python3 -c 'import hashlib' computes it.
    EXPECT_EQ(response, "670fd8c2df070c60b045671b8b24ff02");
}

// ---- Nonces -----------------------------------------------------------------------------------------

TEST(HttpAuthenticationTest, NonceIsAcceptedForThreeHundredSecondsAfterIssue) {
    struct Case {
        int64_t ageUs;
        bool valid;
    };
    // The accepted range is half open: an age of 299,999,999 us passes and 300,000,000 us does
    // not. Negative ages occur when the clock is set back after the issue, and even 1 us is
    // refused.
    const Case cases[] = {
        {0, true},
        {299 * kSecondUs, true},
        {300 * kSecondUs - 1, true},
        {300 * kSecondUs, false},
        {3600 * kSecondUs, false},
        {-1, false},  // issued in the future
        {-60 * kSecondUs, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ageUs);
        // A new clock for each row, so the ages do not add up from one row to the next.
        FakeSystemClock clock(kStartUs);
        const std::string nonce = CurrentNonce();
        clock.Advance(c.ageUs);
        EXPECT_EQ(IsDigestNonceValid(nonce), c.valid);
        // The flag is decided while parsing, so the clock has to be advanced before this line, not
        // after it.
        const SAuthorizationFields f = Parsed("Digest nonce=\"" + nonce + "\"");
        EXPECT_EQ(f.m_bNonceValid, c.valid);
    }
}

TEST(HttpAuthenticationTest, NonceStartsWithItsIssueTimeAndCannotBeMadeUp) {
    FakeSystemClock clock(kStartUs);
    const std::string nonce = CurrentNonce();
    ASSERT_EQ(nonce.size(), kDigestNonceLength);
    EXPECT_TRUE(IsUpperHexOfLength(nonce, 32)) << nonce;
    // The first 16 digits are the issue time, least significant byte first.
    const uint64_t issued = GetUTCTimeMicroseconds();
    uint8_t time[8];
    // Shifting gives the same byte order on any host. A time of 1,700,000,000,000,000 us is
    // 0x00060A24181E4000 and becomes 00401E18240A0600.
    for (int i = 0; i < 8; ++i) time[i] = static_cast<uint8_t>(issued >> (8 * i));
    EXPECT_EQ(nonce.substr(0, 16), BytesToHexString(time, sizeof time, 1));

    std::string lower = nonce;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // This one keeps the time and changes the last digit, so only the second 16 digits can give it
    // away.
    std::string forged = nonce;
    forged[31] = forged[31] == '0' ? '1' : '0';
    std::string otherTime = nonce;
    otherTime[0] = otherTime[0] == '0' ? '1' : '0';
    // A nonce that happened to hold no letters would equal its lower-case copy and be rightly
    // accepted, so the table then uses "x" in its place.
    const std::string refused[] = {
        nonce.substr(0, 16),  // the bare time: anyone could write it
        forged,
        otherTime,
        nonce + "00",
        lower == nonce ? "x" : lower,
        "",
    };
    for (const std::string& n : refused) EXPECT_FALSE(IsDigestNonceValid(n)) << n;
}

TEST(HttpAuthenticationTest, EveryNonceParameterDecidesTheFlagAnew) {
    FakeSystemClock clock(kStartUs);
    const std::string nonce = CurrentNonce();
    // Text and flag must describe the same nonce. If the flag survived from the first one, "abc"
    // would count as issued by us.
    const SAuthorizationFields f = Parsed("Digest nonce=\"" + nonce + "\", nonce=\"abc\"");
    EXPECT_EQ(f.m_strNonce, "abc");
    EXPECT_FALSE(f.m_bNonceValid);
    const SAuthorizationFields g = Parsed("Digest nonce=\"abc\", nonce=\"" + nonce + "\"");
    EXPECT_TRUE(g.m_bNonceValid);
}

// ---- Challenges and replies -------------------------------------------------------------------------

TEST(HttpAuthenticationTest, ChallengesHaveTheirExactForm) {
    FakeSystemClock clock(kStartUs);
    char buffer[1024];
    const int basic = FormatAuthenticationChallenge(buffer, sizeof buffer, ahsBasic, "user@10.0.0.5");
    // The return value is the length without the NUL, so it can size the string directly.
    EXPECT_EQ(std::string(buffer, basic), "Basic realm=\"user@10.0.0.5\"");

    const int digest = FormatAuthenticationChallenge(buffer, sizeof buffer, ahsDigest, "user");
    ASSERT_GT(digest, 0);
    const std::string text(buffer, digest);
    std::string nonce;
    // The nonce cannot be written into an expected text, so the parts around it are compared
    // exactly and the nonce is then judged by itself.
    ASSERT_TRUE(MatchesAroundNonce(text, "Digest realm=\"user\",qop=\"auth\",nonce=\"", "\"", &nonce)) << text;
    EXPECT_TRUE(IsDigestNonceValid(nonce));
    // Our own parser reads the challenge back, as the RTSP client side does.
    const SAuthorizationFields f = Parsed(text);
    EXPECT_EQ(f.m_strRealm, "user");
    EXPECT_EQ(f.m_strQop, "auth");
    EXPECT_TRUE(f.m_bNonceValid);

    // A scheme without a challenge gives exactly 0, while a refused realm is only promised to give
    // less than 1. Callers should test for a positive length.
    EXPECT_EQ(FormatAuthenticationChallenge(buffer, sizeof buffer, 3, "user"), 0);
    EXPECT_EQ(FormatAuthenticationChallenge(buffer, sizeof buffer, ahsNone, "user"), 0);
}

TEST(HttpAuthenticationTest, RealmThatDoesNotFitOrCouldBreakTheHeaderGivesNoChallenge) {
    // Besides the overlong realm, these hold characters that could end the quoted value or the
    // header line. In user@host"evil the quote would close the realm after "host" and leave the
    // rest as loose header text.
    const std::string realms[] = {
        "user@" + std::string(1100, 'h'),
        "user@host\"evil",
        "user@host\r\nSet-Cookie: usid=x",
        "user@host\rX",
        std::string("user@\0host", 10),
        "user@host\\",
    };
    char buffer[1024];
    for (const std::string& realm : realms) {
        // Hex keeps line breaks and zero bytes out of the trace, and the cut at 40 keeps the
        // 1105-character realm short.
        SCOPED_TRACE(Hex(realm.substr(0, 40)));
        for (int32_t scheme : {ahsBasic, ahsDigest}) {
            EXPECT_LT(FormatAuthenticationChallenge(buffer, sizeof buffer, scheme, realm), 1);
            // On failure the caller's string must stay as it was, so a half-built reply can never
            // be sent by mistake.
            std::string reply = "untouched";
            EXPECT_FALSE(FormatHTTPUnauthorizedReply(realm, scheme, "text/html", "x", reply));
            EXPECT_FALSE(FormatRTSPUnauthorizedReply(1, realm, scheme, reply));
            EXPECT_EQ(reply, "untouched");
        }
    }
    // A challenge that would fill the 1024-byte buffer leaves no room for its NUL: refused. One byte
    // shorter fits, and the reply carries it whole.
    const std::string longest = "user@" + std::string(1004, 'h');  // "Basic realm=\"" + 1009 + "\"" = 1023
    std::string reply;
    EXPECT_EQ(FormatAuthenticationChallenge(buffer, sizeof buffer, ahsBasic, longest), 1023);
    ASSERT_TRUE(FormatHTTPUnauthorizedReply(longest, ahsBasic, "text/html", "", reply));
    // The closing quote and the next header are part of the searched text, so a challenge cut
    // short inside the reply would not be found.
    EXPECT_NE(reply.find("WWW-Authenticate: Basic realm=\"" + longest + "\"\r\nContent-Type: text/html\r\n"),
              std::string::npos);
    EXPECT_LT(FormatAuthenticationChallenge(buffer, sizeof buffer, ahsBasic, longest + "h"), 1);
    EXPECT_FALSE(FormatHTTPUnauthorizedReply(longest + "h", ahsBasic, "text/html", "", reply));
    EXPECT_FALSE(FormatRTSPUnauthorizedReply(1, longest + "h", ahsBasic, reply));
    // A challenge one byte too long for the buffer is refused as well.
    char small[20];
    // The full text would take 13 + 17 + 1 = 31 characters, and 20 bytes hold 19 and the NUL.
    EXPECT_LT(FormatAuthenticationChallenge(small, sizeof small, ahsBasic, "user@host.example"), 1);
}

TEST(HttpAuthenticationTest, UnauthorizedRepliesHaveTheirExactForm) {
    const std::string body = "<html><body><h1>401 Unauthorized.</h1></body></html>";
    std::string reply;
    ASSERT_TRUE(FormatHTTPUnauthorizedReply("user@cam", ahsBasic, "text/html", body, reply));
    // Content-Length counts the bytes of the body alone, 52 here, and the blank line before the
    // body is not included.
    EXPECT_EQ(reply, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"user@cam\"\r\n"
                     "Content-Type: text/html\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);

    // The length 3 is given because the literal alone would end at its zero byte and leave just
    // "a".
    const std::string binary("a\0b", 3);  // the body goes out byte for byte
    ASSERT_TRUE(FormatHTTPUnauthorizedReply("user", ahsBasic, "application/octet-stream", binary, reply));
    EXPECT_EQ(reply.substr(reply.size() - 3), binary);
    EXPECT_NE(reply.find("Content-Length: 3\r\n"), std::string::npos);

    ASSERT_TRUE(FormatRTSPUnauthorizedReply(42, "user@cam", ahsBasic, reply));
    // The RTSP reply repeats the given sequence number in CSeq and has no body, so it ends with
    // the blank line after the challenge.
    EXPECT_EQ(reply, "RTSP/1.0 401 Unauthorized\r\nCSeq: 42\r\nWWW-Authenticate: Basic realm=\"user@cam\"\r\n\r\n");

    ASSERT_TRUE(FormatRTSPUnauthorizedReply(7, "user", ahsDigest, reply));
    std::string nonce;
    EXPECT_TRUE(MatchesAroundNonce(reply, "RTSP/1.0 401 Unauthorized\r\nCSeq: 7\r\nWWW-Authenticate: Digest realm=\"user\","
                                          "qop=\"auth\",nonce=\"",
                                   "\"\r\n\r\n", &nonce))
        << reply;

    reply = "untouched";
    // The three refused calls share one string, so a write by any of them shows in the final
    // comparison. The second content type would smuggle in a header line of its own; the third is
    // refused for its 101 characters.
    EXPECT_FALSE(FormatHTTPUnauthorizedReply("user", 3, "text/html", body, reply));
    EXPECT_FALSE(FormatHTTPUnauthorizedReply("user", ahsBasic, "text/html\r\nX: y", body, reply));
    EXPECT_FALSE(FormatHTTPUnauthorizedReply("user", ahsBasic, std::string(101, 't'), body, reply));
    EXPECT_EQ(reply, "untouched");
}

TEST(HttpAuthenticationTest, ConstantTimeEqualsComparesWholeTexts) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    // The pairs differ in the last byte, in length, in the first byte and behind a zero byte,
    // where C text comparison would see "a" twice. Only the result is tested, not the time taken.
    const Case cases[] = {
        {"", "", true},           {"abc", "abc", true}, {"abc", "abd", false},
        {"abc", "ab", false},     {"xbc", "abc", false}, {std::string("a\0c", 3), std::string("a\0d", 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
