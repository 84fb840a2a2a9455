// The player pages play in headless Chromium: a Python device (tests/server/scripts/media_device.py)
// streams ffmpeg-made H.264 (with B-frames) and AAC in real time through a real manager on loopback,
// the stream player page plays it through Media Source Extensions, and the server's FLV recording of
// it, like a stored FLV whose clock restarts and whose picture size changes, plays on the recording
// player page. tests/server/scripts/chromium_player.py drives Chromium over its DevTools pipe: it
// reads the video element's currentTime for 10 s and screenshots the video's area (kept in the test
// output directory), whose brightness variance tells a picture from a blank box.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MaintenanceMessage.h"
#include "records/MediaRecorderConfiguration.h"
#include "recording/FileFormatWriterFactory.h"
#include "tests/media/LiveMediaSamples.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/MediaDeviceFixture.h"
#include "tests/server/RecordingDeviceFixture.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

namespace fs = std::filesystem;
using namespace manager_test;

const std::string kOutputDir = std::string(QVX_BINARY_DIR) + "/test-output/server";
constexpr int32_t kDeviceId = 78;
constexpr double kWatchSeconds = 10.0;
constexpr double kMinimumVariance = 200.0;  // ffmpeg's test pattern gives thousands; a blank box 0

// What chromium_player.py saw.
struct SPlayback {
    std::string output;
    double dStart = -1;
    double dEnd = -1;
    std::vector<double> times;
    double dVariance = -1;
    std::string size;
    std::string page;  // the page a listing's "Play" link opened
};

// `strFromListing` (a file name): `url` is a stored-files listing and the player is the page its "Play"
// link in that file's row opens; `page` is then that page's address.
SPlayback WatchPlayer(const std::string& url, const std::string& screenshot, const std::string& profile,
                      const std::string& strFromListing = "") {
    SPlayback playback;
    const std::string follow = strFromListing.empty() ? "" : " --play-from-listing '" + strFromListing + "'";
    playback.output =
        RunShellWithInput("python3 " + SourcePath("tests/server/scripts/chromium_player.py") + follow + " '" +
                              url + "' " + std::to_string(static_cast<int>(kWatchSeconds)) + " '" +
                              screenshot + "' '" + profile + "'",
                          "", 120)
            .output;
    size_t position = 0;
    while (position < playback.output.size()) {
        const size_t end = std::min(playback.output.find('\n', position), playback.output.size());
        const std::string line = playback.output.substr(position, end - position);
        position = end + 1;
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::string key = line.substr(0, blank), value = line.substr(blank + 1);
        if (key == "start") playback.dStart = std::atof(value.c_str());
        if (key == "end") playback.dEnd = std::atof(value.c_str());
        if (key == "time") playback.times.push_back(std::atof(value.c_str()));
        if (key == "variance") playback.dVariance = std::atof(value.c_str());
        if (key == "size") playback.size = value;
        if (key == "page") playback.page = value;
    }
    return playback;
}

// The page's live player jumps to the newest frames when it is more than this far behind them (a
// browser on a loaded machine that started late), which a reading shows as one step forward.
constexpr double kLiveCatchUpSeconds = 3.0;

// The video played on for the whole watch: every reading later than the one before, and about as far
// as the wall clock went (a player that stalls, or one that jumps, fails). `bLive`: one catch-up jump
// to the newest frames (a step of more than a second between readings 0.5 s apart) may add up to
// kLiveCatchUpSeconds.
void ExpectPlayedThroughout(const SPlayback& playback, bool bLive = false) {
    ASSERT_GE(playback.dStart, 0) << playback.output;
    ASSERT_GE(playback.times.size(), 15u) << playback.output;
    double previous = playback.dStart;
    int32_t iJumps = 0;
    for (const double t : playback.times) {
        EXPECT_GT(t, previous) << playback.output;
        if (t - previous > 1.0) ++iJumps;
        previous = t;
    }
    const double dAllowedJump = bLive && iJumps <= 1 ? kLiveCatchUpSeconds + 0.5 : 0.0;
    if (bLive) EXPECT_LE(iJumps, 1) << playback.output;
    EXPECT_GT(playback.dEnd - playback.dStart, kWatchSeconds - 1.5) << playback.output;
    EXPECT_LT(playback.dEnd - playback.dStart, kWatchSeconds + 1.5 + dAllowedJump) << playback.output;
}

class PlayerPageChromiumTest : public media_device_test::MediaDeviceFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(IsToolAvailable("chromium")) << "chromium is missing: scripts/install-deps.sh installs it";
        fs::create_directories(kOutputDir);
    }
};

