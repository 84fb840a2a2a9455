/*
 * Checks CCaptureDeviceConfiguration by sending records through their XML form and by calling
 * their lookup methods directly. A record is written under a message root, compared with exact
 * golden text or parsed again, and the fields of the resulting record are inspected.
 * ListsConfiguration and FullConfiguration supply the shared data: the second starts from the
 * first, so a value changed there reaches the golden text, the round trip and the partial read
 * alike. Reading changes a record in place, which is why some tests start from a new record and
 * others from a filled one.
 */
#include <gtest/gtest.h>

#include "records/CaptureDeviceConfiguration.h"
#include "tests/records/RecordText.h"
#include "tests/support/XmlLintCheck.h"

using record_text::Message;
using record_text::WriteMessage;

namespace {

// Lets the record add its element under the root that WriteMessage supplies. The result is the
// complete message text, so it is compared with a string built by Message rather than with the
// bare element.
std::string Write(CCaptureDeviceConfiguration& config) {
    return WriteMessage([&](CXMLElementRef root) { config.ToXML(root); });
}

// Takes the same path as Write but through WriteDeviceSection, which emits only part of the
// record: the general attributes, GPS, motion estimation and PTZ protocols do not appear in its
// golden text.
std::string WriteDevice(CCaptureDeviceConfiguration& config) {
    return WriteMessage([&](CXMLElementRef root) { config.WriteDeviceSection(root); });
}

// Expects the record element as the first child of the message root. Fields are not reset before
// the read, so what the caller put in `config` shows through wherever the text is silent. The
// fatal assertion returns from this helper only: after a parse failure the calling test still runs
// on, with `config` as it was.
void Read(const std::string& text, CCaptureDeviceConfiguration& config) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(text);
    ASSERT_TRUE(root.IsValid()) << text;
    config.FromXML(root.GetFirstChild());
}

// A rejected text is a non-fatal failure, so the rest of the test still runs; the diagnostics and
// the text itself are printed with it.
void ExpectLintClean(const std::string& text) {
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics << text;
}

// The capabilities children from the default compression algorithms to the serial ports, for a
// record whose numbers and flags there are at their defaults, with `controls` in "qvx:VideoControls",
// `webInterfaces` and `diagnosticChannels` inside their containers.
std::string DefaultCapabilitiesTail(const std::string& videoControls, const std::string& webInterfaces,
                                    const std::string& diagnosticChannels) {
    // An empty container has to be spelled as one self-closing tag, because the comparison is on
    // exact text: no web interfaces gives "<qvx:WebInterfaces/>", not an opening and closing pair.
    auto list = [](const char* name, const std::string& content) {
        return content.empty() ? std::string("<qvx:") + name + "/>"
                               : std::string("<qvx:") + name + ">" + content + "</qvx:" + name + ">";
    };
    // The zeros and False values are fixed here, so only records that leave these fields at their
    // defaults can use this text; FullConfiguration could not. Element order matters, as the
    // golden comparison is literal. Adjacent literals are joined before use, so the closing tag of
    // MaxVideoFrameRate that is split over two lines comes out whole.
    return "<qvx:DefaultVideoCompressionAlgorithm>Undefined</qvx:DefaultVideoCompressionAlgorithm>"
           "<qvx:DefaultAudioCompressionAlgorithm>Undefined</qvx:DefaultAudioCompressionAlgorithm>"
           "<qvx:MaxVideoBitrate>0</qvx:MaxVideoBitrate><qvx:MinAudioBitrate>0</qvx:MinAudioBitrate>"
           "<qvx:MaxAudioBitrate>0</qvx:MaxAudioBitrate><qvx:DefaultVideoBitrate>0</qvx:DefaultVideoBitrate>"
           "<qvx:DefaultAudioBitrate>0</qvx:DefaultAudioBitrate><qvx:MaxVideoFrameRate>0</"
           "qvx:MaxVideoFrameRate>"
           "<qvx:DefaultVideoFrameRate>0</qvx:DefaultVideoFrameRate>"
           "<qvx:DefaultInterlacedFrames>False</qvx:DefaultInterlacedFrames>"
           "<qvx:HasVideoFrameText>False</qvx:HasVideoFrameText>"
           "<qvx:HasVisualMotionDetection>False</qvx:HasVisualMotionDetection>"
           "<qvx:HasFrameSyncDetection>False</qvx:HasFrameSyncDetection>"
           "<qvx:DefaultAudioSampleRate>0</qvx:DefaultAudioSampleRate>"
           "<qvx:DefaultNumberOfAudioChannels>0</qvx:DefaultNumberOfAudioChannels>"
           "<qvx:DefaultAudioChannelSampleSize>0</qvx:DefaultAudioChannelSampleSize>"
           "<qvx:Capabilities/><qvx:Timestamp>0</qvx:Timestamp><qvx:AudioControls/><qvx:AudioOutControls/>" +
           list("VideoControls", videoControls) + "<qvx:VideoEncoderControls/><qvx:DeviceControls/>" +
           list("WebInterfaces", webInterfaces) + list("DiagnosticChannels", diagnosticChannels) +
           "<qvx:SerialPorts qvx:DefaultBaudRate=\"0\" qvx:Quantity=\"0\"/>";
}

