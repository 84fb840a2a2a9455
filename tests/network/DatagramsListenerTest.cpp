/*
 * Exercises the receiving side of datagrams, from a bound socket to the packet parser. A listener
 * made by the provider registers with the traffic listener, whose waits serve the socket and pass
 * what arrives to the parser's ProcessPacket. Tests send from a plain socket or a peer process,
 * then either let a PollingLoop do the waiting on another thread or call Wait themselves to count
 * servings. Two buffer paths are covered, the listener's own buffer and packets lent by the
 * parser. The last tests fix how Disconnect behaves while a delivery is in progress.
 */
#include "network/DatagramsListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "doubles/PeerProcess.h"
#include "doubles/PollingLoop.h"
#include "doubles/RecordingPacketParser.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"

namespace {

// A provider whose datagram objects are the real ones, served by a listener on a thread of its own.
class DatagramsListenerTest : public ::testing::Test {
protected:
    // Both parts are set before a test can ask for a listener: the factory makes the datagram
    // objects, and the traffic listener is where they register.
    DatagramsListenerTest() {
        provider.SetSocketObjectFactory(GetTransportObjectFactory());
        provider.SetSocketTrafficListener(&traffic);
    }

    // The port goes in and out: 0 asks the system to choose and the chosen port is stored back,
    // while another value asks for exactly that port.
    CStickyPtr<IPacketsReceiver> Listen(uint32_t* port, const char* address = "127.0.0.1") {
        return provider.CreateDatagramsListener(u"", address, port, false, &parser);
    }

    // Sends one datagram of `size` patterned bytes from a plain socket to 127.0.0.1:`port`.
    static void SendFromPlainSocket(uint16_t port, size_t size) {
        // Each call opens its own socket, so datagrams sent this way need not share a source port.
        // The tests using it check sizes and packets, not senders.
        platform::UniqueSocket socket(platform::OpenSocket(platform::SocketKind::kDatagram));
        std::vector<uint8_t> data(size);
        // Values run from 0 to 250 and start again, so byte 251 is 0.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i % 251);
        platform::SendTo(socket.Get(), data.data(), data.size(),
                         platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), port});
    }

    // Declared before the provider, which is given its address, so it is destroyed after the
    // provider.
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    RecordingPacketParser parser;
};

TEST_F(DatagramsListenerTest, PortZeroStoresTheSystemChosenPort) {
    uint32_t port = 0;
    CStickyPtr<IPacketsReceiver> listener = Listen(&port);
    ASSERT_TRUE(listener);
    EXPECT_GT(port, 0u);
    EXPECT_EQ(static_cast<int32_t>(port), listener->GetPort());
    EXPECT_STREQ("127.0.0.1", listener->GetAddress());
    listener->Disconnect();
    // A closed listener reports -1, unlike a closed sender, which reports port 0.
    EXPECT_EQ(-1, listener->GetPort());
    listener->Disconnect();  // a second close does nothing
}

TEST_F(DatagramsListenerTest, AnAddressThatIsNotOneFailsToListen) {
    uint32_t port = 0;
    EXPECT_FALSE(Listen(&port, "not-an-address"));
    // A failed start must not leave a handler registered.
    EXPECT_EQ(0u, traffic.GetManager().GetHandlerCount());
}

TEST_F(DatagramsListenerTest, ABoundPortCannotBeTakenTwice) {
    uint32_t port = 0;
    CStickyPtr<IPacketsReceiver> first = Listen(&port);
    ASSERT_TRUE(first);
    // The copy holds the chosen port, not 0, so the second call asks for the port that the first
    // listener still holds.
    uint32_t same = port;
    EXPECT_FALSE(Listen(&same));
}

