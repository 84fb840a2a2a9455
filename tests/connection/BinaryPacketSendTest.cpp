// Binary packets and compressed messages as each conversation format sends them: frames on binary
// conversations, binary WebSocket messages, push messages and external messages; the completion codes
// of every refusal; the scheduled packet send.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "connection/ExternalMessagingInterface.h"
#include "connection/MessagingConnectionContext.h"
#include "foundation/Compression.h"
#include "foundation/MemBlock.h"
#include "network/TransportInterfaces.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketInterfaces.h"
#include "tests/connection/doubles/BinaryFrames.h"
#include "tests/connection/doubles/ContextFixture.h"
#include "tests/network/doubles/PoolPacketSource.h"

namespace {

using binary_frames::kMarker;
using binary_frames::LittleEndian32;

// Records every completion it is told.
struct Completions final : IDataTransportHandler {
    struct SCall {
        int32_t length;
        int32_t result;
    };
    bool HandleTransportData(const void*, int32_t iLength, int32_t iResult) override {
        calls.push_back({iLength, iResult});
        return true;
    }
    std::vector<SCall> calls;
};

// Offers its buffers as trailing buffers 1, 2, ...
struct Trailing final : ITrailingBuffersProvider {
    explicit Trailing(std::vector<std::string> parts) : buffers(std::move(parts)) {}
    uint32_t GetTrailingBuffer(uint32_t index, const uint8_t** ppData, uint32_t* pLength) override {
        if (index < 1 || index > buffers.size()) return 0;
        *ppData = reinterpret_cast<const uint8_t*>(buffers[index - 1].data());
        *pLength = static_cast<uint32_t>(buffers[index - 1].size());
        return 1;
    }
    std::vector<std::string> buffers;
};

// The outside channel of an external messaging conversation: keeps what it is given.
class RecordingExternalChannel final : public IExternalMessagingInterface {
  public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    bool SendExternalMessage(const void* pData, int32_t iLength) override {
        if (!accepts) return false;
        messages.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        return true;
    }
    std::vector<std::string> messages;
    bool accepts = true;
    int32_t refs = 0;
};

// The datagram side of a conversation, as the real sender behaves: a handler is told of every
// outcome, a refused datagram too. Keeps what it sent.
class RecordingSender final : public IPacketsSender {
  public:
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    void Disconnect() override {}
    bool SetTarget(const char*, bool, bool, uint32_t) override { return true; }
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler, uintptr_t) override {
        if (!refuses) datagrams.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        if (pHandler != nullptr)
            pHandler->HandleTransportData(pData, refuses ? 0 : iLength, refuses ? 105 : 0);
        return refuses ? -1 : iLength;
    }
    const char* GetAddress() override { return "127.0.0.1"; }
    uint32_t GetPort() override { return 41000; }
    bool IsValid() override { return true; }
    std::vector<std::string> datagrams;
    bool refuses = false;
};

// A pool that only counts the packets given back to it.
struct CountingPool final : IBinaryPacketsPool {
    void ReturnPacket(SBinaryPacketFields*) override { ++returned; }
    int returned = 0;
};

std::string Inflate(const std::string& bytes) {
    CMemBlockPtr block;
    uint32_t dwLength = 0;
    if (UncompressToMemBlock(bytes.data(), static_cast<uint32_t>(bytes.size()), block, &dwLength, 1u << 20) != 0)
        return "<not a zlib stream>";
    return std::string(reinterpret_cast<const char*>(block.GetData()), dwLength);
}

std::string WebSocketBinaryFrame(const std::string& payload) {
    std::string frame("\x82", 1);
    if (payload.size() < 126) {
        frame.push_back(static_cast<char>(payload.size()));
    } else {
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size()));
    }
    return frame + payload;
}

enum class Kind { Binary, WebSocket, Push, External };

