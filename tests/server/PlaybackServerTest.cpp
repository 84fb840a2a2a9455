// Playback of the server's own recordings on a running manager: a local device's channel is recorded
// through the server's "Start Recording" command, then played back to a Python monitor over a
// binary-frame conversation and to a monitor handler inside the server; the frames played equal the
// frames recorded. Unsafe directories and names, and monitors without the Playback permission, get no
// agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <vector>

#include "foundation/Utf8.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/PlaybackAgentsCollection.h"
#include "recording/RecordIndexFile.h"
#include "records/BinaryPacketFields.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorMessage.h"
#include "server/monitor/MonitorBehaviorBase.h"
#include "tests/recording/PlaybackTestSupport.h"
#include "tests/recording/RecordersTestSupport.h"
#include "tests/recording/SyntheticMedia.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/StorageMonitorSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace fs = std::filesystem;
using manager_test::RunningManager;
using manager_test::WaitFor;

namespace {

// The folder and name under which the server files the recording that Record() makes. Folder and
// name together carry its start: the initialization in the last test reports 2026/03/07 12:05:09
// for them.
const char* const kRecordingFolder = "2026/03 March/07";
const char* const kRecordingName = "12_05_09_0007_1";

// A monitor handler inside the server that keeps what playback sends it.
class PlaybackCatcher : public CMonitorBehaviorBase {
  public:
    // Rebuilds frames from the pieces playback cuts them into. A piece with flag 1 empties
    // m_current, every media piece is appended, and flag 2 stores the result: pieces flagged 1, 0,
    // 2 are joined into one frame, and a piece flagged 3 is a whole frame. The size is noted
    // before the media type is looked at, so Largest() covers the end packet too.
    void OnPlaybackPacket(SBinaryPacketFields* pPacket) override {
        SPlaybackPacketInfo info;
        if (!pPacket->GetPlaybackPacketInfo(info)) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_pieces;
        m_largest = std::max(m_largest, info.m_dwPayloadLength);
        // Type 8 marks the end of playback. It returns before the append, so its payload can't
        // slip into a frame.
        if (info.m_dwMediaType == 8) {
            m_ended = true;
            return;
        }
        if (info.m_dwFlags & 1) m_current.clear();
        m_current.append(reinterpret_cast<const char*>(info.m_pPayload), info.m_dwPayloadLength);
        if (info.m_dwFlags & 2) m_frames.push_back(m_current);
    }
    void OnPlaybackInitialization(const SMonitorMessage& message) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_initializations.push_back(message);
    }
    // Returns a copy made under the lock, so a test can compare it while packets may still be
    // arriving. The other getters follow the same rule.
    std::vector<std::string> Frames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    std::vector<SMonitorMessage> Initializations() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_initializations;
    }
    bool Ended() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ended;
    }
    uint32_t Largest() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_largest;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_frames;
    std::string m_current;
    std::vector<SMonitorMessage> m_initializations;
    // Set by the end packet and never reset, and m_frames is never emptied either, so one catcher
    // serves one playback.
    bool m_ended = false;
    int32_t m_pieces = 0;
    uint32_t m_largest = 0;
};

class PlaybackServerTest : public manager_test::ManagerLoopbackFixture {
  protected:
    // The order matters: the server needs m_root, and Record() sends commands whose chain holds
    // m_catcherId, so the handler must be registered first. A fatal failure here makes GoogleTest
    // skip the test body.
    void SetUp() override {
        m_video = MakeH264(m_dir.Path().string(), 160, 120, 25, 25, 25, 0);
        ASSERT_TRUE(m_video.error.empty()) << m_video.error;
        m_root = m_dir.Path() / "recordings";
        ASSERT_NO_FATAL_FAILURE(
            manager_test::StartForMonitorLogins(m_server, m_dir, m_root,
                                                "<User Name='bert' Password='bertpw' Level='1'/>"
                                                "<UserDeviceLevel User='bert' ID='7' Level='8'/>"));
        m_device = manager_test::RegisterStorageDevice(m_server);
        m_catcher = MakeSticky<PlaybackCatcher>();
        m_catcherId = m_server.manager->RegisterMonitorHandler(m_catcher.Get());
        // Must be positive: with an id of 0, Command() would build the same chain "0" for the
        // local handler as for a remote monitor.
        ASSERT_GT(m_catcherId, 0);
        Record();
    }

