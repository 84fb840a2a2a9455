#pragma once
#include <cstdint>
#include <string>

#include "foundation/Sticky.h"

// What the sensor devices map uses of a capture device's behaviour: publishing and withdrawing named
// dynamic ports in the device's status extension, which the device then tells its monitors. The
// configuration device's capture-device base implements it. Calls come from the wire thread and the
// scheduler's thread, never with a lock of the caller held.
class ICaptureDeviceDynamicPorts : public virtual ISticky {
  public:
    // Adds or updates the dynamic input port `name` with `value`; `flag` is passed through to the
    // device's port record (the sensors give the port's default state).
    virtual void SetDynamicInputPort(const std::u16string& name, int32_t value, int32_t flag) = 0;
    // Withdraws the dynamic input port `name`; nothing happens when there is none.
    virtual void RemoveDynamicInputPort(const std::u16string& name) = 0;
    // Adds or updates the dynamic output port `name` with `value`.
    virtual void SetDynamicOutputPort(const std::u16string& name, int32_t value) = 0;
    // Withdraws the dynamic output port `name`; nothing happens when there is none.
    virtual void RemoveDynamicOutputPort(const std::u16string& name) = 0;
};
