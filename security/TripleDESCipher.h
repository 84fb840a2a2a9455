#pragma once
#include <cstdint>
#include <memory>

#include "security/BlockCipher.h"

// Triple DES (FIPS 46-3 / SP 800-67, EDE with three independent keys) in CBC mode: 8-byte blocks, a
// 24-byte key K1 K2 K3 (parity bits ignored), an 8-byte IV. Encryption of a block is
// E(K3, D(K2, E(K1, x))), decryption D(K1, E(K2, D(K3, y))).

class C3DESCipher final : public IBlockCipher {
  public:
    int GetBlockSize() const override { return 8; }
    int GetKeySize() const override { return 24; }
    int GetIVSize() const override { return 8; }
    std::unique_ptr<IBlockEncoder> CreateEncoder() const override;
    std::unique_ptr<IBlockEncoder> CreateDecoder() const override;
};

// One direction of triple DES: the three DES key schedules (16 rounds of two 32-bit words each, already
// in the order the direction uses them) and the chaining vector.
class C3DESEncoderBase : public IBlockEncoder {
  public:
    void SetKey(const uint8_t* key, const uint8_t* iv) override;
    bool Process(const uint8_t* input, uint8_t* output, uint32_t length) override;
    uint8_t* GetChainingVector() override { return m_abChainingVector; }

  protected:
    // `direction`: 1 encrypt, 0 decrypt.
    explicit C3DESEncoderBase(int32_t direction) : m_iDirection(direction) {}

  private:
    int32_t m_iDirection;
    uint32_t m_adwSchedules[3][32] = {};
    uint8_t m_abChainingVector[8] = {};
};

class C3DESBlockEncoder final : public C3DESEncoderBase {
  public:
    C3DESBlockEncoder() : C3DESEncoderBase(1) {}
};

class C3DESBlockDecoder final : public C3DESEncoderBase {
  public:
    C3DESBlockDecoder() : C3DESEncoderBase(0) {}
};

// True when the 8-byte DES key (parity bits ignored) is one of the 16 weak and semi-weak DES keys.
// Keying does not refuse such keys: they are used as given.
bool IsWeakDESKey(const uint8_t* key);
