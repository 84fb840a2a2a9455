// The devices page, the stream player page, the static resources, the command pages and the client
// stream pages of a running relay server on loopback, read with curl as the browser: their texts, the
// escaping of every name a device reported, the commands they hand to a local capture device, HEAD
// lengths, xmllint --html on every page, and no password in any page, link or log record.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "records/BinaryPacketInfo.h"
#include "records/CaptureDeviceCommand.h"
#include "server/collections/DeviceLocationsMap.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/XmlLintCheck.h"

namespace {

namespace fs = std::filesystem;
using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

// Curl option text, already quoted for the shell so that Get and Post can paste it in as it
// stands. The connection still comes from loopback, so the tests that pass it also set
// LoopbackTrust='false' in the access file.
constexpr const char* kRemoteHost = "-H 'Host: relay.example'";
// The same text as the UTF-16 password in MakeDevice and in the client stream test. The three must
// change together, or the searches for it in pages and log records would pass without looking for
// the real value.
constexpr const char* kStreamPassword = "s3cretStreamPW";

// A local capture device that keeps the commands the pages hand to it.
class RecordingDevice : public FakeDeviceHandler {
  public:
    explicit RecordingDevice(int32_t iDeviceId) : FakeDeviceHandler(iDeviceId) {}
    // Stores a copy, so a test can read the fields after the caller's command is gone. Nothing is
    // carried out or applied to the rules, so a device that was told to set or delete a stream
    // still holds the streams MakeDevice gave it.
    void HandleCommand(INetworkCommandContext*, const SCaptureDeviceCommand* pCommand) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.push_back(*pCommand);
    }
    // Swaps the list out under the lock, so a call returns what arrived since the previous call,
    // in order of arrival, and leaves the list empty. The tests rely on this to tie commands to
    // the request just made.
    std::vector<SCaptureDeviceCommand> TakeCommands() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<SCaptureDeviceCommand> commands;
        commands.swap(m_commands);
        return commands;
    }

  private:
    // Guards m_commands, so the commands may arrive on a different thread from the test that takes
    // them.
    std::mutex m_mutex;
    std::vector<SCaptureDeviceCommand> m_commands;
};

// Fixture of the page tests. A test calls StartServer and keeps the returned server in a local
// variable, so the server is destroyed before m_device, m_dir and the objects of the base class
// that it was given pointers to.
class DevicePagesTest : public ManagerLoopbackFixture {
  protected:
    // Device 42: camera 1 (no name, 640x360, microphone 1 attached), camera 2 "Yard" (size unknown),
    // microphone 1 "Mic <1>", and one client stream whose name and address hold markup.
    CStickyPtr<RecordingDevice> MakeDevice() {
        CStickyPtr<RecordingDevice> device = MakeSticky<RecordingDevice>(42);
        // Holds the characters that HTML must escape, so a page that writes the name raw fails the
        // fragment checks.
        device->status.Name = u"Gate <cam> & co";
        SVideoChannelStatus video;
        video.Enable = true;
        // Channel indexes count from 0 here but from 1 in page addresses: index 0 is the
        // microphone that appears as mic_1 in the link device_42_camera_1_mic_1.html.
        video.AudioChannel = 0;
        video.Encoders[0].Width = 640;
        video.Encoders[0].Height = 360;
        device->status.VideoChannels.push_back(video);
        // Starts from a fresh status, since camera 2 must not inherit the size and the microphone
        // of camera 1. The tests expect it to have no microphone link and a player of 320 by 240.
        video = SVideoChannelStatus();
        video.Enable = true;
        video.Name = u"Yard";
        device->status.VideoChannels.push_back(video);
        SAudioChannelStatus audio;
        audio.Name = u"Mic <1>";
        device->status.AudioChannels.push_back(audio);
        SMediaOutputStream stream;
        stream.Enable = true;
        stream.Name = u"Out <b>1</b>";
        stream.Address = u"rtmp://media.example/app/s?a=1&b=\"2\"";
        stream.UserName = u"bob";
        stream.Password = u"s3cretStreamPW";
        // Index 1 is camera 2, -1 is no microphone and protocol 1 is TCP. The edit page must
        // preselect exactly these: Camera 2, None and TCP.
        stream.VideoChannel = 1;
        stream.AudioChannel = -1;
        stream.TransportProtocol = 1;
        // Fills index 0, which leaves index 1 as the first free one. The "Add stream" link and the
        // empty edit form are expected at that index.
        EXPECT_TRUE(device->rules.SetMediaOutputStream(0, stream));
        return device;
    }
    // Registers the device and loads the access rules before the server starts, so the first
    // request already meets both. An empty strAccess loads no access file and leaves the manager's
    // own defaults in force.
    std::unique_ptr<RunningManager> StartServer(const std::string& strAccess = "") {
        auto server = std::make_unique<RunningManager>(&provider, &traffic, &logger);
        m_device = MakeDevice();
        // The fixture keeps its own reference in m_device, through which the tests read back what
        // the pages sent.
        server->manager->RegisterCaptureDeviceHandler(m_device.Get());
        if (!strAccess.empty()) {
            const std::string path = m_dir.File("access.xml");
            EXPECT_TRUE(WriteBytesToFile(path, strAccess));
            // The file holds user passwords, so its mode becomes owner read and write whatever the
            // umask gave. With replace, the bits of group and others are dropped, not just added
            // to.
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
            EXPECT_TRUE(server->manager->LoadAccessFile(path));
        }
        EXPECT_TRUE(server->Start());
        return server;
    }
    // The whole reply (status line, headers, body) of a GET.
    std::string Get(RunningManager& server, const std::string& path, const std::string& options = "") {
        return Curl("-i " + options + " '" + Url(server, path) + "'");
    }
    // With --data-binary curl sends a POST and leaves the form bytes as they are, so the caller
    // percent-encodes the values. As in Get, the form must not hold a single quote.
    std::string Post(RunningManager& server, const std::string& path, const std::string& form,
                     const std::string& options = "") {
        return Curl("-i " + options + " --data-binary '" + form + "' '" + Url(server, path) + "'");
    }
    // Cuts after the first blank line; the 4 is the length of the two CRLF pairs. A reply without
    // a blank line gives an empty string, in which a search for forbidden text finds nothing, so
    // such a check needs another one that proves the page is there.
    static std::string BodyOf(const std::string& reply) {
        const size_t end = reply.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : reply.substr(end + 4);
    }
    // xmllint's HTML parser accepts the page without an error.
    void ExpectHtmlLintClean(const std::string& strPage, const std::string& strName) {
        const std::string path = m_dir.File(strName + ".html");
        // The file name comes from strName, so a second page of the same name overwrites the
        // first. A failed ASSERT leaves just this helper; the calling test goes on.
        ASSERT_TRUE(WriteBytesToFile(path, strPage));
        // Standard error is merged into the output, so xmllint's messages are shown on failure.
        // The output must also be empty, so a message that leaves the exit code at 0 still fails
        // the test.
        const SShellResult result = RunShellWithInput("xmllint --html --noout '" + path + "' 2>&1", "", 30);
        EXPECT_EQ(0, result.exitCode) << strName << ": " << result.output;
        EXPECT_EQ("", result.output) << strName;
    }
    // Looks through the records logged so far, so it belongs at the end of a test, after the last
    // request that carries a password. It finds the passwords in plain text, not in an encoded
    // form.
    void ExpectNoSecretsLogged() {
        for (const CMemoryLogger::SEntry& entry : logger.Entries()) {
            EXPECT_EQ(entry.XML.find("annapw"), std::string::npos) << entry.XML;
            EXPECT_EQ(entry.XML.find(kStreamPassword), std::string::npos) << entry.XML;
            EXPECT_EQ(entry.XML.find("newStreamPW"), std::string::npos) << entry.XML;
        }
    }
    // The Content-Length header of a reply, -1 without one.
    static long ContentLength(const std::string& reply) {
        const size_t at = reply.find("Content-Length: ");
        return at == std::string::npos ? -1 : std::stol(reply.substr(at + 16));
    }

