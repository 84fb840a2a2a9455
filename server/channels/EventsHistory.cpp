/*
 * Keeps device events in a memory queue and drains it into a text file in logging order. LogEvent
 * stamps and queues an event; WriteUnwritten takes the oldest entry from state 0 through 1 to 2,
 * or back to 0 when the write fails, and TrimWrittenLocked then drops what is finished. FormatLine
 * and ParseLine are the two directions of the line format. The queue, the counters and the failure
 * flag are shared under m_lock, which is released around file writes, so entries are found again
 * by sequence number.
 */
#include "server/channels/EventsHistory.h"

#include "foundation/DateTime.h"
#include "foundation/SystemHelpers.h"
#include "foundation/XMLLogMessage.h"
#include "foundation/Utf8.h"

namespace {

constexpr size_t kDateTimeLength = 19;  // "YYYY/MM/DD hh:mm:ss"
// The 19 characters of date and time plus at least one of attribute text.
constexpr size_t kShortestLine = 20;

// Compares calendar fields, not a time difference: 10:00:00.9 and 10:00:01.0 are different
// seconds, 10:00:01.0 and 10:00:01.9 the same. A time that cannot be converted matches nothing, so
// the event is kept.
bool SameLocalSecond(FileTime a, FileTime b) {
    SDateTime first;
    SDateTime second;
    if (!FileTimeToLocalDateTime(a, &first) || !FileTimeToLocalDateTime(b, &second)) return false;
    return first.year == second.year && first.month == second.month && first.day == second.day &&
           first.hour == second.hour && first.minute == second.minute && first.second == second.second;
}

}  // namespace

CEventsHistory::CEventsHistory()
    : m_file(&MakeMonthFolder, "EventsLog_%04d_%02d_%02d.txt", "DeviceEvents_%d.txt") {}

// Leaves the cache alone: events still waiting are written under the new directory.
void CEventsHistory::Configure(const std::u16string& directory, int32_t deviceID) {
    m_file.Configure(directory, deviceID);
}

// With a limit of 0 LogEvent drops every event. Lowering the limit removes nothing already cached;
// it only refuses new events until enough have been written.
void CEventsHistory::SetCacheLimit(int32_t limit) {
    CMutualExclusionLock guard(m_lock);
    m_iCacheLimit = limit;
}

int32_t CEventsHistory::LogEvent(const SCaptureDeviceEvent& event, bool writeNow, bool* switched) {
    if (switched != nullptr) *switched = false;
    bool bSwitched = false;
    // A full cache after failed writes: the file may take them again (space came back).
    if (writeNow && IsCacheFull()) WriteUnwritten(bSwitched);
    CMutualExclusionLock guard(m_lock);
    // Taken before the new entry is added, because this count is also the return value.
    const int32_t unwritten = CountUnwrittenLocked();
    if (m_iCacheLimit >= 0 && unwritten >= m_iCacheLimit) {
        // Drops are counted only during a failure episode, since the count is reported when
        // writing resumes.
        if (m_bFailing) ++m_dwDropped;
        return -1;
    }
    const FileTime now = Now();
    if (!m_cache.empty() && m_cache.back().event == event && SameLocalSecond(m_cache.back().qwLogTime, now)) {
        return -1;
    }
    SEventsHistoryEntry entry;
    // Only accepted events use up a number, so dropped ones leave no gap.
    entry.dwSequence = ++m_dwSequence;
    entry.qwLogTime = now;
    entry.event = event;
    CapText(entry.event.Name, kMaxTextFieldBytes);
    CapText(entry.event.Comment, kMaxTextFieldBytes);
    m_cache.push_back(std::move(entry));
    if (!writeNow) return unwritten;
    // WriteUnwritten takes m_writeLock and then m_lock. Keeping m_lock here would reverse that
    // order and could deadlock with a thread that is writing.
    guard.Unlock();

    // Older unwritten events (a write failed before) go first, so the file keeps the logged order.
    WriteUnwritten(bSwitched);
    if (switched != nullptr) *switched = bSwitched;
    return bSwitched ? 0 : unwritten;
}

// Only a hint, as the count may change once the lock is released; LogEvent counts again under its
// own lock before it decides.
bool CEventsHistory::IsCacheFull() {
    CMutualExclusionLock guard(m_lock);
    return m_iCacheLimit >= 0 && CountUnwrittenLocked() >= m_iCacheLimit;
}

