#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "security/SigNumber.h"

// The signature of recordings. A writer creates a context when it opens a data file, passes every
// block of media data it writes through SignatureHashInput, and on closing signs the SHA-1 of those
// bytes with a private key derived from a pass phrase; the text ("r:s", two lower-case hexadecimal
// numbers) goes into the recording's ".sig" companion file. The signature has the Nyberg–Rueppel form
// on the curve of BinaryFieldCurve.h: Q = kG, r = (x(Q) as an integer + m) mod n, s = (k − d r) mod n,
// where m is 144 bits of the digest and d the pass phrase's key.
//
// The per-signature value k is derived from the key and the message (HMAC-SHA-1 of d over m, reduced
// modulo n, as deterministic nonces are made), so it is secret and differs between messages; a fixed
// or guessable k would give away the key from a single signature. The same bytes and pass phrase always
// give the same text.

// The hashing context (SHA-1 in a layout of its own). Owned by the writer through the unique_ptr that
// CreateSignatureContext returns; one thread at a time.
struct SignatureContext {
    uint32_t m_dwState[5];        // chaining words (FIPS 180-1 initial values at creation)
    uint32_t m_dwLengthLow = 0;   // message length in bits, low word
    uint32_t m_dwLengthHigh = 0;  // and high word
    uint8_t m_abBlock[64];        // the block being collected
    int32_t m_iIndex = 0;         // bytes in the block, 0 to 64
    bool m_bComputed = false;     // the digest is final
    bool m_bCorrupted = false;    // input after the digest was final, or a length overflow
};

// A new context (building the field tables first, once per process). Never null.
std::unique_ptr<SignatureContext> CreateSignatureContext();

// Appends `dwLength` bytes to the hash; 0 does nothing. Input to a computed or corrupted context only
// marks it corrupted; a bit length that wraps past 2^64 corrupts it and drops the rest of the bytes.
void SignatureHashInput(SignatureContext* pContext, const uint8_t* pData, uint32_t dwLength);

// Finishes the hash (a corrupted context is signed over its chaining words as they stand), signs it with
// the key of `passPhrase`, writes "r:s" into `signature` and frees the context. False only when the
// context is null (nothing written).
bool SignDigestWithPassPhrase(std::unique_ptr<SignatureContext> context, const std::string& passPhrase,
                              std::string& signature);

// The pass phrase that writers sign with: a setting whose default is the system's fixed text. Set it
// from the configuration at start-up. SetRecordingSignaturePassPhrase refuses (false, setting kept) a
// phrase whose key is 0. Thread-safe.
std::string GetRecordingSignaturePassPhrase();
bool SetRecordingSignaturePassPhrase(const std::string& passPhrase);
extern const char* const kDefaultRecordingSignaturePassPhrase;

// The steps, for tests and for checking signatures elsewhere.

// Pads and finishes the hash once (later calls do nothing); a corrupted context is left as it is.
void FinishSignatureHash(SignatureContext* pContext);
// m: nine 16-bit digits from the chaining words (low and high halves of words 0 to 3, the low half of
// word 4), trimmed.
SigNumber DigestToSigNumber(const uint32_t digest[5]);
// d: for each character, digits add 0-9 and letters of either case 10-35 after a shift left by 4 bits;
// bytes at most 32 as signed 8-bit values (blanks, controls, every byte from 0x80) are skipped; any
// other character ends the reading. Kept reduced modulo n, which leaves every signature unchanged and
// the number bounded for phrases of any length.
SigNumber PassPhraseToNumber(const std::string& passPhrase);
// (r, s) for key d, per-signature value k (0 < k < n) and message m. False when r comes out 0 (s is
// then not computed) or k does not fit.
bool SignRecordingDigest(const SigNumber& d, const SigNumber& k, const SigNumber& m, SigNumber& r,
                         SigNumber& s);
// The per-signature value for (d, m), attempt `counter` (the next one is used when a value gives r = 0).
SigNumber DeriveSignatureValue(const SigNumber& d, const SigNumber& m, uint32_t counter);
