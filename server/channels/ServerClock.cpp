/*
 * Keeps the server's time as the system clock plus an offset in microseconds. Both public ways of
 * setting it from a date or a location convert to Unix microseconds for SetUnixMicroseconds, which
 * moves the host clock if allowed and otherwise stores the difference; reads add the offset back.
 */
#include "server/channels/ServerClock.h"

#include "platform/SystemTime.h"

namespace {

constexpr uint32_t kFlagGlobalTime = 0x10;
constexpr int64_t kMicrosecondsPerSecond = 1'000'000;

}  // namespace

bool CServerClock::SetTime(const SDateTime& local) {
    if (!local.IsValid()) return false;
    FileTime utc = 0;
    if (!LocalDateTimeToFileTime(local, &utc)) return false;
    // FileTime counts 100 ns ticks from 1601, so ten make a microsecond.
    return SetUnixMicroseconds(static_cast<int64_t>(utc / 10) -
                               kSecondsFrom1601To1970 * kMicrosecondsPerSecond);
}

bool CServerClock::SetTimeFromLocation(const SDeviceLocation& location) {
    if ((location.m_dwFlags & kFlagGlobalTime) == 0) return false;
    if (location.m_qwTimestamp < static_cast<uint64_t>(kMinimumGlobalTimeSeconds)) return false;
    // Unix seconds far beyond any calendar the clock can show are refused rather than overflowed.
    if (location.m_qwTimestamp > static_cast<uint64_t>(INT64_MAX / kMicrosecondsPerSecond)) return false;
    return SetUnixMicroseconds(static_cast<int64_t>(location.m_qwTimestamp) * kMicrosecondsPerSecond);
}

bool CServerClock::SetUnixMicroseconds(int64_t target) {
    if (m_bHostClockAllowed.load() && platform::SetRealtimeMicroseconds(target) == 0) {
        // An old offset left in place would be added on top of the corrected host clock.
        m_iOffsetUs.store(0);
        return true;
    }
    // A target of 5,000,000 against a system clock of 3,000,000 stores 2,000,000; one second later
    // a read gives 6,000,000.
    m_iOffsetUs.store(target - platform::RealtimeMicroseconds());
    return true;
}

FileTime CServerClock::GetUTCFileTime() const {
    return static_cast<FileTime>(GetUnixMicroseconds() + kSecondsFrom1601To1970 * kMicrosecondsPerSecond) *
           10;
}

int64_t CServerClock::GetUnixMicroseconds() const {
    return platform::RealtimeMicroseconds() + m_iOffsetUs.load();
}
