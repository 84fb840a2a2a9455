#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "doubles/StreamPair.h"
#include "foundation/Stopwatch.h"
#include "network/BiPacketStream.h"

namespace {

std::string Pattern(size_t size, uint32_t seed = 1) {
    std::string s(size, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

std::vector<SeenPacket> OfType(const std::vector<SeenPacket>& packets, uint32_t type) {
    std::vector<SeenPacket> out;
    for (const SeenPacket& p : packets)
        if (p.Type() == type) out.push_back(p);
    return out;
}

// Counts the handler calls of a Send.
class CountingNotify : public IDataTransportHandler {
public:
    bool HandleTransportData(const void* pData, int32_t iLength, int32_t iResult) override {
        ++calls;
        lastData = pData;
        lastLength = iLength;
        lastResult = iResult;
        return true;
    }
    int calls = 0;
    const void* lastData = nullptr;
    int32_t lastLength = 0;
    int32_t lastResult = -1;
};

TEST(BiPacketStreamTest, SendIsRefusedWhenEmptyOrNotConnected) {
    StreamPair pair;
    const std::string data = "hello";
    EXPECT_EQ(0, pair.client.stream->Send(data.data(), 5, nullptr));  // state 1
    ASSERT_TRUE(pair.client.stream->Connect("127.0.0.1", false, 1, nullptr));
    EXPECT_EQ(csConnecting, pair.client.stream->GetConnectionState());
    EXPECT_EQ(0, pair.client.stream->Send(data.data(), 5, nullptr));  // state 2
    ASSERT_TRUE(pair.Connect());
    EXPECT_EQ(0, pair.client.stream->Send(data.data(), 0, nullptr));
    EXPECT_EQ(0, pair.client.stream->GetCurrentWriteQueueLength());
    EXPECT_TRUE(pair.client.stream->IsQueueEmpty());
}

TEST(BiPacketStreamTest, ConnectNeedsAValidSenderAndStartsAClientSession) {
    StreamPair pair;
    pair.client.sender.valid = false;
    EXPECT_FALSE(pair.client.stream->Connect("127.0.0.1", false, 1, nullptr));
    pair.client.sender.valid = true;
    const uint8_t before = pair.client.stream->GetSession();
    EXPECT_EQ(rrStarted, pair.client.stream->Reconnect());
    EXPECT_EQ(static_cast<uint8_t>(before + 1), pair.client.stream->GetSession());
    EXPECT_FALSE(pair.client.stream->IsServer());
    pair.client.source.RunDueTasks();
    const auto starts = OfType(Parsed(pair.client.sender.Take()), bptStreamClientStart);
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(pair.client.stream->GetSession(), starts[0].packet.Session);
    EXPECT_EQ(64u, starts[0].packet.PlaybackValue2);
    EXPECT_EQ(1100u, starts[0].packet.FrameSize);
    // Without a scheduler nothing can be scheduled.
    CStickyPtr<CBiPacketStream> bare = MakeSticky<CBiPacketStream>();
    EXPECT_EQ(rrFailed, bare->Reconnect());
}

TEST(BiPacketStreamTest, ConnectedEndsExchangeFeaturesAndCarryBytesBothWays) {
    StreamPair pair;
    ASSERT_TRUE(pair.Connect());
    EXPECT_EQ(pair.client.stream->GetSession(), pair.server.stream->GetSession());
    EXPECT_EQ(3u, pair.client.stream->GetPeerFeatures());
    EXPECT_EQ(3u, pair.server.stream->GetPeerFeatures());
    const std::string up = Pattern(10000, 1);
    const std::string down = Pattern(3000, 2);
    CountingNotify notify;
    EXPECT_EQ(10000, pair.client.stream->Send(up.data(), 10000, &notify));
    EXPECT_EQ(1, notify.calls);
    EXPECT_EQ(up.data(), notify.lastData);
    EXPECT_EQ(10000, notify.lastLength);
    EXPECT_EQ(3000, pair.server.stream->Send(down.data(), 3000, nullptr));
    std::string got;
    std::string gotDown;
    EXPECT_TRUE(pair.PumpUntil([&] {
        got += pair.ReadServer();
        gotDown += StreamPair::ReadAll(*pair.client.stream);
        return got.size() >= up.size() && gotDown.size() >= down.size() && pair.client.stream->IsQueueEmpty() &&
               pair.server.stream->IsQueueEmpty();
    }));
    EXPECT_EQ(up, got);
    EXPECT_EQ(down, gotDown);
    EXPECT_EQ(0, pair.client.stream->GetCurrentWriteQueueLength());
    const SPacketStreamStatistics stats = pair.client.stream->GetStatistics();
    EXPECT_EQ(10u, stats.dwPacketsAcknowledged);
    EXPECT_GE(stats.ullBytesSent, 10000u + 10 * (12 + 28));
    EXPECT_GE(stats.dwRoundTripSamples, 1u);
}

TEST(BiPacketStreamTest, AWindowOfEightSendsSixAtOnceAndTheRestWhenAcknowledged) {
    StreamPair pair(8, 8);
    ASSERT_TRUE(pair.Connect());
    EXPECT_EQ(6u, pair.client.stream->GetInFlightLimit());
    EXPECT_EQ(8800, pair.client.stream->GetMaximalWriteQueueLength());
    EXPECT_EQ(8800, pair.client.stream->GetAvailableWriteQueueLength());
    const std::string data = Pattern(8 * 1100);
    ASSERT_EQ(8800, pair.client.stream->Send(data.data(), 8800, nullptr));
    const auto sent = OfType(Parsed(pair.client.sender.wire), bptStreamData);
    ASSERT_EQ(6u, sent.size());
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(i, sent[i].packet.Index);
    EXPECT_EQ(2u, pair.client.stream->GetStatistics().dwQueuedCount);
    EXPECT_EQ(0, pair.client.stream->GetAvailableWriteQueueLength());
    EXPECT_TRUE(pair.client.logger.Contains(u"Empty binary stream write queue available"));
    EXPECT_EQ(0, pair.client.stream->Send(data.data(), 1100, nullptr));  // the window is full
    EXPECT_TRUE(pair.client.logger.Contains(u"Not enough local resources to send packets in a stream"));
    std::string got;
    EXPECT_TRUE(pair.PumpUntil([&] {
        got += pair.ReadServer();
        return got.size() == data.size() && pair.client.stream->IsQueueEmpty();
    }));
    EXPECT_EQ(data, got);
    EXPECT_EQ(0u, pair.client.stream->GetStatistics().dwQueuedCount);
}

TEST(BiPacketStreamTest, AShortSendJoinsTheLastPacketOnlyWhileItWasNeverSent) {
    StreamPair pair(16, 16);  // in-flight limit 12
    ASSERT_TRUE(pair.Connect());
    const std::string frames = Pattern(12 * 1100);
    ASSERT_EQ(12 * 1100, pair.client.stream->Send(frames.data(), 12 * 1100, nullptr));
    const std::string a(200, 'a');
    const std::string b(100, 'b');
    ASSERT_EQ(200, pair.client.stream->Send(a.data(), 200, nullptr));  // queued: no room in flight
    ASSERT_EQ(100, pair.client.stream->Send(b.data(), 100, nullptr));  // joins it
    EXPECT_EQ(1u, pair.client.stream->GetStatistics().dwAppendedSends);
    EXPECT_EQ(13u, pair.client.stream->GetStatistics().dwSentMapSize);
    std::vector<SeenPacket> data;
    pair.toServer = [&](const SeenPacket& p) {
        if (p.Type() == bptStreamData) data.push_back(p);
        return true;
    };
    std::string got;
    ASSERT_TRUE(pair.PumpUntil([&] {
        got += pair.ReadServer();
        return pair.client.stream->IsQueueEmpty() && got.size() == frames.size() + 300;
    }));
    EXPECT_EQ(frames + a + b, got);
    const auto twelve = std::find_if(data.begin(), data.end(), [](const SeenPacket& p) { return p.packet.Index == 12; });
    ASSERT_NE(data.end(), twelve);
    EXPECT_EQ(300u, twelve->packet.m_iPayloadLength);
    // Packet 12 was sent: the next short send takes a new packet.
    ASSERT_EQ(100, pair.client.stream->Send(b.data(), 100, nullptr));
    const auto next = OfType(Parsed(pair.client.sender.wire), bptStreamData);
    ASSERT_EQ(1u, next.size());
    EXPECT_EQ(13u, next[0].packet.Index);
    EXPECT_EQ(100u, next[0].packet.m_iPayloadLength);
}

TEST(BiPacketStreamTest, TheFirstResendDelayIsTwiceTheInitialRoundTrip) {
    StreamPair pair;
    ASSERT_TRUE(pair.Connect());
    EXPECT_EQ(500'000, pair.client.stream->GetRoundTripTime());
    ASSERT_EQ(1, pair.client.stream->Send("x", 1, nullptr));
    EXPECT_EQ(1'000'000, pair.client.stream->GetStatistics().llCurrentResendDelayUs);
    EXPECT_GT(pair.client.stream->GetOutputQueueDelayTime() + 1, 0);
}

// Gets a small round-trip time: one packet sent and acknowledged at once.
void WarmUp(StreamPair& pair) {
    ASSERT_EQ(1, pair.client.stream->Send("w", 1, nullptr));
    ASSERT_TRUE(pair.PumpUntil([&] { return pair.client.stream->IsQueueEmpty(); }));
    pair.ReadServer();
    ASSERT_LT(pair.client.stream->GetStatistics().llLastRoundTripUs, 500'000);
}

TEST(BiPacketStreamTest, OnlyAPacketAcknowledgedAfterItsSingleSendGivesARoundTripSample) {
    StreamPair pair;
    ASSERT_TRUE(pair.Connect());
    WarmUp(pair);
    const uint32_t samples = pair.client.stream->GetStatistics().dwRoundTripSamples;
    // The first send of the next packet is lost; its resend is acknowledged.
    bool dropped = false;
    pair.toServer = [&](const SeenPacket& p) {
        if (p.Type() == bptStreamData && !dropped) return !(dropped = true);
        return true;
    };
    ASSERT_EQ(1, pair.client.stream->Send("r", 1, nullptr));
    ASSERT_TRUE(pair.PumpUntil([&] { return pair.client.stream->IsQueueEmpty(); }));
    SPacketStreamStatistics stats = pair.client.stream->GetStatistics();
    EXPECT_TRUE(dropped);
    EXPECT_GE(stats.dwPacketsResent, 1u);
    EXPECT_EQ(samples, stats.dwRoundTripSamples);
    EXPECT_EQ("r", pair.ReadServer());
    ASSERT_EQ(1, pair.client.stream->Send("s", 1, nullptr));
    ASSERT_TRUE(pair.PumpUntil([&] { return pair.client.stream->IsQueueEmpty(); }));
    EXPECT_EQ(samples + 1, pair.client.stream->GetStatistics().dwRoundTripSamples);
}

// Loopback samples are microseconds: the resend waits at least twice the floor, not twice the sample,
// so an acknowledgement a little late does not cost a resend. The last sample is still reported as is.
TEST(BiPacketStreamTest, ResendWaitsAtLeastTwiceTheFloorAfterMicrosecondSamples) {
    StreamPair pair;
    ASSERT_TRUE(pair.Connect());
    WarmUp(pair);
    const SPacketStreamStatistics warm = pair.client.stream->GetStatistics();
    ASSERT_GE(warm.dwRoundTripSamples, 1u);
    EXPECT_EQ(warm.llLastRoundTripUs, pair.client.stream->GetRoundTripTime());
    ASSERT_EQ(1, pair.client.stream->Send("d", 1, nullptr));
    const int64_t delay = pair.client.stream->GetStatistics().llCurrentResendDelayUs;
    EXPECT_GE(delay, 2 * CBiPacketStream::kMinResendRoundTripUs);
    EXPECT_LE(delay, CBiPacketStream::kMaxResendDelayUs);
}

// A first packet lost while the later ones arrive: once three later packets are acknowledged it is
// resent at the next run of the resend task, long before its resend time (the round trip was made
// 300 ms long, so that time lies a second or more away); two are not yet evidence of its loss.
TEST(BiPacketStreamTest, ALostPacketIsResentAtOnceWhenThreeLaterPacketsAreAcknowledged) {
    struct Case {
        uint32_t later;
        size_t resends;
    };
    for (const Case c : {Case{2, 0}, Case{3, 1}, Case{5, 1}}) {
        SCOPED_TRACE(c.later);
        StreamPair pair;
        ASSERT_TRUE(pair.Connect());
        ASSERT_EQ(1, pair.client.stream->Send("w", 1, nullptr));
        const auto held = pair.client.sender.Take();
        std::this_thread::sleep_for(
            std::chrono::milliseconds(300));  // the round trip itself, not a wait for a state
        for (const auto& d : held) pair.Deliver(pair.server, d);
        ASSERT_TRUE(pair.PumpUntil([&] { return pair.client.stream->IsQueueEmpty(); }));
        ASSERT_GE(pair.client.stream->GetStatistics().llLastRoundTripUs, 300'000);
        pair.ReadServer();

        const std::string data = Pattern((c.later + 1) * 1100, c.later);
        ASSERT_EQ(static_cast<int32_t>(data.size()),
                  pair.client.stream->Send(data.data(), static_cast<int32_t>(data.size()), nullptr));
        const auto sent = Parsed(pair.client.sender.Take());
        ASSERT_EQ(c.later + 1, sent.size());
        const uint32_t lost = sent[0].packet.Index;
        for (size_t i = 1; i < sent.size(); ++i) pair.Deliver(pair.server, sent[i].data);
        pair.server.source.RunDueTasks();
        for (const auto& d : pair.server.sender.Take()) pair.Deliver(pair.client, d);
        pair.client.source.RunDueTasks();
        const auto resent = OfType(Parsed(pair.client.sender.Take()), bptStreamData);
        ASSERT_EQ(c.resends, resent.size());
        EXPECT_EQ(c.resends, pair.client.stream->GetStatistics().dwPacketsResent);
        if (c.resends == 0) continue;
        EXPECT_EQ(lost, resent[0].packet.Index);
        pair.Deliver(pair.server, resent[0].data);
        ASSERT_TRUE(pair.PumpUntil([&] { return pair.client.stream->IsQueueEmpty(); }));
        EXPECT_EQ(data, pair.ReadServer());
        EXPECT_EQ(1u, pair.client.stream->GetStatistics().dwPacketsResent);
    }
}

TEST(BiPacketStreamTest, AcknowledgementsOfUnknownNumbersChangeOnlyTheirCount) {
    StreamPair pair;
    ASSERT_TRUE(pair.Connect());
    ASSERT_EQ(1, pair.client.stream->Send("x", 1, nullptr));
    pair.client.sender.Take();
    const uint8_t session = pair.client.stream->GetSession();
    const std::vector<std::vector<uint8_t>> hostile = {
        BuildDatagram(bptStreamAck, session, 999),
        BuildDatagram(bptStreamAck, session, 0xFFFFFFFF),
        BuildDatagram(bptStreamMultiAck, session, 0, "", 0, 0, 0, {5, 0xFFFFFFFF, 0x80000000, 77, 77}),
    };
    for (const auto& d : hostile) {
        const SDispatchResult r = DispatchDatagram(pair.client.stream.Get(), pair.client.source, d.data(), d.size());
        EXPECT_EQ(0, r.parse);
        EXPECT_TRUE(r.handled);
    }
    const SPacketStreamStatistics stats = pair.client.stream->GetStatistics();
    EXPECT_EQ(7u, stats.dwUnknownAcks);
    EXPECT_EQ(0u, stats.dwPacketsAcknowledged);
    EXPECT_EQ(1u, stats.dwSentMapSize);
    // Another session's acknowledgement is refused.
    const auto other = BuildDatagram(bptStreamAck, static_cast<uint8_t>(session + 1), 0);
    EXPECT_FALSE(DispatchDatagram(pair.client.stream.Get(), pair.client.source, other.data(), other.size()).handled);
    EXPECT_TRUE(pair.client.logger.Contains(u"Invalid session for packet acknowledge"));
    EXPECT_EQ(1u, pair.client.stream->GetStatistics().dwSentMapSize);
}

TEST(BiPacketStreamTest, OutOfOrderPacketsAreReadInOrder) {
    StreamPair pair;
    ASSERT_TRUE(pair.Connect());
    const std::string data = Pattern(3 * 1100);
    ASSERT_EQ(3300, pair.client.stream->Send(data.data(), 3300, nullptr));
    auto wire = pair.client.sender.Take();
    ASSERT_EQ(3u, wire.size());
    struct Step {
        size_t packet;
        bool inOrder;
        int32_t available;
    } const steps[] = {{0, true, 1100}, {2, false, 1100}, {1, false, 3300}};  // 0 is still unread
    for (const Step& s : steps) {
        const SDispatchResult r = DispatchDatagram(pair.server.stream.Get(), pair.server.source, wire[s.packet].data(),
                                                   wire[s.packet].size());
        EXPECT_TRUE(r.handled);
        EXPECT_TRUE(r.stored);
        EXPECT_EQ(s.inOrder, r.inOrder) << s.packet;
        EXPECT_EQ(s.available, pair.server.stream->GetAvailableReadQueueLength()) << s.packet;
        EXPECT_EQ(rqsDataWaiting, pair.server.stream->GetReadQueueState());
    }
    char part[500];
    EXPECT_EQ(500, pair.server.stream->Receive(part, 500));  // a read can end inside a packet
    EXPECT_EQ(data.substr(0, 500), std::string(part, 500));
    EXPECT_EQ(data.substr(500), pair.ReadServer());
    EXPECT_EQ(rqsEmpty, pair.server.stream->GetReadQueueState());
}

TEST(BiPacketStreamTest, ADuplicateOfAReadPacketIsAcknowledgedAgainAndNotStored) {
    StreamPair pair;
    ASSERT_TRUE(pair.Connect());
    ASSERT_EQ(4, pair.client.stream->Send("abcd", 4, nullptr));
    const auto wire = pair.client.sender.Take();
    ASSERT_EQ(1u, wire.size());
    const std::vector<uint8_t>& d = wire[0];
    EXPECT_TRUE(DispatchDatagram(pair.server.stream.Get(), pair.server.source, d.data(), d.size()).stored);
    EXPECT_EQ("abcd", pair.ReadServer());
    pair.server.source.RunDueTasks();
    pair.server.sender.Take();
    const int32_t freeBefore = pair.server.source.GetNumberOfFreePackets();
    const SDispatchResult again = DispatchDatagram(pair.server.stream.Get(), pair.server.source, d.data(), d.size());
    EXPECT_TRUE(again.handled);
    EXPECT_FALSE(again.stored);
    EXPECT_EQ(freeBefore, pair.server.source.GetNumberOfFreePackets());  // the duplicate went back
    EXPECT_EQ(1u, pair.server.stream->GetStatistics().dwDuplicateDataPackets);
    pair.server.source.RunDueTasks();
    const auto acks = Parsed(pair.server.sender.Take());
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(std::vector<uint32_t>{0}, acks[0].AckNumbers());
    EXPECT_EQ("", pair.ReadServer());
}

TEST(BiPacketStreamTest, TheWindowEdgeIsStoredAndThePacketBeyondIsDroppedUnacknowledged) {
    StreamPair pair(64, 8);
    ASSERT_TRUE(pair.Connect());
    const uint8_t session = pair.server.stream->GetSession();
    struct Case {
        uint32_t number;
        bool handled;
        bool acknowledged;
    } const cases[] = {{8, false, false}, {0x7FFFFFFF, false, false}, {7, true, true}, {0x80000000, true, true}};
    for (const Case& c : cases) {
        const auto d = BuildDatagram(bptStreamData, session, c.number, "z");
        const SDispatchResult r = DispatchDatagram(pair.server.stream.Get(), pair.server.source, d.data(), d.size());
        EXPECT_EQ(c.handled, r.handled) << c.number;
        pair.server.source.RunDueTasks();
        const auto acks = Parsed(pair.server.sender.Take());
        EXPECT_EQ(c.acknowledged, !acks.empty()) << c.number;
    }
    EXPECT_EQ(1u, pair.server.stream->GetStatistics().dwReceiveMapSize);  // only 7
    EXPECT_EQ(1u, pair.server.stream->GetStatistics().dwDuplicateDataPackets);  // far behind counts as read
    EXPECT_EQ(0, pair.server.stream->GetAvailableReadQueueLength());
    EXPECT_EQ(rqsEmpty, pair.server.stream->GetReadQueueState());
}

TEST(BiPacketStreamTest, DataOfAnotherSessionIsAnsweredWithOneResetByAServerOnly) {
    StreamPair pair;
    ASSERT_TRUE(pair.Connect());
    for (StreamEndpoint* end : {&pair.server, &pair.client}) {
        const uint8_t other = static_cast<uint8_t>(end->stream->GetSession() + 7);
        const auto d = BuildDatagram(bptStreamData, other, 0, "q");
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(DispatchDatagram(end->stream.Get(), end->source, d.data(), d.size()).handled);
        end->source.RunDueTasks();
        const auto answers = Parsed(end->sender.Take());
        if (end == &pair.server) {
            ASSERT_EQ(1u, answers.size());
            EXPECT_EQ(bptStreamReset, answers[0].Type());
            EXPECT_EQ(other, answers[0].packet.Session);
            EXPECT_TRUE(end->logger.Contains(u"Invalid session for data packet"));
        } else {
            EXPECT_TRUE(answers.empty());
        }
    }
}

TEST(BiPacketStreamTest, PacketsArrivingTogetherAreAcknowledgedByOneMultipleAcknowledgement) {
    StreamPair pair;
    ASSERT_TRUE(pair.Connect());
    const uint8_t session = pair.server.stream->GetSession();
    for (uint32_t i = 0; i < 10; ++i) {
        const auto d = BuildDatagram(bptStreamData, session, i, "p");
        EXPECT_TRUE(DispatchDatagram(pair.server.stream.Get(), pair.server.source, d.data(), d.size()).handled);
    }
    pair.server.source.RunDueTasks();
    const auto acks = Parsed(pair.server.sender.Take());
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(bptStreamMultiAck, acks[0].Type());
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), acks[0].AckNumbers());
    EXPECT_EQ("pppppppppp", pair.ReadServer());
}

// A server stream started by a hand-made client start, whose peer announced no features.
struct PlainServer {
    PlainServer() {
        end.Init(32);
        const auto start = BuildDatagram(bptStreamClientStart, session, 0, "", 0, 16, 1100);
        result = DispatchDatagram(end.stream.Get(), end.source, start.data(), start.size());
        end.source.RunDueTasks();
        answers = Parsed(end.sender.Take());
    }
    StreamEndpoint end;
    uint8_t session = 200;
    SDispatchResult result;
    std::vector<SeenPacket> answers;
};

TEST(BiPacketStreamTest, AServerAcceptsAClientStartAndAnswersWithServerStartAndFeatures) {
    PlainServer s;
    EXPECT_TRUE(s.result.handled);
    EXPECT_TRUE(s.result.began);
    EXPECT_EQ(csConnected, s.end.stream->GetConnectionState());
    EXPECT_EQ(s.session, s.end.stream->GetSession());
    ASSERT_EQ(2u, s.answers.size());
    EXPECT_EQ(bptStreamServerStart, s.answers[0].Type());
    EXPECT_EQ(32u, s.answers[0].packet.PlaybackValue2);
    EXPECT_EQ(bptStreamFeatures, s.answers[1].Type());
    EXPECT_EQ(3u, s.answers[1].packet.Flags);
    EXPECT_EQ(12u, s.end.stream->GetInFlightLimit());  // min(32, 16) × 3 / 4
    EXPECT_EQ(16 * 1100, s.end.stream->GetMaximalWriteQueueLength());
}

TEST(BiPacketStreamTest, APeerWithoutFeaturesGetsOneAcknowledgementPerPacket) {
    PlainServer s;
    for (uint32_t i : {0u, 1u, 1u, 2u}) {
        const auto d = BuildDatagram(bptStreamData, s.session, i, "d");
        DispatchDatagram(s.end.stream.Get(), s.end.source, d.data(), d.size());
    }
    s.end.source.RunDueTasks();
    const auto acks = Parsed(s.end.sender.Take());
    std::vector<uint32_t> numbers;
    for (const auto& a : acks) {
        EXPECT_EQ(bptStreamAck, a.Type());
        numbers.push_back(a.packet.Index);
    }
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), numbers);  // the duplicate 1 was pending already
    EXPECT_FALSE(s.end.stream->SendAlivePacket());          // no features announced
}

TEST(BiPacketStreamTest, AlivePacketsAreSentOnlyToAPeerThatAnnouncedThem) {
    StreamPair pair;
    EXPECT_FALSE(pair.client.stream->SendAlivePacket());
    ASSERT_TRUE(pair.Connect());
    EXPECT_TRUE(pair.client.stream->SendAlivePacket());
    EXPECT_TRUE(pair.client.stream->SendAlivePacket());  // already pending: one packet
    pair.client.source.RunDueTasks();
    const auto alive = OfType(Parsed(pair.client.sender.Take()), bptStreamAlive);
    ASSERT_EQ(1u, alive.size());
    EXPECT_EQ(pair.client.stream->GetSession(), alive[0].packet.Session);
    const auto d = BuildDatagram(bptStreamAlive, pair.server.stream->GetSession());
    EXPECT_TRUE(DispatchDatagram(pair.server.stream.Get(), pair.server.source, d.data(), d.size()).handled);
}

TEST(BiPacketStreamTest, AnAlivePacketOfAnotherSessionBecomesTheServersReset) {
    StreamPair pair;
    ASSERT_TRUE(pair.Connect());
    const uint8_t other = static_cast<uint8_t>(pair.server.stream->GetSession() ^ 0x55);
    const auto d = BuildDatagram(bptStreamAlive, other);
    const int32_t freeBefore = pair.server.source.GetNumberOfFreePackets();
    EXPECT_FALSE(DispatchDatagram(pair.server.stream.Get(), pair.server.source, d.data(), d.size()).handled);
    pair.server.source.RunDueTasks();
    const auto answers = Parsed(pair.server.sender.Take());
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(bptStreamReset, answers[0].Type());
    EXPECT_EQ(other, answers[0].packet.Session);
    EXPECT_EQ(freeBefore, pair.server.source.GetNumberOfFreePackets());  // the packet went back after sending
    // A client answers nothing.
    const auto c = BuildDatagram(bptStreamAlive, static_cast<uint8_t>(pair.client.stream->GetSession() ^ 0x55));
    EXPECT_FALSE(DispatchDatagram(pair.client.stream.Get(), pair.client.source, c.data(), c.size()).handled);
    pair.client.source.RunDueTasks();
    EXPECT_TRUE(pair.client.sender.Take().empty());
}

TEST(BiPacketStreamTest, StartPacketsAtTheWrongEndAreAnsweredWithEnd) {
    StreamPair pair;
    ASSERT_TRUE(pair.Connect());
    struct Case {
        StreamEndpoint* end;
        uint32_t type;
    } const cases[] = {{&pair.client, bptStreamClientStart}, {&pair.server, bptStreamServerStart}};
    for (const Case& c : cases) {
        const auto d = BuildDatagram(c.type, 33, 0, "", 0, 8, 1100);
        EXPECT_FALSE(DispatchDatagram(c.end->stream.Get(), c.end->source, d.data(), d.size()).handled);
        c.end->source.RunDueTasks();
        const auto answers = Parsed(c.end->sender.Take());
        ASSERT_EQ(1u, answers.size());
        EXPECT_EQ(bptStreamEnd, answers[0].Type());
        EXPECT_EQ(33u, answers[0].packet.Session);
        EXPECT_EQ(csConnected, c.end->stream->GetConnectionState());
    }
    // A server start of another session does not connect a connecting client.
    ASSERT_EQ(rrStarted, pair.client.stream->Reconnect());
    const auto wrong = BuildDatagram(bptStreamServerStart, static_cast<uint8_t>(pair.client.stream->GetSession() + 1),
                                     0, "", 0, 8, 1100);
    EXPECT_FALSE(DispatchDatagram(pair.client.stream.Get(), pair.client.source, wrong.data(), wrong.size()).handled);
    EXPECT_EQ(csConnecting, pair.client.stream->GetConnectionState());
    EXPECT_TRUE(pair.client.logger.Contains(u"Invalid session for server start packet"));
}

TEST(BiPacketStreamTest, TheClientRepeatsItsStartUntilTheServerAnswers) {
    StreamPair pair;
    int starts = 0;
    pair.toServer = [&](const SeenPacket& p) {
        if (p.Type() == bptStreamClientStart) ++starts;
        return starts >= 2;  // the first start is lost
    };
    ASSERT_TRUE(pair.client.stream->Connect("127.0.0.1", false, 1, nullptr));
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(pair.PumpUntil([&] { return pair.client.stream->GetConnectionState() == csConnected; }, 6000));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1900));
    EXPECT_EQ(2, starts);
    pair.Settle();
    pair.client.source.RunDueTasks();
    EXPECT_EQ(0u, OfType(Parsed(pair.client.sender.Take()), bptStreamClientStart).size());
}

