/*
 * Reads and sets the wall clock through a replaceable object, and converts between UTC seconds and
 * local calendar time with the C library. The microsecond functions ask CurrentSystemClock on each
 * call, so a replacement takes effect from the next call. The calendar conversions do not use that
 * object.
 */
#include "platform/SystemTime.h"

#include <time.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

class RealSystemClock final : public SystemClock {
public:
    int64_t NowMicroseconds() override {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
    }

    int SetMicroseconds(int64_t microsecondsSince1970) override {
        // Floor division so that times before 1970 keep a non-negative nanosecond part.
        int64_t seconds = microsecondsSince1970 / 1'000'000;
        int64_t micros = microsecondsSince1970 % 1'000'000;
        // Division in C++ rounds toward zero, so -1 microsecond gives 0 seconds and -1 micros; the
        // correction makes it -1 second and 999,999 micros.
        if (micros < 0) {
            micros += 1'000'000;
            --seconds;
        }
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(seconds);
        ts.tv_nsec = static_cast<long>(micros * 1000);
        return ::clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : errno;
    }
};

RealSystemClock g_realClock;
std::atomic<SystemClock*> g_replacement{nullptr};

}  // namespace

SystemClock& CurrentSystemClock() {
    // The acquire load pairs with the exchange in ReplaceSystemClock, so a thread that sees the
    // new pointer also sees the object as it was before being installed.
    SystemClock* clock = g_replacement.load(std::memory_order_acquire);
    return clock ? *clock : g_realClock;
}

SystemClock* ReplaceSystemClock(SystemClock* clock) {
    return g_replacement.exchange(clock, std::memory_order_acq_rel);
}

int64_t RealtimeMicroseconds() { return CurrentSystemClock().NowMicroseconds(); }

int SetRealtimeMicroseconds(int64_t microsecondsSince1970) {
    return CurrentSystemClock().SetMicroseconds(microsecondsSince1970);
}

bool UtcSecondsToLocal(int64_t secondsSince1970, CivilTime* local) {
    const time_t t = static_cast<time_t>(secondsSince1970);
    struct tm parts{};
    if (!::localtime_r(&t, &parts)) return false;
    if (local) {
        // struct tm counts years from 1900 and months from 0: March 2024 is stored as 124 and 2.
        local->year = parts.tm_year + 1900;
        local->month = parts.tm_mon + 1;
        local->day = parts.tm_mday;
        local->hour = parts.tm_hour;
        local->minute = parts.tm_min;
        local->second = parts.tm_sec;
    }
    return true;
}

bool LocalToUtcSeconds(const CivilTime& local, int64_t* secondsSince1970) {
    struct tm parts{};
    // mktime normalises fields that are out of range instead of rejecting them, so month 13 of
    // 2023 becomes January 2024. It does so in this copy; the caller's value stays as it was.
    parts.tm_year = local.year - 1900;
    parts.tm_mon = local.month - 1;
    parts.tm_mday = local.day;
    parts.tm_hour = local.hour;
    parts.tm_min = local.minute;
    parts.tm_sec = local.second;
    parts.tm_isdst = -1;
    // mktime answers -1 both for failure and for 1969-12-31 23:59:59 UTC; tm_wday tells them apart
    // (mktime leaves it untouched on failure).
    parts.tm_wday = -1;
    const time_t t = ::mktime(&parts);
    if (t == static_cast<time_t>(-1) && parts.tm_wday == -1) return false;
    if (secondsSince1970) *secondsSince1970 = static_cast<int64_t>(t);
    return true;
}

}  // namespace platform
