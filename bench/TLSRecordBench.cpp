// bench-links: qvx_security
// Bulk record throughput of our TLS 1.0 session against OpenSSL's, both in memory: 16 KB application
// writes encrypted into records ("Encrypt": the records are dropped), and written and read back by the
// peer ("RoundTrip": encrypt, decrypt and check). OpenSSL runs TLS 1.0 through memory BIOs with the same
// suite; this OpenSSL has no triple-DES suite, so for 3DES its line is the same record work built from
// its EVP triple-DES and HMAC-SHA1 ("OpenSSLEVP"). Lines with the same suite and kind compare directly.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "security/StdSecureSession.h"
#include "security/TLSServerCredentials.h"

#ifdef QVX_BENCH_OPENSSL
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

namespace {

// Compares TLS 1.0 record work in three set-ups: the project's session, OpenSSL's, and a record
// built by hand from EVP calls. The two session pairs first complete a handshake in memory by
// taking turns, and only then does the timed loop start. An encrypt run throws the client's output
// away, while a round trip reads it back at the server. Everything runs on one thread, so a read
// can only find what was delivered before it. The write size is 2^14 bytes, the most plaintext a
// TLS record may carry.
constexpr int32_t kWriteSize = 16384;

// An in-memory carrier: what is sent goes to the peer's input, or is dropped (counted) when unlinked.
class CBenchCarrier : public IInternetConnection {
  public:
    void Disconnect() override {}
    int32_t GetCurrentWriteQueueLength() override { return 0; }
    // Accepts the whole length whether or not a peer is linked, so a sender never sees a partial
    // write.
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler*) override {
        if (m_peer != nullptr) {
            const uint8_t* p = static_cast<const uint8_t*>(pData);
            m_peer->m_input.insert(m_peer->m_input.end(), p, p + iLength);
        }
        return iLength;
    }
    int32_t Receive(void* pBuffer, int32_t iLength) override {
        // Gives what is there, or 0 when nothing is. With 100 bytes queued, two reads of 60 return
        // 60 and then 40.
        const int32_t n = std::min<int32_t>(iLength, static_cast<int32_t>(m_input.size() - m_offset));
        std::memcpy(pBuffer, m_input.data() + m_offset, static_cast<size_t>(n));
        m_offset += static_cast<size_t>(n);
        // Read bytes stay in front of m_offset until the queue is drained. Both are then reset
        // together, because the code relies on m_offset never exceeding the size. Clearing the
        // vector keeps its capacity for later records.
        if (m_offset == m_input.size()) {
            m_input.clear();
            m_offset = 0;
        }
        return n;
    }
    int32_t GetConnectionState() override { return csConnected; }
    int32_t Reconnect() override { return rrNotPossible; }
    int32_t GetReadQueueState() override { return m_input.size() > m_offset ? rqsDataWaiting : rqsEmpty; }
    int32_t GetAvailableReadQueueLength() override { return static_cast<int32_t>(m_input.size() - m_offset); }
    // The same constant as the maximum, so the carrier looks empty to a sender at all times.
    int32_t GetAvailableWriteQueueLength() override { return 1 << 20; }
    int32_t GetMaximalWriteQueueLength() override { return 1 << 20; }
    int64_t GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() override { return "127.0.0.1"; }
    uint32_t GetLocalPort() override { return 1; }
    void SetLocalAddress(const char*) override {}
    void SetLocalInterfaceName(const char16_t*) override {}
    bool Connect(const char*, bool, uint32_t, IConnectionProtocolManagement*) override { return true; }
    // No interval ever counts as elapsed on this carrier.
    bool HasElapsed(int64_t) override { return false; }

    // Not owned; OurPair keeps both carriers alive. Null means that sent bytes are dropped.
    CBenchCarrier* m_peer = nullptr;
    std::vector<uint8_t> m_input;
    size_t m_offset = 0;
};

