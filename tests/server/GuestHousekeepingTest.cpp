// The manager's guest housekeeping (moving the pending blocks of idle guests on) is queued while
// guests exist only: a manager without guests has no such run queued, so the program at rest is not
// woken for it; the first guest queues it, and a run that finds no guest left queues no other. Each
// run queues the next for when the first guest's pending blocks can have gone idle, not at a fixed
// tenth of a second: the polling thread of a flowing stream is woken for it at most half as often.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "media/GuestMonitorChannel.h"
#include "platform/Clock.h"
#include "server/MessagingProtocolManagement.h"
#include "tests/support/MemoryLogger.h"

namespace {

// The queued housekeeping run's line of the queue ("[sequence] guest housekeeping: delay [rt=due]"),
// empty when none is queued.
std::string HousekeepingEntry(IScheduler* pScheduler) {
    char text[16384];
    const int32_t length = pScheduler->DumpQueue(text, sizeof text);
    const std::string queue(text, static_cast<size_t>(length));
    size_t at = queue.find("guest housekeeping: ");
    if (at == std::string::npos) return "";
    at = queue.rfind('[', at);
    return queue.substr(at, queue.find('\n', at) - at);
}

bool HousekeepingQueued(IScheduler* pScheduler) {
    return !HousekeepingEntry(pScheduler).empty();
}

// The queued housekeeping run's delay, seconds; -1 when none is queued.
double HousekeepingDelay(IScheduler* pScheduler) {
    const std::string entry = HousekeepingEntry(pScheduler);
    const size_t at = entry.find(": ");
    return at == std::string::npos ? -1.0 : std::strtod(entry.c_str() + at + 2, nullptr);
}

// Runs the manager's due tasks until the housekeeping is no longer queued (bounded: 100 passes of
// 20 ms, several of its runs apart).
bool RunUntilHousekeepingStops(IScheduler* pScheduler) {
    for (int i = 0; i < 100 && HousekeepingQueued(pScheduler); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pScheduler->Poll();
    }
    return !HousekeepingQueued(pScheduler);
}

// A manager with its scheduler, released at the end.
class GuestHousekeepingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        manager->Initialize();
        manager->SetLogger(&logger);
        pScheduler = manager->GetTaskScheduler();
        ASSERT_NE(nullptr, pScheduler);
    }
    void TearDown() override {
        if (!manager->IsReleased()) manager->ReleaseAllResources();
    }

    CMemoryLogger logger;
    CStickyPtr<CMessagingProtocolManagement> manager = MakeSticky<CMessagingProtocolManagement>();
    IScheduler* pScheduler = nullptr;
};

TEST_F(GuestHousekeepingTest, QueuedWhileGuestsExistOnly) {
    EXPECT_FALSE(HousekeepingQueued(pScheduler));

    CStickyPtr<CGuestMonitorChannel> first = MakeSticky<CGuestMonitorChannel>(7, 0, -1);
    CStickyPtr<CGuestMonitorChannel> second = MakeSticky<CGuestMonitorChannel>(7, -1, 0);
    ASSERT_GT(manager->AddGuestMonitorChannel(first.Get()), 0);
    ASSERT_GT(manager->AddGuestMonitorChannel(second.Get()), 0);
    EXPECT_TRUE(HousekeepingQueued(pScheduler));
    // Runs keep it queued while a guest is there.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pScheduler->Poll();
    }
    EXPECT_TRUE(HousekeepingQueued(pScheduler));

    IAutomaticConnectionHost* pHost = manager.Get();
    pHost->ReleaseGuestMonitorChannel(first.Get());
    pHost->ReleaseGuestMonitorChannel(second.Get());
    EXPECT_TRUE(RunUntilHousekeepingStops(pScheduler));

    // The next guest starts it again.
    CStickyPtr<CGuestMonitorChannel> third = MakeSticky<CGuestMonitorChannel>(7, 0, -1);
    ASSERT_GT(manager->AddGuestMonitorChannel(third.Get()), 0);
    EXPECT_TRUE(HousekeepingQueued(pScheduler));
    manager->ReleaseAllResources();
    EXPECT_FALSE(HousekeepingQueued(pScheduler));
}

// The run after each one is queued for when the first guest holding pending blocks can be idle
// (200 ms after its last media), or 200 ms ahead when no guest holds any; an idle guest's blocks are
// moved on by the run.
TEST_F(GuestHousekeepingTest, NextRunComesWhenTheFirstPendingGuestCanBeIdle) {
    CStickyPtr<CGuestMonitorChannel> guest = MakeSticky<CGuestMonitorChannel>(7, 0, 1);
    ASSERT_GT(manager->AddGuestMonitorChannel(guest.Get()), 0);
    EXPECT_NEAR(0.1, HousekeepingDelay(pScheduler), 1e-9);  // the first run

    // Runs the queued housekeeping (bounded: it is due at most 200 ms ahead) with the guest's last
    // media `sinceMediaMs` before it.
    const auto runWithMediaBefore = [&](int sinceMediaMs) {
        const std::string queued = HousekeepingEntry(pScheduler);
        for (int i = 0; i < 1000 && HousekeepingEntry(pScheduler) == queued; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            guest->NoteMediaActivity(platform::MonotonicMicroseconds() - sinceMediaMs * 1000);
            pScheduler->Poll();
        }
        ASSERT_NE(queued, HousekeepingEntry(pScheduler));
    };

    // No pending blocks: 200 ms on, however recent the media.
    ASSERT_NO_FATAL_FAILURE(runWithMediaBefore(0));
    EXPECT_NEAR(0.2, HousekeepingDelay(pScheduler), 1e-9);

    uint8_t* pBlock = guest->PrepareToWritePacket(2, 0, 8);
    ASSERT_NE(nullptr, pBlock);
    ASSERT_TRUE(guest->CommitPacket(pBlock, 8));
    // Pending blocks and media just now: when they can be idle, not 100 ms on.
    ASSERT_NO_FATAL_FAILURE(runWithMediaBefore(0));
    EXPECT_GT(HousekeepingDelay(pScheduler), 0.1);
    EXPECT_LE(HousekeepingDelay(pScheduler), 0.2);
    EXPECT_EQ(1, guest->GetPendingCount());
    // Media 120 ms before the run: idle 80 ms later.
    ASSERT_NO_FATAL_FAILURE(runWithMediaBefore(120));
    EXPECT_GE(HousekeepingDelay(pScheduler), 0.01);
    EXPECT_LE(HousekeepingDelay(pScheduler), 0.08);
    EXPECT_EQ(1, guest->GetPendingCount());
    // Idle: the run moves its blocks on, and the next one is 200 ms on.
    ASSERT_NO_FATAL_FAILURE(runWithMediaBefore(250));
    EXPECT_EQ(0, guest->GetPendingCount());
    EXPECT_NEAR(0.2, HousekeepingDelay(pScheduler), 1e-9);
}

}  // namespace
