/*
 * Does signed big-number arithmetic by schoolbook methods on plain digit vectors. Sums, products
 * and shifts copy their operands' digits with Magnitude, compute on the copies and hand the
 * outcome to Store, which trims it, sets the sign and overwrites the target. Addition, subtraction
 * and MPNot meet in SignedSum, which chooses between adding and subtracting magnitudes. Modular
 * exponentiation instead goes through libcrypto's BIGNUM and back. The closing functions set up
 * the RSA key records and derive their byte length from the modulus.
 */
#include "security/MPNumber.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/CrashReport.h"
#include "security/BigNumBridge.h"
#include "security/RSAKeyData.h"

namespace {

using Digits = std::vector<uint32_t>;

int32_t Count(const MPNumber& n) {
    return n.m_iUsed < 0 ? -n.m_iUsed : n.m_iUsed;
}
bool Negative(const MPNumber& n) {
    return n.m_iUsed < 0;
}

// Stores `digits` (trimmed of leading zeros) as the value of `n` with the given sign. Storage is only
// grown, so repeated arithmetic on numbers of similar size does not reallocate.
void Store(MPNumber& n, const Digits& digits, bool negative) {
    int32_t count = static_cast<int32_t>(digits.size());
    while (count > 0 && digits[count - 1] == 0) --count;
    if (n.m_adwDigits.size() < static_cast<size_t>(std::max(count, 1))) n.m_adwDigits.resize(count);
    // Words above `count` keep digits of an earlier, longer value, so readers must go by m_iUsed
    // and not by the vector's size.
    std::copy(digits.begin(), digits.begin() + count, n.m_adwDigits.begin());
    // Zero never carries a sign: its count is 0 either way, which MPSign and MPEqual rely on.
    n.m_iUsed = negative && count > 0 ? -count : count;
}

// Returns a copy, not a view. That is what lets a result overwrite one of its own operands.
Digits Magnitude(const MPNumber& n) {
    return Digits(n.m_adwDigits.begin(), n.m_adwDigits.begin() + Count(n));
}

// Both inputs must be trimmed, because the longer one is taken as the larger without looking at
// its digits.
int CompareMagnitudes(const Digits& a, const Digits& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

Digits AddMagnitudes(const Digits& a, const Digits& b) {
    const Digits& longer = a.size() >= b.size() ? a : b;
    const Digits& shorter = a.size() >= b.size() ? b : a;
    Digits sum(longer.size() + 1, 0);
    uint32_t carry = 0;
    for (size_t i = 0; i < longer.size(); ++i) {
        // At most 0xFFFF + 0xFFFF + 1 = 0x1FFFF, so the 32-bit word cannot overflow and the carry
        // is 0 or 1.
        const uint32_t s = longer[i] + (i < shorter.size() ? shorter[i] : 0) + carry;
        sum[i] = s & 0xFFFF;
        carry = s >> 16;
    }
    sum[longer.size()] = carry;
    return sum;
}

// a - b for |a| >= |b|.
Digits SubtractMagnitudes(const Digits& a, const Digits& b) {
    Digits difference(a.size(), 0);
    int32_t borrow = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        int32_t d = static_cast<int32_t>(a[i]) - (i < b.size() ? static_cast<int32_t>(b[i]) : 0) - borrow;
        borrow = d < 0 ? 1 : 0;
        // Borrows one unit of the next digit. For 0x10000 - 1 the low digit gives 0 - 1 = -1,
        // stored as 0xFFFF, and the borrow takes the upper digit from 1 to 0, which Store trims.
        if (d < 0) d += 0x10000;
        difference[i] = static_cast<uint32_t>(d);
    }
    return difference;
}

// Signed sum of two values given as magnitude and sign.
void SignedSum(MPNumber& result, const Digits& a, bool aNegative, const Digits& b, bool bNegative) {
    if (aNegative == bNegative) {
        Store(result, AddMagnitudes(a, b), aNegative);
        return;
    }
    // With opposite signs the smaller magnitude is taken from the larger, whose sign wins: 5 +
    // (-7) compares as less, computes 7 - 5 and stores -2. Equal magnitudes give 0.
    const int order = CompareMagnitudes(a, b);
    if (order >= 0) {
        Store(result, SubtractMagnitudes(a, b), aNegative);
    } else {
        Store(result, SubtractMagnitudes(b, a), bNegative);
    }
}

// Splits the value into at most two digits. A value of 0 gives an empty vector, which is the
// trimmed form of zero.
Digits SmallDigits(uint32_t value) {
    Digits digits;
    for (; value != 0; value >>= 16) digits.push_back(value & 0xFFFF);
    return digits;
}

}  // namespace