// A conversation of one format: binary and WebSocket on the in-memory connection, push over the
// manager's push client, external through a recording channel.
struct FormatFixture : ContextFixture {
    explicit FormatFixture(Kind kind) {
        switch (kind) {
            case Kind::Binary:
                EXPECT_TRUE(Start(false, cfBinary));
                break;
            case Kind::WebSocket:
                EXPECT_TRUE(Start(true, cfHTTP));
                context->EnterWebSocketFormat();
                break;
            case Kind::Push:
                EXPECT_TRUE(context->StartFCMClientConnection(&manager, &logger, "org.example.app", "tok-9"));
                break;
            case Kind::External:
                EXPECT_TRUE(Start(false, cfExternalMessaging));
                context->SetExternalMessagingInterface(&external);
                break;
        }
    }
    ~FormatFixture() { context->SetExternalMessagingInterface(nullptr); }
    // What the peer of the format received, in order.
    std::vector<std::string> Received(Kind kind) {
        if (kind == Kind::Push) {
            std::vector<std::string> bodies;
            for (const auto& message : manager.PushMessages()) {
                EXPECT_EQ("org.example.app", message.application);
                EXPECT_EQ("tok-9", message.token);
                bodies.push_back(message.bytes);
            }
            return bodies;
        }
        if (kind == Kind::External) return external.messages;
        const std::string sent = connection.Sent();
        return sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{sent};
    }
    RecordingExternalChannel external;
};

TEST(BinaryPacketSendTest, APacketWithItsTrailingBuffersGoesOutInTheFormOfEachFormat) {
    const std::string packet("QVX\x10\x02packet-bytes", 17);
    Trailing trailing({"first-", "", "second"});
    const std::string body = packet + "first-second";
    struct Case {
        const char* name;
        Kind kind;
        std::string expected;
    } const cases[] = {
        {"binary frame", Kind::Binary, kMarker + LittleEndian32(body.size()) + body},
        {"binary WebSocket message", Kind::WebSocket, WebSocketBinaryFrame(body)},
        {"push message", Kind::Push, body},
        {"external message", Kind::External, body},
    };
    for (const Case& c : cases) {
        FormatFixture f(c.kind);
        Completions done;
        EXPECT_EQ(static_cast<int32_t>(packet.size()),
                  f.context->SendBinaryPacketAsMessage(packet.data(), static_cast<int32_t>(packet.size()), &done,
                                                       &trailing))
            << c.name;
        EXPECT_EQ(std::vector<std::string>{c.expected}, f.Received(c.kind)) << c.name;
        ASSERT_EQ(1u, done.calls.size()) << c.name;
        EXPECT_EQ(0, done.calls[0].result) << c.name;
    }
}

TEST(BinaryPacketSendTest, ALargePacketMakesAWebSocketFrameWithA16BitLength) {
    FormatFixture f(Kind::WebSocket);
    const std::string packet = "QVX\x10\x02" + std::string(300, 'p');
    EXPECT_EQ(305, f.context->SendBinaryPacketAsMessage(packet.data(), 305, nullptr, nullptr));
    EXPECT_EQ(WebSocketBinaryFrame(packet), f.connection.Sent());
}

TEST(BinaryPacketSendTest, AWriteQueueShorterThanTheFrameIsANamedRefusal) {
    FormatFixture f(Kind::Binary);
    const std::string packet(100, 'Q');
    struct Case {
        int32_t room;
        bool sent;
    } const cases[] = {{107, false}, {0, false}, {108, true}, {-1, true}};  // the frame is 108 bytes
    for (const Case& c : cases) {
        f.logger.Clear();
        f.connection.availableWrite = c.room;
        const size_t before = f.connection.Sent().size();
        Completions done;
        const int32_t iSent = f.context->SendBinaryPacketAsMessage(packet.data(), 100, &done, nullptr);
        EXPECT_EQ(c.sent ? 100 : 0, iSent) << c.room;
        EXPECT_EQ(c.sent ? before + 108 : before, f.connection.Sent().size()) << c.room;
        ASSERT_EQ(1u, done.calls.size()) << c.room;
        EXPECT_EQ(c.sent ? 0 : -789, done.calls[0].result) << c.room;
        EXPECT_EQ(!c.sent, f.logger.Contains(u"Write queue not long enough")) << c.room;
        if (!c.sent) {
            const CMemoryLogger::SEntry entry = f.logger.Find(u"Write queue not long enough");
            const std::string room = std::to_string(c.room);
            EXPECT_EQ(std::u16string(room.begin(), room.end()),
                      CMemoryLogger::Parameter(entry, u"Rem-Queue-Length"));
            EXPECT_EQ(u"108", CMemoryLogger::Parameter(entry, u"Write-Length"));
            EXPECT_EQ(u"127.0.0.9", CMemoryLogger::Parameter(entry, u"Remote Address"));
        }
    }
}