TEST(BiPacketStreamTest, ARepeatedClientStartOfTheRunningSessionKeepsWhatItCarried) {
    StreamPair pair;
    std::vector<uint8_t> start;
    pair.toServer = [&](const SeenPacket& p) {
        if (p.Type() == bptStreamClientStart) start = p.data;
        return true;
    };
    ASSERT_TRUE(pair.Connect());
    ASSERT_FALSE(start.empty());
    const std::string data = Pattern(5000);
    ASSERT_EQ(5000, pair.client.stream->Send(data.data(), 5000, nullptr));
    pair.DeliverOnce();  // the server holds the data
    // The start arrives again late (a duplicate that crossed the server start): answered, but no
    // session began (its owner's conversation goes on).
    const SDispatchResult again = DispatchDatagram(pair.server.stream.Get(), pair.server.source, start.data(), start.size());
    EXPECT_TRUE(again.handled);
    EXPECT_FALSE(again.began);
    std::string got;
    ASSERT_TRUE(pair.PumpUntil([&] {
        got += pair.ReadServer();
        return got.size() >= data.size() && pair.client.stream->IsQueueEmpty();
    }));
    EXPECT_EQ(data, got);
    EXPECT_EQ(csConnected, pair.server.stream->GetConnectionState());
}

// A server resumed after a pause reads at once every start the client repeated meanwhile, and answers
// each copy it reads after its first answer left; the client then reads several server starts. Each
// end begins the session once: a copy neither begins it again nor drops what it carries.
TEST(BiPacketStreamTest, CopiesOfTheStartsReadTogetherBeginTheSessionOnceAtEachEnd) {
    StreamPair pair;
    std::vector<std::vector<uint8_t>> starts;
    pair.toServer = [&](const SeenPacket& p) {
        if (p.Type() != bptStreamClientStart) return true;
        starts.push_back(p.data);
        return false;  // the server is paused: the starts wait in its socket
    };
    ASSERT_TRUE(pair.client.stream->Connect("127.0.0.1", false, 1, nullptr));
    ASSERT_TRUE(pair.PumpUntil([&] { return starts.size() >= 2; }, 6000));
    // The server reads the first two copies together (its answer is still waiting to leave), then a
    // third after the answer left.
    struct Step {
        size_t copy;
        bool runTasksBefore;
        bool began;
    } const steps[] = {{0, false, true}, {1, false, false}, {1, true, false}};
    for (const Step& step : steps) {
        if (step.runTasksBefore) pair.server.source.RunDueTasks();
        const auto& d = starts[step.copy];
        const SDispatchResult r = DispatchDatagram(pair.server.stream.Get(), pair.server.source, d.data(), d.size());
        EXPECT_TRUE(r.handled) << step.copy;
        EXPECT_EQ(step.began, r.began) << step.copy;
    }
    pair.server.source.RunDueTasks();
    const auto answers = OfType(Parsed(pair.server.sender.Take()), bptStreamServerStart);
    ASSERT_EQ(2u, answers.size());  // one for the pair read together, one for the later copy
    // The client is connected by the first answer; what the server sends in the session meanwhile
    // arrives whole although the second answer comes after it.
    const SDispatchResult first =
        DispatchDatagram(pair.client.stream.Get(), pair.client.source, answers[0].data.data(), answers[0].data.size());
    EXPECT_TRUE(first.handled);
    EXPECT_TRUE(first.began);
    EXPECT_EQ(csConnected, pair.client.stream->GetConnectionState());
    ASSERT_EQ(5, pair.server.stream->Send("hello", 5, nullptr));
    pair.server.source.RunDueTasks();
    for (const auto& d : pair.server.sender.Take())
        DispatchDatagram(pair.client.stream.Get(), pair.client.source, d.data(), d.size());
    const SDispatchResult copy =
        DispatchDatagram(pair.client.stream.Get(), pair.client.source, answers[1].data.data(), answers[1].data.size());
    EXPECT_TRUE(copy.handled);
    EXPECT_FALSE(copy.began);
    EXPECT_EQ(csConnected, pair.client.stream->GetConnectionState());
    EXPECT_EQ("hello", StreamPair::ReadAll(*pair.client.stream));
}

