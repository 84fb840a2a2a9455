#include "records/SoftwareUpdatesConfiguration.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/XMLNamespace.h"
#include "tests/support/XmlLintCheck.h"

namespace {

template <class Record>
std::string WriteMessage(Record& record) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    record.ToXML(root);
    std::string text;
    document.ToUTF8Text(text);
    return text;
}

template <class Record>
bool ReadMessage(const std::string& text, Record& record) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(text);
    if (!root.IsValid() || !root.GetFirstChild().IsValid()) return false;
    record.FromXML(root.GetFirstChild());
    return true;
}

TEST(SoftwareUpdatesConfigurationTest, DefaultsGoldenTextAndRoundTrip) {
    CSoftwareUpdatesConfiguration config;
    EXPECT_FALSE(config.EnableSoftwareUpdates);
    EXPECT_TRUE(config.RootDirectory.empty());
    EXPECT_EQ(config.GetType(), 11);
    const uint8_t* sentinel = nullptr;
    const uint8_t** out = &sentinel;
    EXPECT_EQ(config.GetBinaryData(out), 0);
    EXPECT_EQ(out, &sentinel);

    config.EnableSoftwareUpdates = true;
    config.RootDirectory = u"/srv/updates";
    const std::string text = WriteMessage(config);
    EXPECT_EQ(text,
              "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:SoftwareUpdatesConfig>"
              "<qvx:RootDirectory>/srv/updates</qvx:RootDirectory>"
              "<qvx:EnableSoftwareUpdates>True</qvx:EnableSoftwareUpdates>"
              "</qvx:SoftwareUpdatesConfig></qvx:Message>");
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;

    CSoftwareUpdatesConfiguration back;
    ASSERT_TRUE(ReadMessage(text, back));
    EXPECT_TRUE(back.EnableSoftwareUpdates);
    EXPECT_EQ(back.RootDirectory, u"/srv/updates");
}

TEST(SoftwareUpdatesConfigurationTest, ReadingAnEmptyElementKeepsEveryField) {
    CSoftwareUpdatesConfiguration config;
    config.EnableSoftwareUpdates = true;
    config.RootDirectory = u"kept";
    ASSERT_TRUE(ReadMessage("<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:SoftwareUpdatesConfig/>"
                            "<qvx:Other/></qvx:Message>",
                            config));
    EXPECT_TRUE(config.EnableSoftwareUpdates);
    EXPECT_EQ(config.RootDirectory, u"kept");
}

}  // namespace
