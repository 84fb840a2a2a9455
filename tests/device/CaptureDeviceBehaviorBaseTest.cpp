/*
 * Runs a capture device against recording doubles and checks what it prepares, schedules,
 * announces and gives up. Two tests use a bare device without a manager. The others take a device
 * from the fixture that already has its tasks queued. A typical test writes the configuration,
 * status or rules, calls PrepareDevice again, then reads the result from the device's getters and
 * from what the manager recorded. Preparation is repeatable: with true it is a full one that also
 * resets running state such as streaming, with false it keeps that state.
 */
#include <gtest/gtest.h>

#include "tests/device/doubles/DeviceFixture.h"

namespace {

using BehaviorTest = DeviceFixture;

TEST(CaptureDeviceBehaviorBaseNewTest, NewObjectRunsSendsTimeAliveAndHasNoEngines) {
    CStickyPtr<CTestCaptureDevice> device = MakeSticky<CTestCaptureDevice>();
    EXPECT_TRUE(device->IsRunning());
    EXPECT_EQ(device->GetStatusExtension()->StorageFunctionalState, 0);
    EXPECT_FALSE(device->HasCameraEngines());
    EXPECT_EQ(device->GetStatusChangeMask(), 0u);
}

// With no manager there is no scheduler to reach, so both task calls report 0 instead of failing.
// The second Terminate checks that ending an already ended device is harmless.
TEST(CaptureDeviceBehaviorBaseNewTest, TerminateWithoutManagerRemovesNothingAndDoesNotFail) {
    CStickyPtr<CTestCaptureDevice> device = MakeSticky<CTestCaptureDevice>();
    EXPECT_EQ(device->UnscheduleTasks(), 0);
    EXPECT_EQ(device->ScheduleTasks(), 0);
    device->Terminate();
    device->Terminate();
    EXPECT_TRUE(device->IsTerminating());
}

// One PTZ entry gives two live engines. If the second preparation added to the first instead of
// taking its place, there would be 4 engines and two of each task.
TEST_F(BehaviorTest, PrepareTwiceLeavesOneEnginePairAndOneTaskSet) {
    device->Configuration().PtzEngines.resize(1);
    device->PrepareDevice(true);
    device->PrepareDevice(false);
    EXPECT_EQ(engines.live, 2);
    EXPECT_TRUE(device->HasCameraEngines());
    // These two tasks sit on the manager's main scheduler, while "send time alive" sits on the
    // separate task scheduler, so each has to be counted in its own place.
    for (const char* name : {"modify rates", "return ptz camera"})
        EXPECT_EQ(manager.scheduler.Count(name), 1) << name;
    EXPECT_EQ(manager.taskScheduler.Count("send time alive"), 1);
    EXPECT_EQ(manager.probes.size(), 1u);
    EXPECT_TRUE(logger.Contains(u"Device Prepare Task Scheduler"));
}

TEST_F(BehaviorTest, PreparationStampsIdentityAndVersion) {
    EXPECT_EQ(device->GetDeviceId(), 4242);
    EXPECT_EQ(device->GetStatus()->DeviceID, 4242);
    EXPECT_EQ(device->GetRules()->DeviceID, 4242);
    EXPECT_EQ(device->GetStatusExtension()->DeviceID, 4242);
    EXPECT_EQ(device->GetConfiguration()->SoftwareVersion, u"6.6.0.0");
    // The order matters: PtzProtocolIndex is a position in this list, so index 0 means Pelco and
    // index 1 means Visca.
    EXPECT_EQ(device->GetConfiguration()->PtzProtocols,
              (std::vector<std::u16string>{u"Pelco", u"Visca", u"Automatic"}));
}

// The index is corrected before the preset count is chosen from it: -3 is stored as 0 and gets the
// 20 presets of position 0, while 1 is kept and gets 6.
TEST_F(BehaviorTest, NegativePtzProtocolIndexBecomesPelcoWithTwentyPresets) {
    struct Case {
        int32_t index, storedIndex, presets;
    };
    // All three cases run on the same device, so the last one also shows that the preset count is
    // worked out anew by each preparation, going from 20 to 6.
    for (const Case c : {Case{-3, 0, 20}, Case{0, 0, 20}, Case{1, 1, 6}}) {
        device->Configuration().PtzProtocolIndex = c.index;
        device->PrepareDevice(false);
        EXPECT_EQ(device->GetConfiguration()->PtzProtocolIndex, c.storedIndex) << c.index;
        EXPECT_EQ(device->GetConfiguration()->MaxNumberOfPtzStoredLocations, c.presets) << c.index;
    }
}

TEST_F(BehaviorTest, RestartPeriodOfTwoHoursSchedulesTheRestartTask) {
    device->Status().RestartPeriod = 2;
    device->PrepareDevice(false);
    // The delay is in microseconds: 2 hours x 3600 seconds x 1,000,000 = 7,200,000,000, which does
    // not fit in 32 bits.
    EXPECT_EQ(manager.scheduler.DelayOf("restart device"), 7'200'000'000);
    device->Status().RestartPeriod = 0;
    device->PrepareDevice(false);
    // A period of 0 means no restart, and preparing again must also take away the task queued for
    // the earlier period.
    EXPECT_EQ(manager.scheduler.Count("restart device"), 0);
}

TEST_F(BehaviorTest, UnscheduleWithoutTaskSchedulerStillRemovesMainTasks) {
    manager.withTaskScheduler = false;
    EXPECT_GE(device->UnscheduleTasks(), 1);
    EXPECT_EQ(manager.scheduler.Count("modify rates"), 0);
}

TEST_F(BehaviorTest, TerminateWithdrawsProbeRemovesTasksAndDropsTheManager) {
    // Copied before Terminate empties the queue, so that a callback can still be called afterwards
    // as if the scheduler had already picked it up.
    const std::vector<CRecordingScheduler::SEntry> queued = manager.scheduler.entries;
    // Compared as a difference, because other holders may keep references to the manager; the
    // device must give back exactly one.
    const int32_t referencesBefore = manager.RefCount();
    device->Terminate();
    EXPECT_TRUE(manager.probes.empty());
    EXPECT_EQ(manager.scheduler.GetQueueLength(), 0);
    EXPECT_EQ(manager.taskScheduler.GetQueueLength(), 0);
    EXPECT_EQ(manager.RefCount(), referencesBefore - 1);
    // A repeating run that was missed does not ask to run again once the device terminates.
    for (const CRecordingScheduler::SEntry& entry : queued) {
        // Only the repeating task is called. The flag starts as true, so finding it false proves
        // that the callback itself cleared it.
        if (entry.Name != "modify rates") continue;
        bool reschedule = true;
        entry.Execute(&manager.scheduler, entry.Context1, entry.Context2, &reschedule);
        EXPECT_FALSE(reschedule);
    }
    // Events after termination go nowhere.
    device->PostDeviceEvent(29, 0, 0);
    EXPECT_TRUE(manager.events.empty());
}

TEST_F(BehaviorTest, RepeatingTasksAskToRunAgainWhileRunning) {
    EXPECT_TRUE(manager.scheduler.RunNamed("modify rates"));
    EXPECT_TRUE(manager.taskScheduler.RunNamed("send time alive"));
    EXPECT_EQ(manager.packetKinds, std::vector<int32_t>{27});
}

// The second argument decides whether a response is sent at all; it is not the answer. The message
// that goes out carries Enable false although true was passed.
TEST_F(BehaviorTest, CallResponseIsSentOnlyWhenAsked) {
    device->SendCallResponse(u"Ann", false, u"3", 9);
    EXPECT_TRUE(manager.messages.empty());
    device->SendCallResponse(u"Ann", true, u"3", 9);
    ASSERT_EQ(manager.messages.size(), 1u);
    EXPECT_EQ(manager.messages[0].Message.Type, 23);
    EXPECT_EQ(manager.messages[0].Message.MonitorsChain, u"3");
    EXPECT_FALSE(manager.messages[0].Message.Enable);
    EXPECT_EQ(manager.modes, std::vector<int32_t>{4});
}

// One channel exists before preparation and the quantity is 2, so this covers both correcting an
// existing channel and adding a new one. The default of 8000 is applied even though the list of
// rates holds only 16000.
TEST_F(BehaviorTest, AudioChannelPreparationFollowsTheDefaults) {
    CCaptureDeviceConfiguration& c = device->Configuration();
    c.AudioChannelsQuantity = 2;
    c.AudioSubChannels = 1;
    c.DefaultNumberOfAudioChannels = 2;
    c.DefaultAudioSampleRate = 8000;
    c.DefaultAudioBitrate = 32000;
    c.AudioSampleRates = {16000};
    SAudioChannelStatus existing;
    existing.NumberOfChannels = 2;
    existing.RequestedSampleRate = 44100;  // not in the list: takes the default
    existing.Streaming = true;
    device->Status().AudioChannels = {existing};
    device->PrepareDevice(false);
    const std::vector<SAudioChannelStatus>& audio = device->GetStatus()->AudioChannels;
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0].NumberOfChannels, 2);
    EXPECT_EQ(audio[0].RequestedSampleRate, 8000);
    EXPECT_EQ(audio[0].SampleRate, 8000);
    EXPECT_EQ(audio[0].EncodedSampleRate, 8000);
    EXPECT_EQ(audio[0].Bitrate, 32000);
    EXPECT_TRUE(audio[0].Streaming);  // not a full preparation
    EXPECT_EQ(audio[1].NumberOfChannels, 1);
    EXPECT_TRUE(audio[1].EnableParallelInOut);

