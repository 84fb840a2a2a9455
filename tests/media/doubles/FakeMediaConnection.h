#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/DataTransportHandler.h"
#include "media/MediaStreamServices.h"
#include "records/BinaryPacketFields.h"
#include "records/CaptureDeviceCommand.h"

// A connection context as the media streams see it. Owned by the test (counts kept, never deletes).
// Sends are recorded; a taken send completes at once (result 0) unless `m_bCompleteAtOnce` is false,
// in which case CompletePending finishes them later. One thread.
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

    bool IsContextOpen() override { return m_bOpen; }
    bool DeliversPlainDatagrams() override { return m_bPlainDatagrams; }
    bool CanSendFileData() override { return m_bCanSend; }
    bool SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler) override {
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
        if (auto* pCommand = dynamic_cast<SCaptureDeviceCommand*>(&record)) m_commands.push_back(*pCommand);
        return true;
    }

    void CompletePending() {
        auto pending = std::move(m_pending);
        m_pending.clear();
        for (auto& [pPacket, pHandler] : pending)
            if (pHandler) pHandler->HandleTransportData(pPacket->m_pBuffer, 0, 0);
    }

    bool m_bOpen = true;
    bool m_bPlainDatagrams = true;
    bool m_bCanSend = true;
    bool m_bCompleteAtOnce = true;
    int32_t m_iAcceptSends = -1;  // sends still taken; negative: all
    int32_t m_iSendCalls = 0;
    int32_t m_iRefs = 0;
    std::vector<SSent> m_sent;
    std::vector<SCaptureDeviceCommand> m_commands;
    std::vector<std::pair<SBinaryPacketFields*, IDataTransportHandler*>> m_pending;
};
