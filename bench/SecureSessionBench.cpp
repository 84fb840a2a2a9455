// bench-links: qvx_security
// The older secure session's data path (encode on one side, decode on the other, through two sessions
// joined in memory) on 16 KB and 1 KB packets, its bulk cipher alone (the key-stream XOR of encoding)
// beside OpenSSL EVP's AES-128-CTR and ChaCha20 on the same buffers, the key exchange, and the
// recording signature: signing one digest (beside OpenSSL ECDSA on the binary curve sect283k1) and
// hashing recording data. Lines with the same argument compare directly.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Sticky.h"
#include "security/RecordingSignature.h"
#include "security/SecureSession.h"

#ifdef QVX_BENCH_OPENSSL
#include <openssl/ec.h>
#include <openssl/evp.h>
#endif

namespace {

// Times packet transfer, encoding, key exchange and recording signatures on repeatable
// pseudo-random data, each use with its own fixed seed. For the session tests two owners point at
// each other: a session's outgoing packet reaches its owner, which passes it directly to the
// peer's session, whose plaintext ends in the peer's byte counter. All of this happens inside the
// sending call on one thread. The peers must be linked before the first send, because the key
// exchange needs replies; unlinking them afterwards leaves only the encoding cost. The OpenSSL
// functions time comparable primitives.
std::vector<uint8_t> Buffer(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

// An owner that hands each packet straight to its peer's session (or drops it when it has none).
class CBenchOwner : public ISecureSessionHandler {
  public:
    // The session gets a plain pointer to this owner, so the destructor clears it before the owner
    // goes away.
    CBenchOwner() : m_session(MakeSticky<SecureSession>()) { m_session->SetHandler(this); }
    ~CBenchOwner() override { m_session->SetHandler(nullptr); }

    // A reply from the peer's session comes back through the peer's own SendEncrypted before this
    // call returns, so an exchange nests on the stack. pHandler must not be null. The full length
    // is reported as sent even when the packet is dropped.
    int32_t SendEncrypted(const uint8_t* pData, uint32_t dwLength, IDataTransportHandler* pHandler,
                          int32_t) override {
        if (m_pPeer) m_pPeer->Session().ReceiveSecurePacket(pData, dwLength);
        pHandler->HandleTransportData(pData, static_cast<int32_t>(dwLength), 0);
        return static_cast<int32_t>(dwLength);
    }
    // Counts bytes without comparing their content.
    void DeliverPlaintext(const uint8_t*, uint32_t dwLength) override { delivered += dwLength; }
    void OnSessionInfo(const char16_t*) override {}
    void OnSessionError(const char16_t*) override { ++errors; }

    SecureSession& Session() { return *m_session; }
    void SetPeer(CBenchOwner* peer) { m_pPeer = peer; }

    uint64_t delivered = 0;
    int errors = 0;

  private:
    CStickyPtr<SecureSession> m_session;
    CBenchOwner* m_pPeer = nullptr;
};

// Two joined owners with the exchange done.
struct SPair {
    CBenchOwner client, server;
    SPair() {
        // Both directions are linked before the first send, since the exchange needs answers from
        // the server.
        client.SetPeer(&server);
        server.SetPeer(&client);
        const uint8_t hello[] = {'h', 'i'};
        // This first send sets off the exchange; its two bytes count towards server.delivered.
        client.Session().SendSecurePacket(hello, 2, nullptr);
    }
};

void BM_SecureSession_Transfer(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    SPair pair;
    if (!pair.client.Session().IsEstablished()) state.SkipWithError("exchange failed");
    const std::vector<uint8_t> data = Buffer(size, 1);
    for (auto _ : state)
        pair.client.Session().SendSecurePacket(data.data(), static_cast<uint32_t>(size), nullptr);
    // The extra 2 is the greeting from the SPair constructor: 1,000 iterations of 1,024 bytes must
    // give 1,024,002.
    if (pair.server.errors != 0 || pair.server.delivered != 2 + state.iterations() * size)
        state.SkipWithError("data lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SecureSession_Transfer)->Arg(1024)->Arg(16384);

// Encoding only: the session's bulk cipher (key-stream XOR and checksum) and packet building.
void BM_BulkCipher_SecureSession(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    SPair pair;
    // Only possible after the constructor has finished the exchange. From here on packets are
    // encoded and discarded.
    pair.client.SetPeer(nullptr);
    const std::vector<uint8_t> data = Buffer(size, 2);
    for (auto _ : state)
        pair.client.Session().SendSecurePacket(data.data(), static_cast<uint32_t>(size), nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BulkCipher_SecureSession)->Arg(16384);

void BM_SecureSession_KeyExchange(benchmark::State& state) {
    for (auto _ : state) {
        // Built inside the loop so that each iteration runs a fresh exchange; creating and
        // destroying both sessions is timed too.
        SPair pair;
        benchmark::DoNotOptimize(pair.server.delivered);
    }
}
BENCHMARK(BM_SecureSession_KeyExchange)->Unit(benchmark::kMillisecond);

void BM_RecordingSignature_SignDigest(benchmark::State& state) {
    const std::vector<uint8_t> data = Buffer(64, 3);
    std::string text;
    for (auto _ : state) {
        // Signing takes ownership of the context, so each iteration needs a new one and also times
        // hashing the 64 bytes.
        std::unique_ptr<SignatureContext> context = CreateSignatureContext();
        SignatureHashInput(context.get(), data.data(), static_cast<uint32_t>(data.size()));
        SignDigestWithPassPhrase(std::move(context), kDefaultRecordingSignaturePassPhrase, text);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_RecordingSignature_SignDigest)->Unit(benchmark::kMicrosecond);

void BM_RecordingSignature_Hash(benchmark::State& state) {
    const std::vector<uint8_t> data = Buffer(16384, 4);
    // One context takes in all iterations and is never signed, which leaves creation and signing
    // out of the timing.
    std::unique_ptr<SignatureContext> context = CreateSignatureContext();
    for (auto _ : state) SignatureHashInput(context.get(), data.data(), static_cast<uint32_t>(data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_RecordingSignature_Hash);

#ifdef QVX_BENCH_OPENSSL
void RunEVPStream(benchmark::State& state, const EVP_CIPHER* type) {
    const size_t size = static_cast<size_t>(state.range(0));
    // Sizes come from the cipher: a 16-byte key for AES-128 and 32 bytes for ChaCha20, with a
    // 16-byte IV for both.
    const std::vector<uint8_t> key = Buffer(static_cast<size_t>(EVP_CIPHER_get_key_length(type)), 5);
    const std::vector<uint8_t> iv = Buffer(static_cast<size_t>(EVP_CIPHER_get_iv_length(type)), 6);
    std::vector<uint8_t> data = Buffer(size, 7);
    std::vector<uint8_t> out(size + 32);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // Set up once, so key setup is not timed and the key stream runs on from one iteration to the
    // next.
    EVP_EncryptInit_ex(context, type, nullptr, key.data(), iv.data());
    for (auto _ : state) {
        int length = 0;
        EVP_EncryptUpdate(context, out.data(), &length, data.data(), static_cast<int>(size));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(context);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
void BM_BulkCipher_OpenSSL_AES128CTR(benchmark::State& state) {
    RunEVPStream(state, EVP_aes_128_ctr());
}
BENCHMARK(BM_BulkCipher_OpenSSL_AES128CTR)->Arg(16384);
void BM_BulkCipher_OpenSSL_ChaCha20(benchmark::State& state) {
    RunEVPStream(state, EVP_chacha20());
}
BENCHMARK(BM_BulkCipher_OpenSSL_ChaCha20)->Arg(16384);

void BM_RecordingSignature_OpenSSL_ECDSA_sect283k1(benchmark::State& state) {
    // Returns null when the OpenSSL build lacks this binary curve; the benchmark is then skipped.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "sect283k1");
    if (!key) {
        state.SkipWithError("sect283k1 not available");
        return;
    }
    // Signed as it stands: no digest algorithm is set on the context, so no hashing is timed.
    const std::vector<uint8_t> digest = Buffer(20, 8);
    std::vector<uint8_t> signature(256);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(context);
    for (auto _ : state) {
        // Holds the buffer capacity on entry and the signature's real length on return, so it must
        // be reset for each call.
        size_t length = signature.size();
        EVP_PKEY_sign(context, signature.data(), &length, digest.data(), digest.size());
        benchmark::DoNotOptimize(signature.data());
    }
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
}
BENCHMARK(BM_RecordingSignature_OpenSSL_ECDSA_sect283k1)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
