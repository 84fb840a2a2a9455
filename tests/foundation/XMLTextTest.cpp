/*
 * Checks that XML trees turn into the expected text and that text turns back into the expected
 * trees. Trees are built through CXMLElement calls or read by LoadFromTextW, then passed to Write,
 * which also compares the size of the text with the one GetTextLength gives, so a test that uses
 * it checks both. The entity functions edit a string in place and are tested without a tree as
 * well. Tests share no state, and round trips read into a second document so that nothing left in
 * the first can hide a loss.
 */
#include "foundation/XMLText.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/XMLElement.h"
#include "foundation/XMLTree.h"

namespace {

// Both checks are non-fatal, so a failure is recorded and the caller still gets whatever text
// there is. GetTextLength has to count entities and the declaration exactly as the writer puts
// them out, or this fails in tests about something else.
std::u16string Write(const CXMLElement& document) {
    std::u16string text;
    EXPECT_TRUE(document.ToText(text));
    EXPECT_EQ(text.size(), document.GetTree()->GetTextLength());
    return text;
}

// Takes its argument by value because DecodeXMLEntities edits in place; the caller's string stays
// as it was.
std::u16string Decoded(std::u16string text) {
    DecodeXMLEntities(text);
    return text;
}

// Cuts each UTF-16 unit down to one char. That is enough for failure messages but is not UTF-8
// beyond ASCII, so results should not be compared with it.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

}  // namespace

TEST(XMLTextTest, LogRecordIsOneLineInAttributeOrder) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    root.SetAttribute(u"qvx:Text", kQvxNamespaceURI, u"Connected");
    CXMLElementRef parameter = root.AddChild(u"qvx:Parameter", kQvxNamespaceURI);
    // Value is set before Name, yet Name is expected first: attributes come out in name order, not
    // call order. The xmlns:qvx attribute follows from the namespace argument and is not repeated
    // on the child.
    parameter.SetAttribute(u"qvx:Value", kQvxNamespaceURI, 12654);
    parameter.SetAttribute(u"qvx:Name", kQvxNamespaceURI, u"Port");
    EXPECT_EQ(Write(document),
              u"<qvx:Message qvx:Text=\"Connected\" xmlns:qvx=\"urn:quorvex:qvx\">"
              u"<qvx:Parameter qvx:Name=\"Port\" qvx:Value=\"12654\"/></qvx:Message>");
}

TEST(XMLTextTest, WriterEncodesTheEntityTableAndNothingElse) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"e");
    // The count of 12 is needed because the text holds a NUL; without it the string would end
    // after the apostrophe.
    root.SetText(std::u16string(u"a<b>\"c\"&'\0z\u00E9", 12));
    root.SetAttribute(u"v", nullptr, u"it's");
    EXPECT_EQ(Write(document), u"<e v=\"it&apos;s\">a&lt;b&gt;&quot;c&quot;&amp;&apos;&null;z\u00E9</e>");
    // And the reader gives back the same text, NUL included.
    CXMLElement reread;
    // The NUL travels as an entity here. A raw one would cut the text short, because the reader
    // stops at the first NUL.
    CXMLElementRef e = reread.LoadFromTextW(Write(document));
    ASSERT_TRUE(e.IsValid());
    std::u16string text;
    e.GetText(text);
    EXPECT_EQ(text, std::u16string(u"a<b>\"c\"&'\0z\u00E9", 12));
}

TEST(XMLTextTest, TextComesAfterTheChildrenAndEmptyElementsUseSlashClose) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"p");
    // The text is set before the children are added and still comes out last, so its position
    // among the children is not kept.
    root.SetText(u"x");
    root.AddChild(u"c");
    CXMLElementRef withAttributes = root.AddChild(u"d");
    withAttributes.SetAttribute(u"k", nullptr, 1);
    EXPECT_EQ(Write(document), u"<p><c/><d k=\"1\"/>x</p>");
}

TEST(XMLTextTest, DeclarationIsWrittenOnlyForTextsThatHadOne) {
    CXMLElement document;
    // Quote style, spacing and the line break after the declaration are not kept. The writer puts
    // out one fixed form of 38 units, and the 4 units of the empty element follow it.
    ASSERT_TRUE(document.LoadFromTextW(u"<?xml version=\"1.0\" encoding='utf-8' ?>\r\n<a/>").IsValid());
    EXPECT_TRUE(document.GetTree()->HasDeclaration());
    EXPECT_EQ(Write(document), u"<?xml version='1.0' encoding='UTF-8'?><a/>");
    EXPECT_EQ(document.GetTree()->GetTextLength(), 38u + 4u);
    CXMLElement built;
    built.CreateRoot(u"a");
    EXPECT_EQ(Write(built), u"<a/>");
    // An instruction anywhere sets it, and a later failure of the same parse does not clear it.
    CXMLElement failed;
    EXPECT_FALSE(failed.LoadFromTextW(u"<a><?pi x='1'?></b>").IsValid());
    EXPECT_TRUE(failed.GetTree()->HasDeclaration());
}

