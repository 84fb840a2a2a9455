/*
 * Converts between UTF-16 and UTF-8 in both directions. The two buffer functions do the conversion
 * within the caller's limits, and the string overloads size a result and call them. Encoding reads
 * a character with ReadWideChar, sizes it with EncodedLength and writes it with Encode.
 * UTF8LengthOfWide relies on the same first two helpers, so the measured and the written size
 * agree. No state is kept between calls.
 */
#include "foundation/Utf8.h"

namespace {

constexpr char16_t kReplacementCharacter = 0xFFFD;
constexpr size_t kNoError = static_cast<size_t>(-1);
// Conversions up to this many units or bytes work in a stack buffer and allocate only the result.
constexpr size_t kStackUnits = 512;

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool IsSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One character of the input: its code point and how many units it takes (2 for a surrogate pair).
// A lone surrogate stands for U+FFFD.
struct SWideChar {
    uint32_t codePoint;
    size_t units;
};

SWideChar ReadWideChar(const char16_t* text, size_t i, size_t n) {
    const char16_t c = text[i];
    if (!IsSurrogate(c)) return {c, 1};
    // The bound is tested before the next unit is read, so a high surrogate at the end of the
    // input counts as a lone one. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    if (IsHighSurrogate(c) && i + 1 < n && IsLowSurrogate(text[i + 1]))
        return {0x10000u + ((static_cast<uint32_t>(c) - 0xD800u) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00u), 2};
    return {kReplacementCharacter, 1};
}

// The limits are what each form can carry: 7 bits in one byte, 11 in two, 16 in three.
size_t EncodedLength(uint32_t codePoint) {
    if (codePoint < 0x80) return 1;
    if (codePoint < 0x800) return 2;
    if (codePoint < 0x10000) return 3;
    return 4;
}

// `len` must be EncodedLength(cp) and `out` must have room for that many bytes; no NUL is added.
// Example: 0x20AC with length 3 gives E2 82 AC.
void Encode(uint32_t cp, char* out, size_t len) {
    switch (len) {
        case 1: out[0] = static_cast<char>(cp); break;
        case 2:
            out[0] = static_cast<char>(0xC0 | (cp >> 6));
            out[1] = static_cast<char>(0x80 | (cp & 0x3F));
            break;
        case 3:
            out[0] = static_cast<char>(0xE0 | (cp >> 12));
            out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[2] = static_cast<char>(0x80 | (cp & 0x3F));
            break;
        default:
            out[0] = static_cast<char>(0xF0 | (cp >> 18));
            out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[3] = static_cast<char>(0x80 | (cp & 0x3F));
            break;
    }
}

}  // namespace

// Must count exactly what WideToUTF8Buffer writes, because WideToUTF8 allocates by this result:
// too small a count would cut the text, too large a one would leave extra bytes at its end.
size_t UTF8LengthOfWide(const char16_t* text, size_t n) {
    if (!text) return 0;
    size_t bytes = 0;
    for (size_t i = 0; i < n;) {
        const char16_t c = text[i];
        if (c < 0x80) {
            ++bytes;
            ++i;
        } else if (c < 0x800) {
            bytes += 2;
            ++i;
        } else {
            const SWideChar wc = ReadWideChar(text, i, n);
            bytes += EncodedLength(wc.codePoint);
            i += wc.units;
        }
    }
    return bytes;
}

size_t WideToUTF8Buffer(const char16_t* text, size_t n, char* out, size_t size) {
    if (!out || size == 0) return 0;
    // Null text is treated as empty input, so `out` still gets its NUL.
    if (!text) n = 0;
    size_t written = 0;
    for (size_t i = 0; i < n;) {
        const char16_t c = text[i];
        if (c < 0x80) {
            // The common case: ASCII, one byte, and the NUL must still fit after it.
            if (written + 2 > size) break;
            out[written++] = static_cast<char>(c);
            ++i;
            continue;
        }
        const SWideChar wc = ReadWideChar(text, i, n);
        const size_t len = EncodedLength(wc.codePoint);
        // The extra 1 keeps room for the NUL: a 3-byte character fits a buffer of 4 but not one of
        // 3. Breaking rather than skipping keeps the output a prefix of the full encoding.
        if (written + len + 1 > size) break;
        Encode(wc.codePoint, out + written, len);
        written += len;
        i += wc.units;
    }
    out[written] = '\0';
    return written;
}

