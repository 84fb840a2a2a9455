// The manager's guest housekeeping (moving the pending blocks of idle guests on) is queued while
// guests exist only: a manager without guests has no such run queued, so the program at rest is not
// woken for it every 100 ms; the first guest queues it, and a run that finds no guest left queues
// no other.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "media/GuestMonitorChannel.h"
#include "server/MessagingProtocolManagement.h"
#include "tests/support/MemoryLogger.h"

namespace {

bool HousekeepingQueued(IScheduler* pScheduler) {
    char text[16384];
    const int32_t length = pScheduler->DumpQueue(text, sizeof text);
    return std::string(text, static_cast<size_t>(length)).find("guest housekeeping") != std::string::npos;
}

// Runs the manager's due tasks until the housekeeping is no longer queued (bounded: 100 passes of
// 20 ms, several periods of 100 ms).
bool RunUntilHousekeepingStops(IScheduler* pScheduler) {
    for (int i = 0; i < 100 && HousekeepingQueued(pScheduler); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pScheduler->Poll();
    }
    return !HousekeepingQueued(pScheduler);
}

TEST(GuestHousekeepingTest, QueuedWhileGuestsExistOnly) {
    CMemoryLogger logger;
    CStickyPtr<CMessagingProtocolManagement> manager = MakeSticky<CMessagingProtocolManagement>();
    manager->Initialize();
    manager->SetLogger(&logger);
    IScheduler* pScheduler = manager->GetTaskScheduler();
    ASSERT_NE(nullptr, pScheduler);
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

}  // namespace
