#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/Sticky.h"
#include "foundation/Utf8.h"
#include "records/CaptureDeviceEvent.h"
#include "server/messages/EventsIntakeGuard.h"
#include "tests/support/MemoryLogger.h"

namespace {

constexpr int64_t kSecond = 1'000'000;

SCaptureDeviceEvent Oversleep(size_t commentLength) {
    SCaptureDeviceEvent event;
    event.Type = kDeviceEventDeviceOversleep;
    event.DeviceID = 77;
    event.Comment = std::u16string(commentLength, u'c');
    return event;
}

size_t CountOf(const CMemoryLogger& logger, const std::u16string& text) {
    size_t count = 0;
    for (const CMemoryLogger::SEntry& entry : logger.Entries()) count += entry.Text == text;
    return count;
}

class EventsIntakeGuardTest : public ::testing::Test {
  protected:
    CStickyPtr<CMessagingConnectionContext> first = MakeSticky<CMessagingConnectionContext>();
    CStickyPtr<CMessagingConnectionContext> second = MakeSticky<CMessagingConnectionContext>();
    CMemoryLogger logger{kLogLevelNormal};
    CEventsIntakeGuard guard;
};

TEST_F(EventsIntakeGuardTest, AConversationWithoutALoggedInDeviceRecordsNothingAndIsLoggedOnce) {
    for (int i = 0; i < 300; ++i) EXPECT_FALSE(guard.AdmitToHistory(first.Get(), false, Oversleep(100'000), i, &logger));
    EXPECT_FALSE(guard.AdmitToHistory(second.Get(), false, Oversleep(10), 0, &logger));
    EXPECT_EQ(CountOf(logger, u"Event not recorded (conversation is not a logged-in device)"), 2u);
    // Once its device logged in, the same conversation records.
    EXPECT_TRUE(guard.AdmitToHistory(first.Get(), true, Oversleep(10), 400, &logger));
}

TEST_F(EventsIntakeGuardTest, ADevicesConversationIsPacedByItsByteBudgetPerConversation) {
    const SCaptureDeviceEvent big = Oversleep(100'000);  // counts as a capped comment
    const int64_t cost = CEventsIntakeGuard::CostOf(big);
    EXPECT_EQ(cost, CEventsIntakeGuard::kLineOverheadBytes + 4096);
    const int64_t burst = CEventsIntakeGuard::kBurstBytes / cost;
    int64_t admitted = 0;
    for (int i = 0; i < 1000; ++i) admitted += guard.AdmitToHistory(first.Get(), true, big, 0, &logger);
    EXPECT_EQ(admitted, burst);
    EXPECT_EQ(CountOf(logger, u"Events history rate limit reached"), 1u);
    // Another conversation has its own budget.
    EXPECT_TRUE(guard.AdmitToHistory(second.Get(), true, big, 0, &logger));

    // A second refills kBytesPerSecond: that many more events, within the same episode (logged
    // once).
    const int64_t refilled = CEventsIntakeGuard::kBytesPerSecond / cost;
    admitted = 0;
    for (int i = 0; i < 1000; ++i) admitted += guard.AdmitToHistory(first.Get(), true, big, kSecond, &logger);
    EXPECT_GE(admitted, refilled);
    EXPECT_LE(admitted, refilled + 1);
    EXPECT_EQ(CountOf(logger, u"Events history rate limit reached"), 1u);
    EXPECT_FALSE(logger.Contains(u"Events history rate limit ended"));

    // Once the budget is whole again the episode's end is logged with the count left out.
    const int64_t whole = kSecond + (CEventsIntakeGuard::kBurstBytes / CEventsIntakeGuard::kBytesPerSecond + 1) * kSecond;
    EXPECT_TRUE(guard.AdmitToHistory(first.Get(), true, big, whole, &logger));
    const CMemoryLogger::SEntry ended = logger.Find(u"Events history rate limit ended");
    ASSERT_EQ(ended.Level, kLogLevelNormal);
    EXPECT_EQ(WideToUTF8(CMemoryLogger::Parameter(ended, u"Not Recorded")),
              std::to_string(2000 - burst - admitted));
    EXPECT_EQ(CountOf(logger, u"Events history rate limit reached"), 1u);

    // A forgotten conversation starts over with a full budget.
    guard.ForgetConversation(first.Get());
    EXPECT_TRUE(guard.AdmitToHistory(first.Get(), true, big, kSecond, &logger));
}

// A device that stops sending in the middle of an episode still has its count logged: by the sweep
// once its budget is whole again, or when its conversation ends before that.
TEST_F(EventsIntakeGuardTest, AnEpisodeOfAConversationThatStopsSendingEndsAtTheSweepOrAtItsEnd) {
    const SCaptureDeviceEvent big = Oversleep(100'000);
    const int64_t refill =
        (CEventsIntakeGuard::kBurstBytes / CEventsIntakeGuard::kBytesPerSecond + 1) * kSecond;
    int64_t admitted[2] = {0, 0};
    for (int i = 0; i < 1000; ++i) {
        admitted[0] += guard.AdmitToHistory(first.Get(), true, big, 0, &logger);
        admitted[1] += guard.AdmitToHistory(second.Get(), true, big, 0, &logger);
    }
    guard.Sweep(refill / 2, &logger);
    EXPECT_FALSE(logger.Contains(u"Events history rate limit ended"));

    // The second ends before its budget came back; the first is ended by the sweep after that.
    guard.ForgetConversation(second.Get(), &logger);
    guard.Sweep(refill, &logger);
    guard.Sweep(refill + kSecond, &logger);
    std::vector<std::string> counts;
    for (const CMemoryLogger::SEntry& entry : logger.Entries()) {
        if (entry.Text != u"Events history rate limit ended") continue;
        counts.push_back(WideToUTF8(CMemoryLogger::Parameter(entry, u"Not Recorded")));
        EXPECT_EQ(entry.Parameters.back().first, u"Remote Address");
    }
    EXPECT_EQ(counts, (std::vector<std::string>{std::to_string(1000 - admitted[1]),
                                                std::to_string(1000 - admitted[0])}));
    // The episode is over: the next event is written and nothing more is logged for it.
    EXPECT_TRUE(guard.AdmitToHistory(first.Get(), true, big, refill + kSecond, &logger));
    EXPECT_EQ(CountOf(logger, u"Events history rate limit ended"), 2u);
}

// Events for a device that is not connected: the first of a conversation is logged by the caller,
// the rest are counted and logged as one count a minute and when the conversation ends.
TEST_F(EventsIntakeGuardTest, OfflineRefusalsAreLoggedOncePerConversationThenAsACount) {
    constexpr const char16_t* kOffline = u"Event rejected because device is offline";
    int64_t firsts = 0;
    for (int i = 0; i < 10'000; ++i) firsts += guard.CountOfflineRejection(first.Get(), i, &logger);
    EXPECT_EQ(firsts, 1);
    EXPECT_TRUE(guard.CountOfflineRejection(second.Get(), 0, &logger));  // each conversation's first
    guard.Sweep(CEventsIntakeGuard::kCountPeriodUs - 1, &logger);
    EXPECT_EQ(CountOf(logger, kOffline), 0u);
    guard.Sweep(CEventsIntakeGuard::kCountPeriodUs, &logger);
    ASSERT_EQ(CountOf(logger, kOffline), 1u);
    EXPECT_EQ(WideToUTF8(CMemoryLogger::Parameter(logger.Find(kOffline), u"Count")), "9999");
    // Nothing new: the next sweeps log nothing.
    guard.Sweep(3 * CEventsIntakeGuard::kCountPeriodUs, &logger);
    EXPECT_EQ(CountOf(logger, kOffline), 1u);

    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(
            guard.CountOfflineRejection(first.Get(), 3 * CEventsIntakeGuard::kCountPeriodUs, &logger));
    guard.ForgetConversation(first.Get(), &logger);
    guard.ForgetConversation(second.Get(), &logger);  // nothing counted after its first
    ASSERT_EQ(CountOf(logger, kOffline), 2u);
    EXPECT_EQ(WideToUTF8(CMemoryLogger::Parameter(logger.Entries().back(), u"Count")), "5");
    // A conversation that comes again (a new one at the same place) starts over.
    EXPECT_TRUE(guard.CountOfflineRejection(first.Get(), 0, &logger));
}

}  // namespace
