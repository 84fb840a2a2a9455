// The histories that take a device's events and locations, and whether they are recorded at all.
#include "server/messages/DeviceHistories.h"

#include "records/BinaryPacketInfo.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/MediaRecorderConfiguration.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/channels/EventsHistory.h"
#include "server/collections/CaptureDeviceChannelsMap.h"

namespace {

constexpr uint32_t kLocationGlobalTime = 0x10;        // the location carries a global time
constexpr uint64_t kSecondsOfADay = 86'400;           // below: a time of day only, no date

// True when the recorder configuration asks for a folder per device.
bool HasSeparateDeviceFolders(CMessagingProtocolManagement& manager) {
    const CMediaRecorderConfiguration* pConfiguration = manager.GetMediaRecorderConfiguration();
    return pConfiguration != nullptr && pConfiguration->SeparateDeviceFolders;
}

CCaptureDeviceChannel* FindChannel(CMessagingProtocolManagement& manager, int32_t iDeviceId,
                                   CStickyPtr<CCaptureDeviceChannel>& holder) {
    CCaptureDeviceChannelsMap* pChannels = manager.GetDeviceChannelsMap();
    if (pChannels == nullptr) return nullptr;
    return pChannels->FindDevice(iDeviceId, holder);
}

}  // namespace

std::u16string GetDeviceHistoryDirectory(const std::u16string& dataRoot, int32_t iDeviceId) {
    const std::u16string folder = CMediaRecorderConfiguration::GetDeviceFolderName(iDeviceId);
    if (dataRoot.empty() || folder.empty()) return std::u16string();
    std::u16string directory = dataRoot;
    if (directory.back() != u'/') directory += u'/';
    return directory + folder;
}

CEventsHistory* FindDeviceEventsHistory(CMessagingProtocolManagement& manager, int32_t iDeviceId,
                                        CStickyPtr<CCaptureDeviceChannel>& holder) {
    CEventsHistory* pHistory = nullptr;
    if (!HasSeparateDeviceFolders(manager)) {
        pHistory = manager.GetEventsHistory();
    } else if (CCaptureDeviceChannel* pChannel = FindChannel(manager, iDeviceId, holder)) {
        pHistory = pChannel->GetConfiguredEventsHistory(
            GetDeviceHistoryDirectory(manager.GetDataRoot(), iDeviceId), &manager.GetServerClock());
    }
    // Write failures of the history go to the manager's log, whichever logger it has now.
    if (pHistory != nullptr) pHistory->SetLogger(manager.GetLogger());
    return pHistory;
}

CLocationsHistory* FindDeviceLocationsHistory(CMessagingProtocolManagement& manager, int32_t iDeviceId,
                                              CStickyPtr<CCaptureDeviceChannel>& holder) {
    if (!HasSeparateDeviceFolders(manager)) return manager.GetLocationsHistory();
    CCaptureDeviceChannel* pChannel = FindChannel(manager, iDeviceId, holder);
    if (pChannel == nullptr) return nullptr;
    return pChannel->GetConfiguredLocationsHistory(
        GetDeviceHistoryDirectory(manager.GetDataRoot(), iDeviceId), &manager.GetServerClock());
}

bool ShouldRecordDeviceEvents(CMessagingProtocolManagement& manager) {
    const CMediaRecorderConfiguration* pConfiguration = manager.GetMediaRecorderConfiguration();
    return pConfiguration == nullptr || pConfiguration->RecordEvents;
}

bool ShouldRecordDeviceLocation(CMessagingProtocolManagement& manager, const SDeviceLocation& location) {
    const CMediaRecorderConfiguration* pConfiguration = manager.GetMediaRecorderConfiguration();
    if (pConfiguration != nullptr && !pConfiguration->RecordLocations) return false;
    const bool bFullDate =
        (location.m_dwFlags & kLocationGlobalTime) != 0 && location.m_qwTimestamp >= kSecondsOfADay;
    if (bFullDate) return true;
    // A device that keeps global time but sent none: the location's time is not the device's.
    // Locations of devices the server does not know (handed in by code inside the process) are kept.
    const int32_t iDeviceId = static_cast<int32_t>(location.m_dwDeviceID);
    CCaptureDeviceStatusExtension extension;
    return !manager.GetLastDeviceStatusExtension(iDeviceId, &extension) || !extension.HasGlobalTime();
}
