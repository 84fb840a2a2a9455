// A recording cut by kill -9 keeps what was recorded up to the cut: the running program records one
// device's camera and microphone as MP4, AVI, FLV and raw AAC and a PCM microphone as WAV, is killed
// while the media flows and started again; it completes every unfinished recording at start, and
// ffprobe reads in each every frame sent up to one second before the cut. The MP4 and AVI keep the
// audio's start 16 ms after the video, and the AVI's audio is raw AAC. A cut recording whose index lost
// its entries is left as found, never deleted (tests/app/scripts/recording_recovery.py). The program runs in a network namespace of its own; the
// script prints PASSED or why it failed.
#include <gtest/gtest.h>

#include "tests/app/LiveFramesScript.h"

namespace {

TEST(RecordingRecoveryProgramTest, RecordingsCutByAKillAreCompletedAtTheNextStartWithTheirAudioStart) {
    RunScriptWithLiveFrames("recording_recovery.py", 200);
}

}  // namespace
