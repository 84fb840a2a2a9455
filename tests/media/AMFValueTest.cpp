// AMF0 values: known answers, the bytes of an independent Python encoder
// (tests/media/scripts/amf0_peer.py) for the same values, and the limits that protect the decoder
// from hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "media/AMFValue.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "0A05" gives 0A 05. A leftover single digit at the end is ignored,
// and std::stoi throws on a pair that does not start as a number.
Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Runs the script and reads one case per line as a name, a space and hex digits. If the pipe
// cannot be opened or the script prints nothing, the map is empty, and the caller has to treat
// that as a failure instead of as nothing to compare.
std::map<std::string, Bytes> PythonCases() {
    std::map<std::string, Bytes> cases;
    const std::string command =
        std::string("python3 ") + QVX_SOURCE_DIR + "/tests/media/scripts/amf0_peer.py";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return cases;
    std::string line;
    char chunk[4096];
    while (fgets(chunk, sizeof chunk, pipe)) {
        line += chunk;
        // fgets hands over at most 4095 characters, so a longer line arrives in pieces and is
        // collected until its newline shows up. A last line without a newline is dropped.
        if (line.empty() || line.back() != '\n') continue;
        line.pop_back();
        const size_t space = line.find(' ');
        if (space != std::string::npos) cases[line.substr(0, space)] = FromHex(line.substr(space + 1));
        line.clear();
    }
    pclose(pipe);
    return cases;
}

// Takes a vector of pairs, not a map, because property order shows in the encoded bytes and has to
// match the Python side.
SAMFObject Obj(std::vector<std::pair<std::string, SAMFValue>> properties) {
    SAMFObject object;
    for (auto& property : properties) object.AddProperty(property.first, std::move(property.second));
    return object;
}

SAMFValue ObjectValue(std::vector<std::pair<std::string, SAMFValue>> properties) {
    return SAMFValue::FromObject(Obj(std::move(properties)));
}

// Leaves the unnamed part empty, so the properties are encoded under the names given here. The
// test for unnamed values calls FromECMAArrayParts itself.
SAMFValue Ecma(std::vector<std::pair<std::string, SAMFValue>> properties) {
    return SAMFValue::FromECMAArrayParts(SAMFValueList(), Obj(std::move(properties)));
}

SAMFValue Strict(std::vector<SAMFValue> values) {
    SAMFValueList list;
    for (auto& value : values) list.Add(std::move(value));
    return SAMFValue::FromStrictArray(std::move(list));
}

SAMFValue Num(double value) {
    return SAMFValue::FromDouble(value);
}
SAMFValue Str(const char* value) {
    return SAMFValue::FromCString(value);
}

// Builds a top-level sequence, not an array value: its encoding is the values one after another,
// with no marker or count in front as Strict would give.
SAMFValueList Message(std::vector<SAMFValue> values) {
    SAMFValueList list;
    for (auto& value : values) list.Add(std::move(value));
    return list;
}