TEST(XMLTextTest, EmptyTreeWritesNothing) {
    CXMLElement document;
    // Starts non-empty to show that a failing ToText clears its output instead of leaving the old
    // text.
    std::u16string text = u"old";
    EXPECT_FALSE(document.ToText(text));
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(document.GetTree()->GetTextLength(), 0u);
}

TEST(XMLTextTest, WhiteSpaceBetweenTagsIsIgnoredAndTrailingTextSpaceKept) {
    struct Case {
        const char16_t* xml;
        const char16_t* text;
    };
    // White space straight after a tag is dropped, while white space before the next tag belongs
    // to the text. In the fourth case the pieces are "x", "y " and "z", which join to "xy z".
    const Case cases[] = {
        {u"<a>\n  <b/>\n</a>", u""},
        {u"<a>\n  word\n</a>", u"word\n"},
        {u"<a>  word </a>", u"word "},
        {u"<a>x<b/>y <c/> z</a>", u"xy z"},
        {u"<a> \t\r\n</a>", u""},
    };
    for (const Case& c : cases) {
        CXMLElement document;
        CXMLElementRef root = document.LoadFromTextW(c.xml);
        ASSERT_TRUE(root.IsValid()) << Narrow(c.xml);
        std::u16string text;
        root.GetText(text);
        EXPECT_EQ(text, c.text) << Narrow(c.xml);
    }
}

// The reader drops white space that follows a tag, so the writer has to put out a leading space or
// tab as a character reference, or it would be lost on the next read.
TEST(XMLTextTest, LeadingWhiteSpaceOfATextSurvivesWritingAndReading) {
    for (const char16_t* value : {u" x", u"\tx", u"\n", u"\r\n y ", u"  "}) {
        CXMLElement document;
        document.CreateRoot(u"a").SetText(value);
        const std::u16string written = Write(document);
        CXMLElement reread;
        CXMLElementRef root = reread.LoadFromTextW(written);
        ASSERT_TRUE(root.IsValid()) << Narrow(written);
        std::u16string text;
        root.GetText(text);
        EXPECT_EQ(text, value) << Narrow(written);
    }
    CXMLElement document;
    document.CreateRoot(u"a").SetText(u" x");
    EXPECT_EQ(Write(document), u"<a>&#32;x</a>");
}

TEST(XMLTextTest, DuplicateAttributeKeepsTheFirstValue) {
    CXMLElement document;
    // The second k is ignored rather than rejected. In the output j stands first because of name
    // order, not because of its place in the text.
    CXMLElementRef root = document.LoadFromTextW(u"<a k='first' j=\"1\" k=\"second\"/>");
    ASSERT_TRUE(root.IsValid());
    std::u16string value;
    root.GetAttribute(u"k", value);
    EXPECT_EQ(value, u"first");
    EXPECT_EQ(Write(document), u"<a j=\"1\" k=\"first\"/>");
}

TEST(XMLTextTest, AttributesAcceptSpacesAroundEqualsAndBothQuotes) {
    CXMLElement document;
    // Either quote may delimit a value, and the other may then appear inside it. Written values
    // use double quotes, and inner quotes of both kinds come out as entities.
    CXMLElementRef root = document.LoadFromTextW(u"<a\n x = 'say \"hi\"'\ty=\"it's &lt;\"  ></a>");
    ASSERT_TRUE(root.IsValid());
    EXPECT_EQ(Write(document), u"<a x=\"say &quot;hi&quot;\" y=\"it&apos;s &lt;\"/>");
}

