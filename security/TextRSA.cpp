/*
 * Turns byte strings into space-separated decimal RSA ciphertext and back, and makes the keys for
 * it. Encryption checks the key, cuts the text to fit the modulus, encodes each piece as a decimal
 * number and raises it with PowMod; decryption runs the same path backwards, one number per space.
 * Key generation draws two primes and gets the private exponent from ExtendedEuclid. Modular
 * arithmetic crosses into libcrypto and returns as BigInt, while Euclid's steps stay in BigInt.
 * The one lasting state here is the process key pair, built on first request.
 */
#include "security/TextRSA.h"

#include "foundation/Randomizer.h"
#include "foundation/TraceFrame.h"
#include "platform/CrashReport.h"
#include "security/BigNumBridge.h"

namespace {

constexpr uint32_t kPublicExponent = 65537;
constexpr int kProcessKeyBits = 1024;

// Runs before any chunk work, since ChunkSize relies on the 8-digit minimum. The exponent has an
// upper bound and a sign check but no minimum length.
ERSATextResult CheckKey(const RSAKey& key) {
    if (key.modulus.Length() < 8) return kRSAKeyTooShort;
    if (key.modulus.Length() > kRSAMaxKeyDigits || key.exponent.Length() > kRSAMaxKeyDigits)
        return kRSAKeyTooLong;
    if (key.modulus.IsNegative() || key.exponent.IsNegative()) return kRSAArithmeticFailed;
    return kRSATextOk;
}

// Bytes per chunk, so that every encoded chunk (3 digits per byte plus the leading 1) stays below the
// modulus.
size_t ChunkSize(const RSAKey& key) {
    // Eight digits give (8 - 2) / 3 = 2 bytes, encoded in 7 digits. A modulus under 5 digits would
    // give 0 or wrap around, and a size of 0 would keep the encryption loop from advancing.
    return (key.modulus.Length() - 2) / 3;
}

}  // namespace

const char* RSATextResultText(ERSATextResult result) {
    switch (result) {
        case kRSATextOk:
            return "";
        case kRSAKeyTooShort:
            return "Error RSA01: Keys must be at least 8 digits long.";
        case kRSAChunkTooLarge:
            return "Error RSA02: Chunk too large.";
        case kRSAKeyTooLong:
            return "RSA key too long.";
        case kRSABadChunk:
            return "RSA chunk is not a number.";
        case kRSAArithmeticFailed:
            return "RSA arithmetic failed.";
    }
    // Reached only by a value outside the enumeration.
    return "";
}

BigInt GeneratePrime(int bits) {
    TRACE_FRAME("RSA::GenPrime");
    BNPtr prime(BN_new());
    BigInt result;
    if (!prime || BN_generate_prime_ex(prime.get(), bits, 0, nullptr, nullptr, nullptr) != 1 ||
        !BNToBigInt(prime.get(), result)) {
        platform::FatalProgramError("BN couldnt generate a prime");
        return BigInt();
    }
    return result;
}

void ExtendedEuclid(const BigInt& a, const BigInt& b, BigInt& g, BigInt& x, BigInt& y) {
    TRACE_FRAME("RSA::ExtEuc");
    // Iterative form of the recursion (a, b) -> (b, a mod b): the same g, x and y, without a stack depth
    // that grows with the numbers. Invariants: a0 x0 + b0 y0 = r0 and a0 x1 + b0 y1 = r1.
    BigInt r0 = a, r1 = b;
    BigInt x0(1u), x1, y0, y1(1u);
    // With b = 0 the loop is skipped and the result is g = a, x = 1, y = 0. If a < b, the first
    // quotient is 0 and the pass merely swaps the two.
    while (!r1.IsZero()) {
        const BigInt q = r0 / r1;
        BigInt t = r0 - q * r1;
        r0 = r1;
        r1 = t;
        t = x0 - q * x1;
        x0 = x1;
        x1 = t;
        t = y0 - q * y1;
        y0 = y1;
        y1 = t;
    }
    g = r0;
    x = x0;
    y = y0;
}

void RSAGenerateKeys(RSAKeyPair& keyPair, int bits, int /*unused*/) {
    TRACE_FRAME("RSA::GenKeys");
    const BigInt e(kPublicExponent);
    const BigInt one(1u);
    for (;;) {
        const BigInt p = GeneratePrime((bits + 1) / 2);
        // Takes the bits left over by the first prime: 1023 splits into 512 and 511.
        const BigInt q = GeneratePrime(bits - (bits + 1) / 2);
        const BigInt n = p * q;
        const BigInt phi = (p - one) * (q - one);
        BigInt g, x, y;
        ExtendedEuclid(e, phi, g, x, y);
        // The exponent has an inverse modulo phi only when their gcd is 1, so other primes are
        // drawn otherwise.
        if (g != one) continue;
        BigInt d = x;
        // Euclid's coefficient may be negative. With e = 3 and phi = 10 it gives x = -3, and
        // adding phi makes d = 7, where 3 * 7 = 21 leaves 1 modulo 10.
        if (d.IsNegative()) d += phi;
        if (d.IsNegative()) {
            platform::FatalProgramError("Cant get positive d, WTF !!!??");
            return;
        }
        keyPair.privateKey.modulus = n;
        keyPair.privateKey.exponent = d;
        keyPair.publicKey.modulus = n;
        keyPair.publicKey.exponent = e;
        return;
    }
}

