// The DER reader: element framing and its refusals, the integer forms, and RSA keys made by openssl
// read back to the same numbers, with the structural refusals of hand-built keys.
#include <gtest/gtest.h>

#include <string>

#include "security/DERReader.h"
#include "tests/security/OpenSSLPeer.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace {

// The buffer is one byte longer than the number, so zero also has a byte to be written into.
// MinimalHex drops the spare leading zeros, and zero comes out as "0".
std::string HexOf(const MPNumber& number) {
    Bytes bytes(static_cast<size_t>(MPByteLength(number)) + 1);
    MPToBytes(bytes.data(), static_cast<uint32_t>(bytes.size()), number);
    return MinimalHex(bytes);
}

// DER encoding helpers for hand-built inputs.
Bytes Tlv(uint8_t tag, const Bytes& content) {
    Bytes out = {tag};
    const size_t n = content.size();
    // DER demands the shortest length form. A length of 127 is the single byte 7f, 128 becomes 81
    // 80 and 256 becomes 82 01 00. Two length bytes are the most written here, so the content must
    // stay below 65536 bytes.
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 256) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The content goes in exactly as given, with no sign byte added or removed. That lets the tests
// build negative, empty and non-minimal INTEGERs.
Bytes Integer(const std::string& hex) {
    return Tlv(0x02, FromHex(hex));
}

// A structurally valid private key with made-up positive numbers (the reader checks no arithmetic).
Bytes PrivateKeyBody(const std::string& version) {
    // Without the leading 00 the top bit of c0 would make the number negative.
    const std::string big = "00c0ffee00112233445566778899aabbccddeeff";  // 19 bytes, positive
    // Nine INTEGERs in the order of the key format: version, modulus, public exponent, private
    // exponent, two primes, two CRT exponents and the coefficient.
    return Concat({Integer(version), Integer(big), Integer("010001"), Integer(big), Integer(big),
                   Integer(big), Integer(big), Integer(big), Integer(big)});
}

// Callers pass a named variable, not a temporary, so the bytes stay alive for as long as the
// iterator is used.
int Init(CDERIterator& iterator, const Bytes& bytes) {
    return DERInit(iterator, static_cast<uint32_t>(bytes.size()), bytes.data());
}

}  // namespace

TEST(DERReaderTest, ElementFramingAndRefusals) {
    struct Case {
        const char* bytes;
        int result;
        // The tag code and length are compared only where an element is read; refusals and the end
        // carry zeros.
        uint32_t tagCode;
        uint32_t contentLength;
    };
    // 256 hex digits are 128 bytes of 0x11. This is the smallest length that needs the long form,
    // the counterpart of the refused five-byte element below. The string has a name because the
    // table keeps only a pointer to its text.
    std::string long128 = "0281 80" + std::string(256, '1');
    const Case cases[] = {
        {"", kDEREnd, 0, 0},
        {"020105", kDERPrimitive, kDERTagInteger, 1},
        {"3000", kDERConstructed, kDERTagSequence, 0},
        {"0603 2a8648", kDERPrimitive, kDERTagObjectIdentifier, 3},
        {"0300", kDERPrimitive, kDERTagBitString, 0},
        {"a003 020100", kDERConstructed, 0x5000, 3},  // context-specific [0], constructed
        {long128.c_str(), kDERPrimitive, kDERTagInteger, 128},
        {"0281 05 0102030405", kDERMalformed, 0, 0},  // long form where the short form would do
        {"0280", kDERMalformed, 0, 0},                // indefinite length
        {"0285 0000000001 00", kDERMalformed, 0, 0},  // five length bytes
        {"0282 0080", kDERMalformed, 0, 0},           // leading zero length byte
        {"1f0100", kDERMalformed, 0, 0},              // high-tag-number form
        {"02", kDERMalformed, 0, 0},                  // no length byte
        {"0205 01", kDERMalformed, 0, 0},             // content longer than the level
        {"0284 ffffffff 00", kDERMalformed, 0, 0},    // huge length, little data
        {"0282 01", kDERMalformed, 0, 0},             // length bytes cut off
    };
    for (const Case& c : cases) {
        CDERIterator iterator;
        const Bytes bytes = FromHex(c.bytes);
        ASSERT_EQ(Init(iterator, bytes), c.result) << c.bytes;
        if (c.result == kDERPrimitive || c.result == kDERConstructed) {  // an element was read
            EXPECT_EQ(iterator.m_dwTagCode, c.tagCode) << c.bytes;
            EXPECT_EQ(iterator.m_dwContentLength, c.contentLength) << c.bytes;
            // Each accepted input is a single element. For the constructed ones this also shows
            // that stepping on passes over the content and does not go into it: a003 020100 ends
            // here although it holds an INTEGER.
            EXPECT_EQ(DERNext(iterator), kDEREnd);
        }
    }
}

