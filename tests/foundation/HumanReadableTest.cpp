/*
 * Checks the formatting of time spans and byte sizes with tables of inputs and exact texts, most
 * of them at the edges where the unit changes. The time span functions write into a caller's
 * buffer and report through their return value, so small helpers check that value and hand back a
 * string.
 */
#include "foundation/HumanReadable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string TimeSpan(int64_t minutes) {
    char buffer[64];
    EXPECT_GT(FormatTimeSpan(minutes, buffer, sizeof buffer), 0);
    return buffer;
}

std::string ShortTimeSpan(int64_t seconds) {
    char buffer[64];
    EXPECT_GT(FormatShortTimeSpan(seconds, buffer, sizeof buffer), 0);
    return buffer;
}

}  // namespace

TEST(HumanReadableTest, TimeSpansUseTheLargestUnitAndTheNextOne) {
    struct Case {
        int64_t minutes;
        const char* text;
    };
    // A remainder shows only in the unit directly below the largest: 1500 is 1440 + 60, a day and
    // an hour, but 10081 is a week and one minute, with no whole day to show.
    const Case cases[] = {
        {0, "0 minutes"},        {59, "59 minutes"},        {60, "1 hours"},
        {61, "1 hours and 1 minutes"}, {1439, "23 hours and 59 minutes"}, {1440, "1 days"},
        {1500, "1 days and 1 hours"},  {10079, "6 days and 23 hours"},    {10080, "1 weeks"},
        {10081, "1 weeks"},            {11520, "1 weeks and 1 days"},     {10080LL * 1000000, "1000000 weeks"},
    };
    for (const Case& c : cases) EXPECT_EQ(TimeSpan(c.minutes), c.text) << c.minutes;
}

TEST(HumanReadableTest, ShortTimeSpansShowSecondsBelowAnHour) {
    struct Case {
        int64_t seconds;
        const char* text;
    };
    // 3605 is an hour and five seconds; minutes are the next unit and are zero, so the seconds are
    // dropped.
    const Case cases[] = {{0, "0 seconds"},    {59, "59 seconds"},      {60, "1 minutes"},
                          {125, "2 minutes and 5 seconds"}, {120, "2 minutes"}, {3599, "59 minutes and 59 seconds"},
                          {3600, "1 hours"},   {3605, "1 hours"},       {90000, "1 days and 1 hours"}};
    for (const Case& c : cases) EXPECT_EQ(ShortTimeSpan(c.seconds), c.text) << c.seconds;
}

TEST(HumanReadableTest, TimeSpanIntoASmallBufferReportsTruncation) {
    char buffer[5];
    EXPECT_EQ(FormatTimeSpan(61, buffer, sizeof buffer), -1);
    // All five bytes hold text with no terminator, so the string must be built with an explicit
    // length.
    EXPECT_EQ(std::string(buffer, 5), "1 hou");
    EXPECT_EQ(FormatShortTimeSpan(5, buffer, sizeof buffer), -1);
}

TEST(HumanReadableTest, ByteSizesPickTheirUnit) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    // Decimals grow with the unit: one for KB, two for MB, three for GB. The unit is chosen before
    // rounding, so 1048575 stays in KB and prints as 1024.0.
    const Case cases[] = {
        {0, "0 bytes"},           {1023, "1023 bytes"},         {1024, "1.0 KB"},
        {1536, "1.5 KB"},         {1048575, "1024.0 KB"},       {1048576, "1.00 MB"},
        {5u * 1048576 / 2, "2.50 MB"}, {1073741824ull, "1.000 GB"}, {1073741824ull * 1536, "1536.000 GB"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatByteSize(c.bytes), c.text) << c.bytes;
}
