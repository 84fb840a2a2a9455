/*
 * Checks how a monitor message turns into a MonitorCommand element and back, where the Type member
 * decides which fields are written and under which names. FullMessage fills the members, Write and
 * Read move a message through text, and Shape reduces the written element to its field names. A
 * table pins the shape of every type, a loop checks the round trip, and golden texts cover the
 * types with special forms. The last tests fix what reading leaves alone, and the defaults.
 */
#include <gtest/gtest.h>

#include "foundation/Utf8.h"
#include "records/MonitorMessage.h"
#include "tests/records/RecordText.h"
#include "tests/support/XmlLintCheck.h"

using record_text::Message;
using record_text::WriteMessage;

namespace {

std::string Write(SMonitorMessage& message) {
    return WriteMessage([&](CXMLElementRef root) { message.ToXML(root); });
}

// Reads the first child of the message `text` into `message`.
void Read(const std::string& text, SMonitorMessage& message) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(text);
    // A fatal assertion leaves just this helper: the calling test goes on with `message` unread,
    // so its own checks may fail as well. The text is printed to show what did not parse.
    ASSERT_TRUE(root.IsValid()) << text;
    message.FromXML(root.GetFirstChild());
}

void ExpectLintClean(const std::string& text) {
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics << text;
}

// A message with every member set to a value that has a name where it needs one.
SMonitorMessage FullMessage(int32_t type) {
    // An enumerated member whose value has no name writes no child. The values here all have
    // names, so a field absent from the output is absent because of the type and not because of
    // its value.
    SMonitorMessage m;
    m.Type = type;
    m.MonitorsChain = u"4,9";
    m.MediaType = 2;
    m.MediaStreamDestination = 1;
    m.StorageHostType = 2;
    m.StorageSource = 2;
    m.FunctionalState = 3;
    m.Index = 5;
    m.DeviceID = 77;
    m.MonitorID = 12;
    m.FreeSpaceMBytes = 2048;
    m.Control = 1;
    m.Bitrate = 128000;
    m.FrameRate = 15;
    m.ReceiveToken = 33;
    m.Value = -2;
    m.DefaultValue = 1;
    m.NumberOfSeconds = 90;
    m.SourceDeviceID = 78;
    // Six billion does not fit 32 bits, so narrowing this field anywhere on the way would show up
    // in the round trip.
    m.Size = 6000000000;
    m.NTPTime = 3900000000000000000;
    m.Timestamp = 133000000000000000;
    m.Name = u"Door";
    // The quotes test attribute escaping, since the types that carry Text write it as an
    // attribute.
    m.Text = u"Hello \"world\"";
    m.Directory = u"2024/05";
    m.MediaFileExtension = u".mp4";
    // The channel control value change sends this text in its Value child, in place of the numeric
    // Value set above.
    m.ValueText = u"On";
    m.StartingTime = u"2024-05-01 10:00:00";
    m.EndingTime = u"2024-05-01 11:00:00";
    m.Enable = true;
    m.DeviceAccessLevel = 5;
    m.AudioChannel.Name = u"Mic";
    m.AudioChannel.Index = 0;
    m.AudioChannel.SampleRate = 8000;
    m.VideoChannel.Name = u"Cam";
    m.VideoChannel.Index = 1;
    m.VideoChannel.Width = 320;
    // The entry's fields run: kind, name, extension, device, video channel, audio channel,
    // duration, size, starting time, ending time.
    m.MediaFiles = {{3, u"a.mp4", u".mp4", 77, 0, 1, 60, 0, u"S", u"E"}};
    m.RouteStatistics = {{"10.1.2.3:12655", 1400}};
    // The Packet type writes this count as its Size attribute, not the Size member set above, so
    // the two must not be confused.
    m.BinaryDataSize = 321;
    return m;
}

