#pragma once
#include <gtest/gtest.h>

#include <string>

#include "tests/media/LiveMediaSamples.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

// Runs the program test script `script` (in tests/app/scripts) as
// "python3 SCRIPT PROGRAM WORKDIR FRAMES" inside a network namespace of its own, bounded by `seconds`:
// FRAMES holds 2 s of live H.264 and AAC (the frames file of tests/server/scripts/media_device.py)
// and WORKDIR is a fresh directory. Fails the test when ffmpeg or ffprobe is missing, the samples
// cannot be made or the script does not exit with 0.
inline void RunScriptWithLiveFrames(const std::string& script, int seconds) {
    for (const char* tool : {"ffmpeg", "ffprobe", "curl"}) ASSERT_TRUE(IsToolAvailable(tool)) << tool;
    ScratchDirectory dir;
    const live_samples::SSamples samples = live_samples::Make(dir, 2, 0);
    ASSERT_GT(samples.iVideoFrames, 40);
    const std::string frames = dir.File("frames.bin");
    ASSERT_TRUE(WriteBytesToFile(frames, live_samples::FramesFile(samples)));
    TempDirectory work;
    const std::string program = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";
    const std::string command = "cd '" + SourcePath("tests/app/scripts") + "' && timeout " +
                                std::to_string(seconds) + " python3 " + script + " '" + program + "' '" +
                                work.Path() + "' '" + frames + "'";
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (seconds + 30) * 1000));
}
