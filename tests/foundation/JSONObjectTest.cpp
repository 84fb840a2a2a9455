/*
 * Pins down how JSON text is read into nodes, how nodes are written back, and how holders create,
 * share and release them. Most tests parse a short text and compare either the node's type and
 * value or the text written from it, which has a fixed spacing and member order. The reader is
 * more lenient than standard JSON in places, such as hexadecimal numbers and trailing commas, and
 * a failed parse can still leave a partial value; both are covered as intended behaviour. UTF-8
 * and 16-bit input are also run against each other, since they must give the same nodes.
 */
#include "foundation/JSONObject.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

// Works for an empty holder too, which is written as null.
std::string Text(const CJSONObjectPtr& value) {
    std::string out;
    value.ToUTF8(out);
    return out;
}

// The expectation does not stop the test, so after a failed parse the caller still gets whatever
// was read.
CJSONObjectPtr Parsed(std::string_view text) {
    CJSONObjectPtr value;
    EXPECT_TRUE(value.ParseUTF8(text)) << text;
    return value;
}

}  // namespace

TEST(JSONObjectTest, StructIsWrittenInNameOrderWithTheFixedBlanks) {
    const CJSONObjectPtr value = Parsed(R"({"b":"x","a":1})");
    // Members come out sorted by name, not in input order, with a blank inside each brace and none
    // after the colon.
    EXPECT_EQ(Text(value), R"({ "a":1, "b":"x" })");
    std::u16string wide;
    value.ToText(wide);
    EXPECT_EQ(wide, uR"({ "a":1, "b":"x" })");
}

TEST(JSONObjectTest, NullMemberIsDroppedAndEmptyStructRoundTrips) {
    CJSONObjectPtr value = Parsed(R"({"a":null})");
    ASSERT_EQ(value->GetType(), jvtStruct);
    EXPECT_TRUE(value->GetMembers()->Empty());
    // The opening and closing blanks are both written even with nothing between them, hence two.
    EXPECT_EQ(Text(value), "{  }");
    CJSONObjectPtr again = Parsed("{  }");
    EXPECT_EQ(again->GetType(), jvtStruct);
    EXPECT_TRUE(again->GetMembers()->Empty());
    // A comma after the last member is accepted, but one with no member before it is an error, as
    // StructuralErrorsFail shows.
    CJSONObjectPtr trailing = Parsed(R"({"a":1,"b":2,})");
    EXPECT_EQ(Text(trailing), R"({ "a":1, "b":2 })");
}

TEST(JSONObjectTest, ArrayElementsKeepTheirTypesAndTrailingCommaIsAccepted) {
    CJSONObjectPtr value = Parsed(" [ 1 , \"s\" ,\ttrue\r\n] ");
    ASSERT_EQ(value->GetType(), jvtArray);
    const CJSONArray& elements = *value->GetElements();
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0]->GetType(), jvtInteger);
    EXPECT_EQ(elements[1]->GetType(), jvtString);
    EXPECT_EQ(elements[2]->GetType(), jvtBoolean);
    EXPECT_EQ(Text(value), R"([ 1, "s", true ])");
    EXPECT_EQ(Parsed("[1,2,]")->GetElements()->size(), 2u);
    EXPECT_EQ(Text(Parsed("[]")), "[  ]");
    // Unlike a null member, a null element is kept, so the elements after it keep their positions.
    EXPECT_EQ(Text(Parsed("[null]")), "[ null ]");
}

