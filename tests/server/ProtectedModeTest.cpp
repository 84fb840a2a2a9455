/*
 * Checks how a server decides who may log in and at what level, with and without an access file. A
 * conversation is first classed as Operator, Local or Remote; that class then goes, with the lists
 * and the profile, into the password checks and level lookups. Most tests are tables whose rows
 * each build a fresh SServer from an ESetup, so nothing carries over between rows. The expected
 * values follow from the XML inside SServer, so a change to that text means going through the
 * tables again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/Sticky.h"
#include "security/MD5Hex.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/AccessFile.h"
#include "server/collections/AccessLists.h"
#include "server/collections/AccessProfile.h"
#include "tests/server/doubles/FakeMonitorConversation.h"

namespace {

using EClass = EConversationClass;

// How the server started: without an access file, with the test file, or with a file that turns
// loopback trust off and refuses unknown users.
enum class ESetup { NoFile, File, FileNoTrust };

const char* SetupName(ESetup eSetup) {
    switch (eSetup) {
        case ESetup::NoFile:
            return "no file";
        case ESetup::File:
            return "file";
        case ESetup::FileNoTrust:
            return "file without loopback trust";
    }
    // Reached only by a value outside the three enumerators; it gives such a value a printable
    // result instead of running off the end of the function.
    return "";
}

// Bob is the one user listed by digest, while anna has a plain password. The digest is computed
// here from "bobpw", so the row that logs bob in with that password shows that a typed password is
// matched against a stored digest.
std::string BobDigest() {
    std::string digest;
    GetMD5Hex(u"bobpw", 1, digest);
    return digest;
}

// The lists and profile of a server started with `eSetup`.
struct SServer {
    CAccessLists lists;
    std::unique_ptr<CAccessProfile> profile;

    explicit SServer(ESetup eSetup) {
        // Without a file the lists stay empty and the profile comes from its default constructor.
        // The profile is held by pointer because the two branches build it with different
        // constructors.
        if (eSetup == ESetup::NoFile) {
            profile = std::make_unique<CAccessProfile>();
            return;
        }
        // Both roots share the same entries and differ in the settings alone. The second leaves
        // out both AcceptUnknown attributes, and the tables expect unknown users and devices to be
        // refused there, so an absent attribute counts as a refusal.
        const std::string root =
            eSetup == ESetup::File
                ? "<Access DefaultLevel='3' AcceptUnknownUsers='true' AcceptUnknownDevices='false'>"
                : "<Access DefaultLevel='1' LoopbackTrust='false'>";
        // Entries the tables rely on: anna has level 7 wherever no device rule applies, bob has
        // level 6 on device 100, device 200 is listed at level 2, and device 100 has a password.
        // The names and numbers left unlisted on purpose are carol and device 300.
        const std::string text = root +
                                 "<User Name='anna' Password='annapw' Level='7'/>"
                                 "<User Name='bob' PasswordDigest='" +
                                 BobDigest() +
                                 "'/>"
                                 "<Device ID='100' Password='devpw'/>"
                                 "<DeviceLevel ID='200' Level='2'/>"
                                 "<UserDeviceLevel User='bob' ID='100' Level='6'/>"
                                 "</Access>";
        SAccessFile file;
        std::string reason;
        // A fatal assertion cannot be used in a constructor, so a parse failure is recorded with
        // its reason and the construction goes on.
        EXPECT_EQ(ParseAccessFile(text.data(), text.size(), file, reason), EAccessFileResult::Loaded)
            << reason;
        lists.ReplaceEntries(file.entries);
        profile = std::make_unique<CAccessProfile>(file.settings);
    }
};

}  // namespace

TEST(ProtectedModeTest, ClassifiesConversations) {
    struct Case {
        bool opened;
        const char* peer;
        const char* host;
        EClass expected;
    };
    const Case cases[] = {
        {true, "203.0.113.5", nullptr, EClass::Operator},
        {true, "127.0.0.1", "evil.example", EClass::Operator},
        {false, "127.0.0.1", nullptr, EClass::Local},
        {false, "127.1.2.3", nullptr, EClass::Local},
        {false, "::1", nullptr, EClass::Local},
        {false, "::ffff:127.0.0.1", nullptr, EClass::Local},
        {false, "127.0.0.1", "localhost:12654", EClass::Local},
        {false, "127.0.0.1", "LocalHost", EClass::Local},
        {false, "127.0.0.1", "127.0.0.1:12654", EClass::Local},
        {false, "127.0.0.1", "[::1]:12654", EClass::Local},
        {false, "127.0.0.1", "evil.example", EClass::Remote},
        {false, "127.0.0.1", "localhost.evil.example", EClass::Remote},
        {false, "127.0.0.1", "localhost:abc", EClass::Remote},
        {false, "127.0.0.1", "", EClass::Local},  // no Host (HTTP/1.0 tools, RTSP players)
        {false, "127.0.0.1", "192.168.1.2", EClass::Remote},
        {false, "192.168.1.2", "localhost", EClass::Remote},
        {false, "128.0.0.1", nullptr, EClass::Remote},
        {false, "127.0.0", nullptr, EClass::Remote},
        {false, "", nullptr, EClass::Remote},
        {false, nullptr, nullptr, EClass::Remote},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifyConversation(c.opened, c.peer, c.host), c.expected)
            << (c.peer ? c.peer : "(null)") << " host " << (c.host ? c.host : "(none)");
    }
}

// Servers narrowed to one address: a peer with that very address is this machine, and a Host that
// names it is a local one; other peers and sites stay remote, and servers on every address trust no
// address but loopback.
TEST(ProtectedModeTest, APeerWithTheServersOwnAddressIsThisMachine) {
    struct Case {
        const char* peer;
        const char* host;
        const char* servers;
        EClass expected;
    };
    const Case cases[] = {
        {"10.9.0.1", nullptr, "10.9.0.1", EClass::Local},
        {"::ffff:10.9.0.1", nullptr, "10.9.0.1", EClass::Local},
        {"10.9.0.1", "10.9.0.1:12654", "10.9.0.1", EClass::Local},
        {"10.9.0.1", "10.9.0.1", "10.9.0.1", EClass::Local},
        {"127.0.0.1", "10.9.0.1:12654", "10.9.0.1", EClass::Local},
        {"10.9.0.1", "evil.example", "10.9.0.1", EClass::Remote},
        {"10.9.0.1", "10.9.0.2:12654", "10.9.0.1", EClass::Remote},
        {"10.9.0.2", nullptr, "10.9.0.1", EClass::Remote},
        {"10.9.0.10", nullptr, "10.9.0.1", EClass::Remote},
        {"10.9.0.1", nullptr, "0.0.0.0", EClass::Remote},
        {"10.9.0.1", nullptr, "", EClass::Remote},
        {"10.9.0.1", nullptr, nullptr, EClass::Remote},
        {"0.0.0.0", nullptr, "0.0.0.0", EClass::Remote},
        {"127.0.0.1", "10.9.0.1:12654", nullptr, EClass::Remote},
    };
    for (const Case& c : cases) {
        // The first argument stays false, because an opened conversation would be Operator and
        // hide the address comparison.
        EXPECT_EQ(ClassifyConversation(false, c.peer, c.host, c.servers), c.expected)
            << c.peer << " host " << (c.host ? c.host : "(none)") << " servers "
            << (c.servers ? c.servers : "(null)");
    }
}

TEST(ProtectedModeTest, UserPasswordDecisions) {
    struct Case {
        ESetup setup;
        EClass cls;
        const char16_t* user;
        const char16_t* password;
        bool accepted;
    };
    // Trust in a Local conversation covers unknown names, not wrong passwords: with the file,
    // carol gets in with any password while anna with a wrong one does not. With loopback trust
    // off, Local falls back to the file's rule, so carol is refused and anna still needs her
    // password. Operator skips the check even for a listed user with a wrong password.
    const Case cases[] = {
        {ESetup::NoFile, EClass::Local, u"carol", u"x", true},
        {ESetup::NoFile, EClass::Remote, u"carol", u"x", false},
        {ESetup::NoFile, EClass::Operator, u"carol", u"x", true},
        {ESetup::File, EClass::Local, u"anna", u"annapw", true},
        {ESetup::File, EClass::Local, u"anna", u"wrong", false},  // a listed name is always checked
        {ESetup::File, EClass::Local, u"carol", u"x", true},
        {ESetup::File, EClass::Remote, u"anna", u"annapw", true},
        {ESetup::File, EClass::Remote, u"anna", u"wrong", false},
        {ESetup::File, EClass::Remote, u"bob", u"bobpw", true},
        {ESetup::File, EClass::Remote, u"bob", u"wrong", false},
        {ESetup::File, EClass::Remote, u"carol", u"x", true},  // the file accepts unknown users
        {ESetup::FileNoTrust, EClass::Local, u"carol", u"x", false},
        {ESetup::FileNoTrust, EClass::Local, u"anna", u"annapw", true},
        {ESetup::FileNoTrust, EClass::Remote, u"carol", u"x", false},
        {ESetup::FileNoTrust, EClass::Operator, u"anna", u"wrong", true},
    };
    for (const Case& c : cases) {
        SServer server(c.setup);
        EXPECT_EQ(CheckConversationUserPassword(c.cls, c.user, c.password, server.lists, *server.profile),
                  c.accepted)
            << SetupName(c.setup) << " / " << GetConversationClassName(c.cls);
    }
}

TEST(ProtectedModeTest, DevicePasswordDecisions) {
    struct Case {
        ESetup setup;
        EClass cls;
        int32_t device;
        const char16_t* password;
        bool accepted;
    };
    // The file refuses unknown devices although it accepts unknown users, so device 300 is refused
    // when Remote, where carol was let in. A Local conversation may still use device 300 until
    // loopback trust is off. A listed device needs its password in both classes; Operator alone
    // passes with a bad one.
    const Case cases[] = {
        {ESetup::NoFile, EClass::Local, 100, u"x", true},
        {ESetup::NoFile, EClass::Remote, 100, u"x", false},
        {ESetup::File, EClass::Local, 100, u"devpw", true},
        {ESetup::File, EClass::Local, 100, u"bad", false},
        {ESetup::File, EClass::Local, 300, u"x", true},
        {ESetup::File, EClass::Remote, 100, u"devpw", true},
        {ESetup::File, EClass::Remote, 100, u"bad", false},
        {ESetup::File, EClass::Remote, 300, u"x", false},
        {ESetup::FileNoTrust, EClass::Local, 300, u"x", false},
        {ESetup::FileNoTrust, EClass::Local, 100, u"devpw", true},
        {ESetup::FileNoTrust, EClass::Operator, 100, u"bad", true},
    };
    for (const Case& c : cases) {
        SServer server(c.setup);
        EXPECT_EQ(CheckConversationDevicePassword(c.cls, c.device, c.password, server.lists, *server.profile),
                  c.accepted)
            << SetupName(c.setup) << " / " << GetConversationClassName(c.cls) << " / " << c.device;
    }
}

TEST(ProtectedModeTest, DeviceLevelDecisions) {
    struct Case {
        ESetup setup;
        EClass cls;
        const char16_t* user;  // the monitor's identity; null: no monitor channel
        int32_t device;
        int32_t level;
    };
    // The most specific rule wins. Bob on device 100 gets 6 from the user and device pair, anna on
    // the unlisted device 300 gets her own 7, and a conversation without such a rule on device 200
    // gets the device's 2, even when Local. If nothing is listed, Local gets 8 while loopback is
    // trusted, and the others get the default level, 3 or 1 depending on the file. Operator gets 8
    // before any of this, even on device 200.
    const Case cases[] = {
        {ESetup::NoFile, EClass::Local, nullptr, 200, 8},
        {ESetup::NoFile, EClass::Remote, nullptr, 200, 1},  // judged without a channel, never let through
        {ESetup::NoFile, EClass::Local, u"carol", 200, 8},
        {ESetup::NoFile, EClass::Remote, u"carol", 200, 1},
        {ESetup::File, EClass::Local, nullptr, 200, 2},  // the device's listed level
        {ESetup::File, EClass::Local, nullptr, 300, 8},
        {ESetup::File, EClass::Remote, nullptr, 200, 2},
        {ESetup::File, EClass::Remote, nullptr, 300, 3},
        {ESetup::File, EClass::Remote, u"anna", 300, 7},
        {ESetup::File, EClass::Remote, u"bob", 100, 6},
        {ESetup::File, EClass::Remote, u"carol", 300, 3},
        {ESetup::File, EClass::Local, u"carol", 300, 8},
        {ESetup::FileNoTrust, EClass::Local, nullptr, 300, 1},
        {ESetup::FileNoTrust, EClass::Local, u"anna", 300, 7},
        {ESetup::FileNoTrust, EClass::Remote, u"carol", 200, 2},
        {ESetup::FileNoTrust, EClass::Operator, nullptr, 200, 8},
        {ESetup::FileNoTrust, EClass::Operator, u"carol", 200, 8},
    };
    for (const Case& c : cases) {
        SServer server(c.setup);
        FakeMonitorConversation conversation(c.cls);
        CStickyPtr<CMonitorChannel> channel;
        // The user reaches the lookup through the channel's identification, not through an
        // argument. Rows without a user leave the pointer empty, so the access below carries a
        // null channel.
        if (c.user != nullptr) {
            channel = new AutoDeleteThreadObjectImpl<CMonitorChannel>();
            CMonitorIdentification identity;
            identity.UserName = c.user;
            channel->AddIdentification(identity);
            channel->SetConnectionContext(&conversation);
        }
        const SConversationAccess access{c.cls, channel.Get()};
        EXPECT_EQ(GetConversationDeviceAccessLevel(c.device, &access, server.lists, *server.profile), c.level)
            << SetupName(c.setup) << " / " << GetConversationClassName(c.cls) << " / "
            << (c.user ? "channel" : "no channel") << " / " << c.device;
        // The granted level is the highest that passes: for bob on device 100 a request for 6 is
        // allowed and one for 7 is refused. Asking one level higher in every row catches a check
        // that lets too much through.
        EXPECT_TRUE(
            IsConversationDeviceAccessAllowed(c.device, &access, c.level, server.lists, *server.profile));
        EXPECT_FALSE(
            IsConversationDeviceAccessAllowed(c.device, &access, c.level + 1, server.lists, *server.profile));
        // The channel was given the address of an object that lives for one iteration, so that
        // link is cleared before the object goes away.
        if (channel) channel->SetConnectionContext(nullptr);
    }
    // A null access is not the same as an access with a null channel. This setup distrusts
    // loopback and lists device 200 at level 2, and the answer is still 8, so neither the list nor
    // the default applies.
    SServer server(ESetup::FileNoTrust);
    EXPECT_EQ(GetConversationDeviceAccessLevel(200, nullptr, server.lists, *server.profile),
              8);  // the server itself
}

TEST(ProtectedModeTest, FileLevelDecisions) {
    struct Case {
        ESetup setup;
        EClass cls;
        const char16_t* user;
        int32_t level;
    };
    // The same order as for devices, without the device rules: anna's own 7 comes first, then 8
    // for a trusted Local conversation, then the file's default. Carol is unlisted and so gets the
    // same 3 as a Remote conversation without a channel. With loopback trust off, a Local
    // conversation without a user drops from 8 to 1.
    const Case cases[] = {
        {ESetup::NoFile, EClass::Local, nullptr, 8},      {ESetup::NoFile, EClass::Remote, nullptr, 1},
        {ESetup::NoFile, EClass::Remote, u"carol", 1},    {ESetup::File, EClass::Local, nullptr, 8},
        {ESetup::File, EClass::Remote, nullptr, 3},       {ESetup::File, EClass::Remote, u"anna", 7},
        {ESetup::File, EClass::Remote, u"carol", 3},      {ESetup::FileNoTrust, EClass::Local, nullptr, 1},
        {ESetup::FileNoTrust, EClass::Local, u"anna", 7}, {ESetup::FileNoTrust, EClass::Operator, nullptr, 8},
    };
    for (const Case& c : cases) {
        SServer server(c.setup);
        FakeMonitorConversation conversation(c.cls);
        CStickyPtr<CMonitorChannel> channel;
        if (c.user != nullptr) {
            channel = new AutoDeleteThreadObjectImpl<CMonitorChannel>();
            CMonitorIdentification identity;
            identity.UserName = c.user;
            channel->AddIdentification(identity);
            channel->SetConnectionContext(&conversation);
        }
        const SConversationAccess access{c.cls, channel.Get()};
        EXPECT_EQ(GetConversationDefaultFileAccessLevel(&access, server.lists, *server.profile), c.level)
            << SetupName(c.setup) << " / " << GetConversationClassName(c.cls) << " / "
            << (c.user ? "channel" : "no channel");
        if (channel) channel->SetConnectionContext(nullptr);
    }
}

TEST(ProtectedModeTest, RefusedFileLeavesTheServerAsWithoutAFile) {
    // The elements are closed and the attributes quoted, yet Malformed is expected, so the parser
    // also refuses a file for its content and not just for broken XML.
    const char* text =
        "<Access DefaultLevel='8' AcceptUnknownUsers='true'><User Name='logout' Password='p'/></Access>";
    SAccessFile file;
    std::string reason;
    ASSERT_EQ(ParseAccessFile(text, std::strlen(text), file, reason), EAccessFileResult::Malformed);
    // What the start-up does with a refused file: no entries, the profile without a file.
    const CAccessProfile profile;
    // The extra parentheses keep the preprocessor from splitting the braced value at its commas.
    // The levels 1 and 8 are the ones the tables above expect for Remote and Local without a file,
    // so a refused file that asks for level 8 gives a Remote conversation nothing.
    EXPECT_EQ(profile.GetDefaults(EClass::Remote), (SAccessDefaults{false, 1, false, false}));
    EXPECT_EQ(profile.GetDefaults(EClass::Local), (SAccessDefaults{false, 8, true, true}));
    EXPECT_TRUE(profile.GetDefaults(EClass::Operator).bTrusted);
}
