/*
 * Tests the helpers that move one field between a variable and a child element, an attribute or an
 * element's own text. A flag selects the direction: true writes the variable into the tree, false
 * reads it back. The same call therefore describes a field for both, and most tests write or
 * prepare a small document and then read from it. They fix the text form of each type, the lookup
 * of enum names in tables, and the handling of lists. What happens to a variable when its source
 * is missing is checked throughout.
 */
#include "records/XMLFieldHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "records/CaptureDeviceEvent.h"
#include "records/DevicesSummaryMessage.h"

namespace {

const char16_t* const kUri = kQvxNamespaceURI;

// A document with a root "qvx:Message" (declaring the protocol namespace) to serialise under.
struct Document {
    CXMLElement xml;
    // Members are initialised in declaration order and this initialiser uses `xml`, so `xml` has
    // to stay declared first.
    CXMLElementRef root = xml.CreateRoot(u"qvx:Message", kUri);

    std::string Text() const {
        std::string text;
        xml.ToUTF8Text(text);
        return text;
    }
    int ChildCount() const {
        int n = 0;
        // Counts the root's direct children, which is how the tests notice an element created or
        // duplicated by mistake.
        for (CXMLElementRef c = root.GetFirstChild(); c.IsValid(); c = c.GetNextSibling()) ++n;
        return n;
    }
};

TEST(XMLFieldHelpersTest, ChildFieldsWriteTheirTextForms) {
    Document doc;
    int32_t i = -42;
    bool b = true;
    std::u16string t = u"a<b";
    // Beyond the 32-bit range, so a conversion through int32_t would alter it. The double below is
    // exact in binary, which allows comparing it for equality after the round trip.
    int64_t l = 5000000000;
    double d = 3.5;
    std::string u = "\xE2\x82\xAC";
    EXPECT_TRUE(SerializeChildInt(doc.root, u"qvx:I", kUri, true, i));
    EXPECT_TRUE(SerializeChildBool(doc.root, u"qvx:B", kUri, true, b));
    EXPECT_TRUE(SerializeChildText(doc.root, u"qvx:T", kUri, true, t));
    EXPECT_TRUE(SerializeChildInt64(doc.root, u"qvx:L", kUri, true, l));
    EXPECT_TRUE(SerializeChildDouble(doc.root, u"qvx:D", kUri, true, d));
    EXPECT_TRUE(SerializeChildUTF8(doc.root, u"qvx:U", kUri, true, u));
    EXPECT_EQ(doc.Text(),
              "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:I>-42</qvx:I><qvx:B>True</qvx:B>"
              "<qvx:T>a&lt;b</qvx:T><qvx:L>5000000000</qvx:L><qvx:D>3.5</qvx:D>"
              "<qvx:U>\xE2\x82\xAC</qvx:U></qvx:Message>");

    // New variables start with values other than those written, so a read that stored nothing
    // would fail the comparisons.
    int32_t i2 = 0;
    bool b2 = false;
    std::u16string t2;
    int64_t l2 = 0;
    double d2 = 0;
    std::string u2;
    EXPECT_TRUE(SerializeChildInt(doc.root, u"qvx:I", kUri, false, i2));
    EXPECT_TRUE(SerializeChildBool(doc.root, u"qvx:B", kUri, false, b2));
    EXPECT_TRUE(SerializeChildText(doc.root, u"qvx:T", kUri, false, t2));
    EXPECT_TRUE(SerializeChildInt64(doc.root, u"qvx:L", kUri, false, l2));
    EXPECT_TRUE(SerializeChildDouble(doc.root, u"qvx:D", kUri, false, d2));
    EXPECT_TRUE(SerializeChildUTF8(doc.root, u"qvx:U", kUri, false, u2));
    EXPECT_EQ(i2, i);
    EXPECT_EQ(b2, b);
    EXPECT_EQ(t2, t);
    EXPECT_EQ(l2, l);
    EXPECT_EQ(d2, d);
    EXPECT_EQ(u2, u);
}

TEST(XMLFieldHelpersTest, WritingAgainReusesTheChild) {
    Document doc;
    int32_t value = 1;
    SerializeChildInt(doc.root, u"qvx:Index", kUri, true, value);
    value = 2;
    // The second write finds the child of that name and changes its text; adding another one would
    // leave an outdated value first, where reads would find it.
    SerializeChildInt(doc.root, u"qvx:Index", kUri, true, value);
    EXPECT_EQ(doc.ChildCount(), 1);
    EXPECT_EQ(doc.Text(), "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:Index>2</qvx:Index></qvx:Message>");
}

TEST(XMLFieldHelpersTest, MissingChildOrAttributeLeavesTheFieldAndCreatesNothing) {
    Document doc;
    int32_t i = 7;
    bool b = true;
    std::u16string t = u"kept";
    int64_t l = 9;
    double d = 1.25;
    std::string u = "kept";
    // Each read reports false when its child or attribute is absent, which lets a caller tell a
    // missing field from one that holds its default.
    EXPECT_FALSE(SerializeChildInt(doc.root, u"qvx:I", kUri, false, i));
    EXPECT_FALSE(SerializeChildBool(doc.root, u"qvx:B", kUri, false, b));
    EXPECT_FALSE(SerializeChildText(doc.root, u"qvx:T", kUri, false, t));
    EXPECT_FALSE(SerializeChildInt64(doc.root, u"qvx:L", kUri, false, l));
    EXPECT_FALSE(SerializeChildDouble(doc.root, u"qvx:D", kUri, false, d));
    EXPECT_FALSE(SerializeChildUTF8(doc.root, u"qvx:U", kUri, false, u));
    EXPECT_FALSE(SerializeAttributeText(doc.root, u"qvx:T", kUri, false, t));
    EXPECT_FALSE(SerializeAttributeInt(doc.root, u"qvx:I", kUri, false, i));
    EXPECT_FALSE(SerializeAttributeInt64(doc.root, u"qvx:L", kUri, false, l));
    EXPECT_FALSE(SerializeAttributeDouble(doc.root, u"qvx:D", kUri, false, d));
    EXPECT_FALSE(SerializeAttributeBool(doc.root, u"qvx:B", kUri, false, b));
    EXPECT_EQ(i, 7);
    EXPECT_TRUE(b);
    EXPECT_EQ(t, u"kept");
    EXPECT_EQ(l, 9);
    EXPECT_EQ(d, 1.25);
    EXPECT_EQ(u, "kept");
    // Looking for a field must not add it to the tree, otherwise reading a document would change
    // what is written from it later.
    EXPECT_EQ(doc.ChildCount(), 0);
}

TEST(XMLFieldHelpersTest, EmptyHandleWritesAndReadsNothing) {
    // A default handle refers to no element. The helpers have to report false for it in both
    // directions and must not fail, so callers can pass on the result of a search without testing
    // it first.
    CXMLElementRef none;
    int32_t i = 3;
    int64_t l = 4;
    double d = 5;
    std::u16string t = u"x";
    std::vector<int32_t> list = {1, 2};
    EXPECT_FALSE(SerializeChildInt(none, u"qvx:I", kUri, true, i));
    EXPECT_FALSE(SerializeAttributeInt64(none, u"qvx:L", kUri, true, l));
    EXPECT_FALSE(SerializeAttributeDouble(none, u"qvx:D", kUri, false, d));
    EXPECT_FALSE(SerializeEnumChild(none, u"qvx:MediaType", kUri, true, g_MediaTypeNames, i));
    EXPECT_FALSE(SerializeEnumText(none, false, g_MediaTypeNames, i));
    SerializeIntList(u"qvx:Index", kUri, none, true, list);
    // Writing a list to an empty handle leaves the list as it is. Reading from one empties the
    // list, as a later test shows.
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(i, 3);
}

TEST(XMLFieldHelpersTest, UnparsableNumbersStoreWhatTheConversionGives) {
    struct Case {
        const char* text;
        int32_t asInt;
        int64_t asInt64;
        double asDouble;
    };
    // Conversion takes the longest leading number and ignores the rest. Leading blanks are
    // skipped, so "  12xyz" gives 12; integers stop at the point or the exponent, so "-7.5" gives
    // -7 and "1e3" gives 1. Text without a number gives 0, and a value too large for 32 bits is
    // held at 2147483647.
    const Case cases[] = {
        {"", 0, 0, 0.0},
        {"abc", 0, 0, 0.0},
        {"  12xyz", 12, 12, 12.0},
        {"-7.5", -7, -7, -7.5},
        {"99999999999", 2147483647, 99999999999, 99999999999.0},
        {"1e3", 1, 1, 1000.0},
    };
    for (const Case& c : cases) {
        Document doc;
        doc.root.AddChild(u"qvx:N").SetText(c.text);
        doc.root.SetAttribute(u"qvx:N", nullptr, c.text);
        // Starting at -1 makes a stored 0 visible: an empty or unreadable text counts as present,
        // so the call returns true and overwrites the field, unlike a missing one.
        int32_t i = -1;
        int64_t l = -1;
        double d = -1;
        EXPECT_TRUE(SerializeChildInt(doc.root, u"qvx:N", kUri, false, i));
        EXPECT_TRUE(SerializeChildInt64(doc.root, u"qvx:N", kUri, false, l));
        EXPECT_TRUE(SerializeChildDouble(doc.root, u"qvx:N", kUri, false, d));
        EXPECT_EQ(i, c.asInt) << c.text;
        EXPECT_EQ(l, c.asInt64) << c.text;
        EXPECT_EQ(d, c.asDouble) << c.text;
        i = -1;
        l = -1;
        d = -1;
        EXPECT_TRUE(SerializeAttributeInt(doc.root, u"qvx:N", kUri, false, i));
        EXPECT_TRUE(SerializeAttributeInt64(doc.root, u"qvx:N", kUri, false, l));
        EXPECT_TRUE(SerializeAttributeDouble(doc.root, u"qvx:N", kUri, false, d));
        EXPECT_EQ(i, c.asInt) << c.text;
        EXPECT_EQ(l, c.asInt64) << c.text;
        EXPECT_EQ(d, c.asDouble) << c.text;
    }
}

TEST(XMLFieldHelpersTest, BooleansReadTrueOnlyForTextsBeginningWithTOrY) {
    struct Case {
        const char* text;
        bool value;
    };
    // The first character decides, in either case. A leading blank is not skipped, so " True" is
    // false, and "1" is false as well.
    const Case cases[] = {{"True", true},  {"true", true},   {"Yes", true}, {"y", true},
                          {"False", false}, {"1", false},    {"", false},   {" True", false},
                          {"no", false},    {"T", true}};
    for (const Case& c : cases) {
        Document doc;
        doc.root.AddChild(u"qvx:B").SetText(c.text);
        doc.root.SetAttribute(u"qvx:B", nullptr, c.text);
        // Both variables start with the opposite of the expected value, so a helper that stored
        // nothing cannot pass.
        bool child = !c.value;
        bool attribute = !c.value;
        EXPECT_TRUE(SerializeChildBool(doc.root, u"qvx:B", kUri, false, child));
        EXPECT_TRUE(SerializeAttributeBool(doc.root, u"qvx:B", kUri, false, attribute));
        EXPECT_EQ(child, c.value) << c.text;
        EXPECT_EQ(attribute, c.value) << c.text;
    }
}

TEST(XMLFieldHelpersTest, AttributesAreWrittenOnTheElementWithoutNamespaceDeclarations) {
    CXMLElement xml;
    CXMLElementRef root = xml.CreateRoot(u"qvx:Event");  // no namespace declared anywhere
    std::u16string t = u"it's";
    int32_t i = -5;
    int64_t l = -5000000000;
    double d = 0.1;
    bool b = false;
    EXPECT_TRUE(SerializeAttributeText(root, u"qvx:T", kUri, true, t));
    EXPECT_TRUE(SerializeAttributeInt(root, u"qvx:I", kUri, true, i));
    EXPECT_TRUE(SerializeAttributeInt64(root, u"qvx:L", kUri, true, l));
    EXPECT_TRUE(SerializeAttributeDouble(root, u"qvx:D", kUri, true, d));
    EXPECT_TRUE(SerializeAttributeBool(root, u"qvx:B", kUri, true, b));
    std::string text;
    xml.ToUTF8Text(text);
    // The attributes come out ordered by name, B D I L T, although they were set as T I L D B. The
    // value 0.1 must be written in its short form without rounding digits, and the apostrophe is
    // escaped. No xmlns attribute may appear even though a namespace is passed to each call.
    EXPECT_EQ(text,
              "<qvx:Event qvx:B=\"False\" qvx:D=\"0.1\" qvx:I=\"-5\" qvx:L=\"-5000000000\" qvx:T=\"it&apos;s\"/>");
}

TEST(XMLFieldHelpersTest, EnumChildWithoutNamedValueCreatesNoChild) {
    Document doc;
    // The media type table has no name for 15, so there is nothing to write, and an empty child
    // must not be left behind.
    int32_t mediaType = 15;
    EXPECT_FALSE(SerializeEnumChild(doc.root, u"qvx:MediaType", kUri, true, g_MediaTypeNames, mediaType));
    EXPECT_EQ(doc.ChildCount(), 0);
    // A row can match the value and still have a null name. It has to count as unnamed, because
    // the null would otherwise be used as text.
    const SEnumName withNullName[] = {{1, nullptr}};
    int32_t one = 1;
    EXPECT_FALSE(SerializeEnumChild(doc.root, u"qvx:X", kUri, true, withNullName, one));
    EXPECT_FALSE(SerializeEnumAttribute(doc.root, u"qvx:X", kUri, true, withNullName, one));
    EXPECT_EQ(doc.ChildCount(), 0);
    std::u16string attribute;
    EXPECT_FALSE(doc.root.GetAttribute(u"qvx:X", attribute));
}

TEST(XMLFieldHelpersTest, EnumChildRewritesAnExistingChildInPlace) {
    Document doc;
    doc.root.AddChild(u"qvx:MediaType", kUri).SetText(u"Audio");
    // A sibling after the child shows that the text is changed in place: removing the child and
    // adding it again would put it behind qvx:Other.
    doc.root.AddChild(u"qvx:Other", kUri);
    int32_t mediaType = 1;
    EXPECT_TRUE(SerializeEnumChild(doc.root, u"qvx:MediaType", kUri, true, g_MediaTypeNames, mediaType));
    EXPECT_EQ(doc.Text(),
              "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:MediaType>Video</qvx:MediaType>"
              "<qvx:Other/></qvx:Message>");
}

TEST(XMLFieldHelpersTest, EnumReadOfUnknownOrMissingNameLeavesTheField) {
    Document doc;
    // Enum names are matched exactly, so "video" does not stand for Video and "g711" does not
    // stand for G711.
    doc.root.AddChild(u"qvx:MediaType").SetText(u"video");
    doc.root.SetAttribute(u"qvx:Algorithm", nullptr, u"g711");
    doc.root.SetText(u"Nothing");
    int32_t value = 4;
    EXPECT_FALSE(SerializeEnumChild(doc.root, u"qvx:MediaType", kUri, false, g_MediaTypeNames, value));
    EXPECT_FALSE(SerializeEnumChild(doc.root, u"qvx:Missing", kUri, false, g_MediaTypeNames, value));
    EXPECT_FALSE(SerializeEnumAttribute(doc.root, u"qvx:Algorithm", kUri, false, g_CompressionAlgorithms, value));
    EXPECT_FALSE(SerializeEnumAttribute(doc.root, u"qvx:Missing", kUri, false, g_CompressionAlgorithms, value));
    EXPECT_FALSE(SerializeEnumText(doc.root, false, g_MediaTypeNames, value));
    // The value survives five failed reads, from unknown names as well as from missing sources.
    EXPECT_EQ(value, 4);
}

TEST(XMLFieldHelpersTest, CompressionAlgorithmTwoTravelsAsPcmuAndReadsFromG711) {
    Document doc;
    // Value 2 has two names. PCMU is the one written, while G711 is also accepted when reading, so
    // documents with either name give the same value.
    int32_t algorithm = 2;
    EXPECT_TRUE(SerializeEnumAttribute(doc.root, u"qvx:Algorithm", kUri, true, g_CompressionAlgorithms, algorithm));
    std::u16string text;
    ASSERT_TRUE(doc.root.GetAttribute(u"qvx:Algorithm", text));
    EXPECT_EQ(text, u"PCMU");
    doc.root.AddChild(u"qvx:Algorithm").SetText(u"G711");
    int32_t read = 0;
    EXPECT_TRUE(SerializeEnumChild(doc.root, u"qvx:Algorithm", kUri, false, g_CompressionAlgorithms, read));
    EXPECT_EQ(read, 2);
}

TEST(XMLFieldHelpersTest, EnumReadTakesTheFirstChildOfTheName) {
    Document doc;
    // A longer name that begins with the wanted one must not match. Of the two real matches the
    // first one counts: Mixed gives 5, where the later Video would give 1.
    doc.root.AddChild(u"qvx:MediaTypes").SetText(u"Audio");
    doc.root.AddChild(u"qvx:MediaType").SetText(u"Mixed");
    doc.root.AddChild(u"qvx:MediaType").SetText(u"Video");
    int32_t value = 0;
    EXPECT_TRUE(SerializeEnumChild(doc.root, u"qvx:MediaType", kUri, false, g_MediaTypeNames, value));
    EXPECT_EQ(value, 5);
}

TEST(XMLFieldHelpersTest, EnumOwnTextWritesAndReadsTheElementText) {
    Document doc;
    CXMLElementRef item = doc.root.AddChild(u"qvx:Format", kUri);
    int32_t format = 4;
    // Here the name becomes the text of the element itself, so no child name or namespace is
    // passed.
    EXPECT_TRUE(SerializeEnumText(item, true, g_RecordingFileFormatNames, format));
    std::u16string text;
    item.GetText(text);
    EXPECT_EQ(text, u"MP4");
    int32_t read = 0;
    EXPECT_TRUE(SerializeEnumText(item, false, g_RecordingFileFormatNames, read));
    EXPECT_EQ(read, 4);
}

enum class ETransport : int32_t { Any = 0, Tcp = 1, Udp = 2 };

TEST(XMLFieldHelpersTest, EnumTypedFieldsGoThroughTheSameTables) {
    Document doc;
    ETransport transport = ETransport::Udp;
    // The helpers also take fields of an enum type directly. The enumerators have to agree with
    // the table's numbers, as the table is searched by value.
    EXPECT_TRUE(SerializeEnumChild(doc.root, u"qvx:Transport", kUri, true, g_TransportProtocolNames, transport));
    EXPECT_TRUE(SerializeEnumAttribute(doc.root, u"qvx:Transport", kUri, true, g_TransportProtocolNames, transport));
    ETransport child = ETransport::Any;
    ETransport attribute = ETransport::Any;
    EXPECT_TRUE(SerializeEnumChild(doc.root, u"qvx:Transport", kUri, false, g_TransportProtocolNames, child));
    EXPECT_TRUE(SerializeEnumAttribute(doc.root, u"qvx:Transport", kUri, false, g_TransportProtocolNames, attribute));
    EXPECT_EQ(child, ETransport::Udp);
    EXPECT_EQ(attribute, ETransport::Udp);
}

TEST(XMLFieldHelpersTest, EveryTableRowTravelsThroughChildAttributeAndText) {
    const std::span<const SEnumName> tables[] = {
        g_CommandTypeNames,       g_AccessLevelNames,         g_MediaTypeNames,
        g_CommandPermissionNames, g_StoragePurposeNames,      g_MachineRoleNames,
        g_StorageHostTypeNames,   g_FileKindNames,            g_RecordingFileFormatNames,
        g_TransportProtocolNames, g_CaptureDeviceEventTypeNames, g_SignalStateNames,
        g_ChargingStateNames};
    for (const auto& table : tables) {
        for (const SEnumName& row : table) {
            // Each row gets a new document, so a name left by the previous row cannot be read by
            // mistake.
            Document doc;
            int32_t value = row.Value;
            ASSERT_TRUE(SerializeEnumChild(doc.root, u"qvx:E", kUri, true, table, value));
            ASSERT_TRUE(SerializeEnumAttribute(doc.root, u"qvx:E", kUri, true, table, value));
            // The root now carries the same name as a child, as an attribute and as its own text.
            // Its own text must come back without the child's, otherwise the name would appear
            // twice.
            ASSERT_TRUE(SerializeEnumText(doc.root, true, table, value));
            std::u16string child, attribute, own;
            doc.root.FindChild(u"qvx:E").GetText(child);
            doc.root.GetAttribute(u"qvx:E", attribute);
            doc.root.GetText(own);
            // Writing searches by value, so two rows of one table sharing a value would fail here:
            // the second would be written with the first one's name.
            EXPECT_EQ(child, row.Name);
            EXPECT_EQ(attribute, row.Name);
            EXPECT_EQ(own, row.Name);
            // Read back from the document's text, as a peer would.
            std::string text;
            doc.xml.ToUTF8Text(text);
            CXMLElement peer;
            CXMLElementRef root = peer.LoadFromText(text);
            ASSERT_TRUE(root.IsValid());
            int32_t fromChild = -99, fromAttribute = -99, fromText = -99;
            EXPECT_TRUE(SerializeEnumChild(root, u"qvx:E", kUri, false, table, fromChild));
            EXPECT_TRUE(SerializeEnumAttribute(root, u"qvx:E", kUri, false, table, fromAttribute));
            EXPECT_TRUE(SerializeEnumText(root, false, table, fromText));
            EXPECT_EQ(fromChild, row.Value);
            EXPECT_EQ(fromAttribute, row.Value);
            EXPECT_EQ(fromText, row.Value);
        }
    }
    // Only the value is compared for this table, because value 2 has two names and its written
    // name need not be the one in the row.
    for (const SCompressionAlgorithm& row : g_CompressionAlgorithms) {
        Document doc;
        int32_t value = row.Value;
        ASSERT_TRUE(SerializeEnumChild(doc.root, u"qvx:E", kUri, true, g_CompressionAlgorithms, value));
        int32_t back = -99;
        EXPECT_TRUE(SerializeEnumChild(doc.root, u"qvx:E", kUri, false, g_CompressionAlgorithms, back));
        EXPECT_EQ(back, row.Value);
    }
}

TEST(XMLFieldHelpersTest, IntListReadsOnlyItemsOfTheNameInDocumentOrder) {
    Document doc;
    CXMLElementRef container = doc.root.AddChild(u"qvx:Indices", kUri);
    container.AddChild(u"qvx:Index").SetText(u"3");
    container.AddChild(u"qvx:Other").SetText(u"9");
    container.AddChild(u"qvx:Index").SetText(u"5");
    // The old content is replaced, not extended, and the child named qvx:Other is passed over, so
    // the result is 3 and 5.
    std::vector<int32_t> list = {42};
    SerializeIntList(u"qvx:Index", kUri, container, false, list);
    EXPECT_EQ(list, (std::vector<int32_t>{3, 5}));

    // Writing after the read leaves exactly one item per value, in list order; other children stay.
    list = {7, 8, 9};
    // The old items 3 and 5 are removed and the new ones are added at the end, so qvx:Other, which
    // stood between them, now comes first.
    SerializeIntList(u"qvx:Index", kUri, container, true, list);
    EXPECT_EQ(doc.Text(),
              "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:Indices><qvx:Other>9</qvx:Other>"
              "<qvx:Index>7</qvx:Index><qvx:Index>8</qvx:Index><qvx:Index>9</qvx:Index>"
              "</qvx:Indices></qvx:Message>");
    std::vector<int32_t> back;
    SerializeIntList(u"qvx:Index", kUri, container, false, back);
    EXPECT_EQ(back, list);
}

TEST(XMLFieldHelpersTest, IntListFromMissingContainerIsEmpty) {
    Document doc;
    std::vector<int32_t> list = {1, 2, 3};
    // FindChild returns an empty handle here. A missing container reads as an empty list, unlike a
    // missing single field, which keeps its value.
    SerializeIntList(u"qvx:Index", kUri, doc.root.FindChild(u"qvx:Indices"), false, list);
    EXPECT_TRUE(list.empty());
}

TEST(XMLFieldHelpersTest, RecordListReadsEntriesWithTheirDefaults) {
    Document doc;
    CXMLElementRef container = doc.root.AddChild(u"qvx:Ports", kUri);
    container.AddChild(u"qvx:Port").AddChild(u"qvx:Value").SetText(u"4");
    container.AddChild(u"qvx:NotAPort");
    container.AddChild(u"qvx:Port");
    struct SEntry {
        int32_t Value = -1;
    };
    // More entries than the document has, so the read must also shrink the list; of the three
    // children, the two named qvx:Port remain.
    std::vector<SEntry> entries(5);
    // The callback handles one entry for either direction, with `w` as the direction flag it
    // passes on to the field helpers.
    SerializeRecordList(u"qvx:Port", kUri, container, false, entries, [](SEntry& e, CXMLElementRef item, bool w) {
        SerializeChildInt(item, u"qvx:Value", kUri, w, e.Value);
    });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Value, 4);
    // The second qvx:Port has no qvx:Value child, so its entry keeps the -1 given by SEntry and
    // does not take the 4 of the entry before it.
    EXPECT_EQ(entries[1].Value, -1);
}

}  // namespace