void MPInit(MPNumber& number) {
    number.m_adwDigits.assign(1, 0);
    number.m_iUsed = 0;
}

void MPInitCopy(MPNumber& number, const MPNumber& source) {
    MPInit(number);
    MPCopy(number, source);
}

void MPInitUInt32(MPNumber& number, uint32_t value) {
    MPInit(number);
    MPSetUInt32(number, value);
}

void MPSetUInt32(MPNumber& number, uint32_t value) {
    Store(number, SmallDigits(value), false);
}

void MPCopy(MPNumber& number, const MPNumber& source) {
    // Only a shortcut: Store would receive a separate copy of the digits anyway.
    if (&number == &source) return;
    Store(number, Magnitude(source), Negative(source));
}

void MPFree(MPNumber& number) {
    // Swapping with an empty temporary gives the storage back, which assign alone need not do. One
    // word is then allocated again to keep the minimum of one.
    Digits().swap(number.m_adwDigits);
    number.m_adwDigits.assign(1, 0);
    number.m_iUsed = 0;
}

int MPSign(const MPNumber& number) {
    return number.m_iUsed < 0 ? -1 : (number.m_iUsed > 0 ? 1 : 0);
}

int32_t MPDigitCount(const MPNumber& number) {
    return Count(number);
}

uint32_t MPDigit(const MPNumber& number, int32_t index) {
    return index >= 0 && index < Count(number) ? number.m_adwDigits[index] : 0;
}

int32_t MPBitLength(const MPNumber& number, int base) {
    if (base != 2) {
        platform::FatalProgramError("Invalid base");
        return 0;
    }
    const int32_t count = Count(number);
    if (count == 0) return 1;
    uint32_t top = number.m_adwDigits[count - 1];
    int32_t bits = 0;
    for (; top != 0; top >>= 1) ++bits;
    // Digits below the top one count as 16 bits each: 0x10000 has the digits 0 and 1, so 16 + 1 =
    // 17 bits, which MPByteLength rounds up to 3 bytes.
    return 16 * (count - 1) + bits;
}

int32_t MPByteLength(const MPNumber& number) {
    return (MPBitLength(number, 2) + 7) / 8;
}

int32_t MPKeyByteLength(const MPNumber& number) {
    const int32_t length = MPByteLength(number);
    // The 0 serves as a failure mark: the SetByteLength functions below return false on it. A zero
    // number has byte length 1 and so also ends here.
    return length < 12 ? 0 : length;
}

bool MPEqual(const MPNumber& a, const MPNumber& b) {
    // m_iUsed compares sign and digit count at once. The vectors are not compared directly, since
    // their allocated sizes may differ for equal values.
    return a.m_iUsed == b.m_iUsed && CompareMagnitudes(Magnitude(a), Magnitude(b)) == 0;
}

void MPFromBytes(MPNumber& number, const uint8_t* bytes, uint32_t length) {
    Digits digits((length + 1) / 2, 0);
    // Digit i holds the bytes at length - 2i - 2 (high) and length - 2i - 1 (low); an odd length leaves
    // the first byte alone in the top digit.
    for (uint32_t i = 0; i < length; ++i) {
        // Counts from the last byte, so an even distance is the low half of a digit. The bytes 01
        // 02 03 give the digits 0x0203 and 0x0001.
        const uint32_t fromEnd = length - 1 - i;
        digits[fromEnd / 2] |= static_cast<uint32_t>(bytes[i]) << (8 * (fromEnd % 2));
    }
    Store(number, digits, false);
}

