#pragma once
#include <cstdint>

#include "security/MPNumber.h"

// The RSA key records of the byte RSA, filled by the DER key reader. Plain values owned by the caller.

struct RSAPublicKeyData {
    uint32_t m_dwByteLength = 0;  // modulus length in bytes; 0 until set
    MPNumber n;                   // modulus
    MPNumber e;                   // public exponent
};

struct RSAPrivateKeyData {
    uint32_t m_dwByteLength = 0;  // length of p x q in bytes; 0 until set
    MPNumber d;                   // private exponent
    MPNumber p;                   // prime 1
    MPNumber q;                   // prime 2
    MPNumber dP;                  // d mod (p - 1)
    MPNumber dQ;                  // d mod (q - 1)
    MPNumber qInv;                // q^-1 mod p
};

// All numbers 0, byte length 0.
void RSAPublicKeyInit(RSAPublicKeyData& key);
void RSAPrivateKeyInit(RSAPrivateKeyData& key);

// Sets the byte length from the modulus (the key byte length of n); true when it is not 0.
bool RSAPublicKeySetByteLength(RSAPublicKeyData& key);
// Sets the byte length from p x q; true when it is not 0.
bool RSAPrivateKeySetByteLength(RSAPrivateKeyData& key);
