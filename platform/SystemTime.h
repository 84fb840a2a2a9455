#pragma once
#include <cstdint>

// The system (wall) clock, CLOCK_REALTIME, and the calendar in local time. Reading and setting the
// clock go through one replaceable object so that tests never touch the machine's real clock.

namespace platform {

// A source of wall-clock time in microseconds since 1970-01-01 00:00:00 UTC.
class SystemClock {
public:
    virtual ~SystemClock() = default;
    // The current time. Never fails.
    virtual int64_t NowMicroseconds() = 0;
    // Sets the clock. Returns 0 on success or an errno value (EPERM without the right to set it).
    virtual int SetMicroseconds(int64_t microsecondsSince1970) = 0;
};

// The clock in use: the real one (clock_gettime / clock_settime) unless a test has replaced it.
SystemClock& CurrentSystemClock();

// Makes `clock` the clock in use (null: the real clock again) and returns the one it replaces
// (null when that was the real clock). The object must outlive its use. Thread-safe, but meant to be
// called while no other thread reads the clock.
SystemClock* ReplaceSystemClock(SystemClock* clock);

// CurrentSystemClock().NowMicroseconds() and SetMicroseconds(); the setter returns 0 or errno.
int64_t RealtimeMicroseconds();
int SetRealtimeMicroseconds(int64_t microsecondsSince1970);

// A calendar date and time of day; months 1-12, days 1-31.
struct CivilTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The local time (time zone of the process, TZ) of a UTC instant. False when the C library cannot
// represent it.
bool UtcSecondsToLocal(int64_t secondsSince1970, CivilTime* local);

// The UTC instant of a local calendar time (mktime with the daylight-saving flag left to the library:
// a time that falls in a skipped hour is moved forward, an ambiguous one takes the library's choice).
// False when it cannot be represented.
bool LocalToUtcSeconds(const CivilTime& local, int64_t* secondsSince1970);

}  // namespace platform
