// The older secure packet session between two owners joined by a double: the key exchange, data both
// ways, the wire layout, key positions and restart flags, the held queue and the resend of the last
// request, the checksum, the refusal texts byte for byte, and packets from a hostile peer. Key streams
// are checked against Python's integers.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ByteOrder.h"
#include "security/SecureSession.h"
#include "security/TextRSA.h"
#include "tests/security/SecureSessionPeer.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/ShellPipe.h"

namespace {

using Packet = std::vector<uint8_t>;

// A packet as a peer would build it; `totalLength` 0 means the true length.
Packet MakePacket(int contentType, const Packet& payload, uint16_t checksum = 0, uint16_t flags = 0,
                  uint8_t version = 1, uint32_t totalLength = 0) {
    // 16 header bytes, the payload and one closing zero byte. The fields are the mark CE ED,
    // version at 2, total length at 3, checksum at 7, flags at 9 and content type at 14; bytes 11
    // to 13 stay zero. An empty payload gives the smallest packet, 17 bytes.
    Packet packet(17 + payload.size(), 0);
    packet[0] = 0xCE;
    packet[1] = 0xED;
    packet[2] = version;
    // The total length counts the whole packet, header and closing byte included. A value other
    // than 0 is written as given, which lets a test state a wrong one.
    WriteUInt32BE(packet.data() + 3, totalLength ? totalLength : static_cast<uint32_t>(packet.size()));
    WriteUInt16BE(packet.data() + 7, checksum);
    WriteUInt16BE(packet.data() + 9, flags);
    WriteUInt16BE(packet.data() + 14, static_cast<uint16_t>(contentType));
    std::copy(payload.begin(), payload.end(), packet.begin() + 16);
    return packet;
}

// The zero added here belongs to the payload and ends the text. The closing byte of the packet
// comes on top of it.
Packet TextPayload(const std::string& text) {
    Packet payload(text.begin(), text.end());
    payload.push_back(0);
    return payload;
}

// This and the readers below index the header without a check, so they need a packet of at least
// 16 bytes.
int ContentType(const Packet& packet) {
    return ReadUInt16BE(packet.data() + 14);
}
uint16_t Flags(const Packet& packet) {
    return ReadUInt16BE(packet.data() + 9);
}
uint16_t Checksum(const Packet& packet) {
    return ReadUInt16BE(packet.data() + 7);
}
Packet Payload(const Packet& packet) {
    // Leaves out the closing byte as well as the header. The packet must have at least 17 bytes,
    // or the range would run backwards.
    return Packet(packet.begin() + 16, packet.end() - 1);
}

// Two peers, the client having sent `first` and the exchange run to its end.
void Establish(CSecureSessionPeer& client, CSecureSessionPeer& server, const std::string& first = "hello") {
    // The first text cannot be sent yet: it is held, starts the exchange and arrives at its end,
    // which is why later tests find it at the front of what the server received. ASSERT returns
    // from this helper only; the calling test goes on.
    client.Send(first);
    Pump(client, server);
    ASSERT_TRUE(client.Session().IsEstablished());
    ASSERT_TRUE(server.Session().IsEstablished());
}

// A server that has answered a connection request: returns the public key of its key request.
RSAKey OpenServer(CSecureSessionPeer& server) {
    // Content type 1 asks for a connection, and the answer carries the public key as decimal
    // modulus, a space and decimal exponent. The outbox is emptied so that whatever a test finds
    // there later is the reply to its own packet.
    server.Receive(MakePacket(1, {}));
    RSAKey key;
    // Without exactly one answer the key stays as constructed, and the caller's own checks have to
    // notice it.
    if (server.outbox.size() != 1) return key;
    const Packet request = server.outbox.back();
    server.outbox.clear();
    const Packet payload = Payload(request);
    // Read up to the first zero byte, so this depends on the payload bringing its terminator.
    const std::string text(reinterpret_cast<const char*>(payload.data()));
    const size_t space = text.find(' ');
    key.modulus = BigInt(text.substr(0, space));
    key.exponent = BigInt(text.substr(space + 1));
    return key;
}

// A key confirm carrying `plaintext` under `key`.
Packet KeyConfirm(const RSAKey& key, const std::string& plaintext) {
    // The text is encrypted just as given, well formed or not, which lets a test choose both seeds
    // and the length a client would otherwise pick itself.
    std::string ciphertext;
    EXPECT_EQ(RSAEncryptText(ciphertext, plaintext, key), kRSATextOk);
    return MakePacket(4, TextPayload(ciphertext));
}

// The key stream of (length, A, B) from Python, as hex.
std::string PythonKeyStream(const std::string& line) {
    // The script reads one line "length A B" and answers in hex. Its trailing newlines are removed
    // because the result is compared as a string with the output of Hex.
    const SShellResult result = RunShellWithInput(
        "python3 " + SourcePath("tests/security/scripts/secure_key_stream.py"), line + "\n");
    EXPECT_EQ(result.exitCode, 0);
    std::string hex = result.output;
    while (!hex.empty() && hex.back() == '\n') hex.pop_back();
    return hex;
}

std::string Hex(const Packet& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

}  // namespace

// Follows the content types through a whole exchange: 1 asks, 3 brings the server's key, 4 returns
// the encrypted seeds, 2 confirms, and 129 carries data. Flag 1 accompanies the packets of the
// exchange, flag 0 ordinary data.
TEST(SecureSessionTest, KeyExchangeCarriesDataBothWays) {
    CSecureSessionPeer client, server;
    client.Send("hello");
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(client.sent[0].flag, 1);
    // The expected type moves on as soon as the request is out: the client now waits for the key
    // request, type 3.
    EXPECT_EQ(client.Session().GetExpectedContentType(), 3);
    EXPECT_TRUE(client.Session().IsConnectionRequestOutstanding());
    Pump(client, server);

    // The texts are compared as the session writes them, spelling included, so correcting one
    // there breaks this test.
    EXPECT_EQ(client.infos, (std::vector<std::u16string>{u"Secure session connection request was sent",
                                                         u"Secure session connection confirmed"}));
    EXPECT_EQ(server.infos, (std::vector<std::u16string>{u"Secure session connection request was recieved",
                                                         u"Secure session encryption confirmed"}));
    EXPECT_TRUE(client.errors.empty());
    EXPECT_TRUE(server.errors.empty());
    EXPECT_EQ(server.received, "hello");
    EXPECT_FALSE(client.Session().IsConnectionRequestOutstanding());
    // Request, key request, key confirm, confirm, then the held data: every handshake packet and the
    // flushed data carry flag 1.
    ASSERT_EQ(client.sent.size(), 3u);
    EXPECT_EQ(ContentType(client.sent[1].bytes), 4);
    EXPECT_EQ(ContentType(client.sent[2].bytes), 129);
    EXPECT_EQ(client.sent[2].flag, 1);
    ASSERT_EQ(server.sent.size(), 2u);
    EXPECT_EQ(ContentType(server.sent[0].bytes), 3);
    EXPECT_EQ(ContentType(server.sent[1].bytes), 2);

    server.Send("world, from the server");
    // Sent after the exchange and not from the held queue, so the flag is 0 this time.
    EXPECT_EQ(server.sent.back().flag, 0);
    client.Send(" and more");
    Pump(client, server);
    EXPECT_EQ(client.received, "world, from the server");
    EXPECT_EQ(server.received, "hello and more");
    // Every accepted packet gave back its reference.
    EXPECT_EQ(client.RefCount(), 1);
    EXPECT_EQ(server.RefCount(), 1);
}

TEST(SecureSessionTest, KeyRequestCarriesTheProcessPublicKey) {
    CSecureSessionPeer server;
    const RSAKey key = OpenServer(server);
    // The key belongs to the process and not to the session. Other tests rely on it when they
    // encrypt with a key obtained from one server and send the result to another.
    EXPECT_EQ(key.modulus, GetProcessKeyPair().publicKey.modulus);
    EXPECT_EQ(key.exponent, BigInt(65537u));
    EXPECT_EQ(server.Session().GetExpectedContentType(), 4);
}

TEST(SecureSessionTest, ControlPacketsHaveTheFixedLayout) {
    CSecureSessionPeer client;
    client.Send("x");
    // Read from the left: ceed, version 01, length 00000011 = 17, checksum 0000, flags 0000, three
    // zero bytes, type 0001 and the closing byte.
    EXPECT_EQ(Hex(client.sent[0].bytes), "ceed010000001100000000000000000100");
    // A data packet of length 0 is 17 bytes with checksum 0 and the restart flag.
    CSecureSessionPeer a, b;
    Establish(a, b);
    a.Send("");
    const Packet& empty = a.sent.back().bytes;
    ASSERT_EQ(empty.size(), 17u);
    EXPECT_EQ(Checksum(empty), 0);
    EXPECT_EQ(ReadUInt32BE(empty.data() + 3), 17u);
    Pump(a, b);
    ASSERT_FALSE(b.deliveries.empty());
    // An empty packet is not swallowed: the owner gets a delivery of length 0.
    EXPECT_TRUE(b.deliveries.back().empty());
    EXPECT_TRUE(b.errors.empty());
}

// The server is given seeds the test has chosen, so its key stream can be computed a second time
// outside the library and compared byte by byte.
TEST(SecureSessionTest, ServerKeyStreamMatchesPythonForSmallAndLargeSeeds) {
    ASSERT_TRUE(IsToolAvailable("python3"));
    struct Case {
        const char* plaintext;  // "length A B" as a client sends it
    };
    const Case cases[] = {
        {"1024 5000 132000"},
        {"1024 4096 131072"},
        {"300 6143 135167"},
        {"1024 123456789012345678901234567890 987654321098765432109876543211"},  // the BigInt path
        {"1 7 10"},
    };
    for (const Case& c : cases) {
        CSecureSessionPeer server;
        const RSAKey key = OpenServer(server);
        server.Receive(KeyConfirm(key, c.plaintext));
        ASSERT_TRUE(server.errors.empty()) << c.plaintext;
        ASSERT_EQ(server.outbox.size(), 1u);
        EXPECT_EQ(ContentType(server.outbox[0]), 2);
        int length = 0;
        // Extraction stops at the first space, so this takes the key length and leaves the two
        // seeds.
        std::istringstream(c.plaintext) >> length;
        EXPECT_EQ(server.Session().GetKeyLength(), length);
        // Zero bytes encode to the key stream itself.
        server.Send(std::string(static_cast<size_t>(length), '\0'));
        EXPECT_EQ(Hex(Payload(server.sent.back().bytes)), PythonKeyStream(c.plaintext)) << c.plaintext;
    }
}

TEST(SecureSessionTest, LongPacketWrapsTheKeyAndTheDecoderFollows) {
    CSecureSessionPeer client, server;
    Establish(client, server);
    // The first data packet went out with the exchange; the next one starts at position 0 as well.
    client.Send(std::string(1500, '\0'));
    const Packet payload = Payload(client.sent.back().bytes);
    ASSERT_EQ(payload.size(), 1500u);
    EXPECT_NE(Flags(client.sent.back().bytes) & 1, 0);
    // The key has 1024 bytes and the text is all zeros, so the payload shows the key itself. Past
    // its end the key begins again: the remaining 1500 - 1024 = 476 bytes must repeat the first
    // 476.
    for (size_t i = 0; i < 476; ++i) ASSERT_EQ(payload[1024 + i], payload[i]) << i;
    Pump(client, server);
    EXPECT_EQ(server.received, "hello" + std::string(1500, '\0'));

    // Random lengths both ways, in order: each side's decoder follows the other's positions.
    std::mt19937 generator(7);
    std::string toServer, toClient;
    for (int i = 0; i < 60; ++i) {
        // Lengths from 0 to 2999 cover empty packets, packets within one key length and packets
        // that wrap more than once.
        std::string text(generator() % 3000, '\0');
        for (char& ch : text) ch = static_cast<char>(generator());
        if (i % 2) {
            client.Send(text);
            toServer += text;
        } else {
            server.Send(text);
            toClient += text;
        }
        // Pumping only every seventh round leaves several packets waiting on both sides. The
        // positions must follow the order of the packets and not depend on each one being
        // delivered at once.
        if (i % 7 == 0) Pump(client, server);
    }
    Pump(client, server);
    EXPECT_EQ(server.received, "hello" + std::string(1500, '\0') + toServer);
    EXPECT_EQ(client.received, toClient);
    EXPECT_TRUE(client.errors.empty() && server.errors.empty());
    // Two texts are what the exchange itself produces. A third would be a dropped packet, for
    // example after a failed checksum.
    EXPECT_TRUE(client.infos.size() == 2 && server.infos.size() == 2);
}

TEST(SecureSessionTest, RestartFlagMarksFirstSecondAndEveryEighthPacketAfter) {
    CSecureSessionPeer client, server;
    server.Send("a");  // the server's side is the client of this exchange
    Pump(server, client);
    ASSERT_TRUE(client.Session().IsEstablished());
    // Packets 2 to 20 of the server (packet 1 was the held "a").
    for (int i = 2; i <= 20; ++i) server.Send(std::string(100, 'x'));
    // Counts data packets only, so the handshake packets in the log do not shift the numbers.
    // After packet 2 the flag returns every eight packets: 2 + 8 = 10, 10 + 8 = 18, and the next,
    // 26, is past the end.
    std::vector<int> flagged;
    int index = 0;
    for (const auto& sent : server.sent) {
        if (ContentType(sent.bytes) != 129) continue;
        ++index;
        if (Flags(sent.bytes) & 1) flagged.push_back(index);
    }
    EXPECT_EQ(flagged, (std::vector<int>{1, 2, 10, 18}));
    Pump(server, client);
    // 19 packets of 100 bytes after the "a" make 1900, so the decoder came through each restart in
    // step.
    EXPECT_EQ(client.received, "a" + std::string(1900, 'x'));
}

TEST(SecureSessionTest, RepeatedDataBeforeTheExchangeResendsTheLastRequest) {
    CSecureSessionPeer client, server;
    const std::string twenty = "twenty bytes of data";
    client.Send(twenty);
    // Data equal to what is already held is taken for a retry. It is not queued a second time, so
    // the pending count stays 1 and the server gets the text once; the last request goes out again
    // in its place.
    client.Send(twenty);
    ASSERT_EQ(client.sent.size(), 2u);
    EXPECT_EQ(client.sent[0].bytes, client.sent[1].bytes);
    EXPECT_EQ(client.sent[1].flag, 1);
    EXPECT_EQ(client.infos, (std::vector<std::u16string>{u"Secure session connection request was sent",
                                                         u"Resending last secure request packet"}));
    EXPECT_EQ(client.Session().GetPendingCount(), 1u);
    // The server answers both requests; the second key request is not expected any more.
    Pump(client, server);
    EXPECT_EQ(server.received, twenty);
    EXPECT_TRUE(client.Session().IsEstablished());
}

TEST(SecureSessionTest, RepeatWhileWaitingForTheConfirmResendsTheKeyConfirm) {
    CSecureSessionPeer client, server;
    client.Send("one");
    // The packets are handed over one at a time, because Pump would run the exchange to its end.
    // It has to stop after the key confirm has left and before the answer to it.
    server.Receive(client.outbox[0]);
    client.outbox.clear();
    client.Receive(server.outbox[0]);  // the key request
    server.outbox.clear();
    ASSERT_EQ(client.Session().GetExpectedContentType(), 2);
    const Packet confirm = client.sent.back().bytes;
    client.Send("one");
    // The resend must be the same bytes. A confirm made anew would carry other seeds than the one
    // the server may already have accepted.
    EXPECT_EQ(client.sent.back().bytes, confirm);
    EXPECT_EQ(client.infos.back(), u"Resending last secure request packet");
}

TEST(SecureSessionTest, EleventhHeldPacketDropsTheTenBeforeIt) {
    CSecureSessionPeer client, server;
    // Every text is different, so none counts as a repeat. Ten fit into the held queue; the
    // eleventh empties it and is then the only one in it, which is why just "message 11;" arrives.
    for (int i = 1; i <= 11; ++i) client.Send("message " + std::to_string(i) + ";");
    EXPECT_EQ(client.Session().GetPendingCount(), 1u);
    Pump(client, server);
    EXPECT_EQ(server.received, "message 11;");
}

TEST(SecureSessionTest, TenHeldPacketsAreFlushedInOrder) {
    CSecureSessionPeer client, server;
    std::string all;
    for (int i = 1; i <= 10; ++i) {
        client.Send("m" + std::to_string(i));
        all += "m" + std::to_string(i);
    }
    Pump(client, server);
    EXPECT_EQ(server.received, all);
    // Ten deliveries and not one: the held packets keep their boundaries when they are flushed.
    EXPECT_EQ(server.deliveries.size(), 10u);
}

TEST(SecureSessionTest, ServerDataDuringTheExchangeIsHeldAndSentAfterIt) {
    CSecureSessionPeer client, server;
    client.Send("from client");
    server.Receive(client.outbox[0]);
    client.outbox.clear();
    // The server has no key yet and still expects the client's confirm, type 4. Its data waits
    // without starting an exchange of its own, so the key request remains the only packet sent.
    server.Send("early server data");
    EXPECT_EQ(server.Session().GetExpectedContentType(), 4);
    ASSERT_EQ(server.sent.size(), 1u);  // the key request only
    Pump(client, server);
    EXPECT_EQ(client.received, "early server data");
    EXPECT_EQ(server.received, "from client");
    EXPECT_TRUE(client.errors.empty() && server.errors.empty());
}

TEST(SecureSessionTest, OversizedSendsAndPacketsAreRefusedWithTheirTexts) {
    CSecureSessionPeer client, server;
    Establish(client, server);
    const size_t sentBefore = client.sent.size();
    // A packet may have 131072 bytes, of which 17 are header and closing byte. That leaves 131055
    // for data, and 131056 is the first size refused. A refused send leaves no packet and does not
    // disturb the next one.
    client.Send(std::string(131056, 'a'));
    EXPECT_EQ(client.sent.size(), sentBefore);
    ASSERT_EQ(client.errors.size(), 1u);
    EXPECT_EQ(client.errors[0], u"SendSecurePacket - buffer overflow");
    client.Send(std::string(131055, 'b'));
    ASSERT_EQ(client.sent.size(), sentBefore + 1);
    EXPECT_EQ(client.sent.back().bytes.size(), 131072u);
    Pump(client, server);
    EXPECT_EQ(server.received, "hello" + std::string(131055, 'b'));

    // 131089 bytes (a 131072-byte payload) are accepted; 131090 are refused.
    server.received.clear();
    // Checksum 0 switches the check off and flag 1 puts the decoder at position 0, so a payload of
    // plain zeros is accepted without proper encoding. Receiving is limited by the payload, 131072
    // bytes, and so allows 17 more than a sender would use.
    client.Receive(MakePacket(129, Packet(131072, 0), 0, 1));
    EXPECT_EQ(client.deliveries.back().size(), 131072u);
    client.Receive(MakePacket(129, Packet(131073, 0), 0, 1));
    ASSERT_EQ(client.errors.size(), 2u);
    EXPECT_EQ(client.errors[1], u"ReceiveSecurePacket - buffer overflow");
}

TEST(SecureSessionTest, DroppedPacketsAreReportedWithTheirTexts) {
    CSecureSessionPeer server;
    // A new session expects type 1 and nothing else. Packets dropped for their type or version are
    // reported as information and not as errors, and the session neither answers nor changes the
    // type it expects.
    server.Receive(MakePacket(129, {1, 2, 3}));
    server.Receive(MakePacket(1, {}, 0, 0, 2));
    ASSERT_EQ(server.infos.size(), 2u);
    EXPECT_EQ(server.infos[0], u"Unexpected content packet. Expected:1 Received:129");
    EXPECT_EQ(server.infos[1], u"Unsupported packet version - droping packet");
    EXPECT_EQ(server.Session().GetExpectedContentType(), 1);
    EXPECT_TRUE(server.sent.empty());
    server.Receive(MakePacket(4000, {}));
    EXPECT_EQ(server.infos.back(), u"Unexpected content packet. Expected:1 Received:4000");
}

TEST(SecureSessionTest, ChecksumZeroIsAcceptedAndAMismatchDropsThePacket) {
    CSecureSessionPeer client, server;
    Establish(client, server);
    client.Send("checked");
    Packet packet = client.outbox.back();
    client.outbox.clear();
    // The checksum is the sum of the plaintext bytes cut to 16 bits, here 711. It is taken before
    // encoding, so the receiver can compare it only after decoding.
    EXPECT_EQ(Checksum(packet), static_cast<uint16_t>('c' + 'h' + 'e' + 'c' + 'k' + 'e' + 'd'));

    Packet wrong = packet;
    WriteUInt16BE(wrong.data() + 7, static_cast<uint16_t>(Checksum(packet) + 1));
    server.Receive(wrong);
    EXPECT_EQ(server.infos.back(), u"Checksum failed - droping packet");
    // A failed checksum still leads to a delivery, one of length 0: the last entry is that empty
    // one and no longer the "hello" of the exchange.
    EXPECT_TRUE(server.deliveries.back().empty());

    // The same packet again (its restart flag puts the decoder back at 0) with checksum 0 and a changed
    // byte is delivered as it decodes.
    Packet unchecked = packet;
    WriteUInt16BE(unchecked.data() + 7, 0);
    // Flipping bit 0x20 of the encoded byte flips it in the decoded one, so 'c' (0x63) arrives as
    // 'C' (0x43). With the real checksum the packet would be dropped; 0 lets it through.
    unchecked[16] ^= 0x20;
    server.Receive(unchecked);
    EXPECT_EQ(server.received, "helloChecked");
    EXPECT_TRUE(server.errors.empty());
}

TEST(SecureSessionTest, KeyConfirmLengthAboveTheKeyIsAnOverflow) {
    struct Case {
        const char* plaintext;
        const char16_t* error;  // null: accepted
    };
    // Each text departs in one respect from the accepted first one. 1024 is the longest key, so
    // 1025 has the overflow text, while a zero, negative or unreadable number, a missing field or
    // an empty one between two spaces counts as invalid.
    const Case cases[] = {
        {"1024 5000 132000", nullptr},
        {"1025 5000 132000", u"Confirmation key overflow"},
        {"0 5000 132000", u"Invalid secure session key confirmation"},
        {"-1 5000 132000", u"Invalid secure session key confirmation"},
        {"abc 5000 132000", u"Invalid secure session key confirmation"},
        {"1024 5000", u"Invalid secure session key confirmation"},
        {"1024 5000 0", u"Invalid secure session key confirmation"},
        {"1024 -5 132000", u"Invalid secure session key confirmation"},
        {"1024 5000 13x", u"Invalid secure session key confirmation"},
        {"1024  132000", u"Invalid secure session key confirmation"},
    };
    for (const Case& c : cases) {
        CSecureSessionPeer server;
        const RSAKey key = OpenServer(server);
        server.Receive(KeyConfirm(key, c.plaintext));
        if (!c.error) {
            EXPECT_TRUE(server.errors.empty()) << c.plaintext;
            ASSERT_EQ(server.outbox.size(), 1u) << c.plaintext;
            EXPECT_EQ(ContentType(server.outbox[0]), 2);
            continue;
        }
        ASSERT_EQ(server.errors.size(), 1u) << c.plaintext;
        EXPECT_EQ(server.errors[0], c.error) << c.plaintext;
        // No confirmation may go out, or the client would start to send data that this side cannot
        // decode.
        EXPECT_TRUE(server.outbox.empty()) << c.plaintext;
        // Left expecting data with no key stream: data either way is refused, never read past the key.
        EXPECT_EQ(server.Session().GetExpectedContentType(), 129);
        server.Receive(MakePacket(129, Packet(40, 7), 0, 1));
        server.Send("reply");
        // One error from the confirm, one from the packet received and one from the reply that was
        // to be sent.
        EXPECT_EQ(server.errors.size(), 3u) << c.plaintext;
        EXPECT_EQ(server.errors.back(), u"Secure session has no key stream");
        EXPECT_TRUE(server.deliveries.empty());
        EXPECT_TRUE(server.outbox.empty());
    }
}

TEST(SecureSessionTest, MalformedKeyConfirmsAreRefused) {
    // Needed only for its public key. The key is the same for the whole process, so the text
    // encrypted here would be valid for each of the servers below.
    CSecureSessionPeer probe;
    const RSAKey key = OpenServer(probe);
    std::string oneChunk;
    ASSERT_EQ(RSAEncryptText(oneChunk, "1024 5000 132000", key), kRSATextOk);
    struct Case {
        std::string name;
        Packet payload;
    };
    // The chunks are decimal numbers, each followed by a space. A chunk equal to the modulus is
    // already too large, because an RSA value must be below it. The unterminated case also loses
    // its last character, so the reader has to stop at the payload's end by length.
    const Case cases[] = {
        {"empty", {}},
        {"not a number", TextPayload("12ab34 ")},
        {"negative", TextPayload("-5 ")},
        {"chunk above the modulus", TextPayload(key.modulus.ToString() + " ")},
        {"no terminating zero", Packet(oneChunk.begin(), oneChunk.end() - 1)},
        {"many chunks", TextPayload([&] {
             // 2000 chunks of six characters, 12000 in all: each is a proper number, and only
             // their amount or what they decrypt to can be refused.
             std::string s;
             for (int i = 0; i < 2000; ++i) s += "12345 ";
             return s;
         }())},
    };
    for (const Case& c : cases) {
        CSecureSessionPeer server;
        OpenServer(server);
        server.Receive(MakePacket(4, c.payload));
        ASSERT_EQ(server.errors.size(), 1u) << c.name;
        EXPECT_EQ(server.errors[0], u"Invalid secure session key confirmation") << c.name;
        EXPECT_TRUE(server.outbox.empty()) << c.name;
    }
}

TEST(SecureSessionTest, MalformedKeyRequestsAreRefused) {
    const RSAKey& process = GetProcessKeyPair().publicKey;
    struct Case {
        const char* name;
        Packet payload;
    };
    // Most texts keep one half of the real key and spoil the other. Exponent 1 would leave the
    // seeds unencrypted, as m to the power 1 is m, and exponent 0 would turn every text into 1.
    const Case cases[] = {
        {"empty", {}},
        {"no space", TextPayload(process.modulus.ToString())},
        {"modulus not decimal", TextPayload("12x45678901 65537")},
        {"exponent not decimal", TextPayload(process.modulus.ToString() + " 65x37")},
        {"empty exponent", TextPayload(process.modulus.ToString() + " ")},
        {"short modulus", TextPayload("1234567 65537")},
        {"negative modulus", TextPayload("-" + process.modulus.ToString() + " 65537")},
        {"exponent one", TextPayload(process.modulus.ToString() + " 1")},
        {"exponent zero", TextPayload(process.modulus.ToString() + " 0")},
        {"huge modulus", TextPayload(std::string(5000, '9') + " 65537")},
    };
    for (const Case& c : cases) {
        CSecureSessionPeer client;
        // The send puts the client in the state where it expects a key request. Its own request is
        // then removed, so an empty outbox at the end means that no confirm was made with the bad
        // key.
        client.Send("data");
        client.outbox.clear();
        client.Receive(MakePacket(3, c.payload));
        ASSERT_EQ(client.errors.size(), 1u) << c.name;
        EXPECT_EQ(client.errors[0], u"Invalid secure session key request") << c.name;
        EXPECT_TRUE(client.outbox.empty()) << c.name;
    }
}

TEST(SecureSessionTest, ShortOrInconsistentPacketsAreErrors) {
    struct Case {
        const char* name;
        Packet packet;
        const char16_t* error;
    };
    // A packet of 17 bytes that claims 18, one byte more than a reader would find.
    Packet mismatch = MakePacket(1, {}, 0, 0, 1, 18);
    const Case cases[] = {
        {"empty", {}, u"ReceiveSecurePacket - packet too short"},
        {"header only", Packet(16, 0), u"ReceiveSecurePacket - packet too short"},
        {"length field differs", mismatch, u"ReceiveSecurePacket - packet length mismatch"},
    };
    for (const Case& c : cases) {
        CSecureSessionPeer server;
        server.Receive(c.packet);
        ASSERT_EQ(server.errors.size(), 1u) << c.name;
        EXPECT_EQ(server.errors[0], c.error) << c.name;
        // A malformed packet does not count as a step of the exchange, so a proper request could
        // still follow.
        EXPECT_EQ(server.Session().GetExpectedContentType(), 1) << c.name;
    }
    CSecureSessionPeer server;
    // A null pointer with length 0 is reported like any other short packet, so the length has to
    // be looked at before the data.
    server.Session().ReceiveSecurePacket(nullptr, 0);
    EXPECT_EQ(server.errors.size(), 1u);
}

TEST(SecureSessionTest, RefusedAndDeferredSendsGiveTheirReferenceBack) {
    CSecureSessionPeer client;
    client.SetRefuse(true);
    // The double returns 0 without calling the completion, so here the session itself has to give
    // back the reference it took for the packet.
    client.Send("lost");
    EXPECT_EQ(client.RefCount(), 1);
    CSecureSessionPeer deferred;
    deferred.SetDeferCompletion(true);
    deferred.Send("one");
    // "two" differs from the held "one" and is only queued. No second packet goes out, and so no
    // second reference is taken.
    deferred.Send("two");
    EXPECT_EQ(deferred.RefCount(), 2);  // the owner's and the request packet's
    deferred.CompleteDeferred();
    EXPECT_EQ(deferred.RefCount(), 1);
}

namespace {

// Trailing buffers as a binary packet offers its payload.
class CTrailing : public ITrailingBuffersProvider {
  public:
    // Owns the strings, so the pointers handed out stay valid as long as the object lives.
    explicit CTrailing(std::vector<std::string> parts) : m_parts(std::move(parts)) {}
    uint32_t GetTrailingBuffer(uint32_t index, const uint8_t** ppData, uint32_t* pLength) override {
        // Buffers are counted from 1, and 0 as the result ends the sequence.
        if (index < 1 || index > m_parts.size()) return 0;
        *ppData = reinterpret_cast<const uint8_t*>(m_parts[index - 1].data());
        *pLength = static_cast<uint32_t>(m_parts[index - 1].size());
        // An empty part also gives 1. It has length 0 but is not the end, so "-second" behind it
        // is still reached.
        return 1;
    }

