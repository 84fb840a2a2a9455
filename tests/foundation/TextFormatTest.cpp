/*
 * Checks text formatting and number parsing, using the C library's behaviour as the measure for
 * most of it. Expected results come either from tables or from running snprintf, strtoll and the
 * like on the same input. Widen and Narrow carry text between the 8-bit library calls and the
 * 16-bit functions under test. The bounded formatters differ from standard snprintf: they return
 * -1 when text is cut and leave out the NUL when there is no room for it, so their tests also look
 * at the memory behind the text.
 */
#include "foundation/TextFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Each byte becomes one unit of the same value, with no UTF-8 decoding, so it suits ASCII text.
// The unsigned loop variable matters: a signed char from 0x80 up would be extended to 0xFF80 and
// above.
std::u16string Widen(const std::string& s) {
    std::u16string w;
    for (unsigned char c : s) w.push_back(c);
    return w;
}

// Lossy: units from 0x80 up all become '?'. It serves for labels and ASCII results, but two
// different texts can come out equal.
std::string Narrow(const std::u16string& w) {
    std::string s;
    for (char16_t c : w) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return s;
}

}  // namespace

TEST(TextFormatTest, WideFormatterWritesEachConversionAsTheCLibraryDoes) {
    struct Case {
        std::u16string actual;
        const char16_t* expected;
    };
    const char16_t wide[] = u"w\u00e9\u20ac";
    // Some less obvious rules: a precision cancels the 0 flag, so %08.3d of 7 is padded with
    // blanks. A precision of 0 prints nothing for the value 0, except that # with octal still
    // gives one 0. A negative * width means left alignment, and a negative * precision means none
    // was given. %hd keeps the low 16 bits, turning 65535 into -1. %hs decodes UTF-8, so two bytes
    // become one unit. An unknown conversion, %n and a lone final % are copied as they stand.
    const Case cases[] = {
        {FormatWString(u"%d|%i|%u", -42, 7, 4000000000u), u"-42|7|4000000000"},
        {FormatWString(u"%x|%X|%o|%#x|%#X|%#o|%#x", 255u, 255u, 8u, 255u, 255u, 8u, 0u), u"ff|FF|10|0xff|0XFF|010|0"},
        {FormatWString(u"%5d|%-5d|%05d|%+d|% d|%+05d", 42, 42, -42, 42, 42, 42), u"   42|42   |-0042|+42| 42|+0042"},
        {FormatWString(u"%.3d|%8.3d|%-8.3d|%08.3d|%.0d|%#.0o", 7, -7, 7, 7, 0, 0u), u"007|    -007|007     |     007||0"},
        {FormatWString(u"%*d|%-*d|%*d|%.*d|%.*d", 4, 1, 3, 2, -3, 3, 2, 5, -1, 6), u"   1|2  |3  |05|6"},
        {FormatWString(u"%hd|%hu|%hhd|%hhu", 65535, 65537, 255, 257), u"-1|1|-1|1"},
        {FormatWString(u"%lld|%llu|%I64d|%I64X|%zu",
                       static_cast<long long>(INT64_MIN), static_cast<unsigned long long>(UINT64_MAX),
                       static_cast<int64_t>(-5), static_cast<uint64_t>(0xABCDEF0123ull), static_cast<size_t>(99)),
         u"-9223372036854775808|18446744073709551615|-5|ABCDEF0123|99"},
        {FormatWString(u"%ld|%lu", -3L, 3UL), u"-3|3"},
        {FormatWString(u"%s|%ls|%hs|%S", u"a\u00e9", u"b", "c\xc3\xa9", "d"), u"a\u00e9|b|c\u00e9|d"},
        {FormatWString(u"%s|%hs", static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr)),
         u"(null)|(null)"},
        {FormatWString(u"%5s|%-5s|%.2s|%7.2s|%.1hs", u"ab", u"ab", wide, wide, "xyz"), u"   ab|ab   |w\u00e9|     w\u00e9|x"},
        {FormatWString(u"%c|%lc|%hc|%C|%3c|%-3c|", u'A', 0x20AC, 'b', 'c', u'd', u'e'), u"A|\u20ac|b|c|  d|e  |"},
        {FormatWString(u"%f|%.2f|%e|%E|%g|%G", 1.5, 2.345, 1234.5, 0.00012, 0.0001, 1e20),
         u"1.500000|2.35|1.234500e+03|1.200000E-04|0.0001|1E+20"},
        {FormatWString(u"%08.2f|%-8.2f|%+.1f|%010.3e|%#.0f|%g", -1.5, 1.5, 2.0, 12345.678, 3.0, 100000.0),
         u"-0001.50|1.50    |+2.0|01.235e+04|3.|100000"},
        {FormatWString(u"%05f|%5f|%-5f|%f", INFINITY, -INFINITY, NAN, 0.0), u"  inf| -inf|nan  |0.000000"},
        {FormatWString(u"%%|100%%"), u"%|100%"},
        {FormatWString(u"%k|%n|%"), u"%k|%n|%"},
    };
    // Compared twice: the narrowed texts print readably on failure, and the exact comparison below
    // catches differences that Narrow hides behind '?'.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(Narrow(cases[i].actual), Narrow(cases[i].expected)) << "case " << i;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_TRUE(cases[i].actual == cases[i].expected) << "case " << i;
}

