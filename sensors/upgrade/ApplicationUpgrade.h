#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/SimpleThread.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "sensors/MainDialogServices.h"
#include "sensors/upgrade/DownloadProgressSteps.h"

class CFileAccess;
class IFileWriter;

// Where and how the upgrade looks for a newer release.
struct SApplicationUpgradeSettings {
    // The maker's download directory (its path ends in "/dlds/").
    std::string strDirectoryUrl = "http://downloads.quorvex.example/dlds/";
    std::u16string wstrProductFolder = u"KOLT_WinConfig";  // the product's folder inside a release folder
    uint32_t dwRunningVersion = 0x06060000;                // packed, first part in the high byte
    std::u16string wstrDataRoot;                           // installers are stored below it
    std::vector<uint8_t> siteCertificate;  // the DER certificate an https:// directory must present
};

// How the last upgrade run ended.
enum class EUpgradeOutcome : int32_t {
    None = 0,  // no run yet
    Running,
    NavigationFailed,  // "Web navigation failed. Status=%d"
    NoUpgradeFound,    // release folders seen, none newer with an installer
    NoReleaseFolders,  // the listing has no release folder at all
    FolderFailed,      // "Failed to create directory "
    DownloadFailed,    // "Download failed. Status=%d"
    BadInstallerName,  // the listed installer's name is not a plain "Setup_" name
    ChecksumMissing,   // no readable SHA-256 published beside the installer
    ChecksumMismatch,  // the installer's digest differs from the published one
    WriteFailed,       // "Failed to write to file "
    Stored,            // the installer was stored and checked
    Cancelled,
};

// The application upgrade. On Open a thread "Application Upgrade" reads the download directory's
// listing, picks the newest release folder above the running version that holds the product folder
// with a "Setup_" installer, downloads the installer and the SHA-256 digest published beside it
// ("<name>.sha256"), and stores the installer under the data root in
// "QVX/Application_Upgrades/<version>/<product>/" once its digest matches. The installer is written
// as it arrives under its name with ".part" appended, hashed on the way, flushed to disk and only then
// renamed to its name, so its size never sits in memory and a cut download, a bad digest or a crash
// leaves no installer under the final name (a stale ".part" is overwritten by the next run). The
// installer is never run and nothing is elevated: its path is written to the log for the operator,
// and GetInstallerPath stays empty so that the dialog opens nothing. Every step is logged at level 2 with the texts of the
// original messages; no name from the network becomes part of a path unless it is a plain
// "Setup_[A-Za-z0-9._-]+" name.
//
// The object also answers an installer pushed by a server (BeginDownload / OnProgress / EndDownload);
// the program registers one with its relay core for that when it connects to a remote server
// (app/SoftwareUpdateReceiver.h).
//
// Thread-safety: Open, Cancel, the getters and the destructor from any thread (the dialog's); the run
// itself on the upgrade thread. The destructor cancels a run and waits for its thread.
class CApplicationUpgrade final : public IDialogUpgrader, private CSimpleThread {
  public:
    // `pLogger` (counted; may be null) receives the progress and the outcome.
    CApplicationUpgrade(SApplicationUpgradeSettings settings, IXMLLogger* pLogger);
    ~CApplicationUpgrade() override;
    CApplicationUpgrade(const CApplicationUpgrade&) = delete;
    CApplicationUpgrade& operator=(const CApplicationUpgrade&) = delete;

    // IDialogUpgrader: starts a run unless one is running. The user-interface thread.
    void Open() override;
    // IDialogUpgrader: always empty, since the program never runs a downloaded installer.
    std::u16string GetInstallerPath() override { return std::u16string(); }

    // Asks a running run to stop at its next block. Any thread.
    void Cancel() override { m_bCancel.store(true); }
    // IDialogUpgrader: the download directory, once a run found no release folder in it.
    std::string GetBrowseAddress() override;
    // Told when a run finds no release folder (not counted; may be null; must outlive this object).
    void SetSink(IUpgradeReadySink* pSink) { m_pSink = pSink; }
    // Waits at most `timeoutMs` for the run's thread to end; true when no run is going on.
    bool WaitUntilFinished(uint32_t timeoutMs);
    bool IsRunning() const { return m_bRunning.load(); }
    EUpgradeOutcome GetOutcome() const { return static_cast<EUpgradeOutcome>(m_iOutcome.load()); }
    // The last status text ("Navigating to ...", "Downloading ...", ...). Any thread.
    std::string GetStatusText() const;
    // The full path of the last stored (checked) installer; empty when none.
    std::u16string GetStoredInstallerPath() const;
    // The HTTP status of the last failed request (0 when none was read).
    int32_t GetLastHttpStatus() const { return m_iLastStatus.load(); }

    // One whole run on the calling thread (what the upgrade thread does). Returns its outcome.
    EUpgradeOutcome RunUpgrade();

    // Builds and creates `<dataRoot>/QVX/Application_Upgrades/<version>/<product>/` into `wstrPath`
    // (with the trailing '/'). False on any failure or when the product name is not a plain name.
    static bool MakeUpgradeFolder(const std::u16string& wstrDataRoot, uint32_t dwVersion,
                                  const std::u16string& wstrProductFolder, std::u16string& wstrPath);

    // ---- An installer pushed by a server ----

    // Opens the installer file `wstrFileName` (a plain "Setup_" name) in the version's upgrade folder,
    // under its name with ".part" appended, for the transfer to write into. Null when the name is
    // refused, the file cannot be made or another pushed installer is open. The object keeps the file
    // until EndDownload.
    IFileWriter* BeginDownload(const std::u16string& wstrFileName, uint32_t dwVersion);
    // Progress of the pushed transfer: logged at the dialog's level in the steps the site download
    // uses ("Upgrade download: NAME X MiB of Y MiB (P%)"). Ignored while no pushed installer is open.
    void OnProgress(const std::u16string& wstrName, uint64_t qwReceived, uint64_t qwTotal,
                    uint32_t dwLastSecond);
    // Closes the file. Result 1 ("Complete") flushes it to disk, renames it to its final name (replacing
    // an installer of that name) and logs its path (it is not run); any other result, or a failed flush
    // or rename, deletes the partial file and logs why.
    void EndDownload(int32_t iResult);

  private:
    uint32_t Run(uintptr_t parameter) override;
    void SetStatus(const std::string& strText);
    void LogText(const std::string& strText, int32_t iLevel);
    EUpgradeOutcome Finish(EUpgradeOutcome eOutcome, const std::string& strMessage);
    // No release folder at all: the directory's address is kept for the operator and the sink told.
    EUpgradeOutcome BrowseDirectory(const std::string& strDirectory);

    const SApplicationUpgradeSettings m_settings;
    CStickyPtr<IXMLLogger> m_pLogger;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bCancel{false};
    std::atomic<int32_t> m_iOutcome{0};
    std::atomic<int32_t> m_iLastStatus{0};
    mutable CMutualExclusion m_mutex;  // guards the texts and the pushed file below
    std::string m_strStatus;
    std::string m_strBrowseAddress;    // guarded by m_mutex
    IUpgradeReadySink* m_pSink = nullptr;
    std::u16string m_wstrStoredPath;
    std::unique_ptr<CFileAccess> m_pPushedFile;
    std::u16string m_wstrPushedPath;
    CDownloadProgressSteps m_pushedSteps;  // guarded by m_mutex
};
