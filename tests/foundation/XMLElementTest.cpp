/*
 * Pins down how an XML tree is built, searched, changed, read and written through CXMLElement,
 * which holds the document, and CXMLElementRef, a handle to one node in it. Tests mostly start
 * with CreateRoot or one of the LoadFromText calls, work on handles, and then compare either the
 * written text or the node behind GetNode. FindXMLChildren is held to the results of FindChild.
 * Much of the checking concerns what callers rely on when something is absent: which outputs stay
 * untouched, which are cleared and when the old tree survives.
 */
#include "foundation/XMLElement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "foundation/XMLChildren.h"

namespace {

// The result of ToText is dropped, so a failed write shows up only as a text mismatch in the
// calling test.
std::u16string Text(const CXMLElement& document) {
    std::u16string text;
    document.ToText(text);
    return text;
}

}  // namespace

TEST(XMLElementTest, ProtocolNamespaceIsDeclaredOnceOnTheRoot) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    CXMLElementRef parameter = root.AddChild(u"qvx:Parameter", kQvxNamespaceURI);
    ASSERT_TRUE(parameter.IsValid());
    // The child asks for the same URI under the same prefix as the root, so the declaration it
    // inherits is enough and it carries no attribute of its own.
    EXPECT_TRUE(parameter.GetNode()->GetAttributes().empty());
    EXPECT_EQ(Text(document), u"<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:Parameter/></qvx:Message>");
}

TEST(XMLElementTest, ChildUnderAnUndeclaredRootGetsItsOwnDeclaration) {
    CXMLElement document;
    // A null URI declares nothing, although the name has a prefix. The child then finds no binding
    // for qvx above it and must declare it on itself, leaving the root as it was.
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", nullptr);
    CXMLElementRef parameter = root.AddChild(u"qvx:Parameter", kQvxNamespaceURI);
    const auto& attributes = parameter.GetNode()->GetAttributes();
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(attributes[0].first, u"xmlns:qvx");
    EXPECT_EQ(attributes[0].second, kQvxNamespaceURI);
    EXPECT_TRUE(root.GetNode()->GetAttributes().empty());
}

TEST(XMLElementTest, UnprefixedNameDeclaresTheDefaultNamespace) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"stream", u"jabber:client");
    std::u16string uri;
    // Without a prefix the declaration is the plain attribute xmlns, which can be read back like
    // any other attribute.
    EXPECT_TRUE(root.GetAttribute(u"xmlns", uri));
    EXPECT_EQ(uri, u"jabber:client");
    // The same URI below adds nothing; another one is declared on the child.
    EXPECT_TRUE(root.AddChild(u"iq", u"jabber:client").GetNode()->GetAttributes().empty());
    // The default namespace in force is jabber:client, so a different URI needs one xmlns
    // attribute on the child to override it.
    EXPECT_EQ(root.AddChild(u"iq", u"other").GetNode()->GetAttributes().size(), 1u);
}

TEST(XMLElementTest, EmptyHandleDoesNothingAndReportsFalse) {
    CXMLElementRef empty;
    EXPECT_FALSE(empty.IsValid());
    EXPECT_FALSE(empty.AddChild(u"a", kQvxNamespaceURI).IsValid());
    EXPECT_FALSE(empty.GetChild(u"a", nullptr, true).IsValid());
    EXPECT_FALSE(empty.GetFirstChild().IsValid());
    EXPECT_FALSE(empty.GetNextSibling().IsValid());
    EXPECT_FALSE(empty.FindChildNS(u"a", kQvxNamespaceURI).IsValid());
    EXPECT_EQ(empty.RemoveChildren(u"a"), 0);
    EXPECT_FALSE(empty.RemoveLastChild());
    // These setters return nothing; the test only requires that calling them on an empty handle is
    // harmless.
    empty.SetText(5);
    empty.SetAttribute(u"a", nullptr, 5);
    std::u16string name = u"kept";
    EXPECT_FALSE(empty.GetName(name));
    // GetName clears its output even when it fails, while the number getters below leave 77 in
    // place. Callers cannot treat the two kinds alike.
    EXPECT_TRUE(name.empty());
    int32_t value = 77;
    EXPECT_FALSE(empty.GetTextInt(value));
    EXPECT_FALSE(empty.GetAttributeInt(u"a", value));
    EXPECT_EQ(value, 77);
    std::u16string attributes;
    EXPECT_FALSE(empty.GetAttributesText(attributes));
    EXPECT_FALSE(empty.SetAttributesFromText(u"a=\"1\""));
}

