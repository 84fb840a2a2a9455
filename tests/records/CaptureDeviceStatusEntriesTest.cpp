/*
 * Checks the XML form of the device status entries and the helpers for lists of recordings. An
 * entry's Serialize works in both directions, chosen by its bool argument: WriteEntry passes true
 * and gets text, ReadEntry passes false and fills an entry. Golden tests pin the exact text, while
 * ExpectRoundTrip writes an entry, reads it into a new one and compares. Other tests read sparse
 * or unusual input, where the result also depends on what the entry held before.
 */
#include <gtest/gtest.h>

#include "records/CaptureDeviceStatusEntries.h"
#include "tests/records/RecordText.h"
#include "tests/support/XmlLintCheck.h"

using record_text::Message;
using record_text::WriteMessage;

namespace {

// Writes `entry` into a new child `itemName` of a message root; returns the text.
template <class T>
std::string WriteEntry(T& entry, const char16_t* itemName) {
    // The entry comes in by non-const reference because the same Serialize fills entries when its
    // flag is false. The caller chooses the element name; the entry supplies just the content.
    return WriteMessage(
        [&](CXMLElementRef root) { entry.Serialize(root.AddChild(itemName, kQvxNamespaceURI), true); });
}

// Reads the first child of the message `text` into `entry`.
template <class T>
void ReadEntry(const std::string& text, T& entry) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(text);
    // A failed ASSERT leaves this helper but not the test that called it, so the caller goes on
    // with the entry as it was.
    ASSERT_TRUE(root.IsValid()) << text;
    entry.Serialize(root.GetFirstChild(), false);
}

// Taking the entry by value lets callers pass a temporary, which WriteEntry's reference couldn't
// bind to. The entry read back starts from its defaults, so a field is put to the test here only
// where the passed entry differs from them.
template <class T>
void ExpectRoundTrip(T entry, const char16_t* itemName) {
    const std::string text = WriteEntry(entry, itemName);
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;
    T back;
    ReadEntry(text, back);
    EXPECT_TRUE(back == entry) << text;
}

// Encoder settings with nothing filled in. The default video channel contains this text twice,
// directly for the first encoder and inside RecordingParameters for the second.
constexpr char kDefaultEncoder[] =
    "<qvx:ImageSize qvx:Height=\"0\" qvx:Width=\"0\"/><qvx:Bitrate>0</qvx:Bitrate>"
    "<qvx:RequestedBitrate>0</qvx:RequestedBitrate><qvx:FrameRate>0</qvx:FrameRate>"
    "<qvx:RequestedFramerate>0</qvx:RequestedFramerate><qvx:MaxVideoFrameRate>0</qvx:MaxVideoFrameRate>"
    "<qvx:CompressionAlgorithm>Undefined</qvx:CompressionAlgorithm>";

TEST(CaptureDeviceStatusEntriesTest, DefaultVideoChannelIsWrittenAsGoldenTextWithoutControlLists) {
    SVideoChannelStatus channel;
    const std::string text = WriteEntry(channel, u"qvx:VideoChannel");
    EXPECT_EQ(
        text,
        Message(std::string("<qvx:VideoChannel qvx:SignalState=\"Unknown\"><qvx:Name/>"
                            "<qvx:Streaming>False</qvx:Streaming><qvx:Enable>True</qvx:Enable>"
                            "<qvx:Variable>True</qvx:Variable>") +
                kDefaultEncoder + "<qvx:RecordingParameters>" + kDefaultEncoder +
                "</qvx:RecordingParameters><qvx:Deinterlace>False</qvx:Deinterlace>"
                "<qvx:DisplayFrameText>False</qvx:DisplayFrameText>"
                "<qvx:DetectMotion>False</qvx:DetectMotion>"
                "<qvx:MotionDetected>False</qvx:MotionDetected><qvx:AudioChannel>-1</qvx:AudioChannel>"
                "<qvx:SyncFrames>False</qvx:SyncFrames><qvx:UseSingleEncoder>True</qvx:UseSingleEncoder>"
                "<qvx:WriteLocation>False</qvx:WriteLocation></qvx:VideoChannel>"));
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;

    SVideoChannelStatus back;
    // Stale controls must disappear although the text has no Controls element, because the writer
    // omits an empty list. Plain fields differ: they keep their old value when their element is
    // missing.
    back.Controls = {u"stale"};
    back.Encoders[0].EncoderControls = {u"stale"};
    ReadEntry(text, back);
    EXPECT_TRUE(back == channel);
}

