/*
 * Reads Basic or Digest header fields into a record and builds the 401 replies that ask for
 * credentials. CheckDigestResponse relies on an earlier Parse, because Parse is what sets
 * m_bNonceValid; it recomputes the response from the parsed fields through ComputeDigestResponse
 * and compares it with the received one. Basic credentials are only split here, and comparing the
 * password is left to the caller. In the other direction, both reply functions take their
 * challenge text from FormatAuthenticationChallenge, which asks for a nonce only when the scheme
 * is Digest.
 */
#include "connection/HttpAuthentication.h"

#include <cstdint>
#include <vector>

#include "connection/ConstantTimeCompare.h"
#include "connection/DigestNonce.h"
#include "foundation/Encodings.h"
#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"
#include "security/MD5Hex.h"

namespace {

constexpr int kDigestHexCase = 2;           // lower-case hex digits, as RFC 2617 requires
constexpr size_t kChallengeCapacity = 1024;  // bytes for a challenge text
constexpr size_t kRTSPReplyCapacity = 1280;  // bytes for the whole RTSP reply
constexpr size_t kHTTPReplyRoom = 100;       // bytes beyond template, challenge and body

// Only the size of this text is used, to measure the fixed header part. The reply itself is
// formatted from a separate literal in FormatHTTPUnauthorizedReply, so a header line added there
// must be added here too, or the buffer becomes too small.
constexpr char kHTTPReplyTemplate[] =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n%s";

// A Basic challenge is recognised by this text after the scheme's blank.
constexpr std::string_view kRealmPrefix = "realm=\"";

// Whether the text may stand between double quotes of a header unescaped: no control characters
// (which could end the header line), no '"' and no '\\'.
bool IsQuotableText(std::string_view text) {
    for (const char ch : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, would count
        // as below 0x20, and a UTF-8 realm would be refused.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
    }
    return true;
}

// Double quotes and backslashes pass here, unlike in IsQuotableText, because a content type stands
// unquoted in its header and may carry a quoted parameter such as charset="utf-8". A CR or LF
// would start a new header line.
bool HasControlCharacter(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

void MD5HexOf(const std::string& text, std::string& hex) {
    MD5HexDigest(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), kDigestHexCase,
                 hex);
}

}  // namespace