TEST(CaptureDeviceConfigurationTest, NewConfigurationIsWrittenAsGoldenText) {
    CCaptureDeviceConfiguration config;
    const std::string text = Write(config);
    // Pins the defaults that are not zero or empty: one encoder per channel, two subchannels for
    // both audio directions, and -1 for PowerIndex and ResetIndex. Empty strings and empty lists
    // are still written, as empty attributes and self-closing containers. Attributes stand in
    // alphabetical order, whatever order the fields are set in.
    EXPECT_EQ(
        text,
        Message("<qvx:CaptureDeviceConfig qvx:CanDisableConsole=\"False\" qvx:ConfigPassword=\"\" "
                "qvx:CustomizationCode=\"0\" qvx:DeviceID=\"0\" qvx:DeviceModel=\"\" qvx:HardwareID=\"\" "
                "qvx:Password=\"\" qvx:ProductName=\"\" qvx:SMSCommandAuthCode=\"\" qvx:SoftwareVersion=\"\" "
                "qvx:VideoRotation=\"No\">"
                "<qvx:VideoChannels qvx:NumEncodersPerChannel=\"1\" qvx:Quantity=\"0\"/>"
                "<qvx:AudioChannels qvx:Quantity=\"0\" qvx:SubChannels=\"2\"/>"
                "<qvx:PtzEngines qvx:MaxNumberOfPtzStoredLocations=\"0\" qvx:PortNumber=\"0\" "
                "qvx:SerialComBaudRate=\"0\"/>"
                "<qvx:InputPorts qvx:BaseAddress=\"0\" qvx:ProbeTime=\"0\"/>"
                "<qvx:OutputPorts qvx:BaseAddress=\"0\" qvx:PowerIndex=\"-1\" qvx:ResetIndex=\"-1\"/>"
                "<qvx:DiagnosticTypes/>"
                "<qvx:AudioOutChannels qvx:Quantity=\"0\" qvx:SubChannels=\"2\"/>"
                "<qvx:DefaultImageSize qvx:Height=\"0\" qvx:MaxVideoFrameRate=\"0\" qvx:Name=\"\" "
                "qvx:Width=\"0\"/><qvx:ImageSizes/><qvx:AudioSampleRates/><qvx:VideoCompressionAlgorithms/>"
                "<qvx:AudioCompressionAlgorithms/>" +
                DefaultCapabilitiesTail("", "", "") +
                "<qvx:GPS qvx:Enable=\"False\" qvx:Reset=\"False\"><qvx:Standalone qvx:Enable=\"False\"/>"
                "<qvx:Cellular qvx:Mode=\"None\"/></qvx:GPS><qvx:MotionEstimation qvx:Enable=\"False\"/>"
                "<qvx:PtzProtocols qvx:Index=\"0\"/></qvx:CaptureDeviceConfig>"));
    ExpectLintClean(text);
    // The record code must stay distinct from that of other records; the event record answers 2.
    EXPECT_EQ(config.GetType(), 3);
}

