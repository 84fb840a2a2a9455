#pragma once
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
