/*
 * Checks the socket connections provider from the parsing of resolver text up to the sockets it
 * hands out. The provider gets a traffic listener and an object factory through setters; what it
 * creates is then expected to be registered with that listener, or disconnected and withheld when
 * binding or listening fails. Datagram tests use real loopback sockets and drive delivery
 * themselves by calling Wait. The address and DNS test changes real interfaces, so it runs inside
 * its own network namespace and must follow a fixed order of changes and updates.
 */
#include "network/SocketConnectionsProvider.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "doubles/FakeSocketObjects.h"
#include "doubles/TestSocketHandler.h"
#include "network/NetworkInterfaces.h"
#include "network/SocketTrafficListener.h"
#include "tests/support/NetNamespace.h"

namespace {

TEST(ParseResolverNameServersTest, KeepsIpv4ServersInOrder) {
    struct Case {
        const char* name;
        // A std::string rather than a char pointer, so that a NUL can sit inside the text. The
        // last case passes its length for that reason: 19 characters, the NUL, "x", a newline and
        // 19 more make 41.
        std::string text;
        std::vector<std::string> servers;
    } const cases[] = {
        {"plain", "nameserver 10.0.0.53\nnameserver 10.0.0.54\n", {"10.0.0.53", "10.0.0.54"}},
        {"comments and other lines", "# generated\nsearch example.test\n; nameserver 10.1.1.1\noptions ndots:2\nnameserver 10.0.0.53 # main\n",
         {"10.0.0.53"}},
        {"blanks, tabs and CRLF", "  nameserver\t10.0.0.53\r\n\tnameserver   10.0.0.54", {"10.0.0.53", "10.0.0.54"}},
        {"IPv6 and junk skipped", "nameserver ::1\nnameserver fe80::1%eth0\nnameserver 300.1.1.1\nnameserver 1.2.3\nnameserver\nnameservers 10.0.0.9\n",
         {}},
        {"any and broadcast skipped", "nameserver 0.0.0.0\nnameserver 255.255.255.255\nnameserver 127.0.0.53\n", {"127.0.0.53"}},
        {"empty", "", {}},
        {"NUL inside a value, no final newline", std::string("nameserver 10.0.0.1\0x\nnameserver 10.0.0.2", 41), {"10.0.0.2"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.servers, ParseResolverNameServers(c.text)) << c.name;
    }
}

TEST(SocketConnectionsProviderTest, OneProviderPerProcess) {
    EXPECT_EQ(GetSocketConnectionsProvider(), GetSocketConnectionsProvider());
    EXPECT_NE(nullptr, GetSocketConnectionsProvider()->GetNetworkInterfaces());
}

TEST(SocketConnectionsProviderTest, FixedSlotsGiveTheirFixedResults) {
    CSocketConnectionsProvider provider;
    // Returns nothing to compare; the call just has to come back.
    provider.ReservedSlot4(7);
    EXPECT_EQ(3, provider.ReservedSlot5());
    EXPECT_TRUE(provider.ReservedSlot6());
    EXPECT_EQ(0u, provider.ReservedSlot7());
    EXPECT_EQ(0u, provider.ReservedSlot13());
}

TEST(SocketConnectionsProviderTest, WithoutAFactoryNothingIsMade) {
    CSocketConnectionsProvider provider;
    uint32_t port = 0;
    EXPECT_FALSE(provider.CreateReliableConnection());
    EXPECT_FALSE(provider.CreateConnectionsServer(nullptr, &port, nullptr));
    EXPECT_FALSE(provider.CreateDatagramsListener(u"", "", &port, false, nullptr));
    EXPECT_FALSE(provider.CreateDatagramSender());
}

// Keeps the arguments of the latest packet and counts the packets, so a test can tell one delivery
// from several.
class RecordingParser : public IPacketParser {
public:
    int32_t ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider* provider, const char* address, uint32_t,
                          const void*, int32_t length, IReturnablePacket*) override {
        // Copied into a string, so the test can compare it after the call without relying on the
        // caller's buffer.
        lastAddress = address;
        lastLength = length;
        lastProvider = provider;
        ++packets;
        return 0;
    }
    IReturnablePacket* AllocatePacketBuffer(void**, int32_t*) override { return nullptr; }

    std::string lastAddress;
    int32_t lastLength = 0;
    INetworkConnectionsProvider* lastProvider = nullptr;
    int packets = 0;
};

TEST(SocketConnectionsProviderTest, DatagramsListenerGetsTheSystemPortAndIsServedByTheListener) {
    CSocketConnectionsProvider provider;
    CSocketTrafficListener listener;
    FakeSocketObjectFactory factory;
    RecordingParser parser;
    provider.SetSocketTrafficListener(&listener);
    provider.SetSocketObjectFactory(&factory);
    // Zero asks for a port of the system's choosing; the provider writes the chosen one back
    // through the pointer.
    uint32_t port = 0;
    CStickyPtr<IPacketsReceiver> receiver = provider.CreateDatagramsListener(u"", "127.0.0.1", &port, false, &parser);
    ASSERT_TRUE(receiver);
    EXPECT_NE(0u, port);
    EXPECT_EQ(static_cast<int32_t>(port), receiver->GetPort());

    platform::UniqueSocket sender(OpenLoopbackDatagramSocket(nullptr));
    ASSERT_TRUE(SendLoopbackDatagram(sender.Get(), static_cast<uint16_t>(port), 12));
    // Delivery happens inside Wait on this thread. One wait may end without the packet, so up to
    // five are made, about 5 s at most.
    for (int i = 0; i < 5 && parser.packets == 0; ++i) listener.Wait(1000);
    EXPECT_EQ(1, parser.packets);
    EXPECT_EQ("127.0.0.1", parser.lastAddress);
    EXPECT_EQ(12, parser.lastLength);
    EXPECT_EQ(&provider, parser.lastProvider);

    // Disconnecting unregisters it through the provider.
    receiver->Disconnect();
    // "Nothing to wait" rather than a timeout is what proves that no registered handler is left.
    EXPECT_EQ(ISocketTrafficListener::kWaitNothingToWait, listener.Wait(0));
}

TEST(SocketConnectionsProviderTest, DatagramsListenerThatCannotBindIsDisconnectedAndNotReturned) {
    CSocketConnectionsProvider provider;
    CSocketTrafficListener listener;
    FakeSocketObjectFactory factory;
    provider.SetSocketTrafficListener(&listener);
    provider.SetSocketObjectFactory(&factory);
    // Holds its port until the test ends, so the provider's bind to the same address and port has
    // to fail.
    platform::UniqueSocket taken(OpenLoopbackDatagramSocket(nullptr));
    platform::Ipv4Endpoint bound;
    platform::GetLocalEndpoint(taken.Get(), &bound);
    uint32_t port = bound.port;
    EXPECT_FALSE(provider.CreateDatagramsListener(u"", "127.0.0.1", &port, false, nullptr));
    EXPECT_EQ(1, factory.lastListener->disconnects.load());
    EXPECT_EQ(ISocketTrafficListener::kWaitNothingToWait, listener.Wait(0));
}

TEST(SocketConnectionsProviderTest, ConnectionsServerIsRegisteredOnlyWhenItListens) {
    CSocketConnectionsProvider provider;
    CSocketTrafficListener listener;
    FakeSocketObjectFactory factory;
    provider.SetSocketTrafficListener(&listener);
    provider.SetSocketObjectFactory(&factory);
    uint32_t port = 0;
    CStickyPtr<IConnectionsListener> server = provider.CreateConnectionsServer(nullptr, &port, nullptr);
    ASSERT_TRUE(server);
    EXPECT_EQ(40000u, port);
    EXPECT_EQ(1u, listener.GetManager().GetHandlerCount());
    // Unregisters the first server; otherwise the count of 0 expected at the end would be 1.
    listener.RemoveHandler(factory.lastServer.Get());

    factory.serversListen = false;
    // The first call left 40000 here, so the request is reset to zero.
    port = 0;
    EXPECT_FALSE(provider.CreateConnectionsServer(nullptr, &port, nullptr));
    EXPECT_EQ(1, factory.lastServer->disconnects.load());
    EXPECT_EQ(0u, listener.GetManager().GetHandlerCount());
}

std::string WriteResolverConfig(const std::string& text) {
    const std::string path = ::testing::TempDir() + "qvx-resolv-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".conf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(path) << text;
    return path;
}

// Local addresses and DNS servers in a namespace of the test's own: loopback, and eth9 with
// 10.9.0.1 (its veth peer wlan9 has no address).
TEST(SocketConnectionsProviderTest, LocalAddressesAndDnsServersComeFromTheInterfaces) {
    const std::string resolver = WriteResolverConfig("nameserver 10.9.0.53\nnameserver ::1\nnameserver 10.9.0.54\n");
    // ASSERT macros return from the function around them, which must be void. Here they end just
    // this lambda, and the checks after the namespace run still take place.
    const auto body = [&resolver] {
        ASSERT_TRUE(AddVethPair("eth9", "wlan9"));
        ASSERT_TRUE(AddAddress("eth9", "10.9.0.1/24"));
        ASSERT_TRUE(WaitForLinkRunning("eth9"));
        CSocketConnectionsProvider provider(resolver);

        EXPECT_EQ(2, provider.GetLocalIPAddressesCount());
        EXPECT_TRUE(provider.IsLocalIPAddress("10.9.0.1"));
        EXPECT_TRUE(provider.IsLocalIPAddress("127.0.0.1"));
        EXPECT_FALSE(provider.IsLocalIPAddress("10.9.0.10"));
        EXPECT_FALSE(provider.IsLocalIPAddress("10.9.0.1 "));
        EXPECT_FALSE(provider.IsLocalIPAddress(nullptr));

        char buffer[16];
        std::memset(buffer, '#', sizeof(buffer));
        // With two addresses the valid indexes are 0 and 1, so these are the nearest ones outside.
        for (int32_t bad : {-1, 2}) EXPECT_FALSE(provider.GetLocalIPAddress(bad, buffer, sizeof(buffer)));
        EXPECT_FALSE(provider.GetLocalIPAddress(0, buffer, 5));  // too small for the text and its NUL
        // The filler is still there, so the failed calls left the start of the buffer alone.
        EXPECT_EQ('#', buffer[0]);
        std::vector<std::string> addresses;
        for (int32_t i = 0; i < 2; ++i) {
            ASSERT_TRUE(provider.GetLocalIPAddress(i, buffer, sizeof(buffer)));
            addresses.emplace_back(buffer);
        }
        // Sorted because the test does not depend on the order in which interfaces are listed.
        std::sort(addresses.begin(), addresses.end());
        EXPECT_EQ((std::vector<std::string>{"10.9.0.1", "127.0.0.1"}), addresses);

        struct Case {
            const char* name;
            std::u16string interfaceName;
            std::string localAddress;
            int32_t count;
        } const cases[] = {
            {"named interface and its address", u"eth9", "10.9.0.1", 2},
            {"any interface, any address", u"", "", 2},
            {"any interface carrying the address", u"", "10.9.0.1", 2},
            {"no interface of that name", u"wlan7", "", 0},
            {"named interface without that address", u"eth9", "10.9.0.99", 0},
            {"interface without an IPv4 address", u"wlan9", "", 0},
        };
        // Name and address act as filters that must both match, and an empty one matches anything.
        // The servers come from the resolver file, so two matching interfaces still give 2
        // servers, not 4.
        for (const Case& c : cases) {
            std::vector<std::string> servers;
            EXPECT_EQ(c.count, provider.GetDNSServerAddresses(c.interfaceName, c.localAddress, &servers)) << c.name;
            if (c.count == 2) {
                EXPECT_EQ((std::vector<std::string>{"10.9.0.53", "10.9.0.54"}), servers) << c.name;
            }
        }

        // A kept list is not refreshed: the address removed meanwhile stays until the keep ends.
        provider.SetKeepList(true);
        ASSERT_TRUE(RemoveAddress("eth9", "10.9.0.1/24"));
        provider.GetNetworkInterfaces()->Update();
        EXPECT_EQ(2, provider.GetLocalIPAddressesCount());
        // No Update follows: ending the keep is enough to drop the removed address, leaving
        // loopback alone.
        provider.SetKeepList(false);
        EXPECT_EQ(1, provider.GetLocalIPAddressesCount());
        EXPECT_FALSE(provider.IsLocalIPAddress("10.9.0.1"));

        // Loopback is local only while the interfaces list it.
        ASSERT_TRUE(SetLinkUp("lo", false));
        provider.GetNetworkInterfaces()->Update();
        // eth9 has already lost its address, so taking loopback down brings the count from 1 to 0.
        EXPECT_EQ(0, provider.GetLocalIPAddressesCount());
        EXPECT_FALSE(provider.IsLocalIPAddress("127.0.0.1"));
    };
    EXPECT_TRUE(RunInNetNamespace(body));

    // Back outside the namespace, with filters that match anything: an unreadable resolver file
    // gives zero servers and leaves the list empty.
    CSocketConnectionsProvider missing("/nonexistent/resolv.conf");
    std::vector<std::string> servers;
    EXPECT_EQ(0, missing.GetDNSServerAddresses(u"", "", &servers));
    EXPECT_TRUE(servers.empty());
}

}  // namespace
