// Triple DES and AES in CBC mode: the standard vectors (FIPS 46-3 / SP 800-67, FIPS 197, SP 800-38A),
// random keys and data against `openssl enc`, chaining across calls, in-place decryption and the
// refusal of partial blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "security/AESCipher.h"
#include "security/TripleDESCipher.h"
#include "tests/security/OpenSSLPeer.h"
#include "tests/support/ShellPipe.h"

namespace {

// Selects the cipher under test. MakeCipher and OpenSSLName both switch on it, so a new enumerator
// needs a case in each; otherwise the tests would get a null cipher or an empty name.
enum class Algorithm { kTripleDES, kAES128, kAES192, kAES256 };

// Creates the cipher for an enumerator; the AES argument is the key length in bytes, 16, 24 or 32.
// The callers use the result without a null check, so they must pass one of the listed
// enumerators.
std::unique_ptr<IBlockCipher> MakeCipher(Algorithm algorithm) {
    switch (algorithm) {
        case Algorithm::kTripleDES:
            return std::make_unique<C3DESCipher>();
        case Algorithm::kAES128:
            return std::make_unique<CAESCipher>(16);
        case Algorithm::kAES192:
            return std::make_unique<CAESCipher>(24);
        case Algorithm::kAES256:
            return std::make_unique<CAESCipher>(32);
    }
    return nullptr;
}

// Maps an enumerator to the cipher name the openssl tool knows. All are CBC modes, to match the
// ciphers under test; des-ede3 is triple DES with three separate keys.
const char* OpenSSLName(Algorithm algorithm) {
    switch (algorithm) {
        case Algorithm::kTripleDES:
            return "des-ede3-cbc";
        case Algorithm::kAES128:
            return "aes-128-cbc";
        case Algorithm::kAES192:
            return "aes-192-cbc";
        case Algorithm::kAES256:
            return "aes-256-cbc";
    }
    return "";
}

// Runs one whole message through a fresh encoder or decoder, so the chain starts at iv on each
// call and nothing carries over between uses of the same cipher. The output is as long as the
// input, with no padding, so the input must be whole blocks. SetKey receives bare pointers, so key
// and iv must have the lengths the cipher reports. A refused call is recorded as a failure, but
// the buffer is still returned.
Bytes Transform(IBlockCipher& cipher, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& input) {
    std::unique_ptr<IBlockEncoder> encoder = encrypt ? cipher.CreateEncoder() : cipher.CreateDecoder();
    encoder->SetKey(key.data(), iv.data());
    Bytes output(input.size());
    EXPECT_TRUE(encoder->Process(input.data(), output.data(), static_cast<uint32_t>(input.size())));
    return output;
}

// Decrypts with source and destination the same. In CBC each plaintext block needs the ciphertext
// block before it, which writing in place has already overwritten, so this exercises a case
// Transform does not. The data is taken by value, so the caller's ciphertext stays intact for
// further checks.
Bytes DecryptInPlace(IBlockCipher& cipher, const Bytes& key, const Bytes& iv, Bytes data) {
    std::unique_ptr<IBlockEncoder> decoder = cipher.CreateDecoder();
    decoder->SetKey(key.data(), iv.data());
    EXPECT_TRUE(decoder->Process(data.data(), data.data(), static_cast<uint32_t>(data.size())));
    return data;
}

// Runs each test with the processor's AES instructions allowed (used where present) and refused (the
// table-driven rounds), restoring the setting afterwards.
class BlockCiphersTest : public ::testing::TestWithParam<bool> {
  protected:
    // The setter returns the setting it replaces, which TearDown puts back so that one run does
    // not affect the tests after it.
    void SetUp() override { m_previous = SetAESInstructionsAllowed(GetParam()); }
    void TearDown() override { SetAESInstructionsAllowed(m_previous); }

  private:
    bool m_previous = true;
};

}  // namespace

// Each TEST_P below runs twice, once per value, and the lambda gives the runs readable names in
// place of an index. The triple DES cases are repeated too, although the setting concerns AES.
INSTANTIATE_TEST_SUITE_P(AESPaths, BlockCiphersTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Instructions" : "Tables";
                         });

