/*
 * Drives the time client without a network or a polling thread: a fake provider hands out fake
 * listeners and senders, and the tests pass replies straight to ProcessPacket. A query makes the
 * interface's listener and sender on first use, and the sender keeps the request so that a test
 * can build a matching reply from it. An accepted reply shows up in the probes, a refused one as a
 * reason in the memory logger. The fixture's constructor already sends one query, so a test starts
 * with a request outstanding. The locks in the fakes matter for the test that queries, answers and
 * changes addresses from several threads.
 */
#include "network/EarthTime.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "doubles/FakeNetworkProvider.h"
#include "doubles/TimeProbes.h"
#include "foundation/TimeHelpers.h"
#include "network/SntpPacket.h"
#include "tests/network/doubles/SntpReply.h"
#include "tests/support/MemoryLogger.h"

namespace {

// A sender that keeps what it sends and where.
class CapturingSender : public IPacketsSender {
public:
    bool SetTarget(const char* szHost, bool, bool, uint32_t dwPort) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        target = std::string(szHost) + ":" + std::to_string(dwPort);
        return true;
    }
    // The bytes are copied, so a test can read them after the caller's buffer is gone. Returning
    // the full length reports the datagram as sent.
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler*, uintptr_t) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto* bytes = static_cast<const uint8_t*>(pData);
        sent.emplace_back(bytes, bytes + iLength);
        return iLength;
    }
    const char* GetAddress() override { return ""; }
    uint32_t GetPort() override { return 0; }
    bool IsValid() override { return true; }
    // Set without the lock: the tests read it on the same thread that made the closing call.
    void Disconnect() override { closed = true; }

    // Returns a copy taken under the lock, because the queries thread may be adding requests while
    // another thread reads.
    std::vector<std::vector<uint8_t>> Sent() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return sent;
    }

    std::string target;
    std::vector<std::vector<uint8_t>> sent;
    bool closed = false;

private:
    std::mutex m_mutex;
};

// A listener on a fixed port that remembers its sender, so a test can get from the interface to
// the requests it sent.
class TimeReceiver : public IPacketsReceiver {
public:
    TimeReceiver(std::u16string name, std::string address) : m_name(std::move(name)), m_address(std::move(address)) {}
    // One reference is kept here and another goes to the client, so the sent packets stay readable
    // after the client lets go. A second call would replace the remembered sender.
    CStickyPtr<IPacketsSender> CreateSender() override {
        sender = MakeSticky<CapturingSender>();
        return CStickyPtr<IPacketsSender>(sender.Get());
    }
    int32_t GetPort() override { return 40123; }
    const char* GetAddress() override { return m_address.c_str(); }
    const char16_t* GetInterfaceName() override { return m_name.c_str(); }
    void Disconnect() override { closed = true; }

    CStickyPtr<CapturingSender> sender;
    bool closed = false;

private:
    std::u16string m_name;
    std::string m_address;
};

class TimeProvider : public FakeNetworkProvider {
public:
    TimeProvider() : FakeNetworkProvider(false) {}
    // Listeners are kept in the order they are made, so index 0 belongs to the fixture's eth0. The
    // lock is there because queries and address changes on different threads can both lead here.
    CStickyPtr<IPacketsReceiver> CreateDatagramsListener(const char16_t* name, const char* address, uint32_t* port,
                                                         bool, IPacketParser* parser) override {
        std::lock_guard<std::mutex> guard(m_listenersMutex);
        lastParser = parser;
        *port = 40123;
        auto receiver = MakeSticky<TimeReceiver>(name, address);
        timeReceivers.push_back(receiver);
        return CStickyPtr<IPacketsReceiver>(receiver.Get());
    }
    IPacketParser* lastParser = nullptr;
    std::vector<CStickyPtr<TimeReceiver>> timeReceivers;  // read by the tests once no query runs

private:
    std::mutex m_listenersMutex;
};

using sntp_test::PutTimestamp;
using sntp_test::ReplyTo;

// Sets the client up and gives it one address, which sends the first query. The server name and
// the probes must be in place before that call. The server is a dotted address, so no name lookup
// is involved.
struct Fixture {
    Fixture() {
        time = MakeSticky<CEarthTime>();
        time->SetServerName("192.0.2.5");
        time->SetLogger(&logger);
        time->SetGlobalTimeProbe(&probes);
        time->SetTimestampSyncProbe(&probes);
        time->HandleNewNetworkAddress(&provider, u"eth0", 2, 1, "10.0.0.1");
    }
    // Runs before the members are destroyed, so the provider, logger and probes still exist while
    // the client closes its listeners.
    ~Fixture() { time->Disconnect(); }

