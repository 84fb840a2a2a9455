/*
 * Puts the access lists and the monitor channels map under load from several threads, then checks
 * totals that do not depend on how the threads interleaved. The first test runs two editing and
 * two reading threads on one CAccessLists. The second adds and removes channels in one thread
 * while another sends news and a third changes the access levels in the lists the map was built
 * with. Checks on exact counts come after the joins, when nothing else is running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Sticky.h"
#include "records/BinaryPacketFields.h"
#include "server/collections/AccessLists.h"
#include "server/collections/AccessProfile.h"
#include "server/collections/MonitorChannelsMap.h"
#include "tests/server/doubles/FakeMonitorConversation.h"

// Lookups and edits of the access lists, and monitors coming and going while device news is sent, on
// several threads at once. Run under ThreadSanitizer to show that every shared field is guarded. Each
// thread does a fixed number of rounds.

namespace {
constexpr int kRounds = 400;
}

TEST(AccessConcurrencyTest, ListsServeLookupsWhileEditsRun) {
    CAccessLists lists;
    // Added before the threads start and edited by none of them, so both password checks on this
    // user have one right answer throughout.
    lists.AddUser(u"anna", u"pw", true);
    const SAccessDefaults defaults{false, kAccessForbidden, false, false};
    std::atomic<int> badAnswers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run; the objects captured by reference outlive the joins.
        threads.emplace_back([&, t] {
            const std::u16string user = t == 0 ? u"u0" : u"u1";
            for (int i = 0; i < kRounds; ++i) {
                lists.RaiseUserDeviceLevel(user, i % 7, kAccessActive);
                lists.LowerUserDeviceLevel(user, i % 7, kAccessSearchable);
                lists.EnsureUser(user, u"p", (i & 1) != 0);
                lists.EnsureDevicePassword(1000 + t, u"d");
                if (i % 5 == 0) lists.RemoveUserDeviceLevelFor(user, i % 7);
                // The other editor can add or remove entries between this call and the next, so
                // the index may already be out of date when it is used.
                const int32_t count = lists.GetUserDeviceLevelCount();
                if (count > 0)
                    lists.SetUserDeviceLevel(count - 1, user, i % 7, kAccessAware);  // may miss: fine
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (!lists.CheckUserPassword(u"anna", u"pw", defaults)) ++badAnswers;
                if (lists.CheckUserPassword(u"anna", u"wrong", defaults)) ++badAnswers;
                const int32_t level = lists.GetUserDeviceAccessLevel(u"u0", i % 7, defaults);
                // The level changes while it is read, so only its range can be checked, not one
                // exact value.
                if (level < kAccessForbidden || level > kAccessActive) ++badAnswers;
                lists.HasDigestPasswords();
                std::u16string password;
                lists.GetUserPassword(u"anna", password);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(badAnswers.load(), 0);
    // Three users: anna, u0 and u1. The repeated Ensure calls must not add duplicates, and the two
    // device passwords belong to 1000 and 1001.
    EXPECT_EQ(lists.GetUserCount(), 3);
    EXPECT_EQ(lists.GetDevicePasswordCount(), 2);
}

TEST(AccessConcurrencyTest, MonitorsComeAndGoWhileNewsIsSent) {
    CAccessLists lists;
    const CAccessProfile profile;
    CMonitorChannelsMap map(lists, profile);
    std::vector<std::unique_ptr<FakeMonitorConversation>> conversations;
    for (int i = 0; i < 4; ++i)
        conversations.push_back(std::make_unique<FakeMonitorConversation>(EConversationClass::Local));
    FakeMonitoredDevice device(9);
    std::atomic<bool> stop{false};
    std::thread joiner([&] {
        FakeMonitorChannelHost host;
        for (int i = 0; i < kRounds; ++i) {
            CStickyPtr<CMonitorChannel> channel(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
            CMonitorIdentification identity;
            identity.UserName = u"user";
            channel->AddIdentification(identity);
            // Four conversations serve 400 channels in turn, so each is shared by 100 of them.
            channel->SetConnectionContext(conversations[i % conversations.size()].get());
            const int32_t id = map.AddMonitorChannel(channel.Get());
            // The two conditions mix the ways a channel can end: round 0 logs out and leaves,
            // round 2 only leaves, round 3 logs out but stays in the map, and round 1 does
            // neither.
            if (i % 3 == 0) channel->Logout();
            if (i % 2 == 0) map.LeaveMonitorChannel(id, &host);
        }
        // The sender has no other way to end, so its join depends on this line.
        stop = true;
    });
    std::thread sender([&] {
        SBinaryPacketFields packet;
        while (!stop.load()) {
            map.SendMessageToMonitors("status", 6, &device, 4);
            // Names the device by number, where the call above passes the object, so both forms
            // run against the changing map.
            map.SendMessageToMonitors("event", 5, 9, 4);
            map.SendDevicePacketToMonitors(&packet, &device, 24);
            map.SendCaptureDeviceToMonitors(&device);
        }
    });
    std::thread editor([&] {
        // Walks through levels 0 to 8 for the same user name the channels carry and the same
        // device number the news is about.
        for (int i = 0; i < kRounds; ++i) lists.RaiseUserDeviceLevel(u"user", 9, i % 9);
    });
    joiner.join();
    sender.join();
    editor.join();
    // Only the even rounds removed their channel, so the 200 odd ones remain, logged out or not.
    EXPECT_EQ(map.GetCount(), kRounds / 2);
    // The conversations are declared after the map and so are destroyed before it; the channels
    // must let go of them here, which the zero counts confirm.
    map.LeaveAllMonitors();
    for (const auto& conversation : conversations) EXPECT_EQ(conversation->RefCount(), 0);
}
