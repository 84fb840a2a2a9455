/*
 * Runs device commands against recording doubles and checks what leaves the device: engine journal
 * lines, port calls, events, scheduled tasks, wake-ups, restarts and log records. A test fills a
 * command, passes it to Run, then reads those recordings. The fixtures with a SetUp of their own
 * set the configuration before PrepareDevice and clear the log after it, so the exact counts cover
 * the test's own actions. Time does not pass by itself: the clock is a field of the device, and a
 * scheduled task runs when a test calls RunNamed with its name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/device/doubles/DeviceExtras.h"
#include "tests/device/doubles/DeviceFixture.h"

namespace {

// Compared with the Type of recorded events. They are literals of this file, so they do not follow
// a renumbering made elsewhere.
constexpr int32_t kEventOutputPortValueSet = 81;
constexpr int32_t kEventVideoFrameRotationChange = 74;

// The value of parameter `name` of the first record with `text`; empty when there is none.
std::u16string ParameterOf(const CMemoryLogger& logger, const std::u16string& text,
                           const std::u16string& name) {
    // A record with the right text but without the parameter does not end the search; later
    // records are tried too. An empty result can also mean a parameter that is present but empty,
    // so a test expecting an empty value has to count the records as well.
    for (const CMemoryLogger::SEntry& e : logger.Entries()) {
        if (e.Text != text) continue;
        for (const auto& [n, v] : e.Parameters)
            if (n == name) return v;
    }
    return u"";
}

// A device with two PTZ cameras (addresses 7 and 9): camera 0 on the Pelco engine, camera 1 on the
// configuration's automatic choice, which has no engine of its own here.
class PtzTest : public DeviceFixture {
  protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        device->SetCameraEngineFactory(&cameras);
        // Commands name a camera by its position in this list, while the engine is called with the
        // first field: Index 0 shows up in the journal as address 7.
        device->Configuration().PtzEngines = {SPtzEngineInfo{7, 0, 0}, SPtzEngineInfo{9, 1, 2}};
        device->PrepareDevice(false);
        logger.Clear();
    }
    CRecordingCameraEngineFactory cameras;
};

// Angles run clockwise from up. The horizontal speed is the speed times the sine and the vertical
// one times the cosine, signs dropped and fractions cut off: 45 degrees at 100 gives 70.7, so 70
// and 70, and 91 degrees gives 99.98 and 1.7, so 99 and 1. The journal names the vertical
// direction first but lists the horizontal speed first, and leaves out a direction whose speed is
// 0.
TEST_F(PtzTest, MoveDirectionsAndSpeedsFollowTheAngle) {
    struct Case {
        int32_t angle, speed;
        const char* expected;
    };
    const Case cases[] = {
        {45, 100, "pelco move 7 up right 70 70 500"},  {90, 100, "pelco move 7 right 100 0 500"},
        {0, 100, "pelco move 7 up 0 100 500"},         {180, 100, "pelco move 7 down 0 100 500"},
        {270, 100, "pelco move 7 left 100 0 500"},     {225, 50, "pelco move 7 down left 35 35 500"},
        {91, 100, "pelco move 7 down right 99 1 500"}, {315, 100, "pelco move 7 up left 70 70 500"},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so that entry 0 is this case's call.
        cameras.journal.clear();
        SCaptureDeviceCommand command = Command(kCommandMoveCamera);
        command.Index = 0;
        command.Angle = c.angle;
        command.CameraSpeed = c.speed;
        command.TimeInMilliseconds = 500;
        Run(command);
        // An assertion that ends the test, because the next line would index an empty vector if no
        // call had been made.
        ASSERT_EQ(cameras.journal.size(), 1u) << c.angle;
        EXPECT_EQ(cameras.journal[0], c.expected) << c.angle;
    }
    // The log is not cleared inside the loop, so this is one record for each of the eight rows; a
    // new row changes the number.
    EXPECT_EQ(LogCount(u"PTZ Move"), 8u);
}

// A null expectation marks a direction the handler must stop before the engine: focus takes 3 but
// not 4, and iris takes 2 but not 0.
TEST_F(PtzTest, EachCommandReachesItsProtocolOperation) {
    struct Case {
        int32_t type;
        int32_t direction;
        const char* expected;  // null: the protocol is not called
    };
    const Case cases[] = {
        {kCommandZoomCamera, 1, "pelco zoom 7 1 300"},
        {kCommandFocus, 3, "pelco focus 7 3 300"},
        {kCommandFocus, 4, nullptr},
        {kCommandSetIris, 2, "pelco iris 7 2 300"},
        {kCommandSetIris, 0, nullptr},
        {kCommandSaveCameraLocation, 0, "pelco save 7 4"},
        {kCommandMoveCameraToLocation, 0, "pelco recall 7 4"},
        {kCommandDisplayCameraMenu, 0, "pelco menu 7"},
        {kCommandGoToPresetNumber, 0, "pelco preset 7 11"},
    };
    for (const Case& c : cases) {
        cameras.journal.clear();
        SCaptureDeviceCommand command = Command(c.type);
        command.Index = 0;
        command.ZoomDirection = command.FocusDirection = command.IrisDirection = c.direction;
        command.TimeInMilliseconds = 300;
        // Both numbers are set for every case and differ, so the journal shows which field a
        // handler reads: saving and recalling use the location, 4, and the preset uses the value,
        // 11.
        command.LocationIndex = 4;
        command.Value = 11;
        Run(command);
        if (c.expected == nullptr) {
            EXPECT_TRUE(cameras.journal.empty()) << c.type;
        } else {
            ASSERT_EQ(cameras.journal.size(), 1u) << c.type;
            EXPECT_EQ(cameras.journal[0], c.expected);
        }
    }
    EXPECT_EQ(LogCount(u"PTZ execute preset"), 1u);
    EXPECT_EQ(ParameterOf(logger, u"PTZ execute preset", u"Number"), u"11");
    EXPECT_EQ(LogCount(u"PTZ Menu"), 1u);
}

TEST_F(PtzTest, OutOfRangeCamerasAndCamerasWithoutAProtocolFailQuietly) {
    // With two cameras, -1 and 2 lie outside the list on either side. Index 1 is inside it, but
    // that camera has no engine, and the result is the same false.
    for (int32_t index : {-1, 2, 1}) {
        EXPECT_FALSE(device->MoveCamera(index, 10, 10, 10)) << index;
        EXPECT_FALSE(device->GoToPreset(index, 1)) << index;
    }
    EXPECT_TRUE(cameras.journal.empty());
    // Here the engine does exist and answers with a refusal, which must reach the caller as false
    // rather than be lost.
    cameras.result = kCameraResultSenderRefused;
    EXPECT_FALSE(device->ZoomCamera(0, 1, 100));
}

// The default location, 3, and the return time, 2 seconds, come from one command. The periodic
// task counts seconds only after a movement, so it may run for as long as it likes on a camera
// that was never moved.
TEST_F(PtzTest, CameraReturnsToItsDefaultLocationAfterItsReturnTime) {
    SCaptureDeviceCommand location = Command(kCommandSetDefaultCameraLocation);
    location.Index = 0;
    location.LocationIndex = 3;
    location.TimeValue = 2;
    Run(location);
    ASSERT_EQ(manager.scheduler.Count("return ptz camera"), 1);
    // Not moved yet: nothing returns.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(manager.scheduler.RunNamed("return ptz camera"));
    EXPECT_TRUE(cameras.journal.empty());

    // The movement itself starts the count at 1, which is why two runs, not three, pass the return
    // time of 2. The journal is emptied next because the move has been recorded there too.
    ASSERT_TRUE(device->MoveCamera(0, 45, 10, 100));
    cameras.journal.clear();
    manager.scheduler.RunNamed("return ptz camera");  // 2 seconds counted
    manager.scheduler.RunNamed("return ptz camera");  // 3 > 2: back
    ASSERT_EQ(cameras.journal.size(), 1u);
    EXPECT_EQ(cameras.journal[0], "pelco recall 7 3");
    EXPECT_EQ(LogCount(u"Returning camera ID 7 to default location index 3."), 1u);
    // The return ends the counting: without a new movement a further run must not recall the
    // location again.
    manager.scheduler.RunNamed("return ptz camera");
    EXPECT_EQ(cameras.journal.size(), 1u);
}

// A device with three output ports: 0 plain, 1 the reset port, 2 the power port; port 0 holds a
// value other than its default for 1500 ms.
class PortsTest : public DeviceFixture {
  protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        CCaptureDeviceConfiguration& c = device->Configuration();
        // The first field is the default value and the second the hold time in milliseconds. Every
        // hold time is 0 here, so a value set on port 0 stays until a test gives that port a hold
        // time.
        c.OutputPorts = {SOutputPortInfo{0, 0}, SOutputPortInfo{0, 0}, SOutputPortInfo{1, 0}};
        c.ResetIndex = 1;
        c.PowerIndex = 2;
        device->PrepareDevice(false);
        logger.Clear();
        // Tests read events by position, so anything posted during preparation has to go first.
        manager.events.clear();
    }
    SCaptureDeviceCommand PortValue(int32_t index, int32_t value) {
        SCaptureDeviceCommand command = Command(kCommandSetPortValue);
        command.Index = index;
        command.Value = value;
        return command;
    }
};

// Status and event both depend on the hardware's answer: the call is made once, is refused, and
// the old value 0 stays with nothing announced.
TEST_F(PortsTest, RefusedHardwareKeepsTheOldValue) {
    device->outputPortResult = false;
    Run(PortValue(0, 1));
    ASSERT_EQ(device->outputPortCalls.size(), 1u);
    EXPECT_EQ(device->Status().OutputPorts[0].Value, 0);
    EXPECT_TRUE(manager.events.empty());
}

// The index is checked before the hardware is called. Ports 1 and 2 are refused with a log record
// each, and port 3, one past the last, is dropped as well. The hardware would have accepted, so an
// empty call list shows that the check comes first.
TEST_F(PortsTest, ResetAndPowerPortsMayNotBeSetByHand) {
    device->outputPortResult = true;
    Run(PortValue(1, 1));
    Run(PortValue(2, 0));
    Run(PortValue(3, 1));
    EXPECT_EQ(LogCount(u"May not manually set reset device port index"), 1u);
    EXPECT_EQ(LogCount(u"May not manually set power device port index"), 1u);
    EXPECT_TRUE(device->outputPortCalls.empty());
}

TEST_F(PortsTest, ValueWithoutHoldTimePostsTheEventAndUpdatesTheConfiguration) {
    device->outputPortResult = true;
    // Preparation may already have sent status records, so the test compares with this count
    // instead of with 0.
    const int32_t statusBefore = manager.statusSent;
    Run(PortValue(0, 1));
    ASSERT_EQ(manager.EventsOf(kEventOutputPortValueSet).size(), 1u);
    EXPECT_EQ(manager.events[0].Index, 0);
    EXPECT_EQ(manager.events[0].Value, 1);
    EXPECT_EQ(device->Status().OutputPorts[0].Value, 1);
    // With a hold time of 0 there is nothing to put back, so no task may be queued.
    EXPECT_EQ(manager.scheduler.Count("restore output port value"), 0);
    EXPECT_EQ(manager.statusSent, statusBefore);  // bit 0x02 alone sends no record
}

TEST_F(PortsTest, HeldValueIsPutBackAfterTheHoldTime) {
    // Set after PrepareDevice and still effective, so the handler must take the hold time from the
    // configuration when the command arrives.
    device->Configuration().OutputPorts[0].PulseTimeMS = 1500;
    device->outputPortResult = true;
    Run(PortValue(0, 1));
    Run(PortValue(0, 1));  // a newer value restarts the hold, never two restores
    ASSERT_EQ(manager.scheduler.Count("restore output port value"), 1);
    // Delays are in microseconds: 1500 ms is 1,500,000.
    EXPECT_EQ(manager.scheduler.DelayOf("restore output port value"), 1'500'000);
    // Drops the events of the two settings, which leaves the restore task's own event as the only
    // one.
    manager.events.clear();
    manager.scheduler.RunNamed("restore output port value");
    EXPECT_EQ(device->Status().OutputPorts[0].Value, 0);
    ASSERT_EQ(manager.events.size(), 1u);
    EXPECT_EQ(manager.events[0].Type, kEventOutputPortValueSet);
    EXPECT_EQ(manager.events[0].Value, 0);
    // The default value itself is never held.
    manager.scheduler.entries.clear();
    // The hold time is still 1500 ms here, so the missing task is due to the value being the
    // default, 0.
    Run(PortValue(0, 0));
    EXPECT_EQ(manager.scheduler.Count("restore output port value"), 0);
}

TEST_F(PortsTest, VmdOutputPortFollowsMotionByPolarity) {
    // The fixture configures no video channel. The quantity is set and the device prepared again
    // so that channel 0 exists before its status is written below.
    device->Configuration().VideoChannelsQuantity = 1;
    device->PrepareDevice(false);
    device->outputPortResult = true;
    device->Status().VideoChannels[0].MotionDetected = false;
    SCaptureDeviceCommand command = Command(kCommandSetVMDOutputPort);
    command.VideoChannel = 0;
    command.Index = 0;
    command.Value = 0;  // polarity 0: 1 while no motion
    // The command sets the port at once from the present motion state and does not wait for the
    // next change: no motion with polarity 0 gives 1.
    Run(command);
    EXPECT_EQ(device->Status().OutputPorts[0].Value, 1);
    EXPECT_EQ(manager.EventsOf(kEventOutputPortValueSet).size(), 1u);
    EXPECT_EQ(manager.rulesSent, 1);
    command.Value = 1;  // polarity 1: 0 while no motion
    Run(command);
    EXPECT_EQ(device->Status().OutputPorts[0].Value, 0);
}

TEST_F(PortsTest, RotationIsKeptOnlyWhenTheChannelAppliesIt) {
    device->Configuration().VideoChannelsQuantity = 1;
    device->Configuration().VideoRotation = 1;
    device->PrepareDevice(false);
    SCaptureDeviceCommand command = Command(kCommandSetVideoFrameRotation);
    command.Index = 0;
    command.Value = 90;
    device->applyVideoResult = false;
    // The refused attempt must leave the rules at 0 and post nothing; the same command is then
    // repeated with the channel accepting it.
    Run(command);
    EXPECT_EQ(device->Rules().GetVideoRotation(0), 0);
    EXPECT_TRUE(manager.EventsOf(kEventVideoFrameRotationChange).empty());
    device->applyVideoResult = true;
    Run(command);
    EXPECT_EQ(device->Rules().GetVideoRotation(0), 90);
    ASSERT_EQ(manager.EventsOf(kEventVideoFrameRotationChange).size(), 1u);
    EXPECT_EQ(manager.EventsOf(kEventVideoFrameRotationChange)[0].Value, 90);
    command.Index = 5;
    Run(command);
    // Two calls, the refused and the accepted one. Index 5 is beyond the single channel and must
    // not reach the video code.
    EXPECT_EQ(device->videoParameterCalls.size(), 2u);
}

// Sleeping on a device whose clock reads 2024/05/01 12:00:00.
class SleepTest : public DeviceFixture {
  protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        device->useTestClock = true;
        // A fixed time makes the results exact: five minutes of sleep from here has to give a
        // wake-up at 12:05:00.
        device->now = SDateTime(2024, 5, 1, 12, 0, 0);
        resetSettings.Valid = resetSettings.Enabled = true;
        resetSettings.PeriodMinutes = 30;
        device->SetConnectionlessResetSettings(&resetSettings);
        device->PrepareDevice(false);
        logger.Clear();
    }
    SCaptureDeviceCommand Until(const std::u16string& time, int32_t limit) {
        SCaptureDeviceCommand command = Command(kCommandSleepUntil);
        command.TimeText = time;
        command.OperationLimit = limit;
        return command;
    }
    SConnectionlessResetSettings resetSettings;
};

// Each step corrects just one input, so the outcome shows which check comes next. One minute fails
// on the argument although the clock is bad too, five minutes with the bad clock restarts the
// device, and a good clock with limit 1 fails on the limit.
TEST_F(SleepTest, SleepMinutesChecksItsArgumentThenTheClockThenTheLimit) {
    SCaptureDeviceCommand command = Command(kCommandSleepMinutes);
    command.Value = 1;
    command.OperationLimit = 2;
    device->now = SDateTime();  // insane, but the argument is checked first
    Run(command);
    EXPECT_EQ(LogCount(u"Invalid time to sleep"), 1u);
    EXPECT_EQ(ParameterOf(logger, u"Invalid time to sleep", u"Minutes"), u"1");
    EXPECT_TRUE(device->restarts.empty());

    command.Value = 5;
    Run(command);
    ASSERT_EQ(device->restarts.size(), 1u);
    EXPECT_EQ(device->restarts[0], u"Sleep while current time is insane");

    device->now = SDateTime(2024, 5, 1, 12, 0, 0);
    command.OperationLimit = 1;
    Run(command);
    EXPECT_EQ(LogCount(u"Invalid sleep operation limit: 1"), 1u);
    command.OperationLimit = 2;
    // All three checks pass now, with 2 as an accepted limit where 1 was refused.
    Run(command);
    ASSERT_EQ(device->wakeUps.size(), 1u);
    EXPECT_EQ(device->wakeUps[0], u"2024/05/01 12:05:00");
}

// The border is 120 seconds from the fixture's 12:00:00: 12:01:59 is 119 ahead and refused,
// 12:02:00 is exactly 120 and accepted. A past time gives a negative distance and fails the same
// check.
TEST_F(SleepTest, SleepUntilNeedsTwoMinutesAhead) {
    struct Case {
        const char16_t* time;
        const char16_t* seconds;  // null: accepted
    };
    const Case cases[] = {
        {u"2024/05/01 12:01:59", u"119"},
        {u"2024/05/01 12:02:00", nullptr},
        {u"2024/05/01 11:00:00", u"-3600"},
        {u"2024/13/01 12:00:00", u"-1714564800"},  // month 13 counts as 0 seconds since 1970
    };
    for (const Case& c : cases) {
        // ParameterOf takes the first matching record, so without this a later case would read the
        // seconds of an earlier one.
        logger.Clear();
        device->wakeUps.clear();
        Run(Until(c.time, 2));
        if (c.seconds == nullptr) {
            ASSERT_EQ(device->wakeUps.size(), 1u) << std::string(c.time, c.time + 19).size();
            EXPECT_EQ(device->wakeUps[0], c.time);
            EXPECT_EQ(LogCount(u"Invalid time to sleep"), 0u);
        } else {
            EXPECT_TRUE(device->wakeUps.empty());
            EXPECT_EQ(ParameterOf(logger, u"Invalid time to sleep", u"Seconds"), c.seconds);
        }
    }
}

TEST_F(SleepTest, SleepUntilRefusesTextsThatDoNotParse) {
    // Missing seconds, dashes for slashes and an empty text. These fail before a distance is
    // worked out, so the record carries the text itself and not a number of seconds.
    for (const char16_t* text : {u"2024/05/01 12:30", u"2024-05-01 12:30:00", u""}) {
        logger.Clear();
        Run(Until(text, 2));
        // Needed beside the next check: for the empty text, ParameterOf would return the same
        // result if no record existed.
        EXPECT_EQ(LogCount(u"Invalid time to sleep"), 1u);
        EXPECT_EQ(ParameterOf(logger, u"Invalid time to sleep", u"Time"), text);
    }
    // The clock is checked before the text.
    device->now = SDateTime(2012, 5, 1, 12, 0, 0);
    // The text is unusable as well, yet the outcome is a restart, which shows that the clock was
    // looked at first. A clock in 2012 counts as insane.
    Run(Until(u"bad", 2));
    EXPECT_EQ(device->restarts.size(), 1u);
    EXPECT_TRUE(device->wakeUps.empty());
}

TEST_F(SleepTest, ModemsSleepUntilTheWakeUpTimeWithoutAModemNothingIsScheduled) {
    // Without a modem the device still marks its modems as disabled, but there is nothing to wake,
    // so no task is queued.
    Run(Until(u"2024/05/01 12:10:00", 3));
    EXPECT_FALSE(device->AreModemsEnabled());
    EXPECT_EQ(manager.scheduler.Count("enable modems"), 0);
    EXPECT_EQ(manager.scheduler.Count("reset connectionless device"), 0);

    CRecordingModem modem;
    device->AddModem(1, &modem);
    // The first sleep left the modems disabled. This call turns them on again and accounts for the
    // leading true in the recorded switches.
    device->EnableModems(true);
    logger.Clear();
    Run(Until(u"2024/05/01 12:10:00", 3));
    EXPECT_EQ(modem.switches, (std::vector<bool>{true, false}));
    ASSERT_EQ(manager.scheduler.Count("enable modems"), 1);
    // From 12:00:00 to 12:10:00 is 600 seconds, or 600,000,000 microseconds.
    EXPECT_EQ(manager.scheduler.DelayOf("enable modems"), 600'000'000);
    manager.scheduler.RunNamed("enable modems");
    EXPECT_EQ(modem.switches.back(), true);
    EXPECT_TRUE(device->AreModemsEnabled());
    EXPECT_EQ(LogCount(u"Enable modem(s)"), 1u);
    // The modem is a local of this test while the device belongs to the fixture, so the device has
    // to give up its reference before the modem goes out of scope.
    device->Terminate();
    EXPECT_EQ(modem.refs, 0);
    EXPECT_EQ(manager.scheduler.Count("enable modems"), 0);
}

TEST_F(SleepTest, FailedModemWakeUpEnablesThemAtOnce) {
    CRecordingModem modem;
    device->AddModem(1, &modem);
    // With no scheduler nothing could turn the modems on later. The device switches them off,
    // fails to queue the task and turns them back on at once, hence false and then true.
    manager.withScheduler = false;
    SCaptureDeviceCommand command = Command(kCommandSleepMinutes);
    command.Value = 3;
    command.OperationLimit = 3;
    Run(command);
    EXPECT_EQ(LogCount(u"Failed to schedule modems enable task"), 1u);
    EXPECT_EQ(modem.switches, (std::vector<bool>{false, true}));
    EXPECT_TRUE(device->AreModemsEnabled());
    manager.withScheduler = true;
    device->Terminate();
}

// The task exists only while the count is 0: two connections queue nothing, none queues a restart
// after the configured 30 minutes, and a new connection leaves no such task behind.
TEST_F(SleepTest, ConnectionlessResetFollowsTheActiveConnectionsCount) {
    manager.scheduler.entries.clear();
    device->HandleActiveConnectionsCount(2);
    EXPECT_EQ(manager.scheduler.Count("reset connectionless device"), 0);
    device->HandleActiveConnectionsCount(0);
    ASSERT_EQ(manager.scheduler.Count("reset connectionless device"), 1);
    EXPECT_EQ(manager.scheduler.DelayOf("reset connectionless device"), 30LL * 60'000'000);
    EXPECT_EQ(LogCount(u"Active connections count = 0"), 1u);
    manager.scheduler.RunNamed("reset connectionless device");
    ASSERT_EQ(device->restarts.size(), 1u);
    EXPECT_EQ(device->restarts[0], u"No active connections.");
    device->HandleActiveConnectionsCount(1);
    EXPECT_EQ(manager.scheduler.Count("reset connectionless device"), 0);
}

using ChannelTest = DeviceFixture;

TEST_F(ChannelTest, GeneralControlValueIsKeptOnlyWhenTheDeviceTakesIt) {
    device->Status().Controls = {u"a", u"b"};
    SCaptureDeviceCommand command = Command(kCommandSetChannelControlValue);
    command.MediaType = 11;
    command.Index = 4;
    command.Control = 1;
    command.ValueText = u"new";
    device->generalControlResult = false;
    Run(command);
    EXPECT_EQ(device->Status().Controls[1], u"b");
    EXPECT_TRUE(manager.messages.empty());
    device->generalControlResult = true;
    Run(command);
    EXPECT_EQ(device->Status().Controls[1], u"new");
    ASSERT_EQ(manager.messages.size(), 1u);
    const SMonitorMessage& m = manager.messages[0].Message;
    EXPECT_EQ(m.Type, 14);
    EXPECT_EQ(m.MediaType, 11);
    EXPECT_EQ(m.Index, 4);
    EXPECT_EQ(m.Control, 1);
    EXPECT_EQ(m.ValueText, u"new");
    // There are two controls, so 2 is one past the end and is stopped before the device; the call
    // count stays at the refused and the accepted attempt.
    command.Control = 2;
    Run(command);
    EXPECT_EQ(device->generalControlCalls.size(), 2u);
}

TEST_F(ChannelTest, DiagnosticChannelsStartStopAndRefuseBadNumbers) {
    CRecordingDiagnosticChannel first, second;
    device->AddDiagnosticChannel(&first);
    device->AddDiagnosticChannel(&second);
    SCaptureDeviceCommand command = Command(kCommandStartStreamingMultipleChannels);
    command.MediaType = 10;
    // Channels 1 and 0 start in spite of the bad numbers between them. 7 and -1 are passed over
    // without a record, since the single record found at the end is that of the stop command for
    // index 2.
    command.Indices = {1, 7, -1, 0};
    Run(command);
    command.Type = kCommandStopStreaming;
    command.Index = 1;
    Run(command);
    command.Index = 2;
    Run(command);
    EXPECT_EQ(first.calls, (std::vector<std::string>{"start 0"}));
    EXPECT_EQ(second.calls, (std::vector<std::string>{"start 1", "stop 1"}));
    EXPECT_EQ(LogCount(u"Invalid diagnostic channel number"), 1u);
    EXPECT_EQ(ParameterOf(logger, u"Invalid diagnostic channel number", u"index"), u"2");
    device = nullptr;  // the channels are this test's: the device lets go of them first
}

}  // namespace

namespace {

using MediaOutputTest = DeviceFixture;

// A started stream whose position lies beyond the running set cannot be recorded there: it is stopped
// and released at once rather than left running out of reach.
TEST_F(MediaOutputTest, StreamBeyondTheRunningSetIsStoppedNotLeftRunning) {
    device->Configuration().VideoChannelsQuantity = 1;
    device->PrepareDevice(true);
    SCaptureDeviceCommand set = Command(kCommandSetMediaOutputStream);
    set.Enable = true;
    set.Index = 0;
    set.VideoChannel = 5;  // no such channel: nothing starts, nothing is recorded
    Run(set);
    EXPECT_TRUE(manager.streams.empty());
    // Nothing was recorded at position 0, so the running set is empty and position 1 lies beyond
    // its end. The stream does start, which is why one stop and a reference count of 0 are
    // expected.
    set.Index = 1;
    set.VideoChannel = 0;
    Run(set);
    ASSERT_EQ(manager.streams.size(), 1u);
    EXPECT_EQ(manager.stream.stops, 1);
    EXPECT_EQ(manager.stream.refs, 0);
    EXPECT_EQ(device->GetRunningMediaOutputStreamCount(), 0);
}

TEST_F(MediaOutputTest, DisabledEntryKeepsItsPlaceAndDeleteAllStopsEveryStream) {
    device->Configuration().VideoChannelsQuantity = 1;
    device->PrepareDevice(true);
    SCaptureDeviceCommand set = Command(kCommandSetMediaOutputStream);
    set.VideoChannel = 0;
    set.Index = 0;
    // The empty place is not counted as running, but it makes position 1 the next one in the set,
    // so the stream below is kept and not stopped.
    set.Enable = false;  // recorded as an empty place
    Run(set);
    set.Index = 1;
    set.Enable = true;
    Run(set);
    EXPECT_EQ(device->GetRunningMediaOutputStreamCount(), 1);
    EXPECT_EQ(manager.stream.stops, 0);
    Run(Command(kCommandDeleteAllMediaOutputStreams));
    EXPECT_EQ(manager.stream.stops, 1);
    EXPECT_EQ(manager.stream.refs, 0);
    EXPECT_EQ(manager.EventsOf(40).size(), 1u);
}

}  // namespace
