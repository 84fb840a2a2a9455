/*
 * Checks a monitor channel: the identities logged in on it, the access levels they give, the
 * conversation it sends through, its count of dropped packets and its open calls. The access level
 * comes from the identities and the class of the bound conversation, combined with lists and a
 * profile passed to each query. Sends go to a fake conversation that records them and can be told
 * to refuse. The channel holds a counted reference to that conversation, so a test has to unbind
 * it before the fake is destroyed if the channel lives longer.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/Sticky.h"
#include "records/BinaryPacketFields.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/AccessLists.h"
#include "server/collections/AccessProfile.h"
#include "tests/server/doubles/FakeMonitorConversation.h"

namespace {

CMonitorIdentification Identity(const char16_t* user, const char16_t* password = u"") {
    CMonitorIdentification identity;
    identity.UserName = user;
    identity.Password = password;
    return identity;
}

// The channel starts with no identity and no conversation. Tests rely on both: without a login the
// text is "You are not logged in.", and a packet sent before binding is dropped.
CStickyPtr<CMonitorChannel> NewChannel() {
    return CStickyPtr<CMonitorChannel>(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
}

}  // namespace

TEST(MonitorChannelTest, SameNameWithAnotherPasswordKeepsBothIdenticalKeepsOne) {
    CStickyPtr<CMonitorChannel> channel = NewChannel();
    channel->AddIdentification(Identity(u"anna", u"a"));
    channel->AddIdentification(Identity(u"anna", u"b"));
    // Equals the first identity in name and password, so it is not added again. The second differs
    // in its password and stays, which makes two.
    channel->AddIdentification(Identity(u"anna", u"a"));
    EXPECT_EQ(channel->GetIdentificationCount(), 2);
    EXPECT_TRUE(channel->FindUserByName(u"anna"));
    // User names are compared with regard to case.
    EXPECT_FALSE(channel->FindUserByName(u"Anna"));
}

TEST(MonitorChannelTest, LoginTextListsTheNamedIdentities) {
    struct Case {
        std::vector<const char16_t*> users;
        const char* text;
        int32_t count;
    };
    // The count covers only identities with a name, so 0 does not mean logged out: one nameless
    // identity gives "You are logged in as ." and 0. In the last row the nameless one is skipped
    // in the list as well. That row's literal is split because the hex escape would otherwise take
    // the following b as another digit.
    const Case cases[] = {
        {{}, "You are not logged in.", 0},
        {{u""}, "You are logged in as .", 0},
        {{u"anna", u"bob"}, "You are logged in as anna, bob.", 2},
        {{u"", u"b\u00F6b"},
         "You are logged in as b\xC3\xB6"
         "b.",
         1},
    };
    for (const Case& c : cases) {
        CStickyPtr<CMonitorChannel> channel = NewChannel();
        for (const char16_t* user : c.users) channel->AddIdentification(Identity(user));
        std::string text;
        EXPECT_EQ(channel->GetUserLoginText(text), c.count);
        EXPECT_EQ(text, c.text);
    }
}

TEST(MonitorChannelTest, LogoutRemovesIdentitiesAndTheFlagToggles) {
    CStickyPtr<CMonitorChannel> channel = NewChannel();
    channel->AddIdentification(Identity(u"anna"));
    channel->Logout();
    EXPECT_EQ(channel->GetIdentificationCount(), 0);
    EXPECT_FALSE(channel->HasUserIdentification());
    EXPECT_TRUE(channel->IsLoggedOut());
    // Taking the flag returns it and clears it, while IsLoggedOut only looks, so the order of
    // these checks matters.
    EXPECT_TRUE(channel->TakeLoggedOut());
    EXPECT_FALSE(channel->IsLoggedOut());
    channel->Logout();
    channel->AddIdentification(Identity(u"bob"));
    // Nobody took the flag after the second logout, so it must be the new login that ends the
    // logged-out state.
    EXPECT_FALSE(channel->IsLoggedOut());
    std::u16string name;
    EXPECT_TRUE(channel->GetActiveUserName(name));
    EXPECT_EQ(name, u"bob");
    CMonitorIdentification session;
    EXPECT_TRUE(channel->GetSessionMonitorIdentification(session));
    EXPECT_EQ(session.UserName, u"bob");
}

TEST(MonitorChannelTest, AccessLevelsOverTheListsPerClass) {
    CAccessLists lists;
    SAccessEntries entries;
    // Both users have an entry for device 1 that sets no level, and only anna has a level of her
    // own. Device 2 has no entry, and carol appears nowhere.
    entries.userDeviceLevels = {{u"anna", 1, kAccessUndefined}, {u"bob", 1, kAccessUndefined}};
    entries.userLevels = {{u"anna", 4}};
    lists.ReplaceEntries(entries);
    const CAccessProfile profile;  // no access file
    struct Case {
        EConversationClass cls;
        std::vector<const char16_t*> users;
        int32_t device;
        int32_t level;
        int32_t defaultLevel;
    };
    // The default level is the highest among the identities. In the first row anna has 4 and bob,
    // without a user level, only the remote 1, so the result is 4; in the second bob gets the
    // local 8, which beats anna's 4.
    const Case cases[] = {
        {EConversationClass::Remote, {u"anna", u"bob"}, 1, 1, 4},  // lists give 0 to both: never below 1
        {EConversationClass::Local, {u"anna", u"bob"}, 1, 1, 8},   // bob's user level is the local default
        {EConversationClass::Local, {}, 1, 8, 1},   // unknown users accepted: the device's level
        {EConversationClass::Remote, {}, 1, 1, 1},  // logged out on a remote conversation
        {EConversationClass::Remote, {u"carol"}, 2, 1, 1},
        {EConversationClass::Local, {u"carol"}, 2, 8, 8},
        {EConversationClass::Operator, {u"anna"}, 1, 8, 8},  // a conversation this side opened
        {EConversationClass::Operator, {}, 1, 8, 8},
    };
    for (const Case& c : cases) {
        // Declared before the channel, so it is destroyed after it.
        FakeMonitorConversation conversation(c.cls);
        CStickyPtr<CMonitorChannel> channel = NewChannel();
        for (const char16_t* user : c.users) channel->AddIdentification(Identity(user));
        channel->SetConnectionContext(&conversation);
        EXPECT_EQ(channel->GetDeviceAccessLevel(c.device, lists, profile), c.level)
            << GetConversationClassName(c.cls);
        EXPECT_TRUE(channel->IsDeviceAccessAllowed(c.device, lists, profile, c.level));
        // One level more must be refused, which pins the exact limit: at level 1, a request for 1
        // passes and one for 2 fails.
        EXPECT_FALSE(channel->IsDeviceAccessAllowed(c.device, lists, profile, c.level + 1));
        EXPECT_EQ(channel->GetDefaultAccessLevel(lists, profile), c.defaultLevel)
            << GetConversationClassName(c.cls);
        channel->SetConnectionContext(nullptr);
    }
}

TEST(MonitorChannelTest, WithoutConversationTheRemoteDefaultsApply) {
    CAccessLists lists;
    const CAccessProfile profile;
    CStickyPtr<CMonitorChannel> channel = NewChannel();
    // With no conversation there is no class to judge by, and the channel must not assume a local
    // one, which would give a channel without users level 8.
    EXPECT_EQ(channel->GetDeviceAccessLevel(1, lists, profile), kAccessForbidden);
}

TEST(MonitorChannelTest, ConversationIsCountedWhileBoundAndGoneClearsIt) {
    FakeMonitorConversation conversation;
    CStickyPtr<CMonitorChannel> channel = NewChannel();
    channel->SetConnectionContext(&conversation);
    // The fake starts at zero references, so this one belongs to the channel.
    EXPECT_EQ(conversation.RefCount(), 1);
    CStickyPtr<IMonitorConversation> holder;
    EXPECT_EQ(channel->GetConnectionContext(holder), &conversation);
    // The holder has its own reference. Unless it is released here, the count below would stay at
    // 1 after the channel lets go.
    holder = nullptr;
    channel->HandleConversationGone(nullptr);  // the fake's context is null
    EXPECT_EQ(conversation.RefCount(), 0);
    // A channel whose conversation is gone reports failure instead of using the old pointer.
    EXPECT_FALSE(channel->SendMessageToMonitor("x", 1, 4));
}

TEST(MonitorChannelTest, SendsMessagesByFormatWithTheSendClass) {
    FakeMonitorConversation conversation;
    CStickyPtr<CMonitorChannel> channel = NewChannel();
    channel->SetConnectionContext(&conversation);
    EXPECT_TRUE(channel->SendMessageToMonitor("hello", 5, 4));
    ASSERT_EQ(conversation.messages.size(), 1u);
    EXPECT_EQ(conversation.messages[0], "hello");
    EXPECT_EQ(conversation.sendClasses[0], 4u);
    conversation.bAcceptSends = false;
    // The conversation is still bound but refuses, and the channel must pass that refusal on as
    // its own result.
    EXPECT_FALSE(channel->SendMessageToMonitor("again", 5, 0));
    channel->SetConnectionContext(nullptr);
}

TEST(MonitorChannelTest, UndeliverablePacketCountsADropAndCompletesTheTransport) {
    SBinaryPacketFields packet;
    // Stands for one send already counted as pending. The failed send must bring it back to 0, or
    // the packet would look as if it were still being sent.
    packet.m_iPendingSends = 1;
    CStickyPtr<CMonitorChannel> channel = NewChannel();
    EXPECT_FALSE(channel->SendDevicePacketToMonitor(&packet));  // no conversation
    EXPECT_EQ(channel->GetDroppedPackets(), 1u);
    EXPECT_EQ(packet.m_iPendingSends, 0);
    // The drop is also recorded in the packet as its last send result; the cast matches the field
    // to the type of the constant.
    EXPECT_EQ(static_cast<int32_t>(packet.m_dwLastSendResult), CMonitorChannel::kDroppedPacketStatus);

    FakeMonitorConversation conversation;
    channel->SetConnectionContext(&conversation);
    EXPECT_TRUE(channel->SendDevicePacketToMonitor(&packet));
    EXPECT_EQ(conversation.packets.size(), 1u);
    // A bound conversation that cannot take file data counts as a drop too, so the total goes from
    // 1 to 2; the successful send between them added nothing.
    conversation.bCanSendFileData = false;
    packet.m_iPendingSends = 1;
    EXPECT_FALSE(channel->SendDevicePacketToMonitor(&packet));
    EXPECT_EQ(channel->GetDroppedPackets(), 2u);
    // The conversation was declared after the channel and is destroyed first, so the channel must
    // give up its reference here.
    channel->SetConnectionContext(nullptr);
}

TEST(MonitorChannelTest, EndsEveryCallInAscendingOrder) {
    CStickyPtr<CMonitorChannel> channel = NewChannel();
    channel->AddCall(30);
    channel->AddCall(10);
    channel->AddCall(20);
    // A second call to the same device is not kept twice: the calls are 10, 20 and 30, and
    // RemoveCall(20) leaves 10 and 30.
    channel->AddCall(10);
    EXPECT_EQ(channel->RemoveCall(20), 1);
    // The return value is the number of calls removed, so a repeat gives 0.
    EXPECT_EQ(channel->RemoveCall(20), 0);
    FakeMonitorChannelHost host;
    channel->DisconnectAllDeviceCalls(&host);
    ASSERT_EQ(host.commands.size(), 2u);
    EXPECT_EQ(host.commands[0].iDeviceId, 10);
    EXPECT_EQ(host.commands[1].iDeviceId, 30);
    for (const auto& command : host.commands) {
        // A call is ended by a command of type 98 with its enable flag off, one for each device.
        EXPECT_EQ(command.iType, 98);
        EXPECT_FALSE(command.bEnable);
    }
}
