#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "doubles/RecordingAddressListener.h"
#include "foundation/Utf8.h"
#include "network/NetworkInterfacesVector.h"
#include "network/SocketRef.h"
#include "network/SystemNetworkInterfaces.h"
#include "tests/support/NetNamespace.h"

namespace {

INetworkConnectionsProvider* const kProviderKey = reinterpret_cast<INetworkConnectionsProvider*>(0x5150);

TEST(ClassifyInterfaceNameTest, NamesGetTheirRankAndType) {
    struct Case {
        const char16_t* name;
        int32_t rank;
        int32_t type;
    } const cases[] = {
        // The system's own examples.
        {u"Local Area Connection", 1, itWired},
        {u"Loopback Pseudo-Interface 1", 0, itLoopback},  // only the substring rule matches
        {u"en0", 2, itWireless},
        {u"pdp_ip0", 7, itCellular},
        {u"rmnet0", 7, itCellular},
        {u"tap0", 6, itTunnel},
        {u"Wireless Network Connection", 5, itUnknown},
        {u"eth0", 1, itWired},
        {u"wlan0", 2, itWireless},
        {u"ra0", 2, itWireless},
        {u"tun0", 6, itTunnel},
        {u"ppp0", 7, itCellular},
        {u"usb0", 7, itCellular},
        // Linux names.
        {u"lo", 0, itLoopback},
        {u"enp3s0", 1, itWired},
        {u"eno1", 1, itWired},
        {u"ens33", 1, itWired},
        {u"enx001122334455", 1, itWired},
        {u"em1", 1, itWired},
        {u"wlp2s0", 2, itWireless},
        {u"wlx001122334455", 2, itWireless},
        {u"wg0", 6, itTunnel},
        {u"wwan0", 7, itCellular},
        {u"wwp0s20f0u6", 7, itCellular},
        {u"docker0", 5, itUnknown},
        {u"br0", 5, itUnknown},
        {u"", 5, itUnknown},
        // Case-sensitive: "LO" and "ETH0" match no prefix.
        {u"LO", 5, itUnknown},
        {u"ETH0", 5, itUnknown},
    };
    for (const Case& c : cases) {
        int32_t rank = -9, type = -9;
        ClassifyInterfaceName(c.name, &rank, &type);
        EXPECT_EQ(c.rank, rank) << WideToUTF8(std::u16string(c.name));
        EXPECT_EQ(c.type, type) << WideToUTF8(std::u16string(c.name));
    }
}

// An interface list whose system answer the test writes.
class ScriptedInterfaces : public CNetworkInterfacesVector {
public:
    struct Address {
        std::u16string name;
        std::string address;
        std::string broadcast;
    };
    ScriptedInterfaces() : CNetworkInterfacesVector(kProviderKey) {}

    bool Update() override {
        CMutualExclusionLock lock(GetLock());
        ClearPresentFlags();
        if (failing) return false;
        bool changed = false;
        for (const Address& item : addresses) {
            if (Set(item.name.c_str(), item.address.c_str(), "", item.broadcast.c_str())) changed = true;
        }
        return DropUnseen() > 0 || changed;
    }

