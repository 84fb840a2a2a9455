/*
 * Encrypts and decrypts in AES-CBC, with the lookup tables built at compile time. CAESCipher hands
 * out encoder and decoder objects; SetKey on such an object expands the key and loads the IV, and
 * must run before Process. Process turns down lengths that are not whole blocks, then picks either
 * the processor's AES instructions or the table-driven block routines. Both paths read the same
 * round keys. The decoder reorders and transforms its schedule in SetKey, so its round keys fit
 * only the decrypting routines.
 */
#include "security/AESCipher.h"

#include <array>
#include <atomic>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"
#include "security/CBCMode.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Defined only for x86-64 under GCC or Clang; elsewhere the instruction path is compiled out and
// Process uses the tables alone.
#define QVX_AES_NI 1
#endif

namespace {

// GF(2^8) arithmetic modulo x^8 + x^4 + x^3 + x + 1, for building the tables at compile time.
constexpr uint8_t Times2(uint8_t x) {
    // The cast drops the bit shifted out at the top, and 0x1b folds it back in: 0x80 becomes 0x1b,
    // while 0x40 simply becomes 0x80.
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

constexpr uint8_t Multiply(uint8_t a, uint8_t b) {
    // Shift-and-add multiplication with XOR as the addition. Multiply(5, 3) takes 5 for bit 0 and
    // 10 for bit 1, and 5 ^ 10 gives 15.
    uint8_t product = 0;
    for (; b; b >>= 1, a = Times2(a)) {
        if (b & 1) product ^= a;
    }
    return product;
}

constexpr uint8_t RotateByteLeft(uint8_t x, int n) {
    return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

struct Tables {
    // The last round has no column mixing, so it needs the plain S-boxes beside the combined round
    // tables below.
    uint8_t sbox[256];
    uint8_t inverseSbox[256];
    // Round tables: column contribution of one state byte after SubBytes, ShiftRows and MixColumns
    // (encryption) or their inverses (decryption), for the four byte positions of a word.
    uint32_t encrypt[4][256];
    uint32_t decrypt[4][256];
};

// b0 lands in the top byte, matching the big-endian reads of the state, so a word is one state
// column with row 0 on top.
constexpr uint32_t Word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return (static_cast<uint32_t>(b0) << 24) | (static_cast<uint32_t>(b1) << 16) |
           (static_cast<uint32_t>(b2) << 8) | b3;
}

constexpr uint32_t RotateRight(uint32_t x, int n) {
    // A shift of a 32-bit value by 32 is undefined, hence the separate case for n == 0, which
    // BuildTables uses for its first table.
    return n == 0 ? x : (x >> n) | (x << (32 - n));
}

constexpr Tables BuildTables() {
    Tables t{};
    // Powers of the generator 3 and their logarithms give the multiplicative inverses.
    uint8_t power[255] = {};
    uint8_t logarithm[256] = {};
    uint8_t x = 1;
    // x ^ Times2(x) is x times 3, so x runs through 1, 3, 5, 15 and so on, meeting each of the 255
    // nonzero values once.
    for (int i = 0; i < 255; ++i) {
        power[i] = x;
        logarithm[x] = static_cast<uint8_t>(i);
        x = static_cast<uint8_t>(x ^ Times2(x));
    }
    // Zero has no inverse and is mapped to 0. For i = 1 the logarithm is 0, and the % 255 wraps
    // index 255, one past the end of power, back to 0.
    for (int i = 0; i < 256; ++i) {
        // The S-box of FIPS 197: the multiplicative inverse followed by the affine transform.
        const uint8_t inv = i == 0 ? 0 : power[(255 - logarithm[i]) % 255];
        // An input of 0 gives 0x63; an input of 1 gives 0x1f ^ 0x63 = 0x7c.
        const uint8_t s = static_cast<uint8_t>(inv ^ RotateByteLeft(inv, 1) ^ RotateByteLeft(inv, 2) ^
                                               RotateByteLeft(inv, 3) ^ RotateByteLeft(inv, 4) ^ 0x63);
        t.sbox[i] = s;
        t.inverseSbox[s] = static_cast<uint8_t>(i);
    }
    // This needs a loop of its own: inverseSbox[i] is filled in S-box order above, so it is
    // complete only once that whole loop has ended.
    for (int i = 0; i < 256; ++i) {
        const uint8_t s = t.sbox[i];
        // The multipliers 2, 1, 1, 3 are the MixColumns column for row 0. For i = 0, s is 0x63 and
        // the word is 0xc66363a5.
        const uint32_t e = Word(Multiply(s, 2), s, s, Multiply(s, 3));
        const uint8_t v = t.inverseSbox[i];
        const uint32_t d = Word(Multiply(v, 14), Multiply(v, 9), Multiply(v, 13), Multiply(v, 11));
        // The columns for the other rows are the same word rotated down by a byte each: table 1
        // holds 0xa5c66363 for i = 0.
        for (int k = 0; k < 4; ++k) {
            t.encrypt[k][i] = RotateRight(e, 8 * k);
            t.decrypt[k][i] = RotateRight(d, 8 * k);
        }
    }
    return t;
}

constexpr Tables kTables = BuildTables();

// Successive doublings in the field, which is why 0x1b follows 0x80. Ten suffice: the 16-byte key
// uses the most, reaching i / nk = 43 / 4 = 10, index 9.
constexpr uint8_t kRoundConstants[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

inline uint32_t SubWord(uint32_t w) {
    return Word(kTables.sbox[w >> 24], kTables.sbox[(w >> 16) & 0xff], kTables.sbox[(w >> 8) & 0xff],
                kTables.sbox[w & 0xff]);
}

// Counts from the top byte, as Word does: k = 1 of 0x11223344 is 0x22.
inline uint8_t Byte(uint32_t w, int k) {
    return static_cast<uint8_t>(w >> (24 - 8 * k));
}

// Encrypts one block; rk holds 4 * (rounds + 1) words. All input is read before the first write,
// so in and out may be the same block.
void EncryptBlock(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out) {
    const auto& T = kTables.encrypt;
    uint32_t s0 = ReadUInt32BE(in) ^ rk[0];
    uint32_t s1 = ReadUInt32BE(in + 4) ^ rk[1];
    uint32_t s2 = ReadUInt32BE(in + 8) ^ rk[2];
    uint32_t s3 = ReadUInt32BE(in + 12) ^ rk[3];
    // Each lookup covers SubBytes, ShiftRows and MixColumns for one byte. ShiftRows shows in the
    // choice of words: row k of column j comes from column j + k, modulo 4. The t values keep the
    // old state whole until all four columns are computed.
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        const uint32_t t0 =
            T[0][s0 >> 24] ^ T[1][(s1 >> 16) & 0xff] ^ T[2][(s2 >> 8) & 0xff] ^ T[3][s3 & 0xff] ^ rk[0];
        const uint32_t t1 =
            T[0][s1 >> 24] ^ T[1][(s2 >> 16) & 0xff] ^ T[2][(s3 >> 8) & 0xff] ^ T[3][s0 & 0xff] ^ rk[1];
        const uint32_t t2 =
            T[0][s2 >> 24] ^ T[1][(s3 >> 16) & 0xff] ^ T[2][(s0 >> 8) & 0xff] ^ T[3][s1 & 0xff] ^ rk[2];
        const uint32_t t3 =
            T[0][s3 >> 24] ^ T[1][(s0 >> 16) & 0xff] ^ T[2][(s1 >> 8) & 0xff] ^ T[3][s2 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    // The last round leaves out MixColumns, so the bytes go through the S-box directly and are
    // reassembled with the same row shifts.
    const uint8_t* S = kTables.sbox;
    WriteUInt32BE(out, Word(S[Byte(s0, 0)], S[Byte(s1, 1)], S[Byte(s2, 2)], S[Byte(s3, 3)]) ^ rk[0]);
    WriteUInt32BE(out + 4, Word(S[Byte(s1, 0)], S[Byte(s2, 1)], S[Byte(s3, 2)], S[Byte(s0, 3)]) ^ rk[1]);
    WriteUInt32BE(out + 8, Word(S[Byte(s2, 0)], S[Byte(s3, 1)], S[Byte(s0, 2)], S[Byte(s1, 3)]) ^ rk[2]);
    WriteUInt32BE(out + 12, Word(S[Byte(s3, 0)], S[Byte(s0, 1)], S[Byte(s1, 2)], S[Byte(s2, 3)]) ^ rk[3]);
}

// The mirror of EncryptBlock, for the reversed and transformed schedule that CAESDecoder::SetKey
// prepares; an encryption schedule would give wrong plaintext.
void DecryptBlock(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out) {
    const auto& T = kTables.decrypt;
    uint32_t s0 = ReadUInt32BE(in) ^ rk[0];
    uint32_t s1 = ReadUInt32BE(in + 4) ^ rk[1];
    uint32_t s2 = ReadUInt32BE(in + 8) ^ rk[2];
    uint32_t s3 = ReadUInt32BE(in + 12) ^ rk[3];
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        // The rows shift the other way here: row k of column j comes from column j - k, modulo 4,
        // so column 0 draws on s0, s3, s2, s1.
        const uint32_t t0 =
            T[0][s0 >> 24] ^ T[1][(s3 >> 16) & 0xff] ^ T[2][(s2 >> 8) & 0xff] ^ T[3][s1 & 0xff] ^ rk[0];
        const uint32_t t1 =
            T[0][s1 >> 24] ^ T[1][(s0 >> 16) & 0xff] ^ T[2][(s3 >> 8) & 0xff] ^ T[3][s2 & 0xff] ^ rk[1];
        const uint32_t t2 =
            T[0][s2 >> 24] ^ T[1][(s1 >> 16) & 0xff] ^ T[2][(s0 >> 8) & 0xff] ^ T[3][s3 & 0xff] ^ rk[2];
        const uint32_t t3 =
            T[0][s3 >> 24] ^ T[1][(s2 >> 16) & 0xff] ^ T[2][(s1 >> 8) & 0xff] ^ T[3][s0 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const uint8_t* S = kTables.inverseSbox;
    WriteUInt32BE(out, Word(S[Byte(s0, 0)], S[Byte(s3, 1)], S[Byte(s2, 2)], S[Byte(s1, 3)]) ^ rk[0]);
    WriteUInt32BE(out + 4, Word(S[Byte(s1, 0)], S[Byte(s0, 1)], S[Byte(s3, 2)], S[Byte(s2, 3)]) ^ rk[1]);
    WriteUInt32BE(out + 8, Word(S[Byte(s2, 0)], S[Byte(s1, 1)], S[Byte(s0, 2)], S[Byte(s3, 3)]) ^ rk[2]);
    WriteUInt32BE(out + 12, Word(S[Byte(s3, 0)], S[Byte(s2, 1)], S[Byte(s1, 2)], S[Byte(s0, 3)]) ^ rk[3]);
}

// InvMixColumns of one round-key word: the decryption tables applied to S-box outputs undo the
// inverse S-box they contain.
inline uint32_t InverseMixWord(uint32_t w) {
    // Each decrypt table applies the inverse S-box to its index, so feeding it S[b] cancels that
    // step and leaves only the column mixing of b.
    const auto& T = kTables.decrypt;
    const uint8_t* S = kTables.sbox;
    return T[0][S[Byte(w, 0)]] ^ T[1][S[Byte(w, 1)]] ^ T[2][S[Byte(w, 2)]] ^ T[3][S[Byte(w, 3)]];
}

#ifdef QVX_AES_NI

// The AES instructions of x86-64 processors, used when the processor has them: the same key schedules
// (ours), the rounds in hardware, and no table look-ups whose timing depends on the data.
bool HasAESInstructions() {
    // A function-local static, so the processor is queried once, and C++ makes that first
    // initialization thread-safe.
    static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return has;
}

// The round keys as bytes in the order of the state (each word big-endian).
void RoundKeyBytes(const uint32_t* rk, int rounds, uint8_t* bytes) {
    // For 14 rounds this writes 60 words, exactly the 240 bytes the callers reserve.
    for (int i = 0; i < 4 * (rounds + 1); ++i) WriteUInt32BE(bytes + 4 * i, rk[i]);
}

// The target attribute enables these instructions for this function alone, so it may be called
// only after HasAESInstructions has returned true. The length must be a multiple of 16, which
// Process checks.
__attribute__((target("aes,sse2"))) void EncryptCBCWithInstructions(const uint32_t* rk, int rounds,
                                                                    uint8_t* chain, const uint8_t* input,
                                                                    uint8_t* output, size_t length) {
    // The alignment is required by _mm_load_si128 below; the caller's buffers have no such promise
    // and go through the unaligned forms.
    alignas(16) uint8_t keyBytes[240];
    RoundKeyBytes(rk, rounds, keyBytes);
    __m128i keys[15];
    for (int r = 0; r <= rounds; ++r)
        keys[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(keyBytes + 16 * r));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain));
    // Each block is mixed with the ciphertext before it, so encryption has to go one block at a
    // time, unlike decryption.
    for (size_t offset = 0; offset < length; offset += 16) {
        c = _mm_xor_si128(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + offset)));
        c = _mm_xor_si128(c, keys[0]);
        for (int r = 1; r < rounds; ++r) c = _mm_aesenc_si128(c, keys[r]);
        c = _mm_aesenclast_si128(c, keys[rounds]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + offset), c);
    }
    // Saving the last ciphertext block lets the next Process call continue the same chain.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), c);
}

