/*
 * Checks log records from their making to their output as XML or as a line of text. A
 * CXMLLogMessage takes a text and parameters, and a logger receives it with a level;
 * LogXMLTextIfLevel asks for the logger's level first, while Log and LogXMLText send without
 * asking. The line can come from FormatXMLMessageText, which walks an element tree, or from
 * AppendText on the message, and both must give the same characters. Much of the code compares
 * whole strings, so a change in attribute order, spacing or escaping fails here.
 */
#include "foundation/XMLLogMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundation/Utf8.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/XmlLintCheck.h"

namespace {

// Char streams cannot print char16_t text, so failure messages need it as UTF-8.
std::string Utf8(const std::u16string& text) { return WideToUTF8(text); }

// Starts from an empty string, so the result is just what the formatter appended. A null separator
// leaves the line without an ending.
std::u16string Render(CXMLElementRef element, const char16_t* separator = u"\r\n") {
    std::u16string text;
    FormatXMLMessageText(element, text, separator);
    return text;
}

TEST(XMLLogMessageTest, NullLoggerIsNeverEnabledAndNothingIsSent) {
    EXPECT_FALSE(IsLogLevelEnabled(nullptr, kLogLevelFailure));
    CXMLLogMessage message(u"Nobody listens");
    // With a null logger these calls must simply return; the test passes by getting through them.
    message.Log(nullptr, kLogLevelFailure);
    LogXMLText(nullptr, kLogLevelFailure, u"Nobody listens");
    LogXMLTextIfLevel(nullptr, kLogLevelFailure, u"Nobody listens");
}

TEST(XMLLogMessageTest, LoggerWithThresholdTwoReceivesLevelsTwoAndThreeOnly) {
    CMemoryLogger logger(kLogLevelNormal);
    struct Case {
        int32_t level;
        bool enabled;
    };
    // A level is enabled when it is equal to or above the logger's own: with threshold 2, level 1
    // is dropped and level 2 is kept.
    const Case cases[] = {{0, false}, {1, false}, {2, true}, {3, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(IsLogLevelEnabled(&logger, c.level), c.enabled) << c.level;
        LogXMLTextIfLevel(&logger, c.level, u"Level test");
    }
    const auto entries = logger.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Level, 2);
    EXPECT_EQ(entries[1].Level, 3);
    EXPECT_EQ(entries[0].Text, u"Level test");
    EXPECT_TRUE(entries[0].Parameters.empty());
}

TEST(XMLLogMessageTest, LogAndLogXMLTextDoNotTestTheLevelThemselves) {
    // The threshold is above both records sent below, yet both arrive. Callers of Log and
    // LogXMLText must test the level themselves if they want filtering.
    CMemoryLogger logger(kLogLevelFailure);
    LogXMLText(&logger, kLogLevelChatter, u"RTMP Packet");
    CXMLLogMessage message(u"RTMP HS 1 Complete");
    message.Log(&logger, kLogLevelDetail);
    const auto entries = logger.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Level, 0);
    EXPECT_EQ(entries[1].Text, u"RTMP HS 1 Complete");
    EXPECT_EQ(entries[1].Level, 1);
}

// Counts the calls a logging site makes.
class CCountingLogger : public IXMLLogger {
public:
    // The logger lives on the test's stack, so the reference count is a constant and nothing is
    // deleted on Release.
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    int32_t GetLogLevel() override {
        ++levelCalls;
        return kLogLevelNormal;
    }
    void WriteLog(int32_t, const CXMLLogMessage&) override { ++writeCalls; }
    int levelCalls = 0;
    int writeCalls = 0;
};

TEST(XMLLogMessageTest, UnwantedRecordCostsOneLevelQueryAndNoWrite) {
    CCountingLogger logger;
    // Detail is 1 and the logger's level is 2, so the call ends after the query. The failure
    // record further down adds one query and one write.
    LogXMLTextIfLevel(&logger, kLogLevelDetail, u"Detail");
    EXPECT_EQ(logger.levelCalls, 1);
    EXPECT_EQ(logger.writeCalls, 0);
    LogXMLTextIfLevel(&logger, kLogLevelFailure, u"Failure");
    EXPECT_EQ(logger.levelCalls, 2);
    EXPECT_EQ(logger.writeCalls, 1);
}