TEST(XMLElementTest, SecondCreateRootReplacesTheFirstTree) {
    CXMLElement document;
    CXMLElementRef first = document.CreateRoot(u"first");
    first.AddChild(u"child").AddChild(u"grandchild");
    CXMLElementRef second = document.CreateRoot(u"second");
    // Only the second root is looked at from here on; the handle to the first belongs to the tree
    // that was replaced, child and grandchild included.
    EXPECT_EQ(document.GetRoot(), second);
    std::u16string name;
    EXPECT_TRUE(document.GetRoot().GetName(name));
    EXPECT_EQ(name, u"second");
    EXPECT_FALSE(document.GetRoot().GetFirstChild().IsValid());
    EXPECT_EQ(Text(document), u"<second/>");
}

TEST(XMLElementTest, PrefixedAttributeStoresTextAndDeclaresNothing) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Parameter");
    root.SetAttribute(u"qvx:Value", kQvxNamespaceURI, 5);
    // The single attribute is qvx:Value itself. Unlike AddChild, SetAttribute takes the URI
    // without adding an xmlns:qvx declaration, so the caller has to see that the prefix is
    // declared.
    ASSERT_EQ(root.GetNode()->GetAttributes().size(), 1u);
    std::u16string value;
    EXPECT_TRUE(root.GetAttribute(u"qvx:Value", value));
    EXPECT_EQ(value, u"5");
}

TEST(XMLElementTest, SettersWriteTheSystemsTextForms) {
    CXMLElement document;
    CXMLElementRef e = document.CreateRoot(u"e");
    struct Case {
        void (*set)(const CXMLElementRef&);
        const char16_t* expected;
    };
    // Each captureless lambda picks one overload of SetText by its argument type. The 64-bit case,
    // 1 << 40 = 1099511627776, would not survive a detour through 32 bits, and narrow strings are
    // taken as UTF-8, so the bytes C3 A9 become the one unit U+00E9.
    const Case cases[] = {
        {[](const CXMLElementRef& r) { r.SetText(int32_t{-42}); }, u"-42"},
        {[](const CXMLElementRef& r) { r.SetText(int64_t{1} << 40); }, u"1099511627776"},
        {[](const CXMLElementRef& r) { r.SetText(true); }, u"True"},
        {[](const CXMLElementRef& r) { r.SetText(false); }, u"False"},
        {[](const CXMLElementRef& r) { r.SetText(0.1); }, u"0.1"},
        {[](const CXMLElementRef& r) { r.SetText(1e20); }, u"1e+20"},
        {[](const CXMLElementRef& r) { r.SetText("caf\xC3\xA9"); }, u"caf\u00E9"},
        {[](const CXMLElementRef& r) { r.SetText(std::string("x")); }, u"x"},
        {[](const CXMLElementRef& r) { r.SetText(u"wide"); }, u"wide"},
    };
    // All cases use the same element, so each SetText must replace the text of the case before it
    // rather than add to it.
    for (const Case& c : cases) {
        c.set(e);
        std::u16string text;
        ASSERT_TRUE(e.GetText(text));
        EXPECT_EQ(text, c.expected);
        c.set(e);  // attributes take the same forms
    }
    e.SetAttribute(u"b", nullptr, false);
    // -5000000000 lies below the 32-bit range and shows that the attribute setter keeps all 64
    // bits.
    e.SetAttribute(u"i", nullptr, int64_t{-5000000000});
    e.SetAttribute(u"u", nullptr, "\xE2\x82\xAC");
    std::u16string value;
    EXPECT_TRUE(e.GetAttribute(u"b", value));
    EXPECT_EQ(value, u"False");
    EXPECT_TRUE(e.GetAttribute(u"i", value));
    EXPECT_EQ(value, u"-5000000000");
    std::string utf8;
    // The three UTF-8 bytes of U+20AC are stored as 16-bit text and must come back as the same
    // three bytes.
    EXPECT_TRUE(e.GetAttributeUTF8(u"u", utf8));
    EXPECT_EQ(utf8, "\xE2\x82\xAC");
}

