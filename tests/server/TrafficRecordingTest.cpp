// The server records the channels monitors watch when its recorder configuration says
// "RecordMediaTraffic": a Python device on binary frames streams ffmpeg-made H.264 and AAC once a Python
// monitor asks for its camera and microphone ("Start Streaming"); the server records both channels into
// raw files that ffprobe reads with every frame sent, while the monitor gets every packet too. When the
// monitor stops watching (its "Stop Streaming", or it just leaves), the recordings end and the device
// is asked once to stop each channel: the server's own recording does not keep the channels streaming.
// A live viewer that joined the monitor's streams and outstays the monitor keeps the recordings going
// until it leaves too. With the flag off, the same monitor's media are recorded nowhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "media/MediaStreamsMap.h"
#include "recording/FileFormatWriterFactory.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/RecordIndex.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaRecorderConfiguration.h"
#include "server/streaming/StreamTargets.h"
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

constexpr int32_t kDeviceId = 83;

struct SCase {
    const char* name;
    bool bRecordTraffic;
    const char* end;       // how the monitor stops watching: "stop" (Stop Streaming) or "leave"
    bool bViewer = false;  // a live viewer joins both channels after the monitor and leaves after it
};

constexpr SMediaStreamTarget kViewer{2, 4242};
const SViewerStreams kViewerStreams{kDeviceId, 0, 0};

class TrafficRecordingTest : public media_device_test::RecordingDeviceFixture,
                             public ::testing::WithParamInterface<SCase> {
  protected:
    TrafficRecordingTest() : RecordingDeviceFixture(kDeviceId, nullptr) {}
};

TEST_P(TrafficRecordingTest, MonitorsWatchedChannelsAreRecordedWhileWatched) {
    const SCase& c = GetParam();
    const std::string access = m_dir.File("access.xml");
    ASSERT_TRUE(WriteBytesToFile(access,
                                 "<Access DefaultLevel='3' AcceptUnknownUsers='false'>"
                                 "<User Name='anna' Password='secret' Level='6'/>"
                                 "<Device ID='83' Password='secret'/></Access>"));
    fs::permissions(access, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    ASSERT_TRUE(m_server.manager->LoadAccessFile(access));
    m_server.manager->SetFileTransferRoots(UTF8ToWide(m_root.string()), u"", u"");
    ASSERT_TRUE(m_server.Start());
    CMediaRecorderConfiguration configuration;
    configuration.VideoFileFormat = rftRaw;
    configuration.AudioFileFormat = rftRaw;
    configuration.DeleteOldFiles = false;
    configuration.RecordMediaTraffic = c.bRecordTraffic;
    m_server.manager->SetMediaRecorderConfiguration(configuration);
    const live_samples::SSamples samples = live_samples::Make(m_dir, 2);
    ASSERT_GT(samples.iVideoFrames, 40);
    ASSERT_GT(samples.iAudioFrames, 40);
    ASSERT_NO_FATAL_FAILURE(ConnectDevice(m_server, samples, kDeviceId));

    // The monitor asks for both channels; the device is asked for them (by the monitor's commands).
    std::future<std::string> monitor = std::async(std::launch::async, [&] {
        return RunShellWithInput("python3 " + SourcePath("tests/server/scripts/traffic_monitor.py") + " " +
                                     std::to_string(m_server.TCPPort()) + " " + std::to_string(kDeviceId) +
                                     " anna " + m_handshake + " " + c.end,
                                 "", 200)
            .output;
    });
    const bool bStarted = WaitFor([&] { return fs::exists(m_handshake + "/started"); }, 60'000);
    if (!bStarted) WriteBytesToFile(m_handshake + "/stop", "1");
    ASSERT_TRUE(bStarted) << monitor.get();
    EXPECT_EQ(Recordings(), c.bRecordTraffic ? 2u : 0u);
    if (c.bViewer) {
        EXPECT_TRUE(ChangeViewerStreams(m_server.manager.Get(), kViewerStreams, kViewer, true, u""));
    }

    // The device streams; the server has handled every packet once it shows the status sent after them.
    ASSERT_TRUE(WriteBytesToFile(m_handshake + "/go", "1"));
    EXPECT_TRUE(media_device_test::DeviceSentItsMedia(m_server, kDeviceId, 90'000));
    EXPECT_TRUE(WaitFor(
        [&] { return !m_server.manager->GetMediaRecordersCollection()->HasBufferedPackets(); }, 30'000));

    // The monitor stops watching: the recordings end, and the device is asked to stop both channels.
    ASSERT_TRUE(WriteBytesToFile(m_handshake + "/stop", "1"));
    const std::string watched = monitor.get();
    if (c.bViewer) {
        // The monitor is gone; the viewer still watches, so both recordings go on and the device keeps
        // streaming. Its leaving ends them.
        EXPECT_EQ(Recordings(), 2u);
        EXPECT_FALSE(fs::exists(m_handshake + "/stopped"));
        EXPECT_TRUE(ChangeViewerStreams(m_server.manager.Get(), kViewerStreams, kViewer, false, u""));
    }
    EXPECT_TRUE(WaitFor([&] { return Recordings() == 0; }, 30'000)) << Recordings();
    EXPECT_TRUE(WaitFor([&] { return fs::exists(m_handshake + "/stopped"); }, 30'000));
    EXPECT_TRUE(WaitFor([&] { return m_server.manager->GetMediaStreamsMap()->GetSize() == 0; }, 30'000));
    WriteBytesToFile(m_handshake + "/finish", "1");
    const std::string device = m_device.get();
    for (const char* channel : {"Video 0", "Audio 0"}) {
        EXPECT_EQ(Count(device, std::string("command Start Streaming ") + channel + "\n"), 1u) << device;
        EXPECT_EQ(Count(device, std::string("command Stop Streaming ") + channel + "\n"), 1u) << device;
    }

    // The monitor got every packet the device sent ("sent VIDEO AUDIO" of the device).
    std::string sent;
    for (std::istringstream lines(device); std::getline(lines, sent);)
        if (sent.rfind("sent ", 0) == 0) break;
    ASSERT_EQ(sent.rfind("sent ", 0), 0u) << device;
    EXPECT_NE(watched.find("media " + sent.substr(5) + "\n"), std::string::npos) << watched << device;
    EXPECT_NE(watched.find("done"), std::string::npos) << watched;

    if (!c.bRecordTraffic) {
        EXPECT_TRUE(FilesWithSuffix(m_root, ".H264").empty());
        EXPECT_TRUE(FilesWithSuffix(m_root, ".AAC").empty());
        return;
    }
    // One raw video file and one raw audio file hold every frame, and each index closes the file.
    ExpectRawTracksRecorded(samples);
}

std::string CaseName(const ::testing::TestParamInfo<SCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Ends, TrafficRecordingTest,
                         ::testing::Values(SCase{"RecordedUntilStopStreaming", true, "stop"},
                                           SCase{"RecordedUntilTheMonitorLeaves", true, "leave"},
                                           SCase{"NotRecordedWithoutTheFlag", false, "stop"},
                                           SCase{"RecordedUntilAViewerWhoOutstayedTheMonitorLeaves", true,
                                                 "leave", true}),
                         CaseName);

}  // namespace
