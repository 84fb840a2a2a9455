// The last-known records of a device. Local devices (handlers inside the process) answer with copies
// of their own records; remote devices join once the device channels map exists.
#include "device/CaptureDeviceHandler.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "server/MessagingProtocolManagement.h"

namespace {

// Copies the record `getter` gives of the local device into `pOut`. False for an unknown device, a
// device without that record, or no output.
template <class TRecord, class TGetter>
bool CopyLocalRecord(CMessagingProtocolManagement* pManager, int32_t iDeviceId, TRecord* pOut,
                     TGetter getter) {
    if (pOut == nullptr) return false;
    CStickyPtr<ICaptureDeviceHandler> handler;
    if (pManager->FindLocalDeviceHandler(iDeviceId, handler) == nullptr) return false;
    const TRecord* pRecord = getter(handler.Get());
    if (pRecord == nullptr) return false;
    *pOut = *pRecord;
    return true;
}

}  // namespace

bool CMessagingProtocolManagement::GetLastDeviceConfiguration(int32_t iDeviceId,
                                                              CCaptureDeviceConfiguration* pConfiguration) {
    return CopyLocalRecord(this, iDeviceId, pConfiguration,
                           [](ICaptureDeviceHandler* pHandler) { return pHandler->GetConfiguration(); });
}

bool CMessagingProtocolManagement::GetLastDeviceStatus(int32_t iDeviceId, CCaptureDeviceStatus* pStatus) {
    return CopyLocalRecord(this, iDeviceId, pStatus,
                           [](ICaptureDeviceHandler* pHandler) { return pHandler->GetStatus(); });
}

bool CMessagingProtocolManagement::GetLastDeviceStatusExtension(int32_t iDeviceId,
                                                                CCaptureDeviceStatusExtension* pExtension) {
    return CopyLocalRecord(this, iDeviceId, pExtension,
                           [](ICaptureDeviceHandler* pHandler) { return pHandler->GetStatusExtension(); });
}

bool CMessagingProtocolManagement::GetLastDeviceRules(int32_t iDeviceId, CCaptureDeviceRules* pRules) {
    return CopyLocalRecord(this, iDeviceId, pRules,
                           [](ICaptureDeviceHandler* pHandler) { return pHandler->GetRules(); });
}

bool CMessagingProtocolManagement::GetLastDeviceName(int32_t iDeviceId, std::u16string* pName) {
    CCaptureDeviceStatus status;
    if (pName == nullptr || !GetLastDeviceStatus(iDeviceId, &status)) return false;
    *pName = status.Name;
    return true;
}
