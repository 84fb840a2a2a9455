#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/FileAccess.h"
#include "platform/File.h"

// The whole contents of small stored files, kept between the requests that fetch them: a file fetched
// again and again then costs one status query of its path instead of an open, a lock, a status query,
// a read and a close.
//
// An entry holds while its path names the same regular file (device and inode; a link at the path's
// end is never followed) with the size and the modification and change times it had when read, to
// the nanosecond. The system keeps file times only as fine as its clock tick, so a write in the tick
// of the read could leave them as they were: a file whose change time lies less than kSettleNs before
// the end of its read is served from that read but not kept, and every write after the read then
// moves the change time past the one kept. A file held by a writer that has not written since the
// read is served as it was read (its contents are whole; the writer's lock is not asked).
//
// Thread-safe.
class CStoredFileCache {
  public:
    static constexpr int64_t kMaxFileSize = 16384;       // larger files are never kept
    static constexpr size_t kMaxEntries = 256;           // at most 4 MiB of contents
    static constexpr int64_t kSettleNs = 1'000'000'000;  // see above

    // `llSettleNs`: how long before the end of its read a file must have last changed to be kept.
    explicit CStoredFileCache(int64_t llSettleNs = kSettleNs) : m_llSettleNs(llSettleNs) {}
    // The cache the stored-file uploads share.
    static CStoredFileCache& Shared();

    // Opens the stored file at `path` for reading into `file`, as CFileAccess::OpenWithoutLinks with a
    // shared lock: from an entry when one holds (the file then holds its contents in memory); else from
    // the file system, and a file of at most kMaxFileSize bytes is then read whole, served from memory
    // too and kept when settled (one that changes under that read is served from the file). False,
    // with the file's last error (ELOOP for a link on the path), when the file cannot be opened.
    bool OpenWithoutLinks(const std::u16string& path, CFileAccess& file);

    size_t GetEntryCount();

  private:
    struct SEntry {
        platform::FileStamp stamp;
        std::shared_ptr<const std::string> contents;
    };
    // Reads the small open file whole into memory, which `file` then holds instead, and keeps it when
    // settled; a file that changed under the read stays open, at its start.
    void ReadWhole(const std::u16string& path, CFileAccess& file);

    const int64_t m_llSettleNs;
    std::mutex m_mutex;
    std::unordered_map<std::u16string, SEntry> m_entries;
};