    // Without a default rate there is nothing to fall back on, so the requested 44100 stays
    // although the list lacks it. The full preparation also ends the streaming that the earlier
    // one kept.
    c.DefaultAudioSampleRate = 0;
    device->Status().AudioChannels[0].RequestedSampleRate = 44100;
    device->PrepareDevice(true);
    EXPECT_EQ(device->GetStatus()->AudioChannels[0].RequestedSampleRate, 44100);
    EXPECT_EQ(device->GetStatus()->AudioChannels[0].SampleRate, 44100);
    EXPECT_FALSE(device->GetStatus()->AudioChannels[0].Streaming);
}

TEST_F(BehaviorTest, RotationsSurviveOnlyWhenVideoRotationIsAllowed) {
    device->Configuration().VideoChannelsQuantity = 1;
    device->PrepareDevice(false);
    for (int32_t rotation : {0, 1}) {
        device->Configuration().VideoRotation = rotation;
        // Set again in each round, because the preparation with rotation 0 resets the stored 90 to
        // 0.
        device->Rules().SetVideoRotation(0, 90);
        device->PrepareDevice(false);
        EXPECT_EQ(device->GetRules()->GetVideoRotation(0), rotation == 0 ? 0 : 90);
    }
}

TEST_F(BehaviorTest, RegisteredWebServicesAreIndexedByPositionAndCarryTheirAccessLevel) {
    device->RegisterWebExtension(u"KOLT", 6, nullptr);
    device->RegisterWebExtension(u"Other", 8, nullptr);
    ASSERT_EQ(device->GetConfiguration()->WebInterfaces.size(), 2u);
    EXPECT_EQ(device->GetConfiguration()->WebInterfaces[1].Name, u"Other");
    EXPECT_EQ(device->GetConfiguration()->WebInterfaces[1].DeviceAccessLevel, 8);
    device->PrepareDevice(true);
    EXPECT_TRUE(device->GetConfiguration()->WebInterfaces.empty());
    EXPECT_TRUE(device->GetWebServices().empty());
}

