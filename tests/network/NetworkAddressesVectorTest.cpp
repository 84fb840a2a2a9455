/*
 * Checks how a network addresses vector follows its provider's interface list, and what its
 * listeners, the logger and the contexts set are told when addresses come and go. Most tests go
 * through a fixture that scripts the list, updates it and rebuilds the vector, then compare the
 * plain strings recorded by the doubles, so the order of calls is checked along with their
 * content. Other tests start and stop datagram listeners on the entries, count references to an
 * address listener, and run the vector without an interface list.
 */
#include "network/NetworkAddressesVector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doubles/FakeNetworkProvider.h"
#include "doubles/RecordingAddressListener.h"
#include "foundation/Utf8.h"
#include "tests/support/MemoryLogger.h"

namespace {

using Strings = std::vector<std::string>;

// A vector wired to a fake provider, its scripted interface list, a contexts set and a logger.
struct Fixture {
    Fixture() {
        vector.SetProvider(&provider);
        vector.SetNetworkInterfaces(provider.GetNetworkInterfaces());
        vector.SetConnectionContextsSet(&contexts);
        vector.SetLogger(&logger);
    }
    // Sets the interface list's addresses and runs the update and the rebuild, as a network test does.
    void Change(std::vector<ScriptedNetworkInterfaces::Address> addresses) {
        provider.SetAddresses(std::move(addresses));
        // The scripted addresses reach the list only through Update, so it has to run before
        // Rebuild, which compares the vector with that list.
        provider.interfaces->Update();
        vector.Rebuild();
    }
    // Gives one "name address" text per entry in the vector's own order, so comparing the result
    // also checks the order of the entries.
    Strings Addresses() {
        Strings out;
        for (const auto& entry : vector.GetEntries()) {
            out.push_back(WideToUTF8(entry->m_wszInterfaceName) + " " + entry->m_szAddress);
        }
        return out;
    }

