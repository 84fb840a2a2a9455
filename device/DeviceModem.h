#pragma once
#include <cstdint>

#include "foundation/Sticky.h"

// A wireless modem of a device, which the sleep commands switch off and the "enable modems" task
// switches on again. Counted: the device keeps one reference per modem in its modem set. Called on the
// device's command thread and the relay manager's scheduler thread, one call at a time per device.
class IDeviceModem : public virtual ISticky {
  public:
    // Switches the modem on (true) or off. True when the modem took the change.
    virtual bool Enable(bool enable) = 0;
};

// A diagnostic stream channel of a device (media type "Diagnostic Stream"). Counted: the device keeps
// one reference per channel. Called on the device's command thread.
class IDiagnosticChannel : public virtual ISticky {
  public:
    // Starts (or stops) streaming channel `index`.
    virtual void Start(int32_t index) = 0;
    virtual void Stop(int32_t index) = 0;
};