  private:
    std::vector<std::string> m_parts;
};

}  // namespace

TEST(SecureSessionTest, TrailingBuffersTravelAsIfAppended) {
    CSecureSessionPeer client, server;
    CTrailing trailing({"-first", "", "-second"});
    const std::string head = "head";
    // Goes out before there is a key, so head and trailing parts have to survive in the held
    // queue. The same call further down runs on the established session and encodes them directly;
    // both ways must give the same text.
    client.Session().SendSecurePacket(reinterpret_cast<const uint8_t*>(head.data()), 4, &trailing);
    Pump(client, server);
    EXPECT_EQ(server.received, "head-first-second");
    client.Session().SendSecurePacket(reinterpret_cast<const uint8_t*>(head.data()), 4, &trailing);
    Pump(client, server);
    EXPECT_EQ(server.received, "head-first-secondhead-first-second");

    CTrailing big({std::string(131052, 'z')});  // 4 + 131052 = 131056 bytes
    client.Session().SendSecurePacket(reinterpret_cast<const uint8_t*>(head.data()), 4, &big);
    ASSERT_EQ(client.errors.size(), 1u);
    EXPECT_EQ(client.errors.back(), u"SendSecurePacket - buffer overflow");
}

TEST(SecureSessionTest, ResetStartsANewExchange) {
    CSecureSessionPeer client, server;
    Establish(client, server);
    client.Session().Reset();
    // Both sides have to be reset. A server left as it was would still expect data, type 129, and
    // drop the new connection request.
    server.Session().Reset();
    EXPECT_EQ(client.Session().GetExpectedContentType(), 1);
    EXPECT_EQ(client.Session().GetKeyLength(), 0);
    client.Send("again");
    EXPECT_EQ(ContentType(client.sent.back().bytes), 1);
    Pump(client, server);
    EXPECT_EQ(server.received, "helloagain");
    EXPECT_TRUE(client.Session().IsEstablished());
}

TEST(SecureSessionTest, ChatterIsLoggedOnlyAtLevelZero) {
    // Two loggers with different levels: the first takes everything, the second stops just short
    // of chatter and must stay empty although its session works as much as the other.
    CMemoryLogger chatty(kLogLevelChatter), quiet(kLogLevelDetail);
    CSecureSessionPeer client, server;
    client.Session().SetLogger(&chatty);
    server.Session().SetLogger(&quiet);
    Establish(client, server, "abc");
    client.Send("defg");
    Pump(client, server);
    const CMemoryLogger::SEntry entry = chatty.Find(u"Encoding secure message");
    ASSERT_EQ(entry.Level, kLogLevelChatter);
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"key-pos"), u"0");
    // Length 3 identifies the entry as the one for "abc", the held text that was flushed first,
    // and not the later "defg".
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"length"), u"3");
    EXPECT_EQ(quiet.Count(), 0u);
    // The logger may be exchanged in the middle of a session. The server decodes after the client
    // has encoded, so the last entry in the shared log is the server's.
    server.Session().SetLogger(&chatty);
    client.Send("x");
    Pump(client, server);
    const auto entries = chatty.Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().Text, u"Decoding secure message");
    EXPECT_EQ(CMemoryLogger::Parameter(entries.back(), u"decode-len"), u"1");
}

