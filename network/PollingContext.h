#pragma once
#include "foundation/IScheduler.h"
#include "foundation/Sticky.h"

// What the management polling thread needs of its owner (the relay server's protocol manager): the
// scheduler whose due tasks the thread runs. The owner implements it; the polling thread holds it
// counted.
class IPollingContext : public virtual ISticky {
public:
    // The owner's scheduler, without an added reference (the caller adds its own). Never null once the
    // owner is constructed.
    virtual IScheduler* GetScheduler() = 0;
};
