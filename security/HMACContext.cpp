/*
 * Computes HMAC over any hash given by a descriptor. One allocation holds three hash contexts of
 * equal stride: the inner and outer ones, which have absorbed the padded key, and the running one,
 * which takes the message. SetHash comes first, then Init with a key, then Update and Final for
 * each message. Starting a message costs a copy of the inner context instead of hashing the key
 * again.
 */
#include "security/HMACContext.h"

#include <cstring>

#include "foundation/TraceFrame.h"
#include "security/SecureMemory.h"

CHMACContext::~CHMACContext() {
    Wipe();
}

void CHMACContext::Wipe() {
    if (m_pBlock) SecureZero(m_pBlock.get(), 3 * m_dwStride);
}

bool CHMACContext::SetHash(const SHashDescriptor* descriptor) {
    TRACE_FRAME("HMAC::SH");
    // The maximum sizes are those of the stack buffers in Init and Final. A refused descriptor
    // leaves the current hash and key in place.
    if (descriptor == nullptr || descriptor->m_dwBlockSize > kMaxBlockSize ||
        descriptor->m_dwDigestSize > kMaxDigestSize || descriptor->m_dwDigestSize == 0 ||
        descriptor->m_pfnInit == nullptr || descriptor->m_pfnUpdate == nullptr ||
        descriptor->m_pfnFinal == nullptr) {
        return false;
    }
    // Must come before the stride changes, as the wipe uses the old stride to cover the old block.
    Wipe();
    m_pDescriptor = descriptor;
    // Rounds up to a multiple of 8, for example 92 to 96, so that all three contexts start
    // aligned.
    m_dwStride = (descriptor->m_dwContextSize + 7) & ~7u;
    // uint64_t storage keeps each context aligned for the hash's 32-bit words.
    m_pBlock.reset(reinterpret_cast<uint8_t*>(new uint64_t[3 * m_dwStride / 8]()));
    m_bKeyed = false;
    return true;
}

bool CHMACContext::Init(uint32_t keyLength, const uint8_t* key) {
    TRACE_FRAME("HMAC::Init");
    if (m_pDescriptor == nullptr) return false;
    const SHashDescriptor& hash = *m_pDescriptor;
    uint8_t keyBlock[kMaxBlockSize] = {};
    // With a 64-byte block, a 64-byte key is used as it is and a 65-byte key is replaced by its
    // digest; the zeros already in keyBlock fill the rest.
    if (keyLength > hash.m_dwBlockSize) {
        hash.m_pfnInit(Running());
        hash.m_pfnUpdate(Running(), keyLength, key);
        hash.m_pfnFinal(Running(), hash.m_dwDigestSize, keyBlock);
    } else if (keyLength > 0) {
        std::memcpy(keyBlock, key, keyLength);
    }
    uint8_t pad[kMaxBlockSize];
    for (uint32_t i = 0; i < hash.m_dwBlockSize; ++i) pad[i] = keyBlock[i] ^ 0x36;
    hash.m_pfnInit(Inner());
    hash.m_pfnUpdate(Inner(), hash.m_dwBlockSize, pad);
    for (uint32_t i = 0; i < hash.m_dwBlockSize; ++i) pad[i] = keyBlock[i] ^ 0x5C;
    hash.m_pfnInit(Outer());
    hash.m_pfnUpdate(Outer(), hash.m_dwBlockSize, pad);
    SecureZero(keyBlock, sizeof(keyBlock));
    SecureZero(pad, sizeof(pad));
    // Set before Restart, which does nothing while unkeyed.
    m_bKeyed = true;
    Restart();
    return true;
}

void CHMACContext::Restart() {
    // A plain byte copy, so a hash context must not hold pointers into itself.
    if (m_bKeyed) std::memcpy(Running(), Inner(), m_dwStride);
}

void CHMACContext::Update(uint32_t length, const uint8_t* data) {
    if (m_bKeyed && length > 0) m_pDescriptor->m_pfnUpdate(Running(), length, data);
}

void CHMACContext::Final(uint32_t length, uint8_t* output) {
    if (!m_bKeyed) return;
    const SHashDescriptor& hash = *m_pDescriptor;
    uint8_t innerDigest[kMaxDigestSize];
    hash.m_pfnFinal(Running(), hash.m_dwDigestSize, innerDigest);
    // The inner digest is finished, so the running context can be reused for the outer hash; the
    // stored outer context stays intact for the next message.
    std::memcpy(Running(), Outer(), m_dwStride);
    hash.m_pfnUpdate(Running(), hash.m_dwDigestSize, innerDigest);
    // Caps the requested length at the digest size: with a 20-byte digest, 12 stays 12 and 64
    // becomes 20.
    hash.m_pfnFinal(Running(), length < hash.m_dwDigestSize ? length : hash.m_dwDigestSize, output);
    Restart();
}
