// The playback agent on recordings written here: pieces and their flags, pacing by the index times and
// the speed, seeking by time (also over entries that share a second), the cipher, the end of stream,
// pause, stop, repositioning and refused deliveries.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/Utf8.h"
#include "recording/PlaybackAgent.h"
#include "tests/recording/PlaybackTestSupport.h"
#include "tests/support/ScratchDirectory.h"

using playback_test::FakePlaybackHost;
using playback_test::SRecordingPlan;
using playback_test::SUnit;

namespace {

// Open writes a recording and puts an agent on it, Run moves the fake scheduler's clock, and the
// host collects what the agent delivers. No real time passes, so the times in `pieces` can be
// compared with exact microsecond values.
class PlaybackAgentTest : public ::testing::Test {
  protected:
    // A failed ASSERT leaves the test body early, so the agent is closed here and not just at the
    // end of a test.
    ~PlaybackAgentTest() override {
        if (agent) agent->Close();
    }
    // Writes the recording and opens an agent on it; false when Init fails.
    bool Open(const SRecordingPlan& plan, int32_t maxPacketDataSize = 1000) {
        units = playback_test::WriteRecording(dir.Path() / "rec", plan);
        SPlaybackAgentSettings settings;
        settings.AgentId = 4;
        settings.CommandDeviceId = 7;
        settings.MonitorsChain = u"12,3";
        settings.MaxPacketDataSize = maxPacketDataSize;
        agent = MakeSticky<CPlaybackAgent>(&host, settings);
        return agent->Init(u"rec", UTF8ToWide((dir.Path() / "rec").string()), UTF8ToWide(plan.name));
    }
    // Runs the scheduler until nothing is due within `us` from now.
    void Run(int64_t us) { host.scheduler.RunDue(host.scheduler.Now() + us); }

