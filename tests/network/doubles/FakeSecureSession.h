#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/DataTransportHandler.h"
#include "network/SecureSessionInterface.h"

// A secure session double with the real packet framing and no cipher. A data packet (content type
// 129) carries the application bytes as they are; before the exchange a send holds the data and sends
// a connection request (type 1) once; a received confirm (type 2) completes the exchange and sends the
// held data; a received request (type 1) is answered with a confirm. Every call is recorded. Like the
// real session it adds a reference before each SendEncrypted and gives it back when the carrier
// refuses the packet or completes it. Created with MakeSticky; one thread at a time.
class FakeSecureSession : public ISecureSession, public IDataTransportHandler {
public:
    static constexpr int kTypeRequest = 1;
    static constexpr int kTypeConfirm = 2;
    static constexpr int kTypeData = 129;

    // A packet as the session frames it: 16-byte header, payload, final byte.
    static std::string Packet(int contentType, const std::string& payload) {
        std::string packet(kSecurePacketOverhead + payload.size(), '\0');
        uint8_t* p = reinterpret_cast<uint8_t*>(packet.data());
        p[0] = 0xCE;
        p[1] = 0xED;
        p[2] = 1;
        WriteUInt32BE(p + kSecurePacketLengthOffset, static_cast<uint32_t>(packet.size()));
        WriteUInt16BE(p + 14, static_cast<uint16_t>(contentType));
        packet.replace(kSecurePacketHeaderSize, payload.size(), payload);
        return packet;
    }
    static int ContentType(const std::string& packet) {
        return packet.size() < 16 ? -1 : ReadUInt16BE(reinterpret_cast<const uint8_t*>(packet.data()) + 14);
    }
    static std::string Payload(const std::string& packet) {
        return packet.size() < kSecurePacketOverhead
                   ? std::string()
                   : packet.substr(kSecurePacketHeaderSize, packet.size() - kSecurePacketOverhead);
    }

    void SetHandler(ISecureSessionHandler* pHandler) override {
        handler = pHandler;
        ++handlerSets;
    }
    void SetLogger(IXMLLogger* pLogger) override { logger = pLogger; }
    void Reset() override {
        ++resets;
        established = establishedAfterReset;
        outstanding = false;
        held.clear();
    }
    void SendSecurePacket(const uint8_t* pData, uint32_t dwLength, ITrailingBuffersProvider*) override {
        const std::string data(reinterpret_cast<const char*>(pData), dwLength);
        sendCalls.push_back(data);
        if (dwLength + kSecurePacketOverhead > kSecurePacketBufferSize) {
            if (handler) handler->OnSessionError(u"SendSecurePacket - buffer overflow");
            return;
        }
        if (established) {
            SendPacket(Packet(kTypeData, data), 0);
            return;
        }
        held.push_back(data);
        if (!outstanding) {
            outstanding = true;
            SendPacket(Packet(kTypeRequest, ""), 1);
        }
    }
    void ReceiveSecurePacket(const uint8_t* pPacket, uint32_t dwLength) override {
        const std::string packet(reinterpret_cast<const char*>(pPacket), dwLength);
        received.push_back(packet);
        if (!handler) return;
        if (!errorOnReceive.empty()) {
            handler->OnSessionError(errorOnReceive.c_str());
            return;
        }
        switch (ContentType(packet)) {
            case kTypeData:
                handler->DeliverPlaintext(pPacket + kSecurePacketHeaderSize, dwLength - kSecurePacketOverhead);
                break;
            case kTypeRequest:
                established = true;
                SendPacket(Packet(kTypeConfirm, ""), 1);
                break;
            case kTypeConfirm: {
                established = true;
                outstanding = false;
                handler->OnSessionInfo(u"Secure session connection confirmed");
                std::vector<std::string> flush;
                flush.swap(held);
                for (const std::string& data : flush) SendPacket(Packet(kTypeData, data), 1);
                break;
            }
            default:
                break;
        }
    }
    bool IsEstablished() const override { return established; }
    bool IsConnectionRequestOutstanding() const override { return outstanding; }
    bool IsPendingQueueFull() const override { return held.size() >= kHeldLimit; }

    bool HandleTransportData(const void*, int32_t, int32_t) override {
        ++completions;
        Release();
        return true;
    }

    static constexpr size_t kHeldLimit = 10;

    ISecureSessionHandler* handler = nullptr;
    IXMLLogger* logger = nullptr;
    int handlerSets = 0;
    int resets = 0;
    int completions = 0;
    int refusals = 0;
    bool established = false;
    bool establishedAfterReset = false;
    bool outstanding = false;
    std::u16string errorOnReceive;  // when set, every received packet is reported with this text
    std::vector<std::string> held;
    std::vector<std::string> sendCalls;
    std::vector<std::string> received;

private:
    void SendPacket(const std::string& packet, int32_t flag) {
        if (!handler) return;
        AddRef();
        const int32_t sent = handler->SendEncrypted(reinterpret_cast<const uint8_t*>(packet.data()),
                                                    static_cast<uint32_t>(packet.size()), this, flag);
        if (sent != static_cast<int32_t>(packet.size())) {
            ++refusals;
            Release();
        }
    }
};
