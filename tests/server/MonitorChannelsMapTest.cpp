#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Sticky.h"
#include "network/OutputGathering.h"
#include "records/BinaryPacketFields.h"
#include "server/collections/AccessLists.h"
#include "server/collections/AccessProfile.h"
#include "server/collections/MonitorChannelsMap.h"
#include "tests/server/doubles/FakeMonitorConversation.h"
#include "tests/support/MemoryLogger.h"

namespace {

// A map over lists that give user "low" level 2 on every device and a monitor per conversation.
class MonitorChannelsMapTest : public ::testing::Test {
  protected:
    MonitorChannelsMapTest() : m_map(m_lists, m_profile) {
        SAccessEntries entries;
        entries.userLevels = {{u"low", kAccessSearchable}, {u"aware", kAccessAware}};
        m_lists.ReplaceEntries(entries);
    }
    ~MonitorChannelsMapTest() override { m_map.LeaveAllMonitors(); }

    // Adds a monitor for `user` on a new conversation of `eClass`; returns the conversation.
    FakeMonitorConversation* AddMonitor(const char16_t* user,
                                        EConversationClass eClass = EConversationClass::Remote) {
        m_conversations.push_back(std::make_unique<FakeMonitorConversation>(eClass));
        FakeMonitorConversation* pConversation = m_conversations.back().get();
        CStickyPtr<CMonitorChannel> channel(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
        CMonitorIdentification identity;
        identity.UserName = user;
        channel->AddIdentification(identity);
        channel->SetConnectionContext(pConversation);
        m_ids.push_back(m_map.AddMonitorChannel(channel.Get()));
        return pConversation;
    }

    CAccessLists m_lists;
    CAccessProfile m_profile;  // no access file: remote users get the lists' entries, else level 1
    std::vector<std::unique_ptr<FakeMonitorConversation>> m_conversations;  // outlive the map's channels
    CMonitorChannelsMap m_map;
    std::vector<int32_t> m_ids;
};

}  // namespace

TEST_F(MonitorChannelsMapTest, IdsStartAtOneAndAreNeverReused) {
    AddMonitor(u"aware");
    AddMonitor(u"aware");
    EXPECT_EQ(m_ids, (std::vector<int32_t>{1, 2}));
    FakeMonitorChannelHost host;
    EXPECT_TRUE(m_map.LeaveMonitorChannel(2, &host));
    EXPECT_FALSE(m_map.LeaveMonitorChannel(2, &host));
    EXPECT_EQ(m_conversations[1]->RefCount(), 0);  // the conversation was cleared
    AddMonitor(u"aware");
    EXPECT_EQ(m_ids.back(), 3);
    CStickyPtr<CMonitorChannel> holder;
    EXPECT_NE(m_map.FindMonitorChannel(3, holder), nullptr);
    EXPECT_EQ(holder->GetMonitorId(), 3);
    EXPECT_EQ(m_map.FindMonitorChannel(2, holder), nullptr);
    EXPECT_EQ(holder.Get(), nullptr);
}

TEST_F(MonitorChannelsMapTest, LeavingEndsTheMonitorsCalls) {
    AddMonitor(u"aware");
    CStickyPtr<CMonitorChannel> channel;
    m_map.FindMonitorChannel(1, channel);
    channel->AddCall(44);
    FakeMonitorChannelHost host;
    EXPECT_TRUE(m_map.LeaveMonitorChannel(1, &host));
    ASSERT_EQ(host.commands.size(), 1u);
    EXPECT_EQ(host.commands[0].iDeviceId, 44);
    EXPECT_EQ(host.commands[0].iType, 98);
}

TEST_F(MonitorChannelsMapTest, DeviceMessagesReachAwareMonitorsAndQueueTheDeviceFirst) {
    FakeMonitorConversation* aware = AddMonitor(u"aware");
    FakeMonitorConversation* low = AddMonitor(u"low");
    FakeMonitorConversation* told = AddMonitor(u"aware");
    told->MarkDeviceSent(7);
    FakeMonitoredDevice device(7);
    // The first monitor has never been told about the device: it gets the device queued instead.
    EXPECT_EQ(m_map.SendMessageToMonitors("status", 6, &device, 4), 1);
    EXPECT_EQ(aware->MessageCount(), 0u);
    EXPECT_TRUE(aware->IsDeviceQueued(7));
    EXPECT_EQ(low->MessageCount(), 0u);  // level 2 does not see the device
    EXPECT_FALSE(low->IsDeviceQueued(7));
    ASSERT_EQ(told->MessageCount(), 1u);
    EXPECT_EQ(told->sendClasses[0], 4u);
}

TEST_F(MonitorChannelsMapTest, AMonitorOnTheDevicesOwnConnectionGetsNothing) {
    FakeMonitorConversation* own = AddMonitor(u"aware");
    own->MarkDeviceSent(7);
    FakeMonitoredDevice device(7);
    device.conversations.push_back(own);
    EXPECT_EQ(m_map.SendMessageToMonitors("status", 6, &device, 4), 0);
    SBinaryPacketFields packet;
    EXPECT_EQ(m_map.SendDevicePacketToMonitors(&packet, &device, 0), 0);
    EXPECT_EQ(m_map.SendCaptureDeviceToMonitors(&device), 0);
    EXPECT_EQ(own->MessageCount(), 0u);
    EXPECT_TRUE(own->packets.empty());
}

TEST_F(MonitorChannelsMapTest, DeviceIdZeroGoesToEveryRelayedMonitor) {
    FakeMonitorConversation* a = AddMonitor(u"low");
    FakeMonitorConversation* b = AddMonitor(u"nobody");
    FakeMonitorConversation* off = AddMonitor(u"aware");
    off->bRelay = false;
    b->bReady = false;  // readiness is not asked without a device
    EXPECT_EQ(m_map.SendMessageToMonitors("news", 4, static_cast<IMonitoredDevice*>(nullptr), 0), 2);
    EXPECT_EQ(m_map.SendMessageToMonitors("news", 4, 0, 0), 2);
    EXPECT_EQ(a->MessageCount(), 2u);
    EXPECT_EQ(b->MessageCount(), 2u);
    EXPECT_EQ(off->MessageCount(), 0u);
}

TEST_F(MonitorChannelsMapTest, DeviceIdFormSkipsChecksOnConversationsThisSideOpened) {
    FakeMonitorConversation* client = AddMonitor(u"nobody", EConversationClass::Operator);
    FakeMonitorConversation* remote = AddMonitor(u"nobody");
    client->bReady = false;
    EXPECT_EQ(m_map.SendMessageToMonitors("event", 5, 9, 4), 1);
    EXPECT_EQ(client->MessageCount(), 1u);
    EXPECT_EQ(remote->MessageCount(), 0u);
}

TEST_F(MonitorChannelsMapTest, PacketsGoByThePermissionsLevel) {
    FakeMonitorConversation* low = AddMonitor(u"low");
    FakeMonitorConversation* aware = AddMonitor(u"aware");
    FakeMonitorConversation* busy = AddMonitor(u"aware");
    busy->bCanSendFileData = false;
    FakeMonitoredDevice device(3);
    SBinaryPacketFields packet;
    struct Case {
        int32_t permission;
        int32_t selected;
    };
    const Case cases[] = {
        {24, 1},   // "View Signal" needs 3: only the aware monitor
        {23, 0},   // "View Location" needs 4
        {999, 2},  // not in the table: level 0, everyone who can take data
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_map.SendDevicePacketToMonitors(&packet, &device, c.permission), c.selected)
            << c.permission;
    EXPECT_EQ(low->packets.size(), 1u);
    EXPECT_EQ(aware->packets.size(), 2u);
    EXPECT_TRUE(busy->packets.empty());
}

TEST_F(MonitorChannelsMapTest, TrackerDevicesAreQueuedOnAwareMonitors) {
    FakeMonitorConversation* aware = AddMonitor(u"aware");
    FakeMonitorConversation* low = AddMonitor(u"low");
    FakeMonitorConversation* direct = AddMonitor(u"aware");
    direct->bDirect = true;
    FakeMonitoredDevice device(12);
    EXPECT_EQ(m_map.SendCaptureDeviceToMonitors(&device), 1);
    EXPECT_TRUE(aware->IsDeviceQueued(12));
    EXPECT_FALSE(low->IsDeviceQueued(12));
    EXPECT_FALSE(direct->IsDeviceQueued(12));
}

TEST_F(MonitorChannelsMapTest, DirectConnectionMonitorsAreIntroducedToTheDevice) {
    AddMonitor(u"aware");
    FakeMonitorConversation* direct = AddMonitor(u"aware");
    direct->bDirect = true;
    FakeMonitorConversation deviceConversation;
    FakeMonitoredDevice device(5);
    FakeMonitorChannelHost host;
    m_map.ConnectMonitorsPeersWithDevice(&device, &host);  // no default connection: nothing
    EXPECT_TRUE(host.peers.empty());
    device.conversations.push_back(&deviceConversation);
    m_map.ConnectMonitorsPeersWithDevice(&device, &host);
    ASSERT_EQ(host.peers.size(), 1u);
    EXPECT_EQ(host.peers[0].first, &deviceConversation);
    EXPECT_EQ(host.peers[0].second, direct);
}

// A status the monitor's conversation refuses (its output is full) is not lost: the device stays
// marked, newer statuses replace it (counted), and once the conversation takes messages again the
// monitor gets each marked device's newest status, in device order, and the episode is logged once.
TEST_F(MonitorChannelsMapTest, RefusedStatusesKeepOnlyTheNewestPerDeviceUntilTheMonitorTakesThem) {
    FakeMonitorConversation* monitor = AddMonitor(u"aware");
    FakeMonitorConversation* other = AddMonitor(u"aware");
    monitor->MarkDeviceSent(7);
    monitor->MarkDeviceSent(8);
    other->MarkDeviceSent(7);
    FakeMonitoredDevice seven(7);
    FakeMonitoredDevice eight(8);
    CMemoryLogger logger(kLogLevelNormal);
    std::map<int32_t, std::string> newest;
    const auto build = [&newest](int32_t iDeviceId, std::string& text) {
        const auto found = newest.find(iDeviceId);
        if (found == newest.end()) return false;
        text = found->second;
        return true;
    };

    monitor->bAcceptSends = false;
    int32_t parked = 0;
    for (int i = 0; i < 5; ++i) {
        newest[7] = "seven-" + std::to_string(i);
        EXPECT_EQ(m_map.SendStatusToMonitors(newest[7].data(), static_cast<int32_t>(newest[7].size()), &seven, 4,
                                             &parked),
                  1);  // the other monitor takes every one
        EXPECT_EQ(parked, 1);
    }
    newest[8] = "eight-0";
    m_map.SendStatusToMonitors(newest[8].data(), 7, &eight, 4, &parked);
    EXPECT_EQ(other->MessageCount(), 5u);
    EXPECT_EQ(monitor->MessageCount(), 1u);  // only the first was tried; the others waited behind it

    // Still full: nothing is lost and nothing logged.
    EXPECT_TRUE(m_map.ResendParkedStatuses(build, 4, &logger));
    EXPECT_FALSE(logger.Contains(u"Device statuses replaced while the monitor's queue was full"));

    monitor->bAcceptSends = true;
    monitor->messages.clear();
    EXPECT_FALSE(m_map.ResendParkedStatuses(build, 4, &logger));
    EXPECT_EQ(monitor->messages, (std::vector<std::string>{"seven-4", "eight-0"}));
    const CMemoryLogger::SEntry entry = logger.Find(u"Device statuses replaced while the monitor's queue was full");
    ASSERT_EQ(entry.Level, kLogLevelNormal);
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Monitor ID"), u"1");
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Devices"), u"2");
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Replaced"), u"4");

    // The episode is over: statuses go straight out again and nothing more is logged.
    logger.Clear();
    EXPECT_EQ(m_map.SendStatusToMonitors("seven-5", 7, &seven, 4, &parked), 2);
    EXPECT_EQ(parked, 0);
    EXPECT_FALSE(m_map.ResendParkedStatuses(build, 4, &logger));
    EXPECT_EQ(logger.Count(), 0u);
}

// Every reason a monitor is left out of a device's status, one monitor each, in one send: only the
// monitors that may see the device, on a ready relayed conversation of their own that was told about
// the device, get the very bytes; the others get nothing and nothing is marked for them.
TEST_F(MonitorChannelsMapTest, StatusesReachOnlyTheMonitorsThatMaySeeTheDevice) {
    struct Case {
        const char* szWhat;
        const char16_t* wszUser;
        EConversationClass eClass;
        bool bTold, bRelay, bReady, bDirect, bOwn;
        bool bGets, bQueued;
    };
    const Case cases[] = {
        {"aware user", u"aware", EConversationClass::Remote, true, true, true, false, false, true, false},
        {"operator", u"nobody", EConversationClass::Operator, true, true, true, false, false, true, false},
        {"level 2 user", u"low", EConversationClass::Remote, true, true, true, false, false, false, false},
        {"unknown user", u"nobody", EConversationClass::Remote, true, true, true, false, false, false, false},
        {"not told yet", u"aware", EConversationClass::Remote, false, true, true, false, false, false, true},
        {"relay off", u"aware", EConversationClass::Remote, true, false, true, false, false, false, false},
        {"not ready", u"aware", EConversationClass::Remote, true, true, false, false, false, false, false},
        {"direct mode", u"aware", EConversationClass::Remote, true, true, true, true, false, false, false},
        {"device's own", u"aware", EConversationClass::Remote, true, true, true, false, true, false, false},
    };
    FakeMonitoredDevice device(7);
    std::vector<FakeMonitorConversation*> monitors;
    for (const Case& c : cases) {
        FakeMonitorConversation* monitor = AddMonitor(c.wszUser, c.eClass);
        if (c.bTold) monitor->MarkDeviceSent(7);
        monitor->bRelay = c.bRelay;
        monitor->bReady = c.bReady;
        monitor->bDirect = c.bDirect;
        if (c.bOwn) device.conversations.push_back(monitor);
        monitors.push_back(monitor);
    }
    const std::string status = "<qvx:Message>status of seven</qvx:Message>";
    int32_t parked = -1;
    EXPECT_EQ(m_map.SendStatusToMonitors(status.data(), static_cast<int32_t>(status.size()), &device, 4, &parked), 2);
    EXPECT_EQ(parked, 0);
    const ISharedBytes* pShared = nullptr;  // one text, made once, for both monitors that get it
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].szWhat);
        EXPECT_EQ(monitors[i]->messages, cases[i].bGets ? std::vector<std::string>{status} : std::vector<std::string>{});
        if (cases[i].bGets) EXPECT_EQ(monitors[i]->sendClasses, std::vector<uint32_t>{4});
        EXPECT_EQ(monitors[i]->IsDeviceQueued(7), cases[i].bQueued);
        EXPECT_EQ(monitors[i]->sharedTexts.size(), cases[i].bGets ? 1u : 0u);
        if (!cases[i].bGets || monitors[i]->sharedTexts.empty()) continue;
        if (pShared == nullptr) pShared = monitors[i]->sharedTexts[0];
        EXPECT_EQ(monitors[i]->sharedTexts[0], pShared);
    }
    // Nothing was marked: a resend finds nothing to build.
    CMemoryLogger logger(kLogLevelNormal);
    int32_t iBuilt = 0;
    const auto build = [&iBuilt](int32_t, std::string&) {
        ++iBuilt;
        return false;
    };
    EXPECT_FALSE(m_map.ResendParkedStatuses(build, 4, &logger));
    EXPECT_EQ(iBuilt, 0);
}