TEST(XMLElementTest, NumberGettersFollowTheCLibraryAndAlwaysStore) {
    CXMLElement document;
    CXMLElementRef e = document.CreateRoot(u"e");
    struct Case {
        const char16_t* text;
        int32_t asInt;
        int64_t asInt64;
        double asDouble;
    };
    // Parsing skips leading blanks and stops at the first character that does not fit. So "1.5e3"
    // is 1 as an integer but 1500 as a double, and "0x10" is 0 in decimal but 16 as a double,
    // since strtod reads hexadecimal. 99999999999 is clamped to INT32_MAX in 32 bits and kept
    // whole in 64.
    const Case cases[] = {
        {u"  -12abc", -12, -12, -12.0},
        {u"abc", 0, 0, 0.0},
        {u"", 0, 0, 0.0},
        {u"+7", 7, 7, 7.0},
        {u"1.5e3", 1, 1, 1500.0},
        {u"99999999999", INT32_MAX, 99999999999LL, 99999999999.0},
        {u"0x10", 0, 0, 16.0},
    };
    for (const Case& c : cases) {
        e.SetText(c.text);
        // Starting at 123 shows that a value is stored even for "abc" and the empty text: the
        // getters return true and give 0. True therefore means that there was something to read,
        // not that it was a number.
        int32_t i = 123;
        int64_t l = 123;
        double d = 123;
        EXPECT_TRUE(e.GetTextInt(i));
        EXPECT_TRUE(e.GetTextInt64(l));
        EXPECT_TRUE(e.GetTextDouble(d));
        // Copying unit by unit into a narrow string is enough for the failure message because the
        // texts in the table are ASCII.
        EXPECT_EQ(i, c.asInt) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
        EXPECT_EQ(l, c.asInt64);
        EXPECT_DOUBLE_EQ(d, c.asDouble);
        e.SetAttribute(u"a", nullptr, c.text);
        i = 123;
        EXPECT_TRUE(e.GetAttributeInt(u"a", i));
        EXPECT_EQ(i, c.asInt);
    }
}

TEST(XMLElementTest, BooleanIsTrueOnlyForTextsBeginningWithTOrY) {
    CXMLElement document;
    CXMLElementRef e = document.CreateRoot(u"e");
    struct Case {
        const char16_t* text;
        bool expected;
    };
    // Only the first character counts, in either case. A leading blank is not skipped, so " True"
    // is false, unlike the number getters, and "1" is false too.
    const Case cases[] = {{u"True", true}, {u"true", true}, {u"Yes", true}, {u"y", true},
                          {u"False", false}, {u"1", false}, {u"", false}, {u" True", false}};
    for (const Case& c : cases) {
        e.SetText(c.text);
        e.SetAttribute(u"b", nullptr, c.text);
        // Starting from the opposite of the expected value makes the check fail if a getter
        // returns true without storing.
        bool fromText = !c.expected;
        bool fromAttribute = !c.expected;
        EXPECT_TRUE(e.GetTextBool(fromText));
        EXPECT_TRUE(e.GetAttributeBool(u"b", fromAttribute));
        EXPECT_EQ(fromText, c.expected);
        EXPECT_EQ(fromAttribute, c.expected);
    }
}

