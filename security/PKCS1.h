#pragma once
#include <cstddef>
#include <cstdint>

// PKCS #1 v1.5 encryption blocks (RFC 8017, section 7.2), as the RSA key exchange of SSL 3.0 / TLS 1.0
// uses them: EM = 00 || 02 || PS || 00 || M, with PS at least 8 non-zero random bytes. Reentrant.

constexpr size_t kPKCS1MinimumPadding = 8;  // bytes of PS at the least
constexpr size_t kPKCS1Overhead = kPKCS1MinimumPadding + 3;

// Writes the `k`-byte block for the `length` bytes of `message` into `block`, PS drawn from the
// kernel's random source. False (block undefined) when `k` is below `length` + 11 or the random bytes
// could not be had.
bool PKCS1EncodeType2(uint8_t* block, size_t k, const uint8_t* message, size_t length);

// Checks in constant time that the `k`-byte `block` is a type 2 block whose message has exactly
// `length` bytes (so the zero separator stands at k - length - 1 and PS has at least 8 bytes). Returns
// 0xFF when it is, 0x00 otherwise; the time taken depends only on `k`, so that a caller that goes on
// with a random substitute on failure reveals nothing about the block (the TLS server's defence
// against padding oracles).
uint8_t PKCS1CheckType2FixedLength(const uint8_t* block, size_t k, size_t length);