TEST(JSONObjectTest, ScalarsReadAsTheCLibraryReadsThem) {
    struct Case {
        const char* text;
        bool ok;
        EJSONValueType type;
        int64_t integer;
        double number;
        bool boolean;
    };
    // Only the field that matches the type is compared; the others are fillers. A leading 0x means
    // base 16 and a leading 0 base 8, so 0x10 is 16 and 010 is 8. The hexadecimal fraction 0x1.8p1
    // is 1.5 times 2, or 3.
    const Case cases[] = {
        {"TRUE", true, jvtBoolean, 0, 0, true},
        {"tRuE", true, jvtBoolean, 0, 0, true},
        {"False", true, jvtBoolean, 0, 0, false},
        {"NULL", true, jvtNull, 0, 0, false},
        {"0x10", true, jvtInteger, 16, 0, false},
        {"-0X1f", true, jvtInteger, -31, 0, false},
        {"010", true, jvtInteger, 8, 0, false},
        {"+5", true, jvtInteger, 5, 0, false},
        {"-0", true, jvtInteger, 0, 0, false},
        {"1.5e3", true, jvtDouble, 0, 1500.0, false},
        {"-.25", true, jvtDouble, 0, -0.25, false},
        {"1.", true, jvtDouble, 0, 1.0, false},
        {"08", true, jvtDouble, 0, 8.0, false},  // not octal, but a whole decimal double
        {"0x1.8p1", true, jvtDouble, 0, 3.0, false},
        {"1e999", true, jvtDouble, 0, std::numeric_limits<double>::infinity(), false},
        {"-1e999", true, jvtDouble, 0, -std::numeric_limits<double>::infinity(), false},
        {"1e-999", true, jvtDouble, 0, 0.0, false},
        {"4294967296", true, jvtInteger, 4294967296LL, 0, false},
        {"9223372036854775807", true, jvtInteger, std::numeric_limits<int64_t>::max(), 0, false},
        {"-9223372036854775808", true, jvtInteger, std::numeric_limits<int64_t>::min(), 0, false},
        {"0x7fffffffffffffff", true, jvtInteger, std::numeric_limits<int64_t>::max(), 0, false},
        // Beyond 64 bits an integer is kept as the nearest double rather than clamped.
        {"9223372036854775808", true, jvtDouble, 0, 9223372036854775808.0, false},
        {"-99999999999999999999", true, jvtDouble, 0, -1e20, false},
        {"12abc", false, jvtNull, 0, 0, false},
        {"-", false, jvtNull, 0, 0, false},
        {"+-1", false, jvtNull, 0, 0, false},
        {"0x", false, jvtNull, 0, 0, false},
        {"nul", false, jvtNull, 0, 0, false},
        {"1:2", false, jvtNull, 0, 0, false},
        {"", false, jvtNull, 0, 0, false},
        {"   ", false, jvtNull, 0, 0, false},
        {"\xc3\xa9", false, jvtNull, 0, 0, false},
    };
    for (const Case& c : cases) {
        CJSONObjectPtr value;
        ASSERT_EQ(value.ParseUTF8(c.text), c.ok) << c.text;
        // Rejected texts have no value to compare, and their other columns are fillers.
        if (!c.ok) continue;
        EXPECT_EQ(value->GetType(), c.type) << c.text;
        if (c.type == jvtInteger) {
            EXPECT_EQ(value->GetInteger(), c.integer) << c.text;
        } else if (c.type == jvtDouble) {
            // Exact equality is meant: it also holds for the infinities that 1e999 and -1e999
            // give.
            EXPECT_EQ(value->GetDouble(), c.number) << c.text;
        } else if (c.type == jvtBoolean) {
            EXPECT_EQ(value->GetBoolean(), c.boolean) << c.text;
        }
    }
}

