// The 16-bit-digit number of the byte RSA: byte conversions both ways, the arithmetic against 128-bit
// integers, the guards, and modular exponentiation against Python's pow().
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "security/MPNumber.h"
#include "security/RSAKeyData.h"
#include "tests/security/OpenSSLPeer.h"
#include "tests/support/FatalCapture.h"
#include "tests/support/ShellPipe.h"

namespace {

// Spells the value as 16 big-endian bytes of two's complement and reads them back with the signed
// conversion, so a negative value keeps its sign: -3 becomes fifteen ff bytes followed by fd.
// Every test that uses this helper therefore also depends on MPFromSignedBytes.
MPNumber FromInt(__int128 value) {
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[15 - i] = static_cast<uint8_t>(static_cast<unsigned __int128>(value) >> (8 * i));
    MPNumber number;
    MPFromSignedBytes(number, bytes, 16);
    return number;
}

// Inverse of FromInt. Only the low 128 bits come back, so the number has to fit a signed 128-bit
// integer; sixteen ff bytes turn into -1 through the final cast.
__int128 ToInt(const MPNumber& number) {
    uint8_t bytes[16];
    MPToBytes(bytes, 16, number);
    unsigned __int128 value = 0;
    for (const uint8_t b : bytes) value = (value << 8) | b;
    return static_cast<__int128>(value);
}

std::string HexOf(const MPNumber& number) {
    // The spare byte holds the zero sign extension of a non-negative number, which MinimalHex
    // strips again. A negative number would show up with leading ff digits.
    Bytes bytes(static_cast<size_t>(MPByteLength(number)) + 1);
    MPToBytes(bytes.data(), static_cast<uint32_t>(bytes.size()), number);
    return MinimalHex(bytes);
}

}  // namespace

TEST(MPNumberTest, ToBytesWritesRightAlignedTwosComplement) {
    struct Case {
        __int128 value;
        uint32_t length;
        const char* bytes;
    };
    // A length beyond the number is filled with its sign, so -256 (ff00) becomes ffff00. A shorter
    // length keeps only the low bytes: 0x123456 in two bytes loses its 12, and -129 (ff7f) in one
    // byte leaves 7f, which no longer looks negative.
    const Case cases[] = {
        {0x1234, 4, "00001234"}, {-1, 2, "ffff"},     {0x123456, 2, "3456"},
        {0, 3, "000000"},        {-256, 3, "ffff00"}, {-129, 1, "7f"},  // the top byte does not fit
    };
    for (const Case& c : cases) {
        Bytes bytes(c.length);
        MPToBytes(bytes.data(), c.length, FromInt(c.value));
        EXPECT_EQ(ToHex(bytes), c.bytes);
    }
}

