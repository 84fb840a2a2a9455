#pragma once
#include <cstdint>
#include <memory>

#include "security/HashDescriptor.h"

// HMAC (RFC 2104) over a hash descriptor. One owned block holds three hash contexts: the keyed inner
// and outer ones, kept for the life of the key, and the running one that hashes the current message.
// After Final the running context starts the next message under the same key at once, so a record
// layer keys once and MACs any number of records. One thread at a time.
class CHMACContext {
  public:
    static constexpr uint32_t kMaxBlockSize = 128;  // bytes; larger hash blocks are refused
    static constexpr uint32_t kMaxDigestSize = 64;  // bytes; larger digests are refused

    CHMACContext() = default;
    ~CHMACContext();
    CHMACContext(const CHMACContext&) = delete;
    CHMACContext& operator=(const CHMACContext&) = delete;

    // Binds the hash and sizes the context block. False (nothing bound) for a descriptor beyond the
    // limits above or without operations.
    bool SetHash(const SHashDescriptor* descriptor);
    // Keys the inner and outer contexts (a key longer than the hash's block is hashed first) and starts
    // a message. False when no hash is bound.
    bool Init(uint32_t keyLength, const uint8_t* key);
    // Starts a new message under the current key, dropping what was hashed since the last start.
    void Restart();
    // Appends message bytes. Nothing happens before Init.
    void Update(uint32_t length, const uint8_t* data);
    // Writes the first `length` bytes of the MAC (at most the digest size) and starts the next message.
    void Final(uint32_t length, uint8_t* output);

    uint32_t GetDigestSize() const { return m_pDescriptor ? m_pDescriptor->m_dwDigestSize : 0; }

  private:
    uint8_t* Inner() { return m_pBlock.get(); }
    uint8_t* Outer() { return m_pBlock.get() + m_dwStride; }
    uint8_t* Running() { return m_pBlock.get() + 2 * m_dwStride; }
    void Wipe();

    const SHashDescriptor* m_pDescriptor = nullptr;
    std::unique_ptr<uint8_t[]> m_pBlock;  // three contexts, each `m_dwStride` bytes (8-byte aligned)
    uint32_t m_dwStride = 0;
    bool m_bKeyed = false;
};
