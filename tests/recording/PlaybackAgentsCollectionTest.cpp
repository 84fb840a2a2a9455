// The playback agents collection: ids, the 60-s life after the last command, closing, the packet data
// size of existing agents, refused names, and abstract playback that finds nothing.
#include <gtest/gtest.h>

#include "foundation/Utf8.h"
#include "recording/PlaybackAgentsCollection.h"
#include "records/CaptureDeviceCommand.h"
#include "tests/recording/PlaybackTestSupport.h"
#include "tests/support/ScratchDirectory.h"

using playback_test::FakePlaybackHost;

namespace {

// One fake host serves the collection, and its manual scheduler is both the clock and the task
// queue, so agents move on only when a test calls Run.
class PlaybackAgentsCollectionTest : public ::testing::Test {
  protected:
    PlaybackAgentsCollectionTest() {
        host.root = UTF8ToWide(dir.Path().string());
        playback_test::SRecordingPlan plan;
        // Two video units, 1500 bytes at 0 and 100 bytes at 40 ms, go into the same 2026/03 folder
        // and default file name that Command asks for.
        plan.units = {{1, 0, 1500}, {1, 40'000, 100}};
        units = playback_test::WriteRecording(dir.Path() / "2026" / "03", plan);
        collection = MakeSticky<CPlaybackAgentsCollection>(&host);
    }
    // This body runs before the members are destroyed, so the agents are let go while the host and
    // its scheduler still exist.
    ~PlaybackAgentsCollectionTest() override { collection->ReleaseAllResources(); }

    // With index 0 the command names no agent, as the initializing commands do; later commands
    // pass the id that came back in the message's Index.
    SCaptureDeviceCommand Command(int32_t type, int32_t index = 0) {
        SCaptureDeviceCommand command;
        command.Type = type;
        command.DeviceID = 7;
        command.MachineRole = 3;
        command.MonitorsChain = u"5";
        command.Index = index;
        command.StorageSource = 1;
        command.Directory = u"2026/03";
        command.Name = u"12_00_00_0007_1";
        return command;
    }
    // RunDue takes a point on the host clock, so the step in microseconds is added to the current
    // time.
    void Run(int64_t us) { host.scheduler.RunDue(host.scheduler.Now() + us); }

    ScratchDirectory dir;
    FakePlaybackHost host;
    CStickyPtr<CPlaybackAgentsCollection> collection;
    std::vector<std::string> units;
};

TEST_F(PlaybackAgentsCollectionTest, InitializeCreatesNumberedAgentsThatAnnounceThemselves) {
    EXPECT_TRUE(collection->HandlePlaybackCommand(Command(kCommandInitializePlayback), 1));
    EXPECT_TRUE(collection->HandlePlaybackCommand(Command(kCommandInitializePlayback), 1));
    // Both commands name the same recording, yet each gets an agent of its own.
    EXPECT_EQ(collection->GetAgentCount(), 2u);
    ASSERT_EQ(host.messages.size(), 2u);
    EXPECT_EQ(host.messages[0].Type, kMonitorMessagePlaybackInitialization);
    EXPECT_EQ(host.messages[0].Index, 1);
    EXPECT_EQ(host.messages[1].Index, 2);
    EXPECT_EQ(host.messages[0].MonitorsChain, u"5");
    EXPECT_EQ(host.messages[0].Directory, u"2026/03");
    // Commands to agent 2 play it; unknown ids change nothing.
    EXPECT_TRUE(collection->HandlePlaybackCommand(Command(kCommandStartPlayback, 2), 1));
    // No agent has id 9, and the answer is still true, so a true result doesn't prove that an
    // agent was found.
    EXPECT_TRUE(collection->HandlePlaybackCommand(Command(kCommandClosePlayback, 9), 1));
    EXPECT_EQ(collection->GetAgentCount(), 2u);
    // Two seconds is far past the last unit at 40 ms and far below the 60 s limit, so agent 1 is
    // still there to be closed below.
    Run(2'000'000);
    EXPECT_EQ(host.Frames(), units);
    // Agent 1 was never started, so a piece with its id would mean that the start command reached
    // the wrong agent.
    for (const auto& piece : host.pieces) EXPECT_EQ(piece.agentId, 2u);
    EXPECT_TRUE(collection->HandlePlaybackCommand(Command(kCommandClosePlayback, 1), 1));
    EXPECT_EQ(collection->GetAgentCount(), 1u);
}

TEST_F(PlaybackAgentsCollectionTest, AnAgentLivesSixtySecondsAfterTheLastCommandThatNamedIt) {
    ASSERT_TRUE(collection->HandlePlaybackCommand(Command(kCommandInitializePlayback), 1));
    // Four steps of 30 s make 120 s, twice the lifetime, so the agent lasts only if each set-alive
    // command starts the count again.
    for (int i = 0; i < 4; ++i) {
        Run(30'000'000);
        ASSERT_TRUE(collection->HandlePlaybackCommand(Command(kCommandPlaybackSetAlive, 1), 1));
        EXPECT_EQ(collection->GetAgentCount(), 1u) << i;
    }
    // The checks stand at 59 s and 61 s after the last command, which brackets the limit without
    // fixing the exact tick of the removal.
    Run(59'000'000);
    EXPECT_EQ(collection->GetAgentCount(), 1u);
    Run(2'000'000);
    EXPECT_EQ(collection->GetAgentCount(), 0u);
}

TEST_F(PlaybackAgentsCollectionTest, CommandsAnswerAsTheAgentDoes) {
    ASSERT_TRUE(collection->HandlePlaybackCommand(Command(kCommandInitializePlayback), 1));
    SCaptureDeviceCommand speed = Command(kCommandSetPlaybackSpeed, 1);
    speed.Speed = -1;
    EXPECT_FALSE(collection->HandlePlaybackCommand(speed, 1));
    speed.Speed = 0.5;
    EXPECT_TRUE(collection->HandlePlaybackCommand(speed, 1));
    // Playback was never started here, so no packet has gone out that could be sent again.
    EXPECT_FALSE(collection->HandlePlaybackCommand(Command(kCommandResendPlaybackPacket, 1), 1));
    EXPECT_FALSE(collection->HandlePlaybackCommand(Command(kCommandStartRecording, 1), 1));  // not playback
    SCaptureDeviceCommand position = Command(kCommandSetPlaybackPosition, 1);
    position.Position = 1;
    EXPECT_TRUE(collection->HandlePlaybackCommand(position, 1));
    position.Position = 50;
    EXPECT_FALSE(collection->HandlePlaybackCommand(position, 1));
}

TEST_F(PlaybackAgentsCollectionTest, PacketDataSizeReachesAgentsThatAlreadyExist) {
    ASSERT_TRUE(collection->HandlePlaybackCommand(Command(kCommandInitializePlayback), 1));
    // The size is set after agent 1 was made, so it has to be passed on to living agents and not
    // just kept for new ones. With 300, the 1500-byte unit needs at least five pieces.
    collection->SetMaxPacketDataSize(300);
    ASSERT_TRUE(collection->HandlePlaybackCommand(Command(kCommandStartPlayback, 1), 1));
    Run(2'000'000);
    ASSERT_FALSE(host.pieces.empty());
    for (const auto& piece : host.pieces) EXPECT_LE(piece.bytes.size(), 300u);
    // Joining the pieces must give back both units, which shows that the smaller size lost or
    // repeated nothing.
    EXPECT_EQ(host.Frames(), units);
}

TEST_F(PlaybackAgentsCollectionTest, UnsafeNamesAndMissingRecordingsCreateNoAgent) {
    struct Case {
        const char16_t* directory;
        const char16_t* name;
    };
    // The fourth case joins up to the path of the real recording, so its refusal must come from
    // the separator in the name and not from a missing file. The last case is well formed and
    // fails only because no such recording exists.
    const Case cases[] = {
        {u"..", u"12_00_00_0007_1"},      {u"2026/../..", u"x"}, {u"/etc", u"passwd"},
        {u"2026", u"03/12_00_00_0007_1"}, {u"2026/03", u".."},   {u"2026/03", u"missing"},
    };
    for (const Case& c : cases) {
        SCaptureDeviceCommand command = Command(kCommandInitializePlayback);
        command.Directory = c.directory;
        command.Name = c.name;
        EXPECT_FALSE(collection->HandlePlaybackCommand(command, 1)) << WideToUTF8(c.name);
    }
    EXPECT_EQ(collection->GetAgentCount(), 0u);
    // These refusals are told by the return value alone; no message goes out.
    EXPECT_TRUE(host.messages.empty());
}

TEST_F(PlaybackAgentsCollectionTest, AbstractPlaybackThatFindsNothingAnswersNotFound) {
    SCaptureDeviceCommand command = Command(kCommandInitializeAbstractPlayback, 3);
    command.StorageSource = 2;  // searches nothing
    command.SourceDeviceID = 7;
    command.TimeText = u"2026/03/07 12:00:01";
    EXPECT_FALSE(collection->HandlePlaybackCommand(command, 1));
    // The command returns false and still sends one message, so the asking monitor hears of the
    // failed search.
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].Type, 28);
    EXPECT_EQ(host.messages[0].SourceDeviceID, 7);
    EXPECT_EQ(host.messages[0].MonitorsChain, u"5");
    // Without a time and without a positive number of seconds nothing is answered.
    command.TimeText.clear();
    command.TimeValue = 0;
    EXPECT_FALSE(collection->HandlePlaybackCommand(command, 1));
    EXPECT_EQ(host.messages.size(), 1u);
}

}  // namespace
