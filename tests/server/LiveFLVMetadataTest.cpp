// onMetaData end to end: a Python device on the server's binary frames sends ffmpeg-made H.264 and
// AAC as live media packets, and ffprobe reads the metadata of the stream as an RTMP player and as an
// HTTP-FLV player through a real manager on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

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

constexpr int32_t kDeviceId = 79;

// ffprobe's "key=value" lines (format tags and stream fields) as a map; a key met twice keeps its
// first value.
std::map<std::string, std::string> ProbeMetadata(const std::string& input, std::string* pText) {
    const SShellResult r = RunShellWithInput(
        "ffprobe -v error -show_entries format_tags:stream=codec_name,width,height,sample_rate,channels "
        "-of default=nw=1 '" +
            input + "'",
        "", 60);
    *pText = r.output;
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < r.output.size()) {
        size_t end = r.output.find('\n', start);
        if (end == std::string::npos) end = r.output.size();
        const std::string line = r.output.substr(start, end - start);
        const size_t equals = line.find('=');
        if (equals != std::string::npos) values.emplace(line.substr(0, equals), line.substr(equals + 1));
        start = end + 1;
    }
    return values;
}

class LiveFLVMetadataTest : public media_device_test::MediaDeviceFixture {};

TEST_F(LiveFLVMetadataTest, RTMPPlayersReadTheDeviceMetadataAndHTTPFLVPlayersTheTracks) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    server.manager->SetPlayersAsLiveViewers(true);  // the players are served as live viewers
    const live_samples::SSamples samples = live_samples::Make(m_dir, 2);
    ConnectDevice(server, samples, kDeviceId);

    const std::string port = std::to_string(server.TCPPort());
    const std::string name = "device_79_camera_1_mic_1";
    const std::string rtmp = "rtmp://127.0.0.1:" + port + "/live/" + name;
    const std::string flv = "http://127.0.0.1:" + port + "/stream/" + name + ".flv";
    std::string rtmpText, flvText;
    auto rtmpProbe = std::async(std::launch::async, [&] { return ProbeMetadata(rtmp, &rtmpText); });
    auto flvProbe = std::async(std::launch::async, [&] { return ProbeMetadata(flv, &flvText); });
    ASSERT_TRUE(WaitFor([&] { return server.manager->GetLiveViewers()->CountPlaying() == 2; }, 30'000));
    WriteBytesToFile(m_handshake + "/go", "1");
    const std::map<std::string, std::string> rtmpValues = rtmpProbe.get();
    const std::map<std::string, std::string> flvValues = flvProbe.get();
    // The status the device sends after its media: once it is known, the device has finished.
    EXPECT_TRUE(media_device_test::DeviceSentItsMedia(server, kDeviceId, 60'000));

    // Both players find the device's tracks.
    for (const auto* values : {&rtmpValues, &flvValues}) {
        EXPECT_EQ("320", values->count("width") ? values->at("width") : "") << rtmpText << flvText;
        EXPECT_EQ("240", values->count("height") ? values->at("height") : "");
        EXPECT_EQ("44100", values->count("sample_rate") ? values->at("sample_rate") : "");
        EXPECT_EQ("1", values->count("channels") ? values->at("channels") : "");
    }
    // The RTMP player reads onMetaData: the device's names, the track details and the session.
    const auto value = [&](const char* key) {
        const auto it = rtmpValues.find(std::string("TAG:") + key);
        return it == rtmpValues.end() ? std::string("(none)") : it->second;
    };
    EXPECT_EQ("Media device", value("title")) << rtmpText;
    EXPECT_EQ("Camera", value("videodevice")) << rtmpText;
    EXPECT_EQ("1", value("audiochannels")) << rtmpText;
    EXPECT_EQ("44100", value("timescale")) << rtmpText;
    EXPECT_EQ("eng", value("language")) << rtmpText;
    EXPECT_EQ("H264", value("sampletype")) << rtmpText;
    EXPECT_EQ(
        "{H264CodecConfigInfo: codec:H264, profile:High, level:3.1 frameSize:320x240, displaySize:320x240}",
        value("description"))
        << rtmpText;
    EXPECT_EQ(6u, value("profile-level-id").size()) << rtmpText;
    const std::string sets = value("sprop-parameter-sets");
    EXPECT_NE(sets.find(','), std::string::npos) << rtmpText;
    EXPECT_EQ(0u, sets.rfind("Z", 0)) << rtmpText;             // Base64 of an SPS starts with "Z" (0x67)
    EXPECT_EQ(19u, value("creationdate").size()) << rtmpText;  // "YYYY/MM/DD hh:mm:ss"
    EXPECT_EQ("QVX", value("name")) << rtmpText;
    EXPECT_EQ(0u, value("origin").rfind("- ", 0)) << rtmpText;
    EXPECT_NE(value("origin").find(" IN IP4 127.0.0.1"), std::string::npos) << rtmpText;
    EXPECT_EQ("0 0", value("timing")) << rtmpText;
    EXPECT_EQ("2,2.0,2", value("isma-compliance")) << rtmpText;
    EXPECT_EQ("npt=now-", value("range")) << rtmpText;
    // HTTP-FLV carries no onMetaData: its player sees the tracks only.
    EXPECT_EQ(0u, flvValues.count("TAG:title")) << flvText;
}

}  // namespace
