#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/XMLLogger.h"
#include "recording/MultiPathOrderHandler.h"
#include "records/MediaRecorderConfiguration.h"

// Keeps the volume of the recordings root from filling up, and deletes directory trees on request.
//
// RemoveOldFiles: when the free space of the recordings root's volume is 5% of its size or less, the
// oldest stored files are deleted (an oldest-first walk over the recordings root, the downloads root
// and their "Device " folders, same-named date folders of several devices merged) until the free
// space reaches a higher threshold: the file split size plus 5% (70% when that is the whole volume or
// more), or 10% without a split size. Without UseNamesInFiles only the server's own files
// (IsOwnStoredFileName) are deleted. A recording goes with its whole file set, the description first
// (never a set without its data), and a set still being written (its ".partial" note beside it) is
// never touched. Directories emptied on the way are removed.
//
// The walk never leaves its roots: links to directories are not followed (a link is at most deleted
// itself), and DeleteDirectory refuses a relative path that climbs out of its root, is absolute, or
// passes through a link.
//
// Thread-safety: RemoveOldFiles and DeleteDirectory may be called from any thread; one run at a time
// (a call made while another runs returns at once), the walk itself runs without the lock. The
// configuration and logger are set by the owner before use and not changed while a run may be going.
class COldFilesRemover : public IMultiPathOrderHandler {
  public:
    // Reads the total and available bytes of the volume holding a path; false when it cannot.
    using DiskSpaceFunction =
        std::function<bool(const std::u16string& path, uint64_t* total, uint64_t* available)>;

    // `configuration` is not owned and must outlive the remover; null makes every run fail.
    explicit COldFilesRemover(const CMediaRecorderConfiguration* configuration = nullptr);
    ~COldFilesRemover() override = default;
    COldFilesRemover(const COldFilesRemover&) = delete;
    COldFilesRemover& operator=(const COldFilesRemover&) = delete;

    void SetConfiguration(const CMediaRecorderConfiguration* configuration) {
        m_pConfiguration = configuration;
    }
    // The logger (not owned; may be null).
    void SetLogger(IXMLLogger* logger) { m_pLogger = logger; }
    // Replaces the disk space query (GetAvailableDiskSpace by default); for tests. Null restores it.
    void SetDiskSpaceFunction(DiskSpaceFunction function);

    // One cleaning run. True when free space was above the low threshold, when another run was in
    // progress, or when the run deleted at least one file or directory. False without a configuration
    // or recordings root, when the disk space cannot be read or the volume reports 0 bytes, when the
    // thresholds are inconsistent (low >= high), or when the run deleted nothing. Trace frame "OFR::ROF".
    bool RemoveOldFiles();

    // Deletes the tree of `relativePath` below the root of `storagePurpose` ('/' or '\' separated, as
    // peers send it); an empty path empties the root but keeps it. Returns the number of files and
    // directories deleted; 1 at once (deleting nothing) when another run is in progress; 0 without a
    // configuration or root, and for a relative path that is absolute, holds "..", ':' or NUL, or passes
    // through a symbolic link. Trace frame "OFR::DD".
    int32_t DeleteDirectory(const std::u16string& relativePath, int32_t storagePurpose);

    // IMultiPathOrderHandler: the walk's decisions. Directly in a root, folders named "Device <id>" are not
    // descended into (they are walked as roots of their own). A directory is removed when it has become
    // empty. A file is deleted (when its name allows), and the walk stops once the free space reaches
    // the run's high threshold or cannot be read.
    void HandleDeviceDirectory(const std::u16string& directory, bool& stop, uint32_t group,
                               bool& descend) override;
    void OnDirectoryDeleted(const std::u16string& directory, bool& stop) override;
    void OnFileDeleted(const std::u16string& file, bool& stop) override;

    // Cumulative counts over the remover's life.
    int32_t GetFilesDeleted() const { return m_iFilesDeleted.load(); }
    int32_t GetDirectoriesDeleted() const { return m_iDirectoriesDeleted.load(); }
    // The high threshold of the last run that computed one (read it after the run).
    uint64_t GetHighThreshold() const { return m_qwHighThreshold; }

  private:
    enum EWalkKind : uint8_t { kWalkFile = 1, kWalkDirectory = 2, kWalkListedDirectory = 3 };
    struct SWalkEntry {
        EWalkKind Kind;
        uint32_t Group;
        std::u16string ParentPath;
        std::u16string Name;  // empty for a root entry: ParentPath is the root itself
        std::u16string FullPath() const;
    };
    struct SScratchEntry {
        std::u16string Path;
        bool IsDirectory;
        bool Listed;
    };

    // Sets the running flag; false when it was already set.
    bool TryStartRun();
    void EndRun();
    bool ReadDiskSpace(const std::u16string& path, uint64_t* total, uint64_t* available) const;
    void Walk(const std::u16string& recordingsRoot);
    void AddRootEntries(const std::u16string& root);
    // Expands `entry` into `directories` and `files` (which may be the same list).
    void Expand(SWalkEntry& entry, uint32_t fileGroup, uint32_t directoryGroup,
                std::vector<SWalkEntry>& directories, std::vector<SWalkEntry>& files, bool& stop);
    void LogName(int32_t level, const char16_t* text, const std::u16string& name) const;
    // Deletes the file and logs `text` with its name and size (normal level). False when it failed.
    bool DeleteFileWithLog(const std::u16string& path, const char16_t* text) const;
    // Whether `file` belongs to a recording set (a description of its base name names it): the set's
    // folder, its file names in deletion order, and whether it is open (has its ".partial" note).
    bool FindRecordingSet(const std::u16string& file, std::u16string* pFolder,
                          std::vector<std::u16string>* pNames, bool* pOpen) const;

    const CMediaRecorderConfiguration* m_pConfiguration;
    IXMLLogger* m_pLogger = nullptr;
    DiskSpaceFunction m_diskSpace;
    CMutualExclusion m_lock;
    bool m_bRunning = false;  // under m_lock

    // Walk state (used only by the run that holds the running flag).
    uint32_t m_dwGroupCounter = 0;
    std::vector<SWalkEntry> m_stack;  // back() is the top
    std::vector<SScratchEntry> m_scratch;
    uint64_t m_qwTotalBytes = 0;
    uint64_t m_qwFreeBytes = 0;
    uint64_t m_qwHighThreshold = 0;
    std::atomic<int32_t> m_iFilesDeleted{0};
    std::atomic<int32_t> m_iDirectoriesDeleted{0};
};
