// The device-side interface of the relay manager, forwarded to the manager.
#include "server/messages/DeviceMessagingBridge.h"

#include "foundation/XMLLogMessage.h"
#include "records/BinaryPacketFields.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MonitorMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/MonitorChannelsMap.h"
#include "server/collections/MonitorHandlersVector.h"

int32_t CDeviceMessagingBridge::AddRef() {
    return m_pManager->AddRef();
}

int32_t CDeviceMessagingBridge::Release() {
    return m_pManager->Release();
}

void CDeviceMessagingBridge::DistributeDeviceEvent(const SCaptureDeviceEvent& event) {
    m_pManager->DistributeDeviceEvent(event);
}

void CDeviceMessagingBridge::DistributeDeviceStatus(const CCaptureDeviceStatus& status) {
    m_pManager->DistributeDeviceStatus(status);
}

void CDeviceMessagingBridge::DistributeDeviceRules(const CCaptureDeviceRules& rules) {
    m_pManager->DistributeDeviceRules(rules);
}

int32_t CDeviceMessagingBridge::DistributeMonitorMessage(const SMonitorMessage& message, int32_t mode) {
    return m_pManager->DistributeMonitorMessage(message, mode) ? 1 : 0;
}

bool CDeviceMessagingBridge::GetRecordersStatus(CCaptureDeviceStatus& status) {
    (void)status;  // the recorders are not part of this server build
    return false;
}

bool CDeviceMessagingBridge::DistributeDevicePacketToRelevantMonitors(int32_t deviceId,
                                                                      SBinaryPacketFields* packet,
                                                                      int32_t kind, bool reset) {
    return m_pManager->DistributeDevicePacketToRelevantMonitors(deviceId, packet, kind, reset);
}

bool CDeviceMessagingBridge::SendDevicePacketToMonitors(SBinaryPacketFields* packet) {
    if (packet == nullptr) return false;
    SBinaryPacketFields* copy = m_pManager->AllocateBinaryPacket(packet->m_bptPacketType);
    if (copy == nullptr) return false;
    copy->DeviceID = packet->DeviceID;
    copy->Channel = packet->Channel;
    copy->FileID = packet->FileID;
    copy->m_vItems = packet->m_vItems;
    copy->m_bInlinePayload = true;
    copy->m_pPayloadPtr = packet->m_pPayloadPtr;
    copy->m_iPayloadLength = packet->m_iPayloadLength;
    // Built into the pool packet's own memory: the device's payload is not kept.
    bool returnToPool = true;
    const bool sent = copy->CreatePacketFromInfo() && SendCopyToMonitors(copy, returnToPool);
    if (returnToPool) m_pManager->ReturnPacketToPool(copy);
    return sent;
}

