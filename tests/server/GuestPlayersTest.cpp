// RTMP and HTTP-FLV players of a real manager on loopback are guest monitors: ten players at once
// (ffprobe and ffmpeg -xerror) and one HTTP-FLV player that never reads watch a Python media device
// that sends ffmpeg-made H.264 (with B-frames, video cut into fragments) and AAC. Every reading player
// decodes every frame, its audio and video start together, and the stuck one harms nobody.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "media/GuestMonitorChannel.h"
#include "media/GuestMonitorChannelsMap.h"
#include "records/CaptureDeviceStatus.h"
#include "tests/media/LiveMediaSamples.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/MediaDeviceFixture.h"
#include "tests/server/MediaPlayerProbes.h"
#include "tests/support/ShellPipe.h"

namespace {

namespace fs = std::filesystem;
using namespace manager_test;

constexpr int32_t kDeviceId = 83;

class GuestPlayersTest : public media_device_test::MediaDeviceFixture {
  protected:
    // The guests of the manager that play with delivery kind `iKind` (0: any kind).
    static std::vector<CStickyPtr<CGuestMonitorChannel>> Playing(RunningManager& server, int32_t iKind = 0) {
        std::vector<CStickyPtr<CGuestMonitorChannel>> playing;
        for (auto& guest : server.manager->GetGuestMonitorChannelsMap()->GetChannels(nullptr)) {
            if (guest->GetState() == CGuestMonitorChannel::gsPlaying &&
                (iKind == 0 || guest->GetProtocolType() == iKind))
                playing.push_back(guest);
        }
        return playing;
    }

