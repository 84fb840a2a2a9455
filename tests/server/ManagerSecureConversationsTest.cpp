// Secure conversations with the real relay server on loopback: TLS 1.0 from openssl s_client and the
// older secure packet session from our own client share the listening port with the plain peers, and
// the manager's two switches decide which of them are served.
#include <gtest/gtest.h>

#include <string>

#include "tests/connection/doubles/LegacySecureClient.h"
#include "tests/server/ManagerTestSupport.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

// The maintenance ping the peers send, and the end of the answer's document.
constexpr char kPing[] =
    "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\">"
    "<qvx:MaintenanceMessage qvx:Type=\"Test Message\"/></qvx:Message>";
constexpr char kDocumentEnd[] = "</qvx:Message>";
constexpr char kAnswered[] = "Test Message Received";

enum class PeerKind { plain, tls, legacy };

const char* PeerName(PeerKind peer) {
    switch (peer) {
        case PeerKind::plain:
            return "plain XML";
        case PeerKind::tls:
            return "openssl s_client TLS 1.0";
        case PeerKind::legacy:
            return "older secure session";
    }
    return "?";
}

class ManagerSecureConversationsTest : public ManagerLoopbackFixture {
  protected:
    // Sends the ping through `client` (not yet connected) and returns the first whole answer, "closed"
    // when the server ended the conversation first, or "timeout". The client must outlive the server's
    // polling threads, which deliver its events.
    std::string LegacyPing(LegacySecureClient& client, uint32_t dwPort) {
        if (!client.Connect(dwPort) || !WaitFor([&] { return client.connected.load(); }))
            return "no connection";
        const int32_t iLength = static_cast<int32_t>(sizeof(kPing) - 1);
        // Held by the session until its key exchange completes, then sent.
        if (client.Wrapper()->Send(kPing, iLength, nullptr) != iLength) return "not sent";
        WaitFor(
            [&] { return client.Received().find(kDocumentEnd) != std::string::npos || client.disconnected; },
            30'000);
        const std::string received = client.Received();
        const size_t end = received.find(kDocumentEnd);
        if (end != std::string::npos) return received.substr(0, end + sizeof(kDocumentEnd) - 1);
        return client.disconnected ? "closed" : "timeout";
    }

    std::string Ask(PeerKind peer, RunningManager& server, LegacySecureClient& legacy) {
        const std::string port = std::to_string(server.TCPPort());
        switch (peer) {
            case PeerKind::plain:
                return Peer("ping " + port);
            case PeerKind::tls:
                return Peer("tls " + port);
            case PeerKind::legacy:
                return LegacyPing(legacy, server.TCPPort());
        }
        return "";
    }
};

TEST_F(ManagerSecureConversationsTest, TLSPeerOnTheSamePortGetsTheTestMessageAnswered) {
    ASSERT_TRUE(IsToolAvailable("openssl"));
    LegacySecureClient unused(&provider);
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const std::string answer = Ask(PeerKind::tls, server, unused);
    EXPECT_NE(std::string::npos, answer.find("qvx:MaintenanceMessage")) << answer;
    EXPECT_NE(std::string::npos, answer.find(kAnswered)) << answer;
    EXPECT_TRUE(logger.Contains(u"New SSL Connection"));
    EXPECT_TRUE(logger.Contains(u"New QVX XML Connection"));
}

TEST_F(ManagerSecureConversationsTest, OlderSecureSessionClientGetsTheTestMessageAnswered) {
    LegacySecureClient client(&provider);
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const std::string answer = Ask(PeerKind::legacy, server, client);
    EXPECT_NE(std::string::npos, answer.find("qvx:MaintenanceMessage")) << answer;
    EXPECT_NE(std::string::npos, answer.find(kAnswered)) << answer;
    EXPECT_TRUE(logger.Contains(u"New QVX Binary Secure TCP Connection"));
    EXPECT_TRUE(logger.Contains(u"New QVX XML Connection"));
}

TEST_F(ManagerSecureConversationsTest, SwitchesDecideWhichConversationsAreServed) {
    ASSERT_TRUE(IsToolAvailable("openssl"));
    struct Case {
        bool bAllowSSL;
        bool bAllowInsecure;
        PeerKind peer;
        const char16_t* wszRefusal;  // null: the ping is answered
    };
    const Case cases[] = {
        {false, true, PeerKind::tls, u"SSL connection ignored"},
        {false, true, PeerKind::legacy, u"Legacy secure reliable connection ignored"},
        {false, true, PeerKind::plain, nullptr},
        {true, false, PeerKind::plain, u"Insecure XML connection ignored"},
        {true, false, PeerKind::tls, nullptr},
        // The older session does not make a conversation secure: its XML is refused too.
        {true, false, PeerKind::legacy, u"Insecure XML connection ignored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(PeerName(c.peer)) + (c.bAllowSSL ? "" : ", SSL off") +
                     (c.bAllowInsecure ? "" : ", insecure off"));
        logger.Clear();
        LegacySecureClient legacy(&provider);  // outlives the server's polling threads
        RunningManager server(&provider, &traffic, &logger);
        server.manager->SetAllowSSL(c.bAllowSSL);
        server.manager->SetAllowInsecure(c.bAllowInsecure);
        ASSERT_TRUE(server.Start());
        const std::string answer = Ask(c.peer, server, legacy);
        if (c.wszRefusal == nullptr) {
            EXPECT_NE(std::string::npos, answer.find(kAnswered)) << answer;
        } else {
            EXPECT_EQ("closed", answer.substr(0, answer.find('\n')));
            EXPECT_TRUE(WaitFor([&] { return logger.Contains(c.wszRefusal); }));
        }
    }
}

}  // namespace
