/*
 * Checks the in-memory access lists: password checks, the lookup of access levels, edits by index
 * or by key, and the mapping from command permissions to levels. Each test fills its own
 * CAccessLists and then queries it. A query uses the lists' own defaults unless the call passes an
 * SAccessDefaults, so the same entries can give different answers. Freshly made lists accept
 * unknown users and devices and give level 8, which is why several checks succeed without a
 * matching entry.
 */
#include <gtest/gtest.h>

#include <string>

#include "security/MD5Hex.h"
#include "server/collections/AccessLists.h"

namespace {

// Used to present a stored digest as if it were the password, which must not pass.
std::u16string Digest(const std::u16string& password) {
    std::u16string digest;
    GetMD5HexW(password, 1, digest);
    return digest;
}

}  // namespace

TEST(AccessListsTest, EmptyListsGiveEightAndPassEveryCheck) {
    CAccessLists lists;
    EXPECT_EQ(lists.GetDeviceAccessLevel(5), kAccessAdministrative);
    EXPECT_EQ(lists.GetUserAccessLevel(u"anna"), kAccessAdministrative);
    EXPECT_EQ(lists.GetUserDeviceAccessLevel(u"anna", 5), kAccessAdministrative);
    EXPECT_TRUE(lists.CheckUserPassword(u"anna", u"whatever"));
    EXPECT_TRUE(lists.CheckDevicePassword(5, u"whatever"));
    EXPECT_FALSE(lists.HasDigestPasswords());
    // The inner parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(lists.GetDefaults(), (SAccessDefaults{false, 8, true, true}));
}

TEST(AccessListsTest, DigestUserPassesWithItsPasswordOnlyAndHasNoPlainPassword) {
    CAccessLists lists;
    // With false as the last argument the password is kept only as a digest: it can be checked but
    // not given back.
    lists.AddUser(u"bob", u"s3cret", false);
    EXPECT_TRUE(lists.CheckUserPassword(u"bob", u"s3cret"));
    EXPECT_FALSE(lists.CheckUserPassword(u"bob", Digest(u"s3cret")));
    EXPECT_FALSE(lists.CheckUserPassword(u"bob", u"S3cret"));
    std::u16string password = u"untouched";
    EXPECT_FALSE(lists.GetUserPassword(u"bob", password));
    // A failed lookup leaves the caller's string as it was, so callers must test the result and
    // not the string.
    EXPECT_EQ(password, u"untouched");
    EXPECT_TRUE(lists.HasDigestPasswords());
}

TEST(AccessListsTest, PlainUserGivesItsPasswordAndNamesAreCaseSensitive) {
    CAccessLists lists;
    lists.AddUser(u"anna", u"pw", true);
    std::u16string password;
    EXPECT_TRUE(lists.GetUserPassword(u"anna", password));
    EXPECT_EQ(password, u"pw");
    EXPECT_FALSE(lists.GetUserPassword(u"Anna", password));
    EXPECT_TRUE(lists.CheckUserPassword(u"anna", u"pw"));
    EXPECT_FALSE(lists.CheckUserPassword(u"anna", u"pw "));
    EXPECT_FALSE(lists.CheckUserPassword(u"anna", u""));
    EXPECT_TRUE(lists.CheckUserPassword(u"Anna", u"anything"));  // unknown: accepted by the lists' flag
}

TEST(AccessListsTest, SetUserPlainThenDigestKeepsOnlyTheDigest) {
    CAccessLists lists;
    const int32_t index = lists.AddUser(u"carl", u"one", true);
    // The switch to digest form must also drop the plain text stored before, or GetUserPassword
    // would still find it.
    ASSERT_TRUE(lists.SetUser(index, u"carl", u"two", false));
    std::u16string password;
    EXPECT_FALSE(lists.GetUserPassword(u"carl", password));
    EXPECT_TRUE(lists.CheckUserPassword(u"carl", u"two"));
    EXPECT_FALSE(lists.CheckUserPassword(u"carl", u"one"));
    EXPECT_TRUE(lists.HasDigestPasswords());
}

TEST(AccessListsTest, UserDeviceLevelForAnotherDeviceFallsThroughToTheDefault) {
    CAccessLists lists;
    lists.AddUserDeviceLevel(u"anna", 10, kAccessPassive);
    EXPECT_EQ(lists.GetUserDeviceAccessLevel(u"anna", 10), kAccessPassive);
    EXPECT_EQ(lists.GetUserDeviceAccessLevel(u"anna", 11), kAccessAdministrative);
    EXPECT_EQ(lists.GetUserDeviceAccessLevel(u"bob", 10), kAccessAdministrative);
    // Defaults passed with a call replace the lists' own for that call only, so the fallback
    // changes while the entries stay the same.
    const SAccessDefaults strict{false, kAccessSearchable, false, false};
    EXPECT_EQ(lists.GetUserDeviceAccessLevel(u"anna", 11, strict), kAccessSearchable);
}

