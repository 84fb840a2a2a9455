/*
 * Exercises the Base64, hexadecimal, URL-escape, byte-list and dotted-quad conversions, running
 * the 16-bit variants on the same cases as the 8-bit ones where both exist. Expected results come
 * from three sources: fixed tables, the base64 command, and a slow model decoder that the Base64
 * decoder must match on exhaustive and random input. Output buffers are often filled with a marker
 * byte first, so that the checks can see whether a terminator was written and whether bytes beyond
 * the result were touched. The command comparison goes through temporary files and therefore needs
 * a shell, timeout and coreutils.
 */
#include "foundation/Encodings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Runs a shell command and returns its standard output; `ok` tells whether it exited with 0.
std::string RunCommand(const std::string& command, bool* ok) {
    std::string output;
    // timeout ends a tool that hangs. It then exits with a non-zero status, which reaches the
    // caller as ok == false.
    FILE* pipe = popen(("timeout 30 " + command).c_str(), "r");
    if (!pipe) {
        *ok = false;
        return output;
    }
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    *ok = pclose(pipe) == 0;
    return output;
}

std::string TempPath(const char* name) {
    // The process id keeps test processes running at the same time from overwriting each other's
    // files.
    return ::testing::TempDir() + "/qvx_encodings_" + std::to_string(getpid()) + "_" + name;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    // The stream is flushed and closed when it goes out of scope, before the caller starts a
    // command that reads the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

TEST(EncodingsTest, Base64EncodesKnownAnswers) {
    struct Case {
        const char* bytes;
        const char* text;
    };
    // One, two and three input bytes give two, one and no padding characters. The bytes FF FE FD
    // have their top bits set and split into the values 63, 63, 59, 61, which gives "//79"; sign
    // extension of a byte would spoil this.
    const Case cases[] = {{"", ""},           {"a", "YQ=="},         {"ab", "YWI="},       {"abc", "YWJj"},
                          {"abcd", "YWJjZA=="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
    for (const Case& c : cases) {
        const size_t n = std::strlen(c.bytes);
        char out[32];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(Base64Encode(Bytes(c.bytes), n, out, sizeof out), std::strlen(c.text));
        EXPECT_STREQ(out, c.text);
        char16_t wide[32];
        // The size counts characters, not bytes, and the returned length excludes the terminator
        // checked below.
        const size_t w = Base64EncodeW(Bytes(c.bytes), n, wide, 32);
        EXPECT_EQ(std::u16string(wide, w), std::u16string(c.text, c.text + std::strlen(c.text)));
        EXPECT_EQ(wide[w], u'\0');
        EXPECT_EQ(Base64EncodeToString(Bytes(c.bytes), n), c.text);
        EXPECT_EQ(Base64EncodedLength(n), std::strlen(c.text));
    }
}

TEST(EncodingsTest, Base64EncodeStopsAtTheBufferSize) {
    // The size caps the characters written, and a terminator is added if room is left after them.
    // With size 8 the text is complete but unterminated; a caller who wants a C string must offer
    // Base64EncodedLength plus one, here 9.
    struct Case {
        size_t size;
        size_t written;
        const char* contents;
        bool terminated;
    };
    // "abcd" encodes as "YWJjZA==" (8 characters).
    const Case cases[] = {{0, 0, "", false}, {3, 3, "YWJ", false}, {5, 5, "YWJjZ", false},
                          {8, 8, "YWJjZA==", false}, {9, 8, "YWJjZA==", true}};
    for (const Case& c : cases) {
        char out[12];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(Base64Encode(Bytes("abcd"), 4, out, c.size), c.written) << c.size;
        EXPECT_EQ(std::string(out, c.written), c.contents) << c.size;
        EXPECT_EQ(out[c.written], c.terminated ? '\0' : '#') << c.size;
        for (size_t i = c.written + 1; i < sizeof out; ++i) EXPECT_EQ(out[i], '#') << c.size;
    }
}

TEST(EncodingsTest, Base64DecodeKnownAnswersExactly) {
    struct Case {
        const char* text;
        size_t size;
        const char* bytes;
        size_t written;
        bool terminated;
    };
    // Characters are taken in fixed groups of four and line breaks are not skipped. "YW\nJZA=="
    // splits into "YW\nJ", which gives "a" because its third character is absent, and "ZA==",
    // which gives "d". In "YWJj\r\nZA==" the second group starts with an absent character, so
    // decoding ends after "abc".
    const Case cases[] = {
        {"YWJj", 10, "abc", 3, true},       {"YWJj", 3, "abc", 3, false},  {"YWJj", 2, "ab", 2, false},
        {"YWI=", 10, "ab", 2, true},        {"YQ==", 10, "a", 1, true},    {"YWJjZA==", 10, "abcd", 4, true},
        {"YWJj\r\nZA==", 10, "abc", 3, true}, {"YW\nJZA==", 10, "ad", 2, true}, {"Y\nJjYWJj", 10, "abc", 3, true},
        {"YWJjZA", 10, "abc", 3, true},     {"", 10, "", 0, true},         {"YWJj", 0, "", 0, false},
        {"\nYWJj", 10, "", 0, true},        {"=WJj", 10, "", 0, true},     {"YQ=xYWJj", 10, "aabc", 4, true},
        {"YW\xc3\xa9", 10, "a", 1, true},
    };
    for (const Case& c : cases) {
        uint8_t out[12];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(Base64Decode(c.text, std::strlen(c.text), out, c.size), c.written) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.written), c.bytes) << c.text;
        EXPECT_EQ(out[c.written], c.terminated ? 0 : '#') << c.text;
        // Where char is signed, 0xC3 widens to 0xFFC3. That is outside the alphabet as well, so
        // both widths give the same answer.
        const std::u16string wide(c.text, c.text + std::strlen(c.text));
        uint8_t outW[12];
        EXPECT_EQ(Base64DecodeW(wide.data(), wide.size(), outW, c.size), c.written) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(outW), c.written), c.bytes) << c.text;
    }
    const std::vector<uint8_t> bytes = Base64DecodeToBytes("Zm9vYmFy", 8);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "foobar");
}

