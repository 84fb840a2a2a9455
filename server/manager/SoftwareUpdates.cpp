// Software updates: the installers this server offers to peers that report a lower version, and the
// receiver that takes in an installer offered by the server this program connected to.
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/MutualExclusion.h"
#include "foundation/PathNames.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "recording/FileDownloadAgent.h"
#include "recording/StoredFilePath.h"
#include "records/MaintenanceMessage.h"
#include "records/SoftwareUpdatesManifest.h"
#include "records/SoftwareUpdatesMap.h"
#include "server/MessagingProtocolManagement.h"
#include "server/SoftwareUpdateReceiver.h"

namespace {

// Carries installers both ways over messaging conversations. To offer, ConfigureSoftwareUpdates
// fills the updates map from a folder's manifest, OfferSoftwareUpdate looks up a higher version
// for a peer and sends it one message, and IsOfferedSoftwareUpdateRequest recognizes requests for
// the files on offer. To receive, HandleMaintenanceSoftwareUpgradeAvailable checks an offer, gets
// a writer from the registered receiver and starts a download, whose blocks, progress and end pass
// through a CSoftwareUpdateDownload. One mutex guards the receiver, the downloads and the offering
// flag; each download has its own, taken second when both are needed.
constexpr uint32_t kSendLevel = 4;
// Used in both directions: a peer's request must carry it to match an offered installer, and this
// side passes it when it starts a download.
constexpr int32_t kKindSoftwareUpdates = 2;
constexpr uint32_t kResultUnknown = 0;  // the download could not be started

// One offer taken in: the writer and progress interface of its download agent, in front of the
// receiver. It refuses writes once the download ended, so a block still on its way when the agent is
// closed never reaches a writer the receiver has let go. The manager keeps it until it is destroyed,
// since an agent may still hold it after its end.
class CSoftwareUpdateDownload : public virtual ISticky,
                                      public IRandomPositionWriter,
                                      public IFileDownloadProgressInterface {
  public:
    CSoftwareUpdateDownload(ISoftwareUpdateReceiver* pReceiver, IRandomPositionWriter* pWriter, IXMLLogger* pLogger,
                            std::u16string wstrName)
        : m_pReceiver(pReceiver), m_pWriter(pWriter), m_pLogger(pLogger), m_wstrName(std::move(wstrName)) {}

    bool WriteAt(int64_t offset, int32_t length, const void* data) override {
        // Held across the write: EndDownload waits for a write under way before the receiver is told.
        CMutualExclusionLock lock(m_mutex);
        // False means either that the download has ended or that the writer itself refused the
        // block; the agent gets no distinction between the two.
        return !m_bEnded && m_pWriter != nullptr && m_pWriter->WriteAt(offset, length, data);
    }

    void OnProgress(const std::u16string& wstrName, int64_t llReceived, int64_t llSize,
                    int64_t llLastSecond) override {
        {
            // The lock covers just the test and is dropped before the receiver is called, so a
            // slow receiver holds up no writes and may call back into this object.
            CMutualExclusionLock lock(m_mutex);
            if (m_bEnded) return;
        }
        m_pReceiver->OnSoftwareUpdateProgress(wstrName, llReceived, llSize, llLastSecond);
    }

    // The first call wins: it sets the flag and drops the writer under the lock, then tells the
    // receiver with the lock released. Later calls return at the flag, so the receiver gets one
    // EndSoftwareUpdate per download even if both the agent and the code that started it report an
    // end.
    void EndDownload(uint32_t dwFinalState) override {
        {
            CMutualExclusionLock lock(m_mutex);
            if (m_bEnded) return;
            m_bEnded = true;
            m_pWriter = nullptr;
        }
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage log(u"Software upgrade download ended");
            log.AddParameter(u"File name", m_wstrName);
            log.AddParameter(u"Result", dwFinalState);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        m_pReceiver->EndSoftwareUpdate(dwFinalState);
    }

    bool IsEnded() const {
        CMutualExclusionLock lock(m_mutex);
        return m_bEnded;
    }

  private:
    // Fixed at construction: a download reports to the receiver that supplied its writer, even if
    // SetSoftwareUpdateReceiver has installed another one since.
    const CStickyPtr<ISoftwareUpdateReceiver> m_pReceiver;
    mutable CMutualExclusion m_mutex;  // guards the two members below
    // Borrowed from the receiver's BeginSoftwareUpdate and not deleted here; null once the
    // download has ended.
    IRandomPositionWriter* m_pWriter;
    bool m_bEnded = false;
    CStickyPtr<IXMLLogger> m_pLogger;
    const std::u16string m_wstrName;
};

bool SendRecord(CMessagingConnectionContext* pContext, SMaintenanceMessage& message) {
    std::string text;
    if (!CMessagingProtocolManagement::CreateXMLMessageString(message, &text)) return false;
    return pContext->SendXMLTextMessages(std::vector<std::string>{text}, kSendLevel);
}

// The refusal goes to the log alone; the peer is sent no answer. The level is tested first, so
// nothing is formatted when the line would be dropped.
void LogOfferRefusal(IXMLLogger* pLogger, CMessagingConnectionContext* pContext, const SMaintenanceMessage& message,
                     const char16_t* wszReason) {
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage log(u"Software upgrade offer refused");
    log.AddParameter(u"Reason", wszReason);
    log.AddParameter(u"File name", message.FileName);
    pContext->AddRemoteAddressParameter(log);
    log.Log(pLogger, kLogLevelNormal);
}

}  // namespace

