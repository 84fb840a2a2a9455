#pragma once
#include "security/MPNumber.h"
#include "security/RSAKeyData.h"

// The RSA operations of the handshake on MPNumber keys read by the DER reader.

// input^e mod n. False when the key is unusable (result 0).
bool RSAPublicOperation(MPNumber& result, const MPNumber& input, const RSAPublicKeyData& publicKey);

// input^d mod n. With the CRT numbers of the private key it works modulo p and q (four times faster)
// and checks the result against the public exponent, falling back to the plain form when the check
// fails. False when the key is unusable (result 0).
bool RSAPrivateOperation(MPNumber& result, const MPNumber& input, const RSAPublicKeyData& publicKey,
                         const RSAPrivateKeyData& privateKey);
