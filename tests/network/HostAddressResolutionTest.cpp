/*
 * Checks how host names become addresses: from a dotted literal, the hosts file, the cache, a DNS
 * query or a NetBIOS broadcast. Resolve returns true when the address is known at once; otherwise
 * it may send a query, and the answer comes later on the polling thread through the handler. Tests
 * that need a server run in a network namespace of their own, where ports 53 and 137 are free for
 * a scripted peer or dnsmasq. They wait with WaitUntil for what the polling thread does, then
 * compare the queries the server saw with what the resolver reports. The resolver factory and the
 * clock are shared by the whole process, so a test that replaces one puts it back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "doubles/PollingLoop.h"
#include "doubles/ScriptPeer.h"
#include "foundation/Stopwatch.h"
#include "network/HostAddressResolution.h"
#include "network/HostResolverRegistry.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketHandlersManager.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "platform/Socket.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

// Records what the resolver tells its requester.
class RecordingResolutionHandler : public IAddressResolutionHandler {
public:
    // Lives for the whole test: the references the resolver takes are not counted.
    int32_t AddRef() override { return 2; }
    int32_t Release() override { return 1; }
    // Called on the polling thread while the test's thread reads, hence the lock here and the
    // copies returned below. Both lists grow under one lock, so the same index means the same
    // answer.
    void HandleAddressResolution(const char* szAddress, uint32_t dwAddress) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_texts.emplace_back(szAddress);
        m_addresses.push_back(dwAddress);
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_texts.size();
    }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_texts;
    }
    std::vector<uint32_t> Addresses() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_addresses;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
    std::vector<uint32_t> m_addresses;
};

// Uses the same parser as the platform layer, so a test need not know the byte order of the
// number.
uint32_t Ip(const char* dotted) {
    return platform::ParseIpv4Address(dotted);
}

// One query line of the fake name server: "query <id> <flags> <dest> <length> <hex>".
struct SSeenQuery {
    uint16_t id = 0;
    std::string dest;
    std::vector<uint8_t> bytes;
};

// The server also prints other lines, such as its ready message, so a line that is not a complete
// query is skipped.
std::vector<SSeenQuery> Queries(const std::vector<std::string>& lines) {
    std::vector<SSeenQuery> queries;
    for (const std::string& line : lines) {
        if (line.rfind("query ", 0) != 0) continue;
        // The sizes leave room for the closing zero after the 31 and 2047 characters the scan
        // accepts.
        char dest[32] = {};
        char hex[2048] = {};
        unsigned id = 0;
        unsigned flags = 0;
        int length = 0;
        // Five converted fields make a full line. The flags and the length are read to get past
        // them and are not kept.
        if (std::sscanf(line.c_str(), "query %x %x %31s %d %2047s", &id, &flags, dest, &length, hex) != 5)
            continue;
        SSeenQuery query;
        query.id = static_cast<uint16_t>(id);
        query.dest = dest;
        // Two hex digits make a byte: "0a1f" gives 0x0a and 0x1f. A single digit left at the end
        // is dropped.
        for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
            query.bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
        }
        queries.push_back(query);
    }
    return queries;
}

// Builds the expected query with the resolver's own builder, so the comparison shows that the
// bytes reached the server unchanged, not that the format itself is right.
std::vector<uint8_t> DnsQueryBytes(const char* name, uint16_t id) {
    NameQueryBuffer buffer;
    const size_t length = BuildDnsQuery(name, id, buffer);
    return std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
}

// The sockets side of a test: a connections provider with the real datagram objects, served by a
// polling thread, reading DNS servers from a resolver configuration of the test's own, and a resolver
// over it with a hosts file of the test's own. Made inside the namespace child when the test has one.
class ResolverRig {
public:
    // The configuration file is written before the provider gets its path. The factory and the
    // listener are set before the polling loop starts, and the resolver gets its provider last.
    ResolverRig(const TempDirectory& dir, const std::string& hosts, const std::string& resolvConf)
        : provider(dir.WriteFile("resolv.conf", resolvConf)) {
        provider.SetSocketObjectFactory(GetTransportObjectFactory());
        provider.SetSocketTrafficListener(&traffic);
        loop = std::make_unique<PollingLoop>(&traffic);
        resolver = MakeSticky<CHostAddressResolution>(dir.WriteFile("hosts", hosts));
        resolver->SetConnectionsProvider(&provider);
    }
    // The resolver closes its listener first, while polling still runs, and then the loop stops.
    // The handler is the last member and is destroyed first, so no answer may come after this
    // body.
    ~ResolverRig() {
        resolver->Disconnect();
        loop->Stop();
    }
    // A registered handler stands for an open socket, so zero means the resolver has closed its
    // listener.
    size_t OpenSockets() { return traffic.GetManager().GetHandlerCount(); }

    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    std::unique_ptr<PollingLoop> loop;
    CStickyPtr<CHostAddressResolution> resolver;
    RecordingResolutionHandler handler;
};

TEST(HostAddressResolutionTest, ADottedLiteralResolvesAtOnceWithoutAProvider) {
    CStickyPtr<CHostAddressResolution> resolver = MakeSticky<CHostAddressResolution>("/nonexistent/hosts");
    RecordingResolutionHandler handler;
    std::string address;
    EXPECT_TRUE(resolver->Resolve("10.1.2.3", 80, &address, &handler));
    EXPECT_EQ("10.1.2.3", address);
    EXPECT_EQ("10.1.2.3", resolver->GetAnswerAddress());
    // A literal is no lookup: the last result stays untouched, and the handler is not called
    // because the address has already been returned.
    EXPECT_EQ(hrrNothingYet, resolver->GetLastResult());
    EXPECT_EQ(0u, handler.Count());
    // The limited broadcast is not a host: it is looked up as a name, here without a provider.
    EXPECT_FALSE(resolver->Resolve("255.255.255.255", 80, &address, &handler));
    EXPECT_EQ(hrrNoProvider, resolver->GetLastResult());
}

TEST(HostAddressResolutionTest, HostsFileNamesResolveAtOnceAndLeaveTheCacheAlone) {
    TempDirectory dir;
    // The two names on one line and the tab after the address cover the usual forms of a hosts
    // file.
    CStickyPtr<CHostAddressResolution> resolver = MakeSticky<CHostAddressResolution>(
        dir.WriteFile("hosts", "127.0.0.1 localhost\n10.0.0.9\talpha beta\n"));
    std::string address;
    for (const char* name : {"alpha", "beta"}) {
        EXPECT_TRUE(resolver->Resolve(name, 0, &address, nullptr)) << name;
        EXPECT_EQ("10.0.0.9", address) << name;
        EXPECT_EQ("10.0.0.9", resolver->GetAnswerAddress()) << name;
    }
    // An answer from the hosts file is not recorded as a lookup result.
    EXPECT_EQ(hrrNothingYet, resolver->GetLastResult());
    // "alph" is the beginning of "alpha", so a hosts name has to match as a whole. With no
    // provider to ask, the lookup ends there.
    EXPECT_FALSE(resolver->Resolve("alph", 0, &address, nullptr));
    EXPECT_EQ(hrrNoProvider, resolver->GetLastResult());
    // The hosts file is read on every lookup: a change counts at once.
    dir.WriteFile("hosts", "10.0.0.10 gamma\n");
    EXPECT_TRUE(resolver->Resolve("gamma", 0, &address, nullptr));
    EXPECT_EQ("10.0.0.10", address);
}

// A DNS server is configured and the sockets are real, so a name let through by mistake would open
// a listener and show in the handler count.
TEST(HostAddressResolutionTest, NamesThatDoNotFitAQueryAreRefusedWithNothingSent) {
    TempDirectory dir;
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider(dir.WriteFile("resolv.conf", "nameserver 127.0.0.1\n"));
    provider.SetSocketObjectFactory(GetTransportObjectFactory());
    provider.SetSocketTrafficListener(&traffic);
    CStickyPtr<CHostAddressResolution> resolver = MakeSticky<CHostAddressResolution>(dir.Join("none"));
    resolver->SetConnectionsProvider(&provider);
    // A DNS label holds at most 63 characters, so this one is too long by one.
    const std::string label64(64, 'x');
    const std::string names[] = {
        "",
        std::string(300, 'a') + ".example",
        label64 + ".example",
        label64,
        "a..example",
        ".example",
        std::string(4000, '.'),
    };
    // The length is printed instead of the name, which may be empty or 4000 characters long.
    for (const std::string& name : names) {
        std::string address;
        EXPECT_FALSE(resolver->Resolve(name.c_str(), 0, &address, nullptr)) << name.size();
        EXPECT_EQ(hrrNameRefused, resolver->GetLastResult()) << name.size();
        EXPECT_EQ(0u, traffic.GetManager().GetHandlerCount()) << "a listener was opened for " << name.size();
    }
    // Neither a null name nor a null place for the address may crash the call.
    EXPECT_FALSE(resolver->Resolve(nullptr, 0, nullptr, nullptr));
    // A requester times its lookup from the refusal too, so it gives up on the name in time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GT(resolver->GetQueryElapsedMicroseconds(), 0);
}

TEST(HostAddressResolutionTest, NoDnsServerGivesResult20AndOpensNoSocket) {
    TempDirectory dir;
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider(dir.WriteFile("resolv.conf", "# no servers\n"));
    provider.SetSocketObjectFactory(GetTransportObjectFactory());
    provider.SetSocketTrafficListener(&traffic);
    CStickyPtr<CHostAddressResolution> resolver = MakeSticky<CHostAddressResolution>(dir.Join("none"));
    resolver->SetConnectionsProvider(&provider);
    std::string address;
    // The server list is looked at before a listener is opened, so the failure leaves no socket
    // behind.
    EXPECT_FALSE(resolver->Resolve("host.example", 0, &address, nullptr));
    EXPECT_EQ(hrrNoDnsServer, resolver->GetLastResult());
    EXPECT_EQ(0u, traffic.GetManager().GetHandlerCount());
    // Within the next 3 seconds the same name is answered from the cache, without asking again.
    EXPECT_FALSE(resolver->Resolve("host.example", 0, &address, nullptr));
    EXPECT_EQ(hrrNoDnsServer, resolver->GetLastResult());
}

TEST(HostAddressResolutionTest, TheInstalledFactoryMakesTheRequestersResolvers) {
    InstallHostAddressResolution();
    // The installation registers the one shared factory, so both functions must give the same
    // object.
    EXPECT_EQ(GetHostAddressResolutionFactory(), GetHostResolverFactory());
    CStickyPtr<IHostAddressResolver> resolver =
        GetHostResolverFactory()->CreateResolver(kResolverForStreams, nullptr, "", u"");
    ASSERT_TRUE(resolver);
    std::string address;
    EXPECT_TRUE(resolver->Resolve("192.0.2.1", 0, &address, nullptr));
    EXPECT_EQ("192.0.2.1", address);
    // The short forms inet_addr reads are given back as dotted quads.
    EXPECT_TRUE(resolver->Resolve("127.1", 0, &address, nullptr));
    EXPECT_EQ("127.0.0.1", address);
    // The registry belongs to the whole process; left set, it would change later tests.
    SetHostResolverFactory(nullptr);
}

TEST(HostAddressResolutionTest, ADnsQueryGoesToTheServerOnPort53AndItsAnswerIsDelivered) {
    EXPECT_TRUE(RunInNetNamespace([] {
        TempDirectory dir;
        ScriptPeer server;
        // Waiting for "ready" makes sure that the server has its port before the query is sent,
        // since a lost query is not repeated for three seconds.
        ASSERT_EQ("ready", server.Start("fake_name_server.py", "dns 2 good:192.0.2.10 1.5"));
        ResolverRig rig(dir, "", "nameserver 127.0.0.1\n");
        std::string address;
        EXPECT_FALSE(rig.resolver->Resolve("host.example", 0, &address, &rig.handler));
        // The answer is handled on the polling thread, so it has to be waited for. Resolve itself
        // has already returned false.
        ASSERT_TRUE(WaitUntil([&] { return rig.handler.Count() == 1; }));
        EXPECT_EQ(std::vector<std::string>{"192.0.2.10"}, rig.handler.Texts());
        EXPECT_EQ(std::vector<uint32_t>{Ip("192.0.2.10")}, rig.handler.Addresses());
        EXPECT_EQ(hrrResolved, rig.resolver->GetLastResult());
        // The listener is closed by the answer; the name now resolves from the cache, without a query.
        EXPECT_TRUE(WaitUntil([&] { return rig.OpenSockets() == 0; }));
        EXPECT_TRUE(rig.resolver->Resolve("host.example", 0, &address, &rig.handler));
        EXPECT_EQ("192.0.2.10", address);
        EXPECT_EQ("192.0.2.10", rig.resolver->GetAnswerAddress());
        // A cached answer is given by the return value and the address, so the handler is not told
        // a second time.
        EXPECT_EQ(1u, rig.handler.Count());
        const std::vector<SSeenQuery> queries = Queries(server.Finish());
        ASSERT_EQ(1u, queries.size());
        // The server's view and the resolver's must agree on the identifier, which is then used to
        // build the bytes to compare.
        EXPECT_EQ(rig.resolver->GetQueryIdentifier(), queries[0].id);
        EXPECT_EQ(DnsQueryBytes("host.example", queries[0].id), queries[0].bytes);
    }));
}

TEST(HostAddressResolutionTest, QueryIdentifiersAreRandom) {
    EXPECT_TRUE(RunInNetNamespace([] {
        TempDirectory dir;
        ScriptPeer server;
        ASSERT_EQ("ready", server.Start("fake_name_server.py", "dns 3 none 1"));
        std::set<uint16_t> ids;
        for (int i = 0; i < 3; ++i) {
            // A new resolver each time: the old one would hold back the second query for the same
            // name.
            ResolverRig rig(dir, "", "nameserver 127.0.0.1\n");
            std::string address;
            EXPECT_FALSE(rig.resolver->Resolve("host.example", 0, &address, nullptr));
            ids.insert(rig.resolver->GetQueryIdentifier());
        }
        const std::vector<SSeenQuery> queries = Queries(server.Finish());
        ASSERT_EQ(3u, queries.size());
        // Three equal identifiers from a random source happen once in 2^32 runs.
        EXPECT_GT(ids.size(), 1u);
        // Shows that the identifier the resolver reports is the one it really sent.
        for (const SSeenQuery& query : queries) EXPECT_EQ(1u, ids.count(query.id));
    }));
}

TEST(HostAddressResolutionTest, AnswersThatDoNotMatchTheQueryAreIgnoredUntilTheRightOneComes) {
    EXPECT_TRUE(RunInNetNamespace([] {
        TempDirectory dir;
        ScriptPeer server;
        ASSERT_EQ("ready", server.Start("fake_name_server.py",
                                        "dns 1 wrong-id:6.6.6.6,wrong-name:6.6.6.6,wrong-type:6.6.6.6,"
                                        "not-response:6.6.6.6,other-address:6.6.6.6,other-port:6.6.6.6,loop,"
                                        "truncated:6.6.6.6,good:192.0.2.20"));
        ResolverRig rig(dir, "", "nameserver 127.0.0.1\n");
        std::string address;
        EXPECT_FALSE(rig.resolver->Resolve("host.example", 0, &address, &rig.handler));
        ASSERT_TRUE(WaitUntil([&] { return rig.handler.Count() == 1; }));
        EXPECT_EQ(std::vector<std::string>{"192.0.2.20"}, rig.handler.Texts());
        server.Finish();
        // Counted again after the server is finished, in case a further reply was also taken.
        EXPECT_EQ(1u, rig.handler.Count());
    }));
}

TEST(HostAddressResolutionTest, ALoopingAnswerEndsAsMalformedAndThePollingThreadGoesOn) {
    EXPECT_TRUE(RunInNetNamespace([] {
        TempDirectory dir;
        // The rig outlives both servers, so the second lookup is served by the same polling thread
        // that met the looping answer.
        ResolverRig rig(dir, "", "nameserver 127.0.0.1\n");
        {
            // The inner block ends the first server, so that the second can have port 53.
            ScriptPeer server;
            ASSERT_EQ("ready", server.Start("fake_name_server.py", "dns 1 loop"));
            std::string address;
            EXPECT_FALSE(rig.resolver->Resolve("loop.example", 0, &address, &rig.handler));
            // A malformed answer is not reported to the handler, so the test watches the last
            // result instead.
            ASSERT_TRUE(WaitUntil([&] { return rig.resolver->GetLastResult() == hrrMalformedAnswer; }));
            // Asked again within three seconds, the name sends nothing new, so the server has seen
            // one query.
            EXPECT_FALSE(rig.resolver->Resolve("loop.example", 0, &address, &rig.handler));
            EXPECT_EQ(1u, Queries(server.Finish()).size());
        }
        // Still served: a truncated answer, then a good one, for another name.
        ScriptPeer server;
        ASSERT_EQ("ready", server.Start("fake_name_server.py", "dns 1 truncated:6.6.6.6,good:192.0.2.30"));
        std::string address;
        EXPECT_FALSE(rig.resolver->Resolve("next.example", 0, &address, &rig.handler));
        // The count of one also shows that loop.example never reached the handler.
        ASSERT_TRUE(WaitUntil([&] { return rig.handler.Count() == 1; }));
        EXPECT_EQ(std::vector<std::string>{"192.0.2.30"}, rig.handler.Texts());
        server.Finish();
    }));
}

// The clock the re-query test moves by hand: microsecond ticks from a counter.
std::atomic<int64_t> g_fakeClockUs{0};
// The counter is atomic because the test moves it while the polling thread may be reading the
// clock.
int64_t FakeClockTicks() {
    return g_fakeClockUs.load();
}

TEST(HostAddressResolutionTest, AnUnansweredNameIsAskedAgainOnlyAfterThreeSeconds) {
    EXPECT_TRUE(RunInNetNamespace([] {
        // Set in the forked child before the rig starts its polling thread, so no thread reads the
        // clock while it changes.
        g_fakeClockUs = 1'000'000;
        InitializeClock(1'000'000, &FakeClockTicks);
        {
            // The inner block ends the rig and its polling thread before the clock is put back.
            TempDirectory dir;
            ScriptPeer server;
            ASSERT_EQ("ready", server.Start("fake_name_server.py", "dns 2 none 4"));
            ResolverRig rig(dir, "", "nameserver 127.0.0.1\n");
            std::string address;
            EXPECT_FALSE(rig.resolver->Resolve("quiet.example", 0, &address, nullptr));
            EXPECT_EQ(hrrQuerySent, rig.resolver->GetLastResult());
            const uint16_t first = rig.resolver->GetQueryIdentifier();
            EXPECT_FALSE(rig.resolver->Resolve("quiet.example", 0, &address, nullptr));
            // An unchanged identifier shows that no new query was made, since each query draws its
            // own.
            EXPECT_EQ(first, rig.resolver->GetQueryIdentifier());
            // Three seconds to the microsecond are not yet past the re-query delay; one more is.
            g_fakeClockUs += CHostAddressResolution::kRequeryDelayUs;
            // The query left at 1'000'000, and the clock now stands at 4'000'000. The elapsed
            // 3'000'000 equals the delay and does not exceed it, so nothing is sent until the next
            // microsecond.
            EXPECT_FALSE(rig.resolver->Resolve("quiet.example", 0, &address, nullptr));
            EXPECT_EQ(first, rig.resolver->GetQueryIdentifier());
            g_fakeClockUs += 1;
            EXPECT_FALSE(rig.resolver->Resolve("quiet.example", 0, &address, nullptr));
            EXPECT_EQ(hrrQuerySent, rig.resolver->GetLastResult());
            const std::vector<SSeenQuery> queries = Queries(server.Finish());
            // The number of queries is checked, not that the identifiers differ, because two
            // random ones may be equal.
            ASSERT_EQ(2u, queries.size());
            EXPECT_EQ(first, queries[0].id);
            EXPECT_EQ(rig.resolver->GetQueryIdentifier(), queries[1].id);
        }
        // The tests' shared clock goes back to the platform's once no thread uses the fake one.
        ResetClockToPlatform();
    }));
}

TEST(HostAddressResolutionTest, DisconnectForgetsThePendingNameAndTheHandlerIsNotTold) {
    EXPECT_TRUE(RunInNetNamespace([] {
        TempDirectory dir;
        ScriptPeer server;
        ASSERT_EQ("ready", server.Start("fake_name_server.py", "dns 2 none 1.5"));
        ResolverRig rig(dir, "", "nameserver 127.0.0.1\n");
        std::string address;
        EXPECT_FALSE(rig.resolver->Resolve("gone.example", 0, &address, &rig.handler));
        // No waiting is needed: Resolve opens the listener before it returns, and Disconnect
        // closes it before it returns.
        EXPECT_EQ(1u, rig.OpenSockets());
        rig.resolver->Disconnect();
        EXPECT_EQ(0u, rig.OpenSockets());
        // Asked again at once, from a new listener.
        EXPECT_FALSE(rig.resolver->Resolve("gone.example", 0, &address, &rig.handler));
        EXPECT_EQ(1u, rig.OpenSockets());
        EXPECT_EQ(2u, Queries(server.Finish()).size());
        // Neither the dropped lookup nor the unanswered second one may reach the handler.
        EXPECT_EQ(0u, rig.handler.Count());
    }));
}

TEST(HostAddressResolutionTest, ANetBiosNameIsBroadcastOnPort137AndTheNamedAnswerIsTaken) {
    EXPECT_TRUE(RunInNetNamespace([] {
        // Loopback has no broadcast, so a pair of connected virtual interfaces gives the query a
        // real subnet to go out on.
        ASSERT_TRUE(AddVethPair("eth9", "eth8"));
        ASSERT_TRUE(AddAddress("eth9", "10.9.0.1/24"));
        ASSERT_TRUE(AddAddress("eth8", "10.9.0.2/24"));
        ASSERT_TRUE(WaitForLinkRunning("eth9"));
        ASSERT_TRUE(WaitForLinkRunning("eth8"));
        TempDirectory dir;
        ScriptPeer server;
        ASSERT_EQ("ready", server.Start("fake_name_server.py",
                                        "netbios 4 wrong-name:6.6.6.6,wrong-id:6.6.6.6,good:10.9.0.77 1.5"));
        // With the hosts file and the server list both empty, the dotless name is left to the
        // NetBIOS broadcast.
        ResolverRig rig(dir, "", "");
        rig.resolver->SetLocalAddress("10.9.0.1");
        std::string address;
        EXPECT_FALSE(rig.resolver->Resolve("fileserver", 0, &address, &rig.handler));
        ASSERT_TRUE(WaitUntil([&] { return rig.handler.Count() == 1; }));
        EXPECT_EQ(std::vector<std::string>{"10.9.0.77"}, rig.handler.Texts());
        const std::vector<SSeenQuery> queries = Queries(server.Finish());
        NameQueryBuffer expected;
        // The builder fills the whole buffer for this kind of query, so the full buffer is
        // compared.
        ASSERT_EQ(kNameQueryBufferSize,
                  BuildNetBiosQuery("fileserver", rig.resolver->GetQueryIdentifier(), expected));
        bool bSawInterfaceBroadcast = false;
        // The query may be sent to more than one destination. The bytes have to be the same for
        // each, and at least one must be the interface's broadcast address.
        for (const SSeenQuery& query : queries) {
            EXPECT_EQ(std::vector<uint8_t>(expected.begin(), expected.end()), query.bytes) << query.dest;
            bSawInterfaceBroadcast = bSawInterfaceBroadcast || query.dest == "10.9.0.255";
        }
        EXPECT_TRUE(bSawInterfaceBroadcast);
        EXPECT_EQ(1u, rig.handler.Count());
    }));
}

// dnsmasq on 127.0.0.1:53 inside the namespace, with names from a hosts file of the test's own and one
// configured address. Stopped by its process id at the end.
class Dnsmasq {
public:
    explicit Dnsmasq(const TempDirectory& dir) : m_pidFile(dir.Join("dnsmasq.pid")) {
        const std::string hosts =
            dir.WriteFile("dnsmasq-hosts", "192.0.2.55 printer.lan\n192.0.2.56 scanner.lan\n");
        const std::string command =
            "PATH=\"$PATH:/usr/sbin:/sbin\" timeout 60 dnsmasq --no-daemon --conf-file=/dev/null --no-resolv "
            "--no-hosts --addn-hosts=" +
            hosts +
            " --address=/alias.test/192.0.2.66 --listen-address=127.0.0.1 --bind-interfaces --port=53"
            " --user=root --group=root --pid-file= --log-facility=- --log-queries 2>" +
            dir.Join("dnsmasq.log") + " & echo $! > " + m_pidFile;
        // The first command returns before dnsmasq listens, so the second looks for the UDP port
        // up to 100 times, 0.05 s apart, about 5 s. The space after 53 keeps a port such as 5353
        // from matching.
        m_bStarted = RunNetCommand(command) == 0 &&
                     RunNetCommand(
                         "for i in $(seq 100); do ss -lun | grep -q '127.0.0.1:53 ' && exit 0; "
                         "sleep 0.05; done; exit 1") == 0;
    }
    // The recorded id is that of timeout, which passes the signal on to dnsmasq.
    ~Dnsmasq() { RunNetCommand("kill $(cat " + m_pidFile + ") 2>/dev/null"); }
    bool Started() const { return m_bStarted; }

private:
    std::string m_pidFile;
    bool m_bStarted = false;
};

TEST(HostAddressResolutionTest, NamesResolveThroughDnsmasqAndOurHostsFileComesFirst) {
    // The second form finds the program where PATH does not include /usr/sbin.
    ASSERT_TRUE(IsToolAvailable("dnsmasq") || IsToolAvailable("/usr/sbin/dnsmasq"))
        << "dnsmasq is not installed";
    EXPECT_TRUE(RunInNetNamespace([] {
        TempDirectory dir;
        Dnsmasq dnsmasq(dir);
        ASSERT_TRUE(dnsmasq.Started());
        struct Case {
            const char* name;
            const char* address;  // null: no address (dnsmasq refuses)
        };
        const Case cases[] = {
            {"printer.lan", "192.0.2.55"},    {"alias.test", "192.0.2.66"},
            {"www.alias.test", "192.0.2.66"}, {"scanner.lan", "10.1.1.1"},  // our hosts file has it
            {"missing.lan", nullptr},
        };
        for (const Case& c : cases) {
            // A new rig per name gives an empty cache and a handler count that starts at zero.
            ResolverRig rig(dir, "10.1.1.1 scanner.lan\n", "nameserver 127.0.0.1\n");
            std::string address;
            const bool bAtOnce = rig.resolver->Resolve(c.name, 0, &address, &rig.handler);
            if (bAtOnce) {
                EXPECT_EQ(c.address != nullptr ? c.address : "?", address) << c.name;
                continue;
            }
            if (c.address == nullptr) {
                // A refusal is not reported to the handler, so the last result is what shows it.
                EXPECT_TRUE(WaitUntil([&] { return rig.resolver->GetLastResult() == hrrNoAnswers; }))
                    << c.name;
                continue;
            }
            ASSERT_TRUE(WaitUntil([&] { return rig.handler.Count() == 1; })) << c.name;
            EXPECT_EQ(std::vector<std::string>{c.address}, rig.handler.Texts()) << c.name;
        }
    }));
}

}  // namespace

namespace {

// The datagram sender asks the installed factory for its resolver: a name given as target is looked
// up over DNS, and the sender's datagrams reach the address once the answer is in.
TEST(HostAddressResolutionTest, ADatagramSenderReachesANameThroughTheInstalledResolver) {
    EXPECT_TRUE(RunInNetNamespace([] {
        TempDirectory dir;
        ScriptPeer server;
        ASSERT_EQ("ready", server.Start("fake_name_server.py", "dns 1 good:127.0.0.1"));
        // The registry refers to this local factory, so the registration has to be removed before
        // the factory goes out of scope.
        CHostAddressResolutionFactory factory(dir.WriteFile("hosts", ""));
        SetHostResolverFactory(&factory);
        {
            // The inner block ends the sender and the rig before the factory that made the
            // sender's resolver is unregistered.
            ResolverRig rig(dir, "", "nameserver 127.0.0.1\n");
            // Bound to port 0, the socket gets a free port from the system, which GetLocalEndpoint
            // then reads back for the sender.
            platform::UniqueSocket target(platform::OpenSocket(platform::SocketKind::kDatagram));
            ASSERT_EQ(
                0, platform::Bind(target.Get(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), 0}));
            platform::Ipv4Endpoint bound;
            ASSERT_EQ(0, platform::GetLocalEndpoint(target.Get(), &bound));
            CStickyPtr<IPacketsSender> sender = rig.provider.CreateDatagramSender();
            ASSERT_TRUE(sender);
            // False means that the name is not resolved yet, not that the target is refused; the
            // lookup goes on in the background.
            EXPECT_FALSE(sender->SetTarget("peer.example", true, false, bound.port));
            const char payload[] = "hello";
            // Send does not report the 5 bytes until the address is in, so it is tried until it
            // does. The 5 leaves out the closing zero of the text.
            ASSERT_TRUE(WaitUntil([&] { return sender->Send(payload, 5, nullptr, 0) == 5; }));
            EXPECT_STREQ("127.0.0.1", sender->GetAddress());
            char buffer[16];
            // Polled, because the datagram may take a moment to arrive after Send has returned.
            ASSERT_TRUE(WaitUntil(
                [&] { return platform::ReceiveFrom(target.Get(), buffer, sizeof(buffer)).bytes == 5; }));
            sender->Disconnect();
        }
        SetHostResolverFactory(nullptr);
        // The repeated attempts to send must not have caused further lookups.
        EXPECT_EQ(1u, Queries(server.Finish()).size());
    }));
}

}  // namespace
