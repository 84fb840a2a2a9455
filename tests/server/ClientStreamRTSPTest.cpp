// A device's media output stream as an RTSP client stream of a real manager on loopback: a Python
// device on the server's binary frames sends ffmpeg-made H.264 (with B-frames) and AAC; the stream
// announces and records it on ffmpeg listening as an RTSP record target, which decodes every frame. A
// scripted Python RTSP server shows the session's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "device/DeviceMessagingManager.h"
#include "media/GuestMonitorChannel.h"
#include "media/GuestMonitorChannelsMap.h"
#include "network/ReliableConnection.h"
#include "network/SocketConnectionsProvider.h"
#include "records/CaptureDeviceStatus.h"
#include "tests/media/LiveMediaSamples.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/MediaDeviceFixture.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace {

namespace fs = std::filesystem;
using namespace manager_test;

constexpr int32_t kDeviceId = 83;
constexpr int kFramesPerKeyFrame = 25;  // the samples' group of pictures

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A free TCP port on loopback (the kernel's choice, released again at once).
std::string FreePort() {
    return Trimmed(RunShellWithInput("python3 -c \"import socket; s=socket.socket(); "
                                     "s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])\"",
                                     "", 30)
                       .output);
}

// Whether something listens on the loopback TCP port (without connecting: a listener that serves one
// connection must not see a probe).
bool Listening(const std::string& port) {
    return !Trimmed(RunShellWithInput("ss -Hltn 'sport = :" + port + "'", "", 10).output).empty();
}

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

class ClientStreamRTSPTest : public media_device_test::MediaDeviceFixture {
  protected:
    // The one guest of the manager (the client stream's), or null.
    CStickyPtr<CGuestMonitorChannel> Guest(RunningManager& server) {
        const auto guests = server.manager->GetGuestMonitorChannelsMap()->GetChannels(nullptr);
        return guests.size() == 1 ? guests[0] : CStickyPtr<CGuestMonitorChannel>();
    }

    // Records the device's stream on ffmpeg listening as an RTSP record target with `iTransport` (1
    // interleaved, 2 UDP) and checks what ffmpeg decoded and the sender reports it was sent.
    void RecordOnFfmpeg(int32_t iTransport);

    // Waits until the device sent everything and the guest's output is on its way.
    void WaitUntilSent(RunningManager& server, CGuestMonitorChannel* pGuest) {
        ASSERT_TRUE(media_device_test::DeviceSentItsMedia(server, kDeviceId, 60'000));
        CStickyPtr<CMessagingConnectionContext> context;
        ASSERT_NE(nullptr, pGuest->GetConnectionContext(context));
        EXPECT_TRUE(WaitFor(
            [&] {
                return pGuest->GetSendBuffer()->GetDataSize() == 0 &&
                       context->GetCurrentWriteQueueLength() == 0;
            },
            20'000));
    }
};

void ClientStreamRTSPTest::RecordOnFfmpeg(int32_t iTransport) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const live_samples::SSamples samples = live_samples::Make(m_dir, 3);
    ASSERT_GT(samples.iVideoFrames, 2 * kFramesPerKeyFrame);
    ConnectDevice(server, samples, kDeviceId);

    const std::string port = FreePort();
    // The record target decodes what it receives (-xerror: the first decoding error ends it with an
    // error) and writes one line per decoded frame: "stream, dts, pts, duration, size, md5".
    const std::string frames = m_dir.File("frames.md5");
    std::future<SShellResult> target = std::async(std::launch::async, [&] {
        return RunShellWithInput(
            "ffmpeg -hide_banner -loglevel error -xerror -rtsp_flags listen -listen_timeout 60 "
            "-i rtsp://127.0.0.1:" +
                port + "/live/cam -map 0 -f framemd5 " + frames + " 2>&1",
            "", 120);
    });
    ASSERT_TRUE(WaitFor([&] { return Listening(port); }, 20'000));
    // The sender reports on their way to ffmpeg, seen on the loopback interface.
    ScratchDirectory captureDir;
    std::future<SShellResult> capture = std::async(std::launch::async, [&] {
        return RunShellWithInput("python3 " + SourcePath("tests/server/scripts/rtcp_capture.py") + " " +
                                     captureDir.Path().string() + " " + port,
                                 "", 150);
    });
    // Declared after `capture`, so ended before it is waited for: a test that stops early does not
    // wait for the capture's own time limit.
    struct SStopCapture {
        const ScratchDirectory& dir;
        ~SStopCapture() { std::ofstream(dir.File("stop")).put('1'); }
    } stopCapture{captureDir};
    ASSERT_TRUE(WaitFor([&] { return fs::exists(captureDir.File("ready")); }, 20'000))
        << "the capture needs root";

    IDeviceMessagingManager* devices = server.manager->GetDeviceMessagingManager();
    CStickyPtr<IMediaOutputStream> stream;
    stream.Attach(devices->StartStreamToServer(
        0, 0, "to ffmpeg", u"RTSP://cam:Pa55-secret@127.0.0.1:" + Wide(port) + u"/live/cam", u"", u"",
        iTransport, kDeviceId, 0));
    ASSERT_TRUE(stream);
    CStickyPtr<CGuestMonitorChannel> guest = Guest(server);
    ASSERT_TRUE(guest);
    WriteBytesToFile(m_handshake + "/go", "1");
    ASSERT_TRUE(WaitFor([&] { return guest->GetState() == CGuestMonitorChannel::gsPlaying; }, 30'000));
    WaitUntilSent(server, guest.Get());
    std::vector<int32_t> reportPorts;  // the guest's local RTCP ports (UDP)
    for (int32_t iTrack : {CGuestMonitorChannel::kAudioTrack, CGuestMonitorChannel::kVideoTrack})
        reportPorts.push_back(guest->GetRTCP().GetLocalReportPort(iTrack));
    const int32_t iBlocks = guest->GetSentBlockCount();

    stream->Stop();
    EXPECT_TRUE(WaitFor([&] { return !Guest(server); }, 10'000));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(m_handshake + "/stopped"); }, 20'000));
    const SShellResult ended = target.get();
    EXPECT_EQ(0, ended.exitCode) << ended.output;

    // Stream 0 is the audio track (first in the SDP), stream 1 the video.
    int iAudio = 0, iVideo = 0;
    long long llVideoBase = 0;
    std::vector<double> videoTimes;  // presentation times of the decoded pictures, seconds
    const std::string lines = ReadBytesFromFile(frames);
    for (size_t position = 0; position < lines.size();) {
        const size_t end = std::min(lines.find('\n', position), lines.size());
        const std::string line = lines.substr(position, end - position);
        long long llNum = 0, llDts = 0, llPts = 0;
        if (std::sscanf(line.c_str(), "#tb 1: %lld/%lld", &llNum, &llVideoBase) == 2 && llNum != 1)
            llVideoBase = 0;
        if (line.compare(0, 3, "0, ") == 0) ++iAudio;
        if (line.compare(0, 3, "1, ") == 0) {
            ++iVideo;
            if (llVideoBase > 0 && std::sscanf(line.c_str(), "1, %lld, %lld", &llDts, &llPts) == 2)
                videoTimes.push_back(static_cast<double>(llPts) / static_cast<double>(llVideoBase));
        }
        position = end + 1;
    }
    // The pictures' RTP times are their presentation times: B-frames come 40 ms apart, in order. The
    // sender reports put the video on the audio's time line, so the video starts where it began after
    // the audio. (ffmpeg's H.264 parser loses the time of the first picture, whose parameter sets,
    // SEI and slices come in packets of their own, and its decoder then shows it at 0: the times are
    // compared from the second picture on.)
    EXPECT_EQ(static_cast<int>(videoTimes.size()), iVideo);
    ASSERT_GE(videoTimes.size(), 2u);
    EXPECT_EQ(live_samples::EvenlyRising(std::vector<double>(videoTimes.begin() + 1, videoTimes.end()), 0.04),
              "")
        << lines.substr(0, 3000);
    // The guest sent video and audio from a key frame on (the first one came before the session was
    // up: it brought the SDP); `iBlocks` counts both, and each audio frame went as one RTP packet.
    // ffmpeg's RTP H.264 reader completes a picture when the next one begins, so the last picture sent
    // may stay undecoded when the connection ends, and ffmpeg at times ends its input before it has
    // read the last audio packet; nothing else may be missing.
    const int iAudioSent = guest->GetSequence(CGuestMonitorChannel::kAudioTrack);
    const int iVideoSent = iBlocks - iAudioSent;
    EXPECT_GE(iVideoSent, kFramesPerKeyFrame);
    EXPECT_LT(iVideoSent, samples.iVideoFrames);
    EXPECT_EQ(0, (samples.iVideoFrames - iVideoSent) % kFramesPerKeyFrame) << iVideo << " " << iAudio;
    EXPECT_GE(iVideo, iVideoSent - 1);
    EXPECT_LE(iVideo, iVideoSent);
    EXPECT_GT(iAudio, 0);
    EXPECT_GE(iAudio, iAudioSent - 1);
    EXPECT_LE(iAudio, iAudioSent);
    // A sender report for each track reached ffmpeg: interleaved on channels 3 and 5 (the RTCP channels
    // of 2-3 and 4-5) or from the guest's RTCP ports.
    std::ofstream(captureDir.File("stop")).put('1');
    EXPECT_EQ(0, capture.get().exitCode);
    std::set<unsigned> sources;
    std::istringstream reports(ReadBytesFromFile(captureDir.File("reports")));
    for (std::string line; std::getline(reports, line);) {
        std::istringstream fields(line);
        std::string kind;
        unsigned src = 0, dst = 0, channel = 0, ssrc = 0;
        fields >> kind >> src >> dst;
        if (kind == "tcp") {
            fields >> channel;
            if (iTransport != 1 || std::to_string(dst) != port || (channel != 3 && channel != 5)) continue;
        } else if (iTransport != 2 || std::find(reportPorts.begin(), reportPorts.end(),
                                                static_cast<int32_t>(src)) == reportPorts.end()) {
            continue;
        }
        fields >> std::hex >> ssrc;
        sources.insert(ssrc);
    }
    EXPECT_EQ(2u, sources.size()) << "a sender report for each of the two tracks";
    EXPECT_TRUE(logger.Contains(u"Sending RTSP Announce"));
    EXPECT_FALSE(logger.Contains(u"Pa55-secret"));
}

// ANNOUNCE, SETUP of both tracks interleaved (or over UDP), RECORD, then RTP and RTCP: ffmpeg records every
// video frame from the first start point after RECORD and every audio frame from that instant on, and
// decodes them without error. The address's password reaches no log line.
TEST_F(ClientStreamRTSPTest, FfmpegRecordTargetDecodesEveryFrameFromTheFirstStartPointOn) {
    RecordOnFfmpeg(CGuestMonitorChannel::gtConnection);
}

TEST_F(ClientStreamRTSPTest, FfmpegRecordTargetOverUDPDecodesEveryFrameFromTheFirstStartPointOn) {
    RecordOnFfmpeg(CGuestMonitorChannel::gtUDP);
}

// The scripted server in `mode` (client_stream_rtsp_peer.py) and what it saw: request heads and the
// interleaved packets per channel.
struct SPeerRun {
    std::string requests;
    std::string result;
    int32_t iStage = 0;
};

class ClientStreamRTSPPeerTest : public ClientStreamRTSPTest {
  protected:
    SPeerRun Run(const std::string& mode, const std::u16string& login) {
        SPeerRun run;
        RunningManager server(&provider, &traffic, &logger);
        EXPECT_TRUE(server.Start());
        const live_samples::SSamples samples = live_samples::Make(m_dir, 2);
        ConnectDevice(server, samples, kDeviceId);
        const std::string dir = m_dir.File("peer-" + mode);
        fs::create_directories(dir);
        std::future<SShellResult> peer = std::async(std::launch::async, [&] {
            return RunShellWithInput("python3 " +
                                         SourcePath("tests/server/scripts/client_stream_rtsp_peer.py") + " " +
                                         dir + " " + mode,
                                     "", 90);
        });
        EXPECT_TRUE(WaitFor([&] { return fs::exists(dir + "/port"); }, 20'000));
        const std::string port = ReadBytesFromFile(dir + "/port");
        IDeviceMessagingManager* devices = server.manager->GetDeviceMessagingManager();
        CStickyPtr<IMediaOutputStream> stream;
        stream.Attach(devices->StartStreamToServer(0, 0, "to the peer",
                                                   u"rtsp://" + login + u"127.0.0.1:" + Wide(port) + u"/rec",
                                                   u"", u"", 0, kDeviceId, 0));
        EXPECT_TRUE(stream);
        if (!stream) return run;
        WriteBytesToFile(m_handshake + "/go", "1");
        CStickyPtr<CGuestMonitorChannel> guest = Guest(server);
        EXPECT_TRUE(guest);
        EXPECT_TRUE(WaitFor([&] { return fs::exists(dir + "/result.json"); }, 60'000));
        if (guest) run.iStage = server.manager->GetRTSPClientStage(guest->GetId());
        stream->Stop();
        EXPECT_EQ(0, peer.get().exitCode);
        run.requests = ReadBytesFromFile(dir + "/requests.txt");
        run.result = ReadBytesFromFile(dir + "/result.json");
        return run;
    }
};

// A refused audio SETUP drops the audio track: the video SETUP and RECORD carry the server's session,
// and only the video channels (4-5) carry media. The address's login goes as Basic authorization.
TEST_F(ClientStreamRTSPPeerTest, RefusedAudioSetupRecordsVideoOnly) {
    const SPeerRun run = Run("refuse-audio", u"rec:Pa55-secret@");
    EXPECT_EQ(5, run.iStage);
    const std::string url = "rtsp://127.0.0.1:";
    EXPECT_EQ(0u, run.requests.find("ANNOUNCE " + url)) << run.requests;
    // "rec:Pa55-secret" in Base64.
    EXPECT_NE(std::string::npos, run.requests.find("\r\nAuthorization: Basic cmVjOlBhNTUtc2VjcmV0"))
        << run.requests;
    const size_t audio = run.requests.find(
        "/rec/trackID=1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;"
        "interleaved=2-3;mode=record");
    const size_t video = run.requests.find(
        "/rec/trackID=2 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;"
        "interleaved=4-5;mode=record");
    const size_t record = run.requests.find("RECORD " + url);
    EXPECT_NE(std::string::npos, audio) << run.requests;
    EXPECT_NE(std::string::npos, video) << run.requests;
    ASSERT_NE(std::string::npos, record) << run.requests;
    EXPECT_NE(std::string::npos, run.requests.find("/rec RTSP/1.0\r\nCSeq: 4\r\nSession: 5eC7a9f0", record))
        << run.requests;
    EXPECT_NE(std::string::npos, run.result.find("\"4\": ")) << run.result;
    EXPECT_EQ(std::string::npos, run.result.find("\"2\": ")) << run.result;
    EXPECT_NE(std::string::npos, run.result.find("\"stray\": 0")) << run.result;
    EXPECT_FALSE(logger.Contains(u"Pa55-secret"));
}

// A refused ANNOUNCE ends the session at stage 6: nothing follows it, no media. Without user info no
// Authorization line goes out.
// A connection that takes 1 to 1500 bytes at a time, whatever room its queue has: the send buffer's
// drain leaves media blocks taken in part.
class TricklingReliableConnection : public CReliableConnection {
  public:
    using CReliableConnection::CReliableConnection;
    int32_t GetAvailableWriteQueueLength() override {
        return std::min<int32_t>(CReliableConnection::GetAvailableWriteQueueLength(),
                                 1 + static_cast<int32_t>(m_looks++ % 1500));
    }

  private:
    std::atomic<uint32_t> m_looks{0};
};

class TricklingProvider : public CSocketConnectionsProvider {
  public:
    CStickyPtr<IInternetConnection> CreateReliableConnection() override {
        CStickyPtr<TricklingReliableConnection> connection = MakeSticky<TricklingReliableConnection>(this);
        return CStickyPtr<IInternetConnection>(connection.Get());
    }
};

// Keep-alives (OPTIONS) the conversation sends while it records go behind the interleaved media its
// connection has taken in part: the server finds every byte in a request or a whole interleaved packet.
TEST_F(ClientStreamRTSPPeerTest, KeepAlivesDuringRecordNeverLandInsideMedia) {
    TricklingProvider trickling;
    CMessagingProtocolManagement::PrepareProcessNetworking(&trickling, &traffic);
    RunningManager server(&trickling, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const live_samples::SSamples samples = live_samples::Make(m_dir, 3);
    ConnectDevice(server, samples, kDeviceId);
    const std::string dir = m_dir.File("peer-keep-alive");
    fs::create_directories(dir);
    std::future<SShellResult> peer = std::async(std::launch::async, [&] {
        return RunShellWithInput("python3 " + SourcePath("tests/server/scripts/client_stream_rtsp_peer.py") +
                                     " " + dir + " accept",
                                 "", 90);
    });
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir + "/port"); }, 20'000));
    const std::string port = ReadBytesFromFile(dir + "/port");
    IDeviceMessagingManager* devices = server.manager->GetDeviceMessagingManager();
    CStickyPtr<IMediaOutputStream> stream;
    stream.Attach(devices->StartStreamToServer(
        0, 0, "to the peer", u"rtsp://127.0.0.1:" + Wide(port) + u"/rec", u"", u"", 1, kDeviceId, 0));
    ASSERT_TRUE(stream);
    CStickyPtr<CGuestMonitorChannel> guest = Guest(server);
    ASSERT_TRUE(guest);
    CStickyPtr<CMessagingConnectionContext> context;
    ASSERT_TRUE(WaitFor([&] { return guest->GetConnectionContext(context) != nullptr; }, 20'000));
    WriteBytesToFile(m_handshake + "/go", "1");
    ASSERT_TRUE(WaitFor([&] { return guest->GetState() == CGuestMonitorChannel::gsPlaying; }, 30'000));
    // Keep-alives while the media flows, from another thread than the distribution's, through the
    // conversation's send path as its own keep-alive goes (its CSeq count belongs to its thread).
    int iAsked = 0;
    for (int i = 0; i < 200 && !fs::exists(m_handshake + "/stopped"); ++i) {
        const std::string request = "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(1000 + i) + "\r\n\r\n";
        if (context->SendMessage(request.data(), static_cast<int32_t>(request.size()), nullptr)) ++iAsked;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(iAsked, 0);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(dir + "/result.json"); }, 60'000));
    stream->Stop();
    EXPECT_EQ(0, peer.get().exitCode);
    const std::string result = ReadBytesFromFile(dir + "/result.json");
    const std::string requests = ReadBytesFromFile(dir + "/requests.txt");
    EXPECT_NE(std::string::npos, result.find("\"stray\": 0")) << result;
    EXPECT_NE(std::string::npos, result.find("\"4\": ")) << result;  // video went out interleaved
    EXPECT_NE(std::string::npos, requests.find("OPTIONS * RTSP/1.0")) << requests;
}

TEST_F(ClientStreamRTSPPeerTest, RefusedAnnounceSendsNothingMore) {
    const SPeerRun run = Run("refuse-announce", u"");
    EXPECT_EQ(6, run.iStage);
    EXPECT_EQ(0u, run.requests.find("ANNOUNCE rtsp://127.0.0.1:")) << run.requests;
    EXPECT_EQ(std::string::npos, run.requests.find("\n\nSETUP")) << run.requests;
    EXPECT_EQ(std::string::npos, run.requests.find("Authorization")) << run.requests;
    EXPECT_NE(std::string::npos, run.result.find("\"channels\": {}")) << run.result;
    EXPECT_TRUE(logger.Contains(u"RTSP Server Reply"));
}

}  // namespace