void SAuthorizationFields::Parse(std::string_view header) {
    TRACE_FRAME("AUF::Parse");
    const size_t n = header.size();
    const size_t blank = header.find(' ');
    // Returns before m_iScheme is written, so a new record stays at ahsNone.
    if (blank == std::string_view::npos) return;
    const std::string_view word = header.substr(0, blank);

    if (word == "Basic") {
        m_iScheme = ahsBasic;
        // The prefix ends at index 13, so 14 characters means that at least one follows the
        // opening quote. A realm without its closing quote leaves m_strRealm as it was, though the
        // scheme is already ahsBasic.
        if (n >= 14 && header.substr(blank + 1, kRealmPrefix.size()) == kRealmPrefix) {
            const size_t realmStart = blank + 1 + kRealmPrefix.size();
            const size_t quote = header.find('"', realmStart);
            if (quote != std::string_view::npos) m_strRealm.assign(header.substr(realmStart, quote - realmStart));
            return;
        }
        const size_t start = blank + 1;
        const size_t comma = header.find(',', start);
        const std::string_view encoded =
            header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Decoded Base64 takes about three quarters of its input, so this is ample; the extra 2
        // bytes keep the buffer non-empty when no credentials follow the blank.
        std::vector<uint8_t> decoded(encoded.size() * 2 + 2);
        const size_t length = Base64Decode(encoded.data(), encoded.size(), decoded.data(), decoded.size());
        const std::string_view text(reinterpret_cast<const char*>(decoded.data()), length);
        // A zero byte would cut the user name short wherever it is later used as C text.
        if (text.find('\0') != std::string_view::npos) return;
        // The first colon separates, so a password may contain colons itself: "dXNlcjpwOnc="
        // decodes to "user:p:w", giving user name "user" and password "p:w".
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos) return;
        m_strUserName.assign(text.substr(0, colon));
        m_strResponse.assign(text.substr(colon + 1));
        return;
    }
    if (word != "Digest") {
        m_iScheme = ahsNone;
        return;
    }

    m_iScheme = ahsDigest;
    constexpr std::string_view kSeparators = "=, ";
    constexpr std::string_view kSkipped = " \t\r\n,";
    size_t start = blank + 1;
    if (start >= n) return;
    size_t sep = header.find_first_of(kSeparators, start);
    if (sep == std::string_view::npos) return;
    // Each round handles one token from start to sep. In `Digest qop=auth, uri="/a,b"` the first
    // round has start 7 and sep 10, and the bare value ends at the comma at 15. The next has start
    // 17 and sep 20, and searches for the closing quote from 22, so the comma inside "/a,b" stays
    // in the value. A token that ends at a comma or blank without "=" is dropped.
    for (;;) {
        size_t end = sep;
        if (header[sep] == '=') {
            const std::string_view name = header.substr(start, sep - start);
            // A header that ends right after "=" leaves that field unchanged, whereas an unclosed
            // quote stores an empty value.
            if (sep + 1 >= n) return;
            std::string_view value;
            if (header[sep + 1] == '"') {
                const size_t quote = header.find('"', sep + 2);
                if (quote == std::string_view::npos) {
                    end = n;  // the parse ends after this pair
                } else {
                    value = header.substr(sep + 2, quote - (sep + 2));
                    end = quote;
                }
            } else {
                const size_t stop = header.find_first_of(", ", sep + 1);
                end = stop == std::string_view::npos ? n : stop;
                value = header.substr(sep + 1, end - (sep + 1));
            }
            if (name == "username") {
                m_strUserName.assign(value);
            } else if (name == "realm") {
                m_strRealm.assign(value);
            } else if (name == "uri") {
                m_strUri.assign(value);
            } else if (name == "nonce") {
                m_strNonce.assign(value);
                // The flag always describes the nonce held, so a second nonce cannot ride on the
                // validity of the first.
                m_bNonceValid = IsDigestNonceValid(value);
            } else if (name == "qop") {
                m_strQop.assign(value);
            } else if (name == "nc") {
                m_strNC.assign(value);
            } else if (name == "cnonce") {
                m_strCNonce.assign(value);
            } else if (name == "opaque") {
                m_strOpaque.assign(value);
            } else if (name == "response") {
                m_strResponse.assign(value);
            }
        }
        if (end >= n) return;
        start = header.find_first_not_of(kSkipped, end + 1);
        if (start == std::string_view::npos) return;
        sep = header.find_first_of(kSeparators, start);
        if (sep == std::string_view::npos) return;
    }
}

void SAuthorizationFields::ComputeDigestResponse(std::string_view method, std::string_view password,
                                                 std::string& response) const {
    TRACE_FRAME("AUF::CDR");
    std::string text;
    text.reserve(m_strUserName.size() + m_strRealm.size() + password.size() + 2);
    // Hashes user:realm:password, then method:uri, and finally joins both hex digests around the
    // nonce. The fields go in exactly as received, since any normalising would change the digest.
    text.append(m_strUserName).append(":").append(m_strRealm).append(":").append(password);
    std::string ha1;
    MD5HexOf(text, ha1);

    text.assign(method).append(":").append(m_strUri);
    std::string ha2;
    MD5HexOf(text, ha2);

    text.assign(ha1).append(":").append(m_strNonce).append(":");
    if (!m_strQop.empty()) text.append(m_strNC).append(":").append(m_strCNonce).append(":").append(m_strQop).append(":");
    text.append(ha2);
    MD5HexOf(text, response);
}

bool SAuthorizationFields::CheckDigestResponse(std::string_view method, std::string_view password,
                                               std::string_view requestTarget) const {
    TRACE_FRAME("AUF::CkDR");
    // Tested first, so that a stale or foreign nonce costs no MD5 work.
    if (!m_bNonceValid) return false;
    if (m_strUri != requestTarget) return false;
    std::string expected;
    ComputeDigestResponse(method, password, expected);
    return ConstantTimeEquals(expected, m_strResponse);
}