TEST(BiPacketStreamTest, ANewClientSessionRestartsTheServer) {
    StreamPair pair;
    ASSERT_TRUE(pair.Connect());
    ASSERT_EQ(3, pair.client.stream->Send("old", 3, nullptr));
    pair.DeliverOnce();
    ASSERT_EQ(rrStarted, pair.client.stream->Reconnect());
    ASSERT_TRUE(pair.PumpUntil([&] {
        return pair.client.stream->GetConnectionState() == csConnected &&
               pair.server.stream->GetSession() == pair.client.stream->GetSession();
    }));
    EXPECT_EQ("", pair.ReadServer());  // the old session's bytes are gone with it
    ASSERT_EQ(3, pair.client.stream->Send("new", 3, nullptr));
    std::string got;
    ASSERT_TRUE(pair.PumpUntil([&] {
        got += pair.ReadServer();
        return got == "new";
    }));
}

TEST(BiPacketStreamTest, AnEndPacketOfTheSessionClosesTheStream) {
    StreamPair pair;
    ASSERT_TRUE(pair.Connect());
    const auto other = BuildDatagram(bptStreamEnd, static_cast<uint8_t>(pair.server.stream->GetSession() + 1));
    EXPECT_FALSE(DispatchDatagram(pair.server.stream.Get(), pair.server.source, other.data(), other.size()).handled);
    EXPECT_EQ(csConnected, pair.server.stream->GetConnectionState());
    ASSERT_EQ(2, pair.client.stream->Send("zz", 2, nullptr));
    const int32_t freeBefore = pair.client.source.GetNumberOfFreePackets();
    pair.client.stream->Disconnect();
    EXPECT_EQ(csDisconnected, pair.client.stream->GetConnectionState());
    EXPECT_TRUE(pair.client.logger.Contains(u"Disconnecting packet stream."));
    EXPECT_EQ(freeBefore + 1, pair.client.source.GetNumberOfFreePackets());  // the unacknowledged packet is back
    const auto wire = Parsed(pair.client.sender.Take());
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(bptStreamEnd, wire.back().Type());
    EXPECT_EQ(0, pair.client.sender.refs);  // the collaborators were released
    EXPECT_EQ(0, pair.client.source.refs.load());
    pair.client.stream->Disconnect();  // nothing more in state 1
    EXPECT_TRUE(pair.client.sender.Take().empty());
    for (const auto& p : wire) pair.Deliver(pair.server, p.data);
    EXPECT_EQ(1, pair.ends);
    EXPECT_EQ(csDisconnected, pair.server.stream->GetConnectionState());
    EXPECT_EQ(pair.server.source.pool.GetSlotCount(), pair.server.source.GetNumberOfFreePackets());
}

