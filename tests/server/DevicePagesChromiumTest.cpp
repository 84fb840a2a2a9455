// Headless Chromium loads the devices page, the stream player page, the client stream pages and each
// command page of a running relay server on loopback; the screenshots are kept in the test output
// directory. The player page's script starts its player (tests/server/PlayerPageChromiumTest.cpp
// watches it play a device's stream).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;

// Lies outside the scratch directory, so the screenshots outlast the test; QVX_BINARY_DIR has to
// be a string literal set by the build.
const std::string kOutputDir = std::string(QVX_BINARY_DIR) + "/test-output/server";

class DevicePagesChromiumTest : public ManagerLoopbackFixture {
  protected:
    // Builds device 42 with one camera, one microphone and one output stream. The names hold `<`,
    // `>` and `&`, so a page that prints them unescaped fails the text checks, and the password is
    // a distinctive string the test later searches for in the edit page and the log.
    CStickyPtr<FakeDeviceHandler> MakeDevice() {
        CStickyPtr<FakeDeviceHandler> device = MakeSticky<FakeDeviceHandler>(42);
        device->status.Name = u"Gate <cam> & co";
        SVideoChannelStatus video;
        video.Enable = true;
        // Index of the microphone added below. Indices here start at 0 while the pages count from
        // 1, hence "Camera 1" and `camera_1_mic_1` in the test.
        video.AudioChannel = 0;
        video.Encoders[0].Width = 480;
        video.Encoders[0].Height = 270;
        device->status.VideoChannels.push_back(video);
        SAudioChannelStatus audio;
        audio.Name = u"Mic <1>";
        device->status.AudioChannels.push_back(audio);
        SMediaOutputStream stream;
        stream.Enable = true;
        stream.Name = u"Out <b>1</b>";
        stream.Address = u"rtmp://media.example/app/s";
        stream.Password = u"s3cretStreamPW";
        stream.VideoChannel = 0;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(device->rules.SetMediaOutputStream(0, stream));
        return device;
    }
    // Runs headless Chromium with `arguments` on `url`, bounded in time; returns what it printed.
    SShellResult Chromium(const std::string& arguments, const std::string& url) {
        // The single quotes keep the `&` of query strings away from the shell, so neither `url`
        // nor a path may contain a single quote. Browser diagnostics are dropped, which leaves
        // only the page's DOM in the output under `--dump-dom`.
        return RunShellWithInput(
            "timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run "
            "--disable-extensions --disable-background-networking --disable-sync "
            "--disable-component-update --window-size=1024,768 --user-data-dir='" +
                m_dir.File("chromium-profile") + "' " + arguments + " '" + url + "' 2>/dev/null",
            "", 90);
    }
    // Chromium's exit code is ignored; the picture itself is the evidence. A failed ASSERT leaves
    // only this helper, so the calling test goes on to its next page.
    void Screenshot(const std::string& url, const std::string& name) {
        const std::string path = kOutputDir + "/" + name;
        // Without this, a picture left by an earlier run would pass the checks even if Chromium
        // wrote nothing.
        std::filesystem::remove(path);
        Chromium("--screenshot='" + path + "'", url);
        ASSERT_TRUE(std::filesystem::exists(path)) << url;
        EXPECT_GT(std::filesystem::file_size(path), 1000u) << url;
        const std::string head = ReadBytesFromFile(path);
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // eight-byte PNG signature as a prefix.
        EXPECT_EQ(head.rfind("\x89PNG\r\n\x1a\n", 0), 0u) << name;
    }

    // Holds the browser profile, shared by the successive Chromium runs of one test.
    ScratchDirectory m_dir;
};

TEST_F(DevicePagesChromiumTest, PagesLoadInChromiumWithScreenshots) {
    ASSERT_TRUE(IsToolAvailable("chromium")) << "chromium is missing: scripts/install-deps.sh installs it";
    std::filesystem::create_directories(kOutputDir);
    RunningManager server(&provider, &traffic, &logger);
    CStickyPtr<FakeDeviceHandler> device = MakeDevice();
    server.manager->RegisterCaptureDeviceHandler(device.Get());
    ASSERT_TRUE(server.Start());

    const std::string devices = Chromium("--dump-dom", Url(server, "/videostreams.html")).output;
    // The dumped DOM is serialized again, so text shows up as `&lt;cam&gt;`, whereas an unescaped
    // name would have become a `<cam>` element.
    EXPECT_NE(devices.find("Gate &lt;cam&gt; &amp; co"), std::string::npos) << devices;
    EXPECT_NE(devices.find("Camera 1 + Mic &lt;1&gt;"), std::string::npos) << devices;
    Screenshot(Url(server, "/videostreams.html"), "devices_page.png");

    // The page's own script ran: the player wrote its state into the status line.
    const std::string player =
        Chromium("--dump-dom", Url(server, "/stream/device_42_camera_1_mic_1.html")).output;
    EXPECT_NE(player.find("<video id=\"VideoObject\""), std::string::npos) << player;
    // Proves the paragraph exists; otherwise the next check, that it is not empty, would also pass
    // on a page lacking it.
    EXPECT_NE(player.find("<p id=\"PlayerStatus\">"), std::string::npos) << player;
    EXPECT_EQ(player.find("<p id=\"PlayerStatus\"></p>"), std::string::npos) << player;
    EXPECT_NE(player.find("<div id=\"altContent\"><h1>QVX Video</h1>"), std::string::npos);
    Screenshot(Url(server, "/stream/device_42_camera_1_mic_1.html"), "player_page.png");

    Screenshot(Url(server, "/client_streams?device_id=42"), "client_streams_page.png");
    const std::string edit =
        Chromium("--dump-dom", Url(server, "/edit_client_stream?device_id=42&index=0")).output;
    EXPECT_NE(edit.find("Out &lt;b&gt;1&lt;/b&gt;"), std::string::npos) << edit;
    // Means something only together with the check above, which shows that the stream's form
    // really loaded.
    EXPECT_EQ(edit.find("s3cretStreamPW"), std::string::npos);
    Screenshot(Url(server, "/edit_client_stream?device_id=42&index=0"), "edit_client_stream_page.png");

    // The command pages (their texts are checked with curl in DevicePagesTest).
    struct Page {
        const char* path;
        const char* name;
    };
    const Page pages[] = {
        {"/commands/ptz?device_id=42&index=0&operation=move&angle=0&speed=5&time=2", "ptz_page.png"},
        {"/command/setportvalue?device_id=42&index=2&value=1", "set_port_value_page.png"},
        {"/command/sms?device_id=42&phone_number=1&message=hello", "sms_page.png"},
    };
    for (const Page& page : pages) Screenshot(Url(server, page.path), page.name);
    // Runs last so that the log already covers the page loads above.
    for (const CMemoryLogger::SEntry& entry : logger.Entries())
        EXPECT_EQ(entry.XML.find("s3cretStreamPW"), std::string::npos) << entry.XML;
}

}  // namespace
