// The building blocks of the secure session: HMAC over the hash descriptors, the TLS 1.0 PRF and the
// SSL 3.0 expansion (checked against Python's hashlib and hmac), PKCS #1 type 2 blocks, the
// certificate key finder and the server credentials (checked against openssl).

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "security/CertificateKey.h"
#include "security/HMACContext.h"
#include "security/PKCS1.h"
#include "security/TLSKeyDerivation.h"
#include "security/TLSServerCredentials.h"
#include "tests/security/OpenSSLPeer.h"
#include "tests/security/TLSPeerHarness.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

// Checks each building block on its own, with no connection: a helper or fixture prepares input,
// the block under test runs, and the result is compared, mostly as lower-case hex text, with a
// fixed vector or with what python3 or openssl gives for the same input. The certificate tests
// first let openssl write key and certificate files into a temporary directory, then feed those
// files to the PEM decoder, the key finder and the credential loader. One test also replaces the
// process-wide server credentials and puts the built-in ones back before it ends.
std::string Hmac(const SHashDescriptor& hash, const Bytes& key, const Bytes& data, uint32_t split) {
    CHMACContext hmac;
    EXPECT_TRUE(hmac.SetHash(&hash));
    EXPECT_TRUE(hmac.Init(static_cast<uint32_t>(key.size()), key.data()));
    // Clamps the cut to the message: a split of 64 on the 8 bytes of "Hi There" gives one update
    // of 8 bytes and a second of 0.
    const uint32_t first = std::min<uint32_t>(split, static_cast<uint32_t>(data.size()));
    hmac.Update(first, data.data());
    hmac.Update(static_cast<uint32_t>(data.size()) - first, data.data() + first);
    // Room for the digests used here, 16 bytes for MD5 and 20 for SHA-1; a hash with a digest over
    // 64 bytes would overrun it.
    uint8_t out[64];
    hmac.Final(hash.m_dwDigestSize, out);
    return ToHex(out, hash.m_dwDigestSize);
}

