#pragma once
#include <cstdint>
#include <memory>

#include "device/CameraEngineProtocol.h"

class IScheduler;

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

// The engines of this build: Pelco-D for kPtzProtocolPelco, VISCA for kPtzProtocolVisca, none for any
// other kind. Stateless; the one instance serves every device from any thread.
class CCameraEngineFactory : public ICameraEngineFactory {
  public:
    std::unique_ptr<ICameraEngineProtocol> CreateEngine(int32_t kind, ICameraEngineBufferSender* sender,
                                                        IScheduler* scheduler) override;

    // The process-wide instance a device uses until another factory is set.
    static CCameraEngineFactory* Instance();
};