// Gives each list one or two entries but leaves the bitrates, frame rates, flags and timestamp
// alone, because the device section test fills that stretch with DefaultCapabilitiesTail. Setting
// one of those fields here would break its golden text; such values belong in FullConfiguration.
CCaptureDeviceConfiguration ListsConfiguration() {
    CCaptureDeviceConfiguration config;
    config.DeviceModel = u"QX-1";
    config.SoftwareVersion = u"2.0";
    config.DeviceID = 17;
    config.HardwareID = u"hw";
    config.Password = u"pw";
    config.VideoChannelsQuantity = 1;
    // The members are device ID, video channel and protocol in that order: {17, 0, 1} is written
    // as DeviceID 17, VideoChannel 0 and Protocol 1.
    config.PtzEngines = {{17, 0, 1}};
    // A default value, then the video channels, then the audio channels. The empty audio set still
    // yields an AudioChannels element inside the port.
    config.InputPorts = {{0, {0}, {}}};
    config.OutputPorts = {{1, 500}};
    config.DiagnosticTypes = {u"Angle"};
    config.ImageSizes = {{u"VGA", 640, 480, 30}};
    config.DefaultImageSize = config.ImageSizes[0];
    config.AudioSampleRates = {8000};
    // 7 is written as H264, while 3 has no name and so leaves no element behind. The pair shows
    // that an unnamed entry is skipped without disturbing its neighbour.
    config.VideoCompressionAlgorithms = {7, 3};
    config.AudioCompressionAlgorithms = {2};
    // Members are name, type, default value and options. Type 1 is written as Numeric and gets no
    // Options element; type 2 is written as Options and lists its choices.
    config.VideoControls = {{u"Brightness", 1, u"50", {}}, {u"Mode", 2, u"Day", {u"Day", u"Night"}}};
    config.WebInterfaces = {{u"Setup", 8}};
    // Type 1 is written as Angle. The third member, 7, is the encoding and has no name, so the
    // golden text carries no encoding attribute; 3 and 100 are the values per sample and the
    // sample rate.
    config.DiagnosticChannels = {{u"Tilt", 1, 7, 3, 100}};
    config.VideoRotation = 2;
    // General section: WriteDeviceSection leaves these out.
    config.SMSCommandAuthCode = u"1234";
    config.ProductName = u"P";
    config.InputPortsBaseAddress = 5;
    config.ResetIndex = 2;
    config.PtzProtocols = {u"Pelco-D"};
    config.GPSEnable = true;
    config.CellularMode = 2;
    return config;
}

