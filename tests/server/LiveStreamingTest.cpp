// Live RTMP and HTTP-FLV players against a real manager on loopback: a device with one camera and one
// microphone is connected (Python peer), ffmpeg-made H.264 with B-frames and AAC is fed to the
// manager's live distribution at the device's pace, and ffprobe and ffmpeg read it as players.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "media/LiveCompositionTimes.h"
#include "records/CaptureDeviceStatus.h"
#include "server/streaming/LiveViewers.h"
#include "tests/media/LiveMediaSamples.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/MediaPlayerProbes.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace {

namespace fs = std::filesystem;
using namespace manager_test;

constexpr int32_t kDeviceId = 77;

class LiveStreamingTest : public ManagerLoopbackFixture {
  protected:
    // Starts the live device and waits until the manager knows its status.
    void ConnectDevice(RunningManager& server) {
        fs::create_directory(m_handshake);
        m_device = std::async(std::launch::async, [this, port = server.TCPPort()] {
            return RunShellWithInput("python3 " + SourcePath("tests/server/scripts/live_device.py") + " " +
                                         std::to_string(port) + " " + std::to_string(kDeviceId) + " " +
                                         m_handshake,
                                     "", 150)
                .output;
        });
        CCaptureDeviceStatus status;
        ASSERT_TRUE(WaitFor([&] { return server.manager->GetLastDeviceStatus(kDeviceId, &status); }, 60'000));
    }
    void ReleaseDevice() {
        WriteBytesToFile(m_handshake + "/done", "1");
        if (m_device.valid()) m_device.wait();
    }
    ~LiveStreamingTest() override { ReleaseDevice(); }

    // Feeds every frame at its own time, as the device sends it.
    // Each video frame gets its composition offset as the device stream's distribution gives it.
    void Feed(RunningManager& server, const live_samples::SSamples& samples) {
        const auto start = std::chrono::steady_clock::now();
        CLiveCompositionTimes composition;
        for (const auto& f : samples.frames) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(f.llTimeUs));
            SLiveMediaFrame frame;
            frame.m_bVideo = f.bVideo;
            frame.m_llTimeUs = 5'000'000 + f.llTimeUs;
            frame.m_dwFlags = f.dwFlags;
            frame.m_pData = reinterpret_cast<const uint8_t*>(f.data.data());
            frame.m_dwLength = static_cast<uint32_t>(f.data.size());
            if (f.bVideo)
                frame.m_llCompositionUs =
                    composition.BeginFrame(frame.m_pData, frame.m_dwLength, frame.m_llTimeUs, true);
            const std::string& config = f.bVideo ? samples.avcRecord : samples.aacConfig;
            server.manager->DistributeLiveFrame(SMediaStreamKey{kDeviceId, f.bVideo ? 1 : 2, 0}, frame,
                                                reinterpret_cast<const uint8_t*>(config.data()),
                                                static_cast<uint32_t>(config.size()));
        }
    }

    // The conversations of the playing viewers.
    static size_t PlayingViewers(RunningManager& server) {
        return server.manager->GetLiveViewers()->CountPlaying();
    }

    ScratchDirectory m_dir;
    std::string m_handshake = m_dir.File("hs");
    std::future<std::string> m_device;
};