// "Name Name ... | attr attr ..." of the written record element, prefixes left out.
std::string Shape(SMonitorMessage& message) {
    CXMLElement document;
    // The element is inspected as a tree and not as text, so the root is created here instead of
    // going through Write.
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    message.ToXML(root);
    CXMLElementRef element = root.GetFirstChild();
    std::string shape;
    std::u16string name;
    for (CXMLElementRef child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        child.GetName(name);
        if (!shape.empty()) shape += ' ';
        // Dropping four characters removes the "qvx:" prefix, so "qvx:DeviceID" becomes
        // "DeviceID". A name shorter than four characters would make substr throw.
        shape += WideToUTF8(name.substr(4));
    }
    // The bar is added even when nothing precedes it, so an element without children gives " |
    // Type", and one without attributes as well gives " |".
    shape += " |";
    for (const auto& attribute : element.GetNode()->GetAttributes()) {
        // Namespace declarations are not fields. Without this test "xmlns:qvx" would lose four
        // characters and be listed as "s:qvx".
        if (attribute.first.starts_with(u"xmlns")) continue;
        shape += ' ' + WideToUTF8(attribute.first.substr(4));
    }
    return shape;
}

TEST(MonitorMessageTest, EveryTypeWritesItsFieldsInOrder) {
    // Child order is part of the expected form, so moving a field in ToXML breaks its row.
    // Attributes are listed by name, as in "NTPTime Timestamp Type". Some types rename members:
    // row 9 shows Index as PlaybackIndex, and row 26 shows StartingTime as Time. The rows for 40
    // and -1 stand for types without a name, which write neither fields nor a Type attribute.
    struct Case {
        int32_t type;
        const char* shape;
    } const cases[] = {
        {0, " | Type"},
        {1, "MonitorID | Type"},
        {2, "DeviceID | Type"},
        {3, "DeviceID | Text Type"},
        {4, "DeviceID MonitorsChain | Text Type"},
        {5, "DeviceID MediaType Index DataSize | Type"},
        {6, "DeviceID MediaType Index DataSize | Type"},
        {7, " | Size Type"},
        {8,
         "DeviceID MonitorsChain Directory FreeSpaceMBytes ReceiveToken StorageHostType StorageSource "
         "MediaFilesList | Type"},
        {9,
         "DeviceID MonitorsChain PlaybackIndex Directory Name Size MediaFileExtension DataSize StartingTime "
         "EndingTime NumberOfSeconds StorageHostType StorageSource AudioChannel VideoChannel | Type"},
        {10, " | Type"},
        {11, " | Type"},
        {12, "DeviceID DeviceAccessLevel | Type"},
        {13, "DeviceID MonitorsChain Index DataSize | Type"},
        {14, "DeviceID MediaType Index Control Value | Type"},
        {15, "DeviceID MediaType Index MediaStreamDestination Bitrate FrameRate | Type"},
        {16, "DeviceID MonitorsChain ReceiveToken DataSize | Text Type"},
        {17, "DeviceID Name Index Value DefaultValue | Type"},
        {18, "DeviceID Name Index Value | Type"},
        {19, "DeviceID Name Index | Type"},
        {20, "DeviceID Name Index | Type"},
        {21, "DeviceID Name Index Value | Type"},
        {22, "DeviceID Name Index | Type"},
        {23, "DeviceID MonitorsChain Enable | Type"},
        {24, "DeviceID | NTPTime Timestamp Type"},
        {25, "DeviceID MediaType MediaStreamDestination Index Control Value | Type"},
        {26,
         "MonitorsChain StorageHostType StorageSource DeviceID Index Time Directory Name MediaFileExtension "
         "| Type"},
        {27, "MonitorsChain StorageHostType StorageSource DeviceID Index | Type"},
        {28,
         "MonitorsChain StorageHostType StorageSource DeviceID Index StartingTime NumberOfSeconds "
         "SourceDeviceID "
         "| Type"},
        {29, "DeviceID DataSize | Type"},
        {30, "MonitorsChain Value | Type"},
        {31, "DeviceID Size FunctionalState | Type"},
        {32, "DeviceID RouteStatistics | Type"},
        {33, "DeviceID Index MonitorsChain ReceiveToken | Type"},
        {34, "DeviceID Index MonitorsChain ReceiveToken | Type"},
        {35, "DeviceID Index MonitorsChain ReceiveToken DataSize | Type"},
        {36, "DeviceID MonitorsChain ReceiveToken | Type"},
        {37, "DeviceID MonitorsChain ReceiveToken | Type"},
        {38, "DeviceID MonitorsChain ReceiveToken DataSize | Type"},
        {39, "DeviceID DataSize MediaFileExtension MonitorsChain | Type"},
        {40, " |"},
        {-1, " |"},
    };
    for (const Case& c : cases) {
        SMonitorMessage message = FullMessage(c.type);
        const std::string shape = Shape(message);
        EXPECT_EQ(shape, c.shape) << "type " << c.type;
    }
}

