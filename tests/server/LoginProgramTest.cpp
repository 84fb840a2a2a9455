// The program itself serves the login pages: HTTP logins with curl and Python's clients, a remote
// browser (from a veth peer in a network namespace the test makes) challenged with 401, and the login,
// user menu and logout pages shown by headless Chromium, whose screenshots are kept in
// test-output/server. The scenario is tests/server/scripts/login_program.py.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";
const std::string kOutputDir = std::string(QVX_BINARY_DIR) + "/test-output/server";

TEST(LoginProgramTest, BrowsersLogInOverHTTPAndThePagesLoadInChromium) {
    ASSERT_TRUE(std::filesystem::exists(kProgram))
        << kProgram << " is built with the qvx-configurator target";
    for (const char* tool : {"curl", "chromium", "ip"}) {
        ASSERT_TRUE(IsToolAvailable(tool)) << tool << " is missing: scripts/install-deps.sh installs it";
    }
    TempDirectory work;
    const std::string command = "cd '" + SourcePath("tests/server/scripts") +
                                "' && timeout 240 python3 login_program.py '" + kProgram + "' '" +
                                work.Path() + "' '" + kOutputDir + "'";
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; }, 270'000));
    for (const char* name : {"login.png", "user_menu.png", "logout.png"}) {
        EXPECT_TRUE(std::filesystem::exists(kOutputDir + "/" + name)) << name;
    }
}

}  // namespace
