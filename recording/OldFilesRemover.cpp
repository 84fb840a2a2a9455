/*
 * Frees disk space by deleting the oldest-named stored files, and deletes whole directory trees on
 * request. A cleaning run derives a low and a high threshold, then walks the roots with one
 * explicit stack: directories expand into sorted entries, files go to OnFileDeleted, and a
 * directory reaches OnDirectoryDeleted after its content. OnFileDeleted rereads the free space and
 * ends the walk through its stop flag. Tree deletion uses a second stack, without sorting or
 * thresholds. Both entry points claim the same running flag first, because the stacks and byte
 * counts are members used without a lock.
 */
#include "recording/OldFilesRemover.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "foundation/FileHelpers.h"
#include "foundation/PathNames.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "recording/MediaRecorder.h"
#include "recording/PartialRecordingNote.h"
#include "recording/StoredFileNames.h"

namespace {

constexpr char16_t kSeparator = u'/';
// Folders directly in a root whose names begin with this (and are longer) hold one device's files;
// they are walked as roots of their own.
constexpr std::u16string_view kDeviceFolderPrefix = u"Device ";
// The group of the directories listed directly in a root by the first pass.
constexpr uint32_t kRootLevelDirectoryGroup = 2;

// Case-sensitive, and at least one character must follow the prefix: "Device 7" is a device
// folder, "Device " alone is not.
bool IsDeviceFolderName(const std::u16string& name) {
    return name.size() > kDeviceFolderPrefix.size() &&
           name.compare(0, kDeviceFolderPrefix.size(), kDeviceFolderPrefix) == 0;
}

std::u16string LastComponent(const std::u16string& path) {
    const size_t slash = path.find_last_of(u"/\\");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

std::u16string Join(const std::u16string& directory, const std::u16string& name) {
    std::u16string path = directory;
    path += kSeparator;
    path += name;
    return path;
}

}  // namespace

std::u16string COldFilesRemover::SWalkEntry::FullPath() const {
    return Name.empty() ? ParentPath : Join(ParentPath, Name);
}

COldFilesRemover::COldFilesRemover(const CMediaRecorderConfiguration* configuration)
    : m_pConfiguration(configuration) {}

void COldFilesRemover::SetDiskSpaceFunction(DiskSpaceFunction function) {
    m_diskSpace = std::move(function);
}

bool COldFilesRemover::ReadDiskSpace(const std::u16string& path, uint64_t* total, uint64_t* available) const {
    if (m_diskSpace) return m_diskSpace(path, total, available);
    return GetAvailableDiskSpace(path, total, available);
}

// Tests and sets the flag under one lock, so of two callers arriving together just one gets true.
// That caller has to call EndRun; the lock is not held during the run.
bool COldFilesRemover::TryStartRun() {
    CMutualExclusionLock lock(m_lock);
    if (m_bRunning) return false;
    m_bRunning = true;
    return true;
}

void COldFilesRemover::EndRun() {
    CMutualExclusionLock lock(m_lock);
    m_bRunning = false;
}

void COldFilesRemover::LogName(int32_t level, const char16_t* text, const std::u16string& name) const {
    if (!IsLogLevelEnabled(m_pLogger, level)) return;
    CXMLLogMessage message(text);
    message.AddParameter(u"Name", name);
    message.Log(m_pLogger, level);
}

bool COldFilesRemover::DeleteFileWithLog(const std::u16string& path, const char16_t* text) const {
    // The size is read before the file goes. Every deletion of a stored file stays visible at the
    // usual level: a recording that disappears has to be traceable to this remover.
    const uint64_t qwSize = GetFileSize64(path);
    if (!DeleteFileLogged(path)) return false;
    if (IsLogLevelEnabled(m_pLogger, kLogLevelNormal)) {
        CXMLLogMessage message(text);
        message.AddParameter(u"Name", path);
        message.AddParameter(u"Size", static_cast<int64_t>(qwSize));
        message.Log(m_pLogger, kLogLevelNormal);
    }
    return true;
}

bool COldFilesRemover::RemoveOldFiles() {
    TRACE_FRAME("OFR::ROF");
    if (m_pConfiguration == nullptr) return false;
    if (!TryStartRun()) return true;
    // Declared after the flag is won, so each return below clears it, while the early return above
    // leaves the other run's flag alone.
    struct SEndRun {
        COldFilesRemover* self;
        ~SEndRun() { self->EndRun(); }
    } endRun{this};

    const std::u16string root = m_pConfiguration->GetRootDirectoryForPurpose(kStoragePurposeRecording);
    if (root.empty()) return false;
    if (!ReadDiskSpace(root, &m_qwTotalBytes, &m_qwFreeBytes) || m_qwTotalBytes == 0) return false;

    const double total = static_cast<double>(m_qwTotalBytes);
    // For a volume of 1,000,000 bytes low is 50,000. A split size of 100,000 makes high 150,000;
    // one of 960,000 would give 1,010,000, more than the volume, so high becomes 700,000; without
    // a split size it is 100,000.
    const uint64_t low = static_cast<uint64_t>(0.05 * total);
    uint64_t high;
    if (m_pConfiguration->FileSizeSplitThreshold > 0) {
        const uint64_t split = static_cast<uint64_t>(m_pConfiguration->FileSizeSplitThreshold);
        // A wrapped sum could look small and escape the check below; the maximum value is sure to
        // trigger the 70% fallback.
        high = split > std::numeric_limits<uint64_t>::max() - low ? std::numeric_limits<uint64_t>::max()
                                                                  : split + low;
        if (high >= m_qwTotalBytes) high = static_cast<uint64_t>(0.7 * total);
    } else {
        high = static_cast<uint64_t>(0.1 * total);
    }
    m_qwHighThreshold = high;
    if (low >= high) return false;
    if (m_qwFreeBytes > low) return true;

    const int32_t filesBefore = m_iFilesDeleted;
    const int32_t directoriesBefore = m_iDirectoriesDeleted;
    Walk(root);
    return m_iFilesDeleted != filesBefore || m_iDirectoriesDeleted != directoriesBefore;
}

// Pushes the root with an empty name, then its device folders as further roots, all in group 0.
// The first pass in Walk expands them together, so the files of several devices compete by name
// alone.
void COldFilesRemover::AddRootEntries(const std::u16string& root) {
    std::u16string base = root;
    RemoveTrailingPathSeparator(base);
    m_stack.push_back({kWalkDirectory, 0, base, u""});
    std::vector<std::u16string> subdirectories;
    ListDirectoryNoFollow(base, nullptr, &subdirectories);
    for (const std::u16string& name : subdirectories) {
        if (IsDeviceFolderName(name)) m_stack.push_back({kWalkDirectory, 0, Join(base, name), u""});
    }
}

// Lists one directory and marks its entry as listed in place. The entry stays on the stack,
// surfaces again after its content and can be removed then. The output lists must not be the stack
// itself, since `entry` refers into it.
void COldFilesRemover::Expand(SWalkEntry& entry, uint32_t fileGroup, uint32_t directoryGroup,
                              std::vector<SWalkEntry>& directories, std::vector<SWalkEntry>& files,
                              bool& stop) {
    const std::u16string path = entry.FullPath();
    bool descend = true;
    HandleDeviceDirectory(path, stop, entry.Group, descend);
    // Set before the descend check: a skipped directory would otherwise stay expandable and come
    // back to the top of the stack forever.
    entry.Kind = kWalkListedDirectory;
    if (!descend) return;
    std::vector<std::u16string> fileNames, directoryNames;
    // Links to directories come back as files: the walk never descends through a link.
    ListDirectoryNoFollow(path, &fileNames, &directoryNames);
    for (std::u16string& name : directoryNames)
        directories.push_back({kWalkDirectory, directoryGroup, path, std::move(name)});
    for (std::u16string& name : fileNames) files.push_back({kWalkFile, fileGroup, path, std::move(name)});
}

void COldFilesRemover::Walk(const std::u16string& recordingsRoot) {
    TRACE_FRAME("OFR::Walk");
    // The root level gets groups 1 (files) and 2 (directories) because counting restarts here;
    // HandleDeviceDirectory relies on that 2.
    m_dwGroupCounter = 0;
    m_stack.clear();
    AddRootEntries(recordingsRoot);
    if (m_pConfiguration->HasSeparateDownloadsDirectory())
        AddRootEntries(m_pConfiguration->DownloadsRootDirectory);

    // Descending name order: pushed in this order, the smallest name ends on top of the stack.
    auto byNameDescending = [](const SWalkEntry& a, const SWalkEntry& b) { return a.Name > b.Name; };
    bool stop = false;

    // First pass: the content of every root, directories above files.
    {
        const uint32_t fileGroup = m_dwGroupCounter + 1;
        const uint32_t directoryGroup = m_dwGroupCounter + 2;
        m_dwGroupCounter = directoryGroup;
        std::vector<SWalkEntry> directories, files;
        const size_t roots = m_stack.size();
        for (size_t i = 0; i < roots && !stop; ++i)
            Expand(m_stack[i], fileGroup, directoryGroup, directories, files, stop);
        std::stable_sort(directories.begin(), directories.end(), byNameDescending);
        std::stable_sort(files.begin(), files.end(), byNameDescending);
        // Files go in first and end up underneath, so those lying directly in a root are reached
        // after the directories.
        for (SWalkEntry& e : files) m_stack.push_back(std::move(e));
        for (SWalkEntry& e : directories) m_stack.push_back(std::move(e));
    }

    while (!m_stack.empty() && !stop) {
        SWalkEntry& top = m_stack.back();
        if (top.Kind == kWalkFile) {
            const std::u16string path = top.FullPath();
            m_stack.pop_back();
            OnFileDeleted(path, stop);
        } else if (top.Kind == kWalkListedDirectory) {
            const std::u16string path = top.FullPath();
            m_stack.pop_back();
            OnDirectoryDeleted(path, stop);
        } else {
            // Same-named directories of the same group (one date folder under several roots) are
            // expanded together and their content walked as one, in one name order.
            size_t first = m_stack.size() - 1;
            // Sorting puts equal names side by side, so looking down from the top finds them. The
            // group test keeps different expansions apart: a folder A in two roots has group 2
            // twice and is merged, while an A found deeper has a higher group.
            while (first > 0 && m_stack[first - 1].Kind == kWalkDirectory &&
                   m_stack[first - 1].Group == top.Group && m_stack[first - 1].Name == top.Name) {
                --first;
            }
            const uint32_t fileGroup = m_dwGroupCounter + 1;
            const uint32_t directoryGroup = m_dwGroupCounter + 2;
            m_dwGroupCounter = directoryGroup;
            // Collected apart from the stack, since growing the stack during the loop would
            // invalidate `top` and the entry being expanded. One list for both kinds puts files
            // and directories into a single name order.
            std::vector<SWalkEntry> content;
            for (size_t i = m_stack.size(); i > first && !stop; --i) {
                Expand(m_stack[i - 1], fileGroup, directoryGroup, content, content, stop);
            }
            std::stable_sort(content.begin(), content.end(), byNameDescending);
            for (SWalkEntry& e : content) m_stack.push_back(std::move(e));
        }
    }
    m_stack.clear();
}

void COldFilesRemover::HandleDeviceDirectory(const std::u16string& directory, bool& /*stop*/, uint32_t group,
                                             bool& descend) {
    // Such a folder already has its own entry from AddRootEntries; descending here too would put
    // its content on the stack twice.
    if (group == kRootLevelDirectoryGroup && IsDeviceFolderName(LastComponent(directory))) descend = false;
}

void COldFilesRemover::OnDirectoryDeleted(const std::u16string& directory, bool& /*stop*/) {
    if (RemoveDirectoryLogged(directory)) {
        ++m_iDirectoriesDeleted;
        LogName(kLogLevelDetail, u"Old file remover deleted directory", directory);
    } else {
        // An ordinary outcome: a directory that still holds a kept file, such as a recording being
        // written, cannot be removed, and the walk goes on.
        LogName(kLogLevelNormal, u"Old file remover failed to delete directory", directory);
    }
}

// Works back from one member to the set: the base name leads to the description, the description
// yields the data file's extension, and both give the list of names. Without a readable
// description the result is false, and the caller treats the file as a single one.
bool COldFilesRemover::FindRecordingSet(const std::u16string& file, std::u16string* pFolder,
                                        std::vector<std::u16string>* pNames, bool* pOpen) const {
    const size_t slash = file.find_last_of(u"/\\");
    if (slash == std::u16string::npos) return false;
    const std::u16string folder = file.substr(0, slash);
    const std::u16string name = file.substr(slash + 1);
    // Base names carry no dot; the set's files are the base name and a suffix.
    const size_t dot = name.find(u'.');
    if (dot == 0 || dot == std::u16string::npos) return false;
    const std::u16string base = name.substr(0, dot);
    std::u16string extension;
    if (!FileExists(Join(folder, base + u".mfd")) ||
        !CMediaRecorder::ReadMediaFileExtension(Join(folder, base), &extension))
        return false;
    std::vector<std::u16string> names = CMediaRecorder::GetRecordingSetFileNames(base, extension);
    if (std::find(names.begin(), names.end(), name) == names.end()) return false;  // a foreign file beside it
    *pFolder = folder;
    *pOpen = FileExists(Join(folder, base + extension + kPartialNoteSuffix));
    *pNames = std::move(names);
    return true;
}

// Deletes the whole set when the file belongs to one, otherwise just the file, then measures the
// free space again. When nothing could be deleted it returns before measuring, and the walk
// continues with the next name.
void COldFilesRemover::OnFileDeleted(const std::u16string& file, bool& stop) {
    if (!m_pConfiguration->UseNamesInFiles && !IsOwnStoredFileName(file)) return;
    // Gone already: a member of a recording set that went whole earlier in this walk.
    if (!FileExists(file) && !IsSymbolicLink(file)) return;
    std::u16string folder;
    std::vector<std::u16string> names;
    bool open = false;
    if (FindRecordingSet(file, &folder, &names, &open)) {
        // A recording goes whole, its description first, so that no set is left (or listed) without its
        // data; one still being written (or left unfinished) stays.
        if (open) return;
        bool any = false;
        for (const std::u16string& name : names) {
            const std::u16string path = Join(folder, name);
            if (!FileExists(path)) continue;
            if (DeleteFileWithLog(path, u"Old file remover deleted file")) {
                ++m_iFilesDeleted;
                any = true;
            } else {
                LogName(kLogLevelNormal, u"Old file remover failed to delete file", path);
            }
        }
        if (!any) return;
    } else if (!DeleteFileWithLog(file, u"Old file remover deleted file")) {
        LogName(kLogLevelNormal, u"Old file remover failed to delete file", file);
        return;
    } else {
        ++m_iFilesDeleted;
    }
    // Measured after each recording or single file, so little more is deleted than needed. With
    // high at 150,000, a reading of 149,000 goes on and 150,000 stops. A failed reading stops too,
    // since nothing would then tell when enough is gone.
    if (!ReadDiskSpace(m_pConfiguration->RootDirectory, &m_qwTotalBytes, &m_qwFreeBytes) ||
        m_qwFreeBytes >= m_qwHighThreshold) {
        stop = true;
    }
}

// Deletes depth first and counts what really went: a directory with two files and one empty
// subdirectory gives 4. Unlike the walk, it does not look at file names, recording sets or partial
// notes.
int32_t COldFilesRemover::DeleteDirectory(const std::u16string& relativePath, int32_t storagePurpose) {
    TRACE_FRAME("OFR::DD");
    if (m_pConfiguration == nullptr) return 0;
    if (!TryStartRun()) return 1;
    struct SEndRun {
        COldFilesRemover* self;
        ~SEndRun() { self->EndRun(); }
    } endRun{this};

    std::u16string root = m_pConfiguration->GetRootDirectoryForPurpose(storagePurpose);
    RemoveTrailingPathSeparator(root);
    if (root.empty()) return 0;

    // The path comes from a peer: either separator, but never out of the root, and never through a
    // link that could lead out of it.
    std::u16string relative = relativePath;
    std::replace(relative.begin(), relative.end(), u'\\', kSeparator);
    if (!IsSafeRelativePath(relative)) return 0;
    while (!relative.empty() && relative.back() == kSeparator) relative.pop_back();
    // Tests each leading part in turn: for "a/b/c" these are "a", "a/b" and, with `end` at npos,
    // the whole path. Testing the full path alone would miss a link in the middle.
    for (size_t end = relative.find(kSeparator); !relative.empty();
         end = relative.find(kSeparator, end + 1)) {
        if (IsSymbolicLink(Join(root, relative.substr(0, end)))) return 0;
        if (end == std::u16string::npos) break;
    }

    m_scratch.clear();
    auto pushContent = [this](const std::u16string& directory) {
        std::vector<std::u16string> files, subdirectories;
        ListDirectoryNoFollow(directory, &files, &subdirectories);
        for (const std::u16string& name : files) m_scratch.push_back({Join(directory, name), false, false});
        for (const std::u16string& name : subdirectories)
            m_scratch.push_back({Join(directory, name), true, false});
    };
    if (relative.empty()) {
        pushContent(root);
    } else {
        m_scratch.push_back({Join(root, relative), true, false});
    }

    const char16_t* currentDirectory = u"";
    size_t stackSize = 0;
    TRACE_VARIABLE("wszDirectory", &currentDirectory, tvtWString);
    TRACE_VARIABLE("iStackSize", &stackSize, tvtInt64);
    int32_t deleted = 0;
    while (!m_scratch.empty()) {
        stackSize = m_scratch.size();
        SScratchEntry& top = m_scratch.back();
        if (!top.IsDirectory) {
            if (DeleteFileWithLog(top.Path, u"Deleted file")) {
                ++deleted;
                ++m_iFilesDeleted;
            } else {
                LogName(kLogLevelNormal, u"Failed to delete file", top.Path);
            }
            // Popped even when the deletion failed, otherwise the loop would not end.
            m_scratch.pop_back();
        } else if (!top.Listed) {
            // A directory is met twice: the first visit marks it and piles its content on top, the
            // second comes when that content has left the stack, and removes it.
            top.Listed = true;
            const std::u16string directory = top.Path;  // `top` moves when the stack grows
            currentDirectory = directory.c_str();
            pushContent(directory);
            // Reset before `directory` goes out of scope, or the traced pointer would refer to
            // freed text.
            currentDirectory = u"";
        } else {
            if (RemoveDirectoryLogged(top.Path)) {
                ++deleted;
                ++m_iDirectoriesDeleted;
                LogName(kLogLevelDetail, u"Deleted directory", top.Path);
            } else {
                LogName(kLogLevelNormal, u"Failed to delete directory", top.Path);
            }
            m_scratch.pop_back();
        }
    }
    return deleted;
}