// Two RTMP players and two HTTP-FLV players at once, and one HTTP-FLV player that never reads: each
// reading player decodes every frame without error and its audio and video start together.
TEST_F(LiveStreamingTest, RTMPAndHTTPFLVPlayersDecodeEveryFrameWhileAStuckPlayerLags) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    server.manager->SetPlayersAsLiveViewers(true);  // the players are served as live viewers
    ConnectDevice(server);
    const live_samples::SSamples samples = live_samples::Make(m_dir, 2);
    ASSERT_GT(samples.iVideoFrames, 40);

    const std::string port = std::to_string(server.TCPPort());
    const std::string name = "device_77_camera_1_mic_1";
    const std::vector<std::string> inputs = media_device_test::PlayerInputs(server.TCPPort(), name, 2, 2);
    auto probes = media_device_test::StartPlayers(inputs, 30);
    // The stuck player asks for the stream with a tiny receive window and never reads.
    auto stuck = std::async(std::launch::async, [&] {
        return RunShellWithInput("python3 " + SourcePath("tests/server/scripts/stuck_player.py") + " " +
                                     port + " /stream/" + name + ".flv " + m_handshake + "/done",
                                 "", 150);
    });
    ASSERT_TRUE(WaitFor([&] { return PlayingViewers(server) == 5; }, 30'000)) << [&] {
        std::string text;
        for (const auto& viewer : server.manager->GetLiveViewers()->Snapshot())
            text += std::to_string(viewer->m_iKind) + (viewer->m_bPlaying ? " playing\n" : " set up\n");
        for (const auto& entry : logger.Entries())
            if (entry.Rendered.find(u"RTMP") != std::u16string::npos ||
                entry.Rendered.find(u"HTTP") != std::u16string::npos)
                text += std::string(entry.Rendered.begin(), entry.Rendered.end()) + "\n";
        return text;
    }();

    Feed(server, samples);
    // Every reading player has taken all it was sent; then the conversations end, and so do the players.
    const auto dropped = [](CLiveViewersMap::SViewer& viewer) {
        CMutualExclusionLock lock(viewer.m_lock);
        return viewer.m_qwBlocksDropped;
    };
    size_t dropping = 0;
    for (const auto& viewer : server.manager->GetLiveViewers()->Snapshot()) {
        if (dropped(*viewer) > 0) {
            ++dropping;  // the stuck one
            continue;
        }
        WaitFor([&] { return viewer->m_pContext->GetCurrentWriteQueueLength() == 0; }, 10'000);
    }
    for (const auto& viewer : server.manager->GetLiveViewers()->Snapshot()) viewer->m_pContext->Disconnect();
    media_device_test::ExpectEveryPlayerDecodedEveryFrame(probes, inputs, samples,
                                                          media_device_test::EStarts::Together);
    EXPECT_LE(dropping, 1u);
    WriteBytesToFile(m_handshake + "/done", "1");
    stuck.wait();
}

}  // namespace