TEST_F(DatagramsListenerTest, DatagramsFromAPythonPeerReachTheParserWithTheirSender) {
    uint32_t port = 0;
    CStickyPtr<IPacketsReceiver> listener = Listen(&port);
    ASSERT_TRUE(listener);
    // Declared after the listener, so it is destroyed before it.
    PollingLoop loop(&traffic);
    PeerProcess peer;
    ASSERT_FALSE(peer.Start("udp-send " + std::to_string(port) + " 1 100 4096").empty());
    // Deliveries happen on the polling thread, so the test waits for the count before it looks at
    // the contents.
    ASSERT_TRUE(WaitUntil([&] { return parser.Count() == 3; }));
    int exitCode = -1;
    peer.Finish(&exitCode);
    EXPECT_EQ(0, exitCode);

    const std::vector<RecordingPacketParser::Datagram> got = parser.Datagrams();
    // These match the sizes given to the peer. The last one fills the listener's own 4096-byte
    // buffer exactly and must still arrive.
    const size_t sizes[] = {1, 100, 4096};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ("127.0.0.1", got[i].sender);
        EXPECT_EQ(static_cast<uint32_t>(peer.Port()), got[i].port);
        ASSERT_EQ(sizes[i], got[i].data.size());
        // The peer shifts the pattern by the datagram's index, which tells the datagrams apart:
        // datagram 2 starts with 2, and its byte 249 is (2 + 249) % 251 = 0.
        for (size_t k = 0; k < sizes[i]; ++k) ASSERT_EQ((i + k) % 251, got[i].data[k]) << i << " " << k;
        // No packets were lent, so the data came through the listener's own buffer and there is no
        // packet to hand over.
        EXPECT_EQ(nullptr, got[i].packet);
        EXPECT_EQ(listener.Get(), got[i].receiver);
        EXPECT_EQ(&provider, got[i].provider);
    }
}

TEST_F(DatagramsListenerTest, AnOverLongDatagramIsDroppedNotCut) {
    struct Case {
        const char* name;
        size_t bufferSize;  // 0: the listener's own 4096-byte buffer
    } const cases[] = {{"own buffer", 0}, {"parser's buffer", 512}};
    for (const Case& c : cases) {
        // The parser and the packets are declared before the listener, so they outlive it in each
        // round.
        RecordingPacketParser localParser;
        FakePacket big(c.bufferSize), small(c.bufferSize);
        // Without lent packets the listener falls back on its own buffer.
        if (c.bufferSize != 0) localParser.LendPackets({&big, &small});
        uint32_t port = 0;
        CStickyPtr<IPacketsReceiver> listener = provider.CreateDatagramsListener(u"", "127.0.0.1", &port, false, &localParser);
        ASSERT_TRUE(listener) << c.name;
        const size_t limit = c.bufferSize != 0 ? c.bufferSize : CDatagramsListener::kOwnBufferSize;
        // The over-long datagram goes first: 4097 then 4096 bytes for the own buffer, 513 then 512
        // for a lent one. Just the second of each pair may reach the parser.
        SendFromPlainSocket(static_cast<uint16_t>(port), limit + 1);
        SendFromPlainSocket(static_cast<uint16_t>(port), limit);
        {
            // The inner scope destroys the loop before the results are read and the listener is
            // closed.
            PollingLoop loop(&traffic);
            ASSERT_TRUE(WaitUntil([&] { return localParser.Count() == 1; })) << c.name;
        }
        const std::vector<RecordingPacketParser::Datagram> got = localParser.Datagrams();
        EXPECT_EQ(limit, got[0].data.size()) << c.name;
        if (c.bufferSize != 0) {
            EXPECT_EQ(1, big.returns.load()) << c.name << ": the packet of the dropped datagram goes back";
            // The first packet was used up by the dropped datagram, so the one that fits arrives
            // in the second.
            EXPECT_EQ(&small, got[0].packet) << c.name;
        }
        listener->Disconnect();
    }
}