TEST(BinaryPacketSendTest, EveryRefusalTellsItsCompletionCode) {
    const std::string packet("QVX\x10\x02xyz", 8);
    struct Case {
        const char* name;
        Kind kind;
        std::function<void(FormatFixture&)> arrange;
        int32_t result;
    } const cases[] = {
        {"no connection", Kind::Binary, [](FormatFixture& f) { f.context->DisconnectRemoteConnection(); }, -798},
        {"connection not open", Kind::Binary, [](FormatFixture& f) { f.connection.state = csConnecting; }, -785},
        {"binary send refused", Kind::Binary, [](FormatFixture& f) { f.connection.sendsLeft = 0; }, -793},
        {"push refused", Kind::Push, [](FormatFixture& f) { f.manager.pushAccepts = false; }, -800},
        {"external refused", Kind::External, [](FormatFixture& f) { f.external.accepts = false; }, -800},
        {"WebSocket send refused", Kind::WebSocket, [](FormatFixture& f) { f.connection.sendsLeft = 0; }, -800},
    };
    for (const Case& c : cases) {
        FormatFixture f(c.kind);
        c.arrange(f);
        Completions done;
        EXPECT_EQ(0, f.context->SendBinaryPacketAsMessage(packet.data(), 8, &done, nullptr)) << c.name;
        ASSERT_EQ(1u, done.calls.size()) << c.name;
        EXPECT_EQ(0, done.calls[0].length) << c.name;
        EXPECT_EQ(c.result, done.calls[0].result) << c.name;
    }
    // A format that carries no binary packets.
    ContextFixture xml;
    ASSERT_TRUE(xml.Start(true, cfXML));
    Completions done;
    EXPECT_EQ(0, xml.context->SendBinaryPacketAsMessage(packet.data(), 8, &done, nullptr));
    ASSERT_EQ(1u, done.calls.size());
    EXPECT_EQ(-784, done.calls[0].result);
    EXPECT_TRUE(xml.connection.Sent().empty());
}

TEST(BinaryPacketSendTest, PushAndExternalMessagesAreCompressedBodiesWithoutAFrameHeader) {
    const std::string text = XmlMessage("<qvx:MaintenanceMessage qvx:Type=\"Ready\"/>");
    for (Kind kind : {Kind::Push, Kind::External}) {
        FormatFixture f(kind);
        Completions done;
        EXPECT_TRUE(f.context->SendMessageByFormat(text.data(), static_cast<int32_t>(text.size()), &done, 4));
        const std::vector<std::string> received = f.Received(kind);
        ASSERT_EQ(1u, received.size());
        EXPECT_EQ(0x78, static_cast<uint8_t>(received[0][0]));  // a zlib stream, no marker before it
        EXPECT_EQ(text, Inflate(received[0]));
        ASSERT_EQ(1u, done.calls.size());
        EXPECT_EQ(static_cast<int32_t>(text.size()), done.calls[0].length);
        EXPECT_EQ(0, done.calls[0].result);
    }
}

TEST(BinaryPacketSendTest, APushConversationSendsItsStartMessage) {
    FormatFixture f(Kind::Push);
    f.manager.identityMessage = XmlMessage("<qvx:MaintenanceMessage qvx:Type=\"Application Identity\"/>");
    ASSERT_TRUE(f.context->StartQVXClientConversation());
    f.manager.scheduler->Poll();
    EXPECT_TRUE(f.context->WasConnectionMessageSent());
    const auto messages = f.manager.PushMessages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(f.manager.identityMessage, Inflate(messages[0].bytes));
}