TEST(MonitorMessageTest, EveryTypeReadsBackWhatItWrote) {
    // The loop stops at 39, the last type with a name. Type 40 writes no Type attribute, so
    // reading could not recover it.
    for (int32_t type = 0; type < 40; ++type) {
        SMonitorMessage message = FullMessage(type);
        const std::string text = Write(message);
        ExpectLintClean(text);
        SMonitorMessage back;
        Read(text, back);
        EXPECT_EQ(back.Type, type);
        // The second text is compared, not the two messages: members that a type does not carry
        // stay at their defaults in `back`, so the objects would differ even after a correct round
        // trip.
        EXPECT_EQ(Write(back), text) << "type " << type;
    }
}

TEST(MonitorMessageTest, PacketCarriesOnlyTheAttachmentSize) {
    static const uint8_t kBytes[1000] = {};
    SMonitorMessage message;
    message.Type = kMonitorMessagePacket;
    // DeviceID is set on purpose although the expected text lacks it: this type writes its size
    // and its type name and no other member.
    message.DeviceID = 5;
    message.BinaryData = kBytes;
    message.BinaryDataSize = 1000;
    EXPECT_EQ(Write(message), Message("<qvx:MonitorCommand qvx:Size=\"1000\" qvx:Type=\"Packet\"/>"));
    // GetBinaryData redirects `out` to a pointer that holds the attachment's address and returns
    // the byte count. It starts as null so that the assertion below proves it was set before it is
    // dereferenced.
    const uint8_t** out = nullptr;
    EXPECT_EQ(message.GetBinaryData(out), 1000);
    ASSERT_NE(out, nullptr);
    // Comparing addresses shows that the message hands out the caller's own array and not a copy,
    // so that array has to outlive the use of the pointer.
    EXPECT_EQ(*out, kBytes);
    // GetType identifies the kind of record and is separate from the Type member, which here is
    // Packet.
    EXPECT_EQ(message.GetType(), 10);
}

