#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "foundation/MutualExclusion.h"
#include "foundation/TimeHelpers.h"
#include "foundation/XMLLogger.h"
#include "records/CaptureDeviceEvent.h"
#include "server/channels/HistoryFileDay.h"
#include "server/channels/ServerClock.h"

// One event as kept in memory before and after it is written.
struct SEventsHistoryEntry {
    uint32_t dwSequence = 0;  // counts the events logged by the instance, from 1
    uint32_t dwState = 0;     // 0 not written, 1 being written, 2 written
    FileTime qwLogTime = 0;   // UTC
    SCaptureDeviceEvent event;
};

// Writes the events of capture devices into daily text files under the data root:
// "<root>YYYY/MM Month/EventsLog_YYYY_MM_DD.txt" for the server's instance (device id below 1), or
// "DeviceEvents_<id>.txt" in the same folder for a device's own instance. One UTF-8 line per event:
//   "YYYY/MM/DD hh:mm:ss" (local log time), one blank, the event's attributes as attribute text
//   (' name="value"' pairs in name order, entity-encoded), CR LF.
// Without a data root (an empty directory) nothing is written. Events wait in a cache while they are
// not written; the cache keeps every unwritten event (at most the cache limit) plus the last event
// logged, which the duplicate check needs, so a busy day never loses events once they are written.
// Events are written in the order they were logged: a write that fails (a full volume) keeps the
// event and every later one cached, and the next event logged (or WriteMemoryEventsToFile, which the
// manager calls every second while events wait) writes them all, oldest first, once the file takes
// them again. The first failure of such an episode and its end are logged (with the
// events the full cache had to drop meanwhile). The name and comment of an event are cut to
// kMaxTextFieldBytes (UTF-8) before the event is cached.
// Thread-safe: the cache lock is never held while the file is written; one thread writes at a time
// (a caller that writes at once waits for the one writing before it).
class CEventsHistory {
  public:
    static constexpr int32_t kDefaultCacheLimit = 256;  // unwritten events kept at most
    static constexpr size_t kMaxTextFieldBytes = 4096;   // name and comment, UTF-8 bytes

    CEventsHistory();
    CEventsHistory(const CEventsHistory&) = delete;
    CEventsHistory& operator=(const CEventsHistory&) = delete;

    // Sets the data root and the device (0 for the server's daily files). Any thread.
    void Configure(const std::u16string& directory, int32_t deviceID);
    // A negative limit keeps any number of unwritten events.
    void SetCacheLimit(int32_t limit);
    // The clock that stamps the log times: the server's clock (with its offset), or null for the
    // system clock. Not owned; it outlives the history.
    void SetClock(const CServerClock* pClock) { m_pClock.store(pClock); }
    // Where write failures and their end are logged (not owned; may be null). Any thread.
    void SetLogger(IXMLLogger* pLogger) { m_pLogger.store(pLogger); }

    // Logs `event` now. With `writeNow` the event is written at once (a failed write leaves it
    // cached for WriteMemoryEventsToFile). Returns the number of unwritten events that were cached
    // before this one (0 after a file switch), or -1 when the event is dropped: the same event as
    // the last one within the same local second, or the cache full of unwritten events.
    // `switched` tells whether this call opened a new file.
    int32_t LogEvent(const SCaptureDeviceEvent& event, bool writeNow, bool* switched = nullptr);

    // Writes one entry's line into its day's file. False when the write failed or is not possible.
    bool WriteEntryToFile(const SEventsHistoryEntry& entry, bool& switched);

    // Writes every cached unwritten event in order; stops at the first failure and keeps the events
    // not written for a later call.
    void WriteMemoryEventsToFile();

    // `text` cut to at most `maxBytes` UTF-8 bytes at a character boundary.
    static void CapText(std::u16string& text, size_t maxBytes);

    // Closes the file and clears open-failed (the next event opens the file again, appending).
    void ResetFile();
    void CloseFile();

    // Introspection for the owner and tests.
    size_t GetCachedCount();
    size_t GetUnwrittenCount();
    std::u16string GetCurrentFilePath();

    // The line of an entry (UTF-8, CR LF included). False when the event cannot be written as text
    // or the log time is not a local date.
    static bool FormatLine(const SEventsHistoryEntry& entry, std::string& line);
    // Reads a line (without its line end) back. False when it is shorter than 20 bytes, not UTF-8, its
    // first 19 characters are no local date and time, or the attribute text is malformed.
    static bool ParseLine(const std::string& line, SEventsHistoryEntry& entry);

  private:
    FileTime Now() const {
        const CServerClock* pClock = m_pClock.load();
        return pClock != nullptr ? pClock->GetUTCFileTime() : GetUTCFileTime();
    }
    // Removes the written entries except the newest entry of the cache. Lock held.
    void TrimWrittenLocked();
    // Writes the unwritten entries in order, one writer at a time (the write lock, then the cache
    // lock, which is released around each write). `switched` tells whether a new file was opened.
    void WriteUnwritten(bool& switched);
    bool IsCacheFull();
    int32_t CountUnwrittenLocked() const;
    // Logs the start or the end of a failure episode (called without the lock).
    void LogFailure(int error, size_t unwritten);
    void LogResumed(uint32_t dropped);
    SEventsHistoryEntry* FindLocked(uint32_t sequence);

    CMutualExclusion m_writeLock;  // one writer of the file at a time; taken before m_lock
    CMutualExclusion m_lock;       // guards the cache and the counters
    std::deque<SEventsHistoryEntry> m_cache;
    uint32_t m_dwSequence = 0;
    int32_t m_iCacheLimit = kDefaultCacheLimit;
    CHistoryFileDay m_file;
    std::atomic<const CServerClock*> m_pClock{nullptr};
    std::atomic<IXMLLogger*> m_pLogger{nullptr};
    bool m_bFailing = false;   // the last write failed: an episode was logged (lock)
    uint32_t m_dwDropped = 0;  // events the full cache dropped during the episode (lock)
};
