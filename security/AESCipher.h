#pragma once
#include <cstdint>
#include <memory>

#include "security/BlockCipher.h"

// AES (FIPS 197) in CBC mode: 16-byte blocks and IV, a key of 16 or 32 bytes given at construction
// (24 works as well). Key length rule of the schedule: exactly 32 bytes gives 14 rounds, fewer than 24
// gives 10, any other length 12.

class CAESCipher final : public IBlockCipher {
  public:
    explicit CAESCipher(int32_t keySize) : m_iKeySize(keySize) {}
    int GetBlockSize() const override { return 16; }
    int GetKeySize() const override { return m_iKeySize; }
    int GetIVSize() const override { return 16; }
    std::unique_ptr<IBlockEncoder> CreateEncoder() const override;
    std::unique_ptr<IBlockEncoder> CreateDecoder() const override;

  private:
    int32_t m_iKeySize;
};

// What both directions hold: the expanded key (up to 60 words), the round count, the key size and the
// chaining vector.
class CAESEncoderBase : public IBlockEncoder {
  public:
    uint8_t* GetChainingVector() override { return m_abChainingVector; }

  protected:
    explicit CAESEncoderBase(int32_t keySize) : m_iKeySize(keySize) {}
    // Expands the encryption schedule of `m_iKeySize` bytes of `key` into m_adwRoundKeys.
    void ExpandEncryptionKey(const uint8_t* key);

    uint32_t m_adwRoundKeys[60] = {};
    int32_t m_iRounds = 0;
    int32_t m_iKeySize;
    uint8_t m_abChainingVector[16] = {};
};

class CAESEncoder final : public CAESEncoderBase {
  public:
    explicit CAESEncoder(int32_t keySize) : CAESEncoderBase(keySize) {}
    void SetKey(const uint8_t* key, const uint8_t* iv) override;
    bool Process(const uint8_t* input, uint8_t* output, uint32_t length) override;
};

// Decryption with the equivalent inverse cipher of FIPS 197: the encryption schedule with the round keys
// in reverse order and InvMixColumns applied to all but the first and last.
class CAESDecoder final : public CAESEncoderBase {
  public:
    explicit CAESDecoder(int32_t keySize) : CAESEncoderBase(keySize) {}
    void SetKey(const uint8_t* key, const uint8_t* iv) override;
    bool Process(const uint8_t* input, uint8_t* output, uint32_t length) override;
};

// Whether the processor's AES instructions may be used where it has them (true by default; the
// table-driven rounds serve otherwise). Tests switch it to cover both paths. Returns the previous
// setting. Thread-safe; takes effect at the next Process call.
bool SetAESInstructionsAllowed(bool allowed);
