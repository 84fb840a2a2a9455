#include "device/Pelco.h"

#include <algorithm>

namespace {

constexpr uint8_t kSync = 0xFF;

CCameraFrameLine* LineOf(uintptr_t context1) {
    return reinterpret_cast<CCameraFrameLine*>(context1);
}

bool SendPelcoFrame(CCameraFrameLine* pLine, uint8_t cameraAddress, uint8_t command1, uint8_t command2,
                    uint8_t data1, uint8_t data2) {
    const auto checksum = static_cast<uint8_t>(cameraAddress + command1 + command2 + data1 + data2);
    const uint8_t frame[7] = {kSync, cameraAddress, command1, command2, data1, data2, checksum};
    return pLine->Send(frame, sizeof(frame));
}

// Sends the stop frame (all commands and data zero) and drops the run's line reference. The queued
// stops use it both to execute and to abort: a cancelled stop still stops the camera.
void AbortWithStop(IScheduler*, uintptr_t context1, uintptr_t context2) {
    SendPelcoFrame(LineOf(context1), static_cast<uint8_t>(context2), 0, 0, 0, 0);
    LineOf(context1)->Release();
}

void ExecuteStop(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool*) {
    AbortWithStop(pScheduler, context1, context2);
}

uint8_t PelcoSpeed(uint32_t percent) {
    return static_cast<uint8_t>(std::min(percent, kCameraMaxSpeedPercent) * 63 / 100);
}

}  // namespace

CPelco::CPelco(ICameraEngineBufferSender* pSender, IScheduler* pScheduler)
    : m_pScheduler(pScheduler), m_pLine(MakeSticky<CCameraFrameLine>(pSender)) {}

CPelco::~CPelco() {
    m_pLine->Detach();
}

uint32_t CPelco::SendFrame(uint8_t cameraAddress, uint8_t command1, uint8_t command2, uint8_t data1,
                           uint8_t data2) {
    return SendPelcoFrame(m_pLine.Get(), cameraAddress, command1, command2, data1, data2)
               ? kCameraResultDone
               : kCameraResultSenderRefused;
}

uint32_t CPelco::TimedMovement(uint8_t cameraAddress, int32_t durationMs, const char* szName,
                               uint8_t command1, uint8_t command2, uint8_t data1, uint8_t data2) {
    if (durationMs == 0) return SendFrame(cameraAddress, 0, 0, 0, 0);
    if (SendFrame(cameraAddress, command1, command2, data1, data2) != kCameraResultDone)
        return kCameraResultSenderRefused;
    return FinishTimedCameraMove(m_pScheduler, m_pLine.Get(), static_cast<int64_t>(durationMs) * 1000, szName,
                                 &ExecuteStop, &AbortWithStop, cameraAddress);
}

uint32_t CPelco::Move(const SCameraMoveParameters& parameters) {
    uint8_t command2 = 0;
    if (parameters.bDown) command2 |= 0x10;
    if (parameters.bUp) command2 |= 0x08;
    if (parameters.bLeft) command2 |= 0x04;
    if (parameters.bRight) command2 |= 0x02;
    return TimedMovement(static_cast<uint8_t>(parameters.uiCameraAddress), parameters.iDurationMs,
                         "stop moving camera", 0x00, command2, PelcoSpeed(parameters.uiPanSpeed),
                         PelcoSpeed(parameters.uiTiltSpeed));
}

uint32_t CPelco::Zoom(const SCameraLensParameters& parameters) {
    const uint8_t address = static_cast<uint8_t>(parameters.uiCameraAddress);
    if (parameters.iDurationMs == 0) return SendFrame(address, 0, 0, 0, 0);  // stop, whatever the direction
    switch (parameters.uiMode) {
        case 1:
            return TimedMovement(address, parameters.iDurationMs, "stop zooming", 0x00, 0x20, 0, 0);
        case 2:
            return TimedMovement(address, parameters.iDurationMs, "stop zooming", 0x00, 0x40, 0, 0);
        default:
            return kCameraResultUnknownMode;
    }
}

uint32_t CPelco::Focus(const SCameraLensParameters& parameters) {
    const uint8_t address = static_cast<uint8_t>(parameters.uiCameraAddress);
    switch (parameters.uiMode) {
        case 1:
            return TimedMovement(address, parameters.iDurationMs, "stop focus", 0x01, 0x00, 0, 0);
        case 2:
            return TimedMovement(address, parameters.iDurationMs, "stop focus", 0x00, 0x80, 0, 0);
        case 3:
            return SendFrame(address, 0x00, 0x2B, 0, 0);
        default:
            return kCameraResultUnknownMode;
    }
}

uint32_t CPelco::SetIris(const SCameraLensParameters& parameters) {
    const uint8_t address = static_cast<uint8_t>(parameters.uiCameraAddress);
    switch (parameters.uiMode) {
        case 1:
            return TimedMovement(address, parameters.iDurationMs, "stop iris", 0x02, 0x00, 0, 0);
        case 2:
            return TimedMovement(address, parameters.iDurationMs, "stop iris", 0x04, 0x00, 0, 0);
        case 3:
            return SendFrame(address, 0x00, 0x2D, 0, 0x01);
        default:
            return kCameraResultUnknownMode;
    }
}

uint32_t CPelco::SavePreset(uint8_t cameraAddress, uint8_t preset) {
    return SendFrame(cameraAddress, 0x00, 0x03, 0x00, static_cast<uint8_t>(preset + 1));
}

uint32_t CPelco::RecallPreset(uint8_t cameraAddress, uint8_t preset) {
    return GoToPreset(cameraAddress, static_cast<uint8_t>(preset + 1));
}

uint32_t CPelco::OpenMenu(uint8_t cameraAddress) {
    return GoToPreset(cameraAddress, kMenuPreset);
}

uint32_t CPelco::GoToPreset(uint8_t cameraAddress, uint8_t preset) {
    return SendFrame(cameraAddress, 0x00, 0x07, 0x00, preset);
}