TEST(JSONObjectTest, IntegersKeepAll64Bits) {
    // Includes the first values outside the 32-bit range on both sides, which a narrowing step
    // anywhere on the way would change.
    const int64_t values[] = {0, -1, 2147483647, 2147483648LL, -2147483649LL, 1700000000123456LL,
                              std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
    for (const int64_t v : values) {
        CJSONObjectPtr value = CJSONObjectPtr::Create();
        value->SetInteger(v);
        const std::string text = Text(value);
        EXPECT_EQ(text, std::to_string(v));
        CJSONObjectPtr back = Parsed(text);
        EXPECT_EQ(back->GetType(), jvtInteger);
        EXPECT_EQ(back->GetInteger(), v);
    }
}

TEST(JSONObjectTest, DoublesAreWrittenInTheShortestFormThatReadsBackAsADouble) {
    struct Case {
        double value;
        const char* text;
    };
    // A whole number keeps its .0 so that it reads back as a double and not as an integer. JSON
    // has no form for infinities or NaN, so they are written as null.
    const Case cases[] = {
        {0.1, "0.1"},
        {1500.0, "1500.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {47.123456789012344, "47.123456789012344"},
        {-122.41941550000001, "-122.41941550000001"},
        {1.0 / 3.0, "0.3333333333333333"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const Case& c : cases) {
        CJSONObjectPtr value = CJSONObjectPtr::Create();
        value->SetDouble(c.value);
        EXPECT_EQ(Text(value), c.text);
        // These were written as null, so they cannot read back as doubles.
        if (!std::isfinite(c.value)) continue;
        CJSONObjectPtr back = Parsed(c.text);
        EXPECT_EQ(back->GetType(), jvtDouble) << c.text;
        // The sign is compared separately because -0.0 equals 0.0.
        EXPECT_EQ(std::signbit(back->GetDouble()), std::signbit(c.value)) << c.text;
        EXPECT_EQ(back->GetDouble(), c.value) << c.text;
    }
}

TEST(JSONObjectTest, EveryFiniteDoubleReadsBackBitForBit) {
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 20000; ++i) {
        // Random bits, rather than random values, reach every exponent, both signs and the
        // subnormals. Patterns that form an infinity or NaN are skipped.
        const uint64_t bits = random();
        double d;
        std::memcpy(&d, &bits, sizeof(d));
        if (!std::isfinite(d)) continue;
        CJSONObjectPtr value = CJSONObjectPtr::Create();
        value->SetDouble(d);
        std::u16string wide;
        value.ToText(wide);
        CJSONObjectPtr back;
        ASSERT_TRUE(back.Parse(wide));
        ASSERT_EQ(back->GetType(), jvtDouble);
        uint64_t backBits;
        const double got = back->GetDouble();
        std::memcpy(&backBits, &got, sizeof(got));
        // Comparing bits also tells -0.0 from 0.0, which a comparison of values would not.
        ASSERT_EQ(backBits, bits) << Text(value);
    }
}

TEST(JSONObjectTest, StringEscapesReadAndWrite) {
    // In a raw literal the compiler leaves the escape alone, so it is the parser that must decode
    // it.
    CJSONObjectPtr value = Parsed(R"("a\u00e9b")");
    EXPECT_EQ(value->GetString(), u"a\u00e9b");
    // A backslash before a character with no special meaning yields that character, so the last
    // two escapes become q and an apostrophe. Writing escapes the solidus again but leaves those
    // two plain.
    value = Parsed(R"("\"\\\/\b\f\n\r\t\q\'")");
    EXPECT_EQ(value->GetString(), u"\"\\/\b\f\n\r\tq'");
    EXPECT_EQ(Text(value), R"("\"\\\/\b\f\n\r\tq'")");

    CJSONObjectPtr control = CJSONObjectPtr::Create();
    control->SetString(std::u16string(u"x\u0001\u001fy\u007f"));
    // Characters below 0x20 without a short escape are written as four lowercase hex digits; 0x7f
    // goes out unchanged.
    EXPECT_EQ(Text(control), "\"x\\u0001\\u001fy\x7f\"");

    // In order: too few hex digits, a digit that is not hex, no closing quotation mark, a closing
    // mark consumed by a backslash, and an opening mark alone.
    const char* failures[] = {R"("\u12")", R"("\u12g4")", R"("abc)", R"("abc\)", R"(")"};
    for (const char* text : failures) {
        CJSONObjectPtr bad;
        EXPECT_FALSE(bad.ParseUTF8(text)) << text;
    }
}

TEST(JSONObjectTest, TextOutsideAsciiTravelsAsUtf8AndAs16BitUnits) {
    // e-acute, euro sign, and U+1F600 as a surrogate pair.
    const std::string utf8 = "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"";
    CJSONObjectPtr value = Parsed(utf8);
    // Four 16-bit units: one each for the first two characters and two for the last.
    EXPECT_EQ(value->GetString(), std::u16string(u"\u00e9\u20ac\U0001F600"));
    EXPECT_EQ(Text(value), utf8);
    std::u16string wide;
    value.ToText(wide);
    EXPECT_EQ(wide, u"\"\u00e9\u20ac\U0001F600\"");

    // An escaped pair is joined when written as UTF-8; a lone surrogate becomes U+FFFD.
    EXPECT_EQ(Text(Parsed(R"("\ud83d\ude00")")), "\"\xf0\x9f\x98\x80\"");
    EXPECT_EQ(Text(Parsed(R"("\ud83d")")), "\"\xef\xbf\xbd\"");
    // Surrogates encoded one by one (older encoders) pair up.
    EXPECT_EQ(Parsed("\"\xed\xa0\xbd\xed\xb8\x80\"")->GetString(), std::u16string(u"\U0001F600"));
    // A reverse solidus before a non-ASCII character takes the character literally.
    EXPECT_EQ(Parsed("\"\\\xc3\xa9\"")->GetString(), std::u16string(u"\u00e9"));
}

TEST(JSONObjectTest, MalformedUtf8FailsTheParse) {
    // Bad bytes fail the parse and are not replaced, unlike a lone surrogate given as an escape,
    // which is accepted and only replaced when written as UTF-8.
    const char* cases[] = {
        "\"a\xff\"",             // not UTF-8 at all
        "\"\xc3\"",              // sequence cut off by the closing quotation mark
        "\"\xe2\x82\"",          // likewise, three-byte sequence
        "\"\x80\"",              // continuation byte where a character starts
        "\"\xc3(\"",             // lead byte without its continuation
        "[\"ok\", \"\xe2\x82",   // cut off at the end of the input
        "{\"\xc3\":1}",          // in a member name
    };
    for (const char* text : cases) {
        CJSONObjectPtr value;
        EXPECT_FALSE(value.ParseUTF8(text)) << text;
    }
}

TEST(JSONObjectTest, TextAfterTheValueFailsButTheValueReadIsKept) {
    CJSONObjectPtr value;
    // The false result covers the whole text, while the struct before the stray x was complete and
    // stays in the holder. Callers must therefore go by the result, not by whether the holder has
    // a node.
    EXPECT_FALSE(value.ParseUTF8(R"({"a":1} x)"));
    ASSERT_EQ(value->GetType(), jvtStruct);
    EXPECT_EQ(value.GetMember(u"a")->GetInteger(), 1);

    CJSONObjectPtr partial;
    EXPECT_FALSE(partial.ParseUTF8(R"([1, 2, oops])"));
    ASSERT_EQ(partial->GetType(), jvtArray);
    // The elements before the bad one remain; the bad one adds nothing.
    EXPECT_EQ(partial->GetElements()->size(), 2u);

    EXPECT_TRUE(Parsed("  {\"a\":1}\r\n\t ")->GetMembers() != nullptr);
}

TEST(JSONObjectTest, StructuralErrorsFail) {
    // Covers missing closers, colons and commas, names without quotation marks, mismatched
    // brackets and commas with nothing before them.
    const char* cases[] = {
        "{", "[", "{\"a\"}", "{\"a\" 1}", "{a:1}", "{\"a\":}", "{\"a\":1 \"b\":2}", "[1 2]", "[1;2]", "{,}",
        "[,]", "}", "]", "{\"a\":1]", "[1}", "'x'", "",
    };
    for (const char* text : cases) {
        CJSONObjectPtr value;
        EXPECT_FALSE(value.ParseUTF8(text)) << text;
    }
}

TEST(JSONObjectTest, RepeatedNameKeepsTheLastValue) {
    CJSONObjectPtr value = Parsed(R"({"a":1,"a":"two"})");
    std::u16string text;
    // Succeeds only for a string, so it also shows that the repeated name replaced the integer's
    // type and not just its value.
    EXPECT_TRUE(value.GetMemberString(u"a", text));
    EXPECT_EQ(text, u"two");
    // A later null removes the name.
    EXPECT_TRUE(Parsed(R"({"a":1,"a":null})")->GetMembers()->Empty());
}

TEST(JSONObjectTest, NestingDeeperThanTheLimitFails) {
    // Depth 2 with brackets gives [[1]]: only containers count as levels, not the scalar inside.
    auto nested = [](int depth, const std::string& open, const std::string& close) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += open;
        text += "1";
        for (int i = 0; i < depth; ++i) text += close;
        return text;
    };
    CJSONObjectPtr value;
    EXPECT_TRUE(value.ParseUTF8(nested(kMaxJSONNestingDepth, "[", "]")));
    EXPECT_FALSE(value.ParseUTF8(nested(kMaxJSONNestingDepth + 1, "[", "]")));
    // Structs are held to the same limit as arrays.
    EXPECT_TRUE(value.ParseUTF8(nested(kMaxJSONNestingDepth, "{\"k\":", "}")));
    EXPECT_FALSE(value.ParseUTF8(nested(kMaxJSONNestingDepth + 1, "{\"k\":", "}")));
    // A hostile run of openers ends at the limit, not at the end of the stack.
    EXPECT_FALSE(value.ParseUTF8(std::string(1'000'000, '[')));
    std::string text;
    value.ToUTF8(text);  // the failed element is not kept
    EXPECT_EQ(text, "[  ]");
}

TEST(JSONObjectTest, SetMemberStringMakesAStruct) {
    CJSONObjectPtr empty;
    // Setting a member on an empty holder creates its node first.
    empty.SetMemberString(u"name", u"value");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->GetType(), jvtStruct);
    EXPECT_EQ(Text(empty), R"({ "name":"value" })");

    CJSONObjectPtr text = CJSONObjectPtr::Create();
    text->SetString(std::string_view("plain"));
    // The node held a string; setting a member turns it into a struct and the string is gone.
    text.SetMemberUTF8(u"k", "\xc3\xa9");
    EXPECT_EQ(text->GetType(), jvtStruct);
    std::string utf8;
    EXPECT_TRUE(text.GetMemberUTF8(u"k", utf8));
    EXPECT_EQ(utf8, "\xc3\xa9");

    const char16_t* none = nullptr;
    // A null text pointer stores an empty string under the name; it does not remove the member.
    text.SetMemberString(u"n", none);
    // The starting text shows that a successful read overwrites the output even when the stored
    // string is empty.
    std::u16string wide = u"unchanged";
    EXPECT_TRUE(text.GetMemberString(u"n", wide));
    EXPECT_TRUE(wide.empty());
}

