/*
 * Feeds exact bytes to a connection context over an in-memory connection and checks three results:
 * the bytes it sent, the calls the fake manager recorded and whether the connection is still open.
 * Input is added first, then one Converse pass runs under the context's lock and may handle
 * several messages. Tests of closing also set the connection's write queue length by hand, then
 * report drained output or run the scheduler period to see when the context disconnects.
 * Server-side contexts take requests; client-side ones send requests and consume or hand on the
 * replies.
 */
#include <gtest/gtest.h>

#include <string>

#include "connection/MessagingConnectionContext.h"
#include "platform/Wait.h"
#include "tests/connection/doubles/FakeHTTPManager.h"
#include "tests/connection/doubles/FakeInternetConnection.h"
#include "tests/support/MemoryLogger.h"

namespace {

// A context started on an in-memory connection whose manager routes HTTP (members destroyed in
// reverse order: the context first).
struct HTTPFixture {
    FakeHTTPManager manager;
    FakeInternetConnection connection;
    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();

    // Sleeping is replaced by a no-op, and the timeouts are set, before the conversation starts.
    // With the default cfUnknown the context takes its format from the first request, as the
    // cfHTTP and cfRTSP checks below show; the client-side tests pass a format because they start
    // without one to read.
    explicit HTTPFixture(bool serverSide = true, int32_t format = cfUnknown) {
        context->SetSleepFunction([](uint32_t) {});
        context->SetTimeouts(60, serverSide);
        context->StartTCPClientConnection(&manager, &connection, serverSide, "127.0.0.9", "127.0.0.9", 5555, false,
                                          &logger, nullptr, format, false);
    }
    // Adds the bytes behind whatever is still unread and runs a single pass under the lock. The
    // result is true while the conversation goes on, also when a message was dropped or a refusal
    // is still queued, and false once a refusal has closed the connection.
    bool Feed(const std::string& bytes) {
        connection.AddInput(bytes);
        context->Lock(INFINITE);
        const bool result = context->Converse();
        context->Unlock();
        return result;
    }
};

// The length covers the 17 characters of the text and the CR LF behind it, 19 in all.
const std::string k413 =
    "HTTP/1.1 413 content too large\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n\r\ncontent too large\r\n";

TEST(MessagingConnectionContextHTTPTest, GetAndHeadReachTheRouterWithTheirTarget) {
    struct Case {
        const char* request;
        const char* kind;
        const char* reply;
    } cases[] = {
        {"GET /index.html HTTP/1.1\r\nHost: cam\r\n\r\n", "GET",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 16\r\n\r\npage /index.html"},
        {"HEAD /index.html HTTP/1.1\r\nHost: cam\r\n\r\n", "HEAD",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 16\r\n\r\n"},
        {"GET /index.html HTTP/1.1\nHost: cam\n\n", "GET",  // bare LF line ends
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 16\r\n\r\npage /index.html"},
    };
    for (const Case& c : cases) {
        HTTPFixture f;
        // The fixture is new for each case, so Sent holds this one reply and the format is
        // detected afresh.
        EXPECT_TRUE(f.Feed(c.request));
        ASSERT_EQ(1u, f.manager.RouteCount()) << c.request;
        const auto route = f.manager.Routes()[0];
        EXPECT_EQ(c.kind, route.kind);
        EXPECT_EQ("/index.html", route.target);
        EXPECT_EQ("cam", route.host);
        EXPECT_EQ(c.reply, f.connection.Sent());
        // The URL and the display name taken from it can still be read after the request has been
        // answered.
        EXPECT_EQ("/index.html", f.context->GetRequestURL());
        EXPECT_EQ(u"/index.html", f.context->GetDisplayName());
        EXPECT_EQ(cfHTTP, f.context->GetConnectionFormat());
        EXPECT_NE(csDisconnected, f.connection.state);
    }
}

TEST(MessagingConnectionContextHTTPTest, UnrecognisedMessagesAreDroppedWithoutAReply) {
    HTTPFixture f;
    // Method names are case-sensitive, so "get" is unknown like PUT. Its Content-Length still
    // counts: abc is skipped as the body, and PUT starts a new message, which ends at its blank
    // line for lack of a length.
    EXPECT_TRUE(f.Feed("get / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcPUT /x HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(0u, f.manager.RouteCount());
    EXPECT_EQ("", f.connection.Sent());
    EXPECT_TRUE(f.Feed("GET /next HTTP/1.1\r\n\r\n"));  // the stream stayed in step
    ASSERT_EQ(1u, f.manager.RouteCount());
    EXPECT_EQ("/next", f.manager.Routes()[0].target);
}

// 4096 bytes is the largest body taken without asking, so it is tested exactly at the limit. Above
// it the outcome depends on acceptLarge: 5000 bytes are routed when it is set and answered with
// 413 when it is not.
TEST(MessagingConnectionContextHTTPTest, PostBodiesUpTo4096BytesOrAcceptedByAnExtensionAreHandedOver) {
    struct Case {
        int32_t length;
        bool acceptLarge;
        bool routed;
    } cases[] = {{5, false, true}, {4096, false, true}, {5000, false, false}, {5000, true, true}};
    for (const Case& c : cases) {
        HTTPFixture f;
        f.manager.acceptLarge = c.acceptLarge;
        const std::string body(static_cast<size_t>(c.length), 'b');
        // The second request follows the body directly, so one byte too many or too few read as
        // body would spoil its request line.
        EXPECT_TRUE(f.Feed("POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n" + body +
                           "GET /after HTTP/1.1\r\n\r\n"));
        const auto routes = f.manager.Routes();
        // The request for /after is routed in each case, which makes two routes with an accepted
        // body and one with a refused body.
        ASSERT_EQ(c.routed ? 2u : 1u, routes.size()) << c.length;
        if (c.routed) {
            EXPECT_EQ("POST", routes[0].kind);
            EXPECT_EQ(body, routes[0].body);
            EXPECT_EQ(c.length, routes[0].iValue);
        } else {
            // rfind with position 0 tests for a prefix. The output does not end with the 413,
            // because the reply to /after follows it on the same connection.
            EXPECT_EQ(0, f.connection.Sent().rfind(k413, 0));
        }
        EXPECT_EQ("/after", routes.back().target);  // the skipped body kept the stream in step
    }
}

TEST(MessagingConnectionContextHTTPTest, ARequestSplitAtEveryByteIsHandledOnce) {
    // The request has 63 bytes, so the loop tries 62 cuts: within the request line, between a CR
    // and its LF, within the blank line and within the body.
    const std::string request = "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world";
    for (size_t split = 1; split < request.size(); ++split) {
        HTTPFixture f;
        EXPECT_TRUE(f.Feed(request.substr(0, split)));
        // No route may exist yet, even when just the last byte of the body is missing; a body
        // handed over early would be short.
        EXPECT_EQ(0u, f.manager.RouteCount()) << split;
        EXPECT_TRUE(f.Feed(request.substr(split)));
        ASSERT_EQ(1u, f.manager.RouteCount()) << split;
        EXPECT_EQ("hello world", f.manager.Routes()[0].body) << split;
    }
}

// Each request here leaves it unclear where the message ends or goes beyond a size limit. No later
// byte can then be assigned to a message with certainty, so the context replies with 400 and
// closes instead of skipping ahead. The length 4294967301 is 2^32 + 5 and would pass for 5 if it
// were cut to 32 bits; the lengths 3 and 30 contradict each other.
TEST(MessagingConnectionContextHTTPTest, UntrustworthyFramingIsRefusedAndTheConnectionClosed) {
    struct Case {
        std::string request;
        const char* text;
    } cases[] = {
        {"GET /" + std::string(1200, 'a') + " HTTP/1.1\r\n\r\n", "line too long"},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "invalid content length"},
        {"POST / HTTP/1.1\r\nContent-Length: 4294967301\r\n\r\n", "invalid content length"},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc", "invalid content length"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "transfer encoding not supported"},
        {"GET / HTTP/1.1\r\n" + [] {
             // Each line has 8 bytes, 960 in all, so it is the number of lines that leads to the
             // refusal and not the length of one.
             std::string s;
             for (int i = 0; i < 120; ++i) s += "X-A: b\r\n";
             return s;
         }() + "\r\n",
         "too many header lines"},
    };
    for (const Case& c : cases) {
        HTTPFixture f;
        // False comes back because the reply went out at once and the connection was closed within
        // this same pass.
        EXPECT_FALSE(f.Feed(c.request)) << c.text;
        const std::string text = c.text;
        EXPECT_EQ("HTTP/1.1 400 " + text + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(text.size() + 2) + "\r\n\r\n" + text + "\r\n",
                  f.connection.Sent());
        EXPECT_EQ(csDisconnected, f.connection.state) << c.text;
        EXPECT_EQ(0u, f.manager.RouteCount());
        EXPECT_TRUE(f.logger.Contains(u"HTTP request refused"));
    }
}

// The 400 reply with `text` that a refused message gets.
std::string Refusal(const std::string& text) {
    // The announced length includes the closing CR LF: "invalid header line" has 19 characters,
    // which gives 21.
    return "HTTP/1.1 400 " + text + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(text.size() + 2) + "\r\n\r\n" + text + "\r\n";
}

// Feeds `stream` in one piece and expects the refusal with `text`, the connection closed and nothing
// routed: a request hidden further down the stream must not reach the router.
void ExpectRefused(const std::string& stream, const std::string& text) {
    // Comparing the whole of Sent also proves that a single reply was written. The checks are
    // EXPECTs, so a failing stream does not keep the caller from trying the next one, and each
    // prints the stream it belongs to.
    HTTPFixture f;
    EXPECT_FALSE(f.Feed(stream)) << stream;
    EXPECT_EQ(Refusal(text), f.connection.Sent()) << stream;
    EXPECT_EQ(csDisconnected, f.connection.state) << stream;
    EXPECT_EQ(0u, f.manager.RouteCount()) << stream;
}

TEST(MessagingConnectionContextHTTPTest, OnlyTheFirstLineCanBeTheRequestLine) {
    // In each stream a second request line stands where a header field belongs. Looking for a
    // colon would not be enough to reject it: the DESCRIBE line contains one, in rtsp:, but the
    // text before it has a space and is no field name.
    for (const std::string& stream : {
             std::string("PUT /public\r\nHost: h\r\nGET /secret HTTP/1.1\r\n\r\n"),
             std::string("PUT /public HTTP/1.1\r\nGET /secret HTTP/1.1\r\nHost: h\r\n\r\n"),
             std::string("GET /public HTTP/1.1\r\nGET /secret HTTP/1.1\r\n\r\n"),
             std::string("Host: h\r\nPOST /secret HTTP/1.1\r\n\r\n"),
             std::string("BREW rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nDESCRIBE rtsp://h/secret RTSP/1.0\r\n\r\n"),
         }) {
        ExpectRefused(stream, "invalid header line");
    }
    // An unknown method alone is still read to its end and dropped without a reply.
    HTTPFixture f;
    EXPECT_TRUE(f.Feed("PUT /public HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /next HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(1u, f.manager.RouteCount());
    EXPECT_EQ("/next", f.manager.Routes()[0].target);
}

TEST(MessagingConnectionContextHTTPTest, WhiteSpaceBeforeAFieldColonIsRefused) {
    const std::string smuggled = "GET /secret HTTP/1.1\r\n\r\n";
    // The hidden request has 24 bytes. If the oddly written length were ignored they would be read
    // as the next request, and if it were honoured as a body; refusing the header avoids having to
    // choose.
    const std::string length = std::to_string(smuggled.size());
    // Besides a space or tab before the colon, the streams cover a folded line, which starts with
    // white space and would continue the field above it, and a field with an empty name.
    for (const std::string& stream : {
             "POST /public HTTP/1.1\r\nContent-Length : " + length + "\r\n\r\n" + smuggled,
             "POST /public HTTP/1.1\r\nContent-Length\t: " + length + "\r\n\r\n" + smuggled,
             "POST /public HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n" + length + "\r\n" + smuggled + "\r\n0\r\n\r\n",
             "POST /public HTTP/1.1\r\nX-A: b\r\n Content-Length: " + length + "\r\n\r\n" + smuggled,  // folded
             "GET /public HTTP/1.1\r\n: " + length + "\r\n\r\n" + smuggled,
         }) {
        ExpectRefused(stream, "invalid header line");
    }
}

TEST(MessagingConnectionContextHTTPTest, ANulInTheTargetIsRefused) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL and the text behind it; a plain literal would end at the NUL when
    // converted to a string. The router takes the target as a const char*, so there the path would
    // end at /ext/a and the rest would go unnoticed.
    for (const std::string& stream : {
             "GET /ext/a\0/../secret HTTP/1.1\r\nHost: h\r\n\r\n"s,
             "POST /ext/a\0/../secret HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"s,
             "DESCRIBE rtsp://h/a\0/../secret RTSP/1.0\r\nCSeq: 1\r\n\r\n"s,
             "GET /ext/a HTTP/1.1\r\nHost: h\0other\r\n\r\n"s,  // field texts reach extensions the same way
         }) {
        ExpectRefused(stream, "invalid character in header");
    }
}

TEST(MessagingConnectionContextHTTPTest, WhatTheRouterIsHandedOutlivesTheRequestRecord) {
    // Each router call drops the request record before it reads the target, body or transport.
    const std::string body(3000, 'b');
    {
        HTTPFixture f;
        // With the record gone, a target, body or transport that merely pointed into it would no
        // longer hold the expected text when the manager reads it.
        f.manager.dropRecord = true;
        // One message per pass: a router that drops the record ends the pass, as an upgrade does.
        EXPECT_TRUE(f.Feed("POST /up HTTP/1.1\r\nContent-Length: 3000\r\n\r\n" + body));
        EXPECT_TRUE(f.Feed("SETUP rtsp://h/a/track1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n"));
        EXPECT_TRUE(f.Feed("GET /after HTTP/1.1\r\n\r\n"));
        const auto routes = f.manager.Routes();
        ASSERT_EQ(3u, routes.size());
        EXPECT_EQ("/up", routes[0].target);
        EXPECT_EQ(body, routes[0].body);
        EXPECT_EQ("/a/track1", routes[1].target);
        EXPECT_EQ("RTP/AVP/TCP;interleaved=0-1", routes[1].transport);
        EXPECT_EQ("/after", routes[2].target);
    }
    {
        // Now the client side: the Transport header comes from the reply to a request, and the
        // manager gets it in the same way.
        HTTPFixture f(false, cfHTTP);
        f.manager.dropRecord = true;
        EXPECT_TRUE(f.Feed("RTSP/1.0 200 OK\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n"));
        ASSERT_EQ(1u, f.manager.RouteCount());
        EXPECT_EQ("RTP/AVP;unicast;client_port=5000-5001", f.manager.Routes()[0].transport);
    }
    {
        HTTPFixture f(false, cfWebRequest1);
        f.manager.dropRecord = true;
        f.context->SetWebRequestContext(42);
        f.context->SetTargetHostName("h");
        // Sending a request creates the record that the reply is matched with, so it has to come
        // before the line that changes the record.
        ASSERT_TRUE(f.context->SendCheckStateRequest());
        // GetHTTPRequest gives read-only access, hence the cast. Marked as crWebRequest, the
        // record makes the context hand the reply's body to the manager.
        const_cast<SHTTPRequestFields*>(f.context->GetHTTPRequest())->eClientRequest = SHTTPRequestFields::crWebRequest;
        EXPECT_TRUE(f.Feed("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body));
        ASSERT_EQ(1u, f.manager.RouteCount());
        EXPECT_EQ(body, f.manager.Routes()[0].body);
    }
}

TEST(MessagingConnectionContextHTTPTest, ARefusalStillQueuedClosesWhenTheOutputIsDrained) {
    for (bool byEvent : {true, false}) {
        HTTPFixture f;
        // A queue length above zero tells the context that its output has not left yet. Closing
        // now would lose the refusal, so the connection has to stay open for the moment.
        f.connection.writeQueueLength = 100;  // the 400 reply is still queued
        // Feed returns true here, unlike for a refusal that goes out at once, because the
        // connection is not closed yet.
        EXPECT_TRUE(f.Feed("POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n"));
        EXPECT_NE(csDisconnected, f.connection.state);
        EXPECT_TRUE(f.Feed("GET / HTTP/1.1\r\n\r\n"));  // discarded
        EXPECT_EQ(0u, f.manager.RouteCount());
        f.connection.writeQueueLength = 0;
        // Either path must close the connection: the report that the output has drained, delivered
        // under the lock, or the next scheduler period, which is called without holding the lock
        // here.
        if (byEvent) {
            f.context->Lock(INFINITE);
            f.context->HandleOutputDrained();
            f.context->Unlock();
        } else {
            f.context->OnSchedulerPeriod();
        }
        EXPECT_EQ(csDisconnected, f.connection.state) << byEvent;
    }
}

// A request of HTTP/1.0 without keep-alive, or one with "Connection: close", ends the connection once
// its reply is out; later requests on it are not answered. HTTP/1.1 and HTTP/1.0 with keep-alive stay.
TEST(MessagingConnectionContextHTTPTest, ARequestThatAsksToCloseEndsTheConnectionAfterItsReply) {
    // The POST case shows that neither the header name nor the option depends on case, and that
    // close is found in a list behind TE. The last case shows keep-alive overriding the HTTP/1.0
    // default.
    struct Case {
        const char* request;
        bool closes;
    } cases[] = {
        {"GET /a HTTP/1.0\r\n\r\n", true},
        {"HEAD /a HTTP/1.0\r\n\r\n", true},
        {"GET /a HTTP/1.1\r\nHost: cam\r\nConnection: close\r\n\r\n", true},
        {"POST /a HTTP/1.1\r\nContent-Length: 2\r\nconnection: TE, Close\r\n\r\nhi", true},
        {"GET /a HTTP/1.1\r\nHost: cam\r\n\r\n", false},
        {"GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        HTTPFixture f;
        // Both requests arrive in one piece, so the second is already waiting when the first is
        // answered. It gives a second route if the connection stays and none if it closes. The
        // result of Feed is left unchecked, since it is the state that matters.
        f.Feed(std::string(c.request) + "GET /after HTTP/1.1\r\n\r\n");
        EXPECT_EQ(c.closes ? 1u : 2u, f.manager.RouteCount()) << c.request;
        EXPECT_EQ(c.closes, f.connection.state == csDisconnected) << c.request;
    }
}

// A reply written after the hand-off (an extension that answers later, in pieces) closes the
// connection only once its last byte has been handed over and the output is out.
TEST(MessagingConnectionContextHTTPTest, ALaterReplyClosesTheConnectionOnceItIsCompleteAndOut) {
    // Counts the request and sends nothing, so the test can write the reply itself, piece by
    // piece. Because the override records no route, routed takes the place of RouteCount.
    class SilentManager : public FakeHTTPManager {
      public:
        void RouteGetRequest(CMessagingConnectionContext*, const char*, bool) override { ++routed; }
        int routed = 0;
    };
    for (bool byEvent : {true, false}) {
        SilentManager manager;
        FakeInternetConnection connection;
        // Declared after the manager and the connection whose addresses it is given, so it is
        // destroyed before them.
        CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
        context->SetSleepFunction([](uint32_t) {});
        context->SetTimeouts(60, true);
        context->StartTCPClientConnection(&manager, &connection, true, "127.0.0.9", "127.0.0.9", 5555, false,
                                          nullptr, nullptr, cfUnknown, false);
        // HTTP/1.0 without keep-alive: the connection is to close, but not before a complete reply
        // has gone out.
        connection.AddInput("GET /slow HTTP/1.0\r\n\r\n");
        context->Lock(INFINITE);
        context->Converse();
        context->Unlock();
        ASSERT_EQ(1, manager.routed);
        connection.writeQueueLength = 10;
        // The interim 100 header ends with a blank line too, yet it does not complete the reply.
        // The 200 header that follows in the same call announces 10 body bytes, and it is these
        // that have to be counted.
        const std::string header = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
        ASSERT_TRUE(context->SendRawData(header.data(), static_cast<int32_t>(header.size())));
        ASSERT_TRUE(context->SendRawData("01234", 5));
        // The queue is empty but 5 of the 10 body bytes are missing, so an empty queue alone must
        // not close the connection.
        connection.writeQueueLength = 0;
        context->OnSchedulerPeriod();
        EXPECT_NE(csDisconnected, connection.state) << "half of the body is still to come";
        // Now the opposite: 5 + 5 = 10 bytes complete the reply, but they are still queued, so
        // completeness alone must not close it either.
        connection.writeQueueLength = 10;
        ASSERT_TRUE(context->SendRawData("56789", 5));
        context->OnSchedulerPeriod();
        EXPECT_NE(csDisconnected, connection.state) << "the end of the reply is still queued";
        connection.writeQueueLength = 0;
        if (byEvent) {
            context->Lock(INFINITE);
            context->HandleOutputDrained();
            context->Unlock();
        } else {
            context->OnSchedulerPeriod();
        }
        EXPECT_EQ(csDisconnected, connection.state) << byEvent;
        context->Disconnect();
    }
}

// A drained report is made when the connection's queue runs empty and delivered later, under the
// conversation lock: one made after a reply's header went out arrives only after the reading pass
// queued the body. It must not end the connection while the body is still queued (the close would
// drop it): the reply is cut only by the report that finds the queue empty.
TEST(MessagingConnectionContextHTTPTest, ADrainedReportMadeBeforeTheBodyWasQueuedDoesNotCutTheReply) {
    // The socket takes the first `takenWhole` sends at once; later ones stay queued.
    class SlowingConnection : public FakeInternetConnection {
      public:
        // The base class takes the bytes as usual, so Sent shows them; here they are also counted
        // as queued once takenWhole sends have passed. With 0 the first send already stays in the
        // queue, with 1 the second is the first to stay. The queue does not shrink by itself: the
        // test sets it to 0.
        int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) override {
            const int32_t iSent = FakeInternetConnection::Send(pData, iLength, pHandler);
            if (++sends > takenWhole) writeQueueLength += iSent;
            return iSent;
        }
        int sends = 0;
        int takenWhole = 1;
    };
    struct Case {
        const char* request;
        int takenWhole;  // sends before the output stays queued
    } cases[] = {
        // The reply (its header and body may leave in one send) stays queued.
        {"GET /menu HTTP/1.0\r\n\r\n", 0},
        {"GET /menu HTTP/1.1\r\nHost: cam\r\nConnection: close\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: x\r\n\r\n", 0},  // the refusal queued
    };
    for (const Case& c : cases) {
        FakeHTTPManager manager;
        SlowingConnection connection;
        connection.takenWhole = c.takenWhole;
        CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
        context->SetSleepFunction([](uint32_t) {});
        context->SetTimeouts(60, true);
        context->StartTCPClientConnection(&manager, &connection, true, "127.0.0.9", "127.0.0.9", 5555, false,
                                          nullptr, nullptr, cfUnknown, false);
        connection.AddInput(c.request);
        // The pass and the early report share one locked section, so the report is handled right
        // after the reply was queued and before anything could have left.
        context->Lock(INFINITE);
        context->Converse();
        context->HandleOutputDrained();  // the report made while only the header had been queued
        context->Unlock();
        // Without bytes in the queue the checks that follow would prove nothing, so the case stops
        // here if the reply was not held back.
        ASSERT_GT(connection.writeQueueLength, 0) << c.request;
        EXPECT_NE(csDisconnected, connection.state) << c.request;
        // The periodic check has to respect the queue just as the report does.
        context->OnSchedulerPeriod();
        EXPECT_NE(csDisconnected, connection.state) << c.request;

        connection.writeQueueLength = 0;  // the rest went out: its own report ends the conversation
        context->Lock(INFINITE);
        context->HandleOutputDrained();
        context->Unlock();
        EXPECT_EQ(csDisconnected, connection.state) << c.request;
        // The header's closing blank line shows that a reply was written before the connection
        // ended.
        EXPECT_NE(connection.Sent().find("\r\n\r\n"), std::string::npos) << c.request;
        context->Disconnect();
    }
}

TEST(MessagingConnectionContextHTTPTest, RTSPRequestsSetTheFormatAndKeepTheTransport) {
    HTTPFixture f;
    // The first request switches the context to RTSP. The full URL stays readable through
    // GetRequestURL, while the route below gets /stream/1.sdp without scheme, host and port.
    EXPECT_TRUE(f.Feed("DESCRIBE rtsp://host:554/stream/1.sdp RTSP/1.0\r\nCSeq: 2\r\n"
                       "User-Agent: VLC/3.0.18 LibVLC/3.0.18\r\n\r\n"));
    EXPECT_EQ(cfRTSP, f.context->GetConnectionFormat());
    EXPECT_EQ("rtsp://host:554/stream/1.sdp", f.context->GetRequestURL());
    EXPECT_EQ(2, f.context->GetRTSPSequence());
    // Name and version come from the first product in User-Agent, split at its slash; the second
    // product is left aside.
    EXPECT_EQ(u"VLC", f.context->GetClientSoftwareName());
    EXPECT_EQ(u"3.0.18", f.context->GetClientSoftwareVersion());
    // Two requests in one piece are handled in order within one pass.
    EXPECT_TRUE(f.Feed("SETUP rtsp://host:554/stream/1.sdp/track1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP\r\n\r\n"
                       "PLAY rtsp://host:554/stream/1.sdp RTSP/1.0\r\nCSeq: 4\r\n\r\n"));
    const auto routes = f.manager.Routes();
    ASSERT_EQ(3u, routes.size());
    EXPECT_EQ(SHTTPRequestFields::rmDescribe, routes[0].iValue);
    EXPECT_EQ("/stream/1.sdp", routes[0].target);
    EXPECT_EQ(SHTTPRequestFields::rmSetup, routes[1].iValue);
    EXPECT_EQ("RTP/AVP/TCP", routes[1].transport);
    EXPECT_EQ(SHTTPRequestFields::rmPlay, routes[2].iValue);
    // PLAY carries no Transport header; the value is the one kept from SETUP.
    EXPECT_EQ("RTP/AVP/TCP", routes[2].transport);
    f.context->SetRTSPSession(77);
    // The reply repeats the CSeq of the latest request, 4, and adds the session just set. The
    // caller's header lines are inserted as they are and bring their own CR LF.
    EXPECT_TRUE(f.context->SendRTSPResponse("Range: npt=0-\r\n"));
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 77\r\nRange: npt=0-\r\n\r\n", f.connection.Sent());
}

TEST(MessagingConnectionContextHTTPTest, RepliesAreWrittenByteForByte) {
    HTTPFixture f;
    struct Case {
        // Each case is a function called on one shared context, so the replies pile up in Sent and
        // each is compared from the offset noted before its call. No RTSP request has arrived,
        // hence CSeq 0. The length 5000000000 does not fit into 32 bits and must be printed in
        // full. Where the second argument is false, the header gets the lines against caching;
        // where it is true, it does not.
        std::function<bool(CMessagingConnectionContext*)> send;
        std::string bytes;
    } cases[] = {
        {[](CMessagingConnectionContext* c) { return c->SendHTTPTextReply(404, "not here"); },
         "HTTP/1.1 404 not here\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nnot here\r\n"},
        {[](CMessagingConnectionContext* c) { return c->SendRTSPReply(454, "Session Not Found"); },
         "RTSP/1.0 454 Session Not Found\r\nCSeq: 0\r\nContent-Length: 0\r\n\r\n"},
        {[](CMessagingConnectionContext* c) { return c->SendHTTPContentHeader("video/mp4", false, 5000000000LL); },
         "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 5000000000\r\nCache-Control: no-cache, "
         "no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n\r\n"},
        {[](CMessagingConnectionContext* c) { return c->SendHTTPContent("text/html", true, "<p/>", 4, true); },
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\n<p/>"},
        {[](CMessagingConnectionContext* c) { return c->SendRTSPResponse(""); }, "RTSP/1.0 200 OK\r\nCSeq: 0\r\n\r\n"},
        {[](CMessagingConnectionContext* c) { return c->SendRTSPContent("RTSP/1.0 200 OK", "application/sdp", "v=0", 3); },
         "RTSP/1.0 200 OK\r\nCSeq: 0\r\nContent-Type: application/sdp\r\nContent-Length: 3\r\n\r\nv=0"},
    };
    for (const Case& c : cases) {
        const size_t before = f.connection.Sent().size();
        EXPECT_TRUE(c.send(f.context.Get()));
        EXPECT_EQ(c.bytes, f.connection.Sent().substr(before));
    }
}

TEST(MessagingConnectionContextHTTPTest, ClientRequestsAndTheirRepliesAreConsumed) {
    HTTPFixture f(false, cfHTTP);
    f.context->SetTargetHostName("relay.example");
    ASSERT_TRUE(f.context->SendHTTPHeadRequest());
    EXPECT_EQ("HEAD / HTTP/1.1\r\nHost: relay.example\r\n\r\n", f.connection.Sent());
    // The reply announces a length but carries no body: it must not be waited for.
    EXPECT_TRUE(f.Feed("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"));
    // Had the 1234 bytes been awaited, this reply and the RTSP one further down would have been
    // swallowed as body, and the route expected at the end would be missing.
    EXPECT_TRUE(f.Feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_EQ(0u, f.manager.RouteCount());
    // The two RTSP requests take their CSeq from one counter, 1 and then 2; the HTTP request after
    // them has none.
    ASSERT_TRUE(f.context->SendRTSPOptionsRequest());
    ASSERT_TRUE(f.context->SendRTSPContent("ANNOUNCE rtsp://h/a RTSP/1.0", "application/sdp", "", 0));
    ASSERT_TRUE(f.context->SendCheckStateRequest());
    EXPECT_EQ("HEAD / HTTP/1.1\r\nHost: relay.example\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"
              "ANNOUNCE rtsp://h/a RTSP/1.0\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: 0\r\n\r\n"
              "GET /commonapi/checkstate HTTP/1.1\r\nHost: relay.example\r\nAccept: text/plain\r\n\r\n",
              f.connection.Sent());
    // Unlike the HTTP replies above, an RTSP reply is handed to the manager, with its status code
    // in iValue.
    EXPECT_TRUE(f.Feed("RTSP/1.0 200 OK\r\nTransport: RTP/AVP\r\n\r\n"));
    ASSERT_EQ(1u, f.manager.RouteCount());
    EXPECT_EQ("RTSPREPLY", f.manager.Routes()[0].kind);
    EXPECT_EQ(200, f.manager.Routes()[0].iValue);
}

TEST(MessagingConnectionContextHTTPTest, AWebRequestConversationSendsItsRequestAndTheReplyGoesToTheManager) {
    HTTPFixture f(false, cfWebRequest1);
    // The context carries this number along: it comes back in iValue both when the manager is
    // called for the request and when it gets the reply, so the two can be matched.
    f.context->SetWebRequestContext(42);
    f.context->SetTargetHostName("svc");
    // For this format, starting the conversation calls the manager before any input has arrived,
    // and the request is sent in the course of that call.
    EXPECT_EQ(1, f.context->StartClientConversationByFormat());
    ASSERT_EQ(1u, f.manager.RouteCount());
    EXPECT_EQ("WEBREQUEST", f.manager.Routes()[0].kind);
    EXPECT_EQ(42, f.manager.Routes()[0].iValue);
    EXPECT_EQ("GET /announce HTTP/1.1\r\nHost: svc\r\n\r\n", f.connection.Sent());
    EXPECT_TRUE(f.Feed("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 4\r\n\r\nabcd"));
    ASSERT_EQ(2u, f.manager.RouteCount());
    EXPECT_EQ("WEB", f.manager.Routes()[1].kind);
    EXPECT_EQ(42, f.manager.Routes()[1].iValue);
    EXPECT_EQ("abcd", f.manager.Routes()[1].body);
    // The keep-alive's HEAD gets a reply of its own: consumed, neither handed on nor logged as invalid.
    ASSERT_TRUE(f.context->SendFormatKeepAlive());
    EXPECT_TRUE(f.Feed("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"));
    EXPECT_EQ(2u, f.manager.RouteCount());
    EXPECT_FALSE(f.logger.Contains(u"Invalid reply code from social network 1 web service"));
}

TEST(MessagingConnectionContextHTTPTest, TheReplyToTheKeepAliveOptionsIsConsumedAndOthersReachTheStream) {
    HTTPFixture f(false, cfRTSP);
    // In RTSP format the keep-alive is an OPTIONS request, and its CSeq is what its reply is
    // recognised by.
    ASSERT_TRUE(f.context->SendFormatKeepAlive());
    EXPECT_EQ("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", f.connection.Sent());
    EXPECT_TRUE(f.Feed("RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, ANNOUNCE\r\n\r\n"));
    EXPECT_EQ(0u, f.manager.RouteCount());
    // The client stream's own replies still reach the manager, a later one of the same CSeq too.
    EXPECT_TRUE(f.Feed("RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n"));
    // Once answered, the keep-alive no longer claims its number, so a second reply with CSeq 1 is
    // an ordinary one.
    EXPECT_TRUE(f.Feed("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"));
    ASSERT_EQ(2u, f.manager.RouteCount());
    EXPECT_EQ("RTSPREPLY", f.manager.Routes()[1].kind);
    // A new connection forgets a keep-alive still unanswered: its first reply goes to the stream.
    ASSERT_TRUE(f.context->SendFormatKeepAlive());
    f.context->StartClientConversationByFormat();
    // CSeq 2 is the number after the first keep-alive's 1, so the second keep-alive would have
    // claimed this reply had it not been forgotten.
    EXPECT_TRUE(f.Feed("RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n"));
    EXPECT_EQ(3u, f.manager.RouteCount());
}

TEST(MessagingConnectionContextHTTPTest, WebRequestRepliesGoToTheManagerOrAreLogged) {
    HTTPFixture f(false, cfWebRequest1);
    f.context->SetWebRequestContext(42);
    f.context->SetTargetHostName("h");
    // The 200 reply is routed and the 500 reply is only logged, which leaves one route after both
    // rounds.
    for (int32_t code : {200, 500}) {
        ASSERT_TRUE(f.context->SendCheckStateRequest());
        // The check-state request is not the web request: mark the record as the manager's request.
        const_cast<SHTTPRequestFields*>(f.context->GetHTTPRequest())->eClientRequest = SHTTPRequestFields::crWebRequest;
        EXPECT_TRUE(f.Feed("HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 4\r\n\r\nabcd"));
    }
    ASSERT_EQ(1u, f.manager.RouteCount());
    EXPECT_EQ("WEB", f.manager.Routes()[0].kind);
    EXPECT_EQ(42, f.manager.Routes()[0].iValue);
    EXPECT_EQ("abcd", f.manager.Routes()[0].body);
    EXPECT_TRUE(f.logger.Contains(u"Invalid reply code from social network 1 web service"));
}

TEST(MessagingConnectionContextHTTPTest, TheExtensionContextReadsTheCurrentRequest) {
    HTTPFixture f;
    IWebServerConnectionContext* web = f.context.Get();
    // Before a request has arrived there is no host, and the accessor returns null instead of an
    // empty string.
    EXPECT_EQ(nullptr, web->GetRequestHost());
    EXPECT_EQ(nullptr, web->GetConnectionData(&f, false));
    // The address of f serves merely as a unique key. With false the word is looked up and null
    // means there is none; with true it is created as 0, and later lookups return the same word,
    // so a value stored in it stays.
    uintptr_t* word = web->GetConnectionData(&f, true);
    ASSERT_NE(nullptr, word);
    EXPECT_EQ(0u, *word);
    *word = 9;
    EXPECT_EQ(word, web->GetConnectionData(&f, false));
    // The blank line that ends the headers is left out on purpose: the request stays the current
    // one, and its fields can be read before it is routed.
    f.connection.AddInput("GET /x HTTP/1.1\r\nRange: bytes=10-509\r\nCookie: s=1\r\n");
    f.context->Lock(INFINITE);
    f.context->Converse();
    f.context->Unlock();
    int64_t first = -1, length = -1;
    EXPECT_TRUE(web->GetRequestRange(&first, &length));
    EXPECT_EQ(10, first);
    // Both ends of a byte range are included, so 10-509 is 509 - 10 + 1 = 500 bytes.
    EXPECT_EQ(500, length);
    EXPECT_STREQ("s=1", web->GetRequestCookie());
    EXPECT_TRUE(f.logger.Contains(u"HTTP range request"));
}

TEST(MessagingConnectionContextHTTPTest, TheStatusPageShowsNameVersionUpTimeAndAddress) {
    // 59 seconds stay below a minute and are shown alone; 125 is split into 2 * 60 + 5. The second
    // name checks that angle brackets are escaped before they enter the page.
    struct Case {
        std::u16string name;
        int64_t seconds;
        const char* shownName;
        const char* upTime;
    } cases[] = {
        {u"Relay", 59, "Relay", "59 seconds"},
        {u"R<1>", 125, "R&lt;1&gt;", "2 minutes and 5 seconds"},
    };
    for (const Case& c : cases) {
        HTTPFixture f;
        f.manager.serverName = c.name;
        // The up time follows the manager's clock, so setting it makes the text exact.
        f.manager.clockSeconds = c.seconds;
        ASSERT_TRUE(f.context->SendStatusPage(true));
        const std::string name = c.shownName;
        const std::string page = "<html><head><title>" + name +
                                 "</title><meta http-equiv='refresh' content='50'/></head><body><h1><u>" + name +
                                 "</u></h1><br/><table border='1'><tr><th>Version</th><td>6.6.0.0</td></tr><tr><th>Up "
                                 "time</th><td>" + c.upTime +
                                 "</td></tr><tr><th>Your address</th><td>127.0.0.9</td></tr></table></body></html>";
        EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                      "\r\n\r\n" + page,
                  f.connection.Sent());
    }
    HTTPFixture f;
    // The name enters the page twice, in the title and in the heading, so 400 characters make 800
    // before the markup is counted. The call fails as a whole: not even a header is sent.
    f.manager.serverName = std::u16string(400, u'n');
    EXPECT_FALSE(f.context->SendStatusPage(true));  // over 500 bytes
    EXPECT_EQ("", f.connection.Sent());
}

}  // namespace
