// The tracker report parser: both text families, the field readers and the refusals.
#include <gtest/gtest.h>

#include <string>

#include "connection/TrackerMessage.h"

namespace {

const char kVersion1[] =
    "*HQ,4109179024,V1,120517,A,5105.9792,N,00207.9551,W,000.00,000,061216,FFFFFBFF,234,10,0,0,6#";

// Passes the exact length, so the parser gets the text as pointer and size and need not look for a
// terminating zero.
bool Parse(STrackerMessage& message, const std::string& text) {
    return message.Parse(text.data(), static_cast<int32_t>(text.size()));
}

// Positions are degrees and minutes run together. 5105.9792 N is 51 + 5.9792 / 60 = 51.0996533,
// and 00207.9551 W is -(2 + 7.9551 / 60) = -2.132585. The date 061216 is day, month, year.
TEST(TrackerMessageTest, VersionOneReportGivesPositionAndTimeSinceEpoch) {
    STrackerMessage message;
    ASSERT_TRUE(Parse(message, kVersion1));
    EXPECT_EQ(STrackerMessage::tkHQ, message.iKind);
    EXPECT_EQ("4109179024", message.strId);
    EXPECT_EQ(STrackerMessage::tfPosition | STrackerMessage::tfTime, message.dwFlags);
    EXPECT_NEAR(51.09965333, message.dLatitude, 1e-8);
    EXPECT_NEAR(-2.132585, message.dLongitude, 1e-8);
    EXPECT_EQ(1481025917u, message.dwTime);  // 2016-12-06 12:05:17 UTC
    EXPECT_EQ(2016, message.iYear);
    EXPECT_EQ(12, message.iMonth);
    EXPECT_EQ(6, message.iDay);
    std::string reply;
    message.BuildReply(&reply);
    // The reply repeats the report's id and its time of day, 120517, with CK between them.
    EXPECT_EQ("*HQ,4109179024,CK,120517#", reply);
}

// The V after the time marks the fix as not valid. The coordinates in the text are well formed,
// but they are not taken and the latitude stays 0.
TEST(TrackerMessageTest, InvalidFixKeepsIdAndTimeButSetsNoPosition) {
    STrackerMessage message;
    ASSERT_TRUE(
        Parse(message, "*HQ,4109179024,V1,120517,V,5105.9792,N,00207.9551,W,000.00,000,061216,FFFFFBFF#"));
    EXPECT_EQ("4109179024", message.strId);
    EXPECT_EQ(STrackerMessage::tfTime, message.dwFlags);
    EXPECT_EQ(0.0, message.dLatitude);
}

// The three numbers after CK are signal, count and battery: 31 gives a signal of 1.0 and 100 a
// battery of 1.0. South makes the latitude negative: -(48 + 7.0380 / 60) = -48.1173.
TEST(TrackerMessageTest, VersionFourCheckReportCarriesSignalCountAndBattery) {
    STrackerMessage message;
    ASSERT_TRUE(
        Parse(message, "*HQ,1234567890,V4,CK,31,7,100,083000,A,4807.0380,S,01131.0000,E,0,0,010120,x#"));
    EXPECT_EQ(STrackerMessage::tkHQ, message.iKind);
    EXPECT_EQ(STrackerMessage::tfPosition | STrackerMessage::tfTime | STrackerMessage::tfBattery |
                  STrackerMessage::tfSignal | STrackerMessage::tfCount,
              message.dwFlags);
    EXPECT_DOUBLE_EQ(1.0, message.dSignal);
    EXPECT_EQ(7, message.iCount);
    EXPECT_DOUBLE_EQ(1.0, message.dBattery);
    EXPECT_NEAR(-48.1173, message.dLatitude, 1e-9);
    EXPECT_NEAR(11.516666667, message.dLongitude, 1e-8);
    EXPECT_EQ(1577867400u, message.dwTime);  // 2020-01-01 08:30:00 UTC
}

// The battery field is a percentage, 55 giving 0.55. Two-digit years count from 2000, so 99
// becomes 2099 and not 1999.
TEST(TrackerMessageTest, LinkReportGivesTimeDateAndBattery) {
    STrackerMessage message;
    ASSERT_TRUE(Parse(message, "*HQ,777,LINK,235959,1,2,55,0,0,311299,0#"));
    EXPECT_EQ(STrackerMessage::tfTime | STrackerMessage::tfBattery, message.dwFlags);
    EXPECT_DOUBLE_EQ(0.55, message.dBattery);
    EXPECT_EQ(2099, message.iYear);
}

// Parses three texts into one message on purpose: the last must end with no flags although the one
// before it set position and time, so Parse has to clear earlier results.
TEST(TrackerMessageTest, ImeiForms) {
    STrackerMessage message;
    ASSERT_TRUE(Parse(message, "359710045678901;"));
    EXPECT_EQ(STrackerMessage::tkIMEI, message.iKind);
    EXPECT_EQ("359710045678901", message.strId);
    EXPECT_EQ(0u, message.dwFlags);

    ASSERT_TRUE(Parse(
        message, "imei:359710045678901,tracker,1612061205,,F,120517.000,A,5105.9792,N,00207.9551,W,0.00,0;"));
    EXPECT_EQ(STrackerMessage::tkIMEI, message.iKind);
    EXPECT_EQ(STrackerMessage::tfPosition | STrackerMessage::tfTime, message.dwFlags);
    // The seconds since midnight, 43517, without a date: dwTime is not a time since the epoch in
    // this form.
    EXPECT_EQ(12u * 3600 + 5 * 60 + 17, message.dwTime);
    EXPECT_EQ(0, message.iHour);  // this form fills only the seconds of the day
    EXPECT_NEAR(-2.132585, message.dLongitude, 1e-8);

    // Without a fix marker the report is taken with its id only.
    ASSERT_TRUE(Parse(message, "imei:359710045678901,tracker,1612061205,,L,,,,,,,,;"));
    EXPECT_EQ(0u, message.dwFlags);
}

// Each text breaks one rule for the report as a whole, and then Parse fails and the kind stays
// tkNone. A new message per case keeps an earlier result from hiding a wrong one.
TEST(TrackerMessageTest, RefusedTexts) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty id", "*HQ,,V1,120517,A,5105.9792,N,00207.9551,W,0,0,061216,x#"},
        {"no terminator", "*HQ,1,V1,120517,A,5105.9792,N,00207.9551,W,0,0,061216"},
        {"too few commas for V1", "*HQ,1,V1,120517,A,5105.9792,N#"},
        {"unknown kind", "*HQ,1,XX,120517,A,5105.9792,N,00207.9551,W,0,0,061216,x#"},
        {"V4 without CK", "*HQ,1,V4,XX,31,7,100,083000,A,4807.0380,S,01131.0000,E,0,0,010120,x#"},
        {"imei too few commas", "imei:359710045678901,tracker,F;"},
        {"imei without id", "imei:,a,b,c,F,120517,A,5105.9792,N,00207.9551,W,0;"},
        {"id too long",
         "*HQ," + std::string(33, '1') + ",V1,120517,A,5105.9792,N,00207.9551,W,0,0,061216,x#"},
        {"id with control byte",
         "*HQ,12\x01"
         "3,V1,120517,A,5105.9792,N,00207.9551,W,0,0,061216,x#"},
        {"15 digits with a letter", "35971004567890x;"},
        {"over-long text", "*HQ,1,LINK,235959,1,2,55,0,0,311299," + std::string(5000, 'x') + "#"},
        {"garbage", "hello#"},
    };
    for (const Case& c : cases) {
        STrackerMessage message;
        EXPECT_FALSE(Parse(message, c.text)) << c.name;
        EXPECT_EQ(STrackerMessage::tkNone, message.iKind) << c.name;
    }
    STrackerMessage message;
    // Null text is refused even with a positive length, and length 0 even with text present.
    EXPECT_FALSE(message.Parse(nullptr, 5));
    EXPECT_FALSE(message.Parse("#", 0));
}

