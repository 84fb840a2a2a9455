/*
 * Reads DER elements one at a time and builds RSA key records from them. DERNext does the parsing
 * and bounds checks; DERInit and DEREnter set a level and then call it, so after either of them
 * the first element is already current. The integer readers work on the current element and leave
 * its tag to their callers. The key readers enter the outer SEQUENCE, take the numbers in their
 * fixed order and insist on reaching the end of the level.
 */
#include "security/DERReader.h"

#include "foundation/TraceFrame.h"

namespace {

// The next element must be a primitive INTEGER; reads it as a positive number.
bool ReadPositiveInteger(CDERIterator& iterator, MPNumber& number, uint32_t maximumBits) {
    // Advances before reading, so it cannot be used for the first element of a level, which
    // DEREnter has already read.
    if (DERNext(iterator) != kDERPrimitive || iterator.m_dwTagCode != kDERTagInteger) return false;
    return DERReadBigInteger(iterator, number, maximumBits) && MPSign(number) > 0;
}

}  // namespace

int DERInit(CDERIterator& iterator, uint32_t length, const uint8_t* data) {
    iterator = CDERIterator();
    iterator.m_dwLength = data ? length : 0;
    iterator.m_pData = data;
    return DERNext(iterator);
}

int DERNext(CDERIterator& iterator) {
    // Element layout: tag byte, length (short form below 128, or 0x80 | n followed by n big-endian
    // length bytes), content.
    const uint32_t length = iterator.m_dwLength;
    // Works on a local offset; the iterator is updated only after all checks pass, so a malformed
    // element or the end of the level leaves the previous element current.
    uint32_t offset = iterator.m_dwOffset;
    if (offset >= length) return kDEREnd;
    const uint8_t* data = iterator.m_pData;
    const uint8_t tag = data[offset++];
    if ((tag & 0x1F) == 0x1F) return kDERMalformed;  // high-tag-number form
    if (offset >= length) return kDERMalformed;
    const uint8_t first = data[offset++];
    uint32_t contentLength = first;
    if (first >= 0x80) {
        const uint32_t n = first & 0x7F;
        // n = 0 is the indefinite form, which DER forbids, and more than 4 bytes would not fit 32
        // bits. For example, 82 01 00 gives 256, while 81 7F is refused because 127 fits the short
        // form.
        if (n == 0 || n > 4 || length - offset < n) return kDERMalformed;
        if (data[offset] == 0) return kDERMalformed;              // not minimal
        if (n == 1 && data[offset] < 0x80) return kDERMalformed;  // short form would do
        contentLength = 0;
        for (uint32_t i = 0; i < n; ++i) contentLength = (contentLength << 8) | data[offset++];
    }
    // Compared by subtraction, as offset + contentLength could wrap around for lengths near 2^32.
    if (contentLength > length - offset) return kDERMalformed;
    // Tag byte 0x30 becomes 0x10 | 0x1000 = 0x1010, kDERTagSequence; 0xA0 becomes 0x4000 | 0x1000
    // = 0x5000.
    iterator.m_dwTagCode =
        (static_cast<uint32_t>(tag & 0xC0) << 7) | (tag & 0x1Fu) | ((tag & 0x20) ? 0x1000u : 0u);
    iterator.m_dwContentLength = contentLength;
    iterator.m_pContent = data + offset;
    iterator.m_dwOffset = offset + contentLength;
    return (tag & 0x20) ? kDERConstructed : kDERPrimitive;
}

int DEREnter(CDERIterator& iterator) {
    // Entering replaces the level, with no way back to the outer one, so any sibling still to come
    // would go unread. This is also what makes the key readers refuse bytes after the outer
    // SEQUENCE.
    if (iterator.m_pContent == nullptr || iterator.m_dwOffset != iterator.m_dwLength) return kDERMalformed;
    iterator.m_pData = iterator.m_pContent;
    iterator.m_dwLength = iterator.m_dwContentLength;
    iterator.m_dwOffset = 0;
    // Cleared so that an empty or malformed inner level does not leave the outer element looking
    // current.
    iterator.m_pContent = nullptr;
    iterator.m_dwContentLength = 0;
    iterator.m_dwTagCode = 0;
    return DERNext(iterator);
}

