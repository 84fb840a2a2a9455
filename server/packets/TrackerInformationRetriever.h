#pragma once
#include <string>

#include "foundation/Sticky.h"

class IHasCaptureDeviceInformation;

// The application's lookup of GPS trackers: which capture device a tracker id (its IMEI) stands for.
// The relay server lists the device with the records this returns (its configuration's device id
// names it). Implemented by the application; tests use their own.
class ITrackerInformationRetriever {
  public:
    // The records of the device of `strIMEI` (the caller's counted reference), or null for a tracker
    // the application does not know. `strIMEI` is untrusted text of at most 32 printable characters.
    // Called on polling and conversation reading threads, without locks of the manager held.
    virtual CStickyPtr<IHasCaptureDeviceInformation> RetrieveTrackerInformation(
        const std::string& strIMEI) = 0;

  protected:
    virtual ~ITrackerInformationRetriever() = default;
};