TEST(CaptureDeviceConfigurationTest, DeviceSectionIsWrittenAsGoldenText) {
    CCaptureDeviceConfiguration config = ListsConfiguration();
    const std::string text = WriteDevice(config);
    // The general fields set by ListsConfiguration must not leak in: InputPortsBaseAddress is 5
    // there, yet InputPorts has no BaseAddress here, and OutputPorts carries neither ResetIndex
    // nor PowerIndex. VideoRotation 2 appears as "Viewer Only".
    EXPECT_EQ(
        text,
        Message(
            "<qvx:CaptureDeviceConfig qvx:DeviceID=\"17\" qvx:DeviceModel=\"QX-1\" qvx:HardwareID=\"hw\" "
            "qvx:Password=\"pw\" qvx:SoftwareVersion=\"2.0\" qvx:VideoRotation=\"Viewer Only\">"
            "<qvx:VideoChannels qvx:NumEncodersPerChannel=\"1\" qvx:Quantity=\"1\"/>"
            "<qvx:AudioChannels qvx:Quantity=\"0\" qvx:SubChannels=\"2\"/>"
            "<qvx:PtzEngines qvx:MaxNumberOfPtzStoredLocations=\"0\" qvx:PortNumber=\"0\" "
            "qvx:SerialComBaudRate=\"0\"><qvx:PtzEngine qvx:DeviceID=\"17\" qvx:Protocol=\"1\" "
            "qvx:VideoChannel=\"0\"/></qvx:PtzEngines>"
            "<qvx:InputPorts><qvx:InputPort qvx:DefaultValue=\"0\"><qvx:VideoChannels>"
            "<qvx:Index>0</qvx:Index></qvx:VideoChannels><qvx:AudioChannels/></qvx:InputPort>"
            "</qvx:InputPorts><qvx:OutputPorts><qvx:OutputPort qvx:DefaultValue=\"1\" "
            "qvx:PulseTimeMS=\"500\"/></qvx:OutputPorts>"
            "<qvx:DiagnosticTypes><qvx:DiagnosticType>Angle</qvx:DiagnosticType></qvx:DiagnosticTypes>"
            "<qvx:AudioOutChannels qvx:Quantity=\"0\" qvx:SubChannels=\"2\"/>"
            "<qvx:DefaultImageSize qvx:Height=\"480\" qvx:MaxVideoFrameRate=\"30\" qvx:Name=\"VGA\" "
            "qvx:Width=\"640\"/><qvx:ImageSizes><qvx:ImageSize qvx:Height=\"480\" "
            "qvx:MaxVideoFrameRate=\"30\" qvx:Name=\"VGA\" qvx:Width=\"640\"/></qvx:ImageSizes>"
            "<qvx:AudioSampleRates><qvx:SampleRate>8000</qvx:SampleRate></qvx:AudioSampleRates>"
            "<qvx:VideoCompressionAlgorithms><qvx:CompressionAlgorithm>H264</qvx:CompressionAlgorithm>"
            "</qvx:VideoCompressionAlgorithms><qvx:AudioCompressionAlgorithms>"
            "<qvx:CompressionAlgorithm>PCMU</qvx:CompressionAlgorithm></qvx:AudioCompressionAlgorithms>" +
            DefaultCapabilitiesTail(
                "<qvx:Control qvx:DefaultValue=\"50\" qvx:Name=\"Brightness\" qvx:Type=\"Numeric\"/>"
                "<qvx:Control qvx:DefaultValue=\"Day\" qvx:Name=\"Mode\" qvx:Type=\"Options\"><qvx:Options>"
                "<qvx:Option>Day</qvx:Option><qvx:Option>Night</qvx:Option></qvx:Options></qvx:Control>",
                "<qvx:WebInterface qvx:DeviceAccessLevel=\"Administrative\">Setup</qvx:WebInterface>",
                "<qvx:DiagnosticChannel qvx:Name=\"Tilt\" qvx:NumValuesPerSample=\"3\" "
                "qvx:SampleRate=\"100\" qvx:Type=\"Angle\"/>") +
            "</qvx:CaptureDeviceConfig>"));
    ExpectLintClean(text);

    // Read into a new record, the general section keeps the record's defaults.
    CCaptureDeviceConfiguration back;
    Read(text, back);
    // The source record holds 2, so -1 proves that the value was neither written nor invented on
    // reading.
    EXPECT_EQ(back.ResetIndex, -1);
    EXPECT_EQ(back.PowerIndex, -1);
    EXPECT_TRUE(back.PtzProtocols.empty());
    EXPECT_EQ(back.CellularMode, 0);
    EXPECT_TRUE(back.SMSCommandAuthCode.empty());
    EXPECT_EQ(back.VideoCompressionAlgorithms, (std::vector<int32_t>{7}));  // 3 has no name
    EXPECT_EQ(back.VideoControls, config.VideoControls);
    EXPECT_EQ(back.DiagnosticChannels[0].Encoding, 0);  // 7 has no name
    EXPECT_EQ(back.Password, u"pw");
}

