// Composition offsets of live H.264 frames, from ffmpeg-made streams with and without B-frames, from a
// source that stamps presentation times, and from hostile bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "media/LiveCompositionTimes.h"
#include "tests/media/LiveMediaSamples.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// Presentation times (decode time + offset) of the samples' video frames, handed whole in decode order.
std::vector<int64_t> PresentationTimes(const live_samples::SSamples& samples,
                                       std::vector<int64_t>* pOffsets) {
    CLiveCompositionTimes times;
    std::vector<int64_t> presentation;
    for (const live_samples::SFrame& frame : samples.frames) {
        if (!frame.bVideo) continue;
        const auto* data = reinterpret_cast<const uint8_t*>(frame.data.data());
        const int64_t offset =
            times.BeginFrame(data, static_cast<uint32_t>(frame.data.size()), frame.llTimeUs, true);
        if (pOffsets) pOffsets->push_back(offset);
        presentation.push_back(frame.llTimeUs + offset);
    }
    return presentation;
}

TEST(LiveCompositionTimesTest, BFramesGetDistinctEvenlySpacedPresentationTimes) {
    ScratchDirectory dir;
    const live_samples::SSamples samples = live_samples::Make(dir, 3, 2);
    ASSERT_GT(samples.iVideoFrames, 60);
    std::vector<int64_t> offsets;
    std::vector<int64_t> presentation = PresentationTimes(samples, &offsets);
    EXPECT_TRUE(std::all_of(offsets.begin(), offsets.end(), [](int64_t o) { return o >= 0; }));
    EXPECT_TRUE(std::any_of(offsets.begin(), offsets.end(), [](int64_t o) { return o > 0; }));
    // In output order the frames follow each other 40 ms apart, from the first one on.
    std::sort(presentation.begin(), presentation.end());
    for (size_t i = 1; i < presentation.size(); ++i)
        ASSERT_EQ(presentation[i] - presentation[i - 1], 40'000) << "frame " << i;
    // And each picture is presented in its own order: frames shown earlier come earlier.
    EXPECT_EQ(std::set<int64_t>(presentation.begin(), presentation.end()).size(), presentation.size());
}

TEST(LiveCompositionTimesTest, StreamsWithoutReorderingKeepOffsetZero) {
    ScratchDirectory dir;
    const live_samples::SSamples samples = live_samples::Make(dir, 2, 0);
    ASSERT_GT(samples.iVideoFrames, 40);
    std::vector<int64_t> offsets;
    PresentationTimes(samples, &offsets);
    EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 0), static_cast<long>(offsets.size()));
}

TEST(LiveCompositionTimesTest, PresentationStampedSourceGetsNoOffsets) {
    ScratchDirectory dir;
    const live_samples::SSamples samples = live_samples::Make(dir, 2, 2);
    ASSERT_GT(samples.iVideoFrames, 40);
    // The same frames stamped with the presentation times the first pass gave them.
    std::vector<int64_t> offsets;
    const std::vector<int64_t> presentation = PresentationTimes(samples, &offsets);
    CLiveCompositionTimes times;
    size_t k = 0, nonZeroAfterDetection = 0;
    for (const live_samples::SFrame& frame : samples.frames) {
        if (!frame.bVideo) continue;
        const auto* data = reinterpret_cast<const uint8_t*>(frame.data.data());
        const int64_t offset =
            times.BeginFrame(data, static_cast<uint32_t>(frame.data.size()), presentation[k++], true);
        if (times.IsPresentationStamped() && offset != 0) ++nonZeroAfterDetection;
    }
    EXPECT_TRUE(times.IsPresentationStamped());
    EXPECT_EQ(nonZeroAfterDetection, 0u);
}

TEST(LiveCompositionTimesTest, FirstFragmentsWithoutASliceWaitForTheAssembledFrame) {
    ScratchDirectory dir;
    const live_samples::SSamples samples = live_samples::Make(dir, 2, 2);
    ASSERT_GT(samples.iVideoFrames, 40);
    std::vector<int64_t> whole;
    PresentationTimes(samples, &whole);
    // Each frame's first fragment is its first 6 bytes (the access unit delimiter and no slice).
    CLiveCompositionTimes times;
    size_t k = 0;
    for (const live_samples::SFrame& frame : samples.frames) {
        if (!frame.bVideo) continue;
        const auto* data = reinterpret_cast<const uint8_t*>(frame.data.data());
        times.BeginFrame(data, 6, frame.llTimeUs, false);
        const int64_t offset = times.CompleteFrame(data, static_cast<uint32_t>(frame.data.size()));
        ASSERT_EQ(offset, whole[k]) << "frame " << k;
        ++k;
    }
}

TEST(LiveCompositionTimesTest, HostileBytesGiveBoundedOffsets) {
    std::mt19937 random(7);
    CLiveCompositionTimes times;
    int64_t time = 0;
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> data(1 + random() % 200);
        for (uint8_t& b : data) b = static_cast<uint8_t>(random());
        // Start codes and unit types that the reader takes as parameter sets and slices.
        data.insert(data.begin(), {0, 0, 0, 1, static_cast<uint8_t>(0x60 | (1 + random() % 8))});
        time += static_cast<int64_t>(random() % 100'000);
        const int64_t offset = times.BeginFrame(data.data(), static_cast<uint32_t>(data.size()), time, true);
        ASSERT_GE(offset, 0);
        ASSERT_LE(offset, CLiveCompositionTimes::kMaxOffsetUs);
    }
}

}  // namespace
