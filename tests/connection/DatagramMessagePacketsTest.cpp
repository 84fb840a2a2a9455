// The message-packet layer as datagram conversations use it: a copy of an older fragment that comes
// late (reordered behind the fragments that followed it) is acknowledged but never delivered again;
// the round-trip time is measured from fragments acknowledged after one transmission; a restarted
// session numbers from the start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/context/MessagePacketLayer.h"
#include "records/BinaryPacketFields.h"
#include "tests/support/MemoryLogger.h"

namespace {

class Recorder : public IMessagePacketSink {
  public:
    bool SendMessagePacket(const SBinaryPacketFields& packet) override {
        sent.emplace_back(packet.m_pBuffer, packet.m_pBuffer + packet.m_iPacketLength);
        return true;
    }
    void DeliverMessage(const uint8_t* pText, uint32_t dwLength) override {
        received.emplace_back(reinterpret_cast<const char*>(pText), dwLength);
    }
    std::vector<std::vector<uint8_t>> sent;
    std::vector<std::string> received;
};

void Deliver(const std::vector<uint8_t>& bytes, CMessagePacketLayer& to) {
    SBinaryPacketFields packet;
    ASSERT_EQ(bpprValid, packet.Parse(bytes.data(), static_cast<uint32_t>(bytes.size())));
    to.HandleContextPacket(packet);
}

TEST(DatagramMessagePacketsTest, LateCopyOfAnOlderMessageIsNotDeliveredAgain) {
    CMemoryLogger logger{kLogLevelChatter};
    Recorder senderSide, receiverSide;
    CMessagePacketLayer sender(&senderSide, &logger), receiver(&receiverSide, &logger);
    ASSERT_TRUE(sender.QueueMessage("first", 5, 4));
    ASSERT_TRUE(sender.QueueMessage("second", 6, 4));
    ASSERT_EQ(1u, senderSide.sent.size());
    const std::vector<uint8_t> first = senderSide.sent[0];
    Deliver(first, receiver);
    Deliver(receiverSide.sent.back(), sender);  // its acknowledgement lets "second" go
    ASSERT_EQ(2u, senderSide.sent.size());
    Deliver(senderSide.sent[1], receiver);
    // The path held a copy of the first fragment back; it arrives after the second one.
    const size_t acks = receiverSide.sent.size();
    Deliver(first, receiver);
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), receiverSide.received);
    EXPECT_EQ(acks + 1, receiverSide.sent.size());  // acknowledged again all the same
    EXPECT_TRUE(logger.Contains(u"Not processing packet with repeating serial number"));
}

TEST(DatagramMessagePacketsTest, RoundTripIsMeasuredOnlyFromSingleTransmissions) {
    Recorder senderSide, receiverSide;
    CMessagePacketLayer sender(&senderSide, nullptr), receiver(&receiverSide, nullptr);
    EXPECT_EQ(CMessagePacketLayer::kDefaultRoundTripUs, sender.GetRoundTripTime());
    // Sent twice before its acknowledgement: not measured.
    ASSERT_TRUE(sender.QueueMessage("a", 1, 4));
    for (int32_t i = 0; i < CMessagePacketLayer::kResendTicks; ++i) sender.Tick();
    ASSERT_EQ(2u, senderSide.sent.size());
    Deliver(senderSide.sent[1], receiver);
    Deliver(receiverSide.sent.back(), sender);
    EXPECT_EQ(CMessagePacketLayer::kDefaultRoundTripUs, sender.GetRoundTripTime());
    EXPECT_FALSE(sender.HasFragmentInFlight());
    // Sent once: measured (an in-memory path takes far less than the default second).
    ASSERT_TRUE(sender.QueueMessage("b", 1, 4));
    EXPECT_TRUE(sender.HasFragmentInFlight());
    Deliver(senderSide.sent.back(), receiver);
    Deliver(receiverSide.sent.back(), sender);
    EXPECT_LT(sender.GetRoundTripTime(), CMessagePacketLayer::kDefaultRoundTripUs);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), receiverSide.received);
}

TEST(DatagramMessagePacketsTest, ResetStartsTheNumbersAgain) {
    Recorder side;
    CMessagePacketLayer layer(&side, nullptr);
    ASSERT_TRUE(layer.QueueMessage("x", 1, 4));
    EXPECT_EQ(1u, layer.GetLastPacketNumber());
    layer.Reset();
    EXPECT_EQ(0, layer.GetQueuedMessages());
    EXPECT_EQ(0u, layer.GetLastPacketNumber());
    EXPECT_EQ(CMessagePacketLayer::kDefaultRoundTripUs, layer.GetRoundTripTime());
    // A peer's serial 1 is new again after the reset.
    SBinaryPacketFields packet;
    ASSERT_TRUE(packet.CreateContextPacket(nullptr, 0, CMessagePacketLayer::kFlagSerial, 1, 0));
    EXPECT_TRUE(layer.HandleContextPacket(packet));
    EXPECT_EQ(1u, layer.GetLastSerialReceived());
}

}  // namespace
