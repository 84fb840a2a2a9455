// The UTF-8 reader and writer work on bytes directly; these tests hold them to the 16-bit path they
// stand for: reading UTF-8 gives the tree that reading its UTF8ToWide text gives, and the UTF-8 text
// written is WideToUTF8 of the 16-bit text written. Also the node store's child walks and removals.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/Utf8.h"
#include "foundation/XMLElement.h"
#include "foundation/XMLTree.h"

namespace {

// The 16-bit text of the document read from `utf8` the direct way and through UTF8ToWide, or
// "rejected" when the reader refused it.
std::u16string ReadDirect(const std::string& utf8) {
    CXMLElement document;
    if (!document.LoadFromText(utf8).IsValid()) return u"rejected";
    std::u16string text;
    document.ToText(text);
    return text;
}

std::u16string ReadThroughWide(const std::string& utf8) {
    CXMLElement document;
    if (!document.LoadFromTextW(UTF8ToWide(utf8)).IsValid()) return u"rejected";
    std::u16string text;
    document.ToText(text);
    return text;
}

}  // namespace

TEST(XMLDirectUTF8Test, BytesReadAsTheirSixteenBitTextReads) {
    struct Case {
        const char* what;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"plain", "<a x='1'>t</a>"},
        {"declaration and nesting",
         "<?xml version='1.0'?><q:m xmlns:q='u'><q:c q:v=\"&lt;&#233;\"/>x &amp; y</q:m>"},
        {"two-byte names, values and text",
         "<\xC3\xA9t\xC3\xA9 \xC3\xA0='\xC3\xA7'>\xC3\xB1</\xC3\xA9t\xC3\xA9>"},
        {"end tag differs only beyond ASCII", "<\xC3\xA9></\xC3\xA8>"},
        {"four-byte character becomes a pair", "<a>\xF0\x9F\x98\x80</a>"},
        {"three-byte surrogates pair up", "<a>\xED\xA0\xBD\xED\xB8\x80</a>"},
        {"value beyond U+10FFFF", "<a>\xF7\xBF\xBF\xBF</a>"},
        {"malformed byte ends the text", "<a>b</a>\x80<c/>"},
        {"malformed byte inside an element", "<a>b\x80</a>"},
        {"bad continuation ends the text", "<a/>\xC3\x41<b/>"},
        {"cut-off sequence at the end", "<a/>\xE2\x82"},
        {"NUL ends the text", std::string("<a/>\0<b/>", 9)},
        {"overlong less-than sign", "\xC0\xBC" "a/>"},
        {"overlong NUL ends the text", "<a/>\xC0\x80<b/>"},
        {"overlong inside a value", "<a b='\xC0\xA7'/>"},
        {"character reference beyond the plane", "<a>&#x1F600;&#1114112;</a>"},
        {"empty", ""},
        {"only white space", " \t\r\n"},
        {"text outside any element", "x<a/>"},
        {"second top-level element", "<a/><b/>"},
        {"unclosed", "<a><b></b>"},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadDirect(c.text), ReadThroughWide(c.text)) << c.what;
}

TEST(XMLDirectUTF8Test, AsciiRunsOfEveryLengthAroundOtherCharactersReadAsTheirSixteenBitText) {
    // ASCII is measured and widened in blocks of sixteen and eight bytes: every run length up to
    // three blocks, in a value and in text, ends on a two-byte character; after the document, a run
    // of blanks ends on a malformed byte or a NUL, which must cut the text before the "<b/>" behind.
    const std::string ends[] = {"\x80", std::string(1, '\0')};
    for (size_t run = 0; run <= 48; ++run) {
        const std::string ascii(run, 'x');
        const std::string document =
            "<a b='" + ascii + "\xC3\xA9" + ascii + "'>" + ascii + "\xC3\xA9" + ascii + "</a>";
        EXPECT_EQ(ReadDirect(document), ReadThroughWide(document)) << run;
        EXPECT_NE(ReadDirect(document), u"rejected") << run;
        for (const std::string& end : ends) {
            const std::string text = document + std::string(run, ' ') + end + "<b/>";
            EXPECT_EQ(ReadDirect(text), ReadDirect(document)) << run;
        }
    }
}