int FormatAuthenticationChallenge(char* buffer, size_t capacity, int32_t scheme, std::string_view realm) {
    TRACE_FRAME("AUF::FAC");
    if (scheme != ahsBasic && scheme != ahsDigest) return 0;
    if (buffer == nullptr || capacity == 0) return -1;
    if (!IsQuotableText(realm)) return -1;
    // The realm alone must leave room for the NUL; the scheme text around it is covered by the
    // length check after formatting.
    if (realm.size() >= capacity) return -1;  // also keeps the length within an int
    const int realmLength = static_cast<int>(realm.size());
    int length;
    if (scheme == ahsBasic) {
        // The precision argument bounds the read, because a string_view need not end in a NUL.
        length = FormatText(buffer, capacity, "Basic realm=\"%.*s\"", realmLength, realm.data());
    } else {
        std::string nonce;
        // There is no fallback to Basic when no nonce can be made: the challenge fails, and with
        // it the whole reply.
        if (!MakeDigestNonce(nonce)) return -1;
        length = FormatText(buffer, capacity, "Digest realm=\"%.*s\",qop=\"auth\",nonce=\"%s\"", realmLength,
                            realm.data(), nonce.c_str());
    }
    // A text that fills the buffer has no terminating NUL: it does not fit.
    if (length < 0 || static_cast<size_t>(length) >= capacity) return -1;
    return length;
}

bool FormatHTTPUnauthorizedReply(std::string_view realm, int32_t scheme, std::string_view contentType,
                                 std::string_view body, std::string& reply) {
    TRACE_FRAME("AUF::FHUR");
    char challenge[kChallengeCapacity];
    const int challengeLength = FormatAuthenticationChallenge(challenge, sizeof challenge, scheme, realm);
    // Covers both 0 for an unknown scheme and -1 for a failure.
    if (challengeLength < 1) return false;
    if (HasControlCharacter(contentType) || contentType.size() > kHTTPReplyRoom) return false;
    if (body.size() > static_cast<size_t>(INT32_MAX)) return false;  // Content-Length is a 32-bit number
    // The header part is formatted into the room the template, the challenge and 100 bytes give;
    // the body is appended as bytes (it may hold any byte, a zero included).
    const size_t capacity = (sizeof kHTTPReplyTemplate - 1) + static_cast<size_t>(challengeLength) + kHTTPReplyRoom;
    // For example, realm "cam" with Basic gives a 17-character challenge, so the capacity is 91 +
    // 17 + 100 = 208. With "text/html" and a 512-byte body the header part takes 83 + 17 + 9 + 3 =
    // 112 characters; the 8 characters of placeholders in the template are not written.
    std::vector<char> text(capacity);
    const int length = FormatText(text.data(), capacity,
                                  "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: %.*s\r\nContent-Type: %.*s\r\n"
                                  "Content-Length: %d\r\n\r\n",
                                  challengeLength, challenge, static_cast<int>(contentType.size()), contentType.data(),
                                  static_cast<int>(body.size()));
    if (length < 1) return false;
    // Built apart and moved in last, so reply keeps its old text if an allocation throws, and body
    // may even be a view into reply.
    std::string result;
    result.reserve(static_cast<size_t>(length) + body.size());
    result.assign(text.data(), static_cast<size_t>(length)).append(body);
    reply = std::move(result);
    return true;
}

bool FormatRTSPUnauthorizedReply(int32_t cseq, std::string_view realm, int32_t scheme, std::string& reply) {
    TRACE_FRAME("AUF::FRUR");
    char challenge[kChallengeCapacity];
    const int challengeLength = FormatAuthenticationChallenge(challenge, sizeof challenge, scheme, realm);
    if (challengeLength < 1) return false;
    // A challenge has at most 1023 characters, and the rest of the reply at most 68 with an
    // 11-character CSeq, so 1091 is the longest text. Raising kChallengeCapacity means raising
    // kRTSPReplyCapacity with it.
    char text[kRTSPReplyCapacity];
    const int length = FormatText(text, sizeof text,
                                  "RTSP/1.0 401 Unauthorized\r\nCSeq: %d\r\nWWW-Authenticate: %.*s\r\n\r\n", cseq,
                                  challengeLength, challenge);
    if (length < 1) return false;
    reply.assign(text, static_cast<size_t>(length));
    return true;
}