    std::vector<Address> addresses;
    bool failing = false;
};

std::vector<std::string> Describe(INetworkInterfaces& list) {
    std::vector<std::string> lines;
    for (int32_t i = 0; i < list.GetCount(); ++i) {
        lines.push_back(WideToUTF8(std::u16string(list.GetEntry(i)->m_wszName)) + " " + list.GetAddress(i) + " " +
                        list.GetBroadcastAddress(i) + " " + std::to_string(list.GetRank(i)) + "/" +
                        std::to_string(list.GetType(i)));
    }
    return lines;
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(NetworkInterfacesVectorTest, UpdatesAddReaddressAndDropEntriesAndTellTheListener) {
    ScriptedInterfaces list;
    auto listener = MakeSticky<RecordingAddressListener>();
    list.SetChangesListener(listener.Get());

    list.addresses = {{u"eth0", "10.0.0.1", "10.0.0.255"}, {u"eth0", "10.0.0.2", "10.0.0.255"}, {u"wlan0", "10.1.0.1", ""}};
    EXPECT_TRUE(list.Update());
    EXPECT_EQ((std::vector<std::string>{"eth0 10.0.0.1 10.0.0.255 1/2", "eth0 10.0.0.2 10.0.0.255 1/2",
                                        "wlan0 10.1.0.1  2/3"}),
              Describe(list));
    EXPECT_EQ(3u, listener->Calls().size());
    EXPECT_EQ(kProviderKey, listener->LastProvider());

    // The same answer again: no change, no listener call (two addresses of one name included).
    listener->Clear();
    EXPECT_FALSE(list.Update());
    EXPECT_TRUE(listener->Calls().empty());

    // wlan0 moves to a new address: same entry, same rank and type; lost with the old address, then new.
    list.addresses[2].address = "10.1.0.9";
    EXPECT_TRUE(list.Update());
    EXPECT_EQ("wlan0 10.1.0.9  2/3", Describe(list)[2]);
    EXPECT_EQ((std::vector<std::string>{"lost wlan0 10.1.0.1 rank 2 type 3", "new wlan0 10.1.0.9 rank 2 type 3"}),
              listener->Calls());

    // An address vanishes: its entry is dropped and announced lost; the rest keep their order.
    listener->Clear();
    list.addresses.erase(list.addresses.begin());
    EXPECT_TRUE(list.Update());
    EXPECT_EQ((std::vector<std::string>{"eth0 10.0.0.2 10.0.0.255 1/2", "wlan0 10.1.0.9  2/3"}), Describe(list));
    EXPECT_EQ((std::vector<std::string>{"lost eth0 10.0.0.1 rank 1 type 2"}), listener->Calls());
}

TEST(NetworkInterfacesVectorTest, FailedEnumerationReportsNoChangeAndKeepsTheEntries) {
    ScriptedInterfaces list;
    list.addresses = {{u"eth0", "10.0.0.1", ""}};
    ASSERT_TRUE(list.Update());
    list.failing = true;
    EXPECT_FALSE(list.Update());
    EXPECT_EQ(1, list.GetCount());
    list.failing = false;
    EXPECT_FALSE(list.Update());
    EXPECT_EQ(1, list.GetCount());
}

TEST(NetworkInterfacesVectorTest, DisabledUpdatingLeavesTheListAlone) {
    ScriptedInterfaces list;
    list.addresses = {{u"eth0", "10.0.0.1", ""}};
    EXPECT_TRUE(list.SetUpdateEnabled(false));  // enabled at construction
    EXPECT_FALSE(list.UpdateIfEnabled());
    EXPECT_EQ(0, list.GetCount());
    EXPECT_FALSE(list.SetUpdateEnabled(true));
    EXPECT_TRUE(list.UpdateIfEnabled());
    EXPECT_EQ(1, list.GetCount());
}

TEST(NetworkInterfacesVectorTest, BadIndicesGiveNullMinusOneOrZero) {
    ScriptedInterfaces list;
    list.addresses = {{u"eth0", "10.0.0.1", ""}};
    list.Update();
    for (int32_t index : {-1, 1, 1000}) {
        EXPECT_EQ(nullptr, list.GetEntry(index));
        EXPECT_EQ(nullptr, list.GetAddress(index));
        EXPECT_EQ(nullptr, list.GetSecondAddress(index));
        EXPECT_EQ(nullptr, list.GetBroadcastAddress(index));
        EXPECT_EQ(-1, list.GetRank(index));
        EXPECT_EQ(0, list.GetType(index));
    }
    EXPECT_STREQ("", list.GetSecondAddress(0));
}

TEST(NetworkInterfacesVectorTest, OverlongTextsAreCutAndTerminated) {
    ScriptedInterfaces list;
    list.addresses = {{std::u16string(300, u'x'), std::string(40, '1'), std::string(40, '2')}};
    list.Update();
    ASSERT_EQ(1, list.GetCount());
    EXPECT_EQ(255u, std::u16string(list.GetEntry(0)->m_wszName).size());
    EXPECT_EQ(19u, std::string(list.GetAddress(0)).size());
    EXPECT_EQ(19u, std::string(list.GetBroadcastAddress(0)).size());
    // The same long texts again match the stored (cut) ones: no change.
    EXPECT_FALSE(list.Update());
}

TEST(SocketRefTest, ClosesItsSocketWithTheLastReference) {
    platform::SocketHandle socket = platform::OpenSocket(platform::SocketKind::kDatagram);
    ASSERT_NE(platform::kInvalidSocket, socket);
    {
        auto ref = MakeSticky<CSocketRef>();
        ref->m_hSocket = socket;
        CStickyPtr<CSocketRef> second = ref;
    }
    // Closed: the handle is no longer valid.
    EXPECT_NE(0, platform::SetNonBlocking(socket, true));
}

// The system list, inside a namespace of the test's own: loopback, and a veth pair named as a wired
// and a wireless interface.
TEST(SystemNetworkInterfacesTest, ListsRunningInterfacesAndFollowsAddressChanges) {
    const auto body = [] {
        ASSERT_TRUE(AddVethPair("eth9", "wlan9"));
        ASSERT_TRUE(AddAddress("eth9", "10.9.0.1/24"));
        ASSERT_TRUE(AddAddress("wlan9", "10.9.1.1/24"));
        ASSERT_TRUE(WaitForLinkRunning("eth9"));
        ASSERT_TRUE(WaitForLinkRunning("wlan9"));

        CSystemNetworkInterfaces list(kProviderKey);
        auto listener = MakeSticky<RecordingAddressListener>();
        list.SetChangesListener(listener.Get());
        // The system lists interfaces in its own order: compare sorted.
        const std::vector<std::string> expected = {"eth9 10.9.0.1 10.9.0.255 1/2", "lo 127.0.0.1  0/1",
                                                   "wlan9 10.9.1.1 10.9.1.255 2/3"};
        EXPECT_EQ(expected, Sorted(Describe(list)));
        EXPECT_FALSE(list.Update());
        EXPECT_TRUE(listener->Calls().empty());

        // A second address on eth9: a new entry with the same name.
        ASSERT_TRUE(AddAddress("eth9", "10.9.0.2/24"));
        EXPECT_TRUE(list.Update());
        EXPECT_EQ((std::vector<std::string>{"new eth9 10.9.0.2 rank 1 type 2"}), listener->Calls());
        EXPECT_EQ(4, list.GetCount());
        listener->Clear();
        EXPECT_FALSE(list.Update());

        // Removing it drops its entry.
        ASSERT_TRUE(RemoveAddress("eth9", "10.9.0.2/24"));
        EXPECT_TRUE(list.Update());
        EXPECT_EQ((std::vector<std::string>{"lost eth9 10.9.0.2 rank 1 type 2"}), listener->Calls());
        EXPECT_EQ(expected, Sorted(Describe(list)));

        // wlan9 changes its address: the entry stays and is re-addressed.
        listener->Clear();
        ASSERT_TRUE(RemoveAddress("wlan9", "10.9.1.1/24"));
        ASSERT_TRUE(AddAddress("wlan9", "10.9.1.7/24"));
        EXPECT_TRUE(list.Update());
        EXPECT_EQ((std::vector<std::string>{"lost wlan9 10.9.1.1 rank 2 type 3", "new wlan9 10.9.1.7 rank 2 type 3"}),
                  listener->Calls());
        EXPECT_EQ("wlan9 10.9.1.7 10.9.1.255 2/3", Sorted(Describe(list))[2]);

        // Down links contribute nothing: eth9 down takes the carrier from wlan9 too.
        listener->Clear();
        ASSERT_TRUE(SetLinkUp("eth9", false));
        EXPECT_TRUE(list.Update());
        // The kernel drops the peer's carrier asynchronously: under load wlan9 can still look running
        // at the first update. Follow the changes for at most two seconds.
        for (int i = 0; i < 200 && Describe(list).size() > 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            list.Update();
        }
        EXPECT_EQ((std::vector<std::string>{"lo 127.0.0.1  0/1"}), Describe(list));
        EXPECT_EQ(2u, listener->Calls().size());
    };
    EXPECT_TRUE(RunInNetNamespace(body));
}

}  // namespace