    // Holds the access file and the pages written for xmllint.
    ScratchDirectory m_dir;
    // Set by StartServer and null before it, so a test must start the server before it uses the
    // device.
    CStickyPtr<RecordingDevice> m_device;
};

TEST_F(DevicePagesTest, DevicesPageListsCamerasMicrophonesAndLinksWithEscapedNames) {
    auto server = StartServer();
    // The address is in mixed case here and in lower case in the HEAD request below; both must
    // reach the same page.
    const std::string reply = Get(*server, "/VideoStreams.html?username=anna&password=annapw");
    // rfind with position 0 can match only at the start of the text, so this tests a prefix. The
    // ASSERT ends the test here, as the searches below mean nothing on an error reply.
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(reply.find("Cache-Control: no-cache"), std::string::npos);
    const std::string page = BodyOf(reply);
    // Camera 1 reported no name, so it is listed by its number, while camera 2 is listed as
    // "Yard". The link with the microphone joins both names, and the microphone's angle brackets
    // must arrive as entities.
    const char* const kFragments[] = {
        "<html><head><title>KOLT Video Streams</title><meta http-equiv='Content-Type' "
        "content='text/html; charset=UTF-8'/></head><body><H1><u>KOLT Devices</u></H1><P><BR/>",
        "You are not logged in.&nbsp;&nbsp;<button type='button' onclick='window.location=\"user_menu\"'>"
        "Login</button><br/><br/>",
        "<p><button type='button' onclick='window.location.reload();'>Refresh</button></p><br/>",
        "<UL><LI>Gate &lt;cam&gt; &amp; co<UL>",
        "<LI><a href=\"/stream/device_42_camera_1.html\">Camera 1</a></LI>",
        "<LI><a href=\"/stream/device_42_camera_1_mic_1.html\">Camera 1 + Mic &lt;1&gt;</a></LI>",
        "<LI><a href=\"/stream/device_42_camera_2.html\">Yard</a></LI>",
        "<LI><a href='client_streams?device_id=42'>Client Streams</a></LI></UL></LI><br/></UL></body></html>",
    };
    for (const char* fragment : kFragments) EXPECT_NE(page.find(fragment), std::string::npos) << fragment;
    EXPECT_EQ(page.find("Location</a>"), std::string::npos);  // no known location
    EXPECT_EQ(page.find("camera_2_mic"), std::string::npos);  // camera 2 has no microphone
    ExpectHtmlLintClean(page, "videostreams");

    // HEAD: the same header and length, no body.
    const std::string head = Curl("-i -I '" + Url(*server, "/videostreams.html") + "'");
    EXPECT_EQ(ContentLength(head), static_cast<long>(page.size()));
    EXPECT_EQ(head.find("<html>"), std::string::npos);

    // A logged-in user on the user menu: the same list, the user, no credentials in any link.
    const std::string menu = BodyOf(Get(*server, "/user_menu?username=anna&password=annapw"));
    EXPECT_NE(
        menu.find("<LI><a href=\"/stream/device_42_camera_1_mic_1.html\">Camera 1 + Mic &lt;1&gt;</a></LI>"),
        std::string::npos)
        << menu;
    EXPECT_EQ(menu.find("annapw"), std::string::npos);
    // Stricter than the check before it: even the parameter name must be gone from the menu, so no
    // link passes the login on.
    EXPECT_EQ(menu.find("password"), std::string::npos);
    ExpectHtmlLintClean(menu, "user_menu");
    ExpectNoSecretsLogged();
}

