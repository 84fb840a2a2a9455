/*
 * Checks the file side of CXMLElement: what bytes a save writes, which encodings a load accepts,
 * and what a failure leaves behind. Each test works in its own ScratchDirectory, and the byte
 * helpers write or read files without the XML code, so the exact bytes are compared and not only a
 * round trip. A failed save returns false, and a failed load returns a handle that is not valid.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/XMLElement.h"
#include "tests/support/ScratchDirectory.h"

TEST(XMLFileTest, SavedFileIsTheUTF8TextAfterAByteOrderMark) {
    ScratchDirectory dir;
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Config", kQvxNamespaceURI);
    // U+1F600 is a surrogate pair in UTF-16 and must come out as the one four-byte sequence F0 9F
    // 98 80, not as two encoded surrogates.
    root.AddChild(u"qvx:Name", kQvxNamespaceURI).SetText(u"caf\u00E9 \U0001F600");
    ASSERT_TRUE(document.SaveToFile(dir.FileW("c.xml")));
    EXPECT_EQ(ReadBytesFromFile(dir.File("c.xml")),
              "\xEF\xBB\xBF<qvx:Config xmlns:qvx=\"urn:quorvex:qvx\"><qvx:Name>caf\xC3\xA9 \xF0\x9F\x98\x80"
              "</qvx:Name></qvx:Config>");
    // A second holder reads the file, so the text comes from the bytes on disk and the byte order
    // mark is seen to be skipped.
    CXMLElement reread;
    CXMLElementRef loaded = reread.LoadFromFile(dir.FileW("c.xml"));
    ASSERT_TRUE(loaded.IsValid());
    std::u16string text;
    loaded.FindChild(u"qvx:Name").GetText(text);
    EXPECT_EQ(text, u"caf\u00E9 \U0001F600");
}

TEST(XMLFileTest, SavingAnEmptyDocumentFailsWithoutTouchingTheFile) {
    ScratchDirectory dir;
    ASSERT_TRUE(WriteBytesToFile(dir.File("old.xml"), "<old/>"));
    CXMLElement empty;
    EXPECT_FALSE(empty.SaveToFile(dir.FileW("old.xml")));
    EXPECT_EQ(ReadBytesFromFile(dir.File("old.xml")), "<old/>");
    EXPECT_FALSE(empty.SaveToFile(dir.FileW("new.xml")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("new.xml")));
    CXMLElement document;
    // This document has a root, so the failure below comes from the path: missing directories are
    // not created.
    document.CreateRoot(u"a");
    EXPECT_FALSE(document.SaveToFile(dir.FileW("no/such/dir.xml")));
}

TEST(XMLFileTest, LoadReadsUTF16AndTurnsNulsIntoSpaces) {
    ScratchDirectory dir;
    struct Case {
        std::string bytes;
        const char16_t* text;
    };
    // The lengths are given because the bytes hold zeros, at which a plain literal would end. The
    // first two cases are UTF-16, low byte first and then high byte first. The last shows that
    // white space before the text is dropped while the CR LF after it is kept as it is.
    const Case cases[] = {
        {std::string("\xFF\xFE<\0a\0>\0x\0\0\0y\0<\0/\0a\0>\0", 22), u"x y"},
        {std::string("\xFE\xFF\0<\0a\0>\0\xE9\0<\0/\0a\0>", 18), u"\u00E9"},
        {std::string("<a>x\0y</a>", 10), u"x y"},
        {"\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?>\r\n<a>\r\n  v\r\n</a>\r\n", u"v\r\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteBytesToFile(dir.File("l.xml"), c.bytes));
        CXMLElement document;
        CXMLElementRef root = document.LoadFromFile(dir.FileW("l.xml"));
        ASSERT_TRUE(root.IsValid()) << c.bytes;
        std::u16string text;
        root.GetText(text);
        EXPECT_EQ(text, c.text);
    }
}

TEST(XMLFileTest, UnreadableOrRejectedFilesGiveTheEmptyHandle) {
    ScratchDirectory dir;
    CXMLElement document;
    CXMLElementRef previous = document.CreateRoot(u"previous");
    EXPECT_FALSE(document.LoadFromFile(dir.FileW("missing.xml")).IsValid());
    ASSERT_TRUE(WriteBytesToFile(dir.File("bad.xml"), "<a><b></a>"));
    EXPECT_FALSE(document.LoadFromFile(dir.FileW("bad.xml")).IsValid());
    ASSERT_TRUE(WriteBytesToFile(dir.File("short.xml"), "<"));
    EXPECT_FALSE(document.LoadFromFile(dir.FileW("short.xml")).IsValid());
    // Three failed loads have not replaced the tree, so handles taken earlier still refer to the
    // current root.
    EXPECT_EQ(document.GetRoot(), previous);
}
