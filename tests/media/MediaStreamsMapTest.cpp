/*
 * Tests how a CMediaStreamsMap creates, finds, ends and releases streams keyed by device, media
 * type and channel index. The fixture ties the map to a fake relay core; tests connect targets,
 * feed packets through that core, then compare the map's answers with the core's reserved count
 * and the connection's reference count. Targets keep a stream in the map, while device events,
 * device status and release calls can end it in spite of them. The last test adds two threads that
 * contend for the map's lock and a stream's lock, so its waits are bounded and its joins have a
 * fixed order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "media/MediaStreamsMap.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"
#include "tests/media/doubles/FakeMediaConnection.h"
#include "tests/media/doubles/FakeMediaRelayCore.h"
#include "tests/media/doubles/ManualScheduler.h"
#include "tests/support/MemoryLogger.h"

namespace {

using Keys = CMediaStreamsMap::KeyList;

// Device channels that know one default connection, for one device.
class FakeDeviceChannels : public IMediaDeviceChannels {
  public:
    // The caller receives its own reference and has to release it. One that is not given back
    // leaves m_iRefs above zero, which TearDown reports.
    IMediaConnection* GetDefaultConnection(int32_t deviceID) override {
        if (deviceID != m_iDeviceID || !m_pConnection) return nullptr;
        m_pConnection->AddRef();
        return m_pConnection;
    }
    int32_t m_iDeviceID = 7;
    IMediaConnection* m_pConnection = nullptr;
};

// Gives each test a fresh map and fakes, and checks after the test that nothing borrowed is still
// held.
class MediaStreamsMapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core.m_pScheduler = &scheduler;
        map.SetOwner(&core);
        channels.m_pConnection = &connection;
    }
    // Runs after the test body's own holders are gone. ReleaseAll has to come first: streams still
    // in the map may hold reserved packets and connection references, and the two counts are
    // expected to be zero only without them.
    void TearDown() override {
        map.ReleaseAll();
        EXPECT_EQ(core.ReservedCount(), 0u);
        EXPECT_EQ(connection.m_iRefs, 0);
    }
    // The holder ends with this call, so the returned raw pointer is good for comparing, or for
    // use while the map still has the stream. Tests that need the stream after it has left the map
    // call map.Connect with a holder of their own.
    CMediaStream* Connect(const SMediaStreamKey& key, const SMediaStreamTarget& target,
                          bool* hadNoTarget = nullptr, bool* setWasEmpty = nullptr) {
        CStickyPtr<CMediaStream> holder;
        return map.Connect(key, target, hadNoTarget, setWasEmpty, &logger, 3'000'000, holder);
    }
    bool Exists(const SMediaStreamKey& key) {
        CStickyPtr<CMediaStream> holder;
        return map.GetMediaStream(key, holder) != nullptr;
    }

    // Members are destroyed in reverse order, so the map goes first, while the core, scheduler,
    // connection and logger it was given still exist. Keep it declared last.
    FakeMediaRelayCore core;
    ManualScheduler scheduler;
    FakeMediaConnection connection;
    FakeDeviceChannels channels;
    CMemoryLogger logger;
    CMediaStreamsMap map;
};

TEST_F(MediaStreamsMapTest, FirstConnectCreatesASetUpStreamAndLaterOnesReuseIt) {
    // Set before the first Connect, because the new stream takes its codec and store capacity from
    // the core while it is being set up.
    core.m_iCodec0 = 7;
    core.m_iPacketRate = 100;
    bool hadNoTarget = false, setWasEmpty = false;
    CStickyPtr<CMediaStream> holder;
    CMediaStream* stream =
        map.Connect({7, 1, 0}, {1, 10}, &hadNoTarget, &setWasEmpty, &logger, 2'000'000, holder);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(holder.Get(), stream);
    // Both flags started as false, so true here shows that the map wrote them.
    EXPECT_TRUE(hadNoTarget);
    EXPECT_TRUE(setWasEmpty);
    EXPECT_EQ(stream->GetCodec(0), 7);
    EXPECT_EQ(stream->GetStoreCapacity(), 300u);
    EXPECT_EQ(stream->GetKey(), (SMediaStreamKey{7, 1, 0}));

    // A second target of another kind: the stream had targets, its set had none.
    EXPECT_EQ(Connect({7, 1, 0}, {0, 3}, &hadNoTarget, &setWasEmpty), stream);
    EXPECT_FALSE(hadNoTarget);
    EXPECT_TRUE(setWasEmpty);
    EXPECT_EQ(stream->GetTotalTargets(), 2);
    EXPECT_EQ(map.GetSize(), 1u);
}

TEST_F(MediaStreamsMapTest, StreamIsErasedAndReleasedWhenItsLastTargetLeaves) {
    // This holder keeps the stream object alive after the map erases it, so its state can still be
    // checked at the end.
    CStickyPtr<CMediaStream> holder;
    map.Connect({7, 1, 0}, {1, 10}, nullptr, nullptr, &logger, 3'000'000, holder);
    Connect({7, 1, 0}, {2, 11});
    core.Feed(*holder, 0, 0, 3, "x", &connection);
    core.Feed(*holder, 2, 20, 3, "x", &connection);  // kept, and a request queued
    ASSERT_EQ(core.ReservedCount(), 2u);

    bool noTarget = false, setEmpty = false;
    // Kinds 1 and 2 count in the same set: with {2, 11} gone, {1, 10} is still there, so neither
    // flag is expected to be true. Kind 0 in the test above found a set of its own.
    map.DisconnectTarget({7, 1, 0}, {2, 11}, &noTarget, &setEmpty);
    EXPECT_FALSE(noTarget);
    EXPECT_FALSE(setEmpty);
    map.DisconnectTarget({7, 1, 0}, {2, 99}, &noTarget, &setEmpty);  // not a target of it
    EXPECT_FALSE(noTarget);
    map.DisconnectTarget({7, 1, 0}, {1, 10}, &noTarget, &setEmpty);
    EXPECT_TRUE(noTarget);
    EXPECT_TRUE(setEmpty);
    EXPECT_FALSE(Exists({7, 1, 0}));
    // Its kept packets went back and its queued request dropped what it held.
    EXPECT_EQ(core.ReservedCount(), 0u);
    EXPECT_EQ(connection.m_iRefs, 0);
    EXPECT_EQ(holder->GetKeptPacketCount(), 0u);
    // An erased stream refuses packets even though the holder still keeps the object alive.
    EXPECT_FALSE(core.Feed(*holder, 3, 30, 3, "x", &connection));
}

// A missing stream is reported like one whose last target has left. The second half repeats this
// with a neighbour that differs in its index alone, which must stay untouched.
TEST_F(MediaStreamsMapTest, DisconnectingFromAKeyWithoutStreamReportsNoTarget) {
    bool noTarget = false, setEmpty = false;
    map.DisconnectTarget({7, 1, 0}, {1, 1}, &noTarget, &setEmpty);
    EXPECT_TRUE(noTarget);
    Connect({7, 1, 1}, {1, 1});
    // Reset so that the next true can come from the second call alone.
    noTarget = false;
    map.DisconnectTarget({7, 1, 0}, {1, 1}, &noTarget, &setEmpty);
    EXPECT_TRUE(noTarget);
    EXPECT_TRUE(Exists({7, 1, 1}));
}

TEST_F(MediaStreamsMapTest, TargetLeavingEverywhereListsTheStreamsItEnded) {
    Connect({7, 1, 0}, {1, 10});
    Connect({7, 2, 0}, {1, 10});
    Connect({7, 2, 0}, {1, 11});
    Connect({8, 1, 0}, {1, 10});
    // The list starts with an unrelated key, to show that the call replaces the contents instead
    // of adding to them.
    Keys keys{{1, 1, 1}};
    // Limited to device 8: the same target stays connected to both streams of device 7.
    map.DisconnectTargetDevice({1, 10}, 8, keys);
    EXPECT_EQ(keys, (Keys{{8, 1, 0}}));
    // The target leaves {7, 1, 0} and {7, 2, 0}, but the second still has {1, 11}. So just the
    // first key is listed, and one stream remains.
    map.DisconnectTargetFromAllStreams({1, 10}, keys);
    EXPECT_EQ(keys, (Keys{{7, 1, 0}}));
    EXPECT_TRUE(Exists({7, 2, 0}));
    EXPECT_EQ(map.GetSize(), 1u);
}

// Devices 6 and 8 lie on either side of device 7, so a range of keys that reaches too far in
// either direction would change the results.
TEST_F(MediaStreamsMapTest, DeviceStreamsAreListedAndErasedTogether) {
    Connect({6, 1, 0}, {1, 1});
    Connect({7, 1, 0}, {1, 1});
    Connect({7, 2, 3}, {1, 1});
    Connect({8, 13, 0}, {1, 1});
    Keys keys{{1, 1, 1}};
    EXPECT_EQ(map.GetDeviceStreamsStatus(7, keys), 2);
    EXPECT_EQ(keys, (Keys{{7, 1, 0}, {7, 2, 3}}));
    map.DisconnectDevice(7);
    EXPECT_EQ(map.GetDeviceStreamsStatus(7, keys), 0);
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(map.GetSize(), 2u);
}

TEST_F(MediaStreamsMapTest, ChannelDisabledEventsEndTheirStreamOnlyWithValueZero) {
    struct Case {
        int32_t type;
        int64_t value;
        SMediaStreamKey ended;  // device 0: nothing ends
    };
    // The event type selects the media type to end: 3 ends type 2, 52 ends type 13 and 66 ends
    // type 1, at the event's device and index. Type 3 with value 1, and type 75 even with value 0,
    // leave all three streams.
    const Case cases[] = {
        {3, 1, {0, 0, 0}}, {3, 0, {7, 2, 1}}, {52, 0, {7, 13, 1}}, {66, 0, {7, 1, 1}}, {75, 0, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // All three streams share device and index, so an event mapped to the wrong media type
        // would end the wrong one and fail the Exists check.
        for (int32_t type : {1, 2, 13}) Connect({7, type, 1}, {1, 1});
        SCaptureDeviceEvent event;
        event.Type = c.type;
        event.DeviceID = 7;
        event.Index = 1;
        event.Value = c.value;
        map.AcceptCaptureDeviceEvent(event);
        EXPECT_EQ(map.GetSize(), c.ended.DeviceID ? 2u : 3u);
        if (c.ended.DeviceID) {
            EXPECT_FALSE(Exists(c.ended));
        }
        // Empties the map so that the next case starts again from three newly connected streams.
        map.ReleaseAll();
    }
}

// A channel's position in the list is its index: {false, true} means channel 0 is disabled and
// channel 1 enabled. Channels past the end of the list are not described at all.
CCaptureDeviceStatus StatusOf(int32_t deviceID, std::vector<bool> video, std::vector<bool> audio) {
    CCaptureDeviceStatus status;
    status.DeviceID = deviceID;
    for (bool enabled : video) {
        status.VideoChannels.emplace_back();
        status.VideoChannels.back().Enable = enabled;
    }
    for (bool enabled : audio) {
        status.AudioChannels.emplace_back();
        status.AudioChannels.back().Enable = enabled;
    }
    return status;
}

TEST_F(MediaStreamsMapTest, DisabledChannelsLoseTheirStreamsEvenWithTargets) {
    Connect({7, 1, 0}, {1, 1});
    Connect({7, 1, 1}, {1, 1});
    Connect({7, 2, 0}, {1, 1});
    map.AcceptCaptureDeviceStatus(StatusOf(7, {false, true}, {}), &channels, false);
    EXPECT_FALSE(Exists({7, 1, 0}));
    EXPECT_TRUE(Exists({7, 1, 1}));
    EXPECT_TRUE(Exists({7, 2, 0}));  // the status lists no audio channel 0
    EXPECT_TRUE(connection.m_commands.empty());
}

TEST_F(MediaStreamsMapTest, ReconnectedDeviceIsAskedAgainForTheChannelsWithViewers) {
    Connect({7, 1, 0}, {1, 1});
    Connect({7, 1, 2}, {1, 1});
    // Video channel 1 and audio channel 0 are enabled but have no stream, so they are not
    // requested. That leaves one command for media type 1, with indices 0 and 2 together.
    map.AcceptCaptureDeviceStatus(StatusOf(7, {true, true, true}, {true}), &channels, true);
    ASSERT_EQ(connection.m_commands.size(), 1u);
    const SCaptureDeviceCommand& command = connection.m_commands[0];
    EXPECT_EQ(command.Type, kCommandStartStreamingMultipleChannels);
    EXPECT_EQ(command.DeviceID, 7);
    EXPECT_EQ(command.MediaType, 1);
    EXPECT_EQ(command.Indices, (std::vector<int32_t>{0, 2}));

    connection.m_commands.clear();
    Connect({7, 2, 0}, {1, 1});
    // Both media types now have a stream on an enabled channel, which gives one command per type,
    // video first.
    map.AcceptCaptureDeviceStatus(StatusOf(7, {true}, {true}), &channels, true);
    ASSERT_EQ(connection.m_commands.size(), 2u);
    EXPECT_EQ(connection.m_commands[1].MediaType, 2);
    EXPECT_EQ(connection.m_commands[1].Indices, (std::vector<int32_t>{0}));

    // Without a default connection, or without send requests, nothing is sent.
    connection.m_commands.clear();
    map.AcceptCaptureDeviceStatus(StatusOf(7, {true}, {true}), nullptr, true);
    map.AcceptCaptureDeviceStatus(StatusOf(7, {true}, {true}), &channels, false);
    // Makes GetDefaultConnection return null, a different path from the null channels pointer two
    // calls earlier.
    channels.m_pConnection = nullptr;
    map.AcceptCaptureDeviceStatus(StatusOf(7, {true}, {true}), &channels, true);
    EXPECT_TRUE(connection.m_commands.empty());
}

TEST_F(MediaStreamsMapTest, PerSecondCountersMoveOnForEveryStream) {
    CStickyPtr<CMediaStream> holder;
    map.Connect({7, 1, 0}, {1, 1}, nullptr, nullptr, &logger, 3'000'000, holder);
    core.Feed(*holder, 0, 0, 0x01, "x", &connection);
    // Closes the current second: the one frame start fed above is now read as the previous
    // second's count.
    map.HandlePerSecondCounters();
    EXPECT_EQ(holder->GetFrameStartsPreviousSecond(), 1u);
}

TEST_F(MediaStreamsMapTest, NumberOfStreamsIsBounded) {
    core.m_iPacketRate = 0;
    for (size_t i = 0; i < CMediaStreamsMap::kMaxStreams; ++i)
        ASSERT_NE(Connect({1, 1, static_cast<int32_t>(i)}, {1, 1}), nullptr);
    CStickyPtr<CMediaStream> holder;
    // Starts as true, so the false expected below shows that a refused Connect still writes the
    // flag.
    bool hadNoTarget = true;
    EXPECT_EQ(map.Connect({2, 1, 0}, {1, 1}, &hadNoTarget, nullptr, &logger, 0, holder), nullptr);
    EXPECT_FALSE(holder);
    EXPECT_FALSE(hadNoTarget);
    // An existing stream still takes new targets.
    EXPECT_NE(Connect({1, 1, 0}, {1, 2}), nullptr);
}

TEST_F(MediaStreamsMapTest, HeaderCopyGoesThroughTheStream) {
    core.m_iCodec0 = CMediaStream::kCodecAAC;
    CStickyPtr<CMediaStream> holder;
    map.Connect({7, 2, 0}, {1, 1}, nullptr, nullptr, &logger, 3'000'000, holder);
    core.Feed(*holder, 0, 0, 3, std::string("\xFF\xF1\x50\x80", 4), &connection, 7, 2, 0);
    CMemBlockPtr block;
    // The result is the number of header bytes copied. It is 0 for {7, 2, 1}, which has no stream.
    EXPECT_EQ(map.CopyElementaryStreamHeader({7, 2, 0}, 0, block), 2u);
    EXPECT_EQ(map.CopyElementaryStreamHeader({7, 2, 1}, 0, block), 0u);
}

// The distribution runs with the delivering stream's lock held and may ask the map for headers, while
// the once-a-second counters hold the map's lock and wait for that stream's: the header copy must not
// wait for the map. The delivering stream's own header is still copied; another stream's is copied
// when nobody holds the locks, and is 0 (asked again later) while the map is busy.
TEST_F(MediaStreamsMapTest, HeaderCopyInsideADeliveryNeverWaitsForTheMap) {
    core.m_iCodec0 = CMediaStream::kCodecAAC;
    const SMediaStreamKey own{7, 2, 0}, other{7, 2, 1};
    const std::string adts("\xFF\xF1\x50\x80", 4);  // AAC LC, 44.1 kHz, mono: configuration 12 08
    CStickyPtr<CMediaStream> ownStream, otherStream;
    map.Connect(own, {1, 1}, nullptr, nullptr, &logger, 3'000'000, ownStream);
    map.Connect(other, {1, 1}, nullptr, nullptr, &logger, 3'000'000, otherStream);
    // Fed before m_onDistribute is set, so this delivery does not run the callback; it just makes
    // the other stream's header known in advance.
    core.Feed(*otherStream, 0, 0, 3, adts, &connection, 7, 2, 1);
    CMemBlockPtr known;
    ASSERT_EQ(otherStream->CopyElementaryStreamHeaderNoWait(0, known), 2u);

    // Filled in on the feeder thread and read after that thread is joined, so it needs no lock.
    struct SSeen {
        uint32_t dwOwnQuiet = 0, dwOtherQuiet = 0, dwOwnBusy = 0, dwOtherBusy = 0;
        bool bMapWasBusy = false;
    } seen;
    std::thread counters;
    std::atomic<bool> bDelivered{false};
    // Runs on the feeder thread inside Feed. It may run just once before counters is joined, since
    // assigning to a std::thread that is still joinable terminates the program.
    core.m_onDistribute = [&](CMediaStream* pStream, const SMediaPacketInfo&) {
        EXPECT_EQ(CMediaStream::GetDeliveringStream(), pStream);
        CMemBlockPtr block;
        seen.dwOwnQuiet = map.CopyElementaryStreamHeader(own, 0, block);
        seen.dwOtherQuiet = map.CopyElementaryStreamHeader(other, 0, block);
        // Another thread takes the map's lock and waits for this stream's.
        counters = std::thread([&] { map.HandlePerSecondCounters(); });
        CStickyPtr<CMediaStream> probe;
        // The other stream is known to be in the map, so a null result means the lock is taken.
        // Once seen, that lasts until this callback returns, because the counters thread is
        // waiting for the stream delivered here. The loop gives up after 10,000 sleeps of 1 ms, at
        // least 10 seconds.
        for (int i = 0; i < 10'000 && !seen.bMapWasBusy; ++i) {
            seen.bMapWasBusy = !map.GetMediaStreamNoWait(other, probe);
            if (!seen.bMapWasBusy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        seen.dwOwnBusy = map.CopyElementaryStreamHeader(own, 0, block);
        seen.dwOtherBusy = map.CopyElementaryStreamHeader(other, 0, block);
    };
    // A wait for the map's lock here would never end: bounded, the test reports it and stops.
    std::thread feeder([&] {
        core.Feed(*ownStream, 0, 0, 3, adts, &connection, 7, 2, 0);
        bDelivered = true;
    });
    // 600 waits of 100 ms allow about a minute. This must stay well above the 10 seconds or more
    // that the probe loop can take, or a slow run would be reported as a deadlock.
    for (int i = 0; i < 600 && !bDelivered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!bDelivered) {
        ADD_FAILURE() << "the header copy inside the delivery waits for the map's lock";
        std::abort();  // both threads wait for each other's lock; nothing can be cleaned up
    }
    // The feeder goes first because it is the thread that assigns counters. The counters thread
    // can finish once the delivery has let go of the stream's lock.
    feeder.join();
    counters.join();
    // The callback refers to locals of this test, while the core lives on into TearDown.
    core.m_onDistribute = nullptr;
    EXPECT_EQ(CMediaStream::GetDeliveringStream(), nullptr);
    EXPECT_EQ(seen.dwOwnQuiet, 2u);
    EXPECT_EQ(seen.dwOtherQuiet, 2u);
    // Without a busy map the next two results would prove nothing, so the test stops here.
    ASSERT_TRUE(seen.bMapWasBusy);
    EXPECT_EQ(seen.dwOwnBusy, 2u);
    EXPECT_EQ(seen.dwOtherBusy, 0u);
    // Outside a delivery the copy waits for the map as before, and finds both headers.
    CMemBlockPtr block;
    EXPECT_EQ(map.CopyElementaryStreamHeader(own, 0, block), 2u);
    EXPECT_EQ(map.CopyElementaryStreamHeader(other, 0, block), 2u);
}

}  // namespace