// Controls become child elements with a Value attribute, the ampersand is escaped, and algorithm 2
// is written by name as PCMU. Enable and Variable aren't set here and show their default of true.
TEST(CaptureDeviceStatusEntriesTest, AudioChannelWithControlsIsWrittenAsGoldenText) {
    SAudioChannelStatus channel;
    channel.Name = u"Mic";
    channel.Streaming = true;
    channel.Controls = {u"7", u"Low & slow"};
    channel.SampleRate = 8000;
    channel.RequestedSampleRate = 16000;
    channel.EncodedSampleRate = 8000;
    channel.NumberOfChannels = 2;
    channel.Bitrate = 64000;
    channel.RequestedBitrate = 32000;
    channel.ChannelSampleSize = 16;
    channel.FilterNoise = true;
    channel.CompressionAlgorithm = 2;
    const std::string text = WriteEntry(channel, u"qvx:AudioChannel");
    EXPECT_EQ(
        text,
        Message("<qvx:AudioChannel><qvx:Name>Mic</qvx:Name><qvx:Streaming>True</qvx:Streaming>"
                "<qvx:Enable>True</qvx:Enable><qvx:Variable>True</qvx:Variable>"
                "<qvx:Controls><qvx:Control qvx:Value=\"7\"/><qvx:Control qvx:Value=\"Low &amp; slow\"/>"
                "</qvx:Controls><qvx:Bitrate>64000</qvx:Bitrate>"
                "<qvx:RequestedBitrate>32000</qvx:RequestedBitrate><qvx:SampleRate>8000</qvx:SampleRate>"
                "<qvx:RequestedSampleRate>16000</qvx:RequestedSampleRate>"
                "<qvx:EncodedSampleRate>8000</qvx:EncodedSampleRate>"
                "<qvx:NumberOfChannels>2</qvx:NumberOfChannels>"
                "<qvx:ChannelSampleSize>16</qvx:ChannelSampleSize><qvx:FilterNoise>True</qvx:FilterNoise>"
                "<qvx:EnableParallelInOut>False</qvx:EnableParallelInOut>"
                "<qvx:CompressionAlgorithm>PCMU</qvx:CompressionAlgorithm></qvx:AudioChannel>"));
    ExpectRoundTrip(channel, u"qvx:AudioChannel");
}

// Fixes which data goes into attributes and which into child elements. A recording, for example,
// keeps Identifier and Manual as attributes, the device ID as element text and the channels as
// indexed children.
TEST(CaptureDeviceStatusEntriesTest, SmallEntriesAreWrittenAsGoldenText) {
    SPtzEngineStatus engine;
    engine.Name = u"Dome";
    engine.Locations = {u"Door", u"Yard"};
    engine.Presets = {{3, u"Gate"}};
    engine.DefaultLocationIndex = 1;
    engine.DefaultLocationTime = 30;
    EXPECT_EQ(
        WriteEntry(engine, u"qvx:PtzEngine"),
        Message("<qvx:PtzEngine qvx:Name=\"Dome\"><qvx:PtzLocations><qvx:PtzLocation qvx:Name=\"Door\"/>"
                "<qvx:PtzLocation qvx:Name=\"Yard\"/></qvx:PtzLocations><qvx:PtzPresets>"
                "<qvx:PtzPreset qvx:Name=\"Gate\" qvx:Number=\"3\"/></qvx:PtzPresets>"
                "<qvx:DefaultLocation qvx:Index=\"1\" qvx:Time=\"30\"/></qvx:PtzEngine>"));

    SRecordingInfo recording{12, 4, 0, 1, true};
    EXPECT_EQ(
        WriteEntry(recording, u"qvx:Recording"),
        Message("<qvx:Recording qvx:Identifier=\"12\" qvx:Manual=\"True\"><qvx:DeviceID>4</qvx:DeviceID>"
                "<qvx:VideoChannel qvx:Index=\"0\"/><qvx:AudioChannel qvx:Index=\"1\"/></qvx:Recording>"));

    STargetPhoneEntry phone{u"Ann", u"+44 1", true};
    EXPECT_EQ(WriteEntry(phone, u"qvx:PhoneEntry"),
              Message("<qvx:PhoneEntry qvx:Name=\"Ann\" qvx:PhoneNumber=\"+44 1\" qvx:SendImage=\"True\"/>"));

    SPortValue port{-5, u"Relay"};
    EXPECT_EQ(WriteEntry(port, u"qvx:OutputPort"),
              Message("<qvx:OutputPort qvx:Name=\"Relay\" qvx:Value=\"-5\"/>"));
}

