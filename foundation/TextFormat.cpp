/*
 * Formats text with printf-style calls for 8-bit and 16-bit output, and parses numbers back out of
 * text. The 8-bit side lets vsnprintf do the work and then adjusts the result; the 16-bit side has
 * its own engine, which parses each conversion into a specification, reads the matching argument
 * and writes through a counting sink. Both bounded forms return the length when the text fits,
 * even when it fills the buffer exactly and has no NUL, and -1 when it was cut off. Integers are
 * parsed in two steps, a scan to a 64-bit magnitude and then a clamp to the result type, while
 * doubles go through strtod on an ASCII copy.
 */
#include "foundation/TextFormat.h"

#include <cinttypes>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <locale.h>
#include <string>

#include "foundation/Utf8.h"

namespace {

// ---------------------------------------------------------------------------------------------------
// 16-bit formatting engine
// ---------------------------------------------------------------------------------------------------

// Bounded output: writes the first `size` units and counts all of them, so one pass gives both the
// truncated text and the length the whole text would have.
class CWideSink {
public:
    // A null buffer gets size 0, so the sink then just counts and `Put` doesn't touch the pointer.
    CWideSink(char16_t* buffer, size_t size) : m_pBuffer(buffer), m_size(buffer ? size : 0) {}

    void Put(char16_t c) {
        if (m_count < m_size) m_pBuffer[m_count] = c;
        ++m_count;
    }
    // Writes at most the room that is left and adds the rest to the count in one step, so a field
    // width of a billion costs no more than filling the buffer.
    void PutRepeated(char16_t c, size_t n) {
        if (m_count < m_size) {
            const size_t room = m_size - m_count;
            const size_t k = n < room ? n : room;
            for (size_t i = 0; i < k; ++i) m_pBuffer[m_count + i] = c;
        }
        m_count += n;
    }
    void PutUnits(const char16_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) Put(p[i]);
    }
    void PutAscii(const char* p, size_t n) {
        // The step through unsigned char keeps bytes from 0x80 up from being sign-extended into
        // 0xFFxx units.
        for (size_t i = 0; i < n; ++i) Put(static_cast<char16_t>(static_cast<unsigned char>(p[i])));
    }
    size_t Count() const { return m_count; }

private:
    char16_t* m_pBuffer;
    size_t m_size;
    // Units produced so far, including those that did not fit; it may exceed `m_size`, and a
    // larger value means truncation.
    size_t m_count = 0;
};

// The size prefix of a conversion. For integers it selects the type read from the argument list;
// for characters and strings, `h` and `l` select 8-bit or 16-bit text instead. kNone stands for
// the conversion's default.
enum class ELength { kNone, kChar, kShort, kLong, kLongLong, kInt64, kSize, kIntMax, kPtrDiff, kLongDouble };

// One parsed conversion, built afresh for each '%'. A width of 0 means no padding, whereas a
// precision of 0 has a meaning of its own, so `hasPrecision` tells "%.0f" from "%f".
struct SSpec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    size_t width = 0;
    bool hasPrecision = false;
    size_t precision = 0;
    ELength length = ELength::kNone;
};

// Pads a field of `len` units to the conversion's width; `body` writes the field itself.
template <class Body>
void PadField(CWideSink& sink, const SSpec& spec, size_t len, char16_t padChar, Body body) {
    // A field longer than the width is written whole: the width is a minimum and does not
    // truncate. `len` has to match what `body` writes, or the column comes out wrong.
    const size_t pad = spec.width > len ? spec.width - len : 0;
    if (!spec.left) sink.PutRepeated(padChar, pad);
    body();
    // Padding on the right is blank even if the caller passed '0', since trailing zeros would
    // change how a number reads.
    if (spec.left) sink.PutRepeated(u' ', pad);
}

