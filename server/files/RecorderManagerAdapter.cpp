/*
 * Forwards calls in both directions between the recorders and the messaging manager. A request
 * from the recorders copies the manager pointer under the lock, releases the lock and then calls
 * the manager; once the manager is detached or released, the request ends with a neutral result
 * such as 0, false or nullptr. A notification from the manager takes a counted copy of the
 * collection in the same way and hands the news on. Two notifications share the set of away
 * devices: a disconnection adds an id, and the next status from that device removes it and has its
 * streams requested again. SetCollection has to run before notifications can reach any recorder.
 */
#include "server/files/RecorderManagerAdapter.h"

#include <string>

#include "device/CaptureDeviceHandler.h"
#include "foundation/Utf8.h"
#include "recording/MediaRecordersCollection.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketInfo.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/Fences.h"
#include "server/MessagingProtocolManagement.h"
#include "server/streaming/StreamTargets.h"

CRecorderManagerAdapter::CRecorderManagerAdapter(CMessagingProtocolManagement* pManager)
    : m_pManager(pManager) {
    SetProtocolManagement(pManager);
}

CRecorderManagerAdapter::~CRecorderManagerAdapter() = default;

void CRecorderManagerAdapter::SetCollection(CMediaRecordersCollection* pCollection) {
    CMutualExclusionLock lock(m_mutex);
    m_pCollection = pCollection;
}

void CRecorderManagerAdapter::Detach() {
    {
        CMutualExclusionLock lock(m_mutex);
        // This is a plain pointer that does not keep the manager alive, so it has to be cleared
        // before the manager goes. Both links are cut under one hold, so OnDeviceStatus, which
        // reads them together, cannot catch Detach halfway.
        m_pManager = nullptr;
        m_pCollection = nullptr;
    }
}

// Returns a counted copy rather than the member itself, so the collection stays alive for the
// caller's whole call even if Detach runs meanwhile. Callers use it with the lock already released
// and must expect null before SetCollection and after Detach.
CStickyPtr<CMediaRecordersCollection> CRecorderManagerAdapter::Collection() {
    CMutualExclusionLock lock(m_mutex);
    return m_pCollection;
}

// The manager outlives every call that found it here: it detaches this adapter in ReleaseAllResources
// before its members go, and the recorders' calls come from the manager's own threads and schedulers.
#define WITH_MANAGER(fallback)              \
    CMessagingProtocolManagement* pManager; \
    {                                       \
        CMutualExclusionLock lock(m_mutex); \
        pManager = m_pManager;              \
    }                                       \
    if (pManager == nullptr || pManager->IsReleased()) return fallback

int32_t CRecorderManagerAdapter::GetMP4StreamHeader(int32_t deviceId, int32_t channelType,
                                                    int32_t channelIndex, int32_t streamIndex,
                                                    CMemBlockPtr& header, bool& headerKnown) {
    // The macro declares pManager in the method's own scope and may return from the method, so it
    // is used once and ahead of the code that needs the manager. Its argument is the value
    // returned when there is none.
    WITH_MANAGER(0);
    CMemBlockPtr copy;
    const int32_t length =
        pManager->CopyRecordingStreamHeader(deviceId, channelType, channelIndex, streamIndex, copy);
    // Set before the copy into the caller's block: a result of 0 with headerKnown true means the
    // header exists but could not be stored, while 0 with false means the stream has none yet.
    // When the manager is gone, headerKnown is left as the caller set it.
    headerKnown = length > 0;
    if (length <= 0) return 0;
    if (!header.SetData(copy.GetData(), static_cast<uint32_t>(length))) return 0;
    return length;
}

bool CRecorderManagerAdapter::GetDeviceRecords(int32_t deviceId, CCaptureDeviceConfiguration* pConfiguration,
                                               CCaptureDeviceStatus* pStatus, CCaptureDeviceRules* pRules) {
    WITH_MANAGER(false);
    // CopyRecorderDeviceRecords serves several host queries; a null argument stands for a record
    // this caller does not ask for.
    return pManager->CopyRecorderDeviceRecords(deviceId, pConfiguration, pStatus, pRules, nullptr, nullptr,
                                               nullptr);
}

bool CRecorderManagerAdapter::IsLocalRecordingDevice(int32_t deviceId) {
    WITH_MANAGER(false);
    return pManager->IsLocalDevice(deviceId);
}