    // Members are destroyed in reverse order: the vector goes first, while the provider, contexts
    // set and logger it was given by pointer still exist.
    FakeNetworkProvider provider;
    RecordingContextsSet contexts;
    CMemoryLogger logger;
    CNetworkAddressesVector vector;
};

TEST(NetworkAddressesVectorTest, RebuildFollowsTheInterfaceListAndTellsListeners) {
    Fixture f;
    auto listener = MakeSticky<RecordingAddressListener>();
    EXPECT_TRUE(f.vector.AddListener(listener.Get()));

    f.Change({{u"eth0", "10.0.0.1"}, {u"wlan0", "10.0.1.1"}});
    EXPECT_EQ(f.Addresses(), (Strings{"eth0 10.0.0.1", "wlan0 10.0.1.1"}));
    // Rank and type come from the name alone: eth0 gives 1 and 2, wlan0 gives 2 and 3.
    EXPECT_EQ(listener->Calls(), (Strings{"new eth0 10.0.0.1 rank 1 type 2", "new wlan0 10.0.1.1 rank 2 type 3"}));
    EXPECT_EQ(listener->LastProvider(), &f.provider);

    // Nothing changed: nobody is told anything.
    listener->Clear();
    f.Change({{u"eth0", "10.0.0.1"}, {u"wlan0", "10.0.1.1"}});
    EXPECT_TRUE(listener->Calls().empty());

    // wlan0 moves to a new address, eth0 vanishes.
    f.Change({{u"wlan0", "10.0.1.2"}});
    EXPECT_EQ(f.Addresses(), (Strings{"wlan0 10.0.1.2"}));
    // The vector does not re-address an entry: the move of wlan0 is a new entry plus a lost one.
    // New addresses are announced before the lost ones, and the losses keep the order of the old
    // entries.
    EXPECT_EQ(listener->Calls(), (Strings{"new wlan0 10.0.1.2 rank 2 type 3", "lost eth0 10.0.0.1 rank 1 type 2",
                                          "lost wlan0 10.0.1.1 rank 2 type 3"}));
    // Contexts are disconnected by lost address, so the old address of wlan0 appears here although
    // the interface itself is still present.
    EXPECT_EQ(f.contexts.Calls(), (Strings{"10.0.0.1", "10.0.1.1"}));

    // Two addresses were lost; the entry found is the one for eth0, the first of them.
    const CMemoryLogger::SEntry lost = f.logger.Find(u"Lost local address");
    ASSERT_EQ(lost.Level, kLogLevelNormal);
    EXPECT_EQ(CMemoryLogger::Parameter(lost, u"Address"), u"10.0.0.1");
    const CMemoryLogger::SEntry contexts = f.logger.Find(u"Connection contexts disconnected");
    ASSERT_EQ(contexts.Level, kLogLevelNormal);
    EXPECT_EQ(CMemoryLogger::Parameter(contexts, u"Number of contexts"), u"2");
}

TEST(NetworkAddressesVectorTest, InterfaceNameIsPartOfTheIdentity) {
    Fixture f;
    // Two interfaces with one address, and two whose long names differ only after 32 characters.
    const std::u16string longA = u"Ethernet adapter for the lab bench A";
    // Both names have 36 characters and differ only in the last, so a comparison cut at 32 would
    // merge the two entries and leave three instead of four.
    const std::u16string longB = u"Ethernet adapter for the lab bench B";
    f.Change({{u"eth0", "10.0.0.1"}, {u"eth1", "10.0.0.1"}, {longA, "10.0.2.1"}, {longB, "10.0.2.1"}});
    EXPECT_EQ(f.Addresses().size(), 4u);

    auto listener = MakeSticky<RecordingAddressListener>();
    // Added after the first change, so it hears only what the repeated rebuild does.
    f.vector.AddListener(listener.Get());
    // The same list again changes nothing: every entry is found again by its whole name.
    f.vector.Rebuild();
    EXPECT_TRUE(listener->Calls().empty());
    EXPECT_EQ(f.Addresses().size(), 4u);

    EXPECT_EQ(f.vector.FindByAddress("10.0.2.1", longB.c_str())->m_wszInterfaceName, longB);
    EXPECT_EQ(f.vector.FindByAddress("10.0.0.1", u"eth1")->m_wszInterfaceName, u"eth1");
    // A null name matches on the address alone and gives the first entry in order, here eth0
    // rather than eth1.
    EXPECT_EQ(f.vector.FindByAddress("10.0.0.1", nullptr)->m_wszInterfaceName, u"eth0");
    // A name that is given must match too: there is no fallback to another interface with the same
    // address.
    EXPECT_FALSE(f.vector.FindByAddress("10.0.0.1", u"eth2"));
    EXPECT_FALSE(f.vector.FindByAddress("10.0.0.9", nullptr));
}

TEST(NetworkAddressesVectorTest, PortZeroMakesEveryAddressShareTheFirstBoundPort) {
    Fixture f;
    f.Change({{u"eth0", "10.0.0.1"}, {u"eth1", "10.0.0.2"}, {u"wlan0", "10.0.1.1"}});
    uint32_t port = 0;
    // The port is passed by reference. It goes in as 0, the first address gets 41000 and writes it
    // back, and the other two are then started on 41000. The result counts the addresses that
    // listen.
    EXPECT_EQ(f.vector.StartDatagramListeners(port, nullptr), 3);
    EXPECT_EQ(port, 41000u);
    EXPECT_EQ(f.provider.OpenReceivers(), (Strings{"10.0.0.1:41000", "10.0.0.2:41000", "10.0.1.1:41000"}));
    for (const auto& entry : f.vector.GetEntries()) EXPECT_EQ(entry->GetPort(), 41000u);
}

TEST(NetworkAddressesVectorTest, NewAddressesListenAutomaticallyAndTheOutcomeIsLogged) {
    Fixture f;
    f.provider.failingAddresses.insert("10.0.0.3");
    // Has to be set before the change, because it is the rebuild that starts listening on each
    // address it adds.
    f.vector.SetAutomaticListening(5000, nullptr);
    f.Change({{u"eth0", "10.0.0.1"}, {u"eth1", "10.0.0.3"}});
    EXPECT_EQ(f.provider.OpenReceivers(), (Strings{"10.0.0.1:5000"}));

    const auto entries = f.logger.Entries();
    int started = 0, failed = 0;
    for (const auto& entry : entries) {
        // The log also holds entries about other events; only the outcome of automatic starts is
        // counted.
        if (entry.Text != u"Listening to packets (automatically)") continue;
        const std::u16string outcome = CMemoryLogger::Parameter(entry, u"Started");
        if (outcome == u"True") {
            ++started;
            EXPECT_EQ(entry.Level, kLogLevelNormal);
            EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Address"), u"10.0.0.1");
            EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Interface"), u"eth0");
            EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Port"), u"5000");
        } else {
            ++failed;
            EXPECT_EQ(entry.Level, kLogLevelFailure);
            EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Address"), u"10.0.0.3");
        }
    }
    // One entry per new address, so a success and a failure are each logged exactly once.
    EXPECT_EQ(started, 1);
    EXPECT_EQ(failed, 1);

    // Switched off, new addresses stay quiet.
    f.vector.DisableAutomaticListening();
    f.Change({{u"eth0", "10.0.0.1"}, {u"eth1", "10.0.0.3"}, {u"eth2", "10.0.0.4"}});
    EXPECT_EQ(f.provider.OpenReceivers(), (Strings{"10.0.0.1:5000"}));
}

// Checks, when told of a lost address, what must already have happened and what must not yet have.
class OrderCheckingListener : public INetworkAddressChangesListener {
public:
    // The pointers are borrowed, so the fixture that holds these objects must outlive any call to
    // this listener.
    OrderCheckingListener(CMemoryLogger* logger, FakeNetworkProvider* provider, RecordingContextsSet* contexts)
        : m_logger(logger), m_provider(provider), m_contexts(contexts) {}
    void Disconnect() override {}
    void HandleNewNetworkAddress(INetworkConnectionsProvider*, const char16_t*, int32_t, int32_t,
                                 const char*) override {}
    void HandleLostNetworkAddresses(INetworkConnectionsProvider*, const char16_t*, int32_t, int32_t,
                                    const char*) override {
        // The flags are a snapshot taken during the call and are overwritten by the next one, so
        // they describe a single loss only.
        loggedBefore = m_logger->Contains(u"Lost local address");
        closedBefore = m_provider->OpenReceivers().empty();
        // True only while neither the contexts set has been called nor its log entry written,
        // which puts the disconnection after this call.
        contextsAfter = m_contexts->Calls().empty() && !m_logger->Contains(u"Connection contexts disconnected");
        ++calls;
    }
    // All flags start false, so a listener that is never called fails the test.
    bool loggedBefore = false;
    bool closedBefore = false;
    bool contextsAfter = false;
    int calls = 0;

private:
    CMemoryLogger* m_logger;
    FakeNetworkProvider* m_provider;
    RecordingContextsSet* m_contexts;
};

TEST(NetworkAddressesVectorTest, LostAddressIsLoggedClosedToldAndDisconnectedInThatOrder) {
    Fixture f;
    f.Change({{u"eth0", "10.0.0.1"}});
    uint32_t port = 0;
    // Without an open receiver, closedBefore would be true whatever the order.
    f.vector.StartDatagramListeners(port, nullptr);
    auto listener = MakeSticky<OrderCheckingListener>(&f.logger, &f.provider, &f.contexts);
    f.vector.AddListener(listener.Get());

    f.Change({});
    EXPECT_EQ(listener->calls, 1);
    EXPECT_TRUE(listener->loggedBefore);
    EXPECT_TRUE(listener->closedBefore);
    EXPECT_TRUE(listener->contextsAfter);
    // The contexts call missing during the notification is there once the change has finished.
    EXPECT_EQ(f.contexts.Calls(), (Strings{"10.0.0.1"}));
    EXPECT_TRUE(f.logger.Contains(u"Disconnecting packets receiver"));
}

TEST(NetworkAddressesVectorTest, StopWithAnotherPortLeavesTheEntryListening) {
    Fixture f;
    f.Change({{u"eth0", "10.0.0.1"}});
    const CStickyPtr<SNetworkAddressEntry> entry = f.vector.FindByAddress("10.0.0.1", u"eth0");
    ASSERT_TRUE(entry);
    uint32_t port = 6000;
    ASSERT_TRUE(entry->StartDatagramListener(port, nullptr));
    // A port other than the entry's own makes the stop do nothing: 6001 does not match 6000.
    entry->StopDatagramListener(6001);
    EXPECT_TRUE(entry->IsListening());
    EXPECT_EQ(entry->GetPort(), 6000u);
    entry->StopDatagramListener(6000);
    EXPECT_FALSE(entry->IsListening());
    EXPECT_EQ(entry->GetPort(), 0u);

    ASSERT_TRUE(entry->StartDatagramListener(port, nullptr));
    // Port 0 stops the listener whatever port it uses.
    entry->StopDatagramListener(0);
    EXPECT_FALSE(entry->IsListening());

    // Restarting replaces (and closes) the previous listener; a failed start records port 0.
    ASSERT_TRUE(entry->StartDatagramListener(port, nullptr));
    f.provider.failingAddresses.insert("10.0.0.1");
    // The entry was listening on 6000. The old listener is closed even though its replacement
    // fails, so the entry ends with none.
    EXPECT_FALSE(entry->StartDatagramListener(port, nullptr));
    EXPECT_EQ(entry->GetPort(), 0u);
    EXPECT_TRUE(f.provider.OpenReceivers().empty());
}

TEST(NetworkAddressesVectorTest, ListenerIsHeldOnceAndToldOnRemoveAll) {
    Fixture f;
    auto listener = MakeSticky<RecordingAddressListener>();
    // The count belongs to the wrapper class, so this cast holds only while MakeSticky creates the
    // object as that wrapper.
    auto* counted = static_cast<AutoDeleteThreadObjectImpl<RecordingAddressListener>*>(listener.Get());
    EXPECT_EQ(counted->GetRefCount(), 1);
    EXPECT_TRUE(f.vector.AddListener(listener.Get()));
    // A duplicate is refused and takes no reference: the test holds one and the vector one, which
    // makes 2.
    EXPECT_FALSE(f.vector.AddListener(listener.Get()));
    EXPECT_EQ(counted->GetRefCount(), 2);
    EXPECT_TRUE(f.vector.RemoveListener(listener.Get()));
    EXPECT_EQ(counted->GetRefCount(), 1);
    EXPECT_FALSE(f.vector.RemoveListener(listener.Get()));

    f.vector.AddListener(listener.Get());
    // The only recorded call is "disconnect", so the earlier RemoveListener released its reference
    // without telling the listener.
    f.vector.RemoveAllListeners();
    EXPECT_EQ(listener->Calls(), (Strings{"disconnect"}));
    EXPECT_EQ(counted->GetRefCount(), 1);
    EXPECT_EQ(f.vector.GetListenerCount(), 0u);
}

TEST(NetworkAddressesVectorTest, CallUponLocalAddressesTellsEveryEntryInOrder) {
    Fixture f;
    // wlan0 has the higher rank number yet comes first, which shows that calls follow the list
    // order and not the rank.
    f.Change({{u"wlan0", "10.0.1.1"}, {u"eth0", "10.0.0.1"}});
    auto listener = MakeSticky<RecordingAddressListener>();
    // The listener is passed directly and need not be registered with the vector.
    f.vector.CallUponLocalAddresses(listener.Get());
    EXPECT_EQ(listener->Calls(), (Strings{"new wlan0 10.0.1.1 rank 2 type 3", "new eth0 10.0.0.1 rank 1 type 2"}));
}

TEST(NetworkAddressesVectorTest, WithoutAnInterfaceListRebuildDoesNothing) {
    FakeNetworkProvider provider(false);
    CNetworkAddressesVector vector;
    vector.SetProvider(&provider);
    vector.Rebuild();
    EXPECT_TRUE(vector.GetEntries().empty());
    // With no list there is no interface behind index 0, so the result is null and no entry is
    // made.
    EXPECT_FALSE(vector.FindOrAddForInterface(0));
}

}  // namespace
