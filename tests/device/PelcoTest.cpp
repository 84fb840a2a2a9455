/*
 * Checks the exact bytes that CPelco writes for camera operations and the stop that it leaves with
 * a scheduler for timed ones. A table pairs calls on the ICameraEngineProtocol interface with the
 * result, the frames sent at once and the delayed stop expected, and one loop plays each row
 * against its own recording sender and scheduler. Separate tests cover what the table does not:
 * preset numbering across several calls on one object, a sender that refuses frames, and a queued
 * stop that is aborted before its time.
 */
#include <gtest/gtest.h>

#include "device/Pelco.h"
#include "tests/device/CameraTestSupport.h"

namespace {

// The stop frame for address 1: command and data bytes are all zero, so the checksum equals the
// address. Rows use it both as the delayed stop and, for duration 0, as the only frame sent.
const Frame kStop1 = {0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01};

// A row holds the name, the call, the result, the frames sent at once, then the stop's label,
// delay in microseconds, address and frame; nullptr with zeros means no stop is queued. The last
// byte of a frame is the sum of bytes 1 to 5 modulo 256. In the first row, speed 100 becomes 0x3F
// and speed 50 becomes 0x1F (50 * 63 / 100 = 31.5, cut to 31), up and left combine as 0x08 | 0x04
// = 0x0C, and 0x01 + 0x0C + 0x3F + 0x1F = 0x6B. Its 2000 ms give a delay of 2'000'000.
const SCameraFrameCase kPelcoCases[] = {
    {"move up and left for two seconds",
     [](ICameraEngineProtocol& c) { return c.Move(MoveOf(1, 100, 50, 2000, true, false, true, false)); },
     0,
     {{0xFF, 0x01, 0x00, 0x0C, 0x3F, 0x1F, 0x6B}},
     "stop moving camera",
     2'000'000,
     1,
     kStop1},
    {"move down and right",
     [](ICameraEngineProtocol& c) { return c.Move(MoveOf(1, 50, 100, 30, false, true, false, true)); },
     0,
     {{0xFF, 0x01, 0x00, 0x12, 0x1F, 0x3F, 0x71}},
     "stop moving camera",
     30'000,
     1,
     kStop1},
    {"move with every flag",
     [](ICameraEngineProtocol& c) { return c.Move(MoveOf(1, 0, 0, 1, true, true, true, true)); },
     0,
     {{0xFF, 0x01, 0x00, 0x1E, 0x00, 0x00, 0x1F}},
     "stop moving camera",
     1000,
     1,
     kStop1},
    {"move speed above 100 is full speed",
     [](ICameraEngineProtocol& c) {
         // Both speeds are limited to 100 before scaling, hence 0x3F twice; multiplying 0xFFFFFFFF
         // by 63 first would overflow 32 bits. Duration -1 means run on, so no stop is queued.
         return c.Move(MoveOf(1, 500, 0xFFFFFFFF, -1, false, false, false, true));
     },
     0,
     {{0xFF, 0x01, 0x00, 0x02, 0x3F, 0x3F, 0x81}},
     nullptr,
     0,
     0,
     {}},
    {"move checksum wraps modulo 256",
     [](ICameraEngineProtocol& c) { return c.Move(MoveOf(0xF0, 100, 100, -1, true, false, true, false)); },
     0,
     {{0xFF, 0xF0, 0x00, 0x0C, 0x3F, 0x3F, 0x7A}},
     nullptr,
     0,
     0,
     {}},
    {"move uses the low byte of the address",
     [](ICameraEngineProtocol& c) { return c.Move(MoveOf(0x102, 50, 50, 5, true, false, false, false)); },
     0,
     {{0xFF, 0x02, 0x00, 0x08, 0x1F, 0x1F, 0x48}},
     "stop moving camera",
     5000,
     2,
     {0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02}},
    {"move with duration 0 sends only the stop",
     [](ICameraEngineProtocol& c) { return c.Move(MoveOf(1, 50, 50, 0, true, false, false, false)); },
     0,
     {kStop1},
     nullptr,
     0,
     0,
     {}},
    {"zoom in",
     [](ICameraEngineProtocol& c) { return c.Zoom(LensOf(1, 500, 1)); },
     0,
     {{0xFF, 0x01, 0x00, 0x20, 0x00, 0x00, 0x21}},
     "stop zooming",
     500'000,
     1,
     kStop1},
    {"zoom out until told otherwise",
     [](ICameraEngineProtocol& c) { return c.Zoom(LensOf(1, -1, 2)); },
     0,
     {{0xFF, 0x01, 0x00, 0x40, 0x00, 0x00, 0x41}},
     nullptr,
     0,
     0,
     {}},
    {"zoom direction 3",
     [](ICameraEngineProtocol& c) { return c.Zoom(LensOf(1, 500, 3)); },
     2,
     {},
     nullptr,
     0,
     0,
     {}},
    {"zoom duration 0 stops whatever the direction",
     [](ICameraEngineProtocol& c) { return c.Zoom(LensOf(1, 0, 0)); },
     0,
     {kStop1},
     nullptr,
     0,
     0,
     {}},
    {"focus near",
     [](ICameraEngineProtocol& c) { return c.Focus(LensOf(1, 300, 1)); },
     0,
     {{0xFF, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02}},
     "stop focus",
     300'000,
     1,
     kStop1},
    {"focus far",
     [](ICameraEngineProtocol& c) { return c.Focus(LensOf(1, 300, 2)); },
     0,
     {{0xFF, 0x01, 0x00, 0x80, 0x00, 0x00, 0x81}},
     "stop focus",
     300'000,
     1,
     kStop1},
    {"focus automatic has no timed stop",
     [](ICameraEngineProtocol& c) { return c.Focus(LensOf(1, 300, 3)); },
     0,
     {{0xFF, 0x01, 0x00, 0x2B, 0x00, 0x00, 0x2C}},
     nullptr,
     0,
     0,
     {}},
    {"focus automatic with duration 0",
     [](ICameraEngineProtocol& c) { return c.Focus(LensOf(1, 0, 3)); },
     0,
     {{0xFF, 0x01, 0x00, 0x2B, 0x00, 0x00, 0x2C}},
     nullptr,
     0,
     0,
     {}},
    {"focus near with duration 0 sends only the stop",
     [](ICameraEngineProtocol& c) { return c.Focus(LensOf(1, 0, 1)); },
     0,
     {kStop1},
     nullptr,
     0,
     0,
     {}},
    {"focus mode 0",
     [](ICameraEngineProtocol& c) { return c.Focus(LensOf(1, 0, 0)); },
     2,
     {},
     nullptr,
     0,
     0,
     {}},
    {"focus mode 4",
     [](ICameraEngineProtocol& c) { return c.Focus(LensOf(1, 300, 4)); },
     2,
     {},
     nullptr,
     0,
     0,
     {}},
    {"iris open",
     [](ICameraEngineProtocol& c) { return c.SetIris(LensOf(1, 300, 1)); },
     0,
     {{0xFF, 0x01, 0x02, 0x00, 0x00, 0x00, 0x03}},
     "stop iris",
     300'000,
     1,
     kStop1},
    {"iris close",
     [](ICameraEngineProtocol& c) { return c.SetIris(LensOf(1, 300, 2)); },
     0,
     {{0xFF, 0x01, 0x04, 0x00, 0x00, 0x00, 0x05}},
     "stop iris",
     300'000,
     1,
     kStop1},
    {"iris automatic has no timed stop",
     [](ICameraEngineProtocol& c) { return c.SetIris(LensOf(1, 300, 3)); },
     0,
     {{0xFF, 0x01, 0x00, 0x2D, 0x00, 0x01, 0x2F}},
     nullptr,
     0,
     0,
     {}},
    {"iris open with duration 0 sends only the stop",
     [](ICameraEngineProtocol& c) { return c.SetIris(LensOf(1, 0, 1)); },
     0,
     {kStop1},
     nullptr,
     0,
     0,
     {}},
    {"iris mode 4",
     [](ICameraEngineProtocol& c) { return c.SetIris(LensOf(1, 300, 4)); },
     2,
     {},
     nullptr,
     0,
     0,
     {}},
    {"save preset 4 stores preset 5",
     [](ICameraEngineProtocol& c) { return c.SavePreset(1, 4); },
     0,
     {{0xFF, 0x01, 0x00, 0x03, 0x00, 0x05, 0x09}},
     nullptr,
     0,
     0,
     {}},
    {"recall preset 4 goes to preset 5",
     [](ICameraEngineProtocol& c) { return c.RecallPreset(1, 4); },
     0,
     {{0xFF, 0x01, 0x00, 0x07, 0x00, 0x05, 0x0D}},
     nullptr,
     0,
     0,
     {}},
    {"go to preset 4 goes to preset 4",
     [](ICameraEngineProtocol& c) { return c.GoToPreset(1, 4); },
     0,
     {{0xFF, 0x01, 0x00, 0x07, 0x00, 0x04, 0x0C}},
     nullptr,
     0,
     0,
     {}},
    {"open menu goes to preset 95",
     [](ICameraEngineProtocol& c) { return c.OpenMenu(1); },
     0,
     {{0xFF, 0x01, 0x00, 0x07, 0x00, 0x5F, 0x67}},
     nullptr,
     0,
     0,
     {}},
    {"preset checksum wraps",
     [](ICameraEngineProtocol& c) { return c.GoToPreset(0xFE, 0xFA); },
     0,
     {{0xFF, 0xFE, 0x00, 0x07, 0x00, 0xFA, 0xFF}},
     nullptr,
     0,
     0,
     {}},
};

// The rows also fix the order of the checks. Zoom looks at duration 0 before the direction, so
// direction 0 still sends a stop, while focus rejects mode 0 with result 2 even when the duration
// is 0. Automatic focus ignores the duration altogether and sends its command without queuing a
// stop.
TEST(PelcoTest, EveryOperationWritesTheFramesOfTheTableAndStopsAfterTheDuration) {
    for (const SCameraFrameCase& row : kPelcoCases) {
        // New doubles for each row keep frames and queued stops from leaking into the next. The
        // protocol object is declared last, so it is destroyed before the two objects it was given
        // pointers to.
        RecordingCameraSender sender;
        ClockScheduler scheduler;
        CPelco pelco(&sender, &scheduler);
        ExpectFrameCase(row, pelco, sender, scheduler, false);
    }
}

// Saving and recalling both add 1 to the preset number, whereas GoToPreset sends it as given.
// Changing the offset in only one of the first two would make a recall miss the saved position.
TEST(PelcoTest, SavedPresetIsTheOneRecalled) {
    RecordingCameraSender sender;
    ClockScheduler scheduler;
    CPelco pelco(&sender, &scheduler);
    pelco.SavePreset(7, 4);
    pelco.RecallPreset(7, 4);
    pelco.GoToPreset(7, 4);
    const std::vector<Frame> frames = sender.Frames();
    // Stops the test here on a wrong count, since the lines below index the vector.
    ASSERT_EQ(frames.size(), 3u);
    // Byte 5 carries the preset number: 4 + 1 = 5 for save and recall, plain 4 for the direct
    // call.
    EXPECT_EQ(frames[0][5], 5);
    EXPECT_EQ(frames[1][5], 5);
    EXPECT_EQ(frames[2][5], 4);
}

// A refusal must reach the caller whether the frame starts a movement, is an immediate stop for
// duration 0, or is a command that has no stop.
TEST(PelcoTest, RefusedFrameGivesResultThreeAndQueuesNoStop) {
    const std::function<uint32_t(ICameraEngineProtocol&)> operations[] = {
        [](ICameraEngineProtocol& c) { return c.Move(MoveOf(1, 50, 50, 1000, true, false, false, false)); },
        [](ICameraEngineProtocol& c) { return c.Move(MoveOf(1, 50, 50, 0, true, false, false, false)); },
        [](ICameraEngineProtocol& c) { return c.Zoom(LensOf(1, 1000, 1)); },
        [](ICameraEngineProtocol& c) { return c.Zoom(LensOf(1, 0, 1)); },
        [](ICameraEngineProtocol& c) { return c.Focus(LensOf(1, 1000, 2)); },
        [](ICameraEngineProtocol& c) { return c.Focus(LensOf(1, 1000, 3)); },
        [](ICameraEngineProtocol& c) { return c.SetIris(LensOf(1, 1000, 1)); },
        [](ICameraEngineProtocol& c) { return c.SetIris(LensOf(1, 1000, 3)); },
        [](ICameraEngineProtocol& c) { return c.SavePreset(1, 1); },
        [](ICameraEngineProtocol& c) { return c.RecallPreset(1, 1); },
        [](ICameraEngineProtocol& c) { return c.GoToPreset(1, 1); },
        [](ICameraEngineProtocol& c) { return c.OpenMenu(1); },
    };
    for (size_t i = 0; i < std::size(operations); ++i) {
        // Puts the index into failure messages, as the lambdas have no names.
        SCOPED_TRACE(i);
        RecordingCameraSender sender;
        sender.RefuseAll(true);
        ClockScheduler scheduler;
        CPelco pelco(&sender, &scheduler);
        EXPECT_EQ(operations[i](pelco), kCameraResultSenderRefused);
        // This matters most for the timed calls, which would otherwise leave a stop queued for a
        // movement that never started.
        EXPECT_EQ(scheduler.GetQueueLength(), 0);
    }
}

// Aborting the queued task must send the stop early rather than drop it, or the iris would keep
// moving with nothing left to end it.
TEST(PelcoTest, CancelledStopStillStopsTheCamera) {
    RecordingCameraSender sender;
    ClockScheduler scheduler;
    CPelco pelco(&sender, &scheduler);
    pelco.SetIris(LensOf(9, 60'000, 1));
    // Discards the iris open frame, so that the last check sees only what the abort sends.
    sender.TakeFrames();
    EXPECT_EQ(scheduler.AbortAll(), 1);
    // The stop goes to address 9, and with all other summed bytes zero the checksum is 9 too.
    EXPECT_EQ(sender.TakeFrames(), (std::vector<Frame>{{0xFF, 0x09, 0x00, 0x00, 0x00, 0x00, 0x09}}));
}

}  // namespace
