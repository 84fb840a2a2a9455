// Conversations between two real relay managers on loopback over a packet stream on UDP: a monitor
// logs in to the first through the second's conversation to it, binary packets travel through the
// stream byte for byte (also through a relay that drops datagrams), and the datagram session switches
// (unsecured sessions, connection tokens) act as the first manager's UDP port is spoken to by Python.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "connection/context/ConversationLock.h"
#include "network/BiPacketStream.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketTypes.h"
#include "records/MonitorIdentification.h"
#include "server/collections/MonitorChannelsMap.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/ScratchDirectory.h"

using manager_test::ManagerLoopbackFixture;
using manager_test::WaitFor;

namespace {

constexpr char kAccessFile[] =
    "<Access DefaultLevel='3' AcceptUnknownUsers='false' LoopbackTrust='false'>"
    "<User Name='anna' Password='annapw' Level='7'/>"
    "</Access>";
constexpr int32_t kTransportPacketStream = 0;
constexpr uint32_t kPayloadBytes = 1024;

// The process provider as a machine without local addresses sees it, so that the manager takes its
// direct path to a remote server instead of the automatic connection. It is a socket provider of its
// own (not a wrapper), so that the datagrams its listeners receive carry it and reach the
// conversations made with it.
class CNoAddressesProvider : public CSocketConnectionsProvider {
  public:
    int32_t GetLocalIPAddressesCount() override { return 0; }
    bool IsLocalIPAddress(const char*) override { return false; }
    bool GetLocalIPAddress(int32_t, char*, size_t) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
};

// FNV-1a over a byte sequence, fed in pieces.
struct SRunningHash {
    uint64_t ullValue = 1469598103934665603ull;
    uint64_t ullBytes = 0;
    void Add(const uint8_t* pData, uint32_t dwLength) {
        for (uint32_t i = 0; i < dwLength; ++i) {
            ullValue ^= pData[i];
            ullValue *= 1099511628211ull;
        }
        ullBytes += dwLength;
    }
};

// The relay manager, noting the payload of every message packet (type 13) that a conversation hands
// it before handling it as usual.
class CPayloadRecordingManager : public CMessagingProtocolManagement {
  public:
    bool ProcessContextPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                              bool& bReturnToPool) override {
        if (pPacket != nullptr && pPacket->m_bptPacketType == bptMessage) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hash.Add(pPacket->m_pPayloadPtr, pPacket->m_iPayloadLength);
            ++m_iPackets;
        }
        return CMessagingProtocolManagement::ProcessContextPacket(pContext, pPacket, bReturnToPool);
    }
    SRunningHash GetHash() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_hash;
    }
    int32_t GetPackets() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_iPackets;
    }

  private:
    std::mutex m_mutex;
    SRunningHash m_hash;
    int32_t m_iPackets = 0;
};

// One manager on loopback as the program starts it, made of `TManager`.
template <class TManager>
class CLoopbackManager {
  public:
    CLoopbackManager(ISocketTrafficListener* pListener, CMemoryLogger* pLogger) {
        manager = MakeSticky<TManager>();
        manager->Initialize();
        manager->SetNetworkTimeEnabled(false);
        manager->SetLogger(pLogger);
        manager->SetApplicationIdentity(16, u"KOLT Configuration", u"KOLT", 5,
                                        CMessagingProtocolManagement::GetProgramVersionNumber());
        started = manager->StartPolling(pListener, 2);
    }
    ~CLoopbackManager() {
        manager->DisconnectEverything();
        manager->ReleaseAllResources();
    }
    size_t ContextCount() { return manager->GetConnectionContextsSet()->GetCount(); }
    CStickyPtr<TManager> manager;
    int32_t started = 0;
};

