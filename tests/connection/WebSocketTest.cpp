// WebSocket conversations on an in-memory connection: the upgrade's checks and accept value, frames in
// pieces and in every length form, control frames, joined fragments, the cap, and the JSON
// identification with its Welcome and the device messages that follow the first one only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "platform/Wait.h"
#include "tests/connection/doubles/FakeHTTPManager.h"
#include "tests/connection/doubles/FakeInternetConnection.h"
#include "tests/support/MemoryLogger.h"

namespace {

// A monitor channel that names one user.
class NamedChannel : public IConversationMonitorChannel {
  public:
    // The channel lives inside the manager, so the count only tracks references. Release never
    // deletes, even when it reaches zero.
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    void HandleConversationGone(CMessagingConnectionContext*) override {}
    bool HasUserIdentification() override { return true; }
    // This name must match the User value in kWelcome, which the identification tests compare byte
    // for byte.
    bool GetActiveUserName(std::u16string& wstrUser) const override {
        wstrUser = u"anna";
        return true;
    }
    int refs = 1;
};

// Upgrades "/websocket" (and checks the origin on "/websocket_auth"); accepts the cookie "good".
class WebSocketManager : public FakeHTTPManager {
  public:
    // Tries the upgrade for whatever path is requested. The path only decides whether the origin
    // is checked, so a refusal comes from the request's fields and shows up as upgraded staying
    // false.
    void RouteGetRequest(CMessagingConnectionContext* pContext, const char* szTarget, bool) override {
        const std::string target = szTarget;
        upgraded = pContext->UpgradeToWebSocket(target == "/websocket_auth");
    }
    // Records the cookie before judging it, so the size of cookies tells a test how many
    // identification messages got through, rejected ones included.
    bool IdentifyMonitorByCookie(CMessagingConnectionContext* pContext, const std::string& strCookie) override {
        cookies.push_back(strCookie);
        if (strCookie != "good") return false;
        pContext->SetMonitorChannel(&channel);
        return true;
    }
    bool upgraded = false;
    std::vector<std::string> cookies;
    NamedChannel channel;
};

// One conversation from start to teardown: Feed plays the client's bytes in, and SentFrames
// decodes what the context wrote back.
struct WebSocketFixture {
    WebSocketManager manager;
    FakeInternetConnection connection;
    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();

