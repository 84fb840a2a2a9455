#pragma once
#include <cstdint>
#include <string>

#include "foundation/FileAccess.h"
#include "recording/RecordIndex.h"

// Reading whole record index files (layout in recording/RecordIndex.h; the recording writers append
// the entries, CFileFormatStreamWriter::WriteIndexRecord). An index read back
// from disk is untrusted: a truncated or corrupt file gives a clear result, never a crash, and nothing
// is sized from the file's contents.

// Results of CRecordIndexReader::Open and Attach.
enum ERecordIndexOpenResult : int32_t {
    rioOpened = 0,
    rioCannotOpen = 1,     // the file could not be opened (CRecordIndexReader::GetLastError tells why)
    rioUnknownSuffix = 2,  // neither ".mif" nor ".index"
    rioBadHeader = 3,      // a ".mif" file shorter than its header, or of a version other than 1 or 2
};

// Reads the entries of one index, in order or by number. One user at a time.
class CRecordIndexReader {
  public:
    static constexpr const char16_t* kSuffixCurrent = u".mif";
    static constexpr const char16_t* kSuffixLegacy = u".index";

    // Opens `path` for reading (shared): a ".mif" file (any letter case) has a version header, an
    // ".index" file is version 0 without one. Closes what was open before.
    ERecordIndexOpenResult Open(const std::u16string& path);
    // Reads the index from `reader`, which holds `qwSize` bytes and must outlive this object (a memory
    // block, or a file opened elsewhere); `bHasHeader` as for ".mif" files, else version 0.
    ERecordIndexOpenResult Attach(IFileReader& reader, uint64_t qwSize, bool bHasHeader);
    void Close();

    int32_t GetVersion() const { return m_iVersion; }
    // The number of whole entries (a trailing partial entry is not counted).
    uint64_t GetEntryCount() const { return m_qwEntryCount; }
    int GetLastError() const { return m_file.GetLastError(); }

    // Reads entry `qwEntry`. False when it is not below the entry count or the read fails.
    bool ReadEntry(uint64_t qwEntry, SRecordIndexEntry& entry);
    // Reads the entry after the last one read (the first after opening). False at the end or when the
    // read fails.
    bool ReadNext(SRecordIndexEntry& entry);
    // The number of the last entry whose time is at or before `iTime`, by bisection over the entries
    // (written in time order; a file out of order still gives an entry number, just not a meaningful
    // one); -1 when there is none or a read fails.
    int64_t FindEntryByTime(int64_t iTime);

  private:
    CFileAccess m_file;
    IFileReader* m_pReader = nullptr;
    int32_t m_iVersion = 0;
    uint64_t m_qwEntryCount = 0;
    uint64_t m_qwNext = 0;
};
