// A device's media output stream as an HTTP-FLV client stream of a real manager on loopback: a Python
// device sends ffmpeg-made H.264 (with B-frames) and AAC; the stream uploads it as one chunked POST to
// a Python http.server receiver, whose copy of the body ffmpeg and ffprobe read.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "device/DeviceMessagingManager.h"
#include "records/CaptureDeviceStatus.h"
#include "server/streaming/LiveViewers.h"
#include "tests/media/LiveMediaSamples.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/MediaDeviceFixture.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace {

namespace fs = std::filesystem;
using namespace manager_test;

constexpr int32_t kDeviceId = 84;

class ClientStreamHTTPTest : public media_device_test::MediaDeviceFixture {};

// The upload is a chunked POST to the address's path with the address's login; once stopped its body
// ends with the zero-length chunk and holds an FLV file with every frame the device sent, decoded
// without error. The password reaches no log line.
TEST_F(ClientStreamHTTPTest, UploadCarriesEveryDeviceFrameAsOneFLVFile) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const live_samples::SSamples samples = live_samples::Make(m_dir, 2);
    ASSERT_GT(samples.iVideoFrames, 40);
    ConnectDevice(server, samples, kDeviceId);
    const std::string dir = m_dir.File("receiver");
    fs::create_directories(dir);
    std::future<SShellResult> receiver = std::async(std::launch::async, [&] {
        return RunShellWithInput(
            "python3 " + SourcePath("tests/server/scripts/client_stream_http_receiver.py") + " " + dir, "",
            120);
    });
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir + "/port"); }, 20'000));
    const std::string port = ReadBytesFromFile(dir + "/port");

    IDeviceMessagingManager* devices = server.manager->GetDeviceMessagingManager();
    CStickyPtr<IMediaOutputStream> stream;
    stream.Attach(devices->StartStreamToServer(
        0, 0, "to http", u"Http://127.0.0.1:" + std::u16string(port.begin(), port.end()) + u"/up/cam.flv",
        u"uploader", u"Pa55-secret", 0, kDeviceId, 0));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(WaitFor([&] { return server.manager->GetLiveViewers()->CountPlaying() == 1; }, 20'000));
    WriteBytesToFile(m_handshake + "/go", "1");
    ASSERT_TRUE(media_device_test::DeviceSentItsMedia(server, kDeviceId, 60'000));
    for (const auto& viewer : server.manager->GetLiveViewers()->Snapshot())
        EXPECT_TRUE(WaitFor([&] { return viewer->m_pContext->GetCurrentWriteQueueLength() == 0; }, 10'000));

    stream->Stop();
    EXPECT_TRUE(WaitFor([&] { return server.manager->GetLiveViewers()->Size() == 0; }, 10'000));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(m_handshake + "/stopped"); }, 20'000));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir + "/done"); }, 20'000));
    EXPECT_EQ(0, receiver.get().exitCode);
    EXPECT_EQ("complete", ReadBytesFromFile(dir + "/done"));
    const std::string head = ReadBytesFromFile(dir + "/head.txt");
    EXPECT_EQ(0u, head.find("POST /up/cam.flv HTTP/1.1\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("Content-Type: video/x-flv")) << head;
    // "uploader:Pa55-secret" in Base64.
    EXPECT_NE(std::string::npos, head.find("Authorization: Basic dXBsb2FkZXI6UGE1NS1zZWNyZXQ=")) << head;

    const std::string body = dir + "/body.flv";
    std::string errors;
    EXPECT_TRUE(live_samples::DecodesCleanly(body, &errors)) << errors;
    const live_samples::SProbe probe = live_samples::Probe(body);
    ASSERT_TRUE(probe.bOk) << probe.text;
    EXPECT_EQ(probe.iVideoFrames, samples.iVideoFrames) << probe.text;
    EXPECT_EQ(probe.iAudioFrames, samples.iAudioFrames) << probe.text;
    EXPECT_FALSE(logger.Contains(u"Pa55-secret"));
}

}  // namespace