TEST(AccessListsTest, UserDeviceLevelOrderIsUserDeviceThenDeviceThenUserThenDefault) {
    CAccessLists lists;
    SAccessEntries entries;
    entries.userDeviceLevels = {{u"anna", 1, 6}};
    // Device 2 is listed twice on purpose; the lookup takes the first match, 4, and never reaches
    // 7.
    entries.deviceLevels = {{1, 3}, {2, 4}, {2, 7}};
    entries.userLevels = {{u"anna", 5}};
    lists.ReplaceEntries(entries);
    const SAccessDefaults defaults{false, 2, false, false};
    struct Case {
        const char16_t* user;
        int32_t device;
        int32_t level;
    };
    // The most specific entry wins, not the highest or lowest level: anna on device 1 gets 6
    // although the device entry says 3 and her user entry 5. Each later row removes one more match
    // until only the default of 2 is left.
    const Case cases[] = {
        {u"anna", 1, 6},  // user device entry
        {u"bob", 1, 3},   // device entry
        {u"anna", 2, 4},  // first device entry wins
        {u"anna", 9, 5},  // user entry
        {u"bob", 9, 2},   // default
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lists.GetUserDeviceAccessLevel(c.user, c.device, defaults), c.level)
            << "device " << c.device;
    }
    // The lookup by device alone skips the user entries: device 2 gives its first entry, and
    // device 3, which has none, gives the default.
    EXPECT_EQ(lists.GetDeviceAccessLevel(2, defaults), 4);
    EXPECT_EQ(lists.GetDeviceAccessLevel(3, defaults), 2);
}

TEST(AccessListsTest, IndexEditsRefuseIndexesOutsideTheList) {
    CAccessLists lists;
    lists.AddUserDeviceLevel(u"a", 1, 3);
    lists.AddUserDeviceLevel(u"b", 2, 4);
    const int32_t count = lists.GetUserDeviceLevelCount();
    ASSERT_EQ(count, 2);
    // With two entries these are -1, 2 and 7: below the list, just past its end and well past it.
    // The user and device password lists are empty here, so for them no index is valid.
    const int32_t badIndexes[] = {-1, count, count + 5};
    for (int32_t index : badIndexes) {
        EXPECT_FALSE(lists.RemoveUserDeviceLevel(index));
        EXPECT_FALSE(lists.SetUserDeviceLevel(index, u"x", 1, 1));
        EXPECT_FALSE(lists.SetUser(index, u"x", u"y", true));
        EXPECT_FALSE(lists.SetDevicePassword(index, 1, u"y"));
        std::u16string user;
        int32_t device = 0, level = 0;
        EXPECT_FALSE(lists.GetUserDeviceLevel(index, user, device, level));
    }
    EXPECT_EQ(lists.GetUserDeviceLevelCount(), 2);
    // Removal closes the gap, so b moves from index 1 to 0. An index held from before a removal
    // may name another entry or none.
    EXPECT_TRUE(lists.RemoveUserDeviceLevel(0));
    std::u16string user;
    int32_t device = 0, level = 0;
    ASSERT_TRUE(lists.GetUserDeviceLevel(0, user, device, level));
    EXPECT_EQ(user, u"b");  // the entry behind moved up
    EXPECT_EQ(lists.FindUserDeviceLevel(u"b", 2), 0);
    EXPECT_EQ(lists.FindUserDeviceLevel(u"a", 1), -1);
}

TEST(AccessListsTest, DevicePasswordsAreStoredAsDigests) {
    CAccessLists lists;
    const int32_t index = lists.AddDevicePassword(7, u"devpw");
    EXPECT_EQ(lists.FindDevicePassword(7), index);
    EXPECT_TRUE(lists.CheckDevicePassword(7, u"devpw"));
    // The check digests whatever it is given, so the digest text itself is digested again and does
    // not match.
    EXPECT_FALSE(lists.CheckDevicePassword(7, Digest(u"devpw")));
    EXPECT_FALSE(lists.CheckDevicePassword(7, u""));
    ASSERT_TRUE(lists.SetDevicePassword(index, 7, u"other"));
    EXPECT_TRUE(lists.CheckDevicePassword(7, u"other"));
    EXPECT_TRUE(lists.CheckDevicePassword(8, u"x"));  // unknown device: the lists' flag
    // The last field decides about unknown devices; set to false for this call, it overrides the
    // lists' accepting flag.
    EXPECT_FALSE(lists.CheckDevicePassword(8, u"x", SAccessDefaults{false, 1, true, false}));
}

