#pragma once
#include <cstdint>

// The key derivations of SSL 3.0 and TLS 1.0 (RFC 2246), as free functions over byte buffers.
// Reentrant; no allocation.

// TLS 1.0 PRF: P_MD5(S1, label + seed) XOR P_SHA1(S2, label + seed), S1 and S2 the first and last
// ceil(secretLength / 2) bytes of the secret. `label` is a text without its terminator. Writes
// `outputLength` bytes. `label` + `seed` may not exceed 256 bytes (the handshake uses at most 77).
void TLS10PRF(const uint8_t* secret, uint32_t secretLength, const char* label, const uint8_t* seed,
              uint32_t seedLength, uint8_t* output, uint32_t outputLength);

// The SSL 3.0 expansion: for i = 1, 2, … the 16 bytes MD5(secret, SHA-1(letters, secret, random1,
// random2)) with letters 'A', 'BB', 'CCC', …; the last step is cut to `outputLength`. The master secret
// is made with (pre-master secret, client random, server random), the key block with (master secret,
// server random, client random). `outputLength` is at most 26 × 16 bytes.
void SSL3DeriveBytes(const uint8_t* secret, uint32_t secretLength, const uint8_t* random1,
                     const uint8_t* random2, uint8_t* output, uint32_t outputLength);
