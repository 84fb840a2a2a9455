/*
 * Runs a client and a server secure session against each other in one process, with in-memory
 * carriers standing in for the network. In most tests an SSessionPair owns both ends: options are
 * set first, the handshake is run, and then Send on one end is matched with Receive on the other.
 * Bytes move between the carriers when the pair is pumped, so what happens before and after a Pump
 * can be checked separately. The carriers also record what was sent, count disconnects and
 * reconnects, and can refuse chosen sends, which lets the tests check record layout and failure
 * handling as well as the delivered text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/BufferedConnectionReader.h"
#include "security/SecureSessionReader.h"
#include "security/StdSecureSession.h"
#include "tests/security/MemoryCarrier.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pumps and drains in turn until the expected size is reached or 1000 rounds have passed, so data
// that never comes yields a short string and a failed comparison, not a hang. The inner loop stops
// at zero or a negative result and does not stop at the expected size, so surplus bytes are
// returned too and also fail the comparison.
std::string ReceiveAll(CStdSecureSession* session, SSessionPair& pair, size_t expected) {
    std::string received;
    char buffer[4096];
    for (int round = 0; round < 1000 && received.size() < expected; ++round) {
        pair.Pump();
        int32_t n;
        while ((n = session->Receive(buffer, sizeof(buffer))) > 0)
            received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

// Fills the string from a linear congruential generator whose unsigned arithmetic wraps, so a
// given seed yields the same bytes on each run. The top byte of the state is used because the low
// bits of such a generator repeat quickly. The result can hold zero bytes, so it must be handled
// by length and not as a C string.
std::string Pattern(size_t size, uint32_t seed) {
    std::string text(size, '\0');
    uint32_t x = seed;
    for (auto& c : text) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return text;
}

TEST(StdSecureSessionTest, EverySuiteAndVersionAgreesAndCarriesDataBothWays) {
    struct Case {
        // Minor version in the record header: 0 is SSL 3.0 and 1 is TLS 1.0, both under major
        // version 3.
        uint8_t minor;
        uint32_t suiteMask;  // rows of the suite table the client offers
        const char* description;
        // Two directions, each with a 20-byte MAC secret, a cipher key and an IV: AES-256 needs 2
        // * (20 + 32 + 16) = 136, AES-128 needs 2 * (20 + 16 + 16) = 104, and 3DES also gives 2 *
        // (20 + 24 + 8) = 104.
        int32_t keyBlockLength;
        // One data byte and a 20-byte MAC make 21, and CBC padding adds at least one byte up to a
        // full block: 32 with 16-byte AES blocks, 24 with 8-byte 3DES blocks.
        uint32_t oneByteBody;  // body of a record with one byte of data
    };
    const Case cases[] = {
        {1, 0x7, "TLS 1.0 with AES-256", 136, 32}, {1, 0x2, "TLS 1.0 with AES-128", 104, 32},
        {1, 0x4, "TLS 1.0 with 3DES", 104, 24},    {0, 0x7, "SSL 3.0 with AES-256", 136, 32},
        {0, 0x2, "SSL 3.0 with AES-128", 104, 32}, {0, 0x4, "SSL 3.0 with 3DES", 104, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        SSessionPair pair;
        // The limits go in before the handshake, since the client's offer is built from them. With
        // mask 0x7 all three rows are offered and AES-256 is expected to win; 0x2 and 0x4 leave a
        // single choice.
        pair.client->m_bHighestMinor = c.minor;
        pair.client->m_dwSuiteMask = c.suiteMask;
        std::string description;
        pair.client->GetProtocolDescription(description);
        EXPECT_EQ("SSL Handshake", description);
        ASSERT_TRUE(pair.Handshake());
        pair.client->GetProtocolDescription(description);
        EXPECT_EQ(c.description, description);
        pair.server->GetProtocolDescription(description);
        EXPECT_EQ(c.description, description);
        EXPECT_EQ(c.keyBlockLength, pair.client->GetKeyBlockLength());
        EXPECT_EQ(c.keyBlockLength, pair.server->GetKeyBlockLength());

        // Marks the end of the handshake output, so that only records of the following Send are
        // parsed.
        const size_t start = pair.clientCarrier->m_sent.size();
        ASSERT_EQ(1, pair.client->Send("!", 1, nullptr));
        const auto records = ParseRecordHeaders(pair.clientCarrier->m_sent, start);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(c.oneByteBody, records[0].length);
        EXPECT_EQ(c.minor, records[0].minor);
        EXPECT_EQ("!", ReceiveAll(pair.server.Get(), pair, 1));

        // Both lengths exceed the 16384-byte plaintext limit of a record, so each direction must
        // split and rejoin. The different seeds make data delivered to the wrong end visible.
        const std::string up = Pattern(70000, 1), down = Pattern(33333, 2);
        ASSERT_EQ(static_cast<int32_t>(up.size()),
                  pair.client->Send(up.data(), static_cast<int32_t>(up.size()), nullptr));
        ASSERT_EQ(static_cast<int32_t>(down.size()),
                  pair.server->Send(down.data(), static_cast<int32_t>(down.size()), nullptr));
        EXPECT_EQ(up, ReceiveAll(pair.server.Get(), pair, up.size()));
        EXPECT_EQ(down, ReceiveAll(pair.client.Get(), pair, down.size()));
    }
}

TEST(StdSecureSessionTest, DataSentBeforeTheHandshakeArrivesAfterItInOrder) {
    SSessionPair pair;
    ASSERT_EQ(5, pair.client->Send("first", 5, nullptr));
    ASSERT_EQ(6, pair.client->Send("second", 6, nullptr));
    ASSERT_EQ(5, pair.server->Send("early", 5, nullptr));  // queued by the server before any ClientHello
    // No explicit Handshake call is made: the early Sends have started it, and pumping alone must
    // finish it and release both queues.
    pair.Pump();
    ASSERT_EQ(CStdSecureSession::hsEstablished, pair.server->GetHandshakeState());
    EXPECT_EQ("firstsecond", ReceiveAll(pair.server.Get(), pair, 11));
    EXPECT_EQ("early", ReceiveAll(pair.client.Get(), pair, 5));
}

TEST(StdSecureSessionTest, LargeSendIsCutIntoRecordsAfterAOneByteRecord) {
    SSessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    const size_t start = pair.clientCarrier->m_sent.size();
    const std::string data = Pattern(40000, 3);
    ASSERT_EQ(40000, pair.client->Send(data.data(), 40000, nullptr));
    const auto records = ParseRecordHeaders(pair.clientCarrier->m_sent, start);
    // 1 + 16383 + 16384 + 7232 plaintext bytes; AES-256 bodies: data + 20 + padding to 16.
    ASSERT_EQ(4u, records.size());
    // Traced for AES: 1 + 20 = 21 pads to 32; 16383 + 20 = 16403 and 16384 + 20 = 16404 both pad
    // to 16416; 7232 + 20 = 7252 pads to 7264.
    const uint32_t bodies[] = {32, 16416, 16416, 7264};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(CStdSecureSession::ctApplicationData, records[i].type);
        EXPECT_EQ(bodies[i], records[i].length) << i;
    }
    EXPECT_EQ(data, ReceiveAll(pair.server.Get(), pair, data.size()));
}

TEST(StdSecureSessionTest, HandshakeSurvivesRecordsArrivingOneByteAtATime) {
    SSessionPair pair;
    pair.clientCarrier->m_readChunk = 1;
    pair.serverCarrier->m_readChunk = 1;
    ASSERT_TRUE(pair.Handshake());
    ASSERT_EQ(3, pair.client->Send("abc", 3, nullptr));
    EXPECT_EQ("abc", ReceiveAll(pair.server.Get(), pair, 3));
}

TEST(StdSecureSessionTest, RefusedCarrierSendLeavesSequenceAndChainingVectorForTheNextRecord) {
    SSessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    const uint64_t sequence = pair.client->GetWriteSequenceNumber();
    // m_sendsTaken is the index of the next carrier send, so this refuses exactly the one made by
    // the Send below.
    pair.clientCarrier->m_refuseFromSend = pair.clientCarrier->m_sendsTaken;
    pair.clientCarrier->m_refuseCount = 1;
    // Nothing of this Send went out, so it reports 0 and the caller keeps the data. The sequence
    // number goes into each record's MAC and CBC chains from the last block sent; had either
    // advanced for the lost record, the server could not verify "kept".
    EXPECT_EQ(0, pair.client->Send("lost", 4, nullptr));
    EXPECT_EQ(sequence, pair.client->GetWriteSequenceNumber());
    ASSERT_EQ(4, pair.client->Send("kept", 4, nullptr));
    EXPECT_EQ("kept", ReceiveAll(pair.server.Get(), pair, 4));
    EXPECT_EQ(CStdSecureSession::hsEstablished, pair.server->GetHandshakeState());
}

TEST(StdSecureSessionTest, ProtocolDescriptionNamesVersionAndSuite) {
    SSessionPair pair;
    pair.client->m_bHighestMinor = 0;
    ASSERT_TRUE(pair.Handshake());
    std::string description;
    pair.server->GetProtocolDescription(description);
    EXPECT_EQ("SSL 3.0 with AES-256", description);
    // The server accepts TLS 1.0 by default, so the 0 comes from the client's lower limit.
    EXPECT_EQ(0, pair.server->GetNegotiatedMinor());
}

TEST(StdSecureSessionTest, ServerBelowTheLowestVersionRefusesWithProtocolVersion) {
    SSessionPair pair;
    pair.client->m_bHighestMinor = 0;
    pair.server->m_bLowestMinor = 1;
    EXPECT_FALSE(pair.Handshake());
    // An alert is kept as level in the high byte and description in the low byte; the shift binds
    // tighter than the bitwise or. The same value must appear as sent on one side and received on
    // the other.
    EXPECT_EQ(CStdSecureSession::alFatal << 8 | CStdSecureSession::adProtocolVersion,
              pair.server->GetLastAlertSent());
    EXPECT_EQ(1, pair.serverCarrier->m_disconnects);
    EXPECT_EQ(CStdSecureSession::alFatal << 8 | CStdSecureSession::adProtocolVersion,
              pair.client->GetLastAlertReceived());
}

TEST(StdSecureSessionTest, PinnedCertificateMismatchEndsTheHandshakeWithAlert42) {
    SSessionPair pair;
    // Pins bytes that differ from the certificate the server presents, so the client has to refuse
    // it.
    pair.client->SetPinnedServerCertificate(Bytes{0x30, 0x03, 0x02, 0x01, 0x00});
    EXPECT_FALSE(pair.Handshake());
    EXPECT_EQ(CStdSecureSession::alFatal << 8 | CStdSecureSession::adBadCertificate,
              pair.client->GetLastAlertSent());
    EXPECT_EQ(1, pair.clientCarrier->m_reconnects);  // a client starts over after a fatal error

    // A fresh pair with the matching certificate pinned shows that the refusal above came from the
    // mismatch and not from pinning as such.
    SSessionPair pinned;
    pinned.client->SetPinnedServerCertificate(CTLSServerCredentials::BuiltIn()->GetCertificate());
    EXPECT_TRUE(pinned.Handshake());
}

TEST(StdSecureSessionTest, CloseNotifyStopsReadingAndDisconnects) {
    SSessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    pair.client->Disconnect();
    EXPECT_EQ(1, pair.clientCarrier->m_disconnects);
    // The alert was handed to the carrier before the disconnect, so it can still be delivered to
    // the server here.
    pair.Pump();
    EXPECT_EQ(CStdSecureSession::alWarning << 8 | CStdSecureSession::adCloseNotify,
              pair.server->GetLastAlertReceived());
    EXPECT_EQ(rqsClosed, pair.server->GetReadQueueState());
}

TEST(StdSecureSessionTest, BytesTheConversationReaderAlreadyHoldsAreNotLost) {
    SSessionPair pair;
    pair.client->Send("after the peek", 14, nullptr);  // the ClientHello reaches the server's carrier
    // The conversation peeks at the first byte (0x16: a handshake) through its buffered reader, which
    // then holds the whole ClientHello, and hands that reader to the session.
    auto reader = std::make_unique<CBufferedConnectionReader>(pair.serverCarrier.Get());
    uint8_t first = 0;
    ASSERT_EQ(1, reader->ReadWithoutAdvance(&first, 1));
    EXPECT_EQ(0x16, first);
    // The peek has emptied the carrier, so the ClientHello now exists only in the reader. A
    // session reading straight from the carrier would never see it, which is why ownership of the
    // reader moves into the session below.
    EXPECT_TRUE(pair.serverCarrier->m_input.empty());
    pair.server->SetConnection(pair.serverCarrier.Get(),
                               std::make_unique<CBufferedSessionReader>(std::move(reader)));
    pair.Pump();
    EXPECT_EQ(CStdSecureSession::hsEstablished, pair.server->GetHandshakeState());
    EXPECT_EQ("after the peek", ReceiveAll(pair.server.Get(), pair, 14));
}

TEST(StdSecureSessionTest, ResetReturnsTheSessionToItsFirstState) {
    SSessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    pair.server->Reset();
    EXPECT_EQ(CStdSecureSession::hsIdle, pair.server->GetHandshakeState());
    EXPECT_EQ(0u, pair.server->GetWriteSequenceNumber());
    // The conditional gives 0 exactly when Send returns 1, so this passes when the reset session
    // accepts the byte.
    EXPECT_EQ(0, pair.server->Send("x", 1, nullptr) == 1 ? 0 : 1);  // queued again until a new handshake
    std::string description;
    pair.server->GetProtocolDescription(description);
    EXPECT_EQ("SSL Handshake", description);
}

// Records the completion notices of Sends.
struct SNoticeLog : IDataTransportHandler {
    bool HandleTransportData(const void* pData, int32_t iLength, int32_t iResult) override {
        // Stores the pointer without copying the bytes, which lets a test check that the notice
        // names the caller's own buffer.
        notices.push_back({pData, iLength, iResult});
        return true;
    }
    struct Entry {
        const void* data;
        int32_t length;
        int32_t result;
    };
    std::vector<Entry> notices;
};

TEST(StdSecureSessionTest, CompletionHandlerIsToldOnceWhenItsDataLeftOrWasDropped) {
    SSessionPair pair;
    SNoticeLog early, late;
    const char text[] = "early";
    ASSERT_EQ(5, pair.client->Send(text, 5, &early));
    EXPECT_TRUE(early.notices.empty());  // held until the handshake ends
    pair.Pump();
    ASSERT_EQ(CStdSecureSession::hsEstablished, pair.client->GetHandshakeState());
    ASSERT_EQ(1u, early.notices.size());
    EXPECT_EQ(text, early.notices[0].data);
    EXPECT_EQ(5, early.notices[0].length);
    EXPECT_EQ(kTransportSent, early.notices[0].result);
    // With the handshake finished, the notice arrives within Send itself; no Pump comes before the
    // check.
    ASSERT_EQ(4, pair.server->Send("late", 4, &late));
    ASSERT_EQ(1u, late.notices.size());
    EXPECT_EQ(kTransportSent, late.notices[0].result);
    EXPECT_EQ(1u, early.notices.size());

    SSessionPair dropped;
    SNoticeLog lost;
    // Without a Pump the handshake cannot complete, so the data is still queued when Reset drops
    // it, and the handler must hear of that during Reset.
    ASSERT_EQ(4, dropped.client->Send("lost", 4, &lost));
    dropped.client->Reset();
    ASSERT_EQ(1u, lost.notices.size());
    EXPECT_EQ(kTransportDroppedOnClose, lost.notices[0].result);
}

TEST(StdSecureSessionTest, SendTheCarrierTakesOnlyInPartIsHeldAndFollowsInOrder) {
    SSessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    const std::string data = Pattern(300000, 7);
    // The carrier takes the first batch of records and refuses the second.
    pair.clientCarrier->m_refuseFromSend = pair.clientCarrier->m_sendsTaken + 1;
    pair.clientCarrier->m_refuseCount = 1;
    ASSERT_EQ(300000, pair.client->Send(data.data(), 300000, nullptr));
    EXPECT_GT(pair.client->GetHeldOutputLength(), 0);
    EXPECT_LT(pair.client->GetHeldOutputLength(), 300000);
    // Held output goes first: the next Send follows it.
    ASSERT_EQ(4, pair.client->Send("tail", 4, nullptr));
    EXPECT_EQ(0, pair.client->GetHeldOutputLength());
    EXPECT_EQ(data + "tail", ReceiveAll(pair.server.Get(), pair, data.size() + 4));

    // More than can be held is refused whole, and nothing of it goes out.
    const size_t before = pair.clientCarrier->m_sent.size();
    // One byte over the limit, sent while nothing is held, so the size alone causes the refusal.
    const std::string huge(CStdSecureSession::kMaxPendingOutput + 1, 'h');
    EXPECT_EQ(0, pair.client->Send(huge.data(), static_cast<int32_t>(huge.size()), nullptr));
    EXPECT_EQ(before, pair.clientCarrier->m_sent.size());
}

// The carrier may close the session inside the send that hands it the held output (a connection that
// fails while it writes): the flush then finds its held output dropped and sends none of it again.
TEST(StdSecureSessionTest, HeldOutputDroppedWhileItIsBeingSentIsNotSentAgain) {
    SSessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    const std::string data = Pattern(300000, 11);
    pair.clientCarrier->m_refuseFromSend = pair.clientCarrier->m_sendsTaken + 1;
    pair.clientCarrier->m_refuseCount = 1;
    ASSERT_EQ(300000, pair.client->Send(data.data(), 300000, nullptr));
    ASSERT_GT(pair.client->GetHeldOutputLength(), 0);
    int resets = 0;
    // Runs on each carrier send but resets only on the first. The counter still rises on later
    // calls, so a final value of 1 proves that the flush attempted no further batch after the
    // reset.
    pair.clientCarrier->m_onSend = [&] {
        if (resets++ == 0) pair.client->Reset();
    };
    // The result is ignored because the session is reset while this call is running.
    pair.client->Send("tail", 4, nullptr);
    // Removes the callback, which captures locals by reference, before more traffic is sent.
    pair.clientCarrier->m_onSend = nullptr;
    EXPECT_EQ(1, resets);  // one batch went, then the session was closed under the flush
    EXPECT_EQ(0, pair.client->GetHeldOutputLength());
    // A reset session begins a new handshake; nothing of the dropped output follows in any form.
    const size_t sent = pair.clientCarrier->m_sent.size();
    pair.client->Send("more", 4, nullptr);
    // At most the four bytes of "more" may be waiting; a larger figure would mean dropped output
    // had survived the reset.
    EXPECT_LE(pair.client->GetHeldOutputLength(), 4);
    for (const SRecordHeader& header : ParseRecordHeaders(pair.clientCarrier->m_sent, sent))
        EXPECT_NE(23, header.type);  // no application data record
}

TEST(StdSecureSessionTest, ClientRefusesApplicationDataBeforeTheHandshakeEnded) {
    CStickyPtr<CMemoryCarrier> carrier(new AutoDeleteThreadObjectImpl<CMemoryCarrier>());
    CStickyPtr<CStdSecureSession> client = MakeSticky<CStdSecureSession>();
    client->SetConnection(carrier.Get());
    ASSERT_EQ(7, client->Send("request", 7, nullptr));  // sends the ClientHello
    // A hand-built plaintext record: type, version 3.1, two-byte length 2, then the body. No
    // server exists in this test, so the client has seen no ServerHello when it arrives.
    carrier->Inject(Bytes{CStdSecureSession::ctApplicationData, 3, 1, 0, 2, 'h', 'i'});
    char buffer[16];
    EXPECT_EQ(0, client->Receive(buffer, sizeof(buffer)));
    EXPECT_EQ(CStdSecureSession::alFatal << 8 | CStdSecureSession::adUnexpectedMessage,
              client->GetLastAlertSent());
    EXPECT_EQ(1, carrier->m_reconnects);  // a client starts over
    // The refused bytes must not surface on a later read either, after the client has started
    // over.
    EXPECT_EQ(0, client->Receive(buffer, sizeof(buffer)));
}

}  // namespace