TEST(XMLElementTest, AbsentAttributeLeavesTheCallersValue) {
    CXMLElement document;
    CXMLElementRef e = document.CreateRoot(u"e");
    int32_t i = 9;
    int64_t l = 9;
    double d = 9;
    bool b = true;
    std::u16string s = u"kept";
    std::string u = "kept";
    // An absent attribute differs from one that holds no number: here the getter returns false and
    // keeps the caller's default, whereas a present "abc" would overwrite it with 0. The string
    // getters keep "kept" as well.
    EXPECT_FALSE(e.GetAttributeInt(u"x", i));
    EXPECT_FALSE(e.GetAttributeInt64(u"x", l));
    EXPECT_FALSE(e.GetAttributeDouble(u"x", d));
    EXPECT_FALSE(e.GetAttributeBool(u"x", b));
    EXPECT_FALSE(e.GetAttribute(u"x", s));
    EXPECT_FALSE(e.GetAttributeUTF8(u"x", u));
    EXPECT_EQ(i, 9);
    EXPECT_EQ(l, 9);
    EXPECT_EQ(d, 9);
    EXPECT_TRUE(b);
    EXPECT_EQ(s, u"kept");
    EXPECT_EQ(u, "kept");
}

TEST(XMLElementTest, RemovingAMiddleChildRenumbersTheSiblingWalk) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"r");
    root.AddChild(u"a");
    root.AddChild(u"b");
    root.AddChild(u"c");
    EXPECT_EQ(root.RemoveChildren(u"b"), 1);
    CXMLElementRef first = root.GetFirstChild();
    // With b gone, the step from a must land on c, and c must be the end of the walk. The root has
    // no parent and so no sibling.
    CXMLElementRef next = first.GetNextSibling();
    std::u16string name;
    ASSERT_TRUE(next.GetName(name));
    EXPECT_EQ(name, u"c");
    EXPECT_FALSE(next.GetNextSibling().IsValid());
    EXPECT_FALSE(root.GetNextSibling().IsValid());
}

TEST(XMLElementTest, RemoveChildrenTakesEveryExactMatchAndKeepsOrder) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"r");
    // The name x occurs first, in the middle and late in the list, and xx begins with it. Three
    // children go, while xx must stay because names are compared whole.
    for (const char16_t* name : {u"x", u"y", u"x", u"xx", u"x", u"z"}) root.AddChild(name);
    EXPECT_EQ(root.RemoveChildren(u"x"), 3);
    EXPECT_EQ(Text(document), u"<r><y/><xx/><z/></r>");
    EXPECT_TRUE(root.RemoveLastChild());
    EXPECT_TRUE(root.RemoveLastChild());
    EXPECT_TRUE(root.RemoveLastChild());
    // Three children were left, so the fourth call finds none and returns false. Callers can use
    // that result to end a loop.
    EXPECT_FALSE(root.RemoveLastChild());
    EXPECT_EQ(Text(document), u"<r/>");
}

TEST(XMLElementTest, FindChildMatchesTheWholeQualifiedNameOnly) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"r");
    root.AddChild(u"ab");
    root.AddChild(u"x:a");
    // Neither "ab", which starts with the name, nor "x:a", which has it after a prefix, counts as
    // "a".
    EXPECT_FALSE(root.FindChild(u"a").IsValid());
    CXMLElementRef a = root.AddChild(u"a");
    EXPECT_EQ(root.FindChild(u"a"), a);
    EXPECT_EQ(root.GetChild(u"a", nullptr, true), a);
    EXPECT_FALSE(root.GetChild(u"b", nullptr, false).IsValid());
    // The last argument decides whether a missing child is created. Index 3 (after ab, x:a and a)
    // proves that neither the call with false nor the look-up of the existing "a" added a node.
    CXMLElementRef b = root.GetChild(u"b", nullptr, true);
    EXPECT_TRUE(b.IsValid());
    EXPECT_EQ(b.GetNode()->GetIndex(), 3);
}

