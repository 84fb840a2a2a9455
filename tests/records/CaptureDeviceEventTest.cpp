/*
 * Checks how SCaptureDeviceEvent travels as an XML element and as plain attribute text, and how it
 * compares. The event's type decides which of index, name and value are carried, so many tests
 * fill all of them through FullEvent and then look at what is written and what arrives in a second
 * record. Reading lays the carried fields over the record it is given, so defaults can be checked
 * only on a fresh one. Equality leaves out some fields, and tests that care about those compare
 * them separately.
 */
#include "records/CaptureDeviceEvent.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "foundation/Utf8.h"
#include "tests/records/RecordText.h"
#include "tests/support/XmlLintCheck.h"

// Readable failure output.
static void PrintTo(const SCaptureDeviceEvent& e, std::ostream* os) {
    *os << "{Type " << e.Type << ", DeviceID " << e.DeviceID << ", Index " << e.Index << ", Value " << e.Value
        << ", DoubleValue " << e.DoubleValue << ", Name \"" << WideToUTF8(e.Name) << "\", Comment \""
        << WideToUTF8(e.Comment) << "\"}";
}

namespace {

using record_text::ReadRecord;
using record_text::WriteRecord;

// The attribute names of the written event element.
std::string AttributeNames(SCaptureDeviceEvent& event) {
    // Inspects the element tree directly, without a trip through text. Names are joined in the
    // order in which the node holds them, which is alphabetical in the expected strings.
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    event.ToXML(root);
    std::string names;
    CXMLNode* node = root.GetFirstChild().GetNode();
    // Reached when ToXML added no element, as happens for type 0; the marker cannot be mistaken
    // for a list of names.
    if (node == nullptr) return "<none>";
    for (const auto& attribute : node->GetAttributes()) {
        if (!names.empty()) names += ' ';
        names += WideToUTF8(attribute.first);
    }
    return names;
}

// Each field differs from its default, so a field that was not carried can be recognised after
// reading: Index falls back to -1 and Name to empty. Comment stays empty and therefore adds no
// attribute to the expected names.
SCaptureDeviceEvent FullEvent(int32_t type) {
    SCaptureDeviceEvent event;
    event.Type = type;
    event.DeviceID = 1001;
    event.Index = 3;
    // Too large for 32 bits, so a narrowing anywhere on the way would change it.
    event.Value = 7000000000;
    // Exactly representable in binary, which allows an exact comparison after the trip through
    // text.
    event.DoubleValue = 0.25;
    event.Name = u"Name";
    return event;
}

TEST(CaptureDeviceEventTest, DefaultsAndRecordCode) {
    SCaptureDeviceEvent event;
    EXPECT_EQ(event.Type, 0);
    EXPECT_EQ(event.DeviceID, 0);
    EXPECT_EQ(event.Index, -1);
    EXPECT_EQ(event.Value, 0);
    EXPECT_EQ(event.DoubleValue, 0.0);
    EXPECT_TRUE(event.Name.empty());
    EXPECT_TRUE(event.Comment.empty());
    EXPECT_EQ(event.GetType(), 2);
    const uint8_t* sentinel = nullptr;
    const uint8_t** out = &sentinel;
    // The event offers no binary data: the call returns 0 and leaves `out` pointing at the
    // sentinel.
    EXPECT_EQ(event.GetBinaryData(out), 0);
    EXPECT_EQ(out, &sentinel);
}

TEST(CaptureDeviceEventTest, InputPortEventIsWrittenAsGoldenText) {
    SCaptureDeviceEvent event;
    event.Type = 36;
    event.DeviceID = 12;
    event.Index = 2;
    event.Value = 1;
    event.Name = u"not carried by this type";
    const std::string text = WriteRecord(event);
    EXPECT_EQ(text,
              "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:CaptureDeviceEvent qvx:DeviceID=\"12\" "
              "qvx:Index=\"2\" qvx:Type=\"Input Port Value Set\" qvx:Value=\"1\"/></qvx:Message>");
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;
}

TEST(CaptureDeviceEventTest, TemperatureEventWithCommentIsWrittenAsGoldenText) {
    SCaptureDeviceEvent event;
    event.Type = 46;
    event.DeviceID = 5;
    // Quotes and angle brackets must be escaped in the attribute and come back unchanged.
    event.Name = u"Freezer \"B\" <main>";
    event.Value = -18;
    event.Comment = u"Door left open & alarm";
    const std::string text = WriteRecord(event);
    EXPECT_EQ(text,
              "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:CaptureDeviceEvent "
              "qvx:Comment=\"Door left open &amp; alarm\" qvx:DeviceID=\"5\" "
              "qvx:Name=\"Freezer &quot;B&quot; &lt;main&gt;\" qvx:Type=\"Temperature Too Low\" "
              "qvx:Value=\"-18\"/></qvx:Message>");
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;

    SCaptureDeviceEvent back;
    ASSERT_TRUE(ReadRecord(text, back));
    EXPECT_EQ(back, event);
    // Needed beside the whole-record comparison, because equality does not look at Comment.
    EXPECT_EQ(back.Comment, event.Comment);
}

// Type 0 means no event, so nothing is written even though a device ID is set.
TEST(CaptureDeviceEventTest, TypeZeroAddsNoElement) {
    SCaptureDeviceEvent event;
    event.DeviceID = 4;
    EXPECT_EQ(WriteRecord(event), "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"/>");
}

// ToXML appends and never replaces an earlier element, so a caller that writes twice gets
// duplicates. Type 38 carries neither index, name nor value, which leaves only two attributes.
TEST(CaptureDeviceEventTest, ToXMLTwiceAddsTwoElements) {
    SCaptureDeviceEvent event = FullEvent(38);
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    event.ToXML(root);
    event.ToXML(root);
    std::string text;
    document.ToUTF8Text(text);
    EXPECT_EQ(text,
              "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\">"
              "<qvx:CaptureDeviceEvent qvx:DeviceID=\"1001\" qvx:Type=\"Machine Restart\"/>"
              "<qvx:CaptureDeviceEvent qvx:DeviceID=\"1001\" qvx:Type=\"Machine Restart\"/></qvx:Message>");
}

// Types 20 and 22 share the qvx:Value attribute name with the integer types but fill it from
// DoubleValue. The two fields are set to 3.5 and 9 so that the text shows which one was used.
TEST(CaptureDeviceEventTest, BatteryEventsCarryTheDoubleAsValue) {
    for (int32_t type : {20, 22}) {
        SCaptureDeviceEvent event = FullEvent(type);
        event.DoubleValue = 3.5;
        event.Value = 9;
        EXPECT_EQ(AttributeNames(event), "qvx:DeviceID qvx:Type qvx:Value");
        CXMLElement document;
        CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
        event.ToXML(root);
        std::u16string value;
        ASSERT_TRUE(root.GetFirstChild().GetAttribute(u"qvx:Value", value));
        EXPECT_EQ(value, u"3.5");
        SCaptureDeviceEvent back;
        back.FromXML(root.GetFirstChild());
        EXPECT_EQ(back.DoubleValue, 3.5);
        EXPECT_EQ(back.Value, 0) << "the 64-bit value is not read for these types";
    }
}

TEST(CaptureDeviceEventTest, EveryTypeCarriesExactlyItsFields) {
    // I = Index, V = Value (64-bit or, for 20 and 22, the double), N = Name.
    const std::map<int32_t, std::string> fieldsByType = {
        {1, "V"},   {28, "V"},  {33, "V"},  {34, "V"},  {41, "V"},  {49, "V"},  {50, "V"},  {56, "V"},
        {57, "V"},  {58, "V"},  {59, "V"},  {60, "V"},  {61, "V"},  {62, "V"},  {63, "V"},  {64, "V"},
        {82, "V"},  {2, "IV"},  {3, "IV"},  {5, "IV"},  {7, "IV"},  {8, "IV"},  {9, "IV"},  {10, "IV"},
        {12, "IV"}, {13, "IV"}, {15, "IV"}, {17, "IV"}, {18, "IV"}, {36, "IV"}, {52, "IV"}, {53, "IV"},
        {55, "IV"}, {66, "IV"}, {68, "IV"}, {70, "IV"}, {71, "IV"}, {72, "IV"}, {74, "IV"}, {75, "IV"},
        {76, "IV"}, {78, "IV"}, {79, "IV"}, {81, "IV"}, {4, "IN"},  {14, "IN"}, {35, "IN"}, {54, "IN"},
        {67, "IN"}, {73, "IN"}, {80, "IN"}, {6, "I"},   {11, "I"},  {19, "I"},  {39, "I"},  {65, "I"},
        {69, "I"},  {77, "I"},  {83, "I"},  {84, "I"},  {20, "V"},  {22, "V"},  {23, "N"},  {24, "N"},
        {29, "N"},  {30, "N"},  {31, "N"},  {43, "N"},  {45, "N"},  {48, "N"},  {51, "N"},  {85, "N"},
        {42, "NV"}, {44, "NV"}, {46, "NV"}, {47, "NV"}, {16, ""},   {21, ""},   {25, ""},   {26, ""},
        {27, ""},   {32, ""},   {37, ""},   {38, ""},   {40, ""},
    };
    // A map silently drops a repeated key, so the size check exposes a type that was entered twice
    // in the table above.
    ASSERT_EQ(fieldsByType.size(), 85u);
    for (const SEnumName& row : g_CaptureDeviceEventTypeNames) {
        SCOPED_TRACE(WideToUTF8(row.Name));
        const auto found = fieldsByType.find(row.Value);
        // A named type without an entry in the table ends the test here, so a new event type has
        // to be given its field letters first.
        ASSERT_NE(found, fieldsByType.end());
        const std::string& fields = found->second;
        // The pieces are appended in the order of the written attributes; putting the index after
        // the type, for instance, would fail for each event that has one.
        std::string expected = "qvx:DeviceID";
        if (fields.find('I') != std::string::npos) expected += " qvx:Index";
        if (fields.find('N') != std::string::npos) expected += " qvx:Name";
        expected += " qvx:Type";
        if (fields.find('V') != std::string::npos) expected += " qvx:Value";
        SCaptureDeviceEvent event = FullEvent(row.Value);
        EXPECT_EQ(AttributeNames(event), expected);

        // Written and read back through the text into a fresh record.
        SCaptureDeviceEvent back;
        ASSERT_TRUE(ReadRecord(WriteRecord(event), back));
        EXPECT_EQ(back.Type, row.Value);
        EXPECT_EQ(back.DeviceID, 1001);
        EXPECT_EQ(back.Index, fields.find('I') != std::string::npos ? 3 : -1);
        EXPECT_EQ(back.Name, fields.find('N') != std::string::npos ? u"Name" : u"");
        const bool isDouble = row.Value == 20 || row.Value == 22;
        const bool hasValue = fields.find('V') != std::string::npos;
        // Type 36 comes back with 7000000000 and a zero double, whereas type 20 comes back with 0
        // and 0.25. Exactly one of the two fields is filled for a type that carries a value, and
        // neither for the rest.
        EXPECT_EQ(back.Value, hasValue && !isDouble ? 7000000000 : 0);
        EXPECT_EQ(back.DoubleValue, isDouble ? 0.25 : 0.0);
    }
}

// Two similar restart events are easy to confuse when the field rules are edited: 6 names an
// index, 16 does not.
TEST(CaptureDeviceEventTest, AudioOutRestartHasNoIndexButAudioRestartHas) {
    SCaptureDeviceEvent outRestart = FullEvent(16);
    SCaptureDeviceEvent restart = FullEvent(6);
    EXPECT_EQ(AttributeNames(outRestart), "qvx:DeviceID qvx:Type");
    EXPECT_EQ(AttributeNames(restart), "qvx:DeviceID qvx:Index qvx:Type");
}

// An empty comment produces no attribute, and a missing attribute leaves the reader's comment
// alone. Clearing a comment therefore cannot be passed on through the XML form.
TEST(CaptureDeviceEventTest, CommentIsWrittenOnlyWhenNotEmptyAndKeptWhenAbsent) {
    SCaptureDeviceEvent event = FullEvent(38);
    EXPECT_EQ(AttributeNames(event), "qvx:DeviceID qvx:Type");
    SCaptureDeviceEvent reader;
    reader.Comment = u"kept";
    ASSERT_TRUE(ReadRecord(WriteRecord(event), reader));
    EXPECT_EQ(reader.Comment, u"kept");
    event.Comment = u"new";
    ASSERT_TRUE(ReadRecord(WriteRecord(event), reader));
    EXPECT_EQ(reader.Comment, u"new");
}

TEST(CaptureDeviceEventTest, ReadingNeverResetsFieldsTheElementDoesNotCarry) {
    SCaptureDeviceEvent event;
    event.Type = 36;
    event.DeviceID = 9;
    event.Index = 4;
    event.Value = 123;
    event.Name = u"before";
    // The device ID and index belong to type 36 but are absent from the element, so 9 and 4 stay.
    // A value of 0 that is present still counts and overwrites 123.
    ASSERT_TRUE(
        ReadRecord("<qvx:Message><qvx:CaptureDeviceEvent qvx:Type=\"Input Port Value Set\" "
                   "qvx:Value=\"0\"/></qvx:Message>",
                   event));
    EXPECT_EQ(event.DeviceID, 9);
    EXPECT_EQ(event.Index, 4);
    EXPECT_EQ(event.Value, 0);
    EXPECT_EQ(event.Name, u"before");
}

TEST(CaptureDeviceEventTest, UnknownTypeNameKeepsTypeAndTheFieldsFollowIt) {
    SCaptureDeviceEvent event;
    event.Type = 29;  // "Device Rename": carries a name, no index
    // The lower-case name matches no type, so the stored 29 stays and goes on to decide which
    // fields are read. Name is taken, while the index 5 is ignored although the attribute is
    // there.
    ASSERT_TRUE(
        ReadRecord("<qvx:Message><qvx:CaptureDeviceEvent qvx:Type=\"device rename\" qvx:Index=\"5\" "
                   "qvx:Name=\"Gate\" qvx:DeviceID=\"3\"/></qvx:Message>",
                   event));
    EXPECT_EQ(event.Type, 29);
    EXPECT_EQ(event.Name, u"Gate");
    EXPECT_EQ(event.Index, -1);
    EXPECT_EQ(event.DeviceID, 3);
}

TEST(CaptureDeviceEventTest, LargeAndNegativeValuesKeepAllDigits) {
    // The extremes would lose digits if they passed through a double, and 4294967296 is 2 to the
    // power 32, which a cut to 32 bits would turn into 0.
    for (int64_t value : {INT64_MAX, INT64_MIN, int64_t{4294967296}, int64_t{-1}}) {
        SCaptureDeviceEvent event = FullEvent(82);
        event.Value = value;
        SCaptureDeviceEvent back;
        ASSERT_TRUE(ReadRecord(WriteRecord(event), back));
        EXPECT_EQ(back.Value, value);
    }
}

TEST(CaptureDeviceEventTest, ToTextOfARenameGivesItsThreeAttributes) {
    SCaptureDeviceEvent event;
    event.Type = 29;
    event.DeviceID = 7;
    event.Name = u"Front door";
    // ToText appends to the string instead of replacing it, and puts a space before each
    // attribute.
    std::u16string text = u"prefix:";
    ASSERT_TRUE(event.ToText(text));
    EXPECT_EQ(WideToUTF8(text),
              "prefix: qvx:DeviceID=\"7\" qvx:Name=\"Front door\" qvx:Type=\"Device Rename\"");

    SCaptureDeviceEvent back;
    // Skips the seven characters of "prefix:"; the space that follows stays in and has to be
    // accepted.
    ASSERT_TRUE(back.FromText(text.substr(7)));
    EXPECT_EQ(back, event);
}

TEST(CaptureDeviceEventTest, TextFormEncodesMarkupAndReadsItBack) {
    SCaptureDeviceEvent event = FullEvent(85);  // "User Event" carries a name only
    // Type 85 does not carry Index and Value, but equality compares them, so they are put back to
    // their defaults to let the record match what is read. DoubleValue can keep 0.25, since
    // equality ignores it.
    event.Index = -1;
    event.Value = 0;
    event.Name = u"a\"b'c&d<e>f\u00e9\u2603";
    // The line break stands unescaped in the text form and must still survive the read.
    event.Comment = u"line\none";
    std::u16string text;
    ASSERT_TRUE(event.ToText(text));
    EXPECT_EQ(WideToUTF8(text),
              " qvx:Comment=\"line\none\" qvx:DeviceID=\"1001\" "
              "qvx:Name=\"a&quot;b&apos;c&amp;d&lt;e&gt;f\xC3\xA9\xE2\x98\x83\" qvx:Type=\"User Event\"");
    SCaptureDeviceEvent back;
    ASSERT_TRUE(back.FromText(text));
    EXPECT_EQ(back, event);
    EXPECT_EQ(back.Comment, event.Comment);
}

TEST(CaptureDeviceEventTest, MalformedTextReadsNothingAndReportsFailure) {
    // The cases are a missing closing quote, a name without a value, an unquoted value and a stray
    // word after two good attributes. The last one shows that the whole text has to parse before a
    // field is set: otherwise Type and Name would already have changed.
    const char16_t* const texts[] = {
        u" qvx:Type=\"Device Rename\" qvx:Name=\"unterminated",
        u" qvx:Type",
        u" qvx:Type=Device",
        u" qvx:Name=\"x\" qvx:Type=\"Device Rename\" stray",
    };
    for (const char16_t* text : texts) {
        SCaptureDeviceEvent event;
        event.Name = u"kept";
        EXPECT_FALSE(event.FromText(text)) << WideToUTF8(text);
        EXPECT_EQ(event.Type, 0);
        EXPECT_EQ(event.Name, u"kept");
    }
    SCaptureDeviceEvent empty;
    // Text without attributes is valid input that simply changes nothing, unlike the malformed
    // cases.
    EXPECT_TRUE(empty.FromText(u""));
    EXPECT_EQ(empty.Type, 0);
}

TEST(CaptureDeviceEventTest, EqualityIgnoresCommentAndDoubleValue) {
    // Type 20 carries its reading in DoubleValue, so two battery events that differ only in that
    // reading still compare equal.
    SCaptureDeviceEvent a = FullEvent(20);
    SCaptureDeviceEvent b = a;
    b.Comment = u"other";
    b.DoubleValue = 99.0;
    EXPECT_TRUE(a == b);
    struct Case {
        void (*change)(SCaptureDeviceEvent&);
    };
    // Each entry changes one compared field to a value other than the one FullEvent gave it, such
    // as Index from 3 to 0, so that field alone must break equality.
    const Case cases[] = {
        {[](SCaptureDeviceEvent& e) { e.Type = 22; }},  {[](SCaptureDeviceEvent& e) { e.DeviceID = 1; }},
        {[](SCaptureDeviceEvent& e) { e.Index = 0; }},  {[](SCaptureDeviceEvent& e) { e.Value = 1; }},
        {[](SCaptureDeviceEvent& e) { e.Name = u"x"; }},
    };
    for (const Case& c : cases) {
        SCaptureDeviceEvent changed = a;
        c.change(changed);
        EXPECT_FALSE(a == changed);
    }
}

TEST(CaptureDeviceEventTest, OnlyDeviceOversleepIsOversleep) {
    for (const SEnumName& row : g_CaptureDeviceEventTypeNames) {
        EXPECT_EQ(SCaptureDeviceEvent::IsNotOversleep(row.Value), row.Value != 27) << row.Value;
    }
    // Type 0 has no row in the name table, so the loop does not reach it and it is checked on its
    // own.
    EXPECT_TRUE(SCaptureDeviceEvent::IsNotOversleep(0));
}

}  // namespace
