// The port-forwarding agents of a device, driven through the device's commands (107 "Connect",
// 108 "Disconnect", 109 "Send") and packets of type 65, with scripted connections and interfaces:
// which attempts start, which events count, what the requester is told, the bound on data waiting
// for a target and the idle removal of UDP agents.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/forwarding/ForwardingEventRouter.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "tests/device/doubles/DeviceFixture.h"
#include "tests/network/doubles/FakeWrappedConnection.h"
#include "tests/network/doubles/FakeNetworkProvider.h"
#include "tests/network/doubles/PollingLoop.h"

namespace {

// These are positions in the rule list that Prepare builds, not protocol numbers: the rules at 0,
// 1 and 2 have Protocol 1, 2 and 0. Reordering that list means changing these too.
constexpr int32_t kTcpRule = 0;
constexpr int32_t kUdpRule = 1;
constexpr int32_t kAnyRule = 2;

// A provider whose TCP connections are scripted doubles, kept by the provider (the test reads them).
class ScriptedProvider : public FakeNetworkProvider {
  public:
    explicit ScriptedProvider(bool withInterfaces) : FakeNetworkProvider(withInterfaces) {}
    // Each connection is held through its own pointer, so the raw pointers that tests keep stay
    // valid while the vector grows. The connect result is copied into the double here, so it has
    // to be set before the Connect command runs.
    CStickyPtr<IInternetConnection> CreateReliableConnection() override {
        connections.push_back(std::make_unique<FakeWrappedConnection>());
        connections.back()->connectResult = connectResult;
        return CStickyPtr<IInternetConnection>(connections.back().get());
    }
    std::vector<std::unique_ptr<FakeWrappedConnection>> connections;
    bool connectResult = true;
};

// The recording manager, also recording the forwarded-datagram answers.
class ForwardingManager : public CRecordingDeviceManager {
  public:
    // Rule and Session are names for what travels in the packet's Channel and FileID fields, the
    // same two that Datagram fills on the way in.
    struct SAnswer {
        uint32_t Type, DeviceID, Rule, Session;
        std::vector<uint32_t> Monitors;
        std::string Payload;
    };
    bool SendDevicePacketToMonitors(SBinaryPacketFields* packet) override {
        // Parses the finished buffer instead of reading the caller's fields, so the recorded
        // answer is what a receiver would decode, and a packet that was never built fails here.
        SBinaryPacketFields parsed;
        EXPECT_EQ(0, parsed.Parse(packet->m_pBuffer, packet->m_iPacketLength)) << "the answer is built";
        answers.push_back(SAnswer{
            parsed.m_bptPacketType, parsed.DeviceID, parsed.Channel, parsed.FileID, parsed.m_vItems,
            std::string(reinterpret_cast<const char*>(parsed.m_pPayloadPtr), parsed.m_iPayloadLength)});
        return true;
    }
    std::vector<SAnswer> answers;
};

class ForwardingTest : public ::testing::Test {
  protected:
    void SetUp() override { Prepare(true); }
    // The router is one object for the whole process. An agent still registered after its device
    // has gone would carry over into the next test, so the count is checked after the device is
    // released.
    void TearDown() override {
        if (device) device->Terminate();
        device = nullptr;
        EXPECT_EQ(0u, CForwardingEventRouter::Instance().GetRegisteredCount())
            << "no agent outlives its device";
    }

    // Tests call this again to start over with other interfaces. The old device is terminated and
    // released before the provider it was using is replaced.
    void Prepare(bool withInterfaces) {
        if (device) device->Terminate();
        device = nullptr;
        provider = std::make_unique<ScriptedProvider>(withInterfaces);
        if (withInterfaces) {
            // Three made-up interfaces, independent of the machine the test runs on. Every "three
            // connections" or "three receivers" below comes from this list.
            provider->SetAddresses({{u"eth9", "10.9.0.1"}, {u"wlan9", "10.9.1.1"}, {u"lo", "127.0.0.1"}});
            provider->interfaces->Update();
        }
        device = MakeSticky<CTestCaptureDevice>();
        device->SetMessagingManagement(&manager);
        device->SetLogger(&logger);
        device->InitIdentity();
        device->PrepareDevice(true);
        SForwardingRule tcp;
        // All three rules share this address. Protocol 1 allows TCP, 2 allows UDP and 0 allows
        // both; each has its own port, so a connection's port tells which rule was used.
        tcp.Address = u"127.0.0.1";
        tcp.PortNumber = 7001;
        tcp.Protocol = 1;
        SForwardingRule udp = tcp;
        udp.PortNumber = 7002;
        udp.Protocol = 2;
        SForwardingRule any = tcp;
        any.PortNumber = 7003;
        any.Protocol = 0;
        device->Rules().ForwardingRules = {tcp, udp, any};
        device->SetForwardingConnectionsProvider(provider.get());
        // The manager and the logger outlive a rebuilt device, so what earlier steps recorded is
        // dropped here.
        manager.messages.clear();
        logger.Clear();
    }

