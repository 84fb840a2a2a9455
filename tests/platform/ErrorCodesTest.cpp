/*
 * Checks the table that pairs Windows code names and values with Linux ones, first as a whole for
 * unique names and non-zero Linux values, then by sample entries. The error text functions and
 * LastError are checked against known errno values.
 */
#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(ErrorCodesTest, TableNamesEveryWindowsCodeOnceWithItsLinuxValue) {
    size_t count = 0;
    const platform::SystemCodeMapping* table = platform::SystemCodeTable(&count);
    ASSERT_GT(count, 0u);
    std::set<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        // insert reports false in second when the name is already in the set, which exposes a
        // duplicate.
        EXPECT_TRUE(names.insert(table[i].name).second) << table[i].name;
        EXPECT_NE(table[i].linuxValue, 0) << table[i].name;
    }
    // The codes the system compares most often.
    auto find = [&](const char* name) {
        for (size_t i = 0; i < count; ++i)
            if (std::string(table[i].name) == name) return table[i];
        // A missing name yields zeros, which fail the comparisons below since every expected value
        // is non-zero.
        return platform::SystemCodeMapping{"", 0, 0};
    };
    EXPECT_EQ(find("ERROR_IO_PENDING").windowsValue, 997);
    EXPECT_EQ(find("ERROR_IO_PENDING").linuxValue, EINPROGRESS);
    EXPECT_EQ(find("WSAEWOULDBLOCK").windowsValue, 10035);
    EXPECT_EQ(find("WSAEWOULDBLOCK").linuxValue, EWOULDBLOCK);
    EXPECT_EQ(find("ERROR_ALREADY_EXISTS").linuxValue, EEXIST);
    EXPECT_EQ(find("POLLRDNORM").linuxValue, POLLIN);
    EXPECT_EQ(find("POLLWRNORM").linuxValue, POLLOUT);
}

TEST(ErrorCodesTest, ErrorTextIsTheSystemsText) {
    EXPECT_EQ(platform::ErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(platform::ErrorTextW(ENOENT), u"No such file or directory");
    errno = EACCES;
    EXPECT_EQ(platform::LastError(), EACCES);
}
