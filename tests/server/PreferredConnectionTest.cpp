#include <gtest/gtest.h>

#include <string>

#include "connection/MessagingConnectionContext.h"
#include "connection/PreferredConnection.h"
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

TEST(PreferredConnectionTest, MonitorSideSendsLeaveOnTheConnectionTheChooserNames) {
    FixedChooser chooser;  // outlives the fixtures, whose contexts may hold it
    ContextFixture own, parallel;
    ASSERT_TRUE(own.Start(false, cfXML));
    ASSERT_TRUE(parallel.Start(false, cfXML));
    CStickyPtr<CContextMonitorConversation> conversation =
        MakeSticky<CContextMonitorConversation>(own.context.Get(), nullptr, EConversationClass::Remote);

    // Without a chooser a send leaves on the conversation itself.
    ASSERT_TRUE(conversation->SendMessageByFormat("one", 3, 0));
    EXPECT_EQ("one", own.connection.Sent());

    own.context->SetPreferredConnectionProvider(&chooser);
    EXPECT_TRUE(own.context->HasPreferredConnectionProvider());
    EXPECT_EQ(1, chooser.refs);  // kept counted while set
    chooser.chosen = parallel.context.Get();
    ASSERT_TRUE(conversation->SendMessageByFormat("two", 3, 0));
    EXPECT_EQ("one", own.connection.Sent());
    EXPECT_EQ("two", parallel.connection.Sent());
    EXPECT_EQ(1, chooser.asked);

    // A chosen conversation that has ended is not used: the send stays on its own conversation.
    parallel.context->ReleaseResources();
    ASSERT_TRUE(conversation->SendMessageByFormat("three", 5, 0));
    EXPECT_EQ("onethree", own.connection.Sent());
    EXPECT_EQ("two", parallel.connection.Sent());

    // The end of the conversation forgets the chooser (and its reference).
    own.context->ReleaseResources();
    EXPECT_FALSE(own.context->HasPreferredConnectionProvider());
    EXPECT_EQ(0, chooser.refs);
}

}  // namespace