    // A command for the server's own storage ("Local"); `local` addresses the handler inside the
    // server, else the server puts the asking monitor into the chain.
    SCaptureDeviceCommand Command(int32_t type, bool local = true) {
        SCaptureDeviceCommand command;
        command.Type = type;
        command.DeviceID = 7;
        command.MachineRole = 3;
        // A monitor's own command starts its chain with 0; the server puts the monitor in front.
        command.MonitorsChain = local ? UTF8ToWide(std::to_string(m_catcherId)) : u"0";
        return command;
    }

    // The device's video, recorded by the server on its own "Start Recording" command.
    void Record() {
        // An ASSERT inside a helper leaves only that helper. The wrapper stops this method too,
        // before it reads files that may not exist.
        ASSERT_NO_FATAL_FAILURE(manager_test::RecordDeviceVideo(
            m_server, m_video.packets, Command(kCommandStartRecording), Command(kCommandStopRecording)));
        // The frames as the index cuts the data file.
        const fs::path base = m_root / kRecordingFolder / kRecordingName;
        const std::string data = ReadBytesFromFile(base.string() + ".H264");
        CRecordIndexReader index;
        ASSERT_EQ(index.Open(UTF8ToWide(base.string() + ".mif")), rioOpened);
        // Each index entry gives the position where a unit starts, so a frame runs from one entry
        // to the next, and the last entry only closes the last frame. Entries at 0, 900 and 1400
        // would give two frames of 900 and 500 bytes. This is why the tests expect
        // m_recorded.size() + 1 as the size playback announces.
        SRecordIndexEntry previous, entry;
        ASSERT_TRUE(index.ReadEntry(0, previous));
        for (uint64_t n = 1; n < index.GetEntryCount(); ++n) {
            ASSERT_TRUE(index.ReadEntry(n, entry));
            m_recorded.push_back(
                data.substr(previous.m_qwPosition, entry.m_qwPosition - previous.m_qwPosition));
            previous = entry;
        }
        // One unit per packet: the parameter sets, then one slice per frame.
        ASSERT_EQ(m_recorded.size(), m_video.packets.size());
    }

    // Runs the Python monitor as `user` with the two commands; returns what it printed.
    std::string PlayFromPython(const std::string& user, const std::string& password,
                               SCaptureDeviceCommand init, const char* waitInit = "10") {
        std::string initText, startText;
        // EXPECT rather than ASSERT throughout, because the fatal macros can't be used in a
        // function that returns a value.
        EXPECT_TRUE(m_server.manager->PrepareMessageText(init, &initText));
        SCaptureDeviceCommand start = Command(kCommandStartPlayback, false);
        start.Index = 4242;
        start.CommandIndex = 1;
        EXPECT_TRUE(m_server.manager->PrepareMessageText(start, &startText));
        EXPECT_TRUE(WriteBytesToFile(m_dir.File("init.xml"), initText));
        EXPECT_TRUE(WriteBytesToFile(m_dir.File("start.xml"), startText));
        const SShellResult result = RunShellWithInput(
            std::string("PLAYBACK_WAIT_INIT=") + waitInit + " python3 " +
                SourcePath("tests/server/scripts/playback_monitor.py") + " " +
                std::to_string(m_server.TCPPort()) + " " + user + " " + password + " " +
                m_dir.File("init.xml") + " " + m_dir.File("start.xml") + " " + m_dir.File("played.bin"),
            "", 120);
        // The script must exit with 0 even when no initialization reaches it, so callers tell a
        // refusal from a playback by the printed text alone.
        EXPECT_EQ(0, result.exitCode) << result.output;
        return result.output;
    }

