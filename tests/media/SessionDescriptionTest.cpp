#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/SessionDescription.h"

namespace {

// An AVC decoder configuration record with SPS 67 42 C0 1E and PPS 68 CE 3C 80.
const std::vector<uint8_t> kRecord = {1,    0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0,    4,    0x67, 0x42,
                                      0xC0, 0x1E, 1,    0,    4,    0x68, 0xCE, 0x3C, 0x80};

TEST(SessionDescriptionTest, VideoSectionCarriesProfileAndParameterSets) {
    SSDPVideoSection section;
    section.iServerPort = 5432;
    section.strAddress = "127.0.0.1";
    section.iBitRateKbps = 400;
    section.iFrameRate = 25;
    section.iClockRate = 48000;
    section.iWidth = 320;
    section.iHeight = 240;
    std::string sdp;
    ASSERT_TRUE(sdp::AppendH264Section(section, kRecord.data(), static_cast<uint32_t>(kRecord.size()), &sdp));
    EXPECT_EQ(
        "m=video 5432 RTP/AVP 97\r\nc=IN IP4 127.0.0.1\r\nb=AS:400\r\na=framerate:25\r\na=rtpmap:97 "
        "H264/48000\r\n"
        "a=fmtp:97 packetization-mode=1;profile-level-id=42C01E;sprop-parameter-sets=Z0LAHg==,aM48gA==\r\n"
        "a=mpeg4-esid:201\r\na=cliprect:0,0,240,320\r\na=framesize:97 320-240\r\na=control:trackID=2\r\n",
        sdp);
}

TEST(SessionDescriptionTest, TruncatedRecordsWriteNothing) {
    for (size_t length = 0; length < kRecord.size(); ++length) {
        std::string sdp;
        EXPECT_FALSE(
            sdp::AppendH264Section(SSDPVideoSection(), kRecord.data(), static_cast<uint32_t>(length), &sdp))
            << length;
        EXPECT_TRUE(sdp.empty());
    }
}

TEST(SessionDescriptionTest, AudioSectionCarriesTheAudioSpecificConfiguration) {
    SSDPAudioSection section;
    section.iServerPort = 5434;
    section.strAddress = "127.0.0.1";
    section.iBitRateKbps = 64;
    section.iSampleRate = 48000;
    section.iChannels = 1;
    const uint8_t config[2] = {0x11, 0x88};
    std::string sdp;
    ASSERT_TRUE(sdp::AppendAACSection(section, config, 2, &sdp));
    EXPECT_EQ(
        "m=audio 5434 RTP/AVP 96\r\nc=IN IP4 127.0.0.1\r\nb=AS:64\r\na=rtpmap:96 mpeg4-generic/48000/1\r\n"
        "a=fmtp:96 "
        "profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1188\r\n"
        "a=mpeg4-esid:101\r\na=control:trackID=1\r\n",
        sdp);
    EXPECT_FALSE(sdp::AppendAACSection(section, config, 1, &sdp));
}

TEST(SessionDescriptionTest, SessionPartNamesTheSessionQVX) {
    const std::string part = sdp::BuildSessionPart("10.0.0.1");
    EXPECT_EQ(0u, part.find("v=0\r\n"));
    for (const char* line : {"s=QVX\r\n", "a=range:npt=now-\r\n", "a=isma-compliance\r\n", "a=control:*\r\n"})
        EXPECT_NE(std::string::npos, part.find(line)) << line;
}

}  // namespace
