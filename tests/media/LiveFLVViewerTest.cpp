// Live FLV viewers: tag and body layouts against bytes laid out by hand from the FLV format, the start
// rules of a viewer, and whole streams made by ffmpeg (H.264 with B-frames, AAC) written as FLV and
// read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/FLVTags.h"
#include "media/LiveCompositionTimes.h"
#include "media/LiveFLVViewer.h"
#include "tests/media/LiveMediaSamples.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

SLiveMediaFrame Frame(const Bytes& data, bool bVideo, int64_t timeUs, uint32_t flags) {
    SLiveMediaFrame frame;
    frame.m_bVideo = bVideo;
    frame.m_llTimeUs = timeUs;
    frame.m_dwFlags = flags;
    frame.m_pData = data.data();
    frame.m_dwLength = static_cast<uint32_t>(data.size());
    return frame;
}

const Bytes kRecord = B({1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, 0x1F, 1, 0, 2, 0x68, 0xEE});
const Bytes kAAC = B({0x12, 0x10});
const Bytes kIDR = B({0, 0, 0, 1, 0x65, 0x88, 0x84});
const Bytes kInter = B({0, 0, 0, 1, 0x41, 0x9A, 0x02});
// ADTS header of a 9-byte frame (2 payload bytes), protection absent.
const Bytes kADTS = B({0xFF, 0xF1, 0x50, 0x80, 0x01, 0x3F, 0xFC, 0xAA, 0xBB});

TEST(FLVTagsTest, FileHeaderFlagsFollowTheTracks) {
    struct Case {
        bool video, audio;
        uint8_t flags;
    } cases[] = {{true, false, 1}, {false, true, 4}, {true, true, 5}};
    for (const Case& c : cases) {
        const FLVBytes header = BuildFLVFileHeader(c.video, c.audio);
        EXPECT_EQ(header, B({'F', 'L', 'V', 1, c.flags, 0, 0, 0, 9, 0, 0, 0, 0}));
    }
}

TEST(FLVTagsTest, TagCarriesSizeTimestampExtensionAndPreviousTagSize) {
    FLVBytes out;
    const Bytes body = B({0xAF, 0x01, 0x55});
    ASSERT_TRUE(AppendFLVTag(out, kFLVTagAudio, 0x12345678, body.data(), 3));
    EXPECT_EQ(out, B({8, 0, 0, 3, 0x34, 0x56, 0x78, 0x12, 0, 0, 0, 0xAF, 0x01, 0x55, 0, 0, 0, 14}));
}

TEST(FLVTagsTest, ChunkOfAThousandByteFrameIsBodyPlusFifteen) {
    Bytes frame = B({0, 0, 0, 1, 0x41});
    frame.resize(4 + 1000, 0x11);
    FLVBytes body;
    ASSERT_TRUE(
        BuildFLVVideoFrameBody(frame.data(), static_cast<uint32_t>(frame.size()), false, &body, nullptr));
    EXPECT_EQ(body.size(), 1000u + 9);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 9), B({0x27, 1, 0, 0, 0, 0, 0, 0x03, 0xE8}));
    FLVBytes out;
    AppendHTTPFLVTag(out, SLiveTag{kFLVTagVideo, 0, body});
    const std::string line(out.begin(), out.begin() + 8);
    EXPECT_EQ(line.substr(0, 7), "\r\n400\r\n");  // 1000 + 9 + 15 = 1024
    EXPECT_EQ(out.size(), 7 + 1024u);
}

TEST(FLVTagsTest, EveryNALUnitOfAFrameGetsItsOwnLength) {
    // SPS, PPS (3-byte start code) and an IDR slice with trailing zero bytes before the next start code.
    const Bytes frame = B({0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 0, 1, 0x65, 0x88});
    FLVBytes body;
    bool idr = false;
    ASSERT_TRUE(BuildFLVVideoFrameBody(frame.data(), static_cast<uint32_t>(frame.size()), true, &body, &idr));
    EXPECT_TRUE(idr);
    EXPECT_EQ(body,
              B({0x17, 1, 0, 0, 0, 0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 2, 0x68, 0xCE, 0, 0, 0, 2, 0x65, 0x88}));
}