TEST(TextFormatTest, WideIntegerAndFloatConversionsMatchTheCLibraryOverFlagsWidthsAndPrecisions) {
    const char* flagSets[] = {"", "-", "+", " ", "#", "0", "-+", "+0", " 0", "#0", "-#"};
    const char* widths[] = {"", "1", "6", "12"};
    const char* precisions[] = {"", ".0", ".1", ".4", ".10"};
    const long long ints[] = {0, 1, -1, 42, -123456, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN};
    const double doubles[] = {0.0, -0.0, 1.0, -2.5, 3.14159265358979, 1e-7, 6.02e23, 123456789.0};
    // 11 flag sets, 4 widths and 5 precisions make 220 formats, each with 54 integer and 40
    // floating-point checks: 20,680 in all. The final test on this count fails if a list is
    // emptied by mistake and the loops pass without checking much.
    int checked = 0;
    for (const char* flags : flagSets)
        for (const char* width : widths)
            for (const char* precision : precisions) {
                for (const char* conv : {"lld", "lli", "llu", "llx", "llX", "llo"}) {
                    const std::string format = std::string("%") + flags + width + precision + conv;
                    for (long long v : ints) {
                        // Large enough for the longest result: 6.02e23 with %.10f takes 24 digits,
                        // a point and 10 decimals, 35 characters, or 36 with a sign. A cut
                        // expected text would make the comparison fail.
                        char expected[128];
                        std::snprintf(expected, sizeof expected, format.c_str(), v);
                        EXPECT_EQ(Narrow(FormatWString(Widen(format).c_str(), v)), expected) << format << " " << v;
                        ++checked;
                    }
                }
                for (const char* conv : {"f", "e", "E", "g", "G"}) {
                    const std::string format = std::string("%") + flags + width + precision + conv;
                    for (double v : doubles) {
                        char expected[128];
                        std::snprintf(expected, sizeof expected, format.c_str(), v);
                        EXPECT_EQ(Narrow(FormatWString(Widen(format).c_str(), v)), expected) << format << " " << v;
                        ++checked;
                    }
                }
            }
    EXPECT_GT(checked, 5000);
}

TEST(TextFormatTest, PointerIsWrittenAsAllItsHexDigitsInUpperCase) {
    int local = 0;
    char expected[40];
    // The expected text is built from an integer, because the C library's own %p has a form that
    // varies between platforms. Here it is 16 digits with no 0x prefix, and null is written the
    // same way.
    std::snprintf(expected, sizeof expected, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&local)));
    EXPECT_EQ(Narrow(FormatWString(u"%p", static_cast<void*>(&local))), expected);
    EXPECT_EQ(Narrow(FormatWString(u"%p", static_cast<void*>(nullptr))), "0000000000000000");
}

TEST(TextFormatTest, BoundedWideFormattingFollowsVsnwprintf) {
    struct Case {
        size_t size;
        int result;
        const char16_t* contents;  // the first min(size, 5) units
        bool terminated;
    };
    // "hello" is 5 units.
    const Case cases[] = {
        {10, 5, u"hello", true},
        {6, 5, u"hello", true},
        {5, 5, u"hello", false},  // fits exactly: no room for the NUL
        {4, -1, u"hell", false},
        {1, -1, u"h", false},
        {0, -1, u"", false},
    };
    for (const Case& c : cases) {
        char16_t buffer[12];
        // The '#' filling makes stray writes visible: the unit after the text must be the NUL or
        // still '#', and the rest up to 12 must be unchanged.
        for (char16_t& u : buffer) u = u'#';
        EXPECT_EQ(FormatTextW(buffer, c.size, u"%s", u"hello"), c.result) << c.size;
        const size_t n = WStrLen(c.contents);
        EXPECT_EQ(std::u16string(buffer, n), std::u16string(c.contents)) << c.size;
        EXPECT_EQ(buffer[n], c.terminated ? u'\0' : u'#') << c.size;
        for (size_t i = n + 1; i < 12; ++i) EXPECT_EQ(buffer[i], u'#') << c.size;
    }
    // Empty text fits into no space at all, so this is 0 and not -1. A null buffer with a nonzero
    // size is refused.
    EXPECT_EQ(FormatTextW(nullptr, 0, u""), 0);
    EXPECT_EQ(FormatTextW(nullptr, 10, u"abc"), -1);
}