TEST(AccessListsTest, CompoundEditsRaiseLowerAndRemove) {
    CAccessLists lists;
    // The first raise finds no entry and creates one. Raise and Lower return true only when they
    // change something, so a raise to a lower level, or a lowering to the level already held,
    // returns false and leaves the entry alone.
    EXPECT_TRUE(lists.RaiseUserDeviceLevel(u"u", 3, kAccessActive));
    EXPECT_FALSE(lists.RaiseUserDeviceLevel(u"u", 3, kAccessPassive));
    EXPECT_EQ(lists.GetUserDeviceAccessLevel(u"u", 3), kAccessActive);
    EXPECT_TRUE(lists.LowerUserDeviceLevel(u"u", 3, kAccessSearchable));
    EXPECT_FALSE(lists.LowerUserDeviceLevel(u"u", 3, kAccessSearchable));
    EXPECT_EQ(lists.GetUserDeviceAccessLevel(u"u", 3), kAccessSearchable);
    EXPECT_TRUE(lists.RemoveUserDeviceLevelFor(u"u", 3));
    EXPECT_FALSE(lists.RemoveUserDeviceLevelFor(u"u", 3));
    const int32_t user = lists.EnsureUser(u"u", u"p", false);
    // When an entry exists, the Ensure calls return its index and ignore the new password, so
    // repeating them neither adds a duplicate nor changes a credential.
    EXPECT_EQ(lists.EnsureUser(u"u", u"q", false), user);
    EXPECT_TRUE(lists.CheckUserPassword(u"u", u"p"));  // the first stays
    const int32_t device = lists.EnsureDevicePassword(4, u"a");
    EXPECT_EQ(lists.EnsureDevicePassword(4, u"b"), device);
    EXPECT_TRUE(lists.CheckDevicePassword(4, u"a"));
    EXPECT_EQ(lists.GetUserCount(), 1);
    EXPECT_EQ(lists.GetDevicePasswordCount(), 1);
}

TEST(AccessListsTest, TrustedDefaultsGiveEightAndPassEveryCheck) {
    CAccessLists lists;
    lists.AddUser(u"anna", u"pw", true);
    lists.AddDevicePassword(5, u"devpw");
    lists.AddUserDeviceLevel(u"anna", 5, kAccessForbidden);
    // The first field set to true bypasses the entries altogether: wrong passwords pass for a
    // known user and device, and the forbidden level stored above gives way to 8. The
    // accept-unknown flags alone could not do that, since both are known.
    const SAccessDefaults trusted{true, 8, true, true};
    EXPECT_TRUE(lists.CheckUserPassword(u"anna", u"wrong", trusted));
    EXPECT_TRUE(lists.CheckDevicePassword(5, u"wrong", trusted));
    EXPECT_EQ(lists.GetUserDeviceAccessLevel(u"anna", 5, trusted), kAccessAdministrative);
}

TEST(AccessListsTest, ResetEmptiesTheListsAndRestoresTheDefaults) {
    CAccessLists lists;
    lists.AddUser(u"anna", u"pw", true);
    lists.AddUserDeviceLevel(u"anna", 1, 1);
    lists.Reset();
    EXPECT_EQ(lists.GetUserCount(), 0);
    EXPECT_EQ(lists.GetUserDeviceLevelCount(), 0);
    // A wrong password passes because anna is now unknown and the lists accept unknown users; had
    // her entry survived, this would fail.
    EXPECT_TRUE(lists.CheckUserPassword(u"anna", u"x"));
}

TEST(AccessListsTest, CommandPermissionLevelsFollowTheTable) {
    struct Case {
        int32_t permission;
        int32_t level;
    };
    // Permissions outside the table, such as -1 and 1000, must give level 0 instead of reading
    // past its ends.
    const Case cases[] = {{0, 0},  {1, 5},  {5, 8},  {23, 4}, {24, 3}, {26, 3},  {27, 3},
                          {29, 8}, {30, 6}, {31, 5}, {32, 0}, {-1, 0}, {1000, 0}};
    for (const Case& c : cases) EXPECT_EQ(GetCommandAccessLevel(c.permission), c.level) << c.permission;
}
