#pragma once
#include <cstdint>
#include <string>

#include "security/BinaryFieldCurve.h"
#include "security/RecordingSignature.h"
#include "security/SigNumber.h"

// Checks the signatures that RecordingSignature.h makes. The signer computes, with key d, public key
// P = dG, per-signature value k and message m (144 bits of the SHA-1 digest):
//   Q = kG, r = (x(Q) + m) mod n, s = (k − d r) mod n.
// Then sG + rP = (k − d r)G + r dG = kG = Q, so a signature is valid exactly when 0 < r < n, 0 < s < n,
// Q' = sG + rP is not the point at infinity and (r − x(Q')) mod n == m. Every function is reentrant.

// P = dG for the key of a pass phrase (PassPhraseToNumber). The point at infinity when the key is 0.
CurvePoint RecordingPublicKeyFromPassPhrase(const std::string& passPhrase);

// True when (r, s) is a valid signature of message m under public key P. False for r or s outside
// 1..n−1, a public key at infinity, or a failed equation.
bool VerifyRecordingDigest(const CurvePoint& publicKey, const SigNumber& m, const SigNumber& r,
                           const SigNumber& s);

// Reads a ".sig" text: lower-case hexadecimal r ":" s exactly as the signer writes it (four digits per
// 16-bit digit, no leading zero digit, nothing before or after). False for any other text.
bool ParseRecordingSignatureText(const std::string& text, SigNumber& r, SigNumber& s);

// Finishes `context` (the bytes of one data file in write order) and checks `signatureText` against
// its digest under `publicKey`. False for a null context, a malformed text or a failed check.
// Frees the context.
bool VerifyRecordingSignature(std::unique_ptr<SignatureContext> context, const std::string& signatureText,
                              const CurvePoint& publicKey);
