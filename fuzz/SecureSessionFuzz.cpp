// fuzz-links: qvx_security
// The older secure packet session on untrusted packets. The first input byte picks the session's
// state (a fresh server, a client that has sent its request, a client that has received a key request,
// a server waiting for the key confirm, or an established pair); the rest is a sequence of packets,
// each cut at the 32-bit length at its byte 3 (bounded by the input). Bit 7 of the first byte makes
// each packet's length field agree with its cut, so the deeper checks are reached. Besides crashes
// and sanitizer reports, checks that no delivery exceeds the decoded buffer and that the session's
// reference count returns to the owner's alone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/Sticky.h"
#include "security/SecureSession.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

class CFuzzOwner : public ISecureSessionHandler {
  public:
    CFuzzOwner() : m_session(MakeSticky<SecureSession>()) { m_session->SetHandler(this); }
    ~CFuzzOwner() override { m_session->SetHandler(nullptr); }

    int32_t SendEncrypted(const uint8_t* pData, uint32_t dwLength, IDataTransportHandler* pTransportHandler,
                          int32_t) override {
        Check(dwLength >= kSecurePacketOverhead && dwLength <= kSecurePacketBufferSize);
        Check(ReadUInt32BE(pData + 3) == dwLength);
        outbox.emplace_back(pData, pData + dwLength);
        pTransportHandler->HandleTransportData(pData, static_cast<int32_t>(dwLength), 0);
        return static_cast<int32_t>(dwLength);
    }
    void DeliverPlaintext(const uint8_t* pData, uint32_t dwLength) override {
        Check(dwLength <= kSecurePacketBufferSize);
        if (dwLength > 0) sink ^= pData[0] ^ pData[dwLength - 1];
    }
    void OnSessionInfo(const char16_t*) override {}
    void OnSessionError(const char16_t*) override {}

    SecureSession& Session() { return *m_session; }
    int32_t RefCount() {
        return static_cast<AutoDeleteThreadObjectImpl<SecureSession>*>(m_session.Get())->GetRefCount();
    }
    void Send(const char* text) {
        m_session->SendSecurePacket(reinterpret_cast<const uint8_t*>(text),
                                    static_cast<uint32_t>(std::strlen(text)), nullptr);
    }

    std::vector<std::vector<uint8_t>> outbox;
    uint8_t sink = 0;

  private:
    CStickyPtr<SecureSession> m_session;
};

// Delivers each side's packets to the other until both are quiet.
void Pump(CFuzzOwner& a, CFuzzOwner& b) {
    for (int i = 0; i < 16 && (!a.outbox.empty() || !b.outbox.empty()); ++i) {
        std::vector<std::vector<uint8_t>> packets;
        packets.swap(a.outbox);
        for (const auto& p : packets)
            b.Session().ReceiveSecurePacket(p.data(), static_cast<uint32_t>(p.size()));
        packets.clear();
        packets.swap(b.outbox);
        for (const auto& p : packets)
            a.Session().ReceiveSecurePacket(p.data(), static_cast<uint32_t>(p.size()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 19)) return 0;
    const uint8_t mode = data[0];
    const bool fixLengths = (mode & 0x80) != 0;
    CFuzzOwner target, other;
    switch (mode % 5) {
        case 0:  // a fresh session: the server side
            break;
        case 1:  // a client whose connection request is out
            target.Send("request");
            break;
        case 2: {  // a client that has answered a genuine key request
            target.Send("request");
            other.Session().ReceiveSecurePacket(target.outbox[0].data(),
                                                static_cast<uint32_t>(target.outbox[0].size()));
            target.outbox.clear();
            target.Session().ReceiveSecurePacket(other.outbox[0].data(),
                                                 static_cast<uint32_t>(other.outbox[0].size()));
            break;
        }
        case 3: {  // a server that has sent its key request
            other.Send("request");
            target.Session().ReceiveSecurePacket(other.outbox[0].data(),
                                                 static_cast<uint32_t>(other.outbox[0].size()));
            break;
        }
        default:  // an established pair
            other.Send("request");
            Pump(other, target);
            break;
    }
    target.outbox.clear();
    other.outbox.clear();

    std::vector<uint8_t> packet;
    size_t offset = 1;
    for (int count = 0; offset < size && count < 64; ++count) {
        size_t length = size - offset;
        if (length >= 7) {
            const uint32_t announced = ReadUInt32BE(data + offset + 3);
            if (announced >= 1 && announced < length) length = announced;
        }
        packet.assign(data + offset, data + offset + length);
        offset += length;
        if (fixLengths && packet.size() >= 7)
            WriteUInt32BE(packet.data() + 3, static_cast<uint32_t>(packet.size()));
        target.Session().ReceiveSecurePacket(packet.data(), static_cast<uint32_t>(packet.size()));
        // The session may answer and send on; whatever it produced must itself be well formed.
        if (count % 4 == 3) target.Send("reply");
        target.outbox.clear();
    }
    Check(target.RefCount() == 1);
    Check(other.RefCount() == 1);
    return 0;
}