void MPFromBytesSlow(MPNumber& number, const uint8_t* bytes, uint32_t length) {
    MPNumber value;
    for (uint32_t i = 0; i < length; ++i) {
        MPShiftLeft(value, value, 8);
        MPAddSmall(value, value, bytes[i]);
    }
    MPCopy(number, value);
}

void MPFromSignedBytes(MPNumber& number, const uint8_t* bytes, uint32_t length) {
    if (length == 0 || (bytes[0] & 0x80) == 0) {
        MPFromBytes(number, bytes, length);
        return;
    }
    // value - 2^(8 x length) = -(two's complement negation of the bytes) = -(NOT bytes + 1).
    std::vector<uint8_t> inverted(bytes, bytes + length);
    for (uint8_t& b : inverted) b = static_cast<uint8_t>(~b);
    MPFromBytes(number, inverted.data(), length);
    MPAddSmall(number, number, 1);
    // The magnitude is at least 1 after the addition, so the result is truly negative. The single
    // byte 0x80 inverts to 0x7F, becomes 0x80 and ends as -128.
    number.m_iUsed = -number.m_iUsed;
}

void MPToBytes(uint8_t* bytes, uint32_t length, const MPNumber& number) {
    MPNumber magnitude;
    uint8_t flip = 0;
    if (Negative(number)) {
        // -v - 1 written with every byte inverted.
        MPNot(magnitude, number);
        flip = 0xFF;
    } else {
        MPCopy(magnitude, number);
    }
    const int32_t count = Count(magnitude);
    for (uint32_t i = 0; i < length; ++i) {
        // `i` counts from the least significant byte, two bytes to a digit, while the output is
        // filled from its end. For -2 in two bytes MPNot gives 1, written as 00 01 and inverted to
        // FF FE.
        const uint32_t digitIndex = i / 2;
        uint8_t value = 0;
        if (digitIndex < static_cast<uint32_t>(count)) {
            value = static_cast<uint8_t>(magnitude.m_adwDigits[digitIndex] >> (8 * (i % 2)));
        }
        bytes[length - 1 - i] = static_cast<uint8_t>(value ^ flip);
    }
}

void MPAdd(MPNumber& result, const MPNumber& a, const MPNumber& b) {
    SignedSum(result, Magnitude(a), Negative(a), Magnitude(b), Negative(b));
}

void MPAddSmall(MPNumber& result, const MPNumber& a, uint32_t value) {
    SignedSum(result, Magnitude(a), Negative(a), SmallDigits(value), false);
}

void MPSubtract(MPNumber& result, const MPNumber& a, const MPNumber& b) {
    // Zero counts as non-negative here. Since this test comes first, the next one is reached with
    // a negative `a` only when both operands are negative.
    if (Negative(a) != Negative(b)) {
        platform::FatalProgramError("Mismatch signs");
        return;
    }
    if (Negative(a)) {
        platform::FatalProgramError("May not be negative");
        return;
    }
    SignedSum(result, Magnitude(a), false, Magnitude(b), true);
}

void MPSubtractSmall(MPNumber& result, const MPNumber& a, uint32_t value) {
    MPNumber small;
    MPSetUInt32(small, value);
    // `small` is never negative, so a negative `a` is reported as mismatched signs.
    MPSubtract(result, a, small);
}

void MPMultiply(MPNumber& result, const MPNumber& a, const MPNumber& b) {
    const Digits x = Magnitude(a), y = Magnitude(b);
    if (x.empty() || y.empty()) {
        Store(result, Digits(), false);
        return;
    }
    std::vector<uint64_t> wide(x.size() + y.size(), 0);
    for (size_t i = 0; i < x.size(); ++i) {
        uint64_t carry = 0;
        for (size_t j = 0; j < y.size(); ++j) {
            // The largest sum is 0xFFFF + 0xFFFE0001 + 0xFFFF = 0xFFFFFFFF, so the carry stays
            // within 16 bits.
            const uint64_t t = wide[i + j] + static_cast<uint64_t>(x[i]) * y[j] + carry;
            wide[i + j] = t & 0xFFFF;
            carry = t >> 16;
        }
        // Earlier rows have not reached the word at i + y.size(), so it is still 0 and takes the
        // carry whole.
        for (size_t k = i + y.size(); carry != 0; ++k) {
            const uint64_t t = wide[k] + carry;
            wide[k] = t & 0xFFFF;
            carry = t >> 16;
        }
    }
    Store(result, Digits(wide.begin(), wide.end()), Negative(a) != Negative(b));
}