// A monitor that leaves, or whose conversation goes, gets no later status, and a monitor whose
// conversation refuses one is marked without touching the others.
TEST_F(MonitorChannelsMapTest, StatusesFollowTheMonitorsConversationAsItIsNow) {
    FakeMonitorConversation* leaving = AddMonitor(u"aware");
    FakeMonitorConversation* cleared = AddMonitor(u"aware");
    FakeMonitorConversation* full = AddMonitor(u"aware");
    FakeMonitorConversation* staying = AddMonitor(u"aware");
    for (FakeMonitorConversation* monitor : {leaving, cleared, full, staying}) monitor->MarkDeviceSent(7);
    FakeMonitoredDevice device(7);
    FakeMonitorChannelHost host;
    ASSERT_TRUE(m_map.LeaveMonitorChannel(m_ids[0], &host));
    CStickyPtr<CMonitorChannel> channel;
    ASSERT_NE(m_map.FindMonitorChannel(m_ids[1], channel), nullptr);
    channel->SetConnectionContext(nullptr);
    full->bAcceptSends = false;
    int32_t parked = 0;
    EXPECT_EQ(m_map.SendStatusToMonitors("s1", 2, &device, 4, &parked), 1);
    EXPECT_EQ(parked, 1);
    EXPECT_EQ(leaving->MessageCount(), 0u);
    EXPECT_EQ(cleared->MessageCount(), 0u);
    EXPECT_EQ(full->MessageCount(), 1u);  // tried once, refused, marked
    EXPECT_EQ(staying->messages, std::vector<std::string>{"s1"});
    // The marked monitor waits behind its mark: the next status is not tried on it.
    EXPECT_EQ(m_map.SendStatusToMonitors("s2", 2, &device, 4, &parked), 1);
    EXPECT_EQ(full->MessageCount(), 1u);
    EXPECT_EQ(staying->messages, (std::vector<std::string>{"s1", "s2"}));
}