bool CDeviceMessagingBridge::SendCopyToMonitors(SBinaryPacketFields* copy, bool& returnToPool) {
    // Routed as the manager routes a type-66 packet: the first id of the list names the monitor. The
    // monitor channel is looked up once, and the copy is handed to its send in the same step that
    // tells the caller the send owns it; looking the monitor up a second time to learn who holds the
    // copy would race with monitors leaving or joining (one packet lost, or given back twice).
    IXMLLogger* logger = m_pManager->m_pLogger.Get();
    if (copy->m_vItems.empty()) {
        if (IsLogLevelEnabled(logger, kLogLevelNormal))
            CXMLLogMessage(u"Empty monitors list for device binary packet.").Log(logger, kLogLevelNormal);
        return false;
    }
    const uint32_t monitorId = copy->m_vItems.front();
    copy->m_vItems.erase(copy->m_vItems.begin());
    if (copy->m_vItems.empty()) {
        // A local monitor handler (by its position from 1) reads the copy during the call: still ours.
        if (m_pManager->m_pMonitorHandlers)
            m_pManager->m_pMonitorHandlers->SendDeviceBinaryPacketToHandler(monitorId, copy);
        return true;
    }
    CMonitorChannelsMap* monitors = m_pManager->GetMonitorChannelsMap();
    CStickyPtr<CMonitorChannel> channel;
    if (monitors == nullptr ||
        monitors->FindMonitorChannel(static_cast<int32_t>(monitorId), channel) == nullptr) {
        if (IsLogLevelEnabled(logger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Failed to find monitor channel for device binary packet to monitor.");
            message.AddParameter(u"Type", copy->m_bptPacketType);
            message.AddParameter(u"Monitor-ID", monitorId);
            message.Log(logger, kLogLevelNormal);
        }
        return false;
    }
    // Rebuilt with the shortened list, which routes any answer back along it.
    if (!copy->CreatePacketFromInfo()) {
        if (IsLogLevelEnabled(logger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Failed to create device packet for monitor.");
            message.AddParameter(u"Type", copy->m_bptPacketType);
            message.Log(logger, kLogLevelNormal);
        }
        return false;
    }
    {
        CMutualExclusionLock lock(copy->m_mutex);
        copy->m_ebpsPacketStatus = ebpsSendOnce;
        copy->m_iPendingSends = 1;
        copy->m_bSending = true;
    }
    // From here the monitor's send owns the copy: it goes back when the send completes, also when the
    // channel refuses it.
    returnToPool = false;
    return channel->SendDevicePacketToMonitor(copy);
}

void CDeviceMessagingBridge::SetMaxPlaybackDataSize(int32_t size) {
    m_pManager->SetMaxPlaybackDataSize(size);
}

void CDeviceMessagingBridge::InsertActiveConnectionsProbe(IActiveConnectionsCountProbe* probe) {
    m_pManager->RegisterActiveConnectionsCountProbe(probe);
}

void CDeviceMessagingBridge::RemoveActiveConnectionsProbe(IActiveConnectionsCountProbe* probe) {
    m_pManager->UnregisterActiveConnectionsCountProbe(probe);
}

void CDeviceMessagingBridge::SetTimeServer(bool enabled, const std::string& serverUtf8) {
    (void)serverUtf8;  // the time client keeps its own servers; the switch turns the hourly sync
    m_pManager->SetHourlyTimeSync(enabled);
}

void CDeviceMessagingBridge::SetTimeCheckCounter(int32_t value) {
    m_pManager->m_iHourlyCounter.store(value, std::memory_order_release);
}

void CDeviceMessagingBridge::SetTimeFromServer(const std::u16string& timeText) {
    m_pManager->SetTimeFromServer(timeText);
}

int32_t CDeviceMessagingBridge::GetStorageFunctionalState() {
    return m_pManager->GetStorageFreeSpaceState();
}

int64_t CDeviceMessagingBridge::GetStorageSize() {
    return m_pManager->m_llStorageTotalSize.load(std::memory_order_acquire);
}

IScheduler* CDeviceMessagingBridge::GetScheduler() {
    return m_pManager->GetScheduler();
}

IScheduler* CDeviceMessagingBridge::GetTaskScheduler() {
    return m_pManager->GetTaskScheduler();
}

bool CDeviceMessagingBridge::GetNumberOfDeviceAudioVideoChannels(const CCaptureDeviceStatus& status,
                                                                 int32_t* piRecorded, int32_t* piLive) {
    return m_pManager->GetNumberOfDeviceAudioVideoChannels(status, piRecorded, piLive);
}

bool CDeviceMessagingBridge::GetDeviceStreamsRateStatistics(const CCaptureDeviceStatus& status,
                                                            uint32_t* pdwKept, uint32_t* pdwResent,
                                                            uint32_t* pdwLost, bool reset) {
    return m_pManager->GetDeviceStreamsRateStatistics(status, pdwKept, pdwResent, pdwLost, reset);
}

bool CDeviceMessagingBridge::CollectMediaStreamCounters(int32_t deviceId, int32_t channelType,
                                                        int32_t channelIndex, int32_t* piRecorded,
                                                        int32_t* piLive) {
    *piRecorded = *piLive = 0;
    return m_pManager->CollectMediaStreamCounters(deviceId, channelType, channelIndex, piRecorded, piLive);
}

bool CDeviceMessagingBridge::ReduceSendLimit(bool recordingPath, bool livePath, bool both) {
    return m_pManager->ReduceSendLimit(recordingPath, livePath, both);
}