// The time is reset before the manager is looked up, so the caller gets a default SDateTime, not
// stale content, when there is no manager.
void CRecorderManagerAdapter::GetRecordingLocalTime(SDateTime* pTime) {
    *pTime = SDateTime();
    WITH_MANAGER();
    pManager->GetServerLocalTime(pTime);
}

IXMLLogger* CRecorderManagerAdapter::GetRecordingLogger() {
    WITH_MANAGER(nullptr);
    return pManager->GetLogger();
}

// The caller's command is changed: whatever chain it carried is replaced by this handler's id in
// decimal, for example "12" for id 12.
bool CRecorderManagerAdapter::SendRecorderCommand(SCaptureDeviceCommand& command) {
    WITH_MANAGER(false);
    // The handler id starts the chain by which the device's answer finds its way back.
    command.MonitorsChain = UTF8ToWide(std::to_string(GetHandlerID()));
    // A local device records from its own streams (its recording encoder); a network device's media
    // reaches the recorders only through its streams, which the recorders join as a target.
    if (pManager->IsLocalDevice(command.DeviceID))
        return pManager->SendCommandToDeviceFromComponent(command, false);
    return SendStreamCommandAsTarget(pManager, command, RecorderTarget());
}

// Joining and leaving a stream both build their target here. The two must stay identical,
// otherwise ReleaseRecordedChannel would not name the target that SendRecorderCommand joined.
SMediaStreamTarget CRecorderManagerAdapter::RecorderTarget() {
    return SMediaStreamTarget{0, static_cast<int32_t>(GetHandlerID())};
}

void CRecorderManagerAdapter::ReleaseRecordedChannel(int32_t deviceId, int32_t mediaType, int32_t index) {
    WITH_MANAGER();
    // The counterpart of the join in SendRecorderCommand. Local devices are skipped because their
    // commands go straight to the device and no stream was joined for them.
    if (!pManager->IsLocalDevice(deviceId))
        LeaveDeviceStream(pManager, deviceId, mediaType, index, RecorderTarget());
}

void CRecorderManagerAdapter::ReportRecordingStateChange(bool manual) {
    WITH_MANAGER();
    pManager->ReportRecordingStateChange(manual);
}

IScheduler* CRecorderManagerAdapter::GetRecordingTaskScheduler() {
    WITH_MANAGER(nullptr);
    return pManager->GetTaskScheduler();
}

IScheduler* CRecorderManagerAdapter::GetRecordingStorageScheduler() {
    WITH_MANAGER(nullptr);
    return pManager->GetStorageScheduler();
}

int32_t CRecorderManagerAdapter::GetStorageState() {
    WITH_MANAGER(0);
    return pManager->GetStorageFreeSpaceState();
}

void CRecorderManagerAdapter::SetStorageState(int32_t state) {
    WITH_MANAGER();
    pManager->SetStorageFreeSpaceState(state);
}

bool CRecorderManagerAdapter::GetDeviceStatusExtension(int32_t deviceId,
                                                       CCaptureDeviceStatusExtension* pExtension) {
    WITH_MANAGER(false);
    return pManager->CopyRecorderDeviceRecords(deviceId, nullptr, nullptr, nullptr, pExtension, nullptr,
                                               nullptr);
}

bool CRecorderManagerAdapter::GetDeviceFences(int32_t deviceId, std::vector<SFence>* pFences) {
    WITH_MANAGER(false);
    return pManager->CopyRecorderDeviceRecords(deviceId, nullptr, nullptr, nullptr, nullptr, pFences,
                                               nullptr);
}

bool CRecorderManagerAdapter::HasDeviceLocation(int32_t deviceId) {
    WITH_MANAGER(false);
    // Serves just to receive the result; the caller learns whether a location exists, not where it
    // is.
    SDeviceLocation location;
    return pManager->GetDeviceLocation(deviceId, &location);
}