// ---- A device's statuses within one output batch ----

namespace {

std::string Joined(const std::vector<std::string>& texts) {
    std::string joined;
    for (const std::string& text : texts) joined += text;
    return joined;
}

// Keeps `text` back as a status of `device` on the test's batch (nothing taken at once).
void KeepStatus(CMonitorChannelsMap& map, IMonitoredDevice& device, const std::string& text) {
    int32_t parked = -1;
    EXPECT_EQ(map.SendStatusToMonitors(text.data(), static_cast<int32_t>(text.size()), &device, 4, &parked), 0);
    EXPECT_EQ(parked, 0);
}

}  // namespace

// Within a batch a device's statuses reach each monitor at its end as one send of one shared text,
// byte for byte and in order; a conversation that frames each message gets them one by one. Outside
// a batch each status goes at once.
TEST_F(MonitorChannelsMapTest, StatusesInABatchReachEachMonitorInOneSendAtItsEnd) {
    const std::vector<std::string> statuses = {"<s>0</s>", "<s>1-longer</s>", "<s>2</s>", "<s>3</s>"};
    for (int monitorsWanted : {1, 3}) {
        SCOPED_TRACE(monitorsWanted);
        m_map.LeaveAllMonitors();
        std::vector<FakeMonitorConversation*> monitors;
        for (int i = 0; i < monitorsWanted; ++i) {
            monitors.push_back(AddMonitor(u"aware"));
            monitors.back()->MarkDeviceSent(7);
            monitors.back()->bOneSendPerBatch = true;
        }
        FakeMonitorConversation* framed = AddMonitor(u"aware");  // a format that frames each message
        framed->MarkDeviceSent(7);
        FakeMonitoredDevice device(7);
        {
            COutputGatheringScope batch;
            for (const std::string& status : statuses) KeepStatus(m_map, device, status);
            for (FakeMonitorConversation* monitor : monitors) EXPECT_EQ(monitor->MessageCount(), 0u);
            EXPECT_EQ(framed->MessageCount(), 0u);
        }
        EXPECT_EQ(device.iKept, 1);  // the device's view was kept once for the batch
        for (FakeMonitorConversation* monitor : monitors) {
            EXPECT_EQ(monitor->batchSizes, std::vector<int32_t>{4});
            EXPECT_EQ(monitor->messages, std::vector<std::string>{Joined(statuses)});
            EXPECT_EQ(monitor->sendClasses, std::vector<uint32_t>{4});
            ASSERT_EQ(monitor->sharedTexts.size(), 1u);
            EXPECT_EQ(monitor->sharedTexts[0], monitors[0]->sharedTexts[0]);  // one text for all
        }
        EXPECT_EQ(framed->batchSizes, std::vector<int32_t>{4});
        EXPECT_EQ(framed->messages, statuses);

        // No batch open: the status goes at once, to every monitor.
        int32_t parked = -1;
        EXPECT_EQ(m_map.SendStatusToMonitors("<s>4</s>", 8, &device, 4, &parked), monitorsWanted + 1);
        EXPECT_EQ(parked, 0);
        EXPECT_EQ(framed->messages.back(), "<s>4</s>");
        EXPECT_EQ(monitors[0]->batchSizes.size(), 1u);
    }
}

