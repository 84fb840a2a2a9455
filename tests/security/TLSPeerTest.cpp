// The secure session against real TLS 1.0 peers on loopback: openssl s_server / s_client and
// gnutls-serv / gnutls-cli, our client against their server and their client against our server, data
// both ways, for every suite both ends support. Certificates and keys are made by openssl in the test.
//
// This OpenSSL (3.0) offers no triple-DES suite and no SSL 3.0 at all, and GnuTLS has no SSL 3.0
// either; triple DES is covered with GnuTLS, SSL 3.0 by the in-process tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "security/StdSecureSession.h"
#include "security/TLSServerCredentials.h"
#include "tests/security/TLSPeerHarness.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

constexpr int kPeerTimeLimitSeconds = 30;  // every outside peer ends by itself after this

struct PeerSuite {
    const char* peer;        // "openssl" or "gnutls"
    const char* peerCipher;  // the peer's name of the one suite it may use
    uint16_t suiteCode;
    const char* description;  // what our end reports once established
};

const PeerSuite kSuites[] = {
    {"openssl", "AES128-SHA", 0x002F, "TLS 1.0 with AES-128"},
    {"openssl", "AES256-SHA", 0x0035, "TLS 1.0 with AES-256"},
    {"gnutls", "AES-128-CBC", 0x002F, "TLS 1.0 with AES-128"},
    {"gnutls", "AES-256-CBC", 0x0035, "TLS 1.0 with AES-256"},
    {"gnutls", "3DES-CBC", 0x000A, "TLS 1.0 with 3DES"},
};

std::string GnuTLSPriority(const char* cipher) {
    return std::string("NORMAL:-VERS-ALL:+VERS-TLS1.0:-CIPHER-ALL:+") + cipher +
           ":-KX-ALL:+RSA:-MAC-ALL:+SHA1:%COMPAT";
}

class TLSPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(IsToolAvailable("openssl")) << "openssl must be installed (scripts/packages.txt)";
        ASSERT_TRUE(IsToolAvailable("gnutls-cli")) << "gnutls-bin must be installed (scripts/packages.txt)";
        ASSERT_TRUE(IsToolAvailable("gnutls-serv")) << "gnutls-bin must be installed (scripts/packages.txt)";
        const SShellResult made = RunShellWithInput(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                m_directory.Join("key.pem") + "' -out '" + m_directory.Join("cert.pem") + "' 2>/dev/null",
            "", 60);
        ASSERT_EQ(0, made.exitCode);
        std::string error;
        m_credentials = CTLSServerCredentials::FromFiles(m_directory.Join("cert.pem"),
                                                         m_directory.Join("key.pem"), &error);
        ASSERT_TRUE(m_credentials) << error;
    }

    std::string Cert() const { return "'" + m_directory.Join("cert.pem") + "'"; }
    std::string Key() const { return "'" + m_directory.Join("key.pem") + "'"; }

    TempDirectory m_directory;
    std::shared_ptr<const CTLSServerCredentials> m_credentials;
};

