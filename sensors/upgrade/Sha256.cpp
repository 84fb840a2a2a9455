/*
 * Computes SHA-256 over a message that may come in parts. Update gathers bytes in a 64-byte block
 * and passes each full one to Compress, which folds it into the eight-word state. Finish sends the
 * padding through Update as well, reads the digest from the state and resets the object for the
 * next message.
 */
#include "sensors/upgrade/Sha256.h"

#include <cstring>

namespace {

constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// `bits` must be from 1 to 31, since a shift by 32 is undefined; the calls here use 2 to 25.
inline uint32_t RotateRight(uint32_t value, int bits) {
    return (value >> bits) | (value << (32 - bits));
}

}  // namespace

CSha256::CSha256() {
    Reset();
}

// The block's old bytes may stay, because Compress runs only once all 64 have been overwritten.
void CSha256::Reset() {
    std::memcpy(m_state, kInitialState, sizeof(m_state));
    m_blockUsed = 0;
    m_totalBytes = 0;
}

void CSha256::Compress(const uint8_t* pBlock) {
    // The block is 16 big-endian words, expanded to 64.
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        // Each byte is widened before its shift, as a promoted int would overflow for 0x80 and
        // above shifted by 24. The bytes 61 62 63 80 give 0x61626380.
        w[i] = static_cast<uint32_t>(pBlock[4 * i]) << 24 | static_cast<uint32_t>(pBlock[4 * i + 1]) << 16 |
               static_cast<uint32_t>(pBlock[4 * i + 2]) << 8 | static_cast<uint32_t>(pBlock[4 * i + 3]);
    }
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        // The sums wrap modulo 2^32, as the algorithm requires. Words are built in rising order
        // because each needs the one two places before it.
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    uint32_t e = m_state[4], f = m_state[5], g = m_state[6], h = m_state[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t s1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
        const uint32_t choose = (e & f) ^ (~e & g);
        const uint32_t t1 = h + s1 + choose + kRoundConstants[i] + w[i];
        const uint32_t s0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
        const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + majority;
        // The variables move from the last to the first, so each takes its neighbour's value
        // before that is overwritten.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the old state, rather than replacing it, chains this block to those before it.
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    m_state[4] += e;
    m_state[5] += f;
    m_state[6] += g;
    m_state[7] += h;
}

void CSha256::Update(const void* pData, size_t length) {
    const auto* pBytes = static_cast<const uint8_t*>(pData);
    m_totalBytes += length;
    while (length > 0) {
        // Between calls m_blockUsed stays from 0 to 63, so `take` is at least 1 and the loop
        // advances. Given 100 bytes and an empty block, it takes 64, compresses, then keeps 36.
        const size_t take = length < sizeof(m_block) - m_blockUsed ? length : sizeof(m_block) - m_blockUsed;
        std::memcpy(m_block + m_blockUsed, pBytes, take);
        m_blockUsed += take;
        pBytes += take;
        length -= take;
        if (m_blockUsed == sizeof(m_block)) {
            Compress(m_block);
            m_blockUsed = 0;
        }
    }
}

std::array<uint8_t, CSha256::kDigestSize> CSha256::Finish() {
    // Padding: 0x80, zeros up to 56 bytes of the last block, then the bit length big-endian.
    const uint64_t bitLength = m_totalBytes * 8;
    // The bit length is taken before this point because the padding passes through Update and
    // raises m_totalBytes.
    const uint8_t marker = 0x80;
    Update(&marker, 1);
    // A 3-byte message gets the marker and 52 zeros. One of 60 bytes has no room for the length,
    // so three zeros complete its block and 56 more start another.
    const uint8_t zero = 0;
    while (m_blockUsed != 56) Update(&zero, 1);
    uint8_t lengthBytes[8];
    for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<uint8_t>(bitLength >> (56 - 8 * i));
    // These 8 bytes fill the block from 56 to 64, which triggers the last Compress; the state is
    // the digest only after that.
    Update(lengthBytes, sizeof(lengthBytes));
    std::array<uint8_t, kDigestSize> digest{};
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<uint8_t>(m_state[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(m_state[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(m_state[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(m_state[i]);
    }
    Reset();
    return digest;
}

std::string CSha256::HexDigest(const void* pData, size_t length) {
    CSha256 hash;
    hash.Update(pData, length);
    const std::array<uint8_t, kDigestSize> digest = hash.Finish();
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : digest) {
        // The high half goes first, so 0xAB becomes "ab".
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}
