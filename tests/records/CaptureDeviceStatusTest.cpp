/*
 * Checks the capture device status record: its XML form, the updates it takes from events, monitor
 * messages and packets, and its queries. Most tests start from the filled record of RichStatus.
 * The update tests are tables in which a row gives the input and a function that makes the same
 * change to a second copy; the two records are then compared as a whole, so an unwanted side
 * effect fails as well as a missing change. The last test holds the quick read against the
 * field-by-field one, starting from both a new and a filled record.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "records/CaptureDeviceStatus.h"
#include "tests/records/RecordText.h"
#include "tests/support/XmlLintCheck.h"

namespace {

using record_text::Message;

// ToXML writes below the root supplied by WriteMessage, so the result is a whole message that can
// be compared with Message(...) or given to Read.
std::string Write(CCaptureDeviceStatus& status) {
    return record_text::WriteMessage([&status](CXMLElementRef root) { status.ToXML(root); });
}

// The status element is the first child of the message root. The fatal assertion returns from this
// helper only, so after a parse failure the calling test goes on with an unchanged record.
void Read(const std::string& text, CCaptureDeviceStatus& status) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(text);
    ASSERT_TRUE(root.IsValid()) << text;
    status.FromXML(root.GetFirstChild());
}

// A status with two video channels, two audio channels, an audio output, a serial port, ports, a PTZ
// engine, a recording and a phone entry.
CCaptureDeviceStatus RichStatus() {
    // The tables below depend on these counts and values. For example, index 2 is a valid input
    // port but is past the end for output ports and video channels, and a rate message with 2000
    // and 25 counts as unchanged. Altering a value here means going through the rows that use it.
    CCaptureDeviceStatus s;
    s.DeviceID = 31;
    s.Name = u"Gate <north>";
    s.Controls = {u"auto", u"7"};
    SVideoChannelStatus video;
    video.Name = u"Cam A";
    video.Streaming = true;
    video.Controls = {u"50", u"on"};
    // The order starts with width, height, frame rate, requested frame rate and bitrate, so this
    // encoder runs at 25 where 30 was asked for. The number before the controls is the compression
    // algorithm, and 7 has the name H264 in the accessor test. Encoder 0 has one control and
    // encoder 1 has none, which the encoder control rows need.
    video.Encoders[0] = {1280, 720, 25, 30, 2000, 2500, 30, 7, {u"high"}};
    video.Encoders[1] = {640, 480, 10, 10, 500, 500, 15, 6, {}};
    video.AudioChannel = 0;
    video.Deinterlace = true;
    video.DetectMotion = true;
    // The two encoders differ, so this must be false for encoder 1 to be reported with its own
    // values. A new channel starts with true.
    video.UseSingleEncoder = false;
    video.SignalState = 2;
    // The second channel is a default one that is then disabled and named. It has no controls and
    // no attached audio channel, which gives the tables a valid index where such lookups still
    // fail.
    s.VideoChannels = {video, SVideoChannelStatus{}};
    s.VideoChannels[1].Enable = false;
    s.VideoChannels[1].Name = u"Cam B";
    SAudioChannelStatus audio;
    audio.Name = u"Mic";
    audio.SampleRate = 8000;
    audio.EncodedSampleRate = 8000;
    audio.Bitrate = 64000;
    audio.ChannelSampleSize = 16;
    audio.CompressionAlgorithm = 2;
    // The second audio channel keeps its defaults, so it is enabled and has one channel; the
    // summary test switches it off itself.
    s.AudioChannels = {audio, SAudioChannelStatus{}};
    s.AudioOutChannels = {SAudioChannelStatus{}};
    s.AudioOutChannels[0].Name = u"Speaker";
    SSerialPortStatus serial;
    serial.Name = u"COM1";
    serial.BaudRate = 9600;
    s.SerialPorts = {serial};
    // The order is identifier, device id, video channel index, audio channel index and manual
    // flag. An index of -1 stands for no audio channel.
    s.Recordings = {{3, 31, 0, -1, true}};
    s.InputPorts = {{1, u"Door"}, {0, u"Window"}, {1, u"Gate"}};
    s.OutputPorts = {{0, u"Siren"}, {1, u"Light"}};
    SPtzEngineStatus ptz;
    ptz.Name = u"Dome";
    ptz.Locations = {u"Home", u"Door"};
    ptz.Presets = {{1, u"One"}};
    ptz.DefaultLocationIndex = 1;
    ptz.DefaultLocationTime = 30;
    s.PtzEngines = {ptz};
    s.PhoneEntries = {{u"Ann", u"+972", true}, {u"Bob", u"+1", false}};
    s.PhoneText = u"Alarm & more";
    s.ConnectionTechnology = u"LTE";
    s.ProviderName = u"Carrier";
    s.ModemIMEI = u"490154203237518";
    // Differs from the 1000 of a new record, so a read that reset the field would be noticed.
    s.MaxPacketSize = 1400;
    s.VideoDefaultChannel = 1;
    s.RestartPeriod = 86400;
    s.GPSActive = true;
    s.HasRecordableStorage = true;
    s.PhoneTextActive = true;
    s.PhoneTextEnable = true;
    s.CanSleep = true;
    s.PortWakeup = true;
    return s;
}

TEST(CaptureDeviceStatusTest, NewStatusIsWrittenAsGoldenTextWithEmptyContainers) {
    CCaptureDeviceStatus status;
    EXPECT_EQ(status.GetType(), 4);
    // The null pointer must still be null afterwards: with a length of 0 the call leaves the
    // caller's pointer alone.
    const uint8_t** out = nullptr;
    EXPECT_EQ(status.GetBinaryData(out), 0);
    EXPECT_EQ(out, nullptr);
    // A new record still writes its list elements and empty strings. The values that aren't zero
    // or empty come from its defaults, such as a packet size of 1000.
    const std::string text = Write(status);
    EXPECT_EQ(text,
              Message("<qvx:CaptureDeviceStatus qvx:CanSleep=\"False\" qvx:DeviceID=\"0\" "
                      "qvx:PortWakeup=\"False\"><qvx:Name/><qvx:InputPorts/><qvx:OutputPorts/>"
                      "<qvx:Modem qvx:IMEI=\"\"/><qvx:RestartPeriod>0</qvx:RestartPeriod>"
                      "<qvx:VideoChannels qvx:DefaultChannel=\"0\"/><qvx:AudioChannels/>"
                      "<qvx:AudioOutChannels/><qvx:SerialPorts/>"
                      "<qvx:MediaRecorderStatus qvx:HasRecordableStorage=\"False\"><qvx:Recordings/>"
                      "</qvx:MediaRecorderStatus><qvx:PtzEngines/>"
                      "<qvx:Streaming><qvx:MaxPacketSize>1000</qvx:MaxPacketSize></qvx:Streaming>"
                      "<qvx:GPS><qvx:Active>False</qvx:Active></qvx:GPS>"
                      "<qvx:PhoneTextMessages qvx:Active=\"False\" qvx:Enable=\"False\" qvx:Text=\"\"/>"
                      "<qvx:Connection qvx:Technology=\"\"><qvx:Provider qvx:Name=\"\"/></qvx:Connection>"
                      "<qvx:Controls/></qvx:CaptureDeviceStatus>"));
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;
}

TEST(CaptureDeviceStatusTest, PortsPhonesRecordingsAndControlsAreWrittenAsGoldenText) {
    // Fills one entry in several lists and leaves the channel lists, serial ports and PTZ engines
    // empty, so the text shows item elements next to empty containers.
    CCaptureDeviceStatus status;
    status.DeviceID = 9;
    status.Name = u"Shed";
    status.InputPorts = {{1, u"Door"}};
    status.OutputPorts = {{0, u"Siren"}};
    status.PhoneEntries = {{u"Ann", u"+972", true}};
    status.Recordings = {{3, 9, 0, -1, false}};
    status.Controls = {u"5"};
    status.PhoneText = u"Help";
    status.ModemIMEI = u"35";
    status.ConnectionTechnology = u"3G";
    status.ProviderName = u"Op";
    // A default channel of -1 is written as it is, not left out.
    status.VideoDefaultChannel = -1;
    status.AudioDefaultChannel = -1;  // never written
    const std::string text = Write(status);
    EXPECT_EQ(
        text,
        Message("<qvx:CaptureDeviceStatus qvx:CanSleep=\"False\" qvx:DeviceID=\"9\" "
                "qvx:PortWakeup=\"False\"><qvx:Name>Shed</qvx:Name>"
                "<qvx:InputPorts><qvx:InputPort qvx:Name=\"Door\" qvx:Value=\"1\"/></qvx:InputPorts>"
                "<qvx:OutputPorts><qvx:OutputPort qvx:Name=\"Siren\" qvx:Value=\"0\"/></qvx:OutputPorts>"
                "<qvx:Modem qvx:IMEI=\"35\"/><qvx:RestartPeriod>0</qvx:RestartPeriod>"
                "<qvx:VideoChannels qvx:DefaultChannel=\"-1\"/><qvx:AudioChannels/>"
                "<qvx:AudioOutChannels/><qvx:SerialPorts/>"
                "<qvx:MediaRecorderStatus qvx:HasRecordableStorage=\"False\"><qvx:Recordings>"
                "<qvx:Recording qvx:Identifier=\"3\" qvx:Manual=\"False\"><qvx:DeviceID>9</qvx:DeviceID>"
                "<qvx:VideoChannel qvx:Index=\"0\"/><qvx:AudioChannel qvx:Index=\"-1\"/></qvx:Recording>"
                "</qvx:Recordings></qvx:MediaRecorderStatus><qvx:PtzEngines/>"
                "<qvx:Streaming><qvx:MaxPacketSize>1000</qvx:MaxPacketSize></qvx:Streaming>"
                "<qvx:GPS><qvx:Active>False</qvx:Active></qvx:GPS>"
                "<qvx:PhoneTextMessages qvx:Active=\"False\" qvx:Enable=\"False\" qvx:Text=\"Help\">"
                "<qvx:PhoneEntry qvx:Name=\"Ann\" qvx:PhoneNumber=\"+972\" qvx:SendImage=\"True\"/>"
                "</qvx:PhoneTextMessages>"
                "<qvx:Connection qvx:Technology=\"3G\"><qvx:Provider qvx:Name=\"Op\"/></qvx:Connection>"
                "<qvx:Controls><qvx:Control qvx:Value=\"5\"/></qvx:Controls>"
                "</qvx:CaptureDeviceStatus>"));
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;
}

TEST(CaptureDeviceStatusTest, RichStatusRoundTripsIntoAFreshRecord) {
    CCaptureDeviceStatus status = RichStatus();
    const std::string text = Write(status);
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;
    CCaptureDeviceStatus back;
    Read(text, back);
    // The text doesn't carry this field, so it is taken from the record just read, and the
    // comparison below covers what the text holds.
    status.AudioDefaultChannel = back.AudioDefaultChannel;  // kept in memory only
    EXPECT_EQ(back, status);
    // Writing the copy again must give the same text, which also pins the order of the list items.
    EXPECT_EQ(Write(back), text);
}

TEST(CaptureDeviceStatusTest, ReadingNeverResetsMissingFieldsButReplacesLists) {
    CCaptureDeviceStatus status = RichStatus();
    // A value of its own shows that a read leaves this field alone, since no element could bring
    // it back.
    status.AudioDefaultChannel = 1;
    CCaptureDeviceStatus expected = status;
    // The text leaves out most parts and gives three parents without their usual content. Single
    // values such as the packet size or the GPS flag then stay as they were. Lists are emptied
    // whether their parent is absent, as with the recordings, or present without items, as with
    // the phone entries.
    Read(Message("<qvx:CaptureDeviceStatus qvx:DeviceID=\"77\"><qvx:Streaming/><qvx:GPS/>"
                 "<qvx:PhoneTextMessages qvx:Text=\"new\"/></qvx:CaptureDeviceStatus>"),
         status);
    expected.DeviceID = 77;
    expected.PhoneText = u"new";
    expected.Controls.clear();
    expected.VideoChannels.clear();
    expected.AudioChannels.clear();
    expected.AudioOutChannels.clear();
    expected.SerialPorts.clear();
    expected.Recordings.clear();
    expected.InputPorts.clear();
    expected.OutputPorts.clear();
    expected.PtzEngines.clear();
    expected.PhoneEntries.clear();
    EXPECT_EQ(status, expected);
    EXPECT_EQ(status.MaxPacketSize, 1400);  // "qvx:Streaming" without "qvx:MaxPacketSize"

    // With a new record as the start, the values kept are the defaults, so reading an empty
    // element must give a record equal to a new one.
    CCaptureDeviceStatus fresh;
    Read(Message("<qvx:CaptureDeviceStatus/>"), fresh);
    EXPECT_EQ(fresh.MaxPacketSize, 1000);
    EXPECT_EQ(fresh, CCaptureDeviceStatus());
}

// --- Device events, as a table ------------------------------------------------------------------

struct EventCase {
    // The first four fields are copied into the event as type, index, value and name. The index is
    // -1 in rows whose event concerns the device as a whole, and the text is empty where the event
    // has none.
    int32_t type;
    int32_t index;
    int64_t value;
    const char16_t* text;
    std::function<void(CCaptureDeviceStatus&)> expect;  // what the event does to RichStatus()
};

// Each row gets records of its own, so rows don't influence one another and can be moved or added
// freely. The trace names type, index and value because the loop gives a failing row no other
// label.
void RunEventTable(const EventCase* cases, size_t count) {
    for (size_t n = 0; n < count; ++n) {
        const EventCase& c = cases[n];
        CCaptureDeviceStatus status = RichStatus();
        CCaptureDeviceStatus expected = RichStatus();
        // The row's function edits the expected copy directly. The field change in the row is
        // therefore the whole effect allowed, and a change anywhere else makes the comparison
        // fail.
        c.expect(expected);
        SCaptureDeviceEvent event;
        event.Type = c.type;
        event.Index = c.index;
        event.Value = c.value;
        event.Name = c.text;
        status.ApplyDeviceEvent(event);
        EXPECT_EQ(status, expected) << "event " << c.type << " index " << c.index << " value " << c.value;
    }
}

// Used by rows whose input must leave the record exactly as RichStatus built it.
void Nothing(CCaptureDeviceStatus&) {}

TEST(CaptureDeviceStatusTest, DeviceEventsChangeTheNamedFields) {
    using S = CCaptureDeviceStatus;
    // Rows use index 1 or 2 where the list allows it, so an update that always hit entry 0 would
    // fail. Several values are the opposite of what RichStatus sets, because an event that repeats
    // the present value would pass without being applied. Number 77 accepts -1 as well as a
    // channel index, and so does 11.
    const EventCase cases[] = {
        {1, -1, 0, u"", [](S& s) { s.GPSActive = false; }},
        {2, 1, 32000, u"", [](S& s) { s.AudioChannels[1].Bitrate = 32000; }},
        {3, 0, 0, u"", [](S& s) { s.AudioChannels[0].Enable = false; }},
        {4, 1, 0, u"Line", [](S& s) { s.AudioChannels[1].Name = u"Line"; }},
        {5, 0, 7, u"", [](S& s) { s.AudioChannels[0].Streaming = true; }},
        {7, 0, 16000, u"", [](S& s) { s.AudioChannels[0].SampleRate = 16000; }},
        {8, 0, 11025, u"", [](S& s) { s.AudioChannels[0].EncodedSampleRate = 11025; }},
        {9, 0, 2, u"", [](S& s) { s.AudioChannels[0].NumberOfChannels = 2; }},
        {10, 1, 1, u"", [](S& s) { s.VideoChannels[1].AudioChannel = 1; }},
        {12, 0, 24000, u"", [](S& s) { s.AudioOutChannels[0].Bitrate = 24000; }},
        {13, 0, 0, u"", [](S& s) { s.AudioOutChannels[0].Enable = false; }},
        {14, 0, 0, u"Horn", [](S& s) { s.AudioOutChannels[0].Name = u"Horn"; }},
        {15, 0, 1, u"", [](S& s) { s.AudioOutChannels[0].Streaming = true; }},
        {17, 0, 44100, u"", [](S& s) { s.AudioOutChannels[0].SampleRate = 44100; }},
        {18, 0, 2, u"", [](S& s) { s.AudioOutChannels[0].NumberOfChannels = 2; }},
        {23, -1, 0, u"5G", [](S& s) { s.ConnectionTechnology = u"5G"; }},
        {24, -1, 0, u"Other", [](S& s) { s.ProviderName = u"Other"; }},
        {29, -1, 0, u"Renamed", [](S& s) { s.Name = u"Renamed"; }},
        {35, 2, 0, u"Back door", [](S& s) { s.InputPorts[2].Name = u"Back door"; }},
        {36, 1, 1, u"", [](S& s) { s.InputPorts[1].Value = 1; }},
        {41, -1, 512, u"", [](S& s) { s.MaxPacketSize = 512; }},
        {48, -1, 0, u"Text", [](S& s) { s.PhoneText = u"Text"; }},
        {49, -1, 0, u"", [](S& s) { s.PhoneTextEnable = false; }},
        {50, -1, 0, u"", [](S& s) { s.PhoneTextActive = false; }},
        {52, 0, 0, u"", [](S& s) { s.SerialPorts[0].Enable = false; }},
        {53, 0, 1, u"", [](S& s) { s.SerialPorts[0].Streaming = true; }},
        {54, 0, 0, u"COM2", [](S& s) { s.SerialPorts[0].Name = u"COM2"; }},
        {55, 0, 115200, u"", [](S& s) { s.SerialPorts[0].BaudRate = 115200; }},
        {63, -1, 0, u"", [](S& s) { s.HasRecordableStorage = false; }},
        {64, -1, 3600, u"", [](S& s) { s.RestartPeriod = 3600; }},
        {65, 0, 0, u"", [](S& s) { s.PhoneEntries.erase(s.PhoneEntries.begin()); }},
        {66, 1, 1, u"", [](S& s) { s.VideoChannels[1].Enable = true; }},
        {67, 0, 0, u"Front", [](S& s) { s.VideoChannels[0].Name = u"Front"; }},
        {68, 0, 0, u"", [](S& s) { s.VideoChannels[0].Streaming = false; }},
        {70, 0, 900, u"",
         [](S& s) {
             // A bitrate event sets the actual and the requested rate together, and only for
             // encoder 0; encoder 1 keeps its 500.
             s.VideoChannels[0].Encoders[0].Bitrate = s.VideoChannels[0].Encoders[0].RequestedBitrate = 900;
         }},
        {71, 0, 12, u"",
         [](S& s) {
             // Both frame rates become 12, although they differed before with 25 actual and 30
             // requested.
             s.VideoChannels[0].Encoders[0].FrameRate = s.VideoChannels[0].Encoders[0].RequestedFramerate =
                 12;
         }},
        {73, 0, 0, u"Missing", [](S& s) { s.VideoChannels[0].SignalState = 1; }},
        {75, 0, 1, u"", [](S& s) { s.VideoChannels[0].MotionDetected = true; }},
        {76, 0, 0, u"", [](S& s) { s.VideoChannels[0].DetectMotion = false; }},
        {77, -1, 0, u"", [](S& s) { s.VideoDefaultChannel = -1; }},
        {77, 0, 0, u"", [](S& s) { s.VideoDefaultChannel = 0; }},
        {11, 1, 0, u"", [](S& s) { s.AudioDefaultChannel = 1; }},
        {11, -1, 0, u"", [](S& s) { s.AudioDefaultChannel = -1; }},
        {80, 1, 0, u"Lamp", [](S& s) { s.OutputPorts[1].Name = u"Lamp"; }},
        {81, 0, 1, u"", [](S& s) { s.OutputPorts[0].Value = 1; }},
        // A flag takes true from any non-zero value, a field the low 32 bits.
        {49, -1, int64_t{1} << 40, u"", Nothing},
        {36, 0, (int64_t{1} << 32) + 5, u"", [](S& s) { s.InputPorts[0].Value = 5; }},
    };
    // std::size takes the row count from the array itself, so added rows are run without a number
    // to keep in step.
    RunEventTable(cases, std::size(cases));
}

TEST(CaptureDeviceStatusTest, DeviceEventsWithBadIndicesOrOtherTypesChangeNothing) {
    // Many rows sit just outside a valid range, such as index 2 for two audio channels, index 3
    // for three input ports or -2 where -1 is still allowed. Others use a valid index with a type
    // that isn't followed, so that the type alone must stop the change.
    const EventCase cases[] = {
        {2, 2, 1, u"", Nothing},  // audio channel past the end
        {2, -1, 1, u"", Nothing},
        {10, 2, 1, u"", Nothing},   // index checked against the video channels
        {14, 1, 0, u"x", Nothing},  // one audio output only
        {35, 3, 0, u"x", Nothing},
        {55, 1, 9, u"", Nothing},
        {65, 2, 0, u"", Nothing},
        {67, std::numeric_limits<int32_t>::min(), 0, u"x", Nothing},
        {77, 2, 0, u"", Nothing},  // index equal to the number of video channels
        {77, -2, 0, u"", Nothing},
        {11, 2, 0, u"", Nothing},
        {64, -1, -5, u"", Nothing},       // a negative restart period
        {73, 0, 0, u"missing", Nothing},  // names match exactly
        {73, 0, 0, u"Lost", Nothing},
        {81, 2, 1, u"", Nothing},
        {72, 0, 1, u"", Nothing},  // Video Image Size Change is not followed
        {19, 0, 1, u"", Nothing},  // Audio Out Default Channel Change
        {6, 0, 0, u"", Nothing},
        {25, -1, 0, u"", Nothing},
        {0, 0, 1, u"", Nothing},
        {82, 0, 1, u"", Nothing},
        {1000, 0, 1, u"", Nothing},
        {-3, 0, 1, u"", Nothing},
    };
    RunEventTable(cases, std::size(cases));
}

// --- Monitor messages, as a table ---------------------------------------------------------------

TEST(CaptureDeviceStatusTest, MonitorMessagesChangeRatesAndControls) {
    using S = CCaptureDeviceStatus;
    // The first fields choose the target: the media type picks the list, the index the channel,
    // the destination the encoder and the control the entry in a control list. The value text or
    // the two rates carry the new setting.
    struct Case {
        int32_t type;
        int32_t mediaType;
        int32_t index;
        int32_t destination;
        int32_t control;
        const char16_t* value;
        int32_t bitrate;
        int32_t frameRate;
        // The expected return value, which is true only in rows where the record changes.
        bool result;
        std::function<void(S&)> expect;
    };
    // Types 15, 14 and 25 change rates, channel controls and encoder controls. A rate below 1 is
    // passed over on its own: with bitrate 0 and frame rate 5, encoder 1 keeps its 500 and only
    // the frame rate moves from 10 to 5. Media type 11 addresses the device's own controls and
    // ignores the channel index, which is why 99 works there.
    const Case cases[] = {
        {15, 1, 0, 0, 0, u"", 3000, 20, true,
         [](S& s) {
             // Only the actual rates move here, from 2000 to 3000 and from 25 to 20. The requested
             // rates stay, unlike with the device events for the same encoder, which set both.
             s.VideoChannels[0].Encoders[0].Bitrate = 3000;
             s.VideoChannels[0].Encoders[0].FrameRate = 20;
         }},
        {15, 1, 0, 1, 0, u"", 0, 5, true, [](S& s) { s.VideoChannels[0].Encoders[1].FrameRate = 5; }},
        {15, 1, 0, 0, 0, u"", 2000, 25, false, Nothing},  // both equal already
        {15, 1, 0, 0, 0, u"", -1, 0, false, Nothing},     // below 1: not a rate
        {15, 1, 0, 2, 0, u"", 100, 1, false, Nothing},    // no such encoder
        {15, 1, 2, 0, 0, u"", 100, 1, false, Nothing},    // no such channel
        {15, 2, 0, 0, 0, u"", 100, 1, false, Nothing},    // audio rates are not kept
        {14, 1, 0, 0, 1, u"off", 0, 0, true, [](S& s) { s.VideoChannels[0].Controls[1] = u"off"; }},
        {14, 1, 0, 0, 1, u"on", 0, 0, false, Nothing},  // same text
        {14, 1, 0, 0, 2, u"x", 0, 0, false, Nothing},   // no such control
        {14, 1, 1, 0, 0, u"x", 0, 0, false, Nothing},   // channel without controls
        {14, 2, 0, 0, 0, u"x", 0, 0, false, Nothing},
        {14, 11, 99, 0, 0, u"manual", 0, 0, true, [](S& s) { s.Controls[0] = u"manual"; }},
        {14, 7, 0, 0, 0, u"x", 0, 0, false, Nothing},
        {14, 13, 0, 0, 0, u"x", 0, 0, false, Nothing},  // serial ports have no control list here
        {25, 1, 0, 0, 0, u"low", 0, 0, true,
         [](S& s) { s.VideoChannels[0].Encoders[0].EncoderControls[0] = u"low"; }},
        {25, 1, 0, 1, 0, u"low", 0, 0, false, Nothing},  // the recording encoder has no controls
        {25, 2, 0, 0, 0, u"low", 0, 0, false, Nothing},
        {25, 1, 0, -1, 0, u"low", 0, 0, false, Nothing},
        {17, 1, 0, 0, 0, u"x", 5, 5, false, Nothing},
        {0, 1, 0, 0, 0, u"x", 5, 5, false, Nothing},
    };
    for (const Case& c : cases) {
        CCaptureDeviceStatus status = RichStatus();  // its audio channels have no controls
        // Copied before the message is applied, so the expected record starts from the same state.
        CCaptureDeviceStatus expected = status;
        c.expect(expected);
        // A new message for each row keeps fields of an earlier row from leaking into this one.
        SMonitorMessage message;
        message.Type = c.type;
        message.MediaType = c.mediaType;
        message.Index = c.index;
        message.MediaStreamDestination = c.destination;
        message.Control = c.control;
        message.ValueText = c.value;
        message.Bitrate = c.bitrate;
        message.FrameRate = c.frameRate;
        // The result and the record are checked separately: a call could change the right field
        // and still report false, or report true without a change.
        EXPECT_EQ(status.ApplyMonitorMessage(message), c.result)
            << "type " << c.type << " media " << c.mediaType << " index " << c.index;
        EXPECT_EQ(status, expected) << "type " << c.type << " media " << c.mediaType << " index " << c.index;
    }
    // Audio channel and audio output controls are found by media type.
    CCaptureDeviceStatus status = RichStatus();
    // The table can't reach these lists, because the audio output has no controls in RichStatus
    // and the same kind of message returns false there. Adding one control makes the lookup by
    // media type 7 succeed.
    status.AudioOutChannels[0].Controls = {u"b"};
    SMonitorMessage message;
    // Index and control are not set for this first message, so the check on entry 0 of output 0
    // relies on both starting at 0.
    message.Type = 14;
    message.MediaType = 7;
    message.ValueText = u"c";
    EXPECT_TRUE(status.ApplyMonitorMessage(message));
    EXPECT_EQ(status.AudioOutChannels[0].Controls[0], u"c");
    // Two controls on the second channel, with index 1 and control 1 below, show that both numbers
    // are used. The message still carries the text "c".
    status.AudioChannels[1].Controls = {u"x", u"y"};
    message.MediaType = 2;
    message.Index = 1;
    message.Control = 1;
    EXPECT_TRUE(status.ApplyMonitorMessage(message));
    EXPECT_EQ(status.AudioChannels[1].Controls[1], u"c");
}

// --- Channel-rate packets, as a table -----------------------------------------------------------

TEST(CaptureDeviceStatusTest, ChannelRatesPacketsChangeTheNamedEncoder) {
    using S = CCaptureDeviceStatus;
    // The fields are unsigned like those of the packet, so a row can hold values that have no
    // place in the record's signed fields.
    struct Case {
        uint32_t type;
        uint32_t channel;
        uint32_t encoder;
        uint32_t bitrate;
        uint32_t frameRate;
        bool result;
        std::function<void(S&)> expect;
    };
    // A rate of 0 means that the packet gives none: with 0 and 12 only the frame rate of encoder 1
    // changes. The channel 0xFFFFFFFF would be -1 as a signed number and must be refused as an
    // index. The bitrate 0x80000000 is one more than the largest signed 32-bit value, so it is
    // dropped.
    const Case cases[] = {
        {bptDeviceChannelValues, 0, 0, 4000, 15, true,
         [](S& s) {
             // Rates from a packet replace the actual values, 2000 by 4000 and 25 by 15, and leave
             // the requested ones alone.
             s.VideoChannels[0].Encoders[0].Bitrate = 4000;
             s.VideoChannels[0].Encoders[0].FrameRate = 15;
         }},
        {bptDeviceChannelValues, 0, 1, 0, 12, true,
         [](S& s) { s.VideoChannels[0].Encoders[1].FrameRate = 12; }},
        {bptDeviceChannelValues, 1, 0, 100, 0, true,
         [](S& s) { s.VideoChannels[1].Encoders[0].Bitrate = 100; }},
        {bptDeviceChannelValues, 0, 0, 2000, 25, false, Nothing},  // unchanged values
        {bptDeviceChannelValues, 0, 0, 0, 0, false, Nothing},
        {bptDeviceChannelValues, 0, 2, 100, 1, false, Nothing},  // encoder 2
        {bptDeviceChannelValues, 2, 0, 100, 1, false, Nothing},  // no such channel
        {bptDeviceChannelValues, 0xFFFFFFFF, 0, 100, 1, false, Nothing},
        {bptDeviceChannelValues, 0, 0, 0x80000000u, 0, false, Nothing},  // does not fit the field
        {bptDeviceChannelValues + 1, 0, 0, 100, 1, false, Nothing},
    };
    for (const Case& c : cases) {
        CCaptureDeviceStatus status = RichStatus();
        CCaptureDeviceStatus expected = RichStatus();
        c.expect(expected);
        // The decoded fields are filled in by hand, without a buffer, so this table tests the
        // update apart from the packet parsing. The general fields carry the encoder in ValueA,
        // the bitrate in ValueB and the frame rate in ValueC.
        SBinaryPacketFields packet;
        packet.m_bptPacketType = c.type;
        packet.Channel = c.channel;
        packet.ValueA = c.encoder;
        packet.ValueB = c.bitrate;
        packet.ValueC = c.frameRate;
        EXPECT_EQ(status.ApplyChannelRatesPacket(packet), c.result) << c.channel << "/" << c.encoder;
        EXPECT_EQ(status, expected) << c.channel << "/" << c.encoder;
    }
}

TEST(CaptureDeviceStatusTest, ChannelRatesPacketReadFromTheWireIsApplied) {
    // Follows a packet all the way: fields are encoded into a buffer, the buffer is parsed into a
    // second object, and that object updates the status. It shows that the three values keep their
    // places through the encoding.
    SBinaryPacketFields sent;
    sent.m_bptPacketType = bptDeviceChannelValues;
    sent.DeviceID = 31;
    sent.Channel = 0;
    sent.ValueA = 1;
    sent.ValueB = 750;
    sent.ValueC = 8;
    // Creates the buffer and the length that Parse gets below, so the test has to stop here if it
    // fails.
    ASSERT_TRUE(sent.CreatePacketFromInfo());
    SBinaryPacketFields received;
    ASSERT_EQ(received.Parse(sent.m_pBuffer, sent.m_iPacketLength), bpprValid);
    CCaptureDeviceStatus status = RichStatus();
    EXPECT_TRUE(status.ApplyChannelRatesPacket(received));
    // Encoder 1 had 500 and 10 before, so 750 and 8 can only come from the packet.
    EXPECT_EQ(status.GetVideoBitrate(0, 1), 750);
    EXPECT_EQ(status.GetVideoFrameRate(0, 1), 8);
}

// --- Queries ------------------------------------------------------------------------------------

TEST(CaptureDeviceStatusTest, MediaChannelEnabledByMediaType) {
    CCaptureDeviceStatus status = RichStatus();
    // The serial port is enabled in RichStatus; switching it off gives media type 13 a valid index
    // with a negative answer.
    status.SerialPorts[0].Enable = false;
    struct Case {
        int32_t mediaType;
        int32_t index;
        bool enabled;
    };
    // Types 1, 2, 7 and 13 look at the enable flag of the channel in their list and give false for
    // an index outside it. Types 9, 10 and 12 give true for whatever index the rows use, even 99
    // or -5. The other types in the table give false.
    const Case cases[] = {
        {1, 0, true},   {1, 1, false},  {1, 2, false},  {2, 0, true},   {2, -1, false}, {7, 0, true},
        {7, 1, false},  {13, 0, false}, {9, 99, true},  {10, -5, true}, {12, 99, true}, {3, 0, false},
        {11, 0, false}, {0, 0, false},  {14, 0, false}, {-1, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(status.IsMediaChannelEnabled(c.mediaType, c.index), c.enabled)
            << c.mediaType << "/" << c.index;
    }
}

TEST(CaptureDeviceStatusTest, AccessorsGiveChannelValuesAndDefaultsForBadIndices) {
    const CCaptureDeviceStatus s = RichStatus();
    // The three cases are a channel set to false, a channel with the default and an index without
    // a channel. The last gives true, so a caller then falls back to one encoder.
    EXPECT_FALSE(s.UsesSingleEncoder(0));
    EXPECT_TRUE(s.UsesSingleEncoder(1));
    EXPECT_TRUE(s.UsesSingleEncoder(5));
    EXPECT_EQ(s.GetVideoBitrate(0, 0), 2000);
    EXPECT_EQ(s.GetVideoBitrate(0, 1), 500);
    EXPECT_EQ(s.GetVideoFrameRate(0, 0), 25);
    // The requested rate of 30 differs from the actual 25 above, which shows that the two
    // accessors read different fields.
    EXPECT_EQ(s.GetVideoRequestedFrameRate(0, 0), 30);
    EXPECT_EQ(s.GetVideoCompressionAlgorithm(0, 1), 6);
    int32_t width = 0;
    int32_t height = 0;
    EXPECT_TRUE(s.GetVideoImageSize(0, 0, width, height));
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
    std::u16string name;
    // The name comes from the algorithm number, which is 7 for encoder 0; the record holds no name
    // of its own.
    EXPECT_TRUE(s.GetVideoCompressionName(0, 0, name));
    EXPECT_EQ(name, u"H264");
    EXPECT_EQ(s.GetAttachedAudioChannel(0), 0);
    // The result -1 means that no audio channel is attached. Below, an index without a video
    // channel gives the same answer, so a caller can't tell the two apart.
    EXPECT_EQ(s.GetAttachedAudioChannel(1), -1);
    EXPECT_TRUE(s.IsVideoChannelStreaming(0));
    EXPECT_TRUE(s.IsMotionDetectionEnabled(0));
    EXPECT_FALSE(s.IsMotionDetected(0));
    EXPECT_TRUE(s.GetVideoChannelName(1, name));
    EXPECT_EQ(name, u"Cam B");
    EXPECT_EQ(s.GetAudioBitrate(0), 64000);
    EXPECT_EQ(s.GetAudioSampleRate(0), 8000);
    EXPECT_EQ(s.GetAudioNumberOfChannels(1), 1);
    EXPECT_EQ(s.GetAudioCompressionAlgorithm(0), 2);
    EXPECT_TRUE(s.GetAudioCompressionName(0, name));
    EXPECT_EQ(name, u"PCMU");
    EXPECT_TRUE(s.GetAudioOutChannelName(0, name));
    EXPECT_EQ(name, u"Speaker");
    EXPECT_EQ(s.GetSerialPortBaudRate(0), 9600);
    int32_t value = 0;
    EXPECT_TRUE(s.GetInputPort(2, value, name));
    EXPECT_EQ(value, 1);
    EXPECT_EQ(name, u"Gate");
    std::u16string number;
    bool sendImage = false;
    EXPECT_TRUE(s.GetPhoneEntry(0, name, number, sendImage));
    EXPECT_EQ(number, u"+972");
    EXPECT_TRUE(sendImage);

    // An algorithm number without a row has an empty name.
    CCaptureDeviceStatus odd = s;
    odd.AudioChannels[0].CompressionAlgorithm = 3;
    // The call succeeds because the channel exists, and it must overwrite the "x" with an empty
    // name. A bad index, in contrast, returns false and leaves the name alone.
    name = u"x";
    EXPECT_TRUE(odd.GetAudioCompressionName(0, name));
    EXPECT_EQ(name, u"");

    // The values lie below the range, past the end of every list in RichStatus, and at the top of
    // the type, where adding 1 to the index in a bounds check would overflow.
    for (int32_t bad : {-1, 9, std::numeric_limits<int32_t>::max()}) {
        // These marks are set again in each round and checked at its end, so one pair of checks
        // covers all the calls between them that take an output argument.
        name = u"untouched";
        value = 42;
        EXPECT_EQ(s.GetVideoBitrate(bad, 0), 0);
        // The channel is valid here and the encoder number is bad, so the second index needs its
        // own check.
        EXPECT_EQ(s.GetVideoBitrate(0, bad), 0);
        EXPECT_EQ(s.GetVideoFrameRate(bad, 0), 0);
        EXPECT_EQ(s.GetVideoRequestedFrameRate(0, bad), 0);
        EXPECT_EQ(s.GetVideoCompressionAlgorithm(bad, 0), 0);
        // One variable can serve as both width and height because a failed call writes neither,
        // and it must still hold 42 at the end.
        EXPECT_FALSE(s.GetVideoImageSize(bad, 0, value, value));
        EXPECT_FALSE(s.GetVideoCompressionName(0, bad, name));
        EXPECT_EQ(s.GetAttachedAudioChannel(bad), -1);
        EXPECT_FALSE(s.IsVideoChannelEnabled(bad));
        EXPECT_FALSE(s.IsVideoChannelStreaming(bad));
        EXPECT_FALSE(s.IsMotionDetectionEnabled(bad));
        EXPECT_FALSE(s.IsMotionDetected(bad));
        EXPECT_FALSE(s.GetVideoChannelName(bad, name));
        EXPECT_FALSE(s.IsAudioChannelEnabled(bad));
        EXPECT_EQ(s.GetAudioBitrate(bad), 0);
        EXPECT_EQ(s.GetAudioSampleRate(bad), 0);
        EXPECT_EQ(s.GetAudioNumberOfChannels(bad), 0);
        EXPECT_EQ(s.GetAudioCompressionAlgorithm(bad), 0);
        EXPECT_FALSE(s.GetAudioCompressionName(bad, name));
        EXPECT_FALSE(s.GetAudioChannelName(bad, name));
        EXPECT_FALSE(s.GetAudioOutChannelName(bad, name));
        EXPECT_FALSE(s.IsAudioOutChannelEnabled(bad));
        EXPECT_FALSE(s.IsSerialPortEnabled(bad));
        EXPECT_EQ(s.GetSerialPortBaudRate(bad), 0);
        EXPECT_FALSE(s.GetInputPort(bad, value, name));
        bool flag = false;
        EXPECT_FALSE(s.GetPhoneEntry(bad, name, number, flag));
        EXPECT_EQ(name, u"untouched");
        EXPECT_EQ(value, 42);
    }
}

TEST(CaptureDeviceStatusTest, ChannelDescriptorsFollowTheEncoderInUse) {
    CCaptureDeviceStatus s = RichStatus();
    SVideoChannelInfo video;
    // Channel 0 doesn't use a single encoder, so asking for encoder 1 gives that encoder's 640 by
    // 480 at 10 frames and bitrate 500.
    ASSERT_TRUE(s.GetVideoChannelInfo(0, 1, video));
    EXPECT_EQ(video.Name, u"Cam A");
    EXPECT_EQ(video.Index, 0);
    EXPECT_EQ(video.Bitrate, 500);
    EXPECT_EQ(video.CompressionAlgorithm, 6);
    EXPECT_EQ(video.Width, 640);
    EXPECT_EQ(video.Height, 480);
    EXPECT_EQ(video.FrameRate, 10);
    EXPECT_TRUE(video.Deinterlace);
    // With this flag set, the same request for encoder 1 is answered from encoder 0, which gives
    // 2000 and 1280. The descriptor thus differs from GetVideoBitrate(0, 1), which reads the
    // encoder it is asked for in the tests above.
    s.VideoChannels[0].UseSingleEncoder = true;  // encoder 0 serves both
    ASSERT_TRUE(s.GetVideoChannelInfo(0, 1, video));
    EXPECT_EQ(video.Bitrate, 2000);
    EXPECT_EQ(video.Width, 1280);
    SVideoChannelInfo untouched;
    // Both calls fail on the first number past the end, once for the encoder and once for the
    // channel. The descriptor must then still equal a new one.
    EXPECT_FALSE(s.GetVideoChannelInfo(0, 2, untouched));
    EXPECT_FALSE(s.GetVideoChannelInfo(2, 0, untouched));
    EXPECT_EQ(untouched, SVideoChannelInfo());

    SAudioChannelInfo audio;
    ASSERT_TRUE(s.GetAudioChannelInfo(0, audio));
    EXPECT_EQ(audio.Name, u"Mic");
    EXPECT_EQ(audio.Index, 0);
    EXPECT_EQ(audio.SampleRate, 8000);
    EXPECT_EQ(audio.CompressionAlgorithm, 2);
    EXPECT_EQ(audio.Bitrate, 64000);
    EXPECT_EQ(audio.NumberOfChannels, 1);
    EXPECT_EQ(audio.ChannelSampleSize, 16);
    // RichStatus has two audio channels, so 2 is the first index without one.
    EXPECT_FALSE(s.GetAudioChannelInfo(2, audio));
}

TEST(CaptureDeviceStatusTest, DeviceSummaryListsEnabledChannelsConfiguredInputsAndBattery) {
    CCaptureDeviceStatus status = RichStatus();
    // The second audio channel is enabled by default. Disabling it gives the audio list one
    // channel to leave out, as the video list already has.
    status.AudioChannels[1].Enable = false;
    CCaptureDeviceConfiguration configuration;
    // Only two inputs are configured while the status has three, so the port "Gate" must be
    // missing from the summary.
    configuration.InputPorts.resize(2);
    configuration.InputPorts[0].DefaultValue = 0;
    configuration.InputPorts[1].DefaultValue = 1;
    // Battery values come from the extension, not from the status, so they are set here to 0.5 and
    // 2 and expected in the summary below.
    CCaptureDeviceStatusExtension extension;
    extension.SetBatteryPartialPower(0.5);
    extension.SetBatteryChargingState(2);
    SDevicesSummaryMessage summary;
    // An entry that is already there moves the new one to index 1, so a call that replaced the
    // list would be caught by the size check.
    summary.CaptureDevices.resize(1);  // appended after what is there
    status.FillDeviceSummary(configuration, extension, summary);
    ASSERT_EQ(summary.CaptureDevices.size(), 2u);
    const SCaptureDeviceSummary& d = summary.CaptureDevices[1];
    EXPECT_EQ(d.DeviceID, 31);
    EXPECT_EQ(d.Name, u"Gate <north>");
    ASSERT_EQ(d.VideoChannels.size(), 1u);  // channel 1 is disabled
    EXPECT_EQ(d.VideoChannels[0].Index, 0);
    EXPECT_EQ(d.VideoChannels[0].Name, u"Cam A");
    EXPECT_TRUE(d.VideoChannels[0].Streaming);
    EXPECT_EQ(d.VideoChannels[0].SignalState, 2);
    ASSERT_EQ(d.AudioChannels.size(), 1u);
    EXPECT_EQ(d.AudioChannels[0].Name, u"Mic");
    // The audio entries have a signal state too, and it is 0 here, while the video entry carries
    // the 2 of its channel.
    EXPECT_EQ(d.AudioChannels[0].SignalState, 0);
    ASSERT_EQ(d.InputPorts.size(), 2u);  // three ports, two configured
    // A port entry joins two sources by index: the value 0 and the name "Window" come from the
    // status, and the default value 1 comes from the configuration.
    EXPECT_EQ(d.InputPorts[1].Index, 1);
    EXPECT_EQ(d.InputPorts[1].Value, 0);
    EXPECT_EQ(d.InputPorts[1].DefaultValue, 1);
    EXPECT_EQ(d.InputPorts[1].Name, u"Window");
    ASSERT_EQ(d.OutputPorts.size(), 2u);
    EXPECT_EQ(d.OutputPorts[1].Index, 1);
    EXPECT_EQ(d.OutputPorts[1].Value, 1);
    EXPECT_EQ(d.OutputPorts[1].Name, u"Light");
    EXPECT_EQ(d.PartialPower, 0.5);
    EXPECT_EQ(d.ChargingState, 2);

    // A configuration with more input ports than the status lists only the status's ports.
    configuration.InputPorts.resize(5);
    status.InputPorts.resize(1);
    SDevicesSummaryMessage second;
    status.FillDeviceSummary(configuration, extension, second);
    EXPECT_EQ(second.CaptureDevices.at(0).InputPorts.size(), 1u);
}

}  // namespace

// --- The read against the field-by-field reference ----------------------------------------------

// FromXML finds the status element's children in one walk; Serialize(element, false) looks each one
// up by name. Both must give the same record, from a fresh status and from a full one (what a
// missing part keeps shows there), for every kind of input.
TEST(CaptureDeviceStatusTest, ReadGivesWhatTheFieldByFieldReadGives) {
    // Kept unchanged through the loop, so its name can serve as the expected value at the very
    // end.
    CCaptureDeviceStatus rich = RichStatus();
    const std::string richText = Write(rich);
    // Message wraps each body again below, so the envelope has to come off the written text first.
    // The cut runs from the start of the status element up to the closing message tag, and the
    // length is the difference between the two positions.
    const std::string richBody = richText.substr(richText.find("<qvx:CaptureDeviceStatus"),
                                                 richText.rfind("</qvx:Message>") -
                                                     richText.find("<qvx:CaptureDeviceStatus"));
    // The bodies state no expected values: whatever the field-by-field read makes of them is the
    // expectation. An odd input can therefore be added here without working out its result by
    // hand.
    const std::string cases[] = {
        richBody,
        // The status devices send most: a name, one input port, the default video channel.
        "<qvx:CaptureDeviceStatus qvx:DeviceID=\"3001\"><qvx:Name>Bench</qvx:Name><qvx:InputPorts>"
        "<qvx:InputPort qvx:Name=\"door\" qvx:Value=\"1\"/></qvx:InputPorts>"
        "<qvx:VideoChannels qvx:DefaultChannel=\"0\"/></qvx:CaptureDeviceStatus>",
        // Partial updates.
        "<qvx:CaptureDeviceStatus/>",
        "<qvx:CaptureDeviceStatus qvx:DeviceID=\"9\"/>",
        "<qvx:CaptureDeviceStatus><qvx:Name>only</qvx:Name></qvx:CaptureDeviceStatus>",
        "<qvx:CaptureDeviceStatus><qvx:Streaming/><qvx:GPS/><qvx:Connection/><qvx:MediaRecorderStatus/>"
        "<qvx:PhoneTextMessages/><qvx:Modem/></qvx:CaptureDeviceStatus>",
        "<qvx:CaptureDeviceStatus><qvx:Connection><qvx:Provider qvx:Name=\"P\"/></qvx:Connection>"
        "<qvx:MediaRecorderStatus><qvx:Recordings><qvx:Recording qvx:DeviceID=\"4\"/></qvx:Recordings>"
        "</qvx:MediaRecorderStatus></qvx:CaptureDeviceStatus>",
        // Repeated parts: the first of a name counts, in any order, also after a run of one name.
        "<qvx:CaptureDeviceStatus><qvx:Name>a</qvx:Name><qvx:Name>b</qvx:Name><qvx:Name>c</qvx:Name>"
        "<qvx:InputPorts><qvx:InputPort qvx:Value=\"1\"/></qvx:InputPorts>"
        "<qvx:InputPorts><qvx:InputPort qvx:Value=\"2\"/><qvx:InputPort qvx:Value=\"3\"/></qvx:InputPorts>"
        "<qvx:Modem qvx:IMEI=\"1\"/><qvx:Modem qvx:IMEI=\"2\"/></qvx:CaptureDeviceStatus>",
        "<qvx:CaptureDeviceStatus><qvx:Controls><qvx:Control qvx:Value=\"x\"/></qvx:Controls>"
        "<qvx:RestartPeriod>5</qvx:RestartPeriod><qvx:Controls/><qvx:RestartPeriod>6</qvx:RestartPeriod>"
        "<qvx:GPS><qvx:Active>True</qvx:Active></qvx:GPS><qvx:GPS><qvx:Active>False</qvx:Active></qvx:GPS>"
        "</qvx:CaptureDeviceStatus>",
        // Unknown children and items of other names among the list's items.
        "<qvx:CaptureDeviceStatus><qvx:Battery/><x/><qvx:OutputPorts><qvx:InputPort qvx:Value=\"1\"/>"
        "<qvx:OutputPort qvx:Name=\"o\" qvx:Value=\"1\"/><qvx:Other/><qvx:OutputPort qvx:Value=\"0\"/>"
        "</qvx:OutputPorts><qvx:Unknown><qvx:Name>inner</qvx:Name></qvx:Unknown></qvx:CaptureDeviceStatus>",
        // Names and attributes spelled alike but not the same.
        "<qvx:CaptureDeviceStatus qvx:DeviceId=\"1\" DeviceID=\"2\" q:DeviceID=\"3\" qvx:CanSleep=\"True\">"
        "<qvx:name>lower</qvx:name><Name>bare</Name><q:Name>prefix</q:Name><qvx:Names>plural</qvx:Names>"
        "<qvx:InputPort qvx:Value=\"1\"/><qvx:VideoChannel/><qvx:AudioChannel/><qvx:SerialPort/>"
        "<qvx:AudioOutChannel/><qvx:PtzEngine/><qvx:Control/><qvx:Streamin/><qvx:GPSs/>"
        "</qvx:CaptureDeviceStatus>",
        // Bad values: what the conversions make of them is kept alike.
        "<qvx:CaptureDeviceStatus qvx:DeviceID=\"abc\" qvx:PortWakeup=\"maybe\" qvx:CanSleep=\"yes\">"
        "<qvx:RestartPeriod>x12</qvx:RestartPeriod><qvx:Streaming><qvx:MaxPacketSize>99999999999"
        "</qvx:MaxPacketSize></qvx:Streaming><qvx:VideoChannels qvx:DefaultChannel=\"-\"><qvx:VideoChannel>"
        "<qvx:Encoders><qvx:Encoder qvx:Width=\"w\"/></qvx:Encoders></qvx:VideoChannel></qvx:VideoChannels>"
        "</qvx:CaptureDeviceStatus>",
        // Non-ASCII text, names and values.
        "<qvx:CaptureDeviceStatus qvx:DeviceID=\"12\"><qvx:Name>Kamera \xC3\x9C \xE6\x9D\xB1\xE4\xBA\xAC "
        "\xF0\x9F\x93\xB7</qvx:Name><qvx:\xC3\x9C/><qvx:Modem qvx:IMEI=\"\xE2\x82\xAC\"/>"
        "<qvx:Connection qvx:Technology=\"5G \xC3\xA9\"/></qvx:CaptureDeviceStatus>",
        // Every part in the reverse of the written order, with entities.
        "<qvx:CaptureDeviceStatus qvx:PortWakeup=\"True\"><qvx:Controls><qvx:Control qvx:Value=\"&lt;\"/>"
        "</qvx:Controls><qvx:Connection qvx:Technology=\"&amp;\"/><qvx:PhoneTextMessages qvx:Active=\"True\">"
        "<qvx:PhoneEntry qvx:Name=\"A\"/></qvx:PhoneTextMessages><qvx:GPS><qvx:Active>T</qvx:Active></qvx:GPS>"
        "<qvx:Streaming><qvx:MaxPacketSize>1200</qvx:MaxPacketSize></qvx:Streaming><qvx:PtzEngines>"
        "<qvx:PtzEngine qvx:Name=\"D\"/></qvx:PtzEngines><qvx:MediaRecorderStatus "
        "qvx:HasRecordableStorage=\"True\"/><qvx:SerialPorts><qvx:SerialPort/></qvx:SerialPorts>"
        "<qvx:AudioOutChannels><qvx:AudioChannel/></qvx:AudioOutChannels><qvx:AudioChannels>"
        "<qvx:AudioChannel/><qvx:AudioChannel/></qvx:AudioChannels><qvx:VideoChannels/>"
        "<qvx:RestartPeriod> 7</qvx:RestartPeriod><qvx:Modem/><qvx:OutputPorts/><qvx:InputPorts/>"
        "<qvx:Name></qvx:Name></qvx:CaptureDeviceStatus>",
    };
    // Each body is parsed once and then read from two starting records. The new one shows what the
    // text sets, and the filled one shows what an absent part leaves in place.
    for (const std::string& body : cases) {
        CXMLElement document;
        CXMLElementRef root = document.LoadFromText(Message(body));
        ASSERT_TRUE(root.IsValid()) << body;
        const CXMLElementRef element = root.GetFirstChild();
        for (const CCaptureDeviceStatus& start : {CCaptureDeviceStatus(), RichStatus()}) {
            CCaptureDeviceStatus read = start;
            // Both records must start out equal, because fields that neither read touches would
            // otherwise make them differ.
            CCaptureDeviceStatus reference = start;
            read.FromXML(element);
            // With false as its second argument the call reads from the element into the record,
            // so it can stand beside FromXML.
            reference.Serialize(element, false);
            EXPECT_EQ(read, reference) << body;
            // The written text is compared as well, which ties the two reads to the same output
            // and not just to the record's own idea of equality.
            EXPECT_EQ(Write(read), Write(reference)) << body;
            // The read for a caller that found the device by the id it read first.
            int32_t deviceID = 0;
            // The overload takes an id that was already read from the element, so it is tried only
            // when GetAttributeInt finds one. It must give the same record as the reads that fetch
            // the id themselves.
            if (element.GetAttributeInt(u"qvx:DeviceID", deviceID)) {
                CCaptureDeviceStatus readWithId = start;
                readWithId.FromXML(element, deviceID);
                EXPECT_EQ(readWithId, reference) << body;
            }
        }
    }
    // The empty handle reads nothing and empties every list, both ways.
    CCaptureDeviceStatus read = RichStatus();
    CCaptureDeviceStatus reference = RichStatus();
    read.FromXML(CXMLElementRef());
    reference.Serialize(CXMLElementRef(), false);
    EXPECT_EQ(read, reference);
    // Equality alone would also hold if both reads did nothing, so one list is checked for being
    // emptied and one single value for being kept.
    EXPECT_TRUE(read.InputPorts.empty());
    EXPECT_EQ(read.Name, rich.Name);
}