// Four blocks at a time: all four ciphertext blocks are loaded before any output is written, so
// decryption in place is safe.
__attribute__((target("aes,sse2"))) void DecryptCBCWithInstructions(const uint32_t* rk, int rounds,
                                                                    uint8_t* chain, const uint8_t* input,
                                                                    uint8_t* output, size_t length) {
    alignas(16) uint8_t keyBytes[240];
    RoundKeyBytes(rk, rounds, keyBytes);
    __m128i keys[15];
    for (int r = 0; r <= rounds; ++r)
        keys[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(keyBytes + 16 * r));
    __m128i previous = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain));
    size_t offset = 0;
    // A length of 80 takes one pass of 64 bytes here and leaves one block to the loop below.
    for (; offset + 64 <= length; offset += 64) {
        const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + offset));
        const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + offset + 16));
        const __m128i c2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + offset + 32));
        const __m128i c3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + offset + 48));
        __m128i s0 = _mm_xor_si128(c0, keys[0]), s1 = _mm_xor_si128(c1, keys[0]);
        __m128i s2 = _mm_xor_si128(c2, keys[0]), s3 = _mm_xor_si128(c3, keys[0]);
        // _mm_aesdec_si128 expects inner round keys that have been through InvMixColumns, which is
        // the form CAESDecoder::SetKey stores. The four blocks do not depend on each other, so
        // their rounds can overlap in the processor.
        for (int r = 1; r < rounds; ++r) {
            s0 = _mm_aesdec_si128(s0, keys[r]);
            s1 = _mm_aesdec_si128(s1, keys[r]);
            s2 = _mm_aesdec_si128(s2, keys[r]);
            s3 = _mm_aesdec_si128(s3, keys[r]);
        }
        // Each plaintext block is unmasked with the ciphertext before it: the carried-over block
        // for the first, then c0 to c2 from the registers.
        s0 = _mm_xor_si128(_mm_aesdeclast_si128(s0, keys[rounds]), previous);
        s1 = _mm_xor_si128(_mm_aesdeclast_si128(s1, keys[rounds]), c0);
        s2 = _mm_xor_si128(_mm_aesdeclast_si128(s2, keys[rounds]), c1);
        s3 = _mm_xor_si128(_mm_aesdeclast_si128(s3, keys[rounds]), c2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + offset), s0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + offset + 16), s1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + offset + 32), s2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + offset + 48), s3);
        previous = c3;
    }
    // At most three blocks remain. The ciphertext is kept in c because the store may overwrite it
    // when working in place.
    for (; offset < length; offset += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + offset));
        __m128i s = _mm_xor_si128(c, keys[0]);
        for (int r = 1; r < rounds; ++r) s = _mm_aesdec_si128(s, keys[r]);
        s = _mm_xor_si128(_mm_aesdeclast_si128(s, keys[rounds]), previous);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + offset), s);
        previous = c;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), previous);
}

