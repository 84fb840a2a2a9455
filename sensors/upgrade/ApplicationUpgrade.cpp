/*
 * Finds, downloads and stores a newer installer, either by a run that reads web listings or by a
 * transfer that a server pushes. Open starts a thread whose Run calls RunUpgrade; a pushed
 * transfer goes through BeginDownload, OnProgress and EndDownload in that order. Both paths write
 * to a ".part" file, rename it when it is complete, and report through Finish, so they share one
 * outcome, one status text and one stored path. The mutex guards the texts and the pushed file,
 * while the run, cancel and outcome flags are atomics.
 */
#include "sensors/upgrade/ApplicationUpgrade.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "foundation/FileAccess.h"
#include "foundation/FileHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "sensors/upgrade/DownloadProgressSteps.h"
#include "sensors/upgrade/Sha256.h"
#include "sensors/upgrade/UpgradeHttpClient.h"
#include "sensors/upgrade/UpgradeListing.h"

namespace {

constexpr uint32_t kExitWaitMs = 60'000;         // the destructor waits this long for a cancelled run
constexpr uint64_t kMaxListingBytes = 4u << 20;  // a directory listing above 4 MiB is refused
// Upper limit for the body of the digest file, which has to hold little more than 64 hex digits.
constexpr uint64_t kMaxChecksumBytes = 4096;
// An installer is written under its name with this ending until it is whole and checked.
constexpr const char16_t* kPartialSuffix = u".part";

// Two lower-case digits per byte, high half first: 0xA5 becomes "a5". RunUpgrade compares this
// text exactly, so the expected digest must have the same form.
std::string HexText(const std::array<uint8_t, CSha256::kDigestSize>& digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// The transfer result texts of a pushed installer, by result code.
const char* TransferResultText(int32_t iResult) {
    static const char* const kTexts[] = {
        "Unknown",         "Complete",         "User Abort",      "File not found", "File creation error",
        "File read error", "File write error", "Command Rejected"};
    // The range test keeps a code from the other side inside the table: 7 gives "Command
    // Rejected", while 8 and -1 give "Unknown".
    return iResult >= 0 && iResult < 8 ? kTexts[iResult] : "Unknown";
}

// A plain folder name: no separator, not "." or "..", no control character.
bool IsPlainFolderName(const std::u16string& wstrName) {
    // MakeUpgradeFolder uses the name as one path segment, so an empty name or a dot name would
    // point at a different folder level.
    if (wstrName.empty() || wstrName == u"." || wstrName == u"..") return false;
    for (const char16_t ch : wstrName) {
        if (ch == u'/' || ch == u'\\' || ch < 0x20) return false;
    }
    return true;
}

std::string EnsureTrailingSlash(std::string text) {
    if (text.empty() || text.back() != '/') text += '/';
    return text;
}

}  // namespace

CApplicationUpgrade::CApplicationUpgrade(SApplicationUpgradeSettings settings, IXMLLogger* pLogger)
    : m_settings(std::move(settings)), m_pLogger(pLogger) {}

CApplicationUpgrade::~CApplicationUpgrade() {
    // The flag goes up before the wait, so that a run under way can stop early. The wait comes
    // before the members are destroyed because the run uses them.
    Cancel();
    WaitForExit(kExitWaitMs);
    CMutualExclusionLock lock(m_mutex);
    m_pPushedFile.reset();
}

void CApplicationUpgrade::Open() {
    TRACE_FRAME("AU::Open");
    bool bExpected = false;
    // The exchange lets one caller turn the flag from false to true; a call during a run returns
    // here and leaves the flags of that run alone.
    if (!m_bRunning.compare_exchange_strong(bExpected, true)) return;
    m_bCancel.store(false);
    // Set here as well as in RunUpgrade, so that a reader does not see the previous outcome before
    // the new thread gets going.
    m_iOutcome.store(static_cast<int32_t>(EUpgradeOutcome::Running));
    // An earlier run's thread has ended (the running flag was down); collect it before starting anew.
    WaitForExit(kExitWaitMs);
    // If no thread starts, Run will not lower the running flag. It is lowered here, or later calls
    // of Open would return at once.
    if (!Start("Application Upgrade", 0)) {
        m_bRunning.store(false);
        Finish(EUpgradeOutcome::NavigationFailed, "The upgrade could not start its thread");
    }
}

bool CApplicationUpgrade::WaitUntilFinished(uint32_t timeoutMs) {
    // After a timeout the running flag decides. Run lowers it just before it returns, so the
    // answer can be true while the thread is still on its way out.
    if (!WaitForExit(timeoutMs)) return !m_bRunning.load();
    return true;
}

uint32_t CApplicationUpgrade::Run(uintptr_t) {
    RunUpgrade();
    // Lowered after RunUpgrade has stored its outcome, so whoever sees the flag go down at the end
    // of a run can read the final result.
    m_bRunning.store(false);
    return 0;
}

std::string CApplicationUpgrade::GetStatusText() const {
    CMutualExclusionLock lock(m_mutex);
    return m_strStatus;
}

std::u16string CApplicationUpgrade::GetStoredInstallerPath() const {
    CMutualExclusionLock lock(m_mutex);
    // A later run that fails does not clear this path, so it can belong to an earlier run than
    // GetOutcome does.
    return m_wstrStoredPath;
}

void CApplicationUpgrade::SetStatus(const std::string& strText) {
    {
        // The inner block ends the lock before logging, so a slow logger does not hold up
        // GetStatusText. Callers must not hold m_mutex, since it is taken here.
        CMutualExclusionLock lock(m_mutex);
        m_strStatus = strText;
    }
    LogText(strText, kLogLevelDetail);
}

void CApplicationUpgrade::LogText(const std::string& strText, int32_t iLevel) {
    // Tested first, so that a disabled level costs no text conversion and no message object.
    if (!IsLogLevelEnabled(m_pLogger.Get(), iLevel)) return;
    CXMLLogMessage message(UTF8ToWide(strText));
    message.Log(m_pLogger.Get(), iLevel);
}

std::string CApplicationUpgrade::GetBrowseAddress() {
    CMutualExclusionLock lock(m_mutex);
    return m_strBrowseAddress;
}

EUpgradeOutcome CApplicationUpgrade::BrowseDirectory(const std::string& strDirectory) {
    {
        CMutualExclusionLock lock(m_mutex);
        // Stored before the sink is told, so that a sink that reacts with GetBrowseAddress gets
        // this address.
        m_strBrowseAddress = strDirectory;
    }
    const EUpgradeOutcome eOutcome =
        Finish(EUpgradeOutcome::NoReleaseFolders, "No release folder found; see " + strDirectory);
    // Called on the thread of the run. m_pSink is read without the lock, so SetSink belongs before
    // Open.
    if (m_pSink != nullptr) m_pSink->PostUpgradeBrowse();
    return eOutcome;
}

// Stores the outcome, then logs the message twice: plain at detail level through SetStatus, and
// with a prefix at normal level. It returns its argument so that a caller can end with one return
// statement. An empty message leaves the status text as it was.
EUpgradeOutcome CApplicationUpgrade::Finish(EUpgradeOutcome eOutcome, const std::string& strMessage) {
    m_iOutcome.store(static_cast<int32_t>(eOutcome));
    if (!strMessage.empty()) {
        SetStatus(strMessage);
        LogText("Software Upgrade: " + strMessage, kLogLevelNormal);
    }
    return eOutcome;
}

bool CApplicationUpgrade::MakeUpgradeFolder(const std::u16string& wstrDataRoot, uint32_t dwVersion,
                                            const std::u16string& wstrProductFolder,
                                            std::u16string& wstrPath) {
    // An empty root is refused, because the path would otherwise start at "/" and back() below
    // needs at least one character.
    if (wstrDataRoot.empty() || !IsPlainFolderName(wstrProductFolder)) return false;
    std::u16string wstrFolder = wstrDataRoot;
    if (wstrFolder.back() != u'/') wstrFolder += u'/';
    wstrFolder += u"QVX/Application_Upgrades/" + UTF8ToWide(upgrade_listing::FormatVersion(dwVersion)) +
                  u"/" + wstrProductFolder + u"/";
    if (!CreateDirectoryPath(wstrFolder)) return false;
    // Assigned after the folder exists, so a failed call leaves the caller's string unchanged.
    wstrPath = wstrFolder;
    return true;
}

// Works through listing, choice of release, download, digest check and rename, leaving through
// Finish at the first step that fails. It does not touch the running flag, and the cancel flag is
// cleared in Open alone, so a direct call after Cancel still sees it set.
EUpgradeOutcome CApplicationUpgrade::RunUpgrade() {
    TRACE_FRAME("AU::Run");
    m_iOutcome.store(static_cast<int32_t>(EUpgradeOutcome::Running));
    m_iLastStatus.store(0);
    CUpgradeHttpClient client;
    client.SetPinnedCertificate(m_settings.siteCertificate);
    const std::string strDirectory = EnsureTrailingSlash(m_settings.strDirectoryUrl);
    const std::string strProduct = WideToUTF8(m_settings.wstrProductFolder);
    // The client keeps its size limit from one request to the next, so the limit is set anew
    // before each small request. A failed request leaves its HTTP status in m_iLastStatus, even
    // when the run goes on to another folder.
    auto fetch = [&](const std::string& strUrl, uint64_t qwMax, SHttpGetResult& result,
                     const CUpgradeHttpClient::ProgressCallback& progress) {
        client.SetMaxBodyBytes(qwMax);
        const bool bOk = client.Get(strUrl, result, progress);
        if (!bOk) m_iLastStatus.store(result.iStatus);
        return bOk;
    };
    // Progress callback for the small requests: returning false asks the client to stop.
    const auto cancelled = [this](uint64_t, int64_t) { return !m_bCancel.load(); };

    // 1. The download directory's listing.
    SetStatus("Navigating to " + strDirectory);
    SHttpGetResult listing;
    if (!fetch(strDirectory, kMaxListingBytes, listing, cancelled)) {
        // A cancelled request also comes back as failed, so the flag is tested before the failure
        // is reported as a navigation error.
        if (m_bCancel.load()) return Finish(EUpgradeOutcome::Cancelled, "Cancelled");
        return Finish(EUpgradeOutcome::NavigationFailed,
                      "Web navigation failed. Status=" + std::to_string(listing.iStatus) + ": " +
                          listing.DescribeFailure());
    }

    // 2. The newest release folder above the running version that holds the product's installer.
    const std::vector<upgrade_listing::SReleaseFolder> folders =
        upgrade_listing::FindReleaseFolders(listing.strBody);
    // Version 0 stands for "nothing found yet".
    uint32_t dwBestVersion = 0;
    std::string strInstallerName;
    std::string strInstallerFolderUrl;
    for (const upgrade_listing::SReleaseFolder& folder : folders) {
        // A request stopped by Cancel merely skips its folder below, so the flag is tested again
        // before the next one.
        if (m_bCancel.load()) return Finish(EUpgradeOutcome::Cancelled, "Cancelled");
        // Comparing with the best so far makes the order of the listing irrelevant and saves
        // requests. With 0x06060000 running and folders 0x06070000, 0x06090000, 0x06080000, the
        // second replaces the first and the third is skipped without a request.
        if (!upgrade_listing::IsNewerVersion(folder.dwVersion, m_settings.dwRunningVersion) ||
            !upgrade_listing::IsNewerVersion(folder.dwVersion, dwBestVersion))
            continue;
        const std::string strFolderUrl =
            strDirectory + upgrade_listing::kReleasePrefix + folder.strFolder + "/";
        SetStatus("Navigating to " + strFolderUrl);
        SHttpGetResult release;
        std::string strLink;
        if (!fetch(strFolderUrl, kMaxListingBytes, release, cancelled) ||
            !upgrade_listing::FindLink(release.strBody, strProduct + "/", strLink))
            continue;
        const std::string strProductUrl = strFolderUrl + strProduct + "/";
        SHttpGetResult product;
        if (!fetch(strProductUrl, kMaxListingBytes, product, cancelled) ||
            !upgrade_listing::FindLink(product.strBody, upgrade_listing::kInstallerPrefix, strLink))
            continue;
        // Taken over after both pages were read and an installer was seen, so a newer folder
        // without one leaves the older candidate in place.
        dwBestVersion = folder.dwVersion;
        strInstallerName = strLink;
        strInstallerFolderUrl = strProductUrl;
    }
    // A listing without any release folder goes to the operator through BrowseDirectory; folders
    // that hold nothing newer end the run quietly.
    if (dwBestVersion == 0) {
        return folders.empty()
                   ? BrowseDirectory(strDirectory)
                   : Finish(EUpgradeOutcome::NoUpgradeFound, "No upgrade found");
    }

    // 3. Only a plain name may become a file name.
    if (!upgrade_listing::IsSafeInstallerName(strInstallerName))
        return Finish(EUpgradeOutcome::BadInstallerName, "Refused installer name");

    std::u16string wstrFolder;
    if (!MakeUpgradeFolder(m_settings.wstrDataRoot, dwBestVersion, m_settings.wstrProductFolder,
                           wstrFolder)) {
        return Finish(EUpgradeOutcome::FolderFailed,
                      "Failed to create directory " + WideToUTF8(m_settings.wstrDataRoot) +
                          "/QVX/Application_Upgrades/" + upgrade_listing::FormatVersion(dwBestVersion));
    }

    // 4. The installer and the digest published beside it. The installer goes to a file of its own
    // temporary name as it arrives (it never sits whole in memory) and is hashed on the way; it gets
    // its final name only once its digest matches and it is on disk, so a cut download, a bad digest
    // or a crash leaves no installer under the final name.
    const std::u16string wstrPath = wstrFolder + UTF8ToWide(strInstallerName);
    const std::u16string wstrPartPath = wstrPath + kPartialSuffix;
    SetStatus("Downloading " + strInstallerName);
    CFileAccess file;
    if (!file.Open(wstrPartPath, CFileAccess::kModeCreateAlways, false))
        return Finish(EUpgradeOutcome::WriteFailed, "Failed to write to file " + WideToUTF8(wstrPartPath));
    CSha256 hash;
    // Hashes and writes the same block, so the file need not be read again for its digest. A short
    // write returns false, which ends the transfer.
    const CUpgradeHttpClient::BodySink sink = [&file, &hash](const char* pData, size_t length) {
        hash.Update(pData, length);
        return file.Write(pData, static_cast<int32_t>(length)) == static_cast<int32_t>(length);
    };
    // The part's name is free again whatever ends the run before the installer is stored.
    auto abandon = [&](EUpgradeOutcome eOutcome, const std::string& strMessage) {
        // Closed first, so that this run no longer holds the file open when it is deleted.
        file.Close();
        DeleteFileLogged(wstrPartPath);
        return Finish(eOutcome, strMessage);
    };
    // The last fetch left the limit at 4 MiB, which would cut off a larger installer.
    client.SetMaxBodyBytes(CUpgradeHttpClient::kDefaultMaxBodyBytes);
    // Progress reaches every view through the log, at the dialog's level.
    CDownloadProgressSteps steps;
    const auto progress = [&](uint64_t qwReceived, int64_t llTotal) {
        if (m_bCancel.load()) return false;
        const std::string text = steps.Next(strInstallerName, qwReceived, llTotal);
        // An empty text means that no new step is due, which keeps the log from getting a line for
        // each block received.
        if (!text.empty()) {
            SetStatus(text);
            LogText(text, kLogLevelNormal);
        }
        return true;
    };
    SHttpGetResult installer;
    if (!client.GetToSink(strInstallerFolderUrl + strInstallerName, installer, sink, progress)) {
        m_iLastStatus.store(installer.iStatus);
        if (m_bCancel.load()) return abandon(EUpgradeOutcome::Cancelled, "Cancelled");
        // This exact text separates a local write failure from a network failure; if the client
        // worded it differently, the outcome would become DownloadFailed.
        if (installer.strError == "Write failed")
            return abandon(EUpgradeOutcome::WriteFailed,
                           "Failed to write to file " + WideToUTF8(wstrPartPath));
        return abandon(EUpgradeOutcome::DownloadFailed,
                       "Download failed. Status=" + std::to_string(installer.iStatus));
    }
    SHttpGetResult checksum;
    std::string strExpected;
    if (!fetch(strInstallerFolderUrl + strInstallerName + upgrade_listing::kChecksumSuffix, kMaxChecksumBytes,
               checksum, cancelled) ||
        !upgrade_listing::ParseChecksumFile(checksum.strBody, strExpected)) {
        // A failed request and an unreadable digest file both arrive here, and a cancelled request
        // must not be reported as a missing digest.
        if (m_bCancel.load()) return abandon(EUpgradeOutcome::Cancelled, "Cancelled");
        return abandon(EUpgradeOutcome::ChecksumMissing,
                       "No SHA-256 digest published for " + strInstallerName);
    }
    if (HexText(hash.Finish()) != strExpected)
        return abandon(EUpgradeOutcome::ChecksumMismatch,
                       "SHA-256 mismatch: " + strInstallerName + " refused");

    // 5. Stored, never run: on disk first, then under its final name (an installer stored by an
    // earlier run of the same release gives way).
    SetStatus("Saving " + WideToUTF8(wstrPath));
    // Flushed before the rename, so that the final name does not appear ahead of the data on disk.
    if (!file.Flush())
        return abandon(EUpgradeOutcome::WriteFailed, "Failed to write to file " + WideToUTF8(wstrPath));
    file.Close();
    // The older installer is removed after the new one passed its digest check and was flushed, so
    // the failures above leave it in place.
    if (FileExists(wstrPath)) DeleteFileLogged(wstrPath);
    if (!MoveFileLogged(wstrPartPath, wstrPath))
        return abandon(EUpgradeOutcome::WriteFailed, "Failed to write to file " + WideToUTF8(wstrPath));
    {
        CMutualExclusionLock lock(m_mutex);
        // Set before the outcome becomes Stored, so that a reader who sees Stored also finds the
        // path.
        m_wstrStoredPath = wstrPath;
    }
    return Finish(EUpgradeOutcome::Stored, "Installer " + upgrade_listing::FormatVersion(dwBestVersion) +
                                               " downloaded and checked: " + WideToUTF8(wstrPath) +
                                               " (run it yourself to upgrade)");
}

// Reserves the single slot for pushed installers, opens the ".part" file and returns a writer that
// this object owns. A null return does not change the outcome.
IFileWriter* CApplicationUpgrade::BeginDownload(const std::u16string& wstrFileName, uint32_t dwVersion) {
    TRACE_FRAME("AU::BD");
    const std::string strName = WideToUTF8(wstrFileName);
    if (!upgrade_listing::IsSafeInstallerName(strName)) {
        LogText("Software Upgrade: Refused installer name", kLogLevelNormal);
        return nullptr;
    }
    std::u16string wstrFolder;
    if (!MakeUpgradeFolder(m_settings.wstrDataRoot, dwVersion, m_settings.wstrProductFolder, wstrFolder))
        return nullptr;
    const std::u16string wstrPath = wstrFolder + wstrFileName;
    {
        // One pushed installer at a time: the path is taken before its file is made, so a second
        // transfer never truncates or deletes the file of one under way.
        CMutualExclusionLock lock(m_mutex);
        // A path without a file means that another call has reserved the slot and is still opening
        // its file.
        if (m_pPushedFile || !m_wstrPushedPath.empty()) return nullptr;
        m_wstrPushedPath = wstrPath;
    }
    // Written under a temporary name; EndDownload gives it its final name once the transfer is whole.
    auto pFile = std::make_unique<CFileAccess>();
    const bool bOpened = pFile->Open(wstrPath + kPartialSuffix, CFileAccess::kModeCreateAlways, false);
    CMutualExclusionLock lock(m_mutex);
    if (!bOpened) {
        // Gives the reservation back; otherwise later pushes would be refused.
        m_wstrPushedPath.clear();
        return nullptr;
    }
    IFileWriter* const pWriter = pFile.get();
    m_pPushedFile = std::move(pFile);
    m_pushedSteps.Reset();
    // Unlocked by hand because SetStatus takes the same mutex.
    lock.Unlock();
    SetStatus("Downloading " + strName);
    return pWriter;
}

void CApplicationUpgrade::OnProgress(const std::u16string& wstrName, uint64_t qwReceived, uint64_t qwTotal,
                                     uint32_t) {
    // Shown in every view as the site download shows its progress.
    std::string text;
    {
        CMutualExclusionLock lock(m_mutex);
        if (!m_pPushedFile) return;
        // The total is passed on as a signed number, so it is capped first: 2^64 - 1 becomes
        // INT64_MAX instead of -1.
        text = m_pushedSteps.Next(WideToUTF8(wstrName), qwReceived,
                                  static_cast<int64_t>(std::min<uint64_t>(qwTotal, INT64_MAX)));
    }
    if (text.empty()) return;
    SetStatus(text);
    LogText(text, kLogLevelNormal);
}

void CApplicationUpgrade::EndDownload(int32_t iResult) {
    TRACE_FRAME("AU::ED");
    std::u16string wstrPath;
    bool bOnDisk = false;
    {
        CMutualExclusionLock lock(m_mutex);
        // Without an open file there is nothing to end, so a second call does nothing and keeps
        // the outcome of the first.
        if (!m_pPushedFile) return;
        // The flush is tried for result 1 alone; its failure is remembered in bOnDisk and handled
        // after the lock is released.
        bOnDisk = iResult == 1 && m_pPushedFile->Flush();
        m_pPushedFile->Close();
        // The writer that BeginDownload returned is invalid from here on. Clearing the path below
        // frees the slot for the next push.
        m_pPushedFile.reset();
        wstrPath = m_wstrPushedPath;
        m_wstrPushedPath.clear();
    }
    const std::u16string wstrPartPath = wstrPath + kPartialSuffix;
    if (iResult != 1) {
        DeleteFileLogged(wstrPartPath);
        // Every result other than 1 ends as DownloadFailed, so code 2 gives that outcome with the
        // text "User Abort", not Cancelled.
        Finish(EUpgradeOutcome::DownloadFailed, TransferResultText(iResult));
        return;
    }
    // An installer already under the final name is deleted only when the new data reached the
    // disk; after a failed flush it stays.
    if (bOnDisk && FileExists(wstrPath)) DeleteFileLogged(wstrPath);
    if (!bOnDisk || !MoveFileLogged(wstrPartPath, wstrPath)) {
        DeleteFileLogged(wstrPartPath);
        Finish(EUpgradeOutcome::WriteFailed, "Failed to write to file " + WideToUTF8(wstrPath));
        return;
    }
    {
        CMutualExclusionLock lock(m_mutex);
        m_wstrStoredPath = wstrPath;
    }
    Finish(EUpgradeOutcome::Stored,
           "Installer received: " + WideToUTF8(wstrPath) + " (run it yourself to upgrade)");
}