TEST(MonitorMessageTest, FilesListIsWrittenAsGoldenTextByKind) {
    SMonitorMessage message;
    message.Type = kMonitorMessageMediaFilesList;
    message.DeviceID = 3;
    message.MonitorsChain = u"1,2";
    message.Directory = u"/rec";
    message.FreeSpaceMBytes = 500;
    message.ReceiveToken = 9;
    message.StorageHostType = 2;
    message.StorageSource = 1;
    // The entry's kind selects its attributes. Kind 1 writes the audio channel and kind 2 the
    // video channel, each with device, duration and times. Kind 4 writes its name and kind, and
    // kind 7 adds the ending time and size. Kind 12 has no name, so Name alone remains. Fields
    // that must be left out still get values, such as size 999, so that a leak would show.
    message.MediaFiles = {
        {1, u"a.wav", u".wav", 3, 0, 1, 60, 999, u"T1", u"T2"},
        {2, u"v.flv", u".flv", 3, 2, 4, 61, 999, u"T3", u"T4"},
        {4, u"2024", u"", 3, 0, 0, 1, 1, u"x", u"y"},
        {12, u"x", u"", 3, 0, 0, 1, 1, u"x", u"y"},
        {7, u"ev.txt", u"", 3, 0, 0, 1, 5000000000, u"x", u"E"},
    };
    const std::string text = Write(message);
    EXPECT_EQ(
        text,
        Message(
            "<qvx:MonitorCommand qvx:Type=\"Media Files List\"><qvx:DeviceID>3</qvx:DeviceID>"
            "<qvx:MonitorsChain>1,2</qvx:MonitorsChain><qvx:Directory>/rec</qvx:Directory>"
            "<qvx:FreeSpaceMBytes>500</qvx:FreeSpaceMBytes><qvx:ReceiveToken>9</qvx:ReceiveToken>"
            "<qvx:StorageHostType>Node</qvx:StorageHostType><qvx:StorageSource>Recording</qvx:StorageSource>"
            "<qvx:MediaFilesList>"
            "<qvx:MediaFile qvx:AudioChannel=\"1\" qvx:DeviceID=\"3\" qvx:Duration=\"60\" "
            "qvx:EndingTime=\"T2\" qvx:MediaFileExtension=\".wav\" qvx:MediaType=\"Audio File\" "
            "qvx:Name=\"a.wav\" qvx:StartingTime=\"T1\"/>"
            "<qvx:MediaFile qvx:DeviceID=\"3\" qvx:Duration=\"61\" qvx:EndingTime=\"T4\" "
            "qvx:MediaFileExtension=\".flv\" qvx:MediaType=\"Video File\" qvx:Name=\"v.flv\" "
            "qvx:StartingTime=\"T3\" qvx:VideoChannel=\"2\"/>"
            "<qvx:MediaFile qvx:MediaType=\"Files Folder\" qvx:Name=\"2024\"/>"
            "<qvx:MediaFile qvx:Name=\"x\"/>"
            "<qvx:MediaFile qvx:EndingTime=\"E\" qvx:MediaType=\"Events Log\" qvx:Name=\"ev.txt\" "
            "qvx:Size=\"5000000000\"/>"
            "</qvx:MediaFilesList></qvx:MonitorCommand>"));
    ExpectLintClean(text);

    SMonitorMessage back;
    // Seven stale entries against five in the text: reading has to replace the list, since
    // appending would give twelve and overwriting in place would leave seven.
    back.MediaFiles = {{}, {}, {}, {}, {}, {}, {}};
    Read(text, back);
    // Fatal, because the lines below index up to element 4.
    ASSERT_EQ(back.MediaFiles.size(), 5u);
    // What the kind left out comes back as the entry's default: the unused channel as -1 and size
    // 999 as 0.
    EXPECT_EQ(back.MediaFiles[0], (SMediaFileEntry{1, u"a.wav", u".wav", 3, -1, 1, 60, 0, u"T1", u"T2"}));
    EXPECT_EQ(back.MediaFiles[1], (SMediaFileEntry{2, u"v.flv", u".flv", 3, 2, -1, 61, 0, u"T3", u"T4"}));
    EXPECT_EQ(back.MediaFiles[2], (SMediaFileEntry{4, u"2024", u"", 0, -1, -1, 0, 0, u"", u""}));
    // No MediaType attribute was written for kind 12, so the kind reads back as 0 and not as 12.
    EXPECT_EQ(back.MediaFiles[3], (SMediaFileEntry{0, u"x", u"", 0, -1, -1, 0, 0, u"", u""}));
    EXPECT_EQ(back.MediaFiles[4], (SMediaFileEntry{7, u"ev.txt", u"", 0, -1, -1, 0, 5000000000, u"", u"E"}));
}

