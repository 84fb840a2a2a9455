#pragma once
#include <cstdint>

// MD5 (RFC 1321), incremental and one-shot. The context is a plain value owned by the caller (stack or
// inside the caller's object); it holds no heap memory. A context belongs to one thread at a time;
// the functions themselves are reentrant.

constexpr uint32_t kMD5DigestSize = 16;  // bytes
constexpr uint32_t kMD5BlockSize = 64;   // bytes

struct SMD5Context {
    uint32_t m_dwState[4];   // chaining words A, B, C, D
    uint32_t m_dwBlocks[2];  // whole 64-byte blocks processed, low word first
    uint8_t m_abBuffer[64];  // bytes of the block being collected
    uint32_t m_dwWaiting;    // bytes waiting in the buffer, 0 to 63
};
static_assert(sizeof(SMD5Context) == 92, "the MD5 context layout is fixed: 92 bytes");

// Sets the RFC 1321 initial chaining values and clears both counts.
void MD5Init(SMD5Context* context);

// Appends `length` bytes of `data` to the message. Whole blocks are transformed straight from the
// caller's data; only the remainder is copied into the context.
void MD5Update(SMD5Context* context, uint32_t length, const uint8_t* data);

// Pads and finishes the message, writes the first `outputLength` bytes of the 16-byte digest to
// `output` (a length above 16 writes 16), then re-initialises the context for the next message.
void MD5Final(SMD5Context* context, uint32_t outputLength, uint8_t* output);

// The MD5 of `length` bytes of `data` into the 16 bytes at `digest`.
void MD5Digest(const uint8_t* data, uint32_t length, uint8_t* digest);
