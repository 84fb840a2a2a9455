#pragma once
#include <cstdint>

#include "foundation/Sticky.h"
#include "sensors/MessagingClock.h"

class CMessagingProtocolManagement;

// The relay manager's scheduler clock for the sensor pages (the devices list's up time). Holds the
// manager counted. Created with MakeSticky. Any thread.
class CManagerMessagingClock : public IMessagingClock {
  public:
    explicit CManagerMessagingClock(CMessagingProtocolManagement* pManager);
    int64_t GetCurrentTime() override;

  private:
    CStickyPtr<CMessagingProtocolManagement> m_pManager;
};
