// The message-packet layer of datagram conversations: two layers joined through a lossy, duplicating
// in-memory path; messages split at every fragment size boundary, acknowledgements, resends, repeated
// serials, the queue limit and the ping and pong token rules.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "connection/context/MessagePacketLayer.h"
#include "records/BinaryPacketFields.h"
#include "tests/support/MemoryLogger.h"

namespace {

// One side's outgoing packets (their wire bytes) and the messages it received.
class Side : public IMessagePacketSink {
  public:
    bool SendMessagePacket(const SBinaryPacketFields& packet) override {
        if (refuse) return false;
        sent.emplace_back(packet.m_pBuffer, packet.m_pBuffer + packet.m_iPacketLength);
        ++sentCount;
        return true;
    }
    void DeliverMessage(const uint8_t* pText, uint32_t dwLength) override {
        received.emplace_back(reinterpret_cast<const char*>(pText), dwLength);
    }
    std::deque<std::vector<uint8_t>> sent;
    std::vector<std::string> received;
    int32_t sentCount = 0;
    bool refuse = false;
};

struct Link {
    Link() : a(&sideA, &logger), b(&sideB, &logger) {}
    // Moves packets both ways until none is left (bounded); `dropEvery` drops every n-th packet of A.
    void Pump(int32_t dropEvery = 0, int32_t iMaxRounds = 100000) {
        for (int32_t round = 0; round < iMaxRounds && (!sideA.sent.empty() || !sideB.sent.empty()); ++round) {
            if (!sideA.sent.empty()) {
                std::vector<uint8_t> bytes = sideA.sent.front();
                sideA.sent.pop_front();
                if (dropEvery > 0 && ++fromA % dropEvery == 0) continue;
                Deliver(bytes, b);
            }
            if (!sideB.sent.empty()) {
                std::vector<uint8_t> bytes = sideB.sent.front();
                sideB.sent.pop_front();
                Deliver(bytes, a);
            }
        }
    }
    static void Deliver(const std::vector<uint8_t>& bytes, CMessagePacketLayer& to) {
        SBinaryPacketFields packet;
        ASSERT_EQ(bpprValid, packet.Parse(bytes.data(), static_cast<uint32_t>(bytes.size())));
        ASSERT_EQ(static_cast<uint32_t>(bptContextMessage), packet.m_bptPacketType);
        to.HandleContextPacket(packet);
    }
    CMemoryLogger logger{kLogLevelChatter};
    Side sideA, sideB;
    CMessagePacketLayer a, b;
    int32_t fromA = 0;
};

std::string RandomText(size_t length, uint32_t seed) {
    std::mt19937 random(seed);
    std::string text(length, '\0');
    for (char& c : text) c = static_cast<char>(random() & 0xFF);  // incompressible: fragments follow its size
    return text;
}

// Every length around the fragment size boundaries (one to four fragments) arrives whole and once,
// each fragment acknowledged before the next goes.
TEST(MessagePacketLayerTest, MessagesSplitAtEveryFragmentBoundaryArriveWhole) {
    constexpr int32_t kFragment = 16;
    for (size_t length = 1; length <= 4 * kFragment + 2; ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        Link link;
        link.a.SetMaxFragmentSize(kFragment);
        const std::string text = RandomText(length, static_cast<uint32_t>(length));
        ASSERT_TRUE(link.a.QueueMessage(text.data(), static_cast<int32_t>(text.size()), 1));
        EXPECT_EQ(1u, link.sideA.sent.size());  // one fragment in flight at a time
        link.Pump();
        ASSERT_EQ(1u, link.sideB.received.size());
        EXPECT_EQ(text, link.sideB.received[0]);
        EXPECT_EQ(0, link.a.GetQueuedMessages());
    }
}

// Without fragmenting a message goes in one packet; with it, in ceil(compressed / size) packets.
TEST(MessagePacketLayerTest, FragmentingOnAndOff) {
    const std::string text = RandomText(2500, 7);
    for (bool bFragmenting : {true, false}) {
        Link link;
        link.a.SetFragmenting(bFragmenting);
        ASSERT_TRUE(link.a.QueueMessage(text.data(), static_cast<int32_t>(text.size()), 1));
        link.Pump();
        ASSERT_EQ(1u, link.sideB.received.size());
        EXPECT_EQ(text, link.sideB.received[0]);
        // Data packets of A: 3 fragments of at most 1000 bytes, or 1.
        EXPECT_EQ(bFragmenting ? 3 : 1, link.sideA.sentCount);
    }
}

// Both sides talk at once; every message of each arrives in order, acknowledgements riding on data.
TEST(MessagePacketLayerTest, BothDirectionsCarryMessagesInOrder) {
    Link link;
    link.a.SetMaxFragmentSize(100);
    link.b.SetMaxFragmentSize(100);
    std::vector<std::string> fromA, fromB;
    for (uint32_t i = 0; i < 10; ++i) {
        fromA.push_back(RandomText(50 + 37 * i, i));
        fromB.push_back("<qvx:Message>" + std::string(i * 11, 'x') + "</qvx:Message>");
        ASSERT_TRUE(link.a.QueueMessage(fromA.back().data(), static_cast<int32_t>(fromA.back().size()), 1));
        ASSERT_TRUE(link.b.QueueMessage(fromB.back().data(), static_cast<int32_t>(fromB.back().size()), 1));
    }
    link.Pump();
    EXPECT_EQ(fromA, link.sideB.received);
    EXPECT_EQ(fromB, link.sideA.received);
}

// A lost fragment goes again on the fifth tick; a repeated one is acknowledged but not delivered twice.
TEST(MessagePacketLayerTest, LostFragmentIsResentAndRepeatedSerialIsNotProcessedTwice) {
    Link link;
    link.a.SetMaxFragmentSize(10);
    const std::string text = RandomText(35, 3);
    ASSERT_TRUE(link.a.QueueMessage(text.data(), static_cast<int32_t>(text.size()), 1));
    link.sideA.sent.clear();  // the first fragment is lost
    for (int32_t i = 0; i < CMessagePacketLayer::kResendTicks - 1; ++i) link.a.Tick();
    EXPECT_TRUE(link.sideA.sent.empty());
    link.a.Tick();
    ASSERT_EQ(1u, link.sideA.sent.size());
    // Delivered twice (a duplicate on the path): processed once, acknowledged both times.
    const std::vector<uint8_t> copy = link.sideA.sent.front();
    Link::Deliver(copy, link.b);
    const int32_t iAcks = link.sideB.sentCount;
    Link::Deliver(copy, link.b);
    EXPECT_EQ(iAcks + 1, link.sideB.sentCount);
    EXPECT_TRUE(link.logger.Contains(u"Not processing packet with repeating serial number"));
    link.sideA.sent.clear();
    link.Pump();
    ASSERT_EQ(1u, link.sideB.received.size());
    EXPECT_EQ(text, link.sideB.received[0]);
}

// A path that loses every third packet of A still delivers everything, with ticks driving resends.
TEST(MessagePacketLayerTest, LossyPathDeliversEverythingWithResends) {
    Link link;
    link.a.SetMaxFragmentSize(20);
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < 5; ++i) {
        texts.push_back(RandomText(45 + i * 13, 100 + i));
        ASSERT_TRUE(link.a.QueueMessage(texts.back().data(), static_cast<int32_t>(texts.back().size()), 1));
    }
    for (int32_t round = 0; round < 2000 && link.a.GetQueuedMessages() > 0; ++round) {
        link.Pump(3);
        link.a.Tick();
    }
    EXPECT_EQ(texts, link.sideB.received);
}

