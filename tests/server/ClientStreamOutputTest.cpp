// A device's media output stream as a client stream of a real manager on loopback: a Python device
// on the server's binary frames sends ffmpeg-made H.264 and AAC, the stream publishes it to nginx's
// RTMP module, which records it; ffmpeg and ffprobe read the recording.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "device/DeviceMessagingManager.h"
#include "foundation/Utf8.h"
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

constexpr int32_t kDeviceId = 79;
constexpr const char* kNginxModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

// A free TCP port on loopback (the kernel's choice, released again at once).
std::string FreePort() {
    std::string port = RunShellWithInput(
                           "python3 -c \"import socket; s=socket.socket(); "
                           "s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])\"",
                           "", 30)
                           .output;
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
    return port;
}

bool PortAccepts(const std::string& port) {
    return RunShellWithInput("python3 -c \"import socket; socket.create_connection(('127.0.0.1', " + port +
                                 "), 1).close()\" 2>/dev/null",
                             "", 10)
               .exitCode == 0;
}

// nginx with the RTMP module on a free loopback port (or on `port`): application "live" records every
// stream whole into <dir>/rec/<stream>.flv.
class NginxRTMP {
  public:
    explicit NginxRTMP(const std::string& dir, const std::string& port = "")
        : m_dir(dir), m_port(port.empty() ? FreePort() : port) {
        fs::create_directories(m_dir + "/rec");
        fs::create_directories(m_dir + "/logs");
        WriteBytesToFile(m_dir + "/nginx.conf",
                         std::string("load_module ") + kNginxModule +
                             ";\ndaemon off; master_process off; pid " + m_dir + "/nginx.pid;\nerror_log " +
                             m_dir + "/logs/error.log;\nevents {}\nrtmp { server { listen 127.0.0.1:" +
                             m_port + "; application live {\n  live on; record all; record_path " + m_dir +
                             "/rec; record_unique off; } } }\n");
        m_command = "nginx -p " + m_dir + " -e " + m_dir + "/logs/error.log -c " + m_dir + "/nginx.conf";
        m_running =
            std::async(std::launch::async, [this] { return RunShellWithInput(m_command, "", 120).exitCode; });
    }
    ~NginxRTMP() { Quit(); }
    bool WaitReady() {
        return WaitFor([&] { return PortAccepts(m_port); }, 20'000);
    }
    // Stops nginx gracefully (recordings are closed whole); returns its exit code.
    int Quit() {
        if (!m_running.valid()) return m_iExit;
        RunShellWithInput(m_command + " -s quit", "", 30);
        m_iExit = m_running.get();
        return m_iExit;
    }
    const std::string& Port() const { return m_port; }
    std::string Errors() const { return ReadBytesFromFile(m_dir + "/logs/error.log"); }
    std::string Recording(const std::string& stream) const { return m_dir + "/rec/" + stream + ".flv"; }

  private:
    std::string m_dir;
    std::string m_port;
    std::string m_command;
    std::future<int> m_running;
    int m_iExit = -1;
};

class ClientStreamOutputTest : public media_device_test::MediaDeviceFixture {};

// The device's stream is published to nginx (scheme in capitals, with a login that RTMP does not
// carry); stopping it ends the conversation and the device's streaming. The recording decodes without
// error and holds every frame the device sent; the password appears in no log line.
TEST_F(ClientStreamOutputTest, MediaOutputStreamPublishesEveryDeviceFrameToNginxUntilStopped) {
    ASSERT_TRUE(fs::exists(kNginxModule)) << "libnginx-mod-rtmp must be installed";
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const live_samples::SSamples samples = live_samples::Make(m_dir, 2);
    ASSERT_GT(samples.iVideoFrames, 40);
    ConnectDevice(server, samples, kDeviceId);
    NginxRTMP nginx(m_dir.File("nginx"));
    ASSERT_TRUE(nginx.WaitReady()) << nginx.Errors();

    IDeviceMessagingManager* devices = server.manager->GetDeviceMessagingManager();
    const std::u16string address =
        u"RTMP://127.0.0.1:" + std::u16string(nginx.Port().begin(), nginx.Port().end()) + u"/live/cam";
    CStickyPtr<IMediaOutputStream> stream;
    stream.Attach(devices->StartStreamToServer(0, 0, "to nginx", address, u"publisher", u"Pa55-secret", 1,
                                               kDeviceId, 0));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(WaitFor([&] { return server.manager->GetLiveViewers()->CountPlaying() == 1; }, 20'000))
        << nginx.Errors();
    WriteBytesToFile(m_handshake + "/go", "1");
    // The status the device sends after its media: once it is known, every packet was handled.
    ASSERT_TRUE(media_device_test::DeviceSentItsMedia(server, kDeviceId, 60'000));
    for (const auto& viewer : server.manager->GetLiveViewers()->Snapshot())
        WaitFor([&] { return viewer->m_pContext->GetCurrentWriteQueueLength() == 0; }, 10'000);

    stream->Stop();
    stream->Stop();  // a second stop finds nothing to end
    EXPECT_TRUE(WaitFor([&] { return server.manager->GetLiveViewers()->Size() == 0; }, 10'000));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(m_handshake + "/stopped"); }, 20'000));
    const std::string recording = nginx.Recording("cam");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(recording); }, 10'000)) << nginx.Errors();
    EXPECT_EQ(0, nginx.Quit());

    std::string errors;
    EXPECT_TRUE(live_samples::DecodesCleanly(recording, &errors)) << errors;
    media_device_test::ExpectEveryFrame(live_samples::Probe(recording), samples,
                                        media_device_test::EStarts::Any);
    EXPECT_TRUE(logger.Contains(u"RTMP Client Connect"));
    EXPECT_FALSE(logger.Contains(u"Pa55-secret"));
}

// A stream whose server went away publishes again once a server is back on its address: the
// conversation connects again, its session starts afresh, and the new server records the device's media.
TEST_F(ClientStreamOutputTest, MediaOutputStreamPublishesAgainWhenItsServerIsBack) {
    ASSERT_TRUE(fs::exists(kNginxModule)) << "libnginx-mod-rtmp must be installed";
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const live_samples::SSamples samples = live_samples::Make(m_dir, 1);
    ConnectDevice(server, samples, kDeviceId);
    NginxRTMP first(m_dir.File("nginx"));
    ASSERT_TRUE(first.WaitReady()) << first.Errors();
    const std::string port = first.Port();

    IDeviceMessagingManager* devices = server.manager->GetDeviceMessagingManager();
    CStickyPtr<IMediaOutputStream> stream;
    stream.Attach(devices->StartStreamToServer(
        0, 0, "to nginx", u"rtmp://127.0.0.1:" + UTF8ToWide(port) + u"/live/cam", u"", u"", 1, kDeviceId, 0));
    ASSERT_TRUE(stream);
    CLiveViewersMap* viewers = server.manager->GetLiveViewers();
    ASSERT_TRUE(WaitFor([&] { return viewers->CountPlaying() == 1; }, 20'000)) << first.Errors();
    EXPECT_EQ(0, first.Quit());
    // The lost connection leaves the stream waiting, out of play.
    ASSERT_TRUE(WaitFor([&] { return viewers->CountPlaying() == 0; }, 10'000));
    EXPECT_EQ(1u, viewers->Size());

    NginxRTMP second(m_dir.File("nginx2"), port);
    ASSERT_TRUE(second.WaitReady()) << second.Errors();
    ASSERT_TRUE(WaitFor([&] { return viewers->CountPlaying() == 1; }, 30'000)) << second.Errors();
    EXPECT_FALSE(logger.Contains(u"No guest monitor for RTMP client connect"));
    WriteBytesToFile(m_handshake + "/go", "1");
    ASSERT_TRUE(media_device_test::DeviceSentItsMedia(server, kDeviceId, 60'000));
    for (const auto& viewer : viewers->Snapshot())
        WaitFor([&] { return viewer->m_pContext->GetCurrentWriteQueueLength() == 0; }, 10'000);
    stream->Stop();
    EXPECT_TRUE(WaitFor([&] { return viewers->Size() == 0; }, 10'000));
    const std::string recording = second.Recording("cam");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(recording); }, 10'000)) << second.Errors();
    EXPECT_EQ(0, second.Quit());
    media_device_test::ExpectEveryFrame(live_samples::Probe(recording), samples,
                                        media_device_test::EStarts::Any);
}

// Addresses that cannot start a stream give no stream and leave no viewer behind.
TEST_F(ClientStreamOutputTest, RefusedAddressesStartNothing) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    struct Case {
        const char16_t* address;
        int32_t video;
        int32_t audio;
    };
    const Case cases[] = {
        {u"", 0, 0},
        {u"rtmp:/", 0, 0},
        {u"rtmp//127.0.0.1/live/cam", 0, 0},
        {u"ftp://127.0.0.1/live/cam", 0, 0},
        {u"rtmp://127.0.0.1:0/live/cam", 0, 0},
        {u"rtmp://127.0.0.1:70000/live/cam", 0, 0},
        {u"rtmp://127.0.0.1/live/cam", -1, -1},
    };
    IDeviceMessagingManager* devices = server.manager->GetDeviceMessagingManager();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address, c.address + std::char_traits<char16_t>::length(c.address)));
        CStickyPtr<IMediaOutputStream> stream;
        stream.Attach(
            devices->StartStreamToServer(c.video, c.audio, "bad", c.address, u"", u"", 0, kDeviceId, 0));
        EXPECT_FALSE(stream);
    }
    EXPECT_EQ(server.manager->GetLiveViewers()->Size(), 0u);
    EXPECT_TRUE(logger.Contains(u"Invalid client stream address"));
}

}  // namespace
