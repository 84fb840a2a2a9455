// Recordings of the microphone of a device that reaches the server over the network (a Python device
// on the server's binary frames, tests/server/scripts/scripted_media_device.py), kept in the formats
// that store audio samples as they come: PCM and G.711 microphones recorded to WAV and MP4 give files
// that ffprobe reads with the sent coding, sample rate and duration, and whose samples are byte for
// byte the ones the device sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "foundation/Utf8.h"
#include "recording/FileFormatWriterFactory.h"
#include "recording/MediaRecordersCollection.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaRecorderConfiguration.h"
#include "tests/media/LiveMediaSamples.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/MediaDeviceFixture.h"
#include "tests/server/RecordingDeviceFixture.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace {

namespace fs = std::filesystem;
using manager_test::WaitFor;
using media_device_test::Count;

constexpr int32_t kDeviceId = 83;

void FixedLocalTime(SDateTime* pTime) {
    *pTime = SDateTime(2026, 4, 2, 9, 30, 0);
}

class RecordingNetworkDeviceAudioFixture : public media_device_test::RecordingDeviceFixture {
  protected:
    RecordingNetworkDeviceAudioFixture() : RecordingDeviceFixture(kDeviceId, &FixedLocalTime) {}

    // Starts the device with `frames` (media_device.py's layout) and its microphone, and
    // waits (bounded) until the server knows its status.
    void ConnectDevice(const std::string& frames, const std::string& audio) {
        fs::create_directory(m_handshake);
        const std::string path = m_dir.File("frames.bin");
        ASSERT_TRUE(WriteBytesToFile(path, frames));
        m_device = std::async(std::launch::async, [this, path, audio, port = m_server.TCPPort()] {
            return RunShellWithInput("python3 " +
                                         SourcePath("tests/server/scripts/scripted_media_device.py") + " " +
                                         std::to_string(port) + " " + std::to_string(kDeviceId) + " " + path +
                                         " " + m_handshake + " " + audio,
                                     "", 150)
                .output;
        });
        CCaptureDeviceStatus status;
        ASSERT_TRUE(WaitFor(
            [&] {
                return m_server.manager->GetLastDeviceStatus(kDeviceId, &status) &&
                       status.VideoChannels.size() == 1 && status.AudioChannels.size() == 1;
            },
            60'000));
    }

    // The one file with `extension` below the recordings root (after the recording closed).
    std::string OnlyFile(const std::string& extension) {
        const auto files = FilesWithSuffix(m_root, extension);
        EXPECT_EQ(files.size(), 1u) << extension;
        return files.empty() ? std::string() : files[0];
    }
};

struct SAudioCase {
    const char* name;
    const char* audio;  // the device's microphone, CODING:RATE:CHANNELS:SAMPLE_SIZE
    int rate;
    int frameBytes;  // bytes of one sample of every channel
    int32_t format;
    const char* extension;
    const char* codec;  // as ffprobe names it
};

class RecordingNetworkDeviceAudioTest : public RecordingNetworkDeviceAudioFixture,
                                        public ::testing::WithParamInterface<SAudioCase> {};

// "Start Recording" of the device's microphone: the device is asked once for it, and the file holds
// every sample it sent, byte for byte, as the coding ffprobe names with the sent rate and duration.
TEST_P(RecordingNetworkDeviceAudioTest, MicrophoneSamplesAreStoredAsTheDeviceSentThem) {
    const SAudioCase& c = GetParam();
    CMediaRecorderConfiguration configuration;
    configuration.AudioFileFormat = c.format;
    configuration.DeleteOldFiles = false;
    ASSERT_NO_FATAL_FAILURE(StartServer(configuration));

    // 2 s in packets of 20 ms: a pattern that no two packets share.
    std::string frames, sent;
    const int packetBytes = c.rate / 50 * c.frameBytes;
    for (int i = 0; i < 100; ++i) {
        std::string packet(static_cast<size_t>(packetBytes), '\0');
        for (int b = 0; b < packetBytes; ++b)
            packet[static_cast<size_t>(b)] = static_cast<char>(i * 37 + b * 11);
        const uint8_t kind = 2;
        const uint32_t flags = 0x03;
        const int64_t at = static_cast<int64_t>(i) * 20'000;
        const uint32_t length = static_cast<uint32_t>(packet.size());
        frames.append(reinterpret_cast<const char*>(&kind), 1);
        frames.append(reinterpret_cast<const char*>(&flags), 4);
        frames.append(reinterpret_cast<const char*>(&at), 8);
        frames.append(reinterpret_cast<const char*>(&length), 4);
        frames += packet;
        sent += packet;
    }
    ASSERT_NO_FATAL_FAILURE(ConnectDevice(frames, c.audio));

    SCaptureDeviceCommand start;
    start.Type = kCommandStartRecording;
    start.DeviceID = kDeviceId;
    start.MachineRole = 3;  // the server's own storage
    start.AudioChannel = 0;
    ASSERT_TRUE(m_server.manager->SendCommandToDevice(start, nullptr));
    SMaintenanceMessage status;
    ASSERT_TRUE(m_server.manager->GetRecordersStatus(&status));
    ASSERT_EQ(status.Recordings.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(StreamAndWaitUntilFiled());
    SCaptureDeviceCommand stop;
    stop.Type = kCommandStopRecording;
    stop.DeviceID = kDeviceId;
    stop.MachineRole = 3;
    stop.Index = status.Recordings[0].Identifier;
    ASSERT_TRUE(m_server.manager->SendCommandToDevice(stop, nullptr));
    EXPECT_EQ(Recordings(), 0u);
    const std::string device = FinishDevice();
    EXPECT_EQ(Count(device, "command Start Streaming Audio 0\n"), 1u) << device;
    EXPECT_EQ(Count(device, "command Stop Streaming Audio 0\n"), 1u) << device;
    EXPECT_NE(device.find("sent 0 100"), std::string::npos) << device;

    const std::string data = OnlyFile(c.extension);
    ASSERT_FALSE(data.empty());
    const SShellResult probe = RunShellWithInput(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration -of csv=p=0 '" +
            data + "'",
        "", 60);
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    EXPECT_EQ(probe.output, std::string(c.codec) + "," + std::to_string(c.rate) + ",1,2.000000\n");
    const SShellResult decode =
        RunShellWithInput("ffmpeg -nostdin -v error -xerror -i '" + data + "' -f null -", "", 60);
    EXPECT_EQ(decode.exitCode, 0) << decode.output;
    // The samples as ffmpeg copies them out of the container.
    const std::string copied = m_dir.File("copied.bin");
    const SShellResult copy = RunShellWithInput(
        "ffmpeg -nostdin -v error -y -i '" + data + "' -map 0:a:0 -c copy -f data '" + copied + "'", "", 60);
    ASSERT_EQ(copy.exitCode, 0) << copy.output;
    const std::string samples = ReadBytesFromFile(copied);
    EXPECT_EQ(samples.size(), sent.size());
    EXPECT_TRUE(samples == sent);
}

std::string AudioCaseName(const ::testing::TestParamInfo<SAudioCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Codings, RecordingNetworkDeviceAudioTest,
    ::testing::Values(SAudioCase{"PcmToWAV", "PCM:8000:1:2", 8000, 2, rftWAV, ".WAV", "pcm_s16le"},
                      SAudioCase{"MuLawToWAV", "PCMU:8000:1:1", 8000, 1, rftWAV, ".WAV", "pcm_mulaw"},
                      SAudioCase{"ALawToWAV", "PCMA:8000:1:1", 8000, 1, rftWAV, ".WAV", "pcm_alaw"},
                      SAudioCase{"PcmToMP4", "PCM:16000:1:2", 16000, 2, rftMP4, ".mp4", "pcm_s16le"},
                      SAudioCase{"MuLawToMP4", "PCMU:8000:1:1", 8000, 1, rftMP4, ".mp4", "pcm_mulaw"}),
    AudioCaseName);

}  // namespace
