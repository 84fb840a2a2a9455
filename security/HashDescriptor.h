#pragma once
#include <cstdint>

// A hash function described by its sizes and its three incremental operations, so that HMAC and the
// TLS pseudo-random function can run over MD5 or SHA-1 alike. The operations work on an opaque context
// of `m_dwContextSize` bytes (aligned for 32-bit words) that the caller owns. Descriptors are constant
// data and may be shared by any number of threads.
struct SHashDescriptor {
    const char* m_szName;
    uint32_t m_dwContextSize;  // bytes of one context
    uint32_t m_dwDigestSize;   // bytes
    uint32_t m_dwBlockSize;    // bytes of one input block
    void (*m_pfnInit)(void* context);
    void (*m_pfnUpdate)(void* context, uint32_t length, const uint8_t* data);
    // Writes the first `outputLength` bytes of the digest and re-initialises the context.
    void (*m_pfnFinal)(void* context, uint32_t outputLength, uint8_t* output);
};

// SHA-1 (context 96 bytes, digest 20, block 64) and MD5 (context 92 bytes, digest 16, block 64).
extern const SHashDescriptor sha1;
extern const SHashDescriptor md5;