enum class ETestState : int32_t { Idle = 0, Running = 7 };

TEST(XMLLogMessageTest, ParameterValuesAreWrittenInTheirTextForms) {
    CXMLLogMessage message(u"Values");
    message.AddParameter(u"Int", int32_t{12654});
    // The literal 2147483648 does not fit a 32-bit int, so the smallest value is built by
    // subtraction.
    message.AddParameter(u"Negative", int32_t{-2147483647 - 1});
    message.AddParameter(u"Unsigned", uint32_t{4294967295u});
    message.AddParameter(u"Int64", int64_t{5000000000});
    message.AddParameter(u"MinInt64", INT64_MIN);
    // Where int64_t is long, long long is a separate type of the same size, so it needs a case of
    // its own.
    message.AddParameter(u"LongLong", 9876543210LL);
    message.AddParameter(u"True", true);
    message.AddParameter(u"False", false);
    message.AddParameter(u"Enum", ETestState::Running);
    // The literal is split after \x9F because a hex escape takes every hex digit that follows, and
    // the e of "Grüße" is one.
    message.AddParameter(u"Utf8", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC");
    message.AddParameter(u"Utf8String", std::string("caf\xC3\xA9"));
    message.AddParameter(u"Wide", u"\u00e9t\u00e9 \u2603");
    message.AddParameter(u"WideString", std::u16string(u"a\"b&c<d"));
    // The casts choose the parameter type, which a bare nullptr would leave open. A null text is
    // kept as a parameter with an empty value, not left out.
    message.AddParameter(u"NullText", static_cast<const char16_t*>(nullptr));
    message.AddParameter(u"NullUtf8", static_cast<const char*>(nullptr));
    // Pointers are written with 16 upper-case hex digits, padded with zeros, so 0xABCDEF12 gains
    // eight leading zeros and null is all zeros.
    message.AddParameter(u"Pointer", reinterpret_cast<const void*>(uintptr_t{0xABCDEF12}));
    message.AddParameter(u"NullPointer", static_cast<const void*>(nullptr));

    CMemoryLogger logger;
    message.Log(&logger, kLogLevelNormal);
    const auto entry = logger.Entries().at(0);
    struct Case {
        const char16_t* name;
        const char16_t* value;
    };
    const Case cases[] = {
        {u"Int", u"12654"},
        {u"Negative", u"-2147483648"},
        {u"Unsigned", u"4294967295"},
        {u"Int64", u"5000000000"},
        {u"MinInt64", u"-9223372036854775808"},
        {u"LongLong", u"9876543210"},
        {u"True", u"True"},
        {u"False", u"False"},
        {u"Enum", u"7"},
        {u"Utf8", u"Gr\u00fc\u00dfe \u20ac"},
        {u"Utf8String", u"caf\u00e9"},
        {u"Wide", u"\u00e9t\u00e9 \u2603"},
        {u"WideString", u"a\"b&c<d"},
        {u"NullText", u""},
        {u"NullUtf8", u""},
        {u"Pointer", u"0x00000000ABCDEF12"},
        {u"NullPointer", u"0x0000000000000000"},
    };
    // This must stop the test on a mismatch, since the loop indexes both lists by the same i.
    ASSERT_EQ(entry.Parameters.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(entry.Parameters[i].first, cases[i].name) << "parameters keep the order they were added";
        EXPECT_EQ(Utf8(entry.Parameters[i].second), Utf8(cases[i].value)) << Utf8(cases[i].name);
    }
}

TEST(XMLLogMessageTest, RecordIsWrittenAsOneLineWithTheNamespaceDeclaredOnceOnTheRoot) {
    CXMLLogMessage message(u"Connection accepted");
    message.AddParameter(u"Port", 12654);
    message.AddParameter(u"Secure", true);
    std::string xml;
    ASSERT_TRUE(message.GetDocument().ToUTF8Text(xml));
    // The namespace declaration follows the root's own attribute, and the parameters rely on it
    // without repeating it.
    EXPECT_EQ(xml,
              "<qvx:Message qvx:Text=\"Connection accepted\" xmlns:qvx=\"urn:quorvex:qvx\">"
              "<qvx:Parameter qvx:Name=\"Port\" qvx:Value=\"12654\"/>"
              "<qvx:Parameter qvx:Name=\"Secure\" qvx:Value=\"True\"/>"
              "</qvx:Message>");
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(xml, &diagnostics)) << diagnostics;
}