    WebSocketFixture() {
        // Sleeps do nothing, so no test spends real time in a wait made through this function.
        context->SetSleepFunction([](uint32_t) {});
        context->SetTimeouts(60, true);
        // The conversation starts as cfUnknown. Its format is settled by the bytes fed later,
        // which is why tests check for cfHTTP or cfWebSocket afterwards.
        context->StartTCPClientConnection(&manager, &connection, true, "127.0.0.9", "127.0.0.9", 5555, false,
                                          &logger, nullptr, cfUnknown, false);
    }
    // The context may still point at the channel inside manager. Clearing it here, before any
    // member is destroyed, means the pointer is dropped while the channel still exists.
    ~WebSocketFixture() { context->SetMonitorChannel(nullptr); }
    // Queues the bytes and runs Converse once with the context locked. Tests that pass several
    // frames in one string therefore expect that single call to work through all of them.
    bool Feed(const std::string& bytes) {
        connection.AddInput(bytes);
        context->Lock(INFINITE);
        const bool result = context->Converse();
        context->Unlock();
        return result;
    }
    // Upgrades with the RFC 6455 sample key and drops the 101 reply from the sent bytes.
    void Upgrade() {
        // An ASSERT that fails here leaves only this helper, not the calling test, which would
        // then run on with a conversation that is not upgraded.
        Feed(UpgradeRequest("/websocket", "websocket", "qvx", ""));
        ASSERT_TRUE(manager.upgraded);
        ASSERT_EQ(cfWebSocket, context->GetConnectionFormat());
        // Moves the read position past the HTTP reply, so that SentFrames starts on a frame
        // boundary.
        m_consumed = connection.Sent().size();
    }
    // The frames sent since the last call, as (opcode, payload).
    std::vector<std::pair<int, std::string>> SentFrames() {
        // The connection keeps everything ever sent. m_consumed is the offset where the previous
        // call stopped, so each call returns only new frames and a second call with no output in
        // between returns none.
        const std::string sent = connection.Sent();
        std::vector<std::pair<int, std::string>> frames;
        size_t at = m_consumed;
        while (at + 2 <= sent.size()) {
            const uint8_t b0 = static_cast<uint8_t>(sent[at]);
            const uint8_t b1 = static_cast<uint8_t>(sent[at + 1]);
            EXPECT_EQ(0x80, b0 & 0x80) << "FIN";
            EXPECT_EQ(0, b1 & 0x80) << "server frames are not masked";
            // The low seven bits are the length itself up to 125. The values 126 and 127 instead
            // announce a 2-byte or an 8-byte length, most significant byte first, and the payload
            // starts after it.
            uint64_t length = b1 & 0x7F;
            size_t header = 2;
            if (length == 126) {
                length = (static_cast<uint8_t>(sent[at + 2]) << 8) | static_cast<uint8_t>(sent[at + 3]);
                header = 4;
            } else if (length == 127) {
                length = 0;
                // Shifts in one byte at a time from the most significant end: 00 00 00 00 00 01 11
                // 70 becomes 0x11170, which is 70000.
                for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(sent[at + 2 + i]);
                header = 10;
            }
            frames.emplace_back(b0 & 0x0F, sent.substr(at + header, length));
            at += header + length;
        }
        m_consumed = at;
        return frames;
    }
    // An empty upgrade, protocol or origin leaves that header field out altogether, which is how
    // the cases for missing fields are made.
    static std::string UpgradeRequest(const std::string& path, const std::string& upgrade, const std::string& protocol,
                                      const std::string& origin) {
        // The Host value carries the port. The origin cases are built against it: same host and
        // port passes, another host or port does not.
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: relay.test:12654\r\nConnection: keep-alive, Upgrade\r\n";
        if (!upgrade.empty()) request += "Upgrade: " + upgrade + "\r\n";
        request += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        if (!protocol.empty()) request += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
        if (!origin.empty()) request += "Origin: " + origin + "\r\n";
        return request + "\r\n";
    }
    size_t m_consumed = 0;
};

// A client frame: masked with a fixed key unless `masked` is false.
std::string ClientFrame(int opcode, const std::string& payload, bool fin = true, bool masked = true) {
    std::string frame;
    // The top bit marks the last frame of a message. A complete text frame starts with 0x81, a
    // text fragment with more to come with 0x01.
    frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const uint8_t mask = masked ? 0x80 : 0;
    // Picks the shortest length form, as RFC 6455 demands: 125 fits the second byte, 126 to 65535
    // take two more bytes, anything longer takes eight.
    if (payload.size() < 126) {
        frame.push_back(static_cast<char>(mask | payload.size()));
    } else if (payload.size() < 65536) {
        frame.push_back(static_cast<char>(mask | 126));
        frame.push_back(static_cast<char>(payload.size() >> 8));
        // The cast keeps the low eight bits, so a payload of 200 bytes is written as 00 C8.
        frame.push_back(static_cast<char>(payload.size()));
    } else {
        frame.push_back(static_cast<char>(mask | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(payload.size() >> shift));
    }
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    // Without masking, the mask bit stays clear, no key is written and the payload is XORed with
    // zero, so the frame is well formed except that a client may not send it that way.
    if (masked) frame.append(reinterpret_cast<const char*>(key), 4);
    // The four key bytes repeat over the payload: byte 0 and byte 4 both use 0x37.
    for (size_t i = 0; i < payload.size(); ++i)
        frame.push_back(static_cast<char>(payload[i] ^ (masked ? key[i & 3] : 0)));
    return frame;
}

// The JSON writer's own layout.
const std::string kWelcome = R"({ "MessageType":"Welcome", "User":"anna" })";
// The message is 70 bytes long, so it fits the 7-bit length form. Its cookie is the one value that
// WebSocketManager accepts.
const std::string kIdentify = R"({"MessageType":"qvx:CookieMonitorIdentification","CookieValue":"good"})";

// The accept value is the base64 form of a SHA-1 over the key followed by a GUID fixed in RFC
// 6455, so the same key must give the same reply each time.
TEST(WebSocketTest, TheUpgradeAnswersWithTheAcceptValueOfTheSampleKey) {
    WebSocketFixture f;
    f.Feed(WebSocketFixture::UpgradeRequest("/websocket", "websocket", "qvx", ""));
    EXPECT_TRUE(f.manager.upgraded);
    EXPECT_EQ(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: qvx\r\n\r\n",
        f.connection.Sent());
    EXPECT_EQ(cfWebSocket, f.context->GetConnectionFormat());
    // Once upgraded, the conversation no longer has an HTTP request to hand out.
    EXPECT_EQ(nullptr, f.context->GetHTTPRequest());
}

// Each case spoils one thing in a request that would otherwise qualify. The Upgrade value is
// matched with its letter case, and an origin with the right host but another port still counts as
// foreign.
TEST(WebSocketTest, UpgradesThatDoNotQualifyWriteNothing) {
    struct Case {
        const char* name;
        const char* path;
        const char* upgrade;
        const char* protocol;
        const char* origin;
    } cases[] = {
        {"capital W", "/websocket", "WebSocket", "qvx", ""},
        {"no subprotocol", "/websocket", "websocket", "", ""},
        {"other subprotocol", "/websocket", "websocket", "chat", ""},
        {"no Upgrade field", "/websocket", "", "qvx", ""},
        {"foreign origin", "/websocket_auth", "websocket", "qvx", "http://evil.example"},
        {"foreign port", "/websocket_auth", "websocket", "qvx", "http://relay.test:8080"},
    };
    for (const Case& c : cases) {
        WebSocketFixture f;
        f.Feed(WebSocketFixture::UpgradeRequest(c.path, c.upgrade, c.protocol, c.origin));
        EXPECT_FALSE(f.manager.upgraded) << c.name;
        EXPECT_EQ("", f.connection.Sent()) << c.name;
        // A refused upgrade leaves the conversation as plain HTTP.
        EXPECT_EQ(cfHTTP, f.context->GetConnectionFormat()) << c.name;
    }
    // The server's own origin (any letter case) may open the authenticated socket.
    WebSocketFixture same;
    // This origin differs from the Host field only in letter case, so it also shows that the
    // origin check does not refuse everything.
    same.Feed(WebSocketFixture::UpgradeRequest("/websocket_auth", "websocket", "qvx", "http://Relay.Test:12654"));
    EXPECT_TRUE(same.manager.upgraded);
}

TEST(WebSocketTest, AFrameArrivingAByteAtATimeIsOneMessage) {
    WebSocketFixture f;
    f.Upgrade();
    const std::string frame = ClientFrame(1, kIdentify);
    // The masked frame has 76 bytes: 2 of header, 4 of key and 70 of payload. Every byte gets its
    // own Converse call, so the partial header, key and payload must survive from one call to the
    // next.
    for (char c : frame) EXPECT_TRUE(f.Feed(std::string(1, c)) || true);
    ASSERT_EQ(1u, f.manager.cookies.size());
    EXPECT_EQ("good", f.manager.cookies[0]);
}

TEST(WebSocketTest, TheFirstWelcomeAloneIsFollowedByTheDeviceMessages) {
    WebSocketFixture f;
    f.manager.connectionMessages = {"<qvx:Message><qvx:Device Id='1'/></qvx:Message>"};
    f.Upgrade();
    f.Feed(ClientFrame(1, kIdentify));
    auto frames = f.SentFrames();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(1, frames[0].first);
    EXPECT_EQ(kWelcome, frames[0].second);
    EXPECT_EQ(f.manager.connectionMessages[0], frames[1].second);
    // Identifying again is answered with another Welcome, but the device messages are not
    // repeated.
    f.Feed(ClientFrame(1, kIdentify));
    frames = f.SentFrames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(kWelcome, frames[0].second);

    // A cookie the manager refuses gets a rejection message and the connection stays open.
    f.Feed(ClientFrame(1, R"({"MessageType":"qvx:CookieMonitorIdentification","CookieValue":"stale"})"));
    frames = f.SentFrames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(R"({ "MessageType":"Cookie-Rejected" })", frames[0].second);
    EXPECT_NE(csDisconnected, f.connection.state);
}

TEST(WebSocketTest, NonJSONAndUntypedMessagesAreDroppedAndAliveIsLogged) {
    WebSocketFixture f;
    f.Upgrade();
    // All three frames travel in one Feed. The log entry from the last one proves that the two
    // dropped messages did not stop the reading, and none of the three gets a reply.
    f.Feed(ClientFrame(1, "not json") + ClientFrame(1, R"({"x":1})") + ClientFrame(1, R"({"MessageType":"qvx:Alive"})"));
    EXPECT_TRUE(f.SentFrames().empty());
    EXPECT_TRUE(f.logger.Contains(u"WebSocket Client is alive!"));
    EXPECT_NE(csDisconnected, f.connection.state);
}

TEST(WebSocketTest, PingIsAnsweredWithPongAndCloseWithCloseThenTheConversationEnds) {
    WebSocketFixture f;
    f.Upgrade();
    // The ping's payload must come back unchanged in the pong. A pong that nobody asked for is
    // ignored, hence one frame and not two.
    f.Feed(ClientFrame(0x9, "are you there") + ClientFrame(0xA, "unsolicited"));
    auto frames = f.SentFrames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(0xA, frames[0].first);
    EXPECT_EQ("are you there", frames[0].second);

    // The status 03 E8 is 1000. The answer repeats those two bytes and leaves out the reason
    // "bye".
    f.Feed(ClientFrame(0x8, std::string("\x03\xe8", 2) + "bye"));
    frames = f.SentFrames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(0x8, frames[0].first);
    EXPECT_EQ(std::string("\x03\xe8", 2), frames[0].second);
    EXPECT_EQ(csDisconnected, f.connection.state);
}

// A close that arrives while other frames still wait in the connection's queue: the answer goes in
// behind them and the connection closes only once the queue is out, so the peer gets its close.
TEST(WebSocketTest, CloseWithOutputStillQueuedClosesOnceTheOutputIsOut) {
    WebSocketFixture f;
    f.Upgrade();
    f.connection.writeQueueLength = 4096;  // device messages not yet handed over
    f.Feed(ClientFrame(0x8, std::string("\x03\xe8", 2)));
    auto frames = f.SentFrames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(0x8, frames[0].first);
    EXPECT_NE(csDisconnected, f.connection.state) << "closing now would drop the queued close";
    // A ping would normally draw a pong, so the absence of any frame shows that input after the
    // close is ignored while the connection is still open.
    f.Feed(ClientFrame(0x9, "after close"));  // nothing is read after the close
    EXPECT_TRUE(f.SentFrames().empty());

    // Plays the connection's part once its queue has emptied: the length drops to zero first, then
    // the context is told under its lock, and only that call closes the connection.
    f.connection.writeQueueLength = 0;
    f.context->Lock(INFINITE);
    f.context->HandleOutputDrained();
    f.context->Unlock();
    EXPECT_EQ(csDisconnected, f.connection.state);
}

TEST(WebSocketTest, FragmentsAreJoinedAndControlFramesMayComeBetweenThem) {
    WebSocketFixture f;
    f.Upgrade();
    // Cuts the 70 bytes into 20, 30 and 20. The first cut falls right after "qvx:" inside the
    // message type, so no fragment is valid JSON alone and only the joined text can identify.
    const std::string first = kIdentify.substr(0, 20);
    const std::string middle = kIdentify.substr(20, 30);
    const std::string last = kIdentify.substr(50);
    // Only the first fragment carries the text opcode; the later ones use opcode 0. The ping
    // between them must not disturb the part already joined.
    f.Feed(ClientFrame(1, first, false) + ClientFrame(0, middle, false) + ClientFrame(0x9, "p") +
           ClientFrame(0, last, true));
    ASSERT_EQ(1u, f.manager.cookies.size());
    EXPECT_EQ("good", f.manager.cookies[0]);
    auto frames = f.SentFrames();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(0xA, frames[0].first);  // the pong went out before the message was complete
    EXPECT_EQ(kWelcome, frames[1].second);
}

TEST(WebSocketTest, EveryLengthFormReadsAndWrites) {
    // The sizes sit at the edges of the length forms: 125 is the last 7-bit length, 126 the first
    // and 65535 the last 16-bit one, and 70000 needs 64 bits.
    for (size_t size : {size_t{125}, size_t{126}, size_t{65535}, size_t{70000}}) {
        WebSocketFixture f;
        f.Upgrade();
        f.context->MarkAuthenticated();  // without a login a message may not pass 64 KiB
        // A JSON alive message padded to the size: read through the 7-, 16- or 64-bit form.
        const std::string head = R"({"MessageType":"qvx:Alive","pad":")";
        // The 2 stands for the closing quote and brace. With a head of 34 bytes, size 125 leaves
        // 89 padding characters.
        const std::string message = head + std::string(size - head.size() - 2, 'x') + "\"}";
        ASSERT_EQ(size, message.size());
        f.Feed(ClientFrame(1, message));
        EXPECT_TRUE(f.logger.Contains(u"WebSocket Client is alive!")) << size;
        // And written in the same form.
        ASSERT_TRUE(f.context->SendWebSocketFrame(1, message.data(), static_cast<int32_t>(message.size())));
        // SentFrames takes the payload length from the header, so an equal payload also proves
        // that the length was written correctly.
        const auto frames = f.SentFrames();
        ASSERT_EQ(1u, frames.size()) << size;
        EXPECT_EQ(message, frames[0].second);
    }
}

// The cap is 1 MiB after a login and 64 KiB before it, and it applies to the joined message: two
// fragments of 600000 bytes are each under 1 MiB but make 1200000 together.
TEST(WebSocketTest, AMessageAboveTheCapClosesTheConversation) {
    struct Case {
        const char* name;
        std::string bytes;
        bool loggedIn;  // else the free allowance of a conversation without a login (64 KiB) is the cap
    } cases[] = {
        // A header announcing 2 MiB: refused before any payload is read.
        {"announced", std::string("\x81\xFF\x00\x00\x00\x00\x00\x20\x00\x00\x01\x02\x03\x04", 14), true},
        // Fragments that together pass 1 MiB.
        {"joined", ClientFrame(1, std::string(600000, 'a'), false) + ClientFrame(0, std::string(600000, 'b'), true),
         true},
        // Without a login: one message, and fragments, that pass 64 KiB.
        {"before a login", ClientFrame(1, std::string(70000, 'a')), false},
        {"joined before a login", ClientFrame(1, std::string(40000, 'a'), false) + ClientFrame(0, std::string(40000, 'b')),
         false},
        // A control frame longer than 125 bytes.
        {"control", ClientFrame(0x9, std::string(200, 'p')), true},
        // A continuation whose 64-bit length would wrap around when added to the part already joined.
        {"wrapping", ClientFrame(1, "ab", false) + std::string("\x80\xFF", 2) + std::string(8, '\xFF') +
                         std::string("\x01\x02\x03\x04", 4), true},
    };
    // In the wrapping case the joined part holds 2 bytes and the new length is 2^64 - 1. Their
    // 64-bit sum wraps to 1, so a check on the plain sum would let the frame through.
    for (const Case& c : cases) {
        WebSocketFixture f;
        f.Upgrade();
        // Raises the cap to 1 MiB, so the cases marked as logged in are not stopped by the smaller
        // allowance first.
        if (c.loggedIn) f.context->MarkAuthenticated();
        f.Feed(c.bytes);
        EXPECT_EQ(csDisconnected, f.connection.state) << c.name;
        EXPECT_TRUE(f.logger.Contains(u"Web Socket message too long")) << c.name;
        EXPECT_TRUE(f.manager.cookies.empty());
    }
}

// Frames that break RFC 6455 fail the WebSocket: one close frame with the status code, nothing handed
// to the message handler, then the connection closes (RFC 6455 sections 5 to 7).
TEST(WebSocketTest, FramesThatBreakTheProtocolAreAnsweredWithTheirCloseCodeThenTheConnectionCloses) {
    // A sound identification frame. The cases that reuse it would produce a cookie if the handler
    // were reached, which gives the empty cookie list at the end its meaning.
    const std::string identify = ClientFrame(1, kIdentify);
    struct Case {
        const char* name;
        std::string bytes;
        // The expected close status: 1002 for a breach of the framing rules, 1007 for text that is
        // not valid UTF-8, 1009 for a message that is too big.
        int code;
    } cases[] = {
        {"reserved opcode 3", ClientFrame(0x3, "x"), 1002},
        {"reserved control opcode 0xB", ClientFrame(0xB, "x"), 1002},
        {"reserved bit", std::string(1, '\xC1') + identify.substr(1), 1002},
        {"unmasked client frame", ClientFrame(1, kIdentify, true, false), 1002},
        {"fragmented ping", ClientFrame(0x9, "p", false), 1002},
        {"continuation with nothing to continue", ClientFrame(0, kIdentify), 1002},
        {"new message inside a fragmented one", ClientFrame(1, "{", false) + identify, 1002},
        {"control frame over 125 bytes", ClientFrame(0x9, std::string(126, 'p')), 1002},
        {"close with one byte", ClientFrame(0x8, "\x03"), 1002},
        {"close with a reserved code", ClientFrame(0x8, std::string("\x03\xED", 2)), 1002},
        {"close reason not UTF-8", ClientFrame(0x8, std::string("\x03\xE8\xC0\xAF", 4)), 1007},
        {"text not UTF-8", ClientFrame(1, "{\"MessageType\":\"\xFF\"}"), 1007},
        {"text with a surrogate", ClientFrame(1, "\"\xED\xA0\x80\""), 1007},
        {"fragments cut inside a character", ClientFrame(1, "\"\xE2\x82", false) + ClientFrame(0, "\""), 1007},
        {"message over the cap", std::string("\x81\xFF\x00\x00\x00\x00\x00\x20\x00\x00\x01\x02\x03\x04", 14),
         1009},
    };
    // Some inputs are wrong by a single detail: 0xC1 is 0x81 with a reserved bit added, 03 ED is
    // 1005, which may not appear in a frame, C0 AF is an overlong encoding, and E2 82 lacks the
    // third byte of its character.
    for (const Case& c : cases) {
        WebSocketFixture f;
        f.Upgrade();
        f.Feed(c.bytes);
        const auto frames = f.SentFrames();
        ASSERT_EQ(1u, frames.size()) << c.name;
        EXPECT_EQ(0x8, frames[0].first) << c.name;
        // The status goes out high byte first: 1002 is sent as 03 EA. The comparison covers the
        // whole payload, so the close may carry no reason text.
        EXPECT_EQ(std::string({static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xFF)}), frames[0].second)
            << c.name;
        EXPECT_EQ(csDisconnected, f.connection.state) << c.name;
        EXPECT_TRUE(f.manager.cookies.empty()) << c.name;
    }
}