TEST(XMLDirectUTF8Test, NamesEndAtTheirFirstDelimiterAtEveryOffset) {
    // Element and attribute names are scanned in blocks of sixteen bytes: a name of every length up
    // to three blocks ends on each delimiter; control characters and characters beyond ASCII inside
    // a name are part of it (they only look like delimiters to a coarse test).
    const std::string delimiters[] = {" ", "\t", "\n", "\r", "/", ">"};
    const std::string fillers[] = {"n", "\x01", "\x1F", "\xC3\xA9", "!"};
    for (size_t length = 1; length <= 48; ++length) {
        for (const std::string& filler : fillers) {
            std::string name;
            for (size_t i = 0; i < length; ++i) name += i == 0 ? std::string("n") : filler;
            for (const std::string& delimiter : delimiters) {
                const std::string element = "<" + name + delimiter + (delimiter == ">" ? "" : " ") +
                                            (delimiter == "/" ? "/>" : ">") + "t</" + name + ">";
                const std::string attribute = "<a " + name + delimiter + "='v'/>";
                for (const std::string& text : {element, attribute}) {
                    EXPECT_EQ(ReadDirect(text), ReadThroughWide(text)) << length << " " << text;
                }
            }
            const std::string plain = "<" + name + " " + name + "='v'>t</" + name + ">";
            EXPECT_NE(ReadDirect(plain), u"rejected") << length;
            EXPECT_EQ(ReadDirect(plain), ReadThroughWide(plain)) << length;
        }
    }
}

TEST(XMLDirectUTF8Test, EndTagsMustSpellTheOpenElementsName) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"<ab></ab>", true},
        {"<ab></a>", false},
        {"<a></ab>", false},
        {"<ab></ab >", false},          // no white space before '>'
        {"<ab></ab", false},            // cut off before '>'
        {"<ab></ab/>", false},
        {"<ab x='1'></ab>", true},
        {"<ab x='1'></ab x='1'>", false},  // the end tag names the element only
        {"<ab x='1' ></ab >", false},
        {"<r><ab\tx='1'/><ab\nx='2'></ab\nx='2'></r>", false},
        {"<a><b></a></b>", false},
        {"<a><b/><c>t</c></a>", true},
        {"<\xC3\xA9></\xC3\xA9>", true},
        {"<\xC3\xA9></\xC3\xA8>", false},
        {"</a>", false},
        {"<a></a></a>", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadDirect(c.text) != u"rejected", c.accepted) << c.text;
        EXPECT_EQ(ReadDirect(c.text), ReadThroughWide(c.text)) << c.text;
    }
}

TEST(XMLDirectUTF8Test, DeepNestingClosesEveryLevelByItsOwnName) {
    // Levels beyond the first sixteen keep their names elsewhere: every depth around that boundary
    // reads back whole, and a wrong end tag at any level is refused.
    for (int depth : {1, 15, 16, 17, 40}) {
        std::string open;
        std::string close;
        for (int level = 0; level < depth; ++level) {
            const std::string name = "e" + std::to_string(level);
            open += "<" + name + ">";
            close = "</" + name + ">" + close;
        }
        const std::string text = open + "t" + close;
        CXMLElement document;
        ASSERT_TRUE(document.LoadFromText(text).IsValid()) << depth;
        std::string written;
        document.ToUTF8Text(written);
        EXPECT_EQ(written, text) << depth;
        EXPECT_EQ(ReadDirect(text), ReadThroughWide(text)) << depth;
        for (int wrong = 0; wrong < depth; ++wrong) {
            const std::string name = "</e" + std::to_string(depth - 1 - wrong) + ">";
            std::string bad = text;
            const size_t at = bad.find(name);
            bad.replace(at, name.size(), "</x" + std::to_string(depth - 1 - wrong) + ">");
            EXPECT_EQ(ReadDirect(bad), u"rejected") << depth << " " << wrong;
            EXPECT_EQ(ReadThroughWide(bad), u"rejected") << depth << " " << wrong;
        }
    }
}