TEST(BiPacketStreamTest, ARestartForgetsTheAcknowledgementsOfTheOldSession) {
    StreamPair pair;
    ASSERT_TRUE(pair.Connect());
    const uint8_t session = pair.server.stream->GetSession();
    // Numbers 0 to 4 wait in the acknowledgement list when the session ends.
    for (uint32_t i = 0; i < 5; ++i) {
        const auto d = BuildDatagram(bptStreamData, session, i, "o");
        DispatchDatagram(pair.server.stream.Get(), pair.server.source, d.data(), d.size());
    }
    const auto end = BuildDatagram(bptStreamEnd, session);
    ASSERT_TRUE(DispatchDatagram(pair.server.stream.Get(), pair.server.source, end.data(), end.size()).handled);
    pair.server.sender.Take();
    const auto start = BuildDatagram(bptStreamClientStart, static_cast<uint8_t>(session + 1), 0, "", 0, 64, 1100);
    ASSERT_TRUE(DispatchDatagram(pair.server.stream.Get(), pair.server.source, start.data(), start.size()).handled);
    const auto d = BuildDatagram(bptStreamData, static_cast<uint8_t>(session + 1), 3, "n");
    ASSERT_TRUE(DispatchDatagram(pair.server.stream.Get(), pair.server.source, d.data(), d.size()).handled);
    pair.server.source.RunDueTasks();
    const auto acks = OfType(Parsed(pair.server.sender.Take()), bptStreamMultiAck);
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(std::vector<uint32_t>{3}, acks[0].AckNumbers());
}