TEST(EncodingsTest, Base64AgreesWithTheBase64CommandBothWays) {
    std::mt19937 rng(4648);
    std::uniform_int_distribution<int> byte(0, 255);
    const std::string dataPath = TempPath("data.bin");
    const std::string textPath = TempPath("text.txt");
    // The short lengths cover each remainder of division by three. 57 bytes make 76 characters,
    // and 12288 bytes make exactly 16384, with lengths that leave a remainder on either side.
    for (size_t length : {0, 1, 2, 3, 4, 5, 57, 100, 1000, 4097, 12288, 16385}) {
        std::string data;
        for (size_t i = 0; i < length; ++i) data.push_back(static_cast<char>(byte(rng)));
        ASSERT_TRUE(WriteFile(dataPath, data));
        bool ok = false;
        // -w0 turns line wrapping off; the command would otherwise insert newlines that
        // Base64EncodeToString does not produce.
        const std::string theirs = RunCommand("base64 -w0 " + dataPath, &ok);
        ASSERT_TRUE(ok) << "the base64 command is needed (coreutils)";
        const std::string ours = Base64EncodeToString(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        EXPECT_EQ(ours, theirs) << length;

        // Ours decodes theirs, and theirs decodes ours.
        const std::vector<uint8_t> decoded = Base64DecodeToBytes(theirs.data(), theirs.size());
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), data) << length;
        ASSERT_TRUE(WriteFile(textPath, ours));
        EXPECT_EQ(RunCommand("base64 -d " + textPath, &ok), data) << length;
        EXPECT_TRUE(ok);
    }
    std::remove(dataPath.c_str());
    std::remove(textPath.c_str());
}