TEST(TextFormatTest, HugeWidthIsCountedWithoutWritingPastTheBuffer) {
    char16_t buffer[8];
    // The padding stops being stored after 8 units though the width asks for 100,000,000, and the
    // result reports that the text was cut.
    EXPECT_EQ(FormatTextW(buffer, 8, u"%*d", 100000000, 5), -1);
    EXPECT_EQ(std::u16string(buffer, 8), std::u16string(8, u' '));
    char16_t big[4];
    EXPECT_EQ(FormatTextW(big, 4, u"%0*.*f", 50, 2, 1.0), -1);
    EXPECT_EQ(std::u16string(big, 4), u"0000");
    // One digit, the point and 300 decimals make 302 units, so a long precision must not be cut to
    // some fixed working buffer.
    EXPECT_EQ(FormatWString(u"%.300f", 1.0).size(), 302u);
}

TEST(TextFormatTest, BoundedNarrowFormattingFollowsVsnprintf) {
    struct Case {
        size_t size;
        int result;
        const char* contents;
        bool terminated;
    };
    const Case cases[] = {
        {10, 5, "hello", true}, {6, 5, "hello", true}, {5, 5, "hello", false},
        {4, -1, "hell", false}, {1, -1, "h", false},   {0, -1, "", false},
    };
    for (const Case& c : cases) {
        char buffer[12];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(FormatText(buffer, c.size, "%s", "hello"), c.result) << c.size;
        const size_t n = std::strlen(c.contents);
        EXPECT_EQ(std::string(buffer, n), c.contents) << c.size;
        EXPECT_EQ(buffer[n], c.terminated ? '\0' : '#') << c.size;
        for (size_t i = n + 1; i < 12; ++i) EXPECT_EQ(buffer[i], '#') << c.size;
    }
    EXPECT_EQ(FormatText(nullptr, 0, "%d", 12), -1);
    // 2.25 is exact in binary and lies halfway between 2.2 and 2.3. The tie goes to the even
    // digit, giving 2.2, and the width of 5 adds two zeros.
    EXPECT_EQ(FormatString("%s-%05.1f", "x", 2.25), "x-002.2");
    // The result is 1,002 characters long and must come back whole, unlike that of the bounded
    // functions.
    const std::string longText(1000, 'z');
    EXPECT_EQ(FormatString("[%s]", longText.c_str()), "[" + longText + "]");
    EXPECT_EQ(FormatWString(u"[%s]", Widen(longText).c_str()), u"[" + Widen(longText) + u"]");
}

TEST(TextFormatTest, NumbersToTextUseTheirFixedFormats) {
    EXPECT_EQ(IntToString(-17), "-17");
    EXPECT_EQ(IntToString(INT32_MIN), "-2147483648");
    EXPECT_EQ(Int64ToString(INT64_MAX), "9223372036854775807");
    EXPECT_EQ(IntToWString(0), u"0");
    EXPECT_EQ(Int64ToWString(-9000000000LL), u"-9000000000");
    EXPECT_EQ(DoubleToWString(0.5), u"0.5");
    EXPECT_EQ(DoubleToWString(1e21), u"1e+21");
    // Six significant digits are kept, so this conversion loses precision: reading the text back
    // gives 1234570.
    EXPECT_EQ(DoubleToWString(1234567.0), u"1.23457e+06");
    EXPECT_EQ(UInt64ToHexWString(0xABCull), u"0x0000000000000ABC");
    EXPECT_EQ(UInt64ToHexWString(UINT64_MAX), u"0xFFFFFFFFFFFFFFFF");
    EXPECT_EQ(BoolToWString(true), u"True");
    EXPECT_EQ(BoolToWString(false), u"False");
}