TEST(FLVTagsTest, AudioBodySkipsTheADTSHeaderAndCutsToItsLength) {
    Bytes frame = kADTS;
    frame.push_back(0x99);  // beyond the stated frame length
    FLVBytes body;
    ASSERT_TRUE(BuildFLVAudioFrameBody(frame.data(), static_cast<uint32_t>(frame.size()), &body));
    EXPECT_EQ(body, B({0xAF, 0x01, 0xAA, 0xBB}));
    // A frame shorter than its header claims, and bytes that are not ADTS, are refused.
    EXPECT_FALSE(BuildFLVAudioFrameBody(kADTS.data(), 8, &body));
    const Bytes notADTS = B({1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_FALSE(BuildFLVAudioFrameBody(notADTS.data(), 9, &body));
}

TEST(LiveFLVViewerTest, VideoWaitsForAStartPointThenConfigurationsComeFirst) {
    CLiveFLVViewer viewer(true, true);
    viewer.SetVideoConfiguration(kRecord.data(), static_cast<uint32_t>(kRecord.size()));
    viewer.SetAudioConfiguration(kAAC.data(), 2);
    std::vector<SLiveTag> tags;
    EXPECT_EQ(viewer.TakeFrame(Frame(kADTS, false, 1000, 3), tags), 0);  // audio waits for the video start
    EXPECT_EQ(viewer.TakeFrame(Frame(kInter, true, 2000, 3), tags), 0);  // not a start point
    EXPECT_EQ(viewer.TakeFrame(Frame(kIDR, true, 42000, 0x0B), tags),
              3);  // audio config, video config, frame
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0].m_body, B({0xAF, 0, 0x12, 0x10}));
    EXPECT_EQ(tags[1].m_body[0], 0x17);
    EXPECT_EQ(tags[1].m_body[1], 0);
    EXPECT_EQ(tags[2].m_body[0], 0x17);
    EXPECT_EQ(tags[2].m_dwTimestampMs, 0u);
    tags.clear();
    EXPECT_EQ(viewer.TakeFrame(Frame(kADTS, false, 30000, 3), tags), 0);  // before the viewer's start
    EXPECT_EQ(viewer.TakeFrame(Frame(kADTS, false, 65000, 3), tags), 1);
    EXPECT_EQ(viewer.TakeFrame(Frame(kInter, true, 82000, 3), tags), 1);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].m_dwTimestampMs, 23u);
    EXPECT_EQ(tags[1].m_dwTimestampMs, 40u);
    EXPECT_EQ(tags[1].m_body[0], 0x27);
}

TEST(LiveFLVViewerTest, DroppedVideoResumesAtTheNextStartPointWhileAudioGoesOn) {
    CLiveFLVViewer viewer(true, true);
    viewer.SetVideoConfiguration(kRecord.data(), static_cast<uint32_t>(kRecord.size()));
    viewer.SetAudioConfiguration(kAAC.data(), 2);
    std::vector<SLiveTag> tags;
    ASSERT_EQ(viewer.TakeFrame(Frame(kIDR, true, 0, 0x0B), tags), 3);
    viewer.DropVideo();
    tags.clear();
    EXPECT_EQ(viewer.TakeFrame(Frame(kInter, true, 40000, 3), tags), 0);
    EXPECT_EQ(viewer.TakeFrame(Frame(kADTS, false, 50000, 3), tags), 1);
    EXPECT_EQ(viewer.TakeFrame(Frame(kIDR, true, 80000, 0x0B), tags), 1);
    EXPECT_EQ(tags.back().m_dwTimestampMs, 80u);
    // Configurations that did not reach the player go again before the next frame.
    viewer.ResendConfigurations();
    tags.clear();
    EXPECT_EQ(viewer.TakeFrame(Frame(kInter, true, 120000, 3), tags), 3);
    EXPECT_EQ(tags[0].m_body[1], 0);
    EXPECT_EQ(tags[1].m_body[1], 0);
}

