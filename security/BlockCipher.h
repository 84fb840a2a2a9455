#pragma once
#include <cstdint>
#include <memory>

// Block ciphers in CBC mode for the TLS record layer. A cipher (IBlockCipher) describes an algorithm
// and makes one object per direction (IBlockEncoder); a direction object holds the key schedule and the
// running chaining vector, so CBC chains from one call to the next. Objects are not thread-safe: each
// belongs to one session, which serialises its use.

class IBlockEncoder {
  public:
    // Builds the key schedule from the cipher's key size of bytes at `key` and loads the IV (the
    // cipher's IV size of bytes at `iv`) as chaining vector.
    virtual void SetKey(const uint8_t* key, const uint8_t* iv) = 0;

    // CBC over `length` bytes from `input` to `output` in the object's direction; the two may be the
    // same buffer. Returns false, and touches nothing, when `length` is not a whole number of blocks.
    // Makes no allocation.
    virtual bool Process(const uint8_t* input, uint8_t* output, uint32_t length) = 0;

    // The current chaining vector (IV-size bytes, writable: the session saves it before sending a
    // record and restores it when the send fails).
    virtual uint8_t* GetChainingVector() = 0;

    virtual ~IBlockEncoder() = default;
};

class IBlockCipher {
  public:
    virtual int GetBlockSize() const = 0;  // bytes
    virtual int GetKeySize() const = 0;    // bytes
    virtual int GetIVSize() const = 0;     // bytes
    // A new, unkeyed direction object; the caller owns it.
    virtual std::unique_ptr<IBlockEncoder> CreateEncoder() const = 0;
    virtual std::unique_ptr<IBlockEncoder> CreateDecoder() const = 0;
    virtual ~IBlockCipher() = default;
};
