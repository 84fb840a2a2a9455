#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "foundation/DataTransportHandler.h"
#include "media/MediaStreamServices.h"
#include "records/BinaryPacketFields.h"
#include "records/CaptureDeviceCommand.h"

// A connection context as the media streams see it. Owned by the test (counts kept, never deletes).
// Sends are recorded; a taken send completes at once (result 0) unless `m_bCompleteAtOnce` is false,
// in which case CompletePending finishes them later. `m_onCall`, when set, runs at the start of every
// connection operation (a test checks there which locks the caller holds). One thread at a time,
// except the reference count, which any thread may change.
class FakeMediaConnection : public IMediaConnection {
  public:
    struct SSent {
        uint32_t Type = 0;
        uint32_t Index = 0;
        uint32_t Count = 0;  // the resend request's count
        uint32_t DeviceID = 0;
        uint32_t MediaType = 0;
        uint32_t Channel = 0;
    };

    int32_t AddRef() override { return ++m_iRefs; }
    int32_t Release() override { return --m_iRefs; }

    bool IsContextOpen() override {
        Called();
        return m_bOpen;
    }
    bool DeliversPlainDatagrams() override {
        Called();
        return m_bPlainDatagrams;
    }
    bool CanSendFileData() override {
        Called();
        return m_bCanSend;
    }
    bool SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler) override {
        Called();
        if (m_sendGate && !m_sendGate()) return false;
        ++m_iSendCalls;
        if (m_iAcceptSends == 0) return false;
        if (m_iAcceptSends > 0) --m_iAcceptSends;
        SSent sent;
        sent.Type = pPacket->m_bptPacketType;
        sent.Index = pPacket->Index;
        sent.Count = pPacket->Count2;
        sent.DeviceID = pPacket->DeviceID;
        sent.MediaType = pPacket->MediaType;
        sent.Channel = pPacket->Channel;
        m_sent.push_back(sent);
        if (m_bCompleteAtOnce) {
            if (pHandler)
                pHandler->HandleTransportData(pPacket->m_pBuffer,
                                              static_cast<int32_t>(pPacket->m_iPacketLength), 0);
        } else {
            m_pending.emplace_back(pPacket, pHandler);
        }
        return true;
    }
    bool SendXMLMessage(IXMLAble& record, int32_t) override {
        Called();
        if (auto* pCommand = dynamic_cast<SCaptureDeviceCommand*>(&record)) m_commands.push_back(*pCommand);
        return true;
    }

    void CompletePending() {
        auto pending = std::move(m_pending);
        m_pending.clear();
        for (auto& [pPacket, pHandler] : pending)
            if (pHandler) pHandler->HandleTransportData(pPacket->m_pBuffer, 0, 0);
    }

    void Called() {
        if (m_onCall) m_onCall();
    }

    std::function<void()> m_onCall;
    // When set, runs before a send is recorded; false refuses the send (not counted as a call).
    std::function<bool()> m_sendGate;
    bool m_bOpen = true;
    bool m_bPlainDatagrams = true;
    bool m_bCanSend = true;
    bool m_bCompleteAtOnce = true;
    int32_t m_iAcceptSends = -1;  // sends still taken; negative: all
    int32_t m_iSendCalls = 0;
    std::atomic<int32_t> m_iRefs{0};
    std::vector<SSent> m_sent;
    std::vector<SCaptureDeviceCommand> m_commands;
    std::vector<std::pair<SBinaryPacketFields*, IDataTransportHandler*>> m_pending;
};