class PacketStreamSessionTest : public ManagerLoopbackFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(IsToolAvailable("python3"));
        CMessagingProtocolManagement::PrepareProcessNetworking(&noAddresses, &traffic);
    }

    // The first manager: the server, with the access file, on loopback.
    template <class TManager>
    std::unique_ptr<CLoopbackManager<TManager>> StartServer(CMemoryLogger* pLogger) {
        const std::string path = scratch.File("access.xml");
        std::ofstream(path) << kAccessFile;
        auto server = std::make_unique<CLoopbackManager<TManager>>(&traffic, pLogger);
        EXPECT_TRUE(server->manager->LoadAccessFile(path));
        EXPECT_TRUE(server->manager->StartServers(&provider, "127.0.0.1", 0, 0));
        return server;
    }

    // The second manager's conversation to `dwUDPPort` over a packet stream, as monitor "anna".
    CMessagingConnectionContext* ConnectOverPacketStream(CMessagingProtocolManagement* pClient,
                                                         uint32_t dwUDPPort) {
        CMonitorIdentification identification;
        identification.UserName = u"anna";
        identification.Password = u"annapw";
        return pClient->StartConnectionToServer(&noAddresses, "127.0.0.1", 0, dwUDPPort, nullptr, false,
                                                kTransportPacketStream, &identification);
    }

    // Sends `iPackets` message packets of kPayloadBytes pseudo-random bytes on the conversation,
    // waiting (bounded) for room in the stream; their hash.
    SRunningHash SendPayloadPackets(CMessagingConnectionContext* pContext, int32_t iPackets) {
        SRunningHash hash;
        std::vector<uint8_t> payload(kPayloadBytes);
        uint32_t dwState = 12345;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (int32_t i = 0; i < iPackets; ++i) {
            for (uint8_t& b : payload) {
                dwState = dwState * 1103515245u + 12345u;
                b = static_cast<uint8_t>(dwState >> 16);
            }
            SBinaryPacketFields packet;
            if (!packet.CreatePayloadPacket(payload.data(), kPayloadBytes)) {
                ADD_FAILURE() << "packet " << i << " not written";
                return hash;
            }
            while (!pContext->SendPacketWithHandler(&packet, nullptr)) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ADD_FAILURE() << "no room for packet " << i;
                    return hash;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            hash.Add(payload.data(), kPayloadBytes);
        }
        return hash;
    }

    // Runs Python with `script` (arguments after it); what it printed. Bounded by 30 s.
    std::string Python(const std::string& script) {
        return RunShellWithInput("python3 -c '" + script + "'", "", 30).output;
    }

    // Prints both loggers' records of `minLevel` and above to stderr when the test failed.
    void DumpLogsOnFailure(const CMemoryLogger& server, const CMemoryLogger& client, int32_t minLevel) {
        if (!HasFailure()) return;
        for (const auto& entry : server.Entries())
            if (entry.Level >= minLevel) std::cerr << "server: " << WideToUTF8(entry.Rendered) << "\n";
        for (const auto& entry : client.Entries())
            if (entry.Level >= minLevel) std::cerr << "client: " << WideToUTF8(entry.Rendered) << "\n";
    }

    CNoAddressesProvider noAddresses;
    ScratchDirectory scratch;
};

