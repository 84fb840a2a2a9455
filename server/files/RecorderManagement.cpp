// The manager's media recorders: creation and release, configuration, status reports, the recorders'
// view of the manager's records and streams, and the split at a change of day.
#include <memory>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "media/MediaStreamsMap.h"
#include "recording/MediaRecordersCollection.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaRecorderConfiguration.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/CaptureDeviceHandlersVector.h"
#include "server/collections/MonitorHandlersVector.h"
#include "server/files/RecorderManagerAdapter.h"

// The state outlives the recorders: ReleaseRecorders clears the two pointers but keeps this
// object, so after a release the collection reads as null while the configuration can still be
// read.
struct CMessagingProtocolManagement::SRecordingState {
    CStickyPtr<CRecorderManagerAdapter> adapter;
    CStickyPtr<CMediaRecordersCollection> collection;
    CMediaRecorderConfiguration configuration;  // the last stored one (GetMediaRecorderConfiguration)
};

// Defined here because the delete needs the complete SRecordingState, whose definition is in this
// source file.
void CMessagingProtocolManagement::SRecordingStateDeleter::operator()(SRecordingState* pState) const {
    delete pState;
}

// A configured file root wins; otherwise the folder is derived from the data root, so "/srv/data"
// and "/srv/data/" both give "/srv/data/Recordings". The result is empty when neither is set,
// which HasRecordableStorage reports as no storage.
std::u16string CMessagingProtocolManagement::GetRecordingsRoot() {
    std::u16string root = GetFileRoot(1);
    if (!root.empty()) return root;
    if (m_wstrDataRoot.empty()) return root;
    root = m_wstrDataRoot;
    if (root.back() != u'/') root += u'/';
    return root + u"Recordings";
}

// The adapter comes first because the collection's constructor takes it, and SetCollection then
// closes the circle. Roots and configuration are in place before the adapter is registered as a
// monitor handler, so a call arriving through that registration finds a configured collection.
void CMessagingProtocolManagement::InitializeRecorders() {
    TRACE_FRAME("MPM::IRec");
    m_pRecording.reset(new SRecordingState());
    m_pRecording->adapter = new AutoDeleteThreadObjectImpl<CRecorderManagerAdapter>(this);
    m_pRecording->collection =
        new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>(m_pRecording->adapter.Get());
    m_pRecording->adapter->SetCollection(m_pRecording->collection.Get());
    m_pRecording->collection->SetLogger(m_pLogger.Get());
    m_pRecording->configuration.RootDirectory = GetRecordingsRoot();
    m_pRecording->configuration.DownloadsRootDirectory = GetFileRoot(3);
    m_pRecording->collection->SetConfiguration(m_pRecording->configuration);
    m_iRecordersHandlerId = RegisterMonitorHandler(m_pRecording->adapter.Get());
}

// The collection is released while the adapter is still attached, so recorders that are closing
// can still reach the manager through it. Detach then cuts that link before the references are
// dropped. A repeated call finds both pointers null and does nothing.
void CMessagingProtocolManagement::ReleaseRecorders() {
    if (!m_pRecording) return;
    if (m_pRecording->collection) m_pRecording->collection->ReleaseAllResources();
    if (m_pRecording->adapter) m_pRecording->adapter->Detach();
    m_pRecording->collection = nullptr;
    m_pRecording->adapter = nullptr;
}

void CMessagingProtocolManagement::ResumeLocalDeviceRecordings(IHasCaptureDeviceInformation* pDevice) {
    if (m_pRecording && m_pRecording->adapter) m_pRecording->adapter->ResumeLocalDeviceRecordings(pDevice);
}

// Returns a plain pointer: the counted reference stays in the state and is dropped by
// ReleaseRecorders. Null before InitializeRecorders and after the release, so callers have to test
// it.
CMediaRecordersCollection* CMessagingProtocolManagement::GetMediaRecordersCollection() const {
    return m_pRecording ? m_pRecording->collection.Get() : nullptr;
}

