// Our JSON against real peers: Python's json module and jq read what we write, and what Python writes
// reads to the same values.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "foundation/JSONObject.h"
#include "tests/support/ShellPipe.h"

namespace {

// Each use appends a sub-command with its own leading space: "emit" prints generated documents,
// and "canon" reads JSON from its input and prints it in one fixed form, so two texts can be
// compared as strings.
const std::string kPeerScript = "python3 " + SourcePath("tests/foundation/scripts/json_peer.py");

// A value that holds every kind of node and the text that needs escapes.
CJSONObjectPtr SampleValue() {
    CJSONObjectPtr value;
    value.SetMemberString(u"text", u"quote \" reverse \\ solidus / controls \b\f\n\r\t \u0001\u001f del \u007f");
    value.SetMemberString(u"unicode", u"\u00e9\u20ac\u4e2d\U0001F600");
    value.SetMemberString(u"", u"empty name");
    value.SetMemberInteger(u"big", std::numeric_limits<int64_t>::max());
    value.SetMemberInteger(u"small", std::numeric_limits<int64_t>::min());
    value.SetMemberDouble(u"latitude", 47.123456789012344);
    // The smallest positive double. It comes back as 5e-324 only if enough digits are written and
    // nothing rounds it to zero.
    value.SetMemberDouble(u"tiny", 5e-324);
    value.SetMemberDouble(u"huge", 1e300);
    // The fraction has to survive in the text: Python would read a bare 1500 as an integer, and
    // the canonical form would no longer say 1500.0.
    value.SetMemberDouble(u"whole", 1500.0);
    // JSON has no number for NaN. The Python test expects the name to stay, with null as its
    // value.
    value.SetMemberDouble(u"nan", std::numeric_limits<double>::quiet_NaN());
    value.SetMemberBoolean(u"yes", true);
    // Set twice on purpose: the empty object below must replace this one, so the expected output
    // has a single "emptyStruct" holding {}.
    value.SetMember(u"emptyStruct", CJSONObjectPtr());
    CJSONObjectPtr emptyStruct = CJSONObjectPtr::Create();
    emptyStruct->SetObject();
    value.SetMember(u"emptyStruct", emptyStruct);
    CJSONObjectPtr list = CJSONObjectPtr::Create();
    CJSONArray* elements = list->SetArray();
    // An empty pointer and a node that was created but never given a value both have to come out
    // as null, while the array without elements stays []. Hence [null,null,[]] in the
    // expectations.
    elements->push_back(CJSONObjectPtr());
    elements->push_back(CJSONObjectPtr::Create());
    CJSONObjectPtr inner = CJSONObjectPtr::Create();
    inner->SetArray();
    elements->push_back(inner);
    value.SetMember(u"list", list);
    return value;
}

}  // namespace

TEST(JSONPeerTest, PythonReadsWhatWeWriteAsTheSameValues) {
    ASSERT_TRUE(IsToolAvailable("python3")) << "python3 is needed (scripts/packages.txt)";
    std::string text;
    SampleValue().ToUTF8(text);
    const SShellResult tool = RunShellWithInput("python3 -m json.tool", text);
    EXPECT_EQ(tool.exitCode, 0) << text;

    const SShellResult canon = RunShellWithInput(kPeerScript + " canon", text);
    ASSERT_EQ(canon.exitCode, 0) << text;
    EXPECT_EQ(canon.output,
              R"({"":"empty name","big":9223372036854775807,"emptyStruct":{},"huge":1e+300,)"
              R"("latitude":47.123456789012344,"list":[null,null,[]],"nan":null,)"
              R"("small":-9223372036854775808,"text":"quote \" reverse \\ solidus / controls )"
              R"(\b\f\n\r\t \u0001\u001f del \u007f","tiny":5e-324,)"
              R"("unicode":"\u00e9\u20ac\u4e2d\ud83d\ude00","whole":1500.0,"yes":true})");
}

TEST(JSONPeerTest, JqReadsWhatWeWrite) {
    ASSERT_TRUE(IsToolAvailable("jq")) << "jq is needed (scripts/packages.txt)";
    std::string text;
    SampleValue().ToUTF8(text);
    // With -c jq prints each result on a line of its own, in the order of the filters: first the
    // text, then the integer, then the list.
    const SShellResult jq = RunShellWithInput("jq -c .unicode,.big,.list", text);
    EXPECT_EQ(jq.exitCode, 0) << text;
    // jq keeps integers as doubles, so the 64-bit value comes back rounded; the text is exact.
    EXPECT_EQ(jq.output.substr(0, jq.output.find('\n')), "\"\xc3\xa9\xe2\x82\xac\xe4\xb8\xad\xf0\x9f\x98\x80\"");
    EXPECT_NE(jq.output.find("[null,null,[]]"), std::string::npos) << jq.output;
}

TEST(JSONPeerTest, WhatPythonWritesReadsToTheSameValues) {
    ASSERT_TRUE(IsToolAvailable("python3")) << "python3 is needed (scripts/packages.txt)";
    constexpr int kDocuments = 60;
    // Documents and canonical forms travel in batches, separated by NUL bytes.
    const SShellResult emitted = RunShellWithInput(kPeerScript + " emit 1 " + std::to_string(kDocuments), "");
    ASSERT_EQ(emitted.exitCode, 0);
    // Python's own documents in canonical form are the yardstick. Our rewritten ones pass through
    // the same command, so spacing and member order cannot cause a difference.
    const SShellResult expected = RunShellWithInput(kPeerScript + " canon", emitted.output);
    ASSERT_EQ(expected.exitCode, 0);

    std::string ours;
    size_t start = 0;
    int count = 0;
    // The last document needs no NUL after it: for "a\0b" the pieces are 0 to 1 and 2 to 3, then
    // start is 4 and the loop ends.
    while (start < emitted.output.size()) {
        size_t stop = emitted.output.find('\0', start);
        if (stop == std::string::npos) stop = emitted.output.size();
        const std::string document = emitted.output.substr(start, stop - start);
        CJSONObjectPtr value;
        ASSERT_TRUE(value.ParseUTF8(document)) << document;
        std::string text;
        value.ToUTF8(text);
        if (count++ > 0) ours.push_back('\0');
        ours += text;
        start = stop + 1;
    }
    // Without this check a short or empty batch would pass, since both canonical forms would be
    // short in the same way.
    ASSERT_EQ(count, kDocuments);
    const SShellResult actual = RunShellWithInput(kPeerScript + " canon", ours);
    ASSERT_EQ(actual.exitCode, 0) << ours;
    EXPECT_EQ(actual.output, expected.output);
}

TEST(JSONPeerTest, DifferencesFromPythonAreTheDocumentedOnes) {
    // A null member is dropped; an integer beyond 64 bits becomes the nearest double.
    CJSONObjectPtr value;
    ASSERT_TRUE(value.ParseUTF8(R"({"gone":null,"huge":123456789012345678901234567890})"));
    std::string ours;
    value.ToUTF8(ours);
    const SShellResult canon = RunShellWithInput(kPeerScript + " canon", ours);
    ASSERT_EQ(canon.exitCode, 0);
    // The number needs 30 digits and int64_t holds at most 19, so it is kept as a double and
    // printed with the 17 digits that identify it.
    EXPECT_EQ(canon.output, R"({"huge":1.2345678901234568e+29})");
}
