// The upgrade against the release site given with --upgrade-site, a Python http.server on port 8080
// named through a hosts file mounted over /etc/hosts in a mount namespace (the program's own resolver
// reads it), with a 20 MB installer and its SHA-256 digest (tests/app/scripts/upgrade_site.py):
// - on the terminal console the progress shows, "cancel" half way leaves nothing under the
//   installer's name, and a whole download is stored and its path shown;
// - the same with an https:// site (Python's ssl, TLS 1.0) whose certificate is pinned with
//   --upgrade-pin, read through the program's own TLS client;
// - the same release site served by nginx, whose generated listings come chunked: stored whole;
// - in the GTK window under Xvfb the progress reaches the log (screenshots kept in
//   build/.../test-output/app/upgrade_site) and "Cancel Upgrade" leaves nothing under the name.
// The program runs in a network namespace of its own; the script prints PASSED or why it failed.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";
const std::string kOutputDir = std::string(QVX_BINARY_DIR) + "/test-output/app/upgrade_site";

void RunUpgradeSite(const std::string& launcher, const std::string& mode) {
    constexpr int kSeconds = 240;
    TempDirectory work;
    std::ofstream(work.Join("hosts")) << "127.0.0.1 localhost\n127.0.0.1 releases.test\n";
    const std::string command = "unshare -m --propagation private sh -c \"mount --bind '" +
                                work.Join("hosts") + "' /etc/hosts && cd '" + SourcePath("tests/app/scripts") +
                                "' && timeout " + std::to_string(kSeconds) + " " + launcher +
                                " python3 upgrade_site.py '" + kProgram + "' '" + work.Path() + "' " + mode +
                                " '" + kOutputDir + "'\"";
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (kSeconds + 30) * 1000));
}

TEST(UpgradeSiteProgramTest, ConsoleShowsProgressCancelsHalfWayAndStoresAWholeInstaller) {
    RunUpgradeSite("", "console");
}

TEST(UpgradeSiteProgramTest, HttpsSiteWithItsPinnedCertificateWorksLikeAPlainOne) {
    ASSERT_TRUE(IsToolAvailable("openssl"));
    RunUpgradeSite("", "https");
}

TEST(UpgradeSiteProgramTest, NginxSiteWithChunkedListingsIsReadLikeAPythonOne) {
    ASSERT_TRUE(IsToolAvailable("nginx"));
    RunUpgradeSite("", "nginx");
}

TEST(UpgradeSiteProgramTest, WindowShowsProgressAndCancelUpgradeLeavesNothing) {
    for (const char* tool : {"xvfb-run", "xdotool", "import", "convert"}) {
        ASSERT_TRUE(IsToolAvailable(tool)) << tool << " is missing: scripts/install-deps.sh installs it";
    }
    RunUpgradeSite("xvfb-run -a -s '-screen 0 800x600x24'", "window");
}

}  // namespace
