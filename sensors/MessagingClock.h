#pragma once
#include <cstdint>

#include "foundation/Sticky.h"

// What the sensor pages read of the relay server's manager: its current time, in microseconds on the
// scheduler's clock (the devices list shows it as the up time). The relay manager implements it.
class IMessagingClock : public virtual ISticky {
  public:
    // Microseconds on the scheduler's clock. Any thread.
    virtual int64_t GetCurrentTime() = 0;
};