TEST(BinaryPacketSendTest, PacketsReachPushAndWebSocketConversationsThroughTheirHandler) {
    for (Kind kind : {Kind::WebSocket, Kind::Push}) {
        FormatFixture f(kind);
        SBinaryPacketFields packet;
        ASSERT_TRUE(packet.CreateDeviceValuePacket(7, 1234));
        Completions done;
        EXPECT_TRUE(f.context->SendPacketWithHandler(&packet, &done));
        const std::string wire(reinterpret_cast<const char*>(packet.m_pBuffer), packet.m_iPacketLength);
        const std::string expected = kind == Kind::WebSocket ? WebSocketBinaryFrame(wire) : wire;
        EXPECT_EQ(std::vector<std::string>{expected}, f.Received(kind));
        ASSERT_EQ(1u, done.calls.size());
        EXPECT_EQ(0, done.calls[0].result);
    }
    // A refusal leaves the packet and its handler to the caller.
    FormatFixture full(Kind::Binary);
    full.connection.availableWrite = 4;
    SBinaryPacketFields packet;
    ASSERT_TRUE(packet.CreateDeviceValuePacket(7, 1234));
    Completions done;
    EXPECT_FALSE(full.context->SendPacketWithHandler(&packet, &done));
    EXPECT_TRUE(done.calls.empty());
}

TEST(BinaryPacketSendTest, AScheduledPacketGoesOutOnceAndBackToItsPool) {
    FormatFixture f(Kind::Binary);
    CountingPool pool;
    SBinaryPacketFields packet;
    ASSERT_TRUE(packet.CreateDeviceValuePacket(7, 99));
    packet.m_pPool = &pool;
    ASSERT_TRUE(f.context->SendBinaryPacket(&packet, true));
    EXPECT_TRUE(f.connection.Sent().empty());  // not before the scheduler runs the task
    f.manager.scheduler->Poll();
    const std::string wire(reinterpret_cast<const char*>(packet.m_pBuffer), packet.m_iPacketLength);
    EXPECT_EQ(kMarker + LittleEndian32(wire.size()) + wire, f.connection.Sent());
    EXPECT_EQ(1, pool.returned);
    EXPECT_FALSE(packet.m_bSending);

    // A packet that cannot be sent goes back all the same; one whose task is removed too.
    f.connection.availableWrite = 0;
    ASSERT_TRUE(f.context->SendBinaryPacket(&packet, false));
    f.manager.scheduler->Poll();
    EXPECT_EQ(2, pool.returned);
    ASSERT_TRUE(f.context->SendBinaryPacket(&packet, false));
    f.context->RemovePendingTasks();
    EXPECT_EQ(3, pool.returned);
    EXPECT_EQ(0, f.manager.scheduler->GetNumberOfDueTasks());
}

TEST(BinaryPacketSendTest, APacketThatCannotBeScheduledIsCompletedWithMinus786) {
    // A conversation never started has no scheduler.
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
    SBinaryPacketFields packet;
    ASSERT_TRUE(packet.CreateDeviceValuePacket(7, 99));
    Completions done;
    packet.m_pSentHandler = &done;
    EXPECT_FALSE(context->SendBinaryPacket(&packet, false));
    ASSERT_EQ(1u, done.calls.size());
    EXPECT_EQ(-786, done.calls[0].length);
    EXPECT_EQ(0, done.calls[0].result);
}