// Every field set to a value that has a name where it needs one.
CCaptureDeviceConfiguration FullConfiguration() {
    // The unnamed algorithm 3 and encoding 7 are replaced first, since they would vanish from the
    // text and could not be read back. The other assignments move fields away from their defaults;
    // a field left at its default would pass the round trip even if it were never read.
    CCaptureDeviceConfiguration c = ListsConfiguration();
    c.VideoCompressionAlgorithms = {7, 10};
    c.DiagnosticChannels[0].Encoding = 4;
    c.ConfigPassword = u"cfg";
    c.AudioChannelsQuantity = 2;
    c.AudioOutChannelsQuantity = 1;
    // The default is 2 for both directions, so 1 and 3 show a missed read as well as a mix-up of
    // the two.
    c.AudioSubChannels = 1;
    c.AudioOutSubChannels = 3;
    c.SerialPortsQuantity = 1;
    c.DefaultVideoCompressionAlgorithm = 7;
    c.DefaultAudioCompressionAlgorithm = 5;
    c.MaxVideoBitrate = 4000000;
    c.MinAudioBitrate = 8000;
    c.MaxAudioBitrate = 128000;
    c.DefaultVideoBitrate = 1000000;
    c.DefaultAudioBitrate = 64000;
    c.MaxVideoFrameRate = 30;
    c.DefaultVideoFrameRate = 15;
    c.DefaultAudioSampleRate = 8000;
    c.DefaultNumberOfAudioChannels = 1;
    c.DefaultAudioChannelSampleSize = 16;
    // Differs from the 5 used for the input ports, so that swapped base addresses would be
    // noticed.
    c.OutputPortsBaseAddress = 7;
    c.NumEncodersPerChannel = 2;
    // Zero is a real index here and must survive as such, distinct from the default of -1.
    c.PowerIndex = 0;
    c.CustomizationCode = 42;
    c.DefaultBaudRate = 9600;
    c.DefaultInterlacedFrames = c.HasVideoFrameText = c.HasVisualMotionDetection = c.HasFrameSyncDetection =
        true;
    c.GPSReset = c.CanDisableConsole = c.MotionEstimationEnable = c.StandaloneEnable = true;
    c.ProbeTime = 250;
    c.PtzPortNumber = 2;
    c.PtzSerialComBaudRate = 2400;
    c.MaxNumberOfPtzStoredLocations = 16;
    c.PtzProtocolIndex = 1;
    c.AudioControls = {{u"Gain", 1, u"3", {}}};
    c.AudioOutControls = {{u"Volume", 1, u"9", {}}};
    c.VideoEncoderControls = {{u"Profile", 2, u"Main", {u"Base", u"Main"}}};
    c.DeviceControls = {{u"Led", 3, u"False", {}}};
    c.Timestamp = 1700000000;
    return c;
}

TEST(CaptureDeviceConfigurationTest, FullConfigurationReadsBackIntoANewRecord) {
    CCaptureDeviceConfiguration config = FullConfiguration();
    const std::string text = Write(config);
    ExpectLintClean(text);
    CCaptureDeviceConfiguration back;
    Read(text, back);
    EXPECT_EQ(Write(back), text);  // every field travelled: a default left behind would differ
    EXPECT_EQ(back.InputPortsBaseAddress, 5);
    EXPECT_EQ(back.ProbeTime, 250);
    EXPECT_EQ(back.PtzProtocols, config.PtzProtocols);
    EXPECT_EQ(back.VideoEncoderControls, config.VideoEncoderControls);
    EXPECT_EQ(back.CellularMode, 2);
    EXPECT_EQ(back.DeviceControls, config.DeviceControls);

    // The port list elements carry both their entries and the general attributes.
    CXMLElement document;
    CXMLElementRef element = document.LoadFromText(text).GetFirstChild();
    int32_t inputs = 0;
    std::u16string name;
    // Port entries and the base address are separate groups of data that share one container.
    // Counting the children by name catches a writer that adds a second InputPorts element for the
    // second group, which FindChild alone might not reveal.
    for (CXMLElementRef child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        if (child.GetName(name) && name == u"qvx:InputPorts") ++inputs;
    }
    EXPECT_EQ(inputs, 1);
    int32_t base = 0;
    EXPECT_TRUE(element.FindChild(u"qvx:InputPorts").GetAttributeInt(u"qvx:BaseAddress", base));
    EXPECT_EQ(base, 5);
    EXPECT_TRUE(element.FindChild(u"qvx:InputPorts").FindChild(u"qvx:InputPort").IsValid());
}

