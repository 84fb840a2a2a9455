/*
 * Stretches a secret and a seed or two random values into as many key bytes as the caller asks
 * for, in the TLS 1.0 or the SSL 3.0 manner. TLS10PRF joins label and seed, zeroes the output and
 * has XorPHash mix first an MD5 stream, then a SHA-1 stream into it, each keyed with its own half
 * of the secret. SSL3DeriveBytes uses nested plain hashes instead of HMAC, 16 bytes a step.
 */
#include "security/TLSKeyDerivation.h"

#include <cstring>

#include "security/HMACContext.h"
#include "security/MD5.h"
#include "security/SHA1.h"
#include "security/SecureMemory.h"

namespace {

constexpr uint32_t kMaxSeed = 256;

// P_hash(secret, seed): A(1) = HMAC(secret, seed), output HMAC(secret, A(i) + seed) …, XORed into
// `output` (which the caller zeroes first).
void XorPHash(const SHashDescriptor& hash, const uint8_t* secret, uint32_t secretLength, const uint8_t* seed,
              uint32_t seedLength, uint8_t* output, uint32_t outputLength) {
    // Init sets the key once; the later rounds rely on Final leaving the context ready for a new
    // message under the same key.
    CHMACContext hmac;
    hmac.SetHash(&hash);
    hmac.Init(secretLength, secret);
    const uint32_t digest = hash.m_dwDigestSize;
    uint8_t a[CHMACContext::kMaxDigestSize];
    uint8_t block[CHMACContext::kMaxDigestSize];
    hmac.Update(seedLength, seed);
    hmac.Final(digest, a);
    // Each round yields one digest and the last is cut to fit: for 48 bytes MD5 takes 4 rounds of
    // 16, while SHA-1 takes 3 rounds of 20 and uses 8 bytes of the third.
    for (uint32_t done = 0; done < outputLength; done += digest) {
        hmac.Update(digest, a);
        hmac.Update(seedLength, seed);
        hmac.Final(digest, block);
        const uint32_t n = outputLength - done < digest ? outputLength - done : digest;
        for (uint32_t i = 0; i < n; ++i) output[done + i] ^= block[i];
        hmac.Update(digest, a);
        hmac.Final(digest, a);
    }
    SecureZero(a, sizeof(a));
    SecureZero(block, sizeof(block));
}

}  // namespace

void TLS10PRF(const uint8_t* secret, uint32_t secretLength, const char* label, const uint8_t* seed,
              uint32_t seedLength, uint8_t* output, uint32_t outputLength) {
    uint8_t labelSeed[kMaxSeed];
    const uint32_t labelLength = static_cast<uint32_t>(std::strlen(label));
    if (labelLength + seedLength > kMaxSeed) {
        std::memset(output, 0, outputLength);
        return;
    }
    std::memcpy(labelSeed, label, labelLength);
    if (seedLength > 0) std::memcpy(labelSeed + labelLength, seed, seedLength);
    // Rounding up lets the halves share the middle byte of an odd length: 5 bytes give bytes 0-2
    // and 2-4, 48 bytes give two separate halves of 24.
    const uint32_t half = (secretLength + 1) / 2;
    std::memset(output, 0, outputLength);
    XorPHash(md5, secret, half, labelSeed, labelLength + seedLength, output, outputLength);
    XorPHash(sha1, secret + (secretLength - half), half, labelSeed, labelLength + seedLength, output,
             outputLength);
}

void SSL3DeriveBytes(const uint8_t* secret, uint32_t secretLength, const uint8_t* random1,
                     const uint8_t* random2, uint8_t* output, uint32_t outputLength) {
    uint8_t letters[26];
    uint8_t inner[kSHA1DigestSize];
    uint8_t step[kMD5DigestSize];
    // The bound on i matches the size of `letters`, as step i fills i bytes of it. An output of 40
    // bytes takes three steps, the last giving 8 bytes.
    for (uint32_t i = 1, done = 0; done < outputLength && i <= 26; ++i, done += kMD5DigestSize) {
        std::memset(letters, 'A' + static_cast<int>(i) - 1, i);
        SSHA1Context sha;
        SHA1Init(&sha);
        SHA1Update(&sha, i, letters);
        SHA1Update(&sha, secretLength, secret);
        SHA1Update(&sha, 32, random1);
        SHA1Update(&sha, 32, random2);
        SHA1Final(&sha, kSHA1DigestSize, inner);
        SMD5Context md;
        MD5Init(&md);
        MD5Update(&md, secretLength, secret);
        MD5Update(&md, kSHA1DigestSize, inner);
        MD5Final(&md, kMD5DigestSize, step);
        const uint32_t n = outputLength - done < kMD5DigestSize ? outputLength - done : kMD5DigestSize;
        std::memcpy(output + done, step, n);
    }
    SecureZero(inner, sizeof(inner));
    SecureZero(step, sizeof(step));
}