TEST(XMLLogMessageTest, RecordWithoutParametersIsAnEmptyElement) {
    CXMLLogMessage message(u"Missing remote connection token");
    std::string xml;
    ASSERT_TRUE(message.GetDocument().ToUTF8Text(xml));
    EXPECT_EQ(xml, "<qvx:Message qvx:Text=\"Missing remote connection token\" xmlns:qvx=\"urn:quorvex:qvx\"/>");
    EXPECT_TRUE(XmlLintAccepts(xml));
}

TEST(XMLLogMessageTest, TextAndValuesWithMarkupCharactersStayWellFormed) {
    CXMLLogMessage message(u"Error opening file <a&b>: \"x\" 'y'");
    message.AddParameter(u"Path", u"/tmp/a&b<c>\"d\"'e'");
    message.AddParameter(u"Name", "\xE2\x82\xAC & more");
    std::string xml;
    ASSERT_TRUE(message.GetDocument().ToUTF8Text(xml));
    // All five predefined entities are used in attribute values, the apostrophe included, although
    // the values stand in double quotes. The euro sign stays as raw UTF-8 bytes.
    EXPECT_EQ(xml,
              "<qvx:Message qvx:Text=\"Error opening file &lt;a&amp;b&gt;: &quot;x&quot; &apos;y&apos;\" "
              "xmlns:qvx=\"urn:quorvex:qvx\">"
              "<qvx:Parameter qvx:Name=\"Path\" qvx:Value=\"/tmp/a&amp;b&lt;c&gt;&quot;d&quot;&apos;e&apos;\"/>"
              "<qvx:Parameter qvx:Name=\"Name\" qvx:Value=\"\xE2\x82\xAC &amp; more\"/>"
              "</qvx:Message>");
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(xml, &diagnostics)) << diagnostics;

    // Reading the text back shows that the escaping is undone exactly, not just that the output is
    // well formed.
    CXMLElement reread;
    CXMLElementRef root = reread.LoadFromText(xml);
    ASSERT_TRUE(root.IsValid());
    std::u16string text;
    ASSERT_TRUE(root.GetAttribute(u"qvx:Text", text));
    EXPECT_EQ(text, u"Error opening file <a&b>: \"x\" 'y'");
}

TEST(XMLLogMessageTest, TextWithEmbeddedNulKeepsItsWholeLength) {
    // The length is 6 + 1 + 5 = 12. Without it the string would end at the NUL and hold only
    // "before".
    const std::u16string text(u"before\0after", 12);
    CXMLLogMessage message(text);
    std::u16string stored;
    ASSERT_TRUE(message.GetRoot().GetAttribute(u"qvx:Text", stored));
    EXPECT_EQ(stored, text);
    // A null text still makes the attribute, so GetAttribute succeeds and replaces the earlier
    // content of stored with an empty string.
    CXMLLogMessage nullText(static_cast<const char16_t*>(nullptr));
    ASSERT_TRUE(nullText.GetRoot().GetAttribute(u"qvx:Text", stored));
    EXPECT_EQ(stored, u"");
}

TEST(XMLLogMessageTest, RenderingGivesTextThenQuotedParametersThenSeparator) {
    CXMLLogMessage message(u"Server started");
    message.AddParameter(u"Port", 12654);
    message.AddParameter(u"Secure", true);
    EXPECT_EQ(Render(message.GetRoot()), u"Server started Port=\"12654\" Secure=\"True\"\r\n");
    // A null separator drops only the line ending; the text and parameters stay the same.
    EXPECT_EQ(Render(message.GetRoot(), nullptr), u"Server started Port=\"12654\" Secure=\"True\"");
}

TEST(XMLLogMessageTest, RenderingAppendsToWhatTheTextHeld) {
    CXMLLogMessage message(u"Second");
    std::u16string text = u"First\r\n";
    FormatXMLMessageText(message.GetRoot(), text, u"\r\n");
    EXPECT_EQ(text, u"First\r\nSecond\r\n");
}