// Whatever else goes to monitors on the batch's thread goes after the statuses kept before it: the
// map's other sends, another device's status, and what the dispatch handles after asking the batch to
// send its deferred output. A status of the bound's size or more goes at once, after the kept ones.
TEST_F(MonitorChannelsMapTest, NothingSentOnTheBatchsThreadOvertakesKeptStatuses) {
    FakeMonitorConversation* monitor = AddMonitor(u"aware");
    monitor->bOneSendPerBatch = true;
    monitor->MarkDeviceSent(7);
    monitor->MarkDeviceSent(8);
    FakeMonitoredDevice seven(7);
    FakeMonitoredDevice eight(8);
    const std::string large(CMonitorChannelsMap::kMaxPendingStatusBytes, 'L');
    const std::string half(CMonitorChannelsMap::kMaxPendingStatusBytes / 2, 'h');
    {
        COutputGatheringScope batch;
        KeepStatus(m_map, seven, "a");
        KeepStatus(m_map, seven, "b");
        EXPECT_EQ(m_map.SendMessageToMonitors("rules", 5, &seven, 4), 1);
        KeepStatus(m_map, seven, "c");
        KeepStatus(m_map, eight, "x");
        KeepStatus(m_map, seven, "d");
        EXPECT_EQ(m_map.SendMessageToMonitors("event", 5, 7, 4), 1);
        KeepStatus(m_map, seven, "e");
        COutputGatheringScope::SendDeferred();  // the dispatch is about to handle something else
        EXPECT_EQ(monitor->messages.back(), "e");
        KeepStatus(m_map, seven, "f");
        int32_t parked = -1;
        EXPECT_EQ(m_map.SendStatusToMonitors(large.data(), static_cast<int32_t>(large.size()), &seven, 4, &parked), 1);
        // Kept statuses are sent before they would pass the bound.
        KeepStatus(m_map, seven, half);
        KeepStatus(m_map, seven, "g");
        KeepStatus(m_map, seven, half);
        KeepStatus(m_map, seven, "i");
    }
    EXPECT_EQ(monitor->messages, (std::vector<std::string>{"ab", "rules", "c", "x", "d", "event", "e", "f", large,
                                                           half + "g", half + "i"}));
}

