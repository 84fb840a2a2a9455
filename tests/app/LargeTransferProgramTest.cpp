// A 200 MiB stored file leaves the running program byte-identical (SHA-256): whole over HTTP, over
// HTTP after a dropped connection resumed with a Range request, in acknowledged binary blocks to a
// monitor, and in blocks after a dropped conversation resumed from the first missing byte, while a
// second instance is connected to the first as its remote server's device. The serving instance's
// peak memory stays below the file's size plus a margin. The program runs in a network namespace of
// its own (ports 12654/12655); the peers are tests/app/scripts/large_transfers.py, which prints PASSED
// or the reason it failed.
#include <gtest/gtest.h>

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
                                std::to_string(kSeconds) + " python3 large_transfers.py '" + kProgram + "' '" +
                                work.Path() + "' 200";
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (kSeconds + 30) * 1000));
}

}  // namespace