TEST_F(PacketStreamSessionTest, MonitorLogsInOverAPacketStreamAndTheConversationEndsWithIt) {
    auto server = StartServer<CMessagingProtocolManagement>(&logger);
    CMemoryLogger clientLogger{kLogLevelChatter};
    CLoopbackManager<CMessagingProtocolManagement> client(&traffic, &clientLogger);
    CMessagingConnectionContext* pContext =
        ConnectOverPacketStream(client.manager.Get(), server->manager->GetUDPPort());
    ASSERT_NE(nullptr, pContext);
    // Client to server: the identification logs the monitor in; server to client: the server's
    // messages of the login arrive and are read.
    EXPECT_TRUE(WaitFor([&] { return server->manager->GetMonitorChannelsMap()->GetCount() == 1; }, 30'000));
    EXPECT_TRUE(logger.Contains(u"Binary Packet Stream Session Beginning"));
    EXPECT_TRUE(WaitFor([&] { return logger.Contains(u"Remote monitor accepted locally"); }, 30'000));
    EXPECT_TRUE(clientLogger.Contains(u"Server start packet stream"));
    CStickyPtr<CBiPacketStream> stream;
    ASSERT_NE(nullptr, pContext->GetPacketStream(stream));
    EXPECT_TRUE(WaitFor([&] { return stream->GetStatistics().dwDataPacketsAccepted > 0; }, 30'000));
    EXPECT_TRUE(WaitFor([&] { return pContext->IsReadyToSend(); }, 30'000));
    std::string format;
    CConnectionContextsSet::CSnapshot snapshot(*server->manager->GetConnectionContextsSet());
    for (const CStickyPtr<CMessagingConnectionContext>& context : snapshot.Contexts()) {
        CConversationLock lock(context.Get());  // the format is the reading thread's
        context->GetConnectionFormatName(format);
        EXPECT_TRUE(context->IsServerSide());
    }
    EXPECT_EQ("QVX UDP Packet Stream", format);
    // The client ends its side: the stream's end packet ends the server's conversation and its monitor.
    pContext->Disconnect();
    EXPECT_TRUE(WaitFor([&] { return server->ContextCount() == 0; }, 30'000));
    EXPECT_EQ(0, server->manager->GetMonitorChannelsMap()->GetCount());
}

TEST_F(PacketStreamSessionTest, SixteenMegabytesOfBinaryPacketsArriveByteIdentical) {
    CMemoryLogger quietLogger{kLogLevelNormal};
    auto server = StartServer<CPayloadRecordingManager>(&quietLogger);
    CMemoryLogger clientLogger{kLogLevelNormal};
    CLoopbackManager<CMessagingProtocolManagement> client(&traffic, &clientLogger);
    CMessagingConnectionContext* pContext =
        ConnectOverPacketStream(client.manager.Get(), server->manager->GetUDPPort());
    ASSERT_NE(nullptr, pContext);
    ASSERT_TRUE(WaitFor([&] { return server->manager->GetMonitorChannelsMap()->GetCount() == 1; }, 30'000));
    constexpr int32_t kPackets = 16 * 1024 * 1024 / kPayloadBytes;
    const SRunningHash sent = SendPayloadPackets(pContext, kPackets);
    EXPECT_TRUE(WaitFor([&] { return server->manager->GetPackets() >= kPackets; }, 120'000));
    const SRunningHash received = server->manager->GetHash();
    EXPECT_EQ(sent.ullBytes, received.ullBytes);
    EXPECT_EQ(sent.ullValue, received.ullValue);
    EXPECT_EQ(kPackets, server->manager->GetPackets());
    DumpLogsOnFailure(quietLogger, clientLogger, kLogLevelNormal);
}

TEST_F(PacketStreamSessionTest, PacketsCrossARelayThatDropsAndReordersDatagramsComplete) {
    namespace fs = std::filesystem;
    CMemoryLogger quietLogger{kLogLevelNormal};
    auto server = StartServer<CPayloadRecordingManager>(&quietLogger);
    const std::string portFile = scratch.File("relay-port");
    const std::string stopFile = scratch.File("relay-stop");
    std::string relayOutput;
    std::thread relay([&] {
        relayOutput = RunShellWithInput("python3 " + SourcePath("tests/server/scripts/lossy_udp_relay.py") +
                                            " " + std::to_string(server->manager->GetUDPPort()) +
                                            " 20 4711 " + portFile + " " + stopFile + " 150",
                                        "", 180)
                          .output;
    });
    ASSERT_TRUE(WaitFor([&] { return fs::exists(portFile); }, 30'000));
    uint32_t dwRelayPort = 0;
    std::ifstream(portFile) >> dwRelayPort;
    CMemoryLogger clientLogger{kLogLevelNormal};
    {
        CLoopbackManager<CMessagingProtocolManagement> client(&traffic, &clientLogger);
        CMessagingConnectionContext* pContext = ConnectOverPacketStream(client.manager.Get(), dwRelayPort);
        ASSERT_NE(nullptr, pContext);
        EXPECT_TRUE(
            WaitFor([&] { return server->manager->GetMonitorChannelsMap()->GetCount() == 1; }, 60'000));
        constexpr int32_t kPackets = 1024 * 1024 / kPayloadBytes;
        const SRunningHash sent = SendPayloadPackets(pContext, kPackets);
        EXPECT_TRUE(WaitFor([&] { return server->manager->GetPackets() >= kPackets; }, 120'000));
        const SRunningHash received = server->manager->GetHash();
        EXPECT_EQ(sent.ullBytes, received.ullBytes);
        EXPECT_EQ(sent.ullValue, received.ullValue);
    }
    std::ofstream(stopFile) << "1";
    relay.join();
    EXPECT_NE(std::string::npos, relayOutput.find("dropped")) << relayOutput;
    EXPECT_EQ(std::string::npos, relayOutput.find("dropped 0 ")) << relayOutput;
    EXPECT_NE(std::string::npos, relayOutput.find("reordered")) << relayOutput;
    EXPECT_EQ(std::string::npos, relayOutput.find("reordered 0\n")) << relayOutput;
}

// A server resumed after a pause reads at once every start its client repeated meanwhile, and answers
// copies of it; the client reads those answers after its conversation began. Copies of either start
// reach a conversation that already exchanged its login: neither side begins its conversation again.
// The server keeps the monitor logged in and its first recognition, the client keeps the monitor
// channel the server's identification gave it, and packets go on arriving in the same session.
TEST_F(PacketStreamSessionTest, CopiesOfTheStartsLeaveBothConversationsAsTheyWere) {
    auto server = StartServer<CPayloadRecordingManager>(&logger);
    CMemoryLogger clientLogger{kLogLevelNormal};
    CLoopbackManager<CMessagingProtocolManagement> client(&traffic, &clientLogger);
    CMessagingConnectionContext* pContext =
        ConnectOverPacketStream(client.manager.Get(), server->manager->GetUDPPort());
    ASSERT_NE(nullptr, pContext);
    ASSERT_TRUE(WaitFor([&] { return server->manager->GetMonitorChannelsMap()->GetCount() == 1; }, 30'000));
    CStickyPtr<IConversationMonitorChannel> channel;
    ASSERT_TRUE(WaitFor([&] { return pContext->GetMonitorChannel(channel) != nullptr; }, 30'000));
    CStickyPtr<CMessagingConnectionContext> accepted;
    {
        CConnectionContextsSet::CSnapshot snapshot(*server->manager->GetConnectionContextsSet());
        ASSERT_EQ(1u, snapshot.Contexts().size());
        accepted = snapshot.Contexts().front();
    }
    CStickyPtr<CBiPacketStream> clientStream;
    CStickyPtr<CBiPacketStream> serverStream;
    ASSERT_NE(nullptr, pContext->GetPacketStream(clientStream));
    ASSERT_NE(nullptr, accepted->GetPacketStream(serverStream));
    const uint8_t bySession = clientStream->GetSession();
    ASSERT_EQ(bySession, serverStream->GetSession());
    // Hands `packet` to `pTo` as the intake does: under the conversation's lock.
    const auto hand = [](CMessagingConnectionContext* pTo, SBinaryPacketFields& packet) {
        CConversationLock lock(pTo);
        bool bMayReturn = true;
        pTo->HandleControlPacket(&packet, &bMayReturn);
    };
    for (const uint32_t dwType : {bptStreamClientStart, bptStreamServerStart}) {
        CMessagingConnectionContext* pTo = dwType == bptStreamClientStart ? accepted.Get() : pContext;
        for (int32_t i = 0; i < 3; ++i) {
            SBinaryPacketFields start;
            start.m_bptPacketType = dwType;
            start.Session = bySession;
            start.m_bInlinePayload = true;
            start.PlaybackValue2 = 16;
            start.FrameSize = 1100;
            ASSERT_TRUE(start.CreatePacketFromInfo());
            hand(pTo, start);
        }
    }
    // A conversation begun again would have let its monitor go at once, on either side.
    EXPECT_EQ(1, server->manager->GetMonitorChannelsMap()->GetCount());
    EXPECT_NE(nullptr, pContext->GetMonitorChannel(channel));
    EXPECT_EQ(bySession, clientStream->GetSession());
    EXPECT_EQ(csConnected, clientStream->GetConnectionState());
    const int32_t iBefore = server->manager->GetPackets();
    SendPayloadPackets(pContext, 8);
    EXPECT_TRUE(WaitFor([&] { return server->manager->GetPackets() >= iBefore + 8; }, 30'000));
    EXPECT_EQ(1, server->manager->GetMonitorChannelsMap()->GetCount());
    EXPECT_EQ(1u, server->ContextCount());
    size_t recognitions = 0;
    for (const auto& entry : logger.Entries())
        if (entry.Rendered.find(u"New QVX Binary") != std::u16string::npos) ++recognitions;
    EXPECT_EQ(1u, recognitions);
    DumpLogsOnFailure(logger, clientLogger, kLogLevelNormal);
}

TEST(PacketStreamWindowTest, AStreamHoldsAnEighthOfThePoolAndAtLeastSixteenPackets) {
    struct Case {
        int32_t iPoolSize;
        uint32_t dwWindow;
    };
    const Case cases[] = {{64, 16}, {128, 16}, {300, 37}, {2048, 256}, {65536, 8192}};
    for (const Case& c : cases) {
        CStickyPtr<CMessagingProtocolManagement> manager = MakeSticky<CMessagingProtocolManagement>();
        ASSERT_TRUE(manager->SetPacketPoolSize(c.iPoolSize)) << c.iPoolSize;
        EXPECT_EQ(c.dwWindow, manager->GetPacketStreamWindow()) << c.iPoolSize;
    }
}

// Python writes the opening packet of an older datagram session (type 18, flag 0x1) and a
// connection-token packet (type 10) to the server's UDP port.
constexpr char kOpenSession[] =
    "import socket,struct\n"
    "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
    "s.settimeout(2)\n"
    "s.sendto(b\"QVX\"+struct.pack(\"<BBIIIH\",18,2,1|4,1,0,0),(\"127.0.0.1\",PORT))\n"
    "try:\n"
    "  d=s.recv(100); print(\"answered\", d[3])\n"
    "except socket.timeout:\n"
    "  print(\"silent\")\n";

std::string WithPort(const std::string& script, uint32_t dwPort, uint32_t dwToken = 0) {
    std::string text = script;
    for (const auto& [key, value] : {std::pair<std::string, uint32_t>{"PORT", dwPort}, {"TOKEN", dwToken}}) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key))
            text.replace(at, key.size(), std::to_string(value));
    }
    return text;
}

TEST_F(PacketStreamSessionTest, UnsecuredPacketSessionsAreRefusedWhenTheSettingIsOff) {
    auto server = StartServer<CMessagingProtocolManagement>(&logger);
    EXPECT_TRUE(server->manager->AcceptsUnsecuredPacketSessions());
    server->manager->SetAcceptUnsecuredPacketSessions(false);
    EXPECT_EQ("silent\n", Python(WithPort(kOpenSession, server->manager->GetUDPPort())));
    EXPECT_TRUE(logger.Contains(u"Insecure packet connection ignored"));
    EXPECT_EQ(0u, server->ContextCount());
    server->manager->SetAcceptUnsecuredPacketSessions(true);
    Python(WithPort(kOpenSession, server->manager->GetUDPPort()));
    EXPECT_TRUE(logger.Contains(u"Traditional Packet Session Beginning"));
}

constexpr char kTokenPacket[] =
    "import socket,struct\n"
    "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
    "s.settimeout(2)\n"
    "s.sendto(b\"QVX\"+struct.pack(\"<BBI\",10,2,TOKEN),(\"127.0.0.1\",PORT))\n"
    "try:\n"
    "  d=s.recv(100); print(\"answered\", d[3], struct.unpack(\"<I\",d[5:9])[0])\n"
    "except socket.timeout:\n"
    "  print(\"silent\")\n";

TEST_F(PacketStreamSessionTest, ConnectionTokenOfAConversationIsAnsweredOnceAndAnUnknownOneIsRefused) {
    auto server = StartServer<CMessagingProtocolManagement>(&logger);
    CMemoryLogger clientLogger{kLogLevelNormal};
    CLoopbackManager<CMessagingProtocolManagement> client(&traffic, &clientLogger);
    ASSERT_NE(nullptr, ConnectOverPacketStream(client.manager.Get(), server->manager->GetUDPPort()));
    ASSERT_TRUE(WaitFor([&] { return server->ContextCount() == 1; }, 30'000));
    CConnectionContextsSet::CSnapshot snapshot(*server->manager->GetConnectionContextsSet());
    ASSERT_EQ(1u, snapshot.Contexts().size());
    const uint32_t dwId = snapshot.Contexts().front()->GetContextId();
    const uint32_t dwPort = server->manager->GetUDPPort();
    EXPECT_EQ("silent\n", Python(WithPort(kTokenPacket, dwPort, dwId + 1000)));
    EXPECT_TRUE(logger.Contains(u"Connection token rejected"));
    EXPECT_TRUE(logger.Contains(u"No context match for token"));
    EXPECT_EQ("answered 10 " + std::to_string(dwId) + "\n", Python(WithPort(kTokenPacket, dwPort, dwId)));
    EXPECT_TRUE(logger.Contains(u"Connection token test packet received"));
    // The datagram side is taken once: a second token packet moves nothing and is not answered.
    EXPECT_EQ("silent\n", Python(WithPort(kTokenPacket, dwPort, dwId)));
}

}  // namespace
