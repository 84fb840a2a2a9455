#pragma once
#include <string>

#include "foundation/Sticky.h"
#include "server/packets/TrackerInformationRetriever.h"
#include "tests/server/doubles/FakeDeviceHandler.h"

// A tracker list of one: the IMEI `strIMEI` belongs to a fake local device of id `iDeviceId`; every
// other IMEI is unknown.
class OneTracker : public ITrackerInformationRetriever {
  public:
    OneTracker(int32_t iDeviceId, std::string strIMEI)
        : device(MakeSticky<FakeDeviceHandler>(iDeviceId)), m_strIMEI(std::move(strIMEI)) {}
    CStickyPtr<IHasCaptureDeviceInformation> RetrieveTrackerInformation(const std::string& strIMEI) override {
        if (strIMEI != m_strIMEI) return nullptr;
        return CStickyPtr<IHasCaptureDeviceInformation>(device.Get());
    }
    CStickyPtr<FakeDeviceHandler> device;

  private:
    const std::string m_strIMEI;
};
