/*
 * Pins down the edge rules of the string helpers: ASCII-only case folding, comparison results,
 * trimming, and searches over 8-bit and 16-bit text. Each test calls the helpers directly, often
 * from a table of inputs and expected results, and keeps no state between tests. Searches that
 * take a length are bound by it and not by a NUL, while the others stop at the terminator. Null,
 * empty and negative-length input has a defined result wherever it appears here.
 */
#include "foundation/StringUtils.h"

#include <gtest/gtest.h>

#include <string>

TEST(StringUtilsTest, CaseChangesTouchOnlyAsciiLetters) {
    char text[] = "abz-AZ\xc3\xa9{";
    // The result is the length in bytes, not the number of letters changed: the two bytes of the
    // accented letter count separately, giving 9.
    EXPECT_EQ(ToUpperInPlace(text), 9u);
    EXPECT_STREQ(text, "ABZ-AZ\xc3\xa9{");
    EXPECT_EQ(ToUpperInPlace(nullptr), 0u);

    std::u16string wide = u"ABz[@\u00c9";
    // '@' and '[' stand directly before 'A' and after 'Z', so they catch a letter range that is
    // one too wide.
    EXPECT_EQ(ToLowerW(wide), 6u);
    EXPECT_EQ(wide, u"abz[@\u00c9");

    std::string out = "old";
    ToLowerCopy("HeLLo, WORLD", 5, out);
    EXPECT_EQ(out, "hello");
    // A null source still clears the old contents, whatever length is passed.
    ToLowerCopy(nullptr, 3, out);
    EXPECT_EQ(out, "");
}

TEST(StringUtilsTest, CaseInsensitiveComparisonGivesThePositionOfTheFirstDifference) {
    struct Case {
        const char16_t* a;
        const char16_t* b;
        int noCase;
        int paths;
    };
    // The sign tells which text sorts first and the size is the one-based position of the
    // difference: "abc" and "ABD" part at the third unit, giving -3. A text that ends early sorts
    // first. The path form also treats both slashes as equal, so "a\b" against "A/B" is 2 in one
    // column and 0 in the other.
    const Case cases[] = {
        {u"abc", u"ABD", -3, -3},
        {u"ab", u"abc", -3, -3},
        {u"abc", u"ab", 3, 3},
        {u"abc", u"ABC", 0, 0},
        {u"", u"", 0, 0},
        {u"b", u"A", 1, 1},
        {u"a\\b", u"A/B", 2, 0},
        {u"c:/x/Y", u"C:\\X\\y", -3, 0},
        {u"[", u"{", -1, -1},  // '{' folds to nothing: only letters fold
        {nullptr, u"", 0, 0},
        {nullptr, u"a", -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareNoCaseW(c.a, c.b), c.noCase);
        EXPECT_EQ(ComparePathsNoCase(c.a, c.b), c.paths);
    }
}

TEST(StringUtilsTest, DigitAndPowerOfTwoChecks) {
    EXPECT_TRUE(IsAllDigits("0123456789", 10));
    EXPECT_TRUE(IsAllDigits("12a", 2));
    EXPECT_FALSE(IsAllDigits("12a", 3));
    // With no characters to examine the answer is true, so callers that need at least one digit
    // must check the length themselves.
    EXPECT_TRUE(IsAllDigits("abc", 0));
    EXPECT_TRUE(IsAllDigits(nullptr, -4));
    EXPECT_FALSE(IsAllDigits("/:", 1));
    EXPECT_TRUE(IsAllDigitsW(u"42", 2));
    EXPECT_FALSE(IsAllDigitsW(u"4\u0662", 2));
    // Zero needs its own rule, because the usual test, value & (value - 1), gives 0 for it as
    // well. The values above 32 bits show that the whole 64-bit number is examined.
    const struct {
        uint64_t value;
        bool power;
    } cases[] = {{0, false}, {1, true}, {2, true}, {3, false}, {1024, true}, {0x80000000u, true},
                 {0xFFFFFFFFu, false}, {1ull << 63, true}, {(1ull << 63) + 1, false}};
    for (const auto& c : cases) EXPECT_EQ(IsPowerOfTwo(c.value), c.power) << c.value;
}

TEST(StringUtilsTest, TrimRemovesControlCharactersAndBlanksFromBothEnds) {
    struct Case {
        std::string text;
        const char* trimmed;
    };
    // The last case passes its length, as a string built from the bare literal would end at the
    // first NUL. DEL (0x7f) is not trimmed.
    const Case cases[] = {{" \t\r\nab c\x01 ", "ab c"}, {"", ""}, {"   ", ""}, {"x", "x"}, {"\x7f", "\x7f"},
                          {std::string("\0a\0", 3), "a"}};
    for (Case c : cases) {
        TrimWhitespace(c.text);
        EXPECT_EQ(c.text, c.trimmed);
    }
}

TEST(StringUtilsTest, NonAlphanumericCharactersBecomeUnderscores) {
    std::u16string text = u"/09:@AZ[`az{\u007f\u0080\u0081\u00e9 .";
    ReplaceNonAlphanumericW(text);
    // Units from 0x81 up are kept, while 0x80 itself is still replaced.
    EXPECT_EQ(text, u"_09__AZ__az___\u0081\u00e9__");
    std::u16string resized = u"abc";
    ResizeWString(resized, 5);
    EXPECT_EQ(resized, std::u16string(u"abc\0\0", 5));
    ResizeWString(resized, 1);
    EXPECT_EQ(resized, u"a");
}