// Builds an integer from three parts, a prefix (sign or "0x"), leading zeros and digits, and works
// out their lengths before writing because padding may come first. The sign travels separately
// from the magnitude, so the digit loop deals with unsigned values alone.
void FormatInteger(CWideSink& sink, const SSpec& spec, uint64_t magnitude, bool negative, bool isSigned, int base,
                   bool upper) {
    // The longest case is octal, where 64 bits take 22 digits, so both arrays have ample room.
    char digits[72];
    size_t nDigits = 0;
    // An explicit precision of 0 prints the value 0 as no digits at all; "%.0d" with 0 gives an
    // empty field, though sign and width still apply.
    if (!(spec.hasPrecision && spec.precision == 0 && magnitude == 0)) {
        const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char reversed[72];
        uint64_t v = magnitude;
        // Division yields the lowest digit first, hence the reversal below. The do-while form
        // makes a plain 0 produce one digit.
        do {
            reversed[nDigits++] = alphabet[v % static_cast<uint64_t>(base)];
            v /= static_cast<uint64_t>(base);
        } while (v != 0);
        for (size_t i = 0; i < nDigits; ++i) digits[i] = reversed[nDigits - 1 - i];
    }
    // Precision is the minimum digit count: "%.5d" with 42 has 2 digits and gets 3 zeros, giving
    // 00042.
    size_t zeros = spec.hasPrecision && spec.precision > nDigits ? spec.precision - nDigits : 0;
    // '#' with octal makes the first digit a 0.
    if (base == 8 && spec.alternate && zeros == 0 && (nDigits == 0 || digits[0] != '0')) zeros = 1;

    char prefix[3];
    size_t nPrefix = 0;
    if (isSigned) {
        if (negative)
            prefix[nPrefix++] = '-';
        else if (spec.plus)
            prefix[nPrefix++] = '+';
        else if (spec.space)
            prefix[nPrefix++] = ' ';
    }
    // Zero gets no "0x", as in the C library: "%#x" prints 0 for 0 and 0xff for 255.
    if (base == 16 && spec.alternate && magnitude != 0) {
        prefix[nPrefix++] = '0';
        prefix[nPrefix++] = upper ? 'X' : 'x';
    }
    const size_t len = nPrefix + zeros + nDigits;
    // Zero padding is counted as leading zeros so that it lands after the prefix: "%+06d" with 42
    // has length 3 and gains 3 zeros, giving +00042. '-' or a precision switches it off. The field
    // then already has its full width, so PadField adds nothing.
    if (!spec.left && spec.zero && !spec.hasPrecision && spec.width > len) zeros += spec.width - len;
    PadField(sink, spec, nPrefix + zeros + nDigits, u' ', [&] {
        sink.PutAscii(prefix, nPrefix);
        sink.PutRepeated(u'0', zeros);
        sink.PutAscii(digits, nDigits);
    });
}

// Floating point: the C library formats the digits ("C" locale, so the point is always '.'); width and
// zero padding are applied here so a large width costs no memory.
void FormatFloat(CWideSink& sink, const SSpec& spec, char conversion, long double value, bool isLong) {
    // Rebuilds the conversion for snprintf without the width, '-' and '0', which are handled here.
    // The precision is passed through '*', so the format has a small fixed maximum length whatever
    // the numbers are.
    char format[32];
    size_t f = 0;
    format[f++] = '%';
    if (spec.plus) format[f++] = '+';
    if (spec.space) format[f++] = ' ';
    if (spec.alternate) format[f++] = '#';
    if (spec.hasPrecision) format[f++] = '.', format[f++] = '*';
    if (isLong) format[f++] = 'L';
    format[f++] = conversion;
    format[f] = '\0';
    // '*' takes an int, so a larger precision from the format is capped before the narrowing cast.
    const int precision = spec.precision > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(spec.precision);

    char stackText[128];
    std::string heapText;
    const char* text = stackText;
    // Shared by the first try and the retry so that both pass identical arguments. The casts
    // matter: without 'L' the format expects a double, and passing the long double would be read
    // wrongly.
    auto print = [&](char* out, size_t size) {
        if (spec.hasPrecision)
            return isLong ? std::snprintf(out, size, format, precision, value)
                          : std::snprintf(out, size, format, precision, static_cast<double>(value));
        return isLong ? std::snprintf(out, size, format, value)
                      : std::snprintf(out, size, format, static_cast<double>(value));
    };
    int n = print(stackText, sizeof stackText);
    if (n < 0) return;
    // A return equal to the buffer size is already a truncation, because snprintf needs one more
    // char for the NUL. The second run uses the reported length; the extra 1 is the string's own
    // terminator slot.
    if (static_cast<size_t>(n) >= sizeof stackText) {
        heapText.resize(static_cast<size_t>(n));
        n = print(heapText.data(), heapText.size() + 1);
        if (n < 0) return;
        text = heapText.c_str();
    }
    const size_t len = static_cast<size_t>(n);
    // Zero padding goes after the sign (and the "0x" of %a) and never applies to inf or nan.
    // Zero padding goes after the sign (and the "0x" of %a) and never applies to inf or nan; no other
    // output of these conversions holds an 'i' or an 'n'.
    const bool finite = std::strpbrk(text, "iInN") == nullptr;
    // Splits the text after its lead and puts the zeros between: "%08.2f" with -3.14159 gives
    // "-3.14" of length 5, then 3 zeros after the sign, so -0003.14. Inf and nan fall through to
    // blank padding below.
    if (!spec.left && spec.zero && finite && spec.width > len) {
        size_t lead = 0;
        if (text[0] == '-' || text[0] == '+' || text[0] == ' ') lead = 1;
        if ((conversion == 'a' || conversion == 'A') && text[lead] == '0' && (text[lead + 1] == 'x' || text[lead + 1] == 'X'))
            lead += 2;
        sink.PutAscii(text, lead);
        sink.PutRepeated(u'0', spec.width - len);
        sink.PutAscii(text + lead, len - lead);
        return;
    }
    PadField(sink, spec, len, u' ', [&] { sink.PutAscii(text, len); });
}