TEST(LiveFLVViewerTest, AudioOnlyViewerStartsAtItsFirstFrameAndVideoIsIgnored) {
    CLiveFLVViewer viewer(false, true);
    std::vector<SLiveTag> tags;
    EXPECT_EQ(viewer.TakeFrame(Frame(kADTS, false, 0, 3), tags), 0);  // configuration not known yet
    viewer.SetAudioConfiguration(kAAC.data(), 2);
    EXPECT_EQ(viewer.TakeFrame(Frame(kIDR, true, 0, 0x0B), tags), 0);
    EXPECT_EQ(viewer.TakeFrame(Frame(kADTS, false, 23000, 3), tags), 2);
    EXPECT_EQ(tags[1].m_dwTimestampMs, 0u);
}

TEST(LiveFLVViewerTest, RTMPMediaMessageIsChunkedOnTheTrackChunkStream) {
    SLiveTag tag{kFLVTagVideo, 40, Bytes(300, 0x5A)};
    FLVBytes out;
    ASSERT_TRUE(AppendRTMPMediaMessage(out, tag, 1, 128));
    ASSERT_EQ(out.size(), 12 + 300 + 2u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), B({0x04, 0, 0, 40, 0, 1, 0x2C, 9, 1, 0, 0, 0}));
    EXPECT_EQ(out[12 + 128], 0xC4);
    EXPECT_EQ(out[12 + 128 + 1 + 128], 0xC4);
}

// A whole ffmpeg stream through one viewer into an FLV file: ffprobe counts every frame that was
// sent, ffmpeg decodes it without error, and audio and video start together.
TEST(LiveFLVViewerTest, FFmpegStreamWrittenAsFLVDecodesWithEveryFrame) {
    ScratchDirectory dir;
    const live_samples::SSamples samples = live_samples::Make(dir, 2);
    ASSERT_GT(samples.iVideoFrames, 40);
    ASSERT_GT(samples.iAudioFrames, 80);
    ASSERT_FALSE(samples.avcRecord.empty());
    CLiveFLVViewer viewer(true, true);
    viewer.SetVideoConfiguration(reinterpret_cast<const uint8_t*>(samples.avcRecord.data()),
                                 static_cast<uint32_t>(samples.avcRecord.size()));
    viewer.SetAudioConfiguration(reinterpret_cast<const uint8_t*>(samples.aacConfig.data()), 2);
    FLVBytes file = BuildFLVFileHeader(true, true);
    std::vector<SLiveTag> tags;
    CLiveCompositionTimes composition;  // as the stream's distribution gives each frame its offset
    for (const auto& f : samples.frames) {
        SLiveMediaFrame frame;
        frame.m_bVideo = f.bVideo;
        frame.m_llTimeUs = f.llTimeUs;
        frame.m_dwFlags = f.dwFlags;
        frame.m_pData = reinterpret_cast<const uint8_t*>(f.data.data());
        frame.m_dwLength = static_cast<uint32_t>(f.data.size());
        if (f.bVideo)
            frame.m_llCompositionUs =
                composition.BeginFrame(frame.m_pData, frame.m_dwLength, f.llTimeUs, true);
        viewer.TakeFrame(frame, tags);
    }
    for (const SLiveTag& tag : tags)
        ASSERT_TRUE(AppendFLVTag(file, tag.m_bType, tag.m_dwTimestampMs, tag.m_body.data(),
                                 static_cast<uint32_t>(tag.m_body.size())));
    const std::string path = dir.File("out.flv");
    ASSERT_TRUE(WriteBytesToFile(path, std::string(file.begin(), file.end())));

    std::string errors;
    EXPECT_TRUE(live_samples::DecodesCleanly(path, &errors)) << errors;
    const live_samples::SProbe probe = live_samples::Probe(path);
    ASSERT_TRUE(probe.bOk) << probe.text;
    EXPECT_EQ(probe.iVideoFrames, samples.iVideoFrames) << probe.text;
    // The stream starts at time 0 with both tracks: every audio frame from 0 on is there.
    EXPECT_EQ(probe.iAudioFrames, samples.iAudioFrames) << probe.text;
    EXPECT_LE(std::abs(probe.dVideoStart - probe.dAudioStart), 0.1) << probe.text;
    // The B-frames' composition times put every picture at its own time, 40 ms after the one before.
    const std::vector<double> shown = live_samples::VideoPresentationTimes(path);
    EXPECT_EQ(static_cast<int>(shown.size()), samples.iVideoFrames);
    EXPECT_EQ(live_samples::EvenlyRising(shown, 0.04), "");
}

}  // namespace
