/*
 * Turns the bytes of a recording and a pass phrase into the text of an elliptic-curve signature.
 * SignatureHashInput feeds a context's chaining words, FinishSignatureHash pads them once, and
 * DigestToSigNumber takes the message number m from them. PassPhraseToNumber gives the key d,
 * DeriveSignatureValue a k that depends on both, and SignRecordingDigest combines the three into r
 * and s. CreateSignatureContext builds the field tables that this curve work relies on, so it has
 * to run first. The pass phrase setting is shared by the process and guarded by a mutex.
 */
#include "security/RecordingSignature.h"

#include <cstring>
#include <mutex>

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"
#include "security/BinaryFieldCurve.h"
#include "security/SHA1.h"

const char* const kDefaultRecordingSignaturePassPhrase = "kd7wq2mzh5vbn3xt8rfy1pla6ecu9sg";

namespace {

std::mutex g_passPhraseMutex;
// Built on the first call, so it is ready even for a caller that runs during static
// initialisation. The reference is not guarded by itself, so callers hold g_passPhraseMutex while
// they use it.
std::string& PassPhraseSetting() {
    static std::string phrase = kDefaultRecordingSignaturePassPhrase;
    return phrase;
}

// Adds 8 bits to the 64-bit bit count; false when it wraps.
bool AddByteToLength(SignatureContext* c) {
    c->m_dwLengthLow += 8;
    // The low word is a multiple of 8, so it wraps to exactly 0: 0xFFFFFFF8 + 8 = 0, a carry.
    if (c->m_dwLengthLow < 8) {
        if (++c->m_dwLengthHigh == 0) return false;
    }
    return true;
}

// The 32 big-endian bytes of a number below 2^256.
void NumberBytes(const SigNumber& a, uint8_t out[32]) {
    std::memset(out, 0, 32);
    // w[0] is the digit count and w[1] the lowest digit, which goes to offset 30, w[2] to 28;
    // bytes above the number stay 0.
    for (int i = 1; i <= a.w[0] && i <= 16; ++i) WriteUInt16BE(out + 32 - 2 * i, a.w[i]);
}

void HMACSHA1(const uint8_t* key, uint32_t keyLength, const uint8_t* message, uint32_t length,
              uint8_t mac[20]) {
    uint8_t pad[64];
    SSHA1Context context;
    uint8_t inner[20];
    std::memset(pad, 0x36, sizeof(pad));
    for (uint32_t i = 0; i < keyLength; ++i) pad[i] ^= key[i];  // keys here are 32 bytes, below the block
    SHA1Init(&context);
    SHA1Update(&context, 64, pad);
    SHA1Update(&context, length, message);
    SHA1Final(&context, 20, inner);
    std::memset(pad, 0x5C, sizeof(pad));
    for (uint32_t i = 0; i < keyLength; ++i) pad[i] ^= key[i];
    SHA1Init(&context);
    SHA1Update(&context, 64, pad);
    SHA1Update(&context, 20, inner);
    SHA1Final(&context, 20, mac);
}

}  // namespace

std::unique_ptr<SignatureContext> CreateSignatureContext() {
    TRACE_FRAME("SIG::Create");
    BuildFieldTables();
    auto context = std::make_unique<SignatureContext>();
    context->m_dwState[0] = 0x67452301;
    context->m_dwState[1] = 0xEFCDAB89;
    context->m_dwState[2] = 0x98BADCFE;
    context->m_dwState[3] = 0x10325476;
    context->m_dwState[4] = 0xC3D2E1F0;
    return context;
}

