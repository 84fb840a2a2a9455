#pragma once
#include <cstdint>
#include <string>

#include "foundation/MemBlock.h"
#include "foundation/Sticky.h"

// Takes in a software update that the relay server of a conversation this program opened offers
// ("Software Upgrade Available"). The relay core (CMessagingProtocolManagement) calls Begin once per
// offer it accepts; when Begin gives a writer, the installer's blocks are written through it at their
// offsets from the transfer's threads, progress is reported, and End is called exactly once with the
// transfer's result: 1 complete; 3 given up by the server or the conversation ended (5 when some
// bytes had arrived); 6 a block could not be written; other values as the download's closer gave
// them. The core never calls the writer after End has begun, and holds at most one offer at a time.
// The receiver must check the offered name itself: it comes from the server.
class ISoftwareUpdateReceiver : public virtual ISticky {
  public:
    // An update `wstrFileName` of version `iVersion` (packed, first part in the high byte) and
    // `llSize` bytes (above 0) is offered. Returns the writer the installer's bytes go to, owned by the
    // receiver and valid until End returns; null refuses the offer (nothing else is called then).
    virtual IRandomPositionWriter* BeginSoftwareUpdate(const std::u16string& wstrFileName, int32_t iVersion,
                                                       int64_t llSize) = 0;
    // `llReceived` of `llSize` bytes have arrived, `llLastSecond` of them in the last second.
    virtual void OnSoftwareUpdateProgress(const std::u16string& wstrFileName, int64_t llReceived, int64_t llSize,
                                          int64_t llLastSecond) = 0;
    // The transfer ended with `dwResult` (see above). Only result 1 means the writer holds the whole file.
    virtual void EndSoftwareUpdate(uint32_t dwResult) = 0;

  protected:
    ~ISoftwareUpdateReceiver() override = default;
};
