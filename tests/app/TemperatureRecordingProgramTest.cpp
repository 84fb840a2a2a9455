// A temperature reading beyond a device's rules reaches a monitor of the running program as event 47
// and starts an alarm recording of the device's camera, which ends the event time after the last
// reading beyond the rules (tests/app/scripts/temperature_recording.py, with a network device on
// binary frames that streams real H.264 only when asked, a monitor over XML, and ffprobe reading the
// recording). The program runs in a network namespace of its own; the script prints PASSED or why it
// failed.
#include <gtest/gtest.h>

#include "tests/app/LiveFramesScript.h"

namespace {

TEST(TemperatureRecordingProgramTest,
     ReadingBeyondTheRulesRaisesEvent47AndRecordsTheCameraUntilTheEventTimeEnds) {
    RunScriptWithLiveFrames("temperature_recording.py", 120);
}

}  // namespace
