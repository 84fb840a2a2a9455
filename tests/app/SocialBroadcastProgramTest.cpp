// The social-network broadcast announcement of the running program (--social-broadcast) to a Python
// http.server playing the service: the request carries the parameters given, and the service's reply
// becomes the configuration device's media output stream. The program runs in a network namespace of
// its own; tests/app/scripts/social_broadcast.py prints PASSED or the reason it failed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";
constexpr int kSeconds = 120;

TEST(SocialBroadcastProgramTest, TheAnnouncementReachesTheServiceAndItsReplySetsTheDeviceStream) {
    TempDirectory work;
    const std::string command = "cd '" + SourcePath("tests/app/scripts") + "' && timeout " +
                                std::to_string(kSeconds) + " python3 social_broadcast.py '" + kProgram + "' '" +
                                work.Path() + "'";
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (kSeconds + 30) * 1000));
}

}  // namespace
