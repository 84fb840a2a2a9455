// The manager's playback agents: the host adapter that serves them from the manager (schedulers,
// storage roots, pool packets, delivery to monitors), their creation and release, the playback data
// size and the checks of the playback commands aimed at the server's storage.
#include <algorithm>

#include "connection/MessagingConnectionContext.h"
#include "foundation/MutualExclusion.h"
#include "foundation/PathNames.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "recording/MediaRecorder.h"
#include "recording/PlaybackAgentsCollection.h"
#include "records/BinaryPacketFields.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorMessage.h"
#include "server/MessagingProtocolManagement.h"

namespace {

constexpr uint32_t kPlaybackPacketAllocation = 61;  // pool packets a playback agent sends
constexpr int32_t kPermissionPlayback = 17;
constexpr int32_t kMinimumPlaybackDataSize = 300;
constexpr int32_t kMaximumPlaybackDataSize = 1300;
constexpr int32_t kModeLocalHandler = 1;
constexpr int32_t kModeMonitorChannel = 2;

// Serves the agents' host interface from the manager. Created as AutoDeleteThreadObjectImpl; the
// manager holds it from Initialize to ReleaseAllResources, where Detach cuts the link: an agent that
// outlives the release (its packet still in flight) then finds no scheduler and does nothing. Any
// thread; the manager pointer is read under the adapter's lock.
class CPlaybackHostAdapter : public IPlaybackHost {
  public:
    explicit CPlaybackHostAdapter(CMessagingProtocolManagement* pManager) : m_pManager(pManager) {}

    void Detach() {
        CMutualExclusionLock lock(m_mutex);
        m_pManager = nullptr;
    }

    IScheduler* GetPlaybackStorageScheduler() override {
        CMessagingProtocolManagement* pManager = Manager();
        return pManager ? pManager->GetStorageScheduler() : nullptr;
    }
    IScheduler* GetPlaybackTaskScheduler() override {
        CMessagingProtocolManagement* pManager = Manager();
        return pManager ? pManager->GetTaskScheduler() : nullptr;
    }
    IXMLLogger* GetPlaybackLogger() override {
        CMessagingProtocolManagement* pManager = Manager();
        return pManager ? pManager->GetLogger() : nullptr;
    }
    int64_t GetPlaybackClock() override {
        CMessagingProtocolManagement* pManager = Manager();
        return pManager ? pManager->GetCurrentTime() : 0;
    }
    std::u16string GetPlaybackRoot(int32_t iPurpose) override {
        CMessagingProtocolManagement* pManager = Manager();
        if (pManager == nullptr) return std::u16string();
        return iPurpose == CMessagingProtocolManagement::kPurposeRecordings
                   ? pManager->GetRecordingsRoot()
                   : pManager->GetFileTransferFolder(iPurpose);
    }
    SEncryptionInfo GetPlaybackEncryption() override {
        CMessagingProtocolManagement* pManager = Manager();
        CMediaRecorderConfiguration* pConfiguration =
            pManager ? pManager->GetMediaRecorderConfiguration() : nullptr;
        return pConfiguration ? pConfiguration->Encryption : SEncryptionInfo();
    }
    std::u16string GetRecordingFolderForTime(int32_t iPurpose, int32_t iDeviceId,
                                             const SDateTime& time) override {
        CMessagingProtocolManagement* pManager = Manager();
        CMediaRecorderConfiguration* pConfiguration =
            pManager ? pManager->GetMediaRecorderConfiguration() : nullptr;
        if (pConfiguration == nullptr) return std::u16string();
        CMediaRecorderConfiguration configuration = *pConfiguration;
        configuration.RootDirectory = pManager->GetRecordingsRoot();
        configuration.DownloadsRootDirectory =
            pManager->GetFileTransferFolder(CMessagingProtocolManagement::kPurposeDownloads);
        std::u16string subfolder, path;
        if (!configuration.GetRecordingFolderForTime(iPurpose, time, iDeviceId, subfolder, path))
            return std::u16string();
        return path;
    }
    void GetPlaybackLocalTime(SDateTime* pTime) override {
        *pTime = SDateTime();
        if (CMessagingProtocolManagement* pManager = Manager()) pManager->GetServerLocalTime(pTime);
    }
    SBinaryPacketFields* AllocatePlaybackPacket() override {
        CMessagingProtocolManagement* pManager = Manager();
        return pManager ? pManager->AllocateBinaryPacket(kPlaybackPacketAllocation) : nullptr;
    }
    void ReturnPlaybackPacket(SBinaryPacketFields* pPacket) override {
        // A pool packet goes back to its own pool, with or without the manager.
        if (pPacket != nullptr) pPacket->ReturnToPool();
    }
    bool IsMonitorAllowedForPlayback(int32_t iMonitorId, int32_t iMode) override {
        CMessagingProtocolManagement* pManager = Manager();
        return pManager && pManager->IsMonitorAllowedForPlayback(&iMonitorId, iMode);
    }
    bool SendPlaybackPacket(const SPlaybackPacketInfo& info, int32_t iMode, SBinaryPacketFields* pPacket,
                            bool& bReturnToPool) override {
        bReturnToPool = true;
        CMessagingProtocolManagement* pManager = Manager();
        return pManager && pManager->SendPlaybackPacket(info, iMode, pPacket, bReturnToPool);
    }
    bool SendPlaybackList(const SPlaybackLocationInfo& info, int32_t iMode, SBinaryPacketFields* pPacket,
                          bool& bReturnToPool) override {
        bReturnToPool = true;
        CMessagingProtocolManagement* pManager = Manager();
        return pManager && pManager->SendPlaybackList(info, iMode, pPacket, bReturnToPool);
    }
    bool DistributePlaybackMessage(const SMonitorMessage& message) override {
        CMessagingProtocolManagement* pManager = Manager();
        return pManager && pManager->DistributeMonitorMessage(message, 0);
    }

