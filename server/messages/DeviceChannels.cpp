// The manager's remote capture devices: the device channels map and the device locations map wired
// into the manager, lookups of a device by id and conversation, the devices a closed conversation
// leaves, and the device-side interface of the manager.
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "records/BinaryPacketInfo.h"
#include "records/CaptureDeviceEvent.h"
#include "records/MonitorMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/LocationsHistory.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/ConnectionContextsSet.h"
#include "server/collections/DeviceLocationsMap.h"
#include "server/collections/MonitorChannelsMap.h"
#include "server/collections/MonitorHandlersVector.h"
#include "server/messages/DeviceHistories.h"
#include "server/messages/DeviceMessagingBridge.h"

namespace {

constexpr int32_t kDeviceDisconnectionMessage = 2;  // monitor message "Device Disconnection"
constexpr int32_t kLimitedDeviceAvailabilityEvent = 28;  // value: the device's last activity, Unix seconds

}  // namespace

IDeviceMessagingManager* CMessagingProtocolManagement::GetDeviceMessagingManager() {
    // Made on first use; the manager is shared by then only through its start-up thread.
    if (!m_pDeviceBridge) m_pDeviceBridge = std::make_unique<CDeviceMessagingBridge>(this);
    return m_pDeviceBridge.get();
}

void CMessagingProtocolManagement::InitializeDeviceChannels() {
    TRACE_FRAME("MPM::IDC");
    GetDeviceMessagingManager();
    m_pDeviceChannels.reset(new CCaptureDeviceChannelsMap());
    m_pDeviceChannels->SetLogger(m_pLogger.Get());
    m_pDeviceLocations.reset(new CDeviceLocationsMap());
}

void CMessagingProtocolManagement::ReleaseDeviceChannels() {
    TRACE_FRAME("MPM::RDC");
    // The channels are released after the polling threads ended, so no handler uses them any more.
    if (m_pDeviceChannels) m_pDeviceChannels->ReleaseAll();
    if (m_pDeviceLocations) m_pDeviceLocations->Clear();
}

CCaptureDeviceChannel* CMessagingProtocolManagement::GetDeviceChannelForContext(
    int32_t iDeviceId, CMessagingConnectionContext* pContext, CStickyPtr<CCaptureDeviceChannel>& holder) {
    if (!m_pDeviceChannels || pContext == nullptr) return nullptr;
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (m_pDeviceChannels->FindDevice(iDeviceId, channel) == nullptr) return nullptr;
    if (!channel->IsConnectedThrough(pContext)) return nullptr;
    holder = channel;
    return holder.Get();
}

bool CMessagingProtocolManagement::VerifyContextForDevice(int32_t iDeviceId,
                                                          CMessagingConnectionContext* pContext) {
    CStickyPtr<CCaptureDeviceChannel> channel;
    return GetDeviceChannelForContext(iDeviceId, pContext, channel) != nullptr;
}

void CMessagingProtocolManagement::LeaveDevicesOfConversation(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::LDOC");
    if (!m_pDeviceChannels || pContext == nullptr) return;
    std::vector<int32_t> removed;
    std::vector<int32_t> pushOnly;
    int32_t iTrackers = 0;
    const int64_t llLastInput = GetUnixTime() - pContext->GetIdleSeconds();
    m_pDeviceChannels->LeaveByConnectionDisconnection(pContext, llLastInput, removed, iTrackers, pushOnly);
    m_iTrackerCount -= iTrackers;
    // Every device that left is reported to its monitors ("Device Disconnection") and to the local
    // receivers ("Device Disconnected", which also goes to the events history).
    for (const int32_t iDeviceId : removed) {
        SMonitorMessage message;
        message.Type = kDeviceDisconnectionMessage;
        message.DeviceID = iDeviceId;
        DistributeMonitorMessage(message, 4);
        SCaptureDeviceEvent event;
        event.Type = CCaptureDeviceChannel::kDeviceDisconnectedEvent;
        event.DeviceID = iDeviceId;
        AcceptCaptureDeviceEvent(event);
        if (m_pConnectionContextsSet) m_pConnectionContextsSet->HandleDeviceDisconnection(iDeviceId);
        // A streaming application that left gives its admission back.
        ReleaseStreamingAppDevice(iDeviceId);
        // Its streams stay for its return; its packets kept for resending only for a while.
        NoteDeviceDeparture(iDeviceId);
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
            CXMLLogMessage log(u"Capture Device Left");
            log.AddParameter(u"ID", iDeviceId);
            pContext->AddRemoteAddressParameter(log);
            log.Log(m_pLogger.Get(), kLogLevelDetail);
        }
    }
    // A device that stays reachable by push notification only: its monitors learn that it is of
    // limited availability since its last activity, and its packets kept for resending go.
    for (const int32_t iDeviceId : pushOnly) {
        RemoveAllDeviceMediaPacketsFromReservedMap(iDeviceId);
        SCaptureDeviceEvent event;
        event.Type = kLimitedDeviceAvailabilityEvent;
        event.DeviceID = iDeviceId;
        event.Value = llLastInput;
        DistributeDeviceEvent(event);
    }
}

void CMessagingProtocolManagement::SendDeviceRoutingStatistics() {
    TRACE_FRAME("MPM::SDRS");
    if (!m_pDeviceChannels || IsReleased()) return;
    m_pDeviceChannels->SendRoutingStatistics([this](CCaptureDeviceChannel* pChannel) {
        SMonitorMessage message;
        if (pChannel->FillRoutingStatistics(message) > 0) DistributeMonitorMessage(message, 0);
    });
}

void CMessagingProtocolManagement::AcceptDeviceLocation(const SDeviceLocation& location, bool* pbNewDevice) {
    TRACE_FRAME("MPM::ADL");
    bool bNew = false;
    if (m_pDeviceLocations) m_pDeviceLocations->SetDeviceLocation(location, bNew);
    if (pbNewDevice != nullptr) *pbNewDevice = bNew;
    // The copy handed on tells its receivers whether this is the device's first location; the map
    // itself never keeps the mark.
    SDeviceLocation handed = location;
    if (bNew)
        handed.m_dwFlags |= CDeviceLocationsMap::kFlagFirstLocation;
    else
        handed.m_dwFlags &= ~CDeviceLocationsMap::kFlagFirstLocation;
    if (m_pMonitorHandlers) {
        const std::vector<SDeviceLocation> locations{handed};
        m_pMonitorHandlers->BroadcastDeviceLocations(static_cast<int32_t>(location.m_dwDeviceID), locations);
    }
    // The locations history (the server's, or the device's own with separate device folders).
    if (m_pLocationsHistory && ShouldRecordDeviceLocation(*this, handed)) {
        CStickyPtr<CCaptureDeviceChannel> holder;
        if (CLocationsHistory* pHistory =
                FindDeviceLocationsHistory(*this, static_cast<int32_t>(location.m_dwDeviceID), holder))
            pHistory->LogLocation(handed, true);
    }
}
