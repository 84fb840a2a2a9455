// The relay server's RTSP server against real players: ffmpeg reads a device's H.264 (with B-frames)
// and AAC, made by ffmpeg from its test sources, over RTSP interleaved on TCP and over UDP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/GuestMonitorChannelsMap.h"
#include "media/MediaStream.h"
#include "media/MediaStreamsMap.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketInfo.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"

namespace {

using manager_test::RunningManager;
using manager_test::WaitFor;

constexpr int32_t kDevice = 41;

struct SMediaPacket {
    int32_t iType = 0;  // 1 video, 2 audio
    bool bKey = false;
    int64_t llPts = 0;  // microseconds
    std::vector<uint8_t> data;
};

// Reads the packets file of tests/server/scripts/rtsp_media.py.
std::vector<SMediaPacket> LoadMedia(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<SMediaPacket> packets;
    char magic[8];
    if (!in.read(magic, 8) || std::memcmp(magic, "QVXMEDIA", 8) != 0) return packets;
    for (;;) {
        uint8_t head[14];
        if (!in.read(reinterpret_cast<char*>(head), sizeof(head))) break;
        SMediaPacket packet;
        packet.iType = head[0];
        packet.bKey = head[1] != 0;
        std::memcpy(&packet.llPts, head + 2, 8);
        uint32_t size = 0;
        std::memcpy(&size, head + 10, 4);
        packet.data.resize(size);
        if (!in.read(reinterpret_cast<char*>(packet.data.data()), size)) break;
        packets.push_back(std::move(packet));
    }
    return packets;
}

// Whether an Annex B access unit holds a sequence parameter set.
bool HoldsSPS(const std::vector<uint8_t>& data) {
    for (size_t i = 0; i + 4 < data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1 &&
            (data[i + 4] & 0x1F) == 7)
            return true;
    }
    return false;
}

// What one player printed: framemd5 lines per stream, and the first frame time of each.
struct SPlayerResult {
    int exitCode = -1;
    std::map<int, int> frames;              // stream index -> decoded frames
    std::map<int, double> firstPtsSeconds;  // stream index -> first frame time
};