// The cases depend on their order. Both bounds, 200 and 1000, are accepted, but the second 200 is
// refused because that size is already set: true reports a change, not merely a valid size.
TEST_F(BehaviorTest, MaximalPacketDataSizeAcceptsTheBoundsOnce) {
    struct Case {
        int32_t size;
        bool accepted;
    };
    for (const Case c :
         {Case{199, false}, Case{200, true}, Case{200, false}, Case{1000, true}, Case{1001, false}})
        EXPECT_EQ(device->SetMaximalPacketDataSize(c.size), c.accepted) << c.size;
}

// A request made while the device is stopped sends nothing. The next request after it runs again
// causes a single send and leaves no bit pending.
TEST_F(BehaviorTest, StatusBitsWaitWhileNotRunning) {
    const int32_t before = manager.statusSent;
    device->SetRunning(false);
    device->RequestStatusUpdate(kStatusChangeStatus);
    EXPECT_EQ(manager.statusSent, before);
    device->SetRunning(true);
    device->RequestStatusUpdate(kStatusChangeConfiguration);
    EXPECT_EQ(manager.statusSent, before + 1);
    EXPECT_EQ(device->GetStatusChangeMask(), 0u);
}

// The first OK state sends a monitor message but no event 31, since no problem came before it.
// After state 9, the same OK state does raise the event.
TEST_F(BehaviorTest, StorageStateOkIsAnnouncedOnlyAfterAProblem) {
    device->HandleStorageFunctionalState(1);
    EXPECT_TRUE(manager.EventsOf(31).empty());
    ASSERT_EQ(manager.messages.size(), 1u);
    EXPECT_EQ(manager.messages[0].Message.Type, kMonitorMessageDeviceStorageConditions);
    device->HandleStorageFunctionalState(9);
    EXPECT_TRUE(manager.EventsOf(31).empty());
    EXPECT_EQ(device->GetStatusExtension()->StorageFunctionalState, 9);
    device->HandleStorageFunctionalState(1);
    ASSERT_EQ(manager.EventsOf(31).size(), 1u);
    EXPECT_EQ(manager.EventsOf(31)[0].Name, u"OK");
}

