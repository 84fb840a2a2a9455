// The text RSA of the older secure session: the chunk encoding, the key-length rules, the chunk cutting
// of encryption and decryption, refusals that never end the process, generated keys (checked with
// Python), the shared process key pair and the random byte source.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "security/TextRSA.h"
#include "tests/security/OpenSSLPeer.h"
#include "tests/support/FatalCapture.h"
#include "tests/support/ShellPipe.h"

namespace {

// p = 2003, q = 4999: an 8-digit modulus, chunks of 2 bytes.
const RSAKey kSmallPublic = {BigInt("10012997"), BigInt("65537")};
// The exponent inverts 65537 modulo 2002 * 4998 = 10005996. The Euclid test below gives the
// coefficient -2592151 for that pair, and adding 10005996 makes it 7413845.
const RSAKey kSmallPrivate = {BigInt("10012997"), BigInt("7413845")};

// Encryption ends every chunk with a space, so the number of spaces is the number of chunks.
int CountSpaces(const std::string& text) {
    int spaces = 0;
    for (const char c : text) spaces += c == ' ';
    return spaces;
}

// The expression stands between single quotes in a shell command, so it must not contain any
// itself. A failed run returns "", which equals no number and so fails the comparison.
std::string PythonEval(const std::string& expression) {
    std::string output;
    if (RunOpenSSL("python3 -c 'print(" + expression + ")'", "", &output) != 0) return "";
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

}  // namespace

TEST(TextRSATest, ChunkEncodingKeepsEveryByteValue) {
    EXPECT_EQ(TextToNumber("A").ToString(), "1560");  // 65: units 5, tens 6, hundreds 0, after the 1
    // The leading 1 stands even for empty text. It also protects zeros: a single zero byte becomes
    // 1000, not 0.
    EXPECT_EQ(TextToNumber("").ToString(), "1");
    EXPECT_EQ(NumberToText(BigInt("1560")), "A");
    struct Case {
        std::string text;
    };
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Texts holding a zero byte need the explicit length, since a plain literal would end at that
    // byte.
    const Case cases[] = {{std::string("\x00", 1)},
                          {"\xff"},
                          {std::string("\x00\xff\x00", 3)},
                          {std::string("\x00"
                                       "abc",
                                       4)},
                          {all}};
    for (const Case& c : cases) EXPECT_EQ(NumberToText(TextToNumber(c.text)), c.text);
    // A value above 255 keeps its low 8 bits.
    EXPECT_EQ(NumberToText(BigInt("1999")), std::string(1, static_cast<char>(999 & 0xFF)));
}

// Two bytes encode to 7 digits, the leading 1 and three for each byte, which is below any 8-digit
// modulus. A third byte would make 10 digits and no longer fit.
TEST(TextRSATest, EightDigitKeyEncryptsInTwoByteChunks) {
    std::string ciphertext;
    ASSERT_EQ(RSAEncryptText(ciphertext, "Hello", kSmallPublic), kRSATextOk);
    EXPECT_EQ(CountSpaces(ciphertext), 3);  // "He", "ll", "o"
    // The space after the last chunk is required, because decryption skips a piece that has none.
    EXPECT_EQ(ciphertext.back(), ' ');
    std::string plaintext;
    ASSERT_EQ(RSADecryptText(plaintext, ciphertext, kSmallPrivate), kRSATextOk);
    EXPECT_EQ(plaintext, "Hello");

    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(255 - i);
    // The output strings still hold the earlier results, so the comparison also shows that both
    // calls replace their output instead of appending to it.
    ASSERT_EQ(RSAEncryptText(ciphertext, binary, kSmallPublic), kRSATextOk);
    ASSERT_EQ(RSADecryptText(plaintext, ciphertext, kSmallPrivate), kRSATextOk);
    EXPECT_EQ(plaintext, binary);

    ASSERT_EQ(RSAEncryptText(ciphertext, "", kSmallPublic), kRSATextOk);
    EXPECT_EQ(ciphertext, "");
}

TEST(TextRSATest, RefusalsReturnToTheCaller) {
    FatalCapture capture;
    // Seven digits are one short of the minimum, and the next key is one digit over the maximum,
    // so both limits are tried right at their edge.
    const RSAKey sevenDigits = {BigInt("1022117"), BigInt("65537")};
    const RSAKey huge = {BigInt(std::string(kRSAMaxKeyDigits + 1, '9')), BigInt("3")};
    struct Case {
        const char* name;
        bool encrypt;
        RSAKey key;
        std::string input;
        ERSATextResult result;
    };
    // Each case breaks one rule only: "12 " is a proper chunk, so just the key can be refused
    // there. 10012997 equals the modulus, and the largest chunk allowed is one less.
    const Case cases[] = {
        {"7-digit key, encrypt", true, sevenDigits, "Hi", kRSAKeyTooShort},
        {"7-digit key, decrypt", false, sevenDigits, "12 ", kRSAKeyTooShort},
        {"oversized key", true, huge, "Hi", kRSAKeyTooLong},
        {"chunk not below the modulus", false, kSmallPrivate, "10012997 ", kRSAChunkTooLarge},
        {"chunk not a number", false, kSmallPrivate, "12x ", kRSABadChunk},
        {"negative chunk", false, kSmallPrivate, "-12 ", kRSABadChunk},
        {"empty chunk", false, kSmallPrivate, "  ", kRSABadChunk},
        {"sign alone", false, kSmallPrivate, "+ ", kRSABadChunk},
    };
    for (const Case& c : cases) {
        // Starts with old text, to show that a refusal empties the output and leaves no earlier
        // result for the caller to mistake for a new one.
        std::string output = "previous";
        const ERSATextResult result =
            c.encrypt ? RSAEncryptText(output, c.input, c.key) : RSADecryptText(output, c.input, c.key);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(output, "") << c.name;
    }
    EXPECT_STREQ(RSATextResultText(kRSAKeyTooShort), "Error RSA01: Keys must be at least 8 digits long.");
    EXPECT_STREQ(RSATextResultText(kRSAChunkTooLarge), "Error RSA02: Chunk too large.");
    // Errors must come back as result codes only; a report here would mean that a refusal took the
    // fatal path.
    EXPECT_TRUE(FatalCapture::Reports().empty());
}

TEST(TextRSATest, DecryptionReadsOnlyPiecesEndingInASpace) {
    std::string chunk12, plaintext;
    ASSERT_TRUE(RSADecryptChunk(BigInt("12"), kSmallPrivate, chunk12));
    // "34" has no space behind it and is dropped without an error, so the result equals the
    // decryption of 12 alone.
    ASSERT_EQ(RSADecryptText(plaintext, "12 34", kSmallPrivate), kRSATextOk);
    EXPECT_EQ(plaintext, chunk12);
    ASSERT_EQ(RSADecryptText(plaintext, "12", kSmallPrivate), kRSATextOk);
    EXPECT_EQ(plaintext, "");
    ASSERT_EQ(RSADecryptText(plaintext, "", kSmallPrivate), kRSATextOk);
    EXPECT_EQ(plaintext, "");
}

TEST(TextRSATest, ExtendedEuclidGivesBezoutCoefficients) {
    struct Case {
        const char* a;
        const char* b;
        const char* g;
        const char* x;
        const char* y;
    };
    // The coefficients satisfy a*x + b*y = g: 240 * -9 + 46 * 47 = -2160 + 2162 = 2. A coefficient
    // may be negative, so using x as a private exponent takes adding the modulus first.
    const Case cases[] = {{"240", "46", "2", "-9", "47"},
                          {"5", "0", "5", "1", "0"},
                          {"0", "5", "5", "0", "1"},
                          {"65537", "10005996", "1", "-2592151", "16978"}};
    for (const Case& c : cases) {
        BigInt g, x, y;
        ExtendedEuclid(BigInt(c.a), BigInt(c.b), g, x, y);
        EXPECT_EQ(g.ToString(), c.g) << c.a << " " << c.b;
        EXPECT_EQ(x.ToString(), c.x) << c.a << " " << c.b;
        EXPECT_EQ(y.ToString(), c.y) << c.a << " " << c.b;
    }
}

TEST(TextRSATest, SquareModAndPowModMatchPython) {
    ASSERT_TRUE(IsToolAvailable("python3"));
    const std::string x = "123456789012345678901234567890123456789";
    const std::string m = "98765432109876543210987654321";
    BigInt result;
    // The operand has 39 digits and the modulus 29, so it does not arrive already reduced.
    ASSERT_TRUE(SquareMod(BigInt(x), BigInt(m), result));
    EXPECT_EQ(result.ToString(), PythonEval(x + "*" + x + "%" + m));
    ASSERT_TRUE(PowMod(BigInt(x), BigInt("65537"), BigInt(m), result));
    EXPECT_EQ(result.ToString(), PythonEval("pow(" + x + ",65537," + m + ")"));
    // Operands that cannot be used, a default-made modulus or a negative exponent, are reported by
    // returning false.
    EXPECT_FALSE(SquareMod(BigInt(x), BigInt(), result));
    EXPECT_FALSE(PowMod(BigInt(x), BigInt("3"), BigInt(), result));
    EXPECT_FALSE(PowMod(BigInt(x), BigInt("-3"), BigInt(m), result));
}

TEST(TextRSATest, GeneratedKeysRoundTripAndSatisfyRSA) {
    ASSERT_TRUE(IsToolAvailable("python3"));
    RSAKeyPair pair;
    RSAGenerateKeys(pair, 512, 3);
    EXPECT_EQ(pair.publicKey.exponent.ToString(), "65537");
    EXPECT_EQ(pair.publicKey.modulus, pair.privateKey.modulus);
    // A full 512-bit number has 154 or 155 decimal digits; the bound leaves room for a somewhat
    // shorter product.
    EXPECT_GE(pair.publicKey.modulus.Length(), 150u);
    // The length of 19 carries the text past its inner zero byte and takes in the literal's
    // closing zero too. With the 300 letters the message is far longer than one chunk can hold.
    const std::string message = std::string("secure \x00 session \xff", 19) + std::string(300, 'x');
    std::string ciphertext, plaintext;
    ASSERT_EQ(RSAEncryptText(ciphertext, message, pair.publicKey), kRSATextOk);
    ASSERT_EQ(RSADecryptText(plaintext, ciphertext, pair.privateKey), kRSATextOk);
    EXPECT_EQ(plaintext, message);
    const std::string n = pair.publicKey.modulus.ToString(), d = pair.privateKey.exponent.ToString();
    // Python raises 424242 to the public and then the private exponent, so the pair is proved
    // without relying on the BigInt arithmetic that made it.
    EXPECT_EQ(PythonEval("pow(pow(424242,65537," + n + ")," + d + "," + n + ")"), "424242");
}

TEST(TextRSATest, ProcessKeyPairIsMadeOnceAndShared) {
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<const RSAKeyPair*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &GetProcessKeyPair(); });
    // The results may be read only after the joins, which make the writes of the threads visible
    // here.
    for (std::thread& t : threads) t.join();
    for (const RSAKeyPair* pair : seen) EXPECT_EQ(pair, seen[0]);
    const RSAKeyPair& pair = GetProcessKeyPair();
    EXPECT_EQ(&pair, seen[0]);
    EXPECT_GE(pair.publicKey.modulus.Length(), 300u);  // 1024 bits: 308 or 309 digits
    EXPECT_LE(pair.publicKey.modulus.Length(), 309u);
    std::string ciphertext, plaintext;
    ASSERT_EQ(RSAEncryptText(ciphertext, "1024 4711 131999", pair.publicKey), kRSATextOk);
    ASSERT_EQ(RSADecryptText(plaintext, ciphertext, pair.privateKey), kRSATextOk);
    EXPECT_EQ(plaintext, "1024 4711 131999");
}

TEST(TextRSATest, RandomBytesNeverYield255) {
    // Filled with 255, the one value that must not occur, so a byte left unwritten would be caught
    // as well.
    std::vector<uint8_t> bytes(200000, 255);
    EXPECT_EQ(RandomBytes(bytes.data(), static_cast<int>(bytes.size())), 1);
    std::set<uint8_t> values(bytes.begin(), bytes.end());
    EXPECT_EQ(values.count(255), 0u);
    // The other 255 values must all turn up. Evenly spread, each would occur about 784 times in
    // 200000 bytes, so a missing one points to a fault in the source rather than to chance.
    EXPECT_EQ(values.size(), 255u);
    uint8_t untouched = 0xAA;
    // A count of zero or less succeeds and writes nothing, which the unchanged byte confirms
    // below.
    EXPECT_EQ(RandomBytes(&untouched, 0), 1);
    EXPECT_EQ(RandomBytes(&untouched, -5), 1);
    EXPECT_EQ(untouched, 0xAA);
}
