#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// HTTP and RTSP authentication with the Basic and Digest schemes of RFC 2617 (Digest with MD5 and qop
// "auth"): the parsed Authorization header, the Digest response and its check, the challenge texts and
// the two 401 replies. The relay manager decides when to challenge and what to do with credentials.
// Everything here is stateless or a value of one request: reentrant.

// Authentication schemes (SAuthorizationFields::m_iScheme and the challenge formatters).
enum EAuthenticationScheme : int32_t {
    ahsNone = 0,    // not recognised
    ahsBasic = 1,
    ahsDigest = 2,
};

// The fields of one Authorization header (or of a WWW-Authenticate challenge, when this side is the
// client). A value made on the stack for one request and parsed once from untrusted text: every
// field is a copy, bounded by the header's own length.
struct SAuthorizationFields {
    int32_t m_iScheme = ahsNone;
    // Set by the parser when the nonce is one this server issued less than 300 s ago (DigestNonce.h).
    bool m_bNonceValid = false;
    std::string m_strUserName;
    std::string m_strRealm;
    std::string m_strUri;
    std::string m_strNonce;
    std::string m_strQop;
    std::string m_strNC;
    std::string m_strCNonce;
    std::string m_strOpaque;
    // The Digest response, or for Basic credentials the password.
    std::string m_strResponse;

    // Fills the fields that the header names (the others keep their values):
    // - "Basic <base64 of user:password>": scheme 1, the user name and the password (everything after
    //   the first ':'); credentials that do not decode to a text with a ':', or that hold a zero byte,
    //   set nothing. "Basic realm=\"...\"" (a challenge) sets the realm only.
    // - "Digest name=value, ...": scheme 2 and the parameters username, realm, uri, nonce, qop, nc,
    //   cnonce, opaque and response, quoted or bare; a quoted value without its closing quote is empty
    //   and ends the parse; unknown names are ignored; a repeated name keeps its last value. Every
    //   nonce read sets m_bNonceValid to whether this server issued it recently.
    // Any other scheme word (compared case-sensitively), or a header without a blank, leaves scheme 0.
    // Trace frame "AUF::Parse".
    void Parse(std::string_view header);

    // The Digest response (32 lower-case hexadecimal digits) that a client knowing `password` sends
    // for these fields and `method` ("GET", "DESCRIBE", ...): RFC 2617 with qop "auth" when m_strQop
    // is not empty, the RFC 2069 form without nc, cnonce and qop when it is.
    void ComputeDigestResponse(std::string_view method, std::string_view password, std::string& response) const;

    // True when the nonce is valid, the header's uri is exactly `requestTarget` (the target of the
    // request line, so that a response cannot be replayed against another resource), and the
    // received response equals the computed one (exact, case-sensitive, compared in constant time).
    // A replay of an accepted response is refused by CDigestReplayGuard, which the caller asks next.
    bool CheckDigestResponse(std::string_view method, std::string_view password, std::string_view requestTarget) const;
};

// Writes the challenge of `scheme` into `buffer` (`capacity` bytes, a terminating NUL included):
// "Basic realm=\"<realm>\"", or "Digest realm=\"<realm>\",qop=\"auth\",nonce=\"<fresh nonce>\"".
// Returns the characters written (without the NUL); 0
// for any other scheme; a value below 1 when the text does not fit, when the realm holds a character
// that cannot stand in a quoted string unescaped (a control character, '"' or '\\': the realm is
// made from the request's Host header), or when no nonce could be made.
int FormatAuthenticationChallenge(char* buffer, size_t capacity, int32_t scheme, std::string_view realm);

// The HTTP 401 reply with the challenge, `contentType` and `body` into `reply`. False, with `reply`
// unchanged, when the challenge cannot be made (see above, a 1024-byte limit) or the content type
// holds a control character or is longer than the 100 bytes of room the reply keeps for it and the
// body length.
bool FormatHTTPUnauthorizedReply(std::string_view realm, int32_t scheme, std::string_view contentType,
                                 std::string_view body, std::string& reply);

// The RTSP 401 reply with the request's CSeq and the challenge into `reply` (at most 1280 bytes).
// False, with `reply` unchanged, when the challenge cannot be made or the reply does not fit.
bool FormatRTSPUnauthorizedReply(int32_t cseq, std::string_view realm, int32_t scheme, std::string& reply);
