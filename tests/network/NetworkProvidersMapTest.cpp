/*
 * Checks the map that keeps one entity per connections provider and routes listening, senders and
 * address notifications through it. The fixture's provider either has an interface list, in which
 * case listeners belong to its local addresses, or has none, in which case a single default
 * listener serves all requests. Calls that only look up, stop or remove leave an unknown provider
 * unknown, while adding a listener or starting to listen creates its entity. The last tests cover
 * the teardown of entities and the changes test that the scheduler runs and queues again.
 */
#include "network/NetworkProvidersMap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doubles/FakeNetworkProvider.h"
#include "doubles/RecordingAddressListener.h"
#include "foundation/Scheduler.h"
#include "tests/support/MemoryLogger.h"

namespace {

using Strings = std::vector<std::string>;

// Stands in for the main server and counts its disconnections, so a test can tell one call from
// none or several.
class FakeServer : public IConnectionsListener {
public:
    int32_t GetListeningPort() override { return 12654; }
    void Disconnect() override { ++disconnects; }
    int disconnects = 0;
};

struct Fixture {
    // With false the provider has no interface list, which sends the map down its default listener
    // path.
    explicit Fixture(bool withInterfaces = true) : provider(withInterfaces) {
        map.SetLogger(&logger);
        map.SetConnectionContextsSet(&contexts);
        if (withInterfaces) {
            provider.SetAddresses({{u"eth0", "10.0.0.1"}, {u"wlan0", "10.0.1.1"}});
            // The list is filled before the map first sees the provider, so a new entity finds
            // both addresses when it is created.
            provider.interfaces->Update();
        }
    }
    // The map is declared last and so destroyed first, while the provider, contexts set and logger
    // it points to still exist.
    FakeNetworkProvider provider;
    RecordingContextsSet contexts;
    CMemoryLogger logger;
    CNetworkProvidersMap map;
};

TEST(NetworkProvidersMapTest, UnknownProvidersAreOnlyFound) {
    Fixture f;
    f.map.DeleteAllEntities();  // empty: nothing happens
    // Port 0 is the answer for an address nobody listens on, and also for an unknown provider.
    EXPECT_EQ(f.map.GetDatagramListenerPortForAddress(&f.provider, nullptr, "10.0.0.1"), 0u);
    f.map.StopDatagramListener(&f.provider, nullptr, nullptr, 0);
    auto listener = MakeSticky<RecordingAddressListener>();
    f.map.RemoveAddressChangesListener(&f.provider, listener.Get());
    f.map.CallUponLocalAddresses(&f.provider, listener.Get());
    EXPECT_EQ(f.map.GetCount(), 0u);
    EXPECT_TRUE(listener->Calls().empty());
}

TEST(NetworkProvidersMapTest, NewEntityKnowsTheLocalAddressesAtOnce) {
    Fixture f;
    auto listener = MakeSticky<RecordingAddressListener>();
    // The first use of a provider creates its entity. Adding the listener does not replay the
    // known addresses: the two calls recorded below come from CallUponLocalAddresses.
    f.map.AddAddressChangesListener(&f.provider, listener.Get());
    EXPECT_EQ(f.map.GetCount(), 1u);
    f.map.CallUponLocalAddresses(&f.provider, listener.Get());
    EXPECT_EQ(listener->Calls(), (Strings{"new eth0 10.0.0.1 rank 1 type 2", "new wlan0 10.0.1.1 rank 2 type 3"}));
}

TEST(NetworkProvidersMapTest, AutomaticListeningCoversEveryAddressNowAndLater) {
    Fixture f;
    uint32_t port = 0;
    // With neither interface nor address given, the map turns on automatic listening. The port
    // goes in as 0 and comes back as the one shared by the addresses.
    EXPECT_TRUE(f.map.StartDatagramListener(&f.provider, nullptr, nullptr, port, nullptr));
    EXPECT_EQ(port, 41000u);
    EXPECT_EQ(f.provider.OpenReceivers(), (Strings{"10.0.0.1:41000", "10.0.1.1:41000"}));
    EXPECT_EQ(f.map.GetDatagramListenerPortForAddress(&f.provider, u"wlan0", "10.0.1.1"), 41000u);
    EXPECT_TRUE(f.map.FindOrAddPacketsReceiver(&f.provider, nullptr, "10.0.1.1", nullptr));

    // A new address listens on the same port after the next test.
    f.provider.SetAddresses({{u"eth0", "10.0.0.1"}, {u"wlan0", "10.0.1.1"}, {u"eth1", "10.0.0.2"}});
    // The test does not update the interface list itself, so the new address is seen only because
    // TestNetworkChanges does it. True means that something changed.
    EXPECT_TRUE(f.map.TestNetworkChanges());
    EXPECT_TRUE(f.logger.Contains(u"Network changes detected"));
    EXPECT_EQ(f.provider.OpenReceivers(), (Strings{"10.0.0.1:41000", "10.0.1.1:41000", "10.0.0.2:41000"}));
    EXPECT_GE(f.provider.addressCounts.load(), 1);

    // A sender comes from the listener of the address.
    EXPECT_TRUE(f.map.CreateSender(&f.provider, nullptr, "10.0.0.2"));
    EXPECT_EQ(f.provider.receivers.back()->senders.load(), 1);

    // Stopping without an address stops them all and switches automatic listening off.
    f.map.StopDatagramListener(&f.provider, nullptr, nullptr, 0);
    EXPECT_TRUE(f.provider.OpenReceivers().empty());
    f.provider.SetAddresses({{u"eth1", "10.0.0.2"}, {u"eth2", "10.0.0.3"}});
    EXPECT_TRUE(f.map.TestNetworkChanges());
    EXPECT_TRUE(f.provider.OpenReceivers().empty());
}

TEST(NetworkProvidersMapTest, AutomaticListeningSucceedsEvenWhenNoAddressCanListen) {
    Fixture f;
    f.provider.failingAddresses = {"10.0.0.1", "10.0.1.1"};
    uint32_t port = 0;
    // True says that automatic mode is on, not that a receiver is open. A caller that needs one
    // has to check for it separately.
    EXPECT_TRUE(f.map.StartDatagramListener(&f.provider, nullptr, "", port, nullptr));
    EXPECT_TRUE(f.provider.OpenReceivers().empty());
}

TEST(NetworkProvidersMapTest, AutomaticModeRefusesAnAddressThatIsNotLocal) {
    Fixture f;
    uint32_t port = 7000;
    EXPECT_FALSE(f.map.StartDatagramListener(&f.provider, u"eth9", "192.0.2.1", port, nullptr));
    const CMemoryLogger::SEntry missing = f.logger.Find(u"Missing listen address");
    ASSERT_EQ(missing.Level, kLogLevelNormal);
    EXPECT_EQ(CMemoryLogger::Parameter(missing, u"Interface"), u"eth9");
    EXPECT_EQ(CMemoryLogger::Parameter(missing, u"Address"), u"192.0.2.1");

    // A named local address listens alone.
    EXPECT_TRUE(f.map.StartDatagramListener(&f.provider, nullptr, "10.0.1.1", port, nullptr));
    EXPECT_EQ(f.provider.OpenReceivers(), (Strings{"10.0.1.1:7000"}));
    // The port has to match for a stop to take effect: 7001 leaves the listener on 7000 open.
    f.map.StopDatagramListener(&f.provider, nullptr, "10.0.1.1", 7001);
    EXPECT_EQ(f.provider.OpenReceivers().size(), 1u);
    f.map.StopDatagramListener(&f.provider, nullptr, "10.0.1.1", 7000);
    EXPECT_TRUE(f.provider.OpenReceivers().empty());
}

TEST(NetworkProvidersMapTest, SendersWithoutReceiversAreRefusedWithTheirReason) {
    struct Case {
        const char* address;
        bool listen;  // start a listener on 10.0.0.1 first
        const char16_t* message;
    } const cases[] = {
        {"10.0.0.1", false, u"Missing packets receiver to create sender"},
        {"10.0.0.9", false, u"Missing listen address to create sender"},
        {nullptr, false, u"Missing default packets receiver"},
    };
    for (const Case& c : cases) {
        // A fresh fixture per case keeps a message logged by one case from satisfying the check of
        // the next.
        Fixture f;
        EXPECT_FALSE(f.map.CreateSender(&f.provider, nullptr, c.address));
        EXPECT_TRUE(f.logger.Contains(c.message)) << (c.address ? c.address : "null");
        // A failed lookup by address is followed by a try at the default receiver, so the first
        // two cases log two messages: their own reason and then this one.
        EXPECT_TRUE(f.logger.Contains(u"Missing default packets receiver"));
    }
}

TEST(NetworkProvidersMapTest, WithoutAnInterfaceListOneDefaultListenerServes) {
    Fixture f(false);
    uint32_t port = 0;
    EXPECT_TRUE(f.map.StartDatagramListener(&f.provider, nullptr, nullptr, port, nullptr));
    EXPECT_EQ(f.provider.OpenReceivers(), (Strings{"*:41000"}));
    // The single default listener answers for whatever address is asked, although it was started
    // without one.
    EXPECT_EQ(f.map.GetDatagramListenerPortForAddress(&f.provider, nullptr, "10.0.0.1"), 41000u);
    EXPECT_TRUE(f.map.CreateSender(&f.provider, nullptr, "10.0.0.1"));
    EXPECT_TRUE(f.map.FindOrAddPacketsReceiver(&f.provider, nullptr, nullptr, nullptr));

    // A second start replaces the first listener.
    port = 0;
    // Resetting the port to 0 asks for a free one again; otherwise the 41000 written back by the
    // first start would be requested. The provider hands out the next number, 41001.
    EXPECT_TRUE(f.map.StartDatagramListener(&f.provider, nullptr, "10.0.0.5", port, nullptr));
    EXPECT_EQ(f.provider.OpenReceivers(), (Strings{"10.0.0.5:41001"}));

    f.provider.failingAddresses.insert("");
    port = 9;
    EXPECT_FALSE(f.map.StartDatagramListener(&f.provider, nullptr, nullptr, port, nullptr));
    EXPECT_TRUE(f.provider.OpenReceivers().empty());
    const CMemoryLogger::SEntry failed = f.logger.Find(u"Failed to start listening");
    ASSERT_EQ(failed.Level, kLogLevelNormal);
    // Null texts are logged as the word "Null", and the port is the requested 9.
    EXPECT_EQ(CMemoryLogger::Parameter(failed, u"Interface"), u"Null");
    EXPECT_EQ(CMemoryLogger::Parameter(failed, u"Address"), u"Null");
    EXPECT_EQ(CMemoryLogger::Parameter(failed, u"Port"), u"9");
    EXPECT_EQ(f.map.GetDatagramListenerPortForAddress(&f.provider, nullptr, nullptr), 0u);

    // Without a receiver, FindOrAddPacketsReceiver starts one on a free port.
    f.provider.failingAddresses.clear();
    EXPECT_TRUE(f.map.FindOrAddPacketsReceiver(&f.provider, nullptr, nullptr, nullptr));
    // The failed start asked for port 9 and used up no free number, so the next one is 41002.
    EXPECT_EQ(f.provider.OpenReceivers(), (Strings{"*:41002"}));
    f.map.StopDatagramListener(&f.provider, nullptr, nullptr, 0);
    EXPECT_TRUE(f.provider.OpenReceivers().empty());
    // Without an interface list there is nothing to compare, so the result is false.
    EXPECT_FALSE(f.map.TestNetworkChanges());
}

TEST(NetworkProvidersMapTest, DeleteAllEntitiesDisconnectsEverything) {
    Fixture f;
    auto server = MakeSticky<FakeServer>();
    f.map.SetMainServer(&f.provider, server.Get());
    auto listener = MakeSticky<RecordingAddressListener>();
    f.map.AddAddressChangesListener(&f.provider, listener.Get());
    uint32_t port = 0;
    f.map.StartDatagramListener(&f.provider, nullptr, nullptr, port, nullptr);

    // One call takes down all that was set up above: the main server, the datagram listeners, the
    // address listener and the entity itself.
    f.map.DeleteAllEntities();
    EXPECT_EQ(server->disconnects, 1);
    EXPECT_TRUE(f.logger.Contains(u"Disconnecting main server"));
    EXPECT_TRUE(f.provider.OpenReceivers().empty());
    EXPECT_EQ(listener->Calls().back(), "disconnect");
    EXPECT_EQ(f.map.GetCount(), 0u);
}

TEST(NetworkProvidersMapTest, ChangesTestRunsOnTheSchedulerAndReschedulesItself) {
    Fixture f;
    auto listener = MakeSticky<RecordingAddressListener>();
    // Creates the entity, so that the scheduled test has a provider to examine.
    f.map.AddAddressChangesListener(&f.provider, listener.Get());
    CStickyPtr<CScheduler> scheduler = MakeSticky<CScheduler>();

    f.map.ScheduleNetworkChangesTest(scheduler.Get(), CNetworkProvidersMap::kNetworkChangesTestPeriodUs);
    // The first run is queued a full period ahead, so nothing is due yet.
    EXPECT_EQ(scheduler->GetNumberOfDueTasks(), 0);
    // Told of a change: at once (replacing the queued run).
    f.map.ScheduleNetworkChangesTest(scheduler.Get(), 0);
    f.provider.SetAddresses({{u"eth0", "10.0.0.1"}});
    EXPECT_EQ(scheduler->Poll(), 2);
    // The run inside Poll updated the list and found wlan0 missing. The contexts on its address
    // are disconnected in the same run.
    EXPECT_EQ(listener->Calls().back(), "lost wlan0 10.0.1.1 rank 2 type 3");
    EXPECT_EQ(f.contexts.Calls(), (Strings{"10.0.1.1"}));

    // One run queued again, 3 s away.
    EXPECT_EQ(scheduler->GetNumberOfDueTasks(), 0);
    int64_t untilNext = 0;
    ASSERT_TRUE(scheduler->GetTimeToNextTask(&untilNext));
    // Times are in microseconds. The lower bound allows half a second between the run and this
    // check on a slow machine, while the upper bound is the full 3 s period.
    EXPECT_GT(untilNext, 2'500'000);
    EXPECT_LE(untilNext, CNetworkProvidersMap::kNetworkChangesTestPeriodUs);
    char dump[512] = {};
    // One byte less than the zeroed buffer is offered, so the text stays terminated however long
    // the dump is.
    scheduler->DumpQueue(dump, sizeof(dump) - 1);
    EXPECT_NE(std::string(dump).find("Network Changes Test"), std::string::npos) << dump;

    f.map.CancelNetworkChangesTest();
    // False means that the queue is empty: cancelling removed the run that the last one had
    // queued.
    EXPECT_FALSE(scheduler->GetTimeToNextTask(&untilNext));
}

}  // namespace
