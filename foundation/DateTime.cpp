/*
 * Converts between six-field calendar records, seconds since 1970 and one fixed 19-character text.
 * Both directions of the second count find the start of the year first and then use the cumulative
 * month table, so they agree on leap years. Parsing checks the layout alone; whether the numbers
 * make a usable date is the separate question IsValid answers. Calls share nothing but constant
 * tables.
 */
#include "foundation/DateTime.h"

#include <cstdio>

namespace {

// IsValid alone uses these year bounds; the conversions also work on years outside them.
constexpr int32_t kFirstValidYear = 2013;
constexpr int32_t kLastValidYear = 2112;  // 100 years from kFirstValidYear
constexpr int64_t kSecondsPerDay = 86'400;

// Cumulative days before each month, common and leap year.
constexpr int32_t kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr const char16_t* kMonthNames[12] = {
    u"January", u"February", u"March",     u"April",   u"May",      u"June",
    u"July",    u"August",   u"September", u"October", u"November", u"December",
};

// Rounds toward minus infinity, where C++ division rounds toward zero: FloorDiv(-1, 86400) is -1,
// so the second before 1970 falls on the day before. `b` must not be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Leap days in the years before `year`, counted from year 1 (proleptic Gregorian).
int64_t LeapDaysBefore(int64_t year) {
    // The year itself stays out, because its own leap day is counted by the month table. For 1970
    // this gives 492 - 19 + 4 = 477.
    const int64_t y = year - 1;
    return FloorDiv(y, 4) - FloorDiv(y, 100) + FloorDiv(y, 400);
}

// Days from 1970-01-01 to January 1 of `year`.
int64_t DaysBeforeYear(int64_t year) {
    // For 1973 this is 1095 + 478 - 477 = 1096, the extra day being that of 1972.
    return 365 * (year - 1970) + LeapDaysBefore(year) - LeapDaysBefore(1970);
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Makes no checks: the caller must already know that each of these positions holds a digit.
int32_t Digits(const char16_t* text, int first, int count) {
    int32_t value = 0;
    for (int i = 0; i < count; ++i) value = value * 10 + (text[first + i] - u'0');
    return value;
}

// The low `count` decimal digits of `value` (its magnitude), most significant first.
void PutDigits(char* out, int32_t value, int count) {
    // Negating as unsigned gives the right magnitude even for the lowest int32_t, whose signed
    // negation would overflow.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    // Filling from the right drops the high digits: 12345 in four places gives "2345".
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
}

}  // namespace

bool SDateTime::operator==(const SDateTime& other) const {
    return year == other.year && month == other.month && day == other.day && hour == other.hour &&
           minute == other.minute && second == other.second;
}

// Compares fields as stored, without normalizing: April 31 sorts before May 1, though ToUnixTime
// gives both the same value.
bool SDateTime::operator<(const SDateTime& other) const {
    if (year != other.year) return year < other.year;
    if (month != other.month) return month < other.month;
    if (day != other.day) return day < other.day;
    if (hour != other.hour) return hour < other.hour;
    if (minute != other.minute) return minute < other.minute;
    return second < other.second;
}

// A record can pass here and still roll over in ToUnixTime: 2023/02/31 converts as March 3.
bool SDateTime::IsValid() const {
    return year >= kFirstValidYear && year <= kLastValidYear && month >= 1 && month <= 12 && day >= 1 &&
           day <= 31 && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 &&
           second <= 59;
}

int32_t SDateTime::GetSecondsOfDay() const { return hour * 3600 + minute * 60 + second; }

bool SDateTime::SetTimeOfDay(int32_t seconds) {
    if (seconds < 0 || seconds > 86'399) return false;
    hour = seconds / 3600;
    // For 45296 seconds: hour 12, then 754 whole minutes leave 34, and the second is 56.
    minute = (seconds / 60) % 60;
    second = seconds % 60;
    return true;
}

int64_t SDateTime::ToUnixTime() const {
    // DaysBeforeMonth also returns 0 for a bad month, which here would count as January 1970, so
    // such a record leaves before day and time are added.
    if (month < 1 || month > 12) return 0;
    const int64_t days = DaysBeforeMonth(year, month) + static_cast<int64_t>(day) - 1;
    return days * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 +
           second;
}

void SDateTime::FromUnixTime(int64_t seconds) {
    // Flooring keeps the time of day within 0..86399 for negative input as well: -1 gives day -1
    // and second 86399, which is 1969/12/31 23:59:59.
    int64_t days = FloorDiv(seconds, kSecondsPerDay);
    const int64_t secondsOfDay = seconds - days * kSecondsPerDay;
    hour = static_cast<int32_t>(secondsOfDay / 3600);
    minute = static_cast<int32_t>((secondsOfDay / 60) % 60);
    second = static_cast<int32_t>(secondsOfDay % 60);

    // An estimate of the year from the mean Gregorian year, then corrected by at most a step each way.
    int64_t y = 1970 + FloorDiv(days * 400, 146'097);
    while (DaysBeforeYear(y) > days) --y;
    while (DaysBeforeYear(y + 1) <= days) ++y;
    // From here `days` is the zero-based day within year `y`.
    days -= DaysBeforeYear(y);

    const int32_t* table = kDaysBeforeMonth[IsLeapYear(static_cast<int32_t>(y)) ? 1 : 0];
    // Steps down from December to the last month that starts on or before the day. Day 59 is
    // February 29 in a leap year (60 > 59, then 59 - 31 + 1) and March 1 in a common one.
    int32_t m = 12;
    while (m > 1 && table[m - 1] > days) --m;
    year = static_cast<int32_t>(y);
    month = m;
    day = static_cast<int32_t>(days - table[m - 1] + 1);
}

bool IsLeapYear(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int64_t DaysBeforeMonth(int32_t year, int32_t month) {
    // Keeps the table index in range. 0 is also the true answer for January 1970, so it does not
    // by itself signal a bad month.
    if (month < 1 || month > 12) return 0;
    return DaysBeforeYear(year) + kDaysBeforeMonth[IsLeapYear(year) ? 1 : 0][month - 1];
}

const char16_t* GetMonthName(int32_t month) {
    if (month < 1 || month > 12) return u"Undefined";
    return kMonthNames[month - 1];
}

std::u16string FormatDateTime(const SDateTime& dateTime) {
    // The text is ASCII: the C library formats it and each byte widens to one unit.
    char text[96];
    // The widths are minimums, so a five-digit year lengthens the text, where FormatDateTimeBuffer
    // would cut it. Even six 11-character numbers and five separators make 71 characters, which
    // fit.
    const int n = std::snprintf(text, sizeof(text), "%04d/%02d/%02d %02d:%02d:%02d", dateTime.year,
                                dateTime.month, dateTime.day, dateTime.hour, dateTime.minute, dateTime.second);
    std::u16string wide;
    if (n <= 0) return wide;
    wide.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n && i < static_cast<int>(sizeof(text)) - 1; ++i) {
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
    }
    return wide;
}

int FormatDateTimeBuffer(const SDateTime& dateTime, char* buffer, size_t size) {
    constexpr int kLength = 19;
    if (!buffer || size == 0) return 0;
    // All or nothing: the digits are written only when the 19 characters and the NUL both fit.
    if (size < kLength + 1) {
        buffer[0] = '\0';
        return 0;
    }
    // Layout: YYYY/MM/DD hh:mm:ss
    PutDigits(buffer + 0, dateTime.year, 4);
    buffer[4] = '/';
    PutDigits(buffer + 5, dateTime.month, 2);
    buffer[7] = '/';
    PutDigits(buffer + 8, dateTime.day, 2);
    buffer[10] = ' ';
    PutDigits(buffer + 11, dateTime.hour, 2);
    buffer[13] = ':';
    PutDigits(buffer + 14, dateTime.minute, 2);
    buffer[16] = ':';
    PutDigits(buffer + 17, dateTime.second, 2);
    buffer[kLength] = '\0';
    return kLength;
}

std::string FormatDateTimeA(const SDateTime& dateTime) {
    char buffer[20];
    // The buffer is exactly the 20 bytes FormatDateTimeBuffer needs, so the result has 19
    // characters whatever the fields hold.
    const int n = FormatDateTimeBuffer(dateTime, buffer, sizeof(buffer));
    return std::string(buffer, static_cast<size_t>(n));
}

bool ParseDateTime(const char16_t* text, SDateTime* out) {
    if (!text) return false;
    // Position by position; a NUL before position 19 fails the test at its own position.
    static constexpr char kLayout[] = "dddd/dd/dd dd:dd:dd";
    for (int i = 0; i < 19; ++i) {
        const char16_t c = text[i];
        if (kLayout[i] == 'd' ? !IsDigit(c) : c != static_cast<char16_t>(kLayout[i])) return false;
    }
    // With a null `out` the call is a pure layout test. Storing starts only after all 19 positions
    // matched, which also meets the precondition of Digits.
    if (!out) return true;
    out->year = Digits(text, 0, 4);
    out->month = Digits(text, 5, 2);
    out->day = Digits(text, 8, 2);
    out->hour = Digits(text, 11, 2);
    out->minute = Digits(text, 14, 2);
    out->second = Digits(text, 17, 2);
    return true;
}

bool ParseDateTime(const std::u16string& text, SDateTime* out) {
    if (text.size() < 19) return false;
    return ParseDateTime(text.c_str(), out);
}
