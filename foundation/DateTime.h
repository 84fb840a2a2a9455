#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The system's calendar date and time: six numbers, Gregorian calendar, no time zone of its own (each
// producer says whether it holds UTC or local time). Its one text form is "YYYY/MM/DD hh:mm:ss".
// Plain value type; every function here is reentrant.
struct SDateTime {
    int32_t year = 0;    // four-digit year, e.g. 2024
    int32_t month = 0;   // 1-12
    int32_t day = 0;     // 1-31
    int32_t hour = 0;    // 0-23
    int32_t minute = 0;  // 0-59
    int32_t second = 0;  // 0-59

    // All fields 0: not a valid time.
    SDateTime() = default;
    SDateTime(int32_t y, int32_t mo, int32_t d, int32_t h, int32_t mi, int32_t s)
        : year(y), month(mo), day(d), hour(h), minute(mi), second(s) {}

    bool operator==(const SDateTime& other) const;
    // Lexicographic on year, month, day, hour, minute, second.
    bool operator<(const SDateTime& other) const;

    // Years 2013 to 2112 inclusive, month 1-12, day 1-31 (the month's own length plays no part),
    // hour 0-23, minute 0-59, second 0-59.
    bool IsValid() const;

    // hour × 3600 + minute × 60 + second.
    int32_t GetSecondsOfDay() const;
    // Sets hour, minute and second from seconds since midnight; false and nothing changed when the
    // value is outside 0..86399. The date stays.
    bool SetTimeOfDay(int32_t seconds);

    // Seconds since 1970-01-01 00:00:00 of the record read as a Gregorian date and time; 0 when the
    // month is not 1-12. Day and time are used as they are, so day 31 of a 30-day month is the first
    // of the next one.
    int64_t ToUnixTime() const;
    // The inverse of ToUnixTime over the Gregorian calendar. Seconds before 1970 give the dates before
    // it.
    void FromUnixTime(int64_t seconds);
};

// The Gregorian rule: divisible by 4 and not by 100, or divisible by 400.
bool IsLeapYear(int32_t year);

// Days from 1970-01-01 to the first day of month `month` (1-12) of `year` (negative before 1970).
int64_t DaysBeforeMonth(int32_t year, int32_t month);

// "January" … "December" for 1-12; "Undefined" for any other number. Static text.
const char16_t* GetMonthName(int32_t month);

// "%04d/%02d/%02d %02d:%02d:%02d" of year, month, day, hour, minute, second (19 characters for a valid
// record).
std::u16string FormatDateTime(const SDateTime& dateTime);

// Writes the same 19 characters digit by digit and a NUL into `buffer` and returns 19. With a `size`
// below 20 it writes only a NUL (when `size` is at least 1) and returns 0. Fields outside their digit
// count keep only their low digits.
int FormatDateTimeBuffer(const SDateTime& dateTime, char* buffer, size_t size);
// The text of FormatDateTimeBuffer as an 8-bit string.
std::string FormatDateTimeA(const SDateTime& dateTime);

// Reads exactly the layout "YYYY/MM/DD hh:mm:ss": at least 19 characters, digits at 0-3, 5-6, 8-9,
// 11-12, 14-15, 17-18, '/' at 4 and 7, ' ' at 10, ':' at 13 and 16; what follows position 18 is
// ignored. Fills the six fields and returns true; false with `out` untouched on any mismatch. No range
// test: callers use SDateTime::IsValid. A null text is refused.
bool ParseDateTime(const char16_t* text, SDateTime* out);
bool ParseDateTime(const std::u16string& text, SDateTime* out);