bool DERReadSmallInteger(const CDERIterator& iterator, uint32_t& value) {
    uint32_t n = iterator.m_dwContentLength;
    const uint8_t* content = iterator.m_pContent;
    if (content == nullptr || n < 1 || n > 5) return false;
    if (content[0] & 0x80) return false;                              // negative
    // A leading 0 is allowed only to keep the sign bit clear: 00 80 is 128, but 00 7F must be
    // written 7F.
    if (n > 1 && content[0] == 0 && content[1] < 0x80) return false;  // not minimal
    // Five bytes fit only as a 0 before four value bytes, up to 00 FF FF FF FF = 4294967295.
    if (n == 5) {
        if (content[0] != 0) return false;
        ++content;
        --n;
    }
    uint32_t result = 0;
    for (uint32_t i = 0; i < n; ++i) result = (result << 8) | content[i];
    value = result;
    return true;
}

bool DERReadBigInteger(const CDERIterator& iterator, MPNumber& number, uint32_t maximumBits) {
    TRACE_FRAME("DER::RBI");
    const uint32_t n = iterator.m_dwContentLength;
    const uint8_t* content = iterator.m_pContent;
    if (content == nullptr || n == 0) return false;
    // The first nine bits must not be all equal, or the first byte would be redundant: FF 80 is
    // refused because 80 alone is -128, while FF 7F (-129) needs both bytes.
    if (n > 1) {
        if (content[0] == 0x00 && content[1] < 0x80) return false;
        if (content[0] == 0xFF && content[1] >= 0x80) return false;
    }
    const uint32_t limit =
        maximumBits == 0 || maximumBits > kDERIntegerBitCeiling ? kDERIntegerBitCeiling : maximumBits;
    // Turns away oversized content before the conversion, with 16 bits of slack for the sign byte:
    // a limit of 2048 lets 258 bytes through. The exact bit count is checked afterwards, when
    // `number` has already been written.
    if (static_cast<uint64_t>(n) * 8 > static_cast<uint64_t>(limit) + 16) return false;
    MPFromSignedBytes(number, content, n);
    return static_cast<uint32_t>(MPBitLength(number, 2)) <= limit;
}

bool DERReadRSAPublicKey(RSAPublicKeyData& key, uint32_t maximumBits, CDERIterator& iterator) {
    TRACE_FRAME("DER::RPub");
    // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
    if (iterator.m_pContent == nullptr || iterator.m_dwTagCode != kDERTagSequence) return false;
    if (DEREnter(iterator) != kDERPrimitive || iterator.m_dwTagCode != kDERTagInteger) return false;
    // The modulus is already current after DEREnter, so it is read directly and its sign checked
    // here.
    if (!DERReadBigInteger(iterator, key.n, maximumBits) || MPSign(key.n) <= 0) return false;
    if (!ReadPositiveInteger(iterator, key.e, maximumBits)) return false;
    if (DERNext(iterator) != kDEREnd) return false;
    return RSAPublicKeySetByteLength(key);
}

bool DERReadRSAPrivateKey(RSAPublicKeyData& publicKey, RSAPrivateKeyData& privateKey, uint32_t maximumBits,
                          CDERIterator& iterator) {
    TRACE_FRAME("DER::RPriv");
    // RSAPrivateKey ::= SEQUENCE { version, modulus, publicExponent, privateExponent, prime1, prime2,
    //                              exponent1, exponent2, coefficient, otherPrimeInfos OPTIONAL }
    if (iterator.m_pContent == nullptr || iterator.m_dwTagCode != kDERTagSequence) return false;
    if (DEREnter(iterator) != kDERPrimitive || iterator.m_dwTagCode != kDERTagInteger) return false;
    uint32_t version = 0;
    if (!DERReadSmallInteger(iterator, version) || version > 1) return false;
    if (!ReadPositiveInteger(iterator, publicKey.n, maximumBits)) return false;
    if (!ReadPositiveInteger(iterator, publicKey.e, maximumBits)) return false;
    if (!RSAPublicKeySetByteLength(publicKey)) return false;
    // The order must match that of the SEQUENCE, since the numbers are told apart by position
    // alone.
    MPNumber* const numbers[] = {&privateKey.d,  &privateKey.p,  &privateKey.q,
                                 &privateKey.dP, &privateKey.dQ, &privateKey.qInv};
    for (MPNumber* number : numbers) {
        if (!ReadPositiveInteger(iterator, *number, maximumBits)) return false;
    }
    if (!RSAPrivateKeySetByteLength(privateKey)) return false;
    // For version 1 only the tag and length of the extra SEQUENCE are checked. With version 0 the
    // same element makes the final end-of-level test fail.
    if (version == 1) {
        if (DERNext(iterator) != kDERConstructed || iterator.m_dwTagCode != kDERTagSequence) return false;
    }
    return DERNext(iterator) == kDEREnd;
}