void SignatureHashInput(SignatureContext* pContext, const uint8_t* pData, uint32_t dwLength) {
    if (!pContext || dwLength == 0) return;
    if (pContext->m_bComputed || pContext->m_bCorrupted) {
        pContext->m_bCorrupted = true;
        return;
    }
    while (dwLength > 0) {
        // Whole blocks straight from the input while the block is empty and the count cannot wrap soon.
        if (pContext->m_iIndex == 0 && dwLength >= 64 &&
            pContext->m_dwLengthHigh < 0xFFFFFFFFu - (1u << 24)) {
            const uint32_t blocks = dwLength / 64;
            SHA1TransformBlocks(pContext->m_dwState, pData, blocks);
            // Cannot overflow: the test above leaves more than 2^24 steps of the high word, 2^56
            // bits, and one call adds fewer than 2^35. A dwLength of 200 adds 3 * 512 = 1536 bits
            // here and leaves 8 bytes.
            const uint64_t bits =
                (static_cast<uint64_t>(pContext->m_dwLengthHigh) << 32 | pContext->m_dwLengthLow) +
                static_cast<uint64_t>(blocks) * 512;
            pContext->m_dwLengthLow = static_cast<uint32_t>(bits);
            pContext->m_dwLengthHigh = static_cast<uint32_t>(bits >> 32);
            pData += blocks * 64;
            dwLength -= blocks * 64;
            continue;
        }
        pContext->m_abBlock[pContext->m_iIndex++] = *pData++;
        --dwLength;
        if (!AddByteToLength(pContext)) {
            pContext->m_bCorrupted = true;
            return;
        }
        // Emptied at once, so FinishSignatureHash finds at most 63 bytes and has room for the 0x80
        // marker.
        if (pContext->m_iIndex == 64) {
            SHA1TransformBlocks(pContext->m_dwState, pContext->m_abBlock, 1);
            pContext->m_iIndex = 0;
        }
    }
}

void FinishSignatureHash(SignatureContext* pContext) {
    if (pContext->m_bCorrupted || pContext->m_bComputed) return;
    int index = pContext->m_iIndex;
    pContext->m_abBlock[index++] = 0x80;
    // The last 8 bytes are for the length. With 55 bytes collected, index is 56 and one block is
    // enough; with 56 it is 57, and an extra block goes in first.
    if (index > 56) {
        std::memset(pContext->m_abBlock + index, 0, 64 - index);
        SHA1TransformBlocks(pContext->m_dwState, pContext->m_abBlock, 1);
        index = 0;
    }
    std::memset(pContext->m_abBlock + index, 0, 56 - index);
    WriteUInt32BE(pContext->m_abBlock + 56, pContext->m_dwLengthHigh);
    WriteUInt32BE(pContext->m_abBlock + 60, pContext->m_dwLengthLow);
    SHA1TransformBlocks(pContext->m_dwState, pContext->m_abBlock, 1);
    pContext->m_iIndex = 0;
    pContext->m_bComputed = true;
}

SigNumber DigestToSigNumber(const uint32_t digest[5]) {
    SigNumber m;
    for (int word = 0; word < 4; ++word) {
        // 0x67452301 gives the digits 0x2301 and 0x6745, low half first.
        m.w[1 + 2 * word] = static_cast<uint16_t>(digest[word]);
        m.w[2 + 2 * word] = static_cast<uint16_t>(digest[word] >> 16);
    }
    m.w[9] = static_cast<uint16_t>(digest[4]);
    m.w[0] = 9;
    SigTrim(m);
    return m;
}

SigNumber PassPhraseToNumber(const std::string& passPhrase) {
    const SigNumber& n = CurveOrder();
    SigNumber d;
    for (const char ch : passPhrase) {
        // The cast makes bytes from 0x80 up negative whether or not plain char is signed, so a
        // phrase gives the same key on either kind of platform.
        const int8_t c = static_cast<int8_t>(ch);
        uint16_t value;
        if (c <= 32) continue;
        if (c >= '0' && c <= '9') {
            value = static_cast<uint16_t>(c - '0');
        } else if (c >= 'a' && c <= 'z') {
            value = static_cast<uint16_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'Z') {
            value = static_cast<uint16_t>(c - 'A' + 10);
        } else {
            break;
        }
        // One step of d = 16 d + value: "1a" gives 16 + 10 = 26, "1z" gives 16 + 35 = 51.
        SigNumber shifted;
        SigShiftLeft(d, 4, shifted);  // d < n (241 bits): the shift fits
        SigAddMod(shifted, SigFromUInt16(value), n, d);
    }
    return d;
}

