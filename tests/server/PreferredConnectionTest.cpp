#include <gtest/gtest.h>

#include <string>

#include "connection/MessagingConnectionContext.h"
#include "connection/PreferredConnection.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketInfo.h"
#include "server/messages/MonitorConversation.h"
#include "tests/connection/doubles/ContextFixture.h"

namespace {

// A chooser that always names `chosen` (null: the asking conversation), as the automatic connection
// names the least loaded of its parallel connections. Counted by the test.
class FixedChooser : public virtual ISticky, public IHasPreferredConnectionContext {
  public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    CMessagingConnectionContext* GetPreferredConnectionContext(
        CMessagingConnectionContext* pCurrent, CStickyPtr<CMessagingConnectionContext>& holder) override {
        ++asked;
        if (chosen == nullptr) return pCurrent;
        holder = chosen;
        return chosen;
    }
    double GetAverageQueueSize() override { return -1.0; }
    int64_t GetSumOfQueueDelayTimes() override { return 0; }
    int32_t GetConnectionsCount() override { return 2; }

    CMessagingConnectionContext* chosen = nullptr;
    int refs = 0;
    int asked = 0;
};

// The wire bytes of a free-standing packet (the frame a binary conversation sends holds them).
std::string WireOf(const SBinaryPacketFields& packet) {
    return std::string(reinterpret_cast<const char*>(packet.m_pBuffer), packet.m_iPacketLength);
}

bool Holds(const std::string& sent, const std::string& bytes) {
    return sent.find(bytes) != std::string::npos;
}

TEST(PreferredConnectionTest, LiveMediaLeavesOnTheConnectionTheChooserNamesAndMessagesKeepTheirOwn) {
    FixedChooser chooser;  // outlives the fixtures, whose contexts may hold it
    ContextFixture own, parallel;
    ASSERT_TRUE(own.Start(false, cfBinary));
    ASSERT_TRUE(parallel.Start(false, cfBinary));
    CStickyPtr<CContextMonitorConversation> conversation =
        MakeSticky<CContextMonitorConversation>(own.context.Get(), nullptr, EConversationClass::Remote);
    static const uint8_t kPayload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto media = [](SBinaryPacketFields& packet, uint32_t dwMediaType, uint32_t dwIndex) {
        SMediaPacketInfo info;
        info.m_dwDeviceID = 7;
        info.m_dwMediaType = dwMediaType;
        info.m_dwIndex = dwIndex;
        info.m_pPayload = kPayload;
        info.m_dwPayloadLength = sizeof(kPayload);
        return packet.CreateMediaPacket(info);
    };

    // Without a chooser everything leaves on the conversation itself.
    SBinaryPacketFields video1;
    ASSERT_TRUE(media(video1, 1, 1));
    ASSERT_TRUE(conversation->SendDevicePacket(&video1));
    EXPECT_TRUE(Holds(own.connection.Sent(), WireOf(video1)));

    own.context->SetPreferredConnectionProvider(&chooser);
    EXPECT_TRUE(own.context->HasPreferredConnectionProvider());
    EXPECT_EQ(1, chooser.refs);  // kept counted while set
    chooser.chosen = parallel.context.Get();
    // Video and audio carry their stream index (the receiving stream restores the order): they take
    // the chosen connection.
    SBinaryPacketFields video2, audio;
    ASSERT_TRUE(media(video2, 1, 2));
    ASSERT_TRUE(media(audio, 2, 1));
    ASSERT_TRUE(conversation->SendDevicePacket(&video2));
    ASSERT_TRUE(conversation->SendDevicePacket(&audio));
    EXPECT_TRUE(Holds(parallel.connection.Sent(), WireOf(video2)));
    EXPECT_TRUE(Holds(parallel.connection.Sent(), WireOf(audio)));
    EXPECT_FALSE(Holds(own.connection.Sent(), WireOf(video2)));
    EXPECT_EQ(2, chooser.asked);
    // Messages and other packets keep the order of their own conversation: never asked, never moved
    // (a web reply's header and body over two connections could arrive body first).
    const size_t ownBefore = own.connection.Sent().size();
    const size_t parallelBefore = parallel.connection.Sent().size();
    ASSERT_TRUE(conversation->SendMessageByFormat("<qvx:Message/>", 14, 0));
    EXPECT_GT(own.connection.Sent().size(), ownBefore);  // one binary frame of the message
    SBinaryPacketFields value;
    ASSERT_TRUE(value.CreateDeviceValuePacket(7, 1234));
    ASSERT_TRUE(conversation->SendDevicePacket(&value));
    EXPECT_TRUE(Holds(own.connection.Sent().substr(ownBefore), WireOf(value)));
    EXPECT_EQ(parallelBefore, parallel.connection.Sent().size());
    EXPECT_EQ(2, chooser.asked);

    // A chosen conversation that has ended is not used: media stays on its own conversation.
    parallel.context->ReleaseResources();
    SBinaryPacketFields video3;
    ASSERT_TRUE(media(video3, 1, 3));
    ASSERT_TRUE(conversation->SendDevicePacket(&video3));
    EXPECT_TRUE(Holds(own.connection.Sent(), WireOf(video3)));
    EXPECT_EQ(parallelBefore, parallel.connection.Sent().size());

    // The end of the conversation forgets the chooser (and its reference).
    own.context->ReleaseResources();
    EXPECT_FALSE(own.context->HasPreferredConnectionProvider());
    EXPECT_EQ(0, chooser.refs);
}

}  // namespace
