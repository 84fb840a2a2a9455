#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/CameraEngineProtocol.h"
#include "tests/device/doubles/CameraDoubles.h"

// One row of a frame table: an operation (or a short series) on a fresh engine, its result, the frames
// it writes at once, and the stop it leaves queued (none when `szStopName` is null), with the frame
// that stop writes when the test clock reaches its due time.
struct SCameraFrameCase {
    const char* szLabel;
    std::function<uint32_t(ICameraEngineProtocol&)> Operation;
    uint32_t uiResult;
    std::vector<Frame> Sent;
    const char* szStopName;
    int64_t llStopDelayUs;
    uintptr_t StopAddress;
    Frame StopFrame;
};

inline SCameraMoveParameters MoveOf(uint32_t address, uint32_t pan, uint32_t tilt, int32_t durationMs,
                                    bool up, bool down, bool left, bool right) {
    SCameraMoveParameters p;
    p.uiCameraAddress = address;
    p.uiPanSpeed = pan;
    p.uiTiltSpeed = tilt;
    p.iDurationMs = durationMs;
    p.bUp = up;
    p.bDown = down;
    p.bLeft = left;
    p.bRight = right;
    return p;
}

inline SCameraLensParameters LensOf(uint32_t address, int32_t durationMs, uint32_t mode) {
    SCameraLensParameters p;
    p.uiCameraAddress = address;
    p.iDurationMs = durationMs;
    p.uiMode = mode;
    return p;
}

// Checks `row` on `engine`, fresh and writing to `sender`, scheduling on `scheduler`: the operation's
// result and the frames it writes at once; then that it queued the row's stop (or nothing, and nothing
// is written later), which writes nothing before its due time and the row's stop frame at it. With
// `bStopAbortable`, the queued stop must also carry an abort callback.
inline void ExpectFrameCase(const SCameraFrameCase& row, ICameraEngineProtocol& engine,
                            RecordingCameraSender& sender, ClockScheduler& scheduler, bool bStopAbortable) {
    SCOPED_TRACE(row.szLabel);
    EXPECT_EQ(row.Operation(engine), row.uiResult);
    EXPECT_EQ(sender.TakeFrames(), row.Sent);

    const std::vector<ClockScheduler::SRun> runs = scheduler.Runs();
    if (row.szStopName == nullptr) {
        EXPECT_TRUE(runs.empty());
        EXPECT_EQ(scheduler.AdvanceMs(1'000'000), 0);
        EXPECT_TRUE(sender.TakeFrames().empty());
        return;
    }
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Name, row.szStopName);
    EXPECT_EQ(runs[0].llDelayUs, row.llStopDelayUs);
    EXPECT_EQ(runs[0].Context2, row.StopAddress);
    if (bStopAbortable) EXPECT_NE(runs[0].pfnAbort, nullptr);
    if (row.llStopDelayUs > 0) {
        scheduler.AdvanceUs(row.llStopDelayUs - 1);
        EXPECT_TRUE(sender.TakeFrames().empty()) << "stopped early";
    }
    scheduler.AdvanceUs(row.llStopDelayUs > 0 ? 1 : 0);
    EXPECT_EQ(sender.TakeFrames(), std::vector<Frame>{row.StopFrame});
    EXPECT_EQ(scheduler.GetQueueLength(), 0);
}