TEST(XMLLogMessageTest, RenderingWithoutTextStartsWithTheParametersOfAMessageRoot) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    CXMLElementRef parameter = root.AddChild(u"qvx:Parameter", kQvxNamespaceURI);
    parameter.SetAttribute(u"qvx:Name", kQvxNamespaceURI, u"Type");
    parameter.SetAttribute(u"qvx:Value", kQvxNamespaceURI, 56);
    // Each parameter brings its own leading space, so a line without a text begins with one. The
    // name qvx:Message is not shown in place of the missing text, unlike other element names.
    EXPECT_EQ(Render(root), u" Type=\"56\"\r\n");
}

TEST(XMLLogMessageTest, RenderingShowsOtherElementNamesAndValuesUnencoded) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Event");
    CXMLElementRef parameter = root.AddChild(u"qvx:Parameter");
    parameter.SetAttribute(u"qvx:Name", nullptr, u"Path");
    parameter.SetAttribute(u"qvx:Value", nullptr, u"a\"&<b>");
    root.AddChild(u"qvx:Parameter");  // no name, no value
    // Without a qvx:Text the element's name opens the line. Values are shown as they are, so a
    // quote inside one is not marked and the line cannot be reliably split back into parameters.
    // The parameter with neither attribute still appears, as a space followed by =\"\".
    EXPECT_EQ(Render(root, u"|"), u"qvx:Event Path=\"a\"&<b>\" =\"\"|");
}

TEST(XMLLogMessageTest, RenderingWalksOtherChildrenInDocumentOrderAfterTheParentLine) {
    CXMLLogMessage message(u"Top");
    message.AddParameter(u"A", 1);
    // GetRoot gives access to the tree, so nested elements can be added beside the parameters.
    CXMLElementRef first = message.GetRoot().AddChild(u"qvx:Message", kQvxNamespaceURI);
    first.SetAttribute(u"qvx:Text", nullptr, u"Inner one");
    CXMLElementRef grandChild = first.AddChild(u"qvx:Detail");
    grandChild.AddChild(u"qvx:Parameter").SetAttribute(u"qvx:Name", nullptr, u"G");
    first.AddChild(u"qvx:Parameter").SetAttribute(u"qvx:Name", nullptr, u"B");
    message.GetRoot().AddChild(u"qvx:Message");  // no text, named "qvx:Message": an empty line
    // C is added after the child elements but must still show on the top line: an element's
    // parameters are all gathered before its other children are walked. In the same way B comes
    // before the line of qvx:Detail, which was added earlier.
    message.AddParameter(u"C", 3);
    EXPECT_EQ(Render(message.GetRoot(), u"\n"),
              u"Top A=\"1\" C=\"3\"\n"
              u"Inner one B=\"\"\n"
              u"qvx:Detail G=\"\"\n"
              u"\n");
}

TEST(XMLLogMessageTest, RenderingEmptyHandleAppendsNothing) {
    std::u16string text = u"kept";
    // Not even the separator is appended, so an empty handle leaves no blank line.
    FormatXMLMessageText(CXMLElementRef(), text, u"\r\n");
    EXPECT_EQ(text, u"kept");
}

TEST(XMLLogMessageTest, RenderingVeryDeepTreeDoesNotRecurse) {
    // A walk with one call frame per level could exhaust the stack at this depth. Building and
    // destroying the tree have to cope with the same depth.
    constexpr int kDepth = 200000;
    CXMLElement document;
    CXMLElementRef element = document.CreateRoot(u"qvx:Message");
    for (int i = 0; i < kDepth; ++i) element = element.AddChild(u"d");
    std::u16string text;
    FormatXMLMessageText(document.GetRoot(), text, u"\n");
    // The root has no text and gives only its separator, 1 character; each d gives "d" and a
    // separator, 2 characters. That makes 1 + 400000 = 400001.
    EXPECT_EQ(text.size(), static_cast<size_t>(1 + kDepth * 2));
}

TEST(XMLLogMessageTest, MemoryLoggerKeepsRenderedAndXMLForms) {
    CMemoryLogger logger;
    CXMLLogMessage message(u"Binary packet allocation failure");
    message.AddParameter(u"Type", 56);
    message.Log(&logger, kLogLevelFailure);
    ASSERT_TRUE(logger.Contains(u"Binary packet allocation failure"));
    const auto entry = logger.Find(u"Binary packet allocation failure");
    // The memory logger renders with a bare line feed, not with the CR LF used by Render here.
    EXPECT_EQ(entry.Rendered, u"Binary packet allocation failure Type=\"56\"\n");
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Type"), u"56");
    EXPECT_NE(entry.XML.find("<qvx:Parameter qvx:Name=\"Type\" qvx:Value=\"56\"/>"), std::string::npos);
    EXPECT_FALSE(logger.Contains(u"Other"));
}

