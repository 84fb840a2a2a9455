#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "tests/connection/doubles/ContextFixture.h"
#include "tests/support/AllocatedBytes.h"

namespace {

// An accepted conversation whose peer has sent nothing answers every query of the HTTP, WebSocket,
// RTMP, device, push, login, reachability, chooser and datagram-address fields with their defaults,
// and none of those queries (nor a reset or a task removal) makes the fields: the conversation's
// allocations do not grow. The first write makes them, and reads then see the value written.
TEST(MessagingConnectionContextIdleMembersTest, QueriesOfAnIdleConversationMakeNothingAndWritesAreReadBack) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    ASSERT_TRUE(f.Pass());
    CMessagingConnectionContext& context = *f.context;
    static const int kKey = 0;
    CStickyPtr<CMessagingConnectionContext> chosen;
    std::string remote;

    // The getters' shared empty values are made by their first call in the process (and a sanitizer
    // may count what registers their destruction): another idle conversation's queries make those
    // first, so that what is counted below is this conversation's own.
    {
        ContextFixture other;
        ASSERT_TRUE(other.Start());
        ASSERT_TRUE(other.Pass());
        std::string text;
        other.context->GetRequestURL();
        other.context->GetClientSoftwareName();
        other.context->GetClientSoftwareVersion();
        other.context->GetDeviceFeatures();
        other.context->GetPeerAddresses();
        other.context->GetDisplayName();
        other.context->GetRemoteAddressText(text);
    }

    const int64_t llBefore = AllocatedBytes();
    EXPECT_TRUE(context.GetRequestURL().empty());
    EXPECT_TRUE(context.GetClientSoftwareName().empty());
    EXPECT_TRUE(context.GetClientSoftwareVersion().empty());
    EXPECT_EQ(0, context.GetRTSPSequence());
    EXPECT_EQ(0, context.GetRTSPSession());
    context.SetWebClientAgent(nullptr);
    EXPECT_EQ(nullptr, context.GetWebClientAgent());
    EXPECT_FALSE(context.IsClosingAfterReply());
    EXPECT_EQ(nullptr, context.GetConnectionData(&kKey, false));
    EXPECT_EQ(CMessagingConnectionContext::kRTMPDefaultChunkSize, context.GetRTMPOutgoingChunkSize());
    EXPECT_EQ(0, context.GetRTMPState());
    EXPECT_TRUE(context.GetDeviceFeatures().empty());
    EXPECT_FALSE(context.IsDevicePending(1));
    EXPECT_FALSE(context.IsDeviceSent(1));
    context.ForgetDevice(1);
    EXPECT_TRUE(context.GetPeerAddresses().empty());
    EXPECT_EQ(0, context.GetDeviceMessagesSent());
    EXPECT_FALSE(context.IsFCMConnectionFor("application", "sender"));
    EXPECT_FALSE(context.IsServerUnreachable());
    context.SetPreferredConnectionProvider(nullptr);
    EXPECT_FALSE(context.HasPreferredConnectionProvider());
    EXPECT_EQ(&context, context.GetPreferredContext(chosen));
    EXPECT_TRUE(context.GetDisplayName().empty());
    EXPECT_TRUE(context.GetDatagramAddress().empty());
    EXPECT_TRUE(context.GetResolvedDatagramAddress().empty());
    EXPECT_TRUE(context.GetRemoteAddressText(remote));
    EXPECT_EQ("127.0.0.9", remote);
    EXPECT_EQ(0, context.GetLoginNotBefore());
    context.SetLoginDecisionScheduled(false);
    EXPECT_FALSE(context.IsLoginDecisionScheduled());
    context.Lock(INFINITE);
    context.ResetConversation();
    context.Unlock();
    context.RemovePendingTasks();
    EXPECT_LE(AllocatedBytes() - llBefore, 0) << "a query of an idle conversation made something";

    // Writes make what they write into, once; reads see them.
    context.SetRTSPSession(7);
    EXPECT_EQ(7, context.GetRTSPSession());
    uintptr_t* pData = context.GetConnectionData(&kKey, true);
    ASSERT_NE(nullptr, pData);
    EXPECT_EQ(pData, context.GetConnectionData(&kKey, false));
    context.SetDeviceFeatures({3, 5});
    EXPECT_EQ((std::vector<int32_t>{3, 5}), context.GetDeviceFeatures());
    EXPECT_EQ(CMessagingConnectionContext::qdQueued, context.QueueDeviceToSend(9));
    EXPECT_TRUE(context.IsDevicePending(9));
    context.SetDisplayName(u"Front door");
    EXPECT_EQ(u"Front door", context.GetDisplayName());
    EXPECT_TRUE(context.UpdateRemoteAddress("10.0.0.1", 9000, false));
    EXPECT_EQ("10.0.0.1", context.GetDatagramAddress());
    EXPECT_EQ("10.0.0.1", context.GetResolvedDatagramAddress());
    context.SetLoginNotBefore(5);
    EXPECT_EQ(5, context.GetLoginNotBefore());
    context.SetLoginDecisionScheduled(true);
    EXPECT_TRUE(context.IsLoginDecisionScheduled());
    EXPECT_GT(AllocatedBytes() - llBefore, 0);
}

// Threads that count requests on a conversation that has never seen one make its HTTP fields at
// once: every count is given exactly once (ThreadSanitizer-clean).
TEST(MessagingConnectionContextIdleMembersTest, RequestsCountedFromManyThreadsAtOnceEachGetTheirOwnNumber) {
    constexpr int kThreads = 4;
    constexpr int kCountsPerThread = 100;
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
        std::vector<std::vector<int32_t>> counts(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kCountsPerThread; ++i) counts[t].push_back(context->CountHTTPRequest());
            });
        }
        for (std::thread& thread : threads) thread.join();
        std::vector<int32_t> all;
        for (const std::vector<int32_t>& mine : counts) all.insert(all.end(), mine.begin(), mine.end());
        std::sort(all.begin(), all.end());
        ASSERT_EQ(static_cast<size_t>(kThreads * kCountsPerThread), all.size());
        for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(static_cast<int32_t>(i + 1), all[i]) << "round " << round;
    }
}

}  // namespace
