#include "foundation/Encodings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Runs a shell command and returns its standard output; `ok` tells whether it exited with 0.
std::string RunCommand(const std::string& command, bool* ok) {
    std::string output;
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
    return ::testing::TempDir() + "/qvx_encodings_" + std::to_string(getpid()) + "_" + name;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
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
    const Case cases[] = {{"", ""},           {"a", "YQ=="},         {"ab", "YWI="},       {"abc", "YWJj"},
                          {"abcd", "YWJjZA=="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
    for (const Case& c : cases) {
        const size_t n = std::strlen(c.bytes);
        char out[32];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(Base64Encode(Bytes(c.bytes), n, out, sizeof out), std::strlen(c.text));
        EXPECT_STREQ(out, c.text);
        char16_t wide[32];
        const size_t w = Base64EncodeW(Bytes(c.bytes), n, wide, 32);
        EXPECT_EQ(std::u16string(wide, w), std::u16string(c.text, c.text + std::strlen(c.text)));
        EXPECT_EQ(wide[w], u'\0');
        EXPECT_EQ(Base64EncodeToString(Bytes(c.bytes), n), c.text);
        EXPECT_EQ(Base64EncodedLength(n), std::strlen(c.text));
    }
}

TEST(EncodingsTest, Base64EncodeStopsAtTheBufferSize) {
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
    for (size_t length : {0, 1, 2, 3, 4, 5, 57, 100, 1000, 4097}) {
        std::string data;
        for (size_t i = 0; i < length; ++i) data.push_back(static_cast<char>(byte(rng)));
        ASSERT_TRUE(WriteFile(dataPath, data));
        bool ok = false;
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
    char out[9] = {};
    BytesToHex(bytes, 4, 1, out);
    EXPECT_STREQ(out, "01ABFF00");
    BytesToHex(bytes, 4, 0, out);
    EXPECT_STREQ(out, "01abff00");
    BytesToHexReversed(bytes, 4, 1, out);
    EXPECT_STREQ(out, "00FFAB01");
    EXPECT_EQ(BytesToHexString(bytes, 4, 2), "01abff00");  // only 1 means upper case
    EXPECT_EQ(BytesToHexStringReversed(bytes, 2, 1), "AB01");
    EXPECT_EQ(BytesToHexString(bytes, 0, 1), "");

    struct PairCase {
        const char* text;
        int value;
    };
    const PairCase pairs[] = {{"00", 0}, {"fF", 255}, {"A9", 0xA9}, {"g0", -1}, {"0g", -1}, {"", -1}, {"1", -1}};
    for (const PairCase& c : pairs) EXPECT_EQ(HexPairToByte(c.text), c.value) << c.text;

    uint8_t parsed[4];
    std::memset(parsed, 0x11, sizeof parsed);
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
    const HexCase hex[] = {{u"1A", 2, 0x1A}, {u"ffFF", 4, 0xFFFF}, {u"12345678", 4, 0x1234}, {u"12", 10, 0x12},
                           {u"1g", 2, 0xFFFFFFFFu}, {u"", 3, 0}, {u"\uff11", 1, 0xFFFFFFFFu}};
    for (const HexCase& c : hex) EXPECT_EQ(ParseHexW(c.text, c.n), c.value);
}

TEST(EncodingsTest, UrlEscapes) {
    std::string encoded = "A \xe9";
    UrlEncodeInPlace(encoded);
    EXPECT_EQ(encoded, "A%20%E9");
    std::string keep = "Az09-./_~+%";
    UrlEncodeInPlace(keep);
    EXPECT_EQ(keep, "Az09-./_%7E%2B%25");

    struct Case {
        const char* text;
        const char* decoded;
    };
    const Case cases[] = {{"a+b%41%4", "a bA%4"}, {"%zz%", "%zz%"}, {"%2B%2b", "++"}, {"", ""}, {"%", "%"},
                          {"%4", "%4"}, {"%00x", std::string("\0x", 2).c_str()}};
    for (const Case& c : cases) {
        std::string text = c.text;
        UrlDecodeInPlace(text);
        if (std::strcmp(c.text, "%00x") == 0)
            EXPECT_EQ(text, std::string("\0x", 2));
        else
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
