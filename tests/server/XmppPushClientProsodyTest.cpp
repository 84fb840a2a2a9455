// The push client against a real XMPP server: prosody on loopback (direct TLS, TLS 1.0 allowed, a
// certificate made by openssl for the test, tests/tools/prosody/). Prosody takes the session through
// TLS, the stream headers and features, SASL PLAIN and resource binding to Ready, and receives the
// client's data messages. Its authentication is the test plugin mod_auth_pushtest: the push service's
// identity "<sender>@<domain>" is not an XMPP local part, which prosody's own providers refuse. What
// the push service answers inside its JSON (acknowledgements, upstream messages, refusals) prosody
// does not speak; the stand-in (XmppPushClientTest) covers that.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "records/CaptureDeviceCommand.h"
#include "server/push/FCMClients.h"
#include "server/push/FCMDevice.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/PushTestSupport.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using push_test::ReadAll;
using push_test::TestCertificate;

constexpr char kApplication[] = "org.example.app";
constexpr char kServerKey[] = "secret-server-key-0123";
constexpr int kProsodyTimeLimitSeconds = 90;

uint32_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint32_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

bool CanConnect(uint32_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

void Replace(std::string& text, const std::string& field, const std::string& value) {
    for (size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + value.size()))
        text.replace(at, field.size(), value);
}

// Prosody in the background, ended by its process id.
class Prosody {
  public:
    // `port` 0 takes a free loopback port; a restart passes the port of the one before.
    Prosody(const TempDirectory& directory, const TestCertificate& certificate, uint32_t port = 0)
        : m_directory(directory) {
        m_port = port != 0 ? port : FreeLoopbackPort();
        std::string config = ReadAll(SourcePath("tests/tools/prosody/prosody.cfg.lua.in"));
        Replace(config, "@DIR@", directory.Path());
        Replace(config, "@PLUGINS@", SourcePath("tests/tools/prosody"));
        Replace(config, "@PORT@", std::to_string(m_port));
        Replace(config, "@KEY@", kServerKey);
        Replace(config, "@DOMAIN@", "push.test");
        Replace(config, "@CERTKEY@", certificate.Key());
        Replace(config, "@CERT@", certificate.Cert());
        const std::string path = directory.WriteFile("prosody.cfg.lua", config);
        RunShellWithInput("mkdir -p '" + directory.Join("data") + "'", "", 10);
        const SShellResult started = RunShellWithInput(
            "timeout " + std::to_string(kProsodyTimeLimitSeconds) + " prosody --config '" + path + "' -F >'" +
                directory.Join("prosody.out") + "' 2>&1 </dev/null & echo $!",
            "", 10);
        m_pid = std::atoi(started.output.c_str());
    }
    ~Prosody() {
        if (m_pid > 0) RunShellWithInput("kill " + std::to_string(m_pid) + " 2>/dev/null", "", 10);
    }
    // Waits until prosody accepts connections on its port.
    bool WaitListening() const {
        return test_support::WaitUntil([&] { return CanConnect(m_port); }, 30'000);
    }
    uint32_t Port() const { return m_port; }
    std::string Log() const { return ReadAll(m_directory.Join("prosody.log")); }

  private:
    const TempDirectory& m_directory;
    uint32_t m_port = 0;
    int m_pid = -1;
};

class XmppPushClientProsodyTest : public ManagerLoopbackFixture {
  protected:
    XmppPushClientProsodyTest() : certificate(directory, "prosody"), other(directory, "other") {}

