/*
 * Exercises a datagram sender through its interface: the socket it starts with, how it accepts a
 * target, what Send returns and reports, and what closing leaves behind. The fixture equips a
 * provider with the real transport factory, and the tests ask it for senders. A test usually gives
 * the sender a target, calls Send, and compares the return value with what the recording handler
 * was told. Delivery is checked against a separate peer process, and name lookups run against a
 * fake resolver.
 */
#include "network/DatagramSender.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "doubles/FakeResolver.h"
#include "doubles/PeerProcess.h"
#include "network/SocketConnectionsProvider.h"
#include "network/TransportObjectFactory.h"
#include "platform/ErrorCodes.h"

namespace {

// Records every completion.
class RecordingTransportHandler : public IDataTransportHandler {
public:
    // Keeps the pointer, not the bytes, so a test can compare it with the buffer it sent.
    bool HandleTransportData(const void* pData, int32_t iLength, int32_t iResult) override {
        lastData = pData;
        lastLength = iLength;
        lastResult = iResult;
        ++calls;
        return true;
    }
    const void* lastData = nullptr;
    // Starts at -1 so that an expected length of 0 also proves that the handler was called.
    int32_t lastLength = -1;
    int32_t lastResult = 12345;
    int calls = 0;
};

class DatagramSenderTest : public ::testing::Test {
protected:
    DatagramSenderTest() { provider.SetSocketObjectFactory(GetTransportObjectFactory()); }
    CSocketConnectionsProvider provider;
};

// A bound port alone does not make a sender valid. Until a target is set the address is an empty
// string, not null.
TEST_F(DatagramSenderTest, AProvidersSenderHasItsOwnBoundSocket) {
    CStickyPtr<IPacketsSender> sender = provider.CreateDatagramSender();
    ASSERT_TRUE(sender);
    EXPECT_GT(sender->GetPort(), 0u);
    EXPECT_FALSE(sender->IsValid());  // no target yet
    EXPECT_STREQ("", sender->GetAddress());
}

TEST_F(DatagramSenderTest, SendBeforeTheTargetIsKnownTellsTheHandlerTargetUnknown) {
    CStickyPtr<IPacketsSender> sender = provider.CreateDatagramSender();
    RecordingTransportHandler handler;
    const char data[] = "abc";
    // An unknown target gives 0, not -1. The handler has been called by the time Send returns,
    // with the caller's own pointer and a length of 0.
    EXPECT_EQ(0, sender->Send(data, 3, &handler, 0));
    EXPECT_EQ(1, handler.calls);
    EXPECT_EQ(data, handler.lastData);
    EXPECT_EQ(0, handler.lastLength);
    EXPECT_EQ(kDatagramTargetUnknown, handler.lastResult);
}

TEST_F(DatagramSenderTest, TargetsAreResolvedByTheirKind) {
    ScopedFakeResolver resolver;
    struct Case {
        const char* host;
        bool allowLookup;
        // Expected both as the result of SetTarget and as the state of IsValid afterwards.
        bool known;
        const char* address;
    } const cases[] = {
        {"127.0.0.1", false, true, "127.0.0.1"},
        {"127.0.0.1", true, true, "127.0.0.1"},
        {"peer.test", false, false, ""},  // a name without lookup allowed
        {"peer.test", true, true, "127.0.0.1"},
        {"nobody.test", true, false, ""},
        {"", true, false, ""},
    };
    // Of the six rows, the two names with lookup allowed, peer.test and nobody.test, account for
    // the two resolvers counted below. The literal address and the empty host make none, even with
    // lookup allowed.
    for (const Case& c : cases) {
        CStickyPtr<IPacketsSender> sender = provider.CreateDatagramSender();
        EXPECT_EQ(c.known, sender->SetTarget(c.host, c.allowLookup, false, 9)) << c.host;
        EXPECT_EQ(c.known, sender->IsValid()) << c.host;
        EXPECT_STREQ(c.address, sender->GetAddress()) << c.host;
    }
    // Only name lookups make a resolver, and it is told it serves a datagram requester.
    EXPECT_EQ(2, FakeResolver::created.load());
}

TEST_F(DatagramSenderTest, ANewTargetForgetsTheOldAddress) {
    CStickyPtr<IPacketsSender> sender = provider.CreateDatagramSender();
    ASSERT_TRUE(sender->SetTarget("127.0.0.1", false, false, 9));
    // Fails because lookup is not allowed for a name. The failure must also clear the earlier
    // target, or the Send below would still go to 127.0.0.1.
    EXPECT_FALSE(sender->SetTarget("unresolvable.test", false, false, 9));
    RecordingTransportHandler handler;
    EXPECT_EQ(0, sender->Send("x", 1, &handler, 0));
    EXPECT_EQ(kDatagramTargetUnknown, handler.lastResult);
}

TEST_F(DatagramSenderTest, DatagramsReachAPythonPeerWhole) {
    PeerProcess peer;
    // The count given to the peer must match the number of entries in sizes, since one report pair
    // is read for each.
    ASSERT_GT(std::atoi(peer.Start("udp-echo 3").c_str()), 0);
    CStickyPtr<IPacketsSender> sender = provider.CreateDatagramSender();
    ASSERT_TRUE(sender->SetTarget("127.0.0.1", false, false, static_cast<uint32_t>(peer.Port())));
    RecordingTransportHandler handler;
    // The largest size stays below 65507 bytes, the most a UDP datagram over IPv4 can carry.
    const std::string sizes[] = {std::string(1, 'a'), std::string(1400, 'b'), std::string(60000, 'c')};
    for (const std::string& data : sizes) {
        EXPECT_EQ(static_cast<int32_t>(data.size()),
                  sender->Send(data.data(), static_cast<int32_t>(data.size()), &handler, 0));
        EXPECT_EQ(kTransportSent, handler.lastResult);
        EXPECT_EQ(static_cast<int32_t>(data.size()), handler.lastLength);
    }
    int exitCode = -1;
    std::istringstream report(peer.Finish(&exitCode));
    EXPECT_EQ(0, exitCode);
    for (const std::string& data : sizes) {
        // Zero is never the sender's port, so a pair missing from the report fails the comparison.
        uint32_t from = 0;
        size_t length = 0;
        report >> from >> length;
        EXPECT_EQ(sender->GetPort(), from);
        EXPECT_EQ(data.size(), length);
    }
}

TEST_F(DatagramSenderTest, ADatagramTooLongForUdpGivesTheSocketError) {
    CStickyPtr<IPacketsSender> sender = provider.CreateDatagramSender();
    ASSERT_TRUE(sender->SetTarget("127.0.0.1", false, false, 9));
    // The 16-bit IPv4 length leaves 65535 - 20 - 8 = 65507 bytes for data, so 70000 cannot go out
    // as one datagram.
    std::string data(70000, 'x');
    RecordingTransportHandler handler;
    EXPECT_EQ(-1, sender->Send(data.data(), static_cast<int32_t>(data.size()), &handler, 0));
    EXPECT_EQ(platform::kErrorMessageSize, handler.lastResult);
    EXPECT_EQ(0, handler.lastLength);
}

TEST_F(DatagramSenderTest, DisconnectClosesTheSocketAndKeepsTheTarget) {
    ScopedFakeResolver resolver;
    CStickyPtr<IPacketsSender> sender = provider.CreateDatagramSender();
    ASSERT_TRUE(sender->SetTarget("peer.test", true, false, 9));
    // Checked before the pointer is used: the lookup must have made a resolver, which then shows
    // the socket type and provider the sender passed on.
    ASSERT_NE(nullptr, FakeResolver::last);
    EXPECT_EQ(kResolverForDatagrams, FakeResolver::last->socketType);
    EXPECT_EQ(&provider, FakeResolver::last->provider);
    sender->Disconnect();
    EXPECT_FALSE(sender->IsValid());
    EXPECT_EQ(0u, sender->GetPort());
    EXPECT_STREQ("127.0.0.1", sender->GetAddress());
    // The target is still known, so the closed socket gives -1 rather than the 0 of an unknown
    // target. A null handler is accepted.
    EXPECT_EQ(-1, sender->Send("x", 1, nullptr, 0));
    sender->Disconnect();
}

TEST_F(DatagramSenderTest, BadArgumentsSendNothing) {
    CStickyPtr<IPacketsSender> sender = provider.CreateDatagramSender();
    // With a valid target in place, the failures below come from the arguments and not from an
    // unknown target.
    ASSERT_TRUE(sender->SetTarget("127.0.0.1", false, false, 9));
    RecordingTransportHandler handler;
    EXPECT_EQ(-1, sender->Send(nullptr, 4, &handler, 0));
    EXPECT_EQ(platform::kErrorInvalidParameter, handler.lastResult);
    EXPECT_EQ(-1, sender->Send("x", -1, &handler, 0));
    // The negative length was reported to the handler too, not just returned.
    EXPECT_EQ(2, handler.calls);
}

}  // namespace
