/*
 * Checks conversion between UTF-16 and UTF-8 in both directions, through caller-supplied buffers
 * and through strings. The encoder turns each unpaired surrogate into U+FFFD and carries on, while
 * the decoder stops at the first malformed sequence and reports where. Fixed tables pin these
 * rules and the size limits, and random valid text is compared with iconv as an independent
 * reference. Random generators have fixed seeds, so a failing round can be repeated.
 */
#include "foundation/Utf8.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    // The unsigned type matters: a negative char would index before the digit table. For 0xC3 the
    // two lookups are 12 and 3, giving "C3".
    for (unsigned char b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Random UTF-16 text of valid characters, with supplementary characters as surrogate pairs.
std::u16string RandomValidText(std::mt19937& rng, size_t characters) {
    std::u16string text;
    // Five equally likely kinds: one-byte, two-byte, three-byte below and above the surrogate
    // range, and pairs. Choosing uniformly over all code points would make short encodings rare.
    std::uniform_int_distribution<int> kind(0, 4);
    for (size_t i = 0; i < characters; ++i) {
        switch (kind(rng)) {
            case 0: text.push_back(static_cast<char16_t>(std::uniform_int_distribution<int>(1, 0x7F)(rng))); break;
            case 1: text.push_back(static_cast<char16_t>(std::uniform_int_distribution<int>(0x80, 0x7FF)(rng))); break;
            // Stops at 0xD7FF, and the next case resumes at 0xE000, so no lone surrogate enters
            // text meant to be valid.
            case 2: text.push_back(static_cast<char16_t>(std::uniform_int_distribution<int>(0x800, 0xD7FF)(rng))); break;
            case 3: text.push_back(static_cast<char16_t>(std::uniform_int_distribution<int>(0xE000, 0xFFFF)(rng))); break;
            default: {
                // For U+1F600 the remainder is 0xF600: its upper ten bits 0x3D give 0xD83D and its
                // lower ten bits 0x200 give 0xDE00.
                const uint32_t cp = std::uniform_int_distribution<uint32_t>(0x10000, 0x10FFFF)(rng) - 0x10000;
                text.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
                text.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
            }
        }
    }
    return text;
}

// The C library's converter, as an outside reference for valid text.
std::string IconvUtf16ToUtf8(const std::u16string& text) {
    // Naming the byte order keeps iconv from treating a leading U+FEFF as a mark. The units are
    // passed as they lie in memory, so this fits a little-endian machine.
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string in(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    // A UTF-16 unit needs at most three bytes of UTF-8, so four per unit leaves room to spare.
    std::string out(text.size() * 4 + 4, '\0');
    char* inPtr = in.data();
    size_t inLeft = in.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    EXPECT_NE(iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft), static_cast<size_t>(-1));
    iconv_close(cd);
    // iconv has lowered outLeft by the bytes it wrote, so the difference is the length of the
    // result.
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace

TEST(Utf8Test, EncodesEachCharacterAsStandardUtf8) {
    struct Case {
        std::u16string text;
        const char* hex;
    };
    const Case cases[] = {
        {u"A", "41"},
        {u"\u00e9", "C3 A9"},
        {u"\u20ac", "E2 82 AC"},
        {u"\u07ff\u0800", "DF BF E0 A0 80"},
        {u"\uffff", "EF BF BF"},
        {u"\U0001F600", "F0 9F 98 80"},                               // a surrogate pair is one 4-byte sequence
        {u"\U0010FFFF", "F4 8F BF BF"},
        {std::u16string(1, char16_t(0xD800)), "EF BF BD"},            // lone high surrogate
        {std::u16string(1, char16_t(0xDC00)), "EF BF BD"},            // lone low surrogate
        {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "EF BF BD EF BF BD"},  // reversed pair
        {std::u16string{char16_t(0xD800), u'a'}, "EF BF BD 61"},
        {std::u16string{u'a', char16_t(0), u'b'}, "61 00 62"},
    };
    for (const Case& c : cases) {
        const std::string utf8 = WideToUTF8(c.text);
        EXPECT_EQ(Hex(utf8), c.hex);
        // The length function must count replacements as the encoder writes them, three bytes
        // each, and leave out any terminator.
        EXPECT_EQ(UTF8LengthOfWide(c.text.data(), c.text.size()), utf8.size()) << c.hex;
    }
}

TEST(Utf8Test, DecodesUntilTheFirstMalformedSequence) {
    struct Case {
        std::string bytes;
        std::u16string expected;
        size_t errorPosition;
    };
    // The largest size_t stands for "no malformed sequence", a position no input can reach.
    const size_t none = static_cast<size_t>(-1);
    // The position is that of the byte that broke the sequence, not of its lead byte: in "x", E9,
    // "y" it is 2, where a continuation byte was due. Surrogates encoded separately are joined: ED
    // A0 BD gives 0xD83D and ED B8 80 gives 0xDE00.
    const Case cases[] = {
        {"abc", u"abc", none},
        {"\xc3\xa9\xe2\x82\xac", u"\u00e9\u20ac", none},
        {"\xf0\x9f\x98\x80!", u"\U0001F600!", none},          // 4 bytes give a surrogate pair
        {"x\xe9y", u"x", 2},                                     // lone E9 followed by a letter
        {"x\xe2\x82y", u"x", 3},
        {"ab\x80", u"ab", 2},                                    // continuation byte where a character starts
        {"ab\xc3", u"ab", none},                                 // cut off by the end: no error
        {"ab\xf0\x9f\x98", u"ab", none},
        {"\xed\xa0\xbd\xed\xb8\x80", u"\U0001F600", none},       // CESU-8 pairs from older encoders
        {"\xc0\x80z", std::u16string{char16_t(0), u'z'}, none},  // overlong forms give their value
        {"\xf4\x90\x80\x80", u"\ufffd", none},                   // beyond U+10FFFF
        {"\xf8\x88\x80\x80\x80", u"\u8000", 4},  // a 5-byte form: four bytes read as one, then a stray one
    };
    for (const Case& c : cases) {
        char16_t out[16];
        // An arbitrary start value shows that the position is written on success too.
        size_t error = 12345;
        // The limit of 15 leaves the sixteenth unit for the terminator, which is not counted in
        // the limit.
        const size_t n = UTF8ToWideBuffer(c.bytes.data(), c.bytes.size(), out, 15, &error);
        EXPECT_EQ(std::u16string(out, n), c.expected) << Hex(c.bytes);
        EXPECT_EQ(out[n], u'\0') << Hex(c.bytes);
        EXPECT_EQ(error, c.errorPosition) << Hex(c.bytes);
        EXPECT_EQ(UTF8ToWide(c.bytes), c.expected) << Hex(c.bytes);
    }
}

TEST(Utf8Test, EncoderStopsBeforeACharacterThatWouldNotFitWithItsNul) {
    const std::u16string text = u"a\u00e9\u20ac\U0001F600";  // 1 + 2 + 3 + 4 bytes
    struct Case {
        size_t size;
        size_t written;
    };
    // Here the size includes the NUL. With 3 bytes, "a" takes one and the next character needs two
    // plus the NUL, so 1 is written; size 4 is the first to allow 3. The last character likewise
    // needs 11, not 10.
    const Case cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 3}, {6, 3}, {7, 6}, {10, 6}, {11, 10}, {20, 10}};
    for (const Case& c : cases) {
        char out[24];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(WideToUTF8Buffer(text.data(), text.size(), out, c.size), c.written) << c.size;
        // With size 0 there is no room even for the NUL, so the buffer must stay untouched.
        if (c.size > 0) {
            EXPECT_EQ(out[c.written], '\0') << c.size;
        }
        for (size_t i = c.size; i < sizeof out; ++i) ASSERT_EQ(out[i], '#') << "wrote past " << c.size;
    }
    EXPECT_EQ(WideToUTF8Buffer(nullptr, 5, nullptr, 0), 0u);
}