TEST(SecureSessionTest, SeedsDifferBetweenSessions) {
    // Two clients' key streams differ: their seeds come from the random source, not the clock.
    std::vector<std::string> streams;
    for (int i = 0; i < 2; ++i) {
        CSecureSessionPeer client, server;
        Establish(client, server);
        // Zeros make the key stream visible. 64 bytes of it are plenty to make an accidental match
        // between two sessions practically impossible.
        server.Send(std::string(64, '\0'));
        streams.push_back(Hex(Payload(server.sent.back().bytes)));
    }
    EXPECT_NE(streams[0], streams[1]);
}

namespace {

// An owner whose carrier hands every packet to the peer's session at once, inside SendEncrypted, as a
// carrier on the same thread may.
class CSynchronousOwner : public ISecureSessionHandler {
  public:
    CSynchronousOwner() : m_session(MakeSticky<SecureSession>()) { m_session->SetHandler(this); }
    // The session is counted and could outlive this owner, so it must not keep a handler that is
    // about to disappear.
    ~CSynchronousOwner() override { m_session->SetHandler(nullptr); }
    int32_t SendEncrypted(const uint8_t* pData, uint32_t dwLength, IDataTransportHandler* pHandler,
                          int32_t) override {
        // The peer's answer comes back through this same function before the call returns, and the
        // sender's completion runs only after that. Without a peer the packet is lost but still
        // completed, so its reference is returned.
        if (peer) peer->m_session->ReceiveSecurePacket(pData, dwLength);
        pHandler->HandleTransportData(pData, static_cast<int32_t>(dwLength), 0);
        return static_cast<int32_t>(dwLength);
    }
    void DeliverPlaintext(const uint8_t* pData, uint32_t dwLength) override {
        received.append(reinterpret_cast<const char*>(pData), dwLength);
    }
    void OnSessionInfo(const char16_t*) override {}
    void OnSessionError(const char16_t* wszText) override { errors.emplace_back(wszText); }
    void Send(const std::string& text) {
        m_session->SendSecurePacket(reinterpret_cast<const uint8_t*>(text.data()),
                                    static_cast<uint32_t>(text.size()), nullptr);
    }
    SecureSession& Session() { return *m_session; }

    // Not owned. Both owners of a pair must be linked before the first send and must not send once
    // the other is gone.
    CSynchronousOwner* peer = nullptr;
    std::string received;
    std::vector<std::u16string> errors;

  private:
    CStickyPtr<SecureSession> m_session;
};

}  // namespace

TEST(SecureSessionTest, CarrierThatDeliversInsideTheSendLosesNothing) {
    CSynchronousOwner client, server;
    client.peer = &server;
    server.peer = &client;
    // The whole exchange happens inside this one call, each side answering from within the other's
    // send. A session must therefore have set its new state before it hands out a packet, or the
    // reply would meet the old expected type and be dropped.
    client.Send("first");
    EXPECT_TRUE(client.Session().IsEstablished());
    EXPECT_EQ(server.received, "first");
    // With 3000 bytes the key wraps almost three times, so encoder and decoder positions are also
    // tested when delivery is nested in the send.
    client.Send(std::string(3000, 'q'));
    server.Send("back");
    EXPECT_EQ(server.received, "first" + std::string(3000, 'q'));
    EXPECT_EQ(client.received, "back");
    EXPECT_TRUE(client.errors.empty() && server.errors.empty());
}
