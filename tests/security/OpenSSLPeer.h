#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The `openssl` command as the reference peer of the security tests. Each helper runs one command with
// a bounded time; a missing tool or a failed command makes the calling test fail (the helpers return
// false / empty and the caller asserts).

using Bytes = std::vector<uint8_t>;

// Lower-case hex of `bytes`, and the bytes of a hex text (ignoring anything that is not a hex digit).
std::string ToHex(const Bytes& bytes);
std::string ToHex(const uint8_t* bytes, size_t n);
Bytes FromHex(const std::string& hex);

// Bytes of a text, without its terminating zero.
Bytes BytesOf(const std::string& text);

// `count` bytes of a fixed pseudo-random sequence seeded with `seed`.
Bytes PseudoRandomBytes(size_t count, uint32_t seed);

// `openssl dgst -<algorithm>` of `data`: the digest's lower-case hex, or "" on failure.
std::string OpenSSLDigestHex(const std::string& algorithm, const Bytes& data);

// `openssl enc -<cipher> -nopad -K key -iv iv [-d]` over `data`. False when the command failed.
bool OpenSSLCipher(const std::string& cipher, const Bytes& key, const Bytes& iv, bool decrypt,
                   const Bytes& data, Bytes* output);

// Runs a shell command (bounded in time), with `input` on its standard input. Returns its exit status
// and puts its standard output into `output` when given.
int RunOpenSSL(const std::string& command, const std::string& input, std::string* output);

// An RSA key made by `openssl genrsa` in `directory`: its PKCS #1 private key and RSAPublicKey in DER,
// the PEM file, and its numbers as minimal lower-case hex read from `openssl rsa -text` ("modulus",
// "publicExponent", "privateExponent", "prime1", "prime2", "exponent1", "exponent2", "coefficient").
struct SOpenSSLKey {
    std::string pemPath;
    Bytes privateDer;
    Bytes publicDer;
    std::vector<std::pair<std::string, std::string>> numbers;
    std::string Number(const std::string& name) const;
};
bool GenerateOpenSSLKey(int bits, const std::string& directory, SOpenSSLKey* key);

// Minimal lower-case hex of a non-negative number given as big-endian bytes ("0" for zero).
std::string MinimalHex(const Bytes& bigEndian);