// Writes a NUL-terminated 16-bit text, with the precision as an upper limit on its units.
void FormatWideText(CWideSink& sink, const SSpec& spec, const char16_t* text) {
    if (!text) text = u"(null)";
    size_t len = 0;
    // The limit is tested before the character is read, so with a precision the text needs no NUL
    // within those units: "%.3s" reads three at most.
    const size_t limit = spec.hasPrecision ? spec.precision : SIZE_MAX;
    while (len < limit && text[len] != 0) ++len;
    const char16_t pad = spec.zero && !spec.left ? u'0' : u' ';
    PadField(sink, spec, len, pad, [&] { sink.PutUnits(text, len); });
}

// 8-bit text is UTF-8; with a precision at most that many bytes of it are read.
void FormatNarrowText(CWideSink& sink, const SSpec& spec, const char* text) {
    if (!text) text = "(null)";
    size_t bytes = 0;
    const size_t limit = spec.hasPrecision ? spec.precision : SIZE_MAX;
    while (bytes < limit && text[bytes] != 0) ++bytes;
    // Converts before padding because the width counts 16-bit units, not bytes: a two-byte UTF-8
    // letter fills one column, so "%3hs" pads it with 2 blanks.
    const std::u16string wide = UTF8ToWide(text, bytes);
    const char16_t pad = spec.zero && !spec.left ? u'0' : u' ';
    PadField(sink, spec, wide.size(), pad, [&] { sink.PutUnits(wide.data(), wide.size()); });
}

// Takes the next argument as the type the length prefix names and widens it to 64 bits. The list
// is passed by reference so that the read advances the caller's position; the types must match
// what was passed, or later arguments are misread as well.
int64_t ReadSigned(va_list& args, ELength length) {
    switch (length) {
        // Types smaller than int arrive promoted to int, so they are read as int and then
        // narrowed: "%hhd" with 300 prints 44.
        case ELength::kChar: return static_cast<signed char>(va_arg(args, int));
        case ELength::kShort: return static_cast<short>(va_arg(args, int));
        case ELength::kLong: return va_arg(args, long);
        case ELength::kLongLong: return va_arg(args, long long);
        case ELength::kInt64: return va_arg(args, int64_t);
        case ELength::kSize: return static_cast<int64_t>(va_arg(args, size_t));
        case ELength::kIntMax: return va_arg(args, intmax_t);
        case ELength::kPtrDiff: return va_arg(args, ptrdiff_t);
        default: return va_arg(args, int);
    }
}

