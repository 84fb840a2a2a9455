#include "device/Visca.h"

#include <algorithm>

#include "foundation/SystemHelpers.h"

namespace {

constexpr uint8_t kTerminator = 0xFF;

uint8_t Head(uint32_t cameraAddress) {
    return static_cast<uint8_t>((cameraAddress & 0xFF) | 0x80);
}

CCameraFrameLine* LineOf(uintptr_t context1) {
    return reinterpret_cast<CCameraFrameLine*>(context1);
}

// The stop frames, sent by the queued runs (context 1 the line, context 2 the camera address); each run
// ends by dropping the line reference it holds. None of them is rescheduled.
void SendPanTiltStop(IScheduler*, uintptr_t context1, uintptr_t context2, bool*) {
    const uint8_t frame[9] = {
        Head(static_cast<uint32_t>(context2)), 0x01, 0x06, 0x01, 0x01, 0x01, 0x03, 0x03, kTerminator};
    LineOf(context1)->Send(frame, sizeof(frame));
    LineOf(context1)->Release();
}

void SendZoomStop(IScheduler*, uintptr_t context1, uintptr_t context2, bool*) {
    const uint8_t frame[6] = {Head(static_cast<uint32_t>(context2)), 0x01, 0x04, 0x07, 0x00, kTerminator};
    LineOf(context1)->Send(frame, sizeof(frame));
    LineOf(context1)->Release();
}

void SendFocusStop(IScheduler*, uintptr_t context1, uintptr_t context2, bool*) {
    const uint8_t frame[6] = {Head(static_cast<uint32_t>(context2)), 0x01, 0x04, 0x08, 0x00, kTerminator};
    LineOf(context1)->Send(frame, sizeof(frame));
    LineOf(context1)->Release();
}

// A VISCA stop that is aborted sends nothing; it only drops the run's line reference.
void DropStop(IScheduler*, uintptr_t context1, uintptr_t) {
    LineOf(context1)->Release();
}

}  // namespace

CVisca::CVisca(ICameraEngineBufferSender* pSender, IScheduler* pScheduler, SleepFunction pfnSleep)
    : m_pScheduler(pScheduler),
      m_pLine(MakeSticky<CCameraFrameLine>(pSender)),
      m_pfnSleep(pfnSleep != nullptr ? pfnSleep : &SleepMS) {}

CVisca::~CVisca() {
    m_pLine->Detach();
}

uint32_t CVisca::SendFrame(const uint8_t* pFrame, uint32_t length) {
    return m_pLine->Send(pFrame, length) ? kCameraResultDone : kCameraResultSenderRefused;
}

uint32_t CVisca::QueueStop(int32_t durationMs, const char* szName, ScheduledExecuteFunction pfnExecute,
                           uint8_t cameraAddress) {
    return FinishTimedCameraMove(m_pScheduler, m_pLine.Get(), static_cast<int64_t>(durationMs) * 1000, szName,
                                 pfnExecute, &DropStop, cameraAddress);
}

uint32_t CVisca::Move(const SCameraMoveParameters& parameters) {
    const uint8_t address = static_cast<uint8_t>(parameters.uiCameraAddress);
    if (parameters.iDurationMs != 0) {
        const uint32_t pan = std::min(parameters.uiPanSpeed, kCameraMaxSpeedPercent);
        const uint32_t tilt = std::min(parameters.uiTiltSpeed, kCameraMaxSpeedPercent);
        const uint8_t panDirection = parameters.bRight ? 0x02 : (parameters.bLeft ? 0x01 : 0x03);
        const uint8_t tiltDirection = parameters.bUp ? 0x01 : (parameters.bDown ? 0x02 : 0x03);
        const uint8_t frame[9] = {Head(address),
                                  0x01,
                                  0x06,
                                  0x01,
                                  static_cast<uint8_t>(pan * 24 / 100),
                                  static_cast<uint8_t>(tilt * 23 / 100),
                                  panDirection,
                                  tiltDirection,
                                  kTerminator};
        if (SendFrame(frame, sizeof(frame)) != kCameraResultDone) return kCameraResultSenderRefused;
    }
    return QueueStop(parameters.iDurationMs, "pan tilt stop", &SendPanTiltStop, address);
}