    // The conversations of the playing guests, once every one of them but the guest `iSkipId` has
    // taken all it was sent (the pending list drains once the stream is quiet); `check` then looks at
    // each guest waited for.
    static std::vector<CStickyPtr<CMessagingConnectionContext>> Drained(
        RunningManager& server, int32_t iSkipId, const std::function<void(CGuestMonitorChannel*)>& check) {
        std::vector<CStickyPtr<CMessagingConnectionContext>> contexts;
        for (const auto& guest : Playing(server)) {
            CStickyPtr<CMessagingConnectionContext> context;
            guest->GetConnectionContext(context);
            if (context) contexts.push_back(context);
            if (guest->GetId() == iSkipId) continue;
            EXPECT_TRUE(WaitFor(
                [&] {
                    guest->FlushSendBuffer();
                    return guest->GetPendingCount() == 0 && guest->GetSendBuffer()->GetDataSize() == 0 &&
                           context && context->GetCurrentWriteQueueLength() == 0;
                },
                20'000));
            check(guest.Get());
        }
        return contexts;
    }
};

TEST_F(GuestPlayersTest, TenPlayersDecodeEveryFrameTogetherWhileAStuckPlayerLags) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const live_samples::SSamples samples = live_samples::Make(m_dir, 2);
    ASSERT_GT(samples.iVideoFrames, 40);
    ConnectDevice(server, samples, kDeviceId);

    const std::string port = std::to_string(server.TCPPort());
    const std::string name = "device_83_camera_1_mic_1";
    const std::string rtmp = "rtmp://127.0.0.1:" + port + "/live/" + name;
    const std::string flv = "http://127.0.0.1:" + port + "/stream/" + name + ".flv";

    // The stuck player first, so that its guest is known: it asks with a tiny receive window and never
    // reads.
    const std::string stuckDone = m_dir.File("stuck-done");
    auto stuck = std::async(std::launch::async, [&] {
        return RunShellWithInput("python3 " + SourcePath("tests/server/scripts/stuck_player.py") + " " +
                                     port + " /stream/" + name + ".flv " + stuckDone,
                                 "", 150);
    });
    // Declared after `stuck`, so ended before it is waited for: a test that stops early does not wait
    // for the stuck player's own time limit.
    struct SStopStuckPlayer {
        const std::string& path;
        ~SStopStuckPlayer() { WriteBytesToFile(path, "1"); }
    } stopStuckPlayer{stuckDone};
    ASSERT_TRUE(WaitFor([&] { return Playing(server).size() == 1; }, 30'000));
    const int32_t iStuckId = Playing(server)[0]->GetId();

    // Eight players count frames (ffprobe), two decode with ffmpeg -xerror; half of each over RTMP.
    std::vector<std::string> inputs;
    for (int i = 0; i < 4; ++i) {
        inputs.push_back(rtmp);
        inputs.push_back(flv);
    }
    std::vector<std::future<live_samples::SProbe>> probes;
    for (const std::string& input : inputs)
        probes.push_back(std::async(std::launch::async, [input] { return live_samples::Probe(input, 60); }));
    std::vector<std::future<std::pair<bool, std::string>>> decoders;
    for (const std::string& input : {rtmp, flv}) {
        decoders.push_back(std::async(std::launch::async, [input] {
            std::string errors;
            const bool bClean = live_samples::DecodesCleanly(input, &errors, 60);
            return std::make_pair(bClean, errors);
        }));
    }
    ASSERT_TRUE(WaitFor([&] { return Playing(server).size() == 11; }, 30'000));
    EXPECT_EQ(Playing(server, CGuestMonitorChannel::dkRTMP).size(), 5u);
    EXPECT_EQ(Playing(server, CGuestMonitorChannel::dkHTTPFLV).size(), 6u);

    WriteBytesToFile(m_handshake + "/go", "1");
    // The status the device sends after its media: once it is known, every packet was handled.
    ASSERT_TRUE(media_device_test::DeviceSentItsMedia(server, kDeviceId, 60'000));
    // Every reading player has taken all it was sent (the pending list drains once the stream is
    // quiet); then the conversations end, and so do the players.
    const auto contexts = Drained(server, iStuckId, [](CGuestMonitorChannel* pGuest) {
        EXPECT_TRUE(pGuest->HasFlag(CGuestMonitorChannel::gfVideoHeaderSent));
        EXPECT_TRUE(pGuest->HasFlag(CGuestMonitorChannel::gfAudioHeaderSent));
        // Each interleaving player's pending list named the frames' shared bodies instead of holding
        // a copy of each: it never needed more than a few of its first 1 KiB.
        EXPECT_TRUE(pGuest->IsInterleaved());
        EXPECT_LE(pGuest->GetPendingCapacity(), 4 * CGuestMonitorChannel::kInitialPendingSize);
    });
    for (const auto& context : contexts) context->Disconnect();
    for (size_t i = 0; i < probes.size(); ++i) {
        const live_samples::SProbe probe = probes[i].get();
        SCOPED_TRACE(inputs[i]);
        EXPECT_TRUE(probe.bOk) << probe.text;
        EXPECT_EQ(probe.iVideoFrames, samples.iVideoFrames) << probe.text;
        EXPECT_EQ(probe.iAudioFrames, samples.iAudioFrames) << probe.text;
        EXPECT_LE(std::abs(probe.dVideoStart - probe.dAudioStart), 0.1) << probe.text;
        // The B-frames carry their composition times: every picture 40 ms after the one before.
        // (ffprobe's frame listing may leave out the last picture the decoder gives back at the end.)
        EXPECT_GE(static_cast<int>(probe.videoTimes.size()), samples.iVideoFrames - 1);
        EXPECT_EQ(live_samples::EvenlyRising(probe.videoTimes, 0.04), "");
    }
    for (auto& decoder : decoders) {
        const auto [bClean, errors] = decoder.get();
        // An RTMP stream has no end of its own: ffmpeg reports the closed connection as an I/O error
        // after the last frame. Any other line is a decode error.
        std::string others;
        size_t position = 0;
        while (position < errors.size()) {
            const size_t end = std::min(errors.find('\n', position), errors.size());
            const std::string line = errors.substr(position, end - position);
            position = end + 1;
            if (line.rfind("exit=", 0) == 0 ||
                (line.rfind("rtmp://", 0) == 0 && line.find(": Input/output error") != std::string::npos))
                continue;
            others += line + "\n";
        }
        EXPECT_TRUE(bClean || others.empty()) << errors;
    }
    // The guests leave with their conversations, and the device is asked to stop its channels.
    EXPECT_TRUE(WaitFor([&] { return Playing(server).size() <= 1; }, 20'000));
    WriteBytesToFile(stuckDone, "1");
    stuck.wait();
    EXPECT_TRUE(
        WaitFor([&] { return server.manager->GetGuestMonitorChannelsMap()->GetCount() == 0; }, 20'000));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(m_handshake + "/stopped"); }, 20'000));
}

// A device whose frames come in bursts (eight frames in one write, so the server takes several
// frames from one read) reaches RTMP and HTTP-FLV players with every frame in order: each player's
// frames of one read leave together at the read's end, laid out once for all of them.
TEST_F(GuestPlayersTest, FramesOfOneReadReachEveryPlayerWholeAndInOrder) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const live_samples::SSamples samples = live_samples::Make(m_dir, 2);
    ASSERT_GT(samples.iVideoFrames, 40);
    ConnectDevice(server, samples, kDeviceId);
    ASSERT_TRUE(WriteBytesToFile(m_handshake + "/burst", "8"));

    const std::string name = "device_83_camera_1_mic_1";
    const std::vector<std::string> inputs = media_device_test::PlayerInputs(server.TCPPort(), name, 2, 2);
    auto probes = media_device_test::StartPlayers(inputs, 60);
    ASSERT_TRUE(WaitFor([&] { return Playing(server).size() == inputs.size(); }, 30'000));

    WriteBytesToFile(m_handshake + "/go", "1");
    ASSERT_TRUE(media_device_test::DeviceSentItsMedia(server, kDeviceId, 60'000));
    const auto contexts = Drained(server, 0, [](CGuestMonitorChannel* pGuest) {
        EXPECT_EQ(0u, pGuest->GetOverflowDrops());
    });
    for (const auto& context : contexts) context->Disconnect();
    media_device_test::ExpectEveryPlayerDecodedEveryFrame(probes, inputs, samples,
                                                          media_device_test::EStarts::Together);
    EXPECT_TRUE(WaitFor([&] { return Playing(server).empty(); }, 20'000));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(m_handshake + "/stopped"); }, 20'000));
}

// RTSP players (interleaved on TCP) get the device's B-frames at their presentation times:
// the pictures ffprobe decodes follow each other 40 ms apart, and ffmpeg -xerror decodes the stream.
TEST_F(GuestPlayersTest, RTSPPlayersSeeBFramesAtTheirPresentationTimes) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const live_samples::SSamples samples = live_samples::Make(m_dir, 3);
    ASSERT_GT(samples.iVideoFrames, 60);
    // Everybody may watch the device (level 5 "Passive"), as RTSP asks for the device's access.
    const std::string accessPath = m_dir.File("access.xml");
    ASSERT_TRUE(WriteBytesToFile(
        accessPath,
        "<Access DefaultLevel=\"1\" AcceptUnknownUsers=\"true\" AcceptUnknownDevices=\"true\" "
        "LoopbackTrust=\"false\"><DeviceLevel ID=\"83\" Level=\"5\"/></Access>"));
    ::chmod(accessPath.c_str(), 0600);
    ASSERT_TRUE(server.manager->LoadAccessFile(accessPath));
    ConnectDevice(server, samples, kDeviceId);
    const std::string url =
        "rtsp://127.0.0.1:" + std::to_string(server.TCPPort()) + "/stream/device_83_camera_1_mic_1.sdp";
    struct SPlayer {
        std::string transport;
        bool bDecode;
    };
    // Over TCP only: the device sends faster than real time, and datagrams lost on a loaded machine
    // would be the test's fault, not the times'.
    const std::vector<SPlayer> players = {{"tcp", false}, {"tcp", true}};
    std::vector<std::future<SShellResult>> runs;
    for (const SPlayer& player : players) {
        const std::string input =
            "-rtsp_transport " + player.transport + " -timeout 20000000 -i '" + url + "'";
        const std::string command =
            player.bDecode ? "ffmpeg -hide_banner -v error -xerror " + input + " -f null - 2>&1"
                           : "ffprobe -v error -rtsp_transport " + player.transport +
                                 " -timeout 20000000 -select_streams v:0 -show_entries frame=pts_time "
                                 "-of csv=p=0 '" +
                                 url + "'";
        runs.push_back(
            std::async(std::launch::async, [command] { return RunShellWithInput(command, "", 90); }));
    }
    // Each player has described the stream (its guest waits for the first packet to answer).
    ASSERT_TRUE(
        WaitFor([&] { return server.manager->GetGuestMonitorChannelsMap()->GetCount() == 2; }, 30'000));
    WriteBytesToFile(m_handshake + "/go", "1");
    ASSERT_TRUE(WaitFor([&] { return Playing(server, CGuestMonitorChannel::dkRTSP).size() == 2; }, 30'000));
    ASSERT_TRUE(media_device_test::DeviceSentItsMedia(server, kDeviceId, 60'000));
    std::vector<CStickyPtr<CMessagingConnectionContext>> contexts;
    for (const auto& guest : Playing(server)) {
        CStickyPtr<CMessagingConnectionContext> context;
        guest->GetConnectionContext(context);
        if (!context) continue;
        contexts.push_back(context);
        EXPECT_TRUE(WaitFor(
            [&] {
                guest->FlushSendBuffer();
                return guest->GetSendBuffer()->GetDataSize() == 0 &&
                       context->GetCurrentWriteQueueLength() == 0;
            },
            20'000));
    }
    for (const auto& context : contexts) context->Disconnect();
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(players[i].transport + (players[i].bDecode ? " ffmpeg" : " ffprobe"));
        const SShellResult run = runs[i].get();
        if (players[i].bDecode) {
            // The end of the connection is not a decode error; any error line is.
            EXPECT_EQ(run.output.find("rror"), std::string::npos) << run.output;
            continue;
        }
        std::vector<double> times;
        size_t position = 0;
        while (position < run.output.size()) {
            const size_t end = std::min(run.output.find('\n', position), run.output.size());
            const std::string line = run.output.substr(position, end - position);
            position = end + 1;
            if (!line.empty() && line != "N/A") times.push_back(std::atof(line.c_str()));
        }
        // From a key frame after PLAY to the end: at least one whole group of pictures.
        EXPECT_GE(times.size(), 25u) << run.output;
        EXPECT_EQ(live_samples::EvenlyRising(times, 0.04), "") << run.output;
    }
}

}  // namespace
