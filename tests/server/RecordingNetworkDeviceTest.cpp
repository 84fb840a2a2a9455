// Recordings of a device that reaches the server over the network: a Python device on the server's
// binary frames streams ffmpeg-made H.264 (with B-frames, video cut into fragments) and AAC only when
// asked. Recordings started by the server's "Start Recording" command and by the device's own input
// port alarm (its status) each make the server ask the device for its channels, exactly once per
// channel, record every frame it sends into raw files that ffprobe reads with the frame counts sent,
// whose index closes with its End Of Stream entry and whose ".sig" verifies, and stop the device's
// channels when they end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "recording/FileFormatWriterFactory.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/RecordIndex.h"
#include "recording/RecordingSignatureCheck.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaRecorderConfiguration.h"
#include "security/RecordingSignature.h"
#include "security/RecordingSignatureVerifier.h"
#include "tests/media/LiveMediaSamples.h"
#include "tests/recording/WriterTestSupport.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/MediaDeviceFixture.h"
#include "tests/server/RecordingDeviceFixture.h"
#include "tests/support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using manager_test::WaitFor;
using media_device_test::Count;

constexpr int32_t kDeviceId = 79;

void FixedLocalTime(SDateTime* pTime) {
    *pTime = SDateTime(2026, 3, 7, 12, 5, 9);
}

class RecordingNetworkDeviceTest : public media_device_test::RecordingDeviceFixture {
  protected:
    RecordingNetworkDeviceTest() : RecordingDeviceFixture(kDeviceId, &FixedLocalTime) {}

    void StartServer(const CMediaRecorderConfiguration& configuration) {
        ASSERT_NO_FATAL_FAILURE(RecordingDeviceFixture::StartServer(configuration));
        m_samples = live_samples::Make(m_dir, 2);
        ASSERT_GT(m_samples.iVideoFrames, 40);
        ASSERT_GT(m_samples.iAudioFrames, 40);
    }

    // The device was asked exactly once to start each channel and once to stop it.
    static void ExpectOneStartAndStopPerChannel(const std::string& device) {
        for (const char* channel : {"Video 0", "Audio 0"}) {
            EXPECT_EQ(Count(device, std::string("command Start Streaming ") + channel + "\n"), 1u) << device;
            EXPECT_EQ(Count(device, std::string("command Stop Streaming ") + channel + "\n"), 1u) << device;
        }
        EXPECT_EQ(Count(device, "command Start Streaming Multiple"), 0u) << device;
        EXPECT_NE(device.find("done"), std::string::npos) << device;
    }

    // The recording's index ends with its End Of Stream entry at the end of the media data: the data
    // file's end, unless the container's own index follows the media (MP4).
    static void ExpectClosedIndex(const std::string& data, const std::string& extension,
                                  bool bAtFileEnd = true) {
        const std::string base = data.substr(0, data.size() - extension.size());
        const auto entries = ReadIndexEntries(UTF8ToWide(base + ".mif"));
        ASSERT_GE(entries.size(), 2u) << base;
        EXPECT_EQ(entries.front().m_iTime, 0);
        EXPECT_EQ(entries.back().m_bMediaType, kRecordIndexMediaEndOfStream);
        if (bAtFileEnd)
            EXPECT_EQ(entries.back().m_qwPosition, fs::file_size(data));
        else
            EXPECT_LT(entries.back().m_qwPosition, fs::file_size(data));
    }

    // The ".sig" signs the data file as stored.
    static void ExpectValidSignature(const std::string& data, const std::string& extension) {
        const std::string base = data.substr(0, data.size() - extension.size());
        const CurvePoint key = RecordingPublicKeyFromPassPhrase(GetRecordingSignaturePassPhrase());
        EXPECT_EQ(CheckRecordingSignature(UTF8ToWide(data), UTF8ToWide(base + ".sig"), u"", key),
                  ERecordingSignatureCheck::kValid)
            << data;
    }

    // One raw video file and one raw audio file hold every frame the device sent, each with its index
    // closed and its ".sig" valid.
    void ExpectRawTracksRecorded() {
        RecordingDeviceFixture::ExpectRawTracksRecorded(
            m_samples, [](const std::string& data, const std::string& extension) {
                ExpectClosedIndex(data, extension);
                ExpectValidSignature(data, extension);
            });
    }

