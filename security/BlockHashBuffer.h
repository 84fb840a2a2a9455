#pragma once
// The block buffering and final padding that MD5 and SHA-1 share: both hash 64-byte blocks, keep the
// block count in two 32-bit words and end with 0x80, zeros and the bit length in the last 8 bytes
// (little-endian for MD5, big-endian for SHA-1). `Context` has m_dwState, m_dwBlocks[2],
// m_abBuffer[64] and m_dwWaiting; `transform(state, blocks, count)` hashes whole blocks.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/ByteOrder.h"

namespace block_hash {

constexpr uint32_t kBlockSize = 64;

inline void AddBlocks(uint32_t blocks[2], uint32_t count) {
    const uint32_t before = blocks[0];
    blocks[0] += count;
    if (blocks[0] < before) ++blocks[1];
}

// Hashes `length` bytes: fills the waiting block first, then whole blocks straight from `data`, and
// keeps the rest waiting.
template <class Context, class Transform>
void Update(Context* context, uint32_t length, const uint8_t* data, Transform transform) {
    if (length == 0) return;
    if (context->m_dwWaiting > 0) {
        const uint32_t take = std::min(length, kBlockSize - context->m_dwWaiting);
        std::memcpy(context->m_abBuffer + context->m_dwWaiting, data, take);
        context->m_dwWaiting += take;
        data += take;
        length -= take;
        if (context->m_dwWaiting < kBlockSize) return;
        transform(context->m_dwState, context->m_abBuffer, 1u);
        AddBlocks(context->m_dwBlocks, 1);
        context->m_dwWaiting = 0;
    }
    const uint32_t whole = length / kBlockSize;
    if (whole > 0) {
        transform(context->m_dwState, data, whole);
        AddBlocks(context->m_dwBlocks, whole);
        data += kBlockSize * whole;
        length -= kBlockSize * whole;
    }
    if (length > 0) {
        std::memcpy(context->m_abBuffer, data, length);
        context->m_dwWaiting = length;
    }
}

// Pads the waiting bytes and hashes the last block(s); the bit length goes in big- or little-endian
// order. The chaining words then hold the digest.
template <class Context, class Transform>
void Pad(Context* context, bool bigEndianLength, Transform transform) {
    // Bit length = (blocks x 64 + waiting) x 8, carried across both count words.
    const uint64_t blocks = (static_cast<uint64_t>(context->m_dwBlocks[1]) << 32) | context->m_dwBlocks[0];
    const uint64_t bits = (blocks * kBlockSize + context->m_dwWaiting) * 8;
    uint32_t n = context->m_dwWaiting;
    context->m_abBuffer[n++] = 0x80;
    if (n > kBlockSize - 8) {
        std::memset(context->m_abBuffer + n, 0, kBlockSize - n);
        transform(context->m_dwState, context->m_abBuffer, 1u);
        n = 0;
    }
    std::memset(context->m_abBuffer + n, 0, kBlockSize - 8 - n);
    if (bigEndianLength) {
        WriteUInt64BE(context->m_abBuffer + kBlockSize - 8, bits);
    } else {
        WriteUInt64LE(context->m_abBuffer + kBlockSize - 8, bits);
    }
    transform(context->m_dwState, context->m_abBuffer, 1u);
}

}  // namespace block_hash
