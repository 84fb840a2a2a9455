/*
 * Checks the software updates settings record: its defaults, its exact XML and what reading leaves
 * unchanged. Text is produced by WriteRecord and parsed by ReadRecord, so one test covers both
 * directions, and the other reads an element without children into a filled record.
 */
#include "records/SoftwareUpdatesConfiguration.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/XMLNamespace.h"
#include "tests/records/RecordText.h"
#include "tests/support/XmlLintCheck.h"

namespace {

using record_text::ReadRecord;
using record_text::WriteRecord;

TEST(SoftwareUpdatesConfigurationTest, DefaultsGoldenTextAndRoundTrip) {
    CSoftwareUpdatesConfiguration config;
    EXPECT_FALSE(config.EnableSoftwareUpdates);
    EXPECT_TRUE(config.RootDirectory.empty());
    EXPECT_EQ(config.GetType(), 11);
    // This record has no attachment. `out` points at a known address beforehand, so the checks
    // show that GetBinaryData returns 0 and also leaves the caller's pointer alone.
    const uint8_t* sentinel = nullptr;
    const uint8_t** out = &sentinel;
    EXPECT_EQ(config.GetBinaryData(out), 0);
    EXPECT_EQ(out, &sentinel);

    config.EnableSoftwareUpdates = true;
    config.RootDirectory = u"/srv/updates";
    const std::string text = WriteRecord(config);
    EXPECT_EQ(text,
              "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:SoftwareUpdatesConfig>"
              "<qvx:RootDirectory>/srv/updates</qvx:RootDirectory>"
              "<qvx:EnableSoftwareUpdates>True</qvx:EnableSoftwareUpdates>"
              "</qvx:SoftwareUpdatesConfig></qvx:Message>");
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;

    CSoftwareUpdatesConfiguration back;
    ASSERT_TRUE(ReadRecord(text, back));
    EXPECT_TRUE(back.EnableSoftwareUpdates);
    EXPECT_EQ(back.RootDirectory, u"/srv/updates");
}

TEST(SoftwareUpdatesConfigurationTest, ReadingAnEmptyElementKeepsEveryField) {
    CSoftwareUpdatesConfiguration config;
    config.EnableSoftwareUpdates = true;
    config.RootDirectory = u"kept";
    // ReadRecord hands over the first element under the root, so the sibling qvx:Other is not
    // looked at. The read succeeds, but with no children present both fields keep their values.
    ASSERT_TRUE(
        ReadRecord("<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:SoftwareUpdatesConfig/>"
                   "<qvx:Other/></qvx:Message>",
                   config));
    EXPECT_TRUE(config.EnableSoftwareUpdates);
    EXPECT_EQ(config.RootDirectory, u"kept");
}

}  // namespace