    void Configure(RunningManager& server, uint32_t port, const std::vector<uint8_t>& pin, const char* key,
                   int64_t llReconnectDelayUs = 0) {
        SFCMEndpoint endpoint;
        endpoint.strHost = "127.0.0.1";
        endpoint.dwPort = port;
        endpoint.strDomain = "push.test";
        endpoint.pinnedCertificate = pin;
        endpoint.llReconnectDelayUs = llReconnectDelayUs;
        server.manager->GetPushClients()->SetEndpoint(endpoint);
        SFCMApplicationParameters application;
        application.llSenderId = 4242;
        application.strApplicationName = kApplication;
        application.strServerKey = key;
        server.manager->GetPushClients()->SetApplication(application);
    }
    bool WaitForState(RunningManager& server, int32_t state) {
        return test_support::WaitUntil(
            [&] { return server.manager->GetPushClients()->GetClientState(kApplication) == state; }, 20'000);
    }

    TempDirectory directory;
    TestCertificate certificate;
    TestCertificate other;
};

TEST_F(XmppPushClientProsodyTest, NegotiatesTLSAuthenticatesBindsAndSendsMessages) {
    ASSERT_TRUE(IsToolAvailable("prosody")) << "prosody must be installed (scripts/packages-test.txt)";
    Prosody prosody(directory, certificate);
    ASSERT_TRUE(prosody.WaitListening()) << ReadAll(directory.Join("prosody.out"));
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    Configure(server, prosody.Port(), certificate.Der(), kServerKey);
    ASSERT_TRUE(server.manager->GetPushClients()->Connect(&provider, kApplication));
    ASSERT_TRUE(WaitForState(server, CFCMXMPPClient::stReady)) << prosody.Log();
    EXPECT_TRUE(logger.Contains(u"FCM XMPP Authentication Success!"));
    // "Bound" is logged just after the state turns Ready.
    EXPECT_TRUE(test_support::WaitUntil([&] { return logger.Contains(u"FCM XMPP Bound."); }));
    // Prosody saw a TLS 1.0 session, the sender authenticated and its resource bound.
    const std::string log = prosody.Log();
    EXPECT_NE(std::string::npos, log.find("Stream encrypted (TLSv1 with")) << log;
    EXPECT_NE(std::string::npos, log.find("Authenticated as 4242@push.test")) << log;
    EXPECT_NE(std::string::npos, log.find("Resource bound: 4242@push.test/")) << log;
    // A data message reaches prosody as a "message" stanza on the bound session.
    const std::string bytes = "<qvx:Message/>";
    EXPECT_TRUE(server.manager->EnqueueFCMDataMessage(u"org.example.app", "tok-1", bytes.data(),
                                                      static_cast<int32_t>(bytes.size())));
    EXPECT_TRUE(test_support::WaitUntil([&] {
        return prosody.Log().find("Received[c2s]: <message") != std::string::npos;
    })) << prosody.Log();
    EXPECT_EQ(CFCMXMPPClient::stReady, server.manager->GetPushClients()->GetClientState(kApplication));
}

TEST_F(XmppPushClientProsodyTest, WrongKeyFailsAndWrongPinSendsNothing) {
    ASSERT_TRUE(IsToolAvailable("prosody")) << "prosody must be installed (scripts/packages-test.txt)";
    Prosody prosody(directory, certificate);
    ASSERT_TRUE(prosody.WaitListening()) << ReadAll(directory.Join("prosody.out"));
    {
        RunningManager server(&provider, &traffic, &logger);
        ASSERT_TRUE(server.Start());
        Configure(server, prosody.Port(), certificate.Der(), "not-the-key");
        ASSERT_TRUE(server.manager->GetPushClients()->Connect(&provider, kApplication));
        ASSERT_TRUE(WaitForState(server, CFCMXMPPClient::stAuthenticationFailure)) << prosody.Log();
        EXPECT_TRUE(
            test_support::WaitUntil([&] { return logger.Contains(u"FCM XMPP Authentication Failure!"); }));
    }
    logger.Clear();
    const size_t before = prosody.Log().size();
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    Configure(server, prosody.Port(), other.Der(), kServerKey);
    ASSERT_TRUE(server.manager->GetPushClients()->Connect(&provider, kApplication));
    ASSERT_TRUE(WaitForState(server, CFCMXMPPClient::stAuthenticationFailure));
    EXPECT_TRUE(test_support::WaitUntil(
        [&] { return logger.Contains(u"FCM XMPP server certificate does not match the pinned one"); }));
    const std::string after = prosody.Log().substr(before);
    EXPECT_EQ(std::string::npos, after.find("Authenticated as")) << after;
    EXPECT_EQ(std::string::npos, after.find("<auth")) << after;
}

// A command for a device reachable only by push is announced through prosody (a message stanza);
// when prosody restarts on its port, the client's session comes back by itself (TLS 1.0,
// SASL PLAIN again) and what was queued meanwhile is delivered on the new session.
TEST_F(XmppPushClientProsodyTest, CommandNotificationReachesProsodyAndTheSessionReturnsAfterARestart) {
    ASSERT_TRUE(IsToolAvailable("prosody")) << "prosody must be installed (scripts/packages-test.txt)";
    auto prosody = std::make_unique<Prosody>(directory, certificate);
    ASSERT_TRUE(prosody->WaitListening()) << ReadAll(directory.Join("prosody.out"));
    const uint32_t port = prosody->Port();
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    Configure(server, port, certificate.Der(), kServerKey, 100'000);
    CFCMClients* pClients = server.manager->GetPushClients();
    ASSERT_TRUE(pClients->Connect(&provider, kApplication));
    ASSERT_TRUE(WaitForState(server, CFCMXMPPClient::stReady)) << prosody->Log();

    CStickyPtr<CFCMDevice> device = MakeSticky<CFCMDevice>(kApplication, "tok-2", "h", 17);
    SCaptureDeviceCommand command;
    command.Type = 79;  // a text message: its notification names the user
    // Prosody logs the opening tag of each stanza it receives (not its JSON).
    EXPECT_TRUE(device->NotifyDeviceAndStoreCommand(pClients, command, nullptr, u"alice"));
    EXPECT_TRUE(test_support::WaitUntil([&] {
        return prosody->Log().find("Received[c2s]: <message") != std::string::npos;
    })) << prosody->Log();
    pClients->VisitClient(kApplication,
                          [&](CFCMXMPPClient& client) { EXPECT_EQ(1u, client.GetMessageCounter()); });
    EXPECT_EQ(CFCMXMPPClient::stReady, pClients->GetClientState(kApplication));

    prosody.reset();  // ended by its process id
    ASSERT_TRUE(test_support::WaitUntil([&] { return !CanConnect(port); }, 30'000));
    ASSERT_TRUE(test_support::WaitUntil(
        [&] { return pClients->GetClientState(kApplication) != CFCMXMPPClient::stReady; }, 20'000));
    const std::string queued = "<queued/>";
    EXPECT_TRUE(server.manager->EnqueueFCMDataMessage(u"org.example.app", "tok-1", queued.data(),
                                                      static_cast<int32_t>(queued.size())));
    const size_t before = ReadAll(directory.Join("prosody.log")).size();
    // What the restarted prosody logged (its log may be appended to or begun again).
    const auto since = [&] {
        const std::string log = prosody->Log();
        return log.size() > before ? log.substr(before) : log;
    };
    prosody = std::make_unique<Prosody>(directory, certificate, port);
    ASSERT_TRUE(prosody->WaitListening()) << ReadAll(directory.Join("prosody.out"));
    ASSERT_TRUE(test_support::WaitUntil(
        [&] { return pClients->GetClientState(kApplication) == CFCMXMPPClient::stReady; }, 40'000))
        << since();
    EXPECT_TRUE(test_support::WaitUntil([&] {
        return since().find("Received[c2s]: <message") != std::string::npos;
    })) << since();
    const std::string after = since();
    EXPECT_NE(std::string::npos, after.find("Stream encrypted (TLSv1 with")) << after;
    EXPECT_NE(std::string::npos, after.find("Authenticated as 4242@push.test")) << after;
    pClients->VisitClient(kApplication, [&](CFCMXMPPClient& client) {
        EXPECT_GE(client.GetCounters().dwReconnections, 1u);
        EXPECT_EQ(0u, client.GetQueueLength());
    });
}

}  // namespace
