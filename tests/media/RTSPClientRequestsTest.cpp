#include <gtest/gtest.h>

#include <string>

#include "media/FLVTags.h"
#include "media/RTSPClientRequests.h"

namespace {

constexpr const char* kURL = "rtsp://127.0.0.1:8554/live/cam";

TEST(RTSPClientRequestsTest, AnnounceCarriesTheSDPAndABasicLoginOnlyWithAUser) {
    const std::string sdp = "v=0\r\ns=QVX\r\n";
    std::string request;
    ASSERT_TRUE(rtsp::BuildAnnounceRequest(kURL, 1, "", "", sdp, &request));
    EXPECT_EQ(std::string("ANNOUNCE ") + kURL +
                  " RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: 12\r\n\r\n" + sdp,
              request);
    // RFC 7617's own example: "Aladdin" / "open sesame".
    ASSERT_TRUE(rtsp::BuildAnnounceRequest(kURL, 7, "Aladdin", "open sesame", sdp, &request));
    EXPECT_NE(
        std::string::npos,
        request.find("\r\nCSeq: 7\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\nContent-Type: "));
    EXPECT_EQ("", rtsp::BasicAuthorizationLine("", "secret"));
}

TEST(RTSPClientRequestsTest, SetupAsksForTheRecordTransportWithTheServersSession) {
    struct Case {
        int32_t track;
        const char* session;
        bool interleaved;
        int32_t first;
        const char* expected;
    } const cases[] = {
        {1, "", true, 2,
         "SETUP rtsp://127.0.0.1:8554/live/cam/trackID=1 RTSP/1.0\r\nCSeq: 2\r\n"
         "Transport: RTP/AVP/TCP;unicast;interleaved=2-3;mode=record\r\n\r\n"},
        {2, "8c1f00a2d3e4f5a6", true, 4,
         "SETUP rtsp://127.0.0.1:8554/live/cam/trackID=2 RTSP/1.0\r\nCSeq: 2\r\nSession: 8c1f00a2d3e4f5a6\r\n"
         "Transport: RTP/AVP/TCP;unicast;interleaved=4-5;mode=record\r\n\r\n"},
        {2, "", false, 5432,
         "SETUP rtsp://127.0.0.1:8554/live/cam/trackID=2 RTSP/1.0\r\nCSeq: 2\r\n"
         "Transport: RTP/AVP/UDP;unicast;client_port=5432-5433;mode=record\r\n\r\n"},
    };
    for (const Case& c : cases) {
        std::string request;
        ASSERT_TRUE(
            rtsp::BuildRecordSetupRequest(kURL, c.track, 2, c.session, c.interleaved, c.first, &request));
        EXPECT_EQ(c.expected, request);
    }
    std::string request;
    ASSERT_TRUE(rtsp::BuildRecordRequest(kURL, 4, "abc", &request));
    EXPECT_EQ(std::string("RECORD ") + kURL + " RTSP/1.0\r\nCSeq: 4\r\nSession: abc\r\n\r\n", request);
}

// Nothing configured or received can add a line to a request.
TEST(RTSPClientRequestsTest, UnsafeURLsSessionsAndRangesWriteNothing) {
    struct Case {
        const char* url;
        int32_t track;
        const char* session;
        bool interleaved;
        int32_t first;
    } const cases[] = {
        {"rtsp://h/x\r\nX-Injected: 1", 1, "", true, 2},
        {"rtsp://h/a b", 1, "", true, 2},
        {"", 1, "", true, 2},
        {kURL, 1, "abc\r\nX: 1", true, 2},
        {kURL, 1, "a b", true, 2},
        {kURL, 3, "", true, 2},
        {kURL, 0, "", true, 2},
        {kURL, 1, "", true, 255},
        {kURL, 1, "", true, -1},
        {kURL, 1, "", false, 0},
        {kURL, 1, "", false, 65535},
    };
    for (const Case& c : cases) {
        std::string request = "untouched";
        EXPECT_FALSE(
            rtsp::BuildRecordSetupRequest(c.url, c.track, 1, c.session, c.interleaved, c.first, &request))
            << c.url << " " << c.session << " " << c.first;
        EXPECT_EQ("untouched", request);
    }
    std::string request;
    EXPECT_FALSE(rtsp::BuildAnnounceRequest("rtsp://h/x\nY: 2", 1, "", "", "", &request));
    EXPECT_FALSE(rtsp::BuildRecordRequest(kURL, 1, std::string(65, 'a'), &request));
    EXPECT_TRUE(rtsp::BuildRecordRequest(kURL, 1, std::string(64, 'a'), &request));
}

TEST(RTSPClientRequestsTest, HTTPUploadHeadIsAChunkedPostWhoseFirstChunkIsTheFLVHeader) {
    std::string head;
    ASSERT_TRUE(httpflv::BuildClientStreamHead("127.0.0.1", 8080, "up/cam.flv", "", "", true, true, &head));
    const std::string text =
        "POST /up/cam.flv HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: video/x-flv\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\nD\r\n";
    ASSERT_EQ(text.size() + kFLVFileHeaderLength, head.size());
    EXPECT_EQ(text, head.substr(0, text.size()));
    const FLVBytes header = BuildFLVFileHeader(true, true);
    EXPECT_EQ(std::string(header.begin(), header.end()), head.substr(text.size()));

    ASSERT_TRUE(httpflv::BuildClientStreamHead("media.example", 80, "", "Aladdin", "open sesame", false, true,
                                               &head));
    EXPECT_EQ(0u, head.find("POST / HTTP/1.1\r\nHost: media.example\r\n"));
    EXPECT_NE(std::string::npos, head.find("\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"));
    EXPECT_EQ(0x04, head[head.size() - kFLVFileHeaderLength + 4]);  // audio only

    EXPECT_FALSE(httpflv::BuildClientStreamHead("h", 80, "a b", "", "", true, false, &head));
    EXPECT_FALSE(httpflv::BuildClientStreamHead("h\r\nX: 1", 80, "x", "", "", true, false, &head));
    EXPECT_FALSE(httpflv::BuildClientStreamHead("", 80, "x", "", "", true, false, &head));
}

}  // namespace