// Two sessions over crossed carriers, with the handshake attempted in the constructor. Callers
// must check GetHandshakeState, as a failure is not reported here. The sessions are declared after
// the carriers and so are released first.
struct OurPair {
    CStickyPtr<CBenchCarrier> clientCarrier{new AutoDeleteThreadObjectImpl<CBenchCarrier>()};
    CStickyPtr<CBenchCarrier> serverCarrier{new AutoDeleteThreadObjectImpl<CBenchCarrier>()};
    CStickyPtr<CStdSecureSession> client{MakeSticky<CStdSecureSession>()};
    CStickyPtr<CStdSecureSession> server{MakeSticky<CStdSecureSession>()};

    explicit OurPair(uint32_t suiteMask) {
        clientCarrier->m_peer = serverCarrier.Get();
        serverCarrier->m_peer = clientCarrier.Get();
        client->SetConnection(clientCarrier.Get());
        server->SetConnection(serverCarrier.Get());
        // Role and suite mask are set before the first Send, which starts the handshake. Only the
        // client's mask is narrowed, so its offer decides the suite.
        server->m_bServer = true;
        client->m_dwSuiteMask = suiteMask;
        // An empty send starts the handshake without queuing application data.
        client->Send(nullptr, 0, nullptr);
        // Asking for the queue state makes a session process its input and answer. The server goes
        // first because the client's opening message already waits for it. The count is a fixed
        // limit, so a stalled handshake ends too.
        for (int i = 0; i < 100; ++i) {
            server->GetReadQueueState();
            client->GetReadQueueState();
        }
    }
};