TEST_F(TLSPeerTest, OurClientTalksToEachPeerServerWithEverySuite) {
    for (const PeerSuite& suite : kSuites) {
        SCOPED_TRACE(std::string(suite.peer) + " " + suite.peerCipher);
        // The manager outlives the network: the polling thread stops (with the network) before the
        // connections' manager goes, so no late event reaches a destroyed manager.
        CCollectingManager manager;
        CTestNetwork network;
        const uint32_t port = FreeLoopbackPort();
        const std::string limit = "timeout " + std::to_string(kPeerTimeLimitSeconds) + " ";
        // openssl s_server -rev answers every line reversed; gnutls-serv --echo sends it back. gnutls-serv
        // asks for a client certificate, which our client answers with an empty list.
        const std::string command =
            std::string(suite.peer) == "openssl"
                ? limit + "openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -tls1 -cipher '" +
                      suite.peerCipher + "@SECLEVEL=0' -cert " + Cert() + " -key " + Key() +
                      " -rev -naccept 1"
                : limit + "gnutls-serv --echo -p " + std::to_string(port) + " --x509certfile=" + Cert() +
                      " --x509keyfile=" + Key() + " --priority='" + GnuTLSPriority(suite.peerCipher) + "'";
        CBackgroundCommand server(command, m_directory.Join(std::string("server-") + suite.peerCipher), "");
        ASSERT_TRUE(server.Started());

        CStickyPtr<CStdSecureSession> session = ConnectSecureClient(network, manager, port, 10'000);
        ASSERT_TRUE(session) << ReadTextFile(m_directory.Join(std::string("server-") + suite.peerCipher) +
                                             ".err");
        const std::string line = "secure hello from the relay\n";
        ASSERT_EQ(static_cast<int32_t>(line.size()),
                  session->Send(line.data(), static_cast<int32_t>(line.size()), nullptr));
        const std::string expected = std::string(suite.peer) == "openssl" ? "yaler eht morf olleh eruces"
                                                                          : "secure hello from the relay";
        const std::string answer = ReceiveUntil(session.Get(), expected, 10'000);
        EXPECT_NE(std::string::npos, answer.find(expected))
            << answer << ReadTextFile(m_directory.Join(std::string("server-") + suite.peerCipher) + ".err");
        EXPECT_EQ(CStdSecureSession::hsEstablished, session->GetHandshakeState());
        EXPECT_EQ(suite.suiteCode, session->GetSuiteCode());
        std::string description;
        session->GetProtocolDescription(description);
        EXPECT_EQ(suite.description, description);

        // A second, larger exchange: 500 lines of 100 bytes each way through the established session.
        const std::string row = std::string(100, 'q') + "\n";
        std::string bulk;
        for (int i = 0; i < 500; ++i) bulk += row;
        ASSERT_EQ(static_cast<int32_t>(bulk.size()),
                  session->Send(bulk.data(), static_cast<int32_t>(bulk.size()), nullptr));
        std::string echoed;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::count(echoed.begin(), echoed.end(), 'q') < 50000 &&
               std::chrono::steady_clock::now() < deadline) {
            echoed += ReceiveUntil(session.Get(), "q", 100);
        }
        EXPECT_EQ(50000, std::count(echoed.begin(), echoed.end(), 'q'));
        session->Disconnect();
    }
}

TEST_F(TLSPeerTest, EachPeerClientTalksToOurServerWithEverySuite) {
    for (const PeerSuite& suite : kSuites) {
        SCOPED_TRACE(std::string(suite.peer) + " " + suite.peerCipher);
        // The manager outlives the network: the polling thread stops (with the network) before the
        // connections' manager goes, so no late event reaches a destroyed manager.
        CCollectingManager manager;
        CTestNetwork network;
        uint32_t port = 0;
        CStickyPtr<IConnectionsListener> listener =
            network.Provider().CreateConnectionsServer("127.0.0.1", &port, &manager);
        ASSERT_TRUE(listener);
        const std::string limit = "timeout " + std::to_string(kPeerTimeLimitSeconds) + " ";
        // The peer sends one line and prints what comes back; openssl waits for our end to close
        // (-ign_eof), gnutls-cli is kept reading by a standard input that stays open a while.
        const std::string command =
            std::string(suite.peer) == "openssl"
                ? limit + "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -tls1 -cipher '" +
                      suite.peerCipher + "@SECLEVEL=0' -ign_eof"
                : "(cat; sleep 3) | " + limit + "gnutls-cli --insecure -p " + std::to_string(port) +
                      " --priority='" + GnuTLSPriority(suite.peerCipher) + "' 127.0.0.1";
        const std::string output = m_directory.Join(std::string("client-") + suite.peerCipher);
        CBackgroundCommand client(command, output, "hello from the peer client\n");
        ASSERT_TRUE(client.Started());

        CStickyPtr<IInternetConnection> carrier = manager.WaitForAccepted(10'000);
        ASSERT_TRUE(carrier) << ReadTextFile(output + ".err");
        CStickyPtr<CStdSecureSession> session = MakeSticky<CStdSecureSession>();
        session->m_bServer = true;
        session->SetServerCredentials(m_credentials);
        session->SetConnection(carrier.Get());
        const std::string request = ReceiveUntil(session.Get(), "hello from the peer client\n", 10'000);
        EXPECT_EQ("hello from the peer client\n", request) << ReadTextFile(output + ".err");
        EXPECT_EQ(suite.suiteCode, session->GetSuiteCode());
        std::string description;
        session->GetProtocolDescription(description);
        EXPECT_EQ(suite.description, description);

        const std::string reply = "reply from the relay server " + std::string(20000, 'r') + " end\n";
        ASSERT_EQ(static_cast<int32_t>(reply.size()),
                  session->Send(reply.data(), static_cast<int32_t>(reply.size()), nullptr));
        WaitForOutputDrained(carrier.Get(), 5000);
        // Give the peer the reply before the close reaches it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline &&
               ReadTextFile(output).find(" end") == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        session->Disconnect();
        EXPECT_TRUE(client.Wait(kPeerTimeLimitSeconds * 1000));
        EXPECT_NE(std::string::npos, ReadTextFile(output).find(reply)) << ReadTextFile(output + ".err");
        listener->Disconnect();
    }
}

}  // namespace
