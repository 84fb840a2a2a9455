#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// A signed arbitrary-precision integer kept as decimal digits, one digit (0-9) per byte, least
// significant first, for the numbers that travel as decimal text (the older secure session's keys,
// seeds and ciphertext chunks). Values are normalised: no leading zero digits except the single digit of
// zero, and zero is never negative.
//
// Storage: every value carries two inline slots of 512 bytes; a request for fewer than 513 bytes takes
// the first free slot, a larger one (or one made while both slots are in use) a heap block. A new value
// of n digits gets floor(1.6 n + 1) bytes; copy and assignment keep the target's capacity while it lies
// between n + 2 and 4 n.
//
// Faults from the program's own data are fatal errors through platform::FatalProgramError with the texts
// "Error BIGINTnn: ..."; text that comes from a peer must be read with FromText, which reports a bad
// text to its caller instead. A value belongs to one thread at a time.

class BigInt {
  public:
    // Why FromText refused a text.
    enum EParseResult { kParsed = 0, kEmpty = 3, kNotDigits = 4 };

    BigInt();                           // 0
    explicit BigInt(const char* text);  // fatal BIGINT03 / BIGINT04 on a bad text
    explicit BigInt(const std::string& text);
    BigInt(uint32_t value);  // NOLINT: numbers convert implicitly, as in arithmetic
    BigInt(const BigInt& other);
    BigInt& operator=(const BigInt& other);
    ~BigInt();

    // Reads `length` bytes of decimal text: an optional "+" or "-", then digits only (leading zeros are
    // skipped; all zeros give 0). Returns kParsed and sets `value`, or the reason and leaves `value` as
    // it was: kEmpty for no digits at all (an empty text or a sign alone), kNotDigits for any other
    // character. Never fatal.
    static EParseResult FromText(const char* text, size_t length, BigInt& value);

    // "-" when negative, then the digits from the most significant.
    std::string ToString() const;

    // The digit at `index` (0 = least significant). An index not below the length is a fatal error
    // (BIGINT15) and gives 0.
    int GetDigit(uint32_t index) const;
    uint32_t Length() const { return m_dwLength; }  // digits in use, at least 1
    bool IsNegative() const { return m_bPositive == 0; }
    bool IsZero() const { return m_dwLength == 1 && m_pDigits[0] == 0; }

    // 0 when equal, 1 when a > b, 2 when a < b (signed values).
    static int Compare(const BigInt& a, const BigInt& b);

    BigInt Negate() const;  // zero stays positive
    BigInt Abs() const;

    friend BigInt operator+(const BigInt& a, const BigInt& b);
    friend BigInt operator-(const BigInt& a, const BigInt& b);
    friend BigInt operator*(const BigInt& a, const BigInt& b);
    // Truncating quotient; dividing by zero is a fatal error (BIGINT11) and gives 0.
    friend BigInt operator/(const BigInt& a, const BigInt& b);
    // Remainder with the sign of the dividend; by zero a fatal error (BIGINT12) and gives 0.
    friend BigInt operator%(const BigInt& a, const BigInt& b);
    BigInt& operator+=(const BigInt& b);
    BigInt& operator--();  // subtracts 1

    friend bool operator==(const BigInt& a, const BigInt& b) { return Compare(a, b) == 0; }
    friend bool operator!=(const BigInt& a, const BigInt& b) { return Compare(a, b) != 0; }
    friend bool operator<(const BigInt& a, const BigInt& b) { return Compare(a, b) == 2; }
    friend bool operator>(const BigInt& a, const BigInt& b) { return Compare(a, b) == 1; }
    friend bool operator<=(const BigInt& a, const BigInt& b) { return Compare(a, b) != 1; }
    friend bool operator>=(const BigInt& a, const BigInt& b) { return Compare(a, b) != 2; }

    // Multiplies a non-zero value by 10^n.
    void ShiftDigits(uint32_t n);

    // Quotient and remainder of the magnitudes |a| / |b| (b not zero), by estimating partial quotients
    // from the leading digits with 32-bit division.
    static void DivMod(const BigInt& a, const BigInt& b, BigInt& quotient, BigInt& remainder);

    // Storage introspection: bytes available at the digits, and whether they are an inline slot.
    uint32_t Capacity() const { return m_dwCapacity; }
    bool UsesInlineStorage() const;

  private:
    static constexpr uint32_t kSlotSize = 512;

    // Replaces the storage with room for `n` digits under the capacity rule; the old digits are dropped.
    // On allocation failure reports `errorText` as fatal and keeps the old storage (false).
    bool Allocate(uint32_t capacity, const char* errorText);
    void Release();
    // Makes room for at least `n` digits keeping the current ones (for in-place growth).
    bool Grow(uint32_t n);
    // Makes this value a copy of `other` under the assignment capacity rule.
    void AssignFrom(const BigInt& other, const char* errorText);
    // Sets the value from magnitude digits, dropping leading zeros.
    void Trim();
    bool ParseInto(const char* text, size_t length, EParseResult* result);

    static int CompareMagnitudes(const BigInt& a, const BigInt& b);
    static BigInt AddMagnitudes(const BigInt& a, const BigInt& b);
    // |a| - |b| for |a| >= |b|.
    static BigInt SubtractMagnitudes(const BigInt& a, const BigInt& b);

    uint8_t m_abSlots[2][kSlotSize];
    bool m_abSlotUsed[2] = {false, false};
    uint8_t* m_pDigits = nullptr;
    uint32_t m_dwCapacity = 0;
    uint32_t m_dwLength = 0;
    uint8_t m_bPositive = 1;
};
