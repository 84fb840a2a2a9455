#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// SHA-256 (FIPS 180-4), for checking a downloaded installer against the digest published beside it.
// An object hashes one message fed in any number of parts; one thread at a time.
class CSha256 {
  public:
    static constexpr size_t kDigestSize = 32;

    CSha256();
    // Adds `length` bytes of the message.
    void Update(const void* pData, size_t length);
    // The digest of everything added; the object then starts a new message.
    std::array<uint8_t, kDigestSize> Finish();

    // The digest of one whole message as 64 lower-case hexadecimal digits.
    static std::string HexDigest(const void* pData, size_t length);

  private:
    void Reset();
    void Compress(const uint8_t* pBlock);

    uint32_t m_state[8];
    uint8_t m_block[64];
    size_t m_blockUsed = 0;
    uint64_t m_totalBytes = 0;
};
