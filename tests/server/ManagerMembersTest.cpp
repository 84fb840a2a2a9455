// The manager's members wired to one another on a running server, seen from Python peers over
// loopback: a local device registered while a monitor is logged in is introduced to it at once, a
// recording of the server refreshes its local devices' status, the recorders' old-files remover logs
// through the logger the program gave the manager after creating it, a choked device path makes the
// file uploads give way, the storage state reaches the local devices, and the recorders hear of a
// local device's dynamic input ports, its first location and the manual recordings it lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Utf8.h"
#include "recording/FileUploadAgent.h"
#include "recording/UploadAgentsCollection.h"
#include "records/BinaryPacketInfo.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorMessage.h"
#include "server/collections/DeviceLocationsMap.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/StorageMonitorSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/ScratchDirectory.h"

namespace fs = std::filesystem;
using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

namespace {

class ManagerMembersTest : public ManagerLoopbackFixture {
  protected:
    // Sends `command` as the monitor anna over storage_monitor.py (which then waits a moment for a
    // files list); what it printed.
    std::string SendAsAnna(RunningManager& server, SCaptureDeviceCommand command) {
        std::string text;
        EXPECT_TRUE(server.manager->PrepareMessageText(command, &text));
        EXPECT_TRUE(WriteBytesToFile(m_dir.File("command.xml"), text));
        const SShellResult result = RunShellWithInput(
            "STORAGE_LIST_WAIT=3 python3 " + SourcePath("tests/server/scripts/storage_monitor.py") + " " +
                std::to_string(server.TCPPort()) + " anna annapw list " + m_dir.File("command.xml") + " " +
                m_dir.File("list.xml"),
            "", 60);
        EXPECT_EQ(0, result.exitCode) << result.output;
        return result.output;
    }

    // Starts `server` recording below the scratch directory on alarms (video), not on motion.
    void StartRecordingOnAlarms(RunningManager& server) {
        server.manager->SetFileTransferRoots(m_dir.FileW("recordings"), u"", u"");
        ASSERT_TRUE(server.Start());
        CMediaRecorderConfiguration configuration;
        configuration.DeleteOldFiles = false;
        configuration.RecordIfMotionDetected = false;
        configuration.RecordVideoOnAlarm = true;
        server.manager->SetMediaRecorderConfiguration(configuration);
    }

    // A command of a monitor for this server's own storage and device 7.
    static SCaptureDeviceCommand StorageCommand(int32_t type) {
        SCaptureDeviceCommand command;
        command.Type = type;
        command.DeviceID = 7;
        command.MachineRole = 3;  // "Local": this server's own storage
        command.MonitorsChain = u"0";
        return command;
    }

    ScratchDirectory m_dir;
};

TEST_F(ManagerMembersTest, LocalDeviceRegisteredAfterAMonitorLoggedInIsIntroducedToItAtOnce) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const std::string handshake = m_dir.File("hs");
    fs::create_directory(handshake);
    std::vector<std::string> lines;
    std::thread peer([&] {
        const SShellResult result = RunShellWithInput(
            "python3 " + SourcePath("tests/server/scripts/device_news_peer.py") + " late-device " +
                std::to_string(server.TCPPort()) + " 3201 '" + handshake + "'",
            "", 120);
        EXPECT_EQ(0, result.exitCode) << result.output;
        lines = OutputLines(result.output);
    });
    EXPECT_TRUE(WaitFor([&] { return fs::exists(handshake + "/in"); }, 60'000));
    CStickyPtr<FakeDeviceHandler> device = MakeSticky<FakeDeviceHandler>(3201);
    device->status.Name = u"Late device";
    server.manager->RegisterCaptureDeviceHandler(device.Get());
    peer.join();
    EXPECT_EQ((std::vector<std::string>{"monitor config 3201", "monitor status 3201", "done"}), lines);
}

// A monitor's manual recording of a local device: the device is told (its status is refreshed with
// the manual flag). The manager's logger, set after Initialize made the recorders, is the old-files
// remover's: deleting a recordings folder is logged there.
TEST_F(ManagerMembersTest, RecordingRefreshesLocalDevicesAndTheRemoverLogsThroughTheManagersLogger) {
    // The running manager gets its logger after Initialize has made the recorders and before it
    // polls (a logger is not changed while the manager runs).
    CMemoryLogger serverLogger(kLogLevelChatter);
    RunningManager server(&provider, &traffic, &serverLogger);
    const fs::path root = m_dir.Path() / "recordings";
    ASSERT_NO_FATAL_FAILURE(manager_test::StartForMonitorLogins(server, m_dir, root, ""));
    CStickyPtr<FakeDeviceHandler> device = manager_test::RegisterStorageDevice(server);

    SCaptureDeviceCommand start = StorageCommand(kCommandStartRecording);
    start.VideoChannel = 0;
    SendAsAnna(server, start);
    EXPECT_TRUE(WaitFor([&] { return device->statusChanges.load() > 0; }));
    EXPECT_TRUE(device->lastState.load());

    // A folder of the server's recordings, as the recorders name them, deleted by the monitor.
    const fs::path folder = root / "2026" / "03 March" / "06";
    fs::create_directories(folder);
    ASSERT_TRUE(WriteBytesToFile((folder / "10_00_00_0007_0.H264").string(), "old media"));
    SCaptureDeviceCommand remove = StorageCommand(57);  // "Delete Directory"
    remove.StorageSource = 1;
    remove.Directory = u"2026/03 March/06";
    SendAsAnna(server, remove);
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(folder); }));
    EXPECT_TRUE(serverLogger.Contains(u"Deleted directory") || serverLogger.Contains(u"Deleted file"));
}