SigNumber DeriveSignatureValue(const SigNumber& d, const SigNumber& m, uint32_t counter) {
    uint8_t key[32];
    NumberBytes(d, key);
    uint8_t message[32 + 4 + 1];
    NumberBytes(m, message);
    WriteUInt32BE(message + 32, counter);
    // 36 bytes (288 bits, the room of a number) from two MACs, reduced modulo n: the excess of 47 bits
    // makes the bias negligible.
    uint8_t bytes[40];
    // The last byte differs between the two MACs; otherwise both halves would be the same 20
    // bytes.
    message[36] = 1;
    HMACSHA1(key, 32, message, sizeof(message), bytes);
    message[36] = 2;
    HMACSHA1(key, 32, message, sizeof(message), bytes + 20);
    SigNumber wide;
    for (int i = 0; i < kSigNumberMaxDigits; ++i)
        wide.w[kSigNumberMaxDigits - i] = ReadUInt16BE(bytes + 2 * i);
    wide.w[0] = kSigNumberMaxDigits;
    SigTrim(wide);
    SigNumber k;
    SigRemainder(wide, CurveOrder(), k);
    std::memset(key, 0, sizeof(key));
    return k;
}

bool SignRecordingDigest(const SigNumber& d, const SigNumber& k, const SigNumber& m, SigNumber& r,
                         SigNumber& s) {
    TRACE_FRAME("SIG::Sign");
    const SigNumber& n = CurveOrder();
    CurvePoint q = CurveBasePoint();
    if (!PointMultiply(k, q)) return false;
    SigNumber sum;
    if (!SigAdd(FieldToNumber(q.x), m, sum) || !SigRemainder(sum, n, r)) return false;
    // With r = 0 the product d r vanishes and s would be k itself; the caller tries another k.
    if (r.IsZero()) return false;
    SigNumber t;
    if (!SigMultiplyMod(d, r, n, t)) return false;
    SigNumber value = k;
    // Gives s = (k - t) mod n without a negative step: for n = 23, k = 4, t = 15 it is 4 + 23 - 15
    // = 12.
    if (SigCompare(t, value) > 0 && !SigAdd(value, n, value)) return false;
    return SigSubtract(value, t, s);
}

bool SignDigestWithPassPhrase(std::unique_ptr<SignatureContext> context, const std::string& passPhrase,
                              std::string& signature) {
    TRACE_FRAME("SIG::SignPP");
    if (!context) return false;
    FinishSignatureHash(context.get());
    const SigNumber m = DigestToSigNumber(context->m_dwState);
    const SigNumber d = PassPhraseToNumber(passPhrase);
    SigNumber r, s;
    // A value giving r = 0 is replaced by the next one; one in 2^240 does, so the bound is never met.
    for (uint32_t counter = 0; counter < 16; ++counter) {
        const SigNumber k = DeriveSignatureValue(d, m, counter);
        if (!k.IsZero() && SignRecordingDigest(d, k, m, r, s)) break;
    }
    signature = SigToHex(r) + ":" + SigToHex(s);
    return true;
}

std::string GetRecordingSignaturePassPhrase() {
    std::lock_guard<std::mutex> lock(g_passPhraseMutex);
    // The copy is made while the lock is held, so a setter in another thread cannot change the
    // string midway.
    return PassPhraseSetting();
}

bool SetRecordingSignaturePassPhrase(const std::string& passPhrase) {
    // Phrases such as "0" or blanks alone give 0, and with d = 0 the value s would equal k.
    if (PassPhraseToNumber(passPhrase).IsZero()) return false;
    std::lock_guard<std::mutex> lock(g_passPhraseMutex);
    PassPhraseSetting() = passPhrase;
    return true;
}
