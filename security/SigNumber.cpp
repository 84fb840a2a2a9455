/*
 * Fixed-size unsigned arithmetic in base 65536, built in layers: comparing, adding, subtracting
 * and shifting work on digits, the remainder is made from those, and the modular sum and product
 * are made from the remainder. Operations with a result parameter build their answer in a local
 * number and assign it last, so the result may be the same object as an operand.
 */
#include "security/SigNumber.h"

#include <cstdio>

namespace {

// One digit below the capacity of 18, which leaves a free place for the carry digit of a product.
constexpr int kMultiplyMaxDigits = 17;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

SigNumber SigFromUInt16(uint16_t value) {
    SigNumber n;
    // Zero must keep a count of 0, because IsZero and SigCompare go by the count.
    if (value != 0) {
        n.w[0] = 1;
        n.w[1] = value;
    }
    return n;
}

bool SigFromHex(const char* hex, SigNumber& value) {
    SigNumber n;
    int length = 0;
    while (hex[length] != '\0') {
        if (HexValue(hex[length]) < 0) return false;
        ++length;
    }
    // The limit applies to the characters before trimming, so 73 zeros are refused although their
    // value is 0.
    if (length > 4 * kSigNumberMaxDigits) return false;
    // Digit i takes the hexadecimal characters [length - 4(i+1), length - 4i).
    for (int i = 0; 4 * i < length; ++i) {
        uint32_t digit = 0;
        // For "12345" the first pass takes characters 1 to 4 and stores 0x2345; the second has
        // only character 0 left and stores 0x0001.
        const int end = length - 4 * i;
        const int start = end - 4 < 0 ? 0 : end - 4;
        for (int j = start; j < end; ++j) digit = (digit << 4) | static_cast<uint32_t>(HexValue(hex[j]));
        n.w[1 + i] = static_cast<uint16_t>(digit);
        n.w[0] = static_cast<uint16_t>(i + 1);
    }
    SigTrim(n);
    value = n;
    return true;
}

void SigTrim(SigNumber& a) {
    while (a.w[0] > 0 && a.w[a.w[0]] == 0) --a.w[0];
}

int SigCompare(const SigNumber& a, const SigNumber& b) {
    // Deciding by count is right only for trimmed numbers: a leading zero digit would rank an
    // operand too high.
    if (a.w[0] != b.w[0]) return a.w[0] > b.w[0] ? 1 : -1;
    for (int i = a.w[0]; i >= 1; --i) {
        if (a.w[i] != b.w[i]) return a.w[i] > b.w[i] ? 1 : -1;
    }
    return 0;
}

bool SigAdd(const SigNumber& a, const SigNumber& b, SigNumber& result) {
    SigNumber sum;
    const int count = a.w[0] > b.w[0] ? a.w[0] : b.w[0];
    uint32_t carry = 0;
    for (int i = 1; i <= count; ++i) {
        // The largest sum is 0xFFFF + 0xFFFF + 1 = 0x1FFFF, so the carry is 0 or 1.
        const uint32_t x = (i <= a.w[0] ? a.w[i] : 0u) + (i <= b.w[0] ? b.w[i] : 0u) + carry;
        sum.w[i] = static_cast<uint16_t>(x);
        carry = x >> 16;
    }
    sum.w[0] = static_cast<uint16_t>(count);
    if (carry) {
        if (count >= kSigNumberMaxDigits) return false;
        sum.w[count + 1] = static_cast<uint16_t>(carry);
        sum.w[0] = static_cast<uint16_t>(count + 1);
    }
    result = sum;
    return true;
}

bool SigSubtract(const SigNumber& a, const SigNumber& b, SigNumber& result) {
    // With a at least b, no borrow is left after the top digit.
    if (SigCompare(a, b) < 0) return false;
    SigNumber difference;
    int32_t borrow = 0;
    for (int i = 1; i <= a.w[0]; ++i) {
        int32_t x = static_cast<int32_t>(a.w[i]) - (i <= b.w[0] ? b.w[i] : 0) - borrow;
        borrow = x < 0 ? 1 : 0;
        if (x < 0) x += 0x10000;
        difference.w[i] = static_cast<uint16_t>(x);
    }
    difference.w[0] = a.w[0];
    SigTrim(difference);
    result = difference;
    return true;
}

bool SigShiftLeft(const SigNumber& a, int bits, SigNumber& result) {
    SigNumber shifted;
    uint32_t carry = 0;
    for (int i = 1; i <= a.w[0]; ++i) {
        // The shift leaves the low bits free for the carry. With 4 bits, 0xF001 becomes 0xF0010:
        // 0x0010 stays and 0xF moves up.
        const uint32_t x = (static_cast<uint32_t>(a.w[i]) << bits) | carry;
        shifted.w[i] = static_cast<uint16_t>(x);
        carry = x >> 16;
    }
    shifted.w[0] = a.w[0];
    if (carry) {
        if (a.w[0] >= kSigNumberMaxDigits) return false;
        shifted.w[a.w[0] + 1] = static_cast<uint16_t>(carry);
        shifted.w[0] = static_cast<uint16_t>(a.w[0] + 1);
    }
    result = shifted;
    return true;
}

void SigShiftRight(const SigNumber& a, int bits, SigNumber& result) {
    SigNumber shifted;
    for (int i = 1; i <= a.w[0]; ++i) {
        const uint32_t high = i < a.w[0] ? a.w[i + 1] : 0u;
        // Bits leaving the next higher digit enter this one at the top: digit 0x0001 above 0x0000,
        // shifted by 1, gives 0x8000 here.
        shifted.w[i] = static_cast<uint16_t>(((high << 16) | a.w[i]) >> bits);
    }
    shifted.w[0] = a.w[0];
    SigTrim(shifted);
    result = shifted;
}

bool SigMultiplySmall(const SigNumber& a, uint16_t value, SigNumber& result) {
    if (a.w[0] > kMultiplyMaxDigits) {
        std::fputs("ERROR: not enough room for multiplication\n", stdout);
        return false;
    }
    SigNumber product;
    uint32_t carry = 0;
    for (int i = 1; i <= a.w[0]; ++i) {
        // This cannot overflow 32 bits: 0xFFFF × 0xFFFF plus the largest carry, 0xFFFE, is
        // 0xFFFEFFFF.
        const uint32_t x = static_cast<uint32_t>(a.w[i]) * value + carry;
        product.w[i] = static_cast<uint16_t>(x);
        carry = x >> 16;
    }
    product.w[0] = a.w[0];
    if (carry) {
        product.w[a.w[0] + 1] = static_cast<uint16_t>(carry);
        product.w[0] = static_cast<uint16_t>(a.w[0] + 1);
    }
    // A multiplier of 0 leaves only zero digits, which trimming turns into a count of 0.
    SigTrim(product);
    result = product;
    return true;
}

bool SigRemainder(const SigNumber& a, const SigNumber& n, SigNumber& result) {
    // An 18-digit n is refused because doubling a value below it could need a 19th digit.
    if (n.IsZero() || n.w[0] >= kSigNumberMaxDigits) return false;
    if (SigCompare(a, n) < 0) {
        result = a;
        return true;
    }
    // Sums and doublings of reduced values lie below 2n: one subtraction reduces them. The modular
    // sum and product reduce that way at every step, so this spares them the bit-by-bit loop.
    SigNumber once;
    SigSubtract(a, n, once);
    if (SigCompare(once, n) < 0) {
        result = once;
        return true;
    }
    // Bit by bit from the top: r = 2r + bit, less n when it reaches n. r stays below n, so 2r + 1
    // fits in 18 digits.
    SigNumber r;
    for (int bit = SigBitLength(a) - 1; bit >= 0; --bit) {
        SigNumber doubled;
        SigShiftLeft(r, 1, doubled);
        if (SigTestBit(a, bit)) {
            // Doubling zero leaves a count of 0, so the count is raised first; otherwise the bit
            // set in digit 1 would be ignored.
            if (doubled.w[0] == 0) doubled.w[0] = 1;
            doubled.w[1] |= 1;
        }
        if (SigCompare(doubled, n) >= 0) {
            SigSubtract(doubled, n, r);
        } else {
            r = doubled;
        }
    }
    result = r;
    return true;
}

bool SigAddMod(const SigNumber& a, const SigNumber& b, const SigNumber& n, SigNumber& result) {
    SigNumber sum;
    if (!SigAdd(a, b, sum)) return false;
    return SigRemainder(sum, n, result);
}

bool SigMultiplyMod(const SigNumber& a, const SigNumber& b, const SigNumber& n, SigNumber& result) {
    SigNumber total, multiple;
    if (!SigRemainder(b, n, multiple)) return false;
    const int bits = SigBitLength(a);
    // In each round multiple is b × 2^bit mod n, and total collects those whose bit is set in a.
    // For a = 5, b = 3, n = 7, total takes 3, multiple goes to 6 and then 5, and total ends as 8
    // mod 7 = 1.
    for (int bit = 0; bit < bits; ++bit) {
        if (SigTestBit(a, bit) && !SigAddMod(total, multiple, n, total)) return false;
        SigNumber doubled;
        if (!SigShiftLeft(multiple, 1, doubled) || !SigRemainder(doubled, n, multiple)) return false;
    }
    result = total;
    return true;
}

int SigBitLength(const SigNumber& a) {
    if (a.w[0] == 0) return 0;
    // The digits below the top one count in full: two digits with a top of 0x0005 give 16 + 3 = 19
    // bits.
    int bits = 16 * (a.w[0] - 1);
    for (uint16_t top = a.w[a.w[0]]; top != 0; top >>= 1) ++bits;
    return bits;
}

bool SigTestBit(const SigNumber& a, int index) {
    const int digit = index / 16 + 1;
    // Tested before the array is read; bits above the digits in use read as 0. Bit 20, for
    // example, is bit 4 of digit 2.
    if (index < 0 || digit > a.w[0]) return false;
    return (a.w[digit] >> (index % 16)) & 1;
}

std::string SigToHex(const SigNumber& a) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (int i = a.w[0]; i >= 1; --i) {
        for (int shift = 12; shift >= 0; shift -= 4) text += kDigits[(a.w[i] >> shift) & 15];
    }
    return text;
}
