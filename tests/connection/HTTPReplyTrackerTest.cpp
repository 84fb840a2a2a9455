#include "connection/HTTPReplyTracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds `reply` in pieces of `step` bytes; the number of bytes fed when the tracker first said
// complete, or -1 when it never did.
int FeedInPieces(CHTTPReplyTracker& tracker, const std::string& reply, size_t step) {
    for (size_t at = 0; at < reply.size(); at += step) {
        const size_t n = reply.size() - at < step ? reply.size() - at : step;
        if (tracker.Feed(reply.data() + at, static_cast<int32_t>(n))) return static_cast<int>(at + n);
    }
    return -1;
}

TEST(HTTPReplyTrackerTest, ReplyEndsAfterItsHeaderAndContentLength) {
    const std::string okHeader = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\ncontent-length:  5 \r\n\r\n";
    struct Case {
        const char* what;
        std::string reply;
        bool head;
        int completeAt;  // bytes fed when complete; -1 never
    } cases[] = {
        {"body by length", okHeader + "hello", false, static_cast<int>(okHeader.size()) + 5},
        {"bytes after the end", okHeader + "hello" + "HTTP/1.1 200 OK\r\n", false, static_cast<int>(okHeader.size()) + 5},
        {"body still missing", okHeader + "hel", false, -1},
        {"HEAD: header only", okHeader, true, static_cast<int>(okHeader.size())},
        {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 38},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, 27},
        {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", false, 29},
        {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 65},
        {"416 with its range", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */100\r\nContent-Length: 2\r\n\r\nno",
         false, 87},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, -1},
        {"no length", "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n\r\nFLV", false, -1},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", false, -1},
        {"not HTTP", "RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false, -1},
        {"no status code", "HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, -1},
    };
    for (const Case& c : cases) {
        for (size_t step : {size_t{1}, size_t{3}, c.reply.size()}) {
            CHTTPReplyTracker tracker;
            tracker.Start(c.head);
            const int fed = FeedInPieces(tracker, c.reply, step);
            // Byte by byte the end is seen at its exact byte; in larger pieces, in the piece that holds it.
            if (step == 1) EXPECT_EQ(c.completeAt, fed) << c.what;
            else EXPECT_EQ(c.completeAt >= 0, fed >= c.completeAt && fed >= 0) << c.what << ", pieces of " << step;
            EXPECT_EQ(c.completeAt >= 0, tracker.IsComplete()) << c.what;
        }
    }
}

TEST(HTTPReplyTrackerTest, OverlongHeaderIsGivenUpAndStartBeginsAgain) {
    CHTTPReplyTracker tracker;
    tracker.Start(false);
    const std::string header = "HTTP/1.1 200 OK\r\nX: " + std::string(CHTTPReplyTracker::kMaxHeaderLength, 'a');
    EXPECT_FALSE(tracker.Feed(header.data(), static_cast<int32_t>(header.size())));
    EXPECT_FALSE(tracker.Feed("\r\nContent-Length: 0\r\n\r\n", 24));
    tracker.Start(false);
    EXPECT_TRUE(tracker.Feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 38));
    EXPECT_TRUE(tracker.Feed(nullptr, 5));  // a complete reply stays complete
}

}  // namespace

namespace {

// Bodies written as file ranges are fed by length: they end the reply like bytes do; a range where a
// header is expected gives the reply up (it can never be read).
TEST(HTTPReplyTrackerTest, BodyLengthsFedWithoutTheirBytesEndTheReply) {
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n";
    struct Case {
        const char* what;
        std::string bytesFirst;          // fed as bytes before the lengths
        std::vector<int64_t> lengths;    // then fed by length
        bool complete;
    } const cases[] = {
        {"whole body as one range", header, {300000}, true},
        {"body in ranges", header, {65536, 65536, 65536, 65536, 37856}, true},
        {"one byte missing", header, {299999}, false},
        {"more than the body", header, {400000}, true},
        {"some body as bytes first", header + "abc", {299997}, true},
        {"a range where the header is expected", "HTTP/1.1 200 OK\r\n", {300000}, false},
        {"a range before anything", "", {10}, false},
        {"zero and negative lengths change nothing", header, {0, -5, 300000}, true},
    };
    for (const Case& c : cases) {
        CHTTPReplyTracker tracker;
        tracker.Start(false);
        bool complete = tracker.Feed(c.bytesFirst.data(), static_cast<int32_t>(c.bytesFirst.size()));
        for (int64_t length : c.lengths) complete = tracker.FeedLength(length);
        EXPECT_EQ(c.complete, complete) << c.what;
        EXPECT_EQ(c.complete, tracker.IsComplete()) << c.what;
    }
}

}  // namespace
