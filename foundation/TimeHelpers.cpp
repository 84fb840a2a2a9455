/*
 * Converts between 100-nanosecond tick counts since 1601, Unix seconds and calendar records, and
 * reads and sets the clock through the platform layer. Unix seconds are the meeting point: ticks
 * are scaled down and shifted to 1970 before a calendar record is built, and a calendar record is
 * checked before it goes the opposite way. Nothing is cached between calls, and only a failed
 * clock change writes errno here.
 */
#include "foundation/TimeHelpers.h"

#include <cerrno>

#include "platform/SystemTime.h"

namespace {

constexpr int64_t kMicrosecondsFrom1601To1970 = kSecondsFrom1601To1970 * 1'000'000;
constexpr int32_t kLastFileTimeYear = 30'827;

int32_t DaysInMonth(int32_t year, int32_t month) {
    static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && IsLeapYear(year)) return 29;
    return kDays[month - 1];
}

// The platform's own test for a calendar time it can turn into a file time.
bool IsRealTime(const SDateTime& t) {
    // The month range is tested before DaysInMonth runs, because that function indexes its table
    // with month - 1. April 31 fails here since kDays[3] is 30.
    return t.year >= 1601 && t.year <= kLastFileTimeYear && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= DaysInMonth(t.year, t.month) && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 &&
           t.minute <= 59 && t.second >= 0 && t.second <= 59;
}

// Seconds since 1970 to a FileTime; false before 1601.
bool UnixSecondsToFileTime(int64_t seconds, FileTime* out) {
    // Second 0 of 1970 becomes 11644473600 here and 116444736000000000 ticks below. A null `out`
    // still gets the answer whether the time can be represented.
    const int64_t since1601 = seconds + kSecondsFrom1601To1970;
    if (since1601 < 0) return false;
    if (out) *out = static_cast<FileTime>(since1601) * kFileTimeTicksPerSecond;
    return true;
}

int64_t FileTimeToUnixSeconds(FileTime fileTime) {
    // Dividing while still unsigned rounds towards the earlier second, also before 1970: one tick
    // before 1970 gives 11644473599 - 11644473600 = -1.
    return static_cast<int64_t>(fileTime / kFileTimeTicksPerSecond) - kSecondsFrom1601To1970;
}

platform::CivilTime ToCivil(const SDateTime& t) {
    platform::CivilTime c;
    c.year = t.year;
    c.month = t.month;
    c.day = t.day;
    c.hour = t.hour;
    c.minute = t.minute;
    c.second = t.second;
    return c;
}

}  // namespace

FileTime GetUTCFileTime() {
    // A clock set before 1601 reads as 0, since a negative count would wrap to a huge unsigned
    // value.
    const int64_t since1601 = platform::RealtimeMicroseconds() + kMicrosecondsFrom1601To1970;
    return since1601 < 0 ? 0 : static_cast<FileTime>(since1601) * 10;
}

uint64_t GetUTCTimeMicroseconds() { return GetUTCFileTime() / 10; }

uint64_t FileTimeToMicroseconds(FileTime fileTime) { return fileTime / 10; }

int64_t FileTimeSpanToMicroseconds(int64_t fileTimeSpan) { return fileTimeSpan / 10; }

double GetUnixTimeDouble() {
    // From microseconds since 1970 rather than since 1601: the smaller number keeps every microsecond
    // in a double's 53 bits.
    const int64_t since1970 = static_cast<int64_t>(GetUTCTimeMicroseconds()) - kMicrosecondsFrom1601To1970;
    return static_cast<double>(since1970) / 1e6;
}

int64_t GetUnixTime() {
    // Signed division truncates towards zero, so half a second before 1970 gives 0.
    return (static_cast<int64_t>(GetUTCTimeMicroseconds()) - kMicrosecondsFrom1601To1970) / 1'000'000;
}

bool FileTimeToDateTime(FileTime fileTime, SDateTime* out) {
    if (fileTime >= (static_cast<uint64_t>(1) << 63)) return false;
    SDateTime t;
    t.FromUnixTime(FileTimeToUnixSeconds(fileTime));
    if (out) *out = t;
    return true;
}

bool DateTimeToFileTime(const SDateTime& dateTime, FileTime* out) {
    if (!IsRealTime(dateTime)) return false;
    return UnixSecondsToFileTime(dateTime.ToUnixTime(), out);
}

bool FileTimeToLocalDateTime(FileTime utc, SDateTime* out) {
    if (utc >= (static_cast<uint64_t>(1) << 63)) return false;
    platform::CivilTime local;
    // The result goes into a temporary, so `out` stays untouched on failure.
    if (!platform::UtcSecondsToLocal(FileTimeToUnixSeconds(utc), &local)) return false;
    if (out) *out = SDateTime(local.year, local.month, local.day, local.hour, local.minute, local.second);
    return true;
}

bool LocalDateTimeToFileTime(const SDateTime& local, FileTime* utc) {
    if (!IsRealTime(local)) return false;
    int64_t seconds = 0;
    if (!platform::LocalToUtcSeconds(ToCivil(local), &seconds)) return false;
    // A valid record can still fail here: 1601-01-01 00:00 in a zone one hour ahead of UTC lies
    // 3600 seconds before the first tick.
    return UnixSecondsToFileTime(seconds, utc);
}

void GetLocalDateTime(SDateTime* out) {
    SDateTime now;
    // When the zone conversion fails, the UTC calendar time is returned in its place.
    if (!FileTimeToLocalDateTime(GetUTCFileTime(), &now)) FileTimeToDateTime(GetUTCFileTime(), &now);
    if (out) *out = now;
}

bool SetLocalSystemTime(const SDateTime& local) {
    FileTime utc = 0;
    if (!LocalDateTimeToFileTime(local, &utc)) {
        errno = EINVAL;
        return false;
    }
    const int64_t since1970 = static_cast<int64_t>(utc / 10) - kMicrosecondsFrom1601To1970;
    const int rc = platform::SetRealtimeMicroseconds(since1970);
    if (rc != 0) {
        // The platform call returns its error code, which is copied to errno for the caller.
        errno = rc;
        return false;
    }
    return true;
}
