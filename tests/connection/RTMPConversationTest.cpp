// RTMP conversations on an in-memory connection: both sides of the handshake, the message loop with
// a scripted message reader, and the messages the context writes, against bytes laid out by hand from
// the published RTMP handshake and chunk formats.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "platform/Wait.h"
#include "tests/connection/doubles/FakeInternetConnection.h"
#include "tests/connection/doubles/FakeMessagingManager.h"
#include "tests/support/MemoryLogger.h"

namespace {

// Messages framed as one type byte, one length byte and the body; a type of 0xFF fails the stream.
class ScriptedReader : public IRTMPMessageReader {
  public:
    // Resumes where the last call stopped: m_have and m_buffer survive a pending result, so a
    // message may be split at any byte. The second half of the loop condition is reached only once
    // two bytes are held, so the length byte is never used before it has arrived.
    int32_t ReadMessage(IBufferedReader& reader, SRTMPMessage* pMessage) override {
        while (m_have < 2 || m_have < 2 + m_buffer[1]) {
            // Asks for no more than the current message still lacks, so bytes of the next message
            // stay in the reader. With 05 02 held, want is 2 + 2 - 2 = 2, the two body bytes.
            const int32_t want = m_have < 2 ? 2 - m_have : 2 + m_buffer[1] - m_have;
            const int32_t n = reader.Read(m_buffer + m_have, want, false);
            if (n < 0) return rmrFailed;
            if (n == 0) return rmrPending;
            m_have += n;
        }
        // Reset before the type is judged, so the next call starts a new message after a failure
        // as well as after a complete one.
        m_have = 0;
        // Judged after the loop, so a failing message needs its length byte too; a lone FF would
        // just stay pending.
        if (m_buffer[0] == 0xFF) return rmrFailed;
        pMessage->m_bTypeID = m_buffer[0];
        // Points into m_buffer, not at a copy: the body is good only until the next ReadMessage
        // call writes over it.
        pMessage->m_pBody = m_buffer + 2;
        pMessage->m_dwLength = m_buffer[1];
        return rmrComplete;
    }

  private:
    // Two header bytes plus 255, the largest body one length byte can announce, so the loop cannot
    // run past the end.
    uint8_t m_buffer[2 + 255] = {};
    int32_t m_have = 0;
};

// Supplies the reader that an RTMP conversation needs and records what the context hands over. The
// refusal test uses the plain FakeMessagingManager instead, because with this one the handshake
// would go ahead.
class RTMPManager : public FakeMessagingManager {
  public:
    // Each call makes a new reader, so contexts that share one manager do not mix their half-read
    // messages.
    std::unique_ptr<IRTMPMessageReader> CreateRTMPMessageReader() override {
        return std::make_unique<ScriptedReader>();
    }
    // Stores the type byte followed by the body as one string, so type 05 with body "xy" becomes
    // "\x05xy". The copy is needed because the body lies in the reader's buffer.
    bool HandleRTMPMessage(CMessagingConnectionContext*, const SRTMPMessage& message) override {
        messages.push_back(std::string(1, static_cast<char>(message.m_bTypeID)) +
                           std::string(reinterpret_cast<const char*>(message.m_pBody), message.m_dwLength));
        return true;
    }
    bool HandleRTMPClientHandshake(CMessagingConnectionContext*) override {
        ++clientHandshakes;
        return true;
    }
    std::vector<std::string> messages;
    int clientHandshakes = 0;
};

// Members are destroyed in reverse order, so the context pointer is released before the logger,
// connection and manager whose addresses Start gave to the context. Keep the context declared
// last.
struct RTMPFixture {
    RTMPManager manager;
    FakeInternetConnection connection;
    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();

