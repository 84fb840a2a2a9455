#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Sticky.h"
#include "security/SecureSession.h"

// A double of the secure session's owner: it records every packet, plaintext and status text the
// session produces, completes each accepted packet at once (or later, when told) and can refuse sends.
// Two peers joined with Pump exchange their packets as two connected owners would. One thread.
class CSecureSessionPeer : public ISecureSessionHandler {
  public:
    struct SSent {
        std::vector<uint8_t> bytes;
        int32_t flag = 0;
    };

    CSecureSessionPeer() : m_session(MakeSticky<SecureSession>()) { m_session->SetHandler(this); }
    ~CSecureSessionPeer() override {
        CompleteDeferred();
        m_session->SetHandler(nullptr);
    }

    SecureSession& Session() { return *m_session; }
    int32_t RefCount() {
        return static_cast<AutoDeleteThreadObjectImpl<SecureSession>*>(m_session.Get())->GetRefCount();
    }

    int32_t SendEncrypted(const uint8_t* pData, uint32_t dwLength, IDataTransportHandler* pTransportHandler,
                          int32_t iFlag) override {
        if (m_bRefuse) return 0;
        sent.push_back({std::vector<uint8_t>(pData, pData + dwLength), iFlag});
        outbox.push_back(sent.back().bytes);
        if (m_bDeferCompletion) {
            m_deferred.push_back(pTransportHandler);
        } else {
            pTransportHandler->HandleTransportData(pData, static_cast<int32_t>(dwLength), 0);
        }
        return static_cast<int32_t>(dwLength);
    }
    void DeliverPlaintext(const uint8_t* pData, uint32_t dwLength) override {
        deliveries.emplace_back(pData, pData + dwLength);
        received.append(reinterpret_cast<const char*>(pData), dwLength);
    }
    void OnSessionInfo(const char16_t* wszText) override { infos.emplace_back(wszText); }
    void OnSessionError(const char16_t* wszText) override { errors.emplace_back(wszText); }

    void Send(const std::string& text) {
        m_session->SendSecurePacket(reinterpret_cast<const uint8_t*>(text.data()),
                                    static_cast<uint32_t>(text.size()), nullptr);
    }
    void Receive(const std::vector<uint8_t>& packet) {
        m_session->ReceiveSecurePacket(packet.data(), static_cast<uint32_t>(packet.size()));
    }

    void SetRefuse(bool refuse) { m_bRefuse = refuse; }
    void SetDeferCompletion(bool defer) { m_bDeferCompletion = defer; }
    void CompleteDeferred() {
        for (IDataTransportHandler* handler : m_deferred) handler->HandleTransportData(nullptr, 0, 0);
        m_deferred.clear();
    }

    std::vector<SSent> sent;                       // every accepted packet, in order
    std::vector<std::vector<uint8_t>> outbox;      // packets not yet handed to the other peer
    std::vector<std::vector<uint8_t>> deliveries;  // every DeliverPlaintext call
    std::string received;                          // all plaintext, concatenated
    std::vector<std::u16string> infos;
    std::vector<std::u16string> errors;

  private:
    CStickyPtr<SecureSession> m_session;
    bool m_bRefuse = false;
    bool m_bDeferCompletion = false;
    std::vector<IDataTransportHandler*> m_deferred;
};

// Hands each peer's outbox to the other until both are empty (at most `rounds` exchanges).
inline void Pump(CSecureSessionPeer& a, CSecureSessionPeer& b, int rounds = 64) {
    for (int i = 0; i < rounds && (!a.outbox.empty() || !b.outbox.empty()); ++i) {
        std::vector<std::vector<uint8_t>> fromA;
        fromA.swap(a.outbox);
        for (const auto& packet : fromA) b.Receive(packet);
        std::vector<std::vector<uint8_t>> fromB;
        fromB.swap(b.outbox);
        for (const auto& packet : fromB) a.Receive(packet);
    }
}
