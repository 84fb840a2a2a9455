// A document holder reset and read into again reuses its tree's memory; what it reads must be what a
// new holder reads, and a tree someone else still holds must stay as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/XMLElement.h"
#include "foundation/XMLTree.h"

namespace {

struct SRead {
    bool accepted = false;
    std::u16string text;  // the document written back (empty when it has no root)
    bool declaration = false;
};

SRead ReadInto(CXMLElement& document, const std::string& utf8) {
    SRead read;
    read.accepted = document.LoadFromText(utf8).IsValid();
    document.ToText(read.text);
    read.declaration = document.GetTree()->HasDeclaration();
    return read;
}

// Documents of several shapes: the same element with more, fewer, other and repeated attributes,
// long texts and values (longer than a dormant node keeps), more value bytes than a store keeps, many
// attributes, a declaration, entities, non-ASCII, and texts the reader rejects part-way through.
std::vector<std::string> Documents() {
    const std::string longText(700, 'x');
    std::string manyAttributes = "<m";
    for (int i = 0; i < 40; ++i)
        manyAttributes += " a" + std::to_string(100 + i) + "='v" + std::to_string(i) + "'";
    manyAttributes += "><c/></m>";
    std::string wide = "<w>";
    for (int i = 0; i < 600; ++i) wide += "<e" + std::to_string(i % 7) + " k='" + std::to_string(i) + "'/>";
    wide += "</w>";
    // Fewer nodes than a kept store holds, with more value bytes than its dormant nodes keep.
    std::string heavy = "<h>";
    for (int i = 0; i < 300; ++i)
        heavy += "<e v='" + std::string(200, static_cast<char>('a' + i % 26)) + "'>t</e>";
    heavy += "</h>";
    return {
        "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:CaptureDeviceStatus qvx:DeviceID=\"3001\">"
        "<qvx:Name>Bench</qvx:Name><qvx:InputPorts><qvx:InputPort qvx:Name=\"door\" qvx:Value=\"1\"/>"
        "</qvx:InputPorts></qvx:CaptureDeviceStatus></qvx:Message>",
        "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:CaptureDeviceStatus>"
        "<qvx:InputPorts><qvx:InputPort qvx:Value=\"0\" qvx:Extra=\"e\" qvx:Name=\"window\"/>"
        "</qvx:InputPorts><qvx:Name/></qvx:CaptureDeviceStatus></qvx:Message>",
        "<a z='1' y='2' z='3' x='&lt;&amp;&#65;'>t&gt;</a>",
        "<a>" + longText + "</a>",
        "<a v='" + longText + "' " + longText.substr(0, 300) + "='n'/>",
        manyAttributes,
        wide,
        heavy,
        "<?xml version='1.0'?><d e='1'>\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80</d>",
        "<a b='1'><c d='2'>",                             // rejected: elements left open
        "<a b='1'><c d='2' e=3/></a>",                    // rejected: unquoted value
        "<a b='1'/><second/>",                            // rejected: a second top-level element
        "<qvx:Message><qvx:Status a='1'/></qvx:Messag>",  // rejected: end tag misspelled
        "",                                               // rejected: no element
    };
}

}  // namespace

TEST(XMLReuseTest, ResetHolderReadsEveryDocumentAsANewHolderDoes) {
    // Every ordered pair of documents, read one after the other into one reset holder, and then the
    // whole list forwards and backwards, so that each shape follows every other one.
    const std::vector<std::string> documents = Documents();
    std::vector<SRead> fresh;
    for (const std::string& text : documents) {
        CXMLElement document;
        fresh.push_back(ReadInto(document, text));
    }
    CXMLElement reused;
    const CXMLTree* tree = reused.GetTree();
    auto check = [&](size_t i) {
        reused.Reset();
        const SRead read = ReadInto(reused, documents[i]);
        EXPECT_EQ(read.accepted, fresh[i].accepted) << documents[i];
        EXPECT_EQ(read.text, fresh[i].text) << documents[i];
        EXPECT_EQ(read.declaration, fresh[i].declaration) << documents[i];
        EXPECT_EQ(reused.GetTree(), tree);  // nobody else held it: the same tree serves again
    };
    for (size_t i = 0; i < documents.size(); ++i) {
        for (size_t j = 0; j < documents.size(); ++j) {
            check(i);
            check(j);
        }
    }
    for (size_t i = 0; i < documents.size(); ++i) check(i);
    for (size_t i = documents.size(); i-- > 0;) check(i);
}

TEST(XMLReuseTest, ResetLeavesATreeAnotherHolderSharesAsItWas) {
    CXMLElement document;
    ASSERT_TRUE(
        document.LoadFromText(std::string("<?xml version='1.0'?><a k='v'><b>text</b></a>")).IsValid());
    const CXMLElement kept = document;
    const CXMLElementRef keptChild = kept.GetRoot().GetFirstChild();
    const CXMLTree* keptTree = kept.GetTree();

    document.Reset();
    EXPECT_NE(document.GetTree(), keptTree);
    EXPECT_FALSE(document.GetRoot().IsValid());
    EXPECT_FALSE(document.GetTree()->HasDeclaration());
    for (int i = 0; i < 3; ++i) {
        document.Reset();
        ASSERT_TRUE(document.LoadFromText(std::string("<x k='other'><y>other text</y></x>")).IsValid());
    }

    std::string text;
    kept.ToUTF8Text(text);
    EXPECT_EQ(text, "<?xml version='1.0' encoding='UTF-8'?><a k=\"v\"><b>text</b></a>");
    std::u16string childText;
    ASSERT_TRUE(keptChild.GetText(childText));
    EXPECT_EQ(childText, u"text");
    EXPECT_EQ(keptChild.GetParent(), kept.GetRoot());
}

TEST(XMLReuseTest, NodesMadeAfterDeletionsCarryNothingOfTheDeletedOnes) {
    // Deleted nodes and the nodes of an emptied tree serve the next ones: a new child, a new root and
    // a parsed element start without the text and attributes the earlier occupant had.
    CXMLElement document;
    ASSERT_TRUE(document
                    .LoadFromText(std::string("<r><c a='1' b='2' c='3'>old text</c>"
                                              "<c a='4' b='5' c='6' d='7'>more old text</c></r>"))
                    .IsValid());
    CXMLElementRef root = document.GetRoot();
    ASSERT_EQ(root.RemoveChildren(u"c"), 2);
    root.AddChild(u"n").SetAttribute(u"only", nullptr, u"x");
    root.AddChild(u"m");
    std::string text;
    document.ToUTF8Text(text);
    EXPECT_EQ(text, "<r><n only=\"x\"/><m/></r>");

    document.Reset();
    document.CreateRoot(u"fresh").AddChild(u"child");
    document.ToUTF8Text(text);
    EXPECT_EQ(text, "<fresh><child/></fresh>");

    document.Reset();
    ASSERT_TRUE(document.LoadFromText(std::string("<r><c b='9'/><c/></r>")).IsValid());
    document.ToUTF8Text(text);
    EXPECT_EQ(text, "<r><c b=\"9\"/><c/></r>");
}