// A monitor downloads a large recording and stops acknowledging blocks: while that upload is under
// way a choked path (live or recording) cuts its send window by a quarter and the window counts as
// reduced until it grows back; with neither path choked nothing changes.
TEST_F(ManagerMembersTest, ChokedDevicePathMakesTheUploadsUnderWayGiveWay) {
    RunningManager server(&provider, &traffic, &logger);
    const fs::path root = m_dir.Path() / "recordings";
    ASSERT_NO_FATAL_FAILURE(manager_test::StartForMonitorLogins(server, m_dir, root, ""));
    CStickyPtr<FakeDeviceHandler> device = manager_test::RegisterStorageDevice(server);
    EXPECT_FALSE(server.manager->ReduceSendLimit(false, true, false));  // no upload yet
    const fs::path folder = root / "2026" / "03 March" / "06";
    fs::create_directories(folder);
    ASSERT_TRUE(WriteBytesToFile((folder / "10_00_00_0007_0.H264").string(), std::string(4 << 20, 'v')));
    // Its description names the device it was recorded from, as the recorders write it.
    ASSERT_TRUE(WriteBytesToFile((folder / "10_00_00_0007_0.mfd").string(),
                                 "<qvx:MediaFileDescription xmlns:qvx='urn:quorvex:qvx'><qvx:DeviceID>7"
                                 "</qvx:DeviceID></qvx:MediaFileDescription>"));

    SCaptureDeviceCommand content = StorageCommand(kCommandRequestFileContent);
    content.StorageSource = 1;
    content.Directory = u"2026/03 March/06";
    content.Name = u"10_00_00_0007_0.H264";
    content.ReceiveToken = 31;
    std::string text;
    ASSERT_TRUE(server.manager->PrepareMessageText(content, &text));
    ASSERT_TRUE(WriteBytesToFile(m_dir.File("content.xml"), text));
    const std::string handshake = m_dir.File("hs");
    fs::create_directory(handshake);
    std::vector<std::string> lines;
    std::thread peer([&] {
        const SShellResult result = RunShellWithInput(
            "python3 " + SourcePath("tests/server/scripts/device_news_peer.py") + " stalled-content " +
                std::to_string(server.TCPPort()) + " '" + m_dir.File("content.xml") + "' '" + handshake + "'",
            "", 120);
        EXPECT_EQ(0, result.exitCode) << result.output;
        lines = OutputLines(result.output);
    });
    const bool bReceiving = WaitFor([&] { return fs::exists(handshake + "/receiving"); }, 60'000);
    EXPECT_TRUE(bReceiving);
    if (!bReceiving)
        for (const auto& entry : logger.Entries())
            if (entry.Level >= 2) std::cerr << "server: " << WideToUTF8(entry.Rendered) << "\n";
    CUploadAgentsCollection* pUploads = server.manager->GetUploadAgents();
    ASSERT_NE(nullptr, pUploads);
    if (bReceiving) {
        ASSERT_EQ(1u, pUploads->GetCount());
        EXPECT_FALSE(server.manager->RestoreSendLimit(true, true, false));  // full window
        EXPECT_FALSE(server.manager->ReduceSendLimit(false, false, false));
        EXPECT_TRUE(server.manager->ReduceSendLimit(false, true, false));
        EXPECT_TRUE(server.manager->RestoreSendLimit(false, true, false));
        EXPECT_FALSE(server.manager->RestoreSendLimit(false, false, false));
        EXPECT_TRUE(server.manager->ReduceSendLimit(true, false, false));
    }
    EXPECT_TRUE(WriteBytesToFile(handshake + "/checked", "1"));
    peer.join();
    EXPECT_EQ((std::vector<std::string>{"block", "done"}), lines);
}

// The storage state the server finds reaches its local devices once per change.
TEST_F(ManagerMembersTest, StorageStateChangesReachTheLocalDevices) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    CStickyPtr<FakeDeviceHandler> device = MakeSticky<FakeDeviceHandler>(7);
    server.manager->RegisterCaptureDeviceHandler(device.Get());
    server.manager->SetStorageFreeSpaceState(3);
    EXPECT_EQ(3, device->storageState.load());
    device->storageState = -1;
    server.manager->SetStorageFreeSpaceState(3);  // no change: not told again
    EXPECT_EQ(-1, device->storageState.load());
    server.manager->SetStorageFreeSpaceState(1);
    EXPECT_EQ(1, device->storageState.load());
}

