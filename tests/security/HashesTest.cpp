// MD5 and SHA-1: the standard vectors under every way of splitting the input, random messages against
// `openssl dgst`, truncated output, reuse after the final step, and the MD5 hex texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "security/MD5.h"
#include "security/MD5Hex.h"
#include "security/SHA1.h"
#include "tests/security/OpenSSLPeer.h"
#include "tests/support/ShellPipe.h"

namespace {

// One hash behind a common face, so a single table drives both.
struct HashFunctions {
    // Also the digest name handed to openssl, so it must be one that openssl knows.
    const char* name;
    uint32_t digestSize;
    // A plain function pointer, filled with an instance of HashInPieces for each hash.
    Bytes (*hashSplit)(const Bytes& data, const std::vector<size_t>& pieces);
};

// Hashes `data` fed in pieces of the given sizes (the last piece takes the rest), twice in a row with
// the same context, and checks both runs agree (the final step re-initialises the context).
template <typename Context, void (*Init)(Context*), void (*Update)(Context*, uint32_t, const uint8_t*),
          void (*Final)(Context*, uint32_t, uint8_t*), uint32_t kSize>
Bytes HashInPieces(const Bytes& data, const std::vector<size_t>& pieces) {
    Context context;
    // Called once for both rounds. The second round relies on the final step having reset the
    // context.
    Init(&context);
    Bytes first(kSize), second(kSize);
    for (int round = 0; round < 2; ++round) {
        size_t offset = 0;
        for (size_t piece : pieces) {
            // Pieces are cut to what is left, so a split made for long messages also works for
            // short ones. "abc" with {63, 1, 64} is fed as 3, 0 and 0 bytes, followed by an empty
            // rest.
            piece = std::min(piece, data.size() - offset);
            Update(&context, static_cast<uint32_t>(piece), data.data() + offset);
            offset += piece;
        }
        // Runs even when nothing is left, so the update step must accept a length of zero, and for
        // an empty message possibly a null pointer with it.
        Update(&context, static_cast<uint32_t>(data.size() - offset), data.data() + offset);
        Final(&context, kSize, round == 0 ? first.data() : second.data());
    }
    // This must be EXPECT: the ASSERT forms return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(first, second) << "a context reused after the final step must give the same digest";
    return first;
}

const HashFunctions kMD5 = {"md5", 16,
                            HashInPieces<SMD5Context, MD5Init, MD5Update, MD5Final, kMD5DigestSize>};
const HashFunctions kSHA1 = {"sha1", 20,
                             HashInPieces<SSHA1Context, SHA1Init, SHA1Update, SHA1Final, kSHA1DigestSize>};

// Ways of cutting a message: whole, one byte at a time, 63/1/rest, 64/rest, 55/rest, 56/rest.
std::vector<std::vector<size_t>> Splits(size_t length) {
    // The empty list feeds the message whole. {1, 119} leaves one byte in the buffer, so the next
    // call has to complete a block with 63 bytes, after which 56 remain buffered.
    std::vector<std::vector<size_t>> splits = {{}, {63, 1, 64}, {64}, {55}, {56}, {1, 119}};
    // The limit spares the million-byte message a million separate updates.
    if (length <= 2000) splits.push_back(std::vector<size_t>(length, 1));
    return splits;
}

// Runs each test with the processor's SHA instructions allowed (used where present) and refused (the
// portable transform), restoring the setting afterwards.
class HashesTest : public ::testing::TestWithParam<bool> {
  protected:
    // The setter returns the old setting, which TearDown puts back so that other tests in the
    // process are not affected.
    void SetUp() override { m_previous = SetSHA1InstructionsAllowed(GetParam()); }
    void TearDown() override { SetSHA1InstructionsAllowed(m_previous); }

  private:
    bool m_previous = true;
};

}  // namespace

// Each TEST_P below runs twice, once for each value, and the name given here ends the test's name
// in the output.
INSTANTIATE_TEST_SUITE_P(SHA1Paths, HashesTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Instructions" : "Portable";
                         });

