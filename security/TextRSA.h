#pragma once
#include <cstdint>
#include <string>

#include "security/BigInt.h"

// The text RSA of the older secure packet session: keys as decimal BigInt values, key generation with
// public exponent 65537, and encryption of 8-bit text in chunks whose ciphertext is decimal text
// separated by spaces. The heavy arithmetic goes through libcrypto's BIGNUM by way of decimal text.
// Every function is reentrant; the process key pair is made once, thread-safely.

struct RSAKey {
    BigInt modulus;
    BigInt exponent;
};

struct RSAKeyPair {
    RSAKey privateKey;  // {n, d}
    RSAKey publicKey;   // {n, e}
};

// Results of the text operations. Keys and ciphertext may come from a peer: no result ends the process.
enum ERSATextResult {
    kRSATextOk = 0,
    kRSAKeyTooShort = 1,      // "Error RSA01: Keys must be at least 8 digits long."
    kRSAChunkTooLarge = 2,    // "Error RSA02: Chunk too large."
    kRSAKeyTooLong = 3,       // modulus or exponent beyond kRSAMaxKeyDigits
    kRSABadChunk = 4,         // a ciphertext piece that is not a non-negative decimal number
    kRSAArithmeticFailed = 5  // BIGNUM refused (a zero modulus, no memory)
};

// The longest modulus or exponent the text operations accept, in decimal digits (4300 bits): bounds the
// work that a key sent by a peer can cause.
constexpr uint32_t kRSAMaxKeyDigits = 1300;

// The fixed text of a result ("" for kRSATextOk).
const char* RSATextResultText(ERSATextResult result);

// Generates a key pair with a modulus of about `bits` bits and public exponent 65537. The third
// argument is not used. Primes come from libcrypto's own generator. Failures of the library are fatal
// ("BN couldnt generate a prime").
void RSAGenerateKeys(RSAKeyPair& keyPair, int bits, int unused);

// A random prime of `bits` bits (not a safe prime). Fatal "BN couldnt generate a prime" on failure (0).
BigInt GeneratePrime(int bits);

// g = gcd(a, b) with a x + b y = g (a, b >= 0).
void ExtendedEuclid(const BigInt& a, const BigInt& b, BigInt& g, BigInt& x, BigInt& y);

// x^2 mod m and base^exponent mod modulus, through BIGNUM. False (result 0) when the library refuses:
// a zero modulus, a negative exponent, no memory.
bool SquareMod(const BigInt& x, const BigInt& m, BigInt& result);
bool PowMod(const BigInt& base, const BigInt& exponent, const BigInt& modulus, BigInt& result);

// The chunk encoding: TextToNumber gives "1" followed by, for each byte from the last to the first,
// its units, tens and hundreds digits; NumberToText reads the bytes back (byte j from the digits 3j
// (hundreds), 3j + 1 (tens) and 3j + 2 (units), counted from the least significant).
BigInt TextToNumber(const std::string& text);
std::string NumberToText(const BigInt& number);

// One chunk: TextToNumber(chunk)^exponent mod modulus as decimal text, and its inverse.
bool RSAEncryptChunk(const std::string& chunk, const RSAKey& key, std::string& ciphertext);
bool RSADecryptChunk(const BigInt& number, const RSAKey& key, std::string& text);

// Whole texts: the key is checked first (RSA01, and the size bound), then the plaintext is cut into
// chunks of (modulus digits - 2) / 3 bytes, each encrypted and followed by one space; decryption reads
// every piece that ends in a space (what follows the last space is ignored). On failure the output is
// empty.
ERSATextResult RSAEncryptText(std::string& ciphertext, const std::string& plaintext, const RSAKey& key);
ERSATextResult RSADecryptText(std::string& plaintext, const std::string& ciphertext, const RSAKey& key);

// The process key pair (1024 bits), generated on first use and kept for the life of the process.
// Thread-safe: concurrent first callers wait for one generation.
const RSAKeyPair& GetProcessKeyPair();

// Fills `count` bytes, each the thread's C-library-style random number modulo 255 (0 to 254; 255 never
// occurs); a count below 1 writes nothing. Returns 1. Not a source for keys: key material comes from
// libcrypto's generator.
int RandomBytes(uint8_t* buffer, int count);