uint32_t CVisca::Zoom(const SCameraLensParameters& parameters) {
    const uint8_t address = static_cast<uint8_t>(parameters.uiCameraAddress);
    if (parameters.iDurationMs != 0) {
        uint8_t speed;
        switch (parameters.uiMode) {
            case 1:
                speed = 0x02;
                break;
            case 2:
                speed = 0x03;
                break;
            default:
                return kCameraResultUnknownMode;
        }
        const uint8_t frame[6] = {Head(address), 0x01, 0x04, 0x07, speed, kTerminator};
        if (SendFrame(frame, sizeof(frame)) != kCameraResultDone) return kCameraResultSenderRefused;
    }
    return QueueStop(parameters.iDurationMs, "zoom stop", &SendZoomStop, address);
}

uint32_t CVisca::Focus(const SCameraLensParameters& parameters) {
    const uint8_t address = static_cast<uint8_t>(parameters.uiCameraAddress);
    if (parameters.uiMode < 1 || parameters.uiMode > 3) return kCameraResultUnknownMode;
    if (parameters.uiMode == 3) {
        const uint8_t frame[6] = {Head(address), 0x01, 0x04, 0x38, 0x02, kTerminator};
        if (SendFrame(frame, sizeof(frame)) != kCameraResultDone) return kCameraResultSenderRefused;
        m_iAutoFocus.store(1);
        return kCameraResultDone;
    }
    if (parameters.iDurationMs != 0) {
        // The exchange makes exactly one of several concurrent callers send the manual-focus switch.
        if (m_iAutoFocus.exchange(0) != 0) {
            const uint8_t manual[6] = {Head(address), 0x01, 0x04, 0x38, 0x03, kTerminator};
            if (SendFrame(manual, sizeof(manual)) != kCameraResultDone) {
                m_iAutoFocus.store(1);  // the camera is still in automatic focus
                return kCameraResultSenderRefused;
            }
            m_pfnSleep(kFocusModeSwitchWaitMs);
        }
        const uint8_t frame[6] = {
            Head(address), 0x01, 0x04, 0x08, static_cast<uint8_t>(parameters.uiMode == 1 ? 0x03 : 0x02),
            kTerminator};
        if (SendFrame(frame, sizeof(frame)) != kCameraResultDone) return kCameraResultSenderRefused;
    }
    return QueueStop(parameters.iDurationMs, "focus stop", &SendFocusStop, address);
}

uint32_t CVisca::SetIris(const SCameraLensParameters& parameters) {
    uint8_t value;
    switch (parameters.uiMode) {
        case 1:
            value = 0x02;
            break;
        case 2:
            value = 0x03;
            break;
        case 3:
            value = 0x00;
            break;
        default:
            return kCameraResultUnknownMode;
    }
    const uint8_t frame[6] = {Head(parameters.uiCameraAddress), 0x01, 0x04, 0x0B, value, kTerminator};
    return SendFrame(frame, sizeof(frame));
}

uint32_t CVisca::SavePreset(uint8_t cameraAddress, uint8_t preset) {
    const uint8_t frame[7] = {Head(cameraAddress), 0x01, 0x04, 0x3F, 0x01, preset, kTerminator};
    return SendFrame(frame, sizeof(frame));
}

uint32_t CVisca::RecallPreset(uint8_t cameraAddress, uint8_t preset) {
    return GoToPreset(cameraAddress, preset);
}

uint32_t CVisca::OpenMenu(uint8_t) {
    return kCameraResultNothingToDo;
}

uint32_t CVisca::GoToPreset(uint8_t cameraAddress, uint8_t preset) {
    const uint8_t frame[7] = {Head(cameraAddress), 0x01, 0x04, 0x3F, 0x02, preset, kTerminator};
    return SendFrame(frame, sizeof(frame));
}
