/*
 * Computes SHA-1 with one of two equivalent block transforms: portable C++, or the x86-64 SHA
 * instructions when the build and the processor have them and the setting allows them.
 * TransformBlocks makes that choice once per call, and the streaming functions as well as
 * SHA1TransformBlocks go through it. A message runs through SHA1Init, any number of SHA1Update
 * calls and SHA1Final, with the chaining words carrying the result from block to block. The
 * setting is an atomic flag shared by all threads.
 */
#include "security/SHA1.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "security/BlockHashBuffer.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define QVX_SHA_NI 1
#endif

namespace {

// n must be 1 to 31, since a shift by 32 is undefined; the calls here use 1, 5 and 30.
inline uint32_t RotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Transforms `count` consecutive 64-byte blocks; input words are big-endian. The message schedule is
// kept as a rolling window of 16 words.
void TransformBlocksPortable(uint32_t state[5], const uint8_t* data, uint32_t count) {
    for (; count > 0; --count, data += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = ReadUInt32BE(data + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

        // Replaces the word of 16 rounds ago by the new one. Modulo 16, t + 13, t + 8 and t + 2
        // are t - 3, t - 8 and t - 14, so round 16 combines words 13, 8, 2 and 0 and stores into
        // slot 0. It must be called once for each t, in rising order.
        auto next = [&w](int t) {
            const uint32_t v =
                RotateLeft(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
            w[t & 15] = v;
            return v;
        };
        // t is computed from the old values first; the moves from e down to b then each read a
        // neighbour that has not been overwritten yet.
        auto round = [&](uint32_t f, uint32_t k, uint32_t x) {
            const uint32_t t = RotateLeft(a, 5) + f + e + k + x;
            e = d;
            d = c;
            c = RotateLeft(b, 30);
            b = a;
            a = t;
        };
        // d ^ (b & (c ^ d)) picks the bit of c where b has a 1 and the bit of d elsewhere.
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

#ifdef QVX_SHA_NI

// The SHA instructions of x86-64 processors, used when the processor has them (CPUID leaf 7, EBX bit
// 29): the same transform, four rounds per instruction.
bool HasSHAInstructions() {
    static const bool has = [] {
        unsigned int a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        // Taken out before the next query overwrites b. The other two features are needed as well,
        // because the transform also uses their shuffle and extract instructions.
        const bool sha = (b >> 29) & 1;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
        const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
        return sha && ssse3 && sse41;
    }();
    return has;
}

// The target attribute lets this one function use the instructions while the rest of the file is
// built for the general processor, so it may be called only after HasSHAInstructions returned
// true; elsewhere it would fault as an illegal instruction.
__attribute__((target("sha,ssse3,sse4.1"))) void TransformBlocksWithInstructions(uint32_t state[5],
                                                                                 const uint8_t* data,
                                                                                 uint32_t count) {
    // Reverses all 16 bytes: each big-endian word becomes a native one, and the first word ends in
    // the top lane, where the SHA instructions expect it.
    const __m128i kByteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // 0x1B reverses the four lanes, which puts a in the top one.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i E0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    __m128i E1, m0, m1, m2, m3;
    for (; count > 0; --count, data += 64) {
        const __m128i abcdSaved = abcd;
        const __m128i eSaved = E0;
        // rounds 0-3
        m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 0)), kByteSwap);
        // A plain addition, because E0 holds e itself here. Later groups use sha1nexte, which
        // takes the a of four rounds earlier, rotates it by 30 and adds the words; that is why
        // abcd is copied before each group.
        E0 = _mm_add_epi32(E0, m0);
        E1 = abcd;
        // The last argument picks the round function and constant: 0 for rounds 0-19, 1 for 20-39,
        // 2 for 40-59, 3 for 60-79.
        abcd = _mm_sha1rnds4_epu32(abcd, E0, 0);
        // rounds 4-7
        m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), kByteSwap);
        E1 = _mm_sha1nexte_epu32(E1, m1);
        E0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, E1, 0);
        // First of three steps that turn m0 into words 16-19: msg1 with m1 here, the xor with m2
        // next, msg2 with m3 last. The four registers take turns at this, overlapping, so the
        // steps of one register must keep their order.
        m0 = _mm_sha1msg1_epu32(m0, m1);
        // rounds 8-11
        m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), kByteSwap);
        E0 = _mm_sha1nexte_epu32(E0, m2);
        E1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, E0, 0);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);
        // rounds 12-15
        m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), kByteSwap);
        E1 = _mm_sha1nexte_epu32(E1, m3);
        E0 = abcd;
        m0 = _mm_sha1msg2_epu32(m0, m3);
        abcd = _mm_sha1rnds4_epu32(abcd, E1, 0);
        m2 = _mm_sha1msg1_epu32(m2, m3);
        m1 = _mm_xor_si128(m1, m3);
        // rounds 16-19
        E0 = _mm_sha1nexte_epu32(E0, m0);
        E1 = abcd;
        m1 = _mm_sha1msg2_epu32(m1, m0);
        abcd = _mm_sha1rnds4_epu32(abcd, E0, 0);
        m3 = _mm_sha1msg1_epu32(m3, m0);
        m2 = _mm_xor_si128(m2, m0);
        // rounds 20-23
        E1 = _mm_sha1nexte_epu32(E1, m1);
        E0 = abcd;
        m2 = _mm_sha1msg2_epu32(m2, m1);
        abcd = _mm_sha1rnds4_epu32(abcd, E1, 1);
        m0 = _mm_sha1msg1_epu32(m0, m1);
        m3 = _mm_xor_si128(m3, m1);
        // rounds 24-27
        E0 = _mm_sha1nexte_epu32(E0, m2);
        E1 = abcd;
        m3 = _mm_sha1msg2_epu32(m3, m2);
        abcd = _mm_sha1rnds4_epu32(abcd, E0, 1);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);
        // rounds 28-31
        E1 = _mm_sha1nexte_epu32(E1, m3);
        E0 = abcd;
        m0 = _mm_sha1msg2_epu32(m0, m3);
        abcd = _mm_sha1rnds4_epu32(abcd, E1, 1);
        m2 = _mm_sha1msg1_epu32(m2, m3);
        m1 = _mm_xor_si128(m1, m3);
        // rounds 32-35
        E0 = _mm_sha1nexte_epu32(E0, m0);
        E1 = abcd;
        m1 = _mm_sha1msg2_epu32(m1, m0);
        abcd = _mm_sha1rnds4_epu32(abcd, E0, 1);
        m3 = _mm_sha1msg1_epu32(m3, m0);
        m2 = _mm_xor_si128(m2, m0);
        // rounds 36-39
        E1 = _mm_sha1nexte_epu32(E1, m1);
        E0 = abcd;
        m2 = _mm_sha1msg2_epu32(m2, m1);
        abcd = _mm_sha1rnds4_epu32(abcd, E1, 1);
        m0 = _mm_sha1msg1_epu32(m0, m1);
        m3 = _mm_xor_si128(m3, m1);
        // rounds 40-43
        E0 = _mm_sha1nexte_epu32(E0, m2);
        E1 = abcd;
        m3 = _mm_sha1msg2_epu32(m3, m2);
        abcd = _mm_sha1rnds4_epu32(abcd, E0, 2);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);
        // rounds 44-47
        E1 = _mm_sha1nexte_epu32(E1, m3);
        E0 = abcd;
        m0 = _mm_sha1msg2_epu32(m0, m3);
        abcd = _mm_sha1rnds4_epu32(abcd, E1, 2);
        m2 = _mm_sha1msg1_epu32(m2, m3);
        m1 = _mm_xor_si128(m1, m3);
        // rounds 48-51
        E0 = _mm_sha1nexte_epu32(E0, m0);
        E1 = abcd;
        m1 = _mm_sha1msg2_epu32(m1, m0);
        abcd = _mm_sha1rnds4_epu32(abcd, E0, 2);
        m3 = _mm_sha1msg1_epu32(m3, m0);
        m2 = _mm_xor_si128(m2, m0);
        // rounds 52-55
        E1 = _mm_sha1nexte_epu32(E1, m1);
        E0 = abcd;
        m2 = _mm_sha1msg2_epu32(m2, m1);
        abcd = _mm_sha1rnds4_epu32(abcd, E1, 2);
        m0 = _mm_sha1msg1_epu32(m0, m1);
        m3 = _mm_xor_si128(m3, m1);
        // rounds 56-59
        E0 = _mm_sha1nexte_epu32(E0, m2);
        E1 = abcd;
        m3 = _mm_sha1msg2_epu32(m3, m2);
        abcd = _mm_sha1rnds4_epu32(abcd, E0, 2);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);
        // rounds 60-63
        E1 = _mm_sha1nexte_epu32(E1, m3);
        E0 = abcd;
        m0 = _mm_sha1msg2_epu32(m0, m3);
        abcd = _mm_sha1rnds4_epu32(abcd, E1, 3);
        m2 = _mm_sha1msg1_epu32(m2, m3);
        m1 = _mm_xor_si128(m1, m3);
        // rounds 64-67
        E0 = _mm_sha1nexte_epu32(E0, m0);
        E1 = abcd;
        m1 = _mm_sha1msg2_epu32(m1, m0);
        abcd = _mm_sha1rnds4_epu32(abcd, E0, 3);
        m3 = _mm_sha1msg1_epu32(m3, m0);
        m2 = _mm_xor_si128(m2, m0);
        // rounds 68-71
        E1 = _mm_sha1nexte_epu32(E1, m1);
        E0 = abcd;
        m2 = _mm_sha1msg2_epu32(m2, m1);
        abcd = _mm_sha1rnds4_epu32(abcd, E1, 3);
        // No msg1 for m0 any more: m3 becomes words 76-79, the last ones needed.
        m3 = _mm_xor_si128(m3, m1);
        // rounds 72-75
        E0 = _mm_sha1nexte_epu32(E0, m2);
        E1 = abcd;
        m3 = _mm_sha1msg2_epu32(m3, m2);
        abcd = _mm_sha1rnds4_epu32(abcd, E0, 3);
        // rounds 76-79
        E1 = _mm_sha1nexte_epu32(E1, m3);
        E0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, E1, 3);
        // E0 is abcd as it was before the last four rounds, so its a, rotated, is the final e;
        // adding eSaved finishes the block's sum. The result is again a plain e in the top lane,
        // as the next block's first addition needs.
        E0 = _mm_sha1nexte_epu32(E0, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(E0, 3));
}