TEST_F(DevicePagesTest, DevicesPageOfABrowserThatMaySeeNothingSaysNoDevices) {
    // Without LoopbackTrust='false' the browser would be trusted for its loopback address: the
    // player page test leaves the attribute out and is served there without credentials. Here the
    // browser stays at level 1, which is too low to see the device.
    auto server = StartServer("<Access DefaultLevel='1' LoopbackTrust='false'></Access>");
    const std::string page = BodyOf(Get(*server, "/videostreams.html", kRemoteHost));
    EXPECT_NE(page.find("<p>No devices found.</p><br/></body></html>"), std::string::npos) << page;
    // The device is registered all the same, so this shows that it was filtered out for this
    // browser and not that it was missing.
    EXPECT_EQ(page.find("Gate"), std::string::npos);
    // The user menu of an anonymous remote browser is the challenge, not a page.
    EXPECT_EQ(Get(*server, "/user_menu", kRemoteHost).rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
}

TEST_F(DevicePagesTest, QueriesAndLocationLinkFollowTheDevicesKnownLocation) {
    auto server = StartServer();
    const std::string summary = BodyOf(Get(*server, "/queries/getdevicessummary"));
    // The summary is XML, so the name needs the same entities as in a page; xmllint then checks
    // that the whole reply is well formed.
    EXPECT_NE(summary.find("Gate &lt;cam&gt; &amp; co"), std::string::npos) << summary;
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(summary, &diagnostics)) << diagnostics;

    // Puts the position straight into the server's map, in place of a report from the device.
    // Without an entry the devices page shows no Location link, as the first test checks.
    SDeviceLocation location;
    location.m_dwDeviceID = 42;
    location.m_dwFlags = CDeviceLocationsMap::kFlagPosition;
    location.m_dLatitude = 52.5;
    location.m_dLongitude = 13.25;
    bool bNew = false;
    server->manager->GetDeviceLocationsMap()->SetDeviceLocation(location, bNew);
    const std::string page = BodyOf(Get(*server, "/videostreams.html"));
    EXPECT_NE(page.find("<LI><a href='map?device_id=42'>Location</a></LI>"), std::string::npos) << page;
    const std::string locations = BodyOf(Get(*server, "/queries/getdevicelocations"));
    EXPECT_NE(locations.find("qvx:LocationsSummary"), std::string::npos) << locations;
    // The coordinate is printed with six decimals, so 52.5 becomes 52.500000.
    EXPECT_NE(locations.find("52.500000"), std::string::npos) << locations;
    EXPECT_TRUE(XmlLintAccepts(locations, &diagnostics)) << diagnostics;
}

TEST_F(DevicePagesTest, PlayerPagesPlayTheirStreamInTheChannelsSizeAndNameItsAddresses) {
    // The cases below log in through the address, not at all, and through curl's -u option.
    // LoopbackTrust is left out, so the two cases without credentials are served too.
    auto server = StartServer("<Access DefaultLevel='1'><User Name='anna' Password='annapw' Level='6'/></Access>");
    // The expected stream addresses need the port of this run, so they are put together here.
    const std::string host = "127.0.0.1:" + std::to_string(server->TCPPort());
    struct Case {
        std::string path;
        std::string curlArguments;
        std::vector<std::string> fragments;
    };
    // The number in an address is the channel index plus 1: camera_1 is the 640 by 360 channel.
    // Camera 2 has no known size and the microphone page has no picture, so both players fall back
    // to 320 by 240. The addresses repeat the browser's Host header when it is usable and
    // otherwise name the server's own address.
    const Case cases[] = {
        {"/stream/device_42_camera_1.html?username=anna&password=annapw", "",
         {"<title>Gate &lt;cam&gt; &amp; co</title>",
          "<script src=\"/flvplayer.js\" type=\"text/javascript\"></script>",
          "<H1>Gate &lt;cam&gt; &amp; co</H1>", "Devices List</a>", "<H2>Video Channel: 1</H2>",
          "<div style='width:640px;height:360px'><div id=\"altContent\"><h1>QVX Video</h1><p>Alternative "
          "content</p></div></div><p id=\"PlayerStatus\"></p>",
          "FLVPlayer.play(\"altContent\", \"VideoObject\", \"PlayerStatus\", \"/stream/device_42_camera_1.flv\", "
          "true);",
          "<p>RTSP: rtsp://" + host + "/stream/device_42_camera_1.sdp<br/>RTMP: rtmp://" + host +
              "/live/device_42_camera_1<br/>HTTP-FLV: http://" + host + "/stream/device_42_camera_1.flv</p>"}},
        {"/stream/device_42_camera_1_mic_1.html", "",
         {"<H2>Video Channel: 1</H2><H2>Audio Channel: Mic &lt;1&gt;</H2>",
          "\"/stream/device_42_camera_1_mic_1.flv\", true);", "<a href='/videostreams.html'>"}},
        // The RTMP page plays the same stream as HTTP-FLV; a Host without a port gets the server's.
        {"/stream/rtmp/device_42_camera_2", "-H 'Host: localhost'",
         {"\"/stream/device_42_camera_2.flv\", true);", "<H2>Video Channel: Yard</H2>",
          "width:320px;height:240px",
          "RTMP: rtmp://localhost:" + std::to_string(server->TCPPort()) + "/live/device_42_camera_2<br/>"}},
        // A Host header that is no plain host name is not written into the page.
        {"/stream/device_42_mic_1.html", "-H 'Host: a<b>' -u anna:annapw",
         {"<H2>Audio Channel: Mic &lt;1&gt;</H2>", "width:320px;height:240px",
          "HTTP-FLV: http://" + host + "/stream/device_42_mic_1.flv</p>"}},
    };
    for (const Case& c : cases) {
        // The second argument is pasted in as curl options, so a case can set its Host header or
        // its login.
        const std::string reply = Get(*server, c.path, c.curlArguments);
        ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.path << reply;
        const std::string page = BodyOf(reply);
        for (const std::string& fragment : c.fragments)
            EXPECT_NE(page.find(fragment), std::string::npos) << c.path << ": " << fragment << "\n" << page;
        // No page has a b tag of its own, so a match would mean that the Host header of the last
        // case was copied into the page.
        EXPECT_EQ(page.find("<b>"), std::string::npos) << c.path;
        EXPECT_EQ(page.find("annapw"), std::string::npos) << c.path;
        EXPECT_EQ(page.find("up="), std::string::npos) << c.path;
        ExpectHtmlLintClean(page, "player");
    }
    struct Refusal {
        const char* path;
        const char* text;
    };
    // An address that does not parse is told apart from one that parses but names no registered
    // device: device 0, a missing channel and a channel "x" are invalid, while device 7 is simply
    // not found.
    const Refusal refusals[] = {
        {"/stream/device_0_camera_1.html", "Invalid parameters"},
        {"/stream/device_42.html", "Invalid parameters"},
        {"/stream/device_42_camera_x.html", "Invalid parameters"},
        {"/stream/device_7_camera_1.html", "Device not found"},
    };
    for (const Refusal& r : refusals) {
        const std::string reply = Get(*server, r.path);
        EXPECT_NE(reply.find(r.text), std::string::npos) << r.path << ": " << reply;
        // A refusal must not load the player script either.
        EXPECT_EQ(reply.find("flvplayer"), std::string::npos) << r.path;
    }
    // The same stream name with an unknown extension is no page at all, hence 404 and not "Invalid
    // parameters".
    EXPECT_EQ(Get(*server, "/stream/device_42_camera_1.txt").rfind("HTTP/1.1 404 Not Found", 0), 0u);
    ExpectNoSecretsLogged();
}