TEST(DERReaderTest, LevelsAreWalkedAndEnteredOnlyAtTheirLastElement) {
    // The length 06 covers only the first two INTEGERs. The third stands beside the SEQUENCE on
    // the outer level, so the SEQUENCE is not the last element there.
    const Bytes bytes = FromHex("3006 020101 020102 020103");
    CDERIterator iterator;
    ASSERT_EQ(Init(iterator, bytes), kDERConstructed);
    EXPECT_EQ(DEREnter(iterator), 0) << "the SEQUENCE is followed by another element";

    const Bytes single = FromHex("3006 020101 020102");
    // DERInit starts a used iterator afresh on other bytes, whatever state the refused entry left.
    ASSERT_EQ(Init(iterator, single), kDERConstructed);
    ASSERT_EQ(DEREnter(iterator), kDERPrimitive);
    uint32_t value = 0;
    // Reading a value does not move the iterator. The second INTEGER is reached only by the
    // DERNext that follows.
    ASSERT_TRUE(DERReadSmallInteger(iterator, value));
    EXPECT_EQ(value, 1u);
    ASSERT_EQ(DERNext(iterator), kDERPrimitive);
    ASSERT_TRUE(DERReadSmallInteger(iterator, value));
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(DERNext(iterator), kDEREnd);
    // Asking again at the end must give the end again, so a caller may repeat the step without
    // harm.
    EXPECT_EQ(DERNext(iterator), kDEREnd);

    const Bytes empty = FromHex("3000");
    ASSERT_EQ(Init(iterator, empty), kDERConstructed);
    // An empty SEQUENCE can be entered, but there is no first element to stand on.
    EXPECT_EQ(DEREnter(iterator), kDEREnd);
}

TEST(DERReaderTest, SmallIntegersMustBeMinimalAndNonNegative) {
    struct Case {
        const char* content;
        bool accepted;
        uint32_t value;
    };
    // A leading 00 is allowed only when the next byte has its top bit set: 0080 is 128, while 007f
    // should have been 7f. A lone 80 is -128 and refused. 00ffffffff has five bytes but still fits
    // 32 bits; 0100000000 is one too large.
    const Case cases[] = {
        {"00", true, 0},          {"7f", true, 127},
        {"0080", true, 128},      {"007f", false, 0},
        {"80", false, 0},         {"00ffffffff", true, 0xffffffff},
        {"0100000000", false, 0}, {"000000000001", false, 0},
        {"", false, 0},           {"01020304", true, 0x01020304},
    };
    for (const Case& c : cases) {
        const Bytes bytes = Integer(c.content);
        CDERIterator iterator;
        ASSERT_EQ(Init(iterator, bytes), kDERPrimitive);
        // A starting value that no case expects, so an accepted read that stored nothing would
        // show.
        uint32_t value = 12345;
        EXPECT_EQ(DERReadSmallInteger(iterator, value), c.accepted) << c.content;
        if (c.accepted) {
            EXPECT_EQ(value, c.value) << c.content;
        }
    }
}

