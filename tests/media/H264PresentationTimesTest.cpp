#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "media/H264PresentationTimes.h"

namespace {

struct SInput {
    int64_t order;  // < 0: not known
    bool idr = false;
};

// Adds pictures 40 ms apart with `depth`, finishes, and gives the offsets (presentation − decode, ms)
// in decode order.
std::vector<int64_t> Offsets(const std::vector<SInput>& inputs, int32_t depth, bool stated,
                             bool finish = true) {
    CH264PresentationTimes times;
    std::vector<int64_t> offsets;
    auto take = [&] {
        int64_t decode = 0, present = 0;
        while (times.TakeNext(&decode, &present)) offsets.push_back((present - decode) / 1000);
    };
    int64_t time = 0;
    for (const SInput& input : inputs) {
        SH264Picture picture;
        picture.bIDR = input.idr;
        picture.llOrder = input.order;
        picture.iReorderDepth = depth;
        picture.bDepthStated = stated;
        times.Add(time, input.order >= 0 ? &picture : nullptr);
        time += 40'000;
        take();
    }
    if (finish) {
        times.Finish(40'000);
        take();
    }
    return offsets;
}

TEST(H264PresentationTimesTest, OffsetsFollowThePictureOrder) {
    struct Case {
        const char* name;
        std::vector<SInput> inputs;
        int32_t depth;
        bool stated;
        std::vector<int64_t> offsets;
    } cases[] = {
        {"decode order is output order", {{0, true}, {2}, {4}, {6}}, 0, true, {0, 0, 0, 0}},
        {"same with a level-sized depth", {{0, true}, {2}, {4}, {6}}, 16, false, {0, 0, 0, 0}},
        // I P B B | P B B: D = 1 from the stated depth; the I waits one picture for the first B.
        {"two B-frames, stated depth",
         {{0, true}, {6}, {2}, {4}, {12}, {8}, {10}},
         1,
         true,
         {40, 120, 0, 0, 120, 0, 0}},
        // Without a stated depth the delay grows at the first B: the I keeps its own time.
        {"two B-frames, depth from the level",
         {{0, true}, {6}, {2}, {4}, {12}, {8}, {10}},
         16,
         false,
         {0, 120, 0, 0, 120, 0, 0}},
        // Pyramid: I P B(ref) b b.
        {"pyramid",
         {{0, true}, {8}, {4}, {2}, {6}, {16}, {12}, {10}, {14}},
         2,
         true,
         {80, 200, 80, 0, 40, 200, 80, 0, 40}},
        // An IDR ends the period: the P before it is final and comes after the period's B-frames.
        {"new IDR ends the period",
         {{0, true}, {6}, {2}, {4}, {0, true}, {6}, {2}, {4}},
         1,
         true,
         {40, 120, 0, 0, 40, 120, 0, 0}},
        // The recording ends with the P's B-frames still to come: the P is presented one step on.
        {"ends before the B-frames", {{0, true}, {6}}, 1, true, {40, 40}},
        {"unknown orders keep their decode place", {{-1}, {-1}, {0, true}, {2}}, 0, true, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(Offsets(c.inputs, c.depth, c.stated), c.offsets) << c.name;
}

TEST(H264PresentationTimesTest, PicturesWaitOnlyAsLongAsTheirDepthAndFinishGivesTheRest) {
    CH264PresentationTimes times;
    SH264Picture picture;
    picture.iReorderDepth = 2;
    picture.bDepthStated = true;
    const int64_t orders[] = {0, 8, 4, 2, 6};
    picture.bIDR = true;
    for (int64_t order : orders) {
        picture.llOrder = order;
        times.Add(order * 1000, &picture);
        picture.bIDR = false;
    }
    int64_t decode = 0, present = 0;
    EXPECT_TRUE(times.TakeNext(&decode, &present));   // the IDR
    EXPECT_FALSE(times.TakeNext(&decode, &present));  // the P waits for its B-frames
    times.Finish(40'000);
    int taken = 1;
    while (times.TakeNext(&decode, &present)) ++taken;
    EXPECT_EQ(taken, 5);
    EXPECT_EQ(times.GetWaiting(), 0u);
}

// Presentation times in output order never go back; that order is not visible from outside, but every
// offset is ≥ 0 and every picture comes out, whatever goes in.
TEST(H264PresentationTimesTest, AnyOrdersAndTimesGiveSaneTimes) {
    std::mt19937 random(1213);
    for (int round = 0; round < 40; ++round) {
        CH264PresentationTimes times;
        int added = 0, taken = 0;
        auto take = [&] {
            int64_t decode = 0, present = 0;
            while (times.TakeNext(&decode, &present)) {
                ++taken;
                EXPECT_GE(present, decode);
            }
        };
        int64_t time = static_cast<int64_t>(random() % 1000);
        for (int i = 0; i < 300; ++i) {
            SH264Picture picture;
            picture.bIDR = random() % 50 == 0;
            picture.llOrder = round % 2
                                  ? static_cast<int64_t>(random() % 64) - 8
                                  : static_cast<int64_t>(random()) * (random() % 2 ? 1 : -1) * 1'000'000;
            picture.iReorderDepth = static_cast<int32_t>(random() % 20) - 2;
            picture.bDepthStated = random() % 2 == 0;
            // Times mostly forward, sometimes back or huge.
            const uint32_t r = random() % 10;
            if (r < 7) {
                time += 40'000;
            } else if (r < 9) {
                time = time > 15'000 ? time - 15'000 : 0;
            } else if (time < INT64_MAX / 4) {
                time += INT64_MAX / 8;
            }
            times.Add(time, random() % 10 ? &picture : nullptr);
            ++added;
            take();
            EXPECT_LE(times.GetWaiting(), CH264PresentationTimes::kMaxHeldPictures + 1);
        }
        times.Finish(40'000);
        take();
        EXPECT_EQ(taken, added);
    }
}

}  // namespace