TEST(TLSPrimitivesTest, HMACMeetsRFC2202Vectors) {
    struct Case {
        const SHashDescriptor* hash;
        Bytes key;
        Bytes data;
        const char* mac;
    };
    // The 80-byte keys exceed the 64-byte block of both hashes, so HMAC has to hash them down
    // first; the other keys are used as they are.
    const Case cases[] = {
        {&md5, Bytes(16, 0x0b), BytesOf("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {&md5, BytesOf("Jefe"), BytesOf("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {&md5, Bytes(80, 0xaa), BytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {&sha1, Bytes(20, 0x0b), BytesOf("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {&sha1, BytesOf("Jefe"), BytesOf("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {&sha1, Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {&sha1, Bytes(80, 0xaa), BytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const Case& c : cases) {
        // The MAC must not depend on where the message is cut. A split of 0 makes the first update
        // empty, 1 and 7 leave a partly filled block between the updates, and 64, longer than
        // every message here, makes the second one empty.
        for (uint32_t split : {0u, 1u, 7u, 64u})
            EXPECT_EQ(c.mac, Hmac(*c.hash, c.key, c.data, split)) << c.mac;
    }
}

TEST(TLSPrimitivesTest, HMACContextServesManyMessagesUnderOneKey) {
    CHMACContext hmac;
    ASSERT_TRUE(hmac.SetHash(&sha1));
    const Bytes key(20, 0x0b);
    ASSERT_TRUE(hmac.Init(20, key.data()));
    uint8_t first[20], second[20];
    hmac.Update(5, reinterpret_cast<const uint8_t*>("stale"));
    hmac.Restart();  // drops "stale"
    hmac.Update(8, reinterpret_cast<const uint8_t*>("Hi There"));
    hmac.Final(20, first);
    // No Init or Restart comes in between, so Final itself must leave the context ready for the
    // next message under the same key.
    hmac.Update(8, reinterpret_cast<const uint8_t*>("Hi There"));
    hmac.Final(20, second);
    EXPECT_EQ("b617318655057264e28bc0b6fb378c8ef146be00", ToHex(first, 20));
    EXPECT_EQ(ToHex(first, 20), ToHex(second, 20));

    // The callbacks are the real SHA-1 ones, so the refusal has to come from the sizes in the
    // descriptor, not from a missing function.
    const SHashDescriptor tooLarge = {"big", 96, 20, 129, sha1.m_pfnInit, sha1.m_pfnUpdate, sha1.m_pfnFinal};
    CHMACContext refused;
    EXPECT_FALSE(refused.SetHash(&tooLarge));
    // A context whose hash was refused must not accept a key either.
    EXPECT_FALSE(refused.Init(20, key.data()));
}

TEST(TLSPrimitivesTest, KeyDerivationsMatchPythonReference) {
    const Bytes secret48 = PseudoRandomBytes(48, 1), secret47 = PseudoRandomBytes(47, 2);
    const Bytes r1 = PseudoRandomBytes(32, 3), r2 = PseudoRandomBytes(32, 4), seed = PseudoRandomBytes(64, 5);
    struct Case {
        bool prf;
        const Bytes* secret;
        const char* label;
        uint32_t length;
    };
    // The lengths make the last hash block end both whole and cut. In the SSL 3.0 expansion 48
    // bytes are exactly three MD5 outputs of 16, while 104 and 136 end in the middle of one. In
    // the PRF, 136 bytes need nine MD5 and seven SHA-1 outputs, both cut at the end. The 47-byte
    // secret splits into bytes 0 to 23 and 23 to 46.
    const Case cases[] = {
        {true, &secret48, "master secret", 48},   {true, &secret48, "key expansion", 136},
        {true, &secret47, "client finished", 12},  // an odd secret shares its middle byte
        {true, &secret48, "server finished", 1},  {false, &secret48, nullptr, 48},
        {false, &secret48, nullptr, 104},         {false, &secret48, nullptr, 136},
    };
    // All cases go to one Python process, one line each, and the answers are matched by position,
    // so both lists must be filled in the same order.
    std::ostringstream script;
    std::vector<std::string> ours;
    for (const Case& c : cases) {
        Bytes out(c.length);
        if (c.prf) {
            TLS10PRF(c.secret->data(), static_cast<uint32_t>(c.secret->size()), c.label, seed.data(), 64,
                     out.data(), c.length);
            script << "prf " << ToHex(*c.secret) << " " << ToHex(BytesOf(c.label)) << " " << ToHex(seed)
                   << " " << c.length << "\n";
        } else {
            SSL3DeriveBytes(c.secret->data(), 48, r1.data(), r2.data(), out.data(), c.length);
            script << "ssl3 " << ToHex(*c.secret) << " " << ToHex(r1) << " " << ToHex(r2) << " " << c.length
                   << "\n";
        }
        ours.push_back(ToHex(out));
    }
    const SShellResult reference =
        RunShellWithInput("python3 " + SourcePath("tests/security/scripts/tls_kdf.py"), script.str(), 60);
    ASSERT_EQ(0, reference.exitCode) << "python3 must be installed";
    std::istringstream lines(reference.output);
    for (const std::string& mine : ours) {
        std::string expected;
        // If the script prints too few lines, the expected text stays empty and the comparison
        // fails, because every case yields at least one byte.
        std::getline(lines, expected);
        EXPECT_EQ(expected, mine);
    }
}

TEST(TLSPrimitivesTest, PKCS1Type2BlocksAreCheckedInFull) {
    const Bytes message = PseudoRandomBytes(48, 9);
    Bytes block(128);
    ASSERT_TRUE(PKCS1EncodeType2(block.data(), 128, message.data(), 48));
    EXPECT_EQ(0, block[0]);
    EXPECT_EQ(2, block[1]);
    // For 128 bytes and a 48-byte message the padding fills indexes 2 to 78 and the separator sits
    // at 79. A zero within the padding would be taken for the separator.
    for (size_t i = 2; i < 128 - 49; ++i) EXPECT_NE(0, block[i]) << i;
    EXPECT_EQ(0, block[128 - 49]);
    EXPECT_EQ(ToHex(message), ToHex(block.data() + 80, 48));
    // The check answers with a byte mask, 0xFF for a good block and 0 for a bad one, not with a
    // bool.
    EXPECT_EQ(0xFF, PKCS1CheckType2FixedLength(block.data(), 128, 48));

    struct Case {
        const char* name;
        size_t index;
        uint8_t value;
    };
    // Each case spoils one byte of a good block. The zero at index 20 would end the padding early
    // and leave a message of 107 bytes instead of 48.
    const Case spoilt[] = {
        {"first byte", 0, 1}, {"type", 1, 1}, {"zero inside the padding", 20, 0}, {"separator", 128 - 49, 7}};
    for (const Case& c : spoilt) {
        Bytes bad = block;
        bad[c.index] = c.value;
        EXPECT_EQ(0, PKCS1CheckType2FixedLength(bad.data(), 128, 48)) << c.name;
    }
    EXPECT_FALSE(PKCS1EncodeType2(block.data(), 58, message.data(), 48));  // under 8 padding bytes
    // 59 bytes less 3 fixed ones and the 48 of the message leave exactly the 8 padding bytes
    // required; 58 would leave 7.
    EXPECT_TRUE(PKCS1EncodeType2(block.data(), 59, message.data(), 48));
    EXPECT_EQ(0, PKCS1CheckType2FixedLength(block.data(), 58, 48));
}

class CertificateFilesTest : public ::testing::Test {
  protected:
    // Makes a self-signed certificate and its key with openssl; `keyForm` "pkcs8" or "pkcs1".
    void Make(const std::string& name, int bits, const std::string& keyForm) {
        const std::string key = m_directory.Join(name + ".key"), cert = m_directory.Join(name + ".crt");
        std::string command = "openssl req -x509 -newkey rsa:" + std::to_string(bits) +
                              " -nodes -days 2 -subj /CN=test -keyout '" + key + "' -out '" + cert +
                              "' 2>/dev/null";
        // openssl req writes the key as PKCS #8; this rewrites the same file in the older PKCS #1
        // form, so the loader can be tried with both.
        if (keyForm == "pkcs1")
            command += " && openssl rsa -in '" + key + "' -traditional -out '" + key + "' 2>/dev/null";
        ASSERT_EQ(0, RunShellWithInput(command, "", 60).exitCode) << "openssl must be installed";
    }
    std::string Modulus(const std::string& name) {
        const SShellResult r = RunShellWithInput(
            "openssl x509 -noout -modulus -in '" + m_directory.Join(name + ".crt") + "'", "", 60);
        // The output looks like "Modulus=ABCD"; without an equals sign npos + 1 wraps to 0 and the
        // whole output is kept.
        std::string hex = r.output.substr(r.output.find('=') + 1);
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
        // openssl prints upper-case digits and ToHex lower-case ones. The cast matters because
        // tolower is undefined for negative char values.
        for (auto& ch : hex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return hex;
    }
    TempDirectory m_directory;
};

TEST_F(CertificateFilesTest, CertificateKeyIsFoundAndMatchesOpenSSL) {
    Make("a", 2048, "pkcs8");
    const std::string pem = ReadTextFile(m_directory.Join("a.crt"));
    const std::vector<uint8_t> der = DecodePEMBlock(pem, "CERTIFICATE");
    ASSERT_FALSE(der.empty());
    RSAPublicKeyData key;
    ASSERT_TRUE(FindCertificatePublicKey(der.data(), static_cast<uint32_t>(der.size()), 4096, key));
    EXPECT_EQ(256u, key.m_dwByteLength);
    Bytes modulus(256);
    MPToBytes(modulus.data(), 256, key.n);
    EXPECT_EQ(Modulus("a"), ToHex(modulus));
    // The third argument limits the key size in bits, so the same certificate that passed with
    // 4096 fails with 1024.
    EXPECT_FALSE(FindCertificatePublicKey(der.data(), static_cast<uint32_t>(der.size()), 1024, key));
    // A certificate that ends 300 bytes early must be refused, even though its beginning is
    // intact.
    EXPECT_FALSE(FindCertificatePublicKey(der.data(), static_cast<uint32_t>(der.size()) - 300, 4096, key));
}

TEST_F(CertificateFilesTest, CredentialsLoadFromFilesAndRefuseAForeignKey) {
    Make("a", 2048, "pkcs8");
    Make("b", 2048, "pkcs1");
    std::string error;
    EXPECT_TRUE(
        CTLSServerCredentials::FromFiles(m_directory.Join("a.crt"), m_directory.Join("a.key"), &error))
        << error;
    EXPECT_TRUE(
        CTLSServerCredentials::FromFiles(m_directory.Join("b.crt"), m_directory.Join("b.key"), &error))
        << error;
    // Both files are valid by themselves and only the pairing is wrong, which the error text has
    // to say.
    EXPECT_FALSE(
        CTLSServerCredentials::FromFiles(m_directory.Join("a.crt"), m_directory.Join("b.key"), &error));
    EXPECT_EQ("the private key does not belong to the certificate", error);
    EXPECT_FALSE(
        CTLSServerCredentials::FromFiles(m_directory.Join("a.crt"), m_directory.Join("missing"), &error));

    ASSERT_TRUE(
        LoadTLSServerCredentialsFromFiles(m_directory.Join("b.crt"), m_directory.Join("b.key"), &error));
    EXPECT_FALSE(GetTLSServerCredentials()->IsBuiltIn());
    // Null brings the built-in credentials back; without this, later tests in the process would
    // run with a certificate from a deleted directory.
    SetTLSServerCredentials(nullptr);
    EXPECT_TRUE(GetTLSServerCredentials()->IsBuiltIn());
}

TEST(TLSPrimitivesTest, BuiltInCredentialsHold4096BitKeyOfTheirCertificate) {
    const auto builtIn = CTLSServerCredentials::BuiltIn();
    ASSERT_TRUE(builtIn);
    EXPECT_EQ(512u, builtIn->GetPublicKey().m_dwByteLength);
    RSAPublicKeyData key;
    // Parses the certificate afresh, so the modulus compared below comes from its bytes and not
    // from the stored key. The limit of 4096 just admits this 512-byte key.
    ASSERT_TRUE(FindCertificatePublicKey(builtIn->GetCertificate().data(),
                                         static_cast<uint32_t>(builtIn->GetCertificate().size()), 4096, key));
    EXPECT_TRUE(MPEqual(key.n, builtIn->GetPublicKey().n));
}

TEST(TLSPrimitivesTest, PEMBlocksDecodeOnlyWhenWellFormed) {
    // Line breaks may fall inside the base64 text: "aGVs" gives "hel" and "bG8=" gives "lo".
    EXPECT_EQ(BytesOf("hello"), DecodePEMBlock("-----BEGIN X-----\naGVs\nbG8=\n-----END X-----\n", "X"));
    // One character outside the base64 alphabet empties the whole result; no partly decoded bytes
    // come back.
    EXPECT_TRUE(DecodePEMBlock("-----BEGIN X-----\naGVs*G8=\n-----END X-----\n", "X").empty());
    EXPECT_TRUE(DecodePEMBlock("-----BEGIN X-----\naGVsbG8=\n", "X").empty());
    EXPECT_TRUE(DecodePEMBlock("-----BEGIN Y-----\naGVsbG8=\n-----END Y-----\n", "X").empty());
}

}  // namespace
