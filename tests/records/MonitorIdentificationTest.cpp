/*
 * Round-trips a login record through XML and checks the query string built from it. WriteRecord
 * puts the record under a qvx:Message root and ReadRecord parses that text back, so writing and
 * reading are tested against each other while the golden text pins child order and escaping. The
 * remaining tests cover partial input, equality and URL encoding. Each test builds its own
 * records, so they can run in any order.
 */
#include "records/MonitorIdentification.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/XMLNamespace.h"
#include "tests/records/RecordText.h"
#include "tests/support/XmlLintCheck.h"

namespace {

using record_text::ReadRecord;
using record_text::WriteRecord;

TEST(MonitorIdentificationTest, IsWrittenAsGoldenTextAndReadBack) {
    CMonitorIdentification identification;
    // The angle brackets here and the ampersand and U+00E9 below force both XML escaping and UTF-8
    // output: U+00E9 has to leave as the two bytes C3 A9.
    identification.UserName = u"anna <ops>";
    identification.Password = u"p&ss \u00e9";
    EXPECT_EQ(identification.GetType(), 9);
    const std::string text = WriteRecord(identification);
    EXPECT_EQ(text,
              "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:MonitorIdentification>"
              "<qvx:UserName>anna &lt;ops&gt;</qvx:UserName><qvx:Password>p&amp;ss \xc3\xa9</qvx:Password>"
              "</qvx:MonitorIdentification></qvx:Message>");
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;

    CMonitorIdentification back;
    ASSERT_TRUE(ReadRecord(text, back));
    EXPECT_TRUE(back.Equals(identification));
}

TEST(MonitorIdentificationTest, ReadingKeepsFieldsWhoseChildIsMissing) {
    CMonitorIdentification identification;
    identification.UserName = u"before";
    identification.Password = u"secret";
    ASSERT_TRUE(
        ReadRecord("<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:MonitorIdentification>"
                   "<qvx:Password>new</qvx:Password></qvx:MonitorIdentification></qvx:Message>",
                   identification));
    // The XML has no UserName child, so the value set before the read survives, while Password is
    // replaced.
    EXPECT_EQ(identification.UserName, u"before");
    EXPECT_EQ(identification.Password, u"new");
}

TEST(MonitorIdentificationTest, EqualsComparesBothFieldsExactly) {
    CMonitorIdentification a;
    a.UserName = u"User";
    a.Password = u"pw";
    CMonitorIdentification b(a);
    EXPECT_TRUE(a.Equals(b));
    b.UserName = u"user";
    EXPECT_FALSE(a.Equals(b));
    b = a;
    // The trailing blank alone must make the records differ, so equality may not trim, just as the
    // case above shows that it may not fold case.
    b.Password = u"pw ";
    EXPECT_FALSE(a.Equals(b));
}

TEST(MonitorIdentificationTest, QueryStringCases) {
    struct Case {
        const char16_t* user;
        const char16_t* password;
        bool includePassword;
        bool result;
        const char* expected;  // `out` afterwards; it starts as "untouched"
    };
    // A blank becomes %20 and an ampersand %26, while a slash stays as it is; U+00FC is encoded
    // from its UTF-8 bytes as %C3%BC. An empty password drops its parameter and still succeeds,
    // but an empty user name fails.
    const Case cases[] = {
        {u"John Smith", u"a&b", true, true, "username=John%20Smith&password=a%26b"},
        {u"John Smith", u"a&b", false, true, "username=John%20Smith"},
        {u"john", u"", true, true, "username=john"},
        {u"", u"pw", true, false, "untouched"},
        {u"j\u00fcrg/x", u"=?", true, true, "username=j%C3%BCrg/x&password=%3D%3F"},
    };
    for (const Case& c : cases) {
        CMonitorIdentification identification;
        identification.UserName = c.user;
        identification.Password = c.password;
        std::string out = "untouched";
        EXPECT_EQ(identification.FormatQueryString(out, c.includePassword), c.result) << c.expected;
        EXPECT_EQ(out, c.expected);
    }
}

}  // namespace