TEST(EncodingsTest, HexConversionsBothWays) {
    const uint8_t bytes[] = {0x01, 0xAB, 0xFF, 0x00};
    // Four bytes become eight digits plus the terminator.
    char out[9] = {};
    BytesToHex(bytes, 4, 1, out);
    EXPECT_STREQ(out, "01ABFF00");
    BytesToHex(bytes, 4, 0, out);
    EXPECT_STREQ(out, "01abff00");
    // The order of the bytes is reversed, but the two digits of a byte keep theirs: AB stays "AB"
    // and does not become "BA".
    BytesToHexReversed(bytes, 4, 1, out);
    EXPECT_STREQ(out, "00FFAB01");
    EXPECT_EQ(BytesToHexString(bytes, 4, 2), "01abff00");  // only 1 means upper case
    EXPECT_EQ(BytesToHexStringReversed(bytes, 2, 1), "AB01");
    EXPECT_EQ(BytesToHexString(bytes, 0, 1), "");

    struct PairCase {
        const char* text;
        int value;
    };
    // The terminating NUL counts as a non-digit. For the empty string the first character must
    // already settle the result, because there is no second one to read.
    const PairCase pairs[] = {{"00", 0}, {"fF", 255}, {"A9", 0xA9}, {"g0", -1}, {"0g", -1}, {"", -1}, {"1", -1}};
    for (const PairCase& c : pairs) EXPECT_EQ(HexPairToByte(c.text), c.value) << c.text;

    uint8_t parsed[4];
    std::memset(parsed, 0x11, sizeof parsed);
    // Seven characters make three pairs. The bad pair ZZ is stored as FF and still counted, so the
    // return value does not report invalid digits.
    EXPECT_EQ(HexToBytes("01abZZ7", 7, parsed), 3u);
    EXPECT_EQ(parsed[0], 0x01);
    EXPECT_EQ(parsed[1], 0xAB);
    EXPECT_EQ(parsed[2], 0xFF);  // not hexadecimal
    EXPECT_EQ(parsed[3], 0x11);  // the odd digit is not used
    EXPECT_EQ(HexToBytesReversed("0102", 4, parsed), 2u);
    EXPECT_EQ(parsed[0], 0x02);
    EXPECT_EQ(parsed[1], 0x01);
    EXPECT_EQ(HexToBytes("1", 1, parsed), 0u);

    struct HexCase {
        const char16_t* text;
        size_t n;
        uint32_t value;
    };
    // Parsing ends at n characters or at the NUL, whichever comes first: four characters of
    // "12345678" give 0x1234, and "12" with a limit of 10 gives 0x12. No digits give 0, while a
    // bad character gives 0xFFFFFFFF. U+FF11 is a full-width digit one and is refused.
    const HexCase hex[] = {{u"1A", 2, 0x1A}, {u"ffFF", 4, 0xFFFF}, {u"12345678", 4, 0x1234}, {u"12", 10, 0x12},
                           {u"1g", 2, 0xFFFFFFFFu}, {u"", 3, 0}, {u"\uff11", 1, 0xFFFFFFFFu}};
    for (const HexCase& c : hex) EXPECT_EQ(ParseHexW(c.text, c.n), c.value);
}

TEST(EncodingsTest, UrlEscapes) {
    std::string encoded = "A \xe9";
    UrlEncodeInPlace(encoded);
    EXPECT_EQ(encoded, "A%20%E9");
    // The percent sign is itself escaped, so encoding twice changes the text again: "%20" would
    // become "%2520".
    std::string keep = "Az09-./_~+%";
    UrlEncodeInPlace(keep);
    EXPECT_EQ(keep, "Az09-./_%7E%2B%25");

    struct Case {
        const char* text;
        std::string decoded;
    };
    // An escape without two hexadecimal digits stays as written. The decoded text may hold a NUL,
    // so that expectation is built with an explicit length.
    const Case cases[] = {{"a+b%41%4", "a bA%4"}, {"%zz%", "%zz%"}, {"%2B%2b", "++"}, {"", ""}, {"%", "%"},
                          {"%4", "%4"}, {"%00x", std::string("\0x", 2)}};
    for (const Case& c : cases) {
        std::string text = c.text;
        // A plus sign that comes out of %2B stays a plus and is not turned into a space by the
        // same pass.
        UrlDecodeInPlace(text);
        EXPECT_EQ(text, c.decoded) << c.text;
    }
}

