#pragma once
#include <cstdint>
#include <vector>

// The signed multiple-precision number of the byte RSA (TLS key exchange and the DER key reader):
// 16-bit digits, least significant first, each kept in a 32-bit word. The used count carries the sign
// of the value (negative count = negative value) and its absolute value is the number of digits in use;
// a count of 0 is the value 0. Results are trimmed of leading zero digits. Every operation writes its
// result into its first argument, which may also be one of its operands. A number belongs to one
// thread at a time.
//
// Faults of internal use (a bit length asked in a base other than 2, the sign guards of the magnitude
// subtraction) are fatal errors through platform::FatalProgramError; storage comes from the standard
// allocator.

struct MPNumber {
    std::vector<uint32_t> m_adwDigits = std::vector<uint32_t>(1, 0);  // allocated words, at least one
    int32_t m_iUsed = 0;                                              // signed count of digits in use
};

// Initialisation and assignment.
void MPInit(MPNumber& number);  // 0, one allocated word
void MPInitCopy(MPNumber& number, const MPNumber& source);
void MPInitUInt32(MPNumber& number, uint32_t value);
void MPSetUInt32(MPNumber& number, uint32_t value);
void MPCopy(MPNumber& number, const MPNumber& source);
void MPFree(MPNumber& number);  // releases the digits; the number reads 0

// Queries.
int MPSign(const MPNumber& number);                       // -1, 0 or 1
int32_t MPDigitCount(const MPNumber& number);             // digits in use
uint32_t MPDigit(const MPNumber& number, int32_t index);  // 0 outside 0 .. count - 1
// Bits of the magnitude; only base 2 is accepted ("Invalid base" is fatal otherwise, and 0 is returned).
// The value 0 has bit length 1.
int32_t MPBitLength(const MPNumber& number, int base);
int32_t MPByteLength(const MPNumber& number);     // (bit length + 7) / 8
int32_t MPKeyByteLength(const MPNumber& number);  // the byte length, or 0 when it is below 12
// Whether two numbers hold the same value.
bool MPEqual(const MPNumber& a, const MPNumber& b);

// Byte conversions (big-endian).
// Unsigned bytes: with an odd length the first byte alone is the top digit, then each pair is a digit.
void MPFromBytes(MPNumber& number, const uint8_t* bytes, uint32_t length);
// The same value, built byte by byte (shift left by 8 bits, add the byte); quadratic in the length.
void MPFromBytesSlow(MPNumber& number, const uint8_t* bytes, uint32_t length);
// Two's complement bytes: negative when the first byte has its top bit set; length 0 gives 0.
void MPFromSignedBytes(MPNumber& number, const uint8_t* bytes, uint32_t length);
// Two's complement into exactly `length` bytes, right-aligned: higher bytes that do not fit are
// dropped; leading bytes are 0x00 (or 0xFF for a negative value).
void MPToBytes(uint8_t* bytes, uint32_t length, const MPNumber& number);

// Arithmetic.
void MPAdd(MPNumber& result, const MPNumber& a, const MPNumber& b);
void MPAddSmall(MPNumber& result, const MPNumber& a, uint32_t value);
// Magnitude subtraction a - b: both must have the same sign ("Mismatch signs") and `a` must not be
// negative ("May not be negative"); both faults are fatal. The result takes the sign of the difference.
void MPSubtract(MPNumber& result, const MPNumber& a, const MPNumber& b);
void MPSubtractSmall(MPNumber& result, const MPNumber& a, uint32_t value);  // guards as MPSubtract
void MPMultiply(MPNumber& result, const MPNumber& a, const MPNumber& b);
void MPShiftLeft(MPNumber& result, const MPNumber& a, uint32_t bits);
void MPNot(MPNumber& result, const MPNumber& a);  // -a - 1

// base^exponent mod modulus through libcrypto's BIGNUM. False (and the result 0) when the library
// refuses: a zero or negative modulus, a negative exponent, or no memory.
bool MPModExp(MPNumber& result, const MPNumber& base, const MPNumber& exponent, const MPNumber& modulus);