TEST_F(DatagramsListenerTest, DatagramsInTheParsersBufferArriveWithTheirPacketThroughProcessInput) {
    std::vector<std::unique_ptr<FakePacket>> packets;
    std::vector<FakePacket*> lent;
    // The unique pointers own the packets. The parser gets plain pointers in the same order, which
    // lets packet i be matched with datagram i below.
    for (int i = 0; i < 8; ++i) {
        packets.push_back(std::make_unique<FakePacket>(256));
        lent.push_back(packets.back().get());
    }
    parser.LendPackets(lent);
    uint32_t port = 0;
    CStickyPtr<IPacketsReceiver> listener = Listen(&port);
    ASSERT_TRUE(listener);
    // Sizes 10 to 17 identify the datagrams, so index 3 must arrive with 13 bytes.
    for (int i = 0; i < 8; ++i) SendFromPlainSocket(static_cast<uint16_t>(port), 10 + i);
    {
        PollingLoop loop(&traffic);
        ASSERT_TRUE(WaitUntil([&] { return parser.Count() == 8; }));
    }
    const std::vector<RecordingPacketParser::Datagram> got = parser.Datagrams();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(packets[i].get(), got[i].packet);
        EXPECT_EQ(static_cast<size_t>(10 + i), got[i].data.size());
        // A delivered packet goes back exactly once; a second return would be as wrong as none.
        EXPECT_EQ(1, packets[i]->returns.load());
    }
}

// Datagrams already queued behind a reported one are read in the same serving, in order, without a
// wait each: twenty datagrams sent before the first wait take a few waits, not twenty.
TEST_F(DatagramsListenerTest, DatagramsQueuedBehindTheReportedOneAreReadInTheSameServing) {
    constexpr int kDatagrams = 20;
    // Size 0 stands for the listener's own buffer: the lending loop below then adds nothing and
    // the parser is given an empty list.
    for (const size_t bufferSize : {size_t{0}, size_t{256}}) {
        SCOPED_TRACE(bufferSize);
        RecordingPacketParser localParser;
        std::vector<std::unique_ptr<FakePacket>> packets;
        std::vector<FakePacket*> lent;
        for (int i = 0; bufferSize != 0 && i < kDatagrams; ++i) {
            packets.push_back(std::make_unique<FakePacket>(bufferSize));
            lent.push_back(packets.back().get());
        }
        localParser.LendPackets(lent);
        uint32_t port = 0;
        CStickyPtr<IPacketsReceiver> listener =
            provider.CreateDatagramsListener(u"", "127.0.0.1", &port, false, &localParser);
        ASSERT_TRUE(listener);
        // All twenty are sent before the first Wait, so they are queued together when serving
        // starts.
        for (int i = 0; i < kDatagrams; ++i) SendFromPlainSocket(static_cast<uint16_t>(port), 10 + i);
        int servings = 0;
        // Waits on the test's own thread so that servings can be counted. The limit of 40 waits
        // ends the loop even if datagrams never arrive.
        for (int i = 0; i < 2 * kDatagrams && localParser.Count() < kDatagrams; ++i) {
            if (traffic.Wait(1000) == ISocketTrafficListener::kWaitHandled) ++servings;
        }
        const std::vector<RecordingPacketParser::Datagram> got = localParser.Datagrams();
        // Stops the test here on a wrong count, because the checks below index up to 19.
        ASSERT_EQ(static_cast<size_t>(kDatagrams), got.size());
        for (int i = 0; i < kDatagrams; ++i) EXPECT_EQ(static_cast<size_t>(10 + i), got[i].data.size());
        // At most 10 servings for 20 datagrams, an average of two or more in each. One datagram
        // per wait would need 20.
        EXPECT_LE(servings, kDatagrams / 2);
        for (int i = 0; bufferSize != 0 && i < kDatagrams; ++i) {
            EXPECT_EQ(packets[i].get(), got[i].packet);
            EXPECT_EQ(1, packets[i]->returns.load());
        }
        listener->Disconnect();
    }
}

