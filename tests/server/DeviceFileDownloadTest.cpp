// Downloads from a device reached over the network: a relay server on loopback hosts a local capture
// device and connects to a second server as that device's way up. The second server downloads a file
// of the device's storage: its download agent asks the device with "Request File Content", the
// device's side answers with its file blocks (then block requests and acknowledgements run on the
// device's conversation), and the file arrives byte-identical (SHA-256). Hostile directories and
// names are refused by the requesting server and, sent anyway, by the device.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/FileAccess.h"
#include "foundation/Utf8.h"
#include "recording/DownloadAgentsCollection.h"
#include "recording/FileDownloadAgent.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/support/TempDirectory.h"

namespace {

using manager_test::DownloadProgress;
using manager_test::RunningManager;
using manager_test::TwoManagersFixture;
using manager_test::WaitFor;

constexpr int32_t kDeviceId = 4711;

class DeviceFileDownloadTest : public TwoManagersFixture {
  protected:
    // Starts the server, the device's host with the device and its storage (recordings in "rec",
    // downloads in "dl" under m_deviceStorage) and connects the host to the server; waits (bounded)
    // until the server knows the device.
    void Connect() {
        ASSERT_TRUE(m_server.Start());
        m_device = MakeSticky<FakeDeviceHandler>(kDeviceId);
        m_device->configuration.Password = u"secret";
        m_host.manager->SetFileTransferRoots(UTF8ToWide(m_deviceStorage.Join("rec")), u"",
                                             UTF8ToWide(m_deviceStorage.Join("dl")));
        m_host.manager->RegisterCaptureDeviceHandler(m_device.Get());
        ASSERT_NE(nullptr, ConnectRequester(m_server, m_host, 1, nullptr));
        CCaptureDeviceStatus status;
        const bool bKnown = WaitFor([&] { return m_server.manager->IsDeviceKnown(kDeviceId); }, 30'000);
        if (!bKnown) DumpLogs(&m_hostLogger, kLogLevelNormal);
        ASSERT_TRUE(bKnown);
    }

    // Writes `llBytes` random bytes as `relative` under the device's storage and returns their SHA-256.
    std::string MakeDeviceFile(const std::string& relative, int64_t llBytes) {
        const std::string path = m_deviceStorage.Join(relative);
        const SShellResult result =
            RunShellWithInput("mkdir -p \"$(dirname " + path + ")\" && head -c " + std::to_string(llBytes) +
                                  " /dev/urandom > " + path + " && sha256sum " + path,
                              "", 120);
        EXPECT_EQ(0, result.exitCode) << result.output;
        return result.output.substr(0, 64);
    }

    static std::string Sha256(const std::string& path) {
        return RunShellWithInput("sha256sum " + path, "", 120).output.substr(0, 64);
    }

    TempDirectory m_serverStorage;
    TempDirectory m_deviceStorage;
    RunningManager m_server{&provider, &traffic, &logger};
    CMemoryLogger m_hostLogger{kLogLevelNormal};
    RunningManager m_host{&provider, &traffic, &m_hostLogger};
    CStickyPtr<FakeDeviceHandler> m_device;
};

// Files of the device's downloads and recordings storage, in folders and not, arrive whole.
TEST_F(DeviceFileDownloadTest, FilesOfTheDeviceStorageArriveByteIdentical) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    struct SCase {
        int32_t kind;
        const char* relative;  // below the device's storage
        const char16_t* directory;
        const char16_t* name;
        int64_t size;
    };
    const SCase cases[] = {
        {3, "dl/clip.bin", u"", u"clip.bin", 3 * 1024 * 1024 + 517},
        {1, "rec/2026/04/cam.bin", u"2026\\04", u"cam.bin", 1024 * 1024 + 3},
        {3, "dl/one.bin", u"", u"one.bin", 999},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.relative);
        const std::string hash = MakeDeviceFile(c.relative, c.size);
        const std::string received = m_serverStorage.Join("received" + std::to_string(++n) + ".bin");
        CFileAccess target;
        ASSERT_TRUE(target.Open(UTF8ToWide(received), CFileAccess::kModeCreateAlways, false));
        DownloadProgress progress;
        const uint32_t dwId = m_server.manager->StartDeviceFileDownload(kDeviceId, c.kind, c.directory,
                                                                        c.name, 0, 0, &target, &progress);
        ASSERT_NE(0u, dwId);
        const bool bEnded = WaitFor([&] { return progress.ends.load() > 0; }, 120'000);
        if (!bEnded) {
            DumpLogs(&m_hostLogger, kLogLevelNormal);
            m_server.manager->CloseFileDownload(dwId, 3);
        }
        ASSERT_TRUE(bEnded) << "received " << progress.received.load();
        EXPECT_EQ(1, progress.finalState.load());
        EXPECT_EQ(c.size, progress.received.load());
        target.Close();
        EXPECT_EQ(hash, Sha256(received));
        EXPECT_EQ(0u, m_server.manager->GetDownloadAgents()->GetCount());
    }
}

// Directories and names that leave the storage are refused by the requesting server; the same
// requests sent to the device as commands are refused there: nothing is sent back and the device
// logs why.
TEST_F(DeviceFileDownloadTest, HostilePathsAreRefusedOnBothSides) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    MakeDeviceFile("dl/ok.bin", 100);
    MakeDeviceFile("secret.bin", 100);  // beside the storage roots
    struct SCase {
        const char16_t* directory;
        const char16_t* name;
        const char16_t* deviceLog;  // what the device logs
    };
    const SCase cases[] = {
        {u"..", u"secret.bin", u"Send file invalid relative directory"},
        {u"a/../..", u"secret.bin", u"Send file invalid relative directory"},
        {u"/etc", u"passwd", u"Send file invalid relative directory"},
        {u"", u"../secret.bin", u"Send file invalid file name"},
        {u"", u"..", u"Send file invalid file name"},
        {u"", u"a\\..\\..\\secret.bin", u"Send file invalid file name"},
    };
    CFileAccess target;
    ASSERT_TRUE(
        target.Open(UTF8ToWide(m_serverStorage.Join("never.bin")), CFileAccess::kModeCreateAlways, false));
    for (const SCase& c : cases) {
        SCOPED_TRACE(WideToUTF8(std::u16string(c.directory) + u" | " + c.name));
        DownloadProgress progress;
        EXPECT_EQ(0u, m_server.manager->StartDeviceFileDownload(kDeviceId, 3, c.directory, c.name, 0, 0,
                                                                &target, &progress));
        // Sent to the device as a command all the same.
        m_hostLogger.Clear();
        SCaptureDeviceCommand command;
        command.Type = kCommandRequestFileContent;
        command.DeviceID = kDeviceId;
        command.MachineRole = 1;  // the device's own storage
        command.ReceiveToken = 77;
        command.StorageSource = 3;
        command.Directory = c.directory;
        command.Name = c.name;
        command.Size = 100;
        ASSERT_TRUE(m_server.manager->SendCommandToDevice(command, nullptr));
        EXPECT_TRUE(WaitFor([&] { return m_hostLogger.Contains(c.deviceLog); }, 30'000));
    }
    // A link in the device's storage that leaves it, and a storage kind the device does not serve:
    // the device refuses the request and the download ends without a byte.
    ASSERT_EQ(
        0, RunShellWithInput("ln -s ../secret.bin " + m_deviceStorage.Join("dl/link.bin"), "", 10).exitCode);
    for (const int32_t kind : {3, 2}) {
        SCOPED_TRACE(kind);
        m_hostLogger.Clear();
        DownloadProgress progress;
        const uint32_t dwId = m_server.manager->StartDeviceFileDownload(kDeviceId, kind, u"", u"link.bin", 0,
                                                                        0, &target, &progress);
        if (kind == 2) {
            EXPECT_EQ(0u, dwId);  // nor asked for by the server
            continue;
        }
        ASSERT_NE(0u, dwId);
        EXPECT_TRUE(WaitFor(
            [&] { return m_hostLogger.Contains(u"File access for upload was not allowed at server side"); },
            30'000));
        const bool bEnded = WaitFor([&] { return progress.ends.load() > 0; }, 30'000);
        if (!bEnded) m_server.manager->CloseFileDownload(dwId, 3);
        EXPECT_TRUE(bEnded);
        EXPECT_NE(1, progress.finalState.load());
        EXPECT_EQ(0, progress.received.load());
    }
    // Nothing arrived anywhere, and the device still serves a plain request.
    target.Close();
    EXPECT_EQ(0u, std::filesystem::file_size(m_serverStorage.Join("never.bin")));
    const std::string received = m_serverStorage.Join("ok.bin");
    CFileAccess ok;
    ASSERT_TRUE(ok.Open(UTF8ToWide(received), CFileAccess::kModeCreateAlways, false));
    DownloadProgress progress;
    const uint32_t dwId =
        m_server.manager->StartDeviceFileDownload(kDeviceId, 3, u"", u"ok.bin", 0, 0, &ok, &progress);
    ASSERT_NE(0u, dwId);
    const bool bEnded = WaitFor([&] { return progress.ends.load() > 0; }, 60'000);
    if (!bEnded) m_server.manager->CloseFileDownload(dwId, 3);
    ASSERT_TRUE(bEnded);
    EXPECT_EQ(1, progress.finalState.load());
    EXPECT_EQ(100, progress.received.load());
}

}  // namespace
