// The byte RSA on keys read by the DER reader, interoperating with `openssl pkeyutl`: PKCS #1 v1.5
// encryption and signatures made by openssl are opened and verified by our operations and ours by
// openssl; the CRT path equals the plain exponentiation, also when the CRT numbers are wrong. The text
// RSA is checked on an openssl key as well.
#include <gtest/gtest.h>

#include <string>

#include "security/ByteRSA.h"
#include "security/DERReader.h"
#include "security/SHA1.h"
#include "security/TextRSA.h"
#include "tests/security/OpenSSLPeer.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace {

// DigestInfo prefix of SHA-1 (PKCS #1 v1.5 signatures).
const char* kSHA1DigestInfo = "3021300906052b0e03021a05000414";

// One key in the forms the tests need: files and a PEM public key for the openssl commands, and
// the numbers our own operations take. The paths point into the scratch directory handed to
// LoadKey, so that directory has to outlive the key.
struct LoadedKey {
    SOpenSSLKey files;
    std::string publicPem;
    RSAPublicKeyData publicKey;
    RSAPrivateKeyData privateKey;
};

// Generates a key, has openssl write its public half as PEM, then reads the private DER into
// numbers. It stops at the first step that fails and returns false, leaving `key` partly filled.
// The size in the file name keeps the 1024 and 2048 bit keys apart when both share one directory.
bool LoadKey(int bits, const ScratchDirectory& directory, LoadedKey* key) {
    if (!GenerateOpenSSLKey(bits, directory.Path().string(), &key->files)) return false;
    key->publicPem = directory.File("pub" + std::to_string(bits) + ".pem");
    if (RunOpenSSL(
            "openssl rsa -in " + key->files.pemPath + " -pubout -out " + key->publicPem + " 2>/dev/null", "",
            nullptr) != 0) {
        return false;
    }
    CDERIterator iterator;
    // A private key is one outer SEQUENCE, so any result but a constructed element means the file
    // is no key. The iterator then stands on that SEQUENCE, which is where DERReadRSAPrivateKey
    // starts.
    if (DERInit(iterator, static_cast<uint32_t>(key->files.privateDer.size()),
                key->files.privateDer.data()) != kDERConstructed) {
        return false;
    }
    return DERReadRSAPrivateKey(key->publicKey, key->privateKey, 4096, iterator);
}

// Reads the bytes with the most significant one first, the order openssl uses for RSA blocks.
MPNumber NumberOf(const Bytes& bytes) {
    MPNumber number;
    MPFromBytes(number, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return number;
}

// Writes the number at a fixed length, so leading zero bytes are kept. Unpad needs this: the 00
// that starts a padded block disappears in the number and must be back at index 0.
Bytes BytesOfNumber(const MPNumber& number, uint32_t length) {
    Bytes bytes(length);
    MPToBytes(bytes.data(), length, number);
    return bytes;
}

// PKCS #1 v1.5 block of `k` bytes: 00, type, padding (type 1: FF; type 2: non-zero random), 00, data.
Bytes PadBlock(uint8_t type, const Bytes& data, size_t k, uint32_t seed) {
    Bytes block = {0x00, type};
    // The padding fills what the two header bytes, the separator and the data leave. With k = 128
    // and 48 bytes of data that is 77, and 2 + 77 + 1 + 48 = 128. The data may be at most k - 3
    // bytes, or the unsigned subtraction wraps; Unpad accepts the result only up to k - 11.
    Bytes random = PseudoRandomBytes(k - data.size() - 3, seed);
    // A zero inside type 2 padding would be taken for the separator and cut the data in the wrong
    // place, so it becomes 1. Type 1 overwrites each random byte, which makes the seed irrelevant
    // there.
    for (uint8_t& b : random) b = type == 1 ? 0xFF : static_cast<uint8_t>(b == 0 ? 1 : b);
    block.insert(block.end(), random.begin(), random.end());
    block.push_back(0x00);
    block.insert(block.end(), data.begin(), data.end());
    return block;
}

// The data after the padding of a PKCS #1 v1.5 block of the given type, or empty when malformed.
Bytes Unpad(const Bytes& block, uint8_t type) {
    // Eleven bytes is the smallest block: two header bytes, eight of padding and the separator.
    if (block.size() < 11 || block[0] != 0 || block[1] != type) return {};
    for (size_t i = 2; i < block.size(); ++i) {
        // The first zero after the header ends the padding. An index of 10 or more means that at
        // least the eight bytes 2 to 9 were padding. A block with no data also gives an empty
        // result, so callers compare against data that is not empty.
        if (block[i] == 0) return i >= 10 ? Bytes(block.begin() + i + 1, block.end()) : Bytes();
    }
    return {};
}

}  // namespace

