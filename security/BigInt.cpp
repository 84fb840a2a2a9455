/*
 * Provides signed decimal integers of arbitrary length, held as one digit per byte with the lowest
 * digit first and the sign kept apart. The arithmetic operators look at the signs, work on
 * magnitudes and set the sign of the result afterwards; division and remainder share DivMod, which
 * is itself built on multiplication and subtraction. Digit storage comes from Allocate, which uses
 * two small slots inside the object before turning to the heap. Trim removes leading zeros and
 * gives zero a positive sign, and comparison depends on that form. Errors are reported through
 * platform::FatalProgramError, followed by a fallback return.
 */
#include "security/BigInt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/TraceFrame.h"
#include "platform/CrashReport.h"

namespace {

// Decimal digits of the largest unsigned 32-bit value, 4294967295: how many digits the quotient
// estimate may take from the top of a number.
constexpr uint32_t kWordDigits = 10;

// floor(1.6 n + 1), computed in floating point and truncated.
uint32_t NewCapacity(uint32_t n) {
    // The spare room lets a number gain digits without new storage: 10 digits get a capacity of
    // 17.
    return static_cast<uint32_t>(1.6 * static_cast<double>(n) + 1.0);
}

// The value of the top `count` digits of `digits` (length `length`), count <= 9.
uint32_t TopValue(const BigInt& number, uint32_t count) {
    uint32_t value = 0;
    // Nine digits reach at most 999999999, which fits 32 bits; a tenth could overflow.
    for (uint32_t i = 0; i < count; ++i) value = value * 10 + number.GetDigit(number.Length() - 1 - i);
    return value;
}

uint32_t DigitCount(uint32_t value) {
    // Starts at 1, so 0 counts as one digit, in line with zero being stored as a single 0.
    uint32_t count = 1;
    while (value >= 10) {
        value /= 10;
        ++count;
    }
    return count;
}

}  // namespace

// Zero is one digit of 0, never an empty number; the comparisons and loops here count on a length
// of at least 1.
BigInt::BigInt() {
    if (!Allocate(10, "Error BIGINT02: BigInt creation error (out of memory?).")) return;
    m_pDigits[0] = 0;
    m_dwLength = 1;
}

BigInt::BigInt(const char* text) : BigInt() {
    TRACE_FRAME("BI::BI");
    EParseResult result = kParsed;
    // A null text is passed on with length 0 and so counts as empty. On failure the object keeps
    // the 0 set by the delegated constructor.
    if (!ParseInto(text, text ? std::strlen(text) : 0, &result)) {
        if (result == kEmpty) {
            platform::FatalProgramError("Error BIGINT03: Input string empty.");
        } else if (result == kNotDigits) {
            platform::FatalProgramError(
                "Error BIGINT04: Input string contains characters other than digits.");
        }
    }
}

BigInt::BigInt(const std::string& text) : BigInt(text.c_str()) {}

BigInt::BigInt(uint32_t value) {
    const uint32_t digits = DigitCount(value);
    if (!Allocate(NewCapacity(digits), "Error BIGINT06: BigInt creation error (out of memory?).")) return;
    // Peels digits off the low end, which is already the storage order: 120 is stored as 0, 2, 1.
    for (uint32_t i = 0; i < digits; ++i, value /= 10) m_pDigits[i] = static_cast<uint8_t>(value % 10);
    m_dwLength = digits;
}

BigInt::BigInt(const BigInt& other) {
    // Takes storage of its own instead of copying the pointer, which may refer to a slot inside
    // the other object.
    if (!Allocate(NewCapacity(other.m_dwLength), "Error BIGINT08: BigInt creation error (out of memory?)."))
        return;
    std::memcpy(m_pDigits, other.m_pDigits, other.m_dwLength);
    m_dwLength = other.m_dwLength;
    m_bPositive = other.m_bPositive;
}

BigInt& BigInt::operator=(const BigInt& other) {
    // The self-assignment test matters because AssignFrom may release the digits it is about to
    // copy from.
    if (this != &other) AssignFrom(other, "Error BIGINT09: BigInt assignment error (out of memory?).");
    return *this;
}

BigInt::~BigInt() {
    Release();
}