// The process clock held still for one test (and moved only by it), so that what is due depends on
// the test's steps alone, never on how fast they run. Set up before the streams and their schedulers,
// back to the platform clock when it goes.
std::atomic<int64_t> g_manualClockUs{0};

int64_t ManualClockTicks() { return g_manualClockUs.load(); }

struct ManualClock {
    ManualClock() {
        g_manualClockUs = GetClockTicks();  // from the platform clock's reading on: no jump
        InitializeClock(1'000'000, &ManualClockTicks);
    }
    ~ManualClock() { ResetClockToPlatform(); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;
};

// The numbers of the data packets the endpoint sent since the last look, in sending order.
std::vector<uint32_t> TakeDataNumbers(StreamEndpoint& end) {
    std::vector<uint32_t> numbers;
    for (const SeenPacket& p : OfType(Parsed(end.sender.Take()), bptStreamData)) numbers.push_back(p.packet.Index);
    return numbers;
}

// The peer's single acknowledgement of `number`, handed to `end`'s stream, and the tasks it makes due.
void AcknowledgeByHand(StreamEndpoint& end, uint32_t number) {
    const auto d = BuildDatagram(bptStreamAck, end.stream->GetSession(), number);
    ASSERT_TRUE(DispatchDatagram(end.stream.Get(), end.source, d.data(), d.size()).handled);
    end.source.RunDueTasks();
}

TEST(BiPacketStreamTest, ANeverSentPacketBeyondTheInFlightLimitWaitsForRoom) {
    // With the clock still, no packet in flight ever falls due for a resend: every run of the resend
    // task below scans past all of them to the never-sent ones, and only the in-flight limit holds
    // those back.
    ManualClock clock;
    StreamPair pair(8, 8);
    ASSERT_TRUE(pair.Connect());
    ASSERT_EQ(6u, pair.client.stream->GetInFlightLimit());
    pair.client.sender.Take();
    // Nothing is carried to the server from here on; the test acknowledges by hand.
    const auto acknowledge = [&](uint32_t number) { AcknowledgeByHand(pair.client, number); };
    const std::string data = Pattern(8 * 1100);
    ASSERT_EQ(8800, pair.client.stream->Send(data.data(), 8800, nullptr));
    ASSERT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 5}), TakeDataNumbers(pair.client));
    ASSERT_EQ(2u, pair.client.stream->GetStatistics().dwQueuedCount);

    // Acknowledging 0 leaves five in flight: the resend task runs at once for the queued packets. It
    // sends 6 (the sixth in flight) and must then stop at 7, which lies beyond the limit, although no
    // packet before it is due.
    acknowledge(0);
    EXPECT_EQ(std::vector<uint32_t>{6}, TakeDataNumbers(pair.client))
        << "a never-sent packet beyond the in-flight limit went out";
    SPacketStreamStatistics stats = pair.client.stream->GetStatistics();
    EXPECT_EQ(1u, stats.dwQueuedCount);
    EXPECT_EQ(7u, stats.dwSentMapSize);
    EXPECT_EQ(0u, stats.dwPacketsResent);
    // The next run waits for the first resend time, not for 7.
    EXPECT_EQ(1'000'000, stats.llCurrentResendDelayUs);
    pair.client.source.RunDueTasks();
    EXPECT_TRUE(TakeDataNumbers(pair.client).empty());

    // Acknowledging 1 makes room: 7 goes out at once.
    acknowledge(1);
    EXPECT_EQ(std::vector<uint32_t>{7}, TakeDataNumbers(pair.client));
    stats = pair.client.stream->GetStatistics();
    EXPECT_EQ(0u, stats.dwQueuedCount);
    EXPECT_EQ(6u, stats.dwSentMapSize);
    EXPECT_EQ(0u, stats.dwPacketsResent);
    EXPECT_EQ(0u, stats.dwRoundTripSamples);  // the clock stood still: no packet was timed
}