    // Commands belong to the same tunnel when these fields agree. With the defaults, Connect, Send
    // and Disconnect meet at one agent, and a different token, such as 78, names another tunnel.
    static SCaptureDeviceCommand Tunnel(int32_t type, int32_t token = 77, int32_t rule = kTcpRule) {
        SCaptureDeviceCommand command;
        command.Type = type;
        command.DeviceID = 4242;
        command.MonitorsChain = u"12";
        command.Index = rule;
        command.ReceiveToken = token;
        return command;
    }
    void Run(const SCaptureDeviceCommand& command) { device->HandleCommand(nullptr, &command); }
    void Send(const std::string& data, int32_t token = 77, int32_t rule = kTcpRule) {
        SCaptureDeviceCommand command = Tunnel(kCommandSend, token, rule);
        // Points into the caller's string without copying it. That is enough because Run handles
        // the command before this method returns.
        command.BinaryData = reinterpret_cast<const uint8_t*>(data.data());
        command.BinaryDataSize = static_cast<int32_t>(data.size());
        Run(command);
    }
    // Delivers a connection event the way a connection does: through the router.
    void Event(FakeWrappedConnection* connection, int32_t event) {
        CForwardingEventRouter::Instance().ManageConnectionProtocol(false, "127.0.0.1", "127.0.0.1", 7001, "",
                                                                    0, connection, event, provider.get());
    }
    std::vector<int32_t> MessageTypes() const {
        std::vector<int32_t> types;
        for (const auto& m : manager.messages) types.push_back(m.Message.Type);
        return types;
    }
    size_t LogCount(const std::u16string& text) const {
        size_t n = 0;
        for (const CMemoryLogger::SEntry& e : logger.Entries()) n += e.Text == text ? 1 : 0;
        return n;
    }