void CRecorderManagerAdapter::OnDeviceStatus(const CCaptureDeviceStatus& status) {
    // The manager, the collection and the device's return are read under one hold: this runs for
    // every status.
    CMessagingProtocolManagement* pManager;
    CStickyPtr<CMediaRecordersCollection> collection;
    bool bBack = false;
    {
        CMutualExclusionLock lock(m_mutex);
        pManager = m_pManager;
        if (pManager != nullptr) collection = m_pCollection;
        // erase returns how many ids it removed, so bBack is true for the first status after a
        // disconnection and false for those that follow. The empty test spares the lookup in the
        // usual case where no device is away.
        if (pManager != nullptr && !m_awayDevices.empty()) bBack = m_awayDevices.erase(status.DeviceID) > 0;
    }
    // From here on the method works on its copies with the lock released, so the manager and the
    // collection may call back into this adapter.
    if (pManager == nullptr || pManager->IsReleased()) return;
    // Done before the collection hears of the status, so recordings it starts in response come
    // after the refresh.
    pManager->RefreshRecordingRoots();
    // Back after a disconnection: the device streams nothing, while its streams may still have
    // viewers, monitors and recorders that joined before (they do not ask again).
    if (bBack && !pManager->IsLocalDevice(status.DeviceID))
        RequestDeviceStreamsAgain(pManager, status.DeviceID);
    if (collection) collection->OnDeviceStatus(status.DeviceID);
}

void CRecorderManagerAdapter::OnMediaPacket(SBinaryPacketFields* pPacket) {
    CStickyPtr<CMediaRecordersCollection> collection = Collection();
    SMediaPacketInfo info;
    // The collection is tested first, so a packet is not parsed when nobody would receive it.
    // Packets without media information are dropped silently.
    if (!collection || pPacket == nullptr || !pPacket->GetMediaPacketInfo(info)) return;
    // Handed on by a device's stream, maybe under the stream's lock: never filed on this thread.
    collection->OnRelayedMediaPacket(info);
}

void CRecorderManagerAdapter::OnDeviceEvent(const SCaptureDeviceEvent& event) {
    if (CStickyPtr<CMediaRecordersCollection> collection = Collection()) collection->OnDeviceEvent(event);
}

void CRecorderManagerAdapter::OnDeviceDisconnection(int32_t iDeviceId) {
    {
        CMutualExclusionLock lock(m_mutex);
        // The set ignores a repeated disconnection of the same device. At the limit, new ids are
        // not remembered, and such a device returns without its streams being asked for again; the
        // collection is still told of the disconnection below. The insert has its own block
        // because Collection() takes the same lock.
        if (m_awayDevices.size() < kMaxAwayDevices) m_awayDevices.insert(iDeviceId);
    }
    if (CStickyPtr<CMediaRecordersCollection> collection = Collection())
        collection->OnDeviceDisconnection(iDeviceId);
}

void CRecorderManagerAdapter::OnDynamicInputPortDefinition(int32_t iDeviceId, const std::u16string&, int32_t,
                                                           int32_t) {
    // Definition and removal lead to the same call: the collection gets the device id alone and
    // has to look up the current ports itself.
    if (CStickyPtr<CMediaRecordersCollection> collection = Collection()) collection->OnInputPortChange(iDeviceId);
}

void CRecorderManagerAdapter::OnDynamicInputPortRemoved(int32_t iDeviceId, const std::u16string&) {
    if (CStickyPtr<CMediaRecordersCollection> collection = Collection()) collection->OnInputPortChange(iDeviceId);
}

void CRecorderManagerAdapter::OnDeviceGeoFences(int32_t iDeviceId, const std::vector<SFence>& fences) {
    if (CStickyPtr<CMediaRecordersCollection> collection = Collection())
        collection->OnDeviceFences(iDeviceId, fences);
}

void CRecorderManagerAdapter::OnDeviceLocations(int32_t iDeviceId,
                                                const std::vector<SDeviceLocation>& locations) {
    // The flags of all locations are merged into one mask, so the collection is called once per
    // batch: flags 0x100 and 0x2 give 0x102. An empty list still makes the call, with mask 0.
    uint32_t dwChangeMask = 0;
    for (const SDeviceLocation& location : locations) dwChangeMask |= location.m_dwFlags;
    if (CStickyPtr<CMediaRecordersCollection> collection = Collection())
        collection->OnDeviceInformation(iDeviceId, dwChangeMask);
}

int32_t CRecorderManagerAdapter::ResumeLocalDeviceRecordings(IHasCaptureDeviceInformation* pDevice) {
    // A null device, a device without a status and an empty recordings list all end here with 0
    // started.
    const CCaptureDeviceStatus* pStatus = pDevice != nullptr ? pDevice->GetStatus() : nullptr;
    if (pStatus == nullptr || pStatus->Recordings.empty()) return 0;
    const RecordingsList recordings = pStatus->Recordings;  // the device's own member: copied first
    CStickyPtr<CMediaRecordersCollection> collection = Collection();
    // Without a collection nothing can resume, so the count is 0.
    return collection ? collection->OnRecordingsList(recordings) : 0;
}