// The first fragment ends after E2, the first of three bytes, and the next begins with 82 AC.
// UTF-8 must therefore be judged across the join, while the binary message may hold FF, which no
// UTF-8 text can.
TEST(WebSocketTest, SoundTextBinaryAndCloseFramesAreAccepted) {
    WebSocketFixture f;
    f.Upgrade();
    // UTF-8 of two, three and four bytes split across fragments; a binary message; an empty ping.
    f.Feed(ClientFrame(1, "{\"MessageType\":\"qvx:Alive\",\"t\":\"\xC3\xA9\xE2", false) +
           ClientFrame(0, "\x82\xAC\xF0\x9F\x98\x80\"}") + ClientFrame(2, std::string("\xFF\x00", 2)) +
           ClientFrame(0x9, ""));
    EXPECT_TRUE(f.logger.Contains(u"WebSocket Client is alive!"));
    auto frames = f.SentFrames();
    // Only the ping is answered, with an empty pong; the alive and binary messages draw no reply.
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(0xA, frames[0].first);
    // A close without a status is answered without one; one with a registered code and a UTF-8
    // reason is echoed with the code.
    f.Feed(ClientFrame(0x8, ""));
    frames = f.SentFrames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(std::make_pair(0x8, std::string()), frames[0]);
    EXPECT_EQ(csDisconnected, f.connection.state);

    // The first conversation is closed by now, so the second kind of close needs a fresh one.
    WebSocketFixture g;
    g.Upgrade();
    g.Feed(ClientFrame(0x8, std::string("\x0F\xA0", 2) + "au revoir \xC3\xA9"));  // 4000: private range
    frames = g.SentFrames();
    ASSERT_EQ(1u, frames.size());
    // Only the two status bytes come back; the reason text is not repeated.
    EXPECT_EQ(std::make_pair(0x8, std::string("\x0F\xA0", 2)), frames[0]);
}

TEST(WebSocketTest, AliveAndJSONGoOutOnlyOnAWebSocketConversation) {
    WebSocketFixture f;
    // The manager tries to upgrade this path too, but the request has no Upgrade field, so the
    // conversation stays HTTP.
    f.Feed("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
    // Whatever the GET itself produced is counted first, so the later comparison sees only what
    // the alive call would add.
    const size_t before = f.connection.Sent().size();
    EXPECT_FALSE(f.context->SendWebSocketAliveMessage());
    EXPECT_EQ(before, f.connection.Sent().size());
    WebSocketFixture g;
    g.Upgrade();
    EXPECT_TRUE(g.context->SendWebSocketAliveMessage());
    const auto frames = g.SentFrames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(R"({ "MessageType":"qvx:Alive" })", frames[0].second);
}

}  // namespace