// The same values as the Python cases, built through the C++ constructors.
std::map<std::string, std::function<SAMFValueList()>> CppCases() {
    // The names are the keys of the script's output and have to match it exactly. Each entry is a
    // function, so every call builds fresh values and a test cannot disturb another through them.
    return {
        {"number_one", [] { return Message({Num(1.0)}); }},
        {"number_negative", [] { return Message({Num(-0.5)}); }},
        {"number_large", [] { return Message({Num(1e300)}); }},
        {"boolean_true", [] { return Message({SAMFValue::FromBool(true)}); }},
        {"boolean_false", [] { return Message({SAMFValue::FromBool(false)}); }},
        {"string_abc", [] { return Message({Str("abc")}); }},
        {"string_empty", [] { return Message({Str("")}); }},
        {"string_utf8",
         [] {
             // The literal is split before the e because a hex escape takes in all hex digits that
             // follow; unsplit, the e would become part of \x9f.
             return Message(
                 {Str("Gr\xc3\xbc\xc3\x9f"
                      "e")});
         }},
        {"null", [] { return Message({SAMFValue(amftNull)}); }},
        {"undefined", [] { return Message({SAMFValue(amftUndefined)}); }},
        {"object_empty", [] { return Message({SAMFValue::FromObject(SAMFObject())}); }},
        {"object_two",
         [] {
             return Message({ObjectValue({{"a", Num(1)}, {"b", Str("x")}})});
         }},
        {"ecma_two",
         [] {
             return Message({Ecma({{"width", Num(1280)}, {"height", Num(720)}})});
         }},
        {"strict_array",
         [] {
             return Message({Strict({Num(1), Str("a"), SAMFValue(amftNull), SAMFValue(amftUndefined),
                                     Strict({SAMFValue::FromBool(true)})})});
         }},
        {"connect",
         [] {
             // FromInt has no wire type of its own here: the value is encoded as a number and
             // decodes with m_dNumber equal to 1.0.
             return Message({Str("connect"), SAMFValue::FromInt(1),
                             ObjectValue({{"app", Str("live")},
                                          {"flashVer", Str("LNX 9,0,124,2")},
                                          {"tcUrl", Str("rtmp://127.0.0.1:12654/live")},
                                          {"fpad", SAMFValue::FromBool(false)},
                                          {"capabilities", Num(15)},
                                          {"audioCodecs", Num(4071)},
                                          {"videoCodecs", Num(252)},
                                          {"videoFunction", Num(1)},
                                          {"objectEncoding", Num(0)}})});
         }},
        {"onmetadata",
         [] {
             return Message({Str("onMetaData"), Ecma({{"duration", Num(0)},
                                                      {"width", Num(1280)},
                                                      {"height", Num(720)},
                                                      {"videodatarate", Num(2500)},
                                                      {"framerate", Num(30)},
                                                      {"videocodecid", Num(7)},
                                                      {"audiodatarate", Num(128)},
                                                      {"audiosamplerate", Num(44100)},
                                                      {"audiosamplesize", Num(16)},
                                                      {"stereo", SAMFValue::FromBool(true)},
                                                      {"audiocodecid", Num(10)},
                                                      {"encoder", Str("Lavf59.27.100")},
                                                      {"filesize", Num(0)}})});
         }},
        {"nested",
         [] {
             // The "after" property stands behind the nested containers to show that decoding
             // resumes at the right byte once the inner object has ended.
             return Message({ObjectValue(
                 {{"inner", ObjectValue({{"list", Strict({ObjectValue({{"k", SAMFValue(amftNull)}})})}})},
                  {"after", Num(2)}})});
         }},
        {"play",
         [] {
             return Message({Str("play"), Num(4), SAMFValue(amftNull), Str("device_7_camera_1"),
                             SAMFValue::FromInt(-2000)});
         }},
    };
}

// Encode returns the end position, which equals the byte count because the start is 0. Failure
// comes back as an empty vector, and so does an empty list, so callers that need the difference
// have to check for it.
Bytes EncodeList(const SAMFValueList& list, int32_t size = 4096) {
    Bytes out(static_cast<size_t>(size));
    const int32_t end = list.Encode(out.data(), 0, size);
    if (end < 0) return {};
    out.resize(static_cast<size_t>(end));
    return out;
}

// Here an empty result can only mean failure, since even the shortest value takes one marker byte.
// The nesting test relies on that.
Bytes EncodeValue(const SAMFValue& value, int32_t size = 4096) {
    Bytes out(static_cast<size_t>(size));
    const int32_t end = value.Encode(out.data(), 0, size);
    if (end < 0) return {};
    out.resize(static_cast<size_t>(end));
    return out;
}

// Strict arrays nested `levels` deep around a null: 0A 00000001 ... 05.
Bytes NestedArrays(int levels) {
    // Each level adds five bytes, a marker and a count of 1, so two levels around the null make 11
    // bytes.
    Bytes bytes;
    for (int i = 0; i < levels; ++i) bytes.insert(bytes.end(), {0x0A, 0x00, 0x00, 0x00, 0x01});
    bytes.push_back(0x05);
    return bytes;
}