    live_samples::SSamples m_samples;
};

SCaptureDeviceCommand RecordingCommand(int32_t type) {
    SCaptureDeviceCommand command;
    command.Type = type;
    command.DeviceID = kDeviceId;
    command.MachineRole = 3;  // the server's own storage
    return command;
}

// "Start Recording" of the device's camera and, apart, of its microphone: the device is asked once for
// each channel, every frame it sends is in the raw files, and "Stop Recording" of each stops its
// channel.
TEST_F(RecordingNetworkDeviceTest, StartRecordingCommandsRecordEveryFrameTheDeviceSends) {
    CMediaRecorderConfiguration configuration;
    configuration.VideoFileFormat = rftRaw;
    configuration.AudioFileFormat = rftRaw;
    configuration.SignFiles = true;
    configuration.DeleteOldFiles = false;
    ASSERT_NO_FATAL_FAILURE(StartServer(configuration));
    ASSERT_NO_FATAL_FAILURE(ConnectDevice(m_server, m_samples, kDeviceId));

    SCaptureDeviceCommand video = RecordingCommand(kCommandStartRecording);
    video.VideoChannel = 0;
    SCaptureDeviceCommand audio = RecordingCommand(kCommandStartRecording);
    audio.AudioChannel = 0;
    ASSERT_TRUE(m_server.manager->SendCommandToDevice(video, nullptr));
    ASSERT_TRUE(m_server.manager->SendCommandToDevice(audio, nullptr));
    SMaintenanceMessage status;
    ASSERT_TRUE(m_server.manager->GetRecordersStatus(&status));
    ASSERT_EQ(status.Recordings.size(), 2u);
    for (const SRecordingInfo& recording : status.Recordings) EXPECT_TRUE(recording.Manual);
    ASSERT_NO_FATAL_FAILURE(StreamAndWaitUntilFiled());

    for (const SRecordingInfo& recording : status.Recordings) {
        SCaptureDeviceCommand stop = RecordingCommand(kCommandStopRecording);
        stop.Index = recording.Identifier;
        ASSERT_TRUE(m_server.manager->SendCommandToDevice(stop, nullptr));
    }
    EXPECT_EQ(Recordings(), 0u);
    ExpectOneStartAndStopPerChannel(FinishDevice());
    ExpectRawTracksRecorded();
}

struct SContainerCase {
    const char* name;
    int32_t format;
    const char* extension;
    bool signatureOfStoredFile;  // AVI and MP4 sign header fields in the order they were written
};

class RecordingNetworkDeviceContainerTest : public RecordingNetworkDeviceTest,
                                            public ::testing::WithParamInterface<SContainerCase> {};

// "Start Recording" of the device's camera and microphone: the device is asked once for each channel,
// every frame it sends is in the container, and "Stop Recording" stops both channels.
TEST_P(RecordingNetworkDeviceContainerTest, StartRecordingCommandRecordsEveryFrameTheDeviceSends) {
    const SContainerCase& c = GetParam();
    CMediaRecorderConfiguration configuration;
    configuration.AudioVideoFileFormat = c.format;
    configuration.SignFiles = true;
    configuration.DeleteOldFiles = false;
    ASSERT_NO_FATAL_FAILURE(StartServer(configuration));
    ASSERT_NO_FATAL_FAILURE(ConnectDevice(m_server, m_samples, kDeviceId));

    SCaptureDeviceCommand start;
    start.Type = kCommandStartRecording;
    start.DeviceID = kDeviceId;
    start.MachineRole = 3;  // the server's own storage
    start.VideoChannel = 0;
    start.AudioChannel = 0;
    ASSERT_TRUE(m_server.manager->SendCommandToDevice(start, nullptr));
    SMaintenanceMessage status;
    ASSERT_TRUE(m_server.manager->GetRecordersStatus(&status));
    ASSERT_EQ(status.Recordings.size(), 1u);
    EXPECT_TRUE(status.Recordings[0].Manual);
    ASSERT_NO_FATAL_FAILURE(StreamAndWaitUntilFiled());

    SCaptureDeviceCommand stop;
    stop.Type = kCommandStopRecording;
    stop.DeviceID = kDeviceId;
    stop.MachineRole = 3;
    stop.Index = status.Recordings[0].Identifier;
    ASSERT_TRUE(m_server.manager->SendCommandToDevice(stop, nullptr));
    EXPECT_EQ(Recordings(), 0u);
    ExpectOneStartAndStopPerChannel(FinishDevice());

    const auto data = FilesWithSuffix(m_root, c.extension);
    ASSERT_EQ(data.size(), 1u);
    const live_samples::SProbe probe = ProbeCopy(data[0], c.extension);
    ASSERT_TRUE(probe.bOk) << probe.text;
    EXPECT_EQ(probe.iVideoFrames, m_samples.iVideoFrames) << probe.text;
    EXPECT_EQ(probe.iAudioFrames, m_samples.iAudioFrames) << probe.text;
    ExpectClosedIndex(data[0], c.extension, c.format != rftMP4);
    if (c.signatureOfStoredFile) ExpectValidSignature(data[0], c.extension);
}

