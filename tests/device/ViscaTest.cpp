/*
 * Checks the byte frames that the VISCA protocol class writes for moves, zoom, focus, iris and
 * presets, and the stop frames it queues. A table holds one operation a row with its result, its
 * frames and its delayed stop; a recording sender and a clock-driven scheduler take the place of
 * the line and the timer. Separate tests cover a sender that refuses frames, the wait after a
 * focus mode switch, an aborted stop, and several threads sharing the auto-focus flag.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device/Visca.h"
#include "tests/device/CameraTestSupport.h"

namespace {

// The sleep hook: records each wait and how many frames had been written when it began.
RecordingCameraSender* g_pSleepWitness = nullptr;
// The hook receives nothing but the milliseconds, so what it records and the sender it looks at
// have to be globals. A test must clear the list before use.
std::vector<std::pair<uint32_t, size_t>> g_sleeps;
void RecordSleep(uint32_t ms) {
    // Without a sender to look at, the frame count is recorded as 0.
    g_sleeps.emplace_back(ms, g_pSleepWitness ? g_pSleepWitness->Frames().size() : 0);
}
// Given to the tests that do not check the wait, so they run without delay.
void NoSleep(uint32_t) {}

// A frame starts with 0x80 plus the address, here 1, and ends with 0xFF. The two 0x03 bytes stop
// both axes; the two 0x01 bytes before them are the speeds.
const Frame kPanTiltStop = {0x81, 0x01, 0x06, 0x01, 0x01, 0x01, 0x03, 0x03, 0xFF};
const Frame kZoomStop = {0x81, 0x01, 0x04, 0x07, 0x00, 0xFF};
const Frame kFocusStop = {0x81, 0x01, 0x04, 0x08, 0x00, 0xFF};
// The mode frames share command 0x38 and differ in one byte: 2 for automatic and 3 for manual.
const Frame kAutoFocus = {0x81, 0x01, 0x04, 0x38, 0x02, 0xFF};
const Frame kManualFocus = {0x81, 0x01, 0x04, 0x38, 0x03, 0xFF};

// A row gives the result, the frames written at once, then the stop's task name, delay in
// microseconds, address and frame. MoveOf takes its flags as up, down, left, right. Speeds are
// percentages of 0x18 for pan and 0x17 for tilt, cut to whole numbers: 50 gives 12 and 11. A
// positive duration queues a stop (700 ms becomes 700,000), a negative one queues none, and 0
// sends just the stop. Zoom looks at the duration before the direction, so direction 0 passes with
// duration 0; focus refuses mode 4 even then.
const SCameraFrameCase kViscaCases[] = {
    {"move right up at full speed",
     [](ICameraEngineProtocol& c) { return c.Move(MoveOf(1, 100, 100, 2000, true, false, false, true)); },
     0,
     {{0x81, 0x01, 0x06, 0x01, 0x18, 0x17, 0x02, 0x01, 0xFF}},
     "pan tilt stop",
     2'000'000,
     1,
     kPanTiltStop},
    {"move left down at half speed",
     [](ICameraEngineProtocol& c) { return c.Move(MoveOf(1, 50, 50, 250, false, true, true, false)); },
     0,
     {{0x81, 0x01, 0x06, 0x01, 0x0C, 0x0B, 0x01, 0x02, 0xFF}},
     "pan tilt stop",
     250'000,
     1,
     kPanTiltStop},
    {"move without direction flags",
     [](ICameraEngineProtocol& c) { return c.Move(MoveOf(1, 10, 10, 1, false, false, false, false)); },
     0,
     {{0x81, 0x01, 0x06, 0x01, 0x02, 0x02, 0x03, 0x03, 0xFF}},
     "pan tilt stop",
     1000,
     1,
     kPanTiltStop},
    {"move right wins over left, up over down",
     [](ICameraEngineProtocol& c) { return c.Move(MoveOf(1, 0, 0, 1, true, true, true, true)); },
     0,
     {{0x81, 0x01, 0x06, 0x01, 0x00, 0x00, 0x02, 0x01, 0xFF}},
     "pan tilt stop",
     1000,
     1,
     kPanTiltStop},
    {"move speed above 100 is full speed",
     [](ICameraEngineProtocol& c) {
         // Both speeds are limited to 100 before scaling, which gives 0x18 and 0x17. Multiplying
         // 0xFFFFFFFF first would overflow 32 bits.
         return c.Move(MoveOf(1, 1063, 0xFFFFFFFF, -1, true, false, false, false));
     },
     0,
     {{0x81, 0x01, 0x06, 0x01, 0x18, 0x17, 0x03, 0x01, 0xFF}},
     nullptr,
     0,
     0,
     {}},
    {"move with negative duration leaves no stop",
     [](ICameraEngineProtocol& c) { return c.Move(MoveOf(1, 50, 50, -5, false, false, true, false)); },
     0,
     {{0x81, 0x01, 0x06, 0x01, 0x0C, 0x0B, 0x01, 0x03, 0xFF}},
     nullptr,
     0,
     0,
     {}},
    {"move with duration 0 only queues the stop at once",
     [](ICameraEngineProtocol& c) { return c.Move(MoveOf(1, 50, 50, 0, true, false, false, false)); },
     0,
     {},
     "pan tilt stop",
     0,
     1,
     kPanTiltStop},
    {"move uses the low byte of the address",
     [](ICameraEngineProtocol& c) { return c.Move(MoveOf(0x103, 50, 50, 10, true, false, false, false)); },
     0,
     {{0x83, 0x01, 0x06, 0x01, 0x0C, 0x0B, 0x03, 0x01, 0xFF}},
     "pan tilt stop",
     10'000,
     3,
     {0x83, 0x01, 0x06, 0x01, 0x01, 0x01, 0x03, 0x03, 0xFF}},
    {"zoom in",
     [](ICameraEngineProtocol& c) { return c.Zoom(LensOf(1, 700, 1)); },
     0,
     {{0x81, 0x01, 0x04, 0x07, 0x02, 0xFF}},
     "zoom stop",
     700'000,
     1,
     kZoomStop},
    {"zoom out",
     [](ICameraEngineProtocol& c) { return c.Zoom(LensOf(1, 700, 2)); },
     0,
     {{0x81, 0x01, 0x04, 0x07, 0x03, 0xFF}},
     "zoom stop",
     700'000,
     1,
     kZoomStop},
    {"zoom out until told otherwise",
     [](ICameraEngineProtocol& c) { return c.Zoom(LensOf(1, -1, 2)); },
     0,
     {{0x81, 0x01, 0x04, 0x07, 0x03, 0xFF}},
     nullptr,
     0,
     0,
     {}},
    {"zoom direction 0 with a duration",
     [](ICameraEngineProtocol& c) { return c.Zoom(LensOf(1, 700, 0)); },
     2,
     {},
     nullptr,
     0,
     0,
     {}},
    {"zoom direction 3",
     [](ICameraEngineProtocol& c) { return c.Zoom(LensOf(1, -1, 3)); },
     2,
     {},
     nullptr,
     0,
     0,
     {}},
    {"zoom duration 0 stops whatever the direction",
     [](ICameraEngineProtocol& c) { return c.Zoom(LensOf(1, 0, 0)); },
     0,
     {},
     "zoom stop",
     0,
     1,
     kZoomStop},
    {"focus near",
     [](ICameraEngineProtocol& c) { return c.Focus(LensOf(1, 100, 1)); },
     0,
     {{0x81, 0x01, 0x04, 0x08, 0x03, 0xFF}},
     "focus stop",
     100'000,
     1,
     kFocusStop},
    {"focus far",
     [](ICameraEngineProtocol& c) { return c.Focus(LensOf(1, 100, 2)); },
     0,
     {{0x81, 0x01, 0x04, 0x08, 0x02, 0xFF}},
     "focus stop",
     100'000,
     1,
     kFocusStop},
    {"focus automatic ignores the duration",
     [](ICameraEngineProtocol& c) { return c.Focus(LensOf(1, 100, 3)); },
     0,
     {kAutoFocus},
     nullptr,
     0,
     0,
     {}},
    {"focus automatic with duration 0",
     [](ICameraEngineProtocol& c) { return c.Focus(LensOf(1, 0, 3)); },
     0,
     {kAutoFocus},
     nullptr,
     0,
     0,
     {}},
    {"focus near after automatic switches to manual first",
     [](ICameraEngineProtocol& c) {
         // This first call sets the auto-focus flag. The next one finds it set and sends the
         // manual mode frame before its own.
         c.Focus(LensOf(1, 0, 3));
         return c.Focus(LensOf(1, 100, 1));
     },
     0,
     {kAutoFocus, kManualFocus, {0x81, 0x01, 0x04, 0x08, 0x03, 0xFF}},
     "focus stop",
     100'000,
     1,
     kFocusStop},
    {"second focus near sends only the focus frame",
     [](ICameraEngineProtocol& c) {
         // The first near command clears the flag, so the second sends its focus frame alone. The
         // duration of -1 keeps stops out of the row.
         c.Focus(LensOf(1, 0, 3));
         c.Focus(LensOf(1, -1, 1));
         return c.Focus(LensOf(1, -1, 1));
     },
     0,
     {kAutoFocus, kManualFocus, {0x81, 0x01, 0x04, 0x08, 0x03, 0xFF}, {0x81, 0x01, 0x04, 0x08, 0x03, 0xFF}},
     nullptr,
     0,
     0,
     {}},
    {"focus near with duration 0 only queues the stop",
     [](ICameraEngineProtocol& c) {
         // With duration 0 there is no movement to prepare, so the manual mode frame is not sent
         // and the automatic frame stays the only one.
         c.Focus(LensOf(1, 0, 3));
         return c.Focus(LensOf(1, 0, 1));
     },
     0,
     {kAutoFocus},
     "focus stop",
     0,
     1,
     kFocusStop},
    {"focus mode 0",
     [](ICameraEngineProtocol& c) { return c.Focus(LensOf(1, 100, 0)); },
     2,
     {},
     nullptr,
     0,
     0,
     {}},
    {"focus mode 4 with duration 0",
     [](ICameraEngineProtocol& c) { return c.Focus(LensOf(1, 0, 4)); },
     2,
     {},
     nullptr,
     0,
     0,
     {}},
    {"iris open ignores the duration",
     [](ICameraEngineProtocol& c) { return c.SetIris(LensOf(1, 500, 1)); },
     0,
     {{0x81, 0x01, 0x04, 0x0B, 0x02, 0xFF}},
     nullptr,
     0,
     0,
     {}},
    {"iris close",
     [](ICameraEngineProtocol& c) { return c.SetIris(LensOf(1, 0, 2)); },
     0,
     {{0x81, 0x01, 0x04, 0x0B, 0x03, 0xFF}},
     nullptr,
     0,
     0,
     {}},
    {"iris automatic",
     [](ICameraEngineProtocol& c) { return c.SetIris(LensOf(1, -1, 3)); },
     0,
     {{0x81, 0x01, 0x04, 0x0B, 0x00, 0xFF}},
     nullptr,
     0,
     0,
     {}},
    {"iris mode 4",
     [](ICameraEngineProtocol& c) { return c.SetIris(LensOf(1, 500, 4)); },
     2,
     {},
     nullptr,
     0,
     0,
     {}},
    {"save preset",
     [](ICameraEngineProtocol& c) { return c.SavePreset(1, 3); },
     0,
     {{0x81, 0x01, 0x04, 0x3F, 0x01, 0x03, 0xFF}},
     nullptr,
     0,
     0,
     {}},
    {"go to preset",
     [](ICameraEngineProtocol& c) { return c.GoToPreset(2, 3); },
     0,
     {{0x82, 0x01, 0x04, 0x3F, 0x02, 0x03, 0xFF}},
     nullptr,
     0,
     0,
     {}},
    {"recall preset is go to preset",
     [](ICameraEngineProtocol& c) { return c.RecallPreset(1, 3); },
     0,
     {{0x81, 0x01, 0x04, 0x3F, 0x02, 0x03, 0xFF}},
     nullptr,
     0,
     0,
     {}},
    {"open menu has nothing to do",
     [](ICameraEngineProtocol& c) { return c.OpenMenu(1); },
     1,
     {},
     nullptr,
     0,
     0,
     {}},
};

// Each row gets its own sender, scheduler and protocol object. A shared one would carry the
// auto-focus flag and queued stops from one row into the next.
TEST(ViscaTest, EveryOperationWritesTheFramesOfTheTableAndStopsAfterTheDuration) {
    for (const SCameraFrameCase& row : kViscaCases) {
        RecordingCameraSender sender;
        ClockScheduler scheduler;
        CVisca visca(&sender, &scheduler, &NoSleep);
        ExpectFrameCase(row, visca, sender, scheduler, true);  // its stops only drop their hold on the line
    }
}

TEST(ViscaTest, RefusedFrameGivesResultThreeAndQueuesNoStop) {
    // The moves, the zoom and the manual focus have a duration of 1000, so each would queue a stop
    // if its frame were accepted. After a refusal there is no movement to end.
    const std::function<uint32_t(ICameraEngineProtocol&)> operations[] = {
        [](ICameraEngineProtocol& c) { return c.Move(MoveOf(1, 50, 50, 1000, true, false, false, false)); },
        [](ICameraEngineProtocol& c) { return c.Zoom(LensOf(1, 1000, 1)); },
        [](ICameraEngineProtocol& c) { return c.Focus(LensOf(1, 1000, 2)); },
        [](ICameraEngineProtocol& c) { return c.Focus(LensOf(1, 1000, 3)); },
        [](ICameraEngineProtocol& c) { return c.SetIris(LensOf(1, 1000, 1)); },
        [](ICameraEngineProtocol& c) { return c.SavePreset(1, 1); },
        [](ICameraEngineProtocol& c) { return c.RecallPreset(1, 1); },
        [](ICameraEngineProtocol& c) { return c.GoToPreset(1, 1); },
    };
    for (size_t i = 0; i < std::size(operations); ++i) {
        SCOPED_TRACE(i);
        RecordingCameraSender sender;
        // Refusal must be on before the operation runs, since the first frame is the one that has
        // to fail.
        sender.RefuseAll(true);
        ClockScheduler scheduler;
        CVisca visca(&sender, &scheduler, &NoSleep);
        EXPECT_EQ(operations[i](visca), kCameraResultSenderRefused);
        EXPECT_EQ(scheduler.GetQueueLength(), 0);
    }
}

// The flag may change only after the sender has accepted the manual mode frame. Cleared earlier,
// the next focus command would skip the switch and the camera would still be in automatic mode.
TEST(ViscaTest, RefusedManualFocusSwitchKeepsAutomaticFocusAndIsSentAgainNextTime) {
    RecordingCameraSender sender;
    ClockScheduler scheduler;
    CVisca visca(&sender, &scheduler, &NoSleep);
    ASSERT_EQ(visca.Focus(LensOf(1, 0, 3)), kCameraResultDone);
    ASSERT_TRUE(visca.IsAutoFocus());
    sender.RefuseFrame(1);  // the manual-focus switch
    EXPECT_EQ(visca.Focus(LensOf(1, 100, 1)), kCameraResultSenderRefused);
    EXPECT_TRUE(visca.IsAutoFocus());
    EXPECT_EQ(scheduler.GetQueueLength(), 0);
    // The list holds the automatic frame alone: the refused switch is not recorded, and the focus
    // frame that should follow it was never tried. Taking the frames also empties the list for the
    // second attempt.
    EXPECT_EQ(sender.TakeFrames(), std::vector<Frame>{kAutoFocus});

    // The same command now succeeds and sends both frames, because the flag was still set.
    EXPECT_EQ(visca.Focus(LensOf(1, 100, 1)), kCameraResultDone);
    EXPECT_FALSE(visca.IsAutoFocus());
    EXPECT_EQ(sender.TakeFrames(), (std::vector<Frame>{kManualFocus, {0x81, 0x01, 0x04, 0x08, 0x03, 0xFF}}));
}

TEST(ViscaTest, ManualFocusSwitchWaitsTenMillisecondsBeforeTheFocusFrame) {
    RecordingCameraSender sender;
    ClockScheduler scheduler;
    g_pSleepWitness = &sender;
    g_sleeps.clear();
    CVisca visca(&sender, &scheduler, &RecordSleep);
    // The calls write automatic, then manual and far, then far again: four frames with one mode
    // switch.
    visca.Focus(LensOf(1, 0, 3));
    visca.Focus(LensOf(1, -1, 2));
    visca.Focus(LensOf(1, -1, 2));
    // The sender is local to this test, so the global pointer must not outlive it.
    g_pSleepWitness = nullptr;
    // One wait, after the automatic and manual mode frames and before the first focus frame.
    ASSERT_EQ(g_sleeps.size(), 1u);
    EXPECT_EQ(g_sleeps[0].first, CVisca::kFocusModeSwitchWaitMs);
    // Two frames had been written when the wait began, which places it between the manual mode
    // frame and the first focus frame.
    EXPECT_EQ(g_sleeps[0].second, 2u);
    EXPECT_EQ(sender.Frames().size(), 4u);
}

TEST(ViscaTest, AbortedStopSendsNothing) {
    RecordingCameraSender sender;
    ClockScheduler scheduler;
    CVisca visca(&sender, &scheduler, &NoSleep);
    visca.Zoom(LensOf(1, 5000, 1));
    // Drops the zoom frame that was sent at once, so anything found later would come from the
    // stop.
    sender.TakeFrames();
    // One task was waiting, the zoom stop. Aborting it must not write its frame.
    EXPECT_EQ(scheduler.AbortAll(), 1);
    EXPECT_TRUE(sender.TakeFrames().empty());
}

// Several command threads switch the focus mode at once: the auto-focus flag is shared between them.
TEST(ViscaTest, ConcurrentFocusCommandsNeverSendMoreManualSwitchesThanAutomaticOnes) {
    RecordingCameraSender sender;
    ClockScheduler scheduler;
    CVisca visca(&sender, &scheduler, &NoSleep);
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    // The threads share one protocol object, so between one thread's automatic command and its
    // focus command another thread may already have used up the flag.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&visca] {
            for (int i = 0; i < kRounds; ++i) {
                visca.Focus(LensOf(1, 0, 3));
                // Alternates near and far. The duration of -1 queues no stop, whose frame also has
                // six bytes and 0x08 in fourth place and would be counted as a focus frame.
                visca.Focus(LensOf(1, -1, 1 + (i & 1)));
            }
        });
    for (std::thread& thread : threads) thread.join();

    size_t autoSwitches = 0, manualSwitches = 0, focusFrames = 0;
    for (const Frame& frame : sender.Frames()) {
        if (frame == kAutoFocus)
            ++autoSwitches;
        else if (frame == kManualFocus)
            ++manualSwitches;
        else if (frame.size() == 6 && frame[3] == 0x08)
            ++focusFrames;
        else
            ADD_FAILURE() << "unexpected frame";
    }
    // 4 threads with 200 rounds give exactly 800 automatic and 800 focus frames, whatever the
    // order.
    EXPECT_EQ(autoSwitches, size_t{kThreads * kRounds});
    EXPECT_EQ(focusFrames, size_t{kThreads * kRounds});
    EXPECT_GE(manualSwitches, 1u);
    // The number of manual frames depends on timing, but each needs a flag set by an automatic
    // command. If testing and clearing the flag were not one step, two threads could both send the
    // switch for the same automatic command.
    EXPECT_LE(manualSwitches, autoSwitches);
}

}  // namespace
