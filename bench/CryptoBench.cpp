// bench-links: qvx_security
// Throughput of our MD5, SHA-1, AES-CBC and triple-DES-CBC on 16 KB buffers (the size of a full TLS
// record; AES and SHA-1 also without the processor's instructions for them), and the RSA private operation
// (the server's key exchange), side by side with OpenSSL's EVP and RSA when OpenSSL is installed. "Ours" and
// "OpenSSL" lines of the same name compare directly.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "security/AESCipher.h"
#include "security/ByteRSA.h"
#include "security/DERReader.h"
#include "security/MD5.h"
#include "security/SHA1.h"
#include "security/TripleDESCipher.h"

#ifdef QVX_BENCH_OPENSSL
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#endif

namespace {

// A multiple of both cipher block sizes (1,024 AES blocks of 16 bytes, 2,048 triple-DES blocks of
// 8), so the CBC runs need no padding. Any new size has to keep that.
constexpr size_t kBufferSize = 16384;

// Repeatable filler from a linear congruential generator: the same size and seed give the same
// bytes on every run. Each byte comes from bits 16 to 23, because the low bits of such a generator
// modulo 2^32 repeat in very short cycles. Seed 0 would start at x = 1, step to 1103527590 and
// yield 198 as its first byte.
std::vector<uint8_t> Buffer(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

void BM_MD5_Ours(benchmark::State& state) {
    const std::vector<uint8_t> data = Buffer(kBufferSize, 1);
    uint8_t digest[16];
    for (auto _ : state) {
        MD5Digest(data.data(), static_cast<uint32_t>(data.size()), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}
BENCHMARK(BM_MD5_Ours);

void BM_SHA1_Ours(benchmark::State& state) {
    const std::vector<uint8_t> data = Buffer(kBufferSize, 2);
    uint8_t digest[20];
    for (auto _ : state) {
        SHA1Digest(data.data(), static_cast<uint32_t>(data.size()), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}
BENCHMARK(BM_SHA1_Ours);

// The portable SHA-1 transform, as on processors without the SHA instructions.
void BM_SHA1_OursPortable(benchmark::State& state) {
    // The setting outlasts this function, so the earlier value is put back; otherwise benchmarks
    // run later in the same process would be timed on the portable transform too.
    const bool previous = SetSHA1InstructionsAllowed(false);
    BM_SHA1_Ours(state);
    SetSHA1InstructionsAllowed(previous);
}
BENCHMARK(BM_SHA1_OursPortable);

// Cipher lines: argument 0 encrypts, 1 decrypts (in place, as the session does).
void RunOurs(benchmark::State& state, const IBlockCipher& cipher) {
    const bool decrypt = state.range(0) == 1;
    // Seeds 3, 4 and 5 for key, IV and data are the ones RunEVPCipher uses, so both libraries
    // start from identical bytes.
    const std::vector<uint8_t> key = Buffer(static_cast<size_t>(cipher.GetKeySize()), 3);
    const std::vector<uint8_t> iv = Buffer(static_cast<size_t>(cipher.GetIVSize()), 4);
    std::vector<uint8_t> data = Buffer(kBufferSize, 5);
    std::unique_ptr<IBlockEncoder> encoder = decrypt ? cipher.CreateDecoder() : cipher.CreateEncoder();
    // Key setup stays outside the timed loop, so only bulk processing is measured.
    encoder->SetKey(key.data(), iv.data());
    for (auto _ : state) {
        // Source and destination are one buffer, so each pass takes the previous pass's output as
        // its input. Decryption runs on bytes that were never real ciphertext, which CBC over
        // whole blocks accepts because there is no padding to check.
        encoder->Process(data.data(), data.data(), static_cast<uint32_t>(data.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

void BM_AES128CBC_Ours(benchmark::State& state) {
    // The argument is the key length in bytes. The temporary cipher lives until RunOurs returns,
    // longer than the encoder created from it.
    RunOurs(state, CAESCipher(16));
}
void BM_AES256CBC_Ours(benchmark::State& state) {
    RunOurs(state, CAESCipher(32));
}
void BM_3DESCBC_Ours(benchmark::State& state) {
    RunOurs(state, C3DESCipher());
}
BENCHMARK(BM_AES128CBC_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_AES256CBC_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_3DESCBC_Ours)->Arg(0)->Arg(1);

// The table-driven AES rounds, as on processors without the AES instructions.
void BM_AES128CBC_OursTables(benchmark::State& state) {
    // Switched off before RunOurs, so that encoder creation, key setup and processing all happen
    // under the same setting.
    const bool previous = SetAESInstructionsAllowed(false);
    RunOurs(state, CAESCipher(16));
    SetAESInstructionsAllowed(previous);
}
void BM_AES256CBC_OursTables(benchmark::State& state) {
    const bool previous = SetAESInstructionsAllowed(false);
    RunOurs(state, CAESCipher(32));
    SetAESInstructionsAllowed(previous);
}
BENCHMARK(BM_AES128CBC_OursTables)->Arg(0)->Arg(1);
BENCHMARK(BM_AES256CBC_OursTables)->Arg(0)->Arg(1);

#ifdef QVX_BENCH_OPENSSL

void RunDigest(benchmark::State& state, const EVP_MD* md) {
    const std::vector<uint8_t> data = Buffer(kBufferSize, 1);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}
void BM_MD5_OpenSSL(benchmark::State& state) {
    RunDigest(state, EVP_md5());
}
void BM_SHA1_OpenSSL(benchmark::State& state) {
    RunDigest(state, EVP_sha1());
}
BENCHMARK(BM_MD5_OpenSSL);
BENCHMARK(BM_SHA1_OpenSSL);

void RunEVPCipher(benchmark::State& state, const EVP_CIPHER* type) {
    const bool decrypt = state.range(0) == 1;
    const std::vector<uint8_t> key = Buffer(static_cast<size_t>(EVP_CIPHER_get_key_length(type)), 3);
    const std::vector<uint8_t> iv = Buffer(static_cast<size_t>(EVP_CIPHER_get_iv_length(type)), 4);
    std::vector<uint8_t> data = Buffer(kBufferSize, 5);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(context, type, nullptr, key.data(), iv.data(), decrypt ? 0 : 1);
    // EVP pads by default. When decrypting, EVP_CipherUpdate would then hold back the last block,
    // so the first AES call would turn 16,384 bytes into only 16,368. With padding off, each call
    // handles the whole buffer and no final call is needed.
    EVP_CIPHER_CTX_set_padding(context, 0);
    int length = 0;
    for (auto _ : state) {
        EVP_CipherUpdate(context, data.data(), &length, data.data(), static_cast<int>(data.size()));
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(context);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}
void BM_AES128CBC_OpenSSL(benchmark::State& state) {
    RunEVPCipher(state, EVP_aes_128_cbc());
}
void BM_AES256CBC_OpenSSL(benchmark::State& state) {
    RunEVPCipher(state, EVP_aes_256_cbc());
}
void BM_3DESCBC_OpenSSL(benchmark::State& state) {
    RunEVPCipher(state, EVP_des_ede3_cbc());
}
BENCHMARK(BM_AES128CBC_OpenSSL)->Arg(0)->Arg(1);
BENCHMARK(BM_AES256CBC_OpenSSL)->Arg(0)->Arg(1);
BENCHMARK(BM_3DESCBC_OpenSSL)->Arg(0)->Arg(1);

// One RSA key per size, made by OpenSSL and read by our DER reader, shared by both sides.
struct BenchKey {
    // Also marks the slot as filled: KeyOfSize builds a key only while this is null. The static
    // table keeps it until the process ends.
    EVP_PKEY* pkey = nullptr;
    RSAPublicKeyData publicKey;
    RSAPrivateKeyData privateKey;
    std::vector<uint8_t> input;  // a number below the modulus, k bytes
};

// Makes the key on first use and returns the cached one afterwards; callers fetch it before their
// timed loop, which keeps key generation out of the figures. Slot 0 holds 1024 bits and slot 1 any
// other size, so a third size needs a slot of its own.
const BenchKey& KeyOfSize(int bits) {
    static BenchKey keys[2];
    BenchKey& key = keys[bits == 1024 ? 0 : 1];
    if (key.pkey) return key;
    key.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    // Starting from null makes i2d_PrivateKey allocate the buffer itself, which is why it is
    // released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(key.pkey, &der);  // PKCS #1 RSAPrivateKey for an RSA key
    CDERIterator iterator;
    DERInit(iterator, static_cast<uint32_t>(length), der);
    DERReadRSAPrivateKey(key.publicKey, key.privateKey, 4096, iterator);
    OPENSSL_free(der);
    key.input = Buffer(static_cast<size_t>(bits / 8), 9);
    // Clearing the most significant byte keeps the input below the modulus, as RSA requires: for
    // 1024 bits the value is under 2^1016, while the modulus is at least 2^1023. The length stays
    // at the full 128 bytes.
    key.input[0] = 0;
    return key;
}

void BM_RSAPrivate_Ours(benchmark::State& state) {
    const BenchKey& key = KeyOfSize(static_cast<int>(state.range(0)));
    MPNumber input, result;
    MPFromBytes(input, key.input.data(), static_cast<uint32_t>(key.input.size()));
    for (auto _ : state) {
        RSAPrivateOperation(result, input, key.publicKey, key.privateKey);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_RSAPrivate_Ours)->Arg(1024)->Arg(2048);

// Without the CRT numbers: input^d mod n, as the plain form of the key exchange.
void BM_RSAPrivatePlain_Ours(benchmark::State& state) {
    const BenchKey& key = KeyOfSize(static_cast<int>(state.range(0)));
    MPNumber input, result;
    MPFromBytes(input, key.input.data(), static_cast<uint32_t>(key.input.size()));
    for (auto _ : state) {
        // One full-size exponentiation. The CRT numbers allow two of half size instead, commonly
        // about a quarter of the work.
        MPModExp(result, input, key.privateKey.d, key.publicKey.n);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_RSAPrivatePlain_Ours)->Arg(1024)->Arg(2048);

void BM_RSAPrivate_OpenSSL(benchmark::State& state) {
    const BenchKey& key = KeyOfSize(static_cast<int>(state.range(0)));
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.pkey, nullptr);
    EVP_PKEY_decrypt_init(context);
    // Without padding the decryption is the bare private operation; random input would not carry
    // valid padding. The context has to be initialised for decryption before this is set.
    EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING);
    std::vector<uint8_t> output(key.input.size());
    for (auto _ : state) {
        // Passed in as the capacity and overwritten with the bytes produced, so it is reset for
        // each call.
        size_t length = output.size();
        EVP_PKEY_decrypt(context, output.data(), &length, key.input.data(), key.input.size());
        benchmark::DoNotOptimize(output.data());
    }
    EVP_PKEY_CTX_free(context);
}
BENCHMARK(BM_RSAPrivate_OpenSSL)->Arg(1024)->Arg(2048);

#endif  // QVX_BENCH_OPENSSL

}  // namespace

BENCHMARK_MAIN();