std::string ContainerCaseName(const ::testing::TestParamInfo<SContainerCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Containers, RecordingNetworkDeviceContainerTest,
                         ::testing::Values(SContainerCase{"MP4", rftMP4, ".mp4", false},
                                           SContainerCase{"FLV", rftFLV, ".flv", true},
                                           SContainerCase{"AVI", rftAVI, ".avi", false}),
                         ContainerCaseName);

// The device's input port 0 (default 0, triggering video 0 and audio 0) reads 1 in its first status: the
// server records the camera and the microphone by themselves (raw files), asks the device once for each
// channel, and after the status that shows the port back at 0 stops both recordings (event time 1 s)
// and the device's channels.
TEST_F(RecordingNetworkDeviceTest, InputPortAlarmInTheDeviceStatusRecordsItsChannelsUntilThePortReturns) {
    CMediaRecorderConfiguration configuration;
    configuration.VideoFileFormat = rftRaw;
    configuration.AudioFileFormat = rftRaw;
    configuration.RecordVideoOnAlarm = true;
    configuration.RecordAudioOnAlarm = true;
    configuration.RecordingEventTime = 1;
    configuration.SignFiles = true;
    configuration.DeleteOldFiles = false;
    ASSERT_NO_FATAL_FAILURE(StartServer(configuration));
    const std::string port =
        "<qvx:InputPorts><qvx:InputPort qvx:DefaultValue=\"0\">"
        "<qvx:VideoChannels><qvx:Index>0</qvx:Index></qvx:VideoChannels>"
        "<qvx:AudioChannels><qvx:Index>0</qvx:Index></qvx:AudioChannels>"
        "</qvx:InputPort></qvx:InputPorts>";
    auto value = [](int v) {
        return "<qvx:InputPorts><qvx:InputPort qvx:Name=\"Door\" qvx:Value=\"" + std::to_string(v) +
               "\"/></qvx:InputPorts>";
    };
    ASSERT_NO_FATAL_FAILURE(ConnectDevice(m_server, m_samples, kDeviceId, port, value(1), value(0)));
    CCaptureDeviceConfiguration known;
    ASSERT_TRUE(m_server.manager->CopyRecorderDeviceRecords(kDeviceId, &known, nullptr, nullptr, nullptr,
                                                            nullptr, nullptr));
    std::set<int32_t> triggered;
    ASSERT_TRUE(known.GetInputPortVideoChannels(0, triggered));
    ASSERT_EQ(triggered, std::set<int32_t>{0});

    // A video and an audio recording, neither manual.
    ASSERT_TRUE(WaitFor([&] { return Recordings() == 2; }, 30'000));
    SMaintenanceMessage status;
    ASSERT_TRUE(m_server.manager->GetRecordersStatus(&status));
    for (const SRecordingInfo& recording : status.Recordings) EXPECT_FALSE(recording.Manual);
    ASSERT_NO_FATAL_FAILURE(StreamAndWaitUntilFiled());
    ASSERT_TRUE(WaitFor([&] { return Recordings() == 0; }, 30'000));
    ExpectOneStartAndStopPerChannel(FinishDevice());

    ExpectRawTracksRecorded();
}

}  // namespace
