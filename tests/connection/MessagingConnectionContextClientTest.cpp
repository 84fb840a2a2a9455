/*
 * Drives one conversation context through starting, sending, datagram handling and teardown, and
 * checks it by the bytes its doubles capture, the log entries and the context's own counters. A
 * test starts a conversation over a stream connection or a datagram sender, then moves it on by
 * hand with readiness calls, scheduler periods, datagrams or completed sends. The deferred doubles
 * keep only the pointer of a send until the test completes it, which makes buffer lifetime and the
 * one-copy-at-a-time rule visible. The doubles defined here count references but do not delete
 * themselves, so declaration order and the detaching calls at a test's end decide who outlives
 * whom.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "connection/context/MessagePacketLayer.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "network/BiPacketStream.h"
#include "network/HostAddressResolution.h"
#include "records/BinaryPacketFields.h"
#include "security/StdSecureSession.h"
#include "tests/connection/doubles/ContextFixture.h"

namespace {

using Ctx = CMessagingConnectionContext;

// The same text is given to the manager and expected on the connection, so the comparisons below
// are byte for byte.
std::string Identity() {
    return XmlMessage("<qvx:MaintenanceMessage qvx:Type=\"Identity\"/>");
}

// A datagram sender that records its target and what it sends.
class FakePacketsSender : public IPacketsSender {
  public:
    int32_t AddRef() override { return ++refs; }
    // Reaching zero deletes nothing: the sender is a local or a member of a test object, and its
    // scope ends its life.
    int32_t Release() override { return --refs; }
    void Disconnect() override { ++disconnects; }
    bool SetTarget(const char* szHost, bool, bool, uint32_t dwPort) override {
        // The target is recorded even when it is refused, so a test reads what was last asked for,
        // not what was accepted.
        target = szHost ? szHost : "";
        port = dwPort;
        return !target.empty() && target.find_first_not_of("0123456789.") == std::string::npos;
    }
    // Reports the whole length as sent without calling the handler. No acknowledgement follows by
    // itself, so message packets stay queued until a test hands one in.
    int32_t Send(const void*, int32_t iLength, IDataTransportHandler*, uintptr_t) override { return iLength; }
    const char* GetAddress() override { return target.c_str(); }
    uint32_t GetPort() override { return 41000; }
    bool IsValid() override { return true; }

    std::string target;
    uint32_t port = 0;
    int refs = 0;
    int disconnects = 0;
};

// A connection whose sends complete only when the test says so, as a socket connection completes a
// send once the bytes have left; the data pointer handed to Send is read at completion, as a real
// transport reads it when it writes.
class DeferredConnection : public FakeInternetConnection {
  public:
    // Counted atomically: senders on several threads take references at once.
    int32_t AddRef() override { return ++m_refs; }
    // The connection is a local of the test, so the last release must not delete it.
    int32_t Release() override { return --m_refs; }
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) override {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        // Zero is the refusal: nothing is queued, so no completion will ever reach the handler of
        // a refused send.
        if (state != csConnected || iLength < 1) return 0;
        // Only the pointer is kept. If the sender of these bytes changes or frees them before
        // completion, CompleteOne returns the changed content.
        m_pending.push_back({pData, iLength, pHandler});
        return iLength;
    }
    // Completes the oldest pending send; returns the bytes the transport read from the send's pointer.
    std::string CompleteOne() {
        SPending pending;
        {
            // The lock covers just the removal from the list. The handler runs after it is
            // released, since a handler that sends again would lock this non-recursive mutex a
            // second time.
            std::lock_guard<std::mutex> lock(m_pendingMutex);
            // An empty result means that nothing was pending: Send refuses lengths below 1, so a
            // completed send has at least one byte.
            if (m_pending.empty()) return std::string();
            pending = m_pending.front();
            m_pending.erase(m_pending.begin());
        }
        // Copied before the handler runs, because the completion is what allows the owner to reuse
        // or free the buffer.
        const std::string bytes(static_cast<const char*>(pending.pData),
                                static_cast<size_t>(pending.iLength));
        // A send made without a handler may arrive here with a null one; its bytes are still
        // returned.
        if (pending.pHandler != nullptr)
            pending.pHandler->HandleTransportData(pending.pData, pending.iLength, 0);
        return bytes;
    }
    size_t PendingCount() {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        return m_pending.size();
    }

  private:
    struct SPending {
        const void* pData = nullptr;
        int32_t iLength = 0;
        IDataTransportHandler* pHandler = nullptr;
    };
    std::atomic<int32_t> m_refs{0};
    // Guards m_pending, which sending threads fill while another thread completes.
    std::mutex m_pendingMutex;
    std::vector<SPending> m_pending;
};

// Notes the length and result of each completion in order of arrival. The vectors have no lock, so
// one handler serves completions from a single thread at a time.
class CountingHandler : public IDataTransportHandler {
  public:
    bool HandleTransportData(const void*, int32_t iLength, int32_t iResult) override {
        lengths.push_back(iLength);
        results.push_back(iResult);
        return true;
    }
    std::vector<int32_t> lengths;
    std::vector<int32_t> results;
};

// The letters in expectedSent spell out the order on the wire, so a connection message sent after
// the identity, or sent where the mode wants none, fails the comparison.
TEST(MessagingConnectionContextClientTest, TheStartConnectionMessageFollowsTheLinkMode) {
    struct Case {
        int32_t transport;  // set before the start: Any gives link mode 2, TCP mode 3
        bool serverSide;
        const char* expectedSent;  // "C" connection messages, "I" the identity message
        bool sent;
    } const cases[] = {
        {etAny, false, "CI", true},
        {etTCP, false, "I", true},
        {etTCP, true, "I", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "transport " << c.transport << " server " << c.serverSide);
        ContextFixture f;
        f.manager.identityMessage = Identity();
        f.manager.connectionMessages = {XmlMessage("<qvx:MaintenanceMessage qvx:Type=\"Version\"/>")};
        f.context->SetTransport(c.transport);
        ASSERT_TRUE(f.Start(c.serverSide, cfXML));
        if (c.serverSide) f.Feed("<");  // an accepted conversation has its format from its first byte
        EXPECT_EQ(c.sent, f.context->SendConnectionMessage());
        std::string expected;
        // Expands the letters into bytes: "CI" becomes the Version message followed by the
        // identity message, "I" the identity alone.
        for (const char* p = c.expectedSent; *p; ++p)
            expected += *p == 'C' ? f.manager.connectionMessages[0] : Identity();
        EXPECT_EQ(expected, f.connection.Sent());
        const CMemoryLogger::SEntry entry = f.logger.Find(u"Sending start connection message");
        EXPECT_EQ(kLogLevelChatter, entry.Level);
        EXPECT_EQ(u"True", CMemoryLogger::Parameter(entry, u"Sent"));
    }
}

// Covers a start message that cannot be built, then a push-messaging start, whose link mode and
// application identity are checked without anything being sent.
TEST(MessagingConnectionContextClientTest, AStartConnectionMessageThatCannotBeBuiltOrSentIsLoggedAsNotSent) {
    ContextFixture f;  // no identity message: the manager cannot build it
    ASSERT_TRUE(f.Start(false, cfXML));
    EXPECT_FALSE(f.context->SendConnectionMessage());
    EXPECT_EQ(kLogLevelNormal, f.logger.Find(u"Sending start connection message").Level);
    // The failure uses the same log text as a success; the Sent parameter and the higher level
    // tell them apart.
    EXPECT_EQ(u"False",
              CMemoryLogger::Parameter(f.logger.Find(u"Sending start connection message"), u"Sent"));
    EXPECT_FALSE(f.context->WasConnectionMessageSent());
    ContextFixture h;
    h.manager.identityMessage = Identity();
    ASSERT_TRUE(h.context->StartFCMClientConnection(&h.manager, &h.logger, "app", "sender"));
    EXPECT_EQ(lmPushMessaging, h.context->GetLinkMode());
    EXPECT_TRUE(h.context->IsFCMConnectionFor("app", "sender"));
    // The application alone does not identify the conversation: with the same "app", a different
    // sender is not a match.
    EXPECT_FALSE(h.context->IsFCMConnectionFor("app", "other"));
    EXPECT_NE(nullptr, h.context->GetMonitorIdentification());
}

// Follows devices 1, 2 and 3 through the pending list, where the manager is set up to be unable to
// build device 2.
TEST(MessagingConnectionContextClientTest, EachReadinessSendsOnePendingDeviceAndUnbuildableOnesAreSkipped) {
    ContextFixture f;
    f.manager.unknownDevice = 2;
    ASSERT_TRUE(f.Start(false, cfXML));
    EXPECT_EQ(Ctx::qdQueued, f.context->QueueDeviceToSend(1));
    // A repeated request is answered but adds no second entry, so device 1 goes out once.
    EXPECT_EQ(Ctx::qdAlreadyQueued, f.context->QueueDeviceToSend(1));
    EXPECT_EQ(Ctx::qdQueued, f.context->QueueDeviceToSend(2));
    EXPECT_EQ(Ctx::qdQueued, f.context->QueueDeviceToSend(3));
    EXPECT_EQ("", f.connection.Sent());  // not ready yet

    // One readiness sends one device: devices 2 and 3 are already queued, yet only device 1
    // reaches the connection.
    f.context->OnReadyToSend();
    EXPECT_EQ(FakeMessagingManager::XmlDevice(1), f.connection.Sent());
    EXPECT_TRUE(f.context->IsDeviceSent(1));
    EXPECT_EQ(Ctx::qdAlreadySent, f.context->QueueDeviceToSend(1));
    // Device 2 cannot be built: logged, and the same readiness goes on with device 3.
    f.context->OnReadyToSend();
    EXPECT_EQ(FakeMessagingManager::XmlDevice(1) + FakeMessagingManager::XmlDevice(3), f.connection.Sent());
    const CMemoryLogger::SEntry entry = f.logger.Find(u"Build Device Connection Messages Failure");
    EXPECT_EQ(kLogLevelFailure, entry.Level);
    EXPECT_EQ(u"2", CMemoryLogger::Parameter(entry, u"Device ID"));
    // Nothing is left, so device 2 was dropped when its build failed and does not block or repeat
    // in later passes.
    EXPECT_EQ(Ctx::pdNothing, f.context->SendPendingDeviceInfo());
    // Devices 1 and 3 count; device 2, which could not be built, does not.
    EXPECT_EQ(2, f.context->GetDeviceMessagesSent());

    // Ready (the mark is set again by readiness): a newly queued device goes at once.
    f.context->OnReadyToSend();
    EXPECT_EQ(Ctx::qdSentNow, f.context->QueueDeviceToSend(4));
    // Forgetting clears the sent mark, without which a later request for device 4 would be
    // answered with qdAlreadySent.
    f.context->ForgetDevice(4);
    EXPECT_FALSE(f.context->IsDeviceSent(4));
}

TEST(MessagingConnectionContextClientTest, ARelayTurnedAwayWhileADeviceIsBeingSentSendsTheDeviceAgain) {
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfXML));
    EXPECT_EQ(Ctx::qdQueued, f.context->QueueDeviceToSend(5));
    // Another thread relays the device's newest status after its messages were built but before
    // they are queued: the status must not go ahead of them, and it is not lost.
    std::vector<int32_t> relays;
    // The hook runs between building and queueing, which puts the other thread's relay at exactly
    // the critical moment without needing a second thread.
    f.manager.onDeviceBuilt = [&](uint32_t dwDevice) {
        relays.push_back(f.context->QueueDeviceToSend(dwDevice));
        // The device must not count as sent yet: a relay that believed so would overtake the
        // messages just built.
        EXPECT_FALSE(f.context->IsDeviceSent(dwDevice));
    };
    f.context->OnReadyToSend();
    // The relay is turned away once, but the request is remembered: after this send the device is
    // pending again instead of sent.
    ASSERT_EQ(std::vector<int32_t>{Ctx::qdAlreadyQueued}, relays);
    EXPECT_EQ(FakeMessagingManager::XmlDevice(5), f.connection.Sent());
    EXPECT_FALSE(f.context->IsDeviceSent(5));
    EXPECT_TRUE(f.context->IsDevicePending(5));

    // The next readiness sends the device again, whole; later relays go straight on.
    f.manager.onDeviceBuilt = nullptr;
    f.context->OnReadyToSend();
    EXPECT_EQ(FakeMessagingManager::XmlDevice(5) + FakeMessagingManager::XmlDevice(5), f.connection.Sent());
    EXPECT_TRUE(f.context->IsDeviceSent(5));
    EXPECT_FALSE(f.context->IsDevicePending(5));
    EXPECT_EQ(Ctx::qdAlreadySent, f.context->QueueDeviceToSend(5));
    // Both whole sendings of device 5 are counted, although they concern one device.
    EXPECT_EQ(2, f.context->GetDeviceMessagesSent());

    // A device forgotten while it is being sent is neither sent nor pending afterwards.
    f.manager.onDeviceBuilt = [&](uint32_t dwDevice) { f.context->ForgetDevice(dwDevice); };
    // The answer is qdQueued, not qdSentNow, and the two checks below expect the device to be gone
    // from both lists, so finishing the send must not restore a mark that ForgetDevice removed.
    EXPECT_EQ(Ctx::qdQueued, f.context->QueueDeviceToSend(6));
    EXPECT_FALSE(f.context->IsDeviceSent(6));
    EXPECT_FALSE(f.context->IsDevicePending(6));
}

TEST(MessagingConnectionContextClientTest, AFailedDeviceSendIsLoggedAndReported) {
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfXML));
    // Lets no further send through, so the messages are built but the connection refuses them.
    f.connection.sendsLeft = 0;
    f.context->QueueDeviceToSend(7);
    // Called directly, since queueing before any readiness sends nothing. The result separates a
    // refused send from an empty list, which gives pdNothing.
    EXPECT_EQ(Ctx::pdSendFailed, f.context->SendPendingDeviceInfo());
    EXPECT_EQ(u"7", CMemoryLogger::Parameter(f.logger.Find(u"Send Device Connection Messages Failure"),
                                             u"Device ID"));
}

TEST(MessagingConnectionContextClientTest, ADatagramConversationResolvesItsTargetAndStartsOnceKnown) {
    const std::string hosts = testing::TempDir() + "conn15_hosts";
    {
        // The inner scope closes the file, and so flushes it, before the factory is given its
        // path. The names resolve from this file, not from the machine's own hosts.
        std::ofstream file(hosts);
        file << "127.0.0.1 localhost\n127.0.0.7 relay.example\n";
    }
    CHostAddressResolutionFactory factory(hosts);
    struct Case {
        const char* address;
        const char* resolved;
    } const cases[] = {
        {"localhost", "127.0.0.1"}, {"relay.example", "127.0.0.7"}, {"127.0.0.5", "127.0.0.5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        FakePacketsSender sender;  // outlives the fixture, whose manager and context hold it
        ContextFixture f;
        f.manager.packetsSender = &sender;
        f.manager.identityMessage = Identity();
        // Set before InitPacketSending, which needs the resolver to turn the name into the numeric
        // address that the sender accepts.
        f.context->SetHostResolverFactory(&factory);
        ASSERT_TRUE(f.context->StartUDPClientConnection(&f.manager, false, c.address, "", 12655, &f.logger,
                                                        nullptr, cfXML));
        EXPECT_EQ(lmUDP, f.context->GetLinkMode());
        EXPECT_EQ(etUDP, f.context->GetTransport());
        EXPECT_EQ(12655u, f.context->GetPeerPort());
        // Starts as the opposite of the expected value, so that a true can only have been written
        // by the call.
        bool targetSet = false;
        ASSERT_TRUE(f.context->InitPacketSending(targetSet));
        EXPECT_TRUE(targetSet);
        EXPECT_EQ(c.resolved, sender.target);
        EXPECT_EQ(12655u, sender.port);
        // The resolved address is kept beside the original one, which is why datagrams match under
        // either text below.
        EXPECT_EQ(c.resolved, f.context->GetResolvedDatagramAddress());
        // The datagrams of that peer are this conversation's, from either of its addresses.
        EXPECT_TRUE(f.context->AcceptDatagramIfMatches(nullptr, u"lo", nullptr, c.resolved, 12655, 100));
        EXPECT_TRUE(f.context->AcceptDatagramIfMatches(nullptr, u"lo", nullptr, c.address, 12655, 100));
        EXPECT_EQ(2, f.context->GetDatagramCount());
        f.context->SetDatagramSender(nullptr);
    }
}

// Over datagrams, file blocks share the message packets' 20 queue entries: they may go while at least
// 3 are free, never while the messages hold more.
TEST(MessagingConnectionContextClientTest, FileDataOverDatagramsLeavesTheMessagesTheirShare) {
    FakePacketsSender sender;  // outlives the fixture, whose manager and context hold it
    ContextFixture f;
    f.manager.packetsSender = &sender;
    ASSERT_TRUE(f.context->StartUDPClientConnection(&f.manager, false, "10.0.0.7", "10.0.0.7", 12655,
                                                    &f.logger, nullptr, cfBinary));
    bool targetSet = false;
    ASSERT_TRUE(f.context->InitPacketSending(targetSet));
    ASSERT_TRUE(f.context->IsDatagramConversation());
    f.context->SetFileTransferEnabled(true);
    EXPECT_TRUE(f.context->CanSendFileData());  // no message queued yet
    const std::string text = Identity();
    // Nothing acknowledges these messages, so each adds one entry. At 17 queued, 3 of the 20 are
    // free and file data may go; at 18 only 2 are free and it must wait.
    for (int32_t queued = 1; queued <= 18; ++queued) {
        ASSERT_TRUE(f.context->SendCompressedMessagePacket(text.data(), static_cast<int32_t>(text.size()),
                                                           nullptr, 1));
        ASSERT_EQ(queued, f.context->GetQueuedMessagePackets());
        EXPECT_EQ(queued <= 17, f.context->IsAvailableForFileData()) << queued;
    }
    f.context->SetDatagramSender(nullptr);
    f.context->RemovePendingTasks();
}

TEST(MessagingConnectionContextClientTest, ALateResolutionSetsTheSenderTargetAndStartsTheConversation) {
    FakePacketsSender sender;  // outlives the fixture, whose manager and context hold it
    ContextFixture f;
    f.manager.packetsSender = &sender;
    f.manager.identityMessage = Identity();
    ASSERT_TRUE(f.context->StartUDPClientConnection(&f.manager, false, "relay.invalid", "", 12655, &f.logger,
                                                    nullptr, cfXML));
    // Starts true, so the false checked below has to come from the call itself.
    bool targetSet = true;
    // The call succeeds although no target is set: an unanswered name is a pending state, not a
    // failure, and the conversation waits for its address.
    ASSERT_TRUE(f.context->InitPacketSending(targetSet));  // the numeric resolver cannot answer a name
    EXPECT_FALSE(targetSet);
    EXPECT_EQ(u"relay.invalid", CMemoryLogger::Parameter(
                                    f.logger.Find(u"Pending target address host name resolution"), u"Name"));
    // Hands in the answer as a resolver would later. From here the sender has a numeric target and
    // the conversation's task can be scheduled.
    f.context->HandleAddressResolution("127.0.0.3", 0);
    EXPECT_EQ("127.0.0.3", sender.target);
    const CMemoryLogger::SEntry entry = f.logger.Find(u"Target address resolved");
    EXPECT_EQ(u"relay.invalid", CMemoryLogger::Parameter(entry, u"Original Address"));
    EXPECT_EQ(u"127.0.0.3", CMemoryLogger::Parameter(entry, u"Resolved Address"));
    EXPECT_EQ(1, f.manager.scheduler->GetNumberOfDueTasks());  // the client conversation task
    f.context->SetDatagramSender(nullptr);
    f.context->RemovePendingTasks();
}

// The peer's acknowledgement of our message packet `dwNumber`, handed in as the datagram intake does.
void Acknowledge(CMessagingConnectionContext* pContext, uint32_t dwNumber) {
    SBinaryPacketFields ack;
    // Carries no payload. Number 1 travels in a packet numbered 101 and number 2 in 102, so two
    // acknowledgements are not taken for a repeated packet. A failed ASSERT_TRUE leaves this
    // helper only, not the test that called it.
    ASSERT_TRUE(ack.CreateContextPacket(nullptr, 0, 0x8, 100 + dwNumber, dwNumber));
    // The context's lock is held around the packet's handling and released after it, since the
    // call works on the conversation's shared state.
    pContext->Lock(INFINITE);
    pContext->HandleCompressedMessagePacket(ack);
    pContext->Unlock();
}

TEST(MessagingConnectionContextClientTest, AMessageInFlightHoldsTheReleaseTheDevicesAndTheWriteQueue) {
    FakePacketsSender sender;  // outlives the fixture, whose manager and context hold it
    ContextFixture f;
    f.manager.packetsSender = &sender;
    CMessagingConnectionContext* c = f.context.Get();
    ASSERT_TRUE(c->StartUDPClientConnection(&f.manager, false, "127.0.0.3", "127.0.0.3", 12655, &f.logger,
                                            nullptr, cfBinary));
    bool targetSet = false;
    ASSERT_TRUE(c->InitPacketSending(targetSet));
    // Baseline for the counts below: a started datagram conversation without messages has nothing
    // in flight and an empty write queue.
    EXPECT_EQ(0, c->GetMessagesInFlight());
    EXPECT_EQ(0, c->GetCurrentWriteQueueLength());
    const std::string text = XmlMessage("<qvx:CaptureDeviceEvent qvx:Type=\"Queued\"/>");
    ASSERT_TRUE(c->SendCompressedMessagePacket(text.data(), static_cast<int32_t>(text.size()), nullptr, 4));
    EXPECT_EQ(1, c->GetMessagesInFlight());
    // Without a connection the write queue is the message layer's: the compressed message, whole.
    const int32_t iQueued = c->GetCurrentWriteQueueLength();
    EXPECT_GT(iQueued, 0);
    // Only a loose upper bound: compressing so short a text need not shrink it, so 100 bytes are
    // allowed for overhead.
    EXPECT_LT(iQueued, static_cast<int32_t>(text.size()) + 100);
    // A device's information waits while a message is in flight.
    ASSERT_EQ(CMessagingConnectionContext::qdQueued, c->QueueDeviceToSend(7));
    // The device is pending, yet the result is pdNothing, the same as for an empty list;
    // IsDevicePending tells the two apart.
    EXPECT_EQ(CMessagingConnectionContext::pdNothing, c->SendPendingDeviceInfo());
    EXPECT_TRUE(c->IsDevicePending(7));
    // Marked for release: the conversation stays while its message is in flight.
    c->MarkForRelease();
    // Five periods are more than the three that end an idle conversation further down, so staying
    // active shows that the message in flight holds the release back.
    for (int period = 1; period <= 5; ++period) c->OnSchedulerPeriod();
    EXPECT_TRUE(c->IsActive());
    // The round-trip time is the message layer's: its default until a fragment sent once is acknowledged.
    EXPECT_EQ(CMessagePacketLayer::kDefaultRoundTripUs, c->GetLastRoundTripTime());
    // The acknowledgement empties the queue and lets the device's information go (in flight again).
    Acknowledge(c, 1);
    // The fragment went out once and was acknowledged, so a measured time replaces the default.
    EXPECT_LT(c->GetLastRoundTripTime(), CMessagePacketLayer::kDefaultRoundTripUs);
    EXPECT_TRUE(c->IsDeviceSent(7));
    // The first message is gone, and this one is device 7's information, sent from within the
    // handling of the acknowledgement. The release is therefore held back again.
    EXPECT_EQ(1, c->GetMessagesInFlight());
    c->OnSchedulerPeriod();
    EXPECT_TRUE(c->IsActive());
    // Device 7's message was the second one queued, hence number 2.
    Acknowledge(c, 2);
    EXPECT_EQ(0, c->GetMessagesInFlight());
    EXPECT_EQ(0, c->GetCurrentWriteQueueLength());
    // Released on the third period after the last acknowledgement.
    c->OnSchedulerPeriod();
    c->OnSchedulerPeriod();
    // The periods spent waiting for acknowledgements do not count: after the last one, two periods
    // still leave the conversation active and the third ends it.
    EXPECT_TRUE(c->IsActive());
    c->OnSchedulerPeriod();
    EXPECT_FALSE(c->IsActive());
    c->SetDatagramSender(nullptr);
}

// A packet source without packets: enough for a packet stream to be made and torn down.
class EmptyPacketSource : public IBinaryPacketSource {
  public:
    explicit EmptyPacketSource(IScheduler* pScheduler) : m_pScheduler(pScheduler) {}
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    // Every request for packets fails, so a stream built on this source can exist and be closed
    // but gets no packet to send with.
    SBinaryPacketFields* AllocateBinaryPacket(uint32_t) override { return nullptr; }
    bool AllocateMultipleBinaryPackets(int32_t, SBinaryPacketFields**, uint32_t) override { return false; }
    int32_t GetNumberOfFreePackets() override { return 0; }
    IScheduler* GetTaskScheduler() override { return m_pScheduler; }
    std::atomic<int32_t> refs{0};

  private:
    // Borrowed from the fixture's manager, so the source must not be used after the fixture is
    // gone.
    IScheduler* m_pScheduler;
};

TEST(MessagingConnectionContextClientTest, AClientPacketStreamBecomesTheConnectionOfADatagramConversation) {
    FakePacketsSender sender;  // outlive the fixture, whose manager and context hold them
    ContextFixture f;
    // Needs the manager's scheduler and so is declared after the fixture, which also means it is
    // destroyed before it.
    EmptyPacketSource source(f.manager.scheduler.Get());
    f.manager.packetsSender = &sender;
    f.manager.packetSource = &source;
    ASSERT_TRUE(f.context->StartUDPClientConnection(&f.manager, false, "10.0.0.5", "10.0.0.5", 7000,
                                                    &f.logger, nullptr, cfXML));
    // Order matters: the stream sends through the datagram sender, which exists only after
    // InitPacketSending.
    EXPECT_FALSE(f.context->StartPacketStream(true));  // no datagram sender yet
    bool targetSet = false;
    ASSERT_TRUE(f.context->InitPacketSending(targetSet));
    f.context->StartPacketStreamForClient();
    ASSERT_TRUE(f.context->HasPacketStream());
    CStickyPtr<IInternetConnection> stream;
    ASSERT_TRUE(f.context->GetConnection(stream));
    // The stream now stands in the place of the conversation's connection, so code that asks for
    // the connection gets it without knowing about datagrams.
    EXPECT_TRUE(f.context->IsOwnConnection(stream.Get()));
    std::string name;
    f.context->GetConnectionFormatName(name);
    EXPECT_EQ("QVX UDP Packet Stream", name);
    // No packet has been exchanged, so the stream still reports its initial estimate.
    EXPECT_EQ(CBiPacketStream::kInitialRoundTripUs, f.context->GetLastRoundTripTime());
    // A server-side restart drops the client stream.
    EXPECT_TRUE(f.context->StartPacketStream(false));
    EXPECT_FALSE(f.context->HasPacketStream());
    // The test's own reference keeps the dropped stream alive, so its state can still be read
    // here.
    EXPECT_EQ(csDisconnected, stream->GetConnectionState());
    // The last reference is given up while the packet source still exists, because tearing down
    // the stream may use it.
    stream = nullptr;
    f.context->Disconnect();
    // The source is destroyed before the fixture, so the manager's pointer to it is cleared first.
    f.manager.packetSource = nullptr;
}

TEST(MessagingConnectionContextClientTest, AConversationStartedAgainLeavesThePreviousSecureLayerBehind) {
    ContextFixture f;
    // The final argument asks for a secure conversation, so a session exists as soon as the start
    // returns.
    ASSERT_TRUE(f.context->StartTCPClientConnection(&f.manager, &f.connection, false, "127.0.0.9", "", 5555,
                                                    false, &f.logger, nullptr, cfXML, true));
    ASSERT_NE(nullptr, f.context->GetTLSSession());
    // Started again on the same connection, without the secure flag: plain, and the connection stays up.
    ASSERT_TRUE(f.context->StartTCPClientConnection(&f.manager, &f.connection, false, "127.0.0.9", "", 5555,
                                                    false, &f.logger, nullptr, cfXML, false));
    EXPECT_EQ(nullptr, f.context->GetTLSSession());
    // Both starts use the same connection object; dropping the old secure layer must not close
    // what the new conversation runs on.
    EXPECT_EQ(0, f.connection.disconnects);
    std::string name;
    f.context->GetEncryptionName(name);
    EXPECT_EQ("None", name);
    EXPECT_TRUE(f.context->SendMessage("plain", 5, nullptr));
    // The five bytes arrive as they were given. Had the old session remained, they would have been
    // wrapped in a record or held back.
    EXPECT_EQ("plain", f.connection.Sent());
    f.context->ResetSecureContext();  // nothing to reset: no effect
    f.context->Disconnect();
    EXPECT_EQ(1, f.connection.disconnects);
}

TEST(MessagingConnectionContextClientTest, EndpointMatchingNeedsTheAddressAndThePort) {
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfXML));
    f.context->UpdateRemoteAddress("10.0.0.5", 7000, false);
    f.context->SetLocalAddressText("10.0.0.1");
    struct Case {
        const char16_t* interfaceName;
        const char* local;
        const char* remote;
        uint32_t port;
        // An alternative to the port: with peer port 7000, a datagram from port 7001 and id 7000
        // still matches, while port 0 and id 0 do not.
        uint32_t remoteId;
        bool matches;
    } const cases[] = {
        {nullptr, nullptr, "10.0.0.5", 7000, 0, true},
        {nullptr, nullptr, "127.0.0.9", 5555, 0, true},  // the TCP remote address and port
        {nullptr, "10.0.0.1", "10.0.0.5", 7000, 0, true},
        {nullptr, "10.0.0.2", "10.0.0.5", 7000, 0, false},  // another local address
        {nullptr, nullptr, "10.0.0.6", 7000, 0, false},
        {nullptr, nullptr, "10.0.0.5", 7001, 0, false},
        {nullptr, nullptr, "10.0.0.5", 0, 7000, true},  // the remote id names the peer port
        {nullptr, nullptr, "10.0.0.5", 7001, 7000, true},
        {nullptr, nullptr, "10.0.0.5", 0, 0, false},  // no port at all
        {nullptr, nullptr, "", 7000, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.remote << ":" << c.port << " id " << c.remoteId);
        EXPECT_EQ(c.matches, f.context->MatchesEndpoint(nullptr, c.interfaceName, c.local, c.remote, c.port,
                                                        c.remoteId));
    }
    // The first datagram names the interface; from then on another interface does not match.
    EXPECT_TRUE(f.context->AcceptDatagramIfMatches(nullptr, u"eth9", nullptr, "10.0.0.5", 7000, 10));
    EXPECT_FALSE(f.context->AcceptDatagramIfMatches(nullptr, u"wlan9", nullptr, "10.0.0.5", 7000, 10));
    // Only the accepted datagram counts; the one from the other interface leaves the counter
    // alone.
    EXPECT_EQ(1, f.context->GetDatagramCount());
    f.context->Disconnect();
    EXPECT_FALSE(f.context->MatchesEndpoint(nullptr, nullptr, nullptr, "10.0.0.5", 7000, 0));  // released
}

TEST(MessagingConnectionContextClientTest, AnAcceptedDatagramLeavesTheUDPNearDisconnectionState) {
    FakePacketsSender sender;  // outlives the fixture, whose manager and context hold it
    ContextFixture f;
    ASSERT_TRUE(f.context->StartUDPClientConnection(&f.manager, false, "10.0.0.5", "10.0.0.5", 7000,
                                                    &f.logger, nullptr, cfXML));
    f.context->SetDatagramSender(&sender);
    // Each period without a datagram adds to the idle count, and 45 of them are enough to reach
    // the near-disconnection state.
    for (int i = 0; i < 45; ++i) f.context->OnSchedulerPeriod();
    EXPECT_EQ(Ctx::ndNear, f.context->GetNearDisconnectionUDP());
    // One accepted datagram is enough to return to normal and set the idle count back to zero.
    EXPECT_TRUE(f.context->AcceptDatagramIfMatches(nullptr, nullptr, nullptr, "10.0.0.5", 7000, 72));
    EXPECT_EQ(Ctx::ndNormal, f.context->GetNearDisconnectionUDP());
    EXPECT_EQ(0, f.context->GetUDPIdleCount());
    EXPECT_TRUE(f.logger.Contains(u"Leaving near disconnection state (UDP)"));
    f.context->SetDatagramSender(nullptr);
}

TEST(MessagingConnectionContextClientTest, EveryConversationAsksTheManagerForDeviceAccess) {
    ContextFixture client;
    ASSERT_TRUE(client.Start(false, cfXML));
    client.manager.accessLevel = Ctx::kDeviceLevelAware;
    EXPECT_TRUE(client.context->CanUserAccessDevice(5, Ctx::kDeviceLevelAware));
    // The levels are ordered: a user granted the aware level passes a check for it but not one for
    // the passive level, which asks for more.
    EXPECT_FALSE(client.context->CanUserAccessDevice(5, Ctx::kDeviceLevelPassive));
    // Two checks, two questions: an answer is not reused, so a change of rights takes effect at
    // the next check.
    EXPECT_EQ(2, client.manager.accessQuestions.load());

    ContextFixture server;
    ASSERT_TRUE(server.Start(true));
    server.manager.accessLevel = Ctx::kDeviceLevelAware;
    EXPECT_TRUE(server.context->CanUserAccessDevice(5, Ctx::kDeviceLevelAware));
    EXPECT_FALSE(server.context->CanUserAccessDevice(5, Ctx::kDeviceLevelPassive));
    EXPECT_EQ(Ctx::kDeviceLevelAware, server.context->GetUserDeviceAccessLevel(5));
    server.context->Disconnect();  // without a manager nothing is allowed
    // Even level 0 is refused, so a missing manager means no access instead of no restriction.
    EXPECT_FALSE(server.context->CanUserAccessDevice(5, 0));
}

TEST(MessagingConnectionContextClientTest, FileDataNeedsTheEnabledFlagAndRoomOnTheLink) {
    ContextFixture f;
    ASSERT_TRUE(f.Start(false, cfXML));
    f.connection.availableWrite = 4000;
    // There is room for 4000 bytes, so this refusal comes from the flag alone; the same room is
    // accepted once the flag is set.
    EXPECT_FALSE(f.context->CanSendFileData());
    f.context->SetFileTransferEnabled(true);
    EXPECT_TRUE(f.context->CanSendFileData());
    // The link has too little room at 3299 bytes, though the flag is still set.
    f.connection.availableWrite = 3299;
    EXPECT_FALSE(f.context->CanSendFileData());
    f.connection.availableWrite = 3300;
    f.context->QueueDeviceToSend(9);  // device information owed to the peer goes first
    EXPECT_FALSE(f.context->CanSendFileData());
}

TEST(MessagingConnectionContextClientTest, TheLocalDatagramEndpointShowsInTheLogParameters) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    EXPECT_FALSE(f.context->IsCurrentRequestNotHead());  // no request yet
    f.context->SetLocalUDPEndpoint(12655, "10.0.0.1");
    f.context->SetLocalUDPEndpoint(12656, nullptr);  // the address stays
    f.context->LogReliableConnectionBeginning();
    // The endpoint parameters are added to a message of the test's own and read back from the
    // logger, so no network event is needed to see them.
    CXMLLogMessage message(u"probe");
    f.context->AddEndpointParameters(message);
    message.Log(&f.logger, kLogLevelFailure);
    const CMemoryLogger::SEntry entry = f.logger.Find(u"probe");
    EXPECT_EQ(u"10.0.0.1", CMemoryLogger::Parameter(entry, u"Local Address"));
    EXPECT_EQ(u"12656", CMemoryLogger::Parameter(entry, u"Local Port"));
}

TEST(MessagingConnectionContextClientTest, PeerAddressesAreKeptOnce) {
    ContextFixture f;
    f.context->AddPeerAddress("10.0.0.5", 12655);
    f.context->AddPeerAddress("10.0.0.5", 12655);
    f.context->AddPeerAddress("10.0.0.5", 12654);
    // Address and port together form the key: the repeated pair is dropped, and the same address
    // with port 12654 is a second entry.
    EXPECT_EQ(2u, f.context->GetPeerAddresses().size());
}

TEST(MessagingConnectionContextClientTest, ACopiedSendKeepsItsBytesAndRefusesASecondCopyUntilItCompletes) {
    ContextFixture f;
    DeferredConnection connection;
    f.context->SetTimeouts(60, false);
    ASSERT_TRUE(f.context->StartTCPClientConnection(&f.manager, &connection, false, "127.0.0.9", "", 1, false,
                                                    &f.logger, nullptr, cfXML, false));
    // With this option a send without a handler is copied into the context, and a mark (the
    // transport source) is held until that copy completes.
    f.context->SetInterfaceOptionFlags(Ctx::kOptionCopyRawSends);
    std::string first = "first message";
    ASSERT_TRUE(f.context->SendMessage(first.data(), static_cast<int32_t>(first.size()), nullptr));
    EXPECT_EQ(Ctx::tsRawSend, f.context->GetTransportSource());
    first.assign(first.size(), 'x');  // the caller's buffer may change at once
    // There is room for one copy, so this send is refused outright. It is not queued either:
    // "second" does not turn up among the completions below.
    EXPECT_FALSE(f.context->SendMessage("second", 6, nullptr));
    CountingHandler handler;
    EXPECT_TRUE(f.context->SendMessage("with handler", 12, &handler));  // never refused by the mark
    // The connection reads the bytes only now, after the caller's string was overwritten with x,
    // so getting the old text proves that the context sent its own copy.
    EXPECT_EQ("first message", connection.CompleteOne());
    // The send with a handler is still pending here, yet the source is already free: only copied
    // sends hold it.
    EXPECT_EQ(Ctx::tsNone, f.context->GetTransportSource());
    EXPECT_EQ("with handler", connection.CompleteOne());
    EXPECT_EQ(1u, handler.lengths.size());
    EXPECT_TRUE(f.context->SendMessage("third", 5, nullptr));
    // A send the connection refuses gives the mark back at once.
    EXPECT_EQ("third", connection.CompleteOne());
    // From here Send returns 0, so no completion will follow.
    connection.state = csDisconnected;
    EXPECT_FALSE(f.context->SendMessage("refused", 7, nullptr));
    // No completion comes for a refused send, so a mark left behind would block later copied sends
    // for good.
    EXPECT_EQ(Ctx::tsNone, f.context->GetTransportSource());
    // The connection is declared after the fixture and destroyed before it, so the context has to
    // be done with it here.
    f.context->Disconnect();
}

TEST(MessagingConnectionContextClientTest, CopiedSendsFromManyThreadsHoldAtMostOneTransportSource) {
    ContextFixture f;
    DeferredConnection connection;
    f.context->SetTimeouts(60, false);
    ASSERT_TRUE(f.context->StartTCPClientConnection(&f.manager, &connection, false, "127.0.0.9", "", 1, false,
                                                    &f.logger, nullptr, cfXML, false));
    f.context->SetInterfaceOptionFlags(Ctx::kOptionCopyRawSends);
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::atomic<size_t> mostPending{0};
    // Completes sends while the others are still sending, since the mark is freed only by a
    // completion. It is the only thread that writes mostPending, so a load followed by a store
    // loses no update.
    std::thread completer([&] {
        while (!stop.load()) {
            const size_t pending = connection.PendingCount();
            if (pending > mostPending.load()) mostPending.store(pending);
            connection.CompleteOne();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        // The number is captured by value because the loop changes it while the threads start; the
        // rest is shared by reference.
        senders.emplace_back([&, t] {
            const std::string text = "sender " + std::to_string(t);
            for (int i = 0; i < 2000; ++i) {
                // Many of the 8000 attempts may be refused while a copy is out, depending on
                // timing, so the test asks only that some are accepted.
                if (f.context->SendMessage(text.data(), static_cast<int32_t>(text.size()), nullptr))
                    ++accepted;
            }
        });
    }
    // The senders are joined before the completer is stopped; without completions, the first
    // accepted send would leave the remaining ones refused.
    for (std::thread& s : senders) s.join();
    stop.store(true);
    // The completer can stop with one send still pending. The loop after this join completes it,
    // so that the transport source can be free at the end.
    completer.join();
    while (connection.PendingCount() > 0) connection.CompleteOne();
    EXPECT_GT(accepted.load(), 0);
    // A second pending send would mean that two threads had taken the mark at once and shared one
    // copy's memory.
    EXPECT_LE(mostPending.load(), 1u);
    EXPECT_EQ(Ctx::tsNone, f.context->GetTransportSource());
    f.context->Disconnect();
}

TEST(MessagingConnectionContextClientTest, AnOutputStreamBufferTakesTheSendsWhileItIsOpen) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    CStickyPtr<CSafeStreamBuffer> buffer = MakeSticky<CSafeStreamBuffer>();
    ASSERT_TRUE(buffer->Reserve(1024));
    f.context->SetOutputStreamBuffer(buffer.Get());
    CountingHandler handler;
    EXPECT_TRUE(f.context->SendOrBufferMessage("chunk", 5, &handler));
    // The handler is told at once, with result 0, because the bytes are already in the buffer and
    // the caller's memory is no longer needed.
    EXPECT_EQ(std::vector<int32_t>{5}, handler.lengths);
    EXPECT_EQ(std::vector<int32_t>{0}, handler.results);
    EXPECT_EQ("", f.connection.Sent());
    char out[16] = {};
    EXPECT_EQ(5, buffer->Read(out, 1, sizeof(out)));
    EXPECT_EQ("chunk", std::string(out, 5));
    // 2000 bytes do not fit into the 1024 reserved. The send is refused and does not fall back to
    // the connection, which later holds nothing but "direct".
    EXPECT_FALSE(f.context->SendOrBufferMessage("too long for the ring", 2000, nullptr));
    // Without the buffer the bytes go on the connection.
    f.context->SetOutputStreamBuffer(nullptr);
    EXPECT_TRUE(f.context->SendOrBufferMessage("direct", 6, nullptr));
    EXPECT_EQ("direct", f.connection.Sent());
}

TEST(MessagingConnectionContextClientTest, ErrorAndRedirectPagesShowTheirTextsAsText) {
    ContextFixture f;
    ASSERT_TRUE(f.Start());
    EXPECT_TRUE(f.context->SendHTTPErrorPage("No <script>", true));
    const std::string sent = f.connection.Sent();
    const std::string page =
        "<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'><h1>Error: No "
        "&lt;script&gt;</h1></p></body></html>";
    // The length counts the page after escaping: each angle bracket of the text takes four bytes
    // there, and the unescaped length would cut the page short.
    EXPECT_NE(std::string::npos, sent.find("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                           std::to_string(page.size()) + "\r\n"));
    EXPECT_EQ(page, sent.substr(sent.size() - page.size()));

    ContextFixture g;
    ASSERT_TRUE(g.Start());
    // The address lands inside a single-quoted attribute, so its quotes must become &#39; or the
    // first one would end the attribute early.
    EXPECT_TRUE(g.context->SendHTTPRedirectPage(3, "/next?a='b'", false));  // header only
    const std::string redirect = g.connection.Sent();
    EXPECT_EQ(std::string::npos, redirect.find("<html>"));
    const std::string expectedPage =
        "<html><head><title>Redirect</title><meta http-equiv='refresh' content='3;url=/next?a=&#39;b&#39;'/>"
        "</head><body><p>Redirecting</p></body></html>";
    // Although only the header is sent, it states the length of the page that would have followed.
    EXPECT_NE(std::string::npos, redirect.find("Content-Length: " + std::to_string(expectedPage.size())));
}

TEST(MessagingConnectionContextClientTest, AnXMLRecordGoesByFormatIntoTheSentRingAndTheLog) {
    // An empty record is enough: the text to send comes from the manager's preparedMessage, not
    // from these methods.
    class Record : public IXMLAble {
      public:
        void ToXML(CXMLElementRef) override {}
        void FromXML(CXMLElementRef) override {}
        int32_t GetBinaryData(const uint8_t**&) override { return 0; }
        int32_t GetType() override { return 0; }
    } record;
    ContextFixture f;
    f.manager.preparedMessage = XmlMessage("<qvx:MonitorCommand qvx:Type=\"Hello\"/>");
    ASSERT_TRUE(f.Start(false, cfXML));
    EXPECT_TRUE(f.context->SendXMLMessage(record, 4));
    EXPECT_EQ(f.manager.preparedMessage, f.connection.Sent());
    // The sent ring keeps the text itself, so it can be compared with what went out on the
    // connection.
    EXPECT_EQ(1, f.context->GetSentMessages().iCount);
    EXPECT_EQ(f.manager.preparedMessage, f.context->GetSentMessages().aEntries[0].strText);
    const CMemoryLogger::SEntry entry = f.logger.Find(u"Sent: " + UTF8ToWide(f.manager.preparedMessage));
    EXPECT_EQ(kLogLevelChatter, entry.Level);
    EXPECT_EQ(u"Hello", CMemoryLogger::Parameter(entry, u"Type"));
    f.connection.sendsLeft = 0;
    EXPECT_FALSE(f.context->SendXMLMessage(record, 4));
    // A failed send is logged with its whole text at a higher level than the chatter of a
    // successful one.
    EXPECT_EQ(kLogLevelNormal,
              f.logger.Find(u"Failed to send: " + UTF8ToWide(f.manager.preparedMessage)).Level);
    f.manager.preparedMessage.clear();  // the manager cannot write the record
    // With no text to send the call fails before the connection matters, just as it does for a
    // refused send.
    EXPECT_FALSE(f.context->SendXMLMessage(record, 4));
}

}  // namespace

namespace {

// A TLS 1.0 ClientHello record offering TLS_RSA_WITH_AES_128_CBC_SHA, and a record of `type` in clear.
std::string Record(uint8_t type, const std::string& body) {
    // Five header bytes: the type, version 3.1 (TLS 1.0) and the body's length with the high byte
    // first. The hello below has 45 bytes, so its length bytes are 0 and 45.
    std::string record = {static_cast<char>(type), 3, 1, static_cast<char>(body.size() >> 8),
                          static_cast<char>(body.size() & 0xFF)};
    return record + body;
}
// Builds the smallest hello needed to open a handshake. The body has 2 + 32 + 1 + 4 + 2 = 41
// bytes: version, random, session id length, suites and compression.
std::string ClientHello() {
    std::string body = {3, 1};
    body += std::string(32, '\x5A');             // client random
    // The explicit lengths here and below are needed because the literals contain zero bytes, at
    // which a plain conversion to a string would stop.
    body += std::string("\x00", 1);              // no session id
    body += std::string("\x00\x02\x00\x2F", 4);  // one suite
    body += std::string("\x01\x00", 2);          // no compression
    // Type 1 and a three-byte length whose upper two bytes are fixed at zero, so the body must
    // stay below 256 bytes; with 41 it does.
    const std::string message = std::string("\x01\x00\x00", 3) + static_cast<char>(body.size()) + body;
    return Record(22, message);
}

TEST(MessagingConnectionContextClientTest, ApplicationDataBeforeTheTLSHandshakeEndsIsNeverReadAsPlaintext) {
    ContextFixture f;
    f.manager.allowInsecure = false;
    ASSERT_TRUE(f.Start());
    // The peer starts a handshake and, without finishing it, sends a message in a clear data record.
    const std::string message = XmlMessage("<qvx:CaptureDeviceEvent qvx:Type=\"Injected\"/>");
    // Both records arrive in one input, so the data record is already waiting when the hello is
    // answered. Types 22 and 23 are handshake and application data.
    f.connection.AddInput(ClientHello() + Record(23, message));
    // Several passes give the context the chance to go on from the hello to the data record.
    for (int i = 0; i < 3; ++i) f.Pass();
    EXPECT_EQ(0u, f.manager.CallCount());
    EXPECT_EQ(csDisconnected, f.connection.state);
    EXPECT_TRUE(f.logger.Contains(u"New SSL Connection"));
    // Once the first bytes are taken as TLS, the conversation must not fall back to reading the
    // clear text as XML.
    EXPECT_FALSE(f.logger.Contains(u"New QVX XML Connection"));
    // The session outlives the disconnection, so its handshake state can still be examined.
    ASSERT_NE(nullptr, f.context->GetTLSSession());
    EXPECT_NE(CStdSecureSession::hsEstablished, f.context->GetTLSSession()->GetHandshakeState());
}

}  // namespace

namespace {

// A packets receiver whose senders are FakePacketsSender objects the test can look at.
class FakePacketsReceiver : public IPacketsReceiver {
  public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    void Disconnect() override {}
    // Hands out the member itself, so the test can inspect the very sender the context uses. This
    // works because its Release does not delete.
    CStickyPtr<IPacketsSender> CreateSender() override { return CStickyPtr<IPacketsSender>(&sender); }
    int32_t GetPort() override { return 12655; }
    const char* GetAddress() override { return "127.0.0.1"; }
    const char16_t* GetInterfaceName() override { return u"lo"; }
    FakePacketsSender sender;
    int refs = 0;
};

TEST(MessagingConnectionContextClientTest, ADatagramSessionThePeerOpensAnswersFromTheManagersReceiver) {
    FakePacketsReceiver receiver;
    ContextFixture f;
    // Given a receiver, the start makes the conversation server side and takes a sender from it at
    // once, already aimed at the peer, without a call to InitPacketSending.
    ASSERT_TRUE(f.context->StartUDPClientConnection(&f.manager, &receiver, "10.0.0.5", "10.0.0.5", 7000,
                                                    &f.logger, nullptr, cfTrackerUDP));
    EXPECT_TRUE(f.context->IsServerSide());
    EXPECT_EQ("10.0.0.5", receiver.sender.target);
    EXPECT_EQ(7000u, receiver.sender.port);
    CStickyPtr<IPacketsSender> sender;
    EXPECT_EQ(&receiver.sender, f.context->GetDatagramSender(sender));
    // Drops the reference so that the same variable can show that the second conversation supplies
    // no sender.
    sender = nullptr;
    // Null: a conversation this side opens, without a sender until InitPacketSending.
    ContextFixture g;
    ASSERT_TRUE(
        g.context->StartUDPClientConnection(&g.manager, nullptr, "relay", "", 12655, &g.logger, nullptr, 2));
    EXPECT_FALSE(g.context->IsServerSide());
    EXPECT_FALSE(g.context->GetDatagramSender(sender));
    f.context->SetDatagramSender(nullptr);
}

}  // namespace

namespace {

// A datagram sender that completes its sends when the test says so (told whatever the outcome, as the
// system's datagram sender tells its handler).
class DeferredPacketsSender : public FakePacketsSender {
  public:
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler, uintptr_t) override {
        // Keeps the pointer without copying, as DeferredConnection does, but without a lock: this
        // double is for a single thread.
        pending.push_back({pData, iLength, pHandler});
        return iLength;
    }
    std::string CompleteOne() {
        if (pending.empty()) return std::string();
        const SPending p = pending.front();
        // The entry is removed before the handler runs, so a send made from the handler joins a
        // consistent list.
        pending.erase(pending.begin());
        const std::string bytes(static_cast<const char*>(p.pData), static_cast<size_t>(p.iLength));
        if (p.pHandler != nullptr) p.pHandler->HandleTransportData(p.pData, p.iLength, 0);
        return bytes;
    }
    struct SPending {
        const void* pData;
        int32_t iLength;
        IDataTransportHandler* pHandler;
    };
    std::vector<SPending> pending;
};

TEST(MessagingConnectionContextClientTest, ACopiedDatagramSendWhileAnotherIsOutIsRejectedAsBusy) {
    DeferredPacketsSender sender;  // outlives the fixture, whose context holds it
    ContextFixture f;
    ASSERT_TRUE(f.context->StartUDPClientConnection(&f.manager, false, "10.0.0.5", "10.0.0.5", 7000,
                                                    &f.logger, nullptr, cfXML));
    CountingHandler handler;
    // Without a sender: logged, and the handler hears -798.
    EXPECT_EQ(0, f.context->SendThroughPacketSender("x", 1, &handler));
    EXPECT_EQ(kLogLevelNormal, f.logger.Find(u"Packet sending failed - missing packet sender object!").Level);
    EXPECT_EQ(std::vector<int32_t>{-798}, handler.results);

    f.context->SetDatagramSender(&sender);
    f.context->SetInterfaceOptionFlags(Ctx::kOptionCopyPacketSends);
    std::string first = "first datagram";
    // 14 is the whole length of "first datagram"; the copy is taken before the string is
    // overwritten.
    EXPECT_EQ(14, f.context->SendThroughPacketSender(first.data(), 14, nullptr));
    first.assign(first.size(), 'x');
    EXPECT_EQ(Ctx::tsPacketSend, f.context->GetTransportSource());
    EXPECT_EQ(0, f.context->SendThroughPacketSender("second", 6, nullptr));
    const CMemoryLogger::SEntry busy = f.logger.Find(u"Packet sending rejected - busy");
    EXPECT_EQ(kLogLevelNormal, busy.Level);
    // The entry names the source that holds the mark by its number; at this point that is
    // tsPacketSend, as checked above.
    EXPECT_EQ(u"3", CMemoryLogger::Parameter(busy, u"Current-Source"));
    EXPECT_EQ(4, f.context->SendThroughPacketSender("with", 4, &handler));  // a handler: never refused
    EXPECT_EQ("first datagram", sender.CompleteOne());
    // The mark is free as soon as the copied datagram completes, though the one with a handler is
    // still out.
    EXPECT_EQ(Ctx::tsNone, f.context->GetTransportSource());
    EXPECT_EQ("with", sender.CompleteOne());
    // Counts "first datagram" and "with"; the send without a sender and the one rejected as busy
    // are not included.
    EXPECT_EQ(2u, f.context->GetPacketsSentThroughSender());
    f.context->SetDatagramSender(nullptr);
}

}  // namespace