TEST(Utf8Test, DecoderStopsAtTheUnitLimitWithoutSplittingAPair) {
    // The literal is split because "\x80c" would be read as one longer hex escape.
    const std::string bytes = "ab\xf0\x9f\x98\x80" "c";
    struct Case {
        size_t maxUnits;
        std::u16string expected;
    };
    // A limit of 3 leaves one unit after "ab", but the pair needs two, so decoding stops at 2
    // rather than write half of it.
    const Case cases[] = {{0, u""}, {1, u"a"}, {2, u"ab"}, {3, u"ab"}, {4, u"ab\U0001F600"}, {5, u"ab\U0001F600c"}};
    for (const Case& c : cases) {
        char16_t out[10];
        for (char16_t& u : out) u = u'#';
        const size_t n = UTF8ToWideBuffer(bytes.data(), bytes.size(), out, c.maxUnits, nullptr);
        EXPECT_EQ(std::u16string(out, n), c.expected) << c.maxUnits;
        EXPECT_EQ(out[n], u'\0');
        // Starts one past the limit, since the terminator may occupy out[maxUnits].
        for (size_t i = c.maxUnits + 1; i < 10; ++i) ASSERT_EQ(out[i], u'#') << "wrote past " << c.maxUnits;
    }
}

TEST(Utf8Test, ValidTextMatchesIconvAndRoundTrips) {
    std::mt19937 rng(20240501);
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 1 to 1394 characters; the number of units can be higher because of
        // pairs.
        const std::u16string text = RandomValidText(rng, static_cast<size_t>(round) * 7 + 1);
        const std::string utf8 = WideToUTF8(text);
        ASSERT_EQ(utf8, IconvUtf16ToUtf8(text)) << "round " << round;
        ASSERT_EQ(UTF8LengthOfWide(text.data(), text.size()), utf8.size());
        ASSERT_EQ(UTF8ToWide(utf8), text) << "round " << round;
    }
}

