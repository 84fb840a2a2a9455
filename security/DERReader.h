#pragma once
#include <cstdint>

#include "security/MPNumber.h"
#include "security/RSAKeyData.h"

// A small, strict reader of DER (ITU-T X.690 distinguished encoding) for RSA keys: one level of
// elements at a time, no copies and no allocation for the walk (the iterator points into the caller's
// buffer, which must outlive it). Every length in the input is checked against what is left of its
// level before it is used; long-form lengths must be minimal and at most four bytes. Reentrant: an
// iterator belongs to one thread.

// Tag codes: (class bits of the tag byte, 0xC0, shifted left by 7) | tag number (low 5 bits) |
// 0x1000 for a constructed element.
constexpr uint32_t kDERTagSequence = 0x1010;
constexpr uint32_t kDERTagInteger = 0x0002;
constexpr uint32_t kDERTagBitString = 0x0003;
constexpr uint32_t kDERTagObjectIdentifier = 0x0006;

// Results of reading an element.
constexpr int kDERMalformed = 0;
constexpr int kDERPrimitive = 1;
constexpr int kDERConstructed = 2;
constexpr int kDEREnd = 3;  // end of the level: nothing read

// Numbers are never read beyond this many bits, whatever maximum the caller gives (0 included): a
// bound on the work an outside input can cause.
constexpr uint32_t kDERIntegerBitCeiling = 16384;

struct CDERIterator {
    uint32_t m_dwLength = 0;           // bytes in the level
    const uint8_t* m_pData = nullptr;  // start of the level
    uint32_t m_dwOffset = 0;           // where the next element starts
    uint32_t m_dwTagCode = 0;          // of the current element
    uint32_t m_dwContentLength = 0;    // of the current element
    const uint8_t* m_pContent = nullptr;
};

// Makes `length` bytes at `data` the level, clears the rest and reads the first element (result 0-3).
int DERInit(CDERIterator& iterator, uint32_t length, const uint8_t* data);

// Reads the next element of the level: 0 malformed, 1 primitive, 2 constructed, 3 end of the level.
int DERNext(CDERIterator& iterator);

// When the current element is the last of its level, makes its content the level and reads the first
// inner element (result 0-3); otherwise 0.
int DEREnter(CDERIterator& iterator);

// The current element's content as a non-negative 32-bit value (1 to 5 content bytes, minimal form,
// 5 bytes only with a leading 0). False when it does not fit or is not minimal.
bool DERReadSmallInteger(const CDERIterator& iterator, uint32_t& value);

// The current element's content as a signed two's-complement big-endian number. Refused (false) when
// empty or not minimal, or when it has more bits than `maximumBits` (0: no maximum of the caller's; the
// ceiling above holds in any case).
bool DERReadBigInteger(const CDERIterator& iterator, MPNumber& number, uint32_t maximumBits);

// The current element as an RSAPublicKey (SEQUENCE of two positive INTEGERs, modulus and exponent, and
// nothing else); also sets the key's byte length, which must not be 0. False on any violation; numbers
// already read stay in the record.
bool DERReadRSAPublicKey(RSAPublicKeyData& key, uint32_t maximumBits, CDERIterator& iterator);

// The current element as a PKCS #1 RSAPrivateKey (version 0 or 1, then eight positive INTEGERs; version
// 1 must be followed by the other-prime SEQUENCE, which is not read). Fills both records and sets
// their byte lengths, which must not be 0.
bool DERReadRSAPrivateKey(RSAPublicKeyData& publicKey, RSAPrivateKeyData& privateKey, uint32_t maximumBits,
                          CDERIterator& iterator);