TEST(DERReaderTest, BigIntegersAreMinimalSignedAndBounded) {
    struct Case {
        const char* content;
        // Zero means the caller sets no maximum, and then only the reader's own ceiling applies.
        uint32_t maximumBits;
        bool accepted;
        const char* magnitude;
        int sign;
    };
    // Negative numbers must be minimal too. ff80 is refused because 80 alone already says -128,
    // while ff7f is -129 and needs both bytes. The limit counts value bits, without the sign byte:
    // 00ffff has 16 and passes a maximum of 16, and 7fff has 15 and fails one of 14.
    const Case cases[] = {
        {"007f", 0, false, "", 0},       {"0080", 0, true, "80", 1},    {"ff80", 0, false, "", 0},
        {"ff7f", 0, true, "81", -1},     {"80", 0, true, "80", -1},     {"00", 0, true, "0", 0},
        {"", 0, false, "", 0},           {"7fff", 15, true, "7fff", 1}, {"7fff", 14, false, "", 0},
        {"00ffff", 16, true, "ffff", 1}, {"01000000", 8, false, "", 0},  // 4 bytes x 8 > 8 + 16: refused
                                                                         // before conversion
    };
    for (const Case& c : cases) {
        const Bytes bytes = Integer(c.content);
        CDERIterator iterator;
        ASSERT_EQ(Init(iterator, bytes), kDERPrimitive);
        MPNumber number;
        ASSERT_EQ(DERReadBigInteger(iterator, number, c.maximumBits), c.accepted) << c.content;
        if (!c.accepted) continue;
        EXPECT_EQ(MPSign(number), c.sign) << c.content;
        MPNumber magnitude;
        if (c.sign < 0) {
            // In two's complement, inverting -129 gives 128, and adding 1 gives 129, the expected
            // 81.
            MPNot(magnitude, number);  // -v - 1, then + 1
            MPAddSmall(magnitude, magnitude, 1);
        } else {
            MPCopy(magnitude, number);
        }
        EXPECT_EQ(HexOf(magnitude), c.magnitude) << c.content;
    }
    // The ceiling holds when the caller gives no maximum.
    const Bytes huge = Integer("01" + std::string(2 * (kDERIntegerBitCeiling / 8), '0'));
    // The content above is 01 followed by as many zero bytes as the ceiling holds, so the value
    // needs one bit more than those bytes offer.
    CDERIterator iterator;
    ASSERT_EQ(Init(iterator, huge), kDERPrimitive);
    MPNumber number;
    EXPECT_FALSE(DERReadBigInteger(iterator, number, 0));
}

TEST(DERReaderTest, KeysMadeByOpenSSLReadBackToTheirNumbers) {
    ASSERT_TRUE(IsToolAvailable("openssl"));
    ScratchDirectory directory;
    for (const int bits : {512, 1024, 2048, 4096}) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        SOpenSSLKey key;
        ASSERT_TRUE(GenerateOpenSSLKey(bits, directory.Path().string(), &key));

        RSAPublicKeyData publicKey;
        RSAPrivateKeyData privateKey;
        CDERIterator iterator;
        ASSERT_EQ(DERInit(iterator, static_cast<uint32_t>(key.privateDer.size()), key.privateDer.data()),
                  kDERConstructed);
        // The maximum is inclusive, since the 4096-bit key has to pass it as well.
        ASSERT_TRUE(DERReadRSAPrivateKey(publicKey, privateKey, 4096, iterator));
        EXPECT_EQ(HexOf(publicKey.n), key.Number("modulus"));
        EXPECT_EQ(HexOf(publicKey.e), key.Number("publicExponent"));
        EXPECT_EQ(HexOf(privateKey.d), key.Number("privateExponent"));
        EXPECT_EQ(HexOf(privateKey.p), key.Number("prime1"));
        EXPECT_EQ(HexOf(privateKey.q), key.Number("prime2"));
        EXPECT_EQ(HexOf(privateKey.dP), key.Number("exponent1"));
        EXPECT_EQ(HexOf(privateKey.dQ), key.Number("exponent2"));
        EXPECT_EQ(HexOf(privateKey.qInv), key.Number("coefficient"));
        // The length is that of the number. The 00 that DER puts before a modulus with its top bit
        // set is not counted, so 1024 bits give 128 and not 129.
        EXPECT_EQ(publicKey.m_dwByteLength, static_cast<uint32_t>(bits / 8));
        EXPECT_EQ(privateKey.m_dwByteLength, static_cast<uint32_t>(bits / 8));

        RSAPublicKeyData onlyPublic;
        // The public file is a SEQUENCE of just the modulus and the exponent. The iterator must be
        // set up again because the earlier read used it on other bytes.
        ASSERT_EQ(DERInit(iterator, static_cast<uint32_t>(key.publicDer.size()), key.publicDer.data()),
                  kDERConstructed);
        ASSERT_TRUE(DERReadRSAPublicKey(onlyPublic, 4096, iterator));
        EXPECT_EQ(HexOf(onlyPublic.n), key.Number("modulus"));
        EXPECT_EQ(HexOf(onlyPublic.e), key.Number("publicExponent"));

        // A maximum below the key's size refuses it.
        if (bits > 512) {
            ASSERT_EQ(DERInit(iterator, static_cast<uint32_t>(key.publicDer.size()), key.publicDer.data()),
                      kDERConstructed);
            // For the 1024-bit key the maximum is 512.
            EXPECT_FALSE(DERReadRSAPublicKey(onlyPublic, static_cast<uint32_t>(bits / 2), iterator));
        }
    }
}

