/*
 * Checks how capture device configuration records turn into XML elements and back. The same
 * `Serialize` call serves both directions, its flag choosing writing (true) or reading (false),
 * and the helper templates wrap it in a complete message. Golden-text tests pin the exact output,
 * reading tests pin what absent or unknown attributes give, and round trips join both directions.
 */
#include <gtest/gtest.h>

#include "records/CaptureDeviceConfigEntries.h"
#include "tests/records/RecordText.h"

using record_text::Message;
using record_text::WriteMessage;

namespace {

// Takes a non-const reference because `Serialize` also fills entries when reading, so a const
// entry cannot be passed here.
template <class T>
std::string WriteEntry(T& entry, const char16_t* itemName) {
    return WriteMessage(
        [&](CXMLElementRef root) { entry.Serialize(root.AddChild(itemName, kQvxNamespaceURI), true); });
}

// `entry` is the starting state: pass a filled one to see which fields a read leaves alone. A
// failed parse is reported with the body, but the read still goes on, since `EXPECT_TRUE` does not
// return.
template <class T>
T ReadEntry(const std::string& body, T entry = T{}) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(Message(body));
    EXPECT_TRUE(root.IsValid()) << body;
    entry.Serialize(root.GetFirstChild(), false);
    return entry;
}

// Writes `entry` as a message, parses the text and reads the element into a fresh entry.
template <class T>
T RoundTrip(T entry, const char16_t* itemName) {
    // `entry` is a by-value copy, which lets callers pass const records to `WriteEntry`. `back`
    // starts fresh, so a field lost in the text shows up as a mismatch.
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(WriteEntry(entry, itemName));
    T back;
    back.Serialize(root.GetFirstChild(), false);
    return back;
}

// The comparison is on whole strings, so attribute order matters: attributes appear
// alphabetically, not in field order.
TEST(CaptureDeviceConfigEntriesTest, EntriesAreWrittenAsGoldenText) {
    SImageSizeInfo size{u"VGA", 640, 480, 30};
    EXPECT_EQ(WriteEntry(size, u"qvx:ImageSize"),
              Message("<qvx:ImageSize qvx:Height=\"480\" qvx:MaxVideoFrameRate=\"30\" qvx:Name=\"VGA\" "
                      "qvx:Width=\"640\"/>"));
    SWebInterfaceInfo web{u"Setup & Status", 8};
    EXPECT_EQ(WriteEntry(web, u"qvx:WebInterface"),
              Message("<qvx:WebInterface qvx:DeviceAccessLevel=\"Administrative\">Setup &amp; Status"
                      "</qvx:WebInterface>"));
    // The values 1 and 7 yield only a `Type` attribute; no `Encoding` is written.
    SDiagnosticChannelInfo diagnostic{u"Tilt", 1, 7, 3, 100};
    EXPECT_EQ(
        WriteEntry(diagnostic, u"qvx:DiagnosticChannel"),
        Message(
            "<qvx:DiagnosticChannel qvx:Name=\"Tilt\" qvx:NumValuesPerSample=\"3\" qvx:SampleRate=\"100\" "
            "qvx:Type=\"Angle\"/>"));
    SDeviceControlInfo options{u"Mode", 2, u"Day", {u"Day", u"Night"}};
    EXPECT_EQ(
        WriteEntry(options, u"qvx:Control"),
        Message("<qvx:Control qvx:DefaultValue=\"Day\" qvx:Name=\"Mode\" qvx:Type=\"Options\"><qvx:Options>"
                "<qvx:Option>Day</qvx:Option><qvx:Option>Night</qvx:Option></qvx:Options></qvx:Control>"));
    // Type 3 is written as Boolean, and its option list is dropped, unlike type 2 above.
    SDeviceControlInfo boolean{u"IR", 3, u"True", {u"ignored"}};
    EXPECT_EQ(WriteEntry(boolean, u"qvx:Control"),
              Message("<qvx:Control qvx:DefaultValue=\"True\" qvx:Name=\"IR\" qvx:Type=\"Boolean\"/>"));
    // An empty channel list still produces its element, here `<qvx:AudioChannels/>`.
    SInputPortInfo input{1, {0, 2}, {}};
    EXPECT_EQ(WriteEntry(input, u"qvx:InputPort"),
              Message("<qvx:InputPort qvx:DefaultValue=\"1\"><qvx:VideoChannels><qvx:Index>0</qvx:Index>"
                      "<qvx:Index>2</qvx:Index></qvx:VideoChannels><qvx:AudioChannels/></qvx:InputPort>"));
    SOutputPortInfo output{1, 500};
    EXPECT_EQ(WriteEntry(output, u"qvx:OutputPort"),
              Message("<qvx:OutputPort qvx:DefaultValue=\"1\" qvx:PulseTimeMS=\"500\"/>"));
    SPtzEngineInfo engine{17, 0, 2};
    EXPECT_EQ(WriteEntry(engine, u"qvx:PtzEngine"),
              Message("<qvx:PtzEngine qvx:DeviceID=\"17\" qvx:Protocol=\"2\" qvx:VideoChannel=\"0\"/>"));
}