namespace {

// A free TCP port on loopback (the kernel's choice, released again at once).
std::string FreePort() {
    return RunShellWithInput(
               "python3 -c \"import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); "
               "print(s.getsockname()[1])\"",
               "", 30)
        .output.substr(0, 5);
}

bool PortAccepts(const std::string& port) {
    return RunShellWithInput("python3 -c \"import socket; socket.create_connection(('127.0.0.1', " + port +
                                 "), 1).close()\" 2>/dev/null",
                             "", 10)
               .exitCode == 0;
}

// The client stream publishes the device's channels to nginx's RTMP module, which records what it
// receives: the recording decodes without error and holds every frame that was sent.
TEST_F(LiveStreamingTest, ClientStreamPublishesToNginxRTMPWhichRecordsEveryFrame) {
    ASSERT_TRUE(fs::exists("/usr/lib/nginx/modules/ngx_rtmp_module.so"))
        << "libnginx-mod-rtmp must be installed";
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    server.manager->SetPlayersAsLiveViewers(true);  // the players are served as live viewers
    ConnectDevice(server);
    const live_samples::SSamples samples = live_samples::Make(m_dir, 2);
    ASSERT_GT(samples.iVideoFrames, 40);

    const std::string nginxDir = m_dir.File("nginx");
    fs::create_directories(nginxDir + "/rec");
    fs::create_directories(nginxDir + "/logs");
    const std::string port = FreePort();
    ASSERT_TRUE(WriteBytesToFile(nginxDir + "/nginx.conf",
                                 "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                                 "daemon off; master_process off; pid " +
                                     nginxDir +
                                     "/nginx.pid;\n"
                                     "error_log " +
                                     nginxDir +
                                     "/logs/error.log;\n"
                                     "events {}\n"
                                     "rtmp { server { listen 127.0.0.1:" +
                                     port +
                                     "; application live {\n"
                                     "  live on; record all; record_path " +
                                     nginxDir + "/rec; record_unique off; } } }\n"));
    const std::string nginx =
        "nginx -p " + nginxDir + " -e " + nginxDir + "/logs/error.log -c " + nginxDir + "/nginx.conf";
    auto running = std::async(std::launch::async, [&] { return RunShellWithInput(nginx, "", 120).exitCode; });
    ASSERT_TRUE(WaitFor([&] { return PortAccepts(port); }, 20'000))
        << ReadBytesFromFile(nginxDir + "/logs/error.log");

    const uint32_t id =
        server.manager->StartLiveStreamToServer("rtmp://127.0.0.1:" + port + "/live/cam", kDeviceId, 0, 0);
    ASSERT_NE(0u, id);
    ASSERT_TRUE(WaitFor([&] { return PlayingViewers(server) == 1; }, 20'000))
        << ReadBytesFromFile(nginxDir + "/logs/error.log");
    Feed(server, samples);
    for (const auto& viewer : server.manager->GetLiveViewers()->Snapshot()) {
        WaitFor([&] { return viewer->m_pContext->GetCurrentWriteQueueLength() == 0; }, 10'000);
        viewer->m_pContext->Disconnect();
    }
    // nginx closes the recording when the publisher goes; a quit makes sure it is written whole.
    const std::string recording = nginxDir + "/rec/cam.flv";
    ASSERT_TRUE(WaitFor([&] { return fs::exists(recording); }, 10'000));
    RunShellWithInput(nginx + " -s quit", "", 30);
    EXPECT_EQ(0, running.get());

    std::string errors;
    EXPECT_TRUE(live_samples::DecodesCleanly(recording, &errors)) << errors;
    // The pushed B-frames carry their composition times: the pictures follow each other 40 ms apart.
    EXPECT_EQ(live_samples::EvenlyRising(live_samples::VideoPresentationTimes(recording), 0.04), "");
    media_device_test::ExpectEveryFrame(live_samples::Probe(recording), samples,
                                        media_device_test::EStarts::Together);
}

}  // namespace

namespace {

// Answers to a player's commands, read by a Python RTMP player of its own.
TEST_F(LiveStreamingTest, PlayerCommandsGetTheirAnswers) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    server.manager->SetPlayersAsLiveViewers(true);  // the players are served as live viewers
    const std::string output =
        RunShellWithInput(
            "python3 " + SourcePath("tests/server/scripts/rtmp_player.py") + " " +
                std::to_string(server.TCPPort()) +
                " 'connect;createStream;winack;getStreamLength;unknown;play3;play:device_9_camera_1'",
            "", 60)
            .output;
    const std::string expected =
        "step connect\n"
        "ctl 5 001312d0\n"
        "ctl 6 001312d002\n"
        "ctl 4 000000000000\n"
        "cmd _result 1.0 NetConnection.Connect.Success\n"
        "step createStream\n"
        "cmd _result 2.0 \n"
        "step winack\n"
        "cmd onBWDone 0.0 \n"
        "step getStreamLength\n"
        "step unknown\n"
        "cmd _result 7.0 \n"
        "step play3\n"
        "ctl 1 00100000\n"
        "step play:device_9_camera_1\n"
        "ctl 1 00100000\n"
        "cmd onStatus 0.0 NetStream.Play.StreamNotFound\n";
    EXPECT_EQ(output, expected);
    EXPECT_TRUE(logger.Contains(u"RTMP unknown command"));
    EXPECT_EQ(server.manager->GetLiveViewers()->Size(), 0u);  // device 9 is not known
}

}  // namespace
