#include <gtest/gtest.h>

#include "connection/MessagingConnectionContext.h"
#include "tests/connection/doubles/ContextFixture.h"

namespace {

using Ctx = CMessagingConnectionContext;

// How many records of the fixture's log have exactly `text`.
int CountRecords(ContextFixture& f, const std::u16string& text) {
    int n = 0;
    for (const auto& entry : f.logger.Entries()) n += entry.Text == text ? 1 : 0;
    return n;
}

TEST(MessagingConnectionContextKeepAliveTest, TimeoutsDeriveFromTheBaseByTheKindOfConversation) {
    struct Case {
        int32_t base;
        bool serverSide;
        int32_t near, keepAlive, keepAliveIdle;
    } const cases[] = {
        {60, true, 45, 21, 30},
        {60, false, 45, 18, 36},
        {3600, false, 2700, 1080, 2160},
        {3600, true, 2700, 1260, 1800},
    };
    for (const Case& c : cases) {
        CStickyPtr<Ctx> context = MakeSticky<Ctx>();
        context->SetTimeouts(c.base, c.serverSide);
        EXPECT_EQ(c.base, context->GetTimeouts().iDisconnect);
        EXPECT_EQ(c.near, context->GetTimeouts().iNearDisconnect);
        EXPECT_EQ(c.keepAlive, context->GetTimeouts().iKeepAlive);
        EXPECT_EQ(c.keepAliveIdle, context->GetTimeouts().iKeepAliveIdle);
    }
    CStickyPtr<Ctx> fresh = MakeSticky<Ctx>();
    EXPECT_EQ(60, fresh->GetTimeouts().iDisconnect);
    EXPECT_EQ(36, fresh->GetTimeouts().iKeepAliveIdle);
}

// A conversation that received a stream over the last traffic period has its connection asked, at
// each periodic pass, to delay its acknowledgements; one that received less is left alone, and the
// asking stops with the stream.
TEST(MessagingConnectionContextKeepAliveTest, AConversationReceivingAStreamAsksForDelayedAcknowledgements) {
    constexpr int32_t kOverhead = Ctx::kReceivedCountOverhead;
    constexpr int32_t kStream = static_cast<int32_t>(Ctx::kStreamReceiveBytes);
    struct Case {
        const char* name;
        int32_t reads;      // reads of the period
        int32_t readBytes;  // bytes of each
        int requests;       // asked of the connection at the pass after the period
    } const cases[] = {
        {"nothing received", 0, 0, 0},
        {"just below a stream", 1, kStream - kOverhead - 1, 0},
        {"a stream in one read", 1, kStream - kOverhead, 1},
        {"a stream of frames", 68, 10'000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextFixture f;
        ASSERT_TRUE(f.Start());
        for (int32_t i = 0; i < c.reads; ++i) f.context->CountReceivedBytes(c.readBytes);
        // The pass in the period that received counts nothing yet: the period is not closed.
        EXPECT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
        EXPECT_EQ(0, f.connection.delayedAcknowledgementRequests);
        f.context->StartNewTrafficPeriod();
        EXPECT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
        EXPECT_EQ(c.requests, f.connection.delayedAcknowledgementRequests);
        // Asked again while the stream lasts (the system drops the setting on its own) ...
        for (int32_t i = 0; i < c.reads; ++i) f.context->CountReceivedBytes(c.readBytes);
        f.context->StartNewTrafficPeriod();
        EXPECT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
        EXPECT_EQ(2 * c.requests, f.connection.delayedAcknowledgementRequests);
        // ... and not after it stopped.
        f.context->StartNewTrafficPeriod();
        EXPECT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
        EXPECT_EQ(2 * c.requests, f.connection.delayedAcknowledgementRequests);
    }
}

TEST(MessagingConnectionContextKeepAliveTest, TheDisconnectionTimeOnlyGrowsAndIsCapped) {
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfXML));
    f.context->SetDisconnectionTime(30);
    EXPECT_EQ(60, f.context->GetTimeouts().iDisconnect);
    EXPECT_FALSE(f.logger.Contains(u"Disconnection time change"));
    f.context->SetDisconnectionTime(7200);
    EXPECT_EQ(3600, f.context->GetTimeouts().iDisconnect);
    EXPECT_EQ(2700, f.context->GetTimeouts().iNearDisconnect);
    EXPECT_EQ(1080, f.context->GetTimeouts().iKeepAlive);
    const CMemoryLogger::SEntry entry = f.logger.Find(u"Disconnection time change");
    EXPECT_EQ(kLogLevelDetail, entry.Level);
    EXPECT_EQ(u"3600", CMemoryLogger::Parameter(entry, u"Disconnection time"));
}

