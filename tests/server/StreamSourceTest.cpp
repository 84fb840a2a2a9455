// Stream source names and the RTSP record requests the server sends as an RTSP client.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "server/MessagingProtocolManagement.h"
#include "server/packets/StreamSource.h"
#include "tests/server/doubles/MemoryConnection.h"

namespace {

// Each row is parsed into a source preset to video 5 and audio 6, so a field the name does not
// mention must keep its preset. Channel numbers are one-based in the name and zero-based in the
// field: "device_12_camera_1_tcp" gives device 12, video 0, untouched audio 6 and transport 1,
// while "camera_0" gives video -1.
TEST(StreamSourceTest, IdentifiersAndTheirFields) {
    struct Case {
        const char* text;
        // The field columns of a row with false here are placeholders, since the loop compares
        // them only for accepted names.
        bool accepted;
        uint32_t deviceId;
        int32_t video;
        int32_t audio;
        uint32_t multicast;
        // 0 when the name gives no transport, 1 for "tcp", 2 for "udp"; with "tcp_udp" the later
        // word wins and gives 2.
        uint32_t transport;
    };
    // Defaults of every case: device 0, video 5, audio 6, multicast 1, transport 0.
    const Case cases[] = {
        {"device_12_camera_1_tcp", true, 12, 0, 6, 1, 1},
        {"device_4294967295", true, 4294967295u, 5, 6, 1, 0},
        {"device_4294967296", false, 0, 5, 6, 1, 0},   // above 32 bits
        {"device_12345678901", false, 0, 5, 6, 1, 0},  // 11 digits
        {"camera_0", true, 0, -1, 6, 1, 0},
        {"mic_2_udp", true, 0, 5, 1, 1, 2},
        {"udp", true, 0, 5, 6, 1, 2},
        {"udpx", false, 0, 5, 6, 1, 0},
        {"tcp_udp", true, 0, 5, 6, 1, 2},
        {"no_multicast_device_3", true, 3, 5, 6, 0, 0},
        {"multicast", false, 0, 5, 6, 1, 0},
        {"no_multicastx", false, 0, 5, 6, 1, 0},
        {"device_", false, 0, 5, 6, 1, 0},
        {"device_1a", false, 0, 5, 6, 1, 0},
        {"camera_1234567890", false, 0, 5, 6, 1, 0},  // 10 digits
        {"device_7_", true, 7, 5, 6, 1, 0},
        {"speaker_1", false, 0, 5, 6, 1, 0},
        {"", true, 0, 5, 6, 1, 0},
    };
    for (const Case& c : cases) {
        // A fresh source for each row keeps one name's fields out of the next; multicast 1 and
        // transport 0 are not set here, so they come from the type's own defaults.
        SStreamSource source;
        source.iVideoChannelIndex = 5;
        source.iAudioChannelIndex = 6;
        const std::string text = c.text;
        EXPECT_EQ(c.accepted, CMessagingProtocolManagement::ParseStreamSourceIdentifier(
                                  text.data(), static_cast<int32_t>(text.size()), &source))
            << c.text;
        // What a refused name leaves in the source is not part of the contract tested here.
        if (!c.accepted) continue;
        EXPECT_EQ(c.deviceId, source.dwDeviceId) << c.text;
        EXPECT_EQ(c.video, source.iVideoChannelIndex) << c.text;
        EXPECT_EQ(c.audio, source.iAudioChannelIndex) << c.text;
        EXPECT_EQ(c.multicast, source.dwMulticast) << c.text;
        EXPECT_EQ(c.transport, source.dwTransport) << c.text;
    }
    // A null text with a non-zero length must be refused before either pointer is used.
    EXPECT_FALSE(CMessagingProtocolManagement::ParseStreamSourceIdentifier(nullptr, 3, nullptr));
}

// An in-memory connection that keeps what is sent on it.
class RecordingConnection : public MemoryConnection {
  public:
    // Stores the bytes before forwarding them, so `sent` holds every request in call order
    // whatever the base class returns.
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) override {
        {
            // The inner scope ends the lock before the base class is called, so its Send never
            // runs with this mutex held.
            std::lock_guard<std::mutex> lock(mutex);
            sent.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        }
        return MemoryConnection::Send(pData, iLength, pHandler);
    }
    std::mutex mutex;
    std::string sent;
};

// Compares everything sent as one string after the refused calls too, so a refused request that
// still wrote bytes would break the match.
TEST(StreamSourceTest, RecordRequestsCarryConsecutiveSequenceNumbers) {
    CStickyPtr<CMessagingProtocolManagement> manager = MakeSticky<CMessagingProtocolManagement>();
    manager->Initialize();
    CStickyPtr<RecordingConnection> connection = MakeSticky<RecordingConnection>();
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>(true);
    // The requests below are written to the connection given here, which is how their text reaches
    // `sent`.
    ASSERT_TRUE(context->StartTCPClientConnection(manager.Get(), connection.Get(), false, "127.0.0.1", "",
                                                  554, false, nullptr, nullptr, cfHTTP, false));
    // This number must come back in the Session header of all three requests.
    context->SetRTSPSession(4711);
    const std::string url = "rtsp://127.0.0.1:554/live/device_12";
    // The third argument picks the transport and the fourth the track: 1 and 0 give "RTP/AVP/TCP"
    // with "trackID=0", 2 and 1 give "RTP/AVP/UDP" with "trackID=1".
    ASSERT_TRUE(manager->SendRTSPRecordSetup(context.Get(), url, 1, 0));
    ASSERT_TRUE(manager->SendRTSPRecordSetup(context.Get(), url, 2, 1));
    ASSERT_TRUE(manager->SendRTSPRecord(context.Get(), url));
    // Refused without a request: another transport, a URL that would split the request.
    EXPECT_FALSE(manager->SendRTSPRecordSetup(context.Get(), url, 3, 0));
    EXPECT_FALSE(manager->SendRTSPRecord(context.Get(), url + "\r\nX-Injected: 1"));
    EXPECT_FALSE(manager->SendRTSPRecord(context.Get(), ""));
    const std::string expected =
        "SETUP rtsp://127.0.0.1:554/live/device_12/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nSession: 4711\r\n"
        "Transport: RTP/AVP/TCP;interleaved=0-1;mode=record\r\n\r\n"
        "SETUP rtsp://127.0.0.1:554/live/device_12/trackID=1 RTSP/1.0\r\nCSeq: 2\r\nSession: 4711\r\n"
        "Transport: RTP/AVP/UDP;client_port=12655-12656;mode=record\r\n\r\n"
        "RECORD rtsp://127.0.0.1:554/live/device_12 RTSP/1.0\r\nCSeq: 3\r\nSession: 4711\r\n\r\n";
    {
        // `sent` is guarded by the connection's mutex, so it is read under the same lock that Send
        // takes.
        std::lock_guard<std::mutex> lock(connection->mutex);
        EXPECT_EQ(expected, connection->sent);
    }
    context->ReleaseResources();
    manager->ReleaseAllResources();
}

}  // namespace
