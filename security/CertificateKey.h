#pragma once
#include <cstdint>

#include "security/RSAKeyData.h"

// Finding the RSA key of an X.509 certificate (DER) without parsing the certificate as a whole: the
// elements are walked depth first; an element whose first inner element is the rsaEncryption object
// identifier (1.2.840.113549.1.1.1) marks the element after it, and a marked primitive BIT STRING with
// no unused bits is read as an RSAPublicKey of at most `maximumBits` bits. Every length is checked
// against its enclosing level, and nesting deeper than kCertificateMaxDepth levels ends the walk, so
// any input is safe. Reentrant; the certificate must outlive the call only.

constexpr int kCertificateMaxDepth = 24;

// True when a key was found; `key` then holds it (with its byte length set).
bool FindCertificatePublicKey(const uint8_t* certificate, uint32_t length, uint32_t maximumBits,
                              RSAPublicKeyData& key);