// Points at the stored record itself, not a copy. A change written through it reaches the
// recorders only when SetMediaRecorderConfiguration passes the record on to the collection.
CMediaRecorderConfiguration* CMessagingProtocolManagement::GetMediaRecorderConfiguration() {
    return m_pRecording ? &m_pRecording->configuration : nullptr;
}

void CMessagingProtocolManagement::SetMediaRecorderConfiguration(
    const CMediaRecorderConfiguration& configuration) {
    TRACE_FRAME("MPM::SMRC");
    if (!m_pRecording || !m_pRecording->collection) return;
    // RefreshRecordingRoots passes this same stored record, so the assignment may be onto itself;
    // the two roots are worked out anew below in either case.
    m_pRecording->configuration = configuration;
    // Recordings are kept below the server's own root, never where a peer's record points.
    m_pRecording->configuration.RootDirectory = GetRecordingsRoot();
    m_pRecording->configuration.DownloadsRootDirectory = GetFileRoot(3);
    m_pRecording->collection->SetLogger(m_pLogger.Get());
    m_pRecording->collection->SetConfiguration(m_pRecording->configuration);
}

void CMessagingProtocolManagement::CloseRecordersIncompleteFiles() {
    if (CMediaRecordersCollection* pCollection = GetMediaRecordersCollection())
        pCollection->CloseAllIncompleteFiles();
}

// A result of 0 also stands for having no collection, so it doesn't prove that the storage was
// looked through.
int32_t CMessagingProtocolManagement::CompleteUnfinishedRecordings() {
    CMediaRecordersCollection* pCollection = GetMediaRecordersCollection();
    return pCollection != nullptr ? pCollection->CompleteUnfinishedRecordings() : 0;
}

bool CMessagingProtocolManagement::GetRecordersStatus(SMaintenanceMessage* pStatus) {
    CMediaRecordersCollection* pCollection = GetMediaRecordersCollection();
    if (pStatus == nullptr || pCollection == nullptr) return false;
    pCollection->GetStatus(&pStatus->Recordings);
    return true;
}

// On false the status is left untouched, so values the caller had in it before remain.
bool CMessagingProtocolManagement::GetRecordersStatus(CCaptureDeviceStatus& status) {
    CMediaRecordersCollection* pCollection = GetMediaRecordersCollection();
    if (pCollection == nullptr) return false;
    pCollection->GetStatus(&status.Recordings);
    status.HasRecordableStorage = HasRecordableStorage();
    return true;
}

// Tests only that a root path is known; it doesn't look at whether the folder exists or has free
// space.
bool CMessagingProtocolManagement::HasRecordableStorage() {
    return GetMediaRecordersCollection() != nullptr && !GetRecordingsRoot().empty();
}

bool CMessagingProtocolManagement::IsRecorderWritingFile(const std::u16string& wstrPath) {
    CMediaRecordersCollection* pCollection = GetMediaRecordersCollection();
    if (pCollection == nullptr) return false;
    // Splits at the last separator of either kind, and the folder loses it:
    // "/data/Recordings/7/a.flv" asks for folder "/data/Recordings/7" and file "a.flv". A bare
    // name is asked for with an empty folder.
    const size_t slash = wstrPath.find_last_of(u"/\\");
    if (slash == std::u16string::npos) return pCollection->IsWritingFile(u"", wstrPath);
    return pCollection->IsWritingFile(wstrPath.substr(0, slash), wstrPath.substr(slash + 1));
}

void CMessagingProtocolManagement::NotifyLocalRecordingStateChange(bool bManual) {
    if (m_pDeviceHandlers) m_pDeviceHandlers->HandleLocalRecordingStateChange(bManual);
}

