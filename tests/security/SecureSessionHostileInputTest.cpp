// Records and handshake messages a hostile or broken peer could send, fed to a session through a
// memory carrier: every one ends in the fatal alert the protocol asks for, never in a crash, a read
// outside a record or a session that goes on as if nothing happened.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Stopwatch.h"
#include "security/AESCipher.h"
#include "security/ByteRSA.h"
#include "security/HMACContext.h"
#include "security/MD5.h"
#include "security/PKCS1.h"
#include "security/SHA1.h"
#include "security/StdSecureSession.h"
#include "security/TLSKeyDerivation.h"
#include "tests/security/MemoryCarrier.h"

namespace {

using Bytes = std::vector<uint8_t>;
using S = CStdSecureSession;

// The level sits in the high byte and the description in the low one, the form GetLastAlertSent
// reports. Shift binds tighter than or, so a fatal unexpected_message (level 2, description 10) is
// 0x020A. The value 0 is left to mean that no alert went out.
constexpr int32_t Fatal(uint8_t description) {
    return S::alFatal << 8 | description;
}

void Append16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
// Network byte order: the top byte goes first and Append16 adds the lower two. Bits above the 24th
// are dropped without a word.
void Append24(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 16));
    Append16(b, v);
}

// The length field here is the true body size, so a test that wants a record to lie about its
// length has to assemble the header itself. The field has 16 bits, which bounds the body at 65535
// bytes.
Bytes Record(uint8_t type, const Bytes& body, uint8_t minor = 1) {
    Bytes record = {type, 3, minor};
    Append16(record, static_cast<uint32_t>(body.size()));
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

// Puts the four-byte handshake header before the body. A Finished of 12 bytes becomes 14 00 00 0C
// and the data, 16 bytes in all; the key exchange code further down counts on that size.
Bytes HandshakeMessage(uint8_t type, const Bytes& body) {
    Bytes message = {type};
    Append24(message, static_cast<uint32_t>(body.size()));
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

// The defaults describe a hello the server accepts, so a case changes one field and whatever
// answer follows comes from that change alone.
struct ClientHelloFields {
    uint8_t major = 3, minor = 1;
    std::vector<uint16_t> suites = {0x0035, 0x002F, 0x000A};
    Bytes compressions = {0};
    Bytes extensions;           // the whole extensions block, length included; empty: none
    int sessionIdLength = 0;    // written as given (may lie)
    int suitesLengthDelta = 0;  // added to the true suites length
    Bytes random = Bytes(32, 0x11);
};

Bytes ClientHelloBody(const ClientHelloFields& f) {
    Bytes body = {f.major, f.minor};
    body.insert(body.end(), f.random.begin(), f.random.end());
    body.push_back(static_cast<uint8_t>(f.sessionIdLength));
    // Never writes more than 32 id bytes. With sessionIdLength 33 the length byte therefore
    // announces one byte more than the id really has, and a reader that believed it would take the
    // next field's first byte as part of the id.
    for (int i = 0; i < f.sessionIdLength && i < 32; ++i) body.push_back(0x22);
    // The sum is made in int so that a negative delta would work too. For the three default
    // suites, a delta of 200 announces 6 + 200 = 206 bytes where only 8 remain in the message, and
    // a delta of 1 announces 7, which is no whole number of two-byte suites.
    Append16(body, static_cast<uint32_t>(static_cast<int>(f.suites.size() * 2) + f.suitesLengthDelta));
    for (uint16_t suite : f.suites) Append16(body, suite);
    // The count is cut to one byte. For 300 methods it reads 300 - 256 = 44, so 256 zero bytes
    // stay behind the announced list, where an extensions block would start.
    body.push_back(static_cast<uint8_t>(f.compressions.size()));
    body.insert(body.end(), f.compressions.begin(), f.compressions.end());
    body.insert(body.end(), f.extensions.begin(), f.extensions.end());
    return body;
}

// A server session over a memory carrier that nothing reads.
struct LoneServer {
    // Declared before the session because members are destroyed in reverse order: the session goes
    // first, while the carrier it was given is still held here.
    CStickyPtr<CMemoryCarrier> carrier{new AutoDeleteThreadObjectImpl<CMemoryCarrier>()};
    CStickyPtr<S> session{MakeSticky<S>()};
    LoneServer() {
        // The role is set before the connection is attached, so the session is already a server
        // when it first meets its carrier.
        session->m_bServer = true;
        session->SetConnection(carrier.Get());
    }
    // Injects the bytes and polls until the session has taken them. GetReadQueueState is called
    // for its effect, since asking for the state makes the session read. The loop ends when the
    // input is empty, or when a stopped session has nothing waiting, because after a fatal alert
    // the rest of the input may never be consumed. The limit of 100 polls keeps a stuck session
    // from hanging the test.
    void Feed(const Bytes& bytes) {
        carrier->Inject(bytes);
        for (int i = 0; i < 100 && !carrier->m_input.empty(); ++i) {
            if (session->GetReadQueueState() != rqsDataWaiting && session->GetReadState() == S::rsStopped)
                break;
        }
    }
};

// Each hello goes to a fresh LoneServer, as one fatal alert ends a session for good. Cases with an
// alert check the alert and the single disconnect; the others look into the bytes of the
// ServerHello.
TEST(SecureSessionHostileInputTest, ClientHelloVariantsGetTheirAnswer) {
    struct Case {
        const char* name;
        ClientHelloFields fields;
        int32_t alert;        // expected alert, 0 for a ServerHello
        uint8_t serverMinor;  // of the ServerHello
        uint16_t suite;       // of the ServerHello
    };
    std::vector<Case> cases;
    // Starts from a valid hello and lets the callable spoil or vary it. The parameter is auto
    // because every lambda has a type of its own. Unless a case says otherwise, an accepted hello
    // is expected to be answered with version 3.1 and suite 0x0035.
    auto add = [&](const char* name, auto change, int32_t alert, uint8_t minor = 1, uint16_t suite = 0x0035) {
        Case c{name, {}, alert, minor, suite};
        change(c.fields);
        cases.push_back(c);
    };
    // The client puts 0x000A first and still gets 0x002F, so the server's own order decides and
    // not the client's.
    add(
        "table order wins",
        [](auto& f) {
            f.suites = {0x000A, 0x002F};
        },
        0, 1, 0x002F);
    // The server answers with the highest version it speaks, 3.1, and leaves it to the client to
    // accept the lower one.
    add(
        "3.2 gets TLS 1.0", [](auto& f) { f.minor = 2; }, 0, 1);
    add(
        "3.0 gets SSL 3.0", [](auto& f) { f.minor = 0; }, 0, 0);
    add(
        "major 2 is refused", [](auto& f) { f.major = 2; }, Fatal(S::adHandshakeFailure));
    // Block length 9, then one extension of type 0 with length 5 and five bytes of data: 4 + 5 =
    // 9, so both lengths agree and the hello is well formed.
    add(
        "extensions are skipped", [](auto& f) { f.extensions = {0, 9, 0, 0, 0, 5, 0, 3, 0, 0, 1}; }, 0);
    // 0x00FF is the signalling value for secure renegotiation and no real cipher suite. It may be
    // in the list but must not be chosen, hence the usual 0x0035 in the answer.
    add(
        "secure renegotiation signalled", [](auto& f) { f.suites.push_back(0x00FF); }, 0);
    add(
        "no common suite",
        [](auto& f) {
            f.suites = {0x0004, 0xC013};
        },
        Fatal(S::adHandshakeFailure));
    add(
        "no null compression", [](auto& f) { f.compressions = {1}; }, Fatal(S::adHandshakeFailure));
    add(
        "session id over 32", [](auto& f) { f.sessionIdLength = 33; }, Fatal(S::adDecodeError));
    add(
        "suites overrun the message", [](auto& f) { f.suitesLengthDelta = 200; }, Fatal(S::adDecodeError));
    add(
        "odd suites length", [](auto& f) { f.suitesLengthDelta = 1; }, Fatal(S::adDecodeError));
    add(
        "compressions overrun", [](auto& f) { f.compressions = Bytes(300, 0); }, Fatal(S::adDecodeError));
    // The block claims 20 bytes and 4 follow.
    add(
        "extensions length wrong", [](auto& f) { f.extensions = {0, 20, 0, 0, 0, 0}; },
        Fatal(S::adDecodeError));
    // Here the block length of 4 is right, but the extension inside claims 9 bytes of data with
    // none left. The inner length needs a check of its own.
    add(
        "extension overruns", [](auto& f) { f.extensions = {0, 4, 0, 0, 0, 9}; }, Fatal(S::adDecodeError));
    // All lengths agree: a block of 6 holding type 0xFF01 with 2 bytes of data. The data names a
    // previous Finished of one byte, which cannot exist in a first handshake, so the answer is a
    // handshake failure and not a decode error.
    add(
        "renegotiation info not empty", [](auto& f) { f.extensions = {0, 6, 0xFF, 1, 0, 2, 1, 0}; },
        Fatal(S::adHandshakeFailure));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoneServer server;
        server.Feed(Record(S::ctHandshake, HandshakeMessage(1, ClientHelloBody(c.fields))));
        const auto records = ParseRecordHeaders(server.carrier->m_sent);
        // Guards records[0] below. ASSERT leaves the whole test, so the cases after a failing one
        // do not run.
        ASSERT_FALSE(records.empty());
        if (c.alert != 0) {
            EXPECT_EQ(c.alert, server.session->GetLastAlertSent());
            EXPECT_EQ(S::ctAlert, records[0].type);
            // Exactly one: the close after the alert must neither be missed nor run twice.
            EXPECT_EQ(1, server.carrier->m_disconnects);
            continue;
        }
        EXPECT_EQ(0, server.session->GetLastAlertSent());
        ASSERT_EQ(S::ctHandshake, records[0].type);
        const Bytes& sent = server.carrier->m_sent;
        // Record header (5), message header (4), version (2), random (32), id (1 + 4), suite (2).
        EXPECT_EQ(2, sent[5]);
        // The offsets add up from the header sizes: 5 + 4 = 9 for the version, 9 + 2 + 32 = 43 for
        // the id length, then four id bytes, which puts the suite at 48 and 49. They hold only
        // while the server issues ids of four bytes.
        EXPECT_EQ(3, sent[9]);
        EXPECT_EQ(c.serverMinor, sent[10]);
        EXPECT_EQ(c.suite, sent[48] << 8 | sent[49]);
    }
}

// The inputs are all wrong for a server that has seen nothing yet, either in their form or in
// their order. The same end is expected of each: alert, stopped reading, failed handshake, one
// disconnect and refused sends.
TEST(SecureSessionHostileInputTest, BadRecordsDrawTheirFatalAlert) {
    struct Case {
        const char* name;
        Bytes input;
        int32_t alert;
    };
    // The limits are tried just past their edge. 16385 is 2^14 + 1. The handshake header {1, 1, 0,
    // 1} announces 0x010001 = 65537 bytes, one above 64 KiB, and brings no body, so the refusal
    // has to come from the header alone and not after collecting the message.
    const Case cases[] = {
        {"unknown content type 24", Record(24, {1, 2, 3}), Fatal(S::adUnexpectedMessage)},
        {"record longer than 2^14 + 2048",
         [] {
             // 0x4801 is 18433 = 16384 + 2048 + 1, the smallest length over the limit for any
             // record. The body is really there, so the length itself draws the alert and not
             // missing data.
             Bytes r = {22, 3, 1, 0x48, 0x01};
             r.resize(5 + 0x4801, 0);
             return r;
         }(),
         Fatal(S::adRecordOverflow)},
        {"plaintext record over 2^14", Record(S::ctHandshake, Bytes(16385, 0)), Fatal(S::adRecordOverflow)},
        {"application data before the handshake", Record(S::ctApplicationData, {'h', 'i'}),
         Fatal(S::adUnexpectedMessage)},
        {"ChangeCipherSpec before a key exchange", Record(S::ctChangeCipherSpec, {1}),
         Fatal(S::adUnexpectedMessage)},
        {"alert of one byte", Record(S::ctAlert, {2}), Fatal(S::adDecodeError)},
        {"ServerHello sent to a server", Record(S::ctHandshake, HandshakeMessage(2, Bytes(40, 0))),
         Fatal(S::adUnexpectedMessage)},
        {"Finished in plain", Record(S::ctHandshake, HandshakeMessage(20, Bytes(12, 0))),
         Fatal(S::adUnexpectedMessage)},
        {"ClientKeyExchange first", Record(S::ctHandshake, HandshakeMessage(16, Bytes(130, 1))),
         Fatal(S::adUnexpectedMessage)},
        {"handshake message longer than 64 KiB", Record(S::ctHandshake, {1, 1, 0, 1}),
         Fatal(S::adDecodeError)},
        {"unknown handshake type", Record(S::ctHandshake, HandshakeMessage(99, {})),
         Fatal(S::adUnexpectedMessage)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoneServer server;
        server.Feed(c.input);
        EXPECT_EQ(c.alert, server.session->GetLastAlertSent());
        EXPECT_EQ(S::rsStopped, server.session->GetReadState());
        EXPECT_EQ(S::hsFailed, server.session->GetHandshakeState());
        EXPECT_EQ(1, server.carrier->m_disconnects);
        EXPECT_EQ(csDisconnected, server.session->GetConnectionState());
        // Send reports 0 bytes taken once the session has failed, so an owner that overlooks the
        // disconnect cannot queue more data.
        EXPECT_EQ(0, server.session->Send("x", 1, nullptr));
    }
}

TEST(SecureSessionHostileInputTest, ClientHelloSplitAcrossRecordsIsReassembled) {
    const Bytes hello = HandshakeMessage(1, ClientHelloBody({}));
    LoneServer server;
    // The default hello has 4 + 45 = 49 bytes and so makes seven records of 7 bytes. The first
    // holds the four header bytes and only three of the body, which forces the session to keep a
    // partial message between records.
    for (size_t i = 0; i < hello.size(); i += 7) {
        // The min keeps the last piece inside the buffer should the hello's size ever stop being a
        // multiple of 7.
        const Bytes piece(hello.begin() + static_cast<long>(i),
                          hello.begin() + static_cast<long>(std::min(i + 7, hello.size())));
        server.Feed(Record(S::ctHandshake, piece));
    }
    EXPECT_EQ(0, server.session->GetLastAlertSent());
    const auto records = ParseRecordHeaders(server.carrier->m_sent);
    // One record means that the server stayed silent until the last piece and then put its whole
    // flight into a single record. ScriptedClient::Hello relies on that when it strips one record
    // header only.
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(S::ctHandshake, records[0].type);
}

// A handshake is established through a pair whose carriers are then parted, so the test carries (and
// can change) the client's records.
struct PartedPair : SSessionPair {
    // Returns the records the client produces for the text without the server getting them:
    // unlinking stops the delivery, while the carrier still logs to m_sent, and everything past
    // the old end of that log is the new output. It needs a finished handshake, or the bytes would
    // not be protected application data.
    Bytes Capture(const std::string& text) {
        clientCarrier->Link(nullptr);
        const size_t start = clientCarrier->m_sent.size();
        client->Send(text.data(), static_cast<int32_t>(text.size()), nullptr);
        return Bytes(clientCarrier->m_sent.begin() + static_cast<long>(start), clientCarrier->m_sent.end());
    }
};

// In CBC a changed ciphertext bit garbles its own block and flips the same bit in the next block's
// plaintext. Changing byte 15 of the first block so turns the padding length from 10 into 11, byte
// 10 hits a padding byte and byte 1 a MAC byte. The type byte is not encrypted but goes into the
// MAC. If padding errors had an alert of their own, the peer could tell these cases apart.
TEST(SecureSessionHostileInputTest, PaddingAndMACFailuresLookAlikeToThePeer) {
    struct Case {
        const char* name;
        size_t flip;  // byte of the record to change
        int32_t alert;
    };
    // One data byte: AES body of 32 bytes = [data, MAC 0-14] [MAC 15-19, padding 10 x 10, 10].
    const Case cases[] = {
        {"padding length byte changed through the chaining", 5 + 15, Fatal(S::adBadRecordMAC)},
        {"a padding byte changed", 5 + 10, Fatal(S::adBadRecordMAC)},
        {"a MAC byte changed", 5 + 1, Fatal(S::adBadRecordMAC)},
        {"last ciphertext byte changed", 5 + 31, Fatal(S::adBadRecordMAC)},
        {"record type changed", 0, Fatal(S::adBadRecordMAC)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartedPair pair;
        ASSERT_TRUE(pair.Handshake());
        Bytes record = pair.Capture("z");
        // 5 header bytes and 32 of body: 1 data byte + 20 of MAC + 11 of padding with its length
        // byte. The flip positions above are valid for this size only.
        ASSERT_EQ(37u, record.size());
        record[c.flip] ^= 0x01;
        pair.serverCarrier->Inject(record);
        // Polled for its effect: this is what makes the server read the injected record.
        pair.server->GetReadQueueState();
        EXPECT_EQ(c.alert, pair.server->GetLastAlertSent());
        EXPECT_EQ(S::rsStopped, pair.server->GetReadState());
        EXPECT_EQ(1, pair.serverCarrier->m_disconnects);
    }
}

TEST(SecureSessionHostileInputTest, EncryptedBodyOfTheWrongLengthDrawsAlert21) {
    // 33 is no multiple of the 16-byte block, 16 is a whole block but too short for a 20-byte MAC
    // and a padding length, and 0 holds nothing. The length can be seen on the wire, so an alert
    // different from the MAC one gives away nothing about the plaintext.
    const size_t lengths[] = {33, 16, 0};
    for (size_t length : lengths) {
        PartedPair pair;
        ASSERT_TRUE(pair.Handshake());
        pair.serverCarrier->Inject(Record(S::ctApplicationData, Bytes(length, 0x5A)));
        pair.server->GetReadQueueState();
        EXPECT_EQ(Fatal(S::adDecryptionFailed), pair.server->GetLastAlertSent()) << length;
        EXPECT_EQ(S::rsStopped, pair.server->GetReadState());
    }
}

TEST(SecureSessionHostileInputTest, ReplayedRecordFailsItsMAC) {
    PartedPair pair;
    ASSERT_TRUE(pair.Handshake());
    const Bytes record = pair.Capture("q");
    // The same bytes arrive twice. The MAC covers a record counter that is not sent, so the copy
    // is checked against the next number and fails, although the first one was valid.
    pair.serverCarrier->Inject(record);
    pair.serverCarrier->Inject(record);
    char buffer[8];
    // The first record must still be delivered; only the poll after it is allowed to meet the
    // replay.
    EXPECT_EQ(1, pair.server->Receive(buffer, sizeof(buffer)));
    pair.server->GetReadQueueState();
    EXPECT_EQ(Fatal(S::adBadRecordMAC), pair.server->GetLastAlertSent());
}

// A minimal TLS 1.0 client written with the library's primitives, so that the test controls the
// ClientKeyExchange block and the Finished message.
class ScriptedClient {
  public:
    // Keeps a reference, so the server has to outlive the client. Hello comes first and once, then
    // KeyExchangeAndFinished, because the second needs both randoms and the transcript the first
    // has gathered.
    explicit ScriptedClient(LoneServer& server) : m_server(server) {}

    // Sends the ClientHello for AES-128 and reads the server's flight. False when it did not come.
    bool Hello() {
        ClientHelloFields fields;
        fields.suites = {0x002F};
        // Fixed values from 1 to 31 * 7 + 1 = 218, all within a byte. They are kept in a member
        // because the key derivation needs them again.
        for (int i = 0; i < 32; ++i) m_clientRandom[i] = static_cast<uint8_t>(i * 7 + 1);
        fields.random.assign(m_clientRandom, m_clientRandom + 32);
        const Bytes hello = HandshakeMessage(1, ClientHelloBody(fields));
        // The transcript takes handshake messages without their record headers, in the order they
        // travel. A message missed or hashed twice would spoil the Finished value.
        Transcript(hello);
        m_server.Feed(Record(S::ctHandshake, hello));
        const Bytes& sent = m_server.carrier->m_sent;
        if (sent.size() < 5 || sent[0] != S::ctHandshake) return false;
        // Treats everything after the first five bytes as handshake messages, which is right only
        // as long as the server sends its flight as one record.
        const Bytes flight(sent.begin() + 5, sent.end());
        Transcript(flight);
        // The random follows the four-byte message header and the two version bytes, hence offset
        // 6.
        std::memcpy(m_serverRandom, flight.data() + 6, 32);
        return true;
    }

    // Sends a ClientKeyExchange of `block` (k bytes, before encryption), ChangeCipherSpec and the
    // Finished that the pre-master secret `preMaster` implies (changed when `spoilFinished`).
    void KeyExchangeAndFinished(const Bytes& block, const Bytes& preMaster, bool spoilFinished) {
        // Plays the client's second flight by hand. The block is encrypted as it stands, while all
        // keys come from preMaster, so a test can let the two disagree. The block must have k
        // bytes and stay below the modulus, which its leading zero byte ensures.
        const RSAPublicKeyData& key = CTLSServerCredentials::BuiltIn()->GetPublicKey();
        const uint32_t k = key.m_dwByteLength;
        MPNumber m, c;
        MPFromBytes(m, block.data(), k);
        // The bare public key operation without any padding step, because the caller has already
        // laid out the padding, good or bad.
        RSAPublicOperation(c, m, key);
        Bytes body;
        // TLS puts a two-byte length before the encrypted secret, so the body is 2 + k bytes.
        Append16(body, k);
        body.resize(2 + k);
        MPToBytes(body.data() + 2, k, c);
        const Bytes exchange = HandshakeMessage(16, body);
        // Added before the hashes are taken, since the Finished covers the ClientKeyExchange.
        // ChangeCipherSpec is no handshake message and stays out.
        Transcript(exchange);

        // For AES-128 with SHA-1 the key block is 2 * 20 of MAC secrets + 2 * 16 of keys + 2 * 16
        // of initial vectors = 104 bytes.
        uint8_t seed[64], master[48], keyBlock[104];
        std::memcpy(seed, m_clientRandom, 32);
        std::memcpy(seed + 32, m_serverRandom, 32);
        TLS10PRF(preMaster.data(), 48, "master secret", seed, 64, master, 48);
        // The order of the randoms is swapped on purpose: the master secret takes the client's
        // first, the key expansion the server's. With the wrong order both sides would derive
        // different keys.
        std::memcpy(seed, m_serverRandom, 32);
        std::memcpy(seed + 32, m_clientRandom, 32);
        TLS10PRF(master, 48, "key expansion", seed, 64, keyBlock, sizeof(keyBlock));
        uint8_t hashes[36];
        // Works on copies because finalising changes a context, and the running transcript is to
        // stay usable.
        SMD5Context md = m_md5;
        SSHA1Context sha = m_sha1;
        MD5Final(&md, 16, hashes);
        SHA1Final(&sha, 20, hashes + 16);
        Bytes verify(12);
        TLS10PRF(master, 48, "client finished", hashes, 36, verify.data(), 12);
        // The change is made before the record's MAC is computed. The record itself therefore
        // stays valid and only the comparison of the Finished data fails, which has a different
        // alert.
        if (spoilFinished) verify[0] ^= 1;
        const Bytes finished = HandshakeMessage(20, verify);

        // Finished record: HMAC-SHA1(client MAC secret, seq 0, 22, 3, 1, length, message), padding, CBC.
        CHMACContext hmac;
        hmac.SetHash(&sha1);
        hmac.Init(20, keyBlock);
        // The sequence number is 0 because this is the first record under the new keys. The length
        // counts the message alone, without MAC and padding; at 16 bytes it fits the last header
        // byte.
        uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 22, 3, 1, 0, static_cast<uint8_t>(finished.size())};
        hmac.Update(13, header);
        hmac.Update(static_cast<uint32_t>(finished.size()), finished.data());
        Bytes plain = finished;
        plain.resize(finished.size() + 20);
        hmac.Final(20, plain.data() + finished.size());
        // Rounds up to whole blocks with room for the length byte. 16 + 20 = 36 bytes give (36 +
        // 16) / 16 * 16 = 48, so p is 48 - 36 - 1 = 11 and the resize appends twelve bytes of
        // value 11, the last of which is the padding length.
        const size_t padded = (plain.size() + 1 + 15) / 16 * 16;
        const uint8_t p = static_cast<uint8_t>(padded - plain.size() - 1);
        plain.resize(padded, p);
        auto encoder = CAESCipher(16).CreateEncoder();
        // The two 20-byte MAC secrets end at 40, where the client's key begins. Both 16-byte keys
        // follow, so the client's initial vector is at 40 + 32 = 72.
        encoder->SetKey(keyBlock + 40, keyBlock + 40 + 32);
        encoder->Process(plain.data(), plain.data(), static_cast<uint32_t>(plain.size()));

        Bytes input = Record(S::ctHandshake, exchange);
        const Bytes ccs = Record(S::ctChangeCipherSpec, {1});
        const Bytes fin = Record(S::ctHandshake, plain);
        input.insert(input.end(), ccs.begin(), ccs.end());
        // Key exchange and ChangeCipherSpec go in without the Finished, so that the session's
        // state between the two can be recorded. In one piece, an early alert could not be told
        // from a late one.
        m_server.Feed(input);
        m_sentBeforeFinished = m_server.carrier->m_sent.size();
        m_alertBeforeFinished = m_server.session->GetLastAlertSent();
        m_server.Feed(fin);
    }

    size_t m_sentBeforeFinished = 0;
    // Starts at -1 and not 0, so a run that never got this far cannot pass for one without an
    // alert.
    int32_t m_alertBeforeFinished = -1;

  private:
    // Feeds both hashes, because the TLS 1.0 Finished is computed over the MD5 and the SHA-1 of
    // the same messages side by side.
    void Transcript(const Bytes& bytes) {
        MD5Update(&m_md5, static_cast<uint32_t>(bytes.size()), bytes.data());
        SHA1Update(&m_sha1, static_cast<uint32_t>(bytes.size()), bytes.data());
    }

    LoneServer& m_server;
    uint8_t m_clientRandom[32] = {};
    uint8_t m_serverRandom[32] = {};
    // Initialised in place, so the hash is ready before any constructor body or method can use it.
    SMD5Context m_md5 = [] {
        SMD5Context c;
        MD5Init(&c);
        return c;
    }();
    SSHA1Context m_sha1 = [] {
        SSHA1Context c;
        SHA1Init(&c);
        return c;
    }();
};

TEST(SecureSessionHostileInputTest, BadKeyExchangeBlockIsNoticedOnlyAtTheFinishedCheck) {
    const uint32_t k = CTLSServerCredentials::BuiltIn()->GetPublicKey().m_dwByteLength;
    Bytes preMaster(48, 0x42);
    // The first two bytes of the secret repeat the version the ClientHello offered, 3.1, which a
    // server can compare to notice a rollback.
    preMaster[0] = 3;
    preMaster[1] = 1;
    Bytes good(k);
    ASSERT_TRUE(PKCS1EncodeType2(good.data(), k, preMaster.data(), 48));
    // Only 7 padding bytes: 00 02 PS(7) 00 and a longer message that ends with the same secret.
    Bytes shortPadding(k, 0x33);
    // Bytes 2 to 8 are the seven padding bytes and byte 9 ends them; the format asks for at least
    // eight. The block still ends in the true secret, so a server that took just the last 48 bytes
    // would complete the handshake and fail this case.
    shortPadding[0] = 0;
    shortPadding[1] = 2;
    shortPadding[9] = 0;
    std::memcpy(shortPadding.data() + k - 48, preMaster.data(), 48);
    Bytes wrongType = good;
    wrongType[1] = 1;
    Bytes wrongVersion = good;
    // The secret fills the last 48 bytes, so index k - 47 is its second byte, the minor version.
    wrongVersion[k - 48 + 1] = 0;  // claims SSL 3.0 although the ClientHello offered TLS 1.0

    Bytes otherSecret = preMaster;
    otherSecret[20] ^= 0xFF;
    Bytes otherBlock(k);
    ASSERT_TRUE(PKCS1EncodeType2(otherBlock.data(), k, otherSecret.data(), 48));

    // A forger who changes the ciphertext never knows the secret it decrypts to, so its Finished record
    // is made with other keys than the server's: a proper block for another secret must look exactly
    // like every improper block (the record's MAC fails), whatever is wrong with the block.
    struct Case {
        const char* name;
        const Bytes* block;
        bool spoilFinished;
        int32_t alert;  // 0: established
    };
    const Case cases[] = {
        {"proper block", &good, false, 0},
        {"proper block, wrong Finished", &good, true, Fatal(S::adDecryptError)},
        {"proper block for another secret", &otherBlock, false, Fatal(S::adBadRecordMAC)},
        {"seven padding bytes", &shortPadding, false, Fatal(S::adBadRecordMAC)},
        {"block type 1", &wrongType, false, Fatal(S::adBadRecordMAC)},
        {"version rollback", &wrongVersion, false, Fatal(S::adBadRecordMAC)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoneServer server;
        ScriptedClient client(server);
        ASSERT_TRUE(client.Hello());
        // The client's keys come from preMaster whatever the block holds. Only for the proper
        // block do both sides end up with the same keys.
        client.KeyExchangeAndFinished(*c.block, preMaster, c.spoilFinished);
        // Nothing tells a bad block before the Finished: no alert, no record.
        EXPECT_EQ(0, client.m_alertBeforeFinished);
        EXPECT_EQ(c.alert, server.session->GetLastAlertSent());
        EXPECT_EQ(c.alert == 0 ? S::hsEstablished : S::hsFailed, server.session->GetHandshakeState());
        EXPECT_EQ(c.alert == 0 ? 0 : 1, server.carrier->m_disconnects);
    }
}

// A fatal alert waits in the carrier's queue (its completion deferred): the carrier is closed only
// once the alert has left, and the owner's Disconnect meanwhile waits for it too.
TEST(SecureSessionHostileInputTest, FatalAlertLeavesTheCarrierBeforeItCloses) {
    LoneServer server;
    // Set before the feed, or the alert would complete at once and there would be no waiting to
    // observe.
    server.carrier->m_deferCompletions = true;
    server.Feed(Record(24, {1, 2, 3}));
    EXPECT_EQ(Fatal(S::adUnexpectedMessage), server.session->GetLastAlertSent());
    EXPECT_EQ(0, server.carrier->m_disconnects);
    // The session counts as connected until the carrier is really closed, although it takes no
    // more data, as the refused Send shows.
    EXPECT_EQ(csConnected, server.session->GetConnectionState()) << "still closing";
    EXPECT_EQ(0, server.session->Send("x", 1, nullptr));
    // The owner's own Disconnect must not cut off the waiting alert, and it must not lead to a
    // second close later: the count goes from 0 to 1 only on completion.
    server.session->Disconnect();
    EXPECT_EQ(0, server.carrier->m_disconnects);
    server.carrier->CompleteDeferred(kTransportSent);
    EXPECT_EQ(1, server.carrier->m_disconnects);
    EXPECT_EQ(csDisconnected, server.session->GetConnectionState());
    // The last record sent is the alert (the version's minor is 0 before any ClientHello).
    const Bytes alert = {S::ctAlert, 3, 0, 0, 2, S::alFatal, S::adUnexpectedMessage};
    // Makes the step back of seven bytes from the end valid: 5 of record header and 2 of alert.
    ASSERT_GE(server.carrier->m_sent.size(), alert.size());
    EXPECT_TRUE(std::equal(alert.begin(), alert.end(), server.carrier->m_sent.end() - 7));
}

// At namespace scope because the clock callback captures nothing and can only reach a variable
// with static storage.
int64_t s_fakeTicks = 0;

// An alert that never leaves (the peer reads nothing) holds the close back at most kFatalCloseDelayUs.
TEST(SecureSessionHostileInputTest, FatalCloseRunsAtTheDeadlineWhenTheAlertNeverLeaves) {
    // Puts the platform clock back however the test ends. It is declared before the server and so
    // destroyed after it, which means the session is still torn down under the fake clock.
    struct SClockGuard {
        SClockGuard() {
            // With 1'000'000 ticks to the second a tick is a microsecond, so kFatalCloseDelayUs
            // can be added to the ticks as it is.
            InitializeClock(1'000'000, [] { return s_fakeTicks; });
        }
        ~SClockGuard() { ResetClockToPlatform(); }
    } clock;
    s_fakeTicks = 1'000'000;
    LoneServer server;
    server.carrier->m_deferCompletions = true;
    server.Feed(Record(S::ctApplicationData, {'h', 'i'}));
    EXPECT_EQ(Fatal(S::adUnexpectedMessage), server.session->GetLastAlertSent());
    // One microsecond short of the deadline nothing may close, and at the deadline itself it must.
    // No timer runs here: asking for the connection state gives the session its chance to look at
    // the clock.
    s_fakeTicks += S::kFatalCloseDelayUs - 1;
    server.session->GetConnectionState();
    EXPECT_EQ(0, server.carrier->m_disconnects);
    s_fakeTicks += 1;
    EXPECT_EQ(csDisconnected, server.session->GetConnectionState());
    EXPECT_EQ(1, server.carrier->m_disconnects);
    EXPECT_TRUE(server.carrier->m_deferred.empty());  // the close dropped the alert
}

}  // namespace