// The unsigned counterpart. Narrow types are cut back to their own width, so "%hx" with -1 prints
// ffff rather than ffffffff.
uint64_t ReadUnsigned(va_list& args, ELength length) {
    switch (length) {
        case ELength::kChar: return static_cast<unsigned char>(va_arg(args, unsigned int));
        case ELength::kShort: return static_cast<unsigned short>(va_arg(args, unsigned int));
        case ELength::kLong: return va_arg(args, unsigned long);
        case ELength::kLongLong: return va_arg(args, unsigned long long);
        case ELength::kInt64: return va_arg(args, uint64_t);
        case ELength::kSize: return va_arg(args, size_t);
        case ELength::kIntMax: return va_arg(args, uintmax_t);
        case ELength::kPtrDiff: return static_cast<uint64_t>(va_arg(args, ptrdiff_t));
        default: return va_arg(args, unsigned int);
    }
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Reads a decimal field of the format; saturates rather than overflowing.
size_t ReadDecimal(const char16_t*& p) {
    // Without digits the result is 0 and `p` stays put, which is how a missing width becomes 0 and
    // "%.f" gets precision 0.
    size_t value = 0;
    while (IsDigit(*p)) {
        const size_t d = static_cast<size_t>(*p - u'0');
        // The division tests whether value * 10 + d would exceed SIZE_MAX. Once saturated, the
        // value stays there while the remaining digits are still consumed.
        value = value > (SIZE_MAX - d) / 10 ? SIZE_MAX : value * 10 + d;
        ++p;
    }
    return value;
}

// Walks the format once, copying ordinary characters and parsing each '%' in the fixed order
// flags, width, precision, length, conversion. Arguments are consumed in that same order, so a '*'
// width is read before a '*' precision and both before the value.
void FormatWideEngine(CWideSink& sink, const char16_t* format, va_list& args) {
    // A null format produces no output, so the bounded callers report length 0.
    if (!format) return;
    const char16_t* p = format;
    while (*p) {
        if (*p != u'%') {
            sink.Put(*p++);
            continue;
        }
        // Remembered so that a conversion that is incomplete or not recognised can be copied out
        // literally, from its '%' on.
        const char16_t* specStart = p;
        ++p;
        SSpec spec;
        // Flags may come in any order and repeat. A '0' here is a flag and not part of the width:
        // "%08d" sets `zero` and then reads width 8.
        for (;; ++p) {
            if (*p == u'-')
                spec.left = true;
            else if (*p == u'+')
                spec.plus = true;
            else if (*p == u' ')
                spec.space = true;
            else if (*p == u'#')
                spec.alternate = true;
            else if (*p == u'0')
                spec.zero = true;
            else
                break;
        }
        if (*p == u'*') {
            const int w = va_arg(args, int);
            // A negative width means left-aligned with its absolute value: -6 acts like "%-6d".
            // Negating in 64 bits keeps INT_MIN from overflowing.
            if (w < 0) {
                spec.left = true;
                spec.width = static_cast<size_t>(-static_cast<int64_t>(w));
            } else {
                spec.width = static_cast<size_t>(w);
            }
            ++p;
        } else {
            spec.width = ReadDecimal(p);
        }
        if (*p == u'.') {
            ++p;
            spec.hasPrecision = true;
            if (*p == u'*') {
                const int prec = va_arg(args, int);
                // A negative precision counts as omitted.
                spec.hasPrecision = prec >= 0;
                // With a negative argument both fields go back to their defaults, so the
                // conversion uses its usual precision.
                spec.precision = prec >= 0 ? static_cast<size_t>(prec) : 0;
                ++p;
            } else {
                spec.precision = ReadDecimal(p);
            }
        }
        switch (*p) {
            case u'h':
                if (p[1] == u'h') {
                    spec.length = ELength::kChar;
                    p += 2;
                } else {
                    spec.length = ELength::kShort;
                    ++p;
                }
                break;
            case u'l':
                if (p[1] == u'l') {
                    spec.length = ELength::kLongLong;
                    p += 2;
                } else {
                    spec.length = ELength::kLong;
                    ++p;
                }
                break;
            case u'I':
                if (p[1] == u'6' && p[2] == u'4') {
                    spec.length = ELength::kInt64;
                    p += 3;
                } else if (p[1] == u'3' && p[2] == u'2') {
                    p += 3;
                } else {
                    spec.length = ELength::kSize;
                    ++p;
                }
                break;
            case u'z': spec.length = ELength::kSize, ++p; break;
            case u'j': spec.length = ELength::kIntMax, ++p; break;
            case u't': spec.length = ELength::kPtrDiff, ++p; break;
            case u'L': spec.length = ELength::kLongDouble, ++p; break;
            default: break;
        }
        const char16_t conversion = *p;
        if (conversion == 0) {
            // A cut-off conversion at the end of the format is written as it stands.
            sink.PutUnits(specStart, static_cast<size_t>(p - specStart));
            return;
        }
        ++p;
        switch (conversion) {
            case u'%': sink.Put(u'%'); break;
            case u'd':
            case u'i': {
                const int64_t v = ReadSigned(args, spec.length);
                // Negating as unsigned gives the right magnitude for INT64_MIN too, 2^63, where
                // negating the signed value would overflow.
                const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
                FormatInteger(sink, spec, magnitude, v < 0, true, 10, false);
                break;
            }
            case u'u': FormatInteger(sink, spec, ReadUnsigned(args, spec.length), false, false, 10, false); break;
            case u'o': FormatInteger(sink, spec, ReadUnsigned(args, spec.length), false, false, 8, false); break;
            case u'x': FormatInteger(sink, spec, ReadUnsigned(args, spec.length), false, false, 16, false); break;
            case u'X': FormatInteger(sink, spec, ReadUnsigned(args, spec.length), false, false, 16, true); break;
            case u'p': {
                // As the Windows library writes pointers: all hexadecimal digits, upper case, no prefix.
                const uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
                SSpec pointerSpec = spec;
                pointerSpec.alternate = false;
                pointerSpec.hasPrecision = true;
                // Two digits per byte, so 16 with 8-byte pointers. A set precision also disables
                // the '0' flag, while a wider field is still padded with blanks.
                pointerSpec.precision = 2 * sizeof(void*);
                FormatInteger(sink, pointerSpec, v, false, false, 16, true);
                break;
            }
            case u'c':
            case u'C': {
                // A character arrives promoted to an integer and is narrowed here. It counts as
                // one unit, and a zero character is written like any other, so the output may hold
                // a NUL.
                const unsigned int v = va_arg(args, unsigned int);
                // %c is a 16-bit character; %hc and %C take an 8-bit one.
                const bool narrow = conversion == u'C' ? spec.length != ELength::kLong : spec.length == ELength::kShort;
                const char16_t c = narrow ? static_cast<char16_t>(static_cast<unsigned char>(v)) : static_cast<char16_t>(v);
                PadField(sink, spec, 1, spec.zero && !spec.left ? u'0' : u' ', [&] { sink.Put(c); });
                break;
            }
            case u's':
                // In this 16-bit engine "%s" takes 16-bit text and "%hs" takes UTF-8; "%S" is the
                // reverse, with "%lS" for 16-bit text. Passing the other kind makes the pointer be
                // read at the wrong character size.
                if (spec.length == ELength::kShort)
                    FormatNarrowText(sink, spec, va_arg(args, const char*));
                else
                    FormatWideText(sink, spec, va_arg(args, const char16_t*));
                break;
            case u'S':
                if (spec.length == ELength::kLong)
                    FormatWideText(sink, spec, va_arg(args, const char16_t*));
                else
                    FormatNarrowText(sink, spec, va_arg(args, const char*));
                break;
            case u'f':
            case u'F':
            case u'e':
            case u'E':
            case u'g':
            case u'G':
            case u'a':
            case u'A': {
                // The 'L' prefix decides the type read: long double and double are passed
                // differently, and a float argument has been promoted to double.
                const bool isLong = spec.length == ELength::kLongDouble;
                const long double v = isLong ? va_arg(args, long double) : va_arg(args, double);
                FormatFloat(sink, spec, static_cast<char>(conversion), v, isLong);
                break;
            }
            default:
                // Unknown conversions (and %n, which is never honoured) are written as they stand and
                // take no argument.
                sink.PutUnits(specStart, static_cast<size_t>(p - specStart));
                break;
        }
    }
}

// Turns the sink's full count into the return value of the bounded calls. With size 4, "abc" is
// terminated and gives 3, "abcd" fills the buffer without a NUL and gives 4, and "abcde" leaves
// its first four units and gives -1.
int FinishBounded(size_t count, size_t size, char16_t* buffer) {
    // The result is an int, so a longer count can't be reported even if the buffer held it.
    if (count > static_cast<size_t>(INT_MAX)) return -1;
    if (count > size) return -1;
    if (count < size && buffer) buffer[count] = 0;
    return static_cast<int>(count);
}

// ---------------------------------------------------------------------------------------------------
// Text to numbers
// ---------------------------------------------------------------------------------------------------

template <class Ch>
bool IsSpace(Ch c) {
    // Covers the blank and the codes 9 to 13, the white space of the C locale, whatever locale is
    // active.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The value of a digit in bases up to 36, in either case. Anything else gives 99, which is above
// every permitted base and so ends the digit loop.
template <class Ch>
int DigitValue(Ch c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a') + 10;
    if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A') + 10;
    return 99;
}

// The outcome of a scan before it is fitted to a type. Sign and overflow are kept apart from the
// magnitude, so one scan serves signed and unsigned results of 32 and 64 bits.
template <class Ch>
struct SParsedInteger {
    uint64_t magnitude = 0;
    bool negative = false;
    bool overflow = false;
    const Ch* end = nullptr;
};

// The strtol family's scan: white space, a sign, an optional "0x" (base 16 or 0), digits. With no
// digits nothing is parsed and `end` is the start of the text.
template <class Ch>
SParsedInteger<Ch> ParseInteger(const Ch* text, int base) {
    SParsedInteger<Ch> result;
    // Set before any check, so early returns report that nothing was consumed; for a null text
    // that is null.
    result.end = text;
    if (!text || base < 0 || base == 1 || base > 36) return result;
    const Ch* p = text;
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // The prefix is skipped if a hexadecimal digit follows it. "0x1F" continues at "1F", while
    // "0xg" parses just the "0" and leaves `end` at the 'x'.
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        // Base 0 picks the base from the text: "017" is octal and gives 15, "17" is decimal. The
        // leading 0 is left in place and counts as a digit, so a lone "0" is valid.
        base = p[0] == '0' ? 8 : 10;
    }
    const Ch* digits = p;
    uint64_t magnitude = 0;
    bool overflow = false;
    const uint64_t b = static_cast<uint64_t>(base);
    for (int d; (d = DigitValue(*p)) < base; ++p) {
        // After an overflow the remaining digits are still passed over, so `end` lands behind the
        // whole number.
        if (overflow) continue;
        // Tests before multiplying whether magnitude * b + d would exceed 64 bits; the unsigned
        // arithmetic would otherwise wrap unnoticed.
        if (magnitude > (UINT64_MAX - static_cast<uint64_t>(d)) / b)
            overflow = true;
        else
            magnitude = magnitude * b + static_cast<uint64_t>(d);
    }
    // White space or a sign without digits counts as no number, and `end` goes back to the start
    // of the text rather than behind the sign.
    if (p == digits) return result;
    result.magnitude = magnitude;
    result.negative = negative;
    result.overflow = overflow;
    result.end = p;
    return result;
}

// Fits a scan into T by saturation: for 32 bits "3000000000" gives 2147483647 and "-3000000000"
// gives -2147483648.
template <class T, class Ch>
T ClampSigned(const SParsedInteger<Ch>& r) {
    using U = std::make_unsigned_t<T>;
    const uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (r.negative) {
        // The negative side reaches one further than the positive one, so a magnitude of 2^31 is
        // still exact for 32 bits.
        if (r.overflow || r.magnitude > maxPositive + 1) return std::numeric_limits<T>::min();
        // Negated as unsigned because the minimum has no positive counterpart in T.
        return static_cast<T>(static_cast<U>(0 - r.magnitude));
    }
    if (r.overflow || r.magnitude > maxPositive) return std::numeric_limits<T>::max();
    return static_cast<T>(r.magnitude);
}

// Follows strtoul in accepting a minus sign and wrapping: "-1" as 32 bits gives 4294967295. A
// magnitude beyond the maximum gives the maximum, with or without the sign.
template <class T, class Ch>
T ClampUnsigned(const SParsedInteger<Ch>& r) {
    if (r.overflow || r.magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return r.negative ? static_cast<T>(0 - r.magnitude) : static_cast<T>(r.magnitude);
}

template <class Ch>
void StoreEnd(const Ch** end, const Ch* value) {
    if (end) *end = value;
}

locale_t CLocale() {
    // Created once, on first use, and kept for the life of the process; initialising a
    // function-local static is thread-safe.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// strtod in the "C" locale over the ASCII prefix of a text of any character width: every character a
// number can hold is ASCII, so offsets map one to one.
template <class Ch>
double ParseDouble(const Ch* text, const Ch** end) {
    // Set first so that a null text also leaves `end` defined.
    StoreEnd(end, text);
    if (!text) return 0.0;
    size_t n = 0;
    // The first test ends the scan at the NUL, and also at bytes from 0x80 up where char is
    // signed; the second catches them otherwise.
    while (text[n] > 0 && static_cast<uint32_t>(text[n]) < 0x80) {
        const char c = static_cast<char>(text[n]);
        // Letters and brackets are let through for exponents, hexadecimal floats, "inf" and
        // "nan(...)"; strtod decides what is really a number. In "12.5,3" the copy ends before the
        // comma, so a long text behind a number isn't copied.
        const bool possible = IsSpace(c) || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              c == '+' || c == '-' || c == '.' || c == '(' || c == ')' || c == '_';
        if (!possible) break;
        ++n;
    }
    char stackCopy[128];
    std::string heapCopy;
    char* copy = stackCopy;
    // `>=` leaves room for the NUL in the stack array. The string form needs no extra char, since
    // its terminator slot takes the NUL.
    if (n >= sizeof stackCopy) {
        heapCopy.resize(n);
        copy = heapCopy.data();
    }
    for (size_t i = 0; i < n; ++i) copy[i] = static_cast<char>(text[i]);
    copy[n] = '\0';
    char* stop = copy;
    const locale_t locale = CLocale();
    // If the locale could not be created, strtod is used and follows the program's current locale.
    const double value = locale ? strtod_l(copy, &stop, locale) : std::strtod(copy, &stop);
    // When no number is found, strtod leaves `stop` at the start of the copy, so `end` equals
    // `text`.
    StoreEnd(end, text + (stop - copy));
    return value;
}

}  // namespace

// Wraps vsnprintf and changes what happens at the buffer's end. With size 4, "abcd" fills all four
// chars and returns 4, whereas a longer text leaves its first four and returns -1.
int FormatTextV(char* buffer, size_t size, const char* format, va_list args) {
    if (!format) return -1;
    // With a null buffer nothing is written, and any text longer than 0 reports -1 instead of its
    // length.
    if (!buffer) size = 0;
    va_list again;
    // The first vsnprintf uses up `args`, so the copy has to be taken beforehand for the second
    // run.
    va_copy(again, args);
    const int n = std::vsnprintf(buffer, size, format, args);
    int result = n;
    if (n < 0) {
        result = -1;
    } else if (static_cast<size_t>(n) >= size && size > 0) {
        // vsnprintf keeps one unit for its NUL; _vsnprintf fills the buffer and leaves it unterminated.
        std::string whole(static_cast<size_t>(n), '\0');
        // Formats the whole text again on the heap, since the first run replaced the last char
        // that belongs in the buffer with its NUL.
        std::vsnprintf(whole.data(), whole.size() + 1, format, again);
        std::memcpy(buffer, whole.data(), size);
        result = static_cast<size_t>(n) == size ? n : -1;
    } else if (static_cast<size_t>(n) > size) {
        result = -1;
    }
    va_end(again);
    return result;
}

int FormatText(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = FormatTextV(buffer, size, format, args);
    va_end(args);
    return n;
}

int FormatTextWV(char16_t* buffer, size_t size, const char16_t* format, va_list args) {
    CWideSink sink(buffer, size);
    va_list copy;
    // The engine advances the list it is given through a reference. A va_list parameter may have
    // decayed to a pointer and then can't bind to that reference, whereas this local copy can.
    va_copy(copy, args);
    FormatWideEngine(sink, format, copy);
    va_end(copy);
    return FinishBounded(sink.Count(), buffer ? size : 0, buffer);
}

int FormatTextW(char16_t* buffer, size_t size, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = FormatTextWV(buffer, size, format, args);
    va_end(args);
    return n;
}

// Tries a stack buffer first and formats a second time just for texts of 256 chars or more, using
// the length from the first run. An empty result also stands for a formatting error.
std::string FormatString(const char* format, ...) {
    if (!format) return {};
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char stackText[256];
    const int n = std::vsnprintf(stackText, sizeof stackText, format, args);
    std::string result;
    if (n > 0 && static_cast<size_t>(n) < sizeof stackText) {
        result.assign(stackText, static_cast<size_t>(n));
    } else if (n > 0) {
        result.resize(static_cast<size_t>(n));
        std::vsnprintf(result.data(), result.size() + 1, format, again);
    }
    va_end(again);
    va_end(args);
    return result;
}

std::u16string FormatWString(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char16_t stackText[256];
    CWideSink sink(stackText, sizeof stackText / sizeof stackText[0]);
    FormatWideEngine(sink, format, args);
    std::u16string result;
    // `<=` is right here because the sink adds no NUL: a text of exactly 256 units is complete in
    // the stack buffer.
    if (sink.Count() <= sizeof stackText / sizeof stackText[0]) {
        result.assign(stackText, sink.Count());
    } else {
        result.resize(sink.Count());
        CWideSink whole(result.data(), result.size());
        // The second pass reads the arguments from the untouched copy and writes into a string
        // sized to the first pass's count.
        FormatWideEngine(whole, format, again);
    }
    va_end(again);
    va_end(args);
    return result;
}

std::string IntToString(int32_t value) { return FormatString("%d", value); }
std::string Int64ToString(int64_t value) { return FormatString("%lld", static_cast<long long>(value)); }
std::u16string IntToWString(int32_t value) { return FormatWString(u"%d", value); }
std::u16string Int64ToWString(int64_t value) { return FormatWString(u"%lld", static_cast<long long>(value)); }
// "%g" keeps six significant digits, so 1234567 becomes 1.23457e+06; the text is not meant to
// restore the exact value.
std::u16string DoubleToWString(double value) { return FormatWString(u"%g", value); }
std::u16string UInt64ToHexWString(uint64_t value) {
    // Pads to 16 digits, so 255 gives 0x00000000000000FF and the length is the same for every
    // value.
    return FormatWString(u"0x%016llX", static_cast<unsigned long long>(value));
}
std::u16string BoolToWString(bool value) { return value ? u"True" : u"False"; }

// Scan, report the end, clamp; the three integer variants below follow the same steps. A result of
// 0 is ambiguous, and comparing `end` with `text` tells a parsed zero from no number.
int32_t WcsToInt32(const char16_t* text, const char16_t** end, int base) {
    const auto r = ParseInteger(text, base);
    StoreEnd(end, r.end);
    return ClampSigned<int32_t>(r);
}

int64_t WcsToInt64(const char16_t* text, const char16_t** end, int base) {
    const auto r = ParseInteger(text, base);
    StoreEnd(end, r.end);
    return ClampSigned<int64_t>(r);
}

uint32_t WcsToUInt32(const char16_t* text, const char16_t** end, int base) {
    const auto r = ParseInteger(text, base);
    StoreEnd(end, r.end);
    return ClampUnsigned<uint32_t>(r);
}

uint64_t WcsToUInt64(const char16_t* text, const char16_t** end, int base) {
    const auto r = ParseInteger(text, base);
    StoreEnd(end, r.end);
    return ClampUnsigned<uint64_t>(r);
}

double WcsToDouble(const char16_t* text, const char16_t** end) { return ParseDouble(text, end); }

// The shorthands from here on drop the end position, so "12abc" gives 12 and a text without a
// number gives 0. Base 10 is fixed, so "0x10" gives 0. The string overloads go through c_str() and
// therefore stop at an embedded NUL.
int32_t StringToInt(const char16_t* text) { return WcsToInt32(text, nullptr, 10); }
int32_t StringToInt(const std::u16string& text) { return StringToInt(text.c_str()); }
int64_t WStringToInt64(const char16_t* text) { return WcsToInt64(text, nullptr, 10); }
int64_t WStringToInt64(const std::u16string& text) { return WStringToInt64(text.c_str()); }
int64_t StringToInt64(const char* text) { return ClampSigned<int64_t>(ParseInteger(text, 10)); }
double WStringToDouble(const char16_t* text) { return WcsToDouble(text, nullptr); }
double WStringToDouble(const std::u16string& text) { return WStringToDouble(text.c_str()); }

// Looks at the first character alone: "True" and "yes" are true, "1" is false, and an empty text
// is false through its NUL. Leading blanks are not skipped.
bool WStringToBool(const char16_t* text) {
    if (!text) return false;
    const char16_t c = text[0];
    return c == u'T' || c == u't' || c == u'Y' || c == u'y';
}
bool WStringToBool(const std::u16string& text) { return WStringToBool(text.c_str()); }

// Counts 16-bit units up to the NUL, so a character stored as a surrogate pair counts as 2.
size_t WStrLen(const char16_t* text) {
    if (!text) return 0;
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}