void MPShiftLeft(MPNumber& result, const MPNumber& a, uint32_t bits) {
    const Digits x = Magnitude(a);
    if (x.empty()) {
        Store(result, Digits(), false);
        return;
    }
    const size_t whole = bits / 16;
    const uint32_t part = bits % 16;
    Digits shifted(x.size() + whole + 1, 0);
    for (size_t i = 0; i < x.size(); ++i) {
        // A digit shifted by up to 15 bits fits in 31 and straddles two result digits. Shifting
        // 0xABCD by 20 gives whole 1 and part 4, so v = 0xABCD0 puts 0xBCD0 in digit 1 and 0xA in
        // digit 2.
        const uint32_t v = x[i] << part;
        shifted[i + whole] |= v & 0xFFFF;
        shifted[i + whole + 1] |= v >> 16;
    }
    Store(result, shifted, Negative(a));
}

void MPNot(MPNumber& result, const MPNumber& a) {
    // -a - 1: for a >= 0 the magnitude grows by one and the value turns negative; for a < 0 it is |a| - 1.
    if (!Negative(a)) {
        SignedSum(result, Magnitude(a), false, SmallDigits(1), false);
        result.m_iUsed = -result.m_iUsed;
    } else {
        SignedSum(result, Magnitude(a), false, SmallDigits(1), true);
    }
}

bool MPModExp(MPNumber& result, const MPNumber& base, const MPNumber& exponent, const MPNumber& modulus) {
    Store(result, Digits(), false);
    if (MPSign(modulus) <= 0 || Negative(exponent)) return false;
    const BNPtr b = MPToBN(base), e = MPToBN(exponent), m = MPToBN(modulus);
    const BNCtxPtr context(BN_CTX_new());
    BNPtr r(BN_new());
    // One check covers all the allocations and conversions, and on failure the result is still 0.
    if (!b || !e || !m || !context || !r) return false;
    // The exponent may be a private one: ask for the constant-time ladder, which needs an odd modulus
    // (every RSA modulus is odd).
    if (BN_is_odd(m.get())) BN_set_flags(e.get(), BN_FLG_CONSTTIME);
    if (BN_mod_exp(r.get(), b.get(), e.get(), m.get(), context.get()) != 1) return false;
    BNToMP(r.get(), result);
    return true;
}

void RSAPublicKeyInit(RSAPublicKeyData& key) {
    key.m_dwByteLength = 0;
    MPInit(key.n);
    MPInit(key.e);
}

void RSAPrivateKeyInit(RSAPrivateKeyData& key) {
    key.m_dwByteLength = 0;
    // The list holds addresses so that the loop resets the members themselves and not copies.
    for (MPNumber* n : {&key.d, &key.p, &key.q, &key.dP, &key.dQ, &key.qInv}) MPInit(*n);
}

bool RSAPublicKeySetByteLength(RSAPublicKeyData& key) {
    key.m_dwByteLength = static_cast<uint32_t>(MPKeyByteLength(key.n));
    return key.m_dwByteLength != 0;
}

bool RSAPrivateKeySetByteLength(RSAPrivateKeyData& key) {
    MPNumber modulus;
    // The private record stores no modulus, so it is rebuilt here. If p or q is still 0, the
    // product is 0 and the function returns false.
    MPMultiply(modulus, key.p, key.q);
    key.m_dwByteLength = static_cast<uint32_t>(MPKeyByteLength(modulus));
    return key.m_dwByteLength != 0;
}