TEST_P(HashesTest, StandardVectorsHoldHoweverTheInputIsSplit) {
    struct Case {
        // Points at kMD5 or kSHA1, so vectors of both hashes share one loop.
        const HashFunctions* hash;
        std::string message;
        const char* digest;
    };
    const std::string digits = "1234567890";
    std::string eighty;
    for (int i = 0; i < 8; ++i) eighty += digits;
    const Case cases[] = {
        // RFC 1321, appendix A.5
        {&kMD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {&kMD5, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {&kMD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {&kMD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {&kMD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {&kMD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {&kMD5, eighty, "57edf4a22be3c955ac49da2e2107b67a"},
        // FIPS 180 (180-1 appendices A and B, 180-2 examples), and the empty message
        {&kSHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {&kSHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {&kSHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {&kSHA1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        const Bytes message = BytesOf(c.message);
        // The splits depend on the message, because the one built of single bytes has as many
        // pieces as the message has bytes.
        for (const std::vector<size_t>& split : Splits(message.size())) {
            EXPECT_EQ(ToHex(c.hash->hashSplit(message, split)), c.digest)
                << c.hash->name << " of " << message.size() << " bytes in " << split.size() << " pieces";
        }
    }
}

TEST_P(HashesTest, RandomMessagesMatchOpenSSL) {
    ASSERT_TRUE(IsToolAvailable("openssl"));
    // Lengths around the padding boundaries (55/56 bytes: one or two final blocks) and longer ones.
    const size_t lengths[] = {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 16384 + 17};
    uint32_t seed = 7;
    for (const size_t length : lengths) {
        // The seed moves on with each length, so no message is just the start of a longer one.
        const Bytes message = PseudoRandomBytes(length, seed++);
        for (const HashFunctions* hash : {&kMD5, &kSHA1}) {
            const std::string expected = OpenSSLDigestHex(hash->name, message);
            // An empty text means that openssl gave no digest; stopping here keeps that from
            // looking like a wrong hash.
            ASSERT_FALSE(expected.empty()) << "openssl dgst failed";
            EXPECT_EQ(ToHex(hash->hashSplit(message, {})), expected) << hash->name << " length " << length;
            // For 1000 bytes the pieces are 333, 1, 64 and the remaining 602. The first leaves 13
            // bytes in the buffer after five blocks, so the later pieces start in the middle of a
            // block. For a length of 1 the first piece is empty.
            EXPECT_EQ(ToHex(hash->hashSplit(message, {length / 3, 1, 64})), expected);
        }
    }
}

TEST_P(HashesTest, OneShotFunctionsEqualTheIncrementalOnes) {
    // 300 bytes are four whole blocks and 44 bytes over, so both block processing and the buffered
    // rest take part.
    const Bytes message = PseudoRandomBytes(300, 99);
    uint8_t md5[16], sha1[20];
    MD5Digest(message.data(), static_cast<uint32_t>(message.size()), md5);
    SHA1Digest(message.data(), static_cast<uint32_t>(message.size()), sha1);
    EXPECT_EQ(Bytes(md5, md5 + 16), kMD5.hashSplit(message, {}));
    EXPECT_EQ(Bytes(sha1, sha1 + 20), kSHA1.hashSplit(message, {}));
}

TEST_P(HashesTest, FinalWritesOnlyTheAskedPrefixOfTheDigest) {
    struct Case {
        uint32_t asked;
        uint32_t written;
    };
    // Asking for more than the digest holds gives just its 16 bytes; asking for none writes
    // nothing.
    const Case cases[] = {{0, 0}, {5, 5}, {15, 15}, {16, 16}, {40, 16}};
    const Bytes message = BytesOf("abc");
    const Bytes full = FromHex("900150983cd24fb0d6963f7d28e17f72");
    for (const Case& c : cases) {
        // Larger than the biggest request of 40, so a write of all the bytes asked for would still
        // land inside the buffer and be noticed.
        uint8_t output[48];
        // The fill value does not occur in the digest of "abc", so each byte that was written can
        // be told from an untouched one.
        std::memset(output, 0xEE, sizeof output);
        SMD5Context context;
        MD5Init(&context);
        MD5Update(&context, 3, message.data());
        MD5Final(&context, c.asked, output);
        EXPECT_EQ(Bytes(output, output + c.written), Bytes(full.begin(), full.begin() + c.written));
        for (uint32_t i = c.written; i < sizeof output; ++i)
            ASSERT_EQ(output[i], 0xEE) << "asked " << c.asked;
    }
    uint8_t sha[24];
    std::memset(sha, 0xEE, sizeof sha);
    SSHA1Context context;
    SHA1Init(&context);
    SHA1Update(&context, 3, message.data());
    SHA1Final(&context, 12, sha);
    // Twelve bytes are the first 24 hex digits of the digest.
    EXPECT_EQ(ToHex(sha, 12), "a9993e364706816aba3e2571");
    // The next digest byte would be 78, so the fill value here proves that the output stopped in
    // time.
    EXPECT_EQ(sha[12], 0xEE);
}

TEST_P(HashesTest, MD5HexTextsFollowTheLetterCase) {
    struct Case {
        int letterCase;
        const char* hex;
    };
    // Only 1 gives capitals; the other values tried, 0, 2 and 7, give small letters.
    const Case cases[] = {{1, "900150983CD24FB0D6963F7D28E17F72"},
                          {0, "900150983cd24fb0d6963f7d28e17f72"},
                          {2, "900150983cd24fb0d6963f7d28e17f72"},
                          {7, "900150983cd24fb0d6963f7d28e17f72"}};
    for (const Case& c : cases) {
        // The old text is there to show that the result replaces it and is not appended.
        std::string hex = "previous contents";
        MD5HexDigest(reinterpret_cast<const uint8_t*>("abc"), 3, c.letterCase, hex);
        EXPECT_EQ(hex, c.hex);
        hex = "previous";
        GetMD5Hex(u"abc", c.letterCase, hex);
        EXPECT_EQ(hex, c.hex);
        std::u16string wide = u"previous";
        GetMD5HexW(u"abc", c.letterCase, wide);
        // The digits are ASCII, so each char widens to the same UTF-16 unit, and 32 of them make
        // the expected text.
        EXPECT_EQ(wide, std::u16string(c.hex, c.hex + 32));
    }
}

TEST_P(HashesTest, GetMD5HexHashesTheUTF8FormWithoutTerminator) {
    struct Case {
        std::u16string text;
        std::string utf8;
    };
    // The UTF-8 forms are written out by hand: U+00E9 is c3 a9 and U+20AC is e2 82 ac. The last
    // literal is split before the 1, which would otherwise be read as another hex digit of the
    // escape.
    const Case cases[] = {
        {u"", ""},
        {u"a", "a"},
        {u"\u00e9", "\xc3\xa9"},
        {u"\u20ac1",
         "\xe2\x82\xac"
         "1"},  // a character above U+07FF takes three bytes
    };
    for (const Case& c : cases) {
        std::string expected, hex;
        // Hashes exactly the listed bytes, so a terminating zero hashed by GetMD5Hex would give a
        // different digest.
        MD5HexDigest(reinterpret_cast<const uint8_t*>(c.utf8.data()), static_cast<uint32_t>(c.utf8.size()), 2,
                     expected);
        GetMD5Hex(c.text, 2, hex);
        EXPECT_EQ(hex, expected);
    }
    std::string empty;
    GetMD5Hex(u"", 2, empty);
    // A fixed digest checks the empty text on its own, since the loop only compares two of our
    // functions with each other.
    EXPECT_EQ(empty, "d41d8cd98f00b204e9800998ecf8427e");
}
