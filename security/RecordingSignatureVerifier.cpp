/*
 * Checks a signature text against the hash of a recording and a public key. The text is split into
 * r and s, the finished context gives m, and VerifyRecordingDigest rebuilds the signer's curve
 * point from public values to see whether it leads back to m. The functions that do curve
 * arithmetic build the field tables first, so callers need no set-up of their own.
 */
#include "security/RecordingSignatureVerifier.h"

#include "foundation/TraceFrame.h"

namespace {

// The 16-bit digits of a canonical hexadecimal side: a multiple of four lower-case digits whose first
// four are not all zero. A zero value (empty side) is refused: neither r nor s may be 0.
bool ParseSide(const std::string& hex, SigNumber& value) {
    if (hex.empty() || hex.size() % 4 != 0 || hex.size() > 4 * kSigNumberMaxDigits) return false;
    for (const char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    if (hex.compare(0, 4, "0000") == 0) return false;
    // Writing the number back must give the same text, so a value has exactly one accepted
    // spelling.
    return SigFromHex(hex.c_str(), value) && SigToHex(value) == hex;
}

bool InRange(const SigNumber& a, const SigNumber& n) {
    return !a.IsZero() && SigCompare(a, n) < 0;
}

}  // namespace

CurvePoint RecordingPublicKeyFromPassPhrase(const std::string& passPhrase) {
    BuildFieldTables();
    const SigNumber d = PassPhraseToNumber(passPhrase);
    CurvePoint p = CurveBasePoint();
    if (d.IsZero() || !PointMultiply(d, p)) return CurvePoint();
    return p;
}

bool VerifyRecordingDigest(const CurvePoint& publicKey, const SigNumber& m, const SigNumber& r,
                           const SigNumber& s) {
    TRACE_FRAME("SIG::Verify");
    BuildFieldTables();
    const SigNumber& n = CurveOrder();
    if (!InRange(r, n) || !InRange(s, n) || publicKey.IsInfinity()) return false;
    CurvePoint sg = CurveBasePoint();
    CurvePoint rp = publicKey;
    if (!PointMultiply(s, sg) || !PointMultiply(r, rp)) return false;
    // PointAdd leaves the sum in sg, which is kG for a genuine signature.
    PointAdd(sg, rp);
    if (sg.IsInfinity()) return false;
    SigNumber x;
    if (!SigRemainder(FieldToNumber(sg.x), n, x)) return false;
    // (r − x) mod n with both below n.
    SigNumber value = r;
    // For n = 23, r = 5, x = 9 the difference is 5 + 23 - 9 = 19, with no negative step.
    if (SigCompare(x, value) > 0 && !SigAdd(value, n, value)) return false;
    SigNumber difference;
    if (!SigSubtract(value, x, difference)) return false;
    SigNumber expected;
    if (!SigRemainder(m, n, expected)) return false;
    return SigCompare(difference, expected) == 0;
}

bool ParseRecordingSignatureText(const std::string& text, SigNumber& r, SigNumber& s) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return false;
    SigNumber first, second;
    if (!ParseSide(text.substr(0, colon), first) || !ParseSide(text.substr(colon + 1), second)) return false;
    // Assigned only after both sides have parsed, so a refused text leaves r and s as they were.
    r = first;
    s = second;
    return true;
}

bool VerifyRecordingSignature(std::unique_ptr<SignatureContext> context, const std::string& signatureText,
                              const CurvePoint& publicKey) {
    if (!context) return false;
    SigNumber r, s;
    if (!ParseRecordingSignatureText(signatureText, r, s)) return false;
    FinishSignatureHash(context.get());
    return VerifyRecordingDigest(publicKey, DigestToSigNumber(context->m_dwState), r, s);
}
