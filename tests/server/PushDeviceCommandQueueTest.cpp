// Commands stored for a device that only push notifications reach: requesters on several threads that
// queue newer values of one setting at once leave exactly one pending, as the queue's identical-command
// rule asks when it is applied together with the append.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "records/CaptureDeviceCommand.h"
#include "server/push/FCMClients.h"
#include "server/push/FCMDevice.h"

namespace {

TEST(PushDeviceCommandQueueTest, ConcurrentRequestersOfOneSettingLeaveOnePending) {
    constexpr int kThreads = 4;
    constexpr int kCommandsPerThread = 300;
    CFCMClients clients;
    CStickyPtr<CFCMDevice> device = MakeSticky<CFCMDevice>("app", "tok", "h", 9);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCommandsPerThread; ++i) {
                SCaptureDeviceCommand command;
                command.Type = kCommandSetDeviceName;
                command.DeviceID = 9;
                command.Value = t * 1000 + i;
                device->NotifyDeviceAndStoreCommand(&clients, command, nullptr, u"alice");
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(1u, device->GetQueuedCommandCount());
    // A command of another type waits beside it.
    SCaptureDeviceCommand other;
    other.Type = 3;
    other.DeviceID = 9;
    device->NotifyDeviceAndStoreCommand(&clients, other, nullptr, u"alice");
    EXPECT_EQ(2u, device->GetQueuedCommandCount());
}

}  // namespace