// The peer keeps only the numbers within its window from the oldest one it still waits for; a packet
// beyond that is dropped there unacknowledged. When a lost packet holds the oldest place while later
// ones were acknowledged, the never-sent packets beyond the window counted from it wait, although the
// in-flight limit would let them go, and go out as soon as its acknowledgement moves the window.
TEST(BiPacketStreamTest, ANeverSentPacketBeyondThePeersWindowWaitsForTheOldestAcknowledgement) {
    ManualClock clock;
    StreamPair pair(8, 8);
    ASSERT_TRUE(pair.Connect());
    ASSERT_EQ(6u, pair.client.stream->GetInFlightLimit());
    pair.client.sender.Take();
    const auto acknowledge = [&](uint32_t number) { AcknowledgeByHand(pair.client, number); };
    const std::string data = Pattern(13 * 1100);
    ASSERT_EQ(6600, pair.client.stream->Send(data.data(), 6600, nullptr));
    ASSERT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 5}), TakeDataNumbers(pair.client));

    // 0 is lost: acknowledging 1 to 5 shows it, and it is resent at once.
    for (uint32_t n = 1; n <= 5; ++n) acknowledge(n);
    EXPECT_EQ(std::vector<uint32_t>{0}, TakeDataNumbers(pair.client));
    EXPECT_EQ(1u, pair.client.stream->GetStatistics().dwPacketsResent);

    // Seven more fit the window of the sent map, and the in-flight limit would let five go; the peer,
    // still waiting for 0, keeps only 0 to 7.
    ASSERT_EQ(7700, pair.client.stream->Send(data.data() + 6600, 7700, nullptr));
    EXPECT_EQ((std::vector<uint32_t>{6, 7}), TakeDataNumbers(pair.client))
        << "a packet the peer would drop unacknowledged went out";
    pair.client.source.RunDueTasks();
    EXPECT_TRUE(TakeDataNumbers(pair.client).empty());
    EXPECT_EQ(5u, pair.client.stream->GetStatistics().dwQueuedCount);

    // 0 acknowledged: the window counts from 6, and the in-flight limit lets 8 to 11 go.
    acknowledge(0);
    EXPECT_EQ((std::vector<uint32_t>{8, 9, 10, 11}), TakeDataNumbers(pair.client));
    acknowledge(6);
    EXPECT_EQ(std::vector<uint32_t>{12}, TakeDataNumbers(pair.client));
    const SPacketStreamStatistics stats = pair.client.stream->GetStatistics();
    EXPECT_EQ(0u, stats.dwQueuedCount);
    EXPECT_EQ(1u, stats.dwPacketsResent);
}