TEST(MessagingConnectionContextKeepAliveTest, AnIdleConversationIsNearDisconnectionAt45AndTimedOutAt60) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    ASSERT_TRUE(f.Feed(XmlMessage("<qvx:MonitorCommand/>")));
    for (int period = 1; period < 45; ++period) ASSERT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    EXPECT_EQ(Ctx::ndNormal, f.context->GetNearDisconnectionTCP());
    EXPECT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    EXPECT_EQ(Ctx::ndNear, f.context->GetNearDisconnectionTCP());
    EXPECT_EQ(kLogLevelNormal, f.logger.Find(u"Near disconnection state (TCP)").Level);
    // Input leaves the state.
    ASSERT_TRUE(f.Feed(XmlMessage("<qvx:MonitorCommand/>")));
    EXPECT_EQ(Ctx::ndNormal, f.context->GetNearDisconnectionTCP());
    EXPECT_EQ(0, f.context->GetTCPIdleCount());
    EXPECT_EQ(kLogLevelDetail, f.logger.Find(u"Leaving near disconnection state (TCP)").Level);
    // Without the connection's stopwatch agreeing, no timeout.
    f.connection.elapsed = false;
    for (int period = 1; period <= 70; ++period) ASSERT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    f.connection.elapsed = true;
    EXPECT_EQ(Ctx::prTimedOut, f.context->OnSchedulerPeriod());
    const CMemoryLogger::SEntry entry = f.logger.Find(u"TCP Connection Receive Timeout");
    EXPECT_EQ(kLogLevelFailure, entry.Level);
    EXPECT_EQ(u"71", CMemoryLogger::Parameter(entry, u"TCP Timeout"));
    EXPECT_EQ(1, f.connection.disconnects);  // server side: disconnected, not reconnected
    EXPECT_EQ(0, f.connection.reconnects);
    // The next period finds the connection closed and releases the conversation.
    EXPECT_EQ(Ctx::prInactive, f.context->OnSchedulerPeriod());
    EXPECT_FALSE(f.context->IsActive());
    EXPECT_EQ(Ctx::prInactive, f.context->OnSchedulerPeriod());
}

TEST(MessagingConnectionContextKeepAliveTest, AClientConversationReconnectsOnTimeout) {
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfXML));
    for (int period = 1; period < 60; ++period) ASSERT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    EXPECT_EQ(Ctx::prTimedOut, f.context->OnSchedulerPeriod());
    EXPECT_EQ(1, f.connection.reconnects);
    EXPECT_EQ(0, f.connection.disconnects);
}

// A client conversation's server went silent: the loss is told with its reason and the new connection
// begins a new conversation (its opening is the pass's attempt, taken once).
TEST(MessagingConnectionContextKeepAliveTest, AClientTimeoutTellsTheLossAndBeginsTheNextConnection) {
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfXML));
    for (int period = 1; period < 60; ++period) ASSERT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    EXPECT_EQ(Ctx::prTimedOut, f.context->OnSchedulerPeriod());
    EXPECT_EQ(1, f.connection.reconnects);
    const CMemoryLogger::SEntry lost = f.logger.Find(u"The server is not reachable");
    EXPECT_EQ(kLogLevelFailure, lost.Level);
    EXPECT_EQ(u"the server did not answer", CMemoryLogger::Parameter(lost, u"Reason"));
    // The connection is open again: begun by the pass, and its "connected" event begins nothing more.
    EXPECT_TRUE(f.logger.Contains(u"Reliable Connection Beginning"));
    EXPECT_FALSE(f.context->TakeAttemptOpening());
}