    ScratchDirectory dir;
    FakePlaybackHost host;
    // Declared after `host` and `dir`, so it is destroyed before them; the agent was given a
    // pointer to `host`.
    CStickyPtr<CPlaybackAgent> agent;
    // The payload of each unit as WriteRecording returned it, indexed like the plan's units; the
    // yardstick for host.Frames().
    std::vector<std::string> units;
};

SRecordingPlan Plan(std::vector<SUnit> list) {
    SRecordingPlan plan;
    plan.units = std::move(list);
    return plan;
}

// With 1000 bytes a packet, 2500 bytes become 1000 + 1000 + 500 and 800 bytes fit in one. Flag 1
// marks the first piece and 2 the last, so a middle piece has 0 and a frame in a single piece has
// 3. The end of stream is an empty piece of media type 8.
TEST_F(PlaybackAgentTest, FramesAreCutIntoPiecesWithFirstAndLastFlagsAndTheEndOfStreamFollows) {
    ASSERT_TRUE(Open(Plan({{1, 0, 2500}, {1, 40'000, 800}})));
    EXPECT_EQ(agent->GetState(), CPlaybackAgent::kStateReady);
    agent->Start(5, true);
    Run(2'000'000);
    ASSERT_EQ(host.pieces.size(), 5u);
    const uint32_t sizes[] = {1000, 1000, 500, 800, 0};
    const uint32_t flags[] = {1, 0, 2, 3, 3};
    const uint32_t types[] = {3, 3, 3, 3, 8};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(host.pieces[i].bytes.size(), sizes[i]) << i;
        EXPECT_EQ(host.pieces[i].flags, flags[i]) << i;
        EXPECT_EQ(host.pieces[i].mediaType, types[i]) << i;
        EXPECT_EQ(host.pieces[i].agentId, 4u);
        EXPECT_EQ(host.pieces[i].commandIndex, 5u);
        EXPECT_EQ(host.pieces[i].monitors, (std::vector<uint32_t>{12, 3}));
    }
    EXPECT_EQ(host.Frames(), units);
    // Piece 3 opens the second frame: frame numbers count from 0, per frame and not per piece, and
    // the timestamp is the index time in microseconds.
    EXPECT_EQ(host.pieces[3].frameNumber, 1u);
    EXPECT_EQ(host.pieces[3].timestamp, 40'000u);
    EXPECT_EQ(agent->GetState(), CPlaybackAgent::kStateReady);  // the end of the recording
}

TEST_F(PlaybackAgentTest, FramesArePacedByTheirIndexTimesScaledBySpeedWithLongGapsCutToOneSecond) {
    struct Case {
        const char* name;
        double speed;
        std::vector<SUnit> units;
        std::vector<int64_t> gaps;  // between the first pieces of consecutive frames
    };
    // Each gap is the difference to the previous frame divided by the speed: 40,000 at speed 2
    // gives 20,000. The 5 s gap counts as 1,000,000, and the frame after it still follows 40,000
    // later because the cut shifts the schedule rather than making later frames catch up.
    const Case cases[] = {
        {"25 frames a second", 1.0, {{1, 0, 100}, {1, 40'000, 100}, {1, 80'000, 100}}, {40'000, 40'000}},
        {"twice as fast", 2.0, {{1, 0, 100}, {1, 40'000, 100}, {1, 80'000, 100}}, {20'000, 20'000}},
        {"a gap of 5 s", 1.0, {{1, 0, 100}, {1, 5'000'000, 100}, {1, 5'040'000, 100}}, {1'000'000, 40'000}},
        {"the same time", 1.0, {{1, 0, 100}, {1, 0, 100}, {1, 40'000, 100}}, {0, 40'000}},
    };
    for (const Case& c : cases) {
        // The host is shared by the cases, so pieces left from the previous case would spoil the
        // count and the indexes below.
        host.pieces.clear();
        SRecordingPlan plan = Plan(c.units);
        // A bit rate this high leaves almost no read-ahead, so every frame waits for its own time.
        plan.videoBitrate = 2'000'000'000;
        ASSERT_TRUE(Open(plan)) << c.name;
        // The allowance must stay well under the 1,000 us tolerance below, or frames sent early
        // would distort the measured gaps.
        EXPECT_LT(agent->GetReadAheadUs(), 200) << c.name;
        ASSERT_TRUE(agent->SetSpeed(c.speed));
        agent->Start(1, true);
        Run(5'000'000);
        // One piece per 100-byte frame, plus the end of stream; that is why piece i can stand for
        // frame i below.
        ASSERT_EQ(host.pieces.size(), c.units.size() + 1) << c.name;
        for (size_t i = 0; i < c.gaps.size(); ++i) {
            const int64_t gap = host.pieces[i + 1].at - host.pieces[i].at;
            EXPECT_LE(std::llabs(gap - c.gaps[i]), 1'000) << c.name << " gap " << i << " was " << gap;
        }
        agent->Close();
    }
}

TEST_F(PlaybackAgentTest, ReadAheadLetsFramesGoOutEarlyByAtMostTheAllowance) {
    std::vector<SUnit> list;
    for (int i = 0; i < 50; ++i) list.push_back({1, i * 40'000LL, 100});
    SRecordingPlan plan = Plan(list);
    plan.videoBitrate = 1'000'000;  // allowance 262,144 us
    ASSERT_TRUE(Open(plan));
    EXPECT_EQ(agent->GetReadAheadUs(), 262'144);
    agent->Start(1, true);
    Run(10'000'000);
    ASSERT_EQ(host.pieces.size(), 51u);
    for (size_t i = 0; i < 50; ++i) {
        // Times are measured from zero on the fake clock. Frame 10 is ideal at 400,000, so it may
        // leave between 132,856 and 405,000.
        const int64_t ideal = static_cast<int64_t>(i) * 40'000;
        EXPECT_LE(host.pieces[i].at, ideal + 5'000) << i;            // never late (beyond task delays)
        EXPECT_GE(host.pieces[i].at, ideal - 262'144 - 5'000) << i;  // never further ahead than allowed
    }
}

TEST_F(PlaybackAgentTest, SetPlaybackTimeSeeksByInterpolationAndGuardsEqualSeconds) {
    struct Case {
        const char* name;
        std::vector<int64_t> seconds;  // entry times
        // Seconds after the first entry, not an absolute time: with entries from 100 on, a request
        // of 10 looks for second 110.
        int32_t request;
        bool found;
        int64_t wantedSecond;  // of the entry taken
        bool exact = true;     // else the entry taken is one at or before that second
    };
    // The cases with repeated seconds give an interpolating search equal times at both bounds,
    // where dividing by their difference would be a division by zero. In {0, 4, ..., 9} no entry
    // has second 5, so an entry at 4 or 0 is accepted.
    const Case cases[] = {
        {"first entry at second 100",
         {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112},
         10,
         true,
         110},
        {"past the last entry", {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}, 10, false, 0},
        {"zero", {3, 4, 5}, 0, true, 3},
        {"negative", {3, 4, 5}, -1, false, 0},
        {"bounds sharing a second", {0, 1, 1, 1, 1, 1, 1, 2, 9}, 1, true, 1, false},
        {"probes between equal seconds", {0, 4, 4, 4, 4, 4, 4, 4, 9}, 5, true, 5, false},
        {"all at second 0", {0, 0, 0, 0}, 0, true, 0},
        {"all at second 0, one later", {0, 0, 0, 0}, 1, false, 0},
        {"uneven", {0, 0, 0, 0, 0, 0, 0, 0, 1, 7, 8, 9}, 7, true, 7},
    };
    for (const Case& c : cases) {
        std::vector<SUnit> list;
        for (int64_t s : c.seconds) list.push_back({1, s * 1'000'000, 10});
        SRecordingPlan plan = Plan(list);
        // An end of stream adds an index entry of its own (the cipher test counts 3 for two
        // units). Without it, the entry number found indexes c.seconds directly.
        plan.endOfStream = false;
        ASSERT_TRUE(Open(plan)) << c.name;
        EXPECT_EQ(agent->FindTime(c.request), c.found) << c.name;
        if (c.found) {
            // FindTime returns just success or failure; the entry it chose shows up as the agent's
            // current frame number.
            const uint64_t entry = agent->GetFrameNumber();
            ASSERT_LT(entry, c.seconds.size()) << c.name;
            if (c.exact)
                EXPECT_EQ(c.seconds[entry], c.wantedSecond) << c.name;
            else
                EXPECT_LE(c.seconds[entry], c.wantedSecond) << c.name;
        }
        agent->Close();
    }
}

TEST_F(PlaybackAgentTest, FindTimeIsRefusedForTheHeaderlessIndex) {
    SRecordingPlan plan = Plan({{1, 0, 10}, {1, 0, 10}});
    plan.version = 0;
    ASSERT_TRUE(Open(plan));
    EXPECT_EQ(agent->GetIndexVersion(), 0);
    EXPECT_FALSE(agent->FindTime(1));
}

TEST_F(PlaybackAgentTest, HeaderlessIndexIsPacedByFrameRate) {
    SRecordingPlan plan = Plan({{1, 0, 10}, {1, 0, 10}, {1, 0, 10}});
    plan.version = 0;
    plan.videoBitrate = 2'000'000'000;
    // All index times are 0 here, so the spacing has to come from the rate: 1,000,000 / 10 =
    // 100,000 us a frame.
    plan.frameRate = 10;
    ASSERT_TRUE(Open(plan));
    agent->Start(1, true);
    Run(5'000'000);
    ASSERT_EQ(host.pieces.size(), 4u);
    EXPECT_LE(std::llabs(host.pieces[2].at - host.pieces[1].at - 100'000), 1'000);
}

TEST_F(PlaybackAgentTest, EncipheredRecordingsAreDecipheredWithTheConfiguredKey) {
    SRecordingPlan plan = Plan({{1, 0, 30}, {1, 40'000, 20}});
    plan.header = "ABCDEFGHIJKL";  // entry 0 at position 12: its first byte meets key byte 2
    // The key runs on with the file position: 12 mod 5 = 2. A key restarted at each entry would
    // still decipher the header but garble the frames.
    plan.key = "k3y!5";
    host.encryption.Enable = false;
    EXPECT_FALSE(Open(plan));  // no key configured
    host.encryption.Enable = true;
    host.encryption.Key = u"k3y!5";
    ASSERT_TRUE(Open(plan));
    agent->SendInformationMessage();
    ASSERT_EQ(host.headers.size(), 1u);
    EXPECT_EQ(host.headers[0], "ABCDEFGHIJKL");  // the container header, deciphered
    EXPECT_EQ(host.messages[0].Size, 3);         // entries
    EXPECT_EQ(host.messages[0].Index, 4);        // agent id
    EXPECT_EQ(host.messages[0].StartingTime, u"2026/03/07 12:00:00");
    agent->Start(1, true);
    Run(2'000'000);
    EXPECT_EQ(host.Frames(), units);
}

TEST_F(PlaybackAgentTest, BadRecordingsAreRefused) {
    SRecordingPlan plan = Plan({{1, 0, 10}});
    plan.videoBitrate = 0;
    EXPECT_FALSE(Open(plan));  // no bit rate
    // The plan is built afresh so that each refusal has a single cause.
    plan = Plan({{1, 0, 10}});
    plan.startingTime = "yesterday";
    EXPECT_FALSE(Open(plan));
    plan = Plan({});
    // The end of stream would itself supply an entry 0, so it has to be left out along with the
    // units.
    plan.endOfStream = false;
    EXPECT_FALSE(Open(plan));  // no entry 0
}

TEST_F(PlaybackAgentTest, SpeedNotAboveZeroIsRefused) {
    ASSERT_TRUE(Open(Plan({{1, 0, 10}})));
    EXPECT_TRUE(agent->SetSpeed(2.0));
    EXPECT_FALSE(agent->SetSpeed(0.0));
    EXPECT_FALSE(agent->SetSpeed(-1.0));
    // A refused speed leaves the last accepted one in force.
    EXPECT_DOUBLE_EQ(agent->GetSpeed(), 2.0);
}

TEST_F(PlaybackAgentTest, OnePacketIsInFlightAtATimeAndTheNextFollowsItsTransmission) {
    ASSERT_TRUE(Open(Plan({{1, 0, 2500}})));
    // The host now holds on to packets until TransmitAll, so a full second passes with just one of
    // the three pieces sent.
    host.keep = true;
    agent->Start(1, true);
    Run(1'000'000);
    EXPECT_EQ(host.pieces.size(), 1u);
    host.TransmitAll();
    Run(1'000'000);
    EXPECT_EQ(host.pieces.size(), 2u);
    // Two rounds bring the third piece and the end of stream; the remaining three show that
    // nothing follows them.
    for (int i = 0; i < 5; ++i) {
        host.TransmitAll();
        Run(1'000'000);
    }
    EXPECT_EQ(host.pieces.size(), 4u);  // three pieces and the end of stream
    EXPECT_EQ(host.Frames(), units);
    host.TransmitAll();
}

TEST_F(PlaybackAgentTest, MonitorsNotReadyAndRefusedPacketsAreRetriedEvery100Ms) {
    ASSERT_TRUE(Open(Plan({{1, 0, 10}})));
    host.allowed = false;
    agent->Start(1, true);
    Run(350'000);
    EXPECT_TRUE(host.pieces.empty());
    host.allowed = true;
    host.deliver = false;
    Run(350'000);
    EXPECT_TRUE(host.pieces.empty());
    host.deliver = true;
    // Longer than one 100 ms retry interval, so a retry falls inside it whatever the phase of the
    // earlier ones.
    Run(150'000);
    ASSERT_EQ(host.pieces.size(), 2u);
    EXPECT_EQ(host.Frames(), units);
}

TEST_F(PlaybackAgentTest, PauseKeepsThePositionStopGoesBackAndSetPositionMoves) {
    std::vector<SUnit> list;
    for (int i = 0; i < 10; ++i) list.push_back({1, i * 100'000LL, 10});
    SRecordingPlan plan = Plan(list);
    plan.videoBitrate = 2'000'000'000;
    ASSERT_TRUE(Open(plan));
    agent->Start(1, true);
    Run(250'000);
    const size_t played = host.pieces.size();
    EXPECT_GE(played, 2u);
    agent->Pause(2);
    Run(2'000'000);
    EXPECT_EQ(host.pieces.size(), played);
    EXPECT_EQ(agent->GetState(), CPlaybackAgent::kStateReady);
    // After a pause this is the next frame to send, so resuming neither repeats nor skips one.
    const uint64_t frame = agent->GetFrameNumber();
    agent->Start(3, false);
    Run(10'000);
    ASSERT_GT(host.pieces.size(), played);
    EXPECT_EQ(host.pieces[played].frameNumber, frame);
    // Pieces carry the command index of the Start that sent them, not that of the Pause in
    // between.
    EXPECT_EQ(host.pieces[played].commandIndex, 3u);

    agent->Stop(4);
    EXPECT_EQ(agent->GetFrameNumber(), 0u);
    host.pieces.clear();
    ASSERT_TRUE(agent->SetPosition(5, 7, true));
    // There are ten units, so position 99 does not exist. The valid position is set again
    // afterwards, so the playback below does not depend on what a refused call leaves behind.
    EXPECT_FALSE(agent->SetPosition(5, 99, true));
    ASSERT_TRUE(agent->SetPosition(5, 7, true));
    agent->Start(6, true);
    Run(2'000'000);
    ASSERT_EQ(host.pieces.size(), 4u);  // entries 7, 8, 9 and the end
    EXPECT_EQ(host.pieces[0].bytes, units[7]);
    EXPECT_EQ(host.pieces[3].mediaType, 8u);
}

TEST_F(PlaybackAgentTest, RecordingStillBeingWrittenPlaysOnAsItGrows) {
    SRecordingPlan plan = Plan({{1, 0, 10}, {1, 40'000, 10}});
    plan.endOfStream = false;
    ASSERT_TRUE(Open(plan));
    agent->Start(1, true);
    Run(3'000'000);
    ASSERT_EQ(host.pieces.size(), 1u);  // the last unit waits for the entry after it
    plan.units.push_back({1, 80'000, 10});
    plan.endOfStream = true;
    // Rewrites the same recording under the open agent. The first two units are unchanged, so what
    // it has already read stays valid, and it goes on without another Start.
    units = playback_test::WriteRecording(dir.Path() / "rec", plan);
    Run(3'000'000);
    ASSERT_EQ(host.pieces.size(), 4u);
    EXPECT_EQ(host.Frames(), units);
}

TEST_F(PlaybackAgentTest, NoMonitorMeansNoAgent) {
    units = playback_test::WriteRecording(dir.Path() / "rec", Plan({{1, 0, 10}}));
    SPlaybackAgentSettings settings;
    // Neither number is above zero, so no monitor remains.
    settings.MonitorsChain = u"0,-3";
    agent = MakeSticky<CPlaybackAgent>(&host, settings);
    // The name must be the one WriteRecording used, or Init would fail for a missing recording
    // instead of the missing monitor.
    EXPECT_FALSE(agent->Init(u"rec", UTF8ToWide((dir.Path() / "rec").string()), u"12_00_00_0007_1"));
}

}  // namespace