// A monitor whose conversation refuses a batch is marked once for the device, every status of the
// batch counted as one by one (the first marks, the others replace); while it is marked, later
// batches wait too; it then gets the device's newest status and the episode is logged once.
TEST_F(MonitorChannelsMapTest, AMonitorRefusingABatchGetsTheNewestStatusLater) {
    FakeMonitorConversation* full = AddMonitor(u"aware");
    FakeMonitorConversation* other = AddMonitor(u"aware");
    for (FakeMonitorConversation* monitor : {full, other}) {
        monitor->MarkDeviceSent(7);
        monitor->bOneSendPerBatch = true;
    }
    full->bAcceptSends = false;
    FakeMonitoredDevice seven(7);
    std::string newest;
    for (int round = 0; round < 2; ++round) {
        COutputGatheringScope batch;
        for (int i = 0; i < 3; ++i) {
            newest = "s" + std::to_string(round) + std::to_string(i);
            KeepStatus(m_map, seven, newest);
        }
    }
    EXPECT_EQ(other->messages, (std::vector<std::string>{"s00s01s02", "s10s11s12"}));
    EXPECT_EQ(full->batchSizes, std::vector<int32_t>{3});  // the second batch waited behind the mark

    full->bAcceptSends = true;
    full->messages.clear();
    CMemoryLogger logger(kLogLevelNormal);
    const auto build = [&newest](int32_t iDeviceId, std::string& text) {
        text = newest;
        return iDeviceId == 7;
    };
    EXPECT_FALSE(m_map.ResendParkedStatuses(build, 4, &logger));
    EXPECT_EQ(full->messages, std::vector<std::string>{"s12"});
    const CMemoryLogger::SEntry entry = logger.Find(u"Device statuses replaced while the monitor's queue was full");
    ASSERT_EQ(entry.Level, kLogLevelNormal);
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Devices"), u"1");
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Replaced"), u"5");
}