    ForwardingManager manager;
    CMemoryLogger logger{kLogLevelChatter};
    std::unique_ptr<ScriptedProvider> provider;
    // Declared last and therefore destroyed first, while the manager, logger and provider it
    // points to still exist.
    CStickyPtr<CTestCaptureDevice> device;
};

// A TCP tunnel begins as a race: one connection attempt from each local interface, all to the same
// target. The first to report success becomes the tunnel, the others are disconnected, and the
// requester hears of it once, as message 33.
TEST_F(ForwardingTest, OneAttemptPerInterfaceAndTheFirstToConnectWins) {
    Run(Tunnel(kCommandConnect));
    ASSERT_EQ(3u, provider->connections.size());
    const char* addresses[] = {"10.9.0.1", "10.9.1.1", "127.0.0.1"};
    const char16_t* names[] = {u"eth9", u"wlan9", u"lo"};
    for (size_t i = 0; i < 3; ++i) {
        FakeWrappedConnection& attempt = *provider->connections[i];
        EXPECT_EQ(1, attempt.connects);
        EXPECT_EQ("127.0.0.1", attempt.connectHost);
        EXPECT_EQ(7001u, attempt.connectPort);
        EXPECT_EQ(addresses[i], attempt.localAddress);
        EXPECT_EQ(names[i], attempt.interfaceName);
    }
    EXPECT_EQ(1u, LogCount(u"Port forwarding client connection request"));

    // The middle attempt wins, so neither the first nor the last in the list is favoured by its
    // place.
    FakeWrappedConnection* winner = provider->connections[1].get();
    Event(winner, ceConnected);
    EXPECT_EQ((std::vector<int32_t>{33}), MessageTypes());
    EXPECT_EQ(1, provider->connections[0]->disconnects);
    EXPECT_EQ(0, winner->disconnects);
    EXPECT_EQ(1, provider->connections[2]->disconnects);
    EXPECT_EQ(1u, LogCount(u"Port forwarding client successful connection!"));

    // The losers' later events, and a second "connected", change nothing.
    provider->connections[0]->AddChunk("lost");
    // The loser has bytes to read, but they must not be forwarded: its events no longer count once
    // another attempt has won.
    Event(provider->connections[0].get(), ceDataToRead);
    Event(provider->connections[2].get(), ceDisconnected);
    Event(winner, ceConnected);
    EXPECT_EQ((std::vector<int32_t>{33}), MessageTypes());

    const SMonitorMessage& connected = manager.messages[0].Message;
    EXPECT_EQ(4242, connected.DeviceID);
    EXPECT_EQ(u"12", connected.MonitorsChain);
    EXPECT_EQ(kTcpRule, connected.Index);
    EXPECT_EQ(77, connected.ReceiveToken);
    EXPECT_EQ(4, manager.modes[0]);
}

TEST_F(ForwardingTest, ClientDataCarriesExactlyTheBytesReadOneMessagePerNotification) {
    Run(Tunnel(kCommandConnect));
    FakeWrappedConnection* connection = provider->connections[0].get();
    Event(connection, ceConnected);
    // The length is given because the data contains a zero byte, at which a plain literal would
    // end. All seven bytes have to arrive.
    connection->AddChunk(std::string("abc\0def", 7));
    Event(connection, ceDataToRead);
    Event(connection, ceDataToRead);  // nothing left: nothing sent
    ASSERT_EQ((std::vector<int32_t>{33, 35}), MessageTypes());
    EXPECT_EQ(std::string("abc\0def", 7),
              std::string(manager.messages[1].Attachment.begin(), manager.messages[1].Attachment.end()));
    EXPECT_EQ(7, manager.messages[1].Message.BinaryDataSize);

    Send("to the target");
    // An empty Send passes no write on to the connection, so one entry is expected after two
    // commands.
    Send("");
    ASSERT_EQ(1u, connection->sent.size());
    EXPECT_EQ("to the target", connection->sent[0]);
}

TEST_F(ForwardingTest, RemoteDisconnectionReportsOnceAndLaterSendsFindNoTunnel) {
    Run(Tunnel(kCommandConnect));
    FakeWrappedConnection* connection = provider->connections[0].get();
    Event(connection, ceConnected);
    Event(connection, ceDisconnected);
    // The first event removed the agent, so the repeated one finds nobody to report to and no
    // second message 34 follows.
    Event(connection, ceDisconnected);
    ASSERT_EQ((std::vector<int32_t>{33, 34}), MessageTypes());
    const SMonitorMessage& gone = manager.messages[1].Message;
    EXPECT_EQ(4242, gone.DeviceID);
    EXPECT_EQ(u"12", gone.MonitorsChain);
    EXPECT_EQ(kTcpRule, gone.Index);
    EXPECT_EQ(77, gone.ReceiveToken);
    EXPECT_EQ(1u, LogCount(u"Port forwarding disconnection from server."));
    EXPECT_EQ(0u, device->GetTCPAgents().GetCount());
    const size_t sentBefore = connection->sent.size();
    Send("late");
    EXPECT_EQ(sentBefore, connection->sent.size());
    // The lookup works on the command's fields; with the agent gone it answers false even for a
    // Send without data.
    EXPECT_FALSE(device->GetTCPAgents().FindAgent(Tunnel(kCommandSend)));
}

TEST_F(ForwardingTest, DisconnectCommandClosesTheTunnelWithoutReport) {
    Run(Tunnel(kCommandConnect));
    FakeWrappedConnection* connection = provider->connections[0].get();
    Event(connection, ceConnected);
    // Token 78 has no tunnel. The command is still logged, which is why two "disconnected" records
    // are expected below although only one tunnel was closed.
    Run(Tunnel(kCommandDisconnect, 78));  // another tunnel: nothing happens to this one
    EXPECT_EQ(1u, device->GetTCPAgents().GetCount());
    Run(Tunnel(kCommandDisconnect));
    EXPECT_EQ(0u, device->GetTCPAgents().GetCount());
    EXPECT_GE(connection->disconnects, 1);
    EXPECT_EQ(2u, LogCount(u"Port forwarding client disconnected."));
    // The requester asked for this end and gets no message 34, neither from the command nor from
    // this late event.
    Event(connection, ceDisconnected);  // a late event of the closed connection
    EXPECT_EQ((std::vector<int32_t>{33}), MessageTypes());
}

// A matching TCP rule whose connection cannot start is answered with message 34 at once, whether
// all attempts fail, the only one fails or the port is above 65535. A UDP rule or a missing rule
// is ignored without a message. In no case may an agent remain.
TEST_F(ForwardingTest, ConnectThatCannotStartReportsAtOnceAndKeepsNoAgent) {
    struct Case {
        const char* name;
        bool withInterfaces;
        bool connectResult;
        int32_t rule;
        int32_t port;
        size_t messages;
    } const cases[] = {
        {"every attempt fails", true, false, kTcpRule, 7001, 1},
        {"single attempt fails", false, false, kTcpRule, 7001, 1},
        {"port out of range", true, true, kTcpRule, 70000, 1},
        {"UDP rule", true, true, kUdpRule, 7002, 0},
        {"no such rule", true, true, 9, 7001, 0},
    };
    for (const Case& c : cases) {
        // Builds a new provider whose connect result is true again, so the case's own result can
        // only be set after this call.
        Prepare(c.withInterfaces);
        provider->connectResult = c.connectResult;
        // Changes rule 0 alone. For the UDP case this has no effect on the outcome, since its
        // command names rule 1.
        if (c.port != 7001) device->Rules().ForwardingRules[0].PortNumber = c.port;
        Run(Tunnel(kCommandConnect, 77, c.rule));
        EXPECT_EQ(c.messages, manager.messages.size()) << c.name;
        if (c.messages == 1) EXPECT_EQ(34, manager.messages[0].Message.Type) << c.name;
        EXPECT_EQ(0u, device->GetTCPAgents().GetCount()) << c.name;
    }
}

// With no interface list there is a single attempt and no race. That connection belongs to the
// agent from the start, so its "connected" event has nothing to decide and sends no message 33.
// The rule with Protocol 0 serves TCP here.
TEST_F(ForwardingTest, SingleAttemptWithoutInterfacesIsTheConnectionAtOnce) {
    Prepare(false);
    Run(Tunnel(kCommandConnect, 77, kAnyRule));
    ASSERT_EQ(1u, provider->connections.size());
    FakeWrappedConnection* connection = provider->connections[0].get();
    EXPECT_EQ(7003u, connection->connectPort);
    Event(connection, ceConnected);  // already the agent's connection: not reported
    EXPECT_EQ(std::vector<int32_t>{}, MessageTypes());
    Send("early", 77, kAnyRule);
    ASSERT_EQ(1u, connection->sent.size());
}

// One failed attempt does not end the tunnel while another may still succeed. Only the third of
// three failures sends message 34 and removes the agent.
TEST_F(ForwardingTest, AttemptsThatAllFailEndTheTunnelOnce) {
    Run(Tunnel(kCommandConnect));
    ASSERT_EQ(3u, provider->connections.size());
    Event(provider->connections[0].get(), ceDisconnected);
    Event(provider->connections[1].get(), ceDisconnected);
    EXPECT_TRUE(manager.messages.empty()) << "one attempt is still under way";
    Event(provider->connections[2].get(), ceDisconnected);
    EXPECT_EQ((std::vector<int32_t>{34}), MessageTypes());
    EXPECT_EQ(0u, device->GetTCPAgents().GetCount());
}

TEST_F(ForwardingTest, DataBeforeTheConnectionIsDroppedAndStuckTargetClosesOnlyItsTunnel) {
    Run(Tunnel(kCommandConnect, 1));
    Run(Tunnel(kCommandConnect, 2));
    FakeWrappedConnection* stuck = provider->connections[0].get();
    // Each Connect makes three attempts, so 0 to 2 belong to token 1 and 3 to 5 to token 2.
    FakeWrappedConnection* healthy = provider->connections[3].get();
    EXPECT_TRUE(device->GetTCPAgents().FindAgent(Tunnel(kCommandSend, 1))) << "empty data while connecting";
    // The lookup also judges whether the command's data can be taken: the same tunnel that was
    // found with an empty Send is refused with one byte while it is still connecting.
    SCaptureDeviceCommand early = Tunnel(kCommandSend, 1);
    const uint8_t byte = 1;
    early.BinaryData = &byte;
    early.BinaryDataSize = 1;
    EXPECT_FALSE(device->GetTCPAgents().FindAgent(early)) << "data while connecting is dropped";
    Event(stuck, ceConnected);
    Event(healthy, ceConnected);
    // Removes the two "connected" messages, so that the loop below can take any message as the
    // sign that the tunnel was closed.
    manager.messages.clear();

    stuck->room = 0;  // the target reads nothing: every byte waits in the agent
    const std::string block(256 * 1024, 'x');
    size_t accepted = 0;
    for (int i = 0; i < 32 && manager.messages.empty(); ++i) {
        Send(block, 1);
        // The block that breaks the limit is not counted. The sum equals the limit only while that
        // is a whole number of 256 KiB blocks and smaller than the 32 blocks, or 8 MiB, that the
        // loop can send.
        if (manager.messages.empty()) accepted += block.size();
    }
    EXPECT_EQ(CTCPAgent::kMaxPendingBytes, accepted);
    ASSERT_EQ((std::vector<int32_t>{34}), MessageTypes());
    EXPECT_EQ(1, manager.messages[0].Message.ReceiveToken);
    // The other tunnel has its own waiting data and limit, so it stays and still carries the send
    // below.
    EXPECT_EQ(1u, device->GetTCPAgents().GetCount());

    Send("still flowing", 2);
    ASSERT_EQ(1u, healthy->sent.size());
    EXPECT_EQ("still flowing", healthy->sent[0]);
}

TEST_F(ForwardingTest, WaitingDataGoesOnWhenTheOutputDrains) {
    Run(Tunnel(kCommandConnect));
    FakeWrappedConnection* connection = provider->connections[0].get();
    Event(connection, ceConnected);
    connection->room = 0;
    // With no room both pieces wait in the agent. They stay separate and in order, and go out as
    // two writes, not one, once the output has drained.
    Send("first ");
    Send("second");
    EXPECT_TRUE(connection->sent.empty());
    connection->room = 262104;
    Event(connection, ceOutputDrained);
    EXPECT_EQ((std::vector<std::string>{"first ", "second"}), connection->sent);
}

TEST_F(ForwardingTest, DataTheRequesterRefusesWaitsAndHoldsTheTargetBack) {
    Run(Tunnel(kCommandConnect));
    FakeWrappedConnection* connection = provider->connections[0].get();
    Event(connection, ceConnected);
    manager.messages.clear();
    // The manager records a message even when nobody takes it, so the message list in this test
    // counts offers, not deliveries.
    manager.receivers = 0;  // the monitor's conversation takes nothing now
    connection->AddChunk("one");
    connection->AddChunk("two");
    Event(connection, ceDataToRead);
    EXPECT_EQ(1u, manager.messages.size()) << "one offer, then the target is not read";
    // The second chunk is still in the connection. Leaving it unread is what slows the target
    // down: the agent holds one refused piece and does not collect more.
    EXPECT_GT(connection->GetAvailableReadQueueLength(), 0);
    EXPECT_EQ(1, manager.scheduler.Count("port forwarding data retry"));
    EXPECT_EQ(CTCPAgent::kRetryDelayUs, manager.scheduler.DelayOf("port forwarding data retry"));
    Event(connection, ceDataToRead);  // a further announcement changes nothing while data waits
    EXPECT_EQ(1u, manager.messages.size());

    manager.receivers = 1;
    // The waiting piece is taken, then the rest is read and sent, so the task has nothing left to
    // do and returns false. The three messages are the refused offer of "one", the same data
    // again, and "two".
    EXPECT_FALSE(manager.scheduler.RunNamed("port forwarding data retry"));
    ASSERT_EQ(3u, manager.messages.size());
    EXPECT_EQ("one",
              std::string(manager.messages[1].Attachment.begin(), manager.messages[1].Attachment.end()));
    EXPECT_EQ("two",
              std::string(manager.messages[2].Attachment.begin(), manager.messages[2].Attachment.end()));
    manager.scheduler.entries.clear();  // the run that ended is not queued any more
}

// A target that sends and closes while the requester takes nothing: its last data still goes, in
// order, and "Client Disconnected" (34) follows it once, never before it.
TEST_F(ForwardingTest, TheTargetsLastDataGoesBeforeItsDisconnection) {
    Run(Tunnel(kCommandConnect));
    FakeWrappedConnection* connection = provider->connections[0].get();
    Event(connection, ceConnected);
    manager.messages.clear();
    manager.receivers = 0;
    connection->AddChunk("last ");
    connection->AddChunk("words");
    Event(connection, ceDataToRead);
    // The connection is closed while one piece waits in the agent and another is still unread.
    // Reporting the end now would put message 34 before data that the target sent earlier.
    Event(connection, ceDisconnected);
    ASSERT_EQ(1u, manager.messages.size()) << "only the refused offer so far";
    EXPECT_EQ(35, manager.messages[0].Message.Type);
    EXPECT_EQ(1u, device->GetTCPAgents().GetCount()) << "the tunnel waits for its data to go";

    manager.receivers = 1;
    // The limit of 10 keeps the loop finite if the task should go on asking to be run again.
    int runs = 0;
    while (manager.scheduler.RunNamed("port forwarding data retry") && runs < 10) ++runs;
    manager.scheduler.entries.clear();
    std::string delivered;
    int disconnections = 0;
    // Starts at 1 because entry 0 is the refused offer, whose bytes are sent again later and would
    // otherwise be counted twice.
    for (size_t i = 1; i < manager.messages.size(); ++i) {
        const auto& entry = manager.messages[i];
        if (entry.Message.Type == 34) {
            ++disconnections;
            EXPECT_EQ(manager.messages.size() - 1, i) << "the disconnection comes last";
        } else {
            EXPECT_EQ(35, entry.Message.Type);
            delivered.append(entry.Attachment.begin(), entry.Attachment.end());
        }
    }
    EXPECT_EQ("last words", delivered);
    EXPECT_EQ(1, disconnections);
    EXPECT_EQ(0u, device->GetTCPAgents().GetCount());
}

// Waiting for a requester has an end as well. After a fixed number of failed retries the tunnel is
// given up and message 34 is sent, so an unresponsive requester cannot hold an agent for good.
TEST_F(ForwardingTest, ARequesterThatNeverTakesEndsOnlyItsTunnel) {
    Run(Tunnel(kCommandConnect, 1));
    Run(Tunnel(kCommandConnect, 2));
    Event(provider->connections[0].get(), ceConnected);
    Event(provider->connections[2].get(), ceConnected);
    manager.receivers = 0;
    provider->connections[0]->AddChunk("never taken");
    Event(provider->connections[0].get(), ceDataToRead);
    manager.messages.clear();
    int runs = 0;
    // Counts only the runs that ask to be repeated. The last allowed retry closes the tunnel and
    // returns false, hence one less than the maximum below. Twice the maximum is only a stop for a
    // task that never ends.
    while (manager.scheduler.RunNamed("port forwarding data retry") && runs < 2 * CTCPAgent::kMaxRetries)
        ++runs;
    EXPECT_EQ(CTCPAgent::kMaxRetries - 1, runs);
    manager.scheduler.entries.clear();
    ASSERT_FALSE(manager.messages.empty());
    EXPECT_EQ(34, manager.messages.back().Message.Type);
    EXPECT_EQ(1, manager.messages.back().Message.ReceiveToken);
    EXPECT_EQ(1u, device->GetTCPAgents().GetCount());
}

// --- UDP

SBinaryPacketFields* Datagram(SBinaryPacketFields& packet, uint32_t rule, uint32_t session,
                              std::vector<uint32_t> monitors, const std::string& payload) {
    // The packet is reused between calls and still points at the payload of the previous one,
    // often a temporary string that no longer exists. Resetting comes first so that nothing of it
    // is left.
    packet.ResetFields();
    packet.m_bptPacketType = bptForwardedToDevice;
    packet.DeviceID = 4242;
    packet.Channel = rule;
    packet.FileID = session;
    packet.m_vItems = std::move(monitors);
    // Borrowed from the caller. A literal passed as the payload becomes a temporary that lives to
    // the end of the full expression, which includes the HandleBinaryPacket call around this one.
    packet.m_pPayloadPtr = reinterpret_cast<const uint8_t*>(payload.data());
    packet.m_iPayloadLength = static_cast<uint32_t>(payload.size());
    EXPECT_TRUE(packet.CreatePacketFromInfo());
    return &packet;
}

// An agent is found by rule, session and monitor list together. "one" and "two" share all three
// and so share an agent; session 6 makes a second, and another rule with monitors 12 and 13 a
// third. A TCP rule and a missing rule create none.
TEST_F(ForwardingTest, DatagramsSelectTheirAgentByRuleSessionAndMonitors) {
    SBinaryPacketFields packet;
    device->HandleBinaryPacket(Datagram(packet, kUdpRule, 5, {12}, "one"));
    device->HandleBinaryPacket(Datagram(packet, kUdpRule, 5, {12}, "two"));
    EXPECT_EQ(1u, device->GetUDPAgents().GetCount());
    // Checked while there is just one agent, since each further one opens three receivers of its
    // own.
    EXPECT_EQ(3u, provider->OpenReceivers().size()) << "one receiver per interface";
    device->HandleBinaryPacket(Datagram(packet, kUdpRule, 6, {12}, "three"));
    device->HandleBinaryPacket(Datagram(packet, kAnyRule, 5, {12, 13}, "four"));
    EXPECT_EQ(3u, device->GetUDPAgents().GetCount());
    device->HandleBinaryPacket(Datagram(packet, kTcpRule, 5, {12}, "TCP rule"));
    device->HandleBinaryPacket(Datagram(packet, 9, 5, {12}, "no rule"));
    EXPECT_EQ(3u, device->GetUDPAgents().GetCount());
    EXPECT_EQ(3u, LogCount(u"Adding UDP agent for forwarding rule.")) << "three agents, one log each";
}

TEST_F(ForwardingTest, AnswersGoToTheMonitorsAsType66WithTheTunnelKey) {
    SBinaryPacketFields packet;
    device->HandleBinaryPacket(Datagram(packet, kUdpRule, 5, {12, 3}, "ask"));
    ASSERT_EQ(3u, provider->receivers.size());
    const std::string answer("answer\0bytes", 12);
    // The answer comes in on the middle of the three receivers, so any of them must lead back to
    // the same agent. Its 12 bytes include a zero byte.
    CForwardingEventRouter::Instance().ProcessPacket(provider->receivers[1].Get(), provider.get(),
                                                     "127.0.0.1", 7002, answer.data(),
                                                     static_cast<int32_t>(answer.size()), nullptr);
    ASSERT_EQ(1u, manager.answers.size());
    const ForwardingManager::SAnswer& sent = manager.answers[0];
    EXPECT_EQ(static_cast<uint32_t>(bptForwardedFromDevice), sent.Type);
    EXPECT_EQ(4242u, sent.DeviceID);
    EXPECT_EQ(static_cast<uint32_t>(kUdpRule), sent.Rule);
    EXPECT_EQ(5u, sent.Session);
    // The order 12, 3 is kept as it came in; the list is not sorted on the way.
    EXPECT_EQ((std::vector<uint32_t>{12, 3}), sent.Monitors);
    EXPECT_EQ(answer, sent.Payload);
}

TEST_F(ForwardingTest, AnAgentIsRemovedAtItsSixtiethIdleTickOnly) {
    SBinaryPacketFields packet;
    device->HandleBinaryPacket(Datagram(packet, kUdpRule, 5, {12}, "keep"));
    device->HandleBinaryPacket(Datagram(packet, kUdpRule, 6, {12}, "idle"));
    CUDPAgentsCollection& agents = device->GetUDPAgents();
    for (int round = 0; round < 3; ++round) {
        // A datagram after 59 ticks starts the count for session 5 again, so it lives through 177
        // ticks in all. Session 6 gets nothing more and reaches its sixtieth tick at the start of
        // the second round.
        for (int tick = 0; tick < 59; ++tick) agents.TaskAction();
        device->HandleBinaryPacket(Datagram(packet, kUdpRule, 5, {12}, "keep"));
    }
    EXPECT_EQ(1u, agents.GetCount());
    EXPECT_TRUE(agents.Find(SUDPAgentKey{kUdpRule, 5, {12}}));
    EXPECT_EQ(1u, LogCount(u"UDP agent forwarding rule timeout -> will be removed."));
    // Six receivers were open for the two agents; three are left for the one that was kept.
    EXPECT_EQ(3u, provider->OpenReceivers().size()) << "the removed agent's receivers are closed";
}

TEST_F(ForwardingTest, IdleCounterIsScheduledOnceAndRemovedAtTermination) {
    SBinaryPacketFields packet;
    device->HandleBinaryPacket(Datagram(packet, kUdpRule, 5, {12}, "x"));
    device->HandleBinaryPacket(Datagram(packet, kUdpRule, 6, {12}, "y"));
    CRecordingScheduler& scheduler = manager.scheduler;
    EXPECT_EQ(1, scheduler.Count("UDP Agents Idle Counter"));
    EXPECT_EQ(CUDPAgentsCollection::kIdleTickPeriodUs, scheduler.DelayOf("UDP Agents Idle Counter"));
    // True means the task wants to run again. It has to go on while agents exist, as it is their
    // only idle clock.
    EXPECT_TRUE(scheduler.RunNamed("UDP Agents Idle Counter"));
    // Ending the device removes the counter, the agents and their receivers together, so no later
    // tick can reach a terminated device.
    device->Terminate();
    EXPECT_EQ(0, scheduler.Count("UDP Agents Idle Counter"));
    EXPECT_EQ(0u, device->GetUDPAgents().GetCount());
    EXPECT_TRUE(provider->OpenReceivers().empty());
}

}  // namespace