// The connection token and the pings belong to the datagram side of a conversation: each is a packet
// of the manager's pool that leaves from the scheduler as a datagram, also on a TCP conversation whose
// format frames packets, and restarts the packet path's idle count; it goes back to the pool once
// sent, refused or aborted.
TEST(BinaryPacketSendTest, TokenAndPingPacketsLeaveFromThePoolAsScheduledDatagrams) {
    RecordingSender sender;
    constexpr int32_t kPoolPackets = 4;
    PoolPacketSource source(kPoolPackets);
    FormatFixture f(Kind::Binary);
    f.manager.packetSource = &source;
    f.context->SetDatagramSender(&sender);
    f.context->SetRemoteConnectionToken(0xC0FFEE);
    struct Case {
        const char* name;
        bool (CMessagingConnectionContext::*send)();
        uint32_t type;
        uint32_t token;  // ConnectionToken of type 10, FileID of the pings
    } const cases[] = {
        {"connection token", nullptr, bptConnectionToken, 0xC0FFEE},
        {"ping", &CMessagingConnectionContext::SendPing, bptPing, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto send = [&] {
            return c.send != nullptr ? (f.context.Get()->*c.send)() : f.context->SendConnectionTokenPacket();
        };
        for (int period = 0; period < 3; ++period) f.context->OnSchedulerPeriod();
        ASSERT_GT(f.context->GetSendIdleCount(), 0);
        sender.datagrams.clear();
        ASSERT_TRUE(send());
        EXPECT_TRUE(sender.datagrams.empty());  // not before the scheduler runs the task
        EXPECT_EQ(kPoolPackets - 1, source.GetNumberOfFreePackets());
        EXPECT_EQ(0, f.context->GetSendIdleCount());
        f.manager.scheduler->Poll();
        ASSERT_EQ(1u, sender.datagrams.size());
        SBinaryPacketFields sent;
        ASSERT_EQ(bpprValid, sent.Parse(reinterpret_cast<const uint8_t*>(sender.datagrams[0].data()),
                                        static_cast<uint32_t>(sender.datagrams[0].size())));
        EXPECT_EQ(c.type, sent.m_bptPacketType);
        EXPECT_EQ(c.token, c.type == bptConnectionToken ? sent.ConnectionToken : sent.FileID);
        EXPECT_EQ(kPoolPackets, source.GetNumberOfFreePackets());
        EXPECT_TRUE(f.connection.Sent().empty());  // nothing framed on the TCP connection

        // A task removed before it ran gives its packet back unsent; so does a refused datagram.
        ASSERT_TRUE(send());
        f.context->RemovePendingTasks();
        sender.refuses = true;
        ASSERT_TRUE(send());
        f.manager.scheduler->Poll();
        sender.refuses = false;
        EXPECT_EQ(1u, sender.datagrams.size());
        EXPECT_EQ(kPoolPackets, source.GetNumberOfFreePackets());
    }
    // Without a free packet nothing is sent.
    SBinaryPacketFields* taken[kPoolPackets] = {};
    ASSERT_TRUE(source.AllocateMultipleBinaryPackets(kPoolPackets, taken, bptPing));
    EXPECT_FALSE(f.context->SendPing());
    EXPECT_FALSE(f.context->SendConnectionTokenPacket());
    for (SBinaryPacketFields* pPacket : taken) pPacket->ReturnToPool();
    f.context->SetDatagramSender(nullptr);
    f.manager.packetSource = nullptr;
}

// A datagram the sender refuses is not completed by the send: a packet shared by several sends
// (one per monitor) is completed once per send by whoever started it, so a refusal told twice would
// give the packet back while another send still uses it.
TEST(BinaryPacketSendTest, ARefusedDatagramLeavesTheCompletionToTheCaller) {
    RecordingSender sender;
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfXML));  // a format that frames no packets: they go as datagrams
    f.context->SetDatagramSender(&sender);
    SBinaryPacketFields packet;
    ASSERT_TRUE(packet.CreateDeviceValuePacket(7, 1234));
    Completions done;
    sender.refuses = true;
    EXPECT_FALSE(f.context->SendPacketWithHandler(&packet, &done));
    EXPECT_TRUE(done.calls.empty());
    sender.refuses = false;
    EXPECT_TRUE(f.context->SendPacketWithHandler(&packet, &done));
    ASSERT_EQ(1u, done.calls.size());
    EXPECT_EQ(static_cast<int32_t>(packet.m_iPacketLength), done.calls[0].length);
    EXPECT_EQ(0, done.calls[0].result);
    ASSERT_EQ(1u, sender.datagrams.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.m_pBuffer), packet.m_iPacketLength),
              sender.datagrams[0]);
    f.context->SetDatagramSender(nullptr);
}

}  // namespace
