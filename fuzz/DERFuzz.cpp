// fuzz-links: qvx_security
// The DER reader on untrusted bytes (a peer's certificate, a key): walks every level depth first the
// way the handshake searches a certificate, and reads the input as an RSA public and private key.
// Besides crashes and sanitizer reports, checks that every element the reader reports lies inside its
// level.
#include <cstddef>
#include <cstdint>

#include "security/DERReader.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

constexpr int kMaxDepth = 32;  // deeper nesting than any certificate; bounds the recursion

void Walk(const uint8_t* data, uint32_t length, int depth) {
    CDERIterator iterator;
    int result = DERInit(iterator, length, data);
    for (int elements = 0; (result == kDERPrimitive || result == kDERConstructed) && elements < 100000;
         ++elements) {
        Check(iterator.m_pContent >= data &&
              iterator.m_pContent + iterator.m_dwContentLength <= data + length);
        Check(iterator.m_dwOffset <= iterator.m_dwLength);
        if (result == kDERConstructed && depth < kMaxDepth) {
            Walk(iterator.m_pContent, iterator.m_dwContentLength, depth + 1);
        }
        if (result == kDERPrimitive && iterator.m_dwTagCode == kDERTagInteger) {
            uint32_t small = 0;
            (void)DERReadSmallInteger(iterator, small);
            MPNumber number;
            (void)DERReadBigInteger(iterator, number, 4096);
        }
        // A BIT STRING may hold a key after its unused-bits byte, as in a certificate.
        if (result == kDERPrimitive && iterator.m_dwTagCode == kDERTagBitString &&
            iterator.m_dwContentLength > 1 && iterator.m_pContent[0] == 0) {
            CDERIterator inner;
            if (DERInit(inner, iterator.m_dwContentLength - 1, iterator.m_pContent + 1) == kDERConstructed) {
                RSAPublicKeyData key;
                (void)DERReadRSAPublicKey(key, 4096, inner);
            }
        }
        result = DERNext(iterator);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const uint32_t length = static_cast<uint32_t>(size);
    Walk(data, length, 0);

    CDERIterator iterator;
    if (DERInit(iterator, length, data) == kDERConstructed) {
        RSAPublicKeyData publicKey;
        if (DERReadRSAPublicKey(publicKey, 4096, iterator)) Check(publicKey.m_dwByteLength >= 12);
    }
    if (DERInit(iterator, length, data) == kDERConstructed) {
        RSAPublicKeyData publicKey;
        RSAPrivateKeyData privateKey;
        if (DERReadRSAPrivateKey(publicKey, privateKey, 4096, iterator)) {
            Check(MPSign(privateKey.p) > 0 && MPSign(privateKey.q) > 0 && privateKey.m_dwByteLength >= 12);
        }
    }
    // No caller maximum: the reader's own ceiling bounds the work.
    if (DERInit(iterator, length, data) == kDERConstructed) {
        RSAPublicKeyData publicKey;
        RSAPrivateKeyData privateKey;
        (void)DERReadRSAPrivateKey(publicKey, privateKey, 0, iterator);
    }
    return 0;
}
