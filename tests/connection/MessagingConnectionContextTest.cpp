/*
 * These tests drive a context step by step on one thread, with a fake connection, manager and
 * logger from ContextFixture in place of sockets. A test sets the manager's permissions, starts
 * the conversation, puts bytes into the connection and runs a pass. It then reads the outcome from
 * the context's format, the manager's calls, the log and the connection's state. Starting comes
 * before any pass, because a context without a connection or manager fails its pass. The recording
 * doubles count references and notifications, so the tests can also check when the context lets go
 * of them.
 */
#include <gtest/gtest.h>

#include "connection/MessagingConnectionContext.h"
#include "security/StdSecureSession.h"
#include "records/MonitorIdentification.h"
#include "tests/connection/doubles/ContextFixture.h"

namespace {

// Each row gives a first byte and the manager's two permissions, with the outcome of a single
// pass. Changing which permission guards a format, or the text it logs, means changing its rows
// here.
TEST(MessagingConnectionContextTest, FirstByteChoosesTheFormatOrRefusesTheConversation) {
    struct Case {
        uint8_t first;
        bool allowInsecure;
        bool allowSSL;
        // Refused conversations stay at cfUnknown, and so do those whose byte opens a secure
        // layer, because the real format can be told only from the bytes inside. With 0x16 and SSL
        // allowed, the log reports a new SSL connection while the format is still unknown.
        int32_t format;          // after the pass
        const char16_t* logged;  // recognition or refusal text
        // Recognition does not imply that the connection stays up: the allowed RTMP row ends with
        // cfRTMP and a closed connection after the same pass.
        bool closed;             // the connection was closed
    } const cases[] = {
        {'<', true, true, cfXML, u"New QVX XML Connection", false},
        {'<', false, true, cfUnknown, u"Insecure XML connection ignored", true},
        {0x01, true, false, cfBinary, u"New QVX Binary TCP Connection", false},
        {0x01, false, true, cfUnknown, u"Insecure QVX connection ignored", true},
        {0x03, true, true, cfRTMP, u"New RTMP Connection", true},
        {0x03, false, true, cfUnknown, u"Insecure RTMP connection ignored", true},
        {'*', true, true, cfTrackerTCP, u"Tracker TCP Session Beginning", false},  // waits for the '#' 
        {'*', false, true, cfUnknown, u"Insecure tracker connection ignored", true},
        {0x16, true, false, cfUnknown, u"SSL connection ignored", true},
        {0x16, false, true, cfUnknown, u"New SSL Connection", true},  // not a TLS record: the session fails
        {0xCE, true, false, cfUnknown, u"Legacy secure reliable connection ignored", true},
        {0xCE, true, true, cfUnknown, u"New QVX Binary Secure TCP Connection", true},  // nor a secure packet
        {'G', true, true, cfHTTP, u"New Default HTTP Connection", false},  // waits for the line's end
        {'G', false, true, cfUnknown, u"Insecure default HTTP connection ignored", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first byte " << int(c.first) << " insecure " << c.allowInsecure);
        ContextFixture f;
        f.manager.allowInsecure = c.allowInsecure;
        f.manager.allowSSL = c.allowSSL;
        ASSERT_TRUE(f.Start());
        // The fixed tail turns '<' into the complete element "<qvx:Message/>". After 0x16 or 0xCE
        // the same tail is no valid secure packet, so those sessions fail within this pass.
        const bool result = f.Feed(std::string(1, static_cast<char>(c.first)) + "qvx:Message/>");
        EXPECT_EQ(c.format, f.context->GetConnectionFormat());
        const CMemoryLogger::SEntry entry = f.logger.Find(c.logged);
        ASSERT_EQ(kLogLevelNormal, entry.Level);
        EXPECT_EQ(u"127.0.0.9", CMemoryLogger::Parameter(entry, u"Remote Address"));
        EXPECT_EQ(u"5555", CMemoryLogger::Parameter(entry, u"Port"));
        EXPECT_EQ(c.closed, f.connection.state == csDisconnected);
        // The pass returns true exactly when the conversation may go on, so its result must be the
        // opposite of the closed column.
        EXPECT_EQ(!c.closed, result);
    }
}

TEST(MessagingConnectionContextTest, ARefusalIsLoggedOnceHoweverOftenThePeerSends) {
    ContextFixture f;
    f.manager.allowInsecure = false;
    f.manager.allowSSL = false;
    ASSERT_TRUE(f.Start());
    for (int i = 0; i < 5; ++i) {
        // The refusal in the previous round closed the connection. Setting it up again makes every
        // round reach the refusal, instead of failing because the connection is down.
        f.connection.state = csConnected;
        f.connection.AddInput("<a/>");  // the refused conversation drops what it read: the peer sends again
        EXPECT_FALSE(f.Pass());
    }
    int count = 0;
    for (const CMemoryLogger::SEntry& e : f.logger.Entries())
        count += e.Text == u"Insecure XML connection ignored";
    // Five refused passes must leave one entry, so a peer that keeps sending cannot fill the log.
    EXPECT_EQ(1, count);
}

// Recognition may look at the first byte but not take it. Were the '<' consumed, the reader would
// start at "qvx:Message", find no document, and the manager would get no call.
TEST(MessagingConnectionContextTest, TheFirstByteIsLeftForTheReader) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    EXPECT_TRUE(f.Feed(XmlMessage("<qvx:MaintenanceMessage qvx:Type=\"Ping\"/>")));
    ASSERT_EQ(1u, f.manager.CallCount());
    EXPECT_EQ(u"Ping", f.manager.Calls()[0].type);
}

TEST(MessagingConnectionContextTest, AConversationWaitsForItsFirstByteWhileTheConnectionIsUp) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    // With no input and the connection up, the pass succeeds and the format stays open. The same
    // empty input after a disconnect makes the pass fail, as no first byte can come any more.
    EXPECT_TRUE(f.Pass());
    EXPECT_EQ(cfUnknown, f.context->GetConnectionFormat());
    f.connection.state = csDisconnected;
    EXPECT_FALSE(f.Pass());
}

