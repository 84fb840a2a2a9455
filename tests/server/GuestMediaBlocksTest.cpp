// The interleaving of an RTMP or HTTP-FLV guest's audio and video through its pending list: what waits
// there, and how much memory the list takes for it. (What the players receive is checked with real
// players in GuestPlayersTest and GuestProtocolWritersTest.)
#include <gtest/gtest.h>

#include <vector>

#include "media/FLVTags.h"
#include "media/GuestMonitorChannel.h"
#include "server/streaming/GuestMediaBlocks.h"

namespace {

// A guest that interleaves (both tracks, AAC, over its own connection) and has no conversation, so
// that nothing it writes goes anywhere: what stays is what its pending list holds.
CStickyPtr<CGuestMonitorChannel> InterleavingGuest() {
    CStickyPtr<CGuestMonitorChannel> guest = MakeSticky<CGuestMonitorChannel>(7, 0, 0);
    guest->SetProtocolType(CGuestMonitorChannel::dkHTTPFLV);
    guest->SetTransport(CGuestMonitorChannel::gtConnection);
    guest->SetFLVAudioFormat(kFLVAudioAAC);
    return guest;
}

SGuestMediaBlock Block(bool bVideo, int64_t llTimeUs, const std::vector<uint8_t>& body, uint64_t qwKey) {
    SGuestMediaBlock block;
    block.bVideo = bVideo;
    block.llTimeUs = llTimeUs;
    block.pBody = body.data();
    block.iLength = static_cast<int32_t>(body.size());
    block.qwShareKey = qwKey;
    return block;
}

// Before the guest's video has reached a start point, audio has no video to wait for: it does not pile
// up in the pending list (a player that joins in the middle of a group of pictures would otherwise
// hold up to a second of audio there). From the start point on, audio waits for the video after it.
TEST(GuestMediaBlocksTest, AudioWaitsForVideoOnlyOnceTheVideoHasAStartPoint) {
    CStickyPtr<CGuestMonitorChannel> guest = InterleavingGuest();
    ASSERT_TRUE(guest->IsInterleaved());
    const std::vector<uint8_t> audio(188, 0x21);
    CMutualExclusionLock lock(guest->GetMediaLock());
    for (int i = 0; i < 40; ++i)
        QueueGuestMediaBlock(guest.Get(), Block(false, i * 23'220, audio, 0), nullptr);
    EXPECT_EQ(0, guest->GetPendingCount());
    EXPECT_EQ(0, guest->GetPendingCapacity());

    guest->SetFlag(CGuestMonitorChannel::gfStartPointSeen, true);
    QueueGuestMediaBlock(guest.Get(), Block(false, 1'000'000, audio, 0), nullptr);
    EXPECT_EQ(1, guest->GetPendingCount());
}

// A video frame waiting for the audio after it is not copied into each guest's pending list: the list
// names the frame's body, which the frame's guests share, and stays at its first 1 KiB.
TEST(GuestMediaBlocksTest, WaitingVideoFrameOfManyGuestsIsNotCopiedIntoEachPendingList) {
    std::vector<CStickyPtr<CGuestMonitorChannel>> guests;
    for (int i = 0; i < 3; ++i) guests.push_back(InterleavingGuest());
    std::vector<uint8_t> frame(10'000, 0x5A);
    for (uint64_t qwKey = 1; qwKey <= 3; ++qwKey) {
        for (auto& guest : guests) {
            CMutualExclusionLock lock(guest->GetMediaLock());
            guest->SetFlag(CGuestMonitorChannel::gfStartPointSeen, true);
            // Each guest's own composition time, as the distribution writes it into the body.
            frame[2] = static_cast<uint8_t>(guest->GetId() + qwKey);
            QueueGuestMediaBlock(guest.Get(), Block(true, static_cast<int64_t>(qwKey) * 40'000, frame, qwKey),
                                 nullptr);
            EXPECT_EQ(static_cast<int32_t>(qwKey), guest->GetPendingCount());
            EXPECT_EQ(CGuestMonitorChannel::kInitialPendingSize, guest->GetPendingCapacity());
        }
    }
    for (auto& guest : guests) {
        CMutualExclusionLock lock(guest->GetMediaLock());
        EXPECT_EQ(3, MoveGuestPendingBlocks(guest.Get(), nullptr));
        EXPECT_EQ(0, guest->GetPendingCount());
    }
}

}  // namespace