void OursEncrypt(benchmark::State& state, uint32_t suiteMask) {
    OurPair pair(suiteMask);
    if (pair.client->GetHandshakeState() != CStdSecureSession::hsEstablished) {
        state.SkipWithError("handshake failed");
        return;
    }
    // Cut only after the handshake, which needs both directions. Left linked, the server's input
    // would grow with each iteration, since nobody reads it.
    pair.clientCarrier->m_peer = nullptr;  // records are dropped
    const std::vector<uint8_t> data(kWriteSize, 0x5A);
    for (auto _ : state) {
        if (pair.client->Send(data.data(), kWriteSize, nullptr) != kWriteSize)
            state.SkipWithError("send failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWriteSize);
}

void OursRoundTrip(benchmark::State& state, uint32_t suiteMask) {
    OurPair pair(suiteMask);
    if (pair.client->GetHandshakeState() != CStdSecureSession::hsEstablished) {
        state.SkipWithError("handshake failed");
        return;
    }
    const std::vector<uint8_t> data(kWriteSize, 0x5A);
    std::vector<uint8_t> received(kWriteSize);
    for (auto _ : state) {
        pair.client->Send(data.data(), kWriteSize, nullptr);
        int32_t got = 0;
        // One Receive may return only part of the write, so the parts are gathered. A result of 0
        // or less ends the loop, because nothing more can arrive while this thread waits.
        while (got < kWriteSize) {
            const int32_t n = pair.server->Receive(received.data() + got, kWriteSize - got);
            if (n <= 0) break;
            got += n;
        }
        if (got != kWriteSize) state.SkipWithError("receive failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWriteSize);
}

void BM_AES128_Encrypt_Ours(benchmark::State& state) {
    // A single mask bit leaves the client one suite to offer: 0x2 for the AES-128 lines, 0x4 for
    // the triple-DES lines.
    OursEncrypt(state, 0x2);
}
void BM_AES128_RoundTrip_Ours(benchmark::State& state) {
    OursRoundTrip(state, 0x2);
}
void BM_3DES_Encrypt_Ours(benchmark::State& state) {
    OursEncrypt(state, 0x4);
}
void BM_3DES_RoundTrip_Ours(benchmark::State& state) {
    OursRoundTrip(state, 0x4);
}
BENCHMARK(BM_AES128_Encrypt_Ours);
BENCHMARK(BM_AES128_RoundTrip_Ours);
BENCHMARK(BM_3DES_Encrypt_Ours);
BENCHMARK(BM_3DES_RoundTrip_Ours);

#ifdef QVX_BENCH_OPENSSL

// A TLS 1.0 client and server of OpenSSL joined by memory BIOs, with our built-in certificate and key.
struct OpenSSLPair {
    SSL_CTX* clientContext = nullptr;
    SSL_CTX* serverContext = nullptr;
    SSL* client = nullptr;
    SSL* server = nullptr;
    BIO* clientIn = nullptr;   // what the client reads
    BIO* clientOut = nullptr;  // what the client writes
    BIO* serverIn = nullptr;
    BIO* serverOut = nullptr;
    bool ok = false;

    explicit OpenSSLPair(const char* cipher) {
        clientContext = SSL_CTX_new(TLS_client_method());
        serverContext = SSL_CTX_new(TLS_server_method());
        for (SSL_CTX* context : {clientContext, serverContext}) {
            // Current OpenSSL refuses TLS 1.0 at its higher security levels, so the handshake
            // needs level 0.
            SSL_CTX_set_security_level(context, 0);
            // Equal minimum and maximum pin the version to TLS 1.0.
            SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(context, TLS1_VERSION);
            SSL_CTX_set_cipher_list(context, cipher);
        }
        const auto credentials = CTLSServerCredentials::BuiltIn();
        // The d2i functions move the pointer they are given past the parsed data, so they get a
        // copy of it.
        const uint8_t* p = credentials->GetCertificate().data();
        X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(credentials->GetCertificate().size()));
        std::vector<uint8_t> key(4096);
        const std::string base64 = kBuiltInTLSPrivateKeyBase64;
        // Decoding turns 4 characters into 3 bytes and counts '=' padding as zero bytes, so
        // keyLength can exceed the real key by up to 2. The DER structure carries its own length,
        // so the parser stops before them.
        const int keyLength =
            EVP_DecodeBlock(key.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                            static_cast<int>(base64.size()));
        const uint8_t* k = key.data();
        EVP_PKEY* privateKey = d2i_AutoPrivateKey(nullptr, &k, keyLength);
        SSL_CTX_use_certificate(serverContext, certificate);
        SSL_CTX_use_PrivateKey(serverContext, privateKey);
        // The server context holds its own references, so the local ones can go.
        X509_free(certificate);
        EVP_PKEY_free(privateKey);
        client = SSL_new(clientContext);
        server = SSL_new(serverContext);
        clientIn = BIO_new(BIO_s_mem());
        clientOut = BIO_new(BIO_s_mem());
        serverIn = BIO_new(BIO_s_mem());
        serverOut = BIO_new(BIO_s_mem());
        // Passes ownership of the BIOs to the SSL objects. SSL_free releases them, which is why
        // the destructor does not mention them.
        SSL_set_bio(client, clientIn, clientOut);
        SSL_set_bio(server, serverIn, serverOut);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        // Each call goes as far as its input allows and then fails for want of data, so the
        // results are ignored and completion is tested instead. The limit of 20 rounds ends a
        // handshake that cannot finish.
        for (int i = 0; i < 20 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server)); ++i) {
            SSL_do_handshake(client);
            Shuttle();
            SSL_do_handshake(server);
            Shuttle();
        }
        ok = SSL_is_init_finished(client) && SSL_is_init_finished(server);
    }
    ~OpenSSLPair() {
        SSL_free(client);
        SSL_free(server);
        SSL_CTX_free(clientContext);
        SSL_CTX_free(serverContext);
    }
    // Empties both output BIOs into the opposite inputs. Reading an empty memory BIO returns a
    // value below 1, which ends each loop; the buffer size only sets the chunk moved at once.
    void Shuttle() {
        char buffer[65536];
        int n;
        while ((n = BIO_read(clientOut, buffer, sizeof(buffer))) > 0) BIO_write(serverIn, buffer, n);
        while ((n = BIO_read(serverOut, buffer, sizeof(buffer))) > 0) BIO_write(clientIn, buffer, n);
    }
};

void OpenSSLEncrypt(benchmark::State& state, const char* cipher) {
    OpenSSLPair pair(cipher);
    if (!pair.ok) {
        state.SkipWithError("OpenSSL handshake failed");
        return;
    }
    const std::vector<uint8_t> data(kWriteSize, 0x5A);
    for (auto _ : state) {
        // A memory BIO grows as needed, so the write completes in one call. The reset after it
        // keeps the output from piling up.
        if (SSL_write(pair.client, data.data(), kWriteSize) != kWriteSize)
            state.SkipWithError("write failed");
        (void)BIO_reset(pair.clientOut);  // records are dropped
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWriteSize);
}

void OpenSSLRoundTrip(benchmark::State& state, const char* cipher) {
    OpenSSLPair pair(cipher);
    if (!pair.ok) {
        state.SkipWithError("OpenSSL handshake failed");
        return;
    }
    const std::vector<uint8_t> data(kWriteSize, 0x5A);
    std::vector<uint8_t> received(kWriteSize);
    for (auto _ : state) {
        SSL_write(pair.client, data.data(), kWriteSize);
        // The two SSL objects share no BIO, so the server sees nothing until the records are
        // carried over.
        pair.Shuttle();
        int got = 0;
        while (got < kWriteSize) {
            // SSL_read returns data from at most one record per call, hence the loop.
            const int n = SSL_read(pair.server, received.data() + got, kWriteSize - got);
            if (n <= 0) break;
            got += n;
        }
        if (got != kWriteSize) state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWriteSize);
}

void BM_AES128_Encrypt_OpenSSL(benchmark::State& state) {
    // OpenSSL's name for RSA key exchange with AES-128 in CBC mode and HMAC-SHA1.
    OpenSSLEncrypt(state, "AES128-SHA");
}
void BM_AES128_RoundTrip_OpenSSL(benchmark::State& state) {
    OpenSSLRoundTrip(state, "AES128-SHA");
}
BENCHMARK(BM_AES128_Encrypt_OpenSSL);
BENCHMARK(BM_AES128_RoundTrip_OpenSSL);

// The work of one TLS 1.0 record with OpenSSL's primitives: HMAC-SHA1 over sequence, header and data,
// padding, CBC encryption in place (and for the round trip the inverse with the MAC check).
struct EVPRecord {
    // Each context carries its CBC state from record to record: the last cipher block of one is
    // the IV of the next, as TLS 1.0 has it. Records must therefore be decrypted in the order they
    // were sealed.
    EVP_CIPHER_CTX* encrypt = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* decrypt = EVP_CIPHER_CTX_new();
    uint8_t macKey[20] = {1, 2, 3};
    // Number of the next record. It enters the MAC but is not sent, so both ends must step it once
    // per record.
    uint64_t sequence = 0;
    EVP_MAC* macAlgorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    // Built from macAlgorithm, which must stay declared before it because members are initialised
    // in declaration order.
    EVP_MAC_CTX* mac = EVP_MAC_CTX_new(macAlgorithm);
    EVPRecord() {
        const uint8_t key[24] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
        const uint8_t iv[8] = {};
        EVP_EncryptInit_ex(encrypt, EVP_des_ede3_cbc(), nullptr, key, iv);
        EVP_DecryptInit_ex(decrypt, EVP_des_ede3_cbc(), nullptr, key, iv);
        // Seal writes the TLS padding itself. With EVP padding on, decryption would also hold back
        // the last block until a final call.
        EVP_CIPHER_CTX_set_padding(encrypt, 0);
        EVP_CIPHER_CTX_set_padding(decrypt, 0);
    }
    ~EVPRecord() {
        EVP_CIPHER_CTX_free(encrypt);
        EVP_CIPHER_CTX_free(decrypt);
        EVP_MAC_CTX_free(mac);
        EVP_MAC_free(macAlgorithm);
    }
    // Writes 20 bytes to out and leaves sequence alone; the caller advances it afterwards. The 13
    // header bytes are the sequence number in big-endian order, the record type, the version and
    // the plaintext length, so 16384 becomes 0x40, 0x00.
    void Mac(const uint8_t* data, int length, uint8_t* out) {
        uint8_t header[13] = {};
        for (int i = 0; i < 8; ++i) header[i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
        header[8] = 23, header[9] = 3, header[10] = 1, header[11] = static_cast<uint8_t>(length >> 8),
        header[12] = static_cast<uint8_t>(length);
        // The parameter constructor wants a writable string, hence the array; a size of 0 makes it
        // measure the text itself.
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        // Restarts the MAC with the key for each record, so one context serves them all.
        EVP_MAC_init(mac, macKey, 20, params);
        EVP_MAC_update(mac, header, 13);
        EVP_MAC_update(mac, data, static_cast<size_t>(length));
        size_t n = 0;
        EVP_MAC_final(mac, out, &n, 20);
    }
    // Builds one record of `length` bytes into `record` (header and body); returns its size.
    int Seal(const uint8_t* data, int length, uint8_t* record) {
        // The 21 is the 20-byte MAC plus the padding length byte, and adding 7 rounds up to the
        // 8-byte block. For 16384 bytes: 16412 / 8 gives 2051, so body is 16408.
        const int body = (length + 21 + 7) / 8 * 8;
        record[0] = 23, record[1] = 3, record[2] = 1, record[3] = static_cast<uint8_t>(body >> 8),
        record[4] = static_cast<uint8_t>(body);
        std::memcpy(record + 5, data, static_cast<size_t>(length));
        // The MAC covers the plaintext and must be in place before encryption, which hides both.
        Mac(data, length, record + 5 + length);
        // In TLS each padding byte, the length byte included, holds the count without that last
        // byte: for a body of 16408, four bytes of value 3.
        std::memset(record + 5 + length + 20, body - length - 21, static_cast<size_t>(body - length - 20));
        int out = 0;
        // Works in place, leaving the 5 header bytes readable. As body is a whole number of
        // blocks, all output appears in this call.
        EVP_EncryptUpdate(encrypt, record + 5, &out, record + 5, body);
        ++sequence;
        return 5 + body;
    }
};

void BM_3DES_Encrypt_OpenSSLEVP(benchmark::State& state) {
    EVPRecord record;
    const std::vector<uint8_t> data(kWriteSize, 0x5A);
    // Seal adds 29 bytes to a write of this size: 5 of header and 24 of MAC and padding. The 64
    // spare bytes cover that.
    std::vector<uint8_t> out(kWriteSize + 64);
    for (auto _ : state) benchmark::DoNotOptimize(record.Seal(data.data(), kWriteSize, out.data()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWriteSize);
}
BENCHMARK(BM_3DES_Encrypt_OpenSSLEVP);

void BM_3DES_RoundTrip_OpenSSLEVP(benchmark::State& state) {
    // Both start from the same keys and IV, so the receiver's chaining and sequence follow the
    // sender's as long as each record passes through both.
    EVPRecord sender, receiver;
    const std::vector<uint8_t> data(kWriteSize, 0x5A);
    std::vector<uint8_t> out(kWriteSize + 64);
    for (auto _ : state) {
        const int size = sender.Seal(data.data(), kWriteSize, out.data());
        int n = 0;
        EVP_DecryptUpdate(receiver.decrypt, out.data() + 5, &n, out.data() + 5, size - 5);
        uint8_t mac[20];
        // Uses the known write size instead of deriving the length from the padding.
        receiver.Mac(out.data() + 5, kWriteSize, mac);
        ++receiver.sequence;
        // Keeps the comparison from being optimised away as an unused result.
        benchmark::DoNotOptimize(std::memcmp(mac, out.data() + 5 + kWriteSize, 20));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWriteSize);
}
BENCHMARK(BM_3DES_RoundTrip_OpenSSLEVP);

#endif

}  // namespace

BENCHMARK_MAIN();