bool BigInt::UsesInlineStorage() const {
    return m_pDigits == m_abSlots[0] || m_pDigits == m_abSlots[1];
}

// Replaces the storage with at least one byte and does not carry the old digits over; a caller
// that wants them must save them first, as Grow does. The length is left for the caller to set.
bool BigInt::Allocate(uint32_t capacity, const char* errorText) {
    if (capacity == 0) capacity = 1;
    uint8_t* storage = nullptr;
    int slot = -1;
    if (capacity <= kSlotSize) {
        // The slot in current use is marked as taken, so the search finds the other one. That is
        // why there are two: old and new storage can both be inline during the switch.
        for (int i = 0; i < 2 && slot < 0; ++i) {
            if (!m_abSlotUsed[i]) slot = i;
        }
    }
    if (slot >= 0) {
        storage = m_abSlots[slot];
    } else {
        storage = static_cast<uint8_t*>(std::malloc(capacity));
        if (!storage) {
            platform::FatalProgramError(errorText);
            return false;
        }
    }
    // The old storage is given up only once the new one is secured, so a failed malloc leaves the
    // number intact.
    Release();
    if (slot >= 0) m_abSlotUsed[slot] = true;
    m_pDigits = storage;
    m_dwCapacity = capacity;
    return true;
}

void BigInt::Release() {
    if (!m_pDigits) return;
    // Slots are part of the object and are only marked free; passing one to std::free would be an
    // error.
    if (m_pDigits == m_abSlots[0]) {
        m_abSlotUsed[0] = false;
    } else if (m_pDigits == m_abSlots[1]) {
        m_abSlotUsed[1] = false;
    } else {
        std::free(m_pDigits);
    }
    m_pDigits = nullptr;
    m_dwCapacity = 0;
}

// Enlarges the storage to exactly n digits, keeping the value; it never shrinks. False means
// memory ran out.
bool BigInt::Grow(uint32_t n) {
    if (n <= m_dwCapacity) return true;
    // The new storage is taken while the old one is still held, so copy through a temporary holder.
    uint8_t saved[kSlotSize];
    uint8_t* heapCopy = nullptr;
    const uint32_t length = m_dwLength;
    // A heap copy is needed only for numbers too long for the stack buffer; Allocate frees the old
    // heap block before the digits are copied back.
    if (length <= kSlotSize) {
        std::memcpy(saved, m_pDigits, length);
    } else {
        heapCopy = static_cast<uint8_t*>(std::malloc(length));
        if (!heapCopy) {
            platform::FatalProgramError("Error BIGINT01: BigInt creation error (out of memory?).");
            return false;
        }
        std::memcpy(heapCopy, m_pDigits, length);
    }
    const bool ok = Allocate(n, "Error BIGINT01: BigInt creation error (out of memory?).");
    if (ok) std::memcpy(m_pDigits, heapCopy ? heapCopy : saved, length);
    std::free(heapCopy);
    return ok;
}

void BigInt::AssignFrom(const BigInt& other, const char* errorText) {
    const uint32_t n = other.m_dwLength;
    // Existing storage is reused unless it is too tight or more than four times the need. With a
    // capacity of 17, a 5-digit value is copied in place, while a 4-digit one moves to a capacity
    // of 7.
    if (m_dwCapacity < n + 2 || m_dwCapacity > 4 * n) {
        if (!Allocate(NewCapacity(n), errorText)) return;
    }
    std::memcpy(m_pDigits, other.m_pDigits, n);
    m_dwLength = n;
    m_bPositive = other.m_bPositive;
}

void BigInt::Trim() {
    while (m_dwLength > 1 && m_pDigits[m_dwLength - 1] == 0) --m_dwLength;
    // There is no negative zero: Compare looks at signs first and would otherwise call -0 less
    // than 0.
    if (m_dwLength == 1 && m_pDigits[0] == 0) m_bPositive = 1;
}

