#include "security/PKCS1.h"

#include <cstring>

#include "platform/SecureRandom.h"

namespace {

// 0xFF when `x` is zero, else 0x00, without branching on `x`.
uint8_t ZeroMask(uint32_t x) {
    return static_cast<uint8_t>(((x | (0u - x)) >> 31) - 1u);
}

}  // namespace

bool PKCS1EncodeType2(uint8_t* block, size_t k, const uint8_t* message, size_t length) {
    if (k < length + kPKCS1Overhead) return false;
    const size_t padding = k - length - 3;
    block[0] = 0;
    block[1] = 2;
    uint8_t* ps = block + 2;
    if (!platform::FillSecureRandom(ps, padding)) return false;
    // Zero bytes are drawn again, one small batch at a time, until none is left.
    for (size_t i = 0; i < padding; ++i) {
        for (int attempt = 0; ps[i] == 0 && attempt < 1000; ++attempt) {
            if (!platform::FillSecureRandom(&ps[i], 1)) return false;
        }
        if (ps[i] == 0) return false;
    }
    block[2 + padding] = 0;
    if (length > 0) std::memcpy(block + 3 + padding, message, length);
    return true;
}

uint8_t PKCS1CheckType2FixedLength(const uint8_t* block, size_t k, size_t length) {
    if (k < length + kPKCS1Overhead) return 0;
    const size_t separator = k - length - 1;
    uint8_t good = ZeroMask(block[0]);
    good &= ZeroMask(block[1] ^ 2u);
    for (size_t i = 2; i < separator; ++i) good &= static_cast<uint8_t>(~ZeroMask(block[i]));
    good &= ZeroMask(block[separator]);
    return good;
}