TEST(Utf8Test, LengthAgreesWithTheEncoderForArbitraryUnits) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> unit(0, 0xFFFF);
    std::uniform_int_distribution<int> surrogate(0xD800, 0xDFFF);
    for (int round = 0; round < 300; ++round) {
        std::u16string text;
        // Every third unit is drawn from the surrogate range, which gives plenty of unpaired ones.
        // Lengths go from 0 to 39.
        for (int i = 0; i < round % 40; ++i)
            text.push_back(static_cast<char16_t>(i % 3 == 0 ? surrogate(rng) : unit(rng)));
        std::vector<char> out(text.size() * 4 + 1);
        const size_t written = WideToUTF8Buffer(text.data(), text.size(), out.data(), out.size());
        ASSERT_EQ(UTF8LengthOfWide(text.data(), text.size()), written);
        // What the encoder writes is always valid UTF-8 that decodes without error.
        size_t error = 0;
        // Decoding gives at most one unit per byte, so the limit of written units cannot cut the
        // text short; the extra element is for the terminator.
        std::vector<char16_t> back(written + 1);
        UTF8ToWideBuffer(out.data(), written, back.data(), written, &error);
        ASSERT_EQ(error, static_cast<size_t>(-1));
    }
}

TEST(Utf8Test, ArbitraryBytesNeverOverrunTheOutput) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 500; ++round) {
        std::string bytes;
        for (int i = 0; i < round % 50; ++i) bytes.push_back(static_cast<char>(byte(rng)));
        const size_t maxUnits = static_cast<size_t>(round % 13);
        std::vector<char16_t> out(maxUnits + 1);  // ASan catches any write past it
        size_t error = 0;
        const size_t n = UTF8ToWideBuffer(bytes.data(), bytes.size(), out.data(), maxUnits, &error);
        ASSERT_LE(n, maxUnits);
        // A sequence cut off by the end of input counts as no error, so a reported position must
        // lie inside the bytes.
        ASSERT_TRUE(error == static_cast<size_t>(-1) || error < bytes.size());
        const std::u16string whole = UTF8ToWide(bytes);
        // Up to three bytes give one unit and four give at most two, so the result cannot have
        // more units than the input has bytes.
        ASSERT_LE(whole.size(), bytes.size());
    }
}

TEST(Utf8Test, LongTextsUseTheHeapPathWithTheSameResult) {
    std::mt19937 rng(3);
    // Much longer than the texts in the other tests, so whatever the string versions do for large
    // input is covered in both directions.
    const std::u16string text = RandomValidText(rng, 5000);
    const std::string utf8 = WideToUTF8(text.data(), text.size());
    EXPECT_EQ(utf8, IconvUtf16ToUtf8(text));
    EXPECT_EQ(UTF8ToWide(utf8.data(), utf8.size()), text);
    // A null pointer gives an empty result even when the length is not zero.
    EXPECT_EQ(WideToUTF8(nullptr, 3), "");
    EXPECT_EQ(UTF8ToWide(nullptr, 3), u"");
}