TEST(MPNumberTest, FromBytesReadsUnsignedAndSignedForms) {
    struct Case {
        const char* bytes;
        __int128 unsignedValue;
        __int128 signedValue;
    };
    // The signed form takes the top bit of the first byte as the sign: ff7f is 65407 unsigned and
    // 65407 - 65536 = -129 signed. A leading zero byte keeps 0080 positive, and empty input reads
    // as zero in both forms.
    const Case cases[] = {
        {"", 0, 0},
        {"05", 5, 5},
        {"ff", 255, -1},
        {"80", 128, -128},
        {"0080", 128, 128},
        {"ff7f", 0xff7f, -129},
        {"123456", 0x123456, 0x123456},
        {"000001", 1, 1},
        {"800000", 0x800000, -0x800000},
    };
    for (const Case& c : cases) {
        const Bytes bytes = FromHex(c.bytes);
        MPNumber fast, slow, signedNumber;
        MPFromBytes(fast, bytes.data(), static_cast<uint32_t>(bytes.size()));
        MPFromBytesSlow(slow, bytes.data(), static_cast<uint32_t>(bytes.size()));
        MPFromSignedBytes(signedNumber, bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_TRUE(ToInt(fast) == c.unsignedValue) << c.bytes;
        EXPECT_TRUE(MPEqual(fast, slow)) << c.bytes;
        EXPECT_TRUE(ToInt(signedNumber) == c.signedValue) << c.bytes;
    }
    // Long random inputs: both unsigned forms agree, and the signed form writes back to the same bytes.
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        // Lengths run from 7 to 140 bytes, odd and even, so some inputs end in half a digit. Most
        // are too long for ToInt, which is why the numbers are compared with each other and with
        // the input bytes.
        const Bytes bytes = PseudoRandomBytes(seed * 7, seed);
        MPNumber fast, slow, signedNumber;
        MPFromBytes(fast, bytes.data(), static_cast<uint32_t>(bytes.size()));
        MPFromBytesSlow(slow, bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_TRUE(MPEqual(fast, slow));
        MPFromSignedBytes(signedNumber, bytes.data(), static_cast<uint32_t>(bytes.size()));
        Bytes back(bytes.size());
        MPToBytes(back.data(), static_cast<uint32_t>(back.size()), signedNumber);
        EXPECT_EQ(back, bytes);
    }
}

TEST(MPNumberTest, LengthsAndDigits) {
    struct Case {
        const char* bytes;
        int32_t digits, bits, byteLength, keyByteLength;
    };
    // Zero has no digits but still counts as one bit and one byte. 010000 is 65536, which takes 17
    // bits and so a second digit and a third byte. The key length stays 0 until the number reaches
    // 12 bytes.
    const Case cases[] = {
        {"", 0, 1, 1, 0},
        {"01", 1, 1, 1, 0},
        {"8000", 1, 16, 2, 0},
        {"010000", 2, 17, 3, 0},
        {"ffffffffffffffffffffff", 6, 88, 11, 0},     // 11 bytes: too short for a key
        {"ffffffffffffffffffffffff", 6, 96, 12, 12},  // 12 bytes
    };
    for (const Case& c : cases) {
        const Bytes bytes = FromHex(c.bytes);
        MPNumber number;
        MPFromBytes(number, bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_EQ(MPDigitCount(number), c.digits) << c.bytes;
        EXPECT_EQ(MPBitLength(number, 2), c.bits) << c.bytes;
        EXPECT_EQ(MPByteLength(number), c.byteLength) << c.bytes;
        EXPECT_EQ(MPKeyByteLength(number), c.keyByteLength) << c.bytes;
    }
    MPNumber number;
    // Digits are numbered from the low end, so 0x12345678 has 5678 at index 0 and 1234 at index 1.
    // Indexes past the top or below zero read as 0.
    MPSetUInt32(number, 0x12345678);
    EXPECT_EQ(MPDigit(number, 0), 0x5678u);
    EXPECT_EQ(MPDigit(number, 1), 0x1234u);
    EXPECT_EQ(MPDigit(number, 2), 0u);
    EXPECT_EQ(MPDigit(number, -1), 0u);
    EXPECT_EQ(MPSign(number), 1);
    // A freed number can still be queried and then reads as zero.
    MPFree(number);
    EXPECT_EQ(MPSign(number), 0);
}

TEST(MPNumberTest, ArithmeticMatches128BitIntegers) {
    // The fixed seed repeats the same operands on each run, so a failing round can be reproduced.
    std::mt19937_64 generator(42);
    auto draw = [&generator]() {
        // Mixed magnitudes: small, one digit, up to 62 bits; both signs.
        const int shift = static_cast<int>(generator() % 62);
        // The shift leaves between 1 and 62 random bits. A product then stays below 2^124 and a
        // left shift by at most 39 below 2^101, so the 128-bit reference results cannot overflow.
        __int128 v = static_cast<__int128>(generator() >> (63 - shift));
        return (generator() & 1) ? -v : v;
    };
    for (int i = 0; i < 2000; ++i) {
        const __int128 a = draw(), b = draw();
        MPNumber x = FromInt(a), y = FromInt(b), r;
        MPAdd(r, x, y);
        ASSERT_TRUE(ToInt(r) == a + b);
        MPMultiply(r, x, y);
        ASSERT_TRUE(ToInt(r) == a * b);
        MPNot(r, x);
        // Inverting all bits in two's complement gives -a - 1, for instance 5 becomes -6.
        ASSERT_TRUE(ToInt(r) == -a - 1);
        const uint32_t shift = static_cast<uint32_t>(generator() % 40);
        MPShiftLeft(r, x, shift);
        // The reference multiplies by a power of two because shifting a negative signed integer
        // left is undefined before C++20.
        ASSERT_TRUE(ToInt(r) == a * (static_cast<__int128>(1) << shift));
        // Stays below 65536 so that the small operand fits one 16-bit digit.
        const uint32_t small = static_cast<uint32_t>(generator() % 65536);
        MPAddSmall(r, x, small);
        ASSERT_TRUE(ToInt(r) == a + small);
        // MPSubtract reports a fatal error for negative operands, as the guard test below checks,
        // so only non-negative pairs get here. The difference itself may be negative: 3 - 5 gives
        // -2.
        if (a >= 0 && b >= 0) {
            MPSubtract(r, x, y);
            ASSERT_TRUE(ToInt(r) == a - b);
            MPSubtractSmall(r, x, small);
            ASSERT_TRUE(ToInt(r) == a - small);
        }
        // Results may be written over an operand.
        MPAdd(x, x, y);
        // From here on x holds the sum and no longer matches a, so this check has to stay last in
        // the round.
        ASSERT_TRUE(ToInt(x) == a + b);
    }
}

TEST(MPNumberTest, GuardsOfInternalUseAreFatal) {
    struct Case {
        __int128 a, b;
        const char* text;
    };
    // Operands of different sign hit the mismatch guard in either order; two negative ones agree
    // in sign and must be caught by the other guard.
    const Case cases[] = {
        {5, -3, "Mismatch signs"}, {-5, 3, "Mismatch signs"}, {-5, -3, "May not be negative"}};
    for (const Case& c : cases) {
        FatalCapture capture;
        MPNumber r;
        MPSubtract(r, FromInt(c.a), FromInt(c.b));
        ASSERT_EQ(FatalCapture::Reports().size(), 1u);
        EXPECT_NE(FatalCapture::Reports()[0].text.find(c.text), std::string::npos);
    }
    FatalCapture capture;
    // While reports are captured the call returns to the test, here with 0 as the length for a
    // base it does not accept.
    EXPECT_EQ(MPBitLength(FromInt(5), 10), 0);
    ASSERT_EQ(FatalCapture::Reports().size(), 1u);
    EXPECT_NE(FatalCapture::Reports()[0].text.find("Invalid base"), std::string::npos);
}

TEST(MPNumberTest, ModularExponentiationMatchesPython) {
    ASSERT_TRUE(IsToolAvailable("python3"));
    struct Case {
        Bytes base, exponent, modulus;
    };
    // A case small enough to check by hand: 4^13 is 67108864, and 497 * 135027 = 67108419 leaves
    // 445.
    std::vector<Case> cases = {{FromHex("04"), FromHex("0d"), FromHex("01f1")}};  // 4^13 mod 497 = 445
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        Bytes modulus = PseudoRandomBytes(64 * seed, seed);
        // The top bit makes each modulus use its full length, from 512 bits for seed 1 to 2048
        // bits for seed 4. The base is drawn separately at the same length, so it may exceed the
        // modulus.
        modulus[0] |= 0x80;
        modulus.back() |= (seed % 2) ? 1 : 0;  // odd and even moduli
        cases.push_back(
            {PseudoRandomBytes(64 * seed, seed + 100), PseudoRandomBytes(16 * seed, seed + 200), modulus});
    }
    for (const Case& c : cases) {
        MPNumber base, exponent, modulus, result;
        MPFromBytes(base, c.base.data(), static_cast<uint32_t>(c.base.size()));
        MPFromBytes(exponent, c.exponent.data(), static_cast<uint32_t>(c.exponent.size()));
        MPFromBytes(modulus, c.modulus.data(), static_cast<uint32_t>(c.modulus.size()));
        ASSERT_TRUE(MPModExp(result, base, exponent, modulus));
        std::string expected;
        // The script contains only single quotes, so it can stand inside the double quotes of the
        // shell command.
        const std::string script = "print(format(pow(0x" + ToHex(c.base) + ", 0x" + ToHex(c.exponent) +
                                   ", 0x" + ToHex(c.modulus) + "), 'x'))";
        ASSERT_EQ(RunOpenSSL("python3 -c \"" + script + "\"", "", &expected), 0);
        // Python's 'x' format gives lower-case hex without leading zeros, the same form as HexOf;
        // print adds the newline.
        EXPECT_EQ(HexOf(result) + "\n", expected);
    }
}

TEST(MPNumberTest, ModularExponentiationRefusesBadOperands) {
    MPNumber base = FromInt(7), exponent = FromInt(3), result = FromInt(99);
    EXPECT_FALSE(MPModExp(result, base, exponent, FromInt(0)));
    // The refusal also clears the result, which held 99 before the call.
    EXPECT_EQ(MPSign(result), 0);
    EXPECT_FALSE(MPModExp(result, base, exponent, FromInt(-11)));
    EXPECT_FALSE(MPModExp(result, base, FromInt(-1), FromInt(11)));
    // A negative base is allowed and the result is the non-negative remainder: (-2)^3 = -8, and -8
    // + 11 = 3.
    EXPECT_TRUE(MPModExp(result, FromInt(-2), exponent, FromInt(11)));  // (-8) mod 11
    EXPECT_TRUE(ToInt(result) == 3);
}

TEST(MPNumberTest, KeyRecordsStartEmptyAndTakeTheirByteLength) {
    RSAPublicKeyData publicKey;
    RSAPrivateKeyData privateKey;
    RSAPublicKeyInit(publicKey);
    RSAPrivateKeyInit(privateKey);
    EXPECT_EQ(publicKey.m_dwByteLength, 0u);
    // No numbers have been set yet, so neither record can derive a length and both calls must
    // refuse.
    EXPECT_FALSE(RSAPublicKeySetByteLength(publicKey));
    EXPECT_FALSE(RSAPrivateKeySetByteLength(privateKey));
    const Bytes modulus = FromHex("c0ffee0000000000000000000000000000000001");  // 20 bytes
    MPFromBytes(publicKey.n, modulus.data(), static_cast<uint32_t>(modulus.size()));
    EXPECT_TRUE(RSAPublicKeySetByteLength(publicKey));
    EXPECT_EQ(publicKey.m_dwByteLength, 20u);
    privateKey.p = FromInt(static_cast<__int128>(0xFFFFFFFFFFFFull));
    // Both factors are 2^48 - 1, so the product is 2^96 - 2^49 + 1, which fills exactly 96 bits.
    // That is the shortest length the key check accepts.
    privateKey.q = FromInt(static_cast<__int128>(0xFFFFFFFFFFFFull));  // product of 12 bytes
    EXPECT_TRUE(RSAPrivateKeySetByteLength(privateKey));
    EXPECT_EQ(privateKey.m_dwByteLength, 12u);
}
