// Live players fed by a real device: a Python device on the server's binary frames sends ffmpeg-made
// H.264 (with B-frames, video cut into fragments) and AAC as live media packets; RTMP and HTTP-FLV
// players (ffprobe) read it through a real manager on loopback. The device is asked to start its
// channels when the first player arrives and to stop them after the last one has gone.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "records/CaptureDeviceStatus.h"
#include "server/streaming/LiveViewers.h"
#include "tests/media/LiveMediaSamples.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/MediaDeviceFixture.h"
#include "tests/server/MediaPlayerProbes.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace {

namespace fs = std::filesystem;
using namespace manager_test;

constexpr int32_t kDeviceId = 78;

class LiveStreamingDeviceTest : public media_device_test::MediaDeviceFixture {};

// Two RTMP and two HTTP-FLV players: each decodes every frame the device sent, audio and video start
// together; the device was asked to start its channels before the media and to stop them after the
// players had gone.
TEST_F(LiveStreamingDeviceTest, DeviceMediaReachesRTMPAndHTTPFLVPlayersAndTheDeviceStreamsOnlyWhileWatched) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    server.manager->SetPlayersAsLiveViewers(true);  // the players are served as live viewers
    const live_samples::SSamples samples = live_samples::Make(m_dir, 2);
    ASSERT_GT(samples.iVideoFrames, 40);
    ConnectDevice(server, samples, kDeviceId);

    const std::string name = "device_78_camera_1_mic_1";
    const std::vector<std::string> inputs = media_device_test::PlayerInputs(server.TCPPort(), name, 2, 2);
    auto probes = media_device_test::StartPlayers(inputs, 40);
    ASSERT_TRUE(
        WaitFor([&] { return server.manager->GetLiveViewers()->CountPlaying() == inputs.size(); }, 30'000));
    WriteBytesToFile(m_handshake + "/go", "1");
    // The status the device sends after its media: once it is known, every packet was handled.
    ASSERT_TRUE(media_device_test::DeviceSentItsMedia(server, kDeviceId, 60'000));

    // Every player has taken all it was sent; then the conversations end, and so do the players.
    for (const auto& viewer : server.manager->GetLiveViewers()->Snapshot())
        WaitFor([&] { return viewer->m_pContext->GetCurrentWriteQueueLength() == 0; }, 10'000);
    for (const auto& viewer : server.manager->GetLiveViewers()->Snapshot()) viewer->m_pContext->Disconnect();
    media_device_test::ExpectEveryPlayerDecodedEveryFrame(probes, inputs, samples,
                                                          media_device_test::EStarts::Together);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(m_handshake + "/stopped"); }, 20'000));
    WriteBytesToFile(m_handshake + "/finish", "1");
    const std::string device = m_device.get();
    EXPECT_NE(device.find("command Start Streaming Video 0"), std::string::npos) << device;
    EXPECT_NE(device.find("command Stop Streaming Video 0"), std::string::npos) << device;
    EXPECT_NE(device.find("done"), std::string::npos) << device;
}

}  // namespace
