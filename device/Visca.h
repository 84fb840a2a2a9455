#pragma once
#include <atomic>
#include <cstdint>

#include "device/CameraEngineProtocol.h"

// Sony VISCA. Every frame is "x ... FF" with x = 0x80 | the camera address's low byte:
//   pan/tilt      x 01 06 01 VV WW PP TT FF   VV = pan % x 24 / 100, WW = tilt % x 23 / 100,
//                                             PP 01 left, 02 right, 03 none; TT 01 up, 02 down, 03 none
//   pan/tilt stop x 01 06 01 01 01 03 03 FF
//   zoom          x 01 04 07 pp FF             pp 02 in, 03 out, 00 stop
//   focus         x 01 04 08 pp FF             pp 03 near, 02 far, 00 stop
//   focus mode    x 01 04 38 pp FF             pp 02 automatic, 03 manual
//   iris          x 01 04 0B pp FF             pp 02 open, 03 close, 00 automatic
//   preset        x 01 04 3F 01|02 pp FF        01 store, 02 recall
// Duration 0 queues the stop with no delay and sends nothing else; the queued stops have no abort
// action. Thread-safety: see ICameraEngineProtocol; the auto-focus flag is atomic, so Focus may run on
// several command threads at once.
class CVisca final : public ICameraEngineProtocol {
  public:
    using SleepFunction = void (*)(uint32_t milliseconds);
    static constexpr uint32_t kFocusModeSwitchWaitMs = 10;  // the camera's settling time after manual focus

    // `pSender` and `pScheduler` are not counted and must outlive the object. `pfnSleep` waits between
    // the manual-focus switch and the focus frame (SleepMS unless a test passes its own).
    CVisca(ICameraEngineBufferSender* pSender, IScheduler* pScheduler, SleepFunction pfnSleep = nullptr);
    // Detaches the line: stops still queued run later and send nothing.
    ~CVisca() override;
    CVisca(const CVisca&) = delete;
    CVisca& operator=(const CVisca&) = delete;

    uint32_t Move(const SCameraMoveParameters& parameters) override;
    uint32_t Zoom(const SCameraLensParameters& parameters) override;
    // Near or far focus first switches the camera to manual focus (then waits kFocusModeSwitchWaitMs)
    // when the last focus mode this object set was automatic. Automatic focus (3) sends its frame
    // whatever the duration and queues no stop.
    uint32_t Focus(const SCameraLensParameters& parameters) override;
    // The duration is ignored: iris frames need no stop.
    uint32_t SetIris(const SCameraLensParameters& parameters) override;
    uint32_t SavePreset(uint8_t cameraAddress, uint8_t preset) override;
    // The same frame as GoToPreset.
    uint32_t RecallPreset(uint8_t cameraAddress, uint8_t preset) override;
    // VISCA has no menu command: sends nothing, result 1.
    uint32_t OpenMenu(uint8_t cameraAddress) override;
    uint32_t GoToPreset(uint8_t cameraAddress, uint8_t preset) override;

    // Whether the last focus mode set was automatic (for tests and diagnostics).
    bool IsAutoFocus() const { return m_iAutoFocus.load() != 0; }

  private:
    // Sends `length` bytes; kCameraResultDone or kCameraResultSenderRefused.
    uint32_t SendFrame(const uint8_t* pFrame, uint32_t length);
    // Queues a stop (`pfnExecute`) after `durationMs` (0: at once) or, for a negative duration, nothing.
    uint32_t QueueStop(int32_t durationMs, const char* szName, ScheduledExecuteFunction pfnExecute,
                       uint8_t cameraAddress);

    IScheduler* m_pScheduler;
    CStickyPtr<CCameraFrameLine> m_pLine;
    SleepFunction m_pfnSleep;
    std::atomic<int32_t> m_iAutoFocus{0};
};