// Tells the monitors first, then the device handlers, then the local monitor handlers. The list
// for the last group is read after the first two calls, so it includes changes those calls may
// have caused.
void CMessagingProtocolManagement::ReportRecordingStateChange(bool bManual) {
    SendRecordingStatusToMonitors();
    NotifyLocalRecordingStateChange(bManual);
    CMediaRecordersCollection* pCollection = GetMediaRecordersCollection();
    if (pCollection != nullptr && m_pMonitorHandlers) {
        RecordingsList list;
        pCollection->GetStatus(&list);
        m_pMonitorHandlers->BroadcastLocalRecordingStatus(list);
    }
}

void CMessagingProtocolManagement::SendRecordersStatusToContext(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::SRSTC");
    if (pContext == nullptr) return;
    SMaintenanceMessage message;
    message.Type = kMaintenanceMediaRecordingStatus;
    if (!GetRecordersStatus(&message)) return;
    std::string bytes;
    // The send call takes a 32-bit length, so a larger text is dropped here rather than cut by the
    // cast. The caller isn't told of any failure.
    if (!PrepareMessage(message, bytes) || bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX))
        return;
    pContext->SendMessageByFormat(bytes.data(), static_cast<int32_t>(bytes.size()), nullptr, 0);
}

bool CMessagingProtocolManagement::CopyRecorderDeviceRecords(int32_t iDeviceId,
                                                             CCaptureDeviceConfiguration* pConfiguration,
                                                             CCaptureDeviceStatus* pStatus,
                                                             CCaptureDeviceRules* pRules,
                                                             CCaptureDeviceStatusExtension* pExtension,
                                                             std::vector<SFence>* pFences, bool* pbLocal) {
    // Once the manager is released the recorders get false, and none of the output records is
    // filled.
    if (IsReleased()) return false;
    return CopyDeviceRecords(iDeviceId, pConfiguration, pStatus, pRules, pExtension, pFences, pbLocal);
}

int32_t CMessagingProtocolManagement::CopyRecordingStreamHeader(int32_t iDeviceId, int32_t iType,
                                                                int32_t iIndex, int32_t iStream,
                                                                CMemBlockPtr& header) {
    CMediaStreamsMap* pStreams = GetMediaStreamsMap();
    if (pStreams == nullptr) return 0;
    // The key names the channel by device, type and index; iStream is passed separately to pick
    // the elementary stream within it. Without a streams map the result is 0 and the header is
    // left as it was.
    SMediaStreamKey key;
    key.DeviceID = iDeviceId;
    key.ChannelType = iType;
    key.ChannelIndex = iIndex;
    return static_cast<int32_t>(pStreams->CopyElementaryStreamHeader(key, iStream, header));
}

// Cheap to call repeatedly: while the roots' count equals the one last seen, it returns before
// building any path. Without a collection it leaves before marking the count as seen, so the
// change isn't lost.
void CMessagingProtocolManagement::RefreshRecordingRoots() {
    if (!m_pRecording || !m_pRecording->collection) return;
    // Read before the roots: roots set after this read move the count again, so the next call looks.
    const uint32_t dwGeneration = m_dwFileRootsGeneration.load(std::memory_order_acquire);
    if (m_dwRecordingRootsSeen.load(std::memory_order_acquire) == dwGeneration) return;
    const std::u16string root = GetRecordingsRoot();
    const std::u16string downloads = GetFileRoot(3);
    // A moved count doesn't prove that either of these two roots differs, so the paths are
    // compared and the collection is reconfigured only on a real difference.
    if (m_pRecording->configuration.RootDirectory != root ||
        m_pRecording->configuration.DownloadsRootDirectory != downloads)
        SetMediaRecorderConfiguration(m_pRecording->configuration);
    // Stores the count read at the start, not a fresh one. With 4 seen and 5 read, a change to 6
    // during the work still leaves 5 here, and the next call finds 6 and repeats; storing 6 now
    // would hide that change.
    m_dwRecordingRootsSeen.store(dwGeneration, std::memory_order_release);
}