TEST(XMLDirectUTF8Test, WrittenBytesAreTheSixteenBitTextEncoded) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"r\u00E9", u"urn:x");
    const std::u16string texts[] = {
        u"plain",
        u" leading space & <entities> \"quoted\" 'single'",
        std::u16string(u"nul\0inside", 10),
        u"\u00E9\u20AC\U0001F600",
        u"lone high \xD800 then text",
        u"lone low \xDC00",
        u"high at the end \xD83D",
        u"\xD83D\xDE00 pair first",
        u"\tTab first",
    };
    for (const std::u16string& text : texts) {
        CXMLElementRef child = root.AddChild(u"c\u00E7");
        child.SetText(text);
        child.SetAttribute(u"v\xD800", nullptr, text);
    }
    root.AddChild(u"empty");
    std::u16string wide;
    ASSERT_TRUE(document.ToText(wide));
    std::string utf8;
    ASSERT_TRUE(document.ToUTF8Text(utf8));
    EXPECT_EQ(utf8, WideToUTF8(wide));

    // Writing into a string that held something else replaces it, also when the guess of the size
    // is far too small.
    CXMLElement big;
    CXMLElementRef bigRoot = big.CreateRoot(u"big");
    big.LoadFromText(std::string("<big/>"));
    bigRoot = big.GetRoot();
    for (int i = 0; i < 2000; ++i) bigRoot.AddChild(u"item").SetText(u"\U0001F600&\u00E9");
    std::string out = "previous content";
    ASSERT_TRUE(big.ToUTF8Text(out));
    std::u16string bigWide;
    big.ToText(bigWide);
    EXPECT_EQ(out, WideToUTF8(bigWide));

    CXMLElement empty;
    out = "previous";
    EXPECT_FALSE(empty.ToUTF8Text(out));
    EXPECT_TRUE(out.empty());
}

TEST(XMLDirectUTF8Test, ChildrenByIndexFollowAdditionsAndRemovals) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"r");
    for (int i = 0; i < 50; ++i) root.AddChild(i % 3 == 0 ? u"x" : u"y").SetText(static_cast<int32_t>(i));
    CXMLNode* node = root.GetNode();
    // Forwards, backwards and jumping: each index gives the child of that position.
    std::vector<size_t> order;
    for (size_t i = 0; i < 50; ++i) order.push_back(i);
    for (size_t i = 50; i-- > 0;) order.push_back(i);
    for (size_t i = 0; i < 50; i += 7) order.push_back(49 - i);
    for (size_t i : order) {
        CXMLNode* child = node->GetChild(i);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->GetIndex(), static_cast<int32_t>(i));
        int32_t value = -1;
        CXMLElementRef(child).GetTextInt(value);
        EXPECT_EQ(value, static_cast<int32_t>(i));
    }
    EXPECT_EQ(node->GetChild(50), nullptr);

    EXPECT_EQ(root.RemoveChildren(u"x"), 17);
    ASSERT_EQ(node->GetChildCount(), 33u);
    EXPECT_TRUE(root.RemoveLastChild());
    ASSERT_EQ(node->GetChildCount(), 32u);
    int32_t expected = 1;
    size_t index = 0;
    for (CXMLElementRef child = root.GetFirstChild(); child.IsValid();
         child = child.GetNextSibling(), ++index) {
        EXPECT_EQ(child.GetNode(), node->GetChild(index));
        EXPECT_EQ(child.GetNode()->GetIndex(), static_cast<int32_t>(index));
        int32_t value = -1;
        child.GetTextInt(value);
        EXPECT_EQ(value, expected);
        expected += (expected % 3 == 1) ? 1 : 2;
    }
    EXPECT_EQ(index, 32u);
    while (root.RemoveLastChild()) {
    }
    EXPECT_EQ(node->GetChildCount(), 0u);
    EXPECT_FALSE(root.GetFirstChild().IsValid());
    // Slots freed by the removals are taken again.
    root.AddChild(u"again").AddChild(u"inner");
    std::u16string text;
    document.ToText(text);
    EXPECT_EQ(text, u"<r><again><inner/></again></r>");
}

TEST(XMLDirectUTF8Test, ReadingAgainReplacesTheTreeAndKeepsItOnFailure) {
    CXMLElement document;
    ASSERT_TRUE(document.LoadFromText(std::string("<first a='1'><x/></first>")).IsValid());
    CXMLElementRef first = document.GetRoot();
    EXPECT_FALSE(document.LoadFromText(std::string("<second><y></second>")).IsValid());
    EXPECT_EQ(document.GetRoot(), first);
    std::u16string name;
    first.GetFirstChild().GetName(name);
    EXPECT_EQ(name, u"x");
    // The new root may be named like a child of the old one.
    ASSERT_TRUE(document.LoadFromText(std::string("<x><first/></x>")).IsValid());
    std::string text;
    document.ToUTF8Text(text);
    EXPECT_EQ(text, "<x><first/></x>");
    CXMLElementRef root = document.CreateRoot(u"x");
    root.AddChild(u"x");
    document.ToUTF8Text(text);
    EXPECT_EQ(text, "<x><x/></x>");
}

