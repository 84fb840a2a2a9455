// The running program records in the formats its recorder configuration file asks for
// (--recorder-config): a networked device's H.264 camera with its AAC microphone as MP4 and the camera
// alone as AVI at the same time, a PCM microphone as WAV, each with its ".sig" companion, read back by
// ffprobe; a malformed file is refused whole with a log record (tests/app/scripts/recording_formats.py,
// with tests/server/scripts/media_device.py as the device). The program runs in a network namespace of
// its own; the script prints PASSED or why it failed.
#include <gtest/gtest.h>

#include "tests/app/LiveFramesScript.h"

namespace {

TEST(RecordingFormatsProgramTest, RecorderConfigurationFileChoosesFormatsAndSigningOrIsRefusedWhole) {
    RunScriptWithLiveFrames("recording_formats.py", 200);
}

}  // namespace
