// fuzz-links: qvx_connection
// Authorization and WWW-Authenticate header values from peers, and the realm that is built from a
// request's Host header. Besides crashes and sanitizer reports, checks that every field read is a part
// of the header (no field longer than it), that a nonce a peer made up is never valid, that the Digest
// check never accepts a response computed for a different target, and that a challenge or reply made
// from an arbitrary realm never holds a line break outside its fixed text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connection/HttpAuthentication.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view header(reinterpret_cast<const char*>(data), size);

    SAuthorizationFields fields;
    fields.Parse(header);
    Check(fields.m_iScheme >= ahsNone && fields.m_iScheme <= ahsDigest);
    for (const std::string* field : {&fields.m_strUserName, &fields.m_strRealm, &fields.m_strUri, &fields.m_strNonce,
                                     &fields.m_strQop, &fields.m_strNC, &fields.m_strCNonce, &fields.m_strOpaque,
                                     &fields.m_strResponse}) {
        Check(field->size() <= size);
    }
    // Our nonces carry a keyed code: a fuzzer cannot produce one.
    Check(!fields.m_bNonceValid);

    std::string response;
    fields.ComputeDigestResponse("GET", "password", response);
    Check(response.size() == 32);
    Check(!fields.CheckDigestResponse("GET", "password", fields.m_strUri));

    // The same bytes as a realm (it comes from the Host header of a request).
    const std::string_view realm = header.substr(0, 2000);
    std::string reply;
    if (FormatHTTPUnauthorizedReply(realm, ahsBasic, "text/html", "body", reply)) {
        const size_t headerEnd = reply.find("\r\n\r\n");
        Check(headerEnd != std::string::npos);
        size_t lines = 0;
        for (size_t i = 0; i < headerEnd; ++i) {
            if (reply[i] == '\r' || reply[i] == '\n') ++lines;
        }
        Check(lines == 6);  // three header lines after the status line, each ending in CR LF
    }
    std::string rtsp;
    if (FormatRTSPUnauthorizedReply(1, realm, ahsDigest, rtsp)) {
        SAuthorizationFields challenge;
        challenge.Parse(rtsp.substr(rtsp.find("WWW-Authenticate: ") + 18));
        Check(challenge.m_iScheme == ahsDigest);
        Check(challenge.m_strRealm == realm);
    }
    return 0;
}