TEST(TextFormatTest, IntegerParsingFollowsStrtolIncludingPrefixesEndsAndClamping) {
    struct Case {
        const char16_t* text;
        int base;
        int64_t int32Result;
        int64_t int64Result;
        uint64_t uint32Result;
        uint64_t uint64Result;
        // Index of the first unit not consumed. It stays 0 when no number is found, even if blanks
        // or a sign came first.
        size_t end;
    };
    const uint64_t u32max = UINT32_MAX;
    const uint64_t u64max = UINT64_MAX;
    // A minus sign on an unsigned parse wraps if the magnitude fits: -12 gives 2^32 - 12, written
    // as u32max - 11. A magnitude that is too large gives the maximum whatever the sign. Digits
    // are still consumed after overflow, so the 26-digit row ends at 26. "0x" with no hex digit
    // after it reads only the 0 and ends at 1, and "09" in base 0 is octal and stops before the 9.
    const Case cases[] = {
        {u"123", 10, 123, 123, 123, 123, 3},
        {u"  -12abc", 10, -12, -12, u32max - 11, u64max - 11, 5},
        {u"\t\n+7 ", 10, 7, 7, 7, 7, 4},
        {u"", 10, 0, 0, 0, 0, 0},
        {u"   ", 10, 0, 0, 0, 0, 0},
        {u"-", 10, 0, 0, 0, 0, 0},
        {u"+-1", 10, 0, 0, 0, 0, 0},
        {u"abc", 10, 0, 0, 0, 0, 0},
        {u"0x1A", 0, 26, 26, 26, 26, 4},
        {u"0X1a", 16, 26, 26, 26, 26, 4},
        {u"1a", 16, 26, 26, 26, 26, 2},
        {u"0x", 16, 0, 0, 0, 0, 1},
        {u"0xg", 0, 0, 0, 0, 0, 1},
        {u"017", 0, 15, 15, 15, 15, 3},
        {u"09", 0, 0, 0, 0, 0, 1},
        {u"0x1A", 10, 0, 0, 0, 0, 1},
        {u"-0x10", 0, -16, -16, u32max - 15, u64max - 15, 5},
        {u"2147483647", 10, INT32_MAX, 2147483647, 2147483647, 2147483647, 10},
        {u"2147483648", 10, INT32_MAX, 2147483648LL, 2147483648u, 2147483648u, 10},
        {u"-2147483648", 10, INT32_MIN, -2147483648LL, 2147483648u, u64max - 2147483647u, 11},
        {u"-2147483649", 10, INT32_MIN, -2147483649LL, 2147483647u, u64max - 2147483648u, 11},
        {u"4294967296", 10, INT32_MAX, 4294967296LL, u32max, 4294967296u, 10},
        {u"9223372036854775808", 10, INT32_MAX, INT64_MAX, u32max, 9223372036854775808u, 19},
        {u"-9223372036854775808", 10, INT32_MIN, INT64_MIN, u32max, 9223372036854775808u, 20},
        {u"-9223372036854775809", 10, INT32_MIN, INT64_MIN, u32max, u64max - 9223372036854775808u, 20},
        {u"18446744073709551616", 10, INT32_MAX, INT64_MAX, u32max, u64max, 20},
        {u"99999999999999999999999999", 10, INT32_MAX, INT64_MAX, u32max, u64max, 26},
        {u"12\u00e9", 10, 12, 12, 12, 12, 2},
        {u"\u0663", 10, 0, 0, 0, 0, 0},  // only ASCII digits count
        {u"zz", 36, 1295, 1295, 1295, 1295, 2},
        {u"12", 1, 0, 0, 0, 0, 0},  // invalid base
        {u"12", 37, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const std::string label = Narrow(c.text) + " base " + std::to_string(c.base);
        // One end column serves all four parsers: the result type changes the clamping but not
        // where reading stops.
        const char16_t* end = nullptr;
        EXPECT_EQ(WcsToInt32(c.text, &end, c.base), c.int32Result) << label;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << label;
        EXPECT_EQ(WcsToInt64(c.text, &end, c.base), c.int64Result) << label;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << label;
        EXPECT_EQ(WcsToUInt32(c.text, &end, c.base), c.uint32Result) << label;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << label;
        EXPECT_EQ(WcsToUInt64(c.text, &end, c.base), c.uint64Result) << label;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << label;
        // The short forms take no base and read decimal, so rows in other bases don't apply to
        // them.
        if (c.base == 10) {
            EXPECT_EQ(StringToInt(c.text), c.int32Result) << label;
            EXPECT_EQ(StringToInt(std::u16string(c.text)), c.int32Result) << label;
            EXPECT_EQ(WStringToInt64(c.text), c.int64Result) << label;
            EXPECT_EQ(WStringToInt64(std::u16string(c.text)), c.int64Result) << label;
        }
    }
    // The cast picks the pointer overload, since a bare nullptr could also match the string one.
    EXPECT_EQ(StringToInt(static_cast<const char16_t*>(nullptr)), 0);
    EXPECT_EQ(WcsToInt32(nullptr, nullptr, 10), 0);
}

TEST(TextFormatTest, NarrowInt64ParsingFollowsStrtoll) {
    const char* texts[] = {"0", "  -42x", "+9223372036854775807", "9223372036854775808", "-9223372036854775809",
                           "", "x1", "0x10", "007", "\t12 34"};
    // The library computes the expected values, covering clamping at both ends and base 10, where
    // "0x10" stops after the 0. Null is checked apart because strtoll may not be given it.
    for (const char* t : texts) EXPECT_EQ(StringToInt64(t), std::strtoll(t, nullptr, 10)) << t;
    EXPECT_EQ(StringToInt64(nullptr), 0);
}

TEST(TextFormatTest, DoubleParsingFollowsStrtod) {
    struct Case {
        const char16_t* text;
        double value;
        size_t end;
    };
    // An exponent counts only if digits follow, so "1e+" is 1 and ends after the first unit.
    // "0x1p4" is hexadecimal, 1 times 2^4. Values out of range become infinity with the whole text
    // consumed. The decimal separator is a point, so "1,5" stops at the comma.
    const Case cases[] = {
        {u"1.5e3x", 1500.0, 5},
        {u"  -0.25", -0.25, 7},
        {u"+.5", 0.5, 3},
        {u"3.", 3.0, 2},
        {u"1e", 1.0, 1},
        {u"1e+", 1.0, 1},
        {u"0x1p4", 16.0, 5},
        {u"abc", 0.0, 0},
        {u"", 0.0, 0},
        {u".", 0.0, 0},
        {u"-", 0.0, 0},
        {u"7\u00e9", 7.0, 1},
        {u"1,5", 1.0, 1},
        {u"1e999", HUGE_VAL, 5},
        {u"-1e999", -HUGE_VAL, 6},
        {u"infinity", INFINITY, 8},
        {u"-INF", -INFINITY, 4},
    };
    for (const Case& c : cases) {
        const char16_t* end = nullptr;
        EXPECT_EQ(WcsToDouble(c.text, &end), c.value) << Narrow(c.text);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << Narrow(c.text);
        EXPECT_EQ(WStringToDouble(c.text), c.value) << Narrow(c.text);
    }
    // NaN is unequal to itself, so it can't be a row in the table above.
    EXPECT_TRUE(std::isnan(WStringToDouble(u"nan")));
    EXPECT_EQ(WStringToDouble(std::u16string(u"  2.5")), 2.5);
    // 10^400 times 10^-400 is 1, though 10^400 alone is beyond the range of a double. A reader
    // that cut this 406-unit text short, losing the exponent, would give infinity.
    const std::u16string longNumber = u"1" + std::u16string(400, u'0') + u"e-400";
    EXPECT_DOUBLE_EQ(WStringToDouble(longNumber), 1.0);
}

TEST(TextFormatTest, BooleanTextIsTrueExactlyForTOrYFirst) {
    struct Case {
        const char16_t* text;
        bool value;
    };
    // Only the first unit is looked at and blanks are not skipped, so " True" is false. "1" is
    // false too, so numeric flags need another parser.
    const Case cases[] = {{u"True", true}, {u"true", true}, {u"Yes", true}, {u"y", true}, {u"T", true},
                          {u"False", false}, {u"1", false}, {u"", false}, {u" True", false}, {u"no", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(WStringToBool(c.text), c.value) << Narrow(c.text);
        EXPECT_EQ(WStringToBool(std::u16string(c.text)), c.value) << Narrow(c.text);
    }
    EXPECT_FALSE(WStringToBool(static_cast<const char16_t*>(nullptr)));
}

TEST(TextFormatTest, WideLengthCountsUnitsToTheNul) {
    EXPECT_EQ(WStrLen(u""), 0u);
    // The emoji lies outside the 16-bit range and takes a surrogate pair, so the length is 2 + 2
    // units, not 3 characters.
    EXPECT_EQ(WStrLen(u"ab\U0001F600"), 4u);
    EXPECT_EQ(WStrLen(nullptr), 0u);
}