// Starts from a filled record so that each value the read leaves alone can be told from a default.
TEST(CaptureDeviceConfigurationTest, ReadingKeepsFieldsThatTheElementLacks) {
    CCaptureDeviceConfiguration config = FullConfiguration();
    const std::string before = Write(config);
    // Only MaxVideoBitrate is given a usable new value, going from 4000000 to 5. The texts for
    // rotation, cellular mode and default algorithm are expected to leave the stored 2, 2 and 7 in
    // place, and GPS without an Enable attribute keeps GPSEnable true.
    Read(Message("<qvx:CaptureDeviceConfig qvx:VideoRotation=\"Sideways\"><qvx:GPS>"
                 "<qvx:Cellular qvx:Mode=\"assisted\"/></qvx:GPS>"
                 "<qvx:DefaultVideoCompressionAlgorithm>MJPEG</qvx:DefaultVideoCompressionAlgorithm>"
                 "<qvx:MaxVideoBitrate>5</qvx:MaxVideoBitrate></qvx:CaptureDeviceConfig>"),
         config);
    EXPECT_EQ(config.MaxVideoBitrate, 5);
    EXPECT_EQ(config.VideoRotation, 2);
    EXPECT_EQ(config.CellularMode, 2);
    EXPECT_EQ(config.DefaultVideoCompressionAlgorithm, 7);
    EXPECT_EQ(config.DeviceModel, u"QX-1");
    EXPECT_EQ(config.ResetIndex, 2);
    EXPECT_TRUE(config.GPSEnable);
    EXPECT_EQ(config.AudioSubChannels, 1);
    EXPECT_TRUE(config.ImageSizes.empty());  // lists follow their (missing) containers
    // Undoes by hand the changes the read was allowed to make, the bitrate and the emptied lists,
    // and then compares the whole text with the earlier one. A scalar that the read had disturbed
    // would show up as a difference. DefaultImageSize and PtzProtocolIndex are deliberately absent
    // from the repairs because they are not lists and must have been kept. A new list field needs
    // a line here once FullConfiguration fills it.
    config.MaxVideoBitrate = 4000000;
    config.ImageSizes = {{u"VGA", 640, 480, 30}};
    config.VideoCompressionAlgorithms = {7, 10};
    config.AudioCompressionAlgorithms = {2};
    CCaptureDeviceConfiguration lists = FullConfiguration();
    config.PtzEngines = lists.PtzEngines;
    config.InputPorts = lists.InputPorts;
    config.OutputPorts = lists.OutputPorts;
    config.DiagnosticTypes = lists.DiagnosticTypes;
    config.AudioSampleRates = lists.AudioSampleRates;
    config.AudioControls = lists.AudioControls;
    config.AudioOutControls = lists.AudioOutControls;
    config.VideoControls = lists.VideoControls;
    config.VideoEncoderControls = lists.VideoEncoderControls;
    config.DeviceControls = lists.DeviceControls;
    config.WebInterfaces = lists.WebInterfaces;
    config.DiagnosticChannels = lists.DiagnosticChannels;
    config.PtzProtocols = lists.PtzProtocols;
    EXPECT_EQ(Write(config), before);  // nothing else moved
}

TEST(CaptureDeviceConfigurationTest, RotationAliasesAndAlgorithmListsRead) {
    CCaptureDeviceConfiguration config;
    // "True" is accepted as another spelling of rotation 1, which is written back as "Yes". The
    // four algorithm children yield only two entries, so a child that is not taken leaves no
    // placeholder; 2 is the code that the device section writes as PCMU.
    Read(Message("<qvx:CaptureDeviceConfig qvx:VideoRotation=\"True\"><qvx:AudioCompressionAlgorithms>"
                 "<qvx:CompressionAlgorithm>G711</qvx:CompressionAlgorithm><qvx:Other>PCMA</qvx:Other>"
                 "<qvx:CompressionAlgorithm>Opus</qvx:CompressionAlgorithm>"
                 "<qvx:CompressionAlgorithm>AAC</qvx:CompressionAlgorithm></qvx:AudioCompressionAlgorithms>"
                 "</qvx:CaptureDeviceConfig>"),
         config);
    EXPECT_EQ(config.VideoRotation, 1);
    EXPECT_EQ(config.AudioCompressionAlgorithms, (std::vector<int32_t>{2, 5}));
    const std::string text = Write(config);
    EXPECT_NE(text.find("qvx:VideoRotation=\"Yes\""), std::string::npos);
    EXPECT_TRUE(config.HasAudioCompressionAlgorithm(5));
    EXPECT_FALSE(config.HasAudioCompressionAlgorithm(1));
    // Code 2 is present in the audio list, yet the video lookup must not see it: each lookup
    // searches its own list.
    EXPECT_FALSE(config.HasVideoCompressionAlgorithm(2));
}