TEST(MessagingConnectionContextTest, APassWithoutConnectionOrManagerFails) {
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
    EXPECT_FALSE(context->Converse());
    ContextFixture f;
    // A start with a null manager is turned down even though the connection is valid, and the
    // context remains unusable for a pass afterwards.
    EXPECT_FALSE(f.context->StartTCPClientConnection(nullptr, &f.connection, true, "", "", 0, false, nullptr,
                                                     nullptr, 0, false));
    EXPECT_FALSE(f.Pass());
}

TEST(MessagingConnectionContextTest, AnOutgoingConversationKeepsItsFormatAndSkipsRecognition) {
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfXML));
    // On an accepted conversation the leading 'g' would be taken for HTTP. Here the format was
    // fixed as XML at the start, so the reader skips the seven stray letters and handles the
    // document behind them.
    EXPECT_TRUE(f.Feed("garbage" + XmlMessage("<qvx:CaptureDeviceEvent/>")));
    EXPECT_EQ(1u, f.manager.CallCount());
    EXPECT_FALSE(f.logger.Contains(u"New QVX XML Connection"));
}

TEST(MessagingConnectionContextTest, ASecureOutgoingStartPutsTheClientSideOfTLSOverTheConnection) {
    ContextFixture f;
    EXPECT_TRUE(f.context->StartTCPClientConnection(&f.manager, &f.connection, false, "127.0.0.9", "", 5555,
                                                    false, &f.logger, nullptr, cfXML, true));
    ASSERT_NE(nullptr, f.context->GetTLSSession());
    EXPECT_FALSE(f.context->GetTLSSession()->m_bServer);
    // The context now talks through the session, yet socket events still arrive with the plain
    // connection, so it has to recognise that one as its own.
    EXPECT_TRUE(f.context->IsOwnConnection(&f.connection));  // events name the plain connection
    std::string name;
    f.context->GetEncryptionName(name);
    // No bytes have been exchanged, so the name tells of an unfinished handshake rather than a
    // protocol and cipher.
    EXPECT_EQ("SSL Handshake", name);
}

// The transport shows only in the names of the XML and binary formats. HTTP over TCP is just
// "HTTP", the unknown transport 7 leaves a bare "QVX", and the unknown format 99 gives an empty
// name.
TEST(MessagingConnectionContextTest, FormatNamesFollowTheTransportAndTheFormatTable) {
    struct Case {
        int32_t format;
        int32_t transport;
        const char* name;
    } const cases[] = {
        {cfXML, etTCP, "QVX TCP"}, {cfBinary, etUDP, "QVX UDP"}, {cfXML, etAny, "QVX Any"},
        {cfHTTP, etTCP, "HTTP"},   {cfONVIF, etAny, "ONVIF"},    {cfXML, 7, "QVX"},
        {99, etAny, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.name, BuildConnectionFormatName(c.format, c.transport, false));
    }
    // The packet stream suffix comes after the transport, and still follows "QVX" directly when
    // the transport, here 9, has no name.
    EXPECT_EQ("QVX TCP Packet Stream", BuildConnectionFormatName(cfXML, etTCP, true));
    EXPECT_EQ("QVX Packet Stream", BuildConnectionFormatName(cfBinary, 9, true));
}