    // The name goes without an extension; the server reports the one it found in its
    // initialization. The refusal test overwrites Directory and Name with its own.
    SCaptureDeviceCommand InitCommand(bool local) {
        SCaptureDeviceCommand init = Command(kCommandInitializePlayback, local);
        init.StorageSource = 1;
        init.Directory = UTF8ToWide(kRecordingFolder);
        init.Name = UTF8ToWide(kRecordingName);
        return init;
    }

    // Declared before m_server and so destroyed after it: the directory that holds the recordings
    // outlives the server that uses them.
    ScratchDirectory m_dir;
    RunningManager m_server{&provider, &traffic, &logger};
    SSyntheticVideo m_video;
    fs::path m_root;
    CStickyPtr<FakeDeviceHandler> m_device;
    CStickyPtr<PlaybackCatcher> m_catcher;
    int32_t m_catcherId = 0;
    // The reference for both playback tests: one element per unit in file order, the parameter
    // sets included.
    std::vector<std::string> m_recorded;
};

TEST_F(PlaybackServerTest, PythonMonitorPlaysTheRecordingBackFrameForFrame) {
    const std::string output = PlayFromPython("anna", "annapw", InitCommand(false));
    // The space after the number, like the newline after the frame count below, keeps a longer
    // number with the same first digits from matching.
    EXPECT_NE(output.find("init 1 " + std::to_string(m_recorded.size() + 1) + " "), std::string::npos)
        << output;
    EXPECT_NE(output.find("frames " + std::to_string(m_recorded.size()) + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("agent 1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("end"), std::string::npos) << output;
    if (::testing::Test::HasFailure())
        for (const auto& e : logger.Entries()) std::cerr << WideToUTF8(e.Rendered) << "\n";
    std::string expected;
    for (const std::string& frame : m_recorded) expected += frame;
    EXPECT_EQ(ReadBytesFromFile(m_dir.File("played.bin")), expected);
    // The played bytes decode as the recording does.
    const auto probe = Probe(m_dir.File("played.bin"), "h264");
    // The at() below would throw on an empty map, so a failed probe has to stop the test here.
    ASSERT_FALSE(probe.empty());
    // Compared with the pictures of the source video, not with m_recorded.size(), which also
    // counts the parameter sets.
    EXPECT_EQ(probe.at("streams.stream.0.nb_read_frames"), std::to_string(m_video.frames));
}

TEST_F(PlaybackServerTest, UnsafeNamesAndMonitorsWithoutPermissionGetNoAgent) {
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        const char* directory;
        const char* file;
    };
    // The separator case joins up to the path of the real recording, so it can't be refused merely
    // because the file is missing. The path cases use anna, who can play that recording in the
    // test above, so her permission isn't what stops them.
    const Case cases[] = {
        {"no Playback permission for the recording's device", "bert", "bertpw", kRecordingFolder,
         "12_00_00_0009_1"},
        {"parent directory", "anna", "annapw", "2026/../../..", kRecordingName},
        {"absolute directory", "anna", "annapw", "/etc", "passwd"},
        {"name with a separator", "anna", "annapw", "2026", "03 March/07/12_05_09_0007_1"},
        {"name ..", "anna", "annapw", kRecordingFolder, ".."},
    };
    // A recording of device 9, which bert may not see (he may use device 7, the command's device).
    playback_test::SRecordingPlan plan;
    plan.name = "12_00_00_0009_1";
    plan.deviceId = 9;
    plan.units = {{1, 0, 100}, {1, 40'000, 100}};
    // The recording has to exist on disk, so that bert's refusal comes from the permission check
    // and not from a missing file.
    playback_test::WriteRecording(m_root / kRecordingFolder, plan);
    for (const Case& c : cases) {
        SCaptureDeviceCommand init = InitCommand(false);
        init.Directory = UTF8ToWide(c.directory);
        init.Name = UTF8ToWide(c.file);
        // Nothing should arrive here, so the wait for an initialization is cut from the default
        // "10" to "1" for each case.
        const std::string output = PlayFromPython(c.user, c.password, init, "1");
        EXPECT_NE(output.find("no initialization"), std::string::npos) << c.name << ": " << output;
    }
    EXPECT_EQ(m_server.manager->GetPlaybackAgents()->GetAgentCount(), 0u);
    // The two texts tell the causes apart: a refusal for the wrong reason would leave one of them
    // out of the log.
    EXPECT_TRUE(logger.Contains(u"Playback permission denied"));
    EXPECT_TRUE(logger.Contains(u"Playback of an invalid directory or file name refused"));
}

TEST_F(PlaybackServerTest, LocalMonitorHandlerPlaysWithTheServersPacketSizeAndControlsTheAgent) {
    m_server.manager->SetMaxPlaybackDataSize(100);  // outside 300..1300: ignored
    // The lowest size accepted. A frame of more than 300 bytes must now arrive in several pieces,
    // which puts the joining in PlaybackCatcher to the test.
    m_server.manager->SetMaxPlaybackDataSize(300);
    EXPECT_EQ(m_server.manager->GetPlaybackAgents()->GetMaxPacketDataSize(), 300);
    SCaptureDeviceCommand init = InitCommand(true);
    ASSERT_TRUE(m_server.manager->SendCommandToDevice(init, nullptr));
    ASSERT_TRUE(WaitFor([&] { return !m_catcher->Initializations().empty(); }, 5000));
    const SMonitorMessage message = m_catcher->Initializations()[0];
    EXPECT_EQ(message.Name, UTF8ToWide(kRecordingName));
    EXPECT_EQ(message.Size, static_cast<int64_t>(m_recorded.size() + 1));
    EXPECT_EQ(message.MediaFileExtension, u".H264");
    EXPECT_EQ(message.StartingTime, u"2026/03/07 12:05:09");
    // The agent's number is known only from the initialization, and each later command must carry
    // it to reach this agent.
    const int32_t agent = message.Index;
    ASSERT_GT(agent, 0);

    SCaptureDeviceCommand speed = Command(kCommandSetPlaybackSpeed);
    speed.Index = agent;
    speed.Speed = 0;
    // A speed of 0 is refused without harming the agent: the same number still takes the valid
    // speed and the start that follow.
    EXPECT_FALSE(m_server.manager->ExecutePlaybackCommand(speed, nullptr));
    speed.Speed = 4.0;
    EXPECT_TRUE(m_server.manager->ExecutePlaybackCommand(speed, nullptr));
    SCaptureDeviceCommand start = Command(kCommandStartPlayback);
    start.Index = agent;
    ASSERT_TRUE(m_server.manager->SendCommandToDevice(start, nullptr));
    // The frames are compared only after the end packet, since the list may still be growing
    // before it.
    ASSERT_TRUE(WaitFor([&] { return m_catcher->Ended(); }, 20000));
    // Compares frame by frame, so it also checks where each frame is cut, which the joined file of
    // the Python test can't show.
    EXPECT_EQ(m_catcher->Frames(), m_recorded);
    EXPECT_LE(m_catcher->Largest(), 300u);

    SCaptureDeviceCommand close = Command(kCommandClosePlayback);
    close.Index = agent;
    ASSERT_TRUE(m_server.manager->SendCommandToDevice(close, nullptr));
    // Checked without waiting, so the close must have removed the agent by the time
    // SendCommandToDevice returns.
    EXPECT_EQ(m_server.manager->GetPlaybackAgents()->GetAgentCount(), 0u);
}

}  // namespace
