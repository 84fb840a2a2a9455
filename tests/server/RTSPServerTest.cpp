// The relay server's RTSP server against real players: ffmpeg reads a device's H.264 (with B-frames)
// and AAC, made by ffmpeg from its test sources, over RTSP interleaved on TCP and over UDP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/HTTPRequestFields.h"
#include "connection/RTMPMessageReader.h"
#include "media/GuestMonitorChannelsMap.h"
#include "media/MediaStream.h"
#include "media/MediaStreamsMap.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketInfo.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/RTSPExchange.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/server/doubles/MemoryConnection.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using manager_test::RunningManager;
using manager_test::WaitFor;

constexpr int32_t kDevice = 41;

struct SMediaPacket {
    int32_t iType = 0;  // 1 video, 2 audio
    bool bKey = false;
    int64_t llTime = 0;          // the time the device stamps it with (decode time), microseconds
    int64_t llPresentation = 0;  // its presentation time, microseconds
    std::vector<uint8_t> data;
};

// Reads the packets file of tests/server/scripts/rtsp_media.py.
std::vector<SMediaPacket> LoadMedia(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<SMediaPacket> packets;
    char magic[8];
    if (!in.read(magic, 8) || std::memcmp(magic, "QVXMEDIA", 8) != 0) return packets;
    for (;;) {
        uint8_t head[22];
        if (!in.read(reinterpret_cast<char*>(head), sizeof(head))) break;
        SMediaPacket packet;
        packet.iType = head[0];
        packet.bKey = head[1] != 0;
        std::memcpy(&packet.llTime, head + 2, 8);
        std::memcpy(&packet.llPresentation, head + 10, 8);
        uint32_t size = 0;
        std::memcpy(&size, head + 18, 4);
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
    std::map<int, double> firstPtsSeconds;  // stream index -> earliest frame time
    std::map<int, std::string> codecs;      // stream index -> codec name, every stream listed
    std::map<int, int> sampleRates;         // audio stream index -> sample rate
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
        char codec[64] = {0};
        if (std::sscanf(line.c_str(), "#codec_id %d: %63s", &stream, codec) == 2) {
            result.codecs[stream] = codec;
            continue;
        }
        if (std::sscanf(line.c_str(), "#sample_rate %d: %d", &stream, &num) == 2) {
            result.sampleRates[stream] = num;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        long long dts = 0, pts = 0;
        if (std::sscanf(line.c_str(), "%d, %lld, %lld", &stream, &dts, &pts) != 3) continue;
        ++result.frames[stream];
        // The earliest time shown (packets listed in decode order come before the pictures they
        // precede; a packet without a time, INT64_MIN, shows none).
        if (pts == INT64_MIN || !timeBases.count(stream)) continue;
        const double dSeconds = static_cast<double>(pts) * timeBases[stream].first / timeBases[stream].second;
        if (!result.firstPtsSeconds.count(stream) || dSeconds < result.firstPtsSeconds[stream])
            result.firstPtsSeconds[stream] = dSeconds;
    }
    return result;
}

// The wallclock now, in seconds since 1970.
double WallclockSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Seconds since 1970 of a 64-bit NTP time (seconds since 1900, 32.32 fixed point).
double UnixSecondsOfNTP(unsigned long long ntp) {
    return static_cast<double>(ntp >> 32) - 2208988800.0 +
           static_cast<double>(ntp & 0xFFFFFFFFu) / 4294967296.0;
}

class RTSPServerTest : public manager_test::ManagerLoopbackFixture {
  protected:
    static void SetUpTestSuite() {
        // Files of this process only: CI runs shards of this program at once in one build folder, and
        // a shard that rewrote a shared file while another read it would hand that one a cut media.
        s_files = std::string(QVX_BINARY_DIR) + "/rtsp_server_test_" + std::to_string(::getpid());
        s_mediaPath = s_files + "_media.bin";
        s_mediaWithoutBFramesPath = s_files + "_media_without_b_frames.bin";
        const std::string script = "python3 " + SourcePath("tests/server/scripts/rtsp_media.py") + " ";
        const SShellResult made = RunShellWithInput(
            script + s_mediaPath + " 4 && " + script + s_mediaWithoutBFramesPath + " 4 0", "", 180);
        ASSERT_EQ(0, made.exitCode) << "python3 and ffmpeg must be installed";
    }

    static void TearDownTestSuite() {
        std::remove(s_mediaPath.c_str());
        std::remove(s_mediaWithoutBFramesPath.c_str());
        std::remove((s_files + "_access.xml").c_str());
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
        const std::string accessPath = s_files + "_access.xml";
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
    // Once one player has joined the device's video and audio streams (30 s at most), feeds the media
    // until its SDP answer has gone out.
    void FeedUntilTheSDPAnswer() {
        if (!WaitFor([&] { return Targets(1) >= 1 && Targets(2) >= 1; }, 30'000)) return;
        for (size_t i = 0; i < media.size(); ++i) {
            const std::vector<CStickyPtr<CGuestMonitorChannel>> guests = Guests()->GetChannels(nullptr);
            if (!guests.empty() && guests[0]->HasFlag(CGuestMonitorChannel::gfSDPSent)) break;
            Feed(media[i]);
        }
    }

    // A player's conversation on `pConnection` as the server's TCP listener starts it for an accepted
    // connection; null (with the failure reported) when it does not start.
    CStickyPtr<CMessagingConnectionContext> StartPlayerConversation(IInternetConnection* pConnection) {
        CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
        context->SetTimeouts(60, true);
        const bool bStarted =
            context->StartTCPClientConnection(server->manager.Get(), pConnection, true, "127.0.0.1",
                                              "127.0.0.1", 40000, false, nullptr, nullptr, cfUnknown, false);
        EXPECT_TRUE(bStarted);
        return bStarted ? context : CStickyPtr<CMessagingConnectionContext>();
    }

    // Flushes `pGuest`'s send buffer (as the connection's writable events would) until it is empty and,
    // with `bPending`, its pending list too (that drains once the stream is quiet); false after 10 s.
    static bool Drained(CGuestMonitorChannel* pGuest, bool bPending) {
        return WaitFor(
            [&] {
                pGuest->FlushSendBuffer();
                return (!bPending || pGuest->GetPendingCount() == 0) &&
                       pGuest->GetSendBuffer()->GetDataSize() == 0;
            },
            10'000);
    }

    // Plays the device's stream over RTSP with interleaved TCP transport on `pContext`: DESCRIBE, the
    // media fed (`*pFed` counts the packets) until the SDP has gone out, both SETUPs and PLAY. The
    // player's guest, the only one, is in `*pGuests`, playing. Call with ASSERT_NO_FATAL_FAILURE.
    void PlayInterleaved(CMessagingConnectionContext* pContext, size_t* pFed,
                         std::vector<CStickyPtr<CGuestMonitorChannel>>* pGuests) {
        const std::string url = StreamURL();
        CMessagingProtocolManagement* pManager = server->manager.Get();
        pManager->HandleRTSPRequest(pContext, SHTTPRequestFields::rmDescribe, url.c_str(), "");
        ASSERT_TRUE(WaitFor([&] { return Targets(1) >= 1 && Targets(2) >= 1; }, 10'000));
        size_t& i = *pFed;
        std::vector<CStickyPtr<CGuestMonitorChannel>>& guests = *pGuests;
        while (i < media.size() && !(guests = Guests()->GetChannels(nullptr)).empty() &&
               !guests[0]->HasFlag(CGuestMonitorChannel::gfSDPSent))
            Feed(media[i++]);
        ASSERT_EQ(1u, guests.size());
        ASSERT_TRUE(guests[0]->HasFlag(CGuestMonitorChannel::gfSDPSent));
        pManager->HandleRTSPRequest(pContext, SHTTPRequestFields::rmSetup, (url + "/trackID=1").c_str(),
                                    "RTP/AVP/TCP;unicast;interleaved=0-1");
        pManager->HandleRTSPRequest(pContext, SHTTPRequestFields::rmSetup, (url + "/trackID=2").c_str(),
                                    "RTP/AVP/TCP;unicast;interleaved=2-3");
        pManager->HandleRTSPRequest(pContext, SHTTPRequestFields::rmPlay, url.c_str(), "");
        ASSERT_EQ(CGuestMonitorChannel::gsPlaying, guests[0]->GetState());
    }

    // Plays the device's stream over RTMP on `pContext` (connect, createStream, play) until the server
    // targets both of its media; the player's guest, the only one, is in `*pGuests`. Call with
    // ASSERT_NO_FATAL_FAILURE.
    void PlayOverRTMP(CMessagingConnectionContext* pContext,
                      std::vector<CStickyPtr<CGuestMonitorChannel>>* pGuests);

    // Hands one packet to the device's stream as the binary intake does: the stream learns its headers
    // (Update without a source delivers nothing), then the guests get it. Without `bLearn` the stream
    // keeps nothing (for media it has seen already: the packet pool stays free).
    void Feed(const SMediaPacket& packet, bool bLearn = true) {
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
        info.m_qwTimestamp = static_cast<uint64_t>(packet.llTime);
        info.m_pPayload = packet.data.data();
        info.m_dwPayloadLength = static_cast<uint32_t>(packet.data.size());
        if (bLearn) {
            SBinaryPacketFields* pPacket =
                server->manager->AllocateBinaryPacket(static_cast<uint32_t>(packet.iType));
            ASSERT_NE(nullptr, pPacket);
            if (!stream->Update(info, pPacket, nullptr)) server->manager->ReturnPacketToPool(pPacket);
        }
        SMediaStreamStatistics statistics;
        stream->GetStatistics(statistics);
        server->manager->DistributeGuestDeviceMedia(stream.Get(), info, statistics.Targets);
    }

    // Hands one video frame to the device's stream in pieces of at most `iPiece` bytes, as a device whose
    // frames do not fit one packet sends them: the first piece begins the frame and carries its key and
    // parameter-set flags, the last ends it. Audio and frames that fit go whole (Feed).
    void FeedInPieces(const SMediaPacket& packet, size_t iPiece) {
        if (packet.iType != 1 || packet.data.size() <= iPiece) return Feed(packet);
        CStickyPtr<CMediaStream> stream;
        const SMediaStreamKey key{kDevice, packet.iType, 0};
        if (server->manager->GetMediaStreamsMap()->GetMediaStream(key, stream) == nullptr) return;
        for (size_t at = 0; at < packet.data.size(); at += iPiece) {
            const bool bFirst = at == 0, bLast = at + iPiece >= packet.data.size();
            SMediaPacketInfo info;
            info.m_dwDeviceID = kDevice;
            info.m_dwMediaType = 1;
            info.m_dwChannel = 0;
            info.m_dwIndex = m_indexes[1]++;
            info.m_dwFlags = (bFirst ? 0x01 : 0) | (bLast ? 0x02 : 0) |
                             (bFirst && packet.bKey ? 0x08 : 0) | (bFirst && HoldsSPS(packet.data) ? 0x10 : 0);
            info.m_qwTimestamp = static_cast<uint64_t>(packet.llTime);
            info.m_pPayload = packet.data.data() + at;
            info.m_dwPayloadLength = static_cast<uint32_t>(std::min(iPiece, packet.data.size() - at));
            SBinaryPacketFields* pPacket = server->manager->AllocateBinaryPacket(1);
            ASSERT_NE(nullptr, pPacket);
            if (!stream->Update(info, pPacket, nullptr)) server->manager->ReturnPacketToPool(pPacket);
            SMediaStreamStatistics statistics;
            stream->GetStatistics(statistics);
            server->manager->DistributeGuestDeviceMedia(stream.Get(), info, statistics.Targets);
        }
    }

    // How RunPlayers feeds the device's media and ends the players.
    struct SPlayOptions {
        size_t iPiece = 0;           // video frames cut into pieces of this size (0: whole)
        bool bAudioFromPlay = false;  // audio from the moment all play, not from the key frame's time
        bool bDisconnect = true;      // the conversations end once the players have everything
        bool bStalledReader = false;  // one more player that asks for the stream and never reads
        bool bRealTime = false;       // each packet at its time after the first (players that time
                                      // media by its arrival, as GStreamer does without RTCP)
        std::function<void()> afterSent;  // called once every player's queue has drained, before the
                                          // conversations end and the players are waited for
    };

    // Runs `commands` (one player each, given the stream URL at "URL") while the device sends: the first
    // group of pictures while they set up, then, once every player plays, everything from the next key
    // frame on, audio from that frame's presentation time, the instant the players' tracks begin at
    // (with bAudioFromPlay the audio from then on too, which the guests leave out). Returns what each
    // player printed; `pSent` gets the packets sent per type from that instant on (what the players
    // get) and `*pAudioLead` (when given) how long the audio sent began before it, in seconds.
    std::vector<SShellResult> RunPlayers(const std::vector<std::string>& commands, std::map<int, int>* pSent,
                                         const SPlayOptions& options, double* pAudioLead = nullptr) {
        std::vector<SShellResult> results(commands.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < commands.size(); ++i) {
            std::string command = commands[i];
            command.replace(command.find("URL"), 3, StreamURL());
            threads.emplace_back([&results, command, i] { results[i] = RunShellWithInput(command, "", 90); });
        }
        const bool bStalledReader = options.bStalledReader;
        const int players = static_cast<int>(commands.size());
        std::thread stalled;
        // The stalled reader stays until this file exists (made once the other players are done).
        const std::string stalledDone = s_files + "_stalled_done";
        std::remove(stalledDone.c_str());
        if (bStalledReader) {
            // A player that asks for the stream and then never reads what it is sent.
            stalled = std::thread([this, stalledDone] {
                RunShellWithInput(
                    "python3 -c \"import os,socket,time,sys\n"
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
                        "end=time.monotonic()+80\n"
                        "while not os.path.exists('" + stalledDone + "') and time.monotonic()<end: time.sleep(0.05)\"",
                    "", 90);
            });
        }
        const size_t expectedGuests = static_cast<size_t>(players + (bStalledReader ? 1 : 0));
        // Every player has asked for the stream and joined the device's video and audio streams.
        EXPECT_TRUE(
            WaitFor([&] { return Targets(1) >= expectedGuests && Targets(2) >= expectedGuests; }, 20'000))
            << "video targets " << Targets(1) << ", audio targets " << Targets(2) << ", guests "
            << Guests()->GetChannels(nullptr).size() << " of " << expectedGuests;
        // The first packets, until every player has its SDP answer; none plays before the rest is sent.
        size_t i = 0;
        const auto allAnswered = [&] {
            for (const auto& guest : Guests()->GetChannels(nullptr))
                if (!guest->HasFlag(CGuestMonitorChannel::gfSDPSent)) return false;
            return true;
        };
        for (; i < media.size() && !allAnswered(); ++i) Feed(media[i]);
        const size_t iAfterAnswers = i;
        while (i < media.size() && !(media[i].iType == 1 && media[i].bKey)) ++i;
        EXPECT_TRUE(WaitFor(
            [&] {
                for (const auto& guest : Guests()->GetChannels(nullptr))
                    if (guest->GetState() != CGuestMonitorChannel::gsPlaying) return false;
                return true;
            },
            20'000));
        // The guests' local RTCP ports (UDP players send their reports there; reports leave from them).
        m_reportPorts.clear();
        m_playedGuests = Guests()->GetChannels(nullptr);
        for (const auto& guest : m_playedGuests)
            for (int32_t iTrack : {CGuestMonitorChannel::kAudioTrack, CGuestMonitorChannel::kVideoTrack})
                m_reportPorts.push_back(guest->GetRTCP().GetLocalReportPort(iTrack));
        // From the key frame on; audio from its presentation time on (or from now on: the guests leave
        // the audio before that instant out, and begin both tracks there).
        const int64_t llStart = i < media.size() ? media[i].llPresentation : 0;
        int64_t llFirstAudio = llStart;
        const auto clockStart = std::chrono::steady_clock::now();
        int64_t llClockBase = INT64_MIN;
        // Waits until the packet's time (from the first packet fed) has passed, in real time.
        const auto pace = [&](const SMediaPacket& packet) {
            if (!options.bRealTime) return;
            if (llClockBase == INT64_MIN) llClockBase = packet.llTime;
            const int64_t llDue = std::clamp<int64_t>(packet.llTime - llClockBase, 0, 10'000'000);
            std::this_thread::sleep_until(clockStart + std::chrono::microseconds(llDue));
        };
        for (size_t j = options.bAudioFromPlay ? iAfterAnswers : i; j < i; ++j) {
            if (media[j].iType != 2) continue;
            if (llFirstAudio == llStart) llFirstAudio = media[j].llTime;
            pace(media[j]);
            Feed(media[j]);
        }
        for (; i < media.size(); ++i) {
            if (media[i].iType == 2 && media[i].llTime < llStart) {
                if (!options.bAudioFromPlay) continue;
                if (llFirstAudio == llStart) llFirstAudio = media[i].llTime;
                pace(media[i]);
                Feed(media[i]);
                continue;
            }
            pace(media[i]);
            if (options.iPiece > 0) FeedInPieces(media[i], options.iPiece);
            else Feed(media[i]);
            ++(*pSent)[media[i].iType];
        }
        if (pAudioLead) *pAudioLead = static_cast<double>(llStart - llFirstAudio) / 1e6;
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
        // The stalled reader is still there, behind the others.
        if (bStalledReader) EXPECT_EQ(expectedGuests, Guests()->GetChannels(nullptr).size());
        if (options.afterSent) options.afterSent();
        if (options.bDisconnect) {
            for (const auto& guest : Guests()->GetChannels(nullptr)) {
                CStickyPtr<CMessagingConnectionContext> context;
                if (guest->GetConnectionContext(context) != nullptr) context->Disconnect();
            }
        }
        std::ofstream(stalledDone).put('\n');
        for (std::thread& thread : threads) thread.join();
        if (stalled.joinable()) stalled.join();
        std::remove(stalledDone.c_str());
        return results;
    }

  public:
    // See RunFramedPlayers.
    std::vector<SShellResult> RunFramed(const std::vector<std::string>& commands,
                                        const std::vector<SMediaPacket>& packets, std::map<int, int>* pSent) {
        std::vector<SShellResult> results(commands.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < commands.size(); ++i)
            threads.emplace_back([&results, &commands, i] { results[i] = RunShellWithInput(commands[i], "", 90); });
        const size_t players = commands.size();
        EXPECT_TRUE(WaitFor(
            [&] {
                const auto guests = Guests()->GetChannels(nullptr);
                if (guests.size() < players || Targets(1) < players) return false;
                for (const auto& guest : guests)
                    if (guest->GetState() != CGuestMonitorChannel::gsPlaying) return false;
                return true;
            },
            20'000));
        for (const SMediaPacket& packet : packets) {
            Feed(packet);
            ++(*pSent)[packet.iType];
        }
        EXPECT_TRUE(WaitFor(
            [&] {
                for (const auto& guest : Guests()->GetChannels(nullptr)) {
                    CStickyPtr<CMessagingConnectionContext> context;
                    if (guest->GetConnectionContext(context) == nullptr) continue;
                    guest->FlushSendBuffer();
                    if (guest->GetPendingCount() > 0 || guest->GetSendBuffer()->GetDataSize() > 0 ||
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
        return results;
    }

  protected:
    // Runs `players` ffmpeg players on the stream with `transport` (RunPlayers) and reads what each
    // decoded.
    std::vector<SPlayerResult> Play(int players, const std::string& transport, std::map<int, int>* pSent,
                                    bool bStalledReader = false) {
        SPlayOptions options;
        options.bStalledReader = bStalledReader;
        return PlayFFmpeg(players, "-rtsp_transport " + transport, pSent, options);
    }

    // ffmpeg players with `strOptions` before the input and `strOutput` after it, every frame (or with
    // "-c copy" every packet) listed (framemd5).
    std::vector<SPlayerResult> PlayFFmpeg(int players, const std::string& strOptions, std::map<int, int>* pSent,
                                          const SPlayOptions& options, double* pAudioLead = nullptr,
                                          const std::string& strOutput = "") {
        const std::string command = "ffmpeg -hide_banner -loglevel error -xerror " + strOptions +
                                    " -timeout 20000000 -i URL -map 0 " + strOutput + " -f framemd5 -";
        std::vector<SPlayerResult> results;
        for (const SShellResult& shell :
             RunPlayers(std::vector<std::string>(static_cast<size_t>(players), command), pSent, options,
                        pAudioLead))
            results.push_back(ParseFrameMD5(shell));
        return results;
    }

    static std::string s_files;  // the start of this process's file names
    static std::string s_mediaPath;
    static std::string s_mediaWithoutBFramesPath;  // the same media, its video without B-frames
    std::vector<SMediaPacket> media;
    std::unique_ptr<RunningManager> server;
    CStickyPtr<FakeDeviceHandler> device;
    std::map<int, uint32_t> m_indexes;
    std::vector<int32_t> m_reportPorts;  // RunPlayers: the guests' local RTCP ports, per track
    std::vector<CStickyPtr<CGuestMonitorChannel>> m_playedGuests;  // RunPlayers: the guests once playing

    // Receiver reports the guests of the last RunPlayers read, both tracks, all guests.
    uint32_t ReceiverReportsRead() {
        uint32_t dwReports = 0;
        for (const auto& guest : m_playedGuests)
            dwReports += guest->GetRTCP().GetReceiverReports(1) + guest->GetRTCP().GetReceiverReports(2);
        return dwReports;
    }
    uint32_t ReportsRefused() {
        uint32_t dwRefused = 0;
        for (const auto& guest : m_playedGuests) dwRefused += guest->GetRTCP().GetRefusedReports();
        return dwRefused;
    }
};

std::string RTSPServerTest::s_files;
std::string RTSPServerTest::s_mediaPath;
std::string RTSPServerTest::s_mediaWithoutBFramesPath;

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

// A device whose frames do not fit one packet sends each in pieces; players get every frame once,
// whole (FU-A with its start and end bits where a unit is longer than a packet). ffmpeg without options
// tries UDP first.
TEST_F(RTSPServerTest, FramesSentInPiecesReachAPlayerWithoutOptionsOnceAndWhole) {
    std::map<int, int> sent;
    SPlayOptions options;
    options.iPiece = 700;
    const std::vector<SPlayerResult> results = PlayFFmpeg(1, "", &sent, options);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(0, results[0].exitCode);
    EXPECT_GT(sent[1], 60);
    EXPECT_EQ(sent[2], results[0].frames.count(0) ? results[0].frames.at(0) : -1);
    EXPECT_EQ(sent[1], results[0].frames.count(1) ? results[0].frames.at(1) : -1);
}

TEST_F(RTSPServerTest, FramesSentInPiecesReachAPlayerOverTCPOnceAndWhole) {
    std::map<int, int> sent;
    SPlayOptions options;
    options.iPiece = 700;
    const std::vector<SPlayerResult> results = PlayFFmpeg(1, "-rtsp_transport tcp", &sent, options);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(0, results[0].exitCode);
    EXPECT_EQ(sent[2], results[0].frames.count(0) ? results[0].frames.at(0) : -1);
    EXPECT_EQ(sent[1], results[0].frames.count(1) ? results[0].frames.at(1) : -1);
}

// Audio goes out from PLAY on, video only from the next key frame. The guest leaves the audio before the
// key frame's presentation time out and begins both tracks there, so that ffmpeg copying every packet
// (-c copy, as into a file) gets every audio frame from that instant on and every picture, and its two
// tracks begin together (within 50 ms), over TCP and over UDP. (ffmpeg's H.264 parser loses the time of
// the first picture: the tracks' first times are those of the first audio frame and of the earliest
// picture that has one, 40 ms after the key frame.)
TEST_F(RTSPServerTest, AudioBeforeTheFirstKeyFrameIsLeftOutAndFFmpegBeginsBothTracksTogether) {
    for (const char* szTransport : {"tcp", "udp"}) {
        SCOPED_TRACE(szTransport);
        if (std::string(szTransport) == "udp") {
            server.reset();
            SetUp();
        }
        std::map<int, int> sent;
        SPlayOptions options;
        options.bAudioFromPlay = true;
        double dLead = 0;
        const std::vector<SPlayerResult> results =
            PlayFFmpeg(1, std::string("-rtsp_transport ") + szTransport, &sent, options, &dLead, "-c copy");
        ASSERT_EQ(1u, results.size());
        EXPECT_EQ(0, results[0].exitCode);
        EXPECT_GT(dLead, 0.3);  // how much audio was left out
        // Stream 0 is the audio track (first in the SDP), stream 1 the video.
        EXPECT_EQ(sent[2], results[0].frames.count(0) ? results[0].frames.at(0) : -1);
        EXPECT_EQ(sent[1], results[0].frames.count(1) ? results[0].frames.at(1) : -1);
        ASSERT_EQ(2u, results[0].firstPtsSeconds.size());
        EXPECT_NEAR(results[0].firstPtsSeconds.at(0), results[0].firstPtsSeconds.at(1), 0.05);
    }
}

// ffmpeg over TCP and over UDP receives a sender report for each track, seen on the loopback interface
// (tests/server/scripts/rtcp_capture.py): interleaved on the channel after the track's RTP channel,
// or from the guest's RTCP ports. Every report states this host's wallclock, and both tracks' first
// reports name one instant: their NTP times are equal.
TEST_F(RTSPServerTest, FFmpegReceivesSenderReportsOverTCPAndUDP) {
    for (const char* szTransport : {"tcp", "udp"}) {
        SCOPED_TRACE(szTransport);
        if (std::string(szTransport) == "udp") {
            server.reset();
            SetUp();
        }
        ScratchDirectory dir;
        const double dBefore = WallclockSeconds();
        std::future<SShellResult> capture = std::async(std::launch::async, [&] {
            return RunShellWithInput("python3 " + SourcePath("tests/server/scripts/rtcp_capture.py") + " " +
                                         dir.Path().string() + " " + std::to_string(server->TCPPort()),
                                     "", 150);
        });
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir.File("ready")); }, 20'000))
            << "the capture needs root";
        std::map<int, int> sent;
        const std::vector<SPlayerResult> results = Play(1, szTransport, &sent);
        ASSERT_EQ(1u, results.size());
        EXPECT_EQ(0, results[0].exitCode);
        EXPECT_EQ(sent[1], results[0].frames.count(1) ? results[0].frames.at(1) : -1);
        std::ofstream(dir.File("stop")).put('1');
        EXPECT_EQ(0, capture.get().exitCode);
        const double dAfter = WallclockSeconds();
        std::ifstream in(dir.File("reports"));
        std::string kind;
        std::map<unsigned, std::pair<unsigned long long, unsigned>> first;  // SSRC -> first NTP, RTP
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            unsigned src = 0, dst = 0, channel = 0, ssrc = 0, rtp = 0;
            unsigned long long ntp = 0;
            fields >> kind >> src >> dst;
            if (kind == "tcp") {
                fields >> channel;
                if (src != server->TCPPort() || (channel != 1 && channel != 3))
                    continue;  // the server's, on the RTCP channels of 0-1 and 2-3
            } else if (std::find(m_reportPorts.begin(), m_reportPorts.end(), static_cast<int32_t>(src)) ==
                       m_reportPorts.end()) {
                continue;  // another test's
            }
            if (kind != szTransport) continue;
            fields >> std::hex >> ssrc >> ntp >> rtp;
            if (!first.count(ssrc)) first[ssrc] = {ntp, rtp};
            // Each states the wallclock of the instant it was made.
            EXPECT_GE(UnixSecondsOfNTP(ntp), dBefore - 1.0) << line;
            EXPECT_LE(UnixSecondsOfNTP(ntp), dAfter + 1.0) << line;
        }
        // Over UDP ffmpeg's receiver reports come back to the guest's RTCP ports and are read (over TCP
        // it sends none; interleaved reports are read in InterleavedFramesFromThePlayerAreRead...).
        if (std::string(szTransport) == "udp") EXPECT_GT(ReceiverReportsRead(), 0u);
        EXPECT_EQ(0u, ReportsRefused());
        ASSERT_EQ(2u, first.size()) << "a sender report for each of the two tracks; captured:\n"
                                    << ReadBytesFromFile(dir.File("reports")).substr(0, 2000);
        const auto a = first.begin()->second, b = std::next(first.begin())->second;
        EXPECT_EQ(a.first, b.first);
    }
}

using rtsp_exchange::Exchange;
using rtsp_exchange::PythonBytes;

// One socket of this network namespace as the kernel lists it in /proc/net/udp or /proc/net/tcp.
struct SKernelSocket {
    uint32_t dwLocalPort = 0;
    uint32_t dwRemotePort = 0;
    uint64_t qwUnread = 0;   // bytes received and not yet read by the owner (rx_queue)
    uint64_t qwDropped = 0;  // datagrams the kernel dropped for want of room in its buffer (UDP only)
};

std::vector<SKernelSocket> KernelSockets(const char* szTable) {
    std::vector<SKernelSocket> sockets;
    std::ifstream in(szTable);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        // "sl local_address rem_address st tx_queue:rx_queue tr tm->when retrnsmt uid timeout inode ref
        // pointer drops": addresses as HEXADDR:HEXPORT, the queues in hex; "drops" in UDP's table only.
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string word; fields >> word;) field.push_back(word);
        if (field.size() < 10) continue;
        SKernelSocket socket;
        const auto port = [](const std::string& address) {
            const size_t colon = address.find(':');
            return colon == std::string::npos
                       ? 0u
                       : static_cast<uint32_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
        };
        socket.dwLocalPort = port(field[1]);
        socket.dwRemotePort = port(field[2]);
        const size_t colon = field[4].find(':');
        if (colon != std::string::npos)
            socket.qwUnread = std::stoull(field[4].substr(colon + 1), nullptr, 16);
        if (field.size() >= 13 && std::string(szTable).find("udp") != std::string::npos)
            socket.qwDropped = std::stoull(field[12]);
        sockets.push_back(socket);
    }
    return sockets;
}

// GStreamer's RTSP source (RTP H.264 only at its 90 kHz clock) decodes every picture and every audio
// frame into raw files (320x240 I420 pictures, 1024 16-bit mono samples per AAC frame). It is stopped
// with an end of stream 10 s after its start, or later when a loaded machine made the paced UDP media
// end late: at least 6 s after it has read the last packets.
// Over UDP on loopback the server's sends cannot fail for want of buffer (the loopback device releases
// a datagram from the sender's socket as it hands it over); what a starved player does not read in
// time the kernel drops at the player's socket and counts there (/proc/net/udp "drops"). No more
// frames may be missing than the player's socket drops explain (none over TCP), plus the little
// GStreamer at times loses by itself over either transport (below); the server's TCP and UDP paths are
// held to every frame by ffmpeg (TenPlayersDecodeEverything..., PlayerOverUDP...).
TEST_F(RTSPServerTest, GStreamerDecodesEveryFrameOverTCPAndUDP) {
    constexpr uintmax_t kPictureBytes = 320 * 240 * 3 / 2;
    constexpr uintmax_t kAudioFrameBytes = 1024 * 2;
    for (const char* szProtocol : {"tcp", "udp"}) {
        SCOPED_TRACE(szProtocol);
        if (std::string(szProtocol) == "udp") {
            server.reset();
            SetUp();
        }
        const std::string video = s_files + "_gst_video.yuv", audio = s_files + "_gst_audio.pcm";
        const std::string pidFile = s_files + "_gst.pid";
        std::remove(pidFile.c_str());
        std::map<int, int> sent;
        std::map<int32_t, uint64_t> dropped;            // track -> datagrams the player's RTP socket dropped
        std::chrono::steady_clock::time_point started;  // when the player was started
        SPlayOptions options;
        options.bDisconnect = false;
        // Over UDP at the media's own pace: a burst would overflow the player's socket on a busy machine.
        // The jitter buffer waits up to 2 s, so a packet an instrumented, starved server sends late is
        // still played rather than dropped as too late.
        options.bRealTime = std::string(szProtocol) == "udp";
        options.afterSent = [&] {
            std::map<uint32_t, int32_t> trackOfPort;  // the player's RTP ports (UDP)
            for (const auto& guest : m_playedGuests)
                for (int32_t iTrack : {CGuestMonitorChannel::kAudioTrack, CGuestMonitorChannel::kVideoTrack})
                    if (const int32_t iPort = guest->GetTrackDestinationPort(iTrack); iPort > 0)
                        trackOfPort[static_cast<uint32_t>(iPort)] = iTrack;
            // Everything the player was sent is read: its RTP sockets and its side of the conversation
            // are empty, twice in a row.
            int iEmpty = 0;
            std::set<uint32_t> seen;
            EXPECT_TRUE(WaitFor(
                [&] {
                    bool bEmpty = true;
                    for (const SKernelSocket& socket : KernelSockets("/proc/net/udp")) {
                        const auto track = trackOfPort.find(socket.dwLocalPort);
                        if (track == trackOfPort.end()) continue;
                        seen.insert(socket.dwLocalPort);
                        dropped[track->second] = std::max(dropped[track->second], socket.qwDropped);
                        bEmpty = bEmpty && socket.qwUnread == 0;
                    }
                    for (const SKernelSocket& socket : KernelSockets("/proc/net/tcp"))
                        if (socket.dwRemotePort == server->TCPPort()) bEmpty = bEmpty && socket.qwUnread == 0;
                    iEmpty = bEmpty ? iEmpty + 1 : 0;
                    return iEmpty >= 2;
                },
                20'000));
            EXPECT_EQ(options.bRealTime ? 2u : 0u, seen.size());  // over UDP, both RTP sockets were read
            // The player plays for 10 s, and at least 6 s after the last packets were read (the jitter
            // buffer hands packets on 2 s after they came; the decoders then hand on what they hold at
            // the end of stream).
            std::this_thread::sleep_until(
                std::max(started + std::chrono::seconds(10),
                         std::chrono::steady_clock::now() + std::chrono::seconds(6)));
            ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(pidFile); }, 10'000));
            const pid_t pid = static_cast<pid_t>(std::stol(ReadBytesFromFile(pidFile)));
            ASSERT_GT(pid, 0);
            ::kill(pid, SIGINT);  // `timeout` hands it on to gst-launch, which ends the stream (-e)
        };
        // In the background (its process id in the pid file) so that the test can stop it; `timeout`
        // only bounds it.
        const std::string command =
            std::string(
                "timeout --preserve-status -s INT 60 gst-launch-1.0 -q -e rtspsrc location=URL protocols=") +
            szProtocol +
            " latency=2000 name=s s. ! application/x-rtp,media=video ! rtph264depay ! "
            "h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=I420 ! filesink location=" +
            video +
            " s. ! application/x-rtp,media=audio ! rtpmp4gdepay ! aacparse ! avdec_aac ! audioconvert ! "
            "audio/x-raw,format=S16LE,channels=1 ! filesink location=" +
            audio + " 2>&1 & echo $! > " + pidFile + ".tmp && mv " + pidFile + ".tmp " + pidFile +
            "; wait $!";
        started = std::chrono::steady_clock::now();
        const std::vector<SShellResult> shells = RunPlayers({command}, &sent, options);
        std::remove(pidFile.c_str());
        // Stopped by its end of stream (its TEARDOWN answered) after reporting over RTCP, without error.
        ASSERT_EQ(1u, shells.size());
        EXPECT_EQ(std::string::npos, shells[0].output.find("ERROR")) << shells[0].output;
        std::error_code error;
        const uintmax_t videoBytes = std::filesystem::file_size(video, error);
        const uintmax_t audioBytes = std::filesystem::file_size(audio, error);
        std::remove(video.c_str());
        std::remove(audio.c_str());
        EXPECT_GT(sent[1], 60);
        EXPECT_EQ(0u, videoBytes % kPictureBytes);
        EXPECT_EQ(0u, audioBytes % kAudioFrameBytes);
        const struct {
            int iType;
            int32_t iTrack;
            uintmax_t decoded;
        } tracks[] = {{1, CGuestMonitorChannel::kVideoTrack, videoBytes / kPictureBytes},
                      {2, CGuestMonitorChannel::kAudioTrack, audioBytes / kAudioFrameBytes}};
        for (const auto& track : tracks) {
            SCOPED_TRACE(track.iType == 1 ? "video" : "audio");
            const uintmax_t expected = static_cast<uintmax_t>(sent[track.iType]);
            // Frames may be missing where the kernel dropped datagrams at the player's own RTP socket
            // (UDP: each datagram carries a part of at most one frame), and up to kPlayerLossSeconds of
            // media more: on a loaded machine GStreamer at times hands on about 0.2 s less of both
            // tracks (2 pictures and 9 AAC frames), over TCP too, with nothing dropped at its sockets or
            // at the loopback device, so inside the player. The server's paths themselves are held to
            // every frame by ffmpeg (TenPlayersDecodeEverything..., PlayerOverUDP...,
            // FramesSentInPieces...).
            constexpr double kPlayerLossSeconds = 0.25;
            const double dFrameSeconds = track.iType == 1 ? 1.0 / 25 : 1024.0 / 48000;
            const uintmax_t tolerated = static_cast<uintmax_t>(kPlayerLossSeconds / dFrameSeconds);
            const uintmax_t missing = expected - std::min(expected, track.decoded);
            if (missing > 0 || dropped[track.iTrack] > 0)
                std::printf(
                    "note: %s: %ju of %ju frames decoded; the player's socket dropped %llu datagrams\n",
                    track.iType == 1 ? "video" : "audio", track.decoded, expected,
                    static_cast<unsigned long long>(dropped[track.iTrack]));
            EXPECT_LE(track.decoded, expected);
            EXPECT_LE(missing, dropped[track.iTrack] + tolerated);
        }
    }
}

// Players of RTMP and HTTP-FLV (ffmpeg copying every packet, rtmpdump writing a file) while the device
// sends `packets` from its first start point on: the players start, every one plays, the media goes
// out, the conversations end once the players have everything. `pSent` gets the packets sent per type.
std::vector<SShellResult> RunFramedPlayers(RTSPServerTest* pTest, const std::vector<std::string>& commands,
                                           const std::vector<SMediaPacket>& packets, std::map<int, int>* pSent);

// G.711 µ-law made by ffmpeg at 8 kHz, 20 ms a packet from `llStart` on, `seconds` long.
std::vector<SMediaPacket> MakeMuLaw(const std::string& path, int64_t llStart, int seconds) {
    std::vector<SMediaPacket> packets;
    const SShellResult made = RunShellWithInput(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t " +
            std::to_string(seconds) + " -f mulaw " + path,
        "", 60);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> samples((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    if (made.exitCode != 0) return packets;
    for (size_t at = 0; at + 160 <= samples.size(); at += 160) {
        SMediaPacket packet;
        packet.iType = 2;
        packet.llTime = llStart + static_cast<int64_t>(at / 160) * 20'000;
        packet.data.assign(samples.begin() + static_cast<std::ptrdiff_t>(at),
                           samples.begin() + static_cast<std::ptrdiff_t>(at + 160));
        packets.push_back(std::move(packet));
    }
    return packets;
}

// The video of `media` from its first key frame on with `audio` put in by time.
std::vector<SMediaPacket> WithAudio(const std::vector<SMediaPacket>& media, const std::vector<SMediaPacket>& audio) {
    std::vector<SMediaPacket> out;
    size_t a = 0;
    bool bStarted = false;
    for (const SMediaPacket& packet : media) {
        if (packet.iType != 1) continue;
        bStarted = bStarted || (packet.bKey && HoldsSPS(packet.data));
        if (!bStarted) continue;
        while (a < audio.size() && audio[a].llTime <= packet.llTime) out.push_back(audio[a++]);
        out.push_back(packet);
    }
    return out;
}

// A device whose microphone sends G.711 µ-law: RTMP and HTTP-FLV players get it as FLV sound format 8
// at 8 kHz, every packet, beside every picture; ffmpeg copies both streams (and nothing else: the
// status messages before the media are no stream of their own) and rtmpdump's file holds them too.
TEST_F(RTSPServerTest, RTMPAndHTTPFLVPlayersGetG711AudioAndNoExtraStream) {
    device->status.AudioChannels[0].CompressionAlgorithm = 2;  // PCMU
    device->status.AudioChannels[0].SampleRate = 8000;
    int64_t llStart = 0;
    for (const SMediaPacket& packet : media)
        if (packet.iType == 1 && packet.bKey) {
            llStart = packet.llTime;
            break;
        }
    const std::vector<SMediaPacket> packets = WithAudio(media, MakeMuLaw(s_files + "_mulaw.raw", llStart, 4));
    const std::string host = "127.0.0.1:" + std::to_string(server->TCPPort());
    const std::string name = "device_41_camera_1_mic_1";
    const std::string dumped = s_files + "_rtmpdump.flv";
    const std::string copy = "ffmpeg -hide_banner -loglevel error -i ";
    const std::vector<std::string> commands = {
        copy + "rtmp://" + host + "/live/" + name + " -map 0 -c copy -f framemd5 -",
        copy + "http://" + host + "/stream/" + name + ".flv -map 0 -c copy -f framemd5 -",
        "rtmpdump -q --live -r rtmp://" + host + "/live/" + name + " -o " + dumped + " ; ffmpeg -hide_banner "
            "-loglevel error -i " + dumped + " -map 0 -c copy -f framemd5 -"};
    std::map<int, int> sent;
    const std::vector<SShellResult> shells = RunFramedPlayers(this, commands, packets, &sent);
    std::remove(dumped.c_str());
    ASSERT_EQ(3u, shells.size());
    EXPECT_GT(sent[2], 150);
    for (size_t i = 0; i < shells.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        SPlayerResult result = ParseFrameMD5(shells[i]);
        // The tracks in the order the FLV demuxer meets them; nothing else.
        ASSERT_EQ(2u, result.codecs.size()) << shells[i].output.substr(0, 600);
        int audio = -1, video = -1;
        for (const auto& [stream, codec] : result.codecs) (codec == "pcm_mulaw" ? audio : video) = stream;
        ASSERT_GE(audio, 0) << shells[i].output.substr(0, 600);
        EXPECT_EQ("h264", result.codecs.at(video));
        EXPECT_EQ(8000, result.sampleRates[audio]);
        EXPECT_EQ(sent[2], result.frames[audio]);
        EXPECT_EQ(sent[1], result.frames[video]);
    }
}

// Audio FLV cannot state (linear PCM at 8 kHz): the players are told of video only, get every picture,
// and each player's guest logs it once.
TEST_F(RTSPServerTest, RTMPAndHTTPFLVPlayersOfAudioFLVCannotStateGetVideoOnlyAndOneLogRecordEach) {
    device->status.AudioChannels[0].CompressionAlgorithm = 4;  // PCM
    device->status.AudioChannels[0].SampleRate = 8000;
    std::vector<SMediaPacket> pcm = MakeMuLaw(s_files + "_pcm.raw", 0, 4);  // bytes of no matter
    int64_t llStart = 0;
    for (const SMediaPacket& packet : media)
        if (packet.iType == 1 && packet.bKey) {
            llStart = packet.llTime;
            break;
        }
    for (SMediaPacket& packet : pcm) packet.llTime += llStart;
    const std::vector<SMediaPacket> packets = WithAudio(media, pcm);
    const std::string host = "127.0.0.1:" + std::to_string(server->TCPPort());
    const std::string name = "device_41_camera_1_mic_1";
    const std::string copy = "ffmpeg -hide_banner -loglevel error -i ";
    const std::vector<std::string> commands = {
        copy + "rtmp://" + host + "/live/" + name + " -map 0 -c copy -f framemd5 -",
        copy + "http://" + host + "/stream/" + name + ".flv -map 0 -c copy -f framemd5 -"};
    std::map<int, int> sent;
    const std::vector<SShellResult> shells = RunFramedPlayers(this, commands, packets, &sent);
    ASSERT_EQ(2u, shells.size());
    for (size_t i = 0; i < shells.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        SPlayerResult result = ParseFrameMD5(shells[i]);
        ASSERT_EQ(1u, result.codecs.size()) << shells[i].output.substr(0, 600);
        EXPECT_EQ("h264", result.codecs.begin()->second);
        EXPECT_EQ(sent[1], result.frames[result.codecs.begin()->first]);
    }
    size_t records = 0;
    for (const auto& entry : logger.Entries())
        records += entry.Text == u"Audio codec not supported by FLV: stream sent without audio";
    EXPECT_EQ(2u, records);
}

// RTSP players send no Host header: one on loopback is trusted when the access file trusts loopback
// (here nobody else may watch), while a request whose Host names another site is not.
TEST_F(RTSPServerTest, LoopbackPlayerWithoutHostIsTrustedAndAnotherSitesHostIsNot) {
    const std::string accessPath = s_files + "_access.xml";
    {
        std::ofstream access(accessPath, std::ios::trunc);
        access << "<Access DefaultLevel=\"1\" AcceptUnknownUsers=\"false\" LoopbackTrust=\"true\"/>";
    }
    ASSERT_TRUE(server->manager->LoadAccessFile(accessPath));
    const std::string refused = Exchange(
        server->TCPPort(), {"DESCRIBE " + StreamURL() + " RTSP/1.0\r\nCSeq: 1\r\nHost: evil.example\r\n\r\n"});
    EXPECT_EQ(0u, refused.find("RTSP/1.0 401 ")) << refused;
    std::map<int, int> sent;
    const std::vector<SPlayerResult> results = Play(1, "tcp", &sent);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(0, results[0].exitCode);
    EXPECT_EQ(sent[1], results[0].frames.count(1) ? results[0].frames.at(1) : -1);
}

// Players over TCP send their RTCP reports interleaved on the connection ("$" frames), in pieces or
// glued to their next request: the server reads them (each by the RTCP of its track) and answers every
// request.
TEST_F(RTSPServerTest, InterleavedFramesFromThePlayerAreReadBetweenRequests) {
    std::map<int, int> sent;
    SPlayOptions options;
    options.bDisconnect = false;
    const std::vector<SShellResult> shells =
        RunPlayers({"python3 " + SourcePath("tests/server/scripts/rtcp_player.py") + " URL"}, &sent, options);
    ASSERT_EQ(1u, shells.size());
    std::string expected;
    for (int i = 1; i <= 6; ++i) expected += "CSeq " + std::to_string(i) + ": RTSP/1.0 200 OK\n";
    EXPECT_EQ(expected, shells[0].output);
    // Both receiver reports were read, the one cut in three pieces too, each by its track's session.
    ASSERT_EQ(1u, m_playedGuests.size());
    EXPECT_EQ(1u, m_playedGuests[0]->GetRTCP().GetReceiverReports(CGuestMonitorChannel::kAudioTrack));
    EXPECT_EQ(1u, m_playedGuests[0]->GetRTCP().GetReceiverReports(CGuestMonitorChannel::kVideoTrack));
    EXPECT_EQ(0u, ReportsRefused());
}

// What gst-launch-1.0 runs with to log every buffer an element pushes (GStreamer's "log" tracer), and
// the filter that keeps the lines of the elements named "video" and "audio" (and any error).
const char kGStreamerBufferLog[] = "GST_TRACERS=log GST_DEBUG=GST_BUFFER:7 GST_DEBUG_NO_COLOR=1 ";
const char kGStreamerBufferLines[] = "grep --line-buffered -E 'do_push_buffer_pre:<(video|audio):src>|ERROR'";

// The times (seconds) of the buffers GStreamer's element `name` pushed, in the order it pushed them, from
// the log lines kGStreamerBufferLines keeps ("do_push_buffer_pre:<NAME:src> ... pts H:MM:SS.nnnnnnnnn").
std::vector<double> BufferTimes(const std::string& output, const std::string& name) {
    std::vector<double> times;
    std::istringstream lines(output);
    std::string line;
    const std::string pushed = "do_push_buffer_pre:<" + name + ":src>";
    while (std::getline(lines, line)) {
        const size_t at = line.find(pushed);
        const size_t pts = line.find(", pts ", at == std::string::npos ? line.size() : at);
        if (at == std::string::npos || pts == std::string::npos) continue;
        int hours = 0, minutes = 0;
        double seconds = 0;
        if (std::sscanf(line.c_str() + pts + 6, "%d:%d:%lf", &hours, &minutes, &seconds) == 3)
            times.push_back(hours * 3600.0 + minutes * 60.0 + seconds);
    }
    return times;
}

// GStreamer players join while the device sends at its real pace: audio from PLAY on, video from the next
// key frame. Over TCP a pipeline that tees the pictures and hands them and the audio to application sinks,
// and playbin (rtspt:): each decodes every frame from the key frame's presentation time on (the audio
// before it is left out), its picture times never go back, and its audio and video begin together
// (within 50 ms). Over UDP a decodebin pipeline to fakesinks decodes both tracks, its picture times never
// going back. With a stream that has B-frames and with one that has none.
TEST_F(RTSPServerTest, GStreamerPlayersBeginBothTracksTogetherAtTheKeyFrameAndDecodeEveryFrame) {
    // Each decoded buffer passes an identity element named "video" or "audio", whose pushes are logged
    // (and copied to the player's log file as they come). A player is interrupted (SIGINT, an end of
    // stream with -e) once the stop file exists: when the players over TCP have decoded everything sent,
    // or 20 s after the last packet left. A fixed time from their start would cut a player that a loaded
    // machine started late before it decoded its last pictures (playbin plays 2 s behind).
    const std::string stopFile = s_files + "_gst_stop";
    const auto player = [&](size_t i, const std::string& pipeline) {
        const std::string log = s_files + "_gst_" + std::to_string(i) + ".log";
        return "{ " + std::string(kGStreamerBufferLog) + "gst-launch-1.0 -e " + pipeline +
               " 2>&1 & p=$!; n=0; while [ ! -e " + stopFile +
               " ] && [ $n -lt 600 ] && kill -0 $p 2>/dev/null; do sleep 0.1; n=$((n+1)); done; " +
               "kill -INT $p 2>/dev/null; wait $p; } | " + kGStreamerBufferLines + " | tee " + log;
    };
    const std::vector<std::string> commands = {
        player(
            0,
            "rtspsrc location=URL protocols=tcp latency=500 name=s s. ! application/x-rtp,media=video ! "
            "rtph264depay ! h264parse ! tee name=t t. ! queue ! avdec_h264 ! identity name=video ! "
            "appsink sync=true max-buffers=1 drop=true wait-on-eos=false t. ! queue ! fakesink "
            "s. ! application/x-rtp,media=audio ! rtpmp4gdepay ! aacparse ! avdec_aac ! identity name=audio "
            "! appsink sync=true max-buffers=1 drop=true wait-on-eos=false"),
        player(1,
               "playbin uri=$(echo URL | sed s/^rtsp:/rtspt:/) video-sink='identity name=video ! fakesink "
               "sync=true' audio-sink='identity name=audio ! fakesink sync=true'"),
        player(2,
               "rtspsrc location=URL protocols=udp latency=500 name=s s. ! application/x-rtp,media=video ! "
               "decodebin ! identity name=video ! fakesink sync=true s. ! application/x-rtp,media=audio ! "
               "decodebin ! identity name=audio ! fakesink sync=true")};
    // The players over TCP have decoded everything sent (their log files hold as many buffers).
    const auto tcpPlayersHaveAll = [&](const std::map<int, int>& sent) {
        for (size_t i = 0; i < commands.size(); ++i) {
            if (commands[i].find("protocols=udp") != std::string::npos) continue;
            std::ifstream file(s_files + "_gst_" + std::to_string(i) + ".log");
            const std::string output((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
            if (static_cast<int>(BufferTimes(output, "video").size()) < sent.at(1) ||
                static_cast<int>(BufferTimes(output, "audio").size()) < sent.at(2))
                return false;
        }
        return true;
    };
    for (const std::string& path : {s_mediaPath, s_mediaWithoutBFramesPath}) {
        SCOPED_TRACE(path);
        if (path != s_mediaPath) {
            server.reset();
            SetUp();
            media = LoadMedia(path);
            ASSERT_GT(media.size(), 100u);
        }
        std::remove(stopFile.c_str());
        std::map<int, int> sent;
        SPlayOptions options;
        options.bDisconnect = false;
        options.bAudioFromPlay = true;
        options.bRealTime = true;
        options.afterSent = [&] {
            // Every packet has left; the UDP player (500 ms behind) is done once the TCP ones are.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            WaitFor([&] { return tcpPlayersHaveAll(sent); }, 20'000);
            std::ofstream(stopFile).put('\n');
        };
        double dLead = 0;
        const std::vector<SShellResult> shells = RunPlayers(commands, &sent, options, &dLead);
        std::remove(stopFile.c_str());
        for (size_t i = 0; i < commands.size(); ++i)
            std::remove((s_files + "_gst_" + std::to_string(i) + ".log").c_str());
        EXPECT_GT(dLead, 0.3);  // how much audio was left out
        ASSERT_EQ(commands.size(), shells.size());
        for (size_t i = 0; i < shells.size(); ++i) {
            SCOPED_TRACE(commands[i]);
            const std::vector<double> video = BufferTimes(shells[i].output, "video");
            const std::vector<double> audio = BufferTimes(shells[i].output, "audio");
            EXPECT_EQ(std::string::npos, shells[i].output.find("ERROR")) << shells[i].output.substr(0, 2000);
            ASSERT_FALSE(video.empty() || audio.empty()) << shells[i].output.substr(0, 2000);
            EXPECT_TRUE(std::is_sorted(video.begin(), video.end())) << shells[i].output.substr(0, 4000);
            // Over UDP a loaded machine (a sanitizer build beside other tests) drops datagrams, the first
            // ones too: every frame and the common start are checked over TCP, where nothing is lost.
            if (commands[i].find("protocols=udp") != std::string::npos) continue;
            EXPECT_EQ(sent[1], static_cast<int>(video.size()));
            EXPECT_EQ(sent[2], static_cast<int>(audio.size()));
            EXPECT_NEAR(video.front(), audio.front(), 0.05);
        }
    }
}

// The NTP times (seconds since 1970) of the sender reports GStreamer read, from its rtpsource debug log
// ("got SR packet: SSRC %08x, NTP %08x:%08x, RTP ...").
std::vector<double> SenderReportTimes(const std::string& output) {
    std::vector<double> times;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("got SR packet: ");
        const size_t ntp = line.find("NTP ", at == std::string::npos ? line.size() : at);
        unsigned seconds = 0, fraction = 0;
        if (ntp != std::string::npos &&
            std::sscanf(line.c_str() + ntp + 4, "%x:%x", &seconds, &fraction) == 2)
            times.push_back(UnixSecondsOfNTP((static_cast<unsigned long long>(seconds) << 32) | fraction));
    }
    return times;
}

// GStreamer sets the tracks up at the SDP's Content-Base (".../name.sdp/trackID=N", not at the DESCRIBE
// URL's parent path), and the sender reports it reads state this host's wallclock (the device's media
// times are of its own clock).
TEST_F(RTSPServerTest, GStreamerSetsTheTracksUpAtTheContentBaseAndReadsWallclockSenderReports) {
    std::map<int, int> sent;
    SPlayOptions options;
    options.bDisconnect = false;
    const double dBefore = WallclockSeconds();
    const std::string command =
        "GST_DEBUG=rtpsource:5 GST_DEBUG_NO_COLOR=1 timeout --preserve-status -s INT 6 gst-launch-1.0 -e "
        "rtspsrc location=URL protocols=tcp name=s s. ! application/x-rtp,media=video ! fakesink "
        "s. ! application/x-rtp,media=audio ! fakesink 2>&1 | grep -E 'got SR packet|ERROR'";
    const std::vector<SShellResult> shells = RunPlayers({command}, &sent, options);
    const double dAfter = WallclockSeconds();
    ASSERT_EQ(1u, shells.size());
    EXPECT_EQ(std::string::npos, shells[0].output.find("ERROR")) << shells[0].output;
    ASSERT_EQ(1u, m_playedGuests.size());
    EXPECT_EQ(StreamURL() + "/trackID=1", m_playedGuests[0]->GetTrackURL(CGuestMonitorChannel::kAudioTrack));
    EXPECT_EQ(StreamURL() + "/trackID=2", m_playedGuests[0]->GetTrackURL(CGuestMonitorChannel::kVideoTrack));
    const std::vector<double> reports = SenderReportTimes(shells[0].output);
    ASSERT_GE(reports.size(), 2u) << shells[0].output;  // at least one for each track
    for (const double dReport : reports) {
        EXPECT_GE(dReport, dBefore - 1.0);
        EXPECT_LE(dReport, dAfter + 1.0);
    }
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

TEST_F(RTSPServerTest, RequestsGetTheServersAnswers) {
    const std::string url = StreamURL();
    const std::string options =
        Exchange(server->TCPPort(), {"OPTIONS " + url + " RTSP/1.0\r\nCSeq: 7\r\n\r\n"});
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 7\r\nPublic: DESCRIBE, SETUP, TEARDOWN, PLAY, GET_PARAMETER\r\n\r\n",
              options);
    const std::string missing =
        Exchange(server->TCPPort(),
                 {"DESCRIBE rtsp://127.0.0.1/stream/device_41_camera_2.sdp RTSP/1.0\r\nCSeq: 1\r\n\r\n"});
    EXPECT_EQ("RTSP/1.0 404 Not Found\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n", missing);
}

TEST_F(RTSPServerTest, SetupAnswersWithTheTransportAndTwoServerPortsAndRefusesMulticastWhenTheNameSaysSo) {
    // Headers known before the players come: the SDP answer goes out with the next packet.
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(server->TCPPort()) + "/stream/";
    // On a loaded machine the player's DESCRIBE can come late: the feeder waits for its targets, then
    // feeds until its SDP answer went out.
    std::thread feeder([&] { FeedUntilTheSDPAnswer(); });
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
    // The SDP's track controls are relative to the Content-Base: the DESCRIBE URL as the player wrote it,
    // as a folder.
    EXPECT_NE(std::string::npos,
              answers.find("RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: " + base +
                           "DEVICE_41_CAMERA_1_MIC_1_NO_MULTICAST.SDP/\r\nContent-Type: application/sdp\r\n"))
        << answers;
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

namespace {

// What tests/server/scripts/busy_player.py printed: its "ok" counts, or why it stopped.
struct SBusyPlayer {
    bool bOk = false;
    std::string output;
    int first = 0, second = 0, third = 0, answers = 0, unanswered = -1;
};

SBusyPlayer ParseBusyPlayer(const SShellResult& shell, bool bRTSP) {
    SBusyPlayer player;
    player.output = shell.output;
    const char* szFormat = bRTSP ? "ok rtp0 %d rtp2 %d gaps %d answers %d unanswered %d"
                                 : "ok video %d audio %d configs %d answers %d unanswered %d";
    player.bOk = shell.exitCode == 0 && std::sscanf(shell.output.c_str(), szFormat, &player.first, &player.second,
                                                    &player.third, &player.answers, &player.unanswered) == 5;
    return player;
}

// Players that keep asking while they watch (RTSP GET_PARAMETER and OPTIONS keep-alives, RTMP window
// acknowledgement sizes and unknown commands) share their conversation's output with the guest's media:
// every byte they read belongs to a whole RTP frame, RTSP answer or RTMP message, every request is
// answered in order, and no media is lost.
TEST_F(RTSPServerTest, OnlyATrackSetUpOverUDPOpensUDPPortsAndATrackOverTCPNamesTheSDPPort) {
    // A player over TCP needs no UDP port: its track opens none (no socket, no listener), and its SETUP
    // answer names the port its SDP section announced. A track set up over UDP gets its RTP and RTCP
    // ports then, and its answer names them. Answers to a player with nothing queued take no memory.
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(server->TCPPort()) + "/stream/";
    std::thread feeder([&] { FeedUntilTheSDPAnswer(); });
    // The player holds its conversation until the guest has been looked at (its file appears).
    const std::string release = testing::TempDir() + "rtsp_ports_release_" + std::to_string(::getpid());
    std::remove(release.c_str());
    std::string answers;
    std::thread player([&] {
        std::string script = "import socket,os,time\ns=socket.create_connection(('127.0.0.1'," +
                             std::to_string(server->TCPPort()) + "),timeout=10)\nout=b''\n";
        for (const std::string& request :
             {"DESCRIBE " + base + "device_41_camera_1_mic_1.sdp RTSP/1.0\r\nCSeq: 2\r\n\r\n",
              "SETUP " + base +
                  "device_41_camera_1_mic_1.sdp/trackID=2 RTSP/1.0\r\nCSeq: 3\r\n"
                  "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
              "SETUP " + base +
                  "device_41_camera_1_mic_1.sdp/trackID=1 RTSP/1.0\r\nCSeq: 4\r\n"
                  "Transport: RTP/AVP;unicast;client_port=7002-7003\r\n\r\n"}) {
            script += "s.sendall(" + PythonBytes(request) + ")\nout+=s.recv(65536)\n";
        }
        script +=
            "import sys\nsys.stdout.write(out.decode('latin-1'))\nsys.stdout.flush()\n"
            "for _ in range(300):\n    if os.path.exists('" +
            release + "'): break\n    time.sleep(0.05)\n";
        answers = RunShellWithInput("python3 -", script, 40).output;
    });
    CStickyPtr<CGuestMonitorChannel> guest;
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::vector<CStickyPtr<CGuestMonitorChannel>> guests = Guests()->GetChannels(nullptr);
            if (guests.size() != 1 || !guests[0]->IsTrackSetUp(CGuestMonitorChannel::kVideoTrack) ||
                !guests[0]->IsTrackSetUp(CGuestMonitorChannel::kAudioTrack))
                return false;
            guest = guests[0];
            return true;
        },
        30'000));
    int32_t iVideoSDPPort = 0, iAudioSDPPort = 0, iAudioRTPPort = 0, iAudioRTCPPort = 0;
    bool bVideoSender = true;
    if (guest) {
        iVideoSDPPort = guest->GetTrackServerPort(CGuestMonitorChannel::kVideoTrack);
        iAudioSDPPort = guest->GetTrackServerPort(CGuestMonitorChannel::kAudioTrack);
        CStickyPtr<IPacketsSender> sender;
        bVideoSender = guest->GetTrackSender(CGuestMonitorChannel::kVideoTrack, sender) != nullptr;
        EXPECT_EQ(0, guest->GetRTCP().GetLocalReportPort(CGuestMonitorChannel::kVideoTrack));
        ASSERT_NE(nullptr, guest->GetTrackSender(CGuestMonitorChannel::kAudioTrack, sender));
        iAudioRTPPort = static_cast<int32_t>(sender->GetPort());
        iAudioRTCPPort = guest->GetRTCP().GetLocalReportPort(CGuestMonitorChannel::kAudioTrack);
        // Its answers went straight to the connection: the send buffer took no memory for them.
        EXPECT_EQ(0, guest->GetSendBuffer()->GetCapacity());
        guest = nullptr;
    }
    std::ofstream(release) << "done";
    player.join();
    feeder.join();
    std::remove(release.c_str());
    EXPECT_FALSE(bVideoSender);
    EXPECT_GT(iVideoSDPPort, 0);
    EXPECT_NE(std::string::npos, answers.find("m=video " + std::to_string(iVideoSDPPort) + " ")) << answers;
    EXPECT_NE(std::string::npos, answers.find("m=audio " + std::to_string(iAudioSDPPort) + " ")) << answers;
    EXPECT_NE(std::string::npos,
              answers.find("RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1;timeout=60\r\n"
                           "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;server_port=" +
                           std::to_string(iVideoSDPPort) + "-" + std::to_string(iVideoSDPPort + 1) + "\r\n"))
        << answers;
    EXPECT_GT(iAudioRTPPort, 0);
    EXPECT_EQ(iAudioRTPPort + 1, iAudioRTCPPort);
    EXPECT_NE(std::string::npos,
              answers.find("RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 1;timeout=60\r\n"
                           "Transport: RTP/AVP;unicast;client_port=7002-7003;server_port=" +
                           std::to_string(iAudioRTPPort) + "-" + std::to_string(iAudioRTPPort + 1) + "\r\n"))
        << answers;
}

TEST_F(RTSPServerTest, AnswersToPlayersThatKeepAskingNeverLandInsideMedia) {
    constexpr int kPlayersEach = 3;
    constexpr int64_t kMediaRounds = 2;
    const std::string script = "python3 " + SourcePath("tests/server/scripts/busy_player.py");
    const std::string port = std::to_string(server->TCPPort());
    std::vector<std::future<SShellResult>> rtsp, rtmp;
    ScratchDirectory dir;
    std::vector<std::string> stops;
    for (int i = 0; i < 2 * kPlayersEach; ++i) stops.push_back(dir.File("stop" + std::to_string(i)));
    for (int i = 0; i < kPlayersEach; ++i) {
        rtsp.push_back(std::async(std::launch::async, [&, i] {
            return RunShellWithInput(script + " rtsp " + port + " " + StreamURL() + " " + stops[2 * i], "", 120);
        }));
        rtmp.push_back(std::async(std::launch::async, [&, i] {
            return RunShellWithInput(
                script + " rtmp " + port + " device_41_camera_1_mic_1 " + stops[2 * i + 1], "", 120);
        }));
    }
    const size_t guests = 2 * kPlayersEach;
    ASSERT_TRUE(WaitFor([&] { return Targets(1) >= guests && Targets(2) >= guests; }, 30'000));
    // The first packets until every RTSP player has its SDP answer; then all play.
    const auto all = [&](auto predicate) {
        for (const auto& guest : Guests()->GetChannels(nullptr))
            if (!predicate(*guest)) return false;
        return true;
    };
    size_t i = 0;
    std::map<int, int> fed, sent;
    for (; i < media.size() && !all([](CGuestMonitorChannel& guest) {
               return guest.GetProtocolType() != CGuestMonitorChannel::dkRTSP ||
                      guest.HasFlag(CGuestMonitorChannel::gfSDPSent);
           });
         ++i) {
        Feed(media[i]);
        ++fed[media[i].iType];
    }
    ASSERT_TRUE(WaitFor(
        [&] {
            return Guests()->GetCount() == guests &&
                   all([](CGuestMonitorChannel& guest) { return guest.GetState() == CGuestMonitorChannel::gsPlaying; });
        },
        30'000));
    while (i < media.size() && !(media[i].iType == 1 && media[i].bKey)) ++i;
    ASSERT_LT(i, media.size());
    // The media from there on, twice (the second round later by the media's length), a little paced,
    // so that the requests keep coming while media flows and while the players pause their reading.
    const int64_t llStart = media[i].llTime;
    const int64_t llLength = media.back().llTime - llStart + 40'000;
    for (int64_t round = 0; round < kMediaRounds; ++round) {
        for (size_t j = i; j < media.size(); ++j) {
            // Audio from the key frame's presentation time, where the players' tracks begin.
            if (media[j].iType == 2 && media[j].llTime < media[i].llPresentation) continue;
            SMediaPacket packet = media[j];
            packet.llTime += round * llLength;
            Feed(packet);
            ++fed[packet.iType];
            ++sent[packet.iType];
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    // Every player has taken what it was sent; then the conversations end and the players report.
    for (const auto& guest : Guests()->GetChannels(nullptr)) {
        CStickyPtr<CMessagingConnectionContext> context;
        ASSERT_NE(nullptr, guest->GetConnectionContext(context));
        EXPECT_TRUE(WaitFor(
            [&] {
                guest->FlushSendBuffer();
                return guest->GetPendingCount() == 0 && guest->GetSendBuffer()->GetDataSize() == 0 &&
                       context->GetCurrentWriteQueueLength() == 0;
            },
            30'000));
    }
    // The players stop asking; once each has its last answer, nothing unread is left at the server
    // when the conversations end.
    for (const std::string& stop : stops) ASSERT_TRUE(WriteBytesToFile(stop, "1"));
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const std::string& stop : stops)
                if (!std::filesystem::exists(stop + ".quiet")) return false;
            return true;
        },
        30'000));
    for (const auto& guest : Guests()->GetChannels(nullptr)) {
        CStickyPtr<CMessagingConnectionContext> context;
        if (guest->GetConnectionContext(context) != nullptr) context->Disconnect();
    }
    for (auto& player : rtsp) {
        const SBusyPlayer result = ParseBusyPlayer(player.get(), true);
        SCOPED_TRACE(result.output);
        ASSERT_TRUE(result.bOk);
        // At least one RTP packet per frame sent once all played, and no sequence gap on either
        // track. An answer out of order or missing before the end makes the player stop (not "ok").
        EXPECT_GE(result.first, sent[2]);
        EXPECT_GE(result.second, sent[1]);
        EXPECT_EQ(0, result.third);
        EXPECT_GT(result.answers, 20);
    }
    for (auto& player : rtmp) {
        const SBusyPlayer result = ParseBusyPlayer(player.get(), false);
        SCOPED_TRACE(result.output);
        ASSERT_TRUE(result.bOk);
        EXPECT_GE(result.first, sent[1]);
        EXPECT_LE(result.first, fed[1]);
        EXPECT_GE(result.second, sent[2]);
        EXPECT_LE(result.second, fed[2]);
        EXPECT_EQ(2, result.third);  // one decoder configuration per track
        EXPECT_GT(result.answers, 20);
    }
}

}  // namespace

namespace {

// A connection whose output queue has little room, and a different amount at every look (from 1 to
// 1500 bytes in turn), so that the guest's drain hands it most media blocks in several pieces. Every
// send is taken whole and recorded in order. Any thread.
class TricklingConnection : public MemoryConnection {
  public:
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) override {
        if (state.load() != csConnected || pData == nullptr || iLength < 1) return 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto* p = static_cast<const uint8_t*>(pData);
            m_bytes.insert(m_bytes.end(), p, p + iLength);
        }
        if (pHandler != nullptr) pHandler->HandleTransportData(nullptr, iLength, kTransportSent);
        return iLength;
    }
    int32_t GetAvailableWriteQueueLength() override { return 1 + static_cast<int32_t>(m_looks++ % 1500); }
    std::vector<uint8_t> Bytes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }

  private:
    std::atomic<uint32_t> m_looks{0};
    std::mutex m_mutex;
    std::vector<uint8_t> m_bytes;
};

// What an RTSP player reading `bytes` sees: interleaved frames and answers. False, with `*pWhy`, at
// the first byte that belongs to neither.
struct SInterleavedRead {
    std::map<int, int> frames;     // channel -> RTP packets (even channels)
    int gaps = 0;                  // RTP sequence numbers that do not follow the one before
    int reports = 0;               // RTCP packets (odd channels: the RTCP channels of 0-1 and 2-3)
    std::vector<int> answerCSeqs;  // in the order read
};

bool ReadInterleaved(const std::vector<uint8_t>& bytes, SInterleavedRead* pRead, std::string* pWhy) {
    std::map<int, uint16_t> last;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes[at] == '$') {
            if (at + 4 > bytes.size()) return *pWhy = "cut frame head", false;
            const int channel = bytes[at + 1];
            const size_t length = (static_cast<size_t>(bytes[at + 2]) << 8) | bytes[at + 3];
            if (channel > 3 || length < 12 || at + 4 + length > bytes.size() || (bytes[at + 4] >> 6) != 2)
                return *pWhy = "bad frame at " + std::to_string(at), false;
            if (channel % 2 == 1) {
                if (bytes[at + 5] < 200 || bytes[at + 5] > 204)
                    return *pWhy = "not RTCP on channel " + std::to_string(channel), false;
                ++pRead->reports;
                at += 4 + length;
                continue;
            }
            const uint16_t seq = static_cast<uint16_t>((bytes[at + 6] << 8) | bytes[at + 7]);
            if (last.count(channel) && seq != static_cast<uint16_t>(last[channel] + 1)) ++pRead->gaps;
            last[channel] = seq;
            ++pRead->frames[channel];
            at += 4 + length;
            continue;
        }
        const std::string rest(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
        const size_t end = rest.find("\r\n\r\n");
        if (rest.rfind("RTSP/1.0 ", 0) != 0 || end == std::string::npos)
            return *pWhy = "bad byte at " + std::to_string(at) + ": " + rest.substr(0, 16), false;
        const std::string head = rest.substr(0, end);
        int cseq = -1, length = 0;
        const size_t cseqAt = head.find("\r\nCSeq: ");
        if (cseqAt != std::string::npos) cseq = std::atoi(head.c_str() + cseqAt + 8);
        const size_t lengthAt = head.find("\r\nContent-Length: ");
        if (lengthAt != std::string::npos) length = std::atoi(head.c_str() + lengthAt + 18);
        pRead->answerCSeqs.push_back(cseq);
        at += end + 4 + static_cast<size_t>(length);
    }
    return true;
}

// Keep-alive answers (GET_PARAMETER and OPTIONS) while media flows to the same player go into the
// guest's send buffer behind whole media blocks, even when its connection takes the blocks in pieces:
// the player reads whole frames and answers in order, and no RTP packet is lost.
// A connection whose reader stops for a while and then reads again. Asked to stop mid-block, it
// takes 7 more bytes (less than any block: it stops in the middle of one), then nothing.
class StallingConnection : public TricklingConnection {
  public:
    int32_t GetAvailableWriteQueueLength() override {
        if (stalled.load()) return 0;
        if (stallMidBlock.exchange(false)) {
            stalled = true;
            return 7;
        }
        return TricklingConnection::GetAvailableWriteQueueLength();
    }
    std::atomic<bool> stalled{false};
    std::atomic<bool> stallMidBlock{false};
};

// A player that stops reading while media flows overflows its send buffer: the whole blocks queued
// behind the one its connection had taken in part are dropped (that one is finished first), video
// resumes at the next key frame, and once it reads again every byte it gets is in a whole
// interleaved packet or answer.
TEST_F(RTSPServerTest, PlayerThatStopsReadingLosesWholeBlocksOnly) {
    CStickyPtr<StallingConnection> connection = MakeSticky<StallingConnection>();
    CStickyPtr<CMessagingConnectionContext> context = StartPlayerConversation(connection.Get());
    ASSERT_NE(nullptr, context.Get());
    size_t i = 0;
    std::vector<CStickyPtr<CGuestMonitorChannel>> guests;
    ASSERT_NO_FATAL_FAILURE(PlayInterleaved(context.Get(), &i, &guests));
    // Media with the connection taking a little at a time; then it stalls (a block taken in part) while more
    // media comes than the buffer holds; then it reads again.
    const size_t third = media.size() / 3;
    for (; i < third; ++i) {
        Feed(media[i]);
        guests[0]->FlushSendBuffer();
    }
    connection->stallMidBlock = true;
    // The media again and again (later in time) until the buffer has overflowed twice; bounded.
    const int64_t llSpan = media.back().llTime - media.front().llTime + 40'000;
    int64_t llShift = 0;
    const auto feedShifted = [&](size_t k) {
        SMediaPacket packet = media[k];
        packet.llTime += llShift;
        Feed(packet, llShift == 0);
    };
    for (int pass = 0; pass < 40 && guests[0]->GetOverflowDrops() < 2; ++pass) {
        for (; i < media.size() && guests[0]->GetOverflowDrops() < 2; ++i) feedShifted(i);
        if (i == media.size()) {
            i = 0;
            llShift += llSpan;
        }
    }
    ASSERT_GE(guests[0]->GetOverflowDrops(), 2u);
    EXPECT_FALSE(guests[0]->HasFlag(CGuestMonitorChannel::gfStartPointSeen));
    connection->stalled = false;
    const size_t resumedAt = connection->Bytes().size();
    for (size_t k = 0; k < media.size(); ++k) {
        if (++i >= media.size()) {
            i = 0;
            llShift += llSpan;
        }
        feedShifted(i);
        guests[0]->FlushSendBuffer();
    }
    EXPECT_TRUE(Drained(guests[0].Get(), false));

    SInterleavedRead read;
    std::string why;
    const std::vector<uint8_t> bytes = connection->Bytes();
    ASSERT_TRUE(ReadInterleaved(bytes, &read, &why)) << why;
    EXPECT_GT(read.gaps, 0);                    // whole blocks were dropped
    EXPECT_GT(bytes.size(), resumedAt + 1000);  // and media flowed again
    EXPECT_GT(read.frames[2], 0);
    size_t logged = 0;
    for (const auto& entry : logger.Entries())
        if (entry.Rendered.find(u"Guest monitor send buffer overflow") != std::u16string::npos) ++logged;
    EXPECT_EQ(1u, logged);  // one episode
    context->Disconnect();
    context->ReleaseResources();
}

TEST_F(RTSPServerTest, KeepAliveAnswersWaitForTheMediaBlockTheConnectionTookInPart) {
    CStickyPtr<TricklingConnection> connection = MakeSticky<TricklingConnection>();
    CStickyPtr<CMessagingConnectionContext> context = StartPlayerConversation(connection.Get());
    ASSERT_NE(nullptr, context.Get());
    const std::string url = StreamURL();
    CMessagingProtocolManagement* pManager = server->manager.Get();
    size_t i = 0;
    std::vector<CStickyPtr<CGuestMonitorChannel>> guests;
    ASSERT_NO_FATAL_FAILURE(PlayInterleaved(context.Get(), &i, &guests));

    // Media from the next key frame on one thread, keep-alives on another (as the conversation's
    // reading thread asks), and the drain as the connection's writable events would run it.
    while (i < media.size() && !(media[i].iType == 1 && media[i].bKey)) ++i;
    std::atomic<bool> done{false};
    std::atomic<int> fedCount{0};
    std::atomic<bool> fedAll{false};
    std::thread asker([&] {
        for (int n = 0; n < 400; ++n) {
            // Two requests per packet fed, so that they come while the media flows.
            while (fedCount.load() * 2 < n && !fedAll.load()) std::this_thread::yield();
            pManager->HandleRTSPRequest(context.Get(),
                                        n % 2 ? SHTTPRequestFields::rmOptions : SHTTPRequestFields::rmGetParameter,
                                        url.c_str(), "");
            std::this_thread::yield();
        }
    });
    std::thread drain([&] {
        while (!done.load()) {
            guests[0]->FlushSendBuffer();
            std::this_thread::yield();
        }
    });
    std::map<int, int> sent;
    // Audio from the key frame's presentation time, where the player's tracks begin.
    const int64_t llStart = media[i].llPresentation;
    for (; i < media.size(); ++i) {
        if (media[i].iType == 2 && media[i].llTime < llStart) continue;
        Feed(media[i]);
        ++sent[media[i].iType];
        ++fedCount;
    }
    fedAll = true;
    asker.join();
    done = true;
    drain.join();
    EXPECT_TRUE(Drained(guests[0].Get(), false));

    SInterleavedRead read;
    std::string why;
    const std::vector<uint8_t> bytes = connection->Bytes();
    ASSERT_TRUE(ReadInterleaved(bytes, &read, &why)) << why;
    EXPECT_EQ(0, read.gaps);
    EXPECT_GE(read.reports, 2);          // a sender report for each track
    EXPECT_GE(read.frames[0], sent[2]);  // at least one RTP packet per audio frame
    EXPECT_GE(read.frames[2], sent[1]);  // and per video frame
    // DESCRIBE, two SETUPs, PLAY and every keep-alive were answered (this context's CSeq stays 0).
    EXPECT_EQ(4u + 400u, read.answerCSeqs.size());
    context->Disconnect();
    context->ReleaseResources();
}

}  // namespace

namespace {

std::vector<uint8_t> AMFString(const std::string& text) {
    std::vector<uint8_t> out{0x02, static_cast<uint8_t>(text.size() >> 8), static_cast<uint8_t>(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::vector<uint8_t> AMFCommand(const std::string& name, double transaction, const std::string& argument = {}) {
    std::vector<uint8_t> out = AMFString(name);
    uint64_t bits = 0;
    std::memcpy(&bits, &transaction, sizeof(bits));
    out.push_back(0x00);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
    out.push_back(0x05);  // null
    if (!argument.empty()) {
        const std::vector<uint8_t> text = AMFString(argument);
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

// Hands one RTMP message of `pContext`'s player to the server's RTMP handling.
void SendRTMP(CMessagingProtocolManagement* pManager, CMessagingConnectionContext* pContext, uint8_t type,
              uint32_t streamID, const std::vector<uint8_t>& body) {
    SRTMPMessage message;
    message.m_bTypeID = type;
    message.m_dwMessageStreamID = streamID;
    message.m_pBody = body.data();
    message.m_dwLength = static_cast<uint32_t>(body.size());
    pManager->HandleRTMPMessage(pContext, message);
}

void RTSPServerTest::PlayOverRTMP(CMessagingConnectionContext* pContext,
                                  std::vector<CStickyPtr<CGuestMonitorChannel>>* pGuests) {
    CMessagingProtocolManagement* pManager = server->manager.Get();
    SendRTMP(pManager, pContext, 20, 0, AMFCommand("connect", 1));
    SendRTMP(pManager, pContext, 20, 0, AMFCommand("createStream", 2));
    SendRTMP(pManager, pContext, 20, 1, AMFCommand("play", 3, "device_41_camera_1_mic_1"));
    ASSERT_TRUE(WaitFor([&] { return Targets(1) >= 1 && Targets(2) >= 1; }, 10'000));
    *pGuests = Guests()->GetChannels(nullptr);
    ASSERT_EQ(1u, pGuests->size());
}

// What an RTMP player reading `bytes` sees: message types in order, with the media bodies checked.
// False, with `*pWhy`, at the first chunk that does not parse.
struct SRTMPRead {
    std::map<int, int> types;  // message type -> messages
    int results = 0;           // "_result" and "onBWDone" commands
};

bool ReadRTMPChunks(const std::vector<uint8_t>& bytes, SRTMPRead* pRead, std::string* pWhy) {
    struct SStream {
        uint32_t length = 0, timestamp = 0;
        uint8_t type = 0;
        std::vector<uint8_t> body;
    };
    std::map<int, SStream> streams;
    uint32_t chunk = 128;
    size_t at = 0;
    const auto fail = [&](const std::string& what) {
        *pWhy = what + " at " + std::to_string(at);
        return false;
    };
    while (at < bytes.size()) {
        const int fmt = bytes[at] >> 6, csid = bytes[at] & 63;
        const size_t headerLength = fmt == 0 ? 11 : fmt == 1 ? 7 : fmt == 2 ? 3 : 0;
        if (csid < 2 || at + 1 + headerLength > bytes.size()) return fail("chunk header");
        if (fmt > 0 && streams.count(csid) == 0) return fail("compact header on a new chunk stream");
        SStream& stream = streams[csid];
        const uint8_t* h = bytes.data() + at + 1;
        if (fmt < 3 && !stream.body.empty()) return fail("new message inside another");
        if (fmt <= 2) stream.timestamp = (h[0] << 16) | (h[1] << 8) | h[2];
        if (fmt <= 1) {
            stream.length = (h[3] << 16) | (h[4] << 8) | h[5];
            stream.type = h[6];
        }
        at += 1 + headerLength + (stream.timestamp == 0xFFFFFF ? 4 : 0);
        const size_t piece = std::min<size_t>(chunk, stream.length - stream.body.size());
        if (at + piece > bytes.size()) return fail("cut chunk");
        stream.body.insert(stream.body.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + piece));
        at += piece;
        if (stream.body.size() < stream.length) continue;
        const std::vector<uint8_t> body = std::move(stream.body);
        stream.body.clear();
        const uint8_t type = stream.type;
        ++pRead->types[type];
        if (type == 1 && body.size() == 4) chunk = (body[0] << 24) | (body[1] << 16) | (body[2] << 8) | body[3];
        if (type == 9 && (body.size() < 5 || (body[0] != 0x17 && body[0] != 0x27) || body[1] > 1))
            return fail("video body");
        if (type == 8 && (body.size() < 2 || body[0] != 0xAF || body[1] > 1)) return fail("audio body");
        if (type == 20) {
            if (body.size() < 3 || body[0] != 0x02) return fail("command body");
            const std::string name(body.begin() + 3, body.begin() + 3 + std::min<size_t>(body.size() - 3,
                                                                                     (body[1] << 8) | body[2]));
            if (name == "_result" || name == "onBWDone") ++pRead->results;
        }
        if (type != 1 && type != 4 && type != 5 && type != 6 && type != 8 && type != 9 && type != 18 && type != 20)
            return fail("message type " + std::to_string(type));
    }
    return true;
}

// What a player read, once it drained, is a whole chunk stream with video and more than a kilobyte after
// the point where it resumed reading; the messages it holds are counted into pRead.
void ExpectWholeChunkStreamAfter(const std::vector<uint8_t>& bytes, size_t resumedAt, SRTMPRead* pRead) {
    std::string why;
    ASSERT_TRUE(ReadRTMPChunks(bytes, pRead, &why)) << why;
    EXPECT_GT(bytes.size(), resumedAt + 1000);
    EXPECT_GT(pRead->types[9], 0);
}

// The answers of an RTMP player's conversation (createStream results, onBWDone for its window
// acknowledgement sizes, results of unknown commands) asked while media flows to it take the guest's
// send buffer like the media, also when its connection takes the messages in pieces: the chunk stream
// the player reads stays whole.
TEST_F(RTSPServerTest, RTMPAnswersWhileMediaFlowsKeepTheChunkStreamWhole) {
    CStickyPtr<TricklingConnection> connection = MakeSticky<TricklingConnection>();
    CStickyPtr<CMessagingConnectionContext> context = StartPlayerConversation(connection.Get());
    ASSERT_NE(nullptr, context.Get());
    std::vector<CStickyPtr<CGuestMonitorChannel>> guests;
    ASSERT_NO_FATAL_FAILURE(PlayOverRTMP(context.Get(), &guests));

    std::atomic<bool> done{false};
    std::atomic<int> fedCount{0};
    std::atomic<bool> fedAll{false};
    constexpr int kRequests = 300;
    std::thread asker([&] {
        const std::vector<uint8_t> window{0x00, 0x26, 0x25, 0xA0};
        for (int n = 0; n < kRequests; ++n) {
            while (fedCount.load() < n && !fedAll.load()) std::this_thread::yield();
            if (n % 3 == 0)
                SendRTMP(server->manager.Get(), context.Get(), 5, 0, window);
            else
                SendRTMP(server->manager.Get(), context.Get(), 20, 0,
                         AMFCommand(n % 3 == 1 ? "createStream" : "_checkbw", 10 + n));
        }
    });
    std::thread drain([&] {
        while (!done.load()) {
            guests[0]->FlushSendBuffer();
            std::this_thread::yield();
        }
    });
    std::map<int, int> sent;
    for (const SMediaPacket& packet : media) {
        Feed(packet);
        ++sent[packet.iType];
        ++fedCount;
    }
    fedAll = true;
    asker.join();
    done = true;
    drain.join();
    // The pending list drains once the stream is quiet (the guests' housekeeping), then the buffer.
    EXPECT_TRUE(Drained(guests[0].Get(), true));

    SRTMPRead read;
    std::string why;
    ASSERT_TRUE(ReadRTMPChunks(connection->Bytes(), &read, &why)) << why;
    // connect and the first createStream, then every request of the asker.
    EXPECT_EQ(2 + kRequests, read.results);
    EXPECT_GT(read.types[9], sent[1] / 2);
    EXPECT_GT(read.types[8], sent[2] / 2);
    context->Disconnect();
    context->ReleaseResources();
}

// An RTMP player that stops reading while media flows (its connection having taken a message in
// part) and then reads again: the messages behind it are dropped whole, so the chunk stream it reads
// stays whole, and media flows again afterwards.
TEST_F(RTSPServerTest, RTMPPlayerThatStopsReadingKeepsAWholeChunkStream) {
    CStickyPtr<StallingConnection> connection = MakeSticky<StallingConnection>();
    CStickyPtr<CMessagingConnectionContext> context = StartPlayerConversation(connection.Get());
    ASSERT_NE(nullptr, context.Get());
    std::vector<CStickyPtr<CGuestMonitorChannel>> guests;
    ASSERT_NO_FATAL_FAILURE(PlayOverRTMP(context.Get(), &guests));

    const int64_t llSpan = media.back().llTime - media.front().llTime + 40'000;
    int64_t llShift = 0;
    size_t i = 0;
    const auto feedNext = [&] {
        SMediaPacket packet = media[i];
        packet.llTime += llShift;
        Feed(packet, llShift == 0);
        if (++i == media.size()) {
            i = 0;
            llShift += llSpan;
        }
    };
    for (size_t k = 0; k < media.size() / 3; ++k) {
        feedNext();
        guests[0]->FlushSendBuffer();
    }
    connection->stallMidBlock = true;
    for (size_t k = 0; k < 40 * media.size() && guests[0]->GetOverflowDrops() < 2; ++k) feedNext();
    ASSERT_GE(guests[0]->GetOverflowDrops(), 2u);
    connection->stalled = false;
    const size_t resumedAt = connection->Bytes().size();
    for (size_t k = 0; k < media.size(); ++k) {
        feedNext();
        guests[0]->FlushSendBuffer();
    }
    EXPECT_TRUE(Drained(guests[0].Get(), true));

    SRTMPRead read;
    ASSERT_NO_FATAL_FAILURE(ExpectWholeChunkStreamAfter(connection->Bytes(), resumedAt, &read));
    EXPECT_GT(read.types[8], 0);
    context->Disconnect();
    context->ReleaseResources();
}

// A device that sends its key frames in pieces says so (parameter sets) in the first piece only. An
// RTMP player that stops reading is skipped all the same: the key frame the assembly completes finds
// it still short of the one queued more than 2 s before, drops its backlog and is where it resumes,
// with a whole chunk stream, once it reads again.
TEST_F(RTSPServerTest, RTMPPlayerBehindIsSkippedAtAKeyFrameSentInPieces) {
    CStickyPtr<StallingConnection> connection = MakeSticky<StallingConnection>();
    CStickyPtr<CMessagingConnectionContext> context = StartPlayerConversation(connection.Get());
    ASSERT_NE(nullptr, context.Get());
    std::vector<CStickyPtr<CGuestMonitorChannel>> guests;
    ASSERT_NO_FATAL_FAILURE(PlayOverRTMP(context.Get(), &guests));
    std::vector<size_t> keys;
    for (size_t k = 0; k < media.size(); ++k)
        if (media[k].iType == 1 && media[k].bKey) keys.push_back(k);
    ASSERT_GE(keys.size(), 3u);
    constexpr size_t kPiece = 700;
    // The player reads nothing: the first two key frames are queued behind its backlog.
    connection->stalled = true;
    size_t i = 0;
    for (; i < keys[2]; ++i) FeedInPieces(media[i], kPiece);
    ASSERT_GT(guests[0]->GetSendBuffer()->GetDataSize(), 0);
    const uint32_t dwDropsBefore = guests[0]->GetOverflowDrops();
    // Later than the skip's bound (a wait for the time the bound is made of, not for the program).
    std::this_thread::sleep_for(std::chrono::microseconds(CGuestMonitorChannel::kSkipBehindUs + 100'000));
    FeedInPieces(media[i++], kPiece);
    EXPECT_EQ(dwDropsBefore + 1, guests[0]->GetOverflowDrops());
    EXPECT_TRUE(guests[0]->HasFlag(CGuestMonitorChannel::gfStartPointSeen));
    // It reads again: the rest reaches it, and what it read is a whole chunk stream with media after
    // the skip.
    connection->stalled = false;
    const size_t resumedAt = connection->Bytes().size();
    for (; i < media.size(); ++i) {
        FeedInPieces(media[i], kPiece);
        guests[0]->FlushSendBuffer();
    }
    EXPECT_TRUE(Drained(guests[0].Get(), true));
    SRTMPRead read;
    ASSERT_NO_FATAL_FAILURE(ExpectWholeChunkStreamAfter(connection->Bytes(), resumedAt, &read));
    context->Disconnect();
    context->ReleaseResources();
}

std::vector<SShellResult> RunFramedPlayers(RTSPServerTest* pTest, const std::vector<std::string>& commands,
                                           const std::vector<SMediaPacket>& packets, std::map<int, int>* pSent) {
    return pTest->RunFramed(commands, packets, pSent);
}

}  // namespace
