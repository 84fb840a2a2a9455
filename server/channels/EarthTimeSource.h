#pragma once
#include <cstdint>

#include "foundation/Sticky.h"
#include "server/channels/CaptureDeviceChannel.h"

class CEarthTime;

// The network time source of the device channels: the server's SNTP client and its last accepted
// synchronisation (NTP time of the reply's midpoint, and the local UTC microseconds at that moment).
// Holds the client by counted reference; a null client is never synchronised. Created with
// MakeSticky<CEarthTimeSource>. Thread-safe (the client locks itself; the pair is read so that both
// halves come from one synchronisation).
class CEarthTimeSource : public INetworkTimeSource {
  public:
    explicit CEarthTimeSource(CEarthTime* pEarthTime);
    ~CEarthTimeSource() override;

    bool IsSynchronized() override;
    bool GetLastSynchronization(int64_t& networkTime, int64_t& localMicroseconds) override;

  private:
    CStickyPtr<CEarthTime> m_pEarthTime;
};