TEST(BiPacketStreamTest, NumbersAcrossTheWrapStayInOrder) {
    StreamPair pair;
    ASSERT_TRUE(pair.Connect());
    const uint64_t start = 0xFFFFFFFEull;
    pair.client.stream->StartNumberingAtForTesting(start, 0);
    pair.server.stream->StartNumberingAtForTesting(0, start);
    EXPECT_TRUE(pair.client.stream->IsNumberingNearWrap());
    EXPECT_FALSE(pair.server.stream->IsNumberingNearWrap());  // never on a server
    const std::string data = Pattern(4 * 1100);
    ASSERT_EQ(4400, pair.client.stream->Send(data.data(), 4400, nullptr));
    auto wire = pair.client.sender.Take();
    ASSERT_EQ(4u, wire.size());
    EXPECT_EQ(0u, SeenPacket(wire[2]).packet.Index);  // the numbering wrapped
    for (auto it = wire.rbegin(); it != wire.rend(); ++it) pair.Deliver(pair.server, *it);
    EXPECT_EQ(data, pair.ReadServer());
    ASSERT_TRUE(pair.PumpUntil([&] { return pair.client.stream->IsQueueEmpty(); }));
    EXPECT_EQ(4u, pair.client.stream->GetStatistics().dwPacketsAcknowledged);
}