// The first transport set is taken as it is and also sets the link mode. Setting the same one
// again changes nothing, but a different one widens the choice: TCP followed by UDP gives etAny,
// not etUDP.
TEST(MessagingConnectionContextTest, TransportChangesFollowTheirRules) {
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
    context->SetTransport(etTCP);
    EXPECT_EQ(etTCP, context->GetTransport());
    EXPECT_EQ(lmTCP, context->GetLinkMode());
    context->SetTransport(etTCP);
    EXPECT_EQ(etTCP, context->GetTransport());
    context->SetTransport(etUDP);
    EXPECT_EQ(etAny, context->GetTransport());
}

TEST(MessagingConnectionContextTest, RemoteAddressUpdatesAndTexts) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    EXPECT_FALSE(f.context->UpdateRemoteAddress("127.0.0.9", 77, true));
    std::string text;
    ASSERT_TRUE(f.context->GetRemoteAddressText(text));
    EXPECT_EQ("127.0.0.9", text);
    EXPECT_TRUE(f.context->UpdateRemoteAddress("127.0.0.10", 77, true));
    EXPECT_FALSE(f.context->UpdateRemoteAddress("127.0.0.11", 0, false));
    CStickyPtr<CMessagingConnectionContext> empty = MakeSticky<CMessagingConnectionContext>();
    // A context that was never started has no address to give, and says so through its result.
    EXPECT_FALSE(empty->GetRemoteAddressText(text));
    std::string encryption;
    f.context->GetEncryptionName(encryption);
    EXPECT_EQ("None", encryption);
}

// Keeps the whole sequence of reported states, and only the latest address and id. The reference
// count never deletes the object, since the test owns it on its stack and wants to read the count
// at the end.
class RecordingProbe : public IConnectionProbe {
  public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    void HandleConnectionStateChange(CMessagingConnectionContext*, const char* szLocalAddress,
                                     int32_t iRemoteId, bool bConnected) override {
        changes.push_back(bConnected);
        lastAddress = szLocalAddress;
        lastRemoteId = iRemoteId;
    }
    int refs = 0;
    std::vector<bool> changes;
    std::string lastAddress;
    int32_t lastRemoteId = 0;
};

TEST(MessagingConnectionContextTest, OnlyChangesOfTheConnectedFlagReachTheListener) {
    ContextFixture f;
    RecordingProbe probe;
    ASSERT_TRUE(f.Start());
    f.context->SetConnectionStateListener(&probe);
    f.context->SetLocalAddressText("127.0.0.2");
    f.context->SetRemoteId(4);
    // A new conversation counts as not connected, so reporting false first is no change. Of the
    // four reports false, true, true, false, the second and the last return true and reach the
    // probe.
    EXPECT_FALSE(f.context->ReportConnectionState(false));
    EXPECT_TRUE(f.context->ReportConnectionState(true));
    EXPECT_FALSE(f.context->ReportConnectionState(true));
    EXPECT_TRUE(f.context->ReportConnectionState(false));
    EXPECT_EQ((std::vector<bool>{true, false}), probe.changes);
    EXPECT_EQ("127.0.0.2", probe.lastAddress);
    EXPECT_EQ(4, probe.lastRemoteId);
    // The probe is declared after the fixture and destroyed before it, so the context has to drop
    // its reference first. A count of 0 shows that each AddRef was matched by a Release.
    f.context->SetConnectionStateListener(nullptr);
    EXPECT_EQ(0, probe.refs);
}

// The number of users decides whether someone counts as logged in, and the test changes it while
// the channel is bound. As with the probe, reaching zero references deletes nothing.
class RecordingChannel : public IConversationMonitorChannel {
  public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    void HandleConversationGone(CMessagingConnectionContext*) override { ++gone; }
    bool HasUserIdentification() override { return users > 0; }
    bool GetActiveUserName(std::u16string& wstrUser) const override {
        wstrUser = users > 0 ? u"user" : u"";
        return users > 0;
    }
    int refs = 0;
    int gone = 0;
    int users = 0;
};

TEST(MessagingConnectionContextTest, AResetTellsTheBoundMonitorChannelAndDropsIt) {
    ContextFixture f;
    RecordingChannel channel;
    ASSERT_TRUE(f.Start());
    f.context->SetMonitorChannel(&channel);
    // Binding a channel is not enough for a login. The context asks the channel at each call, so
    // raising users to 1 changes the answer without binding it again.
    EXPECT_FALSE(f.context->IsMonitorLoggedIn());
    channel.users = 1;
    EXPECT_TRUE(f.context->IsMonitorLoggedIn());
    f.context->ResetConversation();
    EXPECT_EQ(1, channel.gone);
    EXPECT_EQ(0, channel.refs);
    // The channel still reports one user here, so the false answer comes from the context no
    // longer having a channel to ask.
    EXPECT_FALSE(f.context->IsMonitorLoggedIn());
}