bool BigInt::ParseInto(const char* text, size_t length, EParseResult* result) {
    size_t i = 0;
    bool negative = false;
    // One sign at most is accepted, and a sign alone then counts as empty.
    if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == length) {
        *result = kEmpty;
        return false;
    }
    // The whole text is checked before Allocate replaces the storage, so bad input leaves the
    // number unchanged.
    for (size_t k = i; k < length; ++k) {
        if (text[k] < '0' || text[k] > '9') {
            *result = kNotDigits;
            return false;
        }
    }
    while (i + 1 < length && text[i] == '0') ++i;
    // Leading zeros have been skipped except for a final one, so "007" gives one digit and "000" a
    // single 0.
    const uint32_t digits = static_cast<uint32_t>(length - i);
    if (!Allocate(NewCapacity(digits), "Error BIGINT05: BigInt creation error (out of memory?)."))
        return false;
    for (uint32_t k = 0; k < digits; ++k) m_pDigits[k] = static_cast<uint8_t>(text[length - 1 - k] - '0');
    m_dwLength = digits;
    m_bPositive = negative ? 0 : 1;
    // The digits need no trimming by now; this call turns "-0" into a positive zero.
    Trim();
    *result = kParsed;
    return true;
}

BigInt::EParseResult BigInt::FromText(const char* text, size_t length, BigInt& value) {
    TRACE_FRAME("BI::FromText");
    // Parses into a separate object, so value is untouched when the text is rejected.
    BigInt parsed;
    EParseResult result = kParsed;
    if (!parsed.ParseInto(text, text ? length : 0, &result)) return result;
    value = parsed;
    return kParsed;
}

std::string BigInt::ToString() const {
    std::string text;
    text.reserve(m_dwLength + 1);
    if (IsNegative()) text += '-';
    // The post-decrement in the condition lets an unsigned index run down to 0 without wrapping
    // inside the body.
    for (uint32_t i = m_dwLength; i-- > 0;) text += static_cast<char>('0' + m_pDigits[i]);
    return text;
}

int BigInt::GetDigit(uint32_t index) const {
    if (index >= m_dwLength) {
        platform::FatalProgramError("Error BIGINT15: Index out of range.");
        return 0;
    }
    return m_pDigits[index];
}

int BigInt::CompareMagnitudes(const BigInt& a, const BigInt& b) {
    // Without leading zeros the longer number is the larger one, so digits are compared only at
    // equal length, from the top down.
    if (a.m_dwLength != b.m_dwLength) return a.m_dwLength < b.m_dwLength ? -1 : 1;
    for (uint32_t i = a.m_dwLength; i-- > 0;) {
        if (a.m_pDigits[i] != b.m_pDigits[i]) return a.m_pDigits[i] < b.m_pDigits[i] ? -1 : 1;
    }
    return 0;
}

// Returns 0 for equal, 1 when a is greater and 2 when a is less; the result is not a signed order
// like that of CompareMagnitudes.
int BigInt::Compare(const BigInt& a, const BigInt& b) {
    if (a.IsNegative() != b.IsNegative()) return a.IsNegative() ? 2 : 1;
    int order = CompareMagnitudes(a, b);
    // Among negative numbers the larger magnitude is the smaller value.
    if (a.IsNegative()) order = -order;
    return order == 0 ? 0 : (order > 0 ? 1 : 2);
}

BigInt BigInt::Negate() const {
    BigInt result(*this);
    // Zero is left positive, as elsewhere.
    if (!result.IsZero()) result.m_bPositive = m_bPositive ? 0 : 1;
    return result;
}

BigInt BigInt::Abs() const {
    BigInt result(*this);
    result.m_bPositive = 1;
    return result;
}

BigInt BigInt::AddMagnitudes(const BigInt& a, const BigInt& b) {
    const BigInt& longer = a.m_dwLength >= b.m_dwLength ? a : b;
    const BigInt& shorter = a.m_dwLength >= b.m_dwLength ? b : a;
    BigInt result(longer);
    result.m_bPositive = 1;
    // Room for one more digit, since a carry may lengthen the number: 95 + 7 gives 2, then 0, then
    // the appended 1, making 102.
    if (!result.Grow(longer.m_dwLength + 1)) return result;
    uint8_t carry = 0;
    for (uint32_t i = 0; i < longer.m_dwLength; ++i) {
        uint8_t sum = static_cast<uint8_t>(result.m_pDigits[i] + carry +
                                           (i < shorter.m_dwLength ? shorter.m_pDigits[i] : 0));
        carry = sum >= 10;
        result.m_pDigits[i] = static_cast<uint8_t>(carry ? sum - 10 : sum);
    }
    if (carry) result.m_pDigits[result.m_dwLength++] = 1;
    return result;
}