#endif  // QVX_SHA_NI

std::atomic<bool> g_bSHAInstructionsAllowed{true};

void TransformBlocks(uint32_t state[5], const uint8_t* data, uint32_t count) {
#ifdef QVX_SHA_NI
    // Relaxed order is enough, as the flag guards no other data. Both transforms keep the same
    // state format, so a switch between two calls does not change the digest.
    if (g_bSHAInstructionsAllowed.load(std::memory_order_relaxed) && HasSHAInstructions()) {
        TransformBlocksWithInstructions(state, data, count);
        return;
    }
#endif
    TransformBlocksPortable(state, data, count);
}


}  // namespace

void SHA1TransformBlocks(uint32_t state[5], const uint8_t* data, uint32_t count) {
    TransformBlocks(state, data, count);
}

bool SetSHA1InstructionsAllowed(bool allowed) {
    return g_bSHAInstructionsAllowed.exchange(allowed);
}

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
    block_hash::Update(context, length, data, TransformBlocks);
}

void SHA1Final(SSHA1Context* context, uint32_t outputLength, uint8_t* output) {
    block_hash::Pad(context, true, TransformBlocks);

    uint8_t digest[kSHA1DigestSize];
    for (int i = 0; i < 5; ++i) WriteUInt32BE(digest + 4 * i, context->m_dwState[i]);
    // The digest is built in full first, so a short outputLength, say 12, takes its first 12
    // bytes.
    std::memcpy(output, digest, std::min(outputLength, kSHA1DigestSize));
    SHA1Init(context);
}

void SHA1Digest(const uint8_t* data, uint32_t length, uint8_t* digest) {
    SSHA1Context context;
    SHA1Init(&context);
    SHA1Update(&context, length, data);
    SHA1Final(&context, kSHA1DigestSize, digest);
}