    RTMPFixture() {
        context->SetSleepFunction([](uint32_t) {});
    }
    // On the server side the format starts as cfUnknown and has to be found from the input, which
    // is why those tests feed the byte 03 first. The client side knows its protocol from the start
    // and passes cfRTMP.
    bool Start(bool serverSide = true) {
        context->SetTimeouts(60, serverSide);
        return context->StartTCPClientConnection(&manager, &connection, serverSide, "127.0.0.9", "127.0.0.9",
                                                 5555, false, &logger, nullptr,
                                                 serverSide ? cfUnknown : cfRTMP, false);
    }
    // Makes one pass: adds the bytes, then calls Converse once with the context locked. Tests that
    // count passes rely on this one-to-one relation. False means that the conversation is over.
    bool Feed(const std::string& bytes) {
        connection.AddInput(bytes);
        context->Lock(INFINITE);
        const bool result = context->Converse();
        context->Unlock();
        return result;
    }
};

// Makes a handshake block of 1536 bytes in which byte i is seed + 13 * i, cut to eight bits.
// Block(5) starts 5, 18, 31, 44. As 13 is odd, the values repeat only after 256 bytes, so an echo
// copied from a slightly wrong offset does not compare equal.
std::string Block(char seed) {
    std::string block(1536, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(seed + i * 13);
    return block;
}

TEST(RTMPConversationTest, C0AndC1InOneSegmentGetS0S1AndS2EchoingC1) {
    RTMPFixture f;
    ASSERT_TRUE(f.Start());
    const std::string c1 = Block(5);
    ASSERT_TRUE(f.Feed("\x03" + c1));
    const std::string sent = f.connection.Sent();
    // One byte of S0, then S1 and S2 of 1536 bytes each: 3073 in all.
    ASSERT_EQ(sent.size(), 1u + 2 * 1536);
    EXPECT_EQ(sent[0], '\x03');
    EXPECT_EQ(sent.substr(1 + 4, 4), std::string(4, '\0'));  // S1: time, then four zero bytes
    const std::string s2 = sent.substr(1 + 1536);
    EXPECT_EQ(s2.substr(0, 4), c1.substr(0, 4));
    EXPECT_EQ(s2.substr(8), c1.substr(8));  // bytes 4-7 carry this side's time
    EXPECT_TRUE(f.logger.Contains(u"RTMP HS 1 Complete"));
    // The second stage waits for C2, which has not been fed here.
    EXPECT_FALSE(f.logger.Contains(u"RTMP HS 2 Complete"));
}

// The 1536 bytes of C1 come as fifteen pieces of 100 and one of 36. S0 has gone out before them,
// so the sent size stays 1 until the pass at offset 1500, where 1500 + 100 is no longer below
// 1536, and then jumps to 3073.
TEST(RTMPConversationTest, C1InPiecesCompletesOnItsSixteenthPassThenMessagesReachTheManager) {
    RTMPFixture f;
    ASSERT_TRUE(f.Start());
    ASSERT_TRUE(f.Feed("\x03"));
    const std::string c1 = Block(9);
    for (size_t at = 0; at < c1.size(); at += 100) {
        EXPECT_TRUE(f.Feed(c1.substr(at, 100)));
        EXPECT_EQ(f.connection.Sent().size(), at + 100 < c1.size() ? 1u : 1u + 2 * 1536) << at;
    }
    // In state 2 S1 and S2 are sent and C2 is awaited; in state 3 messages are read.
    EXPECT_EQ(f.context->GetRTMPState(), 2);
    // C2 and two messages, the second split across passes.
    ASSERT_TRUE(f.Feed(Block(1) + std::string("\x14\x03"
                                              "abc\x05\x02",
                                              7)));
    // The same pass took C2, the whole message "abc" and the two header bytes of the next one.
    // State 3 depends on C2 alone, not on the message that is still incomplete.
    EXPECT_EQ(f.context->GetRTMPState(), 3);
    ASSERT_TRUE(f.Feed("xy"));
    ASSERT_EQ(f.manager.messages.size(), 2u);
    // The literal is split because a, b and c are hex digits and would be read as part of the \x14
    // escape. In "\x05xy" below, x ends the escape by itself.
    EXPECT_EQ(f.manager.messages[0],
              "\x14"
              "abc");
    EXPECT_EQ(f.manager.messages[1], "\x05xy");
    EXPECT_TRUE(f.logger.Contains(u"RTMP HS 2 Complete"));
    // A stream the reader cannot follow ends the conversation.
    EXPECT_FALSE(f.Feed(std::string("\xFF\x00", 2)));
    EXPECT_TRUE(f.logger.Contains(u"RTMP Failure"));
}

// Builds its own objects instead of using RTMPFixture, since the fixture's manager would supply a
// reader.
TEST(RTMPConversationTest, WithoutAReaderFromTheManagerTheConversationIsRefused) {
    FakeMessagingManager manager;
    FakeInternetConnection connection;
    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
    context->SetSleepFunction([](uint32_t) {});
    ASSERT_TRUE(context->StartTCPClientConnection(&manager, &connection, true, "127.0.0.9", "127.0.0.9", 5555,
                                                  false, &logger, nullptr, cfUnknown, false));
    connection.AddInput("\x03" + Block(2));
    context->Lock(INFINITE);
    EXPECT_FALSE(context->Converse());
    context->Unlock();
    EXPECT_EQ(connection.state, csDisconnected);
    // The input held a complete C0 and C1, yet not even S0 left: the reader is required before the
    // first answer is written.
    EXPECT_TRUE(connection.Sent().empty());
}

// With the starting chunk size of 128, a body of 300 bytes is cut into 128 + 128 + 44. The first
// piece follows the 12-byte header and each later one a single byte, which gives 12 + 300 + 2 =
// 314 bytes.
TEST(RTMPConversationTest, CommandLongerThanTheChunkSizeIsCutWithContinuationHeaders) {
    RTMPFixture f;
    ASSERT_TRUE(f.Start());
    ASSERT_TRUE(f.Feed("\x03" + Block(3)));
    // Marks the end of the handshake output, so that the comparison covers the command alone.
    const size_t before = f.connection.Sent().size();
    std::string body(300, 'q');
    ASSERT_TRUE(f.context->SendRTMPCommand(1, reinterpret_cast<const uint8_t*>(body.data()), 300));
    const std::string sent = f.connection.Sent().substr(before);
    ASSERT_EQ(sent.size(), 12u + 300 + 2);
    // The body length is big-endian, 00 01 2C = 300, while the stream id 1 at the end is
    // little-endian. The explicit 12 keeps the zero bytes, at which a plain literal would end.
    EXPECT_EQ(sent.substr(0, 12), std::string("\x03\x00\x00\x00\x00\x01\x2C\x14\x01\x00\x00\x00", 12));
    // The continuation bytes stand at offsets 140 and 269: the second comes after the first one
    // and another 128 body bytes.
    EXPECT_EQ(sent[12 + 128], '\xC3');
    EXPECT_EQ(sent[12 + 128 + 1 + 128], '\xC3');
    // After a Set Chunk Size the same command goes in one chunk.
    ASSERT_TRUE(f.context->SendRTMPSetChunkSize(1048576));
    EXPECT_EQ(f.context->GetRTMPOutgoingChunkSize(), 1048576u);
    const size_t mark = f.connection.Sent().size();
    // The last 16 bytes are the Set Chunk Size message itself, a 12-byte header and the size as
    // four big-endian bytes: 1048576 is 00 10 00 00.
    EXPECT_EQ(f.connection.Sent().substr(mark - 16),
              std::string("\x02\x00\x00\x00\x00\x00\x04\x01\x00\x00\x00\x00\x00\x10\x00\x00", 16));
    ASSERT_TRUE(f.context->SendRTMPCommand(1, reinterpret_cast<const uint8_t*>(body.data()), 300));
    EXPECT_EQ(f.connection.Sent().size() - mark, 12u + 300);
}

// Compares each message byte for byte. The headers are 12 bytes long and the bodies 4, 5, 6 and 6,
// hence the lengths 16, 17, 18 and 18. The value 00 13 12 D0 is 1250000.
TEST(RTMPConversationTest, ControlMessagesHaveTheirFixedBodies) {
    RTMPFixture f;
    ASSERT_TRUE(f.Start());
    ASSERT_TRUE(f.Feed("\x03" + Block(4)));
    struct Case {
        // A plain function pointer is enough because the lambdas in the table capture nothing; the
        // context comes in as the argument.
        bool (*send)(CMessagingConnectionContext*);
        std::string bytes;
    } const cases[] = {
        {[](CMessagingConnectionContext* c) { return c->SendRTMPWindowAcknowledgementSize(); },
         std::string("\x02\0\0\0\0\0\x04\x05\0\0\0\0\x00\x13\x12\xD0", 16)},
        {[](CMessagingConnectionContext* c) { return c->SendRTMPSetPeerBandwidth(); },
         std::string("\x02\0\0\0\0\0\x05\x06\0\0\0\0\x00\x13\x12\xD0\x02", 17)},
        {[](CMessagingConnectionContext* c) { return c->SendRTMPStreamBegin(1); },
         std::string("\x02\0\0\0\0\0\x06\x04\0\0\0\0\0\0\0\0\0\x01", 18)},
        {[](CMessagingConnectionContext* c) { return c->SendRTMPBufferReady(1); },
         std::string("\x02\0\0\0\0\0\x06\x04\0\0\0\0\0\x20\0\0\0\x01", 18)},
    };
    for (const Case& c : cases) {
        // Measured anew for each case, so a case does not depend on how much the ones before it
        // wrote.
        const size_t before = f.connection.Sent().size();
        ASSERT_TRUE(c.send(f.context.Get()));
        EXPECT_EQ(f.connection.Sent().substr(before), c.bytes);
    }
}

// Counts the sends that would queue (Send) apart from those offered to an idle connection
// (SendGatheredWhenIdle, which refuses while `writeQueueLength` says output is queued).
class IdleWriteConnection : public FakeInternetConnection {
  public:
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) override {
        // Sends made while SendGatheredWhenIdle is running belong to that write and are passed on
        // without being counted as queued.
        if (!m_bGathering) ++queuedSends;
        return FakeInternetConnection::Send(pData, iLength, pHandler);
    }
    int32_t SendGatheredWhenIdle(const void* const* ppData, const int32_t* piLength,
                                 int32_t iCount) override {
        // Counted before the outcome is known, so an offer that is refused counts as well.
        ++gatheredWrites;
        m_bGathering = true;
        // Calls the IConnection implementation by name. The flag around it marks the sends that
        // this call makes through the override above.
        const int32_t iSent = IConnection::SendGatheredWhenIdle(ppData, piLength, iCount);
        m_bGathering = false;
        return iSent;
    }
    int queuedSends = 0;
    int gatheredWrites = 0;

  private:
    bool m_bGathering = false;
};

// Follows the handshake blocks from the first byte to their release after C2, and checks which
// route each write takes. It needs IdleWriteConnection for the counts, so it repeats the fixture's
// setup by hand.
TEST(RTMPConversationTest, PlayerKeepsNoHandshakeBlocksAndItsOwnBytesGoStraightToAnIdleConnection) {
    RTMPManager manager;
    IdleWriteConnection connection;
    connection.availableWrite = 1 << 20;  // an idle socket takes S1 and S2 whole
    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
    context->SetSleepFunction([](uint32_t) {});
    context->SetTimeouts(60, true);
    ASSERT_TRUE(context->StartTCPClientConnection(&manager, &connection, true, "127.0.0.9", "127.0.0.9", 5555,
                                                  false, &logger, nullptr, cfUnknown, false));
    const auto feed = [&](const std::string& bytes) {
        connection.AddInput(bytes);
        context->Lock(INFINITE);
        const bool result = context->Converse();
        context->Unlock();
        return result;
    };
    ASSERT_TRUE(feed("\x03"));
    EXPECT_TRUE(context->HoldsRTMPHandshakeBlocks());
    // S0, then S1 and S2 together: each one write to the idle connection, nothing queued.
    ASSERT_TRUE(feed(Block(6)));
    EXPECT_EQ(connection.Sent().size(), 1u + 2 * 1536);
    // S0 was the first write and S1 with S2 the second; a separate write for S2 would make this 3.
    EXPECT_EQ(connection.gatheredWrites, 2);
    EXPECT_TRUE(context->HoldsRTMPHandshakeBlocks());
    ASSERT_TRUE(feed(Block(1)));  // C2
    EXPECT_EQ(context->GetRTMPState(), 3);
    // Once C2 is taken the blocks are no longer needed, so an established conversation does not go
    // on holding them.
    EXPECT_FALSE(context->HoldsRTMPHandshakeBlocks());
    ASSERT_TRUE(context->SendRTMPWindowAcknowledgementSize());
    EXPECT_EQ(connection.gatheredWrites, 3);
    EXPECT_EQ(connection.queuedSends, 0);
    // Output queued before: the message goes behind it, whole.
    connection.writeQueueLength = 100;
    const size_t before = connection.Sent().size();
    ASSERT_TRUE(context->SendRTMPStreamBegin(1));
    // With 100 bytes reported as queued the direct write is refused, and the message has to take
    // the queuing Send to keep the order of the output.
    EXPECT_EQ(connection.queuedSends, 1);
    EXPECT_EQ(connection.Sent().substr(before),
              std::string("\x02\0\0\0\0\0\x06\x04\0\0\0\0\0\0\0\0\0\x01", 18));
    // Messages still reach the manager once the blocks are gone.
    ASSERT_TRUE(feed(std::string("\x14\x02ok", 4)));
    ASSERT_EQ(manager.messages.size(), 1u);
    EXPECT_EQ(manager.messages[0], "\x14ok");
}

// A command's answers gathered leave in one write, byte for byte what the messages sent one by one
// make (a gathered Set Chunk Size cuts the messages gathered after it, and is the conversation's once
// written); sends on another conversation, from another thread, in a nested scope or after Send are
// not gathered.
TEST(RTMPConversationTest, GatheredMessagesLeaveInOneWriteAsTheyWouldOneByOne) {
    const std::string body(300, 'c');
    const auto* pBody = reinterpret_cast<const uint8_t*>(body.data());
    // The order matters: Set Chunk Size comes before the command, so the 300 bytes fit in one
    // chunk of 4096. The && chain stops at the first send that fails.
    const auto answer = [&](CMessagingConnectionContext* c) {
        return c->SendRTMPWindowAcknowledgementSize() && c->SendRTMPSetPeerBandwidth() &&
               c->SendRTMPSetChunkSize(4096) && c->SendRTMPCommand(1, pBody, 300);
    };
    // Brings a context through the whole server handshake in two passes, C0 with C1 and then C2,
    // and succeeds only in state 3. The connection is made roomy first, so that direct writes are
    // taken whole.
    const auto start = [](RTMPManager& manager, IdleWriteConnection& connection, CMemoryLogger& logger,
                          CStickyPtr<CMessagingConnectionContext>& context) {
        connection.availableWrite = 1 << 20;
        context->SetSleepFunction([](uint32_t) {});
        context->SetTimeouts(60, true);
        if (!context->StartTCPClientConnection(&manager, &connection, true, "127.0.0.9", "127.0.0.9", 5555,
                                               false, &logger, nullptr, cfUnknown, false))
            return false;
        for (const std::string& bytes : {std::string("\x03") + Block(2), Block(3)}) {
            connection.AddInput(bytes);
            context->Lock(INFINITE);
            const bool bConversed = context->Converse();
            context->Unlock();
            if (!bConversed) return false;
        }
        return context->GetRTMPState() == 3;
    };
    RTMPManager manager;
    CMemoryLogger logger{kLogLevelChatter};
    IdleWriteConnection oneByOne;
    CStickyPtr<CMessagingConnectionContext> plain = MakeSticky<CMessagingConnectionContext>();
    ASSERT_TRUE(start(manager, oneByOne, logger, plain));
    IdleWriteConnection gathered;
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
    ASSERT_TRUE(start(manager, gathered, logger, context));
    IdleWriteConnection otherConnection;
    CStickyPtr<CMessagingConnectionContext> other = MakeSticky<CMessagingConnectionContext>();
    ASSERT_TRUE(start(manager, otherConnection, logger, other));

    // The marks leave out the handshake, which has already written to every connection.
    const size_t plainMark = oneByOne.Sent().size();
    const int plainWrites = oneByOne.gatheredWrites;
    ASSERT_TRUE(answer(plain.Get()));
    // Without a gathering scope each of the four messages is a write of its own. Their bytes, 361
    // in all, are what the gathered write has to match.
    EXPECT_EQ(oneByOne.gatheredWrites - plainWrites, 4);
    const std::string expected = oneByOne.Sent().substr(plainMark);
    EXPECT_EQ(expected.size(), 16u + 17 + 16 + 12 + 300);  // the command in one chunk of 4096

    const size_t mark = gathered.Sent().size();
    const int writes = gathered.gatheredWrites;
    const int otherWrites = otherConnection.gatheredWrites;
    {
        CMessagingConnectionContext::CRTMPGathering answers(context.Get());
        ASSERT_TRUE(answer(context.Get()));
        // Other threads cut their messages by the chunk size the peer knows until the gathered Set
        // Chunk Size is written.
        EXPECT_EQ(context->GetRTMPOutgoingChunkSize(), 128u);
        // Not gathered: a nested scope's own sends go with the outer scope's; another conversation's
        // and another thread's go at once.
        {
            // Its Send succeeds but writes nothing: the count checked after the thread's send is
            // 1, and that one write is the thread's own.
            CMessagingConnectionContext::CRTMPGathering nested(context.Get());
            EXPECT_TRUE(nested.Send());
        }
        ASSERT_TRUE(other->SendRTMPStreamBegin(1));
        EXPECT_EQ(otherConnection.gatheredWrites - otherWrites, 1);
        // Joined at once, so the thread's 18 bytes are certain to be written before
        // answers.Send(). That is why the gathered bytes are looked for at mark + 18.
        std::thread([&] { EXPECT_TRUE(context->SendRTMPBufferReady(1)); }).join();
        EXPECT_EQ(gathered.gatheredWrites - writes, 1);
        EXPECT_EQ(gathered.Sent().substr(mark), std::string("\x02\0\0\0\0\0\x06\x04\0\0\0\0\0\x20\0\0\0\x01", 18));
        EXPECT_TRUE(answers.Send());
        EXPECT_EQ(context->GetRTMPOutgoingChunkSize(), 4096u);
        // One write from the other thread and one for all four gathered messages.
        EXPECT_EQ(gathered.gatheredWrites - writes, 2);
        EXPECT_EQ(gathered.Sent().substr(mark + 18), expected);
        // After Send each message goes by itself again.
        ASSERT_TRUE(context->SendRTMPStreamBegin(1));
        EXPECT_EQ(gathered.gatheredWrites - writes, 3);
    }
    EXPECT_EQ(gathered.gatheredWrites - writes, 3);  // nothing was left for the scope's end
    EXPECT_EQ(gathered.queuedSends, 0);
}

// Plays the server's part by hand. The client opens with C0 and C1, 1537 bytes, and the manager is
// told of the finished handshake once S2 has arrived, not already after S0 and S1.
TEST(RTMPConversationTest, ClientSendsC0C1AndAnswersTheServerWithC2) {
    RTMPFixture f;
    ASSERT_TRUE(f.Start(false));
    ASSERT_TRUE(f.context->StartRTMPClientHandshake());
    ASSERT_EQ(f.connection.Sent().size(), 1u + 1536);
    EXPECT_EQ(f.connection.Sent()[0], '\x03');
    const std::string s1 = Block(7);
    ASSERT_TRUE(f.Feed("\x03" + s1));
    EXPECT_EQ(f.manager.clientHandshakes, 0);
    ASSERT_TRUE(f.Feed(Block(8)));
    EXPECT_EQ(f.manager.clientHandshakes, 1);
    // C2 starts after those 1537 bytes and is the whole of S1 unchanged, including bytes 4 to 7,
    // where the server's S2 carries a time of its own.
    EXPECT_EQ(f.connection.Sent().substr(1 + 1536), s1);  // C2 echoes S1
    EXPECT_EQ(f.context->GetRTMPState(), 3);
    EXPECT_FALSE(f.context->HoldsRTMPHandshakeBlocks());
}

}  // namespace