TEST(EncodingsTest, ByteListsStopAtTheirRules) {
    struct Case {
        const char* text;
        int maxChars;
        int maxCount;
        int count;
        std::vector<int> stored;  // the first bytes of out afterwards (-1: untouched)
    };
    // The twenty-digit number must be refused without its running value wrapping back into 0..255.
    // With a limit of zero numbers, nothing is stored at all.
    const Case cases[] = {
        {"1,2,3", 100, 8, 3, {1, 2, 3, -1}},
        {"1,2,3", 3, 8, 2, {1, 2, -1}},          // the character limit stores the number in progress
        {"10,256,3", 100, 8, 1, {10, -1}},        // 256 ends the parse and is dropped
        {"1,,2", 100, 8, 1, {1, -1}},             // a separator without digits
        {",1", 100, 8, 0, {-1}},
        {"1,2x", 100, 8, 1, {1, -1}},             // another character drops the number in progress
        {"1,2,", 100, 8, 2, {1, 2, -1}},
        {"1,2,3", 100, 2, 1, {1, 2, -1}},         // separator after the last allowed number: stored, not counted
        {"1,2", 100, 2, 2, {1, 2, -1}},
        {"007,255", 100, 8, 2, {7, 255, -1}},
        {"", 100, 8, 0, {-1}},
        {"5", 100, 0, 0, {-1}},
        {"99999999999999999999", 100, 8, 0, {-1}},
    };
    for (const Case& c : cases) {
        uint8_t out[8];
        // 0xEE is 238, a value that no case stores, so an untouched byte cannot be mistaken for a
        // parsed one. This matters for "1,2,3" with a limit of two, where two bytes are stored but
        // the count is 1.
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(ParseByteList(c.text, c.maxChars, ',', out, c.maxCount), c.count) << c.text;
        for (size_t i = 0; i < c.stored.size(); ++i)
            EXPECT_EQ(c.stored[i] < 0 ? 0xEE : c.stored[i], out[i]) << c.text << " byte " << i;
        std::u16string wide(c.text, c.text + std::strlen(c.text));
        uint8_t outW[8];
        EXPECT_EQ(ParseByteListW(wide.c_str(), c.maxChars, u',', outW, c.maxCount), c.count) << c.text;
    }
    // Only ASCII digits count in 16-bit text: U+0131 is not a '1', though its low byte is.
    uint8_t out[4];
    EXPECT_EQ(ParseByteListW(u"1,\u0131", 10, u',', out, 4), 1);
}

TEST(EncodingsTest, DottedQuadsNeedExactlyFourNumbers) {
    struct Case {
        const char* text;
        char separator;
        uint32_t value;
    };
    const Case cases[] = {
        {"6.6.0.0", '.', 0x06060000u},  {"192.168.1.200", '.', 0xC0A801C8u}, {"1_2_3_4", '_', 0x01020304u},
        {"6.6.0", '.', 0xFFFFFFFFu},    {"6.6.0.256", '.', 0xFFFFFFFFu},    {"1.2.3.4.5", '.', 0xFFFFFFFFu},
        {"1.2.3.4.", '.', 0xFFFFFFFFu}, {"1.2.3.4x", '.', 0xFFFFFFFFu},     {"", '.', 0xFFFFFFFFu},
        {"1.2.3.4", '_', 0xFFFFFFFFu},  {"255.255.255.255", '.', 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseDottedQuad(c.text, static_cast<int>(std::strlen(c.text)), c.separator), c.value) << c.text;
        std::u16string wide(c.text, c.text + std::strlen(c.text));
        EXPECT_EQ(ParseDottedQuadW(wide.c_str(), static_cast<int>(wide.size()), c.separator), c.value) << c.text;
    }
    // The length bounds the text: "1.2.3.45" read over 7 characters is 1.2.3.4.
    EXPECT_EQ(ParseDottedQuad("1.2.3.45", 7, '.'), 0x01020304u);
}

namespace {

// The decoding rules of Encodings.h written out plainly, one character at a time: the model the
// decoder is checked against. Returns the bytes written into `out` (room for `size` bytes).
template <class Ch>
size_t ModelBase64Decode(const Ch* text, size_t n, uint8_t* out, size_t size) {
    // With no room there is no terminator either, so `out` is not touched.
    if (size == 0) return 0;
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto value = [](Ch c) -> int {
        // Going through the unsigned type keeps a char of 0x80 from becoming 0xFFFFFF80. The full
        // code is compared, so the 16-bit character 0x0141 does not pass for 'A' (0x41).
        const uint32_t code = static_cast<uint32_t>(static_cast<std::make_unsigned_t<Ch>>(c));
        for (size_t k = 0; k < alphabet.size(); ++k)
            if (static_cast<uint32_t>(static_cast<unsigned char>(alphabet[k])) == code) return static_cast<int>(k);
        return -1;
    };
    size_t written = 0;
    // Whole groups only: one to three characters left at the end are ignored.
    for (size_t i = 0; i + 4 <= n && written < size; i += 4) {
        const int v[4] = {value(text[i]), value(text[i + 1]), value(text[i + 2]), value(text[i + 3])};
        // The order of these two tests matters: an absent first character ends decoding even when
        // the second is absent too, while an absent second character merely skips the group.
        if (v[0] < 0) break;
        if (v[1] < 0) continue;
        // "YWJj" has the values 24, 22, 9, 35. The bytes are 24 * 4 + 1 = 97, 6 * 16 + 2 = 98 and
        // 1 * 64 + 35 = 99, which is "abc".
        const uint8_t bytes[3] = {static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4)),
                                  static_cast<uint8_t>(((v[1] & 15) << 4) | (v[2] < 0 ? 0 : v[2] >> 2)),
                                  static_cast<uint8_t>(((v[2] & 3) << 6) | (v[3] < 0 ? 0 : v[3]))};
        // An absent third character leaves one byte, whatever the fourth is. The bytes worked out
        // from a -1 lie beyond the count and are not written.
        const int count = v[2] < 0 ? 1 : v[3] < 0 ? 2 : 3;
        for (int k = 0; k < count && written < size; ++k) out[written++] = bytes[k];
    }
    if (written < size) out[written] = 0;
    return written;
}

}  // namespace

