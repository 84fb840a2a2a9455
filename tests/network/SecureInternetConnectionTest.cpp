// The secure connection wrapper over a connection double and a session double with the real framing:
// packet fetching by the length at byte 3, plaintext handed out in pieces, the failure flag and the
// resets that clear it, sends refused before the session spends key stream, and the pass-through
// queries. The wrapper over the real session and real TCP is tested with the security layer.
#include "network/SecureInternetConnection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "doubles/ConnectionEventRecorder.h"
#include "doubles/FakeWrappedConnection.h"
#include "doubles/FakeSecureSession.h"
#include "doubles/RecordingProtocolManager.h"
#include "tests/support/MemoryLogger.h"

namespace {

using Session = FakeSecureSession;

// Runs the wrapper against doubles on both sides, so each test can see what crosses each boundary.
// Input goes from chunks queued in the connection, through the reader, to the wrapper, which
// passes whole packets to the session and keeps the plaintext for Receive. Output goes from Send
// to the session, which encodes or holds it, and then into the connection's list of sent packets.
// Queries such as GetReadQueueState also fetch and decode, so a query in a test is often the step
// that moves the input. A Send result of 0 means refused with the state unchanged, while -1 means
// the wrapper has failed.
class SecureInternetConnectionTest : public ::testing::Test {
protected:
    // The fixture holds one reference to the session and the wrapper takes a second, which is the
    // count of 2 that the reference checks below start from.
    SecureInternetConnectionTest()
        : session(MakeSticky<FakeSecureSession>()), reader(&connection),
          wrapper(MakeSticky<CSecureInternetConnection>(session.Get())) {
        wrapper->SetConnection(&connection, &reader);
        wrapper->SetLogger(&logger);
    }

    int32_t SendText(const std::string& text, IDataTransportHandler* handler = nullptr) {
        return wrapper->Send(text.data(), static_cast<int32_t>(text.size()), handler);
    }
    // Everything Receive gives now, read with `bufferSize` bytes at a time; the sizes of the reads.
    std::string ReceiveAll(int32_t bufferSize = 65536, std::vector<int32_t>* sizes = nullptr) {
        std::string data;
        std::vector<char> buffer(static_cast<size_t>(bufferSize));
        // The bound ends the loop even if the wrapper keeps returning data, so such a bug shows as
        // a wrong result and not as a hang.
        for (int i = 0; i < 100000; ++i) {
            const int32_t n = wrapper->Receive(buffer.data(), bufferSize);
            // Both 0 (nothing now) and a negative result end the loop, so a caller that must tell
            // an empty queue from a failure also has to check HasFailed.
            if (n < 1) break;
            if (sizes) sizes->push_back(n);
            data.append(buffer.data(), static_cast<size_t>(n));
        }
        return data;
    }
    // Drops whatever input is left in the reader and the connection.
    void DrainInput() {
        // The reader is emptied first and the connection is then read directly, past the wrapper,
        // so no byte of the leftovers is parsed as a packet.
        reader.Reset();
        char buffer[4096];
        for (int i = 0; i < 1000 && connection.Receive(buffer, sizeof(buffer)) > 0; ++i) {
        }
    }
    // Checks every sign of failure together: the flag, the log record, a closed read queue, no
    // room either way and a refused send. The wrapped connection must be willing to take packets
    // when this is called, or the -1 at the end could come from a fresh refusal instead of the
    // flag.
    void ExpectFailedWith(const std::u16string& text) {
        EXPECT_TRUE(wrapper->HasFailed());
        const CMemoryLogger::SEntry entry = logger.Find(text);
        EXPECT_EQ(kLogLevelFailure, entry.Level) << "no failure record with the text";
        EXPECT_EQ(rqsClosed, wrapper->GetReadQueueState());
        EXPECT_EQ(0, wrapper->GetAvailableReadQueueLength());
        EXPECT_EQ(0, wrapper->GetAvailableWriteQueueLength());
        EXPECT_EQ(-1, SendText("x"));
    }

