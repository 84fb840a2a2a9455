#pragma once
#include <cstdint>
#include <string>

// The unsigned integers of the recording signature: an array of 16-bit words whose word 0 is the number
// of digits in use (0 means the value 0) and whose words 1 onwards are 16-bit digits, least significant
// first. Room for 18 digits; digits above the count carry no meaning. Results are always trimmed of
// leading zero digits. Plain values; every function is reentrant.

constexpr int kSigNumberMaxDigits = 18;

struct SigNumber {
    uint16_t w[kSigNumberMaxDigits + 1] = {};

    int Count() const { return w[0]; }
    bool IsZero() const { return w[0] == 0; }
};

// A number of one digit (or zero).
SigNumber SigFromUInt16(uint16_t value);
// From big-endian hexadecimal text (at most 72 digits); false on any other character or more digits.
bool SigFromHex(const char* hex, SigNumber& value);

// Drops leading zero digits from the count.
void SigTrim(SigNumber& a);

// 0 when equal, 1 when a > b, -1 when a < b: by count, then digits from the top.
int SigCompare(const SigNumber& a, const SigNumber& b);

// a + b; false (result unchanged) when the sum needs more than 18 digits.
bool SigAdd(const SigNumber& a, const SigNumber& b, SigNumber& result);
// a - b for a >= b; false (result unchanged) when a < b.
bool SigSubtract(const SigNumber& a, const SigNumber& b, SigNumber& result);
// a << bits (1 to 15); false when the value needs more than 18 digits.
bool SigShiftLeft(const SigNumber& a, int bits, SigNumber& result);
// a >> bits (1 to 15).
void SigShiftRight(const SigNumber& a, int bits, SigNumber& result);
// a × value for a small multiplier. A number of more than 17 digits is refused: the text
// "ERROR: not enough room for multiplication\n" goes to standard output and the result is false.
bool SigMultiplySmall(const SigNumber& a, uint16_t value, SigNumber& result);
// a mod n by shift and subtract; false when n is 0 or has 18 digits.
bool SigRemainder(const SigNumber& a, const SigNumber& n, SigNumber& result);
// (a + b) mod n and (a × b) mod n for a, b < n (shift and add for the product).
bool SigAddMod(const SigNumber& a, const SigNumber& b, const SigNumber& n, SigNumber& result);
bool SigMultiplyMod(const SigNumber& a, const SigNumber& b, const SigNumber& n, SigNumber& result);

// The number of significant bits (0 for zero), and bit `index` (0 = least significant).
int SigBitLength(const SigNumber& a);
bool SigTestBit(const SigNumber& a, int index);

// Lower-case hexadecimal from the most significant digit down, four characters per digit (the top
// digit keeps its leading zeros); "" for zero.
std::string SigToHex(const SigNumber& a);