TEST(XMLTextTest, RejectedTextsLeaveThePreviousRootInPlace) {
    // Besides broken nesting and tags cut off at successive stages, the list pins the limits of
    // the reader: comments, CDATA sections, unquoted or missing attribute values, and text or a
    // second element outside the root make the whole load fail.
    const char16_t* rejected[] = {
        u"",
        u" \r\n\t ",
        u"</a>",
        u"<a></b>",
        u"<a>",
        u"<a/><b/>",
        u"text<a/>",
        u"<a/>text",
        u"<a></a >",
        u"<a",
        u"<a x",
        u"<a x=",
        u"<a x='1",
        u"<a x='1'",
        u"<a x=1/>",
        u"<a x/>",
        u"</>",
        u"<>",
        u"< a/>",
        u"<a/ >",
        u"<a>text",
        u"<?xml version='1.0'",
        u"<?xml version='1.0'><a/>",
        u"<? x?><a/>",
        u"<!-- comment --><a/>",
        u"<a><![CDATA[x]]></a>",
        u"<",
    };
    for (const char16_t* xml : rejected) {
        CXMLElement document;
        // A fresh document per case keeps one failure from affecting the next. Comparing both the
        // root reference and the written text catches a replaced root as well as a partly changed
        // tree.
        CXMLElementRef previous = document.LoadFromTextW(u"<previous k='v'><c/></previous>");
        ASSERT_TRUE(previous.IsValid());
        EXPECT_FALSE(document.LoadFromTextW(xml).IsValid()) << Narrow(xml);
        EXPECT_EQ(document.GetRoot(), previous) << Narrow(xml);
        EXPECT_EQ(Write(document), u"<previous k=\"v\"><c/></previous>");
    }
}

TEST(XMLTextTest, AcceptedOddInputsParseAsTheReaderDefines) {
    struct Case {
        const char16_t* xml;
        const char16_t* written;
    };
    // An instruction after the root still sets the declaration flag, so the fourth case gains a
    // declaration in front. Attributes may follow each other without a space, and a prefix needs
    // no matching xmlns.
    const Case cases[] = {
        {u"<a/>", u"<a/>"},
        {u"  <a>  </a>  ", u"<a/>"},
        {u"<a><b></b></a>", u"<a><b/></a>"},
        {u"<a/><?pi ?>", u"<?xml version='1.0' encoding='UTF-8'?><a/>"},
        {u"<x:a b:c='1'/>", u"<x:a b:c=\"1\"/>"},
        {u"<a x='1'y='2'/>", u"<a x=\"1\" y=\"2\"/>"},
        {u"<a\tb='1'>t</a>", u"<a b=\"1\">t</a>"},
        {u"<a>x</a>\0<b/>", u"<a>x</a>"},  // the text ends at its first NUL
    };
    for (const Case& c : cases) {
        CXMLElement document;
        ASSERT_TRUE(document.LoadFromTextW(c.xml).IsValid()) << Narrow(c.xml);
        EXPECT_EQ(Write(document), c.written) << Narrow(c.xml);
    }
}

TEST(XMLTextTest, EntitiesAndCharacterReferencesDecode) {
    struct Case {
        const char16_t* in;
        std::u16string out;
    };
    // A reference that is malformed, unknown or above 0x10FFFF stays as written. 0x1F600 equals
    // 128512 and becomes two UTF-16 units. Decoding is a single pass: an ampersand it has just
    // produced is not read as the start of another entity.
    const Case cases[] = {
        {u"&unknown;&#65;&#x42;", u"&unknown;AB"},
        {u"&gt;&lt;&amp;&quot;&apos;", u"><&\"'"},
        {u"a&null;b", std::u16string(u"a\0b", 3)},
        {u"&#X4a;&#x4A;&#0074;", u"JJJ"},
        {u"&#x1F600;", u"\U0001F600"},
        {u"&#128512;", u"\U0001F600"},
        {u"&#x10FFFF;", u"\U0010FFFF"},
        {u"&#x110000;", u"&#x110000;"},
        {u"&#99999999999999999999;", u"&#99999999999999999999;"},
        {u"&amp", u"&amp"},
        {u"&", u"&"},
        {u"&#", u"&#"},
        {u"&#;", u"&#;"},
        {u"&#x;", u"&#x;"},
        {u"&# 65;", u"&# 65;"},
        {u"&#-1;", u"&#-1;"},
        {u"&#65", u"&#65"},
        {u"&#6A;", u"&#6A;"},
        {u"&&amp;", u"&&"},
        {u"&amp;amp;", u"&amp;"},
    };
    for (const Case& c : cases) EXPECT_EQ(Decoded(c.in), c.out) << Narrow(c.in);
}

