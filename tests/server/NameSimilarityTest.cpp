#include <gtest/gtest.h>

#include <string>

#include "server/collections/NameSimilarity.h"

namespace {

// The device search announces a device from this score on (inclusive).
constexpr double kSearchThreshold = 0.2;

}  // namespace

TEST(NameSimilarityTest, ScoresNamePairsAsTheSearchExpects) {
    struct Case {
        const char16_t* first;
        const char16_t* second;
        double score;
    };
    const Case cases[] = {
        {u"Front Door", u"door", 0.5},         // one pair of score 1, over max(2, 1) words
        {u"cam1", u"CAM", 0.75},               // prefix 3 of the longer word's 4
        {u"abc", u"xbc", 0.0},                 // no common prefix
        {u"a", u"abcde", 0.2},                 // 1/5: exactly the search threshold
        {u"!!! ... ---", u"Front Door", 0.0},  // punctuation only: no word
        {u"", u"anything", 0.0},
        {u"Front Door", u"", 0.0},
        {u"Front Door", u"front door", 2.0},  // two words matched fully: 2 x 2 / 2
        {u"Garage", u"garage", 1.0},
        {u"Back Yard Camera", u"yard", 1.0 / 3.0},  // one full pair over three words
        // Best pairs first: (Camera, Camera) scores 1 and uses "Camera"; (Cam, Camera) is then left out.
        {u"Cam Camera", u"Camera", 1.0 * 1.0 / 2.0},
        // Each word pairs once: "Cam" and "Car" share "Ca" (2/3) and nothing else is left.
        {u"Cam", u"Car Cab", 1.0 * (2.0 / 3.0) / 2.0},
        // Characters above 0x7F separate words: "Caf\u00e9" gives the word "Caf".
        {u"Caf\u00e9 Nord", u"cafe", 1.0 * 0.75 / 2.0},
        {u"door_2", u"DOOR-2", 2.0 * 2.0 / 2.0},  // '_' and '-' separate; digits are words
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first, c.first + std::char_traits<char16_t>::length(c.first)) + " | " +
                     std::string(c.second, c.second + std::char_traits<char16_t>::length(c.second)));
        EXPECT_DOUBLE_EQ(ComputeNameSimilarity(c.first, c.second), c.score);
    }
}

TEST(NameSimilarityTest, SingleLetterAgainstFiveLetterWordReachesTheSearchThreshold) {
    EXPECT_GE(ComputeNameSimilarity(u"a", u"abcde"), kSearchThreshold);
    EXPECT_LT(ComputeNameSimilarity(u"a", u"abcdef"), kSearchThreshold);
}

TEST(NameSimilarityTest, OrderOfTheTextsDoesNotChangeTheScore) {
    const std::u16string texts[] = {u"Front Door", u"door", u"cam1 cam2 cam", u"Camera Back", u"ca cam came"};
    for (const std::u16string& x : texts) {
        for (const std::u16string& y : texts) {
            EXPECT_DOUBLE_EQ(ComputeNameSimilarity(x, y), ComputeNameSimilarity(y, x));
        }
    }
}

TEST(NameSimilarityTest, HugeTextsAreScoredOnTheirFirstWordsOnly) {
    std::u16string many;
    for (size_t i = 0; i < 100000; ++i) many += u"w ";
    // Only kMaxNameSimilarityWords words count: 1 pair of score 1 over that many words.
    EXPECT_DOUBLE_EQ(ComputeNameSimilarity(many, u"w"), 1.0 / kMaxNameSimilarityWords);
    // Two huge texts finish quickly and stay bounded by the word cap.
    const double both = ComputeNameSimilarity(many, many);
    EXPECT_DOUBLE_EQ(both, static_cast<double>(kMaxNameSimilarityWords));
}