// A working client conversation whose server sends nothing for half the disconnection time (past both
// sides' keep-alives) tells the loss then, once, and the return at the server's next word, once; the
// conversation stands meanwhile. A server-side conversation tells nothing of the kind.
TEST(MessagingConnectionContextKeepAliveTest, ASilentServerIsToldLostAtHalfTheDisconnectionTimeAndBackAtItsNextWord) {
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfXML));
    ASSERT_TRUE(f.Feed(XmlMessage("<qvx:MonitorCommand/>")));
    for (int period = 1; period < 30; ++period) ASSERT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    EXPECT_EQ(0, CountRecords(f, u"The server is not reachable"));
    ASSERT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    ASSERT_EQ(1, CountRecords(f, u"The server is not reachable"));
    EXPECT_EQ(u"the server sent nothing for half the disconnection time",
              CMemoryLogger::Parameter(f.logger.Find(u"The server is not reachable"), u"Reason"));
    for (int period = 1; period < 10; ++period) ASSERT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    EXPECT_EQ(1, CountRecords(f, u"The server is not reachable"));
    EXPECT_EQ(0, f.connection.reconnects);
    ASSERT_TRUE(f.Feed(XmlMessage("<qvx:MonitorCommand/>")));
    ASSERT_TRUE(f.Feed(XmlMessage("<qvx:MonitorCommand/>")));
    EXPECT_EQ(1, CountRecords(f, u"The server is reachable again"));

    ContextFixture server;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.Feed(XmlMessage("<qvx:MonitorCommand/>")));
    for (int period = 1; period < 45; ++period) ASSERT_EQ(Ctx::prGoesOn, server.context->OnSchedulerPeriod());
    EXPECT_EQ(0, CountRecords(server, u"The server is not reachable"));
}

// The silent server's conversation timed out and began again (a packet stream starts a new session on
// the same datagram path) while the server was paused. The resumed server first sends on in the ended
// session: that is no answer to the new start, and the return is not told on it; the new start's
// unanswered periods then tell no second loss, and the server's answer tells the return, once.
TEST(MessagingConnectionContextKeepAliveTest, AConversationBegunAgainTellsTheReturnWhenTheServerAnswersIt) {
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfXML));
    ASSERT_TRUE(f.Feed(XmlMessage("<qvx:MonitorCommand/>")));
    for (int period = 1; period <= 30; ++period) ASSERT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    ASSERT_EQ(1, CountRecords(f, u"The server is not reachable"));
    {
        // What the datagram timeout does before the stream's new session starts.
        f.context->Lock(INFINITE);
        f.context->NoteServerUnreachable(Ctx::srUnreachable, Ctx::kNoAnswer);
        f.context->AwaitServerAnswer();
        f.context->LeaveNearDisconnectionUDP();  // a datagram of the ended session
        f.context->Unlock();
    }
    EXPECT_EQ(0, CountRecords(f, u"The server is reachable again"));
    f.context->NoteServerUnreachable(Ctx::srUnreachable, Ctx::kNoAnswer);  // the new start not answered yet
    EXPECT_EQ(1, CountRecords(f, u"The server is not reachable"));
    ASSERT_TRUE(f.Feed(XmlMessage("<qvx:MonitorCommand/>")));  // the server answers the new start
    EXPECT_EQ(1, CountRecords(f, u"The server is reachable again"));
    EXPECT_EQ(1, CountRecords(f, u"The server is not reachable"));
}

// A connect that does not open, and a connection that opened but whose server never answers the start,
// are each given up after the reconnect period and made again; the loss is told once.
TEST(MessagingConnectionContextKeepAliveTest, AnUnopenedConnectAndAnUnansweredStartAreMadeAgain) {
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfXML));
    f.connection.state = csDisconnected;
    EXPECT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());  // the pass's attempt, still opening
    ASSERT_EQ(1, f.connection.connects);
    ASSERT_EQ(csConnecting, f.connection.state);
    for (int period = 0; period <= Ctx::kReconnectPeriods; ++period) {
        ASSERT_EQ(0, f.connection.reconnects) << period;
        ASSERT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    }
    EXPECT_EQ(1, f.connection.reconnects);
    // The new attempt opens; its "connected" event begins the conversation, as the manager does.
    f.connection.state = csConnected;
    {
        f.context->Lock(INFINITE);
        EXPECT_TRUE(f.context->TakeAttemptOpening());
        f.context->LogReliableConnectionBeginning();
        EXPECT_TRUE(f.context->StartQVXClientConversation());
        f.context->Unlock();
    }
    for (int period = 1; period < Ctx::kUnansweredStartPeriods; ++period) {
        ASSERT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
        ASSERT_EQ(1, f.connection.reconnects) << period;
    }
    EXPECT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    EXPECT_EQ(2, f.connection.reconnects);
    EXPECT_TRUE(f.logger.Contains(u"Reliable Connection Ending"));
    size_t told = 0;
    for (const auto& entry : f.logger.Entries()) told += entry.Text == u"The server is not reachable" ? 1 : 0;
    EXPECT_EQ(1u, told);
}

