/*
 * Checks that a double written as an XML attribute uses the shortest decimal text that reads back
 * to the same value. One function does both jobs, with a flag choosing between writing and
 * reading, and its result tells whether the attribute was handled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "records/ExactDoubleText.h"

namespace {

TEST(ExactDoubleTextTest, WritesShortestTextThatReadsBackExactly) {
    struct Case {
        double value;
        const char16_t* text;
    };
    // Shortest does not mean rounded: 0.1 + 0.2 needs all 17 digits, as 0.3 would read back as a
    // different double. The largest and smallest positive doubles cover the ends of the exponent
    // range.
    const Case cases[] = {
        {1.0, u"1"},
        {-0.5, u"-0.5"},
        {32.0853412, u"32.0853412"},
        {-122.41941550000001, u"-122.41941550000001"},
        {1e-05, u"1e-05"},
        {0.1 + 0.2, u"0.30000000000000004"},
        {std::numeric_limits<double>::max(), u"1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), u"5e-324"},
    };
    for (const Case& c : cases) {
        CXMLElement document;
        CXMLElementRef element = document.CreateRoot(u"qvx:Point");
        double value = c.value;
        ASSERT_TRUE(SerializeAttributeExactDouble(element, u"qvx:Latitude", true, value));
        std::u16string text;
        ASSERT_TRUE(element.GetAttribute(u"qvx:Latitude", text));
        EXPECT_EQ(text, c.text);
        double back = 0.0;
        ASSERT_TRUE(SerializeAttributeExactDouble(element, u"qvx:Latitude", false, back));
        EXPECT_EQ(back, c.value);
    }
}

TEST(ExactDoubleTextTest, ReadsShortFormsAndKeepsValueWhenMissing) {
    CXMLElement document;
    CXMLElementRef element = document.CreateRoot(u"qvx:Point");
    // The reader also accepts text the writer would not produce: "3.5e+01" reads as 35.
    element.SetAttribute(u"qvx:Latitude", nullptr, u"3.5e+01");
    double value = 7.0;
    EXPECT_FALSE(SerializeAttributeExactDouble(element, u"qvx:Longitude", false, value));
    EXPECT_EQ(value, 7.0);
    EXPECT_TRUE(SerializeAttributeExactDouble(element, u"qvx:Latitude", false, value));
    EXPECT_EQ(value, 35.0);
    EXPECT_FALSE(SerializeAttributeExactDouble(CXMLElementRef(), u"qvx:Latitude", true, value));

    double nan = std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(SerializeAttributeExactDouble(element, u"qvx:Latitude", true, nan));
    // NaN is unequal to itself, so the result is tested with isnan instead of a comparison.
    EXPECT_TRUE(SerializeAttributeExactDouble(element, u"qvx:Latitude", false, value));
    EXPECT_TRUE(std::isnan(value));
}

}  // namespace
