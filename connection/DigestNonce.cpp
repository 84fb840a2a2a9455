/*
 * Makes and checks nonces without storing them: the issue time travels inside the nonce, and a
 * keyed code over its digits shows that it came from here. Making and checking share one key per
 * process and the same code routine, so a nonce made before a restart no longer matches. The two
 * functions without a time argument pass the current UTC time to the ones that take it.
 */
#include "connection/DigestNonce.h"

#include <cstring>

#include "connection/ConstantTimeCompare.h"
#include "foundation/Encodings.h"
#include "foundation/TimeHelpers.h"
#include "platform/SecureRandom.h"
#include "security/MD5.h"

namespace {

constexpr size_t kKeyBytes = 16;
// (32 - 16) / 2 = 8, so half of the 16-byte digest is kept and fills the last 16 digits.
constexpr size_t kCodeBytes = (kDigestNonceLength - kDigestNonceTimeDigits) / 2;

// The process's nonce key, drawn on first use.
struct SNonceKey {
    uint8_t abKey[kKeyBytes] = {};
    bool bValid = false;
    SNonceKey() { bValid = platform::FillSecureRandom(abKey, sizeof abKey); }
};

const SNonceKey& NonceKey() {
    // A failed draw is kept too: the constructor runs once, so bValid stays false and every later
    // make or check returns false.
    static const SNonceKey key;  // thread-safe initialisation
    return key;
}

// HMAC-MD5 (RFC 2104) of `length` bytes under the process key; the first kCodeBytes bytes as
// upper-case hex.
std::string NonceCode(const SNonceKey& key, const char* data, size_t length) {
    uint8_t inner[kMD5BlockSize];
    uint8_t outer[kMD5BlockSize];
    // The key is shorter than the block; the bytes it does not reach keep the plain pad value,
    // which equals padding the key with zeros as HMAC requires.
    std::memset(inner, 0x36, sizeof inner);
    std::memset(outer, 0x5C, sizeof outer);
    for (size_t i = 0; i < kKeyBytes; ++i) {
        inner[i] ^= key.abKey[i];
        outer[i] ^= key.abKey[i];
    }
    SMD5Context context;
    uint8_t innerDigest[kMD5DigestSize];
    MD5Init(&context);
    MD5Update(&context, sizeof inner, inner);
    MD5Update(&context, static_cast<uint32_t>(length), reinterpret_cast<const uint8_t*>(data));
    MD5Final(&context, sizeof innerDigest, innerDigest);
    uint8_t mac[kMD5DigestSize];
    MD5Init(&context);
    MD5Update(&context, sizeof outer, outer);
    MD5Update(&context, sizeof innerDigest, innerDigest);
    MD5Final(&context, sizeof mac, mac);
    return BytesToHexString(mac, kCodeBytes, 1);
}

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool MakeDigestNonceAt(uint64_t issuedUtcUs, std::string& nonce) {
    nonce.clear();
    const SNonceKey& key = NonceKey();
    if (!key.bValid) return false;
    uint8_t time[8];
    // Shifting fixes the byte order on every machine: issue time 0x0102 becomes the digits
    // "0201000000000000".
    for (int i = 0; i < 8; ++i) time[i] = static_cast<uint8_t>(issuedUtcUs >> (8 * i));
    std::string text = BytesToHexString(time, sizeof time, 1);
    text += NonceCode(key, text.data(), text.size());
    nonce = std::move(text);
    return true;
}

bool MakeDigestNonce(std::string& nonce) { return MakeDigestNonceAt(GetUTCTimeMicroseconds(), nonce); }

bool IsDigestNonceValidAt(std::string_view nonce, uint64_t nowUtcUs) {
    if (nonce.size() != kDigestNonceLength) return false;
    const SNonceKey& key = NonceKey();
    if (!key.bValid) return false;
    for (const char c : nonce) {
        if (!IsUpperHex(c)) return false;
    }
    // The code covers the digits as text, so it is checked before the time in them is decoded and
    // used.
    const std::string expected = NonceCode(key, nonce.data(), kDigestNonceTimeDigits);
    if (!ConstantTimeEquals(nonce.substr(kDigestNonceTimeDigits), expected)) return false;
    uint8_t time[8];
    HexToBytes(nonce.data(), kDigestNonceTimeDigits, time);
    uint64_t issued = 0;
    for (int i = 7; i >= 0; --i) issued = (issued << 8) | time[i];
    // Not later than now, and later than now minus the life (written without wrapping below 0).
    return issued <= nowUtcUs && nowUtcUs - issued < static_cast<uint64_t>(kDigestNonceLifeUs);
}

bool IsDigestNonceValid(std::string_view nonce) { return IsDigestNonceValidAt(nonce, GetUTCTimeMicroseconds()); }