TEST(CaptureDeviceConfigurationTest, RemovePasswordsKeepsTheConfigurationPassword) {
    // The return value tells whether there was anything to remove, and either of the two fields is
    // enough for true. Both end up empty in each case.
    struct Case {
        const char16_t* password;
        const char16_t* smsCode;
        bool expected;
    } const cases[] = {{u"", u"", false}, {u"pw", u"", true}, {u"", u"1234", true}, {u"pw", u"1234", true}};
    for (const Case& c : cases) {
        CCaptureDeviceConfiguration config;
        config.Password = c.password;
        config.SMSCommandAuthCode = c.smsCode;
        // Set in each case, including the first, where the result must be false: this password
        // neither counts as removed nor gets cleared.
        config.ConfigPassword = u"cfg";
        EXPECT_EQ(config.RemovePasswords(), c.expected);
        EXPECT_TRUE(config.Password.empty());
        EXPECT_TRUE(config.SMSCommandAuthCode.empty());
        EXPECT_EQ(config.ConfigPassword, u"cfg");
    }
}

TEST(CaptureDeviceConfigurationTest, LookupsAreBoundsChecked) {
    CCaptureDeviceConfiguration config;
    // With no image sizes to choose from, the default must stay an empty entry instead of reading
    // element 0 of an empty list.
    config.EnsureDefaultImageSize();
    EXPECT_EQ(config.DefaultImageSize, SImageSizeInfo{});
    EXPECT_EQ(config.FindAudioSampleRateIndex(8000), -1);

    // B and C share 640x480, so the search has to settle on the first match, index 1. The repeated
    // sample rate 8000 likewise resolves to 0.
    config.ImageSizes = {{u"A", 320, 240, 5}, {u"B", 640, 480, 10}, {u"C", 640, 480, 20}};
    config.AudioSampleRates = {8000, 16000, 8000};
    config.InputPorts = {{1, {2, 0, 2}, {1}}};
    config.WebInterfaces = {{u"Main", 5}, {u"main", 7}};
    EXPECT_EQ(config.FindImageSizeIndex(640, 480), 1);
    EXPECT_EQ(config.FindImageSizeIndex(480, 640), -1);
    EXPECT_EQ(config.FindAudioSampleRateIndex(8000), 0);
    EXPECT_EQ(config.FindAudioSampleRateIndex(16000), 1);

    std::u16string name;
    int32_t width = 0, height = 0, rate = 0;
    EXPECT_TRUE(config.GetImageSize(2, name, width, height, rate));
    EXPECT_EQ(name, u"C");
    EXPECT_EQ(rate, 20);
    // Index 3 equals the list size and is the first one out of range; -1, which the Find methods
    // return for no match, is refused as well.
    EXPECT_FALSE(config.GetImageSize(3, name, width, height, rate));
    EXPECT_FALSE(config.GetImageSize(-1, name, width, height, rate));

    config.EnsureDefaultImageSize();
    EXPECT_EQ(config.DefaultImageSize, config.ImageSizes[0]);
    // An entry that is not in ImageSizes is still respected: the default is filled from the first
    // image size only when it is empty.
    config.DefaultImageSize = {u"own", 640, 480, 1};
    config.EnsureDefaultImageSize();
    EXPECT_EQ(config.DefaultImageSize.Name, u"own");

    int32_t value = 0;
    EXPECT_TRUE(config.GetInputPortDefaultValue(0, value));
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(config.GetInputPortDefaultValue(1, value));
    // Seeded with 9 to show that the result replaces the set's old content. Port 0 lists 2, 0, 2,
    // which collapses to {0, 2}.
    std::set<int32_t> channels = {9};
    EXPECT_TRUE(config.GetInputPortVideoChannels(0, channels));
    EXPECT_EQ(channels, (std::set<int32_t>{0, 2}));
    EXPECT_TRUE(config.GetInputPortAudioChannels(0, channels));
    EXPECT_EQ(channels, (std::set<int32_t>{1}));
    EXPECT_FALSE(config.GetInputPortAudioChannels(-1, channels));
    // A refused index leaves the output as the previous call filled it.
    EXPECT_EQ(channels, (std::set<int32_t>{1}));

    EXPECT_TRUE(config.GetWebInterfaceAccessLevel(1, value));
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(config.GetWebInterfaceAccessLevel(2, value));
    // The match is case-sensitive: "main" skips "Main" at index 0, and "MAIN" finds nothing.
    EXPECT_EQ(config.FindWebInterface(u"main"), 1);
    EXPECT_EQ(config.FindWebInterface(u"MAIN"), -1);
}

}  // namespace