TEST(MessagingConnectionContextKeepAliveTest, AClosedServerConversationIsReleasedAndTheManagerTold) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    ASSERT_TRUE(f.context->ReportConnectionState(true));
    f.connection.state = csDisconnected;
    EXPECT_EQ(Ctx::prInactive, f.context->OnSchedulerPeriod());
    EXPECT_EQ(1, f.manager.terminations.load());
    EXPECT_FALSE(f.context->IsActive());
    EXPECT_EQ(0, f.connection.refs);  // the connection was let go
    EXPECT_EQ(0, f.manager.refs.load());
}

TEST(MessagingConnectionContextKeepAliveTest, AClosedClientConversationRetriesAfterMoreThanNinePeriods) {
    ContextFixture f;
    f.manager.identityMessage = XmlMessage("<qvx:MaintenanceMessage qvx:Type=\"Identity\"/>");
    ASSERT_TRUE(f.Start(false, cfXML));
    f.connection.state = csDisconnected;
    f.connection.connectSucceeds = false;
    EXPECT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    EXPECT_EQ(1, f.connection.connects);  // the first attempt at once
    EXPECT_EQ("127.0.0.9", f.connection.lastConnectHost);
    EXPECT_EQ(5555u, f.connection.lastConnectPort);
    for (int period = 1; period <= 9; ++period) EXPECT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    EXPECT_EQ(1, f.connection.connects);
    EXPECT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    EXPECT_EQ(2, f.connection.connects);
    // A connect that completes at once starts the conversation again.
    f.connection.connectSucceeds = true;
    f.connection.connectCompletesAtOnce = true;
    for (int period = 1; period <= 10; ++period) f.context->OnSchedulerPeriod();
    EXPECT_EQ(3, f.connection.connects);
    EXPECT_TRUE(f.logger.Contains(u"Reliable Connection Beginning"));
    EXPECT_EQ("127.0.0.2", f.context->GetLocalAddressText());
    f.manager.scheduler->Poll();  // runs the client start: the start-connection message goes out
    EXPECT_EQ(f.manager.identityMessage, f.connection.Sent());
    EXPECT_TRUE(f.context->WasConnectionMessageSent());
}

TEST(MessagingConnectionContextKeepAliveTest, DisconnectEndsTheConversationOnce) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    f.context->Disconnect();
    f.context->Disconnect();
    EXPECT_EQ(1, f.manager.terminations.load());
    EXPECT_EQ(1, f.connection.disconnects);
    EXPECT_FALSE(f.context->IsActive());
    EXPECT_EQ(Ctx::prInactive, f.context->OnSchedulerPeriod());
}

TEST(MessagingConnectionContextKeepAliveTest, AConversationMarkedForReleaseGoesOnTheThirdPeriod) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    f.context->MarkForRelease();
    f.context->MarkForRelease();
    EXPECT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    EXPECT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    EXPECT_EQ(Ctx::prInactive, f.context->OnSchedulerPeriod());
    EXPECT_FALSE(f.context->IsActive());
}

TEST(MessagingConnectionContextKeepAliveTest, DataThatArrivedWithoutAnEventIsReadByThePeriod) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    f.connection.AddInput(XmlMessage("<qvx:CaptureDeviceRules/>"));
    EXPECT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    EXPECT_EQ(1u, f.manager.CallCount());
    // A pass that fails is a conversation failure.
    ContextFixture g;
    g.manager.allowInsecure = false;
    ASSERT_TRUE(g.Start());
    g.connection.AddInput("<x/>");
    EXPECT_EQ(Ctx::prInactive, g.context->OnSchedulerPeriod());
    EXPECT_TRUE(g.logger.Contains(u"Conversation failure"));
}

TEST(MessagingConnectionContextKeepAliveTest, KeepAlivesOfTheRequestFormatsAreDueByThresholdAndIdleTime) {
    // A client RTSP conversation: due when the period count reaches the keep-alive threshold and the
    // connection has been idle for the keep-alive idle time.
    ContextFixture g;
    ASSERT_TRUE(g.Start(false, cfRTSP));
    g.connection.elapsed = false;
    for (int period = 1; period <= 20; ++period) g.context->OnSchedulerPeriod();
    EXPECT_EQ("", g.connection.Sent());
    g.connection.elapsed = true;
    g.context->OnSchedulerPeriod();
    EXPECT_EQ("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", g.connection.Sent());
    // The period count restarts with the keep-alive: the next one is 18 periods later.
    for (int period = 1; period < 18; ++period) g.context->OnSchedulerPeriod();
    EXPECT_EQ("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", g.connection.Sent());
    g.context->OnSchedulerPeriod();
    EXPECT_EQ("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n", g.connection.Sent());
}

