#include "security/SHA1.h"

#include <algorithm>
#include <cstring>

#include "foundation/ByteOrder.h"

namespace {

inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Transforms `count` consecutive 64-byte blocks; input words are big-endian. The message schedule is
// kept as a rolling window of 16 words.
void TransformBlocks(uint32_t state[5], const uint8_t* data, uint32_t count) {
    for (; count > 0; --count, data += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = ReadUInt32BE(data + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

        auto next = [&w](int t) {
            const uint32_t v = RotateLeft(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
            w[t & 15] = v;
            return v;
        };
        auto round = [&](uint32_t f, uint32_t k, uint32_t x) {
            const uint32_t t = RotateLeft(a, 5) + f + e + k + x;
            e = d;
            d = c;
            c = RotateLeft(b, 30);
            b = a;
            a = t;
        };
        for (int t = 0; t < 16; ++t) round(d ^ (b & (c ^ d)), 0x5a827999, w[t]);
        for (int t = 16; t < 20; ++t) round(d ^ (b & (c ^ d)), 0x5a827999, next(t));
        for (int t = 20; t < 40; ++t) round(b ^ c ^ d, 0x6ed9eba1, next(t));
        for (int t = 40; t < 60; ++t) round((b & c) | (d & (b | c)), 0x8f1bbcdc, next(t));
        for (int t = 60; t < 80; ++t) round(b ^ c ^ d, 0xca62c1d6, next(t));

        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

void AddBlocks(uint32_t blocks[2], uint32_t count) {
    const uint32_t before = blocks[0];
    blocks[0] += count;
    if (blocks[0] < before) ++blocks[1];
}

}  // namespace

void SHA1Init(SSHA1Context* context) {
    context->m_dwState[0] = 0x67452301;
    context->m_dwState[1] = 0xefcdab89;
    context->m_dwState[2] = 0x98badcfe;
    context->m_dwState[3] = 0x10325476;
    context->m_dwState[4] = 0xc3d2e1f0;
    context->m_dwBlocks[0] = 0;
    context->m_dwBlocks[1] = 0;
    context->m_dwWaiting = 0;
}

void SHA1Update(SSHA1Context* context, uint32_t length, const uint8_t* data) {
    if (length == 0) return;
    if (context->m_dwWaiting > 0) {
        const uint32_t take = std::min(length, 64 - context->m_dwWaiting);
        std::memcpy(context->m_abBuffer + context->m_dwWaiting, data, take);
        context->m_dwWaiting += take;
        data += take;
        length -= take;
        if (context->m_dwWaiting < 64) return;
        TransformBlocks(context->m_dwState, context->m_abBuffer, 1);
        AddBlocks(context->m_dwBlocks, 1);
        context->m_dwWaiting = 0;
    }
    const uint32_t whole = length / 64;
    if (whole > 0) {
        TransformBlocks(context->m_dwState, data, whole);
        AddBlocks(context->m_dwBlocks, whole);
        data += 64 * whole;
        length -= 64 * whole;
    }
    if (length > 0) {
        std::memcpy(context->m_abBuffer, data, length);
        context->m_dwWaiting = length;
    }
}

void SHA1Final(SSHA1Context* context, uint32_t outputLength, uint8_t* output) {
    const uint64_t blocks = (static_cast<uint64_t>(context->m_dwBlocks[1]) << 32) | context->m_dwBlocks[0];
    const uint64_t bits = (blocks * 64 + context->m_dwWaiting) * 8;

    uint32_t n = context->m_dwWaiting;
    context->m_abBuffer[n++] = 0x80;
    if (n > 56) {
        std::memset(context->m_abBuffer + n, 0, 64 - n);
        TransformBlocks(context->m_dwState, context->m_abBuffer, 1);
        n = 0;
    }
    std::memset(context->m_abBuffer + n, 0, 56 - n);
    WriteUInt64BE(context->m_abBuffer + 56, bits);
    TransformBlocks(context->m_dwState, context->m_abBuffer, 1);

    uint8_t digest[kSHA1DigestSize];
    for (int i = 0; i < 5; ++i) WriteUInt32BE(digest + 4 * i, context->m_dwState[i]);
    std::memcpy(output, digest, std::min(outputLength, kSHA1DigestSize));
    SHA1Init(context);
}

void SHA1Digest(const uint8_t* data, uint32_t length, uint8_t* digest) {
    SSHA1Context context;
    SHA1Init(&context);
    SHA1Update(&context, length, data);
    SHA1Final(&context, kSHA1DigestSize, digest);
}
