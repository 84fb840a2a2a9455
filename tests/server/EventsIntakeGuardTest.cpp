#include <gtest/gtest.h>

#include <string>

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

}  // namespace