SPlayerResult ParseFrameMD5(const SShellResult& shell) {
    SPlayerResult result;
    result.exitCode = shell.exitCode;
    std::map<int, std::pair<long long, long long>> timeBases;  // stream -> num/den
    std::istringstream lines(shell.output);
    std::string line;
    while (std::getline(lines, line)) {
        int stream = 0, num = 0, den = 0;
        if (std::sscanf(line.c_str(), "#tb %d: %d/%d", &stream, &num, &den) == 3) {
            timeBases[stream] = {num, den};
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        long long dts = 0, pts = 0;
        if (std::sscanf(line.c_str(), "%d, %lld, %lld", &stream, &dts, &pts) != 3) continue;
        if (result.frames[stream]++ == 0 && timeBases.count(stream)) {
            result.firstPtsSeconds[stream] =
                static_cast<double>(pts) * timeBases[stream].first / timeBases[stream].second;
        }
    }
    return result;
}

class RTSPServerTest : public manager_test::ManagerLoopbackFixture {
  protected:
    static void SetUpTestSuite() {
        s_mediaPath = std::string(QVX_BINARY_DIR) + "/rtsp_server_test_media.bin";
        const SShellResult made = RunShellWithInput(
            "python3 " + SourcePath("tests/server/scripts/rtsp_media.py") + " " + s_mediaPath + " 4", "",
            180);
        ASSERT_EQ(0, made.exitCode) << "python3 and ffmpeg must be installed";
    }

    void SetUp() override {
        media = LoadMedia(s_mediaPath);
        ASSERT_GT(media.size(), 100u);
        server = std::make_unique<RunningManager>(&provider, &traffic, &logger);
        ASSERT_TRUE(server->Start());
        device = MakeSticky<FakeDeviceHandler>(kDevice);
        SVideoChannelStatus video;
        video.Encoders[0].Width = 320;
        video.Encoders[0].Height = 240;
        video.Encoders[0].FrameRate = 25;
        video.Encoders[0].Bitrate = 400000;
        video.Encoders[0].CompressionAlgorithm = 7;  // H264
        device->status.VideoChannels.push_back(video);
        SAudioChannelStatus audio;
        audio.SampleRate = 48000;
        audio.NumberOfChannels = 1;
        audio.Bitrate = 64000;
        audio.CompressionAlgorithm = 5;  // AAC
        device->status.AudioChannels.push_back(audio);
        server->manager->RegisterCaptureDeviceHandler(device.Get());
        // Everybody may watch the device (level 5 "Passive"); nothing else is opened.
        const std::string accessPath = std::string(QVX_BINARY_DIR) + "/rtsp_server_test_access.xml";
        {
            std::ofstream access(accessPath, std::ios::trunc);
            access << "<Access DefaultLevel=\"1\" AcceptUnknownUsers=\"true\" "
                      "LoopbackTrust=\"false\"><DeviceLevel ID=\"41\" Level=\"5\"/></Access>";
        }
        ::chmod(accessPath.c_str(), 0600);
        ASSERT_TRUE(server->manager->LoadAccessFile(accessPath));
    }

    void TearDown() override { server.reset(); }

    std::string StreamURL() {
        return "rtsp://127.0.0.1:" + std::to_string(server->TCPPort()) +
               "/stream/device_41_camera_1_mic_1.sdp";
    }

    // Guests among the targets of the device's stream of `iType`.
    size_t Targets(int32_t iType) {
        CStickyPtr<CMediaStream> stream;
        if (server->manager->GetMediaStreamsMap()->GetMediaStream({kDevice, iType, 0}, stream) == nullptr)
            return 0;
        int32_t iGuests = 0;
        stream->CountTargets(nullptr, nullptr, &iGuests);
        return static_cast<size_t>(iGuests);
    }

    CGuestMonitorChannelsMap* Guests() { return server->manager->GetGuestMonitorChannelsMap(); }

    // Hands one packet to the device's stream as the binary intake does: the stream learns its headers
    // (Update without a source delivers nothing), then the guests get it.
    void Feed(const SMediaPacket& packet) {
        CStickyPtr<CMediaStream> stream;
        const SMediaStreamKey key{kDevice, packet.iType, 0};
        if (server->manager->GetMediaStreamsMap()->GetMediaStream(key, stream) == nullptr) return;
        SMediaPacketInfo info;
        info.m_dwDeviceID = kDevice;
        info.m_dwMediaType = static_cast<uint32_t>(packet.iType);
        info.m_dwChannel = 0;
        info.m_dwIndex = m_indexes[packet.iType]++;
        info.m_dwFlags = 0x01 | 0x02 | (packet.bKey && packet.iType == 1 ? 0x08 : 0) |
                         (packet.iType == 1 && HoldsSPS(packet.data) ? 0x10 : 0);
        info.m_qwTimestamp = static_cast<uint64_t>(packet.llPts);
        info.m_pPayload = packet.data.data();
        info.m_dwPayloadLength = static_cast<uint32_t>(packet.data.size());
        SBinaryPacketFields* pPacket =
            server->manager->AllocateBinaryPacket(static_cast<uint32_t>(packet.iType));
        ASSERT_NE(nullptr, pPacket);
        if (!stream->Update(info, pPacket, nullptr)) server->manager->ReturnPacketToPool(pPacket);
        SMediaStreamStatistics statistics;
        stream->GetStatistics(statistics);
        server->manager->DistributeGuestDeviceMedia(stream.Get(), info, statistics.Targets);
    }

    // Runs `players` ffmpeg players on the stream with `transport` while the device sends: the first
    // group of pictures while they set up, then, once every player plays, everything from the next key
    // frame on (audio from the same time). Returns what each player decoded; `pSent` gets the packets
    // sent per type after the start point.
    std::vector<SPlayerResult> Play(int players, const std::string& transport, std::map<int, int>* pSent,
                                    bool bStalledReader = false) {
        std::vector<SPlayerResult> results(static_cast<size_t>(players));
        std::vector<std::thread> threads;
        const std::string command = "ffmpeg -hide_banner -loglevel error -xerror -rtsp_transport " +
                                    transport + " -timeout 20000000 -i " + StreamURL() +
                                    " -map 0 -f framemd5 -";
        for (int i = 0; i < players; ++i) {
            threads.emplace_back([&, i] { results[i] = ParseFrameMD5(RunShellWithInput(command, "", 90)); });
        }
        std::thread stalled;
        if (bStalledReader) {
            // A player that asks for the stream and then never reads what it is sent.
            stalled = std::thread([this] {
                RunShellWithInput(
                    "python3 -c \"import socket,time,sys\n"
                    "s=socket.create_connection(('127.0.0.1'," +
                        std::to_string(server->TCPPort()) +
                        "))\n"
                        "s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,4096)\n"
                        "u='" +
                        StreamURL() +
                        "'\n"
                        "s.sendall(('DESCRIBE '+u+' RTSP/1.0\\r\\nCSeq: 1\\r\\n\\r\\n').encode())\n"
                        "time.sleep(1)\n"
                        "s.sendall(('SETUP '+u+'/trackID=2 RTSP/1.0\\r\\nCSeq: 2\\r\\nTransport: "
                        "RTP/AVP/TCP;unicast;interleaved=0-1\\r\\n\\r\\n').encode())\n"
                        "s.sendall(('PLAY '+u+' RTSP/1.0\\r\\nCSeq: 3\\r\\n\\r\\n').encode())\n"
                        "sys.stdin.read()\"",
                    "", 60);
            });
        }
        const size_t expectedGuests = static_cast<size_t>(players + (bStalledReader ? 1 : 0));
        // Every player has asked for the stream and joined the device's video and audio streams.
        EXPECT_TRUE(
            WaitFor([&] { return Targets(1) >= expectedGuests && Targets(2) >= expectedGuests; }, 20'000));
        // The first packets, until every player has its SDP answer; none plays before the rest is sent.
        size_t i = 0;
        const auto allAnswered = [&] {
            for (const auto& guest : Guests()->GetChannels(nullptr))
                if (!guest->HasFlag(CGuestMonitorChannel::gfSDPSent)) return false;
            return true;
        };
        for (; i < media.size() && !allAnswered(); ++i) Feed(media[i]);
        while (i < media.size() && !(media[i].iType == 1 && media[i].bKey)) ++i;
        EXPECT_TRUE(WaitFor(
            [&] {
                for (const auto& guest : Guests()->GetChannels(nullptr))
                    if (guest->GetState() != CGuestMonitorChannel::gsPlaying) return false;
                return true;
            },
            20'000));
        // From the key frame on; audio from its time on.
        const int64_t llStart = media[i].llPts;
        for (; i < media.size(); ++i) {
            if (media[i].iType == 2 && media[i].llPts < llStart) continue;
            Feed(media[i]);
            ++(*pSent)[media[i].iType];
        }
        // Every player's queue drained, then the conversations end (the players see the end).
        EXPECT_TRUE(WaitFor(
            [&] {
                for (const auto& guest : Guests()->GetChannels(nullptr)) {
                    CStickyPtr<CMessagingConnectionContext> context;
                    if (guest->GetConnectionContext(context) == nullptr) continue;
                    if (guest->GetTotalBytesSent() == 0) continue;  // the stalled reader
                    if (guest->GetSendBuffer()->GetDataSize() > 0 ||
                        context->GetCurrentWriteQueueLength() > 0)
                        return false;
                }
                return true;
            },
            20'000));
        for (const auto& guest : Guests()->GetChannels(nullptr)) {
            CStickyPtr<CMessagingConnectionContext> context;
            if (guest->GetConnectionContext(context) != nullptr) context->Disconnect();
        }
        for (std::thread& thread : threads) thread.join();
        if (stalled.joinable()) stalled.join();
        return results;
    }

    static std::string s_mediaPath;
    std::vector<SMediaPacket> media;
    std::unique_ptr<RunningManager> server;
    CStickyPtr<FakeDeviceHandler> device;
    std::map<int, uint32_t> m_indexes;
};

std::string RTSPServerTest::s_mediaPath;

TEST_F(RTSPServerTest, PlayerOverTCPDecodesEveryFrameSentAfterTheKeyFrame) {
    std::map<int, int> sent;
    const std::vector<SPlayerResult> results = Play(1, "tcp", &sent);
    ASSERT_EQ(1u, results.size());
    const SPlayerResult& result = results[0];
    EXPECT_EQ(0, result.exitCode);
    EXPECT_GT(sent[1], 60);  // about three seconds of 25 frames per second
    EXPECT_GT(sent[2], 120);
    // Stream 0 is the audio track (trackID 1, first in the SDP), stream 1 the video.
    EXPECT_EQ(sent[2], result.frames.at(0));
    EXPECT_EQ(sent[1], result.frames.at(1));
    ASSERT_EQ(2u, result.firstPtsSeconds.size());
    EXPECT_NEAR(result.firstPtsSeconds.at(0), result.firstPtsSeconds.at(1), 0.1);
}

}  // namespace

namespace {

TEST_F(RTSPServerTest, PlayerOverUDPDecodesEveryFrameSentAfterTheKeyFrame) {
    std::map<int, int> sent;
    const std::vector<SPlayerResult> results = Play(1, "udp", &sent);
    ASSERT_EQ(1u, results.size());
    const SPlayerResult& result = results[0];
    // Loopback loses nothing at this rate; the player ends when the server closes the conversation.
    EXPECT_GT(sent[1], 60);
    EXPECT_EQ(sent[2], result.frames.count(0) ? result.frames.at(0) : -1);
    EXPECT_EQ(sent[1], result.frames.count(1) ? result.frames.at(1) : -1);
    ASSERT_EQ(2u, result.firstPtsSeconds.size());
    EXPECT_NEAR(result.firstPtsSeconds.at(0), result.firstPtsSeconds.at(1), 0.1);
}

TEST_F(RTSPServerTest, TenPlayersDecodeEverythingWhileAStalledReaderFallsBehind) {
    std::map<int, int> sent;
    const std::vector<SPlayerResult> results = Play(10, "tcp", &sent, true);
    ASSERT_EQ(10u, results.size());
    for (const SPlayerResult& result : results) {
        EXPECT_EQ(0, result.exitCode);
        EXPECT_EQ(sent[2], result.frames.count(0) ? result.frames.at(0) : -1);
        EXPECT_EQ(sent[1], result.frames.count(1) ? result.frames.at(1) : -1);
    }
}

}  // namespace

namespace {

// Sends the RTSP requests of `requests` (one after the other, each answer read before the next) with
// Python's socket module and returns the answers as they came.
std::string Exchange(uint32_t port, const std::vector<std::string>& requests) {
    std::string script = "import socket\ns=socket.create_connection(('127.0.0.1'," + std::to_string(port) +
                         "),timeout=10)\nout=b''\n";
    for (const std::string& request : requests) {
        script += "s.sendall(bytes.fromhex('";
        for (unsigned char c : request) {
            char hex[3];
            std::snprintf(hex, sizeof(hex), "%02x", c);
            script += hex;
        }
        script += "'))\ntry:\n    out+=s.recv(65536)\nexcept socket.timeout:\n    out+=b'<none>'\n";
    }
    script += "import sys\nsys.stdout.write(out.decode('latin-1'))\n";
    return RunShellWithInput("python3 -", script, 30).output;
}

TEST_F(RTSPServerTest, RequestsGetTheServersAnswers) {
    const std::string url = StreamURL();
    const std::string options =
        Exchange(server->TCPPort(), {"OPTIONS " + url + " RTSP/1.0\r\nCSeq: 7\r\n\r\n"});
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 7\r\nPublic: DESCRIBE, SETUP, TEARDOWN, PLAY, GET_PARAMETER\r\n\r\n",
              options);
    const std::string missing =
        Exchange(server->TCPPort(),
                 {"DESCRIBE rtsp://127.0.0.1/stream/device_41_camera_2.sdp RTSP/1.0\r\nCSeq: 1\r\n\r\n"});
    EXPECT_EQ("RTSP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", missing);
}

TEST_F(RTSPServerTest, SetupAnswersWithTheTransportAndTwoServerPortsAndRefusesMulticastWhenTheNameSaysSo) {
    // Headers known before the players come: the SDP answer goes out with the next packet.
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(server->TCPPort()) + "/stream/";
    std::thread feeder([&] {
        WaitFor([&] { return Targets(1) >= 1 && Targets(2) >= 1; }, 10'000);
        for (size_t i = 0; i < media.size() && i < 40; ++i) Feed(media[i]);
    });
    const std::string answers = Exchange(
        server->TCPPort(),
        {"DESCRIBE " + base + "DEVICE_41_CAMERA_1_MIC_1_NO_MULTICAST.SDP RTSP/1.0\r\nCSeq: 2\r\n\r\n",
         "SETUP " + base +
             "device_41_camera_1_mic_1_no_multicast.sdp/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
             "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
         "SETUP " + base +
             "device_41_camera_1_mic_1_no_multicast.sdp/trackID=2 RTSP/1.0\r\nCSeq: 4\r\n"
             "Transport: RTP/AVP;multicast;port=7000-7001\r\n\r\n",
         "GET_PARAMETER " + base + " RTSP/1.0\r\nCSeq: 5\r\n\r\n"});
    feeder.join();
    EXPECT_NE(std::string::npos,
              answers.find("RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n"));
    EXPECT_NE(std::string::npos, answers.find("a=control:trackID=1\r\n"));
    int32_t first = 0, second = 0;
    const size_t at = answers.find(
        "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1;timeout=60\r\n"
        "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;server_port=");
    ASSERT_NE(std::string::npos, at) << answers;
    ASSERT_EQ(2,
              std::sscanf(answers.c_str() + answers.find("server_port=", at) + 12, "%d-%d", &first, &second));
    EXPECT_GT(first, 0);
    EXPECT_EQ(first + 1, second);
    EXPECT_NE(std::string::npos, answers.find("RTSP/1.0 461 Unsupported Transport\r\nCSeq: 4\r\n"));
    EXPECT_NE(
        std::string::npos,
        answers.find(
            "RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Type: text/parameters\r\nContent-Length: 0\r\n\r\n"));
}

}  // namespace
