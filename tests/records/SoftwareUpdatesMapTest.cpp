/*
 * Checks the map that offers updates by application type and platform. SetUpdate stores or
 * replaces the entry of a key, and FindNewerVersion fills its output arguments when the stored
 * version is higher than the caller's. The outputs are also checked after a failed lookup, because
 * callers may rely on their old values.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/SoftwareUpdatesMap.h"

namespace {

TEST(SoftwareUpdatesMapTest, NewerVersionIsOfferedOnlyForItsKey) {
    CSoftwareUpdatesMap updates;
    EXPECT_FALSE(updates.GetSettings().EnableSoftwareUpdates);
    updates.SetUpdate(6, 7, {7, u"Setup_QVX_7.exe", 123456});
    updates.SetUpdate(6, 1, {9, u"Setup_QVX_9.exe", 99});
    EXPECT_EQ(updates.GetCount(), 2u);

    struct Case {
        int32_t applicationType;
        int32_t platform;
        int32_t current;
        bool found;
    };
    // Key {6, 7} holds version 7, so 6 finds it while 7 and 8 do not. The swapped key {7, 6} is a
    // different key, and {6, 2} has no entry. A current version of -1 is below 9 and therefore
    // finds {6, 1}.
    const Case cases[] = {
        {6, 7, 7, false},                                      // same version
        {6, 7, 6, true},  {6, 7, 8, false}, {7, 6, 0, false},  // key compared as {application, platform}
        {6, 2, 0, false}, {6, 1, -1, true},
    };
    for (const Case& c : cases) {
        // These starting values cannot come from an entry, so the checks below can tell an output
        // that was written from one left alone.
        std::u16string fileName = u"untouched";
        int32_t fileSize = -1;
        int32_t version = -1;
        std::u16string other = u"x";
        EXPECT_EQ(updates.FindNewerVersion(c.applicationType, c.platform, c.current, fileName, fileSize,
                                           version, other),
                  c.found)
            << c.applicationType << "/" << c.platform << " at " << c.current;
        if (c.found) {
            EXPECT_TRUE(other.empty());
            EXPECT_NE(fileName, u"untouched");
        } else {
            EXPECT_EQ(fileName, u"untouched");
            EXPECT_EQ(fileSize, -1);
            EXPECT_EQ(version, -1);
            EXPECT_EQ(other, u"x");
        }
    }
    std::u16string fileName;
    int32_t fileSize = 0;
    int32_t version = 0;
    std::u16string other;
    ASSERT_TRUE(updates.FindNewerVersion(6, 7, 6, fileName, fileSize, version, other));
    EXPECT_EQ(fileName, u"Setup_QVX_7.exe");
    EXPECT_EQ(fileSize, 123456);
    EXPECT_EQ(version, 7);

    updates.SetUpdate(6, 7, {8, u"Setup_QVX_8.exe", 1});  // replaces
    ASSERT_TRUE(updates.FindNewerVersion(6, 7, 7, fileName, fileSize, version, other));
    EXPECT_EQ(version, 8);
    updates.Clear();
    // Even current version 0 finds nothing once the map is cleared.
    EXPECT_FALSE(updates.FindNewerVersion(6, 7, 0, fileName, fileSize, version, other));
}

}  // namespace