// Attribute look-ups by exact name, for elements with few attributes (scanned) and many (searched
// in order): every present name gives its value, names spelled alike give nothing.
TEST(XMLElementTest, AttributeLookUpFindsExactNamesWithFewAndManyAttributes) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{3}, size_t{8}, size_t{9}, size_t{20}}) {
        CXMLElement document;
        const CXMLElementRef root = document.CreateRoot(u"r");
        // Attribute i is named "qvx:A" followed by i times x, so each name is the beginning of the
        // next and a comparison that stops early would return the wrong value. The value i tells
        // which attribute was found.
        for (size_t i = 0; i < count; ++i)
            root.SetAttribute(u"qvx:A" + std::u16string(i, u'x'), nullptr, static_cast<int32_t>(i));
        const CXMLNode* node = root.GetNode();
        for (size_t i = 0; i < count; ++i) {
            const std::u16string name = u"qvx:A" + std::u16string(i, u'x');
            const std::u16string* value = node->FindAttribute(name);
            ASSERT_NE(value, nullptr) << count << " " << i;
            int32_t read = -1;
            EXPECT_TRUE(root.GetAttributeInt(name, read));
            EXPECT_EQ(read, static_cast<int32_t>(i));
            // The same length with one unit changed, a longer and a shorter name.
            std::u16string alike = name;
            // Unit 3 is the colon, so "qvx:Ax" becomes "qvx.Ax": the same length and the same last
            // unit, but a different name.
            alike[3] = u'.';
            EXPECT_EQ(node->FindAttribute(alike), nullptr);
            EXPECT_EQ(node->FindAttribute(name + u"y"), nullptr);
            // Cutting the last unit off name i gives name i - 1, which is present. Only for i = 0
            // does it give "qvx:", which no attribute has, so null is expected there alone.
            EXPECT_EQ(node->FindAttribute(std::u16string_view(name).substr(0, name.size() - 1)) ==
                          nullptr,
                      i == 0);
        }
        EXPECT_EQ(node->FindAttribute(u""), nullptr);
        EXPECT_EQ(node->FindAttribute(std::u16string_view()), nullptr);
    }
}

// One walk finds, for each name, the child FindChild finds: in parsed trees (one name pointer per
// name) and in trees made by AddChild, after runs of a name, with names spelled alike and absent.
TEST(XMLElementTest, FindingSeveralChildrenInOneWalkGivesWhatFindChildGives) {
    const std::u16string_view names[] = {u"a:x", u"a:y", u"a:z", u"a:X", u"x", u"a:xx", u"a:w"};
    // Repeated names check that the first match wins even after a run of another name. In the last
    // text a:x and a:y occur only as grandchildren, so a walk that went deeper than FindChild does
    // would show up.
    const char* texts[] = {
        "<r/>",
        "<r><a:x/></r>",
        "<r><a:y i=\"0\"/><a:y i=\"1\"/><a:y i=\"2\"/><a:x i=\"3\"/><a:y i=\"4\"/><a:x i=\"5\"/></r>",
        "<r><b:x/><x/><a:xx/><a:X/><a:x/><A:x/><a:z/><a:z/></r>",
        "<r><a:w><a:x/></a:w><a:w/><a:z><a:y/></a:z></r>",
    };
    for (const char* text : texts) {
        CXMLElement document;
        const CXMLElementRef root = document.LoadFromText(std::string(text));
        ASSERT_TRUE(root.IsValid()) << text;
        // The slots for the names are left unset on purpose: the call must write each of them,
        // with null for an absent name. The extra slot at the end catches a write past the last
        // name.
        CXMLNode* found[std::size(names) + 1];
        found[std::size(names)] = root.GetNode();  // past the names: left alone
        FindXMLChildren(root.GetNode(), names, found);
        for (size_t i = 0; i < std::size(names); ++i)
            EXPECT_EQ(found[i], root.GetNode()->FindChild(names[i])) << text << " name " << i;
        EXPECT_EQ(found[std::size(names)], root.GetNode());
    }
    // A tree made by hand: names interned as they are added.
    CXMLElement document;
    const CXMLElementRef root = document.CreateRoot(u"r");
    const CXMLElementRef first = root.AddChild(u"a:y");
    root.AddChild(u"a:y");
    const CXMLElementRef x = root.AddChild(u"a:x");
    CXMLNode* found[3];
    // Results follow the order of the names asked for, not that of the children: a:y comes first
    // in the tree but lands in slot 1. Of the two a:y children the first is taken.
    const std::u16string_view three[] = {u"a:x", u"a:y", u"a:q"};
    FindXMLChildren(root.GetNode(), three, found);
    EXPECT_EQ(found[0], x.GetNode());
    EXPECT_EQ(found[1], first.GetNode());
    EXPECT_EQ(found[2], nullptr);
    // No parent: nothing found.
    found[0] = found[1] = found[2] = root.GetNode();
    // The slots hold a valid node beforehand, so the nulls checked below must have been stored by
    // this call and are not left over.
    FindXMLChildren(nullptr, three, found);
    EXPECT_EQ(found[0], nullptr);
    EXPECT_EQ(found[1], nullptr);
    EXPECT_EQ(found[2], nullptr);
}