    // Members are destroyed in reverse order, so the wrapper goes first while the reader, session,
    // connection and logger it uses still exist. Keep the wrapper last, and the connection before
    // the reader that is built on its address.
    CMemoryLogger logger{kLogLevelChatter};
    FakeWrappedConnection connection;
    CStickyPtr<FakeSecureSession> session;
    CBufferedConnectionReader reader;
    CStickyPtr<CSecureInternetConnection> wrapper;
};

TEST_F(SecureInternetConnectionTest, AnEstablishedSendIsOnePacketOnTheWrappedConnection) {
    // Marks the exchange as done, so the send goes out as a data packet at once and is not held
    // behind a request.
    session->established = true;
    CompletionCounter notified;
    EXPECT_EQ(5, SendText("hello", &notified));
    ASSERT_EQ(1u, connection.sent.size());
    EXPECT_EQ(Session::Packet(Session::kTypeData, "hello"), connection.sent[0]);
    EXPECT_EQ(1, notified.Calls());
    EXPECT_EQ(1, notified.WithResult(kTransportSent));
    // The handler is told the 5 bytes of plaintext, not the 22 bytes that the packet takes with
    // its 17 bytes of overhead.
    EXPECT_EQ(5, notified.Bytes());
    // The packet was completed by the wrapped connection, which gave the session its reference back.
    EXPECT_EQ(1, session->completions);
    // Back to the fixture's and the wrapper's references; a packet still in flight would hold
    // another.
    EXPECT_EQ(2, static_cast<AutoDeleteThreadObjectImpl<FakeSecureSession>*>(session.Get())->GetRefCount());
}

TEST_F(SecureInternetConnectionTest, TheFirstSendHoldsTheDataUntilTheExchangeCompletes) {
    // The result is the full 4 bytes although just the request has gone out: the session has
    // accepted the text and keeps it, so the caller must not send it again.
    EXPECT_EQ(4, SendText("data"));
    ASSERT_EQ(1u, connection.sent.size());
    EXPECT_EQ(Session::kTypeRequest, Session::ContentType(connection.sent[0]));
    // While the request is outstanding nothing more is taken.
    EXPECT_EQ(0, wrapper->GetAvailableWriteQueueLength());
    // The recorded calls show that this text was stopped in the wrapper and never reached the
    // session.
    EXPECT_EQ(0, SendText("more"));
    EXPECT_EQ((std::vector<std::string>{"data"}), session->sendCalls);
    connection.AddChunk(Session::Packet(Session::kTypeConfirm, ""));
    // This query does the work: it fetches the confirm, the session completes the exchange, and
    // the held text is sent before the call returns.
    EXPECT_EQ(rqsEmpty, wrapper->GetReadQueueState());  // the confirm carries no plaintext
    ASSERT_EQ(2u, connection.sent.size());
    EXPECT_EQ(Session::Packet(Session::kTypeData, "data"), connection.sent[1]);
    EXPECT_EQ(CSecureInternetConnection::kMaxSendLength, wrapper->GetAvailableWriteQueueLength());
    EXPECT_TRUE(logger.Contains(u"Secure session connection confirmed"));
    EXPECT_EQ(kLogLevelDetail, logger.Find(u"Secure session connection confirmed").Level);
}

TEST_F(SecureInternetConnectionTest, AvailableWriteLengthLeavesRoomForOnePacketsOverhead) {
    session->established = true;
    // The expected value is the room, cut to 131072, less 17 and not below 0. So 1017 gives 1000,
    // 17 gives 0 because only the overhead would fit, and 262104 is cut to 131072 and gives
    // 131055.
    struct Case {
        int32_t room;
        int32_t expected;
    } const cases[] = {{0, 0}, {17, 0}, {18, 1}, {1017, 1000}, {131072, 131055}, {262104, 131055}};
    for (const Case& c : cases) {
        connection.room = c.room;
        connection.maximal = c.room;
        EXPECT_EQ(c.expected, wrapper->GetAvailableWriteQueueLength()) << c.room;
        EXPECT_EQ(c.expected, wrapper->GetMaximalWriteQueueLength()) << c.room;
    }
}

TEST_F(SecureInternetConnectionTest, APacketInThreePiecesIsDecodedOnlyWhenTheLastPieceIsIn) {
    // The packet is 42 bytes, 17 of overhead and 25 of text, cut into 5, 10 and 27. The first
    // piece ends inside the length field at bytes 3 to 6; the second completes that field but
    // leaves the packet 27 bytes short. So waiting for the length and waiting for the body are
    // both covered.
    const std::string packet = Session::Packet(Session::kTypeData, "twenty-five bytes of text");
    connection.AddChunk(packet.substr(0, 5), false);
    connection.AddChunk(packet.substr(5, 10), false);
    connection.AddChunk(packet.substr(15), false);
    for (int piece = 0; piece < 2; ++piece) {
        ASSERT_TRUE(connection.ReleaseNext());
        // A partial packet must look like an empty queue, not an error, and the session must not
        // see any of it.
        EXPECT_EQ(rqsEmpty, wrapper->GetReadQueueState()) << piece;
        EXPECT_EQ(0, wrapper->GetAvailableReadQueueLength()) << piece;
        EXPECT_TRUE(session->received.empty()) << piece;
    }
    ASSERT_TRUE(connection.ReleaseNext());
    EXPECT_EQ(rqsDataWaiting, wrapper->GetReadQueueState());
    EXPECT_EQ(25, wrapper->GetAvailableReadQueueLength());
    ASSERT_EQ(1u, session->received.size());
    EXPECT_EQ(packet, session->received[0]);
    EXPECT_EQ("twenty-five bytes of text", ReceiveAll());
}

TEST_F(SecureInternetConnectionTest, ReceiveHandsOutPlaintextInPiecesThenDecodesTheNextPacket) {
    connection.AddChunk(Session::Packet(Session::kTypeData, "abcdefghijklmnopqrstuvwxy") +
                        Session::Packet(Session::kTypeData, "12345"));
    std::vector<int32_t> sizes;
    EXPECT_EQ("abcdefghijklmnopqrstuvwxy12345", ReceiveAll(10, &sizes));
    // The third read returns the 5 bytes left of the first packet and is not topped up from the
    // second, so a short read does not mean that the input has run out.
    EXPECT_EQ((std::vector<int32_t>{10, 10, 5, 5}), sizes);
    EXPECT_EQ(2u, session->received.size());
    EXPECT_EQ(rqsEmpty, wrapper->GetReadQueueState());
}

TEST_F(SecureInternetConnectionTest, PacketsWithoutPlaintextDoNotStrandThePacketsBehindThem) {
    // One read brings a key packet, an empty data packet and data: one Receive reaches the data.
    connection.AddChunk(Session::Packet(Session::kTypeRequest, "") + Session::Packet(Session::kTypeData, "") +
                        Session::Packet(Session::kTypeData, "after"));
    // The length query alone must get past the two packets without plaintext. If it stopped at the
    // first, a caller that reads only when the length is positive would never reach the data.
    EXPECT_EQ(5, wrapper->GetAvailableReadQueueLength());
    EXPECT_EQ("after", ReceiveAll());
    ASSERT_EQ(1u, connection.sent.size());
    EXPECT_EQ(Session::kTypeConfirm, Session::ContentType(connection.sent[0]));
}

TEST_F(SecureInternetConnectionTest, ThePacketLengthFromThePeerIsCheckedBeforeItIsRead) {
    // The limits are inclusive: 131072 is the largest packet and 17, overhead with no payload, the
    // smallest. 0xFFFFFFFF must be reported as an overflow; taken as a signed 32-bit number it
    // would be -1 and look too short.
    struct Case {
        uint32_t totalLength;
        const char16_t* error;  // null: accepted
    } const cases[] = {
        {131072, nullptr},
        {17, nullptr},
        {131073, u"Fetch buffer overflow"},
        {0xFFFFFFFFu, u"Fetch buffer overflow"},
        {16, u"Fetch packet too short"},
        {8, u"Fetch packet too short"},
        {0, u"Fetch packet too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.totalLength);
        // A refused case leaves bytes behind, and the next case would read them as its own header.
        // The reset that follows clears the failure flag, which draining does not touch.
        DrainInput();
        wrapper->ResetSecureSession();
        logger.Clear();
        session->received.clear();
        if (!c.error) {
            // A total of 17 gives an empty payload, for which ReceiveAll returns an empty string
            // either way; the count of received packets is what proves that the packet was
            // decoded.
            const std::string payload(c.totalLength - 17, 'p');
            connection.AddChunk(Session::Packet(Session::kTypeData, payload));
            EXPECT_EQ(payload, ReceiveAll());
            ASSERT_EQ(1u, session->received.size());
            EXPECT_EQ(c.totalLength, session->received[0].size());
            EXPECT_FALSE(wrapper->HasFailed());
            continue;
        }
        // Starts from a valid 17-byte packet and overwrites just its length. With the 64 bytes
        // added there are 81 bytes waiting, so the short lengths are refused for their value and
        // not for lack of input.
        std::string header = Session::Packet(Session::kTypeData, "");
        WriteUInt32BE(reinterpret_cast<uint8_t*>(header.data()) + 3, c.totalLength);
        connection.AddChunk(header + std::string(64, 'q'));
        // Asking for zero bytes gives 0 and needs no buffer, even with a bad length waiting.
        EXPECT_EQ(0, wrapper->Receive(nullptr, 0));
        EXPECT_EQ(rqsClosed, wrapper->GetReadQueueState());
        EXPECT_TRUE(session->received.empty());
        ExpectFailedWith(c.error);
        // Nothing more is read while failed.
        EXPECT_EQ(0u, ReceiveAll().size());
    }
}

TEST_F(SecureInternetConnectionTest, ASessionErrorFailsTheWrapperUntilAReset) {
    session->established = true;
    session->errorOnReceive = u"Checksum failed badly";
    connection.AddChunk(Session::Packet(Session::kTypeData, "abc"));
    EXPECT_EQ(0, wrapper->GetAvailableReadQueueLength());
    ExpectFailedWith(u"Checksum failed badly");
    // The failure stays local: no packet is sent to the peer in answer to it.
    EXPECT_TRUE(connection.sent.empty());
}

TEST_F(SecureInternetConnectionTest, DisconnectReconnectAndConnectResetTheSessionFirst) {
    RecordingProtocolManager manager;
    // Each case pairs a call with the counter it must raise on the wrapped connection, so one loop
    // can check both the reset and the forwarding.
    struct Case {
        const char* name;
        std::function<void()> call;
        int FakeWrappedConnection::*counter;
    } const cases[] = {
        {"Disconnect", [&] { wrapper->Disconnect(); }, &FakeWrappedConnection::disconnects},
        {"Reconnect", [&] { EXPECT_EQ(rrStarted, wrapper->Reconnect()); }, &FakeWrappedConnection::reconnects},
        {"Connect", [&] { EXPECT_TRUE(wrapper->Connect("relay.example", true, 5500, &manager)); },
         &FakeWrappedConnection::connects},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session->errorOnReceive = u"Broken";
        connection.AddChunk(Session::Packet(Session::kTypeData, "abc"));
        // The query fetches the packet, and the session's error then sets the failure flag that
        // the call under test has to clear.
        EXPECT_EQ(rqsClosed, wrapper->GetReadQueueState());
        ASSERT_TRUE(wrapper->HasFailed());
        session->errorOnReceive.clear();
        const int resets = session->resets;
        const int calls = connection.*c.counter;
        c.call();
        EXPECT_EQ(resets + 1, session->resets);
        EXPECT_EQ(calls + 1, connection.*c.counter);
        EXPECT_FALSE(wrapper->HasFailed());
        // A new exchange starts with the next send.
        connection.sent.clear();
        EXPECT_EQ(3, SendText("new"));
        ASSERT_EQ(1u, connection.sent.size());
        EXPECT_EQ(Session::kTypeRequest, Session::ContentType(connection.sent[0]));
        // The send above left a request outstanding; this drops it so that the next case does not
        // start in the middle of an exchange.
        wrapper->ResetSecureSession();
    }
    // These values come from the Connect case, the only one with arguments, and show that they are
    // forwarded unchanged.
    EXPECT_EQ("relay.example", connection.connectHost);
    EXPECT_TRUE(connection.connectLookup);
    EXPECT_EQ(5500u, connection.connectPort);
    EXPECT_EQ(&manager, connection.connectManager);
}

TEST_F(SecureInternetConnectionTest, ANewTransportDropsWhatTheOldOneLeftInTheReader) {
    session->established = true;
    struct Case {
        const char* name;
        std::function<void()> restart;
    } const cases[] = {
        {"Reconnect", [&] { wrapper->Reconnect(); }},
        {"Connect", [&] { wrapper->Connect("127.0.0.1", false, 1, nullptr); }},
        {"Disconnect", [&] { wrapper->Disconnect(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves old data at three stages: 10 of the 13 decoded bytes after the short read, a
        // whole packet not yet decoded, and 11 bytes that are not a full packet.
        connection.AddChunk(Session::Packet(Session::kTypeData, "old plaintext") +
                            Session::Packet(Session::kTypeData, "old buffered") + "half a pack");
        char buffer[3];
        EXPECT_EQ(3, wrapper->Receive(buffer, sizeof(buffer)));
        // Confirms that old bytes really sit in the reader. Without this the test could pass even
        // if a restart left the reader alone.
        EXPECT_GT(reader.GetBufferedLength(), 0);
        c.restart();
        session->established = true;
        connection.AddChunk(Session::Packet(Session::kTypeData, "new"));
        EXPECT_EQ("new", ReceiveAll());
        EXPECT_FALSE(wrapper->HasFailed());
    }
}

TEST_F(SecureInternetConnectionTest, AResetDropsAPacketHalfFetched) {
    session->established = true;
    const std::string old = Session::Packet(Session::kTypeData, "stale bytes of an old exchange");
    // The old packet is 47 bytes and 12 of them arrive, enough to know the length and wait for 35
    // more. If the reset kept that state, the 22-byte fresh packet would be taken as part of the
    // missing rest and nothing would come out.
    connection.AddChunk(old.substr(0, 12));
    EXPECT_EQ(rqsEmpty, wrapper->GetReadQueueState());
    wrapper->ResetSecureSession();
    connection.AddChunk(Session::Packet(Session::kTypeData, "fresh"));
    EXPECT_EQ("fresh", ReceiveAll());
    EXPECT_FALSE(wrapper->HasFailed());
}

TEST_F(SecureInternetConnectionTest, SendsTheWrapperCannotCarryAreRefusedWithNothingChanged) {
    session->established = true;
    const std::string largest(CSecureInternetConnection::kMaxSendLength, 'L');
    const std::string oversize(CSecureInternetConnection::kMaxSendLength + 1, 'O');
    // A bad size or pointer is the caller's mistake, so the answer is 0 and the connection stays
    // usable, as the largest send below shows.
    EXPECT_EQ(0, SendText(oversize));
    EXPECT_EQ(0, wrapper->Send("abc", 0, nullptr));
    EXPECT_EQ(0, wrapper->Send("abc", -3, nullptr));
    EXPECT_EQ(0, wrapper->Send(nullptr, 3, nullptr));
    EXPECT_TRUE(session->sendCalls.empty());
    EXPECT_FALSE(wrapper->HasFailed());
    EXPECT_EQ(CSecureInternetConnection::kMaxSendLength, SendText(largest));
    ASSERT_EQ(1u, connection.sent.size());
    // The largest text of 131055 bytes plus 17 fills the packet limit exactly.
    EXPECT_EQ(131072u, connection.sent[0].size());
}

TEST_F(SecureInternetConnectionTest, ASendWithoutRoomIsRefusedBeforeTheSessionSpendsKeyStream) {
    session->established = true;
    CompletionCounter notified;
    connection.room = 21;  // 5 bytes need 22
    EXPECT_EQ(0, SendText("hello", &notified));
    // There is room now, but the connection is not up yet, so the state has to be checked as well
    // as the room.
    connection.state = csConnecting;
    connection.room = 1000;
    EXPECT_EQ(0, SendText("hello", &notified));
    EXPECT_TRUE(session->sendCalls.empty());
    // A refused send never calls the handler, so the caller learns of it from the result alone.
    EXPECT_EQ(0, notified.Calls());
    connection.state = csConnected;
    connection.room = 22;
    // With exactly 22 bytes of room the same text goes through, so the limit is inclusive and the
    // earlier refusals left nothing behind.
    EXPECT_EQ(5, SendText("hello", &notified));
    EXPECT_EQ(1, notified.Calls());
}

TEST_F(SecureInternetConnectionTest, APacketTheWrappedConnectionRefusesFailsTheWrapper) {
    session->established = true;
    connection.refuseSends = true;
    CompletionCounter notified;
    // The room check passed and the session has already encoded the packet, so this cannot be a
    // harmless 0 as for a send refused earlier.
    EXPECT_EQ(-1, SendText("hello", &notified));
    EXPECT_EQ(0, notified.Calls());
    EXPECT_EQ(1, session->refusals);
    // The session's reference for the packet came back at once.
    EXPECT_EQ(2, static_cast<AutoDeleteThreadObjectImpl<FakeSecureSession>*>(session.Get())->GetRefCount());
    // Lets the connection accept packets again, so that the -1 checked next can come only from the
    // failure flag.
    connection.refuseSends = false;
    ExpectFailedWith(u"Secure packet refused by the connection");
}

TEST_F(SecureInternetConnectionTest, AFlushRefusedInsideTheReceivePathFailsTheWrapper) {
    EXPECT_EQ(4, SendText("data"));
    connection.refuseSends = true;
    connection.AddChunk(Session::Packet(Session::kTypeConfirm, ""));
    // The confirm read here makes the session send the held text, which the connection refuses. No
    // Send call is running to return -1, so the failure has to show in the state this query
    // returns.
    EXPECT_EQ(rqsClosed, wrapper->GetReadQueueState());
    connection.refuseSends = false;
    ExpectFailedWith(u"Secure packet refused by the connection");
}

TEST_F(SecureInternetConnectionTest, HeldDataAtItsLimitRefusesMoreInsteadOfDroppingIt) {
    // A server in the middle of an exchange holds what it is given without a request of its own.
    for (size_t i = 0; i < Session::kHeldLimit; ++i) {
        session->held.push_back("h" + std::to_string(i));
    }
    EXPECT_EQ(0, SendText("one too many"));
    EXPECT_TRUE(session->sendCalls.empty());
    EXPECT_EQ(Session::kHeldLimit, session->held.size());
    EXPECT_EQ(0, wrapper->GetAvailableWriteQueueLength());
    // Full is a temporary condition and not a failure, so the caller keeps its text and can try
    // again.
    EXPECT_FALSE(wrapper->HasFailed());
}

TEST_F(SecureInternetConnectionTest, QueriesAndSettersReachTheWrappedConnection) {
    EXPECT_EQ(77, wrapper->GetCurrentWriteQueueLength());
    EXPECT_EQ(csConnected, wrapper->GetConnectionState());
    EXPECT_EQ(4242, wrapper->GetOutputQueueDelayTime());
    EXPECT_STREQ("127.0.0.9", wrapper->GetLocalAddress());
    EXPECT_EQ(5099u, wrapper->GetLocalPort());
    // The two values lie on either side of the double's limit, which shows that the period is
    // passed on and the answer is returned as it is.
    EXPECT_TRUE(wrapper->HasElapsed(999));
    EXPECT_FALSE(wrapper->HasElapsed(1000));
    wrapper->SetLocalAddress("10.1.2.3");
    wrapper->SetLocalInterfaceName(u"wlan9");
    EXPECT_EQ("10.1.2.3", connection.localAddress);
    EXPECT_EQ(u"wlan9", connection.interfaceName);
    wrapper->SetLocalAddress(nullptr);
    EXPECT_EQ("", connection.localAddress);
    // Another test gets rrStarted from the same call, so the wrapper returns the connection's own
    // result and not a fixed one.
    connection.reconnectResult = rrNotPossible;
    EXPECT_EQ(rrNotPossible, wrapper->Reconnect());
}

TEST_F(SecureInternetConnectionTest, WithoutAWrappedConnectionEverySlotAnswersQuietly) {
    // Shares the fixture's session but never gets SetConnection, so each call below runs without a
    // connection or a reader.
    CStickyPtr<CSecureInternetConnection> bare = MakeSticky<CSecureInternetConnection>(session.Get());
    EXPECT_EQ(0, bare->GetCurrentWriteQueueLength());
    EXPECT_EQ(csDisconnected, bare->GetConnectionState());
    EXPECT_EQ(rqsNotOpen, bare->GetReadQueueState());
    EXPECT_EQ(0, bare->GetAvailableReadQueueLength());
    EXPECT_EQ(0, bare->GetAvailableWriteQueueLength());
    EXPECT_EQ(0, bare->GetMaximalWriteQueueLength());
    EXPECT_EQ(0, bare->GetOutputQueueDelayTime());
    // The address is an empty string and not null, so callers can use it without a check.
    EXPECT_STREQ("", bare->GetLocalAddress());
    EXPECT_EQ(0u, bare->GetLocalPort());
    EXPECT_TRUE(bare->HasElapsed(1'000'000));
    EXPECT_EQ(rrNotPossible, bare->Reconnect());
    EXPECT_FALSE(bare->Connect("127.0.0.1", false, 1, nullptr));
    // With no connection a send is refused with 0; it does not put the wrapper into the failed
    // state that gives -1.
    EXPECT_EQ(0, bare->Send("abc", 3, nullptr));
    char buffer[8];
    EXPECT_EQ(0, bare->Receive(buffer, sizeof(buffer)));
    bare->Disconnect();
    bare->SetLocalAddress("1.2.3.4");
}

TEST_F(SecureInternetConnectionTest, DestructionClearsTheSessionsHandlerAndReleasesIt) {
    auto* counted = static_cast<AutoDeleteThreadObjectImpl<FakeSecureSession>*>(session.Get());
    EXPECT_EQ(2, counted->GetRefCount());
    EXPECT_EQ(static_cast<ISecureSessionHandler*>(wrapper.Get()), session->handler);
    EXPECT_EQ(&logger, session->logger);
    // Drops the fixture's reference, which destroys the wrapper while the session lives on through
    // the fixture's own pointer.
    wrapper = nullptr;
    EXPECT_EQ(1, counted->GetRefCount());
    // The session outlives the wrapper here, so a handler or logger left in place could be called
    // after the wrapper or its owner is gone.
    EXPECT_EQ(nullptr, session->handler);
    EXPECT_EQ(nullptr, session->logger);
}

TEST_F(SecureInternetConnectionTest, SessionTextsAreLoggedAtTheirLevels) {
    // Calls the handler directly, as the session would, so the logging is tested without any
    // packet.
    session->handler->OnSessionInfo(u"Secure session connection request was sent");
    EXPECT_EQ(kLogLevelDetail, logger.Find(u"Secure session connection request was sent").Level);
    EXPECT_FALSE(wrapper->HasFailed());
    // Detail records are dropped at this level while failure records still pass, which the error
    // below relies on.
    logger.SetLogLevel(kLogLevelNormal);
    session->handler->OnSessionInfo(u"Not at level 2");
    EXPECT_FALSE(logger.Contains(u"Not at level 2"));
    session->handler->OnSessionError(u"SendSecurePacket - buffer overflow");
    ExpectFailedWith(u"SendSecurePacket - buffer overflow");
}

}  // namespace
