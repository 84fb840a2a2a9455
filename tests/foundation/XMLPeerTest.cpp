// The XML text form checked against real peers: xmllint (libxml2) must accept what the writer produces,
// and documents written by Python's xml package must read into the same tree (compared by Python
// after our writer has written the tree back).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "foundation/XMLElement.h"
#include "tests/support/ScratchDirectory.h"

namespace {

const std::string kPeerScript = std::string(QVX_SOURCE_DIR) + "/tests/foundation/scripts/xml_peer.py";

bool RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool ToolPresent(const std::string& tool) { return RunQuietly("command -v " + tool); }

// Documents built in memory that cover what the writer does: the namespace declaration, attribute
// order, every entity, a text with leading white space, text after children, characters outside the
// BMP, deep nesting and the declaration.
std::vector<CXMLElement> BuiltDocuments() {
    std::vector<CXMLElement> documents(4);
    {
        CXMLElementRef root = documents[0].CreateRoot(u"qvx:Message", kQvxNamespaceURI);
        root.SetAttribute(u"qvx:Text", kQvxNamespaceURI, u"Error opening file <x> & \"y\" 'z'");
        for (int i = 0; i < 3; ++i) {
            CXMLElementRef parameter = root.AddChild(u"qvx:Parameter", kQvxNamespaceURI);
            parameter.SetAttribute(u"qvx:Name", kQvxNamespaceURI, u"Code");
            parameter.SetAttribute(u"qvx:Value", kQvxNamespaceURI, i * 1000);
        }
    }
    {
        CXMLElementRef root = documents[1].CreateRoot(u"qvx:CaptureDeviceStatus", kQvxNamespaceURI);
        root.AddChild(u"qvx:Name", kQvxNamespaceURI).SetText(u"Caf\u00E9 \U0001F600 <north> & co");
        root.AddChild(u"qvx:Lead", kQvxNamespaceURI).SetText(u"\n  indented\t");
        CXMLElementRef mixed = root.AddChild(u"qvx:Mixed", kQvxNamespaceURI);
        mixed.AddChild(u"qvx:Inner", kQvxNamespaceURI).SetText(true);
        mixed.SetText(u"after children");
        root.AddChild(u"other", u"urn:other").SetAttribute(u"v", nullptr, 2.5);
    }
    {
        CXMLElementRef e = documents[2].CreateRoot(u"deep");
        for (int i = 0; i < 200; ++i) e = e.AddChild(u"deep");  // xmllint refuses depth above 256
        e.SetText(u"bottom");
    }
    {
        documents[3].LoadFromTextW(u"<?xml version='1.0'?><a b='1'><c>d</c></a>");
    }
    return documents;
}

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

// The tree in the line form of xml_peer.py's "dump" (pre-order, attributes in name order).
std::string Dump(CXMLElementRef root) {
    std::string out;
    std::vector<std::pair<CXMLNode*, int>> pending{{root.GetNode(), 0}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        out += "E " + std::to_string(depth) + " " + Hex(WideToUTF8(node->GetName())) + "\n";
        for (const XMLAttribute& attribute : node->GetAttributes())
            out += "A " + Hex(WideToUTF8(attribute.first)) + " " + Hex(WideToUTF8(attribute.second)) + "\n";
        out += "T " + Hex(WideToUTF8(node->GetText())) + "\n";
        for (size_t i = node->GetChildCount(); i-- > 0;) pending.push_back({node->GetChild(i), depth + 1});
    }
    return out;
}

}  // namespace

TEST(XMLPeerTest, XmllintAcceptsEveryDocumentTheWriterProduces) {
    ASSERT_TRUE(ToolPresent("xmllint")) << "xmllint (libxml2-utils) is required";
    ScratchDirectory dir;
    std::string files;
    std::vector<CXMLElement> documents = BuiltDocuments();
    for (size_t i = 0; i < documents.size(); ++i) {
        const std::string name = "built-" + std::to_string(i) + ".xml";
        ASSERT_TRUE(documents[i].SaveToFile(dir.FileW(name)));
        EXPECT_TRUE(RunQuietly("xmllint --noout " + dir.File(name))) << name;
        files += " " + dir.File(name);
    }
    // The check can fail: a file xmllint must reject.
    ASSERT_TRUE(WriteBytesToFile(dir.File("bad.xml"), "<a><b></a>"));
    EXPECT_FALSE(RunQuietly("xmllint --noout " + dir.File("bad.xml")));
}

TEST(XMLPeerTest, PythonDocumentsReadIntoTheSameTree) {
    ASSERT_TRUE(ToolPresent("python3")) << "python3 is required";
    ScratchDirectory dir;
    ASSERT_TRUE(RunQuietly("python3 " + kPeerScript + " write " + dir.Path().string()));
    int compared = 0;
    for (int i = 0; i < 16; ++i) {
        const std::string name = "doc-" + std::to_string(i) + ".xml";
        if (!std::filesystem::exists(dir.File(name))) break;
        CXMLElement document;
        ASSERT_TRUE(document.LoadFromFile(dir.FileW(name)).IsValid()) << name;
        const std::string ours = "ours-" + std::to_string(i) + ".xml";
        ASSERT_TRUE(document.SaveToFile(dir.FileW(ours)));
        EXPECT_TRUE(RunQuietly("python3 " + kPeerScript + " compare " + dir.File(name) + " " + dir.File(ours))) << name;
        EXPECT_TRUE(RunQuietly("xmllint --noout " + dir.File(ours))) << ours;
        ++compared;
    }
    EXPECT_GE(compared, 4);

    // Spot checks of what Python wrote as character references (US-ASCII document).
    CXMLElement status;
    CXMLElementRef root = status.LoadFromFile(dir.FileW("doc-1.xml"));
    ASSERT_TRUE(root.IsValid());
    std::u16string value;
    EXPECT_TRUE(root.GetAttribute(u"b", value));
    EXPECT_EQ(value, u"line1\nline2\tend");
    EXPECT_TRUE(root.FindChild(u"device").FindChild(u"name").GetText(value));
    EXPECT_EQ(value, u"Caf\u00E9 \U0001F600 sensor");
    // The UTF-16 document.
    CXMLElement misc;
    root = misc.LoadFromFile(dir.FileW("doc-2.xml"));
    ASSERT_TRUE(root.IsValid());
    EXPECT_TRUE(root.FindChild(u"emoji").GetText(value));
    EXPECT_EQ(value, u"\U0001F680");
}

TEST(XMLPeerTest, PythonReadsWhatTheWriterProducesAsTheSameTree) {
    ASSERT_TRUE(ToolPresent("python3")) << "python3 is required";
    ScratchDirectory dir;
    std::vector<CXMLElement> documents = BuiltDocuments();
    for (size_t i = 0; i < documents.size(); ++i) {
        const std::string name = "built-" + std::to_string(i) + ".xml";
        ASSERT_TRUE(documents[i].SaveToFile(dir.FileW(name)));
        const std::string dumpFile = dir.File(name + ".dump");
        ASSERT_TRUE(std::system(("python3 " + kPeerScript + " dump " + dir.File(name) + " >" + dumpFile).c_str()) == 0);
        std::string expected = Dump(documents[i].GetRoot());
        EXPECT_EQ(ReadBytesFromFile(dumpFile), expected) << name;
    }
}