// Defined here because it holds CSoftwareUpdateDownload, a type local to this file. Code elsewhere
// sees an incomplete type, hence the creation function and the deleter below.
struct CMessagingProtocolManagement::SSoftwareUpdateSide {
    mutable CMutualExclusion mutex;  // guards the members below
    CStickyPtr<ISoftwareUpdateReceiver> receiver;
    // Every offer taken in, kept for the manager's life (at most kMaxSoftwareUpdateOffers).
    std::vector<CStickyPtr<CSoftwareUpdateDownload>> downloads;
    bool bOffering = false;  // an offer is between its checks and its download record
};

CMessagingProtocolManagement::SSoftwareUpdateSide* CMessagingProtocolManagement::NewSoftwareUpdateSide() {
    return new SSoftwareUpdateSide();
}

void CMessagingProtocolManagement::SSoftwareUpdateSideDeleter::operator()(SSoftwareUpdateSide* pSide) const {
    delete pSide;
}

// Returns the count the manifest reader reports, or 0 without touching anything when there is no
// map or no folder. Refused manifest lines are logged one by one and don't stop the rest from
// being offered.
int32_t CMessagingProtocolManagement::ConfigureSoftwareUpdates(const std::u16string& wstrFolder) {
    TRACE_FRAME("MPM::CSU");
    if (!m_pSoftwareUpdatesMap || wstrFolder.empty()) return 0;
    std::vector<SSoftwareUpdatesManifestRefusal> refusals;
    // Emptied before the read, so a second call replaces the earlier offers instead of adding to
    // them.
    m_pSoftwareUpdatesMap->Clear();
    const int32_t iCount = ReadSoftwareUpdatesManifest(wstrFolder, *m_pSoftwareUpdatesMap, &refusals);
    for (const SSoftwareUpdatesManifestRefusal& refusal : refusals) {
        if (!IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) break;
        CXMLLogMessage log(u"Software update refused");
        log.AddParameter(u"Reason", refusal.strReason);
        log.AddParameter(u"Line", refusal.iLine);
        if (!refusal.strText.empty()) log.AddParameter(u"Text", refusal.strText);
        log.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    CSoftwareUpdatesConfiguration settings;
    settings.RootDirectory = wstrFolder;
    settings.EnableSoftwareUpdates = true;
    m_pSoftwareUpdatesMap->SetSettings(settings);
    {
        CMutualExclusionLock lock(m_mutexFileRoots);
        m_wstrUpdatesRoot = wstrFolder;
    }
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage log(u"Software updates offered");
        log.AddParameter(u"Directory", wstrFolder);
        log.AddParameter(u"Count", iCount);
        log.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    return iCount;
}

// A change takes effect from the next offer on. With a null receiver, offers are dropped without a
// log line.
void CMessagingProtocolManagement::SetSoftwareUpdateReceiver(ISoftwareUpdateReceiver* pReceiver) {
    CMutualExclusionLock lock(m_pSoftwareUpdateSide->mutex);
    m_pSoftwareUpdateSide->receiver = pReceiver;
}

bool CMessagingProtocolManagement::HasSoftwareUpdateReceiver() const {
    CMutualExclusionLock lock(m_pSoftwareUpdateSide->mutex);
    return static_cast<bool>(m_pSoftwareUpdateSide->receiver);
}

// The directory must be empty because installers lie directly in the updates folder. For example,
// kind 2 with an empty directory and a listed name passes, while the same name with directory
// "old" fails before the map is asked.
bool CMessagingProtocolManagement::IsOfferedSoftwareUpdateRequest(const SMaintenanceMessage& message) const {
    if (!m_pSoftwareUpdatesMap || message.FileTransferCategory != kKindSoftwareUpdates ||
        !message.Directory.empty() || message.FileName.empty())
        return false;
    if (!m_pSoftwareUpdatesMap->CopySettings().EnableSoftwareUpdates) return false;
    return m_pSoftwareUpdatesMap->IsOffered(message.FileName);
}

// True means that a newer installer was found and its offer handed to SendRecord; it doesn't
// report whether the message went out.
bool CMessagingProtocolManagement::OfferSoftwareUpdate(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::OSU");
    if (!m_pSoftwareUpdatesMap || !pContext->PeerCanUpgradeSoftware()) return false;
    if (!m_pSoftwareUpdatesMap->CopySettings().EnableSoftwareUpdates) return false;
    const int32_t iCurrent = static_cast<int32_t>(pContext->GetPeerVersionNumber());
    std::u16string wstrFileName;
    std::u16string wstrDirectory;
    int32_t iSize = 0;
    int32_t iVersion = 0;
    if (!m_pSoftwareUpdatesMap->FindNewerVersion(static_cast<int32_t>(pContext->GetPeerApplicationType()),
                                                 static_cast<int32_t>(pContext->GetPeerPlatform()), iCurrent,
                                                 wstrFileName, iSize, iVersion, wstrDirectory))
        return false;
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage log(u"Software upgrade for client");
        log.AddParameter(u"File name", wstrFileName);
        log.AddParameter(u"Current Version", iCurrent);
        log.AddParameter(u"Update Version", iVersion);
        log.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    SMaintenanceMessage offer;
    offer.Type = kMaintenanceSoftwareUpgradeAvailable;
    offer.Directory = wstrDirectory;  // empty: the installers lie in the updates folder itself
    offer.FileName = wstrFileName;
    offer.Size = iSize;
    offer.VersionNumber = iVersion;
    SendRecord(pContext, offer);
    return true;
}

void CMessagingProtocolManagement::HandleMaintenanceSoftwareUpgradeAvailable(CMessagingConnectionContext* pContext,
                                                                             const SMaintenanceMessage& message) {
    TRACE_FRAME("MPM::HSUA");
    // Only the server this side chose may push an installer: a peer that connected to this program
    // is a stranger.
    if (pContext->IsServerSide()) {
        LogOfferRefusal(m_pLogger.Get(), pContext, message, u"accepted conversation");
        return;
    }
    CStickyPtr<ISoftwareUpdateReceiver> receiver;
    {
        // Copied under the lock and used after it, so this offer keeps one receiver throughout
        // even if another is set meanwhile.
        CMutualExclusionLock lock(m_pSoftwareUpdateSide->mutex);
        receiver = m_pSoftwareUpdateSide->receiver;
    }
    if (!receiver) return;
    // All three values come from the peer, so they are tested before the receiver sees the name or
    // a download request carries the directory. A size of 0 is refused too.
    if (message.Size <= 0 || !IsPlainStoredFileName(message.FileName) || !IsSafeRelativePath(message.Directory)) {
        LogOfferRefusal(m_pLogger.Get(), pContext, message, u"file");
        return;
    }
    {
        // One offer at a time, and a bounded number over the manager's life.
        CMutualExclusionLock lock(m_pSoftwareUpdateSide->mutex);
        const auto& downloads = m_pSoftwareUpdateSide->downloads;
        // Ended downloads count as well, since entries stay in the vector; once the limit is
        // reached, further offers are refused.
        if (static_cast<int32_t>(downloads.size()) >= kMaxSoftwareUpdateOffers) {
            LogOfferRefusal(m_pLogger.Get(), pContext, message, u"too many offers");
            return;
        }
        bool bUnderWay = m_pSoftwareUpdateSide->bOffering;
        // One running download is enough: with two ended and one running, the flag goes false,
        // false, true and the offer is refused.
        for (const CStickyPtr<CSoftwareUpdateDownload>& download : downloads) bUnderWay |= !download->IsEnded();
        if (bUnderWay) {
            LogOfferRefusal(m_pLogger.Get(), pContext, message, u"download under way");
            return;
        }
        // Reserves the turn while the mutex is free for the receiver's call. An offer arriving
        // then on another conversation finds no new download entry yet, but sees this flag. Any
        // return added before the flag is cleared below would block later offers.
        m_pSoftwareUpdateSide->bOffering = true;
    }
    // Called without the mutex, so the receiver may itself call SetSoftwareUpdateReceiver. A null
    // writer is its way of declining.
    IRandomPositionWriter* pWriter = receiver->BeginSoftwareUpdate(message.FileName, message.VersionNumber,
                                                                   static_cast<int64_t>(message.Size));
    CStickyPtr<CSoftwareUpdateDownload> download;
    if (pWriter != nullptr)
        download = CStickyPtr<CSoftwareUpdateDownload>(new AutoDeleteThreadObjectImpl<CSoftwareUpdateDownload>(
            receiver.Get(), pWriter, m_pLogger.Get(), message.FileName));
    {
        // Clearing the flag and adding the download under one lock leaves no gap in which a second
        // offer could pass. A declined offer adds no entry and doesn't count towards the limit.
        CMutualExclusionLock lock(m_pSoftwareUpdateSide->mutex);
        m_pSoftwareUpdateSide->bOffering = false;
        if (download) m_pSoftwareUpdateSide->downloads.push_back(download);
    }
    if (!download) {
        LogOfferRefusal(m_pLogger.Get(), pContext, message, u"receiver");
        return;
    }
    pContext->SetFileTransferEnabled(true);
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage log(u"Software upgrade download started");
        log.AddParameter(u"File name", message.FileName);
        log.AddParameter(u"Update Version", message.VersionNumber);
        log.AddParameter(u"Size", message.Size);
        log.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    // One object serves as both writer and progress interface. When the start returns 0, ending
    // the download here gives the receiver the end that matches its begin, and lets the next offer
    // through.
    if (StartFileDownload(pContext, kKindSoftwareUpdates, message.Directory, message.FileName, 0,
                          static_cast<int64_t>(message.Size), download.Get(), download.Get()) == 0)
        download->EndDownload(kResultUnknown);
}
