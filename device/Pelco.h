#pragma once
#include <cstdint>

#include "device/CameraEngineProtocol.h"

// Pelco-D. Every frame is 7 bytes: FF, address, command 1, command 2, data 1, data 2, checksum, the
// checksum being the sum of the five bytes from the address to data 2, modulo 256.
//   move          00 (10 down | 08 up | 04 left | 02 right) pan tilt   speeds = % x 63 / 100
//   stop          00 00 00 00
//   zoom          00 20 00 00 in, 00 40 00 00 out
//   focus         01 00 00 00 near, 00 80 00 00 far, 00 2B 00 00 automatic
//   iris          02 00 00 00 open, 04 00 00 00 close, 00 2D 00 01 automatic
//   preset        00 03 00 n store, 00 07 00 n go to
// SavePreset and RecallPreset address preset n + 1, GoToPreset preset n (OpenMenu is preset 95).
// Duration 0 sends the stop frame at once; a positive duration queues it, with the stop as abort action
// too, so a cancelled run still stops the camera. Thread-safety: see ICameraEngineProtocol; no state
// besides the line.
class CPelco final : public ICameraEngineProtocol {
  public:
    static constexpr uint8_t kMenuPreset = 95;  // the preset number cameras take as "show the menu"

    // `pSender` and `pScheduler` are not counted and must outlive the object.
    CPelco(ICameraEngineBufferSender* pSender, IScheduler* pScheduler);
    // Detaches the line: stops still queued run (or are aborted) later and send nothing.
    ~CPelco() override;
    CPelco(const CPelco&) = delete;
    CPelco& operator=(const CPelco&) = delete;

    uint32_t Move(const SCameraMoveParameters& parameters) override;
    uint32_t Zoom(const SCameraLensParameters& parameters) override;
    // Automatic focus (3) sends its frame whatever the duration and queues no stop.
    uint32_t Focus(const SCameraLensParameters& parameters) override;
    // Automatic iris (3) sends its frame whatever the duration and queues no stop.
    uint32_t SetIris(const SCameraLensParameters& parameters) override;
    uint32_t SavePreset(uint8_t cameraAddress, uint8_t preset) override;
    uint32_t RecallPreset(uint8_t cameraAddress, uint8_t preset) override;
    uint32_t OpenMenu(uint8_t cameraAddress) override;
    uint32_t GoToPreset(uint8_t cameraAddress, uint8_t preset) override;

  private:
    // Sends one frame; kCameraResultDone or kCameraResultSenderRefused.
    uint32_t SendFrame(uint8_t cameraAddress, uint8_t command1, uint8_t command2, uint8_t data1,
                       uint8_t data2);
    // The common path of a timed movement: with duration 0 only the stop frame; otherwise the movement
    // frame, then the stop queued under `szName` unless the duration is negative.
    uint32_t TimedMovement(uint8_t cameraAddress, int32_t durationMs, const char* szName, uint8_t command1,
                           uint8_t command2, uint8_t data1, uint8_t data2);

    IScheduler* m_pScheduler;
    CStickyPtr<CCameraFrameLine> m_pLine;
};