// A user opens a camera with its microphone: the page's player shows the device's live picture and
// plays on for 10 s; the device streams only while the page plays.
TEST_F(PlayerPageChromiumTest, LiveStreamPlaysInThePlayerPageForTenSecondsWithAPicture) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const live_samples::SSamples samples = live_samples::Make(m_dir, 20);
    ASSERT_GT(samples.iVideoFrames, 400);
    ConnectDevice(server, samples, kDeviceId);
    WriteBytesToFile(m_handshake + "/go", "1");  // the device streams once the player asks for it

    const std::string screenshot = kOutputDir + "/player_page_live.png";
    fs::remove(screenshot);
    const SPlayback playback = WatchPlayer(Url(server, "/stream/device_78_camera_1_mic_1.html"), screenshot,
                                           m_dir.File("chromium-profile"));
    ExpectPlayedThroughout(playback, true);
    EXPECT_EQ(playback.size, "320 240") << playback.output;
    EXPECT_NE(playback.output.find("status Live"), std::string::npos) << playback.output;
    EXPECT_GT(playback.dVariance, kMinimumVariance) << playback.output;
    EXPECT_TRUE(fs::exists(screenshot));

    // Chromium has gone: the server asks the device to stop.
    EXPECT_TRUE(WaitFor([&] { return fs::exists(m_handshake + "/stopped"); }, 60'000));
}

// Writes the description of the stored FLV "Recordings/<name>.flv" of the server itself (device 0), so
// the stored-file download serves it to a browser on this machine.
void WriteServerFileDescription(TempDirectory& storage, const std::string& name) {
    storage.WriteFile("Recordings/" + name + ".mfd",
                      "<?xml version=\"1.0\"?><qvx:MediaFileDescription xmlns:qvx=\"urn:qvx\">"
                      "<qvx:MediaFileExtension>.flv</qvx:MediaFileExtension><qvx:DeviceID>0</qvx:DeviceID>"
                      "</qvx:MediaFileDescription>");
}

// The FLV tags (with their previous-tag sizes) of an FLV file, and its header in `header`.
std::vector<std::string> FLVTags(const std::string& flv, std::string& header) {
    std::vector<std::string> tags;
    if (flv.size() < 13) return tags;
    const size_t offset = (static_cast<uint8_t>(flv[5]) << 24) | (static_cast<uint8_t>(flv[6]) << 16) |
                          (static_cast<uint8_t>(flv[7]) << 8) | static_cast<uint8_t>(flv[8]);
    header = flv.substr(0, offset + 4);
    for (size_t at = offset + 4; at + 11 <= flv.size();) {
        const size_t size = (static_cast<uint8_t>(flv[at + 1]) << 16) | (static_cast<uint8_t>(flv[at + 2]) << 8) |
                            static_cast<uint8_t>(flv[at + 3]);
        if (at + 11 + size + 4 > flv.size()) break;
        tags.push_back(flv.substr(at, 11 + size + 4));
        at += 11 + size + 4;
    }
    return tags;
}

// A stored FLV whose clock starts again twice and whose picture size changes in between (a camera
// that restarted with another size, then with the first) plays on without a stop.
TEST_F(PlayerPageChromiumTest, StoredFLVWhoseClockRestartsAndWhosePictureSizeChangesPlaysThrough) {
    TempDirectory storage;
    const std::string recordings = storage.Join("Recordings");
    fs::create_directories(recordings);
    std::string parts[2];
    for (int i = 0; i < 2; ++i) {
        const std::string path = m_dir.File("part" + std::to_string(i) + ".flv");
        const SShellResult made = RunShellWithInput(
            std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=") +
                (i == 0 ? "320x240" : "480x270") +
                ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 4 -c:v libx264 -preset ultrafast "
                "-bf 2 -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -f flv '" +
                path + "'",
            "", 60);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        parts[i] = ReadBytesFromFile(path);
    }
    std::string header, unused;
    const std::vector<std::string> first = FLVTags(parts[0], header), second = FLVTags(parts[1], unused);
    ASSERT_GT(first.size(), 100u);
    ASSERT_GT(second.size(), 100u);
    std::string joined = header;
    for (const std::vector<std::string>* part : {&first, &second, &first})
        for (const std::string& tag : *part) joined += tag;
    ASSERT_TRUE(WriteBytesToFile(recordings + "/joined.flv", joined));
    WriteServerFileDescription(storage, "joined");
    RunningManager server(&provider, &traffic, &logger);
    server.manager->SetFileTransferRoots(UTF8ToWide(recordings), u"", u"");
    ASSERT_TRUE(server.Start());

    const std::string screenshot = kOutputDir + "/player_page_joined.png";
    const SPlayback playback = WatchPlayer(Url(server, "/playfile.html?src=/Recordings/joined.flv"), screenshot,
                                           m_dir.File("chromium-profile"));
    ExpectPlayedThroughout(playback);
    EXPECT_GT(playback.dVariance, kMinimumVariance) << playback.output;
}

// Stored FLVs of the other shapes a device's recording takes: AAC audio alone plays; H.264 with G.711
// audio (which the browser's MP4 cannot carry) plays its picture and says that its audio is left out.
TEST_F(PlayerPageChromiumTest, StoredFLVsWithAudioOnlyOrWithG711AudioPlay) {
    struct Case {
        const char* name;
        const char* ffmpegArguments;
        const char* status;
        bool bPicture;
    };
    const Case cases[] = {
        {"aac_only", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 12 -c:a aac -b:a 64k", "status Playing\n",
         false},
        {"h264_g711",
         "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 -t 12 -c:v "
         "libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a pcm_alaw -ar 8000",
         "status Playing (audio of this stream cannot be played here)\n", true},
    };
    TempDirectory storage;
    const std::string recordings = storage.Join("Recordings");
    fs::create_directories(recordings);
    RunningManager server(&provider, &traffic, &logger);
    server.manager->SetFileTransferRoots(UTF8ToWide(recordings), u"", u"");
    ASSERT_TRUE(server.Start());
    for (const Case& c : cases) {
        const SShellResult made =
            RunShellWithInput(std::string("ffmpeg -hide_banner -loglevel error -y ") + c.ffmpegArguments + " -f flv '" +
                                  recordings + "/" + c.name + ".flv'",
                              "", 60);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        WriteServerFileDescription(storage, c.name);
        const std::string screenshot = kOutputDir + "/player_page_" + c.name + ".png";
        const SPlayback playback =
            WatchPlayer(Url(server, std::string("/playfile.html?src=/Recordings/") + c.name + ".flv"), screenshot,
                        m_dir.File(std::string("chromium-profile-") + c.name));
        ExpectPlayedThroughout(playback);
        EXPECT_NE(playback.output.find(c.status), std::string::npos) << c.name << "\n" << playback.output;
        if (c.bPicture) {
            EXPECT_EQ(playback.size, "320 240") << playback.output;
            EXPECT_GT(playback.dVariance, kMinimumVariance) << playback.output;
        } else {
            EXPECT_EQ(playback.size, "0 0") << playback.output;
        }
    }
}

// The server records the device's camera and microphone into an FLV file; a user opens the listing of
// its folder and clicks the recording's "Play" link: the recording player page of that file opens and
// plays it, read through the stored-file download.
class RecordingPlayerPageChromiumTest : public media_device_test::RecordingDeviceFixture {
  protected:
    RecordingPlayerPageChromiumTest() : RecordingDeviceFixture(kDeviceId, nullptr) {}
    void SetUp() override {
        ASSERT_TRUE(IsToolAvailable("chromium")) << "chromium is missing: scripts/install-deps.sh installs it";
        fs::create_directories(kOutputDir);
    }
};

TEST_F(RecordingPlayerPageChromiumTest, TheServersFLVRecordingPlaysInTheFilePlayerPage) {
    CMediaRecorderConfiguration configuration;
    configuration.AudioVideoFileFormat = rftFLV;
    configuration.DeleteOldFiles = false;
    ASSERT_NO_FATAL_FAILURE(StartServer(configuration));
    const live_samples::SSamples samples = live_samples::Make(m_dir, 14);
    ASSERT_GT(samples.iVideoFrames, 300);
    ASSERT_NO_FATAL_FAILURE(ConnectDevice(m_server, samples, kDeviceId));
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
    ASSERT_NO_FATAL_FAILURE(StreamAndWaitUntilFiled());
    SCaptureDeviceCommand stop = start;
    stop.Type = kCommandStopRecording;
    stop.Index = status.Recordings[0].Identifier;
    ASSERT_TRUE(m_server.manager->SendCommandToDevice(stop, nullptr));
    FinishDevice();
    const auto files = FilesWithSuffix(m_root, ".flv");
    ASSERT_EQ(files.size(), 1u);
    const std::string relative = fs::relative(files[0], m_root).generic_string();

    const std::string screenshot = kOutputDir + "/player_page_recording.png";
    fs::remove(screenshot);
    std::string source;
    for (const char ch : "/Recordings/" + relative) {  // the recording's address, as the listing links it
        const unsigned char byte = static_cast<unsigned char>(ch);
        char escaped[4];
        std::snprintf(escaped, sizeof(escaped), "%%%02X", byte);
        source += std::isalnum(byte) || std::strchr("-./_", ch) != nullptr ? std::string(1, ch)
                                                                           : std::string(escaped);
    }
    const size_t slash = source.rfind('/');
    const SPlayback playback =
        WatchPlayer(Url(m_server, source.substr(0, slash + 1)), screenshot, m_dir.File("chromium-profile"),
                    fs::path(files[0]).filename().string());
    EXPECT_EQ(playback.page, Url(m_server, "/playfile.html?src=" + source)) << playback.output;
    ExpectPlayedThroughout(playback);
    EXPECT_EQ(playback.size, "320 240") << playback.output;
    EXPECT_NE(playback.output.find("status Playing"), std::string::npos) << playback.output;
    EXPECT_GT(playback.dVariance, kMinimumVariance) << playback.output;
}

}  // namespace