TEST_P(BlockCiphersTest, CiphersReportTheirSizes) {
    struct Case {
        Algorithm algorithm;
        int block, key, iv;
    };
    // Sizes are in bytes. The triple DES key is three 8-byte keys in a row; a longer AES key
    // leaves the block and IV at 16.
    const Case cases[] = {{Algorithm::kTripleDES, 8, 24, 8},
                          {Algorithm::kAES128, 16, 16, 16},
                          {Algorithm::kAES256, 16, 32, 16}};
    for (const Case& c : cases) {
        const std::unique_ptr<IBlockCipher> cipher = MakeCipher(c.algorithm);
        EXPECT_EQ(cipher->GetBlockSize(), c.block);
        EXPECT_EQ(cipher->GetKeySize(), c.key);
        EXPECT_EQ(cipher->GetIVSize(), c.iv);
    }
}

TEST_P(BlockCiphersTest, StandardVectorsEncryptAndDecrypt) {
    struct Case {
        const char* source;
        Algorithm algorithm;
        const char* key;
        const char* iv;  // a single block with a zero IV is the plain block transform
        const char* plaintext;
        const char* ciphertext;
    };
    // The names count bytes, so the strings hold 16 and 32 hex digits.
    const char* kZero8 = "0000000000000000";
    const char* kZero16 = "00000000000000000000000000000000";
    // Four 16-byte blocks shared by both SP 800-38A rows. The spaces only group the digits, and
    // FromHex has to skip them.
    const char* kBlocks38A =
        "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
    // Triple DES encrypts with K1, decrypts with K2 and encrypts with K3. With equal keys the
    // second step undoes the first, which is why a single DES vector can serve here.
    const Case cases[] = {
        // Single DES as triple DES with K1 = K2 = K3.
        {"DES classic", Algorithm::kTripleDES, "133457799BBCDFF1 133457799BBCDFF1 133457799BBCDFF1", kZero8,
         "0123456789ABCDEF", "85E813540F0AB405"},
        // SP 800-20 variable-plaintext test, key 01..01 (a weak key, used as given).
        {"DES weak key", Algorithm::kTripleDES, "0101010101010101 0101010101010101 0101010101010101", kZero8,
         "8000000000000000", "95F8A5E5DD31D900"},
        // SP 800-67 example, three blocks of "The qufck brown fox jump" (ECB: each block alone).
        {"SP 800-67 block 1", Algorithm::kTripleDES, "0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123",
         kZero8, "5468652071756663", "A826FD8CE53B855F"},
        {"SP 800-67 block 2", Algorithm::kTripleDES, "0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123",
         kZero8, "6B2062726F776E20", "CCE21C8112256FE6"},
        {"SP 800-67 block 3", Algorithm::kTripleDES, "0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123",
         kZero8, "666F78206A756D70", "68D5C05DD9B6B900"},
        // FIPS 197 appendices B and C.
        {"FIPS 197 B", Algorithm::kAES128, "2b7e151628aed2a6abf7158809cf4f3c", kZero16,
         "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
        {"FIPS 197 C.1", Algorithm::kAES128, "000102030405060708090a0b0c0d0e0f", kZero16,
         "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"FIPS 197 C.2", Algorithm::kAES192, "000102030405060708090a0b0c0d0e0f1011121314151617", kZero16,
         "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"FIPS 197 C.3", Algorithm::kAES256,
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", kZero16,
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        // SP 800-38A F.2.1 and F.2.5 (CBC, four blocks).
        {"SP 800-38A F.2.1", Algorithm::kAES128, "2b7e151628aed2a6abf7158809cf4f3c",
         "000102030405060708090a0b0c0d0e0f", kBlocks38A,
         "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
        {"SP 800-38A F.2.5", Algorithm::kAES256,
         "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "000102030405060708090a0b0c0d0e0f", kBlocks38A,
         "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const std::unique_ptr<IBlockCipher> cipher = MakeCipher(c.algorithm);
        const Bytes key = FromHex(c.key), iv = FromHex(c.iv);
        const Bytes plaintext = FromHex(c.plaintext), ciphertext = FromHex(c.ciphertext);
        // Both sides are compared as hex so that a failure prints readable bytes. Each vector is
        // checked three ways: encryption, decryption to a separate buffer and decryption in place.
        EXPECT_EQ(ToHex(Transform(*cipher, true, key, iv, plaintext)), ToHex(ciphertext));
        EXPECT_EQ(ToHex(Transform(*cipher, false, key, iv, ciphertext)), ToHex(plaintext));
        EXPECT_EQ(ToHex(DecryptInPlace(*cipher, key, iv, ciphertext)), ToHex(plaintext));
    }
}

TEST_P(BlockCiphersTest, RandomKeysAndDataMatchOpenSSL) {
    ASSERT_TRUE(IsToolAvailable("openssl"));
    // Lengths of one block, a few, and more than the 512-byte in-place chunk (not a multiple of it).
    const size_t blockCounts[] = {1, 3, 4, 5, 33, 100, 1025};
    // Each buffer takes its own seed, so key, IV and data differ while every run repeats the same
    // values. Three algorithms, seven lengths and three buffers use seeds 1000 to 1062.
    uint32_t seed = 1000;
    for (const Algorithm algorithm : {Algorithm::kTripleDES, Algorithm::kAES128, Algorithm::kAES256}) {
        const std::unique_ptr<IBlockCipher> cipher = MakeCipher(algorithm);
        // A 512-byte chunk is 64 triple DES blocks or 32 AES blocks. So 33 blocks just pass it for
        // AES with 528 bytes, and 100 blocks pass it for triple DES with 800.
        for (const size_t blocks : blockCounts) {
            SCOPED_TRACE(std::string(OpenSSLName(algorithm)) + " blocks " + std::to_string(blocks));
            const Bytes key = PseudoRandomBytes(cipher->GetKeySize(), seed++);
            const Bytes iv = PseudoRandomBytes(cipher->GetIVSize(), seed++);
            const Bytes data = PseudoRandomBytes(blocks * cipher->GetBlockSize(), seed++);
            Bytes expected;
            // The flag here means decrypt, the reverse of the encrypt flag Transform takes. A
            // failed peer call ends the test, since there would be nothing valid to compare with.
            ASSERT_TRUE(OpenSSLCipher(OpenSSLName(algorithm), key, iv, false, data, &expected));
            EXPECT_EQ(Transform(*cipher, true, key, iv, data), expected);
            // openssl decrypts the same random bytes as if they were ciphertext.
            ASSERT_TRUE(OpenSSLCipher(OpenSSLName(algorithm), key, iv, true, data, &expected));
            // With no padding to check, any whole number of blocks is valid ciphertext, so random
            // bytes will do.
            EXPECT_EQ(Transform(*cipher, false, key, iv, data), expected);
            EXPECT_EQ(DecryptInPlace(*cipher, key, iv, data), expected);
        }
    }
}

TEST_P(BlockCiphersTest, ChainingVectorCarriesFromCallToCall) {
    for (const Algorithm algorithm : {Algorithm::kTripleDES, Algorithm::kAES128, Algorithm::kAES256}) {
        const std::unique_ptr<IBlockCipher> cipher = MakeCipher(algorithm);
        const size_t b = cipher->GetBlockSize();
        const Bytes key = PseudoRandomBytes(cipher->GetKeySize(), 5);
        const Bytes iv = PseudoRandomBytes(b, 6);
        const Bytes data = PseudoRandomBytes(4 * b, 7);
        // The one-call result is the reference that the piecewise calls below must reproduce.
        const Bytes whole = Transform(*cipher, true, key, iv, data);

        std::unique_ptr<IBlockEncoder> encoder = cipher->CreateEncoder();
        // The key and IV are set once for all three calls, of one, one and two blocks. Setting
        // them again in between would restart the chain at the IV, and the second piece would no
        // longer match.
        encoder->SetKey(key.data(), iv.data());
        Bytes pieces(data.size());
        ASSERT_TRUE(encoder->Process(data.data(), pieces.data(), static_cast<uint32_t>(b)));
        // After one block the chaining vector is that ciphertext block.
        EXPECT_EQ(Bytes(encoder->GetChainingVector(), encoder->GetChainingVector() + b),
                  Bytes(whole.begin(), whole.begin() + b));
        ASSERT_TRUE(encoder->Process(data.data() + b, pieces.data() + b, static_cast<uint32_t>(b)));
        ASSERT_TRUE(
            encoder->Process(data.data() + 2 * b, pieces.data() + 2 * b, static_cast<uint32_t>(2 * b)));
        EXPECT_EQ(pieces, whole);

        // Decryption in pieces, mixing in-place and apart calls.
        std::unique_ptr<IBlockEncoder> decoder = cipher->CreateDecoder();
        decoder->SetKey(key.data(), iv.data());
        // Starts as a copy of the ciphertext, and only its first block is decrypted in place. That
        // call must keep the ciphertext block it overwrites as the chaining vector, or the next
        // block comes out wrong.
        Bytes plain = whole;
        ASSERT_TRUE(decoder->Process(plain.data(), plain.data(), static_cast<uint32_t>(b)));
        Bytes rest(3 * b);
        // Reads the other three blocks from the untouched ciphertext into a separate buffer, so
        // the decoder changes from in-place to apart while the chain goes on.
        ASSERT_TRUE(decoder->Process(whole.data() + b, rest.data(), static_cast<uint32_t>(3 * b)));
        std::memcpy(plain.data() + b, rest.data(), rest.size());
        EXPECT_EQ(plain, data);
    }
}

TEST_P(BlockCiphersTest, RestoredChainingVectorRepeatsTheLastRecord) {
    // The session saves the chaining vector before a record and restores it when the send fails; the
    // same record then encrypts to the same bytes.
    CAESCipher cipher(16);
    const Bytes key = PseudoRandomBytes(16, 1), iv = PseudoRandomBytes(16, 2),
                data = PseudoRandomBytes(64, 3);
    std::unique_ptr<IBlockEncoder> encoder = cipher.CreateEncoder();
    encoder->SetKey(key.data(), iv.data());
    uint8_t saved[16];
    // The bytes are copied because the pointer leads to the encoder's live state, which Process
    // moves forward.
    std::memcpy(saved, encoder->GetChainingVector(), 16);
    Bytes first(64), second(64);
    ASSERT_TRUE(encoder->Process(data.data(), first.data(), 64));
    // Writing through the returned pointer changes the encoder's own state. Without this step the
    // second call would chain from the last ciphertext block of the first and give different bytes
    // for the same data.
    std::memcpy(encoder->GetChainingVector(), saved, 16);
    ASSERT_TRUE(encoder->Process(data.data(), second.data(), 64));
    EXPECT_EQ(first, second);
}

TEST_P(BlockCiphersTest, PartialBlockIsRefusedAndTouchesNothing) {
    for (const Algorithm algorithm : {Algorithm::kTripleDES, Algorithm::kAES128}) {
        const std::unique_ptr<IBlockCipher> cipher = MakeCipher(algorithm);
        const size_t b = cipher->GetBlockSize();
        const Bytes key = PseudoRandomBytes(cipher->GetKeySize(), 8), iv = PseudoRandomBytes(b, 9);
        for (const bool encrypt : {true, false}) {
            std::unique_ptr<IBlockEncoder> encoder =
                encrypt ? cipher->CreateEncoder() : cipher->CreateDecoder();
            encoder->SetKey(key.data(), iv.data());
            // Two whole blocks and one extra byte: 17 bytes for triple DES, 33 for AES. The length
            // has to be checked before any work, as an encoder that went block by block would
            // write two blocks before meeting the odd byte.
            const Bytes input = PseudoRandomBytes(2 * b + 1, 10);
            // The 0xAB fill makes a stray write to the output visible.
            Bytes output(input.size(), 0xAB);
            EXPECT_FALSE(encoder->Process(input.data(), output.data(), static_cast<uint32_t>(input.size())));
            EXPECT_EQ(output, Bytes(input.size(), 0xAB));
            // The chaining vector must still be the IV, so a refused call does not move the chain
            // for the next one.
            EXPECT_EQ(Bytes(encoder->GetChainingVector(), encoder->GetChainingVector() + b), iv);
        }
    }
}

TEST_P(BlockCiphersTest, WeakDESKeysAreRecognisedAndUsedAsGiven) {
    struct Case {
        const char* key;
        bool weak;
    };
    // Each row is a single 8-byte DES key. The lowest bit of each byte is parity, so 00 and 01
    // bytes mean the same key. The fourth row is one of the semi-weak DES keys, so the check
    // covers more than the four weak ones.
    const Case cases[] = {{"0101010101010101", true},
                          {"0000000000000000", true},  // parity bits are ignored
                          {"FEFEFEFEFEFEFEFE", true},
                          {"E001E001F101F101", true},
                          {"133457799BBCDFF1", false}};
    // The temporary from FromHex lives until the end of the full expression, so the pointer stays
    // valid during the call.
    for (const Case& c : cases) EXPECT_EQ(IsWeakDESKey(FromHex(c.key).data()), c.weak) << c.key;
    // Keying with a weak key works (the SP 800-20 vector above uses one); no refusal exists.
    C3DESCipher cipher;
    // All three parts are weak keys, in the K1, K2, K3 order that triple DES reads them.
    const Bytes key = FromHex("FEFEFEFEFEFEFEFE 0101010101010101 FEFEFEFEFEFEFEFE");
    const Bytes iv(8, 0), data = PseudoRandomBytes(16, 11);
    // The inner call encrypts two blocks and the outer one decrypts them. Each builds its own
    // encoder from the same IV, so the round trip also covers the chaining between the blocks.
    EXPECT_EQ(Transform(cipher, false, key, iv, Transform(cipher, true, key, iv, data)), data);
}
