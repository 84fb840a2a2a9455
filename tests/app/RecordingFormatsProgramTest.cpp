// The running program records in the formats its recorder configuration file asks for
// (--recorder-config): a networked device's H.264 camera with its AAC microphone as MP4 and the camera
// alone as AVI at the same time, a PCM microphone as WAV, each with its ".sig" companion, read back by
// ffprobe; a malformed file is refused whole with a log record (tests/app/scripts/recording_formats.py,
// with tests/server/scripts/media_device.py as the device). The program runs in a network namespace of
// its own; the script prints PASSED or why it failed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/media/LiveMediaSamples.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";

TEST(RecordingFormatsProgramTest, RecorderConfigurationFileChoosesFormatsAndSigningOrIsRefusedWhole) {
    for (const char* tool : {"ffmpeg", "ffprobe", "curl"}) ASSERT_TRUE(IsToolAvailable(tool)) << tool;
    ScratchDirectory dir;
    const live_samples::SSamples samples = live_samples::Make(dir, 2, 0);
    ASSERT_GT(samples.iVideoFrames, 40);
    const std::string frames = dir.File("frames.bin");
    ASSERT_TRUE(WriteBytesToFile(frames, live_samples::FramesFile(samples)));
    constexpr int kSeconds = 200;
    TempDirectory work;
    const std::string command = "cd '" + SourcePath("tests/app/scripts") + "' && timeout " +
                                std::to_string(kSeconds) + " python3 recording_formats.py '" + kProgram + "' '" +
                                work.Path() + "' '" + frames + "'";
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (kSeconds + 30) * 1000));
}

}  // namespace