TEST(XMLDirectUTF8Test, DocumentsReadOneAfterAnotherKeepTheirOwnNames) {
    // Names and attribute lists outlive a document on its thread for the next one: documents with
    // new names, with the names of earlier ones and with more names than are kept all read back
    // exactly, also while an earlier document is still alive.
    CXMLElement first;
    ASSERT_TRUE(first.LoadFromText("<first a='1'><kept/></first>").IsValid());
    for (int round = 0; round < 3; ++round) {
        for (int names : {1, 5, 200}) {
            std::string text = "<r" + std::to_string(names) + " x=\"" + std::to_string(round) + "\">";
            for (int i = 0; i < names; ++i) {
                const std::string name = "n" + std::to_string(round * 1000 + i);
                text += "<" + name + " " + name + "=\"v\"/>";
            }
            text += "</r" + std::to_string(names) + ">";
            CXMLElement document;
            ASSERT_TRUE(document.LoadFromText(text).IsValid()) << names;
            std::string written;
            document.ToUTF8Text(written);
            EXPECT_EQ(written, text) << names;
        }
    }
    std::string written;
    first.ToUTF8Text(written);
    EXPECT_EQ(written, "<first a=\"1\"><kept/></first>");
}

TEST(XMLDirectUTF8Test, NamesSpelledAlikeAcrossDocumentsReadAsTheirOwnBytes) {
    // A stream of documents on one thread: names repeated from the document before, names of the
    // same length and first and last bytes but other middles, non-ASCII names, and a document with
    // more names than are kept between documents; each reads back as written and finds its children.
    std::string many = "<m>";
    for (int i = 0; i < 300; ++i) many += "<q" + std::to_string(i) + "/>";
    many += "</m>";
    const std::string documents[] = {
        "<qvx:Message><qvx:Status a='1'/><qvx:Name>x</qvx:Name></qvx:Message>",
        "<qvx:Message><qvx:Statu5 a='1'/><qvx:Nbme>x</qvx:Nbme></qvx:Message>",
        "<qvx:Message><qvx:Status a='2'/><qvx:Name>y</qvx:Name></qvx:Message>",
        "<qvx:Message><qvx:St\xC3\xA4tus/><qvx:N\xC3\xA4me/></qvx:Message>",
        many,
        "<qvx:Message><qvx:Status a='3'/><qvx:Name>z</qvx:Name></qvx:Message>",
        "<qvx:Message><qvx:St\xC3\xA4tus/><qvx:N\xC3\xA4me/></qvx:Message>",
    };
    for (int round = 0; round < 2; ++round) {
        for (const std::string& text : documents) {
            CXMLElement document;
            const CXMLElementRef root = document.LoadFromText(text);
            ASSERT_TRUE(root.IsValid()) << text;
            std::string written;
            document.ToUTF8Text(written);
            std::string expected = text;
            for (size_t at = expected.find('\''); at != std::string::npos; at = expected.find('\'', at))
                expected[at] = '"';
            EXPECT_EQ(written, expected);
            // Each child (named once per document) is the one found by its name.
            for (CXMLElementRef child = root.GetFirstChild(); child.IsValid();
                 child = child.GetNextSibling()) {
                std::u16string name;
                ASSERT_TRUE(child.GetName(name));
                EXPECT_EQ(root.FindChild(name), child);
            }
            EXPECT_EQ(ReadDirect(text), ReadThroughWide(text)) << text;
        }
    }
}

TEST(XMLDirectUTF8Test, ThreadsReadingAtOnceEachReadTheirOwnDocuments) {
    // Each thread keeps its own spare store and attribute list between documents and frees them
    // when it ends; threads reading at the same time never see each other's names or attributes.
    constexpr int kThreads = 4;
    constexpr int kDocuments = 200;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < kDocuments; ++i) {
                const std::string tag = "t" + std::to_string(t) + "n" + std::to_string(i % 7);
                const std::string text = "<" + tag + " a=\"" + std::to_string(i) + "\" " + tag + "=\"" +
                                         std::to_string(t) + "\"><c>x</c></" + tag + ">";
                CXMLElement document;
                std::string written;
                if (document.LoadFromText(text).IsValid()) document.ToUTF8Text(written);
                if (written != text) ++mismatches[static_cast<size_t>(t)];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << t;
}
