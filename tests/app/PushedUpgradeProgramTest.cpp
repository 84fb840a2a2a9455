// A 200 MiB installer offered by one running program (--software-updates) reaches a second instance
// that connects to it in Remote Server mode: stored whole under the second instance's data root,
// byte-identical (SHA-256), with no ".part" left and bounded memory on both sides; when the offering
// instance is killed part way, nothing is left under the installer's final name
// (tests/app/scripts/pushed_upgrade.py). Both instances run in a network namespace of their own; the
// script prints PASSED or why it failed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";

TEST(PushedUpgradeProgramTest, AnOfferedInstallerArrivesWholeOrLeavesNothingUnderItsName) {
    constexpr int kSeconds = 400;
    TempDirectory work;
    const std::string command = "cd '" + SourcePath("tests/app/scripts") + "' && timeout " +
                                std::to_string(kSeconds) + " python3 pushed_upgrade.py '" + kProgram + "' '" +
                                work.Path() + "' 200";
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (kSeconds + 30) * 1000));
}

}  // namespace