// The magnitude of a must not be less than that of b, or a borrow would be left over at the end;
// operator- orders the operands accordingly.
BigInt BigInt::SubtractMagnitudes(const BigInt& a, const BigInt& b) {
    BigInt result(a);
    result.m_bPositive = 1;
    int borrow = 0;
    for (uint32_t i = 0; i < result.m_dwLength; ++i) {
        int d = result.m_pDigits[i] - borrow - (i < b.m_dwLength ? b.m_pDigits[i] : 0);
        borrow = d < 0;
        result.m_pDigits[i] = static_cast<uint8_t>(d < 0 ? d + 10 : d);
    }
    // The top digits may have become 0: 102 - 7 yields 5, 9, 0 from the low end, which is cut to
    // 95.
    result.Trim();
    return result;
}

BigInt operator+(const BigInt& a, const BigInt& b) {
    // Opposite signs become a subtraction of like signs: 5 + (-8) is computed as 5 - 8. operator-
    // never calls back into addition, so this cannot loop.
    if (a.IsNegative() != b.IsNegative()) return a - b.Negate();
    BigInt result = BigInt::AddMagnitudes(a, b);
    result.m_bPositive = a.m_bPositive;
    result.Trim();
    return result;
}

BigInt operator-(const BigInt& a, const BigInt& b) {
    // With opposite signs the magnitudes add up and the first operand's sign holds: -5 - 3 is -8.
    if (a.IsNegative() != b.IsNegative()) {
        BigInt result = BigInt::AddMagnitudes(a, b);
        result.m_bPositive = a.m_bPositive;
        result.Trim();
        return result;
    }
    const int order = BigInt::CompareMagnitudes(a, b);
    if (order == 0) return BigInt();
    BigInt result = order > 0 ? BigInt::SubtractMagnitudes(a, b) : BigInt::SubtractMagnitudes(b, a);
    // The first operand's sign when its magnitude is larger, the opposite otherwise.
    result.m_bPositive = order > 0 ? a.m_bPositive : static_cast<uint8_t>(a.m_bPositive ? 0 : 1);
    result.Trim();
    return result;
}

BigInt operator*(const BigInt& a, const BigInt& b) {
    if (a.IsZero() || b.IsZero()) return BigInt();
    // A product has either this many digits or one fewer; Trim removes the spare zero.
    const uint32_t n = a.m_dwLength + b.m_dwLength;
    BigInt result;
    if (!result.Allocate(NewCapacity(n), "Error BIGINT01: BigInt creation error (out of memory?)."))
        return BigInt();
    std::memset(result.m_pDigits, 0, n);
    for (uint32_t i = 0; i < a.m_dwLength; ++i) {
        uint32_t carry = 0;
        const uint32_t x = a.m_pDigits[i];
        for (uint32_t j = 0; j < b.m_dwLength; ++j) {
            // At most 9 + 9 * 9 + 9 = 99, so the carry always stays a single digit.
            const uint32_t t = result.m_pDigits[i + j] + x * b.m_pDigits[j] + carry;
            result.m_pDigits[i + j] = static_cast<uint8_t>(t % 10);
            carry = t / 10;
        }
        // Earlier rows ended one position lower, so this digit is still 0 and can be assigned
        // instead of added to.
        result.m_pDigits[i + b.m_dwLength] = static_cast<uint8_t>(carry);
    }
    result.m_dwLength = n;
    result.m_bPositive = a.IsNegative() == b.IsNegative() ? 1 : 0;
    result.Trim();
    return result;
}

// Multiplies by 10 to the power n by moving the digits up and filling the low places with zeros.
// Zero is left alone, as it would otherwise gain leading zeros.
void BigInt::ShiftDigits(uint32_t n) {
    if (IsZero() || n == 0) return;
    if (m_dwCapacity <= m_dwLength + n && !Grow(m_dwLength + n + 2)) return;
    std::memmove(m_pDigits + n, m_pDigits, m_dwLength);
    std::memset(m_pDigits, 0, n);
    m_dwLength += n;
}

