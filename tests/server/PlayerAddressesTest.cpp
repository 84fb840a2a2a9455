// The addresses players ask a real manager on loopback for: a query appended to the address (players
// add tokens) names the same stream as the address without it, over RTSP (ffprobe, GStreamer), RTMP
// (ffprobe, rtmpdump) and HTTP-FLV; every address the server does not serve is answered at once (RTSP
// 404 or another status, the RTMP error status) and logged once, without the query (it may hold a
// token).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "media/GuestMonitorChannel.h"
#include "media/GuestMonitorChannelsMap.h"
#include "tests/media/LiveMediaSamples.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/MediaDeviceFixture.h"
#include "tests/server/MediaPlayerProbes.h"
#include "tests/server/RTSPExchange.h"
#include "tests/support/ShellPipe.h"

namespace {

using namespace manager_test;

constexpr int32_t kDeviceId = 84;

// Lines of `text`.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t position = 0;
    while (position < text.size()) {
        const size_t end = std::min(text.find('\n', position), text.size());
        lines.push_back(text.substr(position, end - position));
        position = end + 1;
    }
    return lines;
}

using rtsp_exchange::Exchange;

class PlayerAddressesTest : public media_device_test::MediaDeviceFixture {
  protected:
    // The guests of the manager that play with delivery kind `iKind`.
    static std::vector<CStickyPtr<CGuestMonitorChannel>> Playing(RunningManager& server, int32_t iKind) {
        std::vector<CStickyPtr<CGuestMonitorChannel>> playing;
        for (auto& guest : server.manager->GetGuestMonitorChannelsMap()->GetChannels(nullptr)) {
            if (guest->GetState() == CGuestMonitorChannel::gsPlaying && guest->GetProtocolType() == iKind)
                playing.push_back(guest);
        }
        return playing;
    }

    // Everybody may watch the device (level 5 "Passive"); nothing else is opened.
    void OpenTheDevice(RunningManager& server) {
        const std::string accessPath = m_dir.File("access.xml");
        ASSERT_TRUE(WriteBytesToFile(
            accessPath, "<Access DefaultLevel=\"1\" AcceptUnknownUsers=\"true\" "
                        "AcceptUnknownDevices=\"true\" LoopbackTrust=\"false\"><DeviceLevel ID=\"" +
                            std::to_string(kDeviceId) + "\" Level=\"5\"/></Access>"));
        ::chmod(accessPath.c_str(), 0600);
        ASSERT_TRUE(server.manager->LoadAccessFile(accessPath));
    }

    // The values of parameter `name` of the log records with text `text`, in order.
    std::vector<std::string> Logged(const std::u16string& text, const std::u16string& name) {
        std::vector<std::string> values;
        for (const auto& entry : logger.Entries())
            if (entry.Text == text) values.push_back(WideToUTF8(CMemoryLogger::Parameter(entry, name)));
        return values;
    }

    // Whether any log record shows `text`.
    bool AnyRecordShows(const std::string& text) {
        for (const auto& entry : logger.Entries())
            if (WideToUTF8(entry.Rendered).find(text) != std::string::npos) return true;
        return false;
    }
};