// --- Real sockets on loopback

namespace {

// The condition runs on the test's thread while the polling thread delivers data, so it must lock
// what it reads, as Count does. False means that the time ran out.
bool PollingWait(const std::function<bool()>& condition) {
    return WaitUntil(condition, 10'000);
}

// A UDP service on loopback that answers every datagram with "echo:" and the datagram.
class UdpEcho : public IPacketParser {
  public:
    int32_t ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider*, const char* szSender,
                          uint32_t dwPort, const void* pData, int32_t iLength, IReturnablePacket*) override {
        CStickyPtr<IPacketsSender> sender = pReceiver->CreateSender();
        sender->SetTarget(szSender, false, false, dwPort);
        // Built from pointer and length, because a datagram may contain zero bytes.
        std::string answer =
            "echo:" + std::string(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        sender->Send(answer.data(), static_cast<int32_t>(answer.size()), nullptr, 0);
        return 0;
    }
    IReturnablePacket* AllocatePacketBuffer(void**, int32_t*) override { return nullptr; }
};

// Records the answers from the polling thread.
class LockedForwardingManager : public CRecordingDeviceManager {
  public:
    bool SendDevicePacketToMonitors(SBinaryPacketFields* packet) override {
        std::lock_guard<std::mutex> guard(mutex);
        // The text is copied while the call lasts, since the packet and its payload belong to the
        // caller.
        payloads.emplace_back(reinterpret_cast<const char*>(packet->m_pPayloadPtr), packet->m_iPayloadLength);
        monitors.push_back(packet->m_vItems);
        return true;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(mutex);
        return payloads.size();
    }
    std::mutex mutex;
    std::vector<std::string> payloads;
    std::vector<std::vector<uint32_t>> monitors;
};

TEST(ForwardingSocketsTest, UdpTunnelCarriesDatagramsBothWaysOnLoopback) {
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    provider.SetSocketObjectFactory(GetTransportObjectFactory());
    provider.SetSocketTrafficListener(&traffic);
    // Moves the traffic of all sockets in this test, for the echo service as well as for the
    // device, so answers arrive on its thread.
    PollingLoop polling(&traffic);
    UdpEcho echo;
    // Starts at 0 and is passed by address; the port the service is reachable on is read from it
    // afterwards and becomes the target of the rule.
    uint32_t echoPort = 0;
    CStickyPtr<IPacketsReceiver> service =
        provider.CreateDatagramsListener(u"", "127.0.0.1", &echoPort, false, &echo);
    ASSERT_TRUE(service);

    LockedForwardingManager manager;
    CMemoryLogger logger{kLogLevelChatter};
    {
        CStickyPtr<CTestCaptureDevice> device = MakeSticky<CTestCaptureDevice>();
        device->SetMessagingManagement(&manager);
        device->SetLogger(&logger);
        device->InitIdentity();
        device->PrepareDevice(true);
        SForwardingRule udp;
        udp.Address = u"127.0.0.1";
        udp.PortNumber = static_cast<int32_t>(echoPort);
        udp.Protocol = 2;
        device->Rules().ForwardingRules = {udp};
        device->SetForwardingConnectionsProvider(&provider);

        SBinaryPacketFields packet;
        // A short text, a large datagram of 1400 bytes and one of 9 bytes with a zero in the
        // middle.
        const std::string datagrams[] = {"first", std::string(1400, 'z'), std::string("with\0zero", 9)};
        size_t expected = 0;
        for (const std::string& datagram : datagrams) {
            device->HandleBinaryPacket(Datagram(packet, 0, 9, {12, 0}, datagram));
            // Every receiver (one per local interface) sends it; each answer comes back through one.
            const size_t receivers =
                device->GetUDPAgents().Find(SUDPAgentKey{0, 9, {12, 0}})->GetReceiverCount();
            ASSERT_GE(receivers, 1u);
            // The total grows with each datagram because the recorded answers are never cleared:
            // with two receivers it is 2, then 4, then 6. Waiting for it before the next datagram
            // keeps the rounds apart.
            expected += receivers;
            ASSERT_TRUE(PollingWait([&] { return manager.Count() >= expected; })) << datagram;
        }
        // The polling thread is still running and may record another answer, so the lists are read
        // under the lock.
        std::lock_guard<std::mutex> guard(manager.mutex);
        for (const std::string& payload : manager.payloads) {
            EXPECT_TRUE(payload == "echo:first" || payload == "echo:" + datagrams[1] ||
                        payload == "echo:" + datagrams[2])
                << payload.size();
        }
        for (const auto& list : manager.monitors) EXPECT_EQ((std::vector<uint32_t>{12, 0}), list);
        EXPECT_EQ(1u, device->GetUDPAgents().GetCount());
        device->Terminate();
    }
    // The device is gone by now, so no agent sends to the service any more. The service is closed
    // while polling still runs, and the polling stops last.
    service->Disconnect();
    polling.Stop();
    EXPECT_EQ(0u, CForwardingEventRouter::Instance().GetRegisteredCount());
}

}  // namespace
