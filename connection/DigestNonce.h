#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The nonces of this server's Digest challenges. A nonce is the time it was issued, as 16 upper-case
// hexadecimal digits (the UTC time in microseconds since 1601-01-01 as 8 bytes, least significant
// first, two digits per byte), followed by 16 upper-case hexadecimal digits of an HMAC-MD5 of those
// 16 digits under a key drawn from the kernel's random source once per process. The code makes a
// nonce one that this process issued: a client cannot make up a fresh-looking one. A nonce is
// accepted for 300 seconds after it was issued. Thread-safe.

constexpr int64_t kDigestNonceLifeUs = 300'000'000;  // a nonce is accepted for 300 s
constexpr size_t kDigestNonceTimeDigits = 16;
constexpr size_t kDigestNonceLength = 32;           // time digits and code digits

// A new nonce for the current UTC time into `nonce`. False, with `nonce` empty, when the process's
// key could not be drawn from the random source.
bool MakeDigestNonce(std::string& nonce);

// The same for a given issue time (microseconds since 1601-01-01 UTC).
bool MakeDigestNonceAt(uint64_t issuedUtcUs, std::string& nonce);

// True when `nonce` is one this process made (length, code) and was issued no later than `nowUtcUs`
// and less than kDigestNonceLifeUs before it. The code is compared in constant time.
bool IsDigestNonceValidAt(std::string_view nonce, uint64_t nowUtcUs);

// IsDigestNonceValidAt with the current UTC time.
bool IsDigestNonceValid(std::string_view nonce);