int32_t CEventsHistory::CountUnwrittenLocked() const {
    int32_t count = 0;
    for (const SEventsHistoryEntry& entry : m_cache) {
        // An entry in state 1 still counts, because its write may fail and put it back in the
        // queue.
        if (entry.dwState != 2) ++count;
    }
    return count;
}

// Goes straight to the file, past the cache, the entry states and m_writeLock, so keeping the
// order is up to the caller.
bool CEventsHistory::WriteEntryToFile(const SEventsHistoryEntry& entry, bool& switched) {
    switched = false;
    std::string line;
    if (!FormatLine(entry, line)) return false;
    return m_file.WriteLine(entry.qwLogTime, line, switched);
}

void CEventsHistory::WriteMemoryEventsToFile() {
    bool switched = false;
    WriteUnwritten(switched);
}

void CEventsHistory::WriteUnwritten(bool& switched) {
    // One writer at a time, always the oldest unwritten entry first; a thread that waited here may
    // find its entry written by the one before it.
    CMutualExclusionLock writer(m_writeLock);
    CMutualExclusionLock guard(m_lock);
    for (;;) {
        SEventsHistoryEntry* next = nullptr;
        // The search restarts at the front on each pass, since other threads may have added events
        // while the lock was released.
        for (SEventsHistoryEntry& entry : m_cache) {
            if (entry.dwState == 0) {
                next = &entry;
                break;
            }
        }
        if (next == nullptr) break;
        next->dwState = 1;
        // Formatting and writing use this copy, so the cache can be used by others in the
        // meantime.
        const SEventsHistoryEntry copy = *next;
        guard.Unlock();
        // An entry that can never be written (its log time is no valid local date) is given up, so
        // that it does not hold back the entries after it.
        std::string line;
        SDateTime local;
        if (!FileTimeToLocalDateTime(copy.qwLogTime, &local) || !local.IsValid() || !FormatLine(copy, line)) {
            guard.Lock();
            // State 2 here means finished, not stored: the entry stops counting against the limit
            // and can be trimmed. The loop continues with the lock held, as its search requires.
            if (SEventsHistoryEntry* cached = FindLocked(copy.dwSequence)) cached->dwState = 2;
            continue;
        }
        bool bSwitched = false;
        const bool written = m_file.WriteLine(copy.qwLogTime, line, bSwitched);
        guard.Lock();
        if (bSwitched) switched = true;
        // A failed entry must return to 0. Left at 1, it would be skipped by the search above yet
        // still take up room in the cache.
        if (SEventsHistoryEntry* cached = FindLocked(copy.dwSequence)) cached->dwState = written ? 2 : 0;
        if (written && m_bFailing) {
            m_bFailing = false;
            // Taken and cleared before the lock is released, so that each drop is reported in one
            // episode only.
            const uint32_t dropped = m_dwDropped;
            m_dwDropped = 0;
            guard.Unlock();
            LogResumed(dropped);
            guard.Lock();
        } else if (!written) {
            // Without a data root nothing is written by design: that is no failure episode.
            if (!m_bFailing && m_file.IsReady()) {
                // Set before unlocking, so that further failures in the same episode are not
                // logged again.
                m_bFailing = true;
                const int32_t unwritten = CountUnwrittenLocked();
                guard.Unlock();
                LogFailure(m_file.GetLastError(), static_cast<size_t>(unwritten));
                guard.Lock();
            }
            // Going on to the next entry could put it in the file ahead of the failed one.
            break;
        }
    }
    TrimWrittenLocked();
}

void CEventsHistory::LogFailure(int error, size_t unwritten) {
    IXMLLogger* pLogger = m_pLogger.load();
    if (!IsLogLevelEnabled(pLogger, kLogLevelFailure)) return;
    CXMLLogMessage message(u"Events history write failed");
    message.AddParameter(u"File", m_file.GetCurrentFilePath());
    message.AddParameter(u"Error", GetErrorText(error));
    message.AddParameter(u"Unwritten", static_cast<int64_t>(unwritten));
    message.Log(pLogger, kLogLevelFailure);
}

