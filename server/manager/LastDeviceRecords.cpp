// The last-known records of a device: a local device (a handler inside the process) answers with
// copies of its own records, a remote device with copies of its channel's, taken under the channel's
// state lock so that a status arriving at the same time is seen whole or not at all.
#include <vector>

#include "device/CaptureDeviceHandler.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/Fences.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/CaptureDeviceChannelsMap.h"

bool CMessagingProtocolManagement::GetLastDeviceConfiguration(int32_t iDeviceId,
                                                              CCaptureDeviceConfiguration* pConfiguration) {
    if (pConfiguration == nullptr) return false;
    return CopyDeviceRecords(iDeviceId, pConfiguration, nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool CMessagingProtocolManagement::GetLastDeviceStatus(int32_t iDeviceId, CCaptureDeviceStatus* pStatus) {
    if (pStatus == nullptr) return false;
    // A device that never sent its status holds one with another id: found, but not a status of it.
    return CopyDeviceRecords(iDeviceId, nullptr, pStatus, nullptr, nullptr, nullptr, nullptr) &&
           pStatus->DeviceID == iDeviceId;
}

bool CMessagingProtocolManagement::GetLastDeviceStatusExtension(int32_t iDeviceId,
                                                                CCaptureDeviceStatusExtension* pExtension) {
    if (pExtension == nullptr) return false;
    return CopyDeviceRecords(iDeviceId, nullptr, nullptr, nullptr, pExtension, nullptr, nullptr);
}

bool CMessagingProtocolManagement::GetLastDeviceRules(int32_t iDeviceId, CCaptureDeviceRules* pRules) {
    if (pRules == nullptr) return false;
    return CopyDeviceRecords(iDeviceId, nullptr, nullptr, pRules, nullptr, nullptr, nullptr);
}

bool CMessagingProtocolManagement::GetLastDeviceName(int32_t iDeviceId, std::u16string* pName) {
    CCaptureDeviceStatus status;
    if (pName == nullptr ||
        !CopyDeviceRecords(iDeviceId, nullptr, &status, nullptr, nullptr, nullptr, nullptr))
        return false;
    *pName = status.Name;
    return true;
}

bool CMessagingProtocolManagement::GetLastDeviceListItemName(int32_t iDeviceId, int32_t iIndex,
                                                             std::u16string* pName) {
    std::vector<SFence> list;
    if (pName == nullptr || iIndex < 0 ||
        !CopyDeviceRecords(iDeviceId, nullptr, nullptr, nullptr, nullptr, &list, nullptr))
        return false;
    return GetFenceName(list, iIndex, *pName);
}
