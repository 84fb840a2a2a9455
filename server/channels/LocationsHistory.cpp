/*
 * Records device locations as text lines in a file per day, or holds them in memory until they are
 * written. LogLocation either writes an entry directly or caches it, and
 * WriteMemoryLocationsToFile later writes the cached ones from the front. Both go through
 * WriteEntryToFile and FormatLine, with m_lock released during the write. The lock guards the
 * cache, the limit and the sequence counter, while the file object has its own lock.
 */
#include "server/channels/LocationsHistory.h"

#include <cstdio>

#include "foundation/DateTime.h"

namespace {

constexpr int64_t kSecondsPerDay = 86'400;
constexpr uint32_t kFlagHeight = 0x1;
constexpr uint32_t kFlagGlobalTime = 0x10;
constexpr uint64_t kMaximumGlobalDateSeconds = 253'402'300'799;  // 9999-12-31 23:59:59, four-digit years

}  // namespace

CLocationsHistory::CLocationsHistory()
    : m_file(&MakeDayFolder, "LocationsLog_%04d_%02d_%02d.txt", "DeviceLocations_%d.txt") {}

void CLocationsHistory::Configure(const std::u16string& directory, int32_t deviceID) {
    m_file.Configure(directory, deviceID);
}

void CLocationsHistory::SetCacheLimit(int32_t limit) {
    CMutualExclusionLock guard(m_lock);
    m_iCacheLimit = limit;
}

// Returns the number of cached locations after the call, or -1 when the cache is full. That check
// comes first, so a full cache also refuses a location meant to be written at once. If the direct
// write fails, the entry is cached instead.
int32_t CLocationsHistory::LogLocation(const SDeviceLocation& location, bool writeNow) {
    CMutualExclusionLock guard(m_lock);
    if (m_iCacheLimit >= 0 && static_cast<int64_t>(m_cache.size()) >= m_iCacheLimit) return -1;
    SLocationLogEntry entry;
    entry.dwSequence = ++m_dwSequence;
    entry.qwLogTime = Now();
    entry.location = location;
    if (writeNow) {
        guard.Unlock();
        bool switched = false;
        const bool written = WriteEntryToFile(entry, switched);
        guard.Lock();
        if (written) return static_cast<int32_t>(m_cache.size());
    }
    m_cache.push_back(entry);
    return static_cast<int32_t>(m_cache.size());
}

bool CLocationsHistory::WriteEntryToFile(const SLocationLogEntry& entry, bool& switched) {
    switched = false;
    std::string line;
    if (!FormatLine(entry, line)) return false;
    return m_file.WriteLine(entry.qwLogTime, line, switched);
}

// Returns the number of entries cached at the start, not the number written. Without erase the
// entries stay and the next call writes them again.
int32_t CLocationsHistory::WriteMemoryLocationsToFile(bool erase) {
    CMutualExclusionLock guard(m_lock);
    const size_t count = m_cache.size();
    if (count == 0) return 0;
    size_t written = 0;
    // Locations added during the writing lie beyond count and wait for the next call. The size is
    // tested again because the cache may shrink while the lock is released.
    while (written < count && written < m_cache.size()) {
        const SLocationLogEntry entry = m_cache[written];
        guard.Unlock();
        bool switched = false;
        const bool ok = WriteEntryToFile(entry, switched);
        guard.Lock();
        // Stops at the first failure, so that what was written is an unbroken run at the front,
        // which the erase below relies on.
        if (!ok) break;
        ++written;
    }
    if (erase) m_cache.erase(m_cache.begin(), m_cache.begin() + static_cast<std::ptrdiff_t>(written));
    return static_cast<int32_t>(count);
}

void CLocationsHistory::ResetFile() {
    m_file.ResetFile();
}

void CLocationsHistory::CloseFile() {
    m_file.CloseFile();
}

size_t CLocationsHistory::GetCachedCount() {
    CMutualExclusionLock guard(m_lock);
    return m_cache.size();
}

std::u16string CLocationsHistory::GetCurrentFilePath() {
    return m_file.GetCurrentFilePath();
}

bool CLocationsHistory::FormatLine(const SLocationLogEntry& entry, std::string& line) {
    SDateTime local;
    if (!FileTimeToLocalDateTime(entry.qwLogTime, &local)) return false;
    const SDeviceLocation& location = entry.location;
    char buffer[400];
    int length = FormatDateTimeBuffer(local, buffer, sizeof(buffer));
    if (length <= 0) return false;
    line.assign(buffer, static_cast<size_t>(length));
    // Six decimals are printed whatever the value: 52.5 becomes 52.500000.
    std::snprintf(buffer, sizeof(buffer), " qvx:DeviceID=%d qvx:Latitude=%3.6f qvx:Longitude=%3.6f",
                  static_cast<int32_t>(location.m_dwDeviceID), location.m_dLatitude, location.m_dLongitude);
    line += buffer;
    if ((location.m_dwFlags & kFlagHeight) != 0) {
        // Keeps six significant digits: 1234.567 becomes 1234.57.
        std::snprintf(buffer, sizeof(buffer), " qvx:Height=%g", location.m_dAltitude);
        line += buffer;
    }
    // A global time beyond four-digit years cannot be written in the file's date form: it is left out.
    if ((location.m_dwFlags & kFlagGlobalTime) != 0 && location.m_qwTimestamp <= kMaximumGlobalDateSeconds) {
        const int64_t seconds = static_cast<int64_t>(location.m_qwTimestamp);
        // A value below one day is taken as a time of day without a date: 45296 gives 123456, that
        // is 12:34:56. From 86400 on it counts as Unix time, so 86400 itself gives date 19700102
        // and time 000000.
        if (seconds < kSecondsPerDay) {
            std::snprintf(buffer, sizeof(buffer), " qvx:GlobalTime=%02d%02d%02d",
                          static_cast<int>((seconds / 3600) % 24), static_cast<int>((seconds / 60) % 60),
                          static_cast<int>(seconds % 60));
        } else {
            SDateTime global;
            global.FromUnixTime(seconds);
            std::snprintf(buffer, sizeof(buffer), " qvx:GlobalDate=%04d%02d%02d qvx:GlobalTime=%02d%02d%02d",
                          global.year, global.month, global.day, global.hour, global.minute, global.second);
        }
        line += buffer;
    }
    line += "\r\n";
    return true;
}