  private:
    // The manager outlives every call that found it here: it detaches this adapter in
    // ReleaseAllResources before its members go, and the agents run on the manager's own schedulers.
    CMessagingProtocolManagement* Manager() {
        CMutualExclusionLock lock(m_mutex);
        if (m_pManager == nullptr || m_pManager->IsReleased()) return nullptr;
        return m_pManager;
    }

    CMutualExclusion m_mutex;
    CMessagingProtocolManagement* m_pManager;
};

void LogRefusal(IXMLLogger* pLogger, const char16_t* wszText, const SCaptureDeviceCommand& command) {
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(wszText);
    message.AddParameter(u"Directory", command.Directory);
    message.AddParameter(u"File", command.Name);
    message.Log(pLogger, kLogLevelNormal);
}

}  // namespace

struct CMessagingProtocolManagement::SPlaybackState {
    CStickyPtr<CPlaybackHostAdapter> adapter;
    CStickyPtr<CPlaybackAgentsCollection> collection;
};

void CMessagingProtocolManagement::SPlaybackStateDeleter::operator()(SPlaybackState* pState) const {
    delete pState;
}

void CMessagingProtocolManagement::InitializePlayback() {
    m_pPlayback.reset(new SPlaybackState());
    m_pPlayback->adapter = MakeSticky<CPlaybackHostAdapter>(this);
    m_pPlayback->collection = MakeSticky<CPlaybackAgentsCollection>(m_pPlayback->adapter.Get());
    m_pPlayback->collection->SetMaxPacketDataSize(kDefaultMaxPlaybackDataSize);
}

void CMessagingProtocolManagement::ReleasePlayback() {
    if (!m_pPlayback) return;
    if (m_pPlayback->collection) m_pPlayback->collection->ReleaseAllResources();
    if (m_pPlayback->adapter) m_pPlayback->adapter->Detach();
    m_pPlayback->collection = nullptr;
    m_pPlayback->adapter = nullptr;
}

CPlaybackAgentsCollection* CMessagingProtocolManagement::GetPlaybackAgents() const {
    return m_pPlayback ? m_pPlayback->collection.Get() : nullptr;
}

void CMessagingProtocolManagement::SetMaxPlaybackDataSize(int32_t iSize) {
    if (iSize < kMinimumPlaybackDataSize || iSize > kMaximumPlaybackDataSize) return;
    m_iMaxPlaybackDataSize = iSize;
    if (CPlaybackAgentsCollection* pAgents = GetPlaybackAgents()) pAgents->SetMaxPacketDataSize(iSize);
}

bool CMessagingProtocolManagement::ExecutePlaybackCommand(const SCaptureDeviceCommand& command,
                                                          CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::EPC");
    CPlaybackAgentsCollection* pAgents = GetPlaybackAgents();
    if (pAgents == nullptr) return false;
    // A monitor asking through a conversation needs the Playback permission for the device whose
    // recording it opens, whatever device the command itself names.
    const bool checkPermission = pContext != nullptr;
    if (command.Type == kCommandInitializePlayback) {
        // The directory and the name come from the peer: they must stay below the storage root.
        if ((!command.Directory.empty() && !IsSafeRelativePath(command.Directory)) ||
            !IsPlainFileName(command.Name)) {
            LogRefusal(m_pLogger.Get(), u"Playback of an invalid directory or file name refused", command);
            return false;
        }
        if (checkPermission) {
            std::u16string root = command.StorageSource == kPurposeRecordings
                                      ? GetRecordingsRoot()
                                      : GetFileRoot(command.StorageSource);
            if (root.empty()) return false;
            if (root.back() != u'/') root += u'/';
            std::u16string folder = root;
            for (char16_t c : command.Directory) folder += c == u'\\' ? u'/' : c;
            if (folder.back() != u'/') folder += u'/';
            int32_t type = 0, duration = 0, deviceId = 0, video = -1, audio = -1;
            bool local = false;
            std::u16string start, end, extension;
            CMediaRecorder::GetMediaFileSummary(folder + command.Name, &type, &start, &end, &duration,
                                                &extension, &deviceId, &video, &audio, &local);
            if (!VerifyFileCommandPermission(deviceId, kPermissionPlayback, pContext)) {
                LogRefusal(m_pLogger.Get(), u"Playback permission denied", command);
                return false;
            }
        }
    } else if (command.Type == kCommandInitializeAbstractPlayback && checkPermission &&
               !VerifyFileCommandPermission(command.SourceDeviceID, kPermissionPlayback, pContext)) {
        LogRefusal(m_pLogger.Get(), u"Playback permission denied", command);
        return false;
    }
    const bool result = pAgents->HandlePlaybackCommand(
        command, pContext == nullptr ? kModeLocalHandler : kModeMonitorChannel);
    // A conversation that opened a playback takes the playback data (file data) from now on; nothing
    // else turns file data on for a monitor's conversation. Set on the thread that reads its commands,
    // before the agent's first send task is scheduled.
    if (result && pContext != nullptr &&
        (command.Type == kCommandInitializePlayback || command.Type == kCommandInitializeAbstractPlayback))
        pContext->SetFileTransferEnabled(true);
    return result;
}
