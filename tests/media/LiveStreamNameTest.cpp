// Live stream names as players ask for them, as one table.
#include <gtest/gtest.h>

#include "media/LiveStreamName.h"

namespace {

// Camera and mic numbers in a name count from 1 while the parsed indexes count from 0, and a part
// the name leaves out gives -1: "device_7_mic_2" becomes video -1, audio 1. The transport is 0
// without a suffix, 1 for tcp and 2 for udp. Case does not matter, as the third row shows.
TEST(LiveStreamNameTest, TableOfNames) {
    struct Case {
        const char* name;
        bool ok;
        int32_t device, video, audio, transport;
        bool multicast;
    } const cases[] = {
        {"device_7_camera_1", true, 7, 0, -1, 0, true},
        {"device_7_mic_2", true, 7, -1, 1, 0, true},
        {"Device_7_Camera_2_Mic_1_tcp", true, 7, 1, 0, 1, true},
        {"device_7_camera_1_udp_no_multicast", true, 7, 0, -1, 2, false},
        {"device_7", false, 0, 0, 0, 0, true},
        {"camera_1", false, 0, 0, 0, 0, true},
        {"device_0_camera_1", false, 0, 0, 0, 0, true},
        {"device_7_camera_0", false, 0, 0, 0, 0, true},
        {"device_99999999999_camera_1", false, 0, 0, 0, 0, true},
        {"device_x_camera_1", false, 0, 0, 0, 0, true},
        {"", false, 0, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SLiveStreamName name;
        ASSERT_EQ(ParseLiveStreamName(c.name, &name), c.ok);
        // For a refused name only the return value counts; the other columns of those rows are not
        // compared.
        if (!c.ok) continue;
        EXPECT_EQ(name.m_iDeviceId, c.device);
        EXPECT_EQ(name.m_iVideoIndex, c.video);
        EXPECT_EQ(name.m_iAudioIndex, c.audio);
        EXPECT_EQ(name.m_iTransport, c.transport);
        EXPECT_EQ(name.m_bMulticastAllowed, c.multicast);
    }
}

// Players append a query to the name they play (RTMP play paths): it names no other stream.
TEST(LiveStreamNameTest, PlayPathsNameTheStreamBeforeTheirQuery) {
    EXPECT_EQ(LiveStreamNameOfPlayPath("device_7_camera_1?x=1"), "device_7_camera_1");
    EXPECT_EQ(LiveStreamNameOfPlayPath("device_7_camera_1?token=abc&x=1"), "device_7_camera_1");
    EXPECT_EQ(LiveStreamNameOfPlayPath("device_7_camera_1"), "device_7_camera_1");
    EXPECT_EQ(LiveStreamNameOfPlayPath("?x=1"), "");
    SLiveStreamName name;
    // The query itself holds "_camera_2". Were it parsed together with the path, it could be taken
    // for a camera; the expected video index -1 shows that the cut comes before the parsing.
    ASSERT_TRUE(ParseLiveStreamName(LiveStreamNameOfPlayPath("device_7_mic_1?x=1_camera_2"), &name));
    EXPECT_EQ(name.m_iVideoIndex, -1);
    EXPECT_EQ(name.m_iAudioIndex, 0);
}

}  // namespace