TEST(XMLElementTest, FindChildNSResolvesEachChildsPrefixUpwards) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromTextW(
        u"<stream:stream xmlns:stream='urn:streams' xmlns='jabber:client'>"
        u"<features/><stream:features/><x:features xmlns:x='urn:streams'/></stream:stream>");
    ASSERT_TRUE(root.IsValid());
    // Child 0 is in the default namespace and is passed over. Child 1 matches through the root's
    // stream prefix, and child 2 would match through its own declaration, but the first match is
    // returned.
    CXMLElementRef found = root.FindChildNS(u"features", u"urn:streams");
    ASSERT_TRUE(found.IsValid());
    EXPECT_EQ(found.GetNode()->GetIndex(), 1);
    EXPECT_EQ(root.FindChildNS(u"features", u"jabber:client").GetNode()->GetIndex(), 0);
    EXPECT_FALSE(root.FindChildNS(u"features", u"urn:none").IsValid());
    // The prefix is passed with its colon, and the search begins at the node itself: x is declared
    // only on child 2.
    EXPECT_EQ(root.GetNode()->GetChild(2)->ResolvePrefix(u"x:")->compare(u"urn:streams"), 0);
}

TEST(XMLElementTest, MalformedUTF8KeepsOnlyThePartBeforeIt) {
    CXMLElement document;
    document.CreateRoot(u"previous");
    const std::string good = "<a>caf\xC3\xA9</a>";
    CXMLElementRef root = document.LoadFromText(good);
    ASSERT_TRUE(root.IsValid());
    std::string text;
    EXPECT_TRUE(root.GetTextUTF8(text));
    EXPECT_EQ(text, "caf\xC3\xA9");
    const std::string bad = "<a>x\xC3(</a>";
    // The byte C3 needs a continuation byte, which "(" is not, so the text is cut to "<a>x". That
    // leaves the element unclosed, and the load fails.
    EXPECT_FALSE(document.LoadFromText(bad).IsValid());
    EXPECT_EQ(document.GetRoot(), root);  // the previous root stays
}

TEST(XMLElementTest, AttributesTextLeavesOutDeclarationsAndEncodesValues) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    root.SetAttribute(u"qvx:Text", nullptr, u"a<b & 'c'");
    root.SetAttribute(u"id", nullptr, 3);
    std::u16string text = u"<m";
    EXPECT_TRUE(root.GetAttributesText(text));
    // The text is appended to what the string already held, each attribute with a blank before it.
    // xmlns:qvx is left out, and id comes before qvx:Text although it was set later, so callers
    // must not count on the order of setting.
    EXPECT_EQ(text, u"<m id=\"3\" qvx:Text=\"a&lt;b &amp; &apos;c&apos;\"");
}