TEST(MessagingConnectionContextTest, TheMonitorIdentificationIsACopy) {
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
    CMonitorIdentification identification;
    identification.UserName = u"operator";
    context->SetMonitorIdentification(&identification);
    // The source is altered after it was handed over. Had the context kept the pointer, the next
    // check would read "changed".
    identification.UserName = u"changed";
    ASSERT_NE(nullptr, context->GetMonitorIdentification());
    EXPECT_EQ(u"operator", context->GetMonitorIdentification()->UserName);
    context->SetMonitorIdentification(nullptr);
    EXPECT_EQ(nullptr, context->GetMonitorIdentification());
}

TEST(MessagingConnectionContextTest, ReadableDataWaitIsBoundedForAReadinessPolledConversation) {
    ContextFixture f;
    // A lambda without captures can still reach a static variable, and it can serve as a plain
    // function. The separate assignment resets the count when the test is repeated in one process.
    static int sleeps = 0;
    sleeps = 0;
    f.context->SetSleepFunction([](uint32_t) { ++sleeps; });
    ASSERT_TRUE(f.context->StartTCPClientConnection(&f.manager, &f.connection, false, "127.0.0.9", "", 5555,
                                                    true, &f.logger, nullptr, cfXML, false));
    EXPECT_EQ(CMessagingConnectionContext::rrNotYet, f.context->WaitForReadableData());
    // The sleep function returns at once, so the wait takes no real time, and the count shows that
    // it gives up after exactly the limit's number of sleeps.
    EXPECT_EQ(CMessagingConnectionContext::kReadinessPollLimit, sleeps);
    f.manager.stopping = true;
    EXPECT_EQ(CMessagingConnectionContext::rrStop, f.context->WaitForReadableData());
    f.connection.AddInput("x");  // bytes at hand are read even while the manager stops
    EXPECT_EQ(CMessagingConnectionContext::rrReadable, f.context->WaitForReadableData());
    // The first fixture now has a stopping manager and unread input, either of which would decide
    // the result. A fresh one leaves the closed connection as the only reason to stop.
    ContextFixture g;
    ASSERT_TRUE(g.context->StartTCPClientConnection(&g.manager, &g.connection, false, "127.0.0.9", "", 5555,
                                                    true, &g.logger, nullptr, cfXML, false));
    g.connection.state = csDisconnected;
    EXPECT_EQ(CMessagingConnectionContext::rrStop, g.context->WaitForReadableData());
}

TEST(MessagingConnectionContextTest, QueueStatusIsMeasuredOnTCPConversations) {
    ContextFixture f;
    f.context->SetTransport(etTCP);
    ASSERT_TRUE(f.Start());
    f.connection.maximalWrite = 4000;
    f.connection.availableWrite = 1000;
    // The status is the share of the output queue in use: with 1000 of 4000 bytes free, 3000 are
    // taken, which gives 0.75.
    EXPECT_DOUBLE_EQ(0.75, f.context->GetQueueStatus());
    f.connection.availableWrite = -1;
    // A negative amount of free space means that it is not known, and the status becomes -1
    // instead of a share above 1.
    EXPECT_DOUBLE_EQ(-1.0, f.context->GetQueueStatus());
    EXPECT_EQ(7, f.context->GetOutputQueueDelayTime());
    EXPECT_EQ(0, f.context->GetLastRoundTripTime());
    ContextFixture g;
    g.context->SetTransport(etAny);
    ASSERT_TRUE(g.Start());
    // Under etAny the queue is not measured at all, so the answer is the same -1 as for an unknown
    // amount.
    EXPECT_DOUBLE_EQ(-1.0, g.context->GetQueueStatus());
}

// An accepted conversation whose format its first byte has not told yet sends nothing of a format:
// no request-format keep-alive, no compressed message or frame; its messaging keep-alive has nothing
// due (true), and without a datagram side it sends no end-of-conversation packet.
TEST(MessagingConnectionContextTest, AConversationOfNoFormatYetSendsNothingOfAFormat) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    CMessagingConnectionContext* c = f.context.Get();
    ASSERT_EQ(cfUnknown, c->GetConnectionFormat());
    EXPECT_FALSE(c->SendFormatKeepAlive());
    EXPECT_FALSE(c->SendCompressedMessage("x", 1, nullptr, 4));
    EXPECT_FALSE(c->SendCompressedFrame("x", 1, nullptr));
    EXPECT_TRUE(c->MaintainMessagingConversation());
    EXPECT_FALSE(c->SendEndOfConversationPacket());
    // The return values differ between the calls, so the empty output, checked after all five, is
    // what shows that none of them wrote a byte.
    EXPECT_TRUE(f.connection.Sent().empty());
}

}  // namespace
