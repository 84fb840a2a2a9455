/*
 * Exercises the HTTP response senders through two sinks: one keeps each accepted send as its own
 * piece in memory and can refuse a chosen send, the other writes to a connected socket. Because
 * pieces stay separate, the tests can compare header bytes exactly and also prove that header and
 * body go out as two sends. The last test is end to end: a Python client on a second thread asks a
 * loopback listener for a page, the test thread answers through the socket sink, and the client's
 * printed view of the response is compared with the expected text.
 */
#include "foundation/HttpResponse.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records what is sent; refuses the send numbered `failAt` (1-based; 0 never).
class RecordingSink : public IHttpResponseSink {
public:
    explicit RecordingSink(int failAt = 0) : m_failAt(failAt) {}
    int Send(const uint8_t* data, int length) override {
        // Counting comes before the refusal check, so a refused send raises m_sends but leaves no
        // piece. With failAt 2 the first send is stored, the second returns 0, and m_sends is 2
        // with one piece.
        ++m_sends;
        if (m_sends == m_failAt) return 0;
        m_pieces.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        return length;
    }
    // Joins the pieces in the order sent, so a comparison does not depend on how the bytes were
    // split.
    std::string All() const {
        std::string all;
        for (const std::string& p : m_pieces) all += p;
        return all;
    }
    int m_failAt;
    int m_sends = 0;
    std::vector<std::string> m_pieces;
};

// Writes everything to a connected socket.
class SocketSink : public IHttpResponseSink {
public:
    explicit SocketSink(int fd) : m_fd(fd) {}
    int Send(const uint8_t* data, int length) override {
        int sent = 0;
        // A stream socket may take fewer bytes than offered, so the loop goes on from the first
        // unsent byte until all are taken.
        while (sent < length) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
            // could end the whole test process.
            const ssize_t n = ::send(m_fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
            if (n <= 0) return 0;
            sent += static_cast<int>(n);
        }
        return length;
    }

private:
    // Not owned: the test that opened the descriptor closes it.
    int m_fd;
};

const char* const kNoCacheLines = "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";

}  // namespace

TEST(HttpResponseTest, HeaderIsFormattedByteForByte) {
    RecordingSink sink;
    const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 12\r\n\r\n";
    // The length 12 is only announced, as this call sends no body. The return value is the number
    // of header bytes.
    EXPECT_EQ(SendHttpResponseHeader(404, "Not Found", "text/html", true, 12, &sink), static_cast<int>(notFound.size()));
    EXPECT_EQ(sink.All(), notFound);
    RecordingSink noCache;
    const std::string expected =
        std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n") + kNoCacheLines + "\r\n";
    EXPECT_EQ(SendHttpResponseHeader(200, "OK", "text/plain", false, 0, &noCache), static_cast<int>(expected.size()));
    EXPECT_EQ(noCache.All(), expected);
    EXPECT_EQ(noCache.m_pieces.size(), 1u);
}

TEST(HttpResponseTest, ResponseSendsHeaderThenBody) {
    const uint8_t body[] = "<html>hi</html>";
    RecordingSink sink;
    // 15 counts the text without the array's terminating null, which must not be sent.
    EXPECT_TRUE(SendHttpOKResponse("text/html", false, body, 15, &sink));
    ASSERT_EQ(sink.m_pieces.size(), 2u);
    EXPECT_NE(sink.m_pieces[0].find("Content-Length: 15\r\n"), std::string::npos);
    EXPECT_EQ(sink.m_pieces[1], "<html>hi</html>");

    // No body pointer or a zero length: the header alone.
    RecordingSink headerOnly;
    // The announced length stays 5000 although no body follows.
    EXPECT_TRUE(SendHttpResponse(200, "OK", "application/octet-stream", true, nullptr, 5000, &headerOnly));
    ASSERT_EQ(headerOnly.m_pieces.size(), 1u);
    EXPECT_NE(headerOnly.m_pieces[0].find("Content-Length: 5000\r\n"), std::string::npos);
    RecordingSink empty;
    EXPECT_TRUE(SendHttpResponse(204, "No Content", "text/plain", true, body, 0, &empty));
    EXPECT_EQ(empty.m_pieces.size(), 1u);
}

