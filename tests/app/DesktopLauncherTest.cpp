/*
 * Checks both outcomes of opening a link: handing it to an external opener program, or showing it
 * as text through a callback. The first test uses a shell script as the opener and reads back the
 * file the script writes, since the opener runs as a separate process. The second collects the
 * callback's strings and expects a false return with each.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/DesktopLauncher.h"
#include "tests/support/TempDirectory.h"

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An opener that records its arguments, one per line, then exits.
std::string MakeRecordingOpener(const TempDirectory& dir) {
    const std::string record = dir.Join("opened.txt");
    // Appending with >> keeps the lines of both runs, and one line per argument means a target
    // split at its space would show up as extra lines.
    const std::string script = dir.WriteFile(
        "opener", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record + "'; done\n");
    chmod(script.c_str(), 0755);
    return script;
}

TEST(DesktopLauncherTest, WithADisplayTheOpenerGetsTheTargetAsItsOnlyArgument) {
    TempDirectory dir;
    const std::string opener = MakeRecordingOpener(dir);
    std::vector<std::string> shown;
    {
        CDesktopLauncher launcher(
            true, [&shown](const std::string& s) { shown.push_back(s); }, opener);
        // Characters a shell would interpret reach the opener unchanged.
        EXPECT_TRUE(launcher.OpenTarget(u"http://127.0.0.1:12654/DeviceInterface/7/1/"));
        EXPECT_TRUE(launcher.OpenTarget(u"mailto:a@b.example?subject=$(id);x `y` 'z'"));
    }
    // Each opener ends by itself; wait for the record file to hold both lines (bounded).
    std::string text;
    // At most 500 rounds of 10 ms, about 5 seconds; counting newlines rather than testing for the
    // file avoids stopping at a half-written record.
    for (int i = 0; i < 500 && std::count(text.begin(), text.end(), '\n') < 2; ++i) {
        text = ReadText(dir.Join("opened.txt"));
        if (std::count(text.begin(), text.end(), '\n') < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The two openers run at once, so their lines may come in either order.
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // Sorted, the "http" line comes before the "mailto" line whichever opener wrote first.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"http://127.0.0.1:12654/DeviceInterface/7/1/",
                                               "mailto:a@b.example?subject=$(id);x `y` 'z'"}))
        << text;
    EXPECT_TRUE(shown.empty());
}

TEST(DesktopLauncherTest, WithoutADisplayOrOpenerTheTargetIsShown) {
    std::vector<std::string> shown;
    CDesktopLauncher headless(false, [&shown](const std::string& s) { shown.push_back(s); });
    EXPECT_FALSE(headless.OpenTarget(u"https://maker.example/"));
    // Here a display is present but the opener's path does not exist, so the failed start must
    // fall back to the callback.
    CDesktopLauncher missing(
        true, [&shown](const std::string& s) { shown.push_back(s); }, "/nonexistent/opener-for-test");
    EXPECT_FALSE(missing.OpenTarget(u"mailto:help@maker.example"));
    EXPECT_EQ(shown,
              (std::vector<std::string>{"Open: https://maker.example/", "Open: mailto:help@maker.example"}));
}

}  // namespace
