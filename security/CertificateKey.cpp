/*
 * Searches the nested DER elements of a certificate for an RSA public key and returns the first
 * one that reads correctly. Each level is walked by its own iterator, and constructed elements are
 * entered by recursion before their next sibling is read. An algorithm element naming RSA marks
 * the sibling after it, which is then tried as the key.
 */
#include "security/CertificateKey.h"

#include <cstring>

#include "foundation/TraceFrame.h"
#include "security/DERReader.h"

namespace {

constexpr uint8_t kRSAEncryptionOID[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

bool TryMarkedBitString(const CDERIterator& element, uint32_t maximumBits, RSAPublicKeyData& key) {
    // The first content byte of a BIT STRING counts its unused bits, so it must be 0, and the key
    // starts at the second byte.
    if (element.m_dwTagCode != kDERTagBitString || element.m_dwContentLength < 2 ||
        element.m_pContent[0] != 0)
        return false;
    CDERIterator inner;
    if (DERInit(inner, element.m_dwContentLength - 1, element.m_pContent + 1) != kDERConstructed)
        return false;
    // Read into a separate record, because a failed read can leave numbers behind; `key` changes
    // only on success.
    RSAPublicKeyData candidate;
    if (!DERReadRSAPublicKey(candidate, maximumBits, inner)) return false;
    key = candidate;
    return true;
}

bool FirstInnerIsRSAOid(const CDERIterator& element) {
    CDERIterator inner;
    if (DERInit(inner, element.m_dwContentLength, element.m_pContent) != kDERPrimitive) return false;
    return inner.m_dwTagCode == kDERTagObjectIdentifier &&
           inner.m_dwContentLength == sizeof(kRSAEncryptionOID) &&
           std::memcmp(inner.m_pContent, kRSAEncryptionOID, sizeof(kRSAEncryptionOID)) == 0;
}

// Walks one level whose first element `iterator` has read (`result`).
bool WalkLevel(CDERIterator& iterator, int result, int depth, uint32_t maximumBits, RSAPublicKeyData& key) {
    bool marked = false;
    while (result == kDERPrimitive || result == kDERConstructed) {
        // The mark holds for one element: it is taken and cleared here, so an element in between
        // cancels it.
        const bool thisMarked = marked;
        marked = false;
        if (result == kDERConstructed) {
            // Bounds the recursion. At the limit an element is not entered, but its siblings are
            // still read.
            if (depth < kCertificateMaxDepth) {
                CDERIterator inner;
                const int innerResult = DERInit(inner, iterator.m_dwContentLength, iterator.m_pContent);
                // A malformed inner level ends only its own walk; this level goes on from its own
                // offset.
                if (WalkLevel(inner, innerResult, depth + 1, maximumBits, key)) return true;
            }
            marked = FirstInnerIsRSAOid(iterator);
        } else if (thisMarked && TryMarkedBitString(iterator, maximumBits, key)) {
            return true;
        }
        result = DERNext(iterator);
    }
    return false;  // the end of the level, or a malformed element, which ends the walk of this level
}

}  // namespace

bool FindCertificatePublicKey(const uint8_t* certificate, uint32_t length, uint32_t maximumBits,
                              RSAPublicKeyData& key) {
    TRACE_FRAME("SSL::FSPK");
    if (certificate == nullptr || length == 0) return false;
    CDERIterator iterator;
    const int result = DERInit(iterator, length, certificate);
    return WalkLevel(iterator, result, 0, maximumBits, key);
}
