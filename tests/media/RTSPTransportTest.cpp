#include <gtest/gtest.h>

#include <string>

#include "media/RTSPTransport.h"

namespace {

TEST(RTSPTransportTest, TransportValuesTable) {
    struct Case {
        const char* szValue;
        bool bServerSide;
        bool bMulticast, bInterleaved;
        int32_t iInterleave, iPort, iReportPort;
        const char* szDestination;
    };
    const Case cases[] = {
        {"RTP/AVP;unicast;client_port=5000-5001", true, false, false, -1, 5000, 5001, ""},
        {"RTP/AVP/TCP;unicast;interleaved=0-1", true, false, true, 0, 0, 0, ""},
        {"RTP/AVP/TCP;interleaved=2-3", true, false, true, 2, 0, 0, ""},
        {"RTP/AVP;multicast;port=6000-6001", true, true, false, -1, 6000, 6001, ""},
        {"RTP/AVP;unicast;server_port=7000-7001;client_port=5000-5001", false, false, false, -1, 7000, 7001,
         ""},
        {"RTP/AVP;unicast;destination=10.1.2.3;client_port=5000", true, false, false, -1, 5000, 5001,
         "10.1.2.3"},
        // RTCP on a port of its own choosing, on the same port as RTP (taken as the next one), and
        // beyond the last port.
        {"RTP/AVP;unicast;client_port=5000-6002", true, false, false, -1, 5000, 6002, ""},
        {"RTP/AVP;unicast;client_port=5000-5000", true, false, false, -1, 5000, 5001, ""},
        {"RTP/AVP;unicast;client_port=65535", true, false, false, -1, 65535, 0, ""},
        {"RTP/AVP;unicast;client_port=5000-70000", true, false, false, -1, 5000, 5001, ""},
        {"RTP/AVP;unicast;client_port=99999-100000", true, false, false, -1, 0, 0, ""},
        {"RTP/AVP/TCP;interleaved=300", true, false, true, -1, 0, 0, ""},
        {"RTP/AVP;unicast;client_port=", true, false, false, -1, 0, 0, ""},
        {"", true, false, false, -1, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SRTSPTransport t;
        ASSERT_TRUE(rtsp::ParseTransport(c.szValue, c.bServerSide, &t)) << c.szValue;
        EXPECT_EQ(c.bMulticast, t.bMulticast) << c.szValue;
        EXPECT_EQ(c.bInterleaved, t.bInterleaved) << c.szValue;
        EXPECT_EQ(c.iInterleave, t.iInterleave) << c.szValue;
        EXPECT_EQ(c.iPort, t.iPort) << c.szValue;
        EXPECT_EQ(c.iReportPort, t.iReportPort) << c.szValue;
        EXPECT_EQ(c.szDestination, t.strDestination) << c.szValue;
    }
    SRTSPTransport t;
    EXPECT_FALSE(rtsp::ParseTransport(std::string(1001, 'a'), true, &t));
}

TEST(RTSPTransportTest, SetupURLNamesTheTrack) {
    struct Case {
        const char* szURL;
        int32_t iTrack;
    };
    const Case cases[] = {
        {"rtsp://h/stream/device_1_camera_1.sdp/trackID=1", 1},
        {"rtsp://h/stream/device_1_camera_1.sdp/trackID=2", 2},
        {"rtsp://h/stream/x.sdp/audio", 1},
        {"rtsp://h/stream/x.sdp/video", 2},
        {"rtsp://h/stream/x.sdp", 0},
        // Under a Content-Base that carries the DESCRIBE's query.
        {"rtsp://h/stream/x.sdp?x=1/trackID=2", 2},
        {"rtsp://h/stream/trackID=1", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.iTrack, rtsp::TrackOfSetupURL(c.szURL)) << c.szURL;
}

TEST(RTSPTransportTest, DescribeURLGivesTheLowerCasedStreamName) {
    struct Case {
        const char* szURL;
        bool bValid;
        const char* szName;
    };
    const Case cases[] = {
        {"rtsp://127.0.0.1:12654/stream/device_3_camera_1.sdp", true, "device_3_camera_1"},
        {"/STREAM/DEVICE_3_MIC_1.SDP", true, "device_3_mic_1"},
        // A query (players append tokens) names no other stream.
        {"rtsp://127.0.0.1:12654/stream/device_3_camera_1.sdp?x=1", true, "device_3_camera_1"},
        {"/stream/device_3_camera_1.sdp?token=abc&x=1", true, "device_3_camera_1"},
        {"/stream/device_3_camera_1.sdp?x=1/trackID=1", true, "device_3_camera_1"},
        {"/stream/device_3_camera_1.sdp?", true, "device_3_camera_1"},
        {"/stream/device_3_camera_1?x=.sdp", false, ""},
        {"/stream/device_3_camera_1.sdp/", false, ""},
        {"/stream/device_3_camera_1", false, ""},
        {"/nothing/device_3_camera_1.sdp", false, ""},
        {"/stream/device_3.flv", false, ""},
        {"/stream/.sdp", false, ""},
        {"/stream/a/b.sdp", false, ""},
        {"/other/device_3.sdp", false, ""},
        {"rtsp://host", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string name;
        EXPECT_EQ(c.bValid, rtsp::StreamNameOfDescribeURL(c.szURL, &name)) << c.szURL;
        if (c.bValid) EXPECT_EQ(c.szName, name);
    }
}

TEST(RTSPTransportTest, URLWithoutQueryKeepsWhatComesBeforeTheQuestionMark) {
    EXPECT_EQ("rtsp://h/stream/x.sdp", rtsp::URLWithoutQuery("rtsp://h/stream/x.sdp?token=secret"));
    EXPECT_EQ("/stream/x.sdp", rtsp::URLWithoutQuery("/stream/x.sdp"));
    EXPECT_EQ("", rtsp::URLWithoutQuery("?a"));
}

}  // namespace
