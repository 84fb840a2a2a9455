// The guest media distribution's RTMP and HTTP-FLV writers with real players: ffprobe plays a device
// stream over RTMP and over HTTP-FLV from a real manager on loopback; once each player is playing,
// its conversation is handed from its live viewer to a guest monitor channel of the same delivery
// kind, so that everything the player receives from then on (RTMP play start and onMetaData, the
// decoder configurations, every frame) is written by the guest writers. A Python device on the
// server's binary frames sends ffmpeg-made H.264 (video cut into fragments) and AAC.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "media/GuestMonitorChannel.h"
#include "records/CaptureDeviceStatus.h"
#include "server/streaming/LiveViewers.h"
#include "tests/media/LiveMediaSamples.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/MediaDeviceFixture.h"
#include "tests/server/MediaPlayerProbes.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace {

namespace fs = std::filesystem;
using namespace manager_test;

constexpr int32_t kDeviceId = 81;

class GuestProtocolWritersTest : public media_device_test::MediaDeviceFixture {};

TEST_F(GuestProtocolWritersTest, RTMPAndHTTPFLVGuestsDecodeEveryFrameTheDeviceSent) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    server.manager->SetPlayersAsLiveViewers(true);  // the players are served as live viewers
    const live_samples::SSamples samples = live_samples::Make(m_dir, 2);
    ASSERT_GT(samples.iVideoFrames, 40);
    ConnectDevice(server, samples, kDeviceId);

    const std::string name = "device_81_camera_1_mic_1";
    const std::vector<std::string> inputs = media_device_test::PlayerInputs(server.TCPPort(), name, 1, 1);
    auto probes = media_device_test::StartPlayers(inputs, 40);
    CLiveViewersMap* pViewers = server.manager->GetLiveViewers();
    ASSERT_TRUE(WaitFor([&] { return pViewers->CountPlaying() == inputs.size(); }, 30'000));

    // Each player's conversation leaves the live viewers and becomes a playing guest of its kind.
    std::vector<CStickyPtr<CGuestMonitorChannel>> guests;
    std::vector<CStickyPtr<CMessagingConnectionContext>> contexts;
    for (const auto& viewer : pViewers->Snapshot()) {
        CStickyPtr<CMessagingConnectionContext> context = viewer->m_pContext;
        {
            // The live viewer stays listed (its conversation's end stops its streams) but is given
            // nothing more.
            CMutualExclusionLock lock(viewer->m_lock);
            viewer->m_bPlaying = false;
        }
        // Made as AddGuestMonitor makes it (which checks the access of the request under way: the
        // HTTP-FLV request has been answered by now).
        CStickyPtr<CGuestMonitorChannel> guest = MakeSticky<CGuestMonitorChannel>(kDeviceId, 0, 0);
        guest->SetStreamName(name);
        guest->SetConnectionContext(context.Get());
        ASSERT_GT(server.manager->AddGuestMonitorChannel(guest.Get()), 0);
        context->SetOutputStreamBuffer(guest->GetSendBuffer());
        guest->SetProtocolType(viewer->m_iKind == CLiveViewersMap::lvkHTTPFLV
                                   ? CGuestMonitorChannel::dkHTTPFLV
                                   : CGuestMonitorChannel::dkRTMP);
        guest->SetState(CGuestMonitorChannel::gsPlaying);
        ASSERT_TRUE(server.manager->SendStreamCommandToDevice(context.Get(), guest.Get(), true));
        guests.push_back(guest);
        contexts.push_back(context);
    }
    WriteBytesToFile(m_handshake + "/go", "1");
    // The status the device sends after its media: once it is known, every packet was handled.
    ASSERT_TRUE(media_device_test::DeviceSentItsMedia(server, kDeviceId, 60'000));
    // Every player has taken all it was sent; then the conversations end, and so do the players.
    for (size_t i = 0; i < guests.size(); ++i) {
        WaitFor(
            [&] {
                guests[i]->FlushSendBuffer();
                return guests[i]->GetPendingCount() == 0 && guests[i]->GetSendBuffer()->GetDataSize() == 0 &&
                       contexts[i]->GetCurrentWriteQueueLength() == 0;
            },
            10'000);
        EXPECT_TRUE(guests[i]->HasFlag(CGuestMonitorChannel::gfVideoHeaderSent));
        EXPECT_TRUE(guests[i]->HasFlag(CGuestMonitorChannel::gfAudioHeaderSent));
        EXPECT_TRUE(guests[i]->HasFlag(CGuestMonitorChannel::gfMetadataSent));
        EXPECT_GT(guests[i]->GetTotalBytesSent(), 0);
    }
    for (const auto& context : contexts) context->Disconnect();
    // The guests leave the device's streams, and the device is asked to stop them.
    for (size_t i = 0; i < guests.size(); ++i)
        server.manager->SendStreamCommandToDevice(contexts[i].Get(), guests[i].Get(), false);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(m_handshake + "/stopped"); }, 20'000));
    media_device_test::ExpectEveryPlayerDecodedEveryFrame(probes, inputs, samples,
                                                          media_device_test::EStarts::Any);
}

}  // namespace
