// 200 MiB files in and out of the running program, byte-identical (SHA-256):
// - a stored file leaves it whole over HTTP, over HTTP after a dropped connection resumed with a Range
//   request, in acknowledged binary blocks to a monitor, and in blocks after a dropped conversation
//   resumed from the first missing byte, while a second instance is connected to the first as its
//   remote server's device; the serving instance's peak memory stays below the file's size plus a
//   margin (tests/app/scripts/large_transfers.py);
// - the upgrade downloads an installer from Python's http.server: a reply cut part way leaves nothing
//   in the upgrade folder, a whole one is stored under its final name (upgrade_download.py; the
//   program's site name is mapped to loopback by a hosts file mounted in a mount namespace).
// The program runs in a network namespace of its own; each script prints PASSED or why it failed.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";

TEST(LargeTransferProgramTest, TwoHundredMegabytesLeaveWholeAndAfterACutOverHTTPAndInBlocks) {
    constexpr int kSeconds = 240;
    TempDirectory work;
    const std::string command = "cd '" + SourcePath("tests/app/scripts") + "' && timeout " +
                                std::to_string(kSeconds) + " python3 large_transfers.py '" + kProgram +
                                "' '" + work.Path() + "' 200";
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (kSeconds + 30) * 1000));
}

TEST(LargeTransferProgramTest, AnUpgradeInstallerFromAPythonServerIsStoredWholeOrNotAtAll) {
    constexpr int kSeconds = 240;
    TempDirectory work;
    std::ofstream(work.Join("hosts")) << "127.0.0.1 localhost\n127.0.0.1 downloads.quorvex.example\n";
    const std::string command = "unshare -m --propagation private sh -c \"mount --bind '" +
                                work.Join("hosts") + "' /etc/hosts && cd '" +
                                SourcePath("tests/app/scripts") + "' && timeout " + std::to_string(kSeconds) +
                                " python3 upgrade_download.py '" + kProgram + "' '" + work.Path() + "' 200\"";
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (kSeconds + 30) * 1000));
}

}  // namespace
