// The upgrade's reply reader on the replies a release site may send (sized, chunked as nginx sends a
// generated listing, or running to the end of the connection) and on malformed or oversized ones, each
// fed whole and in pieces split everywhere.
#include <gtest/gtest.h>

#include <string>

#include "sensors/upgrade/ChunkedBodyDecoder.h"
#include "sensors/upgrade/UpgradeReplyReader.h"

namespace {

using EResult = CUpgradeReplyReader::EResult;

// Holds the status line only: each case adds its own fields and the blank line that ends the
// header.
constexpr const char* kOk = "HTTP/1.1 200 OK\r\n";
// Ends with the blank line, so whatever a case appends starts at the first chunk size line.
constexpr const char* kChunkedOk = "HTTP/1.1 200 OK\r\nServer: nginx\r\nTransfer-Encoding: chunked\r\n\r\n";

// The result of one whole reading. The length starts at -2 because -1 already means that no length
// was announced, so a value that was never filled in cannot pass for one.
struct SOutcome {
    EResult eResult = EResult::kMore;
    std::string body;
    std::string error;
    int32_t iStatus = 0;
    int64_t llLength = -2;
    uint64_t qwBodyBytes = 0;
};

// Feeds `reply` in pieces of `step` bytes (0: whole), then the end of the connection unless the reply
// ended first.
SOutcome ReadReply(const std::string& reply, uint64_t qwMax, size_t step) {
    // One reader serves all pieces of a reply, as it has to remember where in the header or body
    // the last piece stopped.
    CUpgradeReplyReader reader(qwMax);
    SOutcome outcome;
    // An empty reply makes the piece 0 bytes long, but then the loop below is not entered, so it
    // cannot spin in place.
    const size_t piece = step == 0 ? reply.size() : step;
    // Feeding stops at the first result other than kMore. With "helloEXTRA" and a length of 5,
    // single bytes never get as far as "EXTRA", while the whole reply hands it over in the same
    // call and the reader itself must drop it. The last piece is cut to the bytes left.
    for (size_t at = 0; at < reply.size() && outcome.eResult == EResult::kMore; at += piece)
        outcome.eResult = reader.Read(reply.data() + at, std::min(piece, reply.size() - at), outcome.body);
    // The end of the connection is reported only while the reader still wants more. It completes a
    // body that has neither a length nor chunks, and it turns a sized or chunked body that is
    // still open into a failure.
    if (outcome.eResult == EResult::kMore) outcome.eResult = reader.ReadEnd();
    outcome.error = reader.GetError();
    outcome.iStatus = reader.GetStatus();
    outcome.llLength = reader.GetContentLength();
    outcome.qwBodyBytes = reader.GetBodyBytes();
    return outcome;
}

TEST(UpgradeReplyReaderTest, BodiesAreReadHoweverTheyAreDelimitedAndSplit) {
    struct Case {
        const char* name;
        std::string reply;
        std::string body;
        int64_t llLength;  // the announced length, -1 without one
    };
    // Chunk sizes are hexadecimal: "000A" announces 10 bytes and "b" announces 11, which together
    // give the 21 bytes expected. When both a length and chunking are present, the length is
    // reported as -1, since the chunks alone decide where the body ends.
    const Case cases[] = {
        {"sized, bytes after it dropped", std::string(kOk) + "Content-Length: 5\r\n\r\nhelloEXTRA", "hello",
         5},
        {"sized empty", std::string(kOk) + "content-length: 0\r\n\r\n", "", 0},
        {"to the end of the connection", std::string(kOk) + "Connection: close\r\n\r\nall of it", "all of it",
         -1},
        {"chunked with an extension",
         std::string(kChunkedOk) + "5\r\nhello\r\n6;name=\"x\"\r\n world\r\n0\r\n\r\n", "hello world", -1},
        {"chunked, hex in both cases, leading zeros",
         std::string(kChunkedOk) + "000A\r\n0123456789\r\nb\r\nabcdefghijk\r\n00\r\n\r\n",
         "0123456789abcdefghijk", -1},
        {"chunked with trailer fields",
         std::string(kChunkedOk) + "3\r\nabc\r\n0\r\nX-Digest: 1\r\nY: 2\r\n\r\n", "abc", -1},
        {"chunked empty", std::string(kChunkedOk) + "0\r\n\r\n", "", -1},
        {"chunking outweighs a Content-Length",
         std::string(kOk) + "Content-Length: 2\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nwxyz\r\n0\r\n\r\n",
         "wxyz", -1},
        {"blank before an extension", std::string(kChunkedOk) + "2 ;x\r\nok\r\n0\r\n\r\n", "ok", -1},
    };
    for (const Case& c : cases) {
        // Single bytes split every CR from its LF and every size between its digits; 2, 3 and 7
        // move the cuts to other places. The outcome must not depend on them.
        for (const size_t step : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
            const SOutcome outcome = ReadReply(c.reply, 1 << 20, step);
            EXPECT_EQ(outcome.eResult, EResult::kComplete)
                << c.name << " step " << step << ": " << outcome.error;
            EXPECT_EQ(outcome.body, c.body) << c.name << " step " << step;
            EXPECT_EQ(outcome.qwBodyBytes, c.body.size()) << c.name << " step " << step;
            EXPECT_EQ(outcome.llLength, c.llLength) << c.name;
            EXPECT_EQ(outcome.iStatus, 200) << c.name;
        }
    }
}

TEST(UpgradeReplyReaderTest, MalformedCutOrOversizedRepliesAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        std::string reply;
        uint64_t qwMax;
        const char* error;
    };
    const std::string chunked(kChunkedOk);
    // The sizes are chosen around the limit of 100: chunk size "65" is 101, and "32" plus "33" is
    // 50 + 51 = 101. Seventeen hex digits starting with 1 make 2^64, one more than 64 bits hold.
    // Rows with UINT64_MAX as limit rule out "Reply too large", so the number itself must be what
    // is refused.
    const Case cases[] = {
        {"status 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 100, "Reply status 404"},
        {"no HTTP status line", "HTP/1.1 200 OK\r\n\r\n", 100, "Bad status line"},
        {"status not three digits", "HTTP/1.1 2000 OK\r\n\r\n", 100, "Bad status line"},
        {"header never ends", std::string(kOk) + "X: " + std::string(20'000, 'h'), 100, "Bad reply header"},
        {"connection ends in the header", std::string(kOk) + "X: y\r\n", 100, "Bad reply header"},
        {"Content-Length with a letter", std::string(kOk) + "Content-Length: 12a\r\n\r\n", 100,
         "Bad Content-Length"},
        {"negative Content-Length", std::string(kOk) + "Content-Length: -1\r\n\r\n", 100,
         "Bad Content-Length"},
        {"Content-Length over the limit", std::string(kOk) + "Content-Length: 101\r\n\r\n", 100,
         "Reply too large"},
        {"Content-Length of 19 digits", std::string(kOk) + "Content-Length: 1000000000000000000\r\n\r\n",
         UINT64_MAX, "Bad Content-Length"},
        {"sized body cut", std::string(kOk) + "Content-Length: 10\r\n\r\nshort", 100, "Reply cut short"},
        {"body to the end over the limit", std::string(kOk) + "\r\n" + std::string(101, 'b'), 100,
         "Reply too large"},
        {"another coding", std::string(kOk) + "Transfer-Encoding: gzip, chunked\r\n\r\n", 100,
         "Transfer-Encoding gzip, chunked is not supported"},
        {"chunk size not hex", chunked + "zz\r\n", 100, "Bad chunk size"},
        {"chunk size missing", chunked + "\r\n", 100, "Bad chunk size"},
        {"negative chunk size", chunked + "-1\r\n", 100, "Bad chunk size"},
        {"chunk size above 64 bits", chunked + "10000000000000000\r\nx", UINT64_MAX, "Bad chunk size"},
        {"size line ends without CR", chunked + "5\nhello\r\n0\r\n\r\n", 100, "Bad chunk size"},
        {"extension line ends without CR", chunked + "5;x\nhello", 100, "Bad chunk size"},
        {"size line too long", chunked + "5;" + std::string(2000, 'e') + "\r\n", 100,
         "Chunk size line too long"},
        {"data not followed by CRLF", chunked + "5\r\nhelloX\r\n", 100, "Bad chunk end"},
        {"data followed by CR alone", chunked + "5\r\nhello\rX", 100, "Bad chunk end"},
        {"one chunk over the limit", chunked + "65\r\n", 100, "Reply too large"},
        {"chunks together over the limit", chunked + "32\r\n" + std::string(50, 'a') + "\r\n33\r\n", 100,
         "Reply too large"},
        {"trailer line without CR", chunked + "0\r\nX: 1\n\r\n", 100, "Bad trailer"},
        {"trailer too long", chunked + "0\r\nX: " + std::string(20'000, 't') + "\r\n\r\n", 100,
         "Trailer too long"},
        {"chunked body cut in a chunk", chunked + "5\r\nhel", 100, "Reply cut short"},
        {"chunked body cut before the last chunk", chunked + "5\r\nhello\r\n", 100, "Reply cut short"},
        {"chunked body cut in the trailer", chunked + "0\r\nX: 1\r\n", 100, "Reply cut short"},
    };
    for (const Case& c : cases) {
        for (const size_t step : {size_t{0}, size_t{1}, size_t{5}}) {
            const SOutcome outcome = ReadReply(c.reply, c.qwMax, step);
            EXPECT_EQ(outcome.eResult, EResult::kFailed) << c.name << " step " << step;
            // The whole text is compared, so a reply refused for another reason, or for a
            // different one when split, fails the row.
            EXPECT_EQ(outcome.error, c.error) << c.name << " step " << step;
            // The limit holds for failed replies as well: part of the body may have been delivered
            // before the failure, but not more than the limit.
            EXPECT_LE(outcome.qwBodyBytes, c.qwMax) << c.name;
            EXPECT_LE(outcome.body.size(), c.qwMax) << c.name;
        }
    }
    // A failed reader stays failed.
    CUpgradeReplyReader reader(100);
    std::string body;
    const std::string bad = chunked + "zz\r\n";
    EXPECT_EQ(reader.Read(bad.data(), bad.size(), body), EResult::kFailed);
    // These bytes would properly end a chunked body, yet they must not bring the reader back after
    // the bad size line.
    EXPECT_EQ(reader.Read("0\r\n\r\n", 5, body), EResult::kFailed);
    EXPECT_EQ(reader.ReadEnd(), EResult::kFailed);
}

TEST(ChunkedBodyDecoderTest, StopsAtTheEndOfTheBodyAndTellsHowMuchItUsed) {
    CChunkedBodyDecoder decoder(100);
    std::string body;
    const std::string stream = "3\r\nabc\r\n0\r\n\r\nHTTP/1.1 200 next";
    // Read returns how many bytes it used, here 13: "3\r\n", "abc\r\n", "0\r\n" and the blank
    // line. The caller can tell from this where the following data starts.
    EXPECT_EQ(decoder.Read(stream.data(), stream.size(), body), stream.find("HTTP/"));
    EXPECT_TRUE(decoder.IsDone());
    EXPECT_EQ(body, "abc");
    EXPECT_EQ(decoder.GetBodyBytes(), 3u);
    EXPECT_EQ(decoder.Read("x", 1, body), 0u);  // nothing more is taken once done

    // A chunk exactly at the limit is taken; one byte more is not.
    CChunkedBodyDecoder exact(4);
    // The body string still holds "abc" from the first decoder, so the limit of 4 must count what
    // this decoder delivered and not the length of the string.
    EXPECT_NE(exact.Read("4\r\nabcd\r\n", 9, body), CChunkedBodyDecoder::kFailed);
    // Only the size line is given: 4 + 1 exceeds the limit, and the refusal comes before any byte
    // of that chunk arrives.
    EXPECT_EQ(exact.Read("1\r\n", 3, body), CChunkedBodyDecoder::kFailed);
    EXPECT_EQ(exact.GetError(), "Reply too large");
    EXPECT_TRUE(exact.HasFailed());
}

}  // namespace