TEST_F(BehaviorTest, MissingStorageIsCheckedAgainUntilItIsReported) {
    manager.storageState = 6;
    device->PrepareDevice(false);
    EXPECT_EQ(manager.scheduler.Count("check storage functional state"), 1);
    device->HandleStorageFunctionalState(1);
    EXPECT_EQ(manager.scheduler.Count("check storage functional state"), 0);
}

TEST_F(BehaviorTest, ChannelEventsReachOnlyValidMultiEncoderVideoChannels) {
    device->Configuration().VideoChannelsQuantity = 2;
    device->Configuration().NumEncodersPerChannel = 2;
    device->PrepareDevice(true);
    // Set after the preparation, which gives VideoChannels its entry at position 1. Channel 0
    // keeps its single encoder and so must ignore its event.
    device->Status().VideoChannels[1].UseSingleEncoder = false;
    device->OnChannelEvent(1, 0, 1, true);  // single encoder
    device->OnChannelEvent(1, 1, 1, true);
    device->OnChannelEvent(1, 2, 1, true);  // no such channel
    device->OnChannelEvent(2, 1, 1, true);  // audio
    EXPECT_EQ(device->videoEvents, std::vector<int32_t>{1});
}

TEST_F(BehaviorTest, SendTimeAliveUsesKind27) {
    EXPECT_TRUE(device->SendTimeAlive());
    EXPECT_EQ(manager.packetKinds, std::vector<int32_t>{27});
}

}  // namespace

namespace {

// The text has three lines: the recipient's name, the sender and the warning. PhoneText is not set
// here, so the sender line falls back to "From" and the device identifier.
TEST_F(BehaviorTest, StorageWarningGoesToEveryTargetPhoneOncePerMinimalTime) {
    device->Status().PhoneTextEnable = true;
    device->Status().PhoneEntries = {STargetPhoneEntry{u"Ann", u"+111", false},
                                     STargetPhoneEntry{u"Bob", u"+222", false}};
    device->Rules().Storage = true;
    device->HandleStorageFunctionalState(5);
    const std::vector<SQueuedSMS> queued = device->GetQueuedSMS();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].PhoneNumber, u"+111");
    EXPECT_EQ(queued[0].Text, u"Ann,\nFrom 4242\nDevice storage functional state: Faulty\n");
    EXPECT_EQ(queued[1].Text, u"Bob,\nFrom 4242\nDevice storage functional state: Faulty\n");
    // Within the minimal time between messages nothing more is queued.
    device->HandleStorageFunctionalState(3);
    // The second state differs from the first and is still held back, so the limit depends on time
    // and not on the state.
    EXPECT_EQ(device->GetQueuedSMS().size(), 2u);
}

// The first warning is dropped, not kept for later: once sending is enabled only the second one is
// queued. PhoneText takes the place of the sender line.
TEST_F(BehaviorTest, WarningsStayQueuedOnlyWhileSendingIsEnabled) {
    device->Status().PhoneEntries = {STargetPhoneEntry{u"Ann", u"+111", false}};
    device->Status().PhoneText = u"Shed";
    device->SendPhoneTextWarning(u"Alarm");
    EXPECT_TRUE(device->GetQueuedSMS().empty());
    device->Status().PhoneTextEnable = true;
    device->SendPhoneTextWarning(u"Alarm");
    ASSERT_EQ(device->GetQueuedSMS().size(), 1u);
    EXPECT_EQ(device->GetQueuedSMS()[0].Text, u"Ann,\nShed\nAlarm\n");
}

}  // namespace
