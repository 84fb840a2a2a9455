// The server's own recording and file commands on a running manager: a local device's channel is
// recorded on a "Start Recording" command that reaches the manager's command path, the recording's
// file decodes with ffmpeg, and the recordings list, rename, delete and directory commands answer the
// asking handler; unsafe directories and names are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "foundation/Utf8.h"
#include "recording/FileFormatWriterFactory.h"
#include "recording/MediaRecordersCollection.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorMessage.h"
#include "server/monitor/MonitorBehaviorBase.h"
#include "tests/recording/RecordersTestSupport.h"
#include "tests/recording/SyntheticMedia.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/StorageMonitorSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/support/ScratchDirectory.h"

namespace fs = std::filesystem;
using manager_test::RunningManager;

namespace {

// Fixes the local time the manager reads, so the names derived from it are known beforehand:
// folder 2026/03 March/07 and a file name starting with 12_05_09.
void FixedLocalTime(SDateTime* pTime) {
    *pTime = SDateTime(2026, 3, 7, 12, 5, 9);
}

// A monitor handler inside the server that keeps the media file lists it is sent.
class ListCatcher : public CMonitorBehaviorBase {
  public:
    // The mutex lets a delivery append while the test polls Lists().
    void OnMediaFilesList(const SMonitorMessage& message) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lists.push_back(message);
    }
    // Returns a copy, so callers can index the result after the lock is gone.
    std::vector<SMonitorMessage> Lists() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lists;
    }

  private:
    std::mutex m_mutex;
    std::vector<SMonitorMessage> m_lists;
};

class ServerRecordingTest : public manager_test::ManagerLoopbackFixture {
  protected:
    // The time reader and the transfer roots are set before Start(), and the handlers are
    // registered once the server runs. The catcher comes last because its returned id goes into
    // the commands.
    void SetUp() override {
        // One second of video: 25 frames at 25 frames per second, with a key frame interval of 25.
        m_video = MakeH264(m_dir.Path().string(), 160, 120, 25, 25, 25, 0);
        ASSERT_TRUE(m_video.error.empty()) << m_video.error;
        m_root = m_dir.Path() / "recordings";
        m_server.manager->SetLocalTimeReader(&FixedLocalTime);
        m_server.manager->SetFileTransferRoots(UTF8ToWide(m_root.string()), u"", u"");
        ASSERT_TRUE(m_server.Start());
        // The number 7 has to agree in the handler, its status, its configuration and the DeviceID
        // of Command(), or the commands would name another device.
        m_device = MakeSticky<FakeDeviceHandler>(7);
        m_device->status = MakeDeviceStatus(7, 1, false);
        m_device->configuration.DeviceID = 7;
        m_server.manager->RegisterCaptureDeviceHandler(m_device.Get());
        m_catcher = MakeSticky<ListCatcher>();
        m_catcherId = m_server.manager->RegisterMonitorHandler(m_catcher.Get());
        ASSERT_GT(m_catcherId, 0);
    }

    // Fills in what the commands share. The monitors chain holds the catcher's id, which is how an
    // answer finds its way back to m_catcher.
    SCaptureDeviceCommand Command(int32_t type) {
        SCaptureDeviceCommand command;
        command.Type = type;
        command.DeviceID = 7;
        command.MachineRole = 3;  // the server's own storage
        command.MonitorsChain = UTF8ToWide(std::to_string(m_catcherId));
        return command;
    }

    // Returns the real number of lists even when the wait runs out, so a failed comparison shows
    // how many came. An extra list fails the callers' equality checks too.
    size_t WaitForLists(size_t count) {
        manager_test::WaitFor([&] { return m_catcher->Lists().size() >= count; }, 5000);
        return m_catcher->Lists().size();
    }

    ScratchDirectory m_dir;
    CMemoryLogger m_logger;
    // Declared after the logger whose address it takes, so it is destroyed before that logger.
    RunningManager m_server{&provider, &traffic, &m_logger};
    SSyntheticVideo m_video;
    fs::path m_root;
    CStickyPtr<FakeDeviceHandler> m_device;
    CStickyPtr<ListCatcher> m_catcher;
    int32_t m_catcherId = 0;
};

