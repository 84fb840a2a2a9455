// The manager's pages and the social network handling with a local capture device registered: the
// user menu lists the device (its texts escaped), and the broadcast service's reply is acted on as the
// logs tell.
#include <gtest/gtest.h>

#include <string>

#include "records/CaptureDeviceRules.h"
#include "server/messages/SocialNetwork1.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;

// Each test starts its own manager from the fixture's provider, traffic listener and logger. The
// two helpers supply a fake device with known texts and turn one web reply into searchable log
// text.
class PagesManagerTest : public ManagerLoopbackFixture {
  protected:
    // The same `video` object is pushed twice and named only in between. As push_back copies it,
    // the first channel keeps an empty name and the second is "Yard", which gives the menu test
    // one channel of each kind.
    CStickyPtr<FakeDeviceHandler> MakeDevice() {
        CStickyPtr<FakeDeviceHandler> device = MakeSticky<FakeDeviceHandler>(42);
        device->status.Name = u"Gate <cam> & co";
        SVideoChannelStatus video;
        video.Enable = true;
        device->status.VideoChannels.push_back(video);
        video.Name = u"Yard";
        device->status.VideoChannels.push_back(video);
        return device;
    }
    // Feeds `text` to the manager as a web reply and returns the message texts logged meanwhile,
    // one per line. The logger is cleared first and not afterwards, so a caller can still look up
    // the full records of this one reply.
    std::string Reply(RunningManager& server, const std::string& text,
                      SSocialNetwork1Parameters& parameters) {
        logger.Clear();
        server.manager->HandleSocialNetwork1WebReply(0, reinterpret_cast<const uint8_t*>(text.data()),
                                                     static_cast<int32_t>(text.size()), &parameters);
        std::string texts;
        for (const CMemoryLogger::SEntry& entry : logger.Entries()) {
            // Narrows character by character, which keeps ASCII intact; the messages searched for
            // below are plain ASCII.
            std::string line(entry.Text.begin(), entry.Text.end());
            texts += line + "\n";
        }
        return texts;
    }
};

TEST_F(PagesManagerTest, UserMenuListsTheLocalDeviceWithItsTextsEscaped) {
    RunningManager server(&provider, &traffic, &logger);
    CStickyPtr<FakeDeviceHandler> device = MakeDevice();
    server.manager->RegisterCaptureDeviceHandler(device.Get());
    ASSERT_TRUE(server.Start());
    const std::string page = Curl("-u anna:x '" + Url(server, "/user_menu") + "'");
    // The ampersand has to be escaped before the angle brackets, or in the same pass; otherwise
    // "<cam>" would come out as "&amp;lt;cam&amp;gt;".
    EXPECT_NE(page.find("<LI>Gate &lt;cam&gt; &amp; co<UL>"), std::string::npos) << page;
    // The channel without a name is listed by its number, and numbers count from 1: index 0
    // becomes camera_1.
    EXPECT_NE(page.find("<a href=\"/stream/device_42_camera_1.html\">Camera 1</a>"), std::string::npos)
        << page;
    EXPECT_NE(page.find("<a href=\"/stream/device_42_camera_2.html\">Yard</a>"), std::string::npos) << page;
    EXPECT_NE(page.find("client_streams?device_id=42"), std::string::npos);  // a local browser: level 8
    EXPECT_NE(page.find("You are logged in as anna."), std::string::npos);
    EXPECT_EQ(page.find("password"), std::string::npos);
}

TEST_F(PagesManagerTest, SocialNetworkRepliesAreActedOnAsLogged) {
    RunningManager server(&provider, &traffic, &logger);
    SSocialNetwork1Parameters parameters;
    // This has to run before a device is registered: even a well-formed reply then ends at the
    // missing device.
    EXPECT_NE(
        Reply(server, "<response/>", parameters).find("No capture device for social network 1 web reply"),
        std::string::npos);
    logger.Clear();
    EXPECT_FALSE(server.manager->SendSocialNetwork1WebRequest(0, nullptr));
    EXPECT_TRUE(logger.Contains(u"No social network 1 parameters for web request"));

    CStickyPtr<FakeDeviceHandler> device = MakeDevice();
    SMediaOutputStream stream;
    stream.Enable = true;
    // This address is what later replies are compared with, so it must be stored before they are
    // handled.
    stream.Address = u"rtmp://live.example/app/key";
    ASSERT_TRUE(device->rules.SetMediaOutputStream(0, stream));
    server.manager->RegisterCaptureDeviceHandler(device.Get());

    // The next four replies each fail one step later than the one before: no text, text that is
    // not XML, a wrong root element, and a right root without a URL.
    EXPECT_NE(Reply(server, "", parameters).find("Empty social network 1 reply for web request"),
              std::string::npos);
    EXPECT_NE(Reply(server, "<html>", parameters).find("XML parsing of social network 1 web response failed"),
              std::string::npos);
    EXPECT_NE(Reply(server, "<error/>", parameters).find("Unexpected social network 1 web reply root"),
              std::string::npos);
    EXPECT_NE(
        Reply(server, "<response/>", parameters).find("No broadcast URL found in social network 1 web reply"),
        std::string::npos);
    // The URL is wrapped in a space and a line break, so it equals the stored address only once
    // trimmed.
    const std::string same =
        Reply(server, "<response><broadcastURL> rtmp://live.example/app/key\n</broadcastURL></response>",
              parameters);
    EXPECT_NE(same.find("Social network 1 web reply with existing stream"), std::string::npos) << same;
    EXPECT_NE(same.find("Disconnecting social network 1 API connection"), std::string::npos);
    EXPECT_EQ(same.find("Setting new media output stream"), std::string::npos);
    const std::string other =
        Reply(server, "<response><broadcastURL>rtmp://live.example/app/other</broadcastURL></response>",
              parameters);
    EXPECT_NE(other.find("Setting new media output stream for social network"), std::string::npos) << other;
    // The record is still there from the last reply. Its previous address also shows that the
    // matching reply before it left the stored stream unchanged.
    const CMemoryLogger::SEntry entry = logger.Find(u"Setting new media output stream for social network");
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"broadcast URL"), u"rtmp://live.example/app/other");
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Previous address"), u"rtmp://live.example/app/key");
}

// Each call spoils one argument and keeps the others usable: a null provider, an empty host, port
// 0, and port 70000, which is above the 65535 limit.
TEST_F(PagesManagerTest, ABroadcastAnnouncementNeedsAProviderAServiceAndAPort) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    SSocialNetwork1Parameters parameters;
    EXPECT_FALSE(server.manager->StartSocialNetworkBroadcast(nullptr, "127.0.0.1", 8080, parameters));
    EXPECT_FALSE(server.manager->StartSocialNetworkBroadcast(&provider, "", 8080, parameters));
    EXPECT_FALSE(server.manager->StartSocialNetworkBroadcast(&provider, "127.0.0.1", 0, parameters));
    EXPECT_FALSE(server.manager->StartSocialNetworkBroadcast(&provider, "127.0.0.1", 70000, parameters));
    // The log is not cleared between the calls, so this one check covers all four refusals.
    EXPECT_FALSE(logger.Contains(u"Connecting to social network 1"));
    // A web-request conversation the manager did not open has no announcement: nothing is sent.
    CStickyPtr<CMessagingConnectionContext> stranger = MakeSticky<CMessagingConnectionContext>(true);
    EXPECT_FALSE(server.manager->SendWebRequest(stranger.Get(), 12345));
    EXPECT_TRUE(logger.Contains(u"No social network 1 parameters for web request"));
}

}  // namespace