// The monitors are chosen when the batch is sent: a monitor that left, logged out or lost its
// conversation meanwhile gets nothing, one not yet told about the device is queued the device, and
// the device's view stays valid after the caller's is gone.
TEST_F(MonitorChannelsMapTest, KeptStatusesGoToTheMonitorsAsTheyAreWhenTheBatchEnds) {
    FakeMonitorConversation* leaving = AddMonitor(u"aware");
    FakeMonitorConversation* loggingOut = AddMonitor(u"aware");
    FakeMonitorConversation* cleared = AddMonitor(u"aware");
    FakeMonitorConversation* staying = AddMonitor(u"aware");
    FakeMonitorConversation* untold = AddMonitor(u"aware");
    FakeMonitorConversation* own = AddMonitor(u"aware");
    for (FakeMonitorConversation* monitor : {leaving, loggingOut, cleared, staying, own}) {
        monitor->MarkDeviceSent(7);
        monitor->bOneSendPerBatch = true;
    }
    {
        COutputGatheringScope batch;
        {
            FakeMonitoredDevice device(7, {own});
            KeepStatus(m_map, device, "s1");
        }
        FakeMonitoredDevice later(7, {own});
        KeepStatus(m_map, later, "s2");
        FakeMonitorChannelHost host;
        ASSERT_TRUE(m_map.LeaveMonitorChannel(m_ids[0], &host));
        CStickyPtr<CMonitorChannel> channel;
        ASSERT_NE(m_map.FindMonitorChannel(m_ids[1], channel), nullptr);
        channel->Logout();
        ASSERT_NE(m_map.FindMonitorChannel(m_ids[2], channel), nullptr);
        channel->SetConnectionContext(nullptr);
    }
    EXPECT_EQ(staying->messages, std::vector<std::string>{"s1s2"});
    for (FakeMonitorConversation* monitor : {leaving, loggingOut, cleared, untold, own})
        EXPECT_EQ(monitor->MessageCount(), 0u);
    EXPECT_TRUE(untold->IsDeviceQueued(7));
    EXPECT_EQ(leaving->RefCount(), 0);
    EXPECT_EQ(cleared->RefCount(), 0);
}

// A device whose view cannot be kept has its statuses sent at once, even in a batch.
TEST_F(MonitorChannelsMapTest, AStatusOfADeviceThatCannotBeKeptGoesAtOnce) {
    FakeMonitorConversation* monitor = AddMonitor(u"aware");
    monitor->MarkDeviceSent(7);
    FakeMonitoredDevice device(7);
    device.bKeepable = false;
    COutputGatheringScope batch;
    int32_t parked = -1;
    EXPECT_EQ(m_map.SendStatusToMonitors("now", 3, &device, 4, &parked), 1);
    EXPECT_EQ(monitor->messages, std::vector<std::string>{"now"});
}
