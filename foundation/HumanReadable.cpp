/*
 * Turns minute, second and byte counts into short English text by picking the largest fitting unit
 * from ascending limits. Spans show at most two neighbouring units and drop the rest by integer
 * division; the seconds form hands whole minutes to the minutes form.
 */
#include "foundation/HumanReadable.h"

#include "foundation/TextFormat.h"

namespace {

constexpr int64_t kMinutesPerHour = 60;
constexpr int64_t kMinutesPerDay = 24 * kMinutesPerHour;
constexpr int64_t kMinutesPerWeek = 7 * kMinutesPerDay;

// A whole unit and its remainder in the next smaller unit.
int FormatPair(char* buffer, size_t size, int64_t whole, int64_t rest, const char* single, const char* pair) {
    // A zero remainder drops the second unit: 120 minutes gives "2 hours", 135 gives "2 hours and
    // 15 minutes".
    if (rest == 0) return FormatText(buffer, size, single, static_cast<long long>(whole));
    return FormatText(buffer, size, pair, static_cast<long long>(whole), static_cast<long long>(rest));
}

}  // namespace

int FormatTimeSpan(int64_t minutes, char* buffer, size_t size) {
    if (minutes < kMinutesPerHour) return FormatText(buffer, size, "%lld minutes", static_cast<long long>(minutes));
    if (minutes < kMinutesPerDay)
        return FormatPair(buffer, size, minutes / kMinutesPerHour, minutes % kMinutesPerHour, "%lld hours",
                          "%lld hours and %lld minutes");
    // 1500 minutes leave 60 after one day, so "1 days and 1 hours"; 1450 leave 10, which divides
    // to 0 hours, so "1 days".
    if (minutes < kMinutesPerWeek)
        return FormatPair(buffer, size, minutes / kMinutesPerDay, minutes % kMinutesPerDay / kMinutesPerHour,
                          "%lld days", "%lld days and %lld hours");
    return FormatPair(buffer, size, minutes / kMinutesPerWeek, minutes % kMinutesPerWeek / kMinutesPerDay,
                      "%lld weeks", "%lld weeks and %lld days");
}

int FormatShortTimeSpan(int64_t seconds, char* buffer, size_t size) {
    if (seconds < 60) return FormatText(buffer, size, "%lld seconds", static_cast<long long>(seconds));
    // Exact minutes fall through: 120 seconds become "2 minutes".
    if (seconds < 3600 && seconds % 60 != 0)
        return FormatText(buffer, size, "%lld minutes and %lld seconds", static_cast<long long>(seconds / 60),
                          static_cast<long long>(seconds % 60));
    return FormatTimeSpan(seconds / 60, buffer, size);
}

std::string FormatByteSize(uint64_t bytes) {
    constexpr uint64_t kKB = 1024;
    constexpr uint64_t kMB = kKB * 1024;
    constexpr uint64_t kGB = kMB * 1024;
    // The cast loses nothing, as the value is below 1024.
    if (bytes < kKB) return FormatString("%d bytes", static_cast<int>(bytes));
    // Dividing as double keeps the fraction: 1536 gives "1.5 KB".
    if (bytes < kMB) return FormatString("%3.1f KB", static_cast<double>(bytes) / kKB);
    if (bytes < kGB) return FormatString("%3.2f MB", static_cast<double>(bytes) / kMB);
    return FormatString("%.3f GB", static_cast<double>(bytes) / kGB);
}
