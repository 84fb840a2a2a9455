/*
 * Implements MD5 by supplying a block transform and leaving buffering and padding to the
 * block_hash helpers. MD5Update and MD5Final hand TransformBlocks to those helpers together with
 * the whole context, while the transform itself sees only the four chaining words and the block
 * data. A context must go through MD5Init before its first update; MD5Final initialises it again,
 * so later messages need no further call. MD5Digest runs the full sequence on a local context.
 */
#include "security/MD5.h"

#include <algorithm>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "security/BlockHashBuffer.h"

namespace {

// `n` must be 1 to 31: a count of 0 would shift right by 32, which is undefined for a 32-bit word.
// The steps below use 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Selects bit by bit: where x is 1 the result is y, since z ^ y ^ z = y, and where x is 0 it is z.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    return z ^ (x & (y ^ z));
}
// The same selection with z as the selector: x where z is 1, y where z is 0.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (z & (x ^ y));
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

// One step computes a = b + rotl(a + f(b, c, d) + x + t, s) modulo 2^32. Successive steps pass the
// four variables rotated by one place, so no values are moved between them, and after four steps
// the roles line up again. It expands to two statements, so it cannot be the unbraced body of an
// if or a loop.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);         \
    a = RotateLeft(a, s) + b

// Transforms `count` consecutive 64-byte blocks; input words are little-endian.
void TransformBlocks(uint32_t state[4], const uint8_t* data, uint32_t count) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; count > 0; --count, data += 64) {
        uint32_t x[16];
        // Decoded once per block, because each of the four rounds reads all 16 words, in its own
        // order.
        for (int i = 0; i < 16; ++i) x[i] = ReadUInt32LE(data + 4 * i);
        // Added back after the 64 steps. Without that addition the steps could be run backwards
        // from the output.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
        MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
        MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17);
        MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
        MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
        MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
        MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
        MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
        MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
        MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
        MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
        MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
        MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
        MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
        MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
        MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

        // Round 2 takes the words at (1 + 5i) mod 16: 1, 6, 11, 0, 5 and so on.
        MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562, 5);
        MD5_STEP(G, d, a, b, c, x[6], 0xc040b340, 9);
        MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51, 14);
        MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
        MD5_STEP(G, a, b, c, d, x[5], 0xd62f105d, 5);
        MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9);
        MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14);
        MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
        MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5);
        MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6, 9);
        MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14);
        MD5_STEP(G, b, c, d, a, x[8], 0x455a14ed, 20);
        MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5);
        MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9);
        MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9, 14);
        MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // Round 3 takes the words at (5 + 3i) mod 16: 5, 8, 11, 14, 1 and so on.
        MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
        MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
        MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
        MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
        MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
        MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
        MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
        MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
        MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
        MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
        MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
        MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
        MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);

        // Round 4 takes the words at 7i mod 16: 0, 7, 14, 5, 12 and so on.
        MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
        MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
        MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
        MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
        MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
        MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
        MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
        MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
        MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
        MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
        MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
        MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_STEP


}  // namespace

void MD5Init(SMD5Context* context) {
    context->m_dwState[0] = 0x67452301;
    context->m_dwState[1] = 0xefcdab89;
    context->m_dwState[2] = 0x98badcfe;
    context->m_dwState[3] = 0x10325476;
    context->m_dwBlocks[0] = 0;
    context->m_dwBlocks[1] = 0;
    context->m_dwWaiting = 0;
}

void MD5Update(SMD5Context* context, uint32_t length, const uint8_t* data) {
    block_hash::Update(context, length, data, TransformBlocks);
}

void MD5Final(SMD5Context* context, uint32_t outputLength, uint8_t* output) {
    // The padding has to go through the transform before the state words are read as the digest.
    block_hash::Pad(context, false, TransformBlocks);

    // The full digest is built locally because `outputLength` may end inside a word: 10 copies two
    // words and half of the third.
    uint8_t digest[kMD5DigestSize];
    for (int i = 0; i < 4; ++i) WriteUInt32LE(digest + 4 * i, context->m_dwState[i]);
    std::memcpy(output, digest, std::min(outputLength, kMD5DigestSize));
    MD5Init(context);
}

void MD5Digest(const uint8_t* data, uint32_t length, uint8_t* digest) {
    SMD5Context context;
    MD5Init(&context);
    MD5Update(&context, length, data);
    MD5Final(&context, kMD5DigestSize, digest);
}