#endif  // QVX_AES_NI

}  // namespace

namespace {
// Shared by all encoders and decoders in the process, and atomic because Process may read it while
// another thread changes it.
std::atomic<bool> g_bAESInstructionsAllowed{true};
}  // namespace

bool SetAESInstructionsAllowed(bool allowed) {
    return g_bAESInstructionsAllowed.exchange(allowed);
}

// The new encoder holds no key: its round count is 0 until SetKey has been called.
std::unique_ptr<IBlockEncoder> CAESCipher::CreateEncoder() const {
    return std::make_unique<CAESEncoder>(m_iKeySize);
}

std::unique_ptr<IBlockEncoder> CAESCipher::CreateDecoder() const {
    return std::make_unique<CAESDecoder>(m_iKeySize);
}

// Reads 16, 24 or 32 bytes of key depending on the branch taken, so the buffer must hold at least
// that many.
void CAESEncoderBase::ExpandEncryptionKey(const uint8_t* key) {
    int nk;
    if (m_iKeySize == 32) {
        nk = 8;
        m_iRounds = 14;
    } else if (m_iKeySize < 24) {
        nk = 4;
        m_iRounds = 10;
    } else {
        nk = 6;
        m_iRounds = 12;
    }
    // 44, 52 or 60 words, the last filling m_adwRoundKeys completely.
    const int total = 4 * (m_iRounds + 1);
    for (int i = 0; i < nk; ++i) m_adwRoundKeys[i] = ReadUInt32BE(key + 4 * i);
    for (int i = nk; i < total; ++i) {
        uint32_t temp = m_adwRoundKeys[i - 1];
        // The first word of each key-length group is rotated left by one byte, substituted, and
        // has a round constant XORed into its top byte. With nk = 4, i = 4 uses constant index 0,
        // and i = 8 index 1.
        if (i % nk == 0) {
            temp = SubWord((temp << 8) | (temp >> 24)) ^
                   (static_cast<uint32_t>(kRoundConstants[i / nk - 1]) << 24);
        } else if (nk > 6 && i % nk == 4) {
            // Only the 32-byte key gets this extra substitution, halfway through each group of
            // eight: i = 12, 20, 28 and so on.
            temp = SubWord(temp);
        }
        m_adwRoundKeys[i] = m_adwRoundKeys[i - nk] ^ temp;
    }
}