// A logger that shows records as lines gets them without the document being made; the line is the
// one the document renders, whatever the texts hold.
TEST(XMLLogMessageTest, AppendedTextIsTheRenderedDocumentWithoutMakingIt) {
    // Both messages are filled by the same code, so a difference between the two lines can only
    // come from the way they are rendered.
    const auto fill = [](CXMLLogMessage& message) {
        // The length is 2 + 2 + 18 + 1 = 23, which takes in the final control character.
        message.AddParameter(u"Query", std::string("/a\r\nAccess file loaded\x01", 23));
        message.AddParameter(u"Nul", std::u16string(u"a\0b", 3));
        message.AddParameter(u"N\nme", u"tab\there\x7F\x85 \u2028\u2029 \u00e9\\x");
        message.AddParameter(u"Port", uint32_t{51234});
        // A null name must be handled alike on both paths, just as a null value is.
        message.AddParameter(static_cast<const char16_t*>(nullptr), true);
        message.AddParameter(u"Pointer", reinterpret_cast<const void*>(uintptr_t{0xABCDEF12}));
    };
    for (const char16_t* text : {u"Reliable Connection Beginning", u"Text\r\nForged", u""}) {
        CXMLLogMessage shown(text);
        fill(shown);
        // The prefix shows that AppendText adds to the string and does not replace it.
        std::u16string line = u"before ";
        shown.AppendText(line, u"\r\n");
        // A second message is needed because GetRoot makes the document. Asking shown for its root
        // would make the later AppendText no longer a test of a message without one.
        CXMLLogMessage stored(text);
        fill(stored);
        EXPECT_EQ(line, u"before " + Render(stored.GetRoot())) << Utf8(text);
        std::u16string bare;
        // The same message is rendered a second time, so AppendText must not use up the
        // parameters.
        shown.AppendText(bare, nullptr);
        EXPECT_EQ(bare, Render(stored.GetRoot(), nullptr)) << Utf8(text);
    }
}

// Once a logger has the document, it is the record: parameters added later go into it, and a change
// made to it shows in the line.
TEST(XMLLogMessageTest, TheDocumentHandedOutStaysTheRecord) {
    CXMLLogMessage message(u"Upload");
    message.AddParameter(u"File", u"a.bin");
    // This is the step that creates the document. From here on AppendText has to render the tree,
    // or the added child would be lost from the line.
    message.GetRoot().AddChild(u"qvx:Detail", kQvxNamespaceURI).SetAttribute(u"qvx:Text", kQvxNamespaceURI, u"ok");
    message.AddParameter(u"Bytes", int64_t{4096});
    std::u16string line;
    message.AppendText(line, u"\r\n");
    // Bytes joins the parent's line although it was added after the child. The child's line is
    // "ok" because its qvx:Text takes the place of its element name.
    EXPECT_EQ(line, u"Upload File=\"a.bin\" Bytes=\"4096\"\r\nok\r\n");
    EXPECT_EQ(line, Render(message.GetRoot()));
}

}  // namespace

TEST(XMLLogMessageTest, RenderingEscapesControlCharactersSoAPeerCannotStartALine) {
    CXMLLogMessage message(u"Text\r\nForged");
    message.AddParameter(u"Query", std::string("/a\r\nAccess file loaded\x01", 23));
    message.AddParameter(u"Nul", std::u16string(u"a\0b", 3));
    message.AddParameter(u"N\nme", u"tab\there\x7F\x85 \u2028\u2029 \u00e9\\x");
    EXPECT_EQ(Render(message.GetRoot()),
              u"Text\\x0D\\x0AForged Query=\"/a\\x0D\\x0AAccess file loaded\\x01\" Nul=\"a\\x00b\" "
              u"N\\x0Ame=\"tab\\x09here\\x7F\\x85 \\u2028\\u2029 \u00e9\\x\"\r\n");
}
