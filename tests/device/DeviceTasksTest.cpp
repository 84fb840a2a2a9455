#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/Scheduler.h"
#include "tests/device/doubles/CameraDoubles.h"
#include "tests/device/doubles/DeviceExtras.h"
#include "tests/device/doubles/DeviceFixture.h"
#include "tests/support/WaitUntil.h"

namespace {

// The device's tasks on schedulers that run them as a test clock advances.
class DeviceTasksTest : public DeviceFixture {
  protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        manager.mainOverride = &mainClock;
        manager.taskOverride = &taskClock;
        device->SetCameraEngineFactory(&cameras);
    }
    void TearDown() override {
        device->Terminate();
        manager.mainOverride = nullptr;
        manager.taskOverride = nullptr;
    }
    ClockScheduler mainClock;
    ClockScheduler taskClock;
    CRecordingCameraEngineFactory cameras;
};

TEST_F(DeviceTasksTest, RestartRunsOnceAfterThePeriod) {
    device->Status().RestartPeriod = 2;
    device->PrepareDevice(false);
    mainClock.AdvanceUs(7'200'000'000 - 1);
    EXPECT_TRUE(device->restarts.empty());
    mainClock.AdvanceUs(1);
    ASSERT_EQ(device->restarts.size(), 1u);
    EXPECT_EQ(device->restarts[0], u"scheduled system restart");
    mainClock.AdvanceUs(7'200'000'000);
    EXPECT_EQ(device->restarts.size(), 1u);  // it does not repeat
}

TEST_F(DeviceTasksTest, TimeAliveGoesUpEveryMinuteOnTheTaskScheduler) {
    device->PrepareDevice(false);
    taskClock.AdvanceUs(3 * 60'000'000);
    EXPECT_EQ(manager.packetKinds, (std::vector<int32_t>{27, 27, 27}));
    mainClock.AdvanceUs(10 * 60'000'000);  // the main scheduler carries no time-alive task
    EXPECT_EQ(manager.packetKinds.size(), 3u);
}

TEST_F(DeviceTasksTest, RepeatingTasksStopOnceTerminating) {
    device->PrepareDevice(false);
    EXPECT_GT(mainClock.GetQueueLength(), 0);
    device->Terminate();
    EXPECT_EQ(mainClock.GetQueueLength(), 0);
    EXPECT_EQ(taskClock.GetQueueLength(), 0);
}

TEST_F(DeviceTasksTest, MovedCameraReturnsOnTheClock) {
    device->Configuration().PtzEngines = {SPtzEngineInfo{5, 0, 1}};
    device->PrepareDevice(false);
    ASSERT_TRUE(device->SetDefaultCameraLocation(0, 2, 3));
    ASSERT_TRUE(device->MoveCameraToLocation(0, 6));
    cameras.journal.clear();
    mainClock.AdvanceUs(2'000'000);
    EXPECT_TRUE(cameras.journal.empty());
    mainClock.AdvanceUs(1'000'000);  // three seconds after the movement
    ASSERT_EQ(cameras.journal.size(), 1u);
    EXPECT_EQ(cameras.journal[0], "visca recall 5 2");
}

TEST_F(DeviceTasksTest, MissingStorageIsCheckedEveryFiveMinutesUntilReported) {
    manager.storageState = 6;
    device->PrepareDevice(false);
    mainClock.AdvanceUs(300'000'000);
    // The check announced the missing storage.
    ASSERT_EQ(manager.EventsOf(31).size(), 1u);
    EXPECT_EQ(manager.EventsOf(31)[0].Name, u"Missing");
}

}  // namespace

namespace {

// The manager's real scheduler, run by a polling thread as the relay manager's polling thread runs it.
TEST(DeviceTasksRealSchedulerTest, HeldPortIsPutBackByTheManagersScheduler) {
    CRecordingDeviceManager manager;
    CStickyPtr<CScheduler> scheduler = MakeSticky<CScheduler>();
    manager.mainOverride = scheduler.Get();
    manager.withTaskScheduler = false;
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        for (int i = 0; i < 20000 && !stop; ++i) {
            scheduler->Poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    {
        CStickyPtr<CTestCaptureDevice> device = MakeSticky<CTestCaptureDevice>();
        device->SetMessagingManagement(&manager);
        device->InitIdentity();
        device->Configuration().OutputPorts = {SOutputPortInfo{0, 20}};  // held for 20 ms
        device->PrepareDevice(true);
        device->outputPortResult = true;
        SCaptureDeviceCommand command;
        command.Type = kCommandSetPortValue;
        command.DeviceID = 4242;
        command.Index = 0;
        command.Value = 1;
        device->HandleCommand(nullptr, &command);
        // One event for the value, one for its return to the default.
        EXPECT_TRUE(test_support::WaitUntil([&] { return manager.CountEventsLocked(81) == 2; }));
        device->Terminate();
    }
    stop = true;
    poller.join();
    manager.mainOverride = nullptr;
    EXPECT_EQ(manager.events.back().Value, 0);
    // Nothing of the device is left to run (removed entries may still sit in the queue, inert).
    EXPECT_EQ(scheduler->GetQueueLength() - scheduler->GetNumInvalidItems(), 0);
}

}  // namespace
