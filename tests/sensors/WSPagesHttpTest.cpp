// The sensor pages as a web-server extension, offered requests by the real dispatch on a real TCP
// connection and fetched by curl.
#include <gtest/gtest.h>

#include <string>

#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "sensors/WSParameterCatalog.h"
#include "tests/network/doubles/PollingLoop.h"
#include "tests/sensors/doubles/HttpFront.h"
#include "tests/sensors/doubles/PageDoubles.h"
#include "tests/support/ShellPipe.h"

namespace {

// Runs the whole request path: curl connects to a listening socket, the polling loop serves its
// traffic, and the front passes requests to the extension that renders the pages. The loop is
// built on the traffic listener and is therefore declared after it.
class PagesHttpTest : public ::testing::Test {
  protected:
    // The provider gets its socket factory and traffic listener here, before SetUp asks it for a
    // server.
    PagesHttpTest() {
        provider.SetSocketObjectFactory(GetTransportObjectFactory());
        provider.SetSocketTrafficListener(&traffic);
    }
    void SetUp() override {
        ASSERT_TRUE(IsToolAvailable("curl"));
        ASSERT_TRUE(IsToolAvailable("xmllint"));
        extension->SetWireConnection(&wire);
        front.RegisterExtension(extension.Get());
        // Port 0 lets the system choose a free one; the call writes the chosen number back, and
        // the base address is built from it.
        uint32_t port = 0;
        server = provider.CreateConnectionsServer("127.0.0.1", &port, &front);
        ASSERT_TRUE(server);
        base = "http://127.0.0.1:" + std::to_string(port);
        // One sensor with a name that needs escaping.
        CStickyPtr<CWSDevicesMap> map = extension->GetDevicesMap();
        // Holds all five characters that HTML treats specially, so a page that misses any of them
        // shows up.
        const std::string name = "Hall <\"&'>";
        SWireFrameHeader header;
        header.Command = wcReport;
        header.Index = wspDeviceName;
        header.Size = static_cast<uint8_t>(name.size());
        header.Address = 0x2A51;
        map->ProcessWireMessage(header, reinterpret_cast<const uint8_t*>(name.data()));
        const uint8_t flags[2] = {0x01, 0x02};
        header.Index = wspFlags;
        header.Size = 2;
        map->ProcessWireMessage(header, flags);
        // Drops whatever the two reports made the extension send, so a test sees only frames
        // caused by its own requests.
        extension->ClearFrames();
    }
    void TearDown() override {
        // The server may be null, because TearDown also runs when an assertion in SetUp fails
        // before it is created. It is disconnected while the loop still runs, and the extension
        // stops last.
        if (server) server->Disconnect();
        loop.Stop();
        extension->Stop();
    }
    // curl's output: the body, then the status code on a line of its own.
    std::string Curl(const std::string& arguments) {
        // The status takes the last four characters, a newline and three digits, which the tests
        // cut off to get the body. Arguments pass through a shell, so callers must quote addresses
        // containing ? or &.
        return RunShellWithInput("curl -sS --max-time 10 -w '\\n%{http_code}' " + arguments, "", 20).output;
    }

    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    PollingLoop loop{&traffic};
    CStickyPtr<RecordingWebExtension> extension = MakeSticky<RecordingWebExtension>();
    StateWire wire;
    HttpFront front;
    CStickyPtr<IConnectionsListener> server;
    std::string base;
};

TEST_F(PagesHttpTest, CurlGetsWellFormedPages) {
    for (const char* path :
         {"/main_devices", "/edit_general_device?address=10833", "/edit_ports?address=10833",
          "/edit_accelerometer?address=10833", "/uart_exchange?address=10833", "/uart_out?address=10833",
          "/uart_in?address=10833", "/edit_uart_params?address=10833", "/edit_signal_params?address=10833",
          "/"}) {
        const std::string output = Curl("'" + base + path + "'");
        // Shorter output would make the unsigned size() - 4 wrap around, so the test stops here
        // first.
        ASSERT_GE(output.size(), 4u) << path;
        EXPECT_EQ("\n200", output.substr(output.size() - 4)) << path;
        const std::string body = output.substr(0, output.size() - 4);
        EXPECT_EQ(
            0u, body.find("<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>"))
            << path;
        // With --noout xmllint prints nothing but its complaints, and 2>&1 brings them into the
        // captured output; an empty string therefore means the page parsed without any.
        EXPECT_EQ("", RunShellWithInput("xmllint --html --noout - 2>&1", body, 20).output) << path;
        EXPECT_EQ(std::string::npos, body.find("Hall <")) << path;  // the name only ever escaped
    }
    EXPECT_NE(std::string::npos, Curl("'" + base + "/main_devices'").find("Hall &lt;&quot;&amp;&apos;&gt;"));
}

// The -d option makes curl send a POST. Port 6000 is 0x1770, so the frame holds one bundle record:
// length 2, parameter 37, then 0x70, 0x17 with the low byte first. The answer is a normal 200 page
// that names the next page, not an HTTP redirect status.
TEST_F(PagesHttpTest, CurlPostsAFormAndUnknownPathsAreNotFound) {
    const std::string output = Curl("-d 'address=10833&tcp_port=6000' '" + base + "/set_uart_params'");
    EXPECT_NE(std::string::npos, output.find("url=uart_exchange?address=10833"));
    EXPECT_EQ("\n200", output.substr(output.size() - 4));
    const std::vector<RecordingWebExtension::SFrame> frames = extension->Frames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ((RecordingWebExtension::SFrame{wcSet, kWireIndexBundle, 0x2A51, {2, 37, 0x70, 0x17}}),
              frames[0]);
    EXPECT_EQ("Page not found\n404", Curl("'" + base + "/nothing'"));
}

// A HEAD reply must announce the length that a GET would deliver. The GET output includes the four
// status characters added by Curl, so they are subtracted before comparing.
TEST_F(PagesHttpTest, HeadGetsTheHeaderWithoutTheBody) {
    const std::string get = Curl("'" + base + "/edit_uart_params?address=10833'");
    const std::string head =
        RunShellWithInput("curl -sS --max-time 10 -I '" + base + "/edit_uart_params?address=10833'", "", 20)
            .output;
    EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(std::string::npos, head.find("Content-Length: " + std::to_string(get.size() - 4) + "\r\n"));
    EXPECT_EQ(std::string::npos, head.find("<html>"));
}

}  // namespace
