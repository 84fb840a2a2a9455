#pragma once
// A running manager prepared for monitors that log in by name and password and use the server's own
// storage: the access file of their users, a local capture device whose video channel the server
// records, and the recording itself. Shared by the playback and storage tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "recording/MediaRecordersCollection.h"
#include "records/MaintenanceMessage.h"
#include "tests/recording/RecordersTestSupport.h"
#include "tests/recording/SyntheticMedia.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/support/ScratchDirectory.h"

namespace manager_test {

// The local time the storage tests give the server: 2026/03/07 12:05:09, so that a recording lands in
// "2026/03 March/07" as "12_05_09_<device>_<channel>".
inline void StorageTestLocalTime(SDateTime* pTime) {
    *pTime = SDateTime(2026, 3, 7, 12, 5, 9);
}

// Gives `server` its storage at `root` and the fixed local time, loads an access file (written as
// "access.xml" in `dir`, readable by its owner only) where monitors log in by name and password alone
// (no loopback trust, unknown users refused) as "anna"/"annapw" at level 8 or as one of `extraUsers`
// ("<User .../>" and "<UserDeviceLevel .../>" elements), and starts its servers. Fails the test on
// any step that fails.
inline void StartForMonitorLogins(RunningManager& server, const ScratchDirectory& dir,
                                  const std::filesystem::path& root, const std::string& extraUsers) {
    namespace fs = std::filesystem;
    server.manager->SetLocalTimeReader(&StorageTestLocalTime);
    server.manager->SetFileTransferRoots(UTF8ToWide(root.string()), u"", u"");
    const std::string access = dir.File("access.xml");
    ASSERT_TRUE(WriteBytesToFile(access,
                                 "<Access DefaultLevel='1' AcceptUnknownUsers='false' LoopbackTrust='false'>"
                                 "<User Name='anna' Password='annapw' Level='8'/>" +
                                     extraUsers + "</Access>"));
    fs::permissions(access, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    ASSERT_TRUE(server.manager->LoadAccessFile(access));
    ASSERT_TRUE(server.Start());
}

// Registers a local capture device 7 with one video channel and no audio with `server`; the caller
// keeps the returned reference while the server runs.
inline CStickyPtr<FakeDeviceHandler> RegisterStorageDevice(RunningManager& server) {
    CStickyPtr<FakeDeviceHandler> device = MakeSticky<FakeDeviceHandler>(7);
    device->status = MakeDeviceStatus(7, 1, false);
    device->configuration.DeviceID = 7;
    server.manager->RegisterCaptureDeviceHandler(device.Get());
    return device;
}

// Hands `packets` to the recorders as device 7's video, numbered from 0, as the relay delivers them.
inline void FeedDeviceVideo(RunningManager& server, const std::vector<SSyntheticPacket>& packets) {
    uint32_t sequence = 0;
    for (const SSyntheticPacket& packet : packets) {
        SMediaPacketInfo info;
        info.m_dwDeviceID = 7;
        info.m_dwMediaType = 1;
        info.m_dwIndex = sequence++;
        info.m_dwFlags = packet.flags | 3;
        info.m_qwTimestamp = static_cast<uint64_t>(packet.time);
        info.m_pPayload = reinterpret_cast<const uint8_t*>(packet.bytes.data());
        info.m_dwPayloadLength = static_cast<uint32_t>(packet.bytes.size());
        server.manager->GetMediaRecordersCollection()->OnMediaPacket(info);
    }
}

// Records `packets` as the video of device 7, channel 0: sends `start` (its channel set to 0), hands
// every packet to the server's recorders, then sends `stop` for the recording `start` began. Fails the
// test when a command is refused or the server does not report exactly one recording.
inline void RecordDeviceVideo(RunningManager& server, const std::vector<SSyntheticPacket>& packets,
                              SCaptureDeviceCommand start, SCaptureDeviceCommand stop) {
    start.VideoChannel = 0;
    ASSERT_TRUE(server.manager->SendCommandToDevice(start, nullptr));
    SMaintenanceMessage status;
    ASSERT_TRUE(server.manager->GetRecordersStatus(&status));
    ASSERT_EQ(status.Recordings.size(), 1u);
    FeedDeviceVideo(server, packets);
    stop.Index = status.Recordings[0].Identifier;
    ASSERT_TRUE(server.manager->SendCommandToDevice(stop, nullptr));
}

}  // namespace manager_test
