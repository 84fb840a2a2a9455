/*
 * Checks how an access file is parsed from memory, read from disk and loaded with logging, and
 * where it is looked for by default. Where only the syntax matters, texts go straight into
 * ParseAccessFile. The disk tests write real files into a temporary directory and set their modes
 * explicitly, because the outcome also depends on the permission bits. The log test goes through
 * LoadAccessFile, which reduces the outcome to a bool and one log entry per call. The path test
 * changes the process environment and has to put it back.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "security/MD5Hex.h"
#include "server/collections/AccessFile.h"
#include "server/collections/AccessProfile.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/TempDirectory.h"

namespace {

// Returns narrow text so that the digest can be spliced into the XML strings. Expected values
// therefore follow GetMD5Hex itself, including the letter case of its hex digits.
std::string DigestUtf8(const std::u16string& password) {
    std::string digest;
    GetMD5Hex(password, 1, digest);
    return digest;
}

// Drops the refusal reason, for tests that look only at the result code and the parsed content.
EAccessFileResult Parse(const std::string& text, SAccessFile& file) {
    std::string reason;
    return ParseAccessFile(text.data(), text.size(), file, reason);
}

// The replace option makes the mode exactly the given bits, so neither the umask nor the way the
// file was created can influence a permission test.
void SetMode(const std::string& path, std::filesystem::perms mode) {
    std::filesystem::permissions(path, mode, std::filesystem::perm_options::replace);
}

}  // namespace

TEST(AccessFileTest, ReadsSettingsUsersDevicesAndLevels) {
    const std::string digest = DigestUtf8(u"bobpw");
    std::string lowerDigest = digest;
    // The digest is written to the file in lower case and compared below with GetMD5Hex's own
    // spelling, so the parser must bring it to that form. The cast to unsigned char is needed
    // because tolower is undefined for negative values.
    for (char& c : lowerDigest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The literal is split after \xB6 because a hex escape takes every hex digit that follows, and
    // the next letter, b, is one. The bytes C3 B6 are the UTF-8 form of U+00F6, which must come
    // back as a single UTF-16 unit.
    const std::string text =
        "<?xml version='1.0' encoding='UTF-8'?>\n"
        "<Access DefaultLevel='3' AcceptUnknownUsers='TRUE' AcceptUnknownDevices='false' "
        "LoopbackTrust='false'>\n"
        "  <User Name='anna' Password='annapw' Level='7'/>\n"
        "  <User Name='b\xC3\xB6"
        "b' PasswordDigest='" +
        lowerDigest +
        "'/>\n"
        "  <Device ID='100' Password='devpw'/>\n"
        "  <DeviceLevel ID='200' Level='2'/>\n"
        "  <UserDeviceLevel User='anna' ID='100' Level='6'/>\n"
        "</Access>\n";
    SAccessFile file;
    ASSERT_EQ(Parse(text, file), EAccessFileResult::Loaded);
    EXPECT_EQ(file.settings.iDefaultLevel, 3);
    EXPECT_TRUE(file.settings.bAcceptUnknownUsers);
    EXPECT_FALSE(file.settings.bAcceptUnknownDevices);
    EXPECT_FALSE(file.settings.bLoopbackTrust);
    ASSERT_EQ(file.entries.users.size(), 2u);
    EXPECT_EQ(file.entries.users[0].wstrPassword, u"annapw");
    EXPECT_EQ(file.entries.users[1].wstrName, u"b\u00F6b");
    EXPECT_EQ(file.entries.users[1].wstrPasswordDigest, std::u16string(digest.begin(), digest.end()));
    // A Level on a User element lands in a list of its own, separate from the passwords. Only the
    // first of the two users has one, so two users give one level entry.
    ASSERT_EQ(file.entries.userLevels.size(), 1u);
    EXPECT_EQ(file.entries.userLevels[0].iLevel, 7);
    ASSERT_EQ(file.entries.devicePasswords.size(), 1u);
    EXPECT_EQ(file.entries.devicePasswords[0].iDeviceId, 100);
    ASSERT_EQ(file.entries.deviceLevels.size(), 1u);
    ASSERT_EQ(file.entries.userDeviceLevels.size(), 1u);
    EXPECT_EQ(file.entries.userDeviceLevels[0].iLevel, 6);
}

// An absent attribute is not an error. Everything defaults to refusal except loopback trust, which
// is on unless the file turns it off.
TEST(AccessFileTest, RootWithoutAttributesGivesTheStrictDefaults) {
    SAccessFile file;
    ASSERT_EQ(Parse("<Access/>", file), EAccessFileResult::Loaded);
    EXPECT_EQ(file.settings.iDefaultLevel, kAccessForbidden);
    EXPECT_FALSE(file.settings.bAcceptUnknownUsers);
    EXPECT_FALSE(file.settings.bAcceptUnknownDevices);
    EXPECT_TRUE(file.settings.bLoopbackTrust);
}

TEST(AccessFileTest, RefusesMalformedFilesWhole) {
    const std::string digest = DigestUtf8(u"x");
    // Apart from the texts that are no usable XML at all, the cases cover wrong roots, unknown
    // elements or attributes, missing or conflicting values, and duplicates. Numbers must be plain
    // digits in range: 2147483648 is one above the largest int32_t, and '+5', '3x' and '8 ' fail
    // on the extra character. A repeated UserDeviceLevel is refused even when both levels agree.
    // In the last case C3 opens a two-byte sequence that '(' cannot continue.
    const char* const cases[] = {
        "",
        "not xml at all",
        "<Access>",
        "<Other/>",
        "<Access Extra='1'/>",
        "<Access DefaultLevel='9'/>",
        "<Access DefaultLevel='-1'/>",
        "<Access DefaultLevel='3x'/>",
        "<Access DefaultLevel=''/>",
        "<Access AcceptUnknownUsers='yes'/>",
        "<Access><Unknown/></Access>",
        "<Access><User Name='logout' Password='fennicot'/></Access>",
        "<Access><User Name='' Password='a'/></Access>",
        "<Access><User Password='a'/></Access>",
        "<Access><User Name='a'/></Access>",
        "<Access><User Name='a' Password='p' PasswordDigest='0123456789ABCDEF0123456789ABCDEF'/></Access>",
        "<Access><User Name='a' PasswordDigest='0123'/></Access>",
        "<Access><User Name='a' PasswordDigest='0123456789ABCDEF0123456789ABCDEG'/></Access>",
        "<Access><User Name='a' Password='p' Level='8 '/></Access>",
        "<Access><User Name='a' Password='p' Role='x'/></Access>",
        "<Access><User Name='a' Password='p'/><User Name='a' Password='q'/></Access>",
        "<Access><User Name='a' Password='p'><Extra/></User></Access>",
        "<Access><Device ID='0' Password='p'/></Access>",
        "<Access><Device ID='2147483648' Password='p'/></Access>",
        "<Access><Device ID='+5' Password='p'/></Access>",
        "<Access><Device ID='5'/></Access>",
        "<Access><Device ID='5' Password='p'/><Device ID='5' Password='q'/></Access>",
        "<Access><DeviceLevel ID='5'/></Access>",
        "<Access><DeviceLevel ID='5' Level='2'/><DeviceLevel ID='5' Level='3'/></Access>",
        "<Access><UserDeviceLevel ID='5' Level='2'/></Access>",
        "<Access><UserDeviceLevel User='a' ID='5' Level='2'/><UserDeviceLevel User='a' ID='5' Level='2'/></Access>",
        "<Access><User Name='\xC3(' Password='p'/></Access>",  // invalid UTF-8
    };
    for (const char* text : cases) {
        SAccessFile file;
        std::string reason;
        EXPECT_EQ(ParseAccessFile(text, std::strlen(text), file, reason), EAccessFileResult::Malformed)
            << text;
        EXPECT_FALSE(reason.empty()) << text;
        // Matters most where a valid user precedes the error, as with the duplicate names: the
        // first user must not survive in the result.
        EXPECT_TRUE(file.entries.users.empty()) << text;
    }
}

TEST(AccessFileTest, RefusesFilesThatGroupOrOthersMayWrite) {
    TempDirectory directory;
    const std::string path = directory.WriteFile("access.xml", "<Access DefaultLevel='5'/>");
    using std::filesystem::perms;
    struct Case {
        perms mode;
        EAccessFileResult result;
    };
    // Only the write bits of group and others decide. 0600 and 0644 load, since reading by others
    // is allowed, while 0402 is refused although the owner cannot even write.
    const Case cases[] = {
        {perms::owner_read | perms::owner_write, EAccessFileResult::Loaded},
        {perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
         EAccessFileResult::Loaded},
        {perms::owner_read | perms::owner_write | perms::group_read | perms::group_write | perms::others_read,
         EAccessFileResult::WritableByOthers},  // 0664
        {perms::owner_read | perms::owner_write | perms::group_read | perms::group_write |
             perms::others_read | perms::others_write,
         EAccessFileResult::WritableByOthers},  // 0666
        {perms::owner_read | perms::others_write, EAccessFileResult::WritableByOthers},
    };
    for (const Case& c : cases) {
        SetMode(path, c.mode);
        SAccessFile file;
        std::string reason;
        // The mode is printed in decimal on failure, so 0664 appears as 436.
        EXPECT_EQ(ReadAccessFile(path, file, reason), c.result) << static_cast<int>(c.mode);
        // The level 5 comes from the file's text, which shows that the content was parsed and not
        // just the mode accepted.
        if (c.result == EAccessFileResult::Loaded) EXPECT_EQ(file.settings.iDefaultLevel, 5);
    }
}

TEST(AccessFileTest, MissingDirectoryAndOversizedFilesAreNotLoaded) {
    TempDirectory directory;
    SAccessFile file;
    std::string reason;
    EXPECT_EQ(ReadAccessFile(directory.Join("none.xml"), file, reason), EAccessFileResult::Missing);
    // A directory exists but cannot be read as a file, so it is reported differently from a
    // missing path.
    EXPECT_EQ(ReadAccessFile(directory.Path(), file, reason), EAccessFileResult::Unreadable);
    // The spaces between the tags are legal XML, so size is the only ground for refusal: the two
    // tags add 8 and 9 bytes, which makes the file 17 bytes longer than the limit.
    std::string big = "<Access>";
    big.append(kMaxAccessFileBytes, ' ');
    big += "</Access>";
    const std::string path = directory.WriteFile("big.xml", big);
    // Without an explicit owner-only mode, a permissive umask could let the permission check
    // answer before the size check.
    SetMode(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(ReadAccessFile(path, file, reason), EAccessFileResult::TooLarge);
}

TEST(AccessFileTest, LogsNoPasswordOrDigestWhenLoadingOrRefusing) {
    TempDirectory directory;
    const std::string digest = DigestUtf8(u"Hidden-Digest-Source");
    const std::string good = directory.WriteFile(
        "good.xml", "<Access><User Name='anna' Password='Plain-Secret-1'/><User Name='bob' PasswordDigest='" +
                        digest + "'/><Device ID='4' Password='Device-Secret-2'/></Access>");
    const std::string bad =
        directory.WriteFile("bad.xml", "<Access><User Name='x' Password='Plain-Secret-3' PasswordDigest='" +
                                           digest + "'/></Access>");
    // The Level attribute itself carries a marked text, so a refusal message that quoted the
    // offending value would be caught.
    const std::string badLevel = directory.WriteFile(
        "bad2.xml", "<Access><User Name='y' Password='Plain-Secret-4' Level='Plain-Secret-5'/></Access>");
    for (const std::string& path : {good, bad, badLevel})
        SetMode(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string shared =
        directory.WriteFile("shared.xml", "<Access><User Name='z' Password='Plain-Secret-6'/></Access>");
    SetMode(shared, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                        std::filesystem::perms::group_write);

    CMemoryLogger logger;
    SAccessFile file;
    EXPECT_TRUE(LoadAccessFile(good, file, &logger));
    EXPECT_EQ(file.entries.users.size(), 2u);
    EXPECT_FALSE(LoadAccessFile(bad, file, &logger));
    // The same object still held the two users of the first load; a refused load must clear them
    // rather than leave old entries in force.
    EXPECT_TRUE(file.entries.users.empty());
    EXPECT_FALSE(LoadAccessFile(badLevel, file, &logger));
    EXPECT_FALSE(LoadAccessFile(shared, file, &logger));
    EXPECT_FALSE(LoadAccessFile(directory.Join("missing.xml"), file, &logger));

    const auto entries = logger.Entries();
    // Five calls give five entries in call order, which the indexes below rely on.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].Text, u"Access file loaded");
    EXPECT_EQ(CMemoryLogger::Parameter(entries[0], u"Users"), u"2");
    EXPECT_EQ(entries[1].Text, u"Access file refused");
    EXPECT_EQ(entries[1].Level, kLogLevelFailure);
    EXPECT_EQ(entries[4].Text, u"Access file not found");
    for (const auto& entry : entries) {
        // Every plain password planted above contains this marker, so one search covers them all.
        // The digest does not, and is searched for separately.
        EXPECT_EQ(entry.XML.find("Secret"), std::string::npos) << entry.XML;
        EXPECT_EQ(entry.XML.find(digest), std::string::npos) << entry.XML;
    }
}

TEST(AccessFileTest, DefaultPathFollowsTheConfigurationFolder) {
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    const char* savedHome = std::getenv("HOME");
    // Copied before the first setenv, since changing the environment may invalidate what getenv
    // returned. The raw pointers serve afterwards only as a record of whether each variable was
    // set.
    const std::string config = savedConfig ? savedConfig : "";
    const std::string home = savedHome ? savedHome : "";
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    setenv("HOME", "/home/op", 1);
    EXPECT_EQ(GetDefaultAccessFilePath(), "/cfg/QVX/access.xml");
    setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    EXPECT_EQ(GetDefaultAccessFilePath(), "/home/op/.config/QVX/access.xml");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(GetDefaultAccessFilePath(), "/home/op/.config/QVX/access.xml");
    unsetenv("HOME");
    // With neither variable usable there is no path to build, and the result is empty rather than
    // relative.
    EXPECT_EQ(GetDefaultAccessFilePath(), "");
    // A variable that was absent at the start needs no action, because the unsetenv calls above
    // already left it unset.
    if (savedConfig) setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    if (savedHome) setenv("HOME", home.c_str(), 1);
}
