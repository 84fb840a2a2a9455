// The WebSocket of the server's pages against a running relay server on loopback: Python's websockets
// client and headless Chromium log in with the session cookie of a form login, exchange alive messages,
// ping and close; device packets reach a logged-in socket as binary messages; a browser without a
// login or from a page of another site cannot open the authenticated socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "records/BinaryPacketFields.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

class WebSocketPagesTest : public ManagerLoopbackFixture {
  protected:
    std::unique_ptr<RunningManager> StartServer() {
        const std::string path = m_dir.File("access.xml");
        EXPECT_TRUE(WriteBytesToFile(
            path, "<Access DefaultLevel='1'><User Name='anna' Password='annapw' Level='7'/></Access>"));
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        auto server = std::make_unique<RunningManager>(&provider, &traffic, &logger);
        EXPECT_TRUE(server->manager->LoadAccessFile(path));
        EXPECT_TRUE(server->Start());
        return server;
    }
    // Logs anna in through the form and returns the session id of the cookie.
    std::string LogIn(RunningManager& server) {
        const std::string reply =
            Curl("-i --data-binary 'username=anna&password=annapw' '" + Url(server, "/userlogin") + "'");
        const size_t begin = reply.find("Set-Cookie: usid=");
        EXPECT_NE(begin, std::string::npos) << reply;
        if (begin == std::string::npos) return {};
        return reply.substr(begin + 17, reply.find(';', begin + 17) - begin - 17);
    }
    size_t CountLogged(const std::u16string& text) {
        size_t count = 0;
        for (const CMemoryLogger::SEntry& entry : logger.Entries()) {
            std::string utf8(text.begin(), text.end());
            if (entry.XML.find(utf8) != std::string::npos) ++count;
        }
        return count;
    }

    ScratchDirectory m_dir;
};

TEST_F(WebSocketPagesTest, PythonWebSocketsClientLogsInByCookiePingsAndCloses) {
    ASSERT_TRUE(IsToolAvailable("/usr/bin/python3"));
    auto server = StartServer();
    const std::string session = LogIn(*server);
    ASSERT_EQ(16u, session.size());
    const SShellResult result = RunShellWithInput("/usr/bin/python3 " +
                                                      SourcePath("tests/server/scripts/websocket_clients.py") + " " +
                                                      std::to_string(server->TCPPort()) + " " + session,
                                                  "", 90);
    ASSERT_EQ(0, result.exitCode) << "python3-websockets must be installed: " << result.output;
    for (const char* line : {"auth-subprotocol qvx\n", "auth-welcome Welcome anna\n", "ping pong\n",
                             "fragments Welcome\n", "close 1000\n", "plain-stale Cookie-Rejected\n",
                             "plain-welcome Welcome anna\n", "auth-without-login 401\n",
                             "auth-foreign-origin 400\n", "capital-path 404\n"}) {
        EXPECT_NE(result.output.find(line), std::string::npos) << line << "in\n" << result.output;
    }
    EXPECT_TRUE(WaitFor([&] { return logger.Contains(u"WebSocket Client is alive!"); }));
    EXPECT_TRUE(logger.Contains(u"WebSocket upgrade refused: the origin is not this server"));
    for (const CMemoryLogger::SEntry& entry : logger.Entries()) {
        EXPECT_EQ(entry.XML.find(session), std::string::npos) << entry.XML;  // the session is never logged
    }
}

TEST_F(WebSocketPagesTest, HeadlessChromiumOpensTheSocketIdentifiesAndCloses) {
    ASSERT_TRUE(IsToolAvailable("chromium")) << "chromium is missing: scripts/install-deps.sh installs it";
    auto server = StartServer();
    const std::string session = LogIn(*server);
    ASSERT_EQ(16u, session.size());
    // A page of its own (a file, so another origin) that uses the unauthenticated socket: it identifies
    // with the session, answers the Welcome with an alive message and closes normally.
    const std::string page = m_dir.File("socket.html");
    ASSERT_TRUE(WriteBytesToFile(
        page, "<!doctype html><html><body><script>\n"
              "const ws = new WebSocket('ws://127.0.0.1:" +
                  std::to_string(server->TCPPort()) +
                  "/websocket', 'qvx');\n"
                  "ws.onopen = () => ws.send(JSON.stringify({MessageType: 'qvx:CookieMonitorIdentification', "
                  "CookieValue: '" +
                  session +
                  "'}));\n"
                  "ws.onmessage = (e) => { const m = JSON.parse(e.data);\n"
                  "  if (m.MessageType === 'Welcome' && m.User === 'anna') {\n"
                  "    ws.send(JSON.stringify({MessageType: 'qvx:Alive'})); ws.close(1000, 'bye'); } };\n"
                  "</script></body></html>\n"));
    const std::string profile = m_dir.File("chromium-profile");
    const SShellResult started = RunShellWithInput(
        "(timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions "
        "--disable-background-networking --disable-sync --disable-component-update --remote-debugging-port=0 "
        "--user-data-dir='" +
            profile + "' 'file://" + page + "' >/dev/null 2>&1 & echo $!)",
        "", 10);
    ASSERT_EQ(0, started.exitCode);
    const std::string pid = started.output.substr(0, started.output.find('\n'));
    const bool closed = WaitFor([&] { return logger.Contains(u"WebSocket closed by the peer"); }, 45'000);
    RunShellWithInput("kill " + pid + " 2>/dev/null; true", "", 10);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(logger.Contains(u"HTTP Protocol Upgrade to WebSocket"));
    EXPECT_TRUE(logger.Contains(u"WebSocket Client is alive!"));
}

}  // namespace

// A device report for the monitors reaches the WebSocket monitor as one binary message: the packet's
// own bytes, without a frame header.
TEST_F(WebSocketPagesTest, ADevicePacketReachesAWebSocketMonitorAsABinaryMessage) {
    ASSERT_TRUE(IsToolAvailable("/usr/bin/python3"));
    auto server = StartServer();
    const std::string session = LogIn(*server);
    ASSERT_EQ(16u, session.size());
    const std::string ready = m_dir.File("ready");
    SShellResult result;
    std::thread client([&] {
        result = RunShellWithInput("/usr/bin/python3 " + SourcePath("tests/server/scripts/websocket_binary_client.py") +
                                       " " + std::to_string(server->TCPPort()) + " " + session + " " + ready,
                                   "", 60);
    });
    const bool bReady = WaitFor([&] { return fs::exists(ready); });
    SBinaryPacketFields packet;
    ASSERT_TRUE(packet.CreateDeviceValuePacket(1234, 0xA1B2C3));
    const std::string wire(reinterpret_cast<const char*>(packet.m_pBuffer), packet.m_iPacketLength);
    // A device's value report (binary packet kind 27, which every monitor that sees the device may get).
    if (bReady) server->manager->DistributeDevicePacketToRelevantMonitors(1234, &packet, 27, true);
    client.join();
    ASSERT_TRUE(bReady) << result.output;
    ASSERT_EQ(0, result.exitCode) << result.output;
    std::string hex;
    for (unsigned char c : wire) {
        static const char kDigits[] = "0123456789abcdef";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    EXPECT_NE(std::string::npos, result.output.find("binary " + std::to_string(wire.size()) + " " + hex + "\n"))
        << result.output;
}
