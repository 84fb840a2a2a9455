/*
 * Carries numbers to and from libcrypto's BIGNUM: MPNumber as big-endian magnitude bytes with the
 * sign set apart, BigInt as decimal text that includes its sign.
 */
#include "security/BigNumBridge.h"

#include <openssl/crypto.h>

#include <vector>

BNPtr MPToBN(const MPNumber& number) {
    const int32_t count = MPDigitCount(number);
    std::vector<uint8_t> bytes(2 * static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t digit = MPDigit(number, i);
        // Digit 0 is the least significant and fills the last two bytes: digits 0x5678, 0x1234
        // become 12 34 56 78.
        bytes[bytes.size() - 2 * i - 1] = static_cast<uint8_t>(digit);
        bytes[bytes.size() - 2 * i - 2] = static_cast<uint8_t>(digit >> 8);
    }
    BNPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (bn && MPSign(number) < 0) BN_set_negative(bn.get(), 1);
    return bn;
}

void BNToMP(const BIGNUM* bn, MPNumber& number) {
    std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    MPFromBytes(number, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // BN_bn2bin writes only the magnitude, so the sign is restored through m_iUsed; a zero result
    // is left alone.
    if (BN_is_negative(bn) && MPSign(number) > 0) number.m_iUsed = -number.m_iUsed;
}

BNPtr BigIntToBN(const BigInt& number) {
    const std::string text = number.ToString();
    BIGNUM* bn = nullptr;
    if (BN_dec2bn(&bn, text.c_str()) == 0) {
        BN_free(bn);
        return nullptr;
    }
    return BNPtr(bn);
}

bool BNToBigInt(const BIGNUM* bn, BigInt& number) {
    char* text = BN_bn2dec(bn);
    if (!text) return false;
    // Copying lets the library's buffer be freed before parsing, whatever FromText returns.
    const std::string copy(text);
    OPENSSL_free(text);
    return BigInt::FromText(copy.data(), copy.size(), number) == BigInt::kParsed;
}