TEST(XMLElementTest, AttributesFromTextAddNewOnesAndChangeNothingWhenMalformed) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"e");
    root.SetAttribute(u"kept", nullptr, u"old");
    // Both kinds of quotes and blanks around the equals sign are accepted, and entities are
    // decoded. An attribute that already exists keeps its old value, so "new" is ignored.
    EXPECT_TRUE(root.SetAttributesFromText(u" a=\"1\" b = 'x&amp;y'  kept=\"new\" "));
    std::u16string value;
    EXPECT_TRUE(root.GetAttribute(u"a", value));
    EXPECT_EQ(value, u"1");
    EXPECT_TRUE(root.GetAttribute(u"b", value));
    EXPECT_EQ(value, u"x&y");
    EXPECT_TRUE(root.GetAttribute(u"kept", value));
    EXPECT_EQ(value, u"old");
    // The last text holds a complete c="1" before the stray "/>", yet c must not appear: the whole
    // text has to parse before anything is added.
    for (const char16_t* bad : {u"c=\"1", u"c", u"c 1", u"c=1", u"c=\"1\"/>"}) {
        EXPECT_FALSE(root.SetAttributesFromText(bad));
        EXPECT_FALSE(root.GetAttribute(u"c", value));
    }
    EXPECT_TRUE(root.SetAttributesFromText(u""));
    // What GetAttributesText writes is read back.
    std::u16string text;
    root.GetAttributesText(text);
    CXMLElement copy;
    CXMLElementRef other = copy.CreateRoot(u"e");
    EXPECT_TRUE(other.SetAttributesFromText(text));
    // The value x&y passes through encoding as x&amp;y and back, so the comparison covers both
    // directions.
    EXPECT_EQ(other.GetNode()->GetAttributes(), root.GetNode()->GetAttributes());
}

TEST(XMLElementTest, CopiesOfTheHolderShareOneTree) {
    CXMLElementRef root;
    {
        CXMLElement outer;
        {
            CXMLElement document;
            root = document.CreateRoot(u"shared");
            // Assignment shares the tree instead of cloning it, so it lives on in outer after
            // document ends with this block. A child added through the old handle then shows in
            // the text of outer.
            outer = document;
        }
        EXPECT_EQ(outer.GetRoot(), root);
        root.AddChild(u"still-alive");
        EXPECT_EQ(Text(outer), u"<shared><still-alive/></shared>");
    }
}

TEST(XMLElementTest, VeryDeepTreeIsWrittenMeasuredAndDestroyedWithoutRecursion) {
    constexpr int kDepth = 200000;
    std::u16string text;
    {
        CXMLElement document;
        CXMLElementRef e = document.CreateRoot(u"d");
        // Each step moves the handle to the new child, giving one chain of 200001 nested elements.
        // Code that took a stack frame for each level could run out of stack here.
        for (int i = 0; i < kDepth; ++i) e = e.AddChild(u"d");
        e.SetText(u"x");
        ASSERT_TRUE(document.ToText(text));
        EXPECT_EQ(text.size(), document.GetTree()->GetTextLength());
        // Each level costs 3 characters for the opening tag and 4 for the closing one, and the
        // innermost text adds 1: 200001 * 7 + 1 = 1400008. The first tree is destroyed at the end
        // of this block, before the text is read again.
        EXPECT_EQ(text.size(), static_cast<size_t>(kDepth + 1) * 7 + 1);
    }
    CXMLElement reread;
    // Reading the text back puts the parser through the same depth, and the second tree is
    // destroyed when the test ends.
    ASSERT_TRUE(reread.LoadFromTextW(text).IsValid());
}