TEST(CaptureDeviceStatusEntriesTest, EveryEntryReadsBackEqual) {
    SVideoChannelStatus video;
    // The flags set in this block are the reverse of their defaults; one left at its default would
    // pass the round trip even if it weren't read.
    video.Enable = false;
    video.Variable = false;
    video.Name = u"Cam";
    video.Controls = {u"1", u""};
    // The two encoders hold different values, so swapping them or reading both from one place
    // breaks the comparison. The second has no controls, which puts an omitted list next to a
    // filled one.
    video.Encoders[0] = {640, 480, 25, 30, 256000, 300000, 30, 7, {u"a"}};
    video.Encoders[1] = {320, 240, 5, 6, 64000, 70000, 10, 6, {}};
    video.AudioChannel = 0;
    video.Deinterlace = video.DisplayFrameText = video.WriteLocation = true;
    video.DetectMotion = video.MotionDetected = video.SyncFrames = true;
    video.UseSingleEncoder = false;
    video.SignalState = kSignalStateDetected;
    ExpectRoundTrip(video, u"qvx:VideoChannel");

    SSerialPortStatus serial;
    serial.Name = u"COM1";
    serial.BaudRate = 115200;
    serial.Controls = {u"8N1"};
    ExpectRoundTrip(serial, u"qvx:SerialPort");

    SPtzEngineStatus engine;
    engine.Name = u"Pan";
    engine.Locations = {u"A"};
    engine.Presets = {{1, u"One"}, {2, u"Two"}};
    engine.DefaultLocationIndex = 0;
    engine.DefaultLocationTime = -1;
    ExpectRoundTrip(engine, u"qvx:PtzEngine");

    ExpectRoundTrip(SRecordingInfo{7, 9, 2, -1, false}, u"qvx:Recording");
    ExpectRoundTrip(STargetPhoneEntry{u"Bob", u"555", false}, u"qvx:PhoneEntry");
    ExpectRoundTrip(SPortValue{1, u"Door"}, u"qvx:InputPort");
}

// Absent channels and identifiers are -1, because 0 is a usable channel index, while a recording's
// device ID and a port's value start at 0. A preset element without attributes still adds an
// entry, with number -1.
TEST(CaptureDeviceStatusEntriesTest, EntriesReadFromEmptyElementsHaveDefinedDefaults) {
    SAudioChannelStatus audio;
    ReadEntry(Message("<qvx:AudioChannel/>"), audio);
    EXPECT_EQ(audio.NumberOfChannels, 1);
    EXPECT_TRUE(audio == SAudioChannelStatus{});

    SVideoChannelStatus video;
    ReadEntry(Message("<qvx:VideoChannel/>"), video);
    EXPECT_EQ(video.AudioChannel, -1);
    EXPECT_TRUE(video.UseSingleEncoder);

    SPortValue port;
    ReadEntry(Message("<qvx:InputPort/>"), port);
    EXPECT_EQ(port.Value, 0);

    SRecordingInfo recording;
    ReadEntry(Message("<qvx:Recording/>"), recording);
    EXPECT_TRUE(recording == (SRecordingInfo{-1, 0, -1, -1, false}));

    SPtzEngineStatus engine;
    ReadEntry(Message("<qvx:PtzEngine><qvx:PtzPresets><qvx:PtzPreset/></qvx:PtzPresets></qvx:PtzEngine>"),
              engine);
    ASSERT_EQ(engine.Presets.size(), 1u);
    EXPECT_EQ(engine.Presets[0].Number, -1);
    EXPECT_EQ(engine.DefaultLocationIndex, -1);
}

