// The running program's events history against what peers send and what the volume does: a stranger's
// events never reach it and a device's are capped and paced; a full volume is logged and survived with
// every event kept in order; two instances on one data root append without losing lines; a monitor
// that stops reading still gets its device's newest status; and repeated refusals are counted, not
// logged one by one. The program runs in a network namespace of its own (ports 12654/12655); the peers
// are tests/app/scripts/history_limits.py, which prints PASSED or the reason it failed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";
constexpr int kSeconds = 240;

// Runs the variant; with `smallVolume` inside a mount namespace of its own where WORK/volume is a
// 2 MiB tmpfs.
void RunHistoryLimits(const std::string& variant, bool smallVolume = false) {
    TempDirectory work;
    std::string command = "cd '" + SourcePath("tests/app/scripts") + "' && timeout " + std::to_string(kSeconds) +
                          " python3 history_limits.py '" + kProgram + "' '" + work.Path() + "' " + variant;
    if (smallVolume) {
        command = "unshare -m --propagation private sh -c \"mkdir -p '" + work.Join("volume") +
                  "' && mount -t tmpfs -o size=2m qvxhistory '" + work.Join("volume") + "' && " + command + "\"";
    }
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (kSeconds + 30) * 1000));
}

TEST(HistoryLimitsProgramTest, StrangersEventsAreNotRecordedAndADevicesAreCappedAndPaced) {
    RunHistoryLimits("flood");
}

TEST(HistoryLimitsProgramTest, AFullVolumeIsLoggedAndEveryEventIsWrittenInOrderOnceSpaceReturns) {
    RunHistoryLimits("full-volume", true);
}

TEST(HistoryLimitsProgramTest, TwoInstancesOnOneDataRootKeepEveryLineOfBoth) { RunHistoryLimits("two-instances"); }

TEST(HistoryLimitsProgramTest, AMonitorThatStoppedReadingGetsTheNewestStatusOfItsDevice) {
    RunHistoryLimits("status-queue");
}

// 10,000 events for a device that is not connected log one refusal and then its count; a device that
// stops in the middle of a rate-limit episode has the episode's count logged all the same.
TEST(HistoryLimitsProgramTest, RepeatedRefusalsAreLoggedOnceWithACountAndAnEpisodeEndsWithoutANewEvent) {
    RunHistoryLimits("refusal-counts");
}

}  // namespace