TEST(JSONObjectTest, MemberAccessorsAnswerOnlyForStructsAndStrings) {
    CJSONObjectPtr value = Parsed(R"({"n":5,"s":"x","o":{"deep":"y"}})");
    std::u16string wide;
    std::string utf8;
    // The member exists but is an integer, and the string accessors do not convert.
    EXPECT_FALSE(value.GetMemberString(u"n", wide));
    EXPECT_FALSE(value.GetMemberUTF8(u"missing", utf8));
    // A missing name gives an empty holder, so lookups can be chained and tested at the end, as
    // the next line does for a name that exists.
    EXPECT_FALSE(value.GetMember(u"missing"));
    EXPECT_TRUE(value.GetMember(u"o").GetMemberString(u"deep", wide));
    EXPECT_EQ(wide, u"y");

    CJSONObjectPtr array = Parsed("[1]");
    EXPECT_FALSE(array.GetMember(u"n"));
    EXPECT_FALSE(array.GetMemberString(u"n", wide));
    CJSONObjectPtr none;
    EXPECT_FALSE(none.GetMemberUTF8(u"s", utf8));
    EXPECT_FALSE(none);  // reading never creates the node
}

TEST(JSONObjectTest, SetMemberWithNullRemovesAndReplacingReleasesTheOldValue) {
    CJSONObjectPtr value;
    value.SetMemberInteger(u"a", 1);
    value.SetMemberBoolean(u"b", true);
    value.SetMemberDouble(u"c", 2.5);
    EXPECT_EQ(Text(value), R"({ "a":1, "b":true, "c":2.5 })");
    value.SetMember(u"a", CJSONObjectPtr());
    // A newly created node is still null, so storing it removes the name just as an empty holder
    // does.
    value.SetMember(u"b", CJSONObjectPtr::Create());
    EXPECT_EQ(Text(value), R"({ "c":2.5 })");

    CJSONObjectPtr shared = CJSONObjectPtr::Create();
    shared->SetInteger(7);
    value.SetMember(u"x", shared);
    value.SetMember(u"y", shared);
    // The count belongs to the implementation type, hence the cast. Keeping a raw pointer adds no
    // reference, so it does not disturb the numbers below.
    auto* counted = static_cast<AutoDeleteSimpleObjectImpl<CJSONObject>*>(shared.Get());
    // One reference each for shared, x and y.
    EXPECT_EQ(counted->GetRefCount(), 3);
    // Replacing x must let go of the old node without changing it, as y and shared still hold it.
    value.SetMemberInteger(u"x", 8);
    EXPECT_EQ(counted->GetRefCount(), 2);
    // Returns how many members were removed, so a second try gives 0.
    EXPECT_EQ(value->GetMembers()->RemoveMember(u"y"), 1u);
    EXPECT_EQ(value->GetMembers()->RemoveMember(u"y"), 0u);
    EXPECT_EQ(counted->GetRefCount(), 1);
}

