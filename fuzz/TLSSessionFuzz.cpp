// fuzz-links: qvx_security
// The secure session's record layer and handshake parser on untrusted bytes. The first input byte
// picks the target: 0 a server session reading the rest as what a client sent, 1 a client session
// (after its ClientHello) reading the rest as what a server sent, 2 the certificate key finder, 3 the
// server credentials reading the rest as a private key. The byte after the role sets how many bytes
// the carrier hands out per read, so records and messages also arrive cut at every place. Besides
// crashes and sanitizer reports, checks that a session that failed no longer takes data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "security/CertificateKey.h"
#include "security/StdSecureSession.h"
#include "security/TLSServerCredentials.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

// The carrier: hands out the input, takes every send.
class CFuzzCarrier : public IInternetConnection {
  public:
    CFuzzCarrier(const uint8_t* data, size_t size, int32_t chunk)
        : m_data(data), m_size(size), m_chunk(chunk) {}
    void Disconnect() override { m_state = csDisconnected; }
    int32_t GetCurrentWriteQueueLength() override { return 0; }
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) override {
        if (m_state != csConnected) return 0;
        if (pHandler != nullptr) pHandler->HandleTransportData(pData, iLength, 0);  // sent at once
        return iLength;
    }
    int32_t Receive(void* pBuffer, int32_t iLength) override {
        size_t n = m_size - m_offset;
        if (n > static_cast<size_t>(iLength)) n = static_cast<size_t>(iLength);
        if (n > static_cast<size_t>(m_chunk)) n = static_cast<size_t>(m_chunk);
        if (n > 0) std::memcpy(pBuffer, m_data + m_offset, n);
        m_offset += n;
        return static_cast<int32_t>(n);
    }
    int32_t GetConnectionState() override { return m_state; }
    int32_t Reconnect() override { return rrNotPossible; }
    int32_t GetReadQueueState() override { return m_offset < m_size ? rqsDataWaiting : rqsEmpty; }
    int32_t GetAvailableReadQueueLength() override { return static_cast<int32_t>(m_size - m_offset); }
    int32_t GetAvailableWriteQueueLength() override { return 1 << 20; }
    int32_t GetMaximalWriteQueueLength() override { return 1 << 20; }
    int64_t GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() override { return "127.0.0.1"; }
    uint32_t GetLocalPort() override { return 1; }
    void SetLocalAddress(const char*) override {}
    void SetLocalInterfaceName(const char16_t*) override {}
    bool Connect(const char*, bool, uint32_t, IConnectionProtocolManagement*) override { return true; }
    bool HasElapsed(int64_t) override { return false; }

  private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset = 0;
    int32_t m_chunk;
    int32_t m_state = csConnected;
};

void RunSession(bool server, const uint8_t* data, size_t size, int32_t chunk) {
    CStickyPtr<CFuzzCarrier> carrier(new AutoDeleteThreadObjectImpl<CFuzzCarrier>(data, size, chunk));
    CStickyPtr<CStdSecureSession> session = MakeSticky<CStdSecureSession>();
    session->m_bServer = server;
    session->SetConnection(carrier.Get());
    if (!server) session->Send("request", 7, nullptr);  // sends the ClientHello, queues the data
    uint8_t buffer[512];
    for (size_t round = 0; round <= size; ++round) {
        const int32_t state = session->GetReadQueueState();
        while (session->Receive(buffer, sizeof(buffer)) > 0) {
        }
        if (state != rqsDataWaiting && carrier->GetReadQueueState() != rqsDataWaiting) break;
        if (session->GetReadState() == CStdSecureSession::rsStopped) break;
    }
    if (session->GetHandshakeState() == CStdSecureSession::hsFailed) {
        Check(session->Send("x", 1, nullptr) == 0);
    }
    std::string description;
    session->GetProtocolDescription(description);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t role = data[0];
    const int32_t chunk = data[1] == 0 ? 1 << 20 : data[1];
    data += 2;
    size -= 2;
    switch (role) {
        case 0:
            RunSession(true, data, size, chunk);
            break;
        case 1:
            RunSession(false, data, size, chunk);
            break;
        case 2: {
            RSAPublicKeyData key;
            FindCertificatePublicKey(data, static_cast<uint32_t>(size), 4096, key);
            break;
        }
        case 3: {
            const auto builtIn = CTLSServerCredentials::BuiltIn();
            CTLSServerCredentials::FromDER(builtIn->GetCertificate(), std::vector<uint8_t>(data, data + size),
                                           nullptr);
            break;
        }
        default:
            break;
    }
    return 0;
}