TEST(DERReaderTest, KeyStructureViolationsAreRefused) {
    const std::string modulus = "00c0ffee00112233445566778899aabbccddeeff";
    // Used for the cut-short case. The last INTEGER takes 22 bytes: tag, length and 20 of content.
    // Dropping 21 leaves its tag alone at the end. Tlv then writes a length that fits the
    // shortened body, so the outer framing stays valid and only the inner element is broken.
    const Bytes body = PrivateKeyBody("00");
    struct Case {
        const char* name;
        Bytes der;
        bool isPrivate;
        bool accepted;
    };
    const Case cases[] = {
        {"public key", Tlv(0x30, Concat({Integer(modulus), Integer("010001")})), false, true},
        {"public key with a third INTEGER",
         Tlv(0x30, Concat({Integer(modulus), Integer("03"), Integer("05")})), false, false},
        {"public key missing the exponent", Tlv(0x30, Integer(modulus)), false, false},
        {"negative modulus",
         Tlv(0x30, Concat({Integer("c0ffee00112233445566778899aabbccddeeff"), Integer("03")})), false, false},
        {"zero exponent", Tlv(0x30, Concat({Integer(modulus), Integer("00")})), false, false},
        {"modulus under 12 bytes", Tlv(0x30, Concat({Integer("00c0ffee0011223344"), Integer("03")})), false,
         false},
        {"exponent not an INTEGER", Tlv(0x30, Concat({Integer(modulus), Tlv(0x04, FromHex("03"))})), false,
         false},
        {"not a SEQUENCE", Tlv(0x31, Concat({Integer(modulus), Integer("03")})), false, false},
        {"private key version 0", Tlv(0x30, PrivateKeyBody("00")), true, true},
        {"private key version 1 with other primes", Tlv(0x30, Concat({PrivateKeyBody("01"), Tlv(0x30, {})})),
         true, true},
        {"private key version 1 without other primes", Tlv(0x30, PrivateKeyBody("01")), true, false},
        {"private key version 2", Tlv(0x30, PrivateKeyBody("02")), true, false},
        {"private key with trailing element", Tlv(0x30, Concat({PrivateKeyBody("00"), Integer("01")})), true,
         false},
        {"private key cut short", Tlv(0x30, Bytes(body.begin(), body.end() - 21)), true, false},
    };
    for (const Case& c : cases) {
        CDERIterator iterator;
        // Even the cases to be refused must frame correctly as one constructed element, the SET
        // with tag 31 included. The refusal then comes from the key reader and not from the
        // framing.
        ASSERT_EQ(Init(iterator, c.der), kDERConstructed) << c.name;
        RSAPublicKeyData publicKey;
        RSAPrivateKeyData privateKey;
        // Both readers get the same generous maximum, so size is not what turns a case down.
        const bool accepted = c.isPrivate ? DERReadRSAPrivateKey(publicKey, privateKey, 4096, iterator)
                                          : DERReadRSAPublicKey(publicKey, 4096, iterator);
        EXPECT_EQ(accepted, c.accepted) << c.name;
    }
}