TEST(BiPacketStreamTest, AFailedSendLeavesThePacketForTheResendTask) {
    StreamPair pair;
    ASSERT_TRUE(pair.Connect());
    WarmUp(pair);
    pair.client.sender.failNext = 2;
    const std::string data = Pattern(3 * 1100);
    CountingNotify notify;
    ASSERT_EQ(3300, pair.client.stream->Send(data.data(), 3300, &notify));
    EXPECT_EQ(1, notify.calls);
    EXPECT_EQ(3u, pair.client.stream->GetStatistics().dwQueuedCount);
    std::string got;
    ASSERT_TRUE(pair.PumpUntil([&] {
        got += pair.ReadServer();
        return pair.client.stream->IsQueueEmpty() && got.size() == data.size();
    }));
    EXPECT_EQ(data, got);
}

TEST(BiPacketStreamTest, TooFewPoolPacketsRefuseTheSendAndKeepNothing) {
    StreamPair pair;
    ASSERT_TRUE(pair.Connect());
    std::vector<SBinaryPacketFields*> held;
    while (pair.client.source.GetNumberOfFreePackets() > 2) held.push_back(pair.client.source.AllocateBinaryPacket(1));
    const std::string data = Pattern(3 * 1100);
    EXPECT_EQ(0, pair.client.stream->Send(data.data(), 3300, nullptr));
    EXPECT_TRUE(pair.client.logger.Contains(u"Not enough global resources to send packets in a stream"));
    EXPECT_EQ(2, pair.client.source.GetNumberOfFreePackets());
    EXPECT_TRUE(pair.client.stream->IsQueueEmpty());
    for (auto* p : held) p->ReturnToPool();
}

TEST(BiPacketStreamTest, TheDatagramSenderIsNeverCalledWithAStreamLockHeld) {
    StreamPair pair;
    std::atomic<int> probes{0};
    std::atomic<int> blocked{0};
    CBiPacketStream* stream = pair.client.stream.Get();
    // From another thread, take both locks through the stream's own queries while the sender runs.
    pair.client.sender.onSend = [&] {
        ++probes;
        auto probe = std::async(std::launch::async, [stream] {
            stream->GetStatistics();  // send lock, then receive lock
            stream->GetAvailableReadQueueLength();
        });
        if (probe.wait_for(std::chrono::seconds(2)) != std::future_status::ready) ++blocked;
    };
    ASSERT_TRUE(pair.Connect());
    bool dropped = false;
    pair.toServer = [&](const SeenPacket& p) {
        if (p.Type() == bptStreamData && !dropped) return !(dropped = true);  // one resend
        return true;
    };
    const std::string data = Pattern(20 * 1100);
    ASSERT_EQ(22000, pair.client.stream->Send(data.data(), 22000, nullptr));
    std::string got;
    ASSERT_TRUE(pair.PumpUntil([&] {
        got += pair.ReadServer();
        return pair.client.stream->IsQueueEmpty() && got.size() == data.size();
    }, 10000));
    pair.server.stream->Send("back", 4, nullptr);  // acknowledgements from the client
    pair.Settle();
    pair.client.stream->Disconnect();  // the end packet
    EXPECT_GE(probes.load(), 20);
    EXPECT_EQ(0, blocked.load());
}

}  // namespace