TEST_F(ServerRecordingTest, StartRecordingCommandRecordsTheLocalDeviceAndTheFileCommandsServeIt) {
    SCaptureDeviceCommand start = Command(kCommandStartRecording);
    start.VideoChannel = 0;
    ASSERT_TRUE(m_server.manager->SendCommandToDevice(start, nullptr));
    SMaintenanceMessage status;
    ASSERT_TRUE(m_server.manager->GetRecordersStatus(&status));
    ASSERT_EQ(status.Recordings.size(), 1u);
    EXPECT_TRUE(status.Recordings[0].Manual);
    // The stop command names the recording by this identifier, which has to be read from the
    // status because the start command does not hand it back.
    const int32_t id = status.Recordings[0].Identifier;

    // The device's media as the relay delivers it to the recorders.
    FeedDeviceVideo(m_server, m_video.packets);
    // The fixed time gives the path. The file name is hour, minute and second, the device padded
    // to four digits, and the channel counted from one: device 7 on channel 0 ends in 0007_1.
    const fs::path folder = m_root / "2026" / "03 March" / "07";
    EXPECT_TRUE(
        m_server.manager->IsRecorderWritingFile(UTF8ToWide((folder / "12_05_09_0007_1.H264").string())));
    SCaptureDeviceCommand stop = Command(kCommandStopRecording);
    stop.Index = id;
    ASSERT_TRUE(m_server.manager->SendCommandToDevice(stop, nullptr));
    // The status object still holds the earlier entry, so the empty list also shows that the call
    // replaces old content.
    ASSERT_TRUE(m_server.manager->GetRecordersStatus(&status));
    EXPECT_TRUE(status.Recordings.empty());

    const fs::path data = folder / "12_05_09_0007_1.H264";
    ASSERT_TRUE(fs::exists(data));
    // Probing a copy leaves the stored recording as it is for the list, rename and delete steps
    // that follow.
    const fs::path copy = m_dir.Path() / "copy.h264";
    fs::copy_file(data, copy);
    const auto probe = Probe(copy.string(), "h264");
    ASSERT_FALSE(probe.empty());
    // Equal frame counts mean that no frame was lost between the relay and the file.
    EXPECT_EQ(probe.at("streams.stream.0.nb_read_frames"), std::to_string(m_video.frames));
    EXPECT_EQ(DecodeErrors(copy.string(), "h264"), "");

    // The list of the day's folder names the recording.
    SCaptureDeviceCommand list = Command(kCommandGetRecordingsList);
    // The directory is relative to the recordings root. Backslashes are taken here and forward
    // slashes in the rename below.
    list.Directory = u"2026\\03 March\\07";
    ASSERT_TRUE(m_server.manager->SendCommandToDevice(list, nullptr));
    ASSERT_EQ(WaitForLists(1), 1u);
    std::vector<SMediaFileEntry> files = m_catcher->Lists()[0].MediaFiles;
    ASSERT_EQ(files.size(), 1u);
    // The name comes without its extension, which is listed separately with its dot.
    EXPECT_EQ(files[0].Name, u"12_05_09_0007_1");
    EXPECT_EQ(files[0].Kind, 2);
    EXPECT_EQ(files[0].MediaFileExtension, u".H264");
    EXPECT_EQ(files[0].StartingTime, u"2026/03/07 12:05:09");

    // Unsafe directories and names change nothing and answer nothing.
    struct Case {
        int32_t type;
        const char16_t* directory;
        const char16_t* name;
        const char16_t* newName;
    };
    // The rows try to leave the root through a parent step, an absolute path, a new name, an old
    // name and a separator inside a name, with both kinds of slash.
    const Case refused[] = {
        {kCommandGetRecordingsList, u"../..", u"", u""},
        {kCommandGetRecordingsList, u"/etc", u"", u""},
        {kCommandRenameRecording, u"2026/03 March/07", u"12_05_09_0007_1", u"../../../x"},
        {kCommandRenameRecording, u"2026/03 March/07", u"..", u"y"},
        {kCommandDeleteRecording, u"2026/../..", u"12_05_09_0007_1", u""},
        {kCommandDeleteRecording, u"2026/03 March/07", u"a/b", u""},
        {kCommandDeleteDirectory, u"..", u"", u""},
        {kCommandDeleteDirectory, u"2026\\..\\..", u"", u""},
    };
    for (const Case& c : refused) {
        SCaptureDeviceCommand command = Command(c.type);
        command.Directory = c.directory;
        command.Name = c.name;
        command.NewName = c.newName;
        // The return value is left unread; the refusal is judged by the unchanged list count and
        // the surviving file.
        m_server.manager->SendCommandToDevice(command, nullptr);
    }
    // This check does not wait, but a late answer would still be caught: the rename step expects
    // exactly two lists, the second holding the new name.
    EXPECT_EQ(m_catcher->Lists().size(), 1u);
    EXPECT_TRUE(fs::exists(data));

    // Rename, then the refreshed list.
    SCaptureDeviceCommand rename = Command(kCommandRenameRecording);
    rename.Directory = u"2026/03 March/07";
    rename.Name = u"12_05_09_0007_1";
    // The new name has no extension; the stored file keeps its own and becomes "front door.H264".
    rename.NewName = u"front door";
    ASSERT_TRUE(m_server.manager->SendCommandToDevice(rename, nullptr));
    ASSERT_EQ(WaitForLists(2), 2u);
    ASSERT_EQ(m_catcher->Lists()[1].MediaFiles.size(), 1u);
    EXPECT_EQ(m_catcher->Lists()[1].MediaFiles[0].Name, u"front door");
    EXPECT_TRUE(fs::exists(folder / "front door.H264"));

    // Deleting the day's folder answers with the month's list.
    SCaptureDeviceCommand remove = Command(kCommandDeleteDirectory);
    // The trailing slash must not count as an empty last folder: the parent in the answer is still
    // "2026/03 March", and that parent stays on disk.
    remove.Directory = u"2026/03 March/07/";
    ASSERT_TRUE(m_server.manager->SendCommandToDevice(remove, nullptr));
    ASSERT_EQ(WaitForLists(3), 3u);
    EXPECT_EQ(m_catcher->Lists()[2].Directory, u"2026/03 March");
    EXPECT_TRUE(m_catcher->Lists()[2].MediaFiles.empty());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(m_root / "2026" / "03 March"));
}

TEST_F(ServerRecordingTest, IdListsKeepThePositiveValuesInOrder) {
    struct Case {
        const char16_t* text;
        std::vector<int32_t> ids;
    };
    // Zero and negative values are dropped. "12x" yields its leading digits, 12, and 99999999999
    // is above the 32-bit maximum of 2147483647, so just the 4 after it remains. The return value
    // is the number of ids kept.
    const Case cases[] = {
        {u"3,0,-2,7", {3, 7}}, {u"", {}}, {u"0", {}}, {u"12x,5", {12, 5}}, {u"99999999999,4", {4}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> ids;
        EXPECT_EQ(CMessagingProtocolManagement::ParseIdList(c.text, &ids),
                  static_cast<int32_t>(c.ids.size()));
        EXPECT_EQ(ids, c.ids) << WideToUTF8(c.text);
    }
}

}  // namespace