TEST(ByteRSATest, InteroperatesWithOpenSSLPkeyutl) {
    ASSERT_TRUE(IsToolAvailable("openssl"));
    ScratchDirectory directory;
    for (const int bits : {1024, 2048}) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        LoadedKey key;
        ASSERT_TRUE(LoadKey(bits, directory, &key));
        // The modulus length in bytes, 128 or 256 here. Each block, ciphertext and signature below
        // has exactly this length.
        const size_t k = key.publicKey.m_dwByteLength;
        const Bytes secret = PseudoRandomBytes(48, static_cast<uint32_t>(bits));

        // openssl encrypts (PKCS #1 v1.5), we decrypt.
        std::string ciphertext;
        // openssl picks fresh random padding on each run, so the ciphertext itself cannot be
        // compared, only the secret recovered from it.
        ASSERT_EQ(RunOpenSSL("openssl pkeyutl -encrypt -pubin -inkey " + key.publicPem,
                             std::string(secret.begin(), secret.end()), &ciphertext),
                  0);
        MPNumber opened;
        ASSERT_TRUE(
            RSAPrivateOperation(opened, NumberOf(BytesOf(ciphertext)), key.publicKey, key.privateKey));
        EXPECT_EQ(Unpad(BytesOfNumber(opened, static_cast<uint32_t>(k)), 2), secret);

        // We encrypt, openssl decrypts.
        MPNumber sealed;
        // The leading 00 of the block keeps its number below the modulus, whose top byte is not
        // zero. Without that the operation could not be reversed.
        ASSERT_TRUE(RSAPublicOperation(sealed, NumberOf(PadBlock(2, secret, k, 7)), key.publicKey));
        const Bytes sealedBytes = BytesOfNumber(sealed, static_cast<uint32_t>(k));
        std::string recovered;
        ASSERT_EQ(RunOpenSSL("openssl pkeyutl -decrypt -inkey " + key.files.pemPath,
                             std::string(sealedBytes.begin(), sealedBytes.end()), &recovered),
                  0);
        EXPECT_EQ(BytesOf(recovered), secret);

        // We sign a SHA-1 digest, openssl verifies the signature.
        const Bytes message = BytesOf("recording index of channel 1");
        uint8_t digest[20];
        SHA1Digest(message.data(), static_cast<uint32_t>(message.size()), digest);
        Bytes digestInfo = FromHex(kSHA1DigestInfo);
        // The 15 prefix bytes and the 20 digest bytes make 35. The prefix announces this: its
        // second byte is 0x21, or 33 bytes after the first two.
        digestInfo.insert(digestInfo.end(), digest, digest + 20);
        MPNumber signature;
        ASSERT_TRUE(RSAPrivateOperation(signature, NumberOf(PadBlock(1, digestInfo, k, 0)), key.publicKey,
                                        key.privateKey));
        // The signature goes through a file because standard input already carries the digest to
        // be verified.
        const std::string signaturePath = directory.File("sig" + std::to_string(bits));
        const Bytes signatureBytes = BytesOfNumber(signature, static_cast<uint32_t>(k));
        ASSERT_TRUE(
            WriteBytesToFile(signaturePath, std::string(signatureBytes.begin(), signatureBytes.end())));
        std::string verdict;
        // With digest:sha1 openssl takes the bare 20-byte digest and builds the DigestInfo itself,
        // so a wrong prefix on our side would fail here.
        EXPECT_EQ(RunOpenSSL("openssl pkeyutl -verify -pubin -inkey " + key.publicPem +
                                 " -pkeyopt digest:sha1 -sigfile " + signaturePath,
                             std::string(digest, digest + 20), &verdict),
                  0)
            << verdict;

        // openssl signs, we recover and check the signature block.
        std::string theirs;
        ASSERT_EQ(RunOpenSSL("openssl pkeyutl -sign -inkey " + key.files.pemPath + " -pkeyopt digest:sha1",
                             std::string(digest, digest + 20), &theirs),
                  0);
        MPNumber block;
        ASSERT_TRUE(RSAPublicOperation(block, NumberOf(BytesOf(theirs)), key.publicKey));
        // The whole DigestInfo is compared, so the prefix openssl put in is checked along with the
        // digest.
        EXPECT_EQ(Unpad(BytesOfNumber(block, static_cast<uint32_t>(k)), 1), digestInfo);
    }
}