TEST(MonitorMessageTest, TypesThatRenameFieldsAreWrittenAsGoldenText) {
    SMonitorMessage section;
    section.Type = kMonitorMessageNewMediaSection;
    section.MonitorsChain = u"5";
    section.StorageHostType = 3;
    section.StorageSource = 3;
    section.DeviceID = 8;
    section.Index = 2;
    // This type writes StartingTime under the child name Time.
    section.StartingTime = u"T0";
    section.Directory = u"d";
    section.Name = u"n";
    section.MediaFileExtension = u".flv";
    EXPECT_EQ(
        Write(section),
        Message("<qvx:MonitorCommand qvx:Type=\"New Media Section\"><qvx:MonitorsChain>5</qvx:MonitorsChain>"
                "<qvx:StorageHostType>Monitor</qvx:StorageHostType><qvx:StorageSource>Downloads</"
                "qvx:StorageSource>"
                "<qvx:DeviceID>8</qvx:DeviceID><qvx:Index>2</qvx:Index><qvx:Time>T0</qvx:Time>"
                "<qvx:Directory>d</qvx:Directory><qvx:Name>n</qvx:Name>"
                "<qvx:MediaFileExtension>.flv</qvx:MediaFileExtension></qvx:MonitorCommand>"));

    SMonitorMessage sync;
    sync.Type = kMonitorMessageDeviceTimestampSync;
    sync.DeviceID = 4;
    sync.NTPTime = 1234567890123;
    // A negative timestamp must keep its sign, and the NTPTime above exceeds 32 bits, so both need
    // signed 64-bit text.
    sync.Timestamp = -5;
    EXPECT_EQ(Write(sync), Message("<qvx:MonitorCommand qvx:NTPTime=\"1234567890123\" qvx:Timestamp=\"-5\" "
                                   "qvx:Type=\"Device Timestamp Sync\"><qvx:DeviceID>4</qvx:DeviceID>"
                                   "</qvx:MonitorCommand>"));

    SMonitorMessage routes;
    routes.Type = kMonitorMessageDeviceRoutingStatistics;
    routes.DeviceID = 1;
    // Addresses are narrow strings that already hold UTF-8. The bytes C3 A9 must pass through
    // unchanged; encoding them a second time would give four bytes.
    routes.RouteStatistics = {{"10.0.0.1:80", 1500}, {"h\xc3\xa9", 2}};
    const std::string text = Write(routes);
    EXPECT_EQ(
        text,
        Message("<qvx:MonitorCommand qvx:Type=\"Device Routing Statistics\"><qvx:DeviceID>1</qvx:DeviceID>"
                "<qvx:RouteStatistics><qvx:Entry qvx:Address=\"10.0.0.1:80\" qvx:Size=\"1500\"/>"
                "<qvx:Entry qvx:Address=\"h\xc3\xa9\" qvx:Size=\"2\"/></qvx:RouteStatistics>"
                "</qvx:MonitorCommand>"));
    SMonitorMessage back;
    Read(text, back);
    // Whole messages can be compared here because every member that was set is carried by this
    // type and the others are at their defaults.
    EXPECT_EQ(back, routes);

    SMonitorMessage change;
    change.Type = kMonitorMessageChannelControlValueChange;
    change.DeviceID = 2;
    change.MediaType = 1;
    // Zero is a real channel index and must be written, not treated as an unset value.
    change.Index = 0;
    change.Control = 3;
    change.ValueText = u"High";
    EXPECT_EQ(
        Write(change),
        Message("<qvx:MonitorCommand qvx:Type=\"Channel Control Value Change\"><qvx:DeviceID>2</qvx:DeviceID>"
                "<qvx:MediaType>Video</qvx:MediaType><qvx:Index>0</qvx:Index><qvx:Control>3</qvx:Control>"
                "<qvx:Value>High</qvx:Value></qvx:MonitorCommand>"));
}

