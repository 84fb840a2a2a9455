#pragma once
#include <cstdint>

#include "foundation/Sticky.h"

// The sending face of the wire: everything the configurator sends to the sensors goes through it.
class IWiredSender : public virtual ISticky {
  public:
    // Sends one frame (command, index, 16-bit address, `length` bytes of `data`) as one unit: frames of
    // concurrent callers never interleave. Returns false when the frame was not sent whole (the failure
    // is logged) or `length` exceeds 255. Any thread; blocks while another frame is being sent.
    virtual bool SendToWire(uint8_t command, uint8_t index, uint16_t address, uint16_t length,
                            const uint8_t* data) = 0;
};