TEST(MessagingConnectionContextKeepAliveTest, EachRequestFormatSendsItsOwnKeepAliveOnItsOwnSide) {
    struct Case {
        int32_t format;
        bool serverSide;
        const char* sent;  // "" when nothing is due
    } const cases[] = {
        {cfHTTP, false, "HEAD / HTTP/1.1\r\nHost: svc.example\r\n\r\n"},
        {cfHTTP, true, ""},  // a browser keeps its own connection
        {cfWebRequest1, false, "HEAD / HTTP/1.1\r\nHost: svc.example\r\n\r\n"},
        {cfRTSP, false, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
        {cfRTSP, true, ""},  // players keep their own sessions alive
        {cfXML, false, ""},
        {cfTrackerTCP, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + (c.serverSide ? " accepted" : " client"));
        ContextFixture f;
        ASSERT_TRUE(f.Start(c.serverSide, c.format));
        f.context->SetTargetHostName("svc.example");
        EXPECT_EQ(*c.sent != '\0', f.context->SendFormatKeepAlive());
        EXPECT_EQ(c.sent, f.connection.Sent());
    }
}

TEST(MessagingConnectionContextKeepAliveTest, DatagramConversationsTimeOutByTheirUDPIdleCount) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    f.connection.elapsed = false;  // the stream side never times out here
    class NullSender : public IPacketsSender {
      public:
        int32_t AddRef() override { return 1; }
        int32_t Release() override { return 1; }
        void Disconnect() override { ++disconnects; }
        bool SetTarget(const char*, bool, bool, uint32_t) override { return true; }
        int32_t Send(const void*, int32_t iLength, IDataTransportHandler*, uintptr_t) override {
            return iLength;
        }
        const char* GetAddress() override { return ""; }
        uint32_t GetPort() override { return 0; }
        bool IsValid() override { return true; }
        int disconnects = 0;
    } sender;
    f.context->SetDatagramSender(&sender);
    for (int period = 1; period < 45; ++period) ASSERT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    EXPECT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    EXPECT_EQ(Ctx::ndNear, f.context->GetNearDisconnectionUDP());
    for (int period = 46; period < 60; ++period) ASSERT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
    EXPECT_EQ(Ctx::prTimedOut, f.context->OnSchedulerPeriod());  // server side: released
    EXPECT_EQ(kLogLevelFailure, f.logger.Find(u"Connection Receive Timeouts (UDP)").Level);
    EXPECT_FALSE(f.context->IsActive());
    f.context->SetDatagramSender(nullptr);  // the sender is this test's, gone before the context
}

// Asked to end once its output is out, a conversation ends at once with nothing queued; with bytes
// queued it waits for the drained event, or a period that finds the queue empty, or its last period.
TEST(MessagingConnectionContextKeepAliveTest, EndingWhenDrainedWaitsForTheQueuedOutputWithinItsPeriods) {
    enum Until { kAtOnce, kDrainedEvent, kEmptyAtAPeriod, kPeriodsUp };
    for (const Until until : {kAtOnce, kDrainedEvent, kEmptyAtAPeriod, kPeriodsUp}) {
        SCOPED_TRACE(static_cast<int>(until));
        ContextFixture f;
        ASSERT_TRUE(f.Start(false, cfHTTP));
        f.connection.writeQueueLength = until == kAtOnce ? 0 : 512;
        f.context->DisconnectWhenDrained(3);
        if (until == kAtOnce) {
            EXPECT_FALSE(f.context->IsActive());
            EXPECT_EQ(1, f.connection.disconnects);
            continue;
        }
        EXPECT_TRUE(f.context->IsActive());
        EXPECT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
        EXPECT_EQ(0, f.connection.disconnects);
        if (until == kDrainedEvent) {
            f.connection.writeQueueLength = 0;
            f.context->Lock(INFINITE);
            f.context->HandleOutputDrained();
            f.context->Unlock();
        } else if (until == kEmptyAtAPeriod) {
            f.connection.writeQueueLength = 0;
            EXPECT_EQ(Ctx::prInactive, f.context->OnSchedulerPeriod());
        } else {
            EXPECT_EQ(Ctx::prGoesOn, f.context->OnSchedulerPeriod());
            EXPECT_TRUE(f.context->IsActive());
            EXPECT_EQ(Ctx::prInactive, f.context->OnSchedulerPeriod());
        }
        EXPECT_FALSE(f.context->IsActive());
        EXPECT_EQ(1, f.connection.disconnects);
    }
}

}  // namespace