// Also restarts the chain from iv, so calling it again begins a new message.
void CAESEncoder::SetKey(const uint8_t* key, const uint8_t* iv) {
    TRACE_FRAME("AES::EncKey");
    ExpandEncryptionKey(key);
    std::memcpy(m_abChainingVector, iv, 16);
}

bool CAESEncoder::Process(const uint8_t* input, uint8_t* output, uint32_t length) {
    TRACE_FRAME("AES::Enc");
    // Checked before anything is touched, so a refused call leaves output and chain as they were.
    // Padding is up to the caller; a length of 0 passes.
    if (length % 16 != 0) return false;
    const uint32_t* rk = m_adwRoundKeys;
    const int rounds = m_iRounds;
#ifdef QVX_AES_NI
    // Both conditions are tested on each call, so a changed setting applies from the next Process
    // call, even in the middle of a message.
    if (g_bAESInstructionsAllowed && HasAESInstructions()) {
        EncryptCBCWithInstructions(rk, rounds, m_abChainingVector, input, output, length);
        return true;
    }
#endif
    cbc::Encrypt<16>(m_abChainingVector, input, output, length,
                     [rk, rounds](const uint8_t* in, uint8_t* out) { EncryptBlock(rk, rounds, in, out); });
    return true;
}

void CAESDecoder::SetKey(const uint8_t* key, const uint8_t* iv) {
    TRACE_FRAME("AES::DecKey");
    ExpandEncryptionKey(key);
    // Round keys in reverse order (whole rounds of four words), InvMixColumns on the inner rounds.
    const int total = 4 * (m_iRounds + 1);
    // The rounds are reversed into a second array, since copying within m_adwRoundKeys would
    // overwrite keys still to be read.
    uint32_t reversed[60];
    for (int r = 0; r <= m_iRounds; ++r) {
        for (int k = 0; k < 4; ++k) reversed[4 * r + k] = m_adwRoundKeys[4 * (m_iRounds - r) + k];
    }
    // The first and last round keys stay unmixed: with 10 rounds, words 4 to 39 are transformed,
    // and 0 to 3 and 40 to 43 are not.
    for (int i = 4; i < total - 4; ++i) reversed[i] = InverseMixWord(reversed[i]);
    std::memcpy(m_adwRoundKeys, reversed, sizeof(uint32_t) * total);
    std::memcpy(m_abChainingVector, iv, 16);
}

bool CAESDecoder::Process(const uint8_t* input, uint8_t* output, uint32_t length) {
    TRACE_FRAME("AES::Dec");
    // As in encryption, partial blocks are refused before the chain moves; removing any padding is
    // left to the caller.
    if (length % 16 != 0) return false;
    const uint32_t* rk = m_adwRoundKeys;
    const int rounds = m_iRounds;
#ifdef QVX_AES_NI
    if (g_bAESInstructionsAllowed && HasAESInstructions()) {
        DecryptCBCWithInstructions(rk, rounds, m_abChainingVector, input, output, length);
        return true;
    }
#endif
    cbc::Decrypt<16>(m_abChainingVector, input, output, length,
                     [rk, rounds](const uint8_t* in, uint8_t* out) { DecryptBlock(rk, rounds, in, out); });
    return true;
}
