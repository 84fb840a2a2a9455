#pragma once
#include <cstdint>

// SHA-1 (FIPS 180-1), incremental and one-shot. The context is a plain value owned by the caller; it
// holds no heap memory. A context belongs to one thread at a time; the functions are reentrant.

constexpr uint32_t kSHA1DigestSize = 20;  // bytes
constexpr uint32_t kSHA1BlockSize = 64;   // bytes

struct SSHA1Context {
    uint32_t m_dwState[5];   // chaining words H0 to H4
    uint32_t m_dwBlocks[2];  // whole 64-byte blocks processed, low word first
    uint8_t m_abBuffer[64];  // bytes of the block being collected
    uint32_t m_dwWaiting;    // bytes waiting in the buffer, 0 to 63
};
static_assert(sizeof(SSHA1Context) == 96, "the SHA-1 context layout is fixed: 96 bytes");

// Sets the FIPS 180-1 initial chaining values and clears both counts.
void SHA1Init(SSHA1Context* context);

// Appends `length` bytes of `data` to the message.
void SHA1Update(SSHA1Context* context, uint32_t length, const uint8_t* data);

// Pads and finishes the message, writes the first `outputLength` bytes of the 20-byte digest (a length
// above 20 writes 20), then re-initialises the context.
void SHA1Final(SSHA1Context* context, uint32_t outputLength, uint8_t* output);

// The SHA-1 of `length` bytes of `data` into the 20 bytes at `digest`.
void SHA1Digest(const uint8_t* data, uint32_t length, uint8_t* digest);

// Runs the SHA-1 compression function over `count` consecutive 64-byte blocks at `data`, updating the
// five chaining words, for hashing contexts of other layouts (the recording signature keeps its own).
// Uses the processor's SHA instructions under the same setting as the rest of this file.
void SHA1TransformBlocks(uint32_t state[5], const uint8_t* data, uint32_t count);

// Whether the processor's SHA instructions may be used where it has them (true by default; the portable
// transform serves otherwise). Tests switch it to cover both paths. Returns the previous setting.
// Thread-safe.
bool SetSHA1InstructionsAllowed(bool allowed);
