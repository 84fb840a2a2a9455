/*
 * Opens a record index, finds its version and entry count, and reads entries by number, in
 * sequence or by time. Open picks the form from the suffix and hands its own file to Attach, which
 * also accepts a reader from elsewhere. Sequential reading and the time search both go through
 * ReadEntry, so they share one cursor, and a search moves it.
 */
#include "recording/RecordIndexFile.h"

#include "foundation/TraceFrame.h"

namespace {

// Whether `path` ends in `suffix`, 'A'-'Z' counting as 'a'-'z'.
bool EndsWithNoCase(const std::u16string& path, const char16_t* suffix) {
    const std::u16string_view tail(suffix);
    if (path.size() < tail.size()) return false;
    const size_t start = path.size() - tail.size();
    for (size_t i = 0; i < tail.size(); ++i) {
        char16_t c = path[start + i];
        // Only the path's letters are folded, so the suffix passed in must be lower case.
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != tail[i]) return false;
    }
    return true;
}

}  // namespace

ERecordIndexOpenResult CRecordIndexReader::Open(const std::u16string& path) {
    TRACE_FRAME("RIR::Open");
    Close();
    bool hasHeader;
    if (EndsWithNoCase(path, kSuffixCurrent)) {
        hasHeader = true;
    } else if (EndsWithNoCase(path, kSuffixLegacy)) {
        hasHeader = false;
    } else {
        return rioUnknownSuffix;
    }
    if (!m_file.Open(path, CFileAccess::kModeRead, true)) return rioCannotOpen;
    const ERecordIndexOpenResult result = Attach(m_file, m_file.GetSize(), hasHeader);
    if (result != rioOpened) m_file.Close();
    return result;
}

ERecordIndexOpenResult CRecordIndexReader::Attach(IFileReader& reader, uint64_t qwSize, bool bHasHeader) {
    TRACE_FRAME("RIR::Att");
    // The reader is stored only after the header has been accepted. A failed attach therefore
    // leaves no reader and a count of 0, and ReadEntry refuses every number.
    m_pReader = nullptr;
    m_iVersion = kRecordIndexVersionLegacy;
    m_qwEntryCount = 0;
    m_qwNext = 0;
    if (!reader.SetPosition(0)) return rioBadHeader;
    if (bHasHeader) {
        SRecordIndexEntry header;
        if (!header.ReadHeader(reader)) return rioBadHeader;
        m_iVersion = header.m_iVersion;
    }
    m_pReader = &reader;
    m_qwEntryCount = GetRecordIndexEntryCount(m_iVersion, qwSize);
    return rioOpened;
}

void CRecordIndexReader::Close() {
    // A reader attached from elsewhere is only forgotten here; closing it stays with its owner.
    m_pReader = nullptr;
    m_file.Close();
    m_iVersion = kRecordIndexVersionLegacy;
    m_qwEntryCount = 0;
    m_qwNext = 0;
}

bool CRecordIndexReader::ReadEntry(uint64_t qwEntry, SRecordIndexEntry& entry) {
    TRACE_FRAME("RIR::RdE");
    if (m_pReader == nullptr || qwEntry >= m_qwEntryCount) return false;
    const int64_t offset = GetRecordIndexEntryOffset(m_iVersion, qwEntry);
    if (offset < 0 || !m_pReader->SetPosition(offset)) return false;
    // Reading into a local keeps the caller's entry and the cursor unchanged when the read fails.
    SRecordIndexEntry read;
    read.m_iVersion = m_iVersion;
    if (!read.Read(*m_pReader)) return false;
    entry = read;
    m_qwNext = qwEntry + 1;
    return true;
}

bool CRecordIndexReader::ReadNext(SRecordIndexEntry& entry) {
    return ReadEntry(m_qwNext, entry);
}

int64_t CRecordIndexReader::FindEntryByTime(int64_t iTime) {
    TRACE_FRAME("RIR::FBT");
    // Invariant: entries below `low` are at or before the time, entries from `high` on are after it.
    uint64_t low = 0;
    uint64_t high = m_qwEntryCount;
    SRecordIndexEntry entry;
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        if (!ReadEntry(middle, entry)) return -1;
        // Equal times move `low` on, so the last of them wins: for times 0, 40, 40, 80 and a
        // search for 40 the result is entry 2. The last probe there was entry 3, so ReadNext would
        // go on at 4.
        if (entry.m_iTime <= iTime) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    // `low` is the count of entries at or before the time; 0, as for an empty index, becomes -1.
    return static_cast<int64_t>(low) - 1;
}