TEST(CaptureDeviceConfigEntriesTest, EntriesWithoutAttributesReadAsTheirDefaults) {
    // -1 marks an absent number, because 0 is a real value: the golden text above writes
    // `VideoChannel` 0.
    EXPECT_EQ(ReadEntry<SPtzEngineInfo>("<qvx:PtzEngine/>"), (SPtzEngineInfo{-1, -1, -1}));
    EXPECT_EQ(ReadEntry<SInputPortInfo>("<qvx:InputPort/>").DefaultValue, -1);
    EXPECT_EQ(ReadEntry<SOutputPortInfo>("<qvx:OutputPort/>").DefaultValue, 0);
    EXPECT_EQ(ReadEntry<SWebInterfaceInfo>("<qvx:WebInterface>Page</qvx:WebInterface>"),
              (SWebInterfaceInfo{u"Page", 6}));
    // An unknown access level name gives 6, the same as a missing attribute.
    EXPECT_EQ(
        ReadEntry<SWebInterfaceInfo>("<qvx:WebInterface qvx:DeviceAccessLevel=\"Root\">P</qvx:WebInterface>")
            .DeviceAccessLevel,
        6);
    EXPECT_EQ(ReadEntry<SDiagnosticChannelInfo>(
                  "<qvx:DiagnosticChannel qvx:Encoding=\"Int24BE\" qvx:Type=\"Tilt\"/>"),
              (SDiagnosticChannelInfo{u"", 0, 3, 0, 0}));
}

TEST(CaptureDeviceConfigEntriesTest, OptionsAreReadOnlyForTheOptionsType) {
    // `%s` receives the type attribute. The `Other` child must be skipped, while the empty
    // `Option` must survive as an empty string.
    const char* const body =
        "<qvx:Control qvx:Name=\"C\"%s><qvx:Options><qvx:Option>A</qvx:Option>"
        "<qvx:Other>X</qvx:Other><qvx:Option/></qvx:Options></qvx:Control>";
    struct Case {
        const char* typeAttribute;
        std::vector<std::u16string> options;
    } const cases[] = {
        {" qvx:Type=\"Options\"", {u"A", u""}},
        {"", {u"kept"}},
        {" qvx:Type=\"Boolean\"", {u"kept"}},
    };
    // The "kept" entry is a sentinel. With type Options the list is replaced, not appended to,
    // giving "A" and ""; with a missing or Boolean type it stays, although the body contains
    // options.
    for (const Case& c : cases) {
        char text[512];
        std::snprintf(text, sizeof text, body, c.typeAttribute);
        SDeviceControlInfo control;
        control.Options = {u"kept"};
        control = ReadEntry<SDeviceControlInfo>(text, control);
        EXPECT_EQ(control.Options, c.options) << c.typeAttribute;
    }
}

TEST(CaptureDeviceConfigEntriesTest, EntriesReadBackEqual) {
    const SDeviceControlInfo control{u"Mode", 2, u"B", {u"A", u"B"}};
    EXPECT_EQ(RoundTrip(control, u"qvx:Control"), control);
    // The two lists differ in length and content, so swapped video and audio channels would fail
    // the comparison.
    const SInputPortInfo input{3, {1}, {0, 4}};
    EXPECT_EQ(RoundTrip(input, u"qvx:InputPort"), input);
    const SDiagnosticChannelInfo diagnostic{u"D", 1, 4, 2, 50};
    EXPECT_EQ(RoundTrip(diagnostic, u"qvx:DiagnosticChannel"), diagnostic);
    // The outer spaces and the `<` check that element text is neither trimmed nor left unescaped.
    const SWebInterfaceInfo web{u" spaced < name ", 2};
    EXPECT_EQ(RoundTrip(web, u"qvx:WebInterface"), web);
    const SImageSizeInfo size{u"HD", 1280, 720, 60};
    EXPECT_EQ(RoundTrip(size, u"qvx:ImageSize"), size);
}

}  // namespace
