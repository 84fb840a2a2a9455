#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "connection/context/MessagePacketLayer.h"

class CMessagingConnectionContext;

// The message-packet layer of one datagram conversation and its sink: built fragments and
// acknowledgements leave through the conversation's packets sender; whole messages that arrive are
// kept until the layer's lock is released and then dispatched by the conversation (so that a message
// handler may answer through the same layer).
//
// Thread-safety: the layer takes its own lock. TakeDelivered is called by the thread that handed the
// packet in (the datagram intake, with the conversation lock held), the only thread that delivers.
class CDatagramMessagePackets : public IMessagePacketSink {
  public:
    CDatagramMessagePackets(CMessagingConnectionContext* pContext, IXMLLogger* pLogger)
        : layer(this, pLogger), m_pContext(pContext) {}

    bool SendMessagePacket(const SBinaryPacketFields& packet) override;
    void DeliverMessage(const uint8_t* pText, uint32_t dwLength) override;
    // Moves the messages delivered so far out (oldest first).
    std::vector<std::string> TakeDelivered() {
        std::vector<std::string> texts;
        texts.swap(m_delivered);
        return texts;
    }

    CMessagePacketLayer layer;
    std::atomic<bool> bResendScheduled{false};  // the resend tick task is queued or running

  private:
    CMessagingConnectionContext* m_pContext;  // owns this object
    std::vector<std::string> m_delivered;
};