TEST(XMLTextTest, AmpersandHashRunsNoFurtherThanItsDigits) {
    // A '&#' never swallows text up to some later ';'.
    EXPECT_EQ(Decoded(u"R&#D costs; x"), u"R&#D costs; x");
    CXMLElement document;
    // D is not a decimal digit, so the ampersand counts as plain text. The writer then escapes it,
    // and the next read no longer depends on this leniency.
    CXMLElementRef root = document.LoadFromTextW(u"<a t='R&#D costs; x'>R&#D costs; x</a>");
    ASSERT_TRUE(root.IsValid());
    std::u16string text;
    root.GetText(text);
    EXPECT_EQ(text, u"R&#D costs; x");
    root.GetAttribute(u"t", text);
    EXPECT_EQ(text, u"R&#D costs; x");
    EXPECT_EQ(Write(document), u"<a t=\"R&amp;#D costs; x\">R&amp;#D costs; x</a>");
}

TEST(XMLTextTest, EncodeFunctionsReplaceTheTableInPlace) {
    std::u16string wide(u"<\"a&b'\0>", 8);
    EncodeXMLEntitiesW(wide);
    EXPECT_EQ(wide, u"&lt;&quot;a&amp;b&apos;&null;&gt;");
    std::u16string plain = u"plain text";
    EncodeXMLEntitiesW(plain);
    EXPECT_EQ(plain, u"plain text");
    // Ten bytes: eight characters including the NUL, then the two UTF-8 bytes of one accented
    // letter, which pass through unchanged.
    std::string narrow("<\"a&b'\0>\xC3\xA9", 10);
    EncodeXMLEntities(narrow);
    EXPECT_EQ(narrow, "&lt;&quot;a&amp;b&apos;&null;&gt;\xC3\xA9");
    std::u16string back = u"&lt;&quot;a&amp;b&apos;&gt;";
    DecodeXMLEntities(back);
    EXPECT_EQ(back, u"<\"a&b'>");
}

TEST(XMLTextTest, LengthMatchesTheWrittenTextForManyShapes) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Status", kQvxNamespaceURI);
    // The remainders mix the shapes: i = 0 gets text, a leaf and the q attribute, i = 1 none of
    // them. Escaping turns the five characters of the text into 25 and the two NULs into 12, so a
    // length that missed an entity would show.
    for (int i = 0; i < 20; ++i) {
        CXMLElementRef child = root.AddChild(u"qvx:Entry", kQvxNamespaceURI);
        child.SetAttribute(u"n", nullptr, i);
        if (i % 3 == 0) child.SetText(u"<&>'\"");
        if (i % 4 == 0) child.AddChild(u"leaf").SetText(u"\tlead");
        if (i % 5 == 0) child.SetAttribute(u"q", nullptr, std::u16string(u"\0\0", 2));
    }
    Write(document);  // checks GetTextLength == written length
    // Set by hand because a built tree has no declaration; the second Write then checks that the
    // length includes it.
    document.GetTree()->SetHasDeclaration(true);
    Write(document);
}

TEST(XMLTextTest, HostileInputsAreRejectedOrReadWithoutRecursion) {
    // 300,000 unclosed start tags: rejected, and the partial tree is deleted without recursion.
    std::u16string open;
    for (int i = 0; i < 300000; ++i) open += u"<a>";
    CXMLElement document;
    EXPECT_FALSE(document.LoadFromTextW(open).IsValid());
    // Closed, the same depth reads and writes back.
    std::u16string closed = open;
    for (int i = 0; i < 300000; ++i) closed += u"</a>";
    ASSERT_TRUE(document.LoadFromTextW(closed).IsValid());
    std::u16string written;
    document.ToText(written);
    EXPECT_EQ(written.size(), closed.size() - 3);  // the innermost "<a></a>" becomes "<a/>"
    // 50,000 attributes in descending name order, with duplicates: ordered, first value kept.
    std::u16string many = u"<a";
    for (int i = 50000; i > 0; --i) many += u" n" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + u"=\"" +
                                           std::u16string(1, static_cast<char16_t>(u'0' + i % 10)) + u"\"";
    many += u"/>";
    CXMLElement wide;
    CXMLElementRef root = wide.LoadFromTextW(many);
    ASSERT_TRUE(root.IsValid());
    // i % 26 gives 26 distinct names, so 49,974 of the attributes are duplicates. The text starts
    // with nC, as 50000 % 26 is 2, which makes nA the third attribute.
    EXPECT_EQ(root.GetNode()->GetAttributes().size(), 26u);
    std::u16string value;
    EXPECT_TRUE(root.GetAttribute(u"nA", value));
    EXPECT_EQ(value, u"8");  // the first "nA" is i = 49998
}