void CEventsHistory::LogResumed(uint32_t dropped) {
    IXMLLogger* pLogger = m_pLogger.load();
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(u"Events history writing resumed");
    message.AddParameter(u"File", m_file.GetCurrentFilePath());
    message.AddParameter(u"Dropped", dropped);
    message.Log(pLogger, kLogLevelNormal);
}

// Adds up the UTF-8 size of each character and stops before the one that would pass the limit.
// With maxBytes 5, "aé€" counts 1 + 2 = 3, the euro sign would make 6, and the text is cut to
// "aé". A surrogate pair counts as 4 bytes and is kept or cut as a whole.
void CEventsHistory::CapText(std::u16string& text, size_t maxBytes) {
    size_t bytes = 0;
    size_t i = 0;
    while (i < text.size()) {
        const char16_t unit = text[i];
        size_t units = 1;
        size_t length = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            units = 2;
            length = 4;
        }
        if (bytes + length > maxBytes) break;
        bytes += length;
        i += units;
    }
    if (i < text.size()) text.resize(i);
}

void CEventsHistory::TrimWrittenLocked() {
    // The newest entry stays whatever its state: the duplicate check compares with it.
    if (m_cache.empty()) return;
    // Moves the survivors over in their old order. Pointers obtained from FindLocked are invalid
    // after the swap.
    std::deque<SEventsHistoryEntry> kept;
    const size_t last = m_cache.size() - 1;
    for (size_t i = 0; i < m_cache.size(); ++i) {
        if (m_cache[i].dwState != 2 || i == last) kept.push_back(std::move(m_cache[i]));
    }
    m_cache.swap(kept);
}

SEventsHistoryEntry* CEventsHistory::FindLocked(uint32_t sequence) {
    for (SEventsHistoryEntry& entry : m_cache) {
        if (entry.dwSequence == sequence) return &entry;
    }
    return nullptr;
}

void CEventsHistory::ResetFile() {
    m_file.ResetFile();
}

void CEventsHistory::CloseFile() {
    m_file.CloseFile();
}

// Includes the newest entry even when it is written, so 1 can mean that nothing is waiting;
// GetUnwrittenCount tells the two apart.
size_t CEventsHistory::GetCachedCount() {
    CMutualExclusionLock guard(m_lock);
    return m_cache.size();
}

size_t CEventsHistory::GetUnwrittenCount() {
    CMutualExclusionLock guard(m_lock);
    size_t count = 0;
    for (const SEventsHistoryEntry& entry : m_cache) {
        if (entry.dwState != 2) ++count;
    }
    return count;
}

std::u16string CEventsHistory::GetCurrentFilePath() {
    return m_file.GetCurrentFilePath();
}

bool CEventsHistory::FormatLine(const SEventsHistoryEntry& entry, std::string& line) {
    SDateTime local;
    if (!FileTimeToLocalDateTime(entry.qwLogTime, &local)) return false;
    std::u16string text = FormatDateTime(local);
    text.push_back(u' ');
    SCaptureDeviceEvent event = entry.event;
    if (!event.ToText(text)) return false;
    text += u"\r\n";
    line = WideToUTF8(text.data(), text.size());
    return true;
}

bool CEventsHistory::ParseLine(const std::string& line, SEventsHistoryEntry& entry) {
    if (line.size() < kShortestLine) return false;
    // UTF-16 needs no more units than UTF-8 needs bytes (a 4-byte character becomes 2 units), so
    // the line's byte count is enough room.
    std::u16string text(line.size() + 1, u'\0');
    size_t errorPosition = static_cast<size_t>(-1);
    const size_t units = UTF8ToWideBuffer(line.data(), line.size(), text.data(), line.size(), &errorPosition);
    if (errorPosition != static_cast<size_t>(-1)) return false;
    text.resize(units);
    // Checked again in characters: 20 bytes may hold only 10 two-byte letters, too few for the
    // substr calls below.
    if (text.size() < kShortestLine) return false;
    SDateTime local;
    if (!ParseDateTime(text.substr(0, kDateTimeLength), &local) || !local.IsValid()) return false;
    if (!LocalDateTimeToFileTime(local, &entry.qwLogTime)) return false;
    // The log time is already stored when this fails, so after false the entry may be partly
    // filled.
    return entry.event.FromText(text.substr(kDateTimeLength));
}
