/*
 * Checks the query builders byte for byte: BuildDnsQuery returns the length used,
 * BuildNetBiosQuery the size of the whole buffer, and both return 0 for a name that
 * IsQueryableName refuses. Buffers are often filled with 0xEE first, so that bytes a builder
 * clears or leaves alone can be told apart. The 16-byte NetBIOS name and the choice between DNS
 * and NetBIOS are tested on their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/NameQuery.h"

namespace {

// The length must not exceed the buffer's size, as the end iterator is formed without a check.
std::vector<uint8_t> Bytes(const NameQueryBuffer& buffer, size_t length) {
    return std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
}

TEST(NameQueryTest, DnsQueryIsTheHeaderAndOneQuestionForTypeAClassIN) {
    NameQueryBuffer buffer;
    buffer.fill(0xEE);
    const size_t length = BuildDnsQuery("www.example.org", 0xBEEF, buffer);
    const std::vector<uint8_t> expected = {0xBE, 0xEF, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00,  // header
                                           3,    'w',  'w',  'w',  7,    'e',  'x',  'a',  'm',  'p',  'l',
                                           'e',  3,    'o',  'r',  'g',  0,    0x00, 0x01, 0x00, 0x01};
    ASSERT_EQ(expected.size(), length);
    EXPECT_EQ(expected, Bytes(buffer, length));
    // The rest must be zero, not 0xEE, so the builder has to clear old contents even though they
    // lie beyond the returned length.
    for (size_t i = length; i < buffer.size(); ++i) ASSERT_EQ(0, buffer[i]) << i;
}

TEST(NameQueryTest, ATrailingDotAsksForTheSameName) {
    NameQueryBuffer withDot;
    NameQueryBuffer without;
    const size_t length = BuildDnsQuery("example.org.", 7, withDot);
    ASSERT_EQ(BuildDnsQuery("example.org", 7, without), length);
    EXPECT_EQ(Bytes(without, length), Bytes(withDot, length));
}

TEST(NameQueryTest, NetBiosQueryEncodesTheUpperCasedNameAndFillsTheWholeBuffer) {
    NameQueryBuffer buffer;
    buffer.fill(0xEE);
    ASSERT_EQ(kNameQueryBufferSize, BuildNetBiosQuery("fileserver", 0x1234, buffer));
    const std::vector<uint8_t> header = {0x12, 0x34, 0x01, 0x10, 0x00, 0x01,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(header, Bytes(buffer, 12));
    // "FILESERVER" padded with five spaces, then the 0x00 suffix, in first-level encoding.
    const std::string encoded = "EGEJEMEFFDEFFCFGEFFCCACACACACAAA";
    ASSERT_EQ(32, buffer[12]);
    EXPECT_EQ(encoded, std::string(buffer.begin() + 13, buffer.begin() + 45));
    // The name's zero byte, type 0x0020 and class 1 end at offset 50. Five more bytes follow
    // before the zeros, and the test holds them to these values too.
    const std::vector<uint8_t> tail = {0x00, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(tail, std::vector<uint8_t>(buffer.begin() + 45, buffer.begin() + 55));
    for (size_t i = 55; i < buffer.size(); ++i) ASSERT_EQ(0, buffer[i]) << i;
}

TEST(NameQueryTest, NetBiosNamesAreCutPaddedAndTheWildcardIsPaddedWithZeros) {
    struct Case {
        const char* name;
        std::string raw;  // the 16 bytes asked for
    };
    // Names are cut or padded with spaces to 15 characters and a zero suffix makes 16. The
    // wildcard takes zeros instead of spaces. The last '\0' is added as a character because a
    // literal would end at it.
    const Case cases[] = {
        {"printer", std::string("PRINTER        ") + '\0'},
        {"averyveryverylongname", std::string("AVERYVERYVERYLO") + '\0'},
        {"*", std::string("*") + std::string(15, '\0')},
        {"a1-b", std::string("A1-B           ") + '\0'},
    };
    for (const Case& c : cases) {
        const NetBiosName raw = MakeNetBiosName(c.name);
        EXPECT_EQ(c.raw, std::string(raw.begin(), raw.end())) << c.name;
    }
}

TEST(NameQueryTest, NamesThatCannotBeAskedForAreRefusedAndNothingIsWritten) {
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // 4 labels of 63 and dots: 255 bytes; trimmed to 253 with a 61-byte last label.
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
    ASSERT_EQ(253u, longest.size());
    struct Case {
        std::string name;
        bool queryable;
    };
    // One trailing dot is not counted: 253 characters plus a dot pass, but with an extra "a" the
    // last label is a legal 62 and the total of 254 fails. A second trailing dot leaves an empty
    // label, which is refused.
    const Case cases[] = {
        {"", false},
        {".", false},
        {"a..b", false},
        {".a", false},
        {"a.b..", false},
        {label64 + ".com", false},
        {label64, false},
        {longest + "a", false},
        {longest + ".", true},
        {longest, true},
        {label63 + ".com", true},
        {"host", true},
        {"a.b.", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.queryable, IsQueryableName(c.name)) << c.name;
        NameQueryBuffer buffer;
        buffer.fill(0xEE);
        const size_t dns = BuildDnsQuery(c.name, 1, buffer);
        // NetBIOS refuses the same names as DNS, even though it would cut a long one to 15
        // characters.
        const size_t netbios = BuildNetBiosQuery(c.name, 1, buffer);
        if (c.queryable) {
            EXPECT_GT(dns, 0u) << c.name;
            EXPECT_LE(dns, kNameQueryBufferSize) << c.name;
            EXPECT_EQ(kNameQueryBufferSize, netbios) << c.name;
        } else {
            EXPECT_EQ(0u, dns) << c.name;
            EXPECT_EQ(0u, netbios) << c.name;
            // A written query would start with the high byte of identifier 1, which is 0, so 0xEE
            // shows that neither builder stored its header.
            EXPECT_EQ(0xEE, buffer[0]) << c.name;
        }
    }
}

TEST(NameQueryTest, TheLongestNameFitsTheQueryBuffer) {
    const std::string label63(63, 'b');
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    NameQueryBuffer buffer;
    // Three labels of 1 + 63 bytes, one of 1 + 61 and the zero byte make 255; header and question
    // fields bring it to 271.
    EXPECT_EQ(12u + 255u + 4u, BuildDnsQuery(longest, 1, buffer));
}

TEST(NameQueryTest, ANameWithADotGoesToDnsAndOneWithoutToNetBios) {
    EXPECT_TRUE(IsDnsName("host.example"));
    // A trailing dot alone is enough to choose DNS, although it adds nothing to the name asked
    // for.
    EXPECT_TRUE(IsDnsName("host."));
    EXPECT_FALSE(IsDnsName("host"));
}

}  // namespace
