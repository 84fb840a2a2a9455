#pragma once
#include <cstdint>
#include <memory>

class IScheduler;

// Where a pan/tilt/zoom camera engine sends the frames it builds (the device's serial line).
class ICameraEngineBufferSender {
  public:
    // Sends `length` bytes; false when they were not sent. The caller keeps the buffer.
    virtual bool SendCameraEngineBuffer(const uint8_t* buffer, int32_t length) = 0;

  protected:
    ~ICameraEngineBufferSender() = default;
};

// A pan/tilt/zoom camera protocol engine (Pelco-D, VISCA). Owned by the device that made it.
class ICameraEngineProtocol {
  public:
    virtual ~ICameraEngineProtocol() = default;
};

// Protocol engine kinds, the positions of the configuration's PTZ protocol names.
constexpr int32_t kPtzProtocolPelco = 0;
constexpr int32_t kPtzProtocolVisca = 1;
constexpr int32_t kPtzProtocolAutomatic = 2;

// Makes the protocol engines a device prepares. The engines send through `sender` and time through
// `scheduler` (may be null); both outlive the engine. Returns null when it makes none of that kind.
class ICameraEngineFactory {
  public:
    virtual std::unique_ptr<ICameraEngineProtocol> CreateEngine(int32_t kind,
                                                                ICameraEngineBufferSender* sender,
                                                                IScheduler* scheduler) = 0;

  protected:
    ~ICameraEngineFactory() = default;
};
