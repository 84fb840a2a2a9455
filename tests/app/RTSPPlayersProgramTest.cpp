// RTSP players that join a device's live stream between two key frames, through the running program:
// ffmpeg over TCP and over UDP copying both tracks into MP4 files and GStreamer over TCP teeing the
// pictures to an application sink each begin both tracks at the next key frame, get every frame from
// there on and keep audio and video in step (tests/app/scripts/rtsp_players.py, with
// tests/server/scripts/media_device.py as the device). The program runs in a network namespace of its
// own (port 12654); the script prints PASSED or why it failed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

TEST(RTSPPlayersProgramTest, PlayersJoiningBetweenKeyFramesBeginBothTracksAtTheNextOneInStep) {
    for (const char* tool : {"ffmpeg", "ffprobe", "gst-launch-1.0", "curl"})
        ASSERT_TRUE(IsToolAvailable(tool)) << tool;
    TempDirectory work;
    const std::string program = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";
    const std::string command = "cd '" + SourcePath("tests/app/scripts") +
                                "' && timeout 120 python3 rtsp_players.py '" + program + "' '" + work.Path() +
                                "'";
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; }, 150'000));
}

}  // namespace
