#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "foundation/MutualExclusion.h"
#include "foundation/TimeHelpers.h"
#include "records/BinaryPacketInfo.h"
#include "server/channels/HistoryFileDay.h"
#include "server/channels/ServerClock.h"

// One location as logged.
struct SLocationLogEntry {
    uint32_t dwSequence = 0;  // counts the locations logged by the instance, from 1
    FileTime qwLogTime = 0;   // UTC
    SDeviceLocation location;
};

// Writes the locations that devices report into daily text files under the data root:
// "<root>YYYY/MM Month/DD/LocationsLog_YYYY_MM_DD.txt" for the server's instance (device id below 1),
// or "DeviceLocations_<id>.txt" in the same folder for a device's own instance. One UTF-8 line each:
//   "YYYY/MM/DD hh:mm:ss qvx:DeviceID=%d qvx:Latitude=%3.6f qvx:Longitude=%3.6f"
//   [" qvx:Height=%g" with flag 0x1] [" qvx:GlobalTime=hhmmss" with flag 0x10 and a time below one
//   day, else " qvx:GlobalDate=YYYYMMDD qvx:GlobalTime=hhmmss" of that Unix time, UTC], CR LF.
// The playback side reads these files back (its location history reader). Without a data root
// nothing is written. Thread-safe: the cache lock is never held while the file is written.
class CLocationsHistory {
  public:
    static constexpr int32_t kDefaultCacheLimit = 256;  // cached locations at most (cache mode)

    CLocationsHistory();
    CLocationsHistory(const CLocationsHistory&) = delete;
    CLocationsHistory& operator=(const CLocationsHistory&) = delete;

    // Sets the data root and the device (0 for the server's daily files). Any thread.
    void Configure(const std::u16string& directory, int32_t deviceID);
    void SetCacheLimit(int32_t limit);
    // The clock that stamps the log times: the server's clock (with its offset), or null for the
    // system clock. Not owned; it outlives the history.
    void SetClock(const CServerClock* pClock) { m_pClock.store(pClock); }

    // Logs `location` now: written at once with `writeNow`, else cached for
    // WriteMemoryLocationsToFile. Returns the number of cached locations afterwards, or -1 when the
    // cache is full (the location is dropped). A failed immediate write is cached instead, so a later
    // flush can still write it.
    int32_t LogLocation(const SDeviceLocation& location, bool writeNow);

    // Writes one entry's line into its day's file. False when not possible or not written whole.
    bool WriteEntryToFile(const SLocationLogEntry& entry, bool& switched);

    // Writes the cached locations in order, stopping at the first failure; with `erase` removes the
    // ones it wrote (those after a failure stay cached). Returns how many were cached at the start.
    int32_t WriteMemoryLocationsToFile(bool erase);

    void ResetFile();
    void CloseFile();
    size_t GetCachedCount();
    std::u16string GetCurrentFilePath();

    // The line of an entry (UTF-8, CR LF included). False when the log time is no local date.
    static bool FormatLine(const SLocationLogEntry& entry, std::string& line);

  private:
    FileTime Now() const {
        const CServerClock* pClock = m_pClock.load();
        return pClock != nullptr ? pClock->GetUTCFileTime() : GetUTCFileTime();
    }
    CMutualExclusion m_lock;  // guards the cache and the counter
    std::deque<SLocationLogEntry> m_cache;
    uint32_t m_dwSequence = 0;
    int32_t m_iCacheLimit = kDefaultCacheLimit;
    CHistoryFileDay m_file;
    std::atomic<const CServerClock*> m_pClock{nullptr};
};
