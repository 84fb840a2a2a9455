// The device-side interface of the relay manager, forwarded to the manager.
#include "server/messages/DeviceMessagingBridge.h"

#include "records/CaptureDeviceStatus.h"
#include "records/MonitorMessage.h"
#include "server/MessagingProtocolManagement.h"

// The count is the manager's own and the bridge keeps none, so a reference taken here may be given
// back through either object, but exactly once.
int32_t CDeviceMessagingBridge::AddRef() {
    return m_pManager->AddRef();
}

// When this drops the last reference, the manager may end inside the call and take the bridge with
// it, so no member may be touched afterwards.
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
    return m_pManager->GetRecordersStatus(status);
}

// The caller's packet itself is handed on, without the pool copy that SendDevicePacketToMonitors
// makes.
bool CDeviceMessagingBridge::DistributeDevicePacketToRelevantMonitors(int32_t deviceId,
                                                                      SBinaryPacketFields* packet,
                                                                      int32_t kind, bool reset) {
    return m_pManager->DistributeDevicePacketToRelevantMonitors(deviceId, packet, kind, reset);
}

// Works on a pool copy, so the caller keeps its own packet whatever the result. The result is true
// only when the copy was both built and sent; a null packet or a failed allocation ends the call
// before there is anything to give back.
bool CDeviceMessagingBridge::SendDevicePacketToMonitors(SBinaryPacketFields* packet) {
    if (packet == nullptr) return false;
    SBinaryPacketFields* copy = m_pManager->AllocateBinaryPacket(packet->m_bptPacketType);
    if (copy == nullptr) return false;
    copy->DeviceID = packet->DeviceID;
    copy->Channel = packet->Channel;
    copy->FileID = packet->FileID;
    copy->m_vItems = packet->m_vItems;
    copy->m_bInlinePayload = true;
    // The payload pointer is only borrowed here, so the caller's buffer must stay valid until
    // CreatePacketFromInfo has read it. Type, ids, items and payload must all be set before that
    // call, which builds the packet from them.
    copy->m_pPayloadPtr = packet->m_pPayloadPtr;
    copy->m_iPayloadLength = packet->m_iPayloadLength;
    // Built into the pool packet's own memory: the caller's payload is not kept.
    const bool built = copy->CreatePacketFromInfo();
    // Who owns the copy after the call is told by the send itself: a monitor's send takes it (and gives
    // it back when it completes, also when refused); otherwise (a local monitor handler read it during
    // the call, no such monitor, a failed build) it is still ours. Looking the monitor up again here
    // would race with monitors leaving or joining: one packet lost, or given back twice.
    bool returnToPool = true;
    // After a failed build the send is skipped, so returnToPool keeps its initial true and the
    // copy still goes back below.
    const bool sent = built && m_pManager->SendDevicePacketToMonitors(copy, returnToPool);
    // With returnToPool false the send owns the copy and may already have recycled it, so nothing
    // may read it from here on.
    if (returnToPool) m_pManager->ReturnPacketToPool(copy);
    return sent;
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

// Writes the manager's atomic counter directly. The release store lets a thread that reads the new
// value with acquire also see what this thread wrote before it.
void CDeviceMessagingBridge::SetTimeCheckCounter(int32_t value) {
    m_pManager->m_iHourlyCounter.store(value, std::memory_order_release);
}

void CDeviceMessagingBridge::SetTimeFromServer(const std::u16string& timeText) {
    m_pManager->SetTimeFromServer(timeText);
}

// The state comes from the manager's free space reading, not from a storage test made here.
int32_t CDeviceMessagingBridge::GetStorageFunctionalState() {
    return m_pManager->GetStorageFreeSpaceState();
}

// Reads the total last stored in the manager's atomic; the storage is not measured during the
// call, so the value is as old as that store.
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

// Both counters are zeroed before the manager is asked, so a caller finds zeros rather than stale
// values if the manager writes nothing. Neither pointer may be null, because both are written
// unconditionally.
bool CDeviceMessagingBridge::CollectMediaStreamCounters(int32_t deviceId, int32_t channelType,
                                                        int32_t channelIndex, int32_t* piRecorded,
                                                        int32_t* piLive) {
    *piRecorded = *piLive = 0;
    return m_pManager->CollectMediaStreamCounters(deviceId, channelType, channelIndex, piRecorded, piLive);
}

bool CDeviceMessagingBridge::ReduceSendLimit(bool recordingPath, bool livePath, bool both) {
    return m_pManager->ReduceSendLimit(recordingPath, livePath, both);
}

double CDeviceMessagingBridge::GetDeviceWorstReceiverQueueFraction(int32_t deviceId) {
    const int32_t iPercent = m_pManager->GetDeviceWorstReceiverQueue(deviceId);
    // The manager answers in whole percent: 75 becomes 0.75, and 0 stays 0.0, an empty queue,
    // distinct from the -1.0 given for any negative answer. Dividing by the integer 100 would turn
    // 75 into 0.
    return iPercent < 0 ? -1.0 : iPercent / 100.0;
}

// The result can be null, as SendDevicePacketToMonitors allows for, so test it before filling in
// the packet.
SBinaryPacketFields* CDeviceMessagingBridge::AllocateBinaryPacket(uint32_t type) {
    return m_pManager->AllocateBinaryPacket(type);
}

bool CDeviceMessagingBridge::DistributeLocalDevicePacket(SBinaryPacketFields* packet) {
    return m_pManager->DistributeLocalDevicePacket(packet);
}

int32_t CDeviceMessagingBridge::PublishDeviceFile(IFilePublisherCB* pCallback, uint32_t cookie,
                                                  const std::u16string& name, const uint8_t* pData, int32_t length) {
    return m_pManager->PublishDeviceFile(pCallback, cookie, name, pData, length);
}

// Takes the callback alone, without a cookie, so a single publication of a callback cannot be
// picked out here.
void CDeviceMessagingBridge::ForgetFilePublisher(IFilePublisherCB* pCallback) {
    m_pManager->ForgetFilePublisher(pCallback);
}