TEST_F(DatagramsListenerTest, RepliesFromASenderMadeByTheListenerLeaveFromItsPort) {
    uint32_t port = 0;
    CStickyPtr<IPacketsReceiver> listener = Listen(&port);
    ASSERT_TRUE(listener);
    PeerProcess peer;
    // The peer is told to expect two datagrams, one sent before the listener closes and one after.
    ASSERT_GT(std::atoi(peer.Start("udp-echo 2").c_str()), 0);
    CStickyPtr<IPacketsSender> sender = listener->CreateSender();
    ASSERT_TRUE(sender);
    // The sender shares the listener's socket, so it reports the same port instead of getting one
    // of its own.
    EXPECT_EQ(port, sender->GetPort());
    ASSERT_TRUE(sender->SetTarget("127.0.0.1", false, false, static_cast<uint32_t>(peer.Port())));
    EXPECT_TRUE(sender->IsValid());
    PollingLoop loop(&traffic);
    EXPECT_EQ(5, sender->Send("hello", 5, nullptr, 0));
    // The echo comes back to the shared port and reaches the parser through the listener. It has
    // to be awaited before Disconnect, after which the listener no longer reads.
    ASSERT_TRUE(WaitUntil([&] { return parser.Count() == 1; }));

    // The senders keep the shared socket open after the listener closed.
    listener->Disconnect();
    EXPECT_EQ(6, sender->Send("again!", 6, nullptr, 0));
    int exitCode = -1;
    const std::string report = peer.Finish(&exitCode);
    EXPECT_EQ(0, exitCode);
    std::istringstream lines(report);
    uint32_t from1 = 0, from2 = 0;
    size_t len1 = 0, len2 = 0;
    // The report holds a source port and a length for each datagram. The same port in both pairs
    // shows that closing the listener did not change the socket used for sending.
    lines >> from1 >> len1 >> from2 >> len2;
    EXPECT_EQ(port, from1);
    EXPECT_EQ(5u, len1);
    EXPECT_EQ(port, from2);
    EXPECT_EQ(6u, len2);
    const std::vector<RecordingPacketParser::Datagram> got = parser.Datagrams();
    EXPECT_EQ(std::string("hello"), std::string(got[0].data.begin(), got[0].data.end()));
    EXPECT_EQ(static_cast<uint32_t>(peer.Port()), got[0].port);
}

TEST_F(DatagramsListenerTest, ASenderMadeFromAClosedListenerHasNoSocket) {
    uint32_t port = 0;
    CStickyPtr<IPacketsReceiver> listener = Listen(&port);
    ASSERT_TRUE(listener);
    listener->Disconnect();
    CStickyPtr<IPacketsSender> sender = listener->CreateSender();
    // A closed listener still hands out a sender object. It accepts a target, since that needs no
    // socket, but IsValid requires both.
    ASSERT_TRUE(sender);
    EXPECT_TRUE(sender->SetTarget("127.0.0.1", false, false, 9));
    EXPECT_FALSE(sender->IsValid());
    EXPECT_EQ(-1, sender->Send("x", 1, nullptr, 0));
}

TEST_F(DatagramsListenerTest, BroadcastListenersBindToAnyAddress) {
    // Made directly rather than through the provider, because the test needs the concrete type for
    // GetSocket.
    CStickyPtr<CDatagramsListener> listener = MakeSticky<CDatagramsListener>(&provider, &parser);
    ASSERT_TRUE(listener->StartListening(u"", "239.1.2.3", 0, true));
    platform::Ipv4Endpoint local;
    ASSERT_EQ(0, platform::GetLocalEndpoint(listener->GetSocket(), &local));
    EXPECT_EQ(platform::kIpv4Any, local.address);
    EXPECT_EQ(static_cast<int32_t>(local.port), listener->GetPort());
    EXPECT_STREQ("239.1.2.3", listener->GetAddress());
    listener->Disconnect();
    EXPECT_EQ(platform::kInvalidSocket, listener->GetSocket());
}

TEST_F(DatagramsListenerTest, ClosingUnregistersFromTheSocketHandlers) {
    uint32_t port = 0;
    CStickyPtr<IPacketsReceiver> listener = Listen(&port);
    ASSERT_TRUE(listener);
    EXPECT_EQ(1u, traffic.GetManager().GetHandlerCount());
    listener->Disconnect();
    // A handler left behind would keep a closed socket in the manager.
    EXPECT_EQ(0u, traffic.GetManager().GetHandlerCount());
}