TEST(StringUtilsTest, ScanCharsSkipsOrFindsSetMembers) {
    const char16_t* text = u"  \tx y";
    // With true the scan returns the first unit outside the set, with false the first one inside
    // it. Reaching the end gives null, not a pointer to the terminator.
    EXPECT_EQ(ScanChars(text, u" \t", true), text + 3);
    EXPECT_EQ(ScanChars(text, u"xy", false), text + 3);
    EXPECT_EQ(ScanChars(u"   ", u" ", true), nullptr);
    EXPECT_EQ(ScanChars(u"abc", u"z", false), nullptr);
    EXPECT_EQ(ScanChars(u"", u" ", true), nullptr);
    EXPECT_EQ(ScanChars(nullptr, u" ", true), nullptr);
    EXPECT_EQ(ScanChars(text, u"", true), text);
}

TEST(StringUtilsTest, FindBytesFollowsItsLengthRules) {
    const uint8_t buffer[] = {'a', 'b', 'a', 'b', 'c', 0, 'x'};
    struct Case {
        const char* pattern;
        int bufferLength;
        int patternLength;
        int result;
    };
    // Lengths decide, not NULs: "c\0x" is matched across the zero byte at index 4. An empty
    // pattern is found at 0 even in an empty buffer, but a negative length gives -1.
    const Case cases[] = {
        {"abc", 7, 3, 2}, {"ab", 7, 2, 0}, {"x", 7, 1, 6}, {"c\0x", 7, 3, 4}, {"", 7, 0, 0}, {"", 0, 0, 0},
        {"zz", 7, 2, -1}, {"x", 6, 1, -1},  // the length bounds the search
        {"ab", -1, 2, -1}, {"ab", 7, -1, -1}, {"abababab", 7, 8, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindBytes(buffer, c.bufferLength, reinterpret_cast<const uint8_t*>(c.pattern), c.patternLength), c.result)
            << c.pattern << " " << c.bufferLength;
}

TEST(StringUtilsTest, FindStringInListMatchesEntriesThatArePrefixesOfTheText) {
    // The list ends at a null entry and the first match wins: "POST /x" begins with both "POST"
    // and "PO" and gives 1. A longer entry must therefore stand before its own prefix.
    const char16_t* const list[] = {u"GET", u"POST", u"PO", nullptr};
    EXPECT_EQ(FindStringInList(u"POST /x", list), 1);
    EXPECT_EQ(FindStringInList(u"POT", list), 2);
    EXPECT_EQ(FindStringInList(u"GE", list), -1);
    EXPECT_EQ(FindStringInList(u"get", list), -1);
    EXPECT_EQ(FindStringInList(u"", list), -1);
    // An empty entry is a prefix of any text, so entries placed after it could not be reached.
    const char16_t* const withEmpty[] = {u"", nullptr};
    EXPECT_EQ(FindStringInList(u"anything", withEmpty), 0);
    const char16_t* const empty[] = {nullptr};
    EXPECT_EQ(FindStringInList(u"x", empty), -1);
    EXPECT_EQ(FindStringInList(u"x", nullptr), -1);
}

TEST(StringUtilsTest, FirstOfAndFirstNotOfSearches) {
    const uint8_t bytes[] = {1, 2, 3, 4};
    const uint8_t set[] = {9, 3};
    EXPECT_EQ(FindFirstOfBytes(bytes, 4, set, 2), bytes + 2);
    EXPECT_EQ(FindFirstOfBytes(bytes, 2, set, 2), nullptr);
    EXPECT_EQ(FindFirstOfBytes(bytes, 4, set, 0), nullptr);
    EXPECT_EQ(FindFirstOfBytes(bytes, -4, set, 2), nullptr);

    const char16_t* text = u"  ab";
    EXPECT_EQ(FindFirstNotOfW(text, 4, u" ", 1), text + 2);
    EXPECT_EQ(FindFirstNotOfW(text, 2, u" ", 1), nullptr);
    EXPECT_EQ(FindFirstNotOfW(text, 4, u"", 0), text);
    EXPECT_EQ(FindFirstNotOfW(text, 0, u"", 0), nullptr);
    EXPECT_EQ(FindFirstNotOfW(text, 4, u" ab", 3), nullptr);
}

TEST(StringUtilsTest, PositionsAreCollectedUpToTheMaximum) {
    const uint8_t bytes[] = {'a', ',', 'b', ',', ',', 'c'};
    // The -9 marks show that slots past the returned count are left untouched.
    int out[4] = {-9, -9, -9, -9};
    EXPECT_EQ(FindBytePositions(bytes, 6, ',', 4, out), 3);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 3);
    EXPECT_EQ(out[2], 4);
    EXPECT_EQ(out[3], -9);
    int two[2];
    // The count is of positions stored, not of matches present: three commas with room for two
    // give 2.
    EXPECT_EQ(FindBytePositions(bytes, 6, ',', 2, two), 2);
    EXPECT_EQ(FindBytePositions(bytes, 6, ',', 0, two), 0);
    EXPECT_EQ(FindBytePositions(bytes, -1, ',', 2, two), 0);
    int wide[3];
    EXPECT_EQ(FindCharPositionsW(u"a.b.c", 5, u'.', 3, wide), 2);
    EXPECT_EQ(wide[0], 1);
    EXPECT_EQ(wide[1], 3);
    EXPECT_EQ(FindCharPositionsW(u"a.b.c", 3, u'.', 3, wide), 1);
}
