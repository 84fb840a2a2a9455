// bench-links: qvx_security
// One recording signature: the digest of a closed recording signed with the pass phrase's key (the
// per-signature value derived, kG on the curve of BinaryFieldCurve.h, r and s), side by side with
// OpenSSL's ECDSA signing one SHA-1 digest on binary-field curves of about the same size (sect233k1,
// sect239k1, sect283k1: OpenSSL has no curve over this system's field) when OpenSSL is installed. The
// scalar multiplication kG dominates both.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "security/BinaryFieldCurve.h"
#include "security/RecordingSignature.h"

#ifdef QVX_BENCH_OPENSSL
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#endif

namespace {

void BM_RecordingSignature_Ours(benchmark::State& state) {
    const std::string data(4096, 'r');
    for (auto _ : state) {
        std::unique_ptr<SignatureContext> context = CreateSignatureContext();
        SignatureHashInput(context.get(), reinterpret_cast<const uint8_t*>(data.data()),
                           static_cast<uint32_t>(data.size()));
        std::string signature;
        if (!SignDigestWithPassPhrase(std::move(context), kDefaultRecordingSignaturePassPhrase, signature))
            state.SkipWithError("signing failed");
        benchmark::DoNotOptimize(signature.data());
    }
}
BENCHMARK(BM_RecordingSignature_Ours)->Unit(benchmark::kMicrosecond);

// The curve operations alone: kG for a full-size k.
void BM_RecordingSignature_OursPointMultiply(benchmark::State& state) {
    const uint32_t digest[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const SigNumber d = PassPhraseToNumber(kDefaultRecordingSignaturePassPhrase);
    const SigNumber k = DeriveSignatureValue(d, DigestToSigNumber(digest), 0);
    for (auto _ : state) {
        CurvePoint q = CurveBasePoint();
        if (!PointMultiply(k, q)) state.SkipWithError("multiply failed");
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_RecordingSignature_OursPointMultiply)->Unit(benchmark::kMicrosecond);

#ifdef QVX_BENCH_OPENSSL
// ECDSA over SHA-1 of the same 4 KB, with a key made once per curve.
void BM_RecordingSignature_OpenSSLECDSA(benchmark::State& state, const char* curve) {
    EVP_PKEY* key = EVP_EC_gen(curve);
    if (!key) {
        state.SkipWithError("curve not available");
        return;
    }
    const std::string data(4096, 'r');
    unsigned char signature[256];
    for (auto _ : state) {
        unsigned char digest[20];
        unsigned int digestLength = 0;
        EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_sha1(), nullptr);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        size_t length = sizeof(signature);
        if (!ctx || EVP_PKEY_sign_init(ctx) <= 0 ||
            EVP_PKEY_sign(ctx, signature, &length, digest, digestLength) <= 0)
            state.SkipWithError("signing failed");
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(signature);
    }
    EVP_PKEY_free(key);
}
BENCHMARK_CAPTURE(BM_RecordingSignature_OpenSSLECDSA, sect233k1, "sect233k1")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RecordingSignature_OpenSSLECDSA, sect239k1, "sect239k1")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RecordingSignature_OpenSSLECDSA, sect283k1, "sect283k1")->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