TEST(JSONObjectTest, HoldersShareNodesAndReleaseEmpties) {
    CJSONObjectPtr a = CJSONObjectPtr::Create();
    auto* counted = static_cast<AutoDeleteSimpleObjectImpl<CJSONObject>*>(a.Get());
    {
        CJSONObjectPtr b = a;
        EXPECT_EQ(counted->GetRefCount(), 2);
        CJSONObjectPtr c;
        c = b;
        c = b;  // same node: no change
        // Three holders, a, b and c. The repeated assignment must not add a fourth reference, or
        // the node would never be freed.
        EXPECT_EQ(counted->GetRefCount(), 3);
    }
    EXPECT_EQ(counted->GetRefCount(), 1);
    // Drops the last reference and frees the node, so counted must not be used from here on.
    a.Release();
    EXPECT_FALSE(a);
    // The old content shows that writing replaces the output instead of appending to it.
    std::string text = "stale";
    a.ToUTF8(text);
    EXPECT_EQ(text, "null");
}

TEST(JSONObjectTest, ContainerSettersKeepOrFreeTheOtherKinds) {
    CJSONObjectPtr value = Parsed(R"({"a":1})");
    CJSONVariablesMap* members = value->SetObject();
    EXPECT_EQ(members->Size(), 1u);  // an existing struct keeps its members
    // Changing to an array frees the struct's members, so the members pointer taken above is no
    // longer valid after this line.
    value->SetArray()->push_back(CJSONObjectPtr());
    EXPECT_EQ(value->GetMembers(), nullptr);
    EXPECT_EQ(Text(value), "[ null ]");
    EXPECT_EQ(value->SetObject()->Size(), 0u);  // the struct's members were freed by SetArray
    // A scalar setter frees the container as well; both container getters then return null.
    value->SetString(std::u16string_view(u"s"));
    EXPECT_EQ(value->GetElements(), nullptr);
    EXPECT_EQ(value->GetMembers(), nullptr);
    value->SetInteger(3);
    EXPECT_EQ(Text(value), "3");
}