TEST(EncodingsTest, Base64DecodeEdgeRules) {
    // The texts are std::string, not C strings, because two of them contain NULs that must reach
    // the decoder as ordinary input.
    struct Case {
        std::string text;
        size_t size;
        std::string bytes;
        bool terminated;
    };
    const Case cases[] = {
        {"YWI=YWJj", 10, "ababc", true},                  // an absent fourth character mid-text
        {"Y=JjYWJj", 10, "abc", true},                    // an absent second character mid-text
        {"YWJj=WJjYWJj", 10, "abc", true},                // an absent first character ends decoding
        {"YWJj YWJj", 10, "abc", true},                   // so does a space that shifts the groups
        {"YWJjZ", 10, "abc", true},                       // a trailing partial group of one
        {"YWJjZA=", 10, "abc", true},                     // and of three
        {"YWJ\x80YWJj", 10, "ababc", true},               // bytes above 0x7F are absent
        {"YW\xff\xffYWJj", 10, "aabc", true},
        {"YWJ-YWJ_", 10, "abab", true},                   // the URL-safe alphabet is not this one
        {std::string("YW\0jYWJj", 8), 10, "aabc", true},  // a NUL is just an absent character
        {std::string("YWJj\0\0\0\0YWJj", 12), 10, "abc", true},
        {"YWJjYWJj", 4, "abca", false},                   // the size ends output inside a group
        {"YWJjYWJj", 5, "abcab", false},
        {"YWJjYWJj", 6, "abcabc", false},
        {"YWJjYWJj", 7, "abcabc", true},
        {"YWJjYQ==YWJj", 5, "abcaa", false},
        {"YWJjYQ==YWJj", 4, "abca", false},
        {"YWJjYWI=", 5, "abcab", false},
    };
    for (const Case& c : cases) {
        uint8_t out[16];
        std::memset(out, '#', sizeof out);
        const size_t written = Base64Decode(c.text.data(), c.text.size(), out, c.size);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), written), c.bytes) << c.text;
        EXPECT_EQ(out[written], c.terminated ? 0 : '#') << c.text;
        // Apart from the terminator, nothing behind the result may change, even when the size
        // would have allowed more output.
        for (size_t i = written + 1; i < sizeof out; ++i) EXPECT_EQ(out[i], '#') << c.text << " byte " << i;
        const std::u16string wide(c.text.begin(), c.text.end());
        uint8_t outW[16];
        std::memset(outW, '#', sizeof outW);
        const size_t writtenW = Base64DecodeW(wide.data(), wide.size(), outW, c.size);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(outW), writtenW), c.bytes) << c.text;
        EXPECT_EQ(outW[writtenW], c.terminated ? 0 : '#') << c.text;
    }
    uint8_t one = '#';
    // A null output yields 0 in spite of its stated size. A null text also yields 0, but the
    // output still receives its terminator, as for an empty text.
    EXPECT_EQ(Base64Decode("YWJj", 4, nullptr, 4), 0u);
    EXPECT_EQ(Base64Decode(nullptr, 8, &one, 1), 0u);
    EXPECT_EQ(one, 0);
    EXPECT_TRUE(Base64DecodeToBytes(nullptr, 8).empty());
}

