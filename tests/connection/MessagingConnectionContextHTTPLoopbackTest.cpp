/*
 * Runs the relay's HTTP side over real loopback sockets, with curl and a Python script as child
 * processes. The fixture starts a listening server and a polling loop; a test then runs a client,
 * waits for it to exit and compares its printed output with the expected reply. Afterwards it asks
 * the fake manager which requests were routed, so a refusal shows both in its bytes and in the
 * missing route. Tests first assert the server pointer, because the clients need its port.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "tests/connection/doubles/FakeHTTPManager.h"
#include "tests/connection/doubles/LoopbackRelay.h"
#include "tests/network/doubles/PollingLoop.h"
#include "tests/support/ShellPipe.h"

namespace {

// The relay server's listening port on loopback, its accepted conversations driven through connection
// contexts whose manager answers HTTP requests; the clients are curl and a Python raw-socket peer.
class MessagingConnectionContextHTTPLoopbackTest : public ::testing::Test {
  protected:
    // The provider gets its socket factory and traffic listener before it creates the server. port
    // is passed by address while still 0; Url and Peer use the value it holds afterwards.
    MessagingConnectionContextHTTPLoopbackTest() {
        provider.SetSocketObjectFactory(GetTransportObjectFactory());
        provider.SetSocketTrafficListener(&traffic);
        server = provider.CreateConnectionsServer("127.0.0.1", &port, &relay);
        loop = std::make_unique<PollingLoop>(&traffic);
    }
    // The loop goes first, so it is gone before the server disconnects and the other members are
    // destroyed.
    ~MessagingConnectionContextHTTPLoopbackTest() override {
        loop.reset();
        if (server) server->Disconnect();
    }

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // The input becomes curl's standard input, which --data-binary @- reads. Without curl's -f
    // option an HTTP error status still exits with 0, so the 413 test can use this helper too.
    std::string Curl(const std::string& arguments, const std::string& input = "") {
        const SShellResult result = RunShellWithInput("curl -s --max-time 10 " + arguments, input, 30);
        EXPECT_EQ(0, result.exitCode) << "curl must be installed; arguments " << arguments;
        return result.output;
    }
    std::string Peer(const std::string& mode, const std::string& extra = "") {
        const SShellResult result =
            RunShellWithInput("python3 " + SourcePath("tests/connection/scripts/http_peer.py") + " " + mode + " " +
                                  std::to_string(port) + " " + extra,
                              "", 120);
        EXPECT_EQ(0, result.exitCode) << "python3 must be installed";
        return result.output;
    }
    // Turns a request into one shell word, so that spaces, line ends and NUL bytes survive the
    // command line: CR is 13 and becomes 0d. The loop variable is unsigned so that bytes above 127
    // still give an index from 0 to 15.
    static std::string Hex(const std::string& bytes) {
        static const char* kDigits = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : bytes) {
            hex += kDigits[c >> 4];
            hex += kDigits[c & 15];
        }
        return hex;
    }

    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    FakeHTTPManager manager;
    CMemoryLogger logger{kLogLevelChatter};
    LoopbackRelay relay{&manager, &logger};
    uint32_t port = 0;
    CStickyPtr<IConnectionsListener> server;
    std::unique_ptr<PollingLoop> loop;
};

TEST_F(MessagingConnectionContextHTTPLoopbackTest, CurlGetsHeadsAndPosts) {
    ASSERT_TRUE(server);
    EXPECT_EQ("page /index.html", Curl(Url("/index.html")));
    // The GET body "page /index.html" has 5 + 11 = 16 bytes; the HEAD reply announces that length
    // and ends at the blank line.
    const std::string head = Curl("-I " + Url("/index.html"));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 16\r\n\r\n", head);
    const std::string body(3000, 'q');
    EXPECT_EQ("got 3000", Curl("--data-binary @- " + Url("/upload"), body));
    const auto routes = manager.Routes();
    ASSERT_EQ(3u, routes.size());
    EXPECT_EQ("GET", routes[0].kind);
    EXPECT_EQ("HEAD", routes[1].kind);
    EXPECT_EQ("POST", routes[2].kind);
    EXPECT_EQ(body, routes[2].body);
    EXPECT_EQ("127.0.0.1:" + std::to_string(port), routes[2].host);
}

TEST_F(MessagingConnectionContextHTTPLoopbackTest, CurlKeepsTheConnectionForTwoRequests) {
    ASSERT_TRUE(server);
    // One curl process fetches both URLs and prints the bodies with nothing between them; the
    // single context below shows that they shared a connection.
    EXPECT_EQ("page /apage /b", Curl(Url("/a") + " " + Url("/b")));
    EXPECT_EQ(2u, manager.RouteCount());
    EXPECT_EQ(1u, relay.Contexts().size());
}

TEST_F(MessagingConnectionContextHTTPLoopbackTest, CurlLargeUploadWithoutAnExtensionGets413) {
    ASSERT_TRUE(server);
    // An Expect header without a value makes curl leave it out, so no interim reply can precede
    // the 413 in the output of -i.
    const std::string reply = Curl("-i -H 'Expect:' --data-binary @- " + Url("/big"), std::string(5000, 'z'));
    EXPECT_EQ("HTTP/1.1 413 content too large\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n\r\n"
              "content too large\r\n",
              reply);
    EXPECT_EQ(0u, manager.RouteCount());
}

TEST_F(MessagingConnectionContextHTTPLoopbackTest, ARequestSplitAtEveryByteBoundaryIsAnsweredOnce) {
    ASSERT_TRUE(server);
    const std::string output = Peer("split");
    std::istringstream lines(output);
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ("page /split", line) << "split " << count + 1;
        ++count;
    }
    // A request of n bytes can be cut at n - 1 inner places: this one has 59 bytes, so 58 lines
    // and 58 routes are due.
    const size_t requestLength = std::string("GET /split HTTP/1.1\r\nHost: peer\r\nConnection: keep-alive\r\n\r\n").size();
    EXPECT_EQ(requestLength - 1, count);
    EXPECT_EQ(requestLength - 1, manager.RouteCount());
}

TEST_F(MessagingConnectionContextHTTPLoopbackTest, MalformedRequestsAreRefusedAndClosed) {
    ASSERT_TRUE(server);
    struct Case {
        std::string request;
        std::string text;
    } cases[] = {
        {"GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n", "line too long"},
        {"POST /x HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", "invalid content length"},
        {"POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "invalid content length"},
    };
    for (const Case& c : cases) {
        const std::string reply = "HTTP/1.1 400 " + c.text + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  std::to_string(c.text.size() + 2) + "\r\n\r\n" + c.text + "\r\n";
        // Rebuilds the form in which Python prints a bytes object, b'...' with CR and LF as
        // two-character escapes.
        std::string expected = "b'";
        for (char ch : reply) expected += ch == '\r' ? std::string("\\r") : ch == '\n' ? std::string("\\n") : std::string(1, ch);
        EXPECT_EQ(expected + "'\nclosed\n", Peer("raw", Hex(c.request))) << c.text;
    }
    EXPECT_EQ(0u, manager.RouteCount());
}

TEST_F(MessagingConnectionContextHTTPLoopbackTest, SmuggledRequestsAreRefusedAndClosed) {
    ASSERT_TRUE(server);
    using namespace std::string_literals;
    const std::string smuggled = "GET /secret HTTP/1.1\r\nHost: peer\r\n\r\n";
    // These 36 bytes follow the blank line of a public request. Depending on how a spaced
    // Content-Length were read, they would be its body or a second request, so the message is
    // refused before either reading is chosen.
    const std::string length = std::to_string(smuggled.size());
    struct Case {
        std::string request;
        std::string text;
    } cases[] = {
        {"PUT /public\r\nHost: peer\r\n" + smuggled, "invalid header line"},
        {"POST /public HTTP/1.1\r\nHost: peer\r\nContent-Length : " + length + "\r\n\r\n" + smuggled,
         "invalid header line"},
        {"POST /public HTTP/1.1\r\nHost: peer\r\nTransfer-Encoding : chunked\r\n\r\n" + smuggled, "invalid header line"},
        {"GET /ext/a\0/../secret HTTP/1.1\r\nHost: peer\r\n\r\n"s, "invalid character in header"},
    };
    for (const Case& c : cases) {
        const std::string reply = "HTTP/1.1 400 " + c.text + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  std::to_string(c.text.size() + 2) + "\r\n\r\n" + c.text + "\r\n";
        std::string expected = "b'";
        for (char ch : reply) expected += ch == '\r' ? std::string("\\r") : ch == '\n' ? std::string("\\n") : std::string(1, ch);
        EXPECT_EQ(expected + "'\nclosed\n", Peer("raw", Hex(c.request))) << c.request;
    }
    EXPECT_EQ(0u, manager.RouteCount());
}

}  // namespace