TEST(JSONObjectTest, SixteenBitParseReadsTheSameValues) {
    CJSONObjectPtr value;
    // The name holds an escape for the parser to decode, while the string element has a backslash
    // in front of the actual character, which is then taken literally.
    ASSERT_TRUE(value.Parse(u"{ \"k\\u00e9y\" : [ 0x10, 2.5, \"\u4e2d\\\u00e9\", FALSE ] }"));
    const CJSONObjectPtr list = value.GetMember(u"k\u00e9y");
    ASSERT_TRUE(list);
    const CJSONArray& elements = *list->GetElements();
    ASSERT_EQ(elements.size(), 4u);
    EXPECT_EQ(elements[0]->GetInteger(), 16);
    EXPECT_EQ(elements[1]->GetDouble(), 2.5);
    EXPECT_EQ(elements[2]->GetString(), u"\u4e2d\u00e9");
    EXPECT_FALSE(elements[3]->GetBoolean());
    // The closing bracket left over after a complete array fails the parse.
    EXPECT_FALSE(value.Parse(u"[1] ]"));
}

TEST(JSONObjectTest, FromUtf8TextAndToUtf8TextAreTheUtf8Forms) {
    CJSONObjectPtr value;
    const char text[] = "{\"a\":[true]}garbage";
    // The length 12 ends exactly at the closing brace, so the text after it is never read.
    EXPECT_TRUE(value.FromUTF8Text(text, 12));
    std::string out;
    value.ToUTF8Text(out);
    EXPECT_EQ(out, R"({ "a":[ true ] })");
}

