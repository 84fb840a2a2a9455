// fuzz-links: qvx_security qvx_network
// The secure connection wrapper over the real older secure session, reading untrusted bytes from its
// wrapped connection. The first input byte picks the target: a fresh server, or a server whose
// exchange with a genuine client has completed (so data packets are decoded). The rest is a sequence
// of chunks as the transport would deliver them: a length byte (bit 7 set: a second byte follows,
// for lengths up to 32,768) and that many bytes. After each chunk the wrapper is read through one of
// its read slots. Besides crashes and sanitizer reports, checks that no read gives more than asked
// or more than the wrapper's buffer, and that a failed wrapper reports its read side closed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "foundation/Sticky.h"
#include "network/BufferedConnectionReader.h"
#include "network/SecureInternetConnection.h"
#include "security/SecureSession.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

// A transport in memory: Receive gives the queued chunks, Send hands the bytes to the peer's queue
// (when joined) and completes at once. Lives on the stack; AddRef/Release only count.
class CMemoryConnection : public IInternetConnection {
public:
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }
    void Disconnect() override {}
    int32_t GetCurrentWriteQueueLength() override { return 0; }
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) override {
        if (iLength < 1) return 0;
        if (peer) peer->input.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        if (pHandler) pHandler->HandleTransportData(pData, iLength, kTransportSent);
        return iLength;
    }
    int32_t Receive(void* pBuffer, int32_t iLength) override {
        if (input.empty() || iLength < 1) return 0;
        std::string& front = input.front();
        const size_t n = front.size() < static_cast<size_t>(iLength) ? front.size() : static_cast<size_t>(iLength);
        std::memcpy(pBuffer, front.data(), n);
        front.erase(0, n);
        if (front.empty()) input.pop_front();
        return static_cast<int32_t>(n);
    }
    int32_t GetConnectionState() override { return csConnected; }
    int32_t Reconnect() override { return rrNotPossible; }
    int32_t GetReadQueueState() override { return input.empty() ? rqsEmpty : rqsDataWaiting; }
    int32_t GetAvailableReadQueueLength() override {
        return input.empty() ? 0 : static_cast<int32_t>(input.front().size());
    }
    int32_t GetAvailableWriteQueueLength() override { return 262104; }
    int32_t GetMaximalWriteQueueLength() override { return 262104; }
    int64_t GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() override { return "127.0.0.1"; }
    uint32_t GetLocalPort() override { return 1; }
    void SetLocalAddress(const char*) override {}
    void SetLocalInterfaceName(const char16_t*) override {}
    bool Connect(const char*, bool, uint32_t, IConnectionProtocolManagement*) override { return false; }
    bool HasElapsed(int64_t) override { return false; }

    std::deque<std::string> input;
    CMemoryConnection* peer = nullptr;

private:
    int32_t m_refs = 0;
};

// A wrapper over the real session with its transport and reader.
struct SEnd {
    SEnd() : wrapper(MakeSticky<CSecureInternetConnection>(MakeSticky<SecureSession>().Get())) {
        wrapper->SetConnection(&connection, &reader);
    }
    ~SEnd() { wrapper->SetConnection(nullptr, nullptr); }

    // Reads everything Receive gives now with `bufferSize`-byte reads; returns the bytes read.
    size_t Drain(int32_t bufferSize) {
        std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize));
        size_t total = 0;
        for (int i = 0; i < 64; ++i) {
            const int32_t n = wrapper->Receive(buffer.data(), bufferSize);
            Check(n >= 0 && n <= bufferSize);
            if (n == 0) break;
            total += static_cast<size_t>(n);
        }
        return total;
    }

    CMemoryConnection connection;
    CBufferedConnectionReader reader{&connection};
    CStickyPtr<CSecureInternetConnection> wrapper;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 19)) return 0;
    const uint8_t mode = data[0];
    SEnd target;
    if (mode & 1) {
        // A genuine client completes the exchange with the target first.
        SEnd client;
        client.connection.peer = &target.connection;
        target.connection.peer = &client.connection;
        client.wrapper->Send("hello", 5, nullptr);
        size_t received = 0;
        for (int round = 0; round < 16 && received < 5; ++round) {
            received += target.Drain(4096);
            client.Drain(4096);
        }
        Check(received == 5);
        target.connection.peer = nullptr;
    }
    const int32_t bufferSize = 1 + ((mode >> 1) & 0x3F) * 512;
    size_t offset = 1;
    for (int count = 0; offset < size && count < 256; ++count) {
        size_t length = data[offset++] & 0x7F;
        if ((data[offset - 1] & 0x80) && offset < size) length = (length << 8) | data[offset++];
        length += 1;
        if (length > size - offset) length = size - offset;
        if (length == 0) break;
        target.connection.input.emplace_back(reinterpret_cast<const char*>(data + offset), length);
        offset += length;
        switch (count % 3) {
            case 0:
                target.Drain(bufferSize);
                break;
            case 1: {
                const int32_t available = target.wrapper->GetAvailableReadQueueLength();
                Check(available >= 0 && available <= static_cast<int32_t>(CSecureInternetConnection::kBufferSize));
                break;
            }
            default: {
                const int32_t state = target.wrapper->GetReadQueueState();
                Check(state == rqsEmpty || state == rqsDataWaiting || state == rqsClosed);
                if (target.wrapper->HasFailed()) Check(state == rqsClosed);
                break;
            }
        }
    }
    target.Drain(bufferSize);
    return 0;
}
