#include "security/TripleDESCipher.h"

#include <array>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"
#include "platform/CrashReport.h"
#include "security/CBCMode.h"

namespace {

// The eight DES S-boxes (FIPS 46-3), row-major: 4 rows of 16 columns.
// clang-format off
constexpr uint8_t kSBoxes[8][64] = {
    {
        14,  4, 13,  1,  2, 15, 11,  8,  3, 10,  6, 12,  5,  9,  0,  7,
         0, 15,  7,  4, 14,  2, 13,  1, 10,  6, 12, 11,  9,  5,  3,  8,
         4,  1, 14,  8, 13,  6,  2, 11, 15, 12,  9,  7,  3, 10,  5,  0,
        15, 12,  8,  2,  4,  9,  1,  7,  5, 11,  3, 14, 10,  0,  6, 13,
    },
    {
        15,  1,  8, 14,  6, 11,  3,  4,  9,  7,  2, 13, 12,  0,  5, 10,
         3, 13,  4,  7, 15,  2,  8, 14, 12,  0,  1, 10,  6,  9, 11,  5,
         0, 14,  7, 11, 10,  4, 13,  1,  5,  8, 12,  6,  9,  3,  2, 15,
        13,  8, 10,  1,  3, 15,  4,  2, 11,  6,  7, 12,  0,  5, 14,  9,
    },
    {
        10,  0,  9, 14,  6,  3, 15,  5,  1, 13, 12,  7, 11,  4,  2,  8,
        13,  7,  0,  9,  3,  4,  6, 10,  2,  8,  5, 14, 12, 11, 15,  1,
        13,  6,  4,  9,  8, 15,  3,  0, 11,  1,  2, 12,  5, 10, 14,  7,
         1, 10, 13,  0,  6,  9,  8,  7,  4, 15, 14,  3, 11,  5,  2, 12,
    },
    {
         7, 13, 14,  3,  0,  6,  9, 10,  1,  2,  8,  5, 11, 12,  4, 15,
        13,  8, 11,  5,  6, 15,  0,  3,  4,  7,  2, 12,  1, 10, 14,  9,
        10,  6,  9,  0, 12, 11,  7, 13, 15,  1,  3, 14,  5,  2,  8,  4,
         3, 15,  0,  6, 10,  1, 13,  8,  9,  4,  5, 11, 12,  7,  2, 14,
    },
    {
         2, 12,  4,  1,  7, 10, 11,  6,  8,  5,  3, 15, 13,  0, 14,  9,
        14, 11,  2, 12,  4,  7, 13,  1,  5,  0, 15, 10,  3,  9,  8,  6,
         4,  2,  1, 11, 10, 13,  7,  8, 15,  9, 12,  5,  6,  3,  0, 14,
        11,  8, 12,  7,  1, 14,  2, 13,  6, 15,  0,  9, 10,  4,  5,  3,
    },
    {
        12,  1, 10, 15,  9,  2,  6,  8,  0, 13,  3,  4, 14,  7,  5, 11,
        10, 15,  4,  2,  7, 12,  9,  5,  6,  1, 13, 14,  0, 11,  3,  8,
         9, 14, 15,  5,  2,  8, 12,  3,  7,  0,  4, 10,  1, 13, 11,  6,
         4,  3,  2, 12,  9,  5, 15, 10, 11, 14,  1,  7,  6,  0,  8, 13,
    },
    {
         4, 11,  2, 14, 15,  0,  8, 13,  3, 12,  9,  7,  5, 10,  6,  1,
        13,  0, 11,  7,  4,  9,  1, 10, 14,  3,  5, 12,  2, 15,  8,  6,
         1,  4, 11, 13, 12,  3,  7, 14, 10, 15,  6,  8,  0,  5,  9,  2,
         6, 11, 13,  8,  1,  4, 10,  7,  9,  5,  0, 15, 14,  2,  3, 12,
    },
    {
        13,  2,  8,  4,  6, 15, 11,  1, 10,  9,  3, 14,  5,  0, 12,  7,
         1, 15, 13,  8, 10,  3,  7,  4, 12,  5,  6, 11,  0, 14,  9,  2,
         7, 11,  4,  1,  9, 12, 14,  2,  0,  6, 10, 13, 15,  3,  5,  8,
         2,  1, 14,  7,  4, 10,  8, 13, 15, 12,  9,  0,  3,  5,  6, 11,
    },
};
// clang-format on

// The permutation P of the round function: output bit i (1-32, most significant first) is input bit
// kPermutation[i - 1].
constexpr uint8_t kPermutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                      2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint32_t RotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}
constexpr uint32_t RotateRight(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// The combined S-box and permutation tables: entry [k][x] is P applied to S-box k's output for the
// six input bits x (most significant first), rotated left by one bit, which is the layout the rounds
// below keep their halves in.
using SPTables = std::array<std::array<uint32_t, 64>, 8>;

constexpr SPTables BuildSPTables() {
    SPTables tables{};
    for (int k = 0; k < 8; ++k) {
        for (int x = 0; x < 64; ++x) {
            const int row = ((x >> 4) & 2) | (x & 1);
            const int column = (x >> 1) & 15;
            const uint32_t output = static_cast<uint32_t>(kSBoxes[k][row * 16 + column]) << (28 - 4 * k);
            uint32_t permuted = 0;
            for (int i = 0; i < 32; ++i) {
                if (output & (0x80000000u >> (kPermutation[i] - 1))) permuted |= 0x80000000u >> i;
            }
            tables[k][x] = RotateLeft(permuted, 1);
        }
    }
    return tables;
}

constexpr SPTables kSP = BuildSPTables();

// Key schedule tables (FIPS 46-3): permuted choice 1 and 2 (zero-based bit numbers), and the total
// left rotation of the two 28-bit halves before each round.
constexpr uint8_t kPC1[56] = {56, 48, 40, 32, 24, 16, 8,  0,  57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42,
                              34, 26, 18, 10, 2,  59, 51, 43, 35, 62, 54, 46, 38, 30, 22, 14, 6,  61, 53,
                              45, 37, 29, 21, 13, 5,  60, 52, 44, 36, 28, 20, 12, 4,  27, 19, 11, 3};
constexpr uint8_t kPC2[48] = {13, 16, 10, 23, 0,  4,  2,  27, 14, 5,  20, 9,  22, 18, 11, 3,
                              25, 7,  15, 6,  26, 19, 12, 1,  40, 51, 30, 36, 46, 54, 29, 39,
                              50, 44, 32, 47, 43, 48, 38, 55, 33, 52, 45, 41, 49, 35, 28, 31};
constexpr uint8_t kTotalRotations[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

// Builds the 16 round keys of one DES key (parity bits ignored) as two words per round, arranged so
// that each 6-bit group lines up with the S-box input it feeds. `decrypt` stores the rounds in reverse.
void BuildSchedule(const uint8_t* key, bool decrypt, uint32_t schedule[32]) {
    uint8_t bits[56];
    for (int j = 0; j < 56; ++j) bits[j] = (key[kPC1[j] >> 3] >> (7 - (kPC1[j] & 7))) & 1;
    for (int round = 0; round < 16; ++round) {
        uint8_t rotated[56];
        for (int j = 0; j < 28; ++j) {
            const int l = j + kTotalRotations[round];
            rotated[j] = bits[l < 28 ? l : l - 28];
        }
        for (int j = 28; j < 56; ++j) {
            const int l = j + kTotalRotations[round];
            rotated[j] = bits[l < 56 ? l : l - 28];
        }
        uint32_t raw0 = 0, raw1 = 0;
        for (int j = 0; j < 24; ++j) {
            if (rotated[kPC2[j]]) raw0 |= 0x800000u >> j;
            if (rotated[kPC2[j + 24]]) raw1 |= 0x800000u >> j;
        }
        const int slot = decrypt ? 15 - round : round;
        schedule[2 * slot] = ((raw0 & 0x00fc0000) << 6) | ((raw0 & 0x00000fc0) << 10) |
                             ((raw1 & 0x00fc0000) >> 10) | ((raw1 & 0x00000fc0) >> 6);
        schedule[2 * slot + 1] = ((raw0 & 0x0003f000) << 12) | ((raw0 & 0x0000003f) << 16) |
                                 ((raw1 & 0x0003f000) >> 4) | (raw1 & 0x0000003f);
    }
}

// The initial permutation, done as a sequence of bit-group swaps; leaves both halves rotated left by one.
inline void InitialPermutation(uint32_t& left, uint32_t& right) {
    uint32_t work = ((left >> 4) ^ right) & 0x0f0f0f0f;
    right ^= work;
    left ^= work << 4;
    work = ((left >> 16) ^ right) & 0x0000ffff;
    right ^= work;
    left ^= work << 16;
    work = ((right >> 2) ^ left) & 0x33333333;
    left ^= work;
    right ^= work << 2;
    work = ((right >> 8) ^ left) & 0x00ff00ff;
    left ^= work;
    right ^= work << 8;
    right = RotateLeft(right, 1);
    work = (left ^ right) & 0xaaaaaaaa;
    left ^= work;
    right ^= work;
    left = RotateLeft(left, 1);
}

// The inverse of InitialPermutation; also swaps the halves as the last DES round requires.
inline void FinalPermutation(uint32_t& left, uint32_t& right) {
    right = RotateRight(right, 1);
    uint32_t work = (left ^ right) & 0xaaaaaaaa;
    left ^= work;
    right ^= work;
    left = RotateRight(left, 1);
    work = ((left >> 8) ^ right) & 0x00ff00ff;
    right ^= work;
    left ^= work << 8;
    work = ((left >> 2) ^ right) & 0x33333333;
    right ^= work;
    left ^= work << 2;
    work = ((right >> 16) ^ left) & 0x0000ffff;
    left ^= work;
    right ^= work << 16;
    work = ((right >> 4) ^ left) & 0x0f0f0f0f;
    left ^= work;
    right ^= work << 4;
}

inline uint32_t RoundFunction(uint32_t half, const uint32_t* keys) {
    uint32_t work = RotateRight(half, 4) ^ keys[0];
    uint32_t value = kSP[6][work & 0x3f] ^ kSP[4][(work >> 8) & 0x3f] ^ kSP[2][(work >> 16) & 0x3f] ^
                     kSP[0][(work >> 24) & 0x3f];
    work = half ^ keys[1];
    value ^= kSP[7][work & 0x3f] ^ kSP[5][(work >> 8) & 0x3f] ^ kSP[3][(work >> 16) & 0x3f] ^
             kSP[1][(work >> 24) & 0x3f];
    return value;
}

// The 16 rounds of one DES pass on halves in the permuted layout. The halves come out swapped back, so
// passes can follow each other without the permutations in between.
inline void Rounds(uint32_t& left, uint32_t& right, const uint32_t* keys) {
    for (int round = 0; round < 8; ++round, keys += 4) {
        left ^= RoundFunction(right, keys);
        right ^= RoundFunction(left, keys + 2);
    }
    const uint32_t t = left;
    left = right;
    right = t;
}

// Three DES passes over one 8-byte block with the three schedules in the order given.
inline void TripleBlock(const uint32_t (*schedules)[32], const uint8_t* in, uint8_t* out) {
    uint32_t left = ReadUInt32BE(in), right = ReadUInt32BE(in + 4);
    InitialPermutation(left, right);
    Rounds(left, right, schedules[0]);
    Rounds(left, right, schedules[1]);
    Rounds(left, right, schedules[2]);
    // Rounds leaves the halves in output order; FinalPermutation expects them as the last round left
    // them, so swap back first.
    FinalPermutation(right, left);
    WriteUInt32BE(out, left);
    WriteUInt32BE(out + 4, right);
}

// The 16 weak and semi-weak DES keys, parity bits set (FIPS 74).
constexpr uint64_t kWeakKeys[16] = {
    0x0101010101010101, 0xFEFEFEFEFEFEFEFE, 0xE0E0E0E0F1F1F1F1, 0x1F1F1F1F0E0E0E0E,
    0x011F011F010E010E, 0x1F011F010E010E01, 0x01E001E001F101F1, 0xE001E001F101F101,
    0x01FE01FE01FE01FE, 0xFE01FE01FE01FE01, 0x1FE01FE00EF10EF1, 0xE01FE01FF10EF10E,
    0x1FFE1FFE0EFE0EFE, 0xFE1FFE1FFE0EFE0E, 0xE0FEE0FEF1FEF1FE, 0xFEE0FEE0FEF1FEF1};

}  // namespace

bool IsWeakDESKey(const uint8_t* key) {
    const uint64_t value = ReadUInt64BE(key) & 0xFEFEFEFEFEFEFEFEull;
    for (const uint64_t weak : kWeakKeys) {
        if ((weak & 0xFEFEFEFEFEFEFEFEull) == value) return true;
    }
    return false;
}

std::unique_ptr<IBlockEncoder> C3DESCipher::CreateEncoder() const {
    return std::make_unique<C3DESBlockEncoder>();
}

std::unique_ptr<IBlockEncoder> C3DESCipher::CreateDecoder() const {
    return std::make_unique<C3DESBlockDecoder>();
}

void C3DESEncoderBase::SetKey(const uint8_t* key, const uint8_t* iv) {
    TRACE_FRAME("3DES::SetKey");
    // Weak keys are used as given; the test result is not acted on.
    for (int i = 0; i < 3; ++i) (void)IsWeakDESKey(key + 8 * i);
    if (m_iDirection == 1) {
        BuildSchedule(key, false, m_adwSchedules[0]);
        BuildSchedule(key + 8, true, m_adwSchedules[1]);
        BuildSchedule(key + 16, false, m_adwSchedules[2]);
    } else {
        BuildSchedule(key + 16, true, m_adwSchedules[0]);
        BuildSchedule(key + 8, false, m_adwSchedules[1]);
        BuildSchedule(key, true, m_adwSchedules[2]);
    }
    std::memcpy(m_abChainingVector, iv, 8);
}

bool C3DESEncoderBase::Process(const uint8_t* input, uint8_t* output, uint32_t length) {
    TRACE_FRAME("3DES::Proc");
    if (length % 8 != 0) return false;
    const uint32_t(*schedules)[32] = m_adwSchedules;
    auto block = [schedules](const uint8_t* in, uint8_t* out) { TripleBlock(schedules, in, out); };
    if (m_iDirection == 1) {
        cbc::Encrypt<8>(m_abChainingVector, input, output, length, block);
    } else if (m_iDirection == 0) {
        cbc::Decrypt<8>(m_abChainingVector, input, output, length, block);
    } else {
        platform::FatalProgramError("Invalid encryption option");
        return false;
    }
    return true;
}