TEST(MonitorMessageTest, PlaybackInitializationCarriesBothDescriptors) {
    SMonitorMessage message = FullMessage(kMonitorMessagePlaybackInitialization);
    const std::string text = Write(message);
    // Index is 5 in the full message and travels under the name PlaybackIndex; the check further
    // down shows that reading maps it back to Index.
    EXPECT_NE(text.find("<qvx:PlaybackIndex>5</qvx:PlaybackIndex>"), std::string::npos) << text;
    SMonitorMessage back;
    Read(text, back);
    EXPECT_EQ(back.AudioChannel, message.AudioChannel);
    EXPECT_EQ(back.VideoChannel, message.VideoChannel);
    EXPECT_EQ(back.Index, 5);

    SMonitorMessage kept;
    // The text read next has an AudioChannel child but no VideoChannel, so this width must survive
    // while the sample rate is taken from the text.
    kept.VideoChannel.Width = 1920;
    Read(Message("<qvx:MonitorCommand qvx:Type=\"Playback Initialization\"><qvx:AudioChannel>"
                 "<qvx:SampleRate>16000</qvx:SampleRate></qvx:AudioChannel></qvx:MonitorCommand>"),
         kept);
    EXPECT_EQ(kept.VideoChannel.Width, 1920);
    EXPECT_EQ(kept.AudioChannel.SampleRate, 16000);
}

TEST(MonitorMessageTest, TypeWithoutNameWritesAnEmptyElementAndReadingKeepsTheType) {
    // All members are filled, yet without a type name none of them may reach the element.
    SMonitorMessage message = FullMessage(40);
    EXPECT_EQ(Write(message), Message("<qvx:MonitorCommand/>"));
    SMonitorMessage back;
    back.Type = 3;
    back.DeviceID = 6;
    Read(Message("<qvx:MonitorCommand/>"), back);
    EXPECT_EQ(back.Type, 3);
    // Type names are matched with their case, so this lower-case text is not accepted as a type
    // and the earlier value 3 stays.
    Read(Message("<qvx:MonitorCommand qvx:Type=\"device text message\"><qvx:DeviceID>1</qvx:DeviceID>"
                 "</qvx:MonitorCommand>"),
         back);
    EXPECT_EQ(back.Type, 3);
    EXPECT_EQ(back.DeviceID, 1);  // the fields of the type it kept are read
}

TEST(MonitorMessageTest, ReadingKeepsFieldsThatTheElementLacks) {
    SMonitorMessage message = FullMessage(0);
    const SMonitorMessage before = message;
    // "Sound" and "Replay" are not known names, so MediaType and MediaStreamDestination keep 2 and
    // 1. FrameRate is absent and keeps 15, while Bitrate goes from 128000 to 64.
    Read(Message("<qvx:MonitorCommand qvx:Type=\"Channel Rates Change\"><qvx:Bitrate>64</qvx:Bitrate>"
                 "<qvx:MediaType>Sound</qvx:MediaType><qvx:MediaStreamDestination>Replay</"
                 "qvx:MediaStreamDestination>"
                 "</qvx:MonitorCommand>"),
         message);
    SMonitorMessage expected = before;
    expected.Type = kMonitorMessageChannelRatesChange;
    expected.Bitrate = 64;
    // Comparing the whole message also catches changes to members that this type does not carry.
    EXPECT_EQ(message, expected);
}

TEST(MonitorMessageTest, ClearAndNamesAndDefaults) {
    SMonitorMessage message = FullMessage(kMonitorMessagePacket);
    EXPECT_EQ(std::u16string(message.GetTypeName()), u"Packet");
    message.Clear();
    EXPECT_EQ(message, SMonitorMessage());
    // Several defaults are not zero: both storage fields start at 1 and a channel index at -1. A
    // Clear that zero-filled the members would fail here.
    EXPECT_EQ(message.StorageHostType, 1);
    EXPECT_EQ(message.StorageSource, 1);
    EXPECT_EQ(message.AudioChannel.Index, -1);
    EXPECT_EQ(std::u16string(message.GetTypeName()), u"Undefined");
    message.Type = 40;
    // A type past the last name gives null, not an empty text, so callers must test for it before
    // building a string from the result.
    EXPECT_EQ(message.GetTypeName(), nullptr);
    message.Type = 39;
    EXPECT_EQ(std::u16string(message.GetTypeName()), u"Self Image Update");
}

}  // namespace