TEST(AMFValueTest, EncodesTheKnownAnswers) {
    struct Case {
        const char* name;
        SAMFValue value;
        Bytes expected;
    };
    // Numbers are a marker and a big-endian IEEE double, so 1.0 is 3F F0 and six zero bytes.
    // Objects and ECMA arrays close with 00 00 09, while a strict array relies on its count and
    // has no end marker.
    const Case cases[] = {
        {"number 1.0", Num(1.0), {0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"string abc", Str("abc"), {0x02, 0x00, 0x03, 'a', 'b', 'c'}},
        {"empty object", SAMFValue::FromObject(SAMFObject()), {0x03, 0x00, 0x00, 0x09}},
        {"true", SAMFValue::FromBool(true), {0x01, 0x01}},
        {"false", SAMFValue::FromBool(false), {0x01, 0x00}},
        {"null", SAMFValue(amftNull), {0x05}},
        {"undefined", SAMFValue(amftUndefined), {0x06}},
        {"empty ECMA array", Ecma({}), {0x08, 0, 0, 0, 0, 0x00, 0x00, 0x09}},
        {"empty strict array", Strict({}), {0x0A, 0, 0, 0, 0}},
        {"unsupported", SAMFValue(amftUnsupported), {0x0D}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeValue(c.value), c.expected) << c.name;
        // Decoding has to consume every byte, and the result is compared by encoding it again,
        // which covers type and payload in one check.
        SAMFValue decoded;
        EXPECT_EQ(decoded.Decode(c.expected.data(), 0, static_cast<int32_t>(c.expected.size())),
                  static_cast<int32_t>(c.expected.size()))
            << c.name;
        EXPECT_EQ(EncodeValue(decoded), c.expected) << c.name;
    }
}

TEST(AMFValueTest, MatchesTheIndependentPythonEncoderBothWays) {
    const std::map<std::string, Bytes> python = PythonCases();
    const auto cpp = CppCases();
    // An empty map from a script that did not run fails here instead of passing unnoticed. With
    // equal sizes, finding each C++ name in the Python map below also proves that neither side has
    // a case the other lacks.
    ASSERT_EQ(python.size(), cpp.size()) << "python3 and tests/media/scripts/amf0_peer.py are needed";
    for (const auto& [name, build] : cpp) {
        ASSERT_TRUE(python.count(name)) << name;
        const Bytes& expected = python.at(name);
        EXPECT_EQ(EncodeList(build()), expected) << name;

        SAMFValueList decoded;
        EXPECT_TRUE(DecodeAMFValues(expected.data(), static_cast<int32_t>(expected.size()), decoded)) << name;
        EXPECT_EQ(EncodeList(decoded), expected) << name;
    }
}

TEST(AMFValueTest, DecodesTheConnectCommandIntoItsFields) {
    const Bytes bytes = EncodeList(CppCases().at("connect")());
    SAMFValueList values;
    ASSERT_TRUE(DecodeAMFValues(bytes.data(), static_cast<int32_t>(bytes.size()), values));
    ASSERT_EQ(values.Size(), 3u);
    EXPECT_TRUE(values[0].IsString());
    EXPECT_EQ(values[0].m_sString, "connect");
    EXPECT_EQ(values[1].m_dNumber, 1.0);
    ASSERT_EQ(values[2].m_iType, amftObject);
    // Find returns a pointer to the value, or null for an unknown name, so it has to be checked
    // before use.
    const SAMFValue* tcUrl = values[2].m_pObject->Find("tcUrl");
    ASSERT_NE(tcUrl, nullptr);
    EXPECT_EQ(tcUrl->m_sString, "rtmp://127.0.0.1:12654/live");
    EXPECT_EQ(values[2].m_pObject->Find("missing"), nullptr);
}

TEST(AMFValueTest, EcmaArrayWithCountZeroDecodesIntoItsNamedPart) {
    // The count says 0, yet one property follows and has to be read: the end marker decides where
    // the array stops, not the count. The bytes 40 94 and six zeros are the double 1.25 * 2^10 =
    // 1280.
    const Bytes bytes = {0x08, 0, 0, 0, 0, 0x00, 0x01, 'w',  0x00, 0x40,
                         0x94, 0, 0, 0, 0, 0,    0,    0x00, 0x00, 0x09};
    SAMFValue value;
    ASSERT_EQ(value.Decode(bytes.data(), 0, static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
    ASSERT_EQ(value.m_iType, amftECMAArray);
    ASSERT_NE(value.m_pObject, nullptr);
    ASSERT_EQ(value.m_pObject->Size(), 1u);
    EXPECT_EQ(value.m_pObject->m_vProperties[0].m_sName, "w");
    EXPECT_EQ(value.m_pObject->m_vProperties[0].m_Value.m_dNumber, 1280.0);
}

TEST(AMFValueTest, EcmaArrayUnnamedValuesTravelAsIndexNamedProperties) {
    SAMFValueList unnamed;
    unnamed.Add(Num(5));
    unnamed.Add(Str("x"));
    // The two unnamed values are written first under the names "0" and "1", then the named part.
    // The count covers both parts, 2 + 1 = 3.
    const SAMFValue value =
        SAMFValue::FromECMAArrayParts(std::move(unnamed), Obj({{"k", SAMFValue::FromBool(true)}}));
    const Bytes expected = {0x08, 0,    0,   0,    3,                                  // three properties
                            0x00, 0x01, '0', 0x00, 0x40, 0x14, 0,    0,   0, 0, 0, 0,  // "0": 5
                            0x00, 0x01, '1', 0x02, 0x00, 0x01, 'x',                    // "1": "x"
                            0x00, 0x01, 'k', 0x01, 0x01, 0x00, 0x00, 0x09};            // "k": true, end
    EXPECT_EQ(EncodeValue(value), expected);
}

TEST(AMFValueTest, EncodingIntoABufferOneByteTooSmallFails) {
    for (const auto& [name, build] : CppCases()) {
        const SAMFValueList list = build();
        const Bytes whole = EncodeList(list);
        ASSERT_FALSE(whole.empty()) << name;
        // One byte less than the exact size has to give -1, whichever part of the last value no
        // longer fits.
        Bytes buffer(whole.size() - 1);
        EXPECT_EQ(list.Encode(buffer.data(), 0, static_cast<int32_t>(buffer.size())), -1) << name;
        // At an offset, the same value fits exactly.
        Bytes offset(whole.size() + 7);
        // Size and result are both counted from the start of the buffer, not from position 7. With
        // 9 bytes of data the call gets 16 and returns 16.
        EXPECT_EQ(list.Encode(offset.data(), 7, static_cast<int32_t>(offset.size())),
                  static_cast<int32_t>(offset.size()))
            << name;
    }
}

TEST(AMFValueTest, EncodingRefusesWhatTheWireCannotCarry) {
    // Far larger than any value below, so a refusal comes from the value itself and not from lack
    // of room.
    Bytes buffer(200000);
    const int32_t size = static_cast<int32_t>(buffer.size());
    EXPECT_EQ(SAMFValue::FromString(std::string(65536, 'a')).Encode(buffer.data(), 0, size), -1);
    // The longest string a two-byte length can hold: 1 marker byte + 2 length bytes + 65535 =
    // 65538. One more character would not fit the length field, and the same limit holds for
    // property names.
    EXPECT_EQ(SAMFValue::FromString(std::string(65535, 'a')).Encode(buffer.data(), 0, size), 65538);
    SAMFObject longName;
    longName.AddProperty(std::string(65536, 'n'), Num(1));
    EXPECT_EQ(SAMFValue::FromObject(std::move(longName)).Encode(buffer.data(), 0, size), -1);
    // Type 13 is absent on purpose: amftUnsupported does encode, as its single marker byte.
    for (int32_t type : {4, 7, 11, 12, 14, -1})
        EXPECT_EQ(SAMFValue(type).Encode(buffer.data(), 0, size), -1) << type;
    EXPECT_EQ(Num(1).Encode(buffer.data(), 5, 4), -1);      // position beyond the size
    EXPECT_EQ(Num(1).Encode(buffer.data(), -1, size), -1);  // negative position
    // The size of 9 is exactly what a number needs, which leaves the null buffer as the only
    // reason to refuse.
    EXPECT_EQ(Num(1).Encode(nullptr, 0, 9), -1);
}

TEST(AMFValueTest, EveryTruncationOfACommandFailsCleanly) {
    // "connect" takes 3 + 7 = 10 bytes and the number 9 more, which gives 10 and 19. Length 0
    // counts as a success with no values, although decoding a single value from no bytes fails.
    const Bytes whole = EncodeList(CppCases().at("connect")());
    // Value boundaries of "connect", 1, {...}: the decode succeeds exactly there.
    const std::vector<size_t> boundaries = {0, 10, 19, whole.size()};
    for (size_t length = 0; length <= whole.size(); ++length) {
        SAMFValueList values;
        const bool whole_ok = DecodeAMFValues(whole.data(), static_cast<int32_t>(length), values);
        const bool boundary = std::find(boundaries.begin(), boundaries.end(), length) != boundaries.end();
        // A cut between two properties of the object is taken as the object's end.
        if (!boundary && whole_ok) {
            ASSERT_EQ(values.Size(), 3u) << length;
            continue;
        }
        EXPECT_EQ(whole_ok, boundary) << length;
        if (!whole_ok) {
            // A failed decode leaves the value it was working on at the end of the list, marked
            // unsupported and without payload. Callers that ignore the result would still see that
            // entry.
            ASSERT_FALSE(values.m_vValues.empty());
            EXPECT_EQ(values.m_vValues.back().m_iType, amftUnsupported) << length;
            EXPECT_EQ(values.m_vValues.back().m_pObject, nullptr) << length;
        }
    }
}

TEST(AMFValueTest, DecodingRefusesUnsupportedAndMalformedInput) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The cases cover refused types, payloads cut short and lengths that promise more than is
    // there, such as a count of 4,294,967,295 with one byte left. The last one shows that a
    // failure inside a container fails the container too.
    const Case cases[] = {
        {"movie clip", {0x04}},
        {"reference", {0x07, 0x00, 0x01}},
        {"date", {0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"long string", {0x0C, 0, 0, 0, 1, 'a'}},
        {"type 14", {0x0E}},
        {"type 255", {0xFF}},
        {"empty input", {}},
        {"short number", {0x00, 0x3F, 0xF0}},
        {"missing boolean byte", {0x01}},
        {"string longer than the bytes", {0x02, 0xFF, 0xFF, 'a'}},
        {"name longer than the bytes", {0x03, 0x00, 0x10, 'a'}},
        {"property without value", {0x03, 0x00, 0x01, 'a'}},
        {"half a name length", {0x03, 0x00}},
        {"strict array count beyond the bytes", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05}},
        {"strict array short of values", {0x0A, 0x00, 0x00, 0x00, 0x02, 0x05}},
        {"short ECMA count", {0x08, 0x00, 0x00}},
        {"unsupported inside an object", {0x03, 0x00, 0x01, 'a', 0x0B}},
    };
    for (const Case& c : cases) {
        SAMFValue value;
        EXPECT_EQ(value.Decode(c.bytes.data(), 0, static_cast<int32_t>(c.bytes.size())), -1) << c.name;
    }
}

TEST(AMFValueTest, NestingIsBoundedWithoutRecursingOnHostileDepth) {
    SAMFValue value;
    // With the null inside, this chain holds exactly kAMFMaximumNestingDepth values, and one more
    // array is refused below.
    const Bytes deepest = NestedArrays(kAMFMaximumNestingDepth - 1);
    EXPECT_EQ(value.Decode(deepest.data(), 0, static_cast<int32_t>(deepest.size())),
              static_cast<int32_t>(deepest.size()));
    // The chain takes 5 * (depth - 1) + 1 bytes, so 1024 is enough up to a maximum depth of 205.
    // Raising the constant beyond that needs a larger buffer here.
    EXPECT_EQ(EncodeValue(value, 1024), deepest);

    const Bytes tooDeep = NestedArrays(kAMFMaximumNestingDepth);
    EXPECT_EQ(value.Decode(tooDeep.data(), 0, static_cast<int32_t>(tooDeep.size())), -1);
    // About a million bytes of nested arrays: the depth limit has to stop the decoder long before
    // it reaches the null, or the call stack could run out.
    const Bytes hostile = NestedArrays(200000);
    EXPECT_EQ(value.Decode(hostile.data(), 0, static_cast<int32_t>(hostile.size())), -1);

    // Objects count the same way, and the encoder refuses what the decoder would.
    SAMFValue built = SAMFValue(amftNull);
    // Each round wraps the previous value in an object with one property, adding 7 bytes. The
    // result has to stay below the default 4096 bytes of EncodeValue, or it would be empty for
    // lack of room and prove nothing about depth.
    for (int i = 0; i < kAMFMaximumNestingDepth; ++i) built = ObjectValue({{"o", std::move(built)}});
    EXPECT_TRUE(EncodeValue(built).empty());
}

TEST(AMFValueTest, ValueCountOfOneDecodeIsBounded) {
    const uint32_t count = kAMFMaximumDecodedValues + 10;
    Bytes bytes = {0x0A, static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                   static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    // One null byte per promised element, so the input is complete and only the value limit can
    // make it fail.
    bytes.resize(bytes.size() + count, 0x05);
    SAMFValue value;
    EXPECT_EQ(value.Decode(bytes.data(), 0, static_cast<int32_t>(bytes.size())), -1);

    // The array itself counts as a value, so one element fewer than the limit fills it exactly.
    const uint32_t fits = kAMFMaximumDecodedValues - 1;
    Bytes ok = {0x0A, static_cast<uint8_t>(fits >> 24), static_cast<uint8_t>(fits >> 16),
                static_cast<uint8_t>(fits >> 8), static_cast<uint8_t>(fits)};
    ok.resize(ok.size() + fits, 0x05);
    EXPECT_EQ(value.Decode(ok.data(), 0, static_cast<int32_t>(ok.size())), static_cast<int32_t>(ok.size()));
}

TEST(AMFValueTest, ObjectEndsAtTheEndMarkerOrAtTheEndOfTheBytes) {
    // The marker needs no empty name in front of it, and a missing marker at a property boundary ends
    // the object as well.
    const Bytes marked = {0x00, 0x01, 'a', 0x05, 0x00, 0x00, 0x09, 0xEE};
    SAMFObject object;
    // SAMFObject::Decode starts behind the object's type marker, at the first name length. The
    // property takes 4 bytes and the end marker 3, so it returns 7 and leaves the EE byte for
    // whoever reads on.
    EXPECT_EQ(object.Decode(marked.data(), 0, static_cast<int32_t>(marked.size())), 7);
    ASSERT_EQ(object.Size(), 1u);
    EXPECT_EQ(object.m_vProperties[0].m_Value.m_iType, amftNull);

    const Bytes unmarked = {0x00, 0x01, 'a', 0x05};
    SAMFObject open;
    EXPECT_EQ(open.Decode(unmarked.data(), 0, static_cast<int32_t>(unmarked.size())), 4);
    EXPECT_EQ(open.Size(), 1u);

    const Bytes duplicate = {0x00, 0x01, 'a', 0x05, 0x00, 0x01, 'a', 0x06, 0x00, 0x00, 0x09};
    SAMFObject twice;
    EXPECT_EQ(twice.Decode(duplicate.data(), 0, static_cast<int32_t>(duplicate.size())), 11);
    // Both entries are kept, so Size can exceed the number of distinct names and encoding would
    // write both again.
    ASSERT_EQ(twice.Size(), 2u);
    EXPECT_EQ(twice.Find("a")->m_iType, amftNull);  // the first of the duplicates
}

TEST(AMFValueTest, CopiesAreDeepAndReleaseFreesThePayload) {
    SAMFValue original = ObjectValue({{"list", Strict({Str("a")})}});
    SAMFValue copy = original;
    // Changes a string two containers down, so a copy that shared either the object or the list
    // would change the original as well.
    copy.m_pObject->m_vProperties[0].m_Value.m_pList->m_vValues[0].m_sString = "b";
    EXPECT_EQ(original.m_pObject->m_vProperties[0].m_Value.m_pList->m_vValues[0].m_sString, "a");

    SAMFObject object;
    object.AddProperty("copied", original);
    // Passing an lvalue stores a copy with its own payload. Equal pointers would mean that two
    // values hold the same object.
    EXPECT_NE(object.m_vProperties[0].m_Value.m_pObject.get(), original.m_pObject.get());

    original.Release();
    // Release drops the payload but keeps the type, so a value can say amftObject and have no
    // object. Code that reads m_pObject has to test the pointer and not only the type.
    EXPECT_EQ(original.m_iType, amftObject);
    EXPECT_EQ(original.m_pObject, nullptr);
    EXPECT_EQ(SAMFValue::FromCString(nullptr).m_sString, "");
}

}  // namespace