TEST(JSONObjectTest, PlainNumbersAndKeywordsReadAsInEveryTextForm) {
    // UTF-8 text reads the common forms directly; 16-bit text reads fractions through the general
    // path. Both must give the same node, bit for bit, in every position a scalar can stand.
    const char* tokens[] = {"0",       "-0",        "7",          "-7",          "123456789012345678",
                            "-123456789012345678",  "1234567890123456789",         "0.5",
                            "-0.0",    "3.14159",   "1e3",        "-2.5E-3",     "6.02214076e+23",
                            "1e400",   "4.9e-324",  "2.2250738585072014e-308",   "true",
                            "false",   "null",      "00",         "-01.5",       "1.5.5",
                            "0.1",     "1e22",      "1e23",       "9007199254740992.5",
                            "9007199254740993e0",   "47.123456789",               "-122.419415512",
                            "0.000000000000000000001",                            "123.456e-20",
                            "1.7976931348623157e308",                             "5e-22"};
    // The frames put a token at the end of the input and before a comma, a bracket, a brace, a
    // blank and a tab, since a reader must find the token's end correctly before each of them.
    const char* frames[] = {"%s", "[%s]", "[%s,1]", "{\"k\":%s}", "{\"k\":%s }", "[ %s\t]"};
    for (const char* token : tokens) {
        for (const char* frame : frames) {
            char text[128];
            std::snprintf(text, sizeof(text), frame, token);
            CJSONObjectPtr narrow;
            CJSONObjectPtr wide;
            const bool narrowOk = narrow.ParseUTF8(text);
            // Widening byte by byte is correct only because every token and frame is ASCII.
            std::u16string wideText(text, text + std::strlen(text));
            ASSERT_EQ(narrowOk, wide.Parse(wideText)) << text;
            // Compared before the failure check, so a rejected text must also leave the same
            // partial value in both forms.
            EXPECT_EQ(Text(narrow), Text(wide)) << text;
            if (!narrowOk) continue;
            CJSONObject* a = narrow.Get();
            CJSONObject* b = wide.Get();
            // Steps down from the frame to the scalar itself. The raw pointers stay valid because
            // narrow and wide hold the documents.
            if (a->GetType() == jvtArray) {
                a = (*a->GetElements())[0].Get();
                b = (*b->GetElements())[0].Get();
            } else if (a->GetType() == jvtStruct) {
                a = a->GetMember(u"k").Get();
                b = b->GetMember(u"k").Get();
            }
            if (a == nullptr || b == nullptr) {  // a null member is not kept
                // Both must be missing; if only one form dropped the member, the pointers differ
                // and this fails.
                EXPECT_EQ(a, b) << text;
                continue;
            }
            ASSERT_EQ(a->GetType(), b->GetType()) << text;
            EXPECT_EQ(a->GetInteger(), b->GetInteger()) << text;
            const double x = a->GetDouble();
            const double y = b->GetDouble();
            // Compares the bytes, so a difference in the last digit or in the sign of zero is
            // caught.
            EXPECT_EQ(std::memcmp(&x, &y, sizeof(x)), 0) << text;
            EXPECT_EQ(a->GetBoolean(), b->GetBoolean()) << text;
        }
    }
    // And the values themselves.
    EXPECT_EQ(Parsed("[123456789012345678]")->GetElements()->at(0)->GetInteger(), 123456789012345678LL);
    EXPECT_EQ(Parsed("[-123456789012345678]")->GetElements()->at(0)->GetInteger(), -123456789012345678LL);
    EXPECT_EQ(Parsed("[-2.5E-3]")->GetElements()->at(0)->GetDouble(), -2.5e-3);
    EXPECT_TRUE(std::signbit(Parsed("-0.0")->GetDouble()));
    // Without a fraction or exponent, minus zero is an integer and its sign is lost; -0.0 above
    // stays a double and keeps it.
    EXPECT_EQ(Parsed("-0")->GetType(), jvtInteger);
    CJSONObjectPtr rejected;
    EXPECT_FALSE(rejected.ParseUTF8("[truex]"));
    EXPECT_FALSE(rejected.ParseUTF8("[1.5.5]"));
}