TEST_F(DevicePagesTest, PlayerPageOfADeviceTheBrowserMayNotWatchIsAccessDenied) {
    auto server = StartServer(
        "<Access DefaultLevel='1' LoopbackTrust='false'><User Name='anna' Password='annapw' "
        "Level='4'/></Access>");
    // The login itself is valid, so the refusal comes from level 4 being too low to watch the
    // device.
    const std::string reply =
        Get(*server, "/stream/device_42_camera_1.html", std::string(kRemoteHost) + " -u anna:annapw");
    EXPECT_NE(reply.find("Access Denied"), std::string::npos) << reply;
}

// "/playfile.html?src=..." plays a stored FLV file; only this server's stored FLV addresses are
// taken, each written into the page escaped.
TEST_F(DevicePagesTest, FilePlayerPagePlaysOnlyStoredFLVFilesOfThisServer) {
    auto server = StartServer();
    const std::string host = "127.0.0.1:" + std::to_string(server->TCPPort());
    // The src value decodes to /Recordings/2026/12 December/a'bé.flv. The space, the quote and the
    // two-byte letter need different treatment in each place where the page writes the address.
    const std::string reply =
        Get(*server, "/playfile.html?src=%2FRecordings%2F2026%2F12%20December%2Fa%27b%C3%A9.flv");
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    const std::string page = BodyOf(reply);
    // The title uses HTML entities, so the quote becomes &#39;. The HTTP address is
    // percent-encoded, so the space becomes %20. Inside the script string the percent sign is
    // itself written as \x25, so the same space appears there as \x2520 and the quote as \x2527.
    // The last argument is false here, while the live stream pages pass true.
    for (const std::string& fragment :
         {std::string("<title>a&#39;b\xC3\xA9.flv</title>"), std::string("<script src=\"/flvplayer.js\""),
          std::string("<a href='/Recordings/2026/12 December/'>Files List</a>"),
          std::string("FLVPlayer.play(\"altContent\", \"VideoObject\", \"PlayerStatus\", "
                      "\"/Recordings/2026/12\\x2520December/a\\x2527b\\x25C3\\x25A9.flv\", false);"),
          "<p>HTTP: http://" + host + "/Recordings/2026/12%20December/a%27b%C3%A9.flv</p>"})
        EXPECT_NE(page.find(fragment), std::string::npos) << fragment << "\n" << page;
    ExpectHtmlLintClean(page, "file player");
    // In order: no address, a file that is not FLV, an address of another host, a path that climbs
    // out with "..", a path starting with two slashes, which a browser would take for another
    // host, and one that decodes to a name ending in ".flv?x" and so not in ".flv".
    for (const char* refused :
         {"/playfile.html", "/playfile.html?src=%2FRecordings%2Fa.mp4", "/playfile.html?src=http://x.example/a.flv",
          "/playfile.html?src=%2FRecordings%2F..%2Fa.flv", "/playfile.html?src=%2F%2Fx.example%2FRecordings%2Fa.flv",
          "/playfile.html?src=%2FRecordings%2Fa%3C%22%3E.flv%3Fx"}) {
        const std::string answer = Get(*server, refused);
        EXPECT_NE(answer.find("Invalid parameters"), std::string::npos) << refused << answer;
        // The refusal must not contain a player that would start the address anyway.
        EXPECT_EQ(answer.find("FLVPlayer.play"), std::string::npos) << refused;
    }
}