// Long division by repeated estimates, on magnitudes only; the callers set the signs and rule out
// a zero divisor. Working on local copies lets the outputs be the same objects as the inputs.
void BigInt::DivMod(const BigInt& a, const BigInt& b, BigInt& quotient, BigInt& remainder) {
    TRACE_FRAME("BI::DivMod");
    BigInt r = a.Abs();
    const BigInt divisor = b.Abs();
    BigInt q;
    while (CompareMagnitudes(r, divisor) >= 0) {
        const uint32_t d = r.m_dwLength - divisor.m_dwLength;
        uint32_t estimate;
        uint32_t scale = 0;
        // For a large difference in length the estimate comes from the leading digits and is
        // scaled up to d digits. For 123456789012 / 50, 123456789 / 50 gives 2469135, shifted by
        // 10 - 7 = 3 places; the remainder 39012 then adds 780, for 2469135780.
        if (d > kWordDigits - 2) {
            estimate = TopValue(r, kWordDigits - 1) /
                       TopValue(divisor, std::min(divisor.m_dwLength, kWordDigits - 2));
            scale = d - DigitCount(estimate);
        } else {
            // Both numbers lose the same count of low digits, so the ratio needs no scaling. When
            // r has at most nine digits nothing is lost: 1234 / 56 gives 22 at once, with
            // remainder 2.
            const uint32_t t = std::min(r.m_dwLength, kWordDigits - 1);
            estimate = TopValue(r, t) / TopValue(divisor, t - d);
        }
        BigInt e(estimate);
        e.ShiftDigits(scale);
        BigInt product = e * divisor;
        // Cutting off the divisor's low digits can make the estimate too large. A single digit is
        // lowered by one; a longer estimate loses its last digit. Going too low is harmless, since
        // the outer loop adds what is missing. It stops at 1 at the latest, as the divisor itself
        // fits into r.
        while (CompareMagnitudes(product, r) > 0) {
            if (e.m_dwLength == 1) {
                --e;
            } else {
                std::memmove(e.m_pDigits, e.m_pDigits + 1, e.m_dwLength - 1);
                --e.m_dwLength;
            }
            product = e * divisor;
        }
        // Since e is at least 1, r shrinks on each pass and the loop ends with r below the
        // divisor.
        r = r - product;
        q += e;
    }
    quotient = q;
    remainder = r;
}

// Truncates toward zero: -7 / 2 is -3. Smaller or equal magnitudes are answered without running
// DivMod.
BigInt operator/(const BigInt& a, const BigInt& b) {
    if (b.IsZero()) {
        platform::FatalProgramError("Error BIGINT11: Attempt to divide by zero.");
        return BigInt();
    }
    if (a.IsZero()) return BigInt();
    const int order = BigInt::CompareMagnitudes(a, b);
    if (order < 0) return BigInt();
    const bool negative = a.IsNegative() != b.IsNegative();
    if (order == 0) return negative ? BigInt(1).Negate() : BigInt(1);
    BigInt quotient, remainder;
    BigInt::DivMod(a, b, quotient, remainder);
    return negative ? quotient.Negate() : quotient;
}

// The result takes the sign of the dividend, matching the truncating division: -7 % 2 is -1, and 7
// % -2 is 1.
BigInt operator%(const BigInt& a, const BigInt& b) {
    if (b.IsZero()) {
        platform::FatalProgramError("Error BIGINT12: Attempt to divide by zero.");
        return BigInt();
    }
    const int order = BigInt::CompareMagnitudes(a, b);
    if (order == 0) return BigInt();
    // A dividend smaller in magnitude is its own remainder, sign included.
    if (order < 0) return a;
    BigInt quotient, remainder;
    BigInt::DivMod(a, b, quotient, remainder);
    return a.IsNegative() ? remainder.Negate() : remainder;
}

// The sum is built in a temporary before it is assigned, so adding a number to itself works.
BigInt& BigInt::operator+=(const BigInt& b) {
    *this = *this + b;
    return *this;
}

// Goes through signed subtraction, so it passes below zero correctly: 0 becomes -1.
BigInt& BigInt::operator--() {
    *this = *this - BigInt(1u);
    return *this;
}