// Fills the entries first to show what sparse input leaves alone. The Bitrate directly under the
// channel goes to the first encoder; the second keeps its 99, as there is no RecordingParameters
// element.
TEST(CaptureDeviceStatusEntriesTest, ReadingKeepsFieldsThatTheElementLacks) {
    SVideoChannelStatus video;
    video.Name = u"kept";
    video.Encoders[1].Bitrate = 99;
    video.AudioChannel = 3;
    video.SignalState = kSignalStateMissing;
    ReadEntry(Message("<qvx:VideoChannel qvx:SignalState=\"detected\"><qvx:Bitrate>5</qvx:Bitrate>"
                      "<qvx:CompressionAlgorithm>G711</qvx:CompressionAlgorithm></qvx:VideoChannel>"),
              video);
    EXPECT_EQ(video.Name, u"kept");
    EXPECT_EQ(video.Encoders[0].Bitrate, 5);
    EXPECT_EQ(video.Encoders[0].CompressionAlgorithm, 2);
    EXPECT_EQ(video.Encoders[1].Bitrate, 99);
    EXPECT_EQ(video.AudioChannel, 3);
    EXPECT_EQ(video.SignalState, kSignalStateMissing);  // names match exactly, case included

    SAudioChannelStatus audio;
    audio.CompressionAlgorithm = 5;
    audio.SampleRate = 44100;
    ReadEntry(
        Message(
            "<qvx:AudioChannel><qvx:CompressionAlgorithm>MP3</qvx:CompressionAlgorithm></qvx:AudioChannel>"),
        audio);
    EXPECT_EQ(audio.CompressionAlgorithm, 5);
    EXPECT_EQ(audio.SampleRate, 44100);

    SRecordingInfo recording{1, 2, 3, 4, true};
    ReadEntry(Message("<qvx:Recording qvx:Identifier=\"8\"/>"), recording);
    EXPECT_TRUE(recording == (SRecordingInfo{8, 2, 3, 4, true}));
}

// G711 and PCMU both read as 2, but the writer uses one name for it. Text that passes through an
// entry can therefore come back changed, so compare entries and not texts.
TEST(CaptureDeviceStatusEntriesTest, G711IsReadAsTwoAndWrittenBackAsPcmu) {
    SEncoderParameters encoder;
    ReadEntry(Message("<qvx:E><qvx:CompressionAlgorithm>G711</qvx:CompressionAlgorithm></qvx:E>"), encoder);
    EXPECT_EQ(encoder.CompressionAlgorithm, 2);
    const std::string text = WriteEntry(encoder, u"qvx:E");
    EXPECT_NE(text.find("<qvx:CompressionAlgorithm>PCMU</qvx:CompressionAlgorithm>"), std::string::npos)
        << text;
}

// Device, video channel and audio channel must match together. For device 5 the plain search
// yields 1, the first entry in the list; asking for manual recordings skips it and yields 2. No
// match gives -1, as for audio channel 0 on device 6, whose entries have 1.
TEST(CaptureDeviceStatusEntriesTest, RecordingsListFindsAndRemovesByManualFlag) {
    RecordingsList list = {
        {1, 5, 0, -1, false}, {2, 5, 0, -1, true}, {3, 6, 1, 1, false}, {4, 6, 1, 1, true}};
    struct Case {
        int32_t device, video, audio;
        bool manualOnly;
        int32_t expected;
    } const cases[] = {
        {5, 0, -1, false, 1}, {5, 0, -1, true, 2},   {6, 1, 1, true, 4},
        {6, 1, 0, false, -1}, {7, 0, -1, false, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindRecordingIdentifier(list, c.device, c.video, c.audio, c.manualOnly), c.expected)
            << c.device << "/" << c.video << "/" << c.audio << "/" << c.manualOnly;
    }
    RecordingsList automaticOnly = {{1, 5, 0, -1, false}};
    EXPECT_EQ(FindRecordingIdentifier(automaticOnly, 5, 0, -1, true), -1);

    // Removes in place and keeps the order: 1 and 3 go, and the manual recordings 2 and 4 move up
    // to positions 0 and 1.
    RemoveAutomaticRecordings(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Identifier, 2);
    EXPECT_EQ(list[1].Identifier, 4);
}

TEST(CaptureDeviceStatusEntriesTest, RecordingsListReplacesItsChildren) {
    RecordingsList list = {{1, 5, 0, -1, false}, {2, 5, 1, -1, true}};
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Recordings", kQvxNamespaceURI);
    // If writing appended instead of replacing, this empty recording would be read back as a third
    // entry and the comparison would fail. The element after it checks that other names don't turn
    // up as recordings.
    root.AddChild(u"qvx:Recording", kQvxNamespaceURI);
    root.AddChild(u"qvx:Other", kQvxNamespaceURI);
    SerializeRecordingsList(root, true, list);
    RecordingsList back = {{9, 9, 9, 9, true}};
    SerializeRecordingsList(root, false, back);
    EXPECT_EQ(back, list);
    // A default-constructed reference stands for a missing element. The list is emptied all the
    // same, so nothing remains from the previous read.
    SerializeRecordingsList(CXMLElementRef(), false, back);
    EXPECT_TRUE(back.empty());
}

}  // namespace