TEST(EncodingsTest, Base64DecodeTakesOnlyTheAlphabetInEveryPosition) {
    // Every 8-bit and every 16-bit character in each place of a group, between two valid groups.
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
        for (size_t place = 0; place < 4; ++place) {
            // The altered character sits in the middle group. The group before it shows that
            // earlier output survives, and the one after it shows whether decoding went on,
            // skipped a group or ended.
            std::u16string wide = u"YWJjYWJjYWJj";
            wide[4 + place] = static_cast<char16_t>(code);
            uint8_t expected[12], outW[12];
            const size_t n = ModelBase64Decode(wide.data(), wide.size(), expected, sizeof expected);
            ASSERT_EQ(Base64DecodeW(wide.data(), wide.size(), outW, sizeof outW), n) << code << " at " << place;
            // The comparison covers n + 1 bytes to include the terminator. Three groups give at
            // most 9 bytes, so the 12-byte buffers have room for it.
            ASSERT_EQ(std::memcmp(outW, expected, n + 1), 0) << code << " at " << place;
            // Larger codes do not fit in a char. Up to 0xFF a code has the same meaning in both
            // widths, so the result of the 16-bit model serves for the 8-bit decoder too.
            if (code > 0xFF) continue;
            std::string text(wide.begin(), wide.end());
            text[4 + place] = static_cast<char>(code);
            uint8_t out[12];
            ASSERT_EQ(Base64Decode(text.data(), text.size(), out, sizeof out), n) << code << " at " << place;
            ASSERT_EQ(std::memcmp(out, expected, n + 1), 0) << code << " at " << place;
        }
    }
}

TEST(EncodingsTest, Base64DecodeMatchesItsRulesOnRandomTexts) {
    // Mostly alphabet, with padding, line breaks, spaces, NULs and high bytes sprinkled in at varying
    // rates, decoded into buffers of every kind of size.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The braces add no terminator, so sizeof is the number of characters and the '\0' in the list
    // is a deliberate choice. The alphabet is a string literal with a terminator, hence the 64
    // below instead of its sizeof.
    static const char odd[] = {'=', '\n', '\r', ' ', '\0', '\x80', '\xff', '-', '_', '.'};
    std::mt19937 rng(1987);
    for (int round = 0; round < 3000; ++round) {
        // One round in a hundred uses a long text of 16384 to 16391 characters; the varying tail
        // gives partial groups of differing length.
        const size_t length = round % 100 == 0 ? 16384 + rng() % 8 : rng() % 300;
        // A third of the rounds have no odd characters, a third have up to 4 per thousand and the
        // rest up to 199 per thousand. Long undisturbed runs and frequent interruptions both
        // occur.
        const uint32_t oddPerMille = round % 3 == 0 ? 0 : rng() % (round % 3 == 1 ? 5 : 200);
        std::string text(length, 'A');
        for (char& c : text)
            c = rng() % 1000 < oddPerMille ? odd[rng() % sizeof odd] : alphabet[rng() % 64];
        // Room for whole groups plus the terminator: 8 characters give 8 / 4 * 3 + 1 = 7.
        const size_t full = length / 4 * 3 + 1;
        // The other rounds draw a size from 0 to full + 1, so output may be cut inside a group,
        // end without a terminator or have a byte to spare.
        const size_t size = round % 4 == 0 ? full : rng() % (full + 2);
        // Eight marker bytes lie beyond the size handed to the decoder. Comparing the whole
        // vectors therefore also catches a write past that size.
        std::vector<uint8_t> expected(size + 8, '#'), out(size + 8, '#'), outW(size + 8, '#');
        const size_t n = ModelBase64Decode(text.data(), text.size(), expected.data(), size);
        ASSERT_EQ(Base64Decode(text.data(), text.size(), out.data(), size), n) << round;
        ASSERT_EQ(out, expected) << round;
        const std::u16string wide(text.begin(), text.end());
        ASSERT_EQ(Base64DecodeW(wide.data(), wide.size(), outW.data(), size), n) << round;
        ASSERT_EQ(outW, expected) << round;
        // At a smaller size the expected bytes may be cut short, whereas Base64DecodeToBytes
        // returns the whole result, without a terminator.
        if (size == full) {
            const std::vector<uint8_t> bytes = Base64DecodeToBytes(text.data(), text.size());
            ASSERT_EQ(bytes, std::vector<uint8_t>(expected.begin(), expected.begin() + n)) << round;
        }
    }
}