bool SquareMod(const BigInt& x, const BigInt& m, BigInt& result) {
    // Cleared before the inputs are read, so result must not be the same object as x or m. PowMod
    // has the same rule.
    result = BigInt();
    const BNPtr a = BigIntToBN(x), modulus = BigIntToBN(m);
    const BNCtxPtr context(BN_CTX_new());
    BNPtr square(BN_new()), remainder(BN_new());
    if (!a || !modulus || !context || !square || !remainder) return false;
    if (BN_mul(square.get(), a.get(), a.get(), context.get()) != 1) return false;
    if (BN_div(nullptr, remainder.get(), square.get(), modulus.get(), context.get()) != 1) return false;
    return BNToBigInt(remainder.get(), result);
}

bool PowMod(const BigInt& base, const BigInt& exponent, const BigInt& modulus, BigInt& result) {
    result = BigInt();
    if (exponent.IsNegative() || modulus.IsZero()) return false;
    const BNPtr b = BigIntToBN(base), e = BigIntToBN(exponent), m = BigIntToBN(modulus);
    const BNCtxPtr context(BN_CTX_new());
    BNPtr r(BN_new());
    if (!b || !e || !m || !context || !r) return false;
    // The constant-time exponentiation needs an odd modulus; with the flag set, libcrypto would
    // refuse an even one.
    if (BN_is_odd(m.get())) BN_set_flags(e.get(), BN_FLG_CONSTTIME);
    if (BN_mod_exp(r.get(), b.get(), e.get(), m.get(), context.get()) != 1) return false;
    return BNToBigInt(r.get(), result);
}

BigInt TextToNumber(const std::string& text) {
    // The leading 1 keeps zero digits after it from vanishing as leading zeros. "AB" (65, 66)
    // becomes 1660560, and empty text becomes 1.
    std::string digits = "1";
    digits.reserve(3 * text.size() + 1);
    for (size_t i = text.size(); i-- > 0;) {
        const uint8_t byte = static_cast<uint8_t>(text[i]);
        digits += static_cast<char>('0' + byte % 10);
        digits += static_cast<char>('0' + byte / 10 % 10);
        digits += static_cast<char>('0' + byte / 100);
    }
    BigInt number;
    BigInt::FromText(digits.data(), digits.size(), number);
    return number;
}

std::string NumberToText(const BigInt& number) {
    std::string text;
    // The division drops the marker digit: 1660560 has 7 digits, hence 2 bytes, and its lowest
    // digits 0, 6, 5 give 65.
    const uint32_t bytes = number.Length() / 3;
    text.reserve(bytes);
    for (uint32_t j = 0; j < bytes; ++j) {
        const int value =
            100 * number.GetDigit(3 * j) + 10 * number.GetDigit(3 * j + 1) + number.GetDigit(3 * j + 2);
        // Three digits can reach 999 when the number was not made by TextToNumber; the cast keeps
        // the low 8 bits, so 999 becomes 231.
        text += static_cast<char>(static_cast<uint8_t>(value));
    }
    return text;
}

bool RSAEncryptChunk(const std::string& chunk, const RSAKey& key, std::string& ciphertext) {
    BigInt result;
    if (!PowMod(TextToNumber(chunk), key.exponent, key.modulus, result)) return false;
    ciphertext = result.ToString();
    return true;
}

bool RSADecryptChunk(const BigInt& number, const RSAKey& key, std::string& text) {
    BigInt result;
    if (!PowMod(number, key.exponent, key.modulus, result)) return false;
    text = NumberToText(result);
    return true;
}

ERSATextResult RSAEncryptText(std::string& ciphertext, const std::string& plaintext, const RSAKey& key) {
    TRACE_FRAME("RSA::EncText");
    // Emptied before plaintext is read, so the two arguments must be different strings.
    ciphertext.clear();
    const ERSATextResult check = CheckKey(key);
    if (check != kRSATextOk) return check;
    const size_t chunkSize = ChunkSize(key);
    std::string output, piece;
    for (size_t offset = 0; offset < plaintext.size(); offset += chunkSize) {
        if (!RSAEncryptChunk(plaintext.substr(offset, chunkSize), key, piece)) return kRSAArithmeticFailed;
        output += piece;
        output += ' ';
    }
    ciphertext = std::move(output);
    return kRSATextOk;
}

ERSATextResult RSADecryptText(std::string& plaintext, const std::string& ciphertext, const RSAKey& key) {
    TRACE_FRAME("RSA::DecText");
    plaintext.clear();
    const ERSATextResult check = CheckKey(key);
    if (check != kRSATextOk) return check;
    std::string output, piece;
    size_t start = 0;
    for (size_t space = ciphertext.find(' '); space != std::string::npos;
         space = ciphertext.find(' ', start)) {
        BigInt number;
        if (BigInt::FromText(ciphertext.data() + start, space - start, number) != BigInt::kParsed ||
            number.IsNegative()) {
            return kRSABadChunk;
        }
        // A residue is always below its modulus, so a larger number cannot have come from this
        // key.
        if (number >= key.modulus) return kRSAChunkTooLarge;
        if (!RSADecryptChunk(number, key, piece)) return kRSAArithmeticFailed;
        output += piece;
        start = space + 1;
    }
    plaintext = std::move(output);
    return kRSATextOk;
}

const RSAKeyPair& GetProcessKeyPair() {
    static const RSAKeyPair* const keyPair = [] {
        TRACE_FRAME("RSA::ProcKeys");
        // Made once and kept for the life of the process, as the sessions that share it expect.
        static RSAKeyPair pair;
        // The 3 is ignored; the public exponent is still 65537.
        RSAGenerateKeys(pair, kProcessKeyBits, 3);
        return &pair;
    }();
    return *keyPair;
}

int RandomBytes(uint8_t* buffer, int count) {
    for (int i = 0; i < count; ++i) buffer[i] = static_cast<uint8_t>(ThreadRandom() % 255);
    return 1;
}