size_t UTF8ToWideBuffer(const char* bytes, size_t n, char16_t* out, size_t maxUnits, size_t* errorPosition) {
    if (errorPosition) *errorPosition = kNoError;
    if (!out) return 0;
    if (!bytes) n = 0;
    // Read as unsigned, since with a signed char the bytes from 0x80 up would be negative and pass
    // the ASCII test.
    const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes);
    size_t units = 0;
    size_t i = 0;
    // At most maxUnits units are written here, so the NUL after the loop lands at out[maxUnits] at
    // the furthest.
    while (i < n && units < maxUnits) {
        const unsigned char lead = in[i];
        if (lead < 0x80) {
            out[units++] = lead;
            ++i;
            continue;
        }
        size_t continuations;
        uint32_t cp;
        if (lead < 0xC0) {
            // A continuation byte where a character should start.
            if (errorPosition) *errorPosition = i;
            break;
        } else if (lead < 0xE0) {
            continuations = 1;
            cp = lead & 0x1Fu;
        } else if (lead < 0xF0) {
            continuations = 2;
            cp = lead & 0x0Fu;
        } else {
            continuations = 3;
            cp = lead & 0x07u;
        }
        bool complete = true;
        bool malformed = false;
        // Each continuation byte adds six low bits to the value. The end of the input is tested
        // before the byte is read. The error offset is that of the offending byte, not of the
        // lead: for E2 41 at the start of the input it is 1.
        for (size_t k = 1; k <= continuations; ++k) {
            if (i + k >= n) {
                complete = false;
                break;
            }
            if (!IsContinuation(in[i + k])) {
                if (errorPosition) *errorPosition = i + k;
                malformed = true;
                break;
            }
            cp = (cp << 6) | (in[i + k] & 0x3Fu);
        }
        // Nothing of this character has been written yet, so the output ends with the last whole
        // character before it.
        if (malformed || !complete) break;
        if (cp < 0x10000) {
            out[units++] = static_cast<char16_t>(cp);
        } else if (cp > 0x10FFFF) {
            out[units++] = kReplacementCharacter;
        } else {
            if (units + 2 > maxUnits) break;  // no room for the whole pair: never write half of it
            // The 20 bits left after the subtraction are split into two halves of ten: 0x1F600
            // becomes 0xF600, whose halves 0x3D and 0x200 give D83D DE00.
            cp -= 0x10000;
            out[units++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            out[units++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
        i += continuations + 1;
    }
    out[units] = 0;
    return units;
}

std::string WideToUTF8(const char16_t* text, size_t n) {
    if (!text || n == 0) return {};
    std::string result;
    // Sized exactly beforehand, so the encoder never stops early and the string needs no trimming.
    result.resize(UTF8LengthOfWide(text, n));
    // std::string keeps room for its terminator, so the NUL the encoder writes lands there.
    WideToUTF8Buffer(text, n, result.data(), result.size() + 1);
    return result;
}

std::string WideToUTF8(const std::u16string& text) { return WideToUTF8(text.data(), text.size()); }

std::u16string UTF8ToWide(const char* bytes, size_t n) {
    if (!bytes || n == 0) return {};
    // A byte never yields more than one unit, and four bytes yield two: n units always suffice.
    if (n < kStackUnits) {
        // The branch admits fewer than kStackUnits bytes, so the decoded units and their NUL fit
        // the array.
        char16_t units[kStackUnits + 1];
        const size_t count = UTF8ToWideBuffer(bytes, n, units, n, nullptr);
        return std::u16string(units, count);
    }
    std::u16string result;
    // Takes the largest size the input can need, then shrinks to the count decoded, which is
    // smaller when there are multi-byte sequences or an early stop.
    result.resize(n);
    const size_t count = UTF8ToWideBuffer(bytes, n, result.data(), n, nullptr);
    result.resize(count);
    return result;
}

std::u16string UTF8ToWide(const std::string& bytes) { return UTF8ToWide(bytes.data(), bytes.size()); }
