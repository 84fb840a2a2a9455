#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/IScheduler.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"

// Pan/tilt/zoom cameras on a device's serial line: the interface the device behaviour calls, the
// sender it supplies, and the pieces the VISCA and Pelco-D engines share.

// Results of the camera operations.
constexpr uint32_t kCameraResultDone = 0;
constexpr uint32_t kCameraResultNothingToDo = 1;  // the protocol has no such operation (VISCA's menu)
constexpr uint32_t kCameraResultUnknownMode = 2;  // a direction or mode outside the listed ones; nothing sent
constexpr uint32_t kCameraResultSenderRefused = 3;  // the sender refused a frame

// Speeds are percentages; larger values are taken as full speed so that every speed byte stays in the
// protocols' range (a VISCA speed byte of 0xFF would end the frame early).
constexpr uint32_t kCameraMaxSpeedPercent = 100;

// Writes camera frames to the camera's serial line; the device behaviour implements it.
class ICameraEngineBufferSender {
  public:
    // Writes one whole frame of `length` bytes. True when it was written. Called from the device's
    // command threads and from the scheduler's thread (timed stops): implementations are thread-safe
    // and never call back into a camera engine.
    virtual bool SendCameraEngineBuffer(const uint8_t* pBuffer, uint32_t length) = 0;

  protected:
    virtual ~ICameraEngineBufferSender() = default;
};

// Arguments of Move. Only the low byte of the address is used.
struct SCameraMoveParameters {
    uint32_t uiCameraAddress = 0;
    uint32_t uiPanSpeed = 0;   // percent, 0 to 100
    uint32_t uiTiltSpeed = 0;  // percent, 0 to 100
    int32_t iDurationMs = 0;   // 0 stop now; > 0 move, then stop after it; < 0 move until told otherwise
    uint8_t bUp = 0;
    uint8_t bDown = 0;
    uint8_t bLeft = 0;
    uint8_t bRight = 0;
};

// Arguments of Zoom, Focus and SetIris.
struct SCameraLensParameters {
    uint32_t uiCameraAddress = 0;
    int32_t iDurationMs = 0;  // as in SCameraMoveParameters
    uint32_t uiMode = 0;  // zoom: 1 in, 2 out; focus: 1 near, 2 far, 3 auto; iris: 1 open, 2 close, 3 auto
};

// One camera protocol. Created with (sender, scheduler), neither counted: both must outlive the object.
// Each operation writes its control frame through the sender and, for a movement with a positive
// duration, queues the matching stop frame on the scheduler, due that many milliseconds later.
// Operations run on the device's command threads; the queued stops run on the scheduler's thread.
// Destroying the engine makes its queued stops send nothing (the sender may be going away with it).
class ICameraEngineProtocol {
  public:
    virtual ~ICameraEngineProtocol() = default;

    // Pans and tilts by the direction flags and speeds. Result 0 or 3.
    virtual uint32_t Move(const SCameraMoveParameters& parameters) = 0;
    // Zooms in (mode 1) or out (mode 2). Result 0, 2 or 3.
    virtual uint32_t Zoom(const SCameraLensParameters& parameters) = 0;
    // Focuses near (1), far (2) or switches to automatic focus (3). Result 0, 2 or 3.
    virtual uint32_t Focus(const SCameraLensParameters& parameters) = 0;
    // Opens (1), closes (2) the iris or switches to automatic iris (3). Result 0, 2 or 3.
    virtual uint32_t SetIris(const SCameraLensParameters& parameters) = 0;
    // Stores the camera's position as preset `preset`. Result 0 or 3.
    virtual uint32_t SavePreset(uint8_t cameraAddress, uint8_t preset) = 0;
    // Moves to a position stored by SavePreset with the same number. Result 0 or 3.
    virtual uint32_t RecallPreset(uint8_t cameraAddress, uint8_t preset) = 0;
    // Shows the camera's on-screen menu. Result 0, 1 or 3.
    virtual uint32_t OpenMenu(uint8_t cameraAddress) = 0;
    // Moves to the preset number as the camera counts it. Result 0 or 3.
    virtual uint32_t GoToPreset(uint8_t cameraAddress, uint8_t preset) = 0;
};

// An engine's path to its sender, shared by counted references with every stop the engine has queued,
// so a stop that runs after the engine is gone finds a detached line instead of freed memory.
// Created with MakeSticky. Thread-safe; the lock is never held while the sender runs.
class CCameraFrameLine : public ISticky {
  public:
    explicit CCameraFrameLine(ICameraEngineBufferSender* pSender) : m_pSender(pSender) {}

    // Writes one frame. False when the sender refused it, or when the line is detached or has no sender.
    bool Send(const uint8_t* pFrame, uint32_t length);
    // Makes every later Send return false without calling the sender. A Send already inside the sender
    // may still be finishing when this returns.
    void Detach();

  private:
    CMutualExclusion m_mutex;
    ICameraEngineBufferSender* m_pSender;
};

// Finishes a timed movement whose movement frame was sent: nothing more for a negative duration;
// otherwise queues the stop `pfnExecute` (with `pfnAbort`, null for none) under `szName`, due `delayUs`
// later, with context 1 = `pLine` (the queued run holds one reference on it) and context 2 = the camera
// address. Both actions must release that reference. When there is no scheduler or it does not queue
// the run, the stop is sent at once. Returns kCameraResultDone.
uint32_t FinishTimedCameraMove(IScheduler* pScheduler, CCameraFrameLine* pLine, int64_t delayUs,
                               const char* szName, ScheduledExecuteFunction pfnExecute,
                               ScheduledAbortFunction pfnAbort, uint8_t cameraAddress);

// Creates the engine of a protocol named as the device configuration names it: "Visca" gives a CVisca,
// "Pelco" a CPelco (names compared exactly). "Automatic" and any other name give null: an "Automatic"
// camera is driven by the camera engine of its own media stream, not by an engine made here. The
// sender and scheduler are not counted and must outlive the engine. Any thread.
std::unique_ptr<ICameraEngineProtocol> CreateCameraEngineProtocol(std::u16string_view protocolName,
                                                                  ICameraEngineBufferSender* pSender,
                                                                  IScheduler* pScheduler);