// A local device that defines a dynamic input port off its default value (an alarm) while the server
// records on alarms: the recorders start an alarm recording of its default video channel.
TEST_F(ManagerMembersTest, DynamicInputPortAlarmOfALocalDeviceStartsAnAlarmRecording) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_NO_FATAL_FAILURE(StartRecordingOnAlarms(server));
    CStickyPtr<FakeDeviceHandler> device = manager_test::RegisterStorageDevice(server);
    device->extension.DeviceID = 7;
    bool bChanged = false;
    device->extension.DefineDynamicInputPort(0, u"door", 1, 0, bChanged);

    SMonitorMessage definition;  // as the device distributes it
    definition.Type = kMonitorMessageDynamicInputPortDefinition;
    definition.DeviceID = 7;
    definition.Name = u"door";
    definition.Value = 1;
    definition.DefaultValue = 0;
    // No monitor is logged in (the result says so); the local monitor handlers get it all the same.
    server.manager->DistributeMonitorMessage(definition, 4);
    SMaintenanceMessage status;
    EXPECT_TRUE(WaitFor([&] { return server.manager->GetRecordersStatus(&status) && status.Recordings.size() == 1; }));
    ASSERT_EQ(1u, status.Recordings.size());
    EXPECT_EQ(7, status.Recordings[0].DeviceID);
    EXPECT_EQ(0, status.Recordings[0].VideoChannel);
}

// A local device inside a fence that alarms on entry, whose location the server did not know: its first
// location (handed to the recorders marked 0x100) starts the fence alarm recording of its default video
// channel; before it, nothing records.
TEST_F(ManagerMembersTest, FirstLocationOfALocalDeviceStartsItsFenceAlarmRecording) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_NO_FATAL_FAILURE(StartRecordingOnAlarms(server));
    CStickyPtr<FakeDeviceHandler> device = MakeSticky<FakeDeviceHandler>(7);
    device->status = MakeDeviceStatus(7, 1, false);
    SFence fence;
    fence.Name = u"Yard";
    fence.Inside = true;
    fence.Entry.Alarm = true;
    device->fences.push_back(fence);
    server.manager->RegisterCaptureDeviceHandler(device.Get());
    SMaintenanceMessage status;
    ASSERT_TRUE(server.manager->GetRecordersStatus(&status));
    EXPECT_TRUE(status.Recordings.empty());

    SDeviceLocation location;
    location.m_dwDeviceID = 7;
    location.m_dwFlags = CDeviceLocationsMap::kFlagPosition;
    location.m_dLatitude = 47.5;
    location.m_dLongitude = 19.0;
    server.manager->AcceptDeviceLocation(location, nullptr);
    ASSERT_TRUE(server.manager->GetRecordersStatus(&status));
    ASSERT_EQ(1u, status.Recordings.size());
    EXPECT_EQ(7, status.Recordings[0].DeviceID);
    EXPECT_EQ(0, status.Recordings[0].VideoChannel);
    EXPECT_FALSE(status.Recordings[0].Manual);
}

// A local device that joins the server with a manual recording in its status's recordings list (one
// that was running when the list was last taken): the recording resumes, reported as a change to the
// local devices, and the recorders log how many resumed; the list's other entries start nothing.
TEST_F(ManagerMembersTest, ALocalDeviceJoiningWithManualRecordingsListedResumesThem) {
    RunningManager server(&provider, &traffic, &logger);
    server.manager->SetFileTransferRoots(m_dir.FileW("recordings"), u"", u"");
    ASSERT_TRUE(server.Start());
    CStickyPtr<FakeDeviceHandler> device = MakeSticky<FakeDeviceHandler>(7);
    device->status = MakeDeviceStatus(7, 2, false);
    device->status.Recordings.push_back({4, 7, 1, -1, true});
    device->status.Recordings.push_back({5, 7, 0, -1, false});  // an alarm recording: not resumed
    server.manager->RegisterCaptureDeviceHandler(device.Get());
    SMaintenanceMessage status;
    ASSERT_TRUE(server.manager->GetRecordersStatus(&status));
    ASSERT_EQ(1u, status.Recordings.size());
    EXPECT_EQ(7, status.Recordings[0].DeviceID);
    EXPECT_EQ(1, status.Recordings[0].VideoChannel);
    EXPECT_TRUE(status.Recordings[0].Manual);
    EXPECT_GE(device->statusChanges.load(), 1);
    EXPECT_TRUE(logger.Contains(u"Recordings Resumed"));
    EXPECT_TRUE(logger.Contains(u"Recording is not manual"));
}

}  // namespace