TEST(HttpResponseTest, RefusedSendsAndBadTextsFail) {
    const uint8_t body[] = "abc";
    struct Case {
        int failAt;
        int pieces;
    };
    // With failAt 1 a body send would be number two and would be accepted, so zero pieces proves
    // that nothing is sent after a refused header. With failAt 2 the header is stored and the body
    // refused.
    const Case cases[] = {{1, 0}, {2, 1}};
    for (const Case& c : cases) {
        RecordingSink sink(c.failAt);
        EXPECT_FALSE(SendHttpOKResponse("text/plain", true, body, 3, &sink)) << c.failAt;
        EXPECT_EQ(static_cast<int>(sink.m_pieces.size()), c.pieces) << c.failAt;
    }
    // One sink serves all the rejected calls, so the zero send count at the end covers every one
    // of them.
    RecordingSink sink;
    // A line break inside the reason would otherwise begin a header line of its own.
    EXPECT_EQ(SendHttpResponseHeader(200, "OK\r\nSet-Cookie: x=1", "text/plain", true, 0, &sink), -1);
    EXPECT_EQ(SendHttpResponseHeader(200, "OK", "text/plain\n", true, 0, &sink), -1);
    EXPECT_EQ(SendHttpResponseHeader(200, nullptr, "text/plain", true, 0, &sink), -1);
    EXPECT_EQ(SendHttpResponseHeader(200, "OK", "text/plain", true, -1, &sink), -1);
    EXPECT_EQ(SendHttpResponseHeader(200, "OK", "text/plain", true, 0, nullptr), -1);
    // A header beyond its 200 bytes is not sent cut off.
    const std::string longType(150, 'x');
    EXPECT_EQ(SendHttpResponseHeader(200, "OK", longType.c_str(), false, 0, &sink), -1);
    EXPECT_FALSE(SendHttpOKResponse(longType.c_str(), false, body, 3, &sink));
    EXPECT_EQ(sink.m_sends, 0);
}

TEST(HttpResponseTest, PythonHttpClientReadsTheResponse) {
    struct Case {
        int code;
        const char* reason;
        bool allowCaching;
        const char* body;
    };
    const Case cases[] = {{200, "OK", false, "<html><body>Hello</body></html>"},
                          {404, "Not Found", true, "missing"},
                          {200, "OK", true, ""}};
    for (const Case& c : cases) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, so the system picks a free one, which getsockname then
        // reads back for the client.
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const int port = ntohs(address.sin_port);

        std::string clientOutput;
        int clientStatus = -1;
        // The client needs its own thread because reading the pipe blocks until Python exits,
        // while this thread must accept and answer. Both captured results are read only after the
        // join.
        std::thread client([&] {
            const std::string command =
                "timeout 30 python3 -c \""
                "import http.client, sys\n"
                "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)\n"
                "c.request('GET', '/page')\n"
                "r = c.getresponse()\n"
                "print(r.status); print(r.reason); print(r.version)\n"
                "print(r.getheader('Content-Type')); print(r.getheader('Content-Length'))\n"
                "print(r.getheader('Cache-Control')); print(r.getheader('Pragma'))\n"
                "print(repr(r.read()))\n"
                "\" " + std::to_string(port);
            FILE* pipe = popen(command.c_str(), "r");
            if (!pipe) return;
            char chunk[1024];
            size_t n;
            while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) clientOutput.append(chunk, n);
            // Waits for the command to end; if popen failed, the status stays -1 and the check
            // below fails.
            clientStatus = pclose(pipe);
        });

        // Bounds the wait to 20 seconds, so a client that never starts fails the test instead of
        // hanging it.
        pollfd waitFor{listener, POLLIN, 0};
        const bool connected = ::poll(&waitFor, 1, 20000) == 1;
        int connection = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (connection >= 0) {
            // Read the request up to its blank line (bounded in size and time).
            std::string request;
            pollfd readable{connection, POLLIN, 0};
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192 &&
                   ::poll(&readable, 1, 10000) == 1) {
                char chunk[1024];
                const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                request.append(chunk, static_cast<size_t>(n));
            }
            EXPECT_EQ(request.rfind("GET /page HTTP/1.1\r\n", 0), 0u);
            SocketSink sink(connection);
            EXPECT_TRUE(SendHttpResponse(c.code, c.reason, "text/html", c.allowCaching,
                                         reinterpret_cast<const uint8_t*>(c.body), static_cast<int>(std::strlen(c.body)),
                                         &sink));
            ::close(connection);
        }
        ::close(listener);
        // The join must come before the assertions: a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the process.
        client.join();
        ASSERT_TRUE(connected) << "the client did not connect";
        ASSERT_EQ(clientStatus, 0) << "python3 must parse the response: " << clientOutput;
        // Follows the order of the client's prints. http.client reports HTTP/1.1 as 11 and an
        // absent header as None; the first case therefore begins 200, OK, 11, text/html, 31.
        const std::string expected = std::to_string(c.code) + "\n" + c.reason + "\n11\ntext/html\n" +
                                     std::to_string(std::strlen(c.body)) + "\n" +
                                     (c.allowCaching ? "None\nNone\n"
                                                     : "no-cache, no-store, max-age=0, must-revalidate\nno-cache\n") +
                                     "b'" + c.body + "'\n";
        EXPECT_EQ(clientOutput, expected);
    }
}
