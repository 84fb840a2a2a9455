/*
 * Checks the SDateTime record: its validity window, ordering, conversion to and from Unix time,
 * time of day, and its text forms. Fixed tables hold the answers for boundaries such as leap days
 * and the ends of the valid window, and refused input is checked to leave the record as it was.
 * The last test ties the pieces together: it hands a list of instants to date(1), then compares
 * the printed lines with FromUnixTime plus formatting, and with parsing plus ToUnixTime. It needs
 * date on the system and a writable /tmp.
 */
#include "foundation/DateTime.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/CommandOutput.h"

namespace {

// Widens char by char without decoding, so the text must be ASCII; the digits and punctuation
// printed by date are.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

TEST(DateTimeTest, NewRecordIsAllZeroAndNotValid) {
    const SDateTime t;
    EXPECT_EQ(t, SDateTime(0, 0, 0, 0, 0, 0));
    EXPECT_FALSE(t.IsValid());
}

TEST(DateTimeTest, ValidityWindowIsTheHundredYearsFrom2013AndIgnoresMonthLengths) {
    struct Case {
        SDateTime t;
        bool valid;
    } const cases[] = {
        {{2012, 12, 31, 23, 59, 59}, false}, {{2013, 1, 1, 0, 0, 0}, true},
        {{2112, 12, 31, 23, 59, 59}, true},  {{2113, 1, 1, 0, 0, 0}, false},
        {{2023, 2, 31, 0, 0, 0}, true},      {{2023, 0, 1, 0, 0, 0}, false},
        {{2023, 13, 1, 0, 0, 0}, false},     {{2023, 1, 0, 0, 0, 0}, false},
        {{2023, 1, 32, 0, 0, 0}, false},     {{2023, 1, 1, 24, 0, 0}, false},
        {{2023, 1, 1, 0, 60, 0}, false},     {{2023, 1, 1, 0, 0, 60}, false},
        {{2023, 1, 1, -1, 0, 0}, false},
    };
    // The day is held to 1..31 whatever the month, which is why 2023-02-31 counts as valid while
    // day 0 and day 32 do not.
    for (const Case& c : cases) EXPECT_EQ(c.t.IsValid(), c.valid) << FormatDateTimeA(c.t);
}

TEST(DateTimeTest, OrderIsLexicographicFromYearToSecond) {
    const SDateTime base(2024, 5, 6, 7, 8, 9);
    const SDateTime later[] = {{2025, 1, 1, 0, 0, 0}, {2024, 6, 1, 0, 0, 0}, {2024, 5, 7, 0, 0, 0},
                               {2024, 5, 6, 8, 0, 0}, {2024, 5, 6, 7, 9, 0}, {2024, 5, 6, 7, 8, 10}};
    for (const SDateTime& t : later) {
        EXPECT_TRUE(base < t) << FormatDateTimeA(t);
        EXPECT_FALSE(t < base) << FormatDateTimeA(t);
        EXPECT_FALSE(t == base);
    }
    EXPECT_FALSE(base < base);
    EXPECT_TRUE(base == SDateTime(2024, 5, 6, 7, 8, 9));
}

TEST(DateTimeTest, LeapYearsFollowTheGregorianRule) {
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_FALSE(IsLeapYear(2100));
    EXPECT_FALSE(IsLeapYear(2023));
    EXPECT_FALSE(IsLeapYear(1900));
}

TEST(DateTimeTest, UnixTimeKnownAnswers) {
    // 2000-03-01 is day 11017: 30 * 365 = 10950, plus 7 leap days from 1972 to 1996, plus 31 + 29
    // days of January and February. 2147483648 is one past the 32-bit signed maximum, and -1 shows
    // that instants before 1970 round down to the previous day.
    struct Case {
        SDateTime t;
        int64_t seconds;
    } const cases[] = {
        {{1970, 1, 1, 0, 0, 0}, 0},
        {{2000, 3, 1, 0, 0, 0}, 11017LL * 86400},
        {{2000, 2, 29, 0, 0, 0}, 11016LL * 86400},
        {{2038, 1, 19, 3, 14, 8}, 2147483648LL},
        {{2100, 3, 1, 0, 0, 0}, 4107542400LL},
        {{2112, 12, 31, 23, 59, 59}, 4512671999LL},
        {{1969, 12, 31, 23, 59, 59}, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.t.ToUnixTime(), c.seconds) << FormatDateTimeA(c.t);
        SDateTime back;
        back.FromUnixTime(c.seconds);
        EXPECT_EQ(back, c.t) << c.seconds;
    }
}

TEST(DateTimeTest, Year2100HasNoFebruary29) {
    SDateTime t;
    // 2100 divides by 100 but not by 400, so the day after February 28 is March 1. A plain
    // every-fourth-year rule would give February 29 here.
    t.FromUnixTime(SDateTime(2100, 2, 28, 0, 0, 0).ToUnixTime() + 86400);
    EXPECT_EQ(t, SDateTime(2100, 3, 1, 0, 0, 0));
    // The day field is used as it is: 2100-02-29 is 2100-03-01.
    EXPECT_EQ(SDateTime(2100, 2, 29, 0, 0, 0).ToUnixTime(), SDateTime(2100, 3, 1, 0, 0, 0).ToUnixTime());
}

TEST(DateTimeTest, ToUnixTimeUsesDayAndTimeAsTheyAre) {
    EXPECT_EQ(SDateTime(2023, 4, 31, 0, 0, 0).ToUnixTime(), SDateTime(2023, 5, 1, 0, 0, 0).ToUnixTime());
    EXPECT_EQ(SDateTime(2023, 4, 1, 24, 0, 0).ToUnixTime(), SDateTime(2023, 4, 2, 0, 0, 0).ToUnixTime());
    // A month outside 1..12 yields 0, the same number as 1970-01-01 00:00:00, so the result alone
    // cannot tell a bad month from the epoch.
    EXPECT_EQ(SDateTime(2023, 0, 1, 0, 0, 0).ToUnixTime(), 0);
    EXPECT_EQ(SDateTime(2023, 13, 1, 0, 0, 0).ToUnixTime(), 0);
}

TEST(DateTimeTest, TimeOfDay) {
    SDateTime t(2024, 1, 2, 3, 4, 5);
    EXPECT_EQ(t.GetSecondsOfDay(), 3 * 3600 + 4 * 60 + 5);
    EXPECT_TRUE(t.SetTimeOfDay(86399));
    EXPECT_EQ(t, SDateTime(2024, 1, 2, 23, 59, 59));
    // The accepted range is 0..86399. A refused value leaves the record alone, so 23:59:59 from
    // the earlier call is still there afterwards.
    EXPECT_FALSE(t.SetTimeOfDay(86400));
    EXPECT_FALSE(t.SetTimeOfDay(-1));
    EXPECT_EQ(t, SDateTime(2024, 1, 2, 23, 59, 59));
    EXPECT_TRUE(t.SetTimeOfDay(0));
    EXPECT_EQ(t, SDateTime(2024, 1, 2, 0, 0, 0));
}

TEST(DateTimeTest, MonthNames) {
    EXPECT_EQ(std::u16string(GetMonthName(1)), u"January");
    EXPECT_EQ(std::u16string(GetMonthName(9)), u"September");
    EXPECT_EQ(std::u16string(GetMonthName(12)), u"December");
    EXPECT_EQ(std::u16string(GetMonthName(0)), u"Undefined");
    EXPECT_EQ(std::u16string(GetMonthName(13)), u"Undefined");
    EXPECT_EQ(std::u16string(GetMonthName(-1)), u"Undefined");
}

TEST(DateTimeTest, TextFormsAgree) {
    const SDateTime t(2024, 2, 9, 7, 5, 3);
    EXPECT_EQ(FormatDateTime(t), u"2024/02/09 07:05:03");
    EXPECT_EQ(FormatDateTimeA(t), "2024/02/09 07:05:03");
    // The layout takes 19 characters plus the NUL. The returned length leaves the NUL out.
    char buffer[20];
    EXPECT_EQ(FormatDateTimeBuffer(t, buffer, sizeof(buffer)), 19);
    EXPECT_STREQ(buffer, "2024/02/09 07:05:03");
    // printf widens fields that do not fit their width; the digit writer keeps their low digits.
    EXPECT_EQ(FormatDateTime(SDateTime(12345, 1, 1, 0, 0, 0)), u"12345/01/01 00:00:00");
    EXPECT_EQ(FormatDateTime(SDateTime()), u"0000/00/00 00:00:00");
}

TEST(DateTimeTest, BufferBelowTwentyGetsOnlyANul) {
    // 19 bytes would hold the characters but not the NUL, so the call writes an empty string
    // instead of cutting the text short.
    char buffer[19];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(FormatDateTimeBuffer(SDateTime(2024, 1, 1, 0, 0, 0), buffer, sizeof(buffer)), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');
    EXPECT_EQ(FormatDateTimeBuffer(SDateTime(2024, 1, 1, 0, 0, 0), buffer, 0), 0);
    EXPECT_EQ(buffer[1], 'x');
}

TEST(DateTimeTest, ParseAcceptsExactlyTheLayout) {
    SDateTime t;
    ASSERT_TRUE(ParseDateTime(u"2024/02/29 23:59:58", &t));
    EXPECT_EQ(t, SDateTime(2024, 2, 29, 23, 59, 58));
    // Parsing stops after the 19 characters of the layout, and what follows them is ignored.
    ASSERT_TRUE(ParseDateTime(u"2013/01/01 00:00:00 and more", &t));
    EXPECT_EQ(t, SDateTime(2013, 1, 1, 0, 0, 0));
    // No range test: callers use IsValid.
    ASSERT_TRUE(ParseDateTime(u"9999/99/99 99:99:99", &t));
    EXPECT_EQ(t, SDateTime(9999, 99, 99, 99, 99, 99));

    const char16_t* const refused[] = {
        u"2024-02-29 23:59:58", u"2024/02/29 23:59:5", u"2024/02/29T23:59:58", u"2024/02/29 23.59:58",
        u"2024/02/29 23:59.58", u"2O24/02/29 23:59:58", u"2024/2/29 23:59:58",  u"",
        u"2024/02/29 23:59:5x", u" 2024/02/29 23:59:58",
    };
    // The fields are non-zero and differ from those in the refused texts, so a parser that stored
    // fields before finding the error would be noticed.
    const SDateTime before(2000, 1, 2, 3, 4, 5);
    for (const char16_t* text : refused) {
        SDateTime untouched = before;
        EXPECT_FALSE(ParseDateTime(text, &untouched)) << std::string(text, text + std::u16string(text).size());
        EXPECT_EQ(untouched, before);
        EXPECT_FALSE(ParseDateTime(std::u16string(text), &untouched));
    }
    // The cast gives the null pointer a character type, which selects the pointer overload.
    EXPECT_FALSE(ParseDateTime(static_cast<const char16_t*>(nullptr), &t));
}

TEST(DateTimeTest, ParseReadsBackWhatFormatWrites) {
    const SDateTime t(2099, 12, 31, 23, 59, 59);
    SDateTime back;
    ASSERT_TRUE(ParseDateTime(FormatDateTime(t), &back));
    EXPECT_EQ(back, t);
}

// Against the C library's own calendar through date(1): random instants from 1970 to beyond 2112
// and the awkward ones, formatted and read back.
TEST(DateTimeTest, AgreesWithDateCommandOverTheCalendar) {
    ASSERT_TRUE(ToolAvailable("date")) << "date(1) is needed for this test";
    // Both sides of the start of 2000-02-29 (951782400), the 32-bit limit, February 28 and March 1
    // of 2100, the last second of 2112 and the one after it, and the last second of 9999.
    std::vector<int64_t> instants = {0,          59,         86399,      951782399,  951782400,  951868800,
                                     1709164800, 2147483647, 2147483648, 4107456000, 4107542400, 4512671999,
                                     4512672000, 253402300799};
    std::mt19937_64 rng(20240229);
    std::uniform_int_distribution<int64_t> pick(0, 5'000'000'000LL);
    for (int i = 0; i < 500; ++i) instants.push_back(pick(rng));

    // mkstemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/qvx-dates-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string lines;
    for (const int64_t t : instants) {
        lines += '@';
        lines += std::to_string(t);
        lines += '\n';
    }
    ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(fd);
    std::string output;
    // With -f, date prints one line per input line in the same order, which lets the loop below
    // pair them with the instants. Without -u the local time zone would shift the results.
    const int status = RunCommandCapture(std::string("date -u -f ") + path + " '+%Y/%m/%d %H:%M:%S'", &output);
    ::unlink(path);
    // Checked after the unlink, so a failing date command does not leave the temporary file
    // behind.
    ASSERT_EQ(status, 0);

    std::istringstream in(output);
    std::string expected;
    for (const int64_t t : instants) {
        ASSERT_TRUE(std::getline(in, expected)) << "date gave fewer lines than asked";
        SDateTime record;
        record.FromUnixTime(t);
        EXPECT_EQ(FormatDateTimeA(record), expected) << t;
        EXPECT_EQ(FormatDateTime(record), Wide(expected)) << t;
        SDateTime parsed;
        ASSERT_TRUE(ParseDateTime(Wide(expected), &parsed));
        EXPECT_EQ(parsed.ToUnixTime(), t) << expected;
    }
}

}  // namespace
