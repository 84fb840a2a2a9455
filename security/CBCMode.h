#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// CBC chaining shared by the block ciphers. `Block` is a callable that transforms one block of
// `kBlock` bytes from its first argument into its second (which may be the same). Neither function
// allocates; the lengths are whole numbers of blocks (checked by the callers).

namespace cbc {

// dst[i] ^= src[i] for n bytes, a word at a time where it can.
inline void XorInto(uint8_t* dst, const uint8_t* src, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < n; ++i) dst[i] ^= src[i];
}

// For each block: c = c XOR plaintext; c = E(c); write c.
template <size_t kBlock, typename Block>
void Encrypt(uint8_t* chain, const uint8_t* input, uint8_t* output, size_t length, Block&& encrypt) {
    for (size_t offset = 0; offset < length; offset += kBlock) {
        XorInto(chain, input + offset, kBlock);
        encrypt(chain, chain);
        std::memcpy(output + offset, chain, kBlock);
    }
}

// Decryption. With input and output apart, every block is transformed at once and then XORed with the
// preceding ciphertext block. In place (or overlapping), the work goes through a local buffer of at
// most 512 bytes, keeping the preceding ciphertext block aside.
template <size_t kBlock, typename Block>
void Decrypt(uint8_t* chain, const uint8_t* input, uint8_t* output, size_t length, Block&& decrypt) {
    static_assert(kBlock <= 32, "block sizes above 32 bytes are not supported");
    if (length == 0) return;
    const bool overlap = output < input + length && input < output + length;
    if (!overlap) {
        for (size_t offset = 0; offset < length; offset += kBlock) decrypt(input + offset, output + offset);
        XorInto(output, chain, kBlock);
        XorInto(output + kBlock, input, length - kBlock);
        std::memcpy(chain, input + length - kBlock, kBlock);
        return;
    }
    constexpr size_t kChunk = 512 / kBlock * kBlock;
    uint8_t buffer[kChunk];
    uint8_t previous[kBlock];
    std::memcpy(previous, chain, kBlock);
    for (size_t offset = 0; offset < length; offset += kChunk) {
        const size_t n = length - offset < kChunk ? length - offset : kChunk;
        for (size_t b = 0; b < n; b += kBlock) decrypt(input + offset + b, buffer + b);
        XorInto(buffer, previous, kBlock);
        XorInto(buffer + kBlock, input + offset, n - kBlock);
        std::memcpy(previous, input + offset + n - kBlock, kBlock);
        std::memcpy(output + offset, buffer, n);
    }
    std::memcpy(chain, previous, kBlock);
}

}  // namespace cbc
