#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "media/GuestMonitorChannel.h"
#include "media/GuestMonitorChannelsMap.h"
#include "tests/support/MemoryLogger.h"

namespace {

CStickyPtr<CGuestMonitorChannel> MakeGuest(int32_t iVideo = 0, int32_t iAudio = 0) {
    return MakeSticky<CGuestMonitorChannel>(7, iVideo, iAudio);
}

TEST(GuestMonitorChannelsMapTest, ServerPortsRunFrom5432To5998ThenWrap) {
    CGuestMonitorChannelsMap map;
    std::vector<int32_t> ports;
    for (int i = 0; i < 285; ++i) ports.push_back(map.GetNextServerPort());
    EXPECT_EQ(5432, ports[0]);
    EXPECT_EQ(5434, ports[1]);
    EXPECT_EQ(5998, ports[283]);
    EXPECT_EQ(5432, ports[284]);
}

TEST(GuestMonitorChannelsMapTest, ServerPortHeldByALiveGuestIsSkipped) {
    CGuestMonitorChannelsMap map;
    CStickyPtr<CGuestMonitorChannel> guest = MakeGuest();
    map.AddChannel(guest.Get());
    guest->SetTrackServerPort(CGuestMonitorChannel::kVideoTrack, 5434);
    EXPECT_EQ(5432, map.GetNextServerPort());
    EXPECT_EQ(5436, map.GetNextServerPort());
    // Once the guest is gone its port is handed out again in turn.
    map.RemoveChannel(guest->GetId());
    for (int i = 0; i < 281; ++i) map.GetNextServerPort();
    EXPECT_EQ(5432, map.GetNextServerPort());
    EXPECT_EQ(5434, map.GetNextServerPort());
}

TEST(GuestMonitorChannelsMapTest, IdsCountFromOneAndAreNotReused) {
    CGuestMonitorChannelsMap map;
    CStickyPtr<CGuestMonitorChannel> a = MakeGuest(), b = MakeGuest();
    EXPECT_EQ(1, map.AddChannel(a.Get()));
    EXPECT_TRUE(map.RemoveChannel(1));
    EXPECT_FALSE(map.RemoveChannel(1));
    EXPECT_EQ(2, map.AddChannel(b.Get()));
    EXPECT_EQ(2, b->GetId());
    CStickyPtr<CGuestMonitorChannel> found;
    EXPECT_EQ(b.Get(), map.FindChannel(2, found));
    EXPECT_EQ(nullptr, map.FindChannel(1, found));
}

TEST(GuestMonitorChannelsMapTest, FindChannelsTakesTheGuestsOfOneKindInTheTargetsOrder) {
    CGuestMonitorChannelsMap map;
    CStickyPtr<CGuestMonitorChannel> a = MakeGuest(), b = MakeGuest(), c = MakeGuest();
    const int32_t idA = map.AddChannel(a.Get()), idB = map.AddChannel(b.Get()), idC = map.AddChannel(c.Get());
    map.RemoveChannel(idB);
    // A monitor (kind 1) with a guest's id, a removed guest and an id never given are left out.
    const std::vector<SMediaStreamTarget> targets = {{1, idA}, {2, idA}, {2, idB}, {2, idC}, {2, 99}, {2, 0}};
    std::vector<CStickyPtr<CGuestMonitorChannel>> found;
    map.FindChannels(targets, 2, found);
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ(a.Get(), found[0].Get());
    EXPECT_EQ(c.Get(), found[1].Get());
    // Appended: what the caller held stays.
    map.FindChannels({{2, idC}}, 2, found);
    EXPECT_EQ(3u, found.size());
}

TEST(GuestMonitorChannelsMapTest, FindChannelsFindsEveryListedGuestWhateverTheTargetsOrderAndSpacing) {
    CGuestMonitorChannelsMap map;
    std::vector<CStickyPtr<CGuestMonitorChannel>> guests;
    for (int i = 0; i < 40; ++i) {
        guests.push_back(MakeGuest());
        map.AddChannel(guests.back().Get());  // ids 1 to 40
    }
    for (int32_t id : {3, 4, 5, 20}) map.RemoveChannel(id);
    // Ascending neighbours, far jumps, descending and repeated ids, removed ones and ids past the end.
    const std::vector<std::vector<int32_t>> cases = {
        {1, 2, 6, 7, 8}, {1, 39, 40}, {2, 30, 31, 38}, {40, 10, 1}, {7, 7, 6}, {3, 4, 6, 20, 21, 41, 99}, {}};
    for (const std::vector<int32_t>& ids : cases) {
        std::vector<SMediaStreamTarget> targets;
        std::vector<CGuestMonitorChannel*> expected;
        for (int32_t id : ids) {
            targets.push_back({2, id});
            CStickyPtr<CGuestMonitorChannel> holder;
            if (CGuestMonitorChannel* pGuest = map.FindChannel(id, holder)) expected.push_back(pGuest);
        }
        std::vector<CStickyPtr<CGuestMonitorChannel>> found;
        map.FindChannels(targets, 2, found);
        ASSERT_EQ(expected.size(), found.size()) << ids.size() << " targets";
        for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(expected[i], found[i].Get());
    }
}

TEST(GuestMonitorChannelTest, RatesGivePeriodsAndTheLargestIsKept) {
    struct Case {
        int32_t iFrameRate, iSampleRate, iFramePeriod, iAudioPeriod, iLargest;
    };
    const Case cases[] = {
        {25, 44100, 40, 23, 40}, {25, 8000, 40, 128, 128}, {0, -5, 0, 0, 0},  // not above 0: ignored
    };
    for (const Case& c : cases) {
        CStickyPtr<CGuestMonitorChannel> guest = MakeGuest();
        guest->SetVideoFrameRate(c.iFrameRate);
        guest->SetAudioSampleRate(c.iSampleRate);
        EXPECT_EQ(c.iFramePeriod, guest->GetVideoFramePeriod());
        EXPECT_EQ(c.iAudioPeriod, guest->GetAudioFramePeriod());
        EXPECT_EQ(c.iLargest, guest->GetLargestPeriod());
    }
}

TEST(GuestMonitorChannelTest, VideoKeepsItsNinetyKilohertzClockBesideAudio) {
    CStickyPtr<CGuestMonitorChannel> both = MakeGuest(0, 0), videoOnly = MakeGuest(0, -1);
    both->SetAudioSampleRate(48000);
    videoOnly->SetAudioSampleRate(48000);
    EXPECT_EQ(90000, both->GetClockRate(1));
    EXPECT_EQ(90000, both->GetClockRate(3));
    EXPECT_EQ(48000, both->GetClockRate(2));
    EXPECT_EQ(90000, videoOnly->GetClockRate(1));
    EXPECT_EQ(0, both->GetClockRate(5));
}

TEST(GuestMonitorChannelTest, PendingPacketOfAlmostOneMebibyteFitsOneByteMoreIsRefused) {
    CStickyPtr<CGuestMonitorChannel> guest = MakeGuest();
    EXPECT_EQ(nullptr, guest->PrepareToWritePacket(1, 0, 0xFFFF1));
    uint8_t* p = guest->PrepareToWritePacket(1, 0x123456789LL, 0xFFFF0);
    ASSERT_NE(nullptr, p);
    std::memset(p, 0xAB, 0xFFFF0);
    ASSERT_TRUE(guest->CommitPacket(p, 0xFFFF0));
    int32_t iType = 0, iSize = 0;
    int64_t llTime = 0;
    const uint8_t* q = guest->PeekNextPacket(&iType, &llTime, &iSize);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(1, iType);
    EXPECT_EQ(0x123456789LL, llTime);
    EXPECT_EQ(0xFFFF0, iSize);
    EXPECT_TRUE(guest->ReleaseSentPacket(q, iSize));
    EXPECT_EQ(nullptr, guest->PeekNextPacket(&iType, &llTime, &iSize));
    EXPECT_EQ(0, guest->GetPendingCount());
}

TEST(GuestMonitorChannelTest, ThreeFailedReservationsKeepTheQueueTheFourthEmptiesIt) {
    CStickyPtr<CGuestMonitorChannel> guest = MakeGuest();
    guest->SetFlag(CGuestMonitorChannel::gfStartPointSeen, true);
    uint8_t* p = guest->PrepareToWritePacket(2, 5, 0x80000);
    ASSERT_NE(nullptr, p);
    ASSERT_TRUE(guest->CommitPacket(p, 0x80000));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(nullptr, guest->PrepareToWritePacket(2, 6, 0x80000));
    EXPECT_EQ(1, guest->GetPendingCount());
    EXPECT_TRUE(guest->HasFlag(CGuestMonitorChannel::gfStartPointSeen));
    EXPECT_NE(nullptr, guest->PrepareToWritePacket(2, 7, 0x80000));
    EXPECT_EQ(0, guest->GetPendingCount());
    // Video resumes at the next start point.
    EXPECT_FALSE(guest->HasFlag(CGuestMonitorChannel::gfStartPointSeen));
}

TEST(GuestMonitorChannelTest, SendBufferOfASlowViewerIsDroppedOnTheFourthFailure) {
    CStickyPtr<CGuestMonitorChannel> guest = MakeGuest();  // no conversation: nothing drains
    std::vector<uint8_t> block(0x40000, 0x5A);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(guest->WriteToSendBuffer(block.data(), static_cast<int32_t>(block.size())));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(guest->WriteToSendBuffer(block.data(), static_cast<int32_t>(block.size())));
    EXPECT_EQ(0x100000, guest->GetSendBuffer()->GetDataSize());
    EXPECT_TRUE(guest->WriteToSendBuffer(block.data(), static_cast<int32_t>(block.size())));
    EXPECT_EQ(0x40000, guest->GetSendBuffer()->GetDataSize());
    EXPECT_EQ(0, guest->GetReservationFailures());
}

TEST(GuestMonitorChannelTest, BuffersHoldMemoryOnlyForWhatIsQueuedUpToTheirBound) {
    CStickyPtr<CGuestMonitorChannel> guest = MakeGuest();  // no conversation: nothing drains
    EXPECT_EQ(0, guest->GetSendBuffer()->GetCapacity());
    const std::vector<uint8_t> small(100, 0x11);
    ASSERT_TRUE(guest->WriteToSendBuffer(small.data(), static_cast<int32_t>(small.size())));
    EXPECT_EQ(CGuestMonitorChannel::kInitialBufferSize, guest->GetSendBuffer()->GetCapacity());
    // Growing keeps what was queued, in order.
    const std::vector<uint8_t> frame(50'000, 0x22);
    ASSERT_TRUE(guest->WriteToSendBuffer(frame.data(), static_cast<int32_t>(frame.size())));
    EXPECT_EQ(0x10000, guest->GetSendBuffer()->GetCapacity());
    EXPECT_EQ(50'100, guest->GetSendBuffer()->GetDataSize());
    std::vector<uint8_t> out(50'100);
    EXPECT_EQ(50'100, guest->GetSendBuffer()->Read(out.data(), 50'100, 50'100));
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 100, [](uint8_t b) { return b == 0x11; }));
    EXPECT_TRUE(std::all_of(out.begin() + 100, out.end(), [](uint8_t b) { return b == 0x22; }));
    // A block above the bound is refused; one of exactly the bound is taken.
    const std::vector<uint8_t> whole(CGuestMonitorChannel::kBufferSize + 1, 0x33);
    EXPECT_FALSE(guest->WriteToSendBuffer(whole.data(), static_cast<int32_t>(whole.size())));
    EXPECT_TRUE(guest->WriteToSendBuffer(whole.data(), CGuestMonitorChannel::kBufferSize));
    EXPECT_EQ(CGuestMonitorChannel::kBufferSize, guest->GetSendBuffer()->GetCapacity());
    // The pending list likewise starts empty.
    EXPECT_EQ(0, guest->GetPendingCount());
    uint8_t* p = guest->PrepareToWritePacket(1, 0, 10);
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(guest->CommitPacket(p, 10));
}

// A pending block keeps what it names alive until it leaves the list, by any way out: sent, the
// emptying on the fourth failed reservation, or a reset of the stream state. The list starts at 1 KiB.
TEST(GuestMonitorChannelTest, PendingBlockKeepsItsObjectAliveUntilItLeavesTheList) {
    CStickyPtr<CGuestMonitorChannel> guest = MakeGuest();
    EXPECT_EQ(0, guest->GetPendingCapacity());
    const auto pend = [&](int32_t iSize, const std::shared_ptr<const void>& keep) {
        uint8_t* p = guest->PrepareToWritePacket(1, 0, iSize);
        return p != nullptr && guest->CommitPacket(p, iSize, keep);
    };
    auto first = std::make_shared<int>(1), second = std::make_shared<int>(2);
    ASSERT_TRUE(pend(22, first));
    ASSERT_TRUE(pend(200, nullptr));
    ASSERT_TRUE(pend(22, second));
    EXPECT_EQ(CGuestMonitorChannel::kInitialPendingSize, guest->GetPendingCapacity());
    EXPECT_EQ(2, first.use_count());
    int32_t iType = 0, iSize = 0;
    int64_t llTime = 0;
    // Sent in order: each keep goes with its own block.
    const uint8_t* q = guest->PeekNextPacket(&iType, &llTime, &iSize);
    ASSERT_TRUE(guest->ReleaseSentPacket(q, iSize));
    EXPECT_EQ(1, first.use_count());
    EXPECT_EQ(2, second.use_count());
    q = guest->PeekNextPacket(&iType, &llTime, &iSize);
    ASSERT_TRUE(guest->ReleaseSentPacket(q, iSize));
    EXPECT_EQ(2, second.use_count());
    // A reset of the stream state lets go of the rest.
    guest->ResetStreamState();
    EXPECT_EQ(1, second.use_count());
    EXPECT_EQ(nullptr, guest->PeekNextPacket(&iType, &llTime, &iSize));
    // The emptying after three failed reservations too.
    ASSERT_TRUE(pend(0x80000, first));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(nullptr, guest->PrepareToWritePacket(1, 0, 0x80000));
    EXPECT_EQ(2, first.use_count());
    EXPECT_NE(nullptr, guest->PrepareToWritePacket(1, 0, 0x80000));
    EXPECT_EQ(1, first.use_count());
}

TEST(GuestMonitorChannelTest, ProtocolTypeChoosesTheTransportOnlyWhenNoneWasChosen) {
    CStickyPtr<CGuestMonitorChannel> rtsp = MakeGuest(), rtspTCP = MakeGuest(), rtmp = MakeGuest();
    rtsp->SetProtocolType(CGuestMonitorChannel::dkRTSP);
    EXPECT_EQ(CGuestMonitorChannel::gtUDP, rtsp->GetTransport());
    rtspTCP->SetTransport(CGuestMonitorChannel::gtConnection);
    rtspTCP->SetProtocolType(CGuestMonitorChannel::dkRTSP);
    EXPECT_EQ(CGuestMonitorChannel::gtConnection, rtspTCP->GetTransport());
    rtmp->SetProtocolType(CGuestMonitorChannel::dkRTMP);
    EXPECT_EQ(CGuestMonitorChannel::gtConnection, rtmp->GetTransport());
    EXPECT_TRUE(rtmp->IsInterleaved());
    EXPECT_FALSE(rtspTCP->IsInterleaved());
}

TEST(GuestMonitorChannelTest, ClearingAnotherConversationChangesNothing) {
    CStickyPtr<CGuestMonitorChannel> guest = MakeGuest();
    CStickyPtr<CMessagingConnectionContext> held = MakeSticky<CMessagingConnectionContext>();
    CStickyPtr<CMessagingConnectionContext> other = MakeSticky<CMessagingConnectionContext>();
    guest->SetConnectionContext(held.Get());
    guest->ClearConnectionContext(other.Get());
    CStickyPtr<CMessagingConnectionContext> holder;
    EXPECT_EQ(held.Get(), guest->GetConnectionContext(holder));
    guest->ClearConnectionContext(held.Get());
    EXPECT_EQ(nullptr, guest->GetConnectionContext(holder));
}

TEST(GuestMonitorChannelTest, ResetClearsOneTimeFlagsCountersAndSequences) {
    CStickyPtr<CGuestMonitorChannel> guest = MakeGuest();
    guest->SetFlag(CGuestMonitorChannel::gfSDPSent | CGuestMonitorChannel::gfVideoHeaderSent, true);
    guest->SetFlag(CGuestMonitorChannel::gfStartPointSeen, true);
    guest->SetReferenceTime(99);
    guest->SetSequence(CGuestMonitorChannel::kVideoTrack, 17);
    guest->CountSentData(100);
    const uint8_t byte = 1;
    guest->WriteToSendBuffer(&byte, 1);
    guest->ResetStreamState();
    EXPECT_FALSE(guest->HasFlag(CGuestMonitorChannel::gfSDPSent));
    EXPECT_FALSE(guest->GetReferenceTime(nullptr));
    EXPECT_TRUE(guest->HasFlag(CGuestMonitorChannel::gfStartPointSeen));
    EXPECT_EQ(0, guest->GetSequence(CGuestMonitorChannel::kVideoTrack));
    EXPECT_EQ(0, guest->GetTotalBytesSent());
    EXPECT_EQ(0, guest->GetSendBuffer()->GetDataSize());
}

}  // namespace

namespace {

// Block `n` of `size` bytes: every byte tells the block and its offset, so a cut shows.
std::vector<uint8_t> NumberedBlock(int n, int32_t size) {
    std::vector<uint8_t> block(static_cast<size_t>(size));
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(n * 31 + i * 7);
    return block;
}

// Takes every byte the send buffer holds (at most `iLimit`), as its drain would.
std::vector<uint8_t> ReadAll(CSafeStreamBuffer* pBuffer, int32_t iLimit = INT32_MAX) {
    std::vector<uint8_t> bytes;
    for (int round = 0; round < 16 && static_cast<int64_t>(bytes.size()) < iLimit; ++round) {
        int32_t iSize = 0;
        const uint8_t* p = pBuffer->PeekBlockToRead(&iSize);
        if (p == nullptr || iSize <= 0) break;
        iSize = static_cast<int32_t>(std::min<int64_t>(iSize, iLimit - static_cast<int64_t>(bytes.size())));
        bytes.insert(bytes.end(), p, p + iSize);
        pBuffer->ReleaseReadBlock(p, iSize);
    }
    return bytes;
}

// A viewer that stopped reading in the middle of a block: on overflow it keeps the rest of that block,
// loses the whole blocks behind it, gets the new block after it, and waits for the next start point.
// The episode is logged once however many drops it takes.
TEST(GuestMonitorChannelTest, OverflowKeepsTheRestOfTheBlockTakenInPartAndDropsWholeBlocks) {
    CMemoryLogger logger;
    CStickyPtr<CGuestMonitorChannel> guest = MakeGuest();  // no conversation: only this test drains
    guest->SetLogger(&logger);
    guest->SetFlag(CGuestMonitorChannel::gfStartPointSeen, true);
    CSafeStreamBuffer* pBuffer = guest->GetSendBuffer();
    constexpr int32_t kSize = 200'000;
    for (int n = 0; n < 5; ++n) {
        const std::vector<uint8_t> block = NumberedBlock(n, kSize);
        ASSERT_TRUE(guest->WriteToSendBuffer(block.data(), kSize));
    }
    // The connection takes 1000 bytes of block 0, then nothing more.
    int32_t iSize = 0;
    const uint8_t* p = pBuffer->PeekBlockToRead(&iSize);
    ASSERT_NE(nullptr, p);
    ASSERT_GE(iSize, 1000);
    const std::vector<uint8_t> head(p, p + 1000);
    pBuffer->ReleaseReadBlock(p, 1000);

    const std::vector<uint8_t> fresh = NumberedBlock(5, kSize);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(guest->WriteToSendBuffer(fresh.data(), kSize));
    EXPECT_TRUE(guest->WriteToSendBuffer(fresh.data(), kSize));
    EXPECT_EQ(1u, guest->GetOverflowDrops());
    EXPECT_FALSE(guest->HasFlag(CGuestMonitorChannel::gfStartPointSeen));

    std::vector<uint8_t> expected = NumberedBlock(0, kSize);
    expected.erase(expected.begin(), expected.begin() + 1000);
    expected.insert(expected.end(), fresh.begin(), fresh.end());
    EXPECT_EQ(expected.size(), static_cast<size_t>(pBuffer->GetDataSize()));

    // The viewer still does not read: three more blocks fit, and the next overflow (same episode)
    // keeps again the rest of block 0, which the viewer is in the middle of, and the new block.
    for (int n = 6; n < 9; ++n) {
        const std::vector<uint8_t> block = NumberedBlock(n, kSize);
        ASSERT_TRUE(guest->WriteToSendBuffer(block.data(), kSize));
    }
    const std::vector<uint8_t> last = NumberedBlock(9, kSize);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(guest->WriteToSendBuffer(last.data(), kSize));
    EXPECT_TRUE(guest->WriteToSendBuffer(last.data(), kSize));
    EXPECT_EQ(2u, guest->GetOverflowDrops());
    expected.resize(static_cast<size_t>(kSize - 1000));
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(expected, ReadAll(pBuffer));
    size_t logged = 0;
    for (const auto& entry : logger.Entries())
        if (entry.Rendered.find(u"Guest monitor send buffer overflow") != std::u16string::npos) ++logged;
    EXPECT_EQ(1u, logged);
}
// A viewer that has not reached a start point queued two seconds or more ago is more than a key-frame
// interval and that long behind: at the next start point the whole blocks queued for it go (the rest
// of the block it is in stays), it resumes there, and the episode is logged once. One behind by less
// keeps everything.
TEST(GuestMonitorChannelTest, ViewerLongBehindAQueuedStartPointResumesAtTheNextOne) {
    CMemoryLogger logger;
    CStickyPtr<CGuestMonitorChannel> guest = MakeGuest();  // no conversation: only this test drains
    guest->SetLogger(&logger);
    CSafeStreamBuffer* pBuffer = guest->GetSendBuffer();
    constexpr int32_t kSize = 10'000;
    constexpr int64_t kSecond = 1'000'000;
    const auto write = [&](int n) {
        const std::vector<uint8_t> block = NumberedBlock(n, kSize);
        ASSERT_TRUE(guest->WriteToSendBuffer(block.data(), kSize));
    };
    // Interval 1 (at 0 s): a start point (block 0) and two frames.
    EXPECT_FALSE(guest->SkipBacklogAtStartPoint(0));
    EXPECT_TRUE(guest->HasFlag(CGuestMonitorChannel::gfStartPointSeen));
    for (int n = 0; n < 3; ++n) write(n);
    // The viewer reads block 0 and a part of block 1, then nothing more.
    const std::vector<uint8_t> one = NumberedBlock(1, kSize);
    EXPECT_EQ(NumberedBlock(0, kSize), ReadAll(pBuffer, kSize));
    EXPECT_EQ(std::vector<uint8_t>(one.begin(), one.begin() + 100), ReadAll(pBuffer, 100));
    // Intervals 2 (1 s) and 3 (2 s): the viewer is behind interval 2's start, but for less than 2 s.
    EXPECT_FALSE(guest->SkipBacklogAtStartPoint(kSecond));
    for (int n = 3; n < 6; ++n) write(n);
    EXPECT_FALSE(guest->SkipBacklogAtStartPoint(2 * kSecond));
    for (int n = 6; n < 9; ++n) write(n);
    EXPECT_EQ(0u, guest->GetOverflowDrops());
    // Interval 4 (3.5 s): interval 2's start, still not reached, was queued 2.5 s ago: blocks 2 to 8
    // go, the rest of block 1 stays, and the new start point follows it.
    guest->SetFlag(CGuestMonitorChannel::gfStartPointSeen, false);
    EXPECT_TRUE(guest->SkipBacklogAtStartPoint(3 * kSecond + kSecond / 2));
    EXPECT_TRUE(guest->HasFlag(CGuestMonitorChannel::gfStartPointSeen));
    EXPECT_EQ(1u, guest->GetOverflowDrops());
    write(9);
    std::vector<uint8_t> expected(one.begin() + 100, one.end());
    const std::vector<uint8_t> nine = NumberedBlock(9, kSize);
    expected.insert(expected.end(), nine.begin(), nine.end());
    EXPECT_EQ(expected, ReadAll(pBuffer));
    size_t logged = 0;
    for (const auto& entry : logger.Entries())
        if (entry.Rendered.find(u"Guest monitor send buffer overflow") != std::u16string::npos) ++logged;
    EXPECT_EQ(1u, logged);
}

// Inside a dispatch's output batch, a guest without a conversation has nothing to gather for: each
// block is queued at once, whole and in order, as WriteGathered queues it; bad pieces are refused.
TEST(GuestMonitorChannelTest, BlocksOfAGuestWithoutAConversationAreQueuedAtOnceInsideABatch) {
    CStickyPtr<CGuestMonitorChannel> guest = MakeGuest();
    std::vector<uint8_t> expected;
    {
        COutputGatheringScope batch;
        for (int n = 0; n < 3; ++n) {
            const std::vector<uint8_t> head = NumberedBlock(n, 20), body = NumberedBlock(n + 10, 3000);
            const void* pieces[2] = {head.data(), body.data()};
            const int32_t lengths[2] = {20, 3000};
            ASSERT_TRUE(guest->StageGathered(pieces, lengths, 2, true));
            EXPECT_FALSE(guest->HasStagedOutput());
            expected.insert(expected.end(), head.begin(), head.end());
            expected.insert(expected.end(), body.begin(), body.end());
        }
        const uint8_t byte = 1;
        const void* one[1] = {&byte};
        const int32_t negative[1] = {-1};
        const int32_t huge[1] = {CGuestMonitorChannel::kBufferSize + 1};
        const void* none[1] = {nullptr};
        const int32_t length[1] = {1};
        EXPECT_FALSE(guest->StageGathered(one, negative, 1, false));
        EXPECT_FALSE(guest->StageGathered(one, huge, 1, false));
        EXPECT_FALSE(guest->StageGathered(none, length, 1, false));
        EXPECT_FALSE(guest->StageGathered(one, length, CGuestMonitorChannel::kMaxStagedPieces + 1, false));
    }
    EXPECT_EQ(expected, ReadAll(guest->GetSendBuffer()));
}

}  // namespace