    // The at() call throws if no listener was made, rather than reading past the end.
    TimeReceiver* Receiver() { return provider.timeReceivers.at(0).Get(); }
    // A reply has to carry the transmit time of the latest request, so the tests build theirs from
    // this one.
    std::vector<uint8_t> LastRequest() { return Receiver()->sender->Sent().back(); }
    // Stands in for a datagram arriving on the first listener. The defaults are the genuine server
    // and port, and a test overrides them to play another sender.
    void Deliver(const std::vector<uint8_t>& data, const char* from = "192.0.2.5", uint32_t port = 123) {
        time->ProcessPacket(Receiver(), &provider, from, port, data.data(), static_cast<int32_t>(data.size()),
                            nullptr);
    }
    std::u16string LastIgnoredReason() {
        std::u16string reason;
        for (const auto& entry : logger.Entries()) {
            if (entry.Text == u"Time reply ignored") reason = CMemoryLogger::Parameter(entry, u"Reason");
        }
        return reason;
    }

    TimeProvider provider;
    CMemoryLogger logger;
    RecordingTimeProbes probes;
    CStickyPtr<CEarthTime> time;
};

// An NTP timestamp has seconds since 1900 in its upper 32 bits and a binary fraction below.
// 3'909'091'328 less the 2'208'988'800 seconds between 1900 and 1970 gives the Unix time
// 1'700'102'528 expected further down.
constexpr uint64_t kT2 = (static_cast<uint64_t>(3'909'091'328u) << 32);
constexpr uint64_t kT3 = kT2 + 0x80000000ull;  // half a second later

TEST(EarthTimeTest, NewAddressQueriesTheServerOnPort123) {
    Fixture f;
    ASSERT_EQ(f.provider.timeReceivers.size(), 1u);
    EXPECT_EQ(f.provider.lastParser, static_cast<IPacketParser*>(f.time.Get()));
    EXPECT_EQ(f.Receiver()->GetAddress(), std::string("10.0.0.1"));
    EXPECT_EQ(f.Receiver()->sender->target, "192.0.2.5:123");
    const std::vector<uint8_t> request = f.LastRequest();
    ASSERT_EQ(request.size(), 48u);
    // 0x23 is 00 100 011 in bits: no leap warning, version 4, mode 3 for a client.
    EXPECT_EQ(request[0], 0x23);
    // Bytes 40 to 47 hold the transmit time. The server sends it back as the originate time, which
    // is how a reply is tied to its request, so zero would be useless.
    EXPECT_NE(ReadNtpTimestamp(request.data() + 40), 0u);

    // Every request carries a fresh random transmit time.
    f.time->SendTimeQueries();
    const auto sent = f.Receiver()->sender->Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(ReadNtpTimestamp(sent[0].data() + 40), ReadNtpTimestamp(sent[1].data() + 40));
    EXPECT_EQ(f.provider.timeReceivers.size(), 1u);  // the listener is made once
}

TEST(EarthTimeTest, AcceptedReplyReachesBothProbesOnce) {
    Fixture f;
    // Taken after the fixture has sent its query, which is why the lower bound below needs some
    // slack.
    const uint64_t before = GetUTCTimeMicroseconds();
    f.Deliver(ReplyTo(f.LastRequest(), kT2, kT3));
    EXPECT_TRUE(f.time->IsTimeKnown());
    EXPECT_EQ(f.probes.GlobalTimes(), (std::vector<int64_t>{1'700'102'528}));
    const auto syncs = f.probes.Syncs();
    ASSERT_EQ(syncs.size(), 1u);
    // The server time is the middle between receiving and sending: half of 0x80000000 is
    // 0x40000000, a quarter of a second after kT2. The whole seconds do not change, so the global
    // time is still 1'700'102'528.
    EXPECT_EQ(syncs[0].server, kT2 + 0x40000000ull);
    EXPECT_EQ(f.time->GetServerTime(), kT2 + 0x40000000ull);
    EXPECT_LE(syncs[0].local, static_cast<int64_t>(GetUTCTimeMicroseconds()));
    // The local time may belong to a moment before the reply came, even before the value taken
    // above, so one second is allowed.
    EXPECT_GE(syncs[0].local, static_cast<int64_t>(before) - 1'000'000);

    const CMemoryLogger::SEntry earth = f.logger.Find(u"Earth time");
    ASSERT_EQ(earth.Level, kLogLevelNormal);
    EXPECT_EQ(CMemoryLogger::Parameter(earth, u"Server-Address"), u"192.0.2.5");
    EXPECT_EQ(CMemoryLogger::Parameter(earth, u"Global-Time"), u"2023/11/16 02:42:08");
    // The difference of the two server times is 0x80000000, which is 2'147'483'648 units of 2^-32
    // s, and the entry shows it in millions.
    EXPECT_EQ(CMemoryLogger::Parameter(earth, u"Server-rcv2snd-Time"), u"2147.48");

    // The same reply again (a replay, or a duplicate) is not taken.
    f.Deliver(ReplyTo(f.LastRequest(), kT2, kT3));
    EXPECT_EQ(f.probes.GlobalTimes().size(), 1u);
    EXPECT_EQ(f.LastIgnoredReason(), u"No request outstanding");
}

// Each case spoils one property of an otherwise good reply, so the logged reason points at the
// check that refused it.
TEST(EarthTimeTest, RepliesNotAnsweringOurRequestAreIgnored) {
    struct Case {
        const char* what;
        const char* from;
        uint32_t port;
        int mangle;  // 0 none, 1 originate, 2 stratum 0, 3 47 bytes, 4 mode 3, 5 transmit 0
        const char16_t* reason;
    } const cases[] = {
        {"another address", "192.0.2.6", 123, 0, u"Unexpected sender"},
        {"another port", "192.0.2.5", 1123, 0, u"Unexpected sender"},
        {"wrong originate", "192.0.2.5", 123, 1, u"Wrong originate time"},
        {"zero stratum", "192.0.2.5", 123, 2, u"Zero stratum"},
        {"short", "192.0.2.5", 123, 3, u"Too short"},
        {"client mode", "192.0.2.5", 123, 4, u"Not a server reply"},
        {"zero transmit", "192.0.2.5", 123, 5, u"Zero transmit time"},
    };
    for (const Case& c : cases) {
        // A new fixture per case, so that neither a known time nor an old log entry carries over.
        Fixture f;
        f.logger.SetLogLevel(kLogLevelDetail);
        std::vector<uint8_t> reply = ReplyTo(f.LastRequest(), kT2, kT3);
        switch (c.mangle) {
            // Byte 31 is the last byte of the originate time in bytes 24 to 31. Flipping its
            // lowest bit changes the time by 2^-32 s, so the match has to be exact.
            case 1: reply[31] ^= 1; break;
            // Byte 1 is the stratum.
            case 2: reply[1] = 0; break;
            // One byte less than the 48 of a full packet.
            case 3: reply.resize(47); break;
            // 0x1B is 00 011 011 in bits: version 3 with mode 3, a client's request rather than a
            // server's reply.
            case 4: reply[0] = 0x1B; break;
            case 5: PutTimestamp(reply, 40, 0); break;
            default: break;
        }
        f.Deliver(reply, c.from, c.port);
        EXPECT_FALSE(f.time->IsTimeKnown()) << c.what;
        // A refused reply still counts as received: this flag is separate from knowing the time.
        EXPECT_TRUE(f.time->IsReplyReceived()) << c.what;
        EXPECT_TRUE(f.probes.GlobalTimes().empty()) << c.what;
        EXPECT_EQ(f.LastIgnoredReason(), c.reason) << c.what;

        // The genuine reply is still taken afterwards.
        f.Deliver(ReplyTo(f.LastRequest(), kT2, kT3));
        EXPECT_TRUE(f.time->IsTimeKnown()) << c.what;
    }
}

TEST(EarthTimeTest, ReplyOnAnUnknownListenerIsLogged) {
    Fixture f;
    auto stranger = MakeSticky<TimeReceiver>(u"eth1", "10.0.0.2");
    const std::vector<uint8_t> reply = ReplyTo(f.LastRequest(), kT2, kT3);
    // The reply itself is good, so the listener it came in on is the one thing wrong. The client
    // finds the interface by that listener.
    f.time->ProcessPacket(stranger.Get(), &f.provider, "192.0.2.5", 123, reply.data(), 48, nullptr);
    EXPECT_EQ(f.logger.Find(u"Cannot find ET interface").Level, kLogLevelNormal);
    EXPECT_FALSE(f.time->IsTimeKnown());
}

TEST(EarthTimeTest, AddressChangesAddAndRemoveInterfaces) {
    Fixture f;
    f.Deliver(ReplyTo(f.LastRequest(), kT2, kT3));
    ASSERT_TRUE(f.time->IsTimeKnown());

    // Known time: a new address gets its interface but sends nothing yet.
    f.time->HandleNewNetworkAddress(&f.provider, u"wlan0", 3, 2, "10.0.1.1");
    // Two interfaces but still one listener: the second interface's is not made until a query
    // needs it.
    EXPECT_EQ(f.time->GetInterfaceCount(), 2u);
    EXPECT_EQ(f.provider.timeReceivers.size(), 1u);
    // The same address again adds nothing.
    f.time->HandleNewNetworkAddress(&f.provider, u"wlan0", 3, 2, "10.0.1.1");
    EXPECT_EQ(f.time->GetInterfaceCount(), 2u);

    // A lost address is matched by its whole interface name.
    f.time->HandleLostNetworkAddresses(&f.provider, u"eth", 2, 1, "10.0.0.1");
    EXPECT_EQ(f.time->GetInterfaceCount(), 2u);
    f.time->HandleLostNetworkAddresses(&f.provider, u"eth0", 2, 1, "10.0.0.1");
    EXPECT_EQ(f.time->GetInterfaceCount(), 1u);
    EXPECT_TRUE(f.Receiver()->closed);
    EXPECT_TRUE(f.Receiver()->sender->closed);

    // Queries now leave from the remaining address only.
    f.time->SendTimeQueries();
    // The query made the missing listener for wlan0, which is now the second in the list.
    ASSERT_EQ(f.provider.timeReceivers.size(), 2u);
    EXPECT_EQ(f.provider.timeReceivers[1]->GetAddress(), std::string("10.0.1.1"));
    // The fixture's destructor disconnects again, so a second Disconnect has to do no harm.
    f.time->Disconnect();
    EXPECT_TRUE(f.provider.timeReceivers[1]->closed);
}

TEST(EarthTimeTest, QueriesRepliesAndAddressChangesFromSeveralThreadsAtOnce) {
    Fixture f;
    constexpr int kRounds = 200;
    // The first interface's listener and sender, taken before other threads add listeners.
    TimeReceiver* first = f.Receiver();
    CapturingSender* firstSender = first->sender.Get();
    std::thread queries([&] {
        for (int i = 0; i < kRounds; ++i) f.time->SendTimeQueries();
    });
    std::thread changes([&] {
        for (int i = 0; i < kRounds; ++i) {
            f.time->HandleNewNetworkAddress(&f.provider, u"wlan0", 3, 2, "10.0.1.1");
            f.time->HandleLostNetworkAddresses(&f.provider, u"wlan0", 3, 2, "10.0.1.1");
        }
    });
    std::thread replies([&] {
        for (int i = 0; i < kRounds; ++i) {
            // The other thread may send a newer request between reading this one and delivering
            // the reply. The client then ignores the reply, so not every round gives a time.
            const std::vector<uint8_t> reply = ReplyTo(firstSender->Sent().back(), kT2, kT3);
            f.time->ProcessPacket(first, &f.provider, "192.0.2.5", 123, reply.data(), 48, nullptr);
        }
    });
    queries.join();
    changes.join();
    replies.join();
    // Each added wlan0 is removed again in the same round, so eth0 is what remains.
    EXPECT_EQ(f.time->GetInterfaceCount(), 1u);
    // Every accepted reply answered a distinct request.
    EXPECT_LE(f.probes.GlobalTimes().size(), firstSender->Sent().size());
    EXPECT_GE(f.probes.GlobalTimes().size(), 1u);
}

// The name is not a dotted address and nothing here can look it up, so the client does not even
// open a listener. It also has to manage without a logger or probes.
TEST(EarthTimeTest, NamedServerWithoutResolverSendsNothing) {
    TimeProvider provider;
    auto time = MakeSticky<CEarthTime>();
    time->SetServerName("ntp.invalid");
    time->HandleNewNetworkAddress(&provider, u"eth0", 2, 1, "10.0.0.1");
    EXPECT_TRUE(provider.timeReceivers.empty());
    time->Disconnect();
}

}  // namespace
