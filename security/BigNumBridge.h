#pragma once
#include <openssl/bn.h>

#include <memory>

#include "security/BigInt.h"
#include "security/MPNumber.h"

// Conversions between the security layer's numbers and libcrypto's BIGNUM, for the few operations the
// layer hands to that library. Only this layer's sources include it. Null results mean the library had
// no memory (or, for text, refused it).

struct BNDeleter {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BNCtxDeleter {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNDeleter>;
using BNCtxPtr = std::unique_ptr<BN_CTX, BNCtxDeleter>;

BNPtr MPToBN(const MPNumber& number);
// Sets `number` from `bn` (sign kept).
void BNToMP(const BIGNUM* bn, MPNumber& number);

// Through decimal text (BN_dec2bn / BN_bn2dec).
BNPtr BigIntToBN(const BigInt& number);
bool BNToBigInt(const BIGNUM* bn, BigInt& number);
