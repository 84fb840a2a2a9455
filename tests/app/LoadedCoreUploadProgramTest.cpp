// Large publications over XML while the program's core is shared with busy work
// (tests/app/scripts/loaded_core_upload.py): the program and three busy loops are pinned to one core; a
// monitor logs in and publishes a file of 8,388,000 bytes on a conversation of its own, several times.
// Each try must keep making progress, be answered with result 0 and leave the file stored whole. The
// program runs in a network namespace of its own (port 12654); the script prints PASSED or what failed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";

TEST(LoadedCoreUploadProgramTest, LargePublicationsOverXMLCompleteWhileTheProgramsCoreIsShared) {
    constexpr int kSeconds = 420;
    constexpr int kTries = 6;
    TempDirectory work;
    const std::string command = "cd '" + SourcePath("tests/app/scripts") + "' && timeout " +
                                std::to_string(kSeconds) + " python3 loaded_core_upload.py '" + kProgram +
                                "' '" + work.Path() + "' " + std::to_string(kTries);
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (kSeconds + 30) * 1000));
}

}  // namespace
