// "Send Media Headers" (command type 58) of a monitor on a real manager on loopback: for a device inside
// the server's process the server sends the monitor the stream header it holds itself and the command
// goes no further; for a device on the network the command goes on to the device (a Python device and
// monitor on binary frames, a local device registered with the manager).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "media/MediaStream.h"
#include "media/MediaStreamsMap.h"
#include "records/BinaryPacketFields.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace {

namespace fs = std::filesystem;
using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

constexpr int32_t kLocalDevice = 3201;
constexpr int32_t kRemoteDevice = 3202;

class SendMediaHeadersTest : public ManagerLoopbackFixture {};

// An H.264 sequence and picture parameter set, each behind a start code, as one video packet of the
// local device's stream: the stream learns the header monitors get from it.
void FeedParameterSets(CMessagingProtocolManagement* pManager) {
    CStickyPtr<CMediaStream> stream;
    ASSERT_NE(nullptr, pManager->GetMediaStreamsMap()->GetMediaStream({kLocalDevice, 1, 0}, stream));
    static const uint8_t kParameterSets[] = {0x00, 0x00, 0x00, 0x01, 0x67, 0x4d, 0x40, 0x1e,
                                             0x9a, 0x66, 0x02, 0x80, 0x0b, 0x6c, 0x04, 0x00,
                                             0x00, 0x00, 0x01, 0x68, 0xee, 0x3c, 0x80};
    SMediaPacketInfo info;
    info.m_dwDeviceID = kLocalDevice;
    info.m_dwMediaType = 1;
    info.m_dwChannel = 0;
    info.m_dwIndex = 0;
    info.m_dwFlags = 0x01 | 0x02 | 0x10;
    info.m_qwTimestamp = 1'000'000;
    info.m_pPayload = kParameterSets;
    info.m_dwPayloadLength = sizeof(kParameterSets);
    SBinaryPacketFields* pPacket = pManager->AllocateBinaryPacket(1);
    ASSERT_NE(nullptr, pPacket);
    if (!stream->Update(info, pPacket, nullptr)) pManager->ReturnPacketToPool(pPacket);
    CMemBlockPtr header;
    EXPECT_GT(pManager->GetMediaStreamsMap()->CopyElementaryStreamHeader({kLocalDevice, 1, 0}, 0, header),
              0u);
}

TEST_F(SendMediaHeadersTest, LocalDeviceIsAnsweredByTheServerNetworkDeviceItself) {
    ScratchDirectory dir;
    const std::string access = dir.File("access.xml");
    ASSERT_TRUE(WriteBytesToFile(access,
                                 "<Access DefaultLevel='3' AcceptUnknownUsers='false'>"
                                 "<User Name='anna' Password='secret' Level='8'/>"
                                 "<Device ID='3202' Password='secret'/></Access>"));
    fs::permissions(access, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.manager->LoadAccessFile(access));
    CStickyPtr<FakeDeviceHandler> local = MakeSticky<FakeDeviceHandler>(kLocalDevice);
    SVideoChannelStatus video;
    video.Enable = true;
    video.Encoders[0].Width = 320;
    video.Encoders[0].Height = 240;
    video.Encoders[0].FrameRate = 25;
    video.Encoders[0].CompressionAlgorithm = 7;  // H264
    local->status.VideoChannels.push_back(video);
    server.manager->RegisterCaptureDeviceHandler(local.Get());
    ASSERT_TRUE(server.Start());

    const std::string handshake = dir.File("hs");
    fs::create_directory(handshake);
    SShellResult result;
    std::thread peer([&] {
        result =
            RunShellWithInput("python3 " + SourcePath("tests/server/scripts/media_headers_peer.py") + " " +
                                  std::to_string(server.TCPPort()) + " " + std::to_string(kLocalDevice) +
                                  " " + std::to_string(kRemoteDevice) + " '" + handshake + "'",
                              "", 120);
    });
    // The monitor watches the local device's camera; its stream learns the codec header only now.
    const bool bStarted = WaitFor([&] { return fs::exists(handshake + "/started"); }, 60'000);
    if (bStarted) FeedParameterSets(server.manager.Get());
    // The peer waits for this file, bounded; it is written even on failure so that it ends early.
    WriteBytesToFile(handshake + "/fed", "1");
    peer.join();
    ASSERT_TRUE(bStarted) << result.output;
    EXPECT_EQ(0, result.exitCode) << result.output;
    const std::vector<std::string> expected = {
        "start-local none",
        // Answered by the server: the header it holds reaches the monitor, the command no device.
        "headers-local none header",
        // A network device holds its own headers: the command goes on to it.
        "headers-remote Send Media Headers/Video",
        "done",
    };
    EXPECT_EQ(expected, OutputLines(result.output)) << result.output;
}

}  // namespace
