// HTTP-FLV players that log in through the stream address ("/stream/<name>.flv?up=user,password")
// on a running relay server on loopback, read with curl: a good login gets the stream, a refused one
// gets no byte at all, a user name alone logs in with an empty password, and no password reaches
// the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "records/CaptureDeviceStatus.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;

constexpr const char* kAccess =
    "<Access DefaultLevel='1' LoopbackTrust='false'>"
    "<User Name='anna' Password='p,w%secret' Level='5'/>"
    "<User Name='kiosk' Password='' Level='5'/>"
    "<User Name='low' Password='lowsecret' Level='2'/>"
    "</Access>";
constexpr const char* kHead =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: video/x-flv\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
    "Pragma: no-cache\r\n\r\nD\r\n";

class HTTPFLVLoginTest : public ManagerLoopbackFixture {
  protected:
    void SetUp() override {
        m_device = MakeSticky<FakeDeviceHandler>(42);
        m_device->status.DeviceID = 42;
        SVideoChannelStatus video;
        video.Enable = true;
        m_device->status.VideoChannels.push_back(video);
        SAudioChannelStatus audio;
        audio.Enable = true;
        m_device->status.AudioChannels.push_back(audio);
        m_server.manager->RegisterCaptureDeviceHandler(m_device.Get());
        const std::string path = m_dir.File("access.xml");
        ASSERT_TRUE(WriteBytesToFile(path, kAccess));
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        ASSERT_TRUE(m_server.manager->LoadAccessFile(path));
        ASSERT_TRUE(m_server.Start());
    }

    // What a player reads from the stream address within a second or two, and curl's exit code (28:
    // the endless stream was still open when curl stopped; 52: the server closed without a byte).
    SShellResult Read(const std::string& query) {
        return RunShellWithInput("curl -s -i --raw --max-time 2 -H 'Host: relay.example' '" +
                                     Url(m_server, "/stream/device_42_camera_1_mic_1.flv" + query) + "'",
                                 "", 30);
    }

    ScratchDirectory m_dir;
    RunningManager m_server{&provider, &traffic, &logger};
    CStickyPtr<FakeDeviceHandler> m_device;
};

TEST_F(HTTPFLVLoginTest, UpValueLogsInAndARefusedLoginGetsNoAnswer) {
    struct Case {
        const char* query;
        bool streams;     // the head and the FLV file header, else
        bool challenged;  // 401, else no byte at all
    };
    const Case cases[] = {
        {"?up=anna,p%2Cw%25secret", true, false},  // the password's comma is encoded; split first
        {"?x=1&up=anna,p%2Cw%25secret&y=2", true, false},
        {"?up=kiosk", true, false},  // a user name alone: empty password
        {"?up=kiosk,", true, false},
        {"?up=anna,wrong", false, false},
        {"?up=anna", false, false},  // anna's password is not empty
        {"?up=nobody,x", false, false},
        {"?up=", false, false},
        {"?up=low,lowsecret", false, true},  // logged in, but below the guest level
        {"", false, true},                   // anonymous: the challenge
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const SShellResult result = Read(c.query);
        if (c.streams) {
            EXPECT_EQ(28, result.exitCode);
            ASSERT_EQ(0u, result.output.rfind(kHead, 0)) << result.output;
            const std::string header = result.output.substr(std::string(kHead).size(), 13);
            EXPECT_EQ(std::string("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13), header);
        } else if (c.challenged) {
            EXPECT_EQ(0u, result.output.rfind("HTTP/1.1 401 Unauthorized\r\n", 0)) << result.output;
        } else {
            EXPECT_EQ(52, result.exitCode) << result.output;
            EXPECT_EQ("", result.output);
        }
    }
    for (const CMemoryLogger::SEntry& entry : logger.Entries()) {
        EXPECT_EQ(entry.XML.find("secret"), std::string::npos) << entry.XML;
        EXPECT_EQ(entry.XML.find("p,w"), std::string::npos) << entry.XML;
    }
}

}  // namespace