// An acknowledgement of another packet number changes nothing; the 21st queued message is refused.
TEST(MessagePacketLayerTest, MismatchedAckAndFullQueue) {
    Link link;
    const std::string text = "hello";
    for (int32_t i = 0; i < CMessagePacketLayer::kQueueEntries; ++i)
        ASSERT_TRUE(link.a.QueueMessage(text.data(), static_cast<int32_t>(text.size()), 1));
    EXPECT_FALSE(link.a.QueueMessage(text.data(), static_cast<int32_t>(text.size()), 1));
    EXPECT_TRUE(link.logger.Contains(u"Message Queue Full"));
    SBinaryPacketFields ack;
    ASSERT_TRUE(ack.CreateContextPacket(nullptr, 0, CMessagePacketLayer::kFlagAck, 1, 999));
    link.a.HandleContextPacket(ack);
    EXPECT_TRUE(link.logger.Contains(u"Mismatch packet acknowledge number"));
    EXPECT_EQ(CMessagePacketLayer::kQueueEntries, link.a.GetQueuedMessages());
}

// Bytes that do not inflate are dropped and logged; a collection past the cap is refused.
TEST(MessagePacketLayerTest, BadPayloadsAreRefused) {
    Link link;
    SBinaryPacketFields packet;
    const uint8_t junk[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(packet.CreateContextPacket(junk, sizeof(junk), CMessagePacketLayer::kFlagSerial, 1, 0));
    EXPECT_TRUE(link.b.HandleContextPacket(packet));
    EXPECT_TRUE(link.logger.Contains(u"Message Decompression Failure"));
    EXPECT_TRUE(link.sideB.received.empty());
    std::vector<uint8_t> big(60000, 0xAB);
    bool bRefused = false;
    for (uint32_t i = 0; i < 40 && !bRefused; ++i) {
        SBinaryPacketFields fragment;
        ASSERT_TRUE(fragment.CreateContextPacket(
            big.data(), static_cast<uint32_t>(big.size()),
            CMessagePacketLayer::kFlagSerial | CMessagePacketLayer::kFlagMore, 10 + i, 0));
        bRefused = !link.b.HandleContextPacket(fragment);
    }
    EXPECT_TRUE(bRefused);
    EXPECT_TRUE(link.logger.Contains(u"Message Buffer Allocation Error"));
}

struct PingCase {
    uint32_t dwLast;
    uint32_t dwToken;
    bool bAccepted;
};

TEST(MessagePacketLayerTest, PingAndPongTokens) {
    const PingCase cases[] = {
        {100, 101, true},
        {100, 100, false},
        {100, 84, false},
        {0x80000000u, 0x80000000u - 0x70000001u, true},
        {0x80000000u, 0x80000000u - 0x70000000u, false},
        {5, 0xFFFFFFF0u, true},
        {0xFFFFFFF0u, 5, true},
    };
    for (const PingCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.dwLast) + " then " + std::to_string(c.dwToken));
        Link link;
        ASSERT_TRUE(link.b.HandlePing(c.dwLast));
        EXPECT_EQ(c.bAccepted, link.b.HandlePing(c.dwToken));
    }
    Link link;
    const uint32_t dwToken = link.a.NextPingToken();
    EXPECT_TRUE(link.a.HandlePong(dwToken));
    EXPECT_FALSE(link.a.HandlePong(dwToken + 1));
    EXPECT_TRUE(link.logger.Contains(u"Invalid pong context token"));
}

}  // namespace
