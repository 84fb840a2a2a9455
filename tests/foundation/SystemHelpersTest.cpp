/*
 * Checks the fixed answers of the system helpers, the error texts of the C library and the
 * shortest time a sleep may take.
 */
#include "foundation/SystemHelpers.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/Clock.h"

namespace {

TEST(SystemHelpersTest, StartUpAnswersAsTheLinuxPortDoes) {
    EXPECT_EQ(StartWinSock(), 0);
    EXPECT_TRUE(IsVistaOrLater());
    EXPECT_EQ(GetPathSeparator(), u'/');
    EXPECT_TRUE(YieldThread("test"));
}

TEST(SystemHelpersTest, ErrorTextIsTheSystemsOneLine) {
    EXPECT_EQ(GetErrorText(ENOENT), u"No such file or directory");
    EXPECT_EQ(GetErrorText(EACCES), u"Permission denied");
    EXPECT_EQ(GetErrorText(0), u"Success");
    // The wording for an unknown number is left open; it only has to stay on one line.
    const std::u16string unknown = GetErrorText(123456);
    EXPECT_EQ(unknown.find(u'\n'), std::u16string::npos);
}

TEST(SystemHelpersTest, SleepLastsAtLeastTheTimeAsked) {
    const int64_t start = platform::MonotonicMicroseconds();
    SleepMS(20);
    // No upper bound, because the scheduler may wake the thread late.
    EXPECT_GE(platform::MonotonicMicroseconds() - start, 20'000);
    SleepMS(0);
}

}  // namespace