// RTMP and HTTP-FLV players that play before the device sends get every frame; RTSP players, which
// are answered with the stream's first packet, get every frame from a key frame after their PLAY on.
// Each address carries a query; GStreamer and ffmpeg set the tracks up under a Content-Base that
// carries it too.
TEST_F(PlayerAddressesTest, AQueryNamesTheSameStreamForEveryPlayer) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const live_samples::SSamples samples = live_samples::Make(m_dir, 3);
    ASSERT_GT(samples.iVideoFrames, 60);
    ASSERT_NO_FATAL_FAILURE(OpenTheDevice(server));
    ConnectDevice(server, samples, kDeviceId);

    const std::string host = "127.0.0.1:" + std::to_string(server.TCPPort());
    const std::string name = "device_84_camera_1_mic_1";
    const std::vector<std::string> wholeInputs = {
        "rtmp://" + host + "/live/" + name + "?x=1",
        "rtmp://" + host + "/live/" + name + "?token=abc&x=1",
        "http://" + host + "/stream/" + name + ".flv?x=1",
    };
    auto probes = media_device_test::StartPlayers(wholeInputs, 90);
    // rtmpdump (librtmp) keeps what it plays in a file, read by ffprobe afterwards.
    const std::string dumped = m_dir.File("rtmpdump.flv");
    auto dump = std::async(std::launch::async, [&] {
        return RunShellWithInput("rtmpdump -q --live -r 'rtmp://" + host + "/live/" + name + "?x=1' -o '" +
                                     dumped + "' 2>&1",
                                 "", 90);
    });

    const std::string rtsp = "rtsp://" + host + "/stream/" + name + ".sdp";
    struct SRTSPPlayer {
        std::string label;
        std::string url;
        std::string command;  // prints one line per decoded picture
        std::string picture;  // the start of such a line
    };
    const auto ffprobe = [](const std::string& url) {
        return "ffprobe -v error -rtsp_transport tcp -timeout 20000000 -select_streams v:0 "
               "-show_entries frame=pts_time -of csv=p=0 '" +
               url + "'";
    };
    const std::string gstURL = rtsp + "?token=abc&gst=1";
    // Over TCP only: datagrams lost on a loaded machine would be the test's fault, not the addresses'.
    const std::vector<SRTSPPlayer> rtspPlayers = {
        {"ffprobe ?x=1", rtsp + "?x=1", ffprobe(rtsp + "?x=1"), ""},
        {"ffprobe ?token", rtsp + "?token=abc&x=1", ffprobe(rtsp + "?token=abc&x=1"), ""},
        {"GStreamer ?token", gstURL,
         "timeout -s INT 40 gst-launch-1.0 -e -v rtspsrc location='" + gstURL +
             "' protocols=tcp name=s s. ! application/x-rtp,media=video ! rtph264depay ! h264parse ! "
             "avdec_h264 ! fakesink name=pictures silent=false s. ! application/x-rtp,media=audio ! "
             "fakesink 2>&1",
         "/GstPipeline:pipeline0/GstFakeSink:pictures: last-message = chain"},
    };
    std::vector<std::future<SShellResult>> runs;
    for (const SRTSPPlayer& player : rtspPlayers)
        runs.push_back(std::async(std::launch::async,
                                  [command = player.command] { return RunShellWithInput(command, "", 90); }));

    // Every player has asked: RTMP and HTTP-FLV players play, RTSP players wait for their answer. (A
    // first GStreamer run on a machine builds its plugin registry before it asks.)
    const size_t iPlayers = wholeInputs.size() + 1 + rtspPlayers.size();
    ASSERT_TRUE(WaitFor(
        [&] {
            return server.manager->GetGuestMonitorChannelsMap()->GetCount() == iPlayers &&
                   Playing(server, CGuestMonitorChannel::dkRTMP).size() == 3 &&
                   Playing(server, CGuestMonitorChannel::dkHTTPFLV).size() == 1;
        },
        60'000));
    WriteBytesToFile(m_handshake + "/go", "1");
    ASSERT_TRUE(WaitFor([&] { return Playing(server, CGuestMonitorChannel::dkRTSP).size() == 3; }, 30'000));
    // Each RTSP guest plays the device's stream. ffmpeg set its tracks up at the Content-Base (the
    // address with its query, as a folder) plus "trackID=N"; GStreamer resolves the tracks' controls
    // against it as a URL, where the query ends the path ("/stream/trackID=N"): both are its tracks.
    std::vector<std::string> trackURLs;
    for (const auto& guest : Playing(server, CGuestMonitorChannel::dkRTSP)) {
        EXPECT_EQ(kDeviceId, guest->GetDeviceId());
        for (int32_t iTrack : {CGuestMonitorChannel::kAudioTrack, CGuestMonitorChannel::kVideoTrack})
            trackURLs.push_back(guest->GetTrackURL(iTrack));
    }
    for (const SRTSPPlayer& player : rtspPlayers) {
        if (!player.picture.empty()) continue;  // GStreamer
        for (const char* szTrack : {"/trackID=1", "/trackID=2"})
            EXPECT_EQ(1, std::count(trackURLs.begin(), trackURLs.end(), player.url + szTrack))
                << player.label << szTrack;
    }

    ASSERT_TRUE(media_device_test::DeviceSentItsMedia(server, kDeviceId, 60'000));
    std::vector<CStickyPtr<CMessagingConnectionContext>> contexts;
    for (const int32_t iKind :
         {CGuestMonitorChannel::dkRTMP, CGuestMonitorChannel::dkHTTPFLV, CGuestMonitorChannel::dkRTSP}) {
        for (const auto& guest : Playing(server, iKind)) {
            CStickyPtr<CMessagingConnectionContext> context;
            guest->GetConnectionContext(context);
            if (!context) continue;
            contexts.push_back(context);
            EXPECT_TRUE(WaitFor(
                [&] {
                    guest->FlushSendBuffer();
                    return guest->GetPendingCount() == 0 && guest->GetSendBuffer()->GetDataSize() == 0 &&
                           context->GetCurrentWriteQueueLength() == 0;
                },
                20'000));
        }
    }
    for (const auto& context : contexts) context->Disconnect();

    media_device_test::ExpectEveryPlayerDecodedEveryFrame(probes, wholeInputs, samples,
                                                          media_device_test::EStarts::Together);
    const SShellResult dumpRun = dump.get();
    {
        SCOPED_TRACE("rtmpdump: " + dumpRun.output);
        media_device_test::ExpectEveryFrame(live_samples::Probe(dumped, 60), samples,
                                            media_device_test::EStarts::Together);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(rtspPlayers[i].label);
        const SShellResult run = runs[i].get();
        std::vector<double> times;
        int iPictures = 0;
        for (const std::string& line : Lines(run.output)) {
            if (!rtspPlayers[i].picture.empty()) {
                if (line.rfind(rtspPlayers[i].picture, 0) == 0) ++iPictures;
            } else if (!line.empty() && line != "N/A") {
                times.push_back(std::atof(line.c_str()));
            }
        }
        if (rtspPlayers[i].picture.empty()) {
            // From a key frame after PLAY to the end: at least one whole group of pictures.
            EXPECT_GE(times.size(), 25u) << run.output;
            EXPECT_EQ(live_samples::EvenlyRising(times, 0.04), "") << run.output;
        } else {
            EXPECT_GE(iPictures, 25) << run.output;
        }
    }
    EXPECT_FALSE(AnyRecordShows("token=abc"));
}

// RTSP addresses the server does not serve are answered at once, each logged once without its query:
// players (ffprobe, GStreamer) report the 404 and end; requests that no stream takes get a status too.
TEST_F(PlayerAddressesTest, RTSPAddressesNotServedAreAnsweredAtOnceAndLoggedOnce) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(server.TCPPort());
    struct SAddress {
        std::string path;
        const char16_t* wszLogged;  // the record that logs it
        std::string logged;         // its "URL" parameter
    };
    const std::vector<SAddress> addresses = {
        {"/stream/device_9_camera_1.sdp/", u"RTSP address not served", "/stream/device_9_camera_1.sdp/"},
        {"/stream/device_9_camera_1", u"RTSP address not served", "/stream/device_9_camera_1"},
        {"/nothing/device_9_camera_1.sdp?token=secret", u"RTSP address not served",
         "/nothing/device_9_camera_1.sdp"},
        // A name the server has no stream for, with a query: the query changes nothing.
        {"/stream/device_9_camera_1.sdp?token=secret&x=1", u"RTSP stream not found",
         "/stream/device_9_camera_1.sdp"},
    };
    for (const SAddress& address : addresses) {
        SCOPED_TRACE(address.path);
        const std::string url = base + address.path;
        const SShellResult probe = RunShellWithInput(
            "ffprobe -v error -rtsp_transport tcp -timeout 20000000 '" + url + "' 2>&1", "", 60);
        EXPECT_NE(0, probe.exitCode);
        EXPECT_NE(std::string::npos, probe.output.find("404 Not Found")) << probe.output;
    }
    // GStreamer reports the answer as its error and ends.
    const SShellResult gst = RunShellWithInput(
        "gst-launch-1.0 rtspsrc location='" + base +
            "/nothing/device_9_camera_1.sdp?token=secret' ! fakesink 2>&1",
        "", 60);
    EXPECT_NE(0, gst.exitCode);
    EXPECT_NE(std::string::npos, gst.output.find("Not Found")) << gst.output;

    // Once per request, by its path: ffprobe asked each address once, GStreamer the third once more.
    for (const char16_t* wszText : {u"RTSP address not served", u"RTSP stream not found"}) {
        std::vector<std::string> expected;
        for (const SAddress& address : addresses)
            if (std::u16string(address.wszLogged) == wszText) expected.push_back(address.logged);
        if (std::u16string(wszText) == u"RTSP address not served") expected.push_back(addresses[2].logged);
        std::vector<std::string> logged = Logged(wszText, u"URL");
        EXPECT_EQ(expected, logged) << WideToUTF8(wszText);
    }
    EXPECT_FALSE(AnyRecordShows("secret"));

    // Requests without a stream behind them, on one conversation: each gets its status at once.
    const std::string answers = Exchange(
        server.TCPPort(),
        {"PAUSE " + base + "/stream/device_9_camera_1.sdp RTSP/1.0\r\nCSeq: 2\r\n\r\n",
         "SETUP " + base + "/stream/device_9_camera_1.sdp/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
             "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
         "PLAY " + base + "/stream/device_9_camera_1.sdp RTSP/1.0\r\nCSeq: 4\r\n\r\n",
         "DESCRIBE /stream/device_9_camera_1.sdp RTSP/1.0\r\nCSeq: 5\r\n\r\n",
         "OPTIONS " + base + "/stream/device_9_camera_1.sdp RTSP/1.0\r\nCSeq: 6\r\n\r\n"});
    EXPECT_EQ(
        "RTSP/1.0 501 Not Implemented\r\nCSeq: 2\r\nContent-Length: 0\r\n\r\n"
        "RTSP/1.0 454 Session Not Found\r\nCSeq: 3\r\nContent-Length: 0\r\n\r\n"
        "RTSP/1.0 454 Session Not Found\r\nCSeq: 4\r\nContent-Length: 0\r\n\r\n"
        "RTSP/1.0 501 Not Implemented\r\nCSeq: 5\r\nContent-Length: 0\r\n\r\n"
        "RTSP/1.0 200 OK\r\nCSeq: 6\r\nPublic: DESCRIBE, SETUP, TEARDOWN, PLAY, GET_PARAMETER\r\n\r\n",
        answers);
}

// An RTMP play of a name the server has no stream for, with or without a query, is answered with the
// error status "NetStream.Play.StreamNotFound": ffprobe and rtmpdump report it and end. Each is logged
// once with the name without its query; for players served as guests and as live viewers alike.
TEST_F(PlayerAddressesTest, RTMPPlaysOfNoStreamGetTheErrorStatusAndAreLoggedOnce) {
    for (const bool bLiveViewers : {false, true}) {
        SCOPED_TRACE(bLiveViewers ? "live viewers" : "guests");
        logger.Clear();
        RunningManager server(&provider, &traffic, &logger);
        ASSERT_TRUE(server.Start());
        server.manager->SetPlayersAsLiveViewers(bLiveViewers);
        const std::string live = "rtmp://127.0.0.1:" + std::to_string(server.TCPPort()) + "/live/";
        const SShellResult probe =
            RunShellWithInput("ffprobe -v error '" + live + "device_9_camera_1?token=secret' 2>&1", "", 60);
        EXPECT_NE(0, probe.exitCode);
        EXPECT_NE(std::string::npos, probe.output.find("No such stream")) << probe.output;
        const SShellResult dump = RunShellWithInput(
            "rtmpdump --live -r '" + live + "nothing?x=1' -o /dev/null 2>&1", "", 60);
        EXPECT_NE(0, dump.exitCode);
        EXPECT_NE(std::string::npos, dump.output.find("NetStream.Play.StreamNotFound")) << dump.output;
        EXPECT_EQ((std::vector<std::string>{"device_9_camera_1", "nothing"}),
                  Logged(u"RTMP stream not found", u"Stream"));
        EXPECT_FALSE(AnyRecordShows("secret"));
    }
}

}  // namespace