TEST(JSONObjectTest, RepeatedNamesInAnyOrderKeepTheLastValueAndNullRemoves) {
    struct Case {
        const char* text;
        const char* written;
    };
    // A null removes an earlier value of the same name and leaves no trace when there was none. In
    // the name order a prefix comes first, so the empty name leads, followed by z, zz and zzz.
    const Case cases[] = {
        {R"({"b":1,"a":2,"b":3})", R"({ "a":2, "b":3 })"},
        {R"({"b":1,"a":2,"b":null})", R"({ "a":2 })"},
        {R"({"c":1,"a":null,"b":2})", R"({ "b":2, "c":1 })"},
        {R"({"a":1,"b":2,"c":3,"a":4})", R"({ "a":4, "b":2, "c":3 })"},
        {R"({"zz":1,"z":2,"zzz":3,"":4})", R"({ "":4, "z":2, "zz":1, "zzz":3 })"},
        {R"({"long member name":1,"long member name":"again"})", R"({ "long member name":"again" })"},
    };
    for (const Case& c : cases) EXPECT_EQ(Text(Parsed(c.text)), c.written) << c.text;
}

TEST(JSONObjectTest, FailedNestedStructsKeepTheMembersRead) {
    CJSONObjectPtr value;
    // Inside b, the second y is null and removes the first, leaving only x. The input then ends
    // inside the array for a, so that member is never added to the outer struct.
    EXPECT_FALSE(value.ParseUTF8(R"({"b":{"y":1,"x":2,"y":null},"a":[1,)"));
    ASSERT_EQ(value->GetType(), jvtStruct);
    EXPECT_EQ(Text(value), R"({ "b":{ "x":2 } })");
    // The reader is used again on the same thread: nothing of the failed parse remains.
    EXPECT_EQ(Text(Parsed(R"({"d":{},"c":{"k":[]}})")), R"({ "c":{ "k":[  ] }, "d":{  } })");
}

TEST(JSONObjectTest, FailedNestedArraysKeepTheElementsRead) {
    CJSONObjectPtr value;
    // The first inner array was closed and is kept; the second was cut off, so it is dropped
    // together with the 3 already read.
    EXPECT_FALSE(value.ParseUTF8("[[1,2],[3,"));
    ASSERT_EQ(value->GetType(), jvtArray);
    ASSERT_EQ(value->GetElements()->size(), 1u);
    EXPECT_EQ(Text(value), "[ [ 1, 2 ] ]");
    // The reader is used again on the same thread: nothing of the failed parse remains.
    EXPECT_EQ(Text(Parsed("[[],[4],5]")), "[ [  ], [ 4 ], 5 ]");
}