TEST_F(DevicePagesTest, StaticResourcesHaveTheirTypesAndHeadLengths) {
    auto server = StartServer();
    struct Case {
        const char* path;
        const char* type;
        // The first bytes of the body, which show that the content fits the declared type. It is
        // used as a C string, so it must not contain a zero byte.
        const char* magic;
    };
    // The player script is requested in mixed case although its first line names it in lower case,
    // so the letter case of an address does not matter here either.
    const Case cases[] = {
        {"/swfobject.js", "text/javascript", "/* swfobject.js"},
        {"/FLVPlayer.js", "text/javascript", "/* flvplayer.js"},
        {"/images/back.gif", "image/gif", "GIF89a"},
        {"/images/folder.gif", "image/gif", "GIF89a"},
        {"/images/film.png", "image/png", "\x89PNG"},
        {"/images/text.jpg", "image/jpg", "\xff\xd8\xff"},
        {"/images/hand_point.png", "image/png", "\x89PNG"},
        {"/images/tape.png", "image/png", "\x89PNG"},
        {"/images/xml.jpg", "image/jpg", "\xff\xd8\xff"},
        {"/images/windows_small.jpg", "image/jpg", "\xff\xd8\xff"},
    };
    for (const Case& c : cases) {
        const std::string reply = Get(*server, c.path);
        ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.path;
        EXPECT_NE(reply.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos) << c.path;
        EXPECT_EQ(reply.find("no-cache"), std::string::npos) << c.path;  // cacheable
        const std::string body = BodyOf(reply);
        EXPECT_EQ(body.rfind(c.magic, 0), 0u) << c.path;
        // Both sides count bytes, so this also shows that the body came through curl whole, zero
        // bytes included; the HEAD comparison below builds on that.
        EXPECT_EQ(ContentLength(reply), static_cast<long>(body.size())) << c.path;
        const std::string head = Curl("-i -I '" + Url(*server, c.path) + "'");
        EXPECT_EQ(ContentLength(head), static_cast<long>(body.size())) << c.path;
        EXPECT_EQ(BodyOf(head), "") << c.path;
    }
    // No Flash movie is served: no current browser plays one.
    for (const char* movie : {"/expressInstall.swf", "/playfile.swf", "/playstream.swf"})
        EXPECT_EQ(Get(*server, movie).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << movie;
    // The images decode: ffprobe reads each as a 16 by 16 picture.
    for (const char* image : {"/images/back.gif", "/images/film.png", "/images/xml.jpg"}) {
        // Sends the bytes straight from curl to ffprobe. With csv=p=0 the section name is left
        // out, so a good image prints just "16,16" and a newline, and one that cannot be decoded
        // prints something else.
        const SShellResult probe = RunShellWithInput(
            "curl -s '" + Url(*server, image) +
                "' | ffprobe -v error -show_entries stream=width,height -of csv=p=0 -i pipe:0",
            "", 30);
        EXPECT_EQ("16,16\n", probe.output) << image;
    }
}

TEST_F(DevicePagesTest, IconGifsAreServedWithTheirExactBytes) {
    auto server = StartServer();
    struct Case {
        const char* path;
        const char* sha256;  // of the whole file, as sha256sum prints it
    };
    const Case cases[] = {
        {"/images/back.gif", "8efde7ac0a151aee88112ae3dd96a728b7311acc41ca7807d44e33b470e16221"},
        {"/images/folder.gif", "b12379446c6430269780f209b208257d132df60c55c6a3b98dd138f8bcd258b4"},
    };
    for (const Case& c : cases) {
        // Runs curl without -i, so the digest covers the body alone. sha256sum reads a pipe here
        // and prints a dash for the file name, which the expected text below appends.
        const SShellResult digest = RunShellWithInput("curl -s '" + Url(*server, c.path) + "' | sha256sum", "", 30);
        EXPECT_EQ(std::string(c.sha256) + "  -\n", digest.output) << c.path;
    }
}

TEST_F(DevicePagesTest, CommandPagesSendOneCommandOrRefuse) {
    auto server = StartServer();
    struct Case {
        bool post;
        const char* path;
        const char* parameters;
        const char* statusLine;
        int32_t commandType;  // 0: nothing sent; -1: the server's recorder took it (see below)
    };
    // The rows fix what the pages accept. Operation may be in capitals but direction may not: MOVE
    // passes and IN is refused. Angle 0 is valid, speed 0 is not. A port value of 1 passes, while
    // 2, -1 and a missing value are refused. A record request needs a camera or a microphone, and
    // stopping a channel that is not being recorded succeeds without sending anything.
    const Case cases[] = {
        {false, "/commands/ptz", "device_id=42&index=0&operation=move&angle=0&speed=5&time=2", "200 OK", 21},
        {false, "/commands/ptz", "device_id=42&index=0&operation=move&angle=0&speed=0&time=2",
         "400 Bad Request", 0},
        {true, "/commands/ptz", "device_id=42&index=1&operation=MOVE&angle=90&speed=3&time=1", "200 OK", 21},
        {false, "/commands/ptz", "device_id=42&index=0&operation=zoom&direction=in&time=5", "200 OK", 24},
        {false, "/commands/ptz", "device_id=42&index=0&operation=zoom&direction=IN&time=5", "400 Bad Request",
         0},
        {false, "/commands/ptz", "device_id=42&index=0&operation=zoom&time=5", "400 Bad Request", 0},
        {false, "/commands/ptz", "device_id=42&index=0&operation=tilt", "400 Bad Request", 0},
        {false, "/commands/ptz", "device_id=0&index=0&operation=move&angle=0&speed=5&time=2",
         "400 Bad Request", 0},
        {false, "/command/setportvalue", "device_id=42&index=2", "400 Bad Request", 0},
        {false, "/command/setportvalue", "device_id=42&index=2&value=2", "400 Bad Request", 0},
        {false, "/command/setportvalue", "device_id=42&index=2&value=-1", "400 Bad Request", 0},
        {true, "/Command/SetPortValue", "device_id=42&index=2&value=1", "200 OK", 12},
        {false, "/command/sms", "device_id=42&phone_number=%2B15551234&message=Hello%20%C3%A9", "200 OK", 61},
        {false, "/command/sms", "device_id=42&phone_number=&message=x", "400 Bad Request", 0},
        {true, "/command/record", "device_id=42&video_ch=0&target=device&action=start", "200 OK", -1},
        {true, "/command/record", "device_id=42&video_ch=1&target=server&action=stop", "200 OK", 0},
        {true, "/command/record", "device_id=42&audio_ch=0&target=device&action=stop", "200 OK", 0},
        {true, "/command/record", "device_id=42&target=device&action=start", "400 Bad Request", 0},
        {true, "/command/record", "device_id=42&audio_ch=0&target=cloud&action=start", "400 Bad Request", 0},
        {true, "/command/record", "device_id=42&audio_ch=0&target=device&action=pause", "400 Bad Request", 0},
    };
    for (const Case& c : cases) {
        // The same parameters travel in the body of a POST or behind the question mark of a GET,
        // and the page must read them alike.
        const std::string reply = c.post ? Post(*server, c.path, c.parameters)
                                         : Get(*server, std::string(c.path) + "?" + c.parameters);
        EXPECT_EQ(reply.rfind(std::string("HTTP/1.1 ") + c.statusLine + "\r\n", 0), 0u)
            << c.path << "?" << c.parameters << "\n"
            << reply;
        // Read right after the reply and without waiting, so a page must have handed its command
        // to the device before it answers. Taking the list for each row also keeps the commands of
        // one row from being counted in the next.
        const std::vector<SCaptureDeviceCommand> commands = m_device->TakeCommands();
        if (c.commandType == 0) {
            EXPECT_TRUE(commands.empty()) << c.path << "?" << c.parameters;
        } else if (c.commandType < 0) {
            // A local device records through this server's recorders, which ask it for the media.
            EXPECT_FALSE(commands.empty()) << c.path << "?" << c.parameters;
            // The number of requests for media is left open; what matters is that nothing else was
            // sent.
            for (const SCaptureDeviceCommand& command : commands)
                EXPECT_EQ(kCommandStartStreaming, command.Type);
        } else {
            // Must stop the test if it fails, as the next lines read the first element.
            ASSERT_EQ(1u, commands.size()) << c.path << "?" << c.parameters;
            EXPECT_EQ(c.commandType, commands[0].Type);
            EXPECT_EQ(42, commands[0].DeviceID);
        }
    }
    // The fields of a few of them.
    Get(*server, "/commands/ptz?device_id=42&index=1&operation=move&angle=45&speed=5&time=2");
    Get(*server, "/commands/ptz?device_id=42&index=0&operation=zoom&direction=out&time=7");
    Get(*server, "/command/sms?device_id=42&phone_number=%2B15551234&message=Hello%20%C3%A9");
    const std::vector<SCaptureDeviceCommand> commands = m_device->TakeCommands();
    ASSERT_EQ(3u, commands.size());
    EXPECT_EQ(1, commands[0].Index);
    EXPECT_EQ(45, commands[0].Angle);
    EXPECT_EQ(5, commands[0].CameraSpeed);
    EXPECT_EQ(2, commands[0].TimeInMilliseconds);
    // Direction "out" arrives as 2.
    EXPECT_EQ(2, commands[1].ZoomDirection);
    EXPECT_EQ(7, commands[1].TimeInMilliseconds);
    // The plus sign is sent as %2B because a bare plus stands for a space in form encoding, as in
    // the stream name of the client stream test.
    EXPECT_EQ(u"+15551234", commands[2].PhoneNumber);
    // %C3%A9 is one letter in UTF-8 and must arrive as the single UTF-16 unit U+00E9, not as two
    // characters.
    EXPECT_EQ(u"Hello \u00e9", commands[2].Text);
    // A POST whose address carries a query matches no page.
    EXPECT_EQ(
        Post(*server, "/command/sms?x=1", "device_id=42&phone_number=1&message=x").rfind("HTTP/1.1 404", 0),
        0u);
    EXPECT_TRUE(m_device->TakeCommands().empty());
}

TEST_F(DevicePagesTest, CommandPagesChallengeAUserBelowTheActiveLevel) {
    auto server = StartServer(
        "<Access DefaultLevel='1' LoopbackTrust='false'><User Name='anna' Password='annapw' "
        "Level='5'/></Access>");
    const std::string options = std::string(kRemoteHost) + " -u anna:annapw";
    // The requests are well formed and like those that succeed for a trusted browser in the test
    // above, so the challenge can come only from the user's level of 5.
    for (const char* path : {"/commands/ptz?device_id=42&index=0&operation=move&angle=0&speed=5&time=2",
                             "/command/setportvalue?device_id=42&index=2&value=1",
                             "/command/sms?device_id=42&phone_number=1&message=x"}) {
        EXPECT_EQ(Get(*server, path, options).rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << path;
    }
    EXPECT_EQ(Post(*server, "/command/record", "device_id=42&video_ch=0&target=device&action=start", options)
                  .rfind("HTTP/1.1 401 Unauthorized\r\n", 0),
              0u);
    // A refusal must come before the command is sent, so the status alone is not enough.
    EXPECT_TRUE(m_device->TakeCommands().empty());
    ExpectNoSecretsLogged();
}

TEST_F(DevicePagesTest, ClientStreamPagesListEditSetAndDeleteWithoutShowingThePassword) {
    auto server = StartServer();
    const std::string list = BodyOf(Get(*server, "/client_streams?device_id=42"));
    // The "Add stream" link carries index 1, one past the single stream of the device. Ampersands
    // inside the links are written as entities, as HTML attributes require.
    const char* const kListFragments[] = {
        "<title>Gate &lt;cam&gt; &amp; co: Client Streams</title>",
        "<H1>Gate &lt;cam&gt; &amp; co: Client Streams</H1>",
        "<a href='videostreams.html'>Main Menu</a>",
        "<td>True</td><td>Out &lt;b&gt;1&lt;/b&gt;</td><td>rtmp://media.example/app/s?a=1&amp;b=&quot;2&quot;</td>",
        "edit_client_stream?device_id=42&amp;index=0",
        "delete_client_stream?device_id=42&amp;index=0",
        "<a href='delete_all_client_streams?device_id=42'>Delete all</a>",
        "<a href='edit_client_stream?device_id=42&amp;index=1'>Add stream</a>",
    };
    for (const char* fragment : kListFragments)
        EXPECT_NE(list.find(fragment), std::string::npos) << fragment << list;
    EXPECT_EQ(list.find(kStreamPassword), std::string::npos);
    ExpectHtmlLintClean(list, "client_streams");

    const std::string edit = BodyOf(Get(*server, "/edit_client_stream?device_id=42&index=0"));
    // The hidden index fields and the preselected options must agree: video index 1 goes with
    // Camera 2, audio index -1 with None and protocol 1 with TCP. The password field is sent
    // empty, although the device has a password stored.
    const char* const kEditFragments[] = {
        "<title>Gate &lt;cam&gt; &amp; co: Out &lt;b&gt;1&lt;/b&gt;</title>",
        "action='set_client_stream'",
        "name='stream_index' value='0'",
        "name='vid_ch_index' value='1'",
        "name='aud_ch_index' value='-1'",
        "name='trans_proto' value='1'",
        "name='enable' checked",
        "name='stream_name' value='Out &lt;b&gt;1&lt;/b&gt;'",
        "<option selected>None</option><option>Microphone 1</option>",
        "<option>None</option><option>Camera 1</option><option selected>Camera 2</option>",
        "<option>Any</option><option selected>TCP</option><option>UDP</option>",
        "name='stream_username' value='bob'",
        "type='password' name='stream_password' value=''",
        "<input type='submit' value='Apply'/>",
    };
    for (const char* fragment : kEditFragments)
        EXPECT_NE(edit.find(fragment), std::string::npos) << fragment << edit;
    EXPECT_EQ(edit.find(kStreamPassword), std::string::npos);
    ExpectHtmlLintClean(edit, "edit_client_stream");

    // An index equal to the number of streams opens an empty form for a new one. Its title counts
    // from 1, so index 1 is "Stream 2", and it starts out enabled, on the first camera and with an
    // rtsp address begun.
    const std::string added = BodyOf(Get(*server, "/edit_client_stream?device_id=42&index=1"));
    EXPECT_NE(added.find("<title>Gate &lt;cam&gt; &amp; co: Stream 2</title>"), std::string::npos) << added;
    EXPECT_NE(added.find("name='stream_address' size='60' value='rtsp://'"), std::string::npos);
    EXPECT_NE(added.find("name='enable' checked"), std::string::npos);
    EXPECT_NE(added.find("name='vid_ch_index' value='0'"), std::string::npos);
    struct Refusal {
        const char* path;
        const char* text;
    };
    // Editing allows one index past the end but deleting does not: with one stream stored, edit
    // takes index 1 and refuses 2, while delete already refuses 1.
    const Refusal refusals[] = {
        {"/edit_client_stream?device_id=42&index=2", "Invalid stream index"},
        {"/edit_client_stream?device_id=0&index=0", "Invalid device identifier"},
        {"/client_streams?device_id=7", "device not found"},
        {"/client_streams", "Invalid device identifier"},
        {"/delete_client_stream?device_id=42&index=1", "Invalid media stream index"},
        {"/delete_client_stream?device_id=7&index=0", "Device offline"},
        {"/delete_all_client_streams?device_id=-3", "Invalid device identifier"},
    };
    for (const Refusal& r : refusals) {
        const std::string reply = Get(*server, r.path);
        EXPECT_NE(reply.find("Content-Type: text/plain"), std::string::npos) << r.path;
        // Compares the whole body, so a refusal is this one line of plain text without any page
        // around it.
        EXPECT_EQ(BodyOf(reply), r.text) << r.path;
    }
    // Listing, opening the forms and being refused must leave the device untouched. It also
    // empties the list before the set requests are counted.
    EXPECT_TRUE(m_device->TakeCommands().empty());

    // Set with an empty password keeps the stored one; a new one replaces it.
    const std::string set =
        Post(*server, "/set_client_stream",
             "device_id=42&stream_index=0&vid_ch_index=0&aud_ch_index=0&trans_proto=2&enable=on&"
             "stream_name=New+%3Cname%3E&stream_address=rtsp%3A%2F%2Fh%2Fs&stream_username=bob&"
             "stream_password=");
    EXPECT_NE(
        set.find("<title>Set Client Stream</title><meta http-equiv='refresh' "
                 "content='3;url=client_streams?device_id=42'/></head><body><p><h1>Request sent...</h1></p>"),
        std::string::npos)
        << set;
    // The enable field is missing here, which is how a browser sends a checkbox that is not
    // ticked, so the second command must arrive disabled.
    Post(*server, "/set_client_stream",
         "device_id=42&stream_index=1&vid_ch_index=1&aud_ch_index=-1&trans_proto=0&stream_name=B&"
         "stream_address=rtsp%3A%2F%2Fh%2Fb&stream_username=&stream_password=newStreamPW");
    std::vector<SCaptureDeviceCommand> commands = m_device->TakeCommands();
    ASSERT_EQ(2u, commands.size());
    EXPECT_EQ(kCommandSetMediaOutputStream, commands[0].Type);
    EXPECT_EQ(0, commands[0].Index);
    EXPECT_TRUE(commands[0].Enable);
    EXPECT_EQ(u"New <name>", commands[0].Name);
    EXPECT_EQ(u"rtsp://h/s", commands[0].Address);
    // The form left the password empty, so the page filled in the one stored in the device's
    // rules. The edit form shows an empty field, and without this step saving it unchanged would
    // wipe the password.
    EXPECT_EQ(u"s3cretStreamPW", commands[0].Password);
    EXPECT_EQ(0, commands[0].VideoChannel);
    EXPECT_EQ(0, commands[0].AudioChannel);
    EXPECT_EQ(2, commands[0].TransportProtocol);
    EXPECT_EQ(1, commands[1].Index);
    EXPECT_FALSE(commands[1].Enable);
    EXPECT_EQ(u"newStreamPW", commands[1].Password);

    // Index 0 can still be deleted because RecordingDevice only notes commands, so the stream from
    // MakeDevice is unchanged by the set requests.
    EXPECT_NE(Get(*server, "/delete_client_stream?device_id=42&index=0")
                  .find("<title>Delete Client Stream</title>"),
              std::string::npos);
    EXPECT_NE(Get(*server, "/delete_all_client_streams?device_id=42")
                  .find("<title>Delete All Client Streams</title>"),
              std::string::npos);
    commands = m_device->TakeCommands();
    ASSERT_EQ(2u, commands.size());
    EXPECT_EQ(kCommandDeleteMediaOutputStream, commands[0].Type);
    EXPECT_EQ(0, commands[0].Index);
    EXPECT_EQ(kCommandDeleteAllMediaOutputStreams, commands[1].Type);
    // Placed last so that the records of the request with the new password are searched as well.
    ExpectNoSecretsLogged();
}

TEST_F(DevicePagesTest, AUserBelowLevelEightMayReadButNotChangeClientStreams) {
    auto server = StartServer(
        "<Access DefaultLevel='1' LoopbackTrust='false'><User Name='anna' Password='annapw' "
        "Level='7'/></Access>");
    const std::string options = std::string(kRemoteHost) + " -u anna:annapw";
    // Reading is still allowed at level 7, which shows that the refusals below concern the change
    // and not the login or the device.
    EXPECT_NE(Get(*server, "/client_streams?device_id=42", options).find("Client Streams</H1>"),
              std::string::npos);
    EXPECT_EQ(BodyOf(Get(*server, "/delete_client_stream?device_id=42&index=0", options)), "Not allowed");
    EXPECT_EQ(BodyOf(Get(*server, "/delete_all_client_streams?device_id=42", options)), "Not allowed");
    EXPECT_EQ(BodyOf(Post(*server, "/set_client_stream", "device_id=42&stream_index=0", options)),
              "Not allowed");
    // Nor does the devices page offer the link.
    const std::string page = BodyOf(Get(*server, "/videostreams.html", options));
    // Proves that the user sees the device at all; without it the missing link in the next check
    // could come from an empty list.
    EXPECT_NE(page.find("device_42_camera_1.html"), std::string::npos) << page;
    EXPECT_EQ(page.find("client_streams"), std::string::npos);
    EXPECT_TRUE(m_device->TakeCommands().empty());
    ExpectNoSecretsLogged();
}

}  // namespace

namespace {

// The real program, headless in a network namespace of its own, with a Python XML device peer.
TEST(DevicePagesProgramTest, ProgramServesTheDevicePagesOfADevicePeer) {
    // Takes the program from the build directory, so the app target has to be built before this
    // test can pass.
    const std::string program = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";
    ASSERT_TRUE(std::filesystem::exists(program)) << program << " is built with the app target";
    TempDirectory work;
    const std::string output = work.Join("pages.txt");
    // The timeout command ends a hanging script after 120 seconds with a non-zero status, which
    // fails the check on RunNetCommand. Both output streams go to a file, so the script's messages
    // can be read once the namespace run is over.
    const std::string command = "timeout 120 python3 '" +
                                SourcePath("tests/server/scripts/device_pages_program.py") + "' '" + program +
                                "' '" + work.Join("data") + "' > '" + output + "' 2>&1";
    // The outer check covers the namespace run itself, the inner one the exit status of the
    // script.
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; }, 150'000));
    const std::string lines = RunShellWithInput("cat '" + output + "'", "", 10).output;
    // These are lines the script prints about its own checks. They are searched one by one, so
    // their order is not tested, and the full output is shown when one is missing.
    for (const char* line :
         {"synced True", "devices page escaped True", "ptz OK", "device command Move Camera",
          "client streams True", "swfobject head length True", "program exit 0"}) {
        EXPECT_NE(lines.find(line), std::string::npos) << line << "\n" << lines;
    }
}

}  // namespace