TEST(ByteRSATest, CRTPathEqualsPlainExponentiationAndSurvivesBadCRTNumbers) {
    ASSERT_TRUE(IsToolAvailable("openssl"));
    ScratchDirectory directory;
    LoadedKey key;
    ASSERT_TRUE(LoadKey(1024, directory, &key));
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        Bytes input = PseudoRandomBytes(key.publicKey.m_dwByteLength, seed);
        input[0] = 0;  // below the modulus
        MPNumber crt, plain;
        ASSERT_TRUE(RSAPrivateOperation(crt, NumberOf(input), key.publicKey, key.privateKey));
        // The reference result uses only d and n, none of the CRT numbers.
        ASSERT_TRUE(MPModExp(plain, NumberOf(input), key.privateKey.d, key.publicKey.n));
        EXPECT_TRUE(MPEqual(crt, plain));
    }
    // A wrong coefficient fails the check against e; the plain form answers instead.
    RSAPrivateKeyData broken = key.privateKey;
    // Only the copy is changed. Its d stays right, so a correct answer can still be computed, and
    // the reference below reads the untouched key.
    MPAddSmall(broken.qInv, broken.qInv, 1);
    Bytes input = PseudoRandomBytes(key.publicKey.m_dwByteLength, 99);
    input[0] = 0;
    MPNumber result, plain;
    ASSERT_TRUE(RSAPrivateOperation(result, NumberOf(input), key.publicKey, broken));
    ASSERT_TRUE(MPModExp(plain, NumberOf(input), key.privateKey.d, key.publicKey.n));
    EXPECT_TRUE(MPEqual(result, plain));
}

TEST(ByteRSATest, TextRSAWorksWithAnOpenSSLKeyAndMatchesRawRSA) {
    ASSERT_TRUE(IsToolAvailable("openssl"));
    ASSERT_TRUE(IsToolAvailable("python3"));
    ScratchDirectory directory;
    LoadedKey key;
    ASSERT_TRUE(LoadKey(1024, directory, &key));
    std::string decimal;
    // BigInt is built from decimal text while the key's numbers are hexadecimal, so Python
    // converts them and prints n and d on one line.
    ASSERT_EQ(RunOpenSSL("python3 -c 'print(int(\"" + key.files.Number("modulus") + "\",16), int(\"" +
                             key.files.Number("privateExponent") + "\",16))'",
                         "", &decimal),
              0);
    const size_t space = decimal.find(' ');
    const BigInt n(decimal.substr(0, space));
    // Takes d from after the space up to, but not including, the newline. For "77 13" and a
    // newline, the space is at 2 and the newline at 5, which gives 5 - 2 - 1 = 2 characters.
    const BigInt d(decimal.substr(space + 1, decimal.find('\n') - space - 1));
    // The public exponent is written in here, not read from the key, so the test holds only for
    // keys generated with 65537.
    const RSAKey publicKey = {n, BigInt("65537")}, privateKey = {n, d};

    const std::string message = "1024 5000 132000";
    std::string ciphertext, plaintext;
    ASSERT_EQ(RSAEncryptText(ciphertext, message, publicKey), kRSATextOk);
    ASSERT_EQ(RSADecryptText(plaintext, ciphertext, privateKey), kRSATextOk);
    EXPECT_EQ(plaintext, message);

    // The first chunk equals openssl's raw RSA of the encoded number.
    const std::string chunk = message.substr(0, (n.Length() - 2) / 3);
    std::string ours;
    ASSERT_TRUE(RSAEncryptChunk(chunk, publicKey, ours));
    std::string hex;
    // Without padding openssl wants input as long as the modulus. The format pads with zeros to
    // 256 hex digits, which are the 128 bytes of a 1024-bit key.
    ASSERT_EQ(
        RunOpenSSL("python3 -c 'print(format(" + TextToNumber(chunk).ToString() + ", \"0256x\"))'", "", &hex),
        0);
    const Bytes block = FromHex(hex);
    std::string raw;
    ASSERT_EQ(RunOpenSSL("openssl pkeyutl -encrypt -pubin -inkey " + key.publicPem +
                             " -pkeyopt rsa_padding_mode:none",
                         std::string(block.begin(), block.end()), &raw),
              0);
    std::string theirs;
    ASSERT_EQ(RunOpenSSL("python3 -c 'print(int(\"" + ToHex(BytesOf(raw)) + "\",16))'", "", &theirs), 0);
    // Python's print ends its output with a newline, which our text lacks.
    EXPECT_EQ(ours + "\n", theirs);
}