// A bad field does not fail the report: Parse still succeeds, and what shows the loss is the
// missing flag. Position needs both coordinates and their hemispheres, so one bad part drops
// tfPosition while the time is kept.
TEST(TrackerMessageTest, FieldReadersLeaveTheMessageUnchangedWhenTheirFieldFails) {
    struct Case {
        const char* name;
        const char* text;
        uint32_t flags;
    };
    const Case cases[] = {
        // The date still sets the time flag when the time of day fails.
        {"short time", "*HQ,1,V1,1205,A,5105.9792,N,00207.9551,W,0,0,061216,x#",
         STrackerMessage::tfPosition | STrackerMessage::tfTime},
        {"minutes with two dots", "*HQ,1,V1,120517,A,5105.97.92,N,00207.9551,W,0,0,061216,x#",
         STrackerMessage::tfTime},
        {"minutes too long", "*HQ,1,V1,120517,A,5105.97920000000000000000,N,00207.9551,W,0,0,061216,x#",
         STrackerMessage::tfTime},
        {"hemisphere of two", "*HQ,1,V1,120517,A,5105.9792,NN,00207.9551,W,0,0,061216,x#",
         STrackerMessage::tfTime},
        {"no minutes", "*HQ,1,V1,120517,A,51,N,002,W,0,0,061216,x#", STrackerMessage::tfTime},
        {"month 13 keeps the flag, time 0", "*HQ,1,V1,120517,V,5105.9792,N,00207.9551,W,0,0,061316,x#",
         STrackerMessage::tfTime},
        {"battery of four digits", "*HQ,1,LINK,235959,1,2,1000,0,0,311299,0#", STrackerMessage::tfTime},
    };
    for (const Case& c : cases) {
        STrackerMessage message;
        EXPECT_TRUE(Parse(message, c.text)) << c.name;
        EXPECT_EQ(c.flags, message.dwFlags) << c.name;
    }
    STrackerMessage message;
    // Month 13 passes as a field but makes no valid date. Callers therefore can meet tfTime
    // together with a dwTime of 0.
    ASSERT_TRUE(Parse(message, "*HQ,1,V1,120517,V,5105.9792,N,00207.9551,W,0,0,061316,x#"));
    EXPECT_EQ(0u, message.dwTime);
}

}  // namespace