// A parser that holds the polling thread inside ProcessPacket until the test lets it go, and can
// disconnect its own listener from inside the call.
class BlockingPacketParser : public IPacketParser {
public:
    // The order of the steps matters to the tests. The packet goes back before the call can block,
    // and the disconnect comes before entered is set, so a Disconnect that waited for its own
    // delivery would leave both entered and left false.
    int32_t ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider*, const char*, uint32_t,
                          const void*, int32_t, IReturnablePacket* pPacket) override {
        if (pPacket != nullptr) pPacket->ReturnToPool();
        if (disconnectFromInside) pReceiver->Disconnect();
        entered = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        left = true;
        return 0;
    }
    // Lends nothing, so deliveries use the listener's own buffer.
    IReturnablePacket* AllocatePacketBuffer(void**, int32_t*) override { return nullptr; }

    // The flags are atomic because the test thread and the polling thread both use them.
    std::atomic<bool> disconnectFromInside{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    // Set last, once the parser has nothing more to do but return.
    std::atomic<bool> left{false};
};

TEST_F(DatagramsListenerTest, DisconnectReturnsOnlyWhenNoDeliveryIsStillInsideTheParser) {
    BlockingPacketParser blocking;
    uint32_t port = 0;
    CStickyPtr<IPacketsReceiver> listener =
        provider.CreateDatagramsListener(u"", "127.0.0.1", &port, false, &blocking);
    ASSERT_TRUE(listener);
    PollingLoop loop(&traffic);
    SendFromPlainSocket(static_cast<uint16_t>(port), 10);
    // The delivery must be inside the parser before the closer starts, or Disconnect would have
    // nothing to wait for.
    ASSERT_TRUE(WaitUntil([&] { return blocking.entered.load(); }));

    std::atomic<bool> disconnected{false};
    std::atomic<bool> leftBeforeReturn{false};
    // Disconnect is expected to block, so it runs on its own thread while the test keeps control
    // of release.
    std::thread closer([&] {
        listener->Disconnect();
        // Taken directly after Disconnect returns and before disconnected is published, so it
        // records whether the parser had finished by then.
        leftBeforeReturn = blocking.left.load();
        disconnected = true;
    });
    // The closer has closed the socket and now waits for the delivery (or, were it not to wait, has
    // returned already).
    CDatagramsListener* const closing = static_cast<CDatagramsListener*>(listener.Get());
    EXPECT_TRUE(WaitUntil([&] { return closing->GetSocket() == platform::kInvalidSocket || disconnected; }));
    EXPECT_FALSE(disconnected.load());  // the parser is still in use: the caller may not free it yet
    // Must come before the join: the closer waits for the parser, and the parser waits for this
    // flag.
    blocking.release = true;
    closer.join();
    EXPECT_TRUE(blocking.left.load());
    EXPECT_TRUE(leftBeforeReturn.load()) << "Disconnect returned while the parser was still in use";
}

TEST_F(DatagramsListenerTest, DisconnectFromInsideTheParserDoesNotWaitForItself) {
    BlockingPacketParser blocking;
    blocking.disconnectFromInside = true;
    // Set in advance so that the parser does not hold the call, leaving Disconnect as the one
    // thing that could block.
    blocking.release = true;
    uint32_t port = 0;
    CStickyPtr<IPacketsReceiver> listener =
        provider.CreateDatagramsListener(u"", "127.0.0.1", &port, false, &blocking);
    ASSERT_TRUE(listener);
    PollingLoop loop(&traffic);
    SendFromPlainSocket(static_cast<uint16_t>(port), 10);
    // Disconnect runs on the polling thread, inside the very delivery it would normally wait for.
    // If it waited, left would stay false and this wait would fail.
    ASSERT_TRUE(WaitUntil([&] { return blocking.left.load(); }));
    // Skipping the wait does not skip the closing: the socket is gone after the call from inside.
    EXPECT_EQ(platform::kInvalidSocket, static_cast<CDatagramsListener*>(listener.Get())->GetSocket());
}

}  // namespace
