// The manager's members wired to one another on a running server, seen from Python peers over
// loopback: a local device registered while a monitor is logged in is introduced to it at once, a
// recording of the server refreshes its local devices' status, the recorders' old-files remover logs
// through the logger the program gave the manager after creating it, a choked device path makes the
// file uploads give way, and the storage state reaches the local devices.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Utf8.h"
#include "recording/FileUploadAgent.h"
#include "recording/UploadAgentsCollection.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorMessage.h"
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
    server.manager->SetFileTransferRoots(m_dir.FileW("recordings"), u"", u"");
    ASSERT_TRUE(server.Start());
    CMediaRecorderConfiguration configuration;
    configuration.DeleteOldFiles = false;
    configuration.RecordIfMotionDetected = false;
    configuration.RecordVideoOnAlarm = true;
    server.manager->SetMediaRecorderConfiguration(configuration);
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

}  // namespace
