#pragma once
#include <cstdint>

#include "foundation/DateTime.h"

// The system clock and conversions between its time representations:
// - FileTime: unsigned 64-bit count of 100-nanosecond ticks since 1601-01-01 00:00:00 UTC;
// - microseconds since 1601-01-01 UTC: FileTime / 10;
// - Unix seconds: seconds since 1970-01-01 UTC (11644473600 seconds after 1601-01-01);
// - SDateTime, in UTC or local time as each function says (sub-second parts are dropped when converting
//   to it and are 0 when converting from it).
// The clock is read and set through platform::CurrentSystemClock, which tests replace. Stateless;
// every function may be called from any thread.

using FileTime = uint64_t;

constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;
constexpr uint64_t kFileTimeTicksPerSecond = 10'000'000;

// The current UTC time as a FileTime (microsecond resolution).
FileTime GetUTCFileTime();
// The current UTC time in microseconds since 1601: GetUTCFileTime() / 10.
uint64_t GetUTCTimeMicroseconds();

// Unsigned division by 10.
uint64_t FileTimeToMicroseconds(FileTime fileTime);
// A signed difference of two FileTimes in microseconds (signed division by 10).
int64_t FileTimeSpanToMicroseconds(int64_t fileTimeSpan);

// The current time in seconds since 1970, with microsecond resolution.
double GetUnixTimeDouble();
// The same truncated to whole seconds.
int64_t GetUnixTime();

// The calendar form of a FileTime, no time-zone conversion. False (out untouched) for values of 2^63
// and more, which the platform format does not define.
bool FileTimeToDateTime(FileTime fileTime, SDateTime* out);
// The FileTime of a calendar time read as UTC. False when the record is not a real time: year
// 1601-30827, a day that exists in its month, hour 0-23, minute and second 0-59.
bool DateTimeToFileTime(const SDateTime& dateTime, FileTime* out);

// A UTC FileTime as the local calendar time of the process's time zone. False when it cannot be
// represented.
bool FileTimeToLocalDateTime(FileTime utc, SDateTime* out);
// A local calendar time as a UTC FileTime; the record is checked as in DateTimeToFileTime. Daylight
// saving is that of the date itself.
bool LocalDateTimeToFileTime(const SDateTime& local, FileTime* utc);

// The current time as local calendar time.
void GetLocalDateTime(SDateTime* out);

// Sets the system clock to a local calendar time. No privilege is requested: this succeeds only when
// the process may already set the clock. False when the record is not a real time or the clock
// refuses; the reason (EPERM, EINVAL …) is left in errno.
bool SetLocalSystemTime(const SDateTime& local);
