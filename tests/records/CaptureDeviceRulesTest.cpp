/*
 * Exercises the device rules record through its XML form, its setters that go by index or sensor
 * name, and the events that alter it. WriteRules turns a record into message text and ReadRules
 * turns such text back into a record; the golden tests compare the text with a literal, then read
 * it into a second record and compare the two. FullRules supplies many non-default values, for
 * tests that must tell what a read or reset did from what was there before. Tests of refused calls
 * compare the whole entry or record with an earlier copy, so a partial change shows up too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "records/CaptureDeviceRules.h"
#include "tests/support/XmlLintCheck.h"

namespace {

std::string DocumentText(const CXMLElement& document) {
    std::string text;
    document.ToUTF8Text(text);
    return text;
}

// Wraps the record in a root bound to the same prefix and namespace as kMessageOpen, so the result
// can be compared with literal text. ToShortXML leaves out the local control and audio channel
// elements and reduces the time part to its zone.
std::string WriteRules(CCaptureDeviceRules& rules, bool shortForm = false) {
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    if (shortForm) {
        rules.ToShortXML(root);
    } else {
        rules.ToXML(root);
    }
    return DocumentText(document);
}

// Reads the first child of the message text into `rules`; the time-part result.
bool ReadRules(const std::string& text, CCaptureDeviceRules& rules) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(text);
    // EXPECT, not ASSERT: a fatal assertion needs a function returning void, and this one returns
    // the reader's result. After a failure here the call below still runs, on the invalid root.
    EXPECT_TRUE(root.IsValid()) << text;
    return rules.FromXMLWithTimePart(root.GetFirstChild());
}

const std::string kMessageOpen = "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\">";
// Phone message settings at their defaults. Both golden records share this text because FullRules
// leaves these fields alone; once one of them is set there, the full golden text needs its own
// version.
const std::string kDefaultPhoneText =
    "<qvx:PhoneTextMessages qvx:MinimalTime=\"60\" qvx:SendOnBatteryEvent=\"False\" "
    "qvx:SendOnContactAlarm=\"True\" qvx:SendOnLocationEvent=\"False\" qvx:SendOnMotionDetection=\"True\" "
    "qvx:SendOnTemperatureEvent=\"False\" qvx:Storage=\"False\"/>";
// What the full and the short form of a default record have in common. The rules element is left
// open, so the tests append their own tail and closing tags. The battery element has no attribute
// because the partial power isn't set by default. kDefaultPhoneText must be defined above this
// line, since strings at namespace scope are initialised in order of definition.
const std::string kDefaultBody =
    "<qvx:CaptureDeviceRules qvx:DeviceID=\"0\">"
    "<qvx:MediaStreams><qvx:MediaOutputStreams/><qvx:MediaInputStreams/></qvx:MediaStreams>"
    "<qvx:Ports><qvx:PortWakeup qvx:Minutes=\"-1\"><qvx:CellularModem qvx:Enable=\"True\"/></qvx:PortWakeup>"
    "</qvx:Ports>"
    "<qvx:ForwardingRules/>" +
    kDefaultPhoneText +
    "<qvx:Location><qvx:CentralLocation qvx:Distance=\"1000\" qvx:Enable=\"False\" qvx:Latitude=\"0\" "
    "qvx:Longitude=\"0\"/></qvx:Location>"
    "<qvx:MotionDetection><qvx:VMDChParamsVec/></qvx:MotionDetection>"
    "<qvx:VideoChannelRules><qvx:VideoChannels/></qvx:VideoChannelRules>"
    "<qvx:Battery/>"
    "<qvx:TemperatureLimits/>";

// Builds the record behind the full golden text, so a value changed here must change there too.
// Some numbers are written as names: operation mode 3 becomes Offline Recording, audio grouping 2
// becomes Multiple Channels and forwarding protocol 2 becomes UDP.
CCaptureDeviceRules FullRules() {
    CCaptureDeviceRules rules;
    rules.DeviceID = 42;
    // The last three numbers are video channel 0, audio channel -1 and transport protocol 1, which
    // is written as TCP. The ampersand in the password makes the writer escape it and the reader
    // undo that.
    rules.MediaOutputStreams.push_back({true, u"Out", u"rtmp://h/a", u"u", u"p&", 0, -1, 1});
    rules.MediaInputStreams.push_back({true, u"In", u"a", u"", u"", 2, 0});
    rules.WakeupMinutes = 15;
    rules.CellularModemEnable = false;
    rules.ForwardingRules.push_back({u"10.0.0.5", 8080, 2});
    rules.Latitude = 31.7767189;
    rules.Longitude = 35.2345085;
    rules.Distance = 250;
    rules.DistanceTriggerEnable = true;
    SVMDChannelParams vmd;
    // The three presence bits together: spacial threshold, light threshold and rectangle. The
    // reader sets them from what it finds, so the round trip needs all three in the text. The
    // output port has no bit of its own.
    vmd.PresenceBits = 7;
    vmd.MotionSpacialThreshold = 100;
    vmd.MotionLightThreshold = 200;
    vmd.OutputPortIndex = 1;
    vmd.DetectionValue = 0;
    vmd.XStart = 10;
    vmd.XEnd = 20;
    vmd.YStart = 30;
    vmd.YEnd = 40;
    rules.VMDChannels.push_back(vmd);
    rules.VideoChannelRules.push_back({SVideoChannelRule::kCameraPowerPortSet, 3, 1, 90});
    // Presence is a separate flag, which this setter raises along with storing 0.25. Without the
    // flag the battery element would be written with no attribute, as in the default record.
    rules.SetMinPartialPower(0.25);
    rules.TemperatureLimits.push_back({STemperatureLimitsEntry::kMaximumSet, u"Engine", 0, 90});
    rules.LocalControlEnable = true;
    rules.InitialOperationMode = 3;
    rules.AudioChannelsGrouping = 2;
    rules.TimeRules.NTPEnable = false;
    rules.TimeRules.NTPSynchronization = false;
    rules.TimeRules.LocationSynchronization = true;
    rules.TimeRules.ServerAddress = u"ntp.example";
    rules.TimeRules.ZoneName = u"Asia/Jerusalem";
    rules.TimeRules.ZoneMinutes = 120;
    rules.TimeRules.DST = true;
    return rules;
}

// Pins the values of a record before anything is read into it. They matter later too: a read
// leaves a plain field alone when its attribute is missing, so a sparse message ends up with these
// values in a new record.
TEST(CaptureDeviceRulesTest, NewRecordHasTheDefaults) {
    CCaptureDeviceRules rules;
    EXPECT_EQ(rules.GetType(), 5);
    const uint8_t** out = nullptr;
    EXPECT_EQ(rules.GetBinaryData(out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(rules.SendOnContactAlarm);
    EXPECT_TRUE(rules.SendOnMotionDetection);
    EXPECT_EQ(rules.MinimalTime, 60);
    EXPECT_EQ(rules.Distance, 1000);
    EXPECT_EQ(rules.WakeupMinutes, -1);
    EXPECT_TRUE(rules.CellularModemEnable);
    // The getter fills its output even when it returns false: power starts at 0 and ends at the
    // stored 0.3. A caller has to go by the result, not by the number, to know whether a value was
    // set.
    double power = 0;
    EXPECT_FALSE(rules.GetMinPartialPower(power));
    EXPECT_EQ(power, 0.3);
    const STimeRules& time = rules.GetTimeZoneRules();
    EXPECT_TRUE(time.NTPEnable);
    EXPECT_TRUE(time.NTPSynchronization);
    EXPECT_EQ(time.ServerAddress, u"pool.ntp.org");
    const SVMDChannelParams vmd;
    EXPECT_EQ(vmd.MotionSpacialThreshold, 5000);
    EXPECT_EQ(vmd.MotionLightThreshold, 5000);
    EXPECT_EQ(vmd.OutputPortIndex, -1);
    EXPECT_EQ(vmd.DetectionValue, 1);
    EXPECT_EQ(SMediaInputStream{}.VideoProcessingAction, 1);
    EXPECT_EQ(SMediaInputStream{}.AudioProcessingAction, 1);
    EXPECT_EQ(SMediaOutputStream{}.VideoChannel, -1);
}

// The literal fixes the order of elements and attributes and the spelling of numbers and names.
// Since local control is off, its element carries no InitialOperationMode. A change of format has
// to be made in kDefaultBody as well, which the short form test shares.
TEST(CaptureDeviceRulesTest, DefaultRecordIsWrittenAsGoldenTextAndReadsBack) {
    CCaptureDeviceRules rules;
    const std::string text = WriteRules(rules);
    EXPECT_EQ(text,
              kMessageOpen + kDefaultBody +
                  "<qvx:LocalControl qvx:Enable=\"False\"/>"
                  "<qvx:AudioChannelRules qvx:AudioChannelsGrouping=\"Fixed\"/>"
                  "<qvx:Time><qvx:Synchronization qvx:NTP=\"True\"><qvx:Location qvx:Enable=\"False\"/>"
                  "</qvx:Synchronization><qvx:NTP qvx:Enable=\"True\" qvx:ServerAddress=\"pool.ntp.org\"/>"
                  "<qvx:Zone qvx:DST=\"False\" qvx:Minutes=\"0\" qvx:Name=\"\"/></qvx:Time>"
                  "</qvx:CaptureDeviceRules></qvx:Message>");
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;
    CCaptureDeviceRules back;
    back.MinimalTime = 1;
    EXPECT_TRUE(ReadRules(text, back));
    EXPECT_EQ(back, rules);
}

TEST(CaptureDeviceRulesTest, FullRecordIsWrittenAsGoldenTextAndRoundTrips) {
    CCaptureDeviceRules rules = FullRules();
    const std::string text = WriteRules(rules);
    EXPECT_EQ(
        text,
        kMessageOpen +
            "<qvx:CaptureDeviceRules qvx:DeviceID=\"42\">"
            "<qvx:MediaStreams><qvx:MediaOutputStreams><qvx:MediaOutputStream qvx:Address=\"rtmp://h/a\" "
            "qvx:AudioChannel=\"-1\" qvx:Enable=\"True\" qvx:Name=\"Out\" qvx:Password=\"p&amp;\" "
            "qvx:TransportProtocol=\"TCP\" qvx:UserName=\"u\" "
            "qvx:VideoChannel=\"0\"/></qvx:MediaOutputStreams>"
            "<qvx:MediaInputStreams><qvx:MediaInputStream qvx:Address=\"a\" qvx:Enable=\"True\" "
            "qvx:Name=\"In\" "
            "qvx:Password=\"\" qvx:UserName=\"\"><qvx:VideoChannel qvx:ProcessingAction=\"Transcode\"/>"
            "<qvx:AudioChannel qvx:ProcessingAction=\"Disable\"/></qvx:MediaInputStream>"
            "</qvx:MediaInputStreams></qvx:MediaStreams>"
            "<qvx:Ports><qvx:PortWakeup qvx:Minutes=\"15\"><qvx:CellularModem qvx:Enable=\"False\"/>"
            "</qvx:PortWakeup></qvx:Ports>"
            "<qvx:ForwardingRules><qvx:ForwardingRule qvx:Address=\"10.0.0.5\" qvx:PortNumber=\"8080\" "
            "qvx:Protocol=\"UDP\"/></qvx:ForwardingRules>" +
            kDefaultPhoneText +
            "<qvx:Location><qvx:CentralLocation qvx:Distance=\"250\" qvx:Enable=\"True\" "
            "qvx:Latitude=\"31.7767189\" qvx:Longitude=\"35.2345085\"/></qvx:Location>"
            "<qvx:MotionDetection><qvx:VMDChParamsVec><qvx:VMDChParams qvx:MotionLightThreshold=\"200\" "
            "qvx:MotionSpacialThreshold=\"100\"><qvx:OutputPort qvx:DetectionValue=\"0\" qvx:Index=\"1\"/>"
            "<qvx:RectZone qvx:XEnd=\"20\" qvx:XStart=\"10\" qvx:YEnd=\"40\" qvx:YStart=\"30\"/>"
            "</qvx:VMDChParams></qvx:VMDChParamsVec></qvx:MotionDetection>"
            "<qvx:VideoChannelRules><qvx:VideoChannels><qvx:VideoChannel qvx:CameraPowerPortIndex=\"3\" "
            "qvx:PowerOnPortValue=\"1\" qvx:Rotation=\"90\"/></qvx:VideoChannels></qvx:VideoChannelRules>"
            "<qvx:Battery qvx:MinPartialPower=\"0.25\"/>"
            "<qvx:TemperatureLimits><qvx:TemperatureLimitsEntry qvx:MaximumTemperature=\"90\" "
            "qvx:Name=\"Engine\"/></qvx:TemperatureLimits>"
            "<qvx:LocalControl qvx:Enable=\"True\" qvx:InitialOperationMode=\"Offline Recording\"/>"
            "<qvx:AudioChannelRules qvx:AudioChannelsGrouping=\"Multiple Channels\"/>"
            "<qvx:Time><qvx:Synchronization qvx:NTP=\"False\"><qvx:Location qvx:Enable=\"True\"/>"
            "</qvx:Synchronization><qvx:NTP qvx:Enable=\"False\" qvx:ServerAddress=\"ntp.example\"/>"
            "<qvx:Zone qvx:DST=\"True\" qvx:Minutes=\"120\" qvx:Name=\"Asia/Jerusalem\"/></qvx:Time>"
            "</qvx:CaptureDeviceRules></qvx:Message>");
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;
    CCaptureDeviceRules back;
    EXPECT_TRUE(ReadRules(text, back));
    EXPECT_EQ(back, rules);
}

// The reader returns false although the text is well formed, because the two synchronization
// values and the two NTP values aren't in the short form. LocalControlEnable is true in the source
// and false after reading, which shows that it isn't carried either.
TEST(CaptureDeviceRulesTest, ShortFormCarriesOnlyTheZoneOfTheTimePart) {
    CCaptureDeviceRules rules;
    rules.LocalControlEnable = true;
    rules.TimeRules.ZoneName = u"UTC";
    const std::string text = WriteRules(rules, true);
    EXPECT_EQ(text,
              kMessageOpen + kDefaultBody +
                  "<qvx:Time><qvx:Zone qvx:DST=\"False\" qvx:Minutes=\"0\" qvx:Name=\"UTC\"/></qvx:Time>"
                  "</qvx:CaptureDeviceRules></qvx:Message>");
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;
    CCaptureDeviceRules back;
    back.TimeRules.ServerAddress = u"kept";
    EXPECT_FALSE(ReadRules(text, back));  // four time attributes are missing
    EXPECT_EQ(back.TimeRules.ZoneName, u"UTC");
    EXPECT_EQ(back.TimeRules.ServerAddress, u"kept");
    EXPECT_FALSE(back.LocalControlEnable);
}

// False stands for the missing time part here, not for an abandoned read: the other fields have
// been filled in by then. A caller can't take false to mean that its record is unchanged.
TEST(CaptureDeviceRulesTest, MissingTimePartGivesFalseButTheRestIsRead) {
    CCaptureDeviceRules rules = FullRules();
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
    rules.ToXML(root);
    CXMLElementRef element = root.GetFirstChild();
    EXPECT_EQ(element.RemoveChildren(u"qvx:Time"), 1);
    CCaptureDeviceRules back;
    EXPECT_FALSE(back.FromXMLWithTimePart(element));
    rules.TimeRules = STimeRules{};
    EXPECT_EQ(back, rules);
    // The interface's entry point reads the same.
    CCaptureDeviceRules viaInterface;
    static_cast<IXMLAble&>(viaInterface).FromXML(element);
    EXPECT_EQ(viaInterface, rules);
}

// Reads an element that holds nothing but a device ID into a filled record. Plain fields such as
// the coordinates keep their old values, while the lists are emptied and the partial power flag is
// cleared. Reusing a record for a second message therefore mixes old and new values unless it is
// reset first.
TEST(CaptureDeviceRulesTest, ReadingNeverResetsFieldsThatAreMissing) {
    CCaptureDeviceRules rules = FullRules();
    rules.DistanceTriggerActive = true;
    CCaptureDeviceRules expected = rules;
    CXMLElement document;
    CXMLElementRef element = document.CreateRoot(u"qvx:CaptureDeviceRules", kQvxNamespaceURI);
    element.SetAttribute(u"qvx:DeviceID", nullptr, int32_t{7});
    EXPECT_FALSE(rules.FromXMLWithTimePart(element));
    // Lists are replaced by what the element holds, and the MinPartialPower flag tells its presence.
    expected.DeviceID = 7;
    expected.MediaOutputStreams.clear();
    expected.MediaInputStreams.clear();
    expected.ForwardingRules.clear();
    expected.VMDChannels.clear();
    expected.VideoChannelRules.clear();
    expected.TemperatureLimits.clear();
    expected.MinPartialPowerSet = false;
    EXPECT_EQ(rules, expected);
    double power = 0;
    EXPECT_FALSE(rules.GetMinPartialPower(power));
    EXPECT_EQ(power, 0.25);
}

// Taking over the mode needs local control enabled in the same element and a name that matches
// including case. Low Power then gives 4; in the other rows the record keeps its earlier 2, so an
// unknown name is ignored and doesn't cause a reset.
TEST(CaptureDeviceRulesTest, OperationModeIsReadOnlyWhileLocalControlIsEnabledAndByExactName) {
    struct Case {
        const char* localControl;
        int32_t expected;
    };
    const Case cases[] = {
        {"<qvx:LocalControl qvx:Enable=\"True\" qvx:InitialOperationMode=\"Low Power\"/>", 4},
        {"<qvx:LocalControl qvx:Enable=\"False\" qvx:InitialOperationMode=\"Low Power\"/>", 2},
        {"<qvx:LocalControl qvx:Enable=\"True\" qvx:InitialOperationMode=\"low power\"/>", 2},
        {"<qvx:LocalControl qvx:Enable=\"True\" qvx:InitialOperationMode=\"Bogus\"/>", 2},
        {"<qvx:LocalControl qvx:Enable=\"True\"/>", 2},
    };
    for (const Case& c : cases) {
        CCaptureDeviceRules rules;
        rules.InitialOperationMode = 2;
        ReadRules(kMessageOpen + "<qvx:CaptureDeviceRules>" + c.localControl +
                      "</qvx:CaptureDeviceRules></qvx:Message>",
                  rules);
        EXPECT_EQ(rules.InitialOperationMode, c.expected) << c.localControl;
    }
}

// The first motion entry has a light threshold and gets that bit alone. The second gets the
// rectangle bit from a single XEnd, and XStart stays at its default of 0. The output port sets no
// bit, and the unknown sibling element adds no entry, hence a size of 2.
TEST(CaptureDeviceRulesTest, ReadingEntriesSetsPresenceBitsFromWhatIsThere) {
    const std::string text =
        kMessageOpen +
        "<qvx:CaptureDeviceRules><qvx:MotionDetection><qvx:VMDChParamsVec>"
        "<qvx:VMDChParams qvx:MotionLightThreshold=\"7\"/>"
        "<qvx:VMDChParams><qvx:RectZone qvx:XEnd=\"50\"/><qvx:OutputPort qvx:Index=\"2\"/></qvx:VMDChParams>"
        "<qvx:Other/>"
        "</qvx:VMDChParamsVec></qvx:MotionDetection>"
        "<qvx:VideoChannelRules><qvx:VideoChannels>"
        "<qvx:VideoChannel qvx:PowerOnPortValue=\"5\" qvx:Rotation=\"180\"/>"
        "<qvx:VideoChannel qvx:CameraPowerPortIndex=\"4\" qvx:PowerOnPortValue=\"5\"/>"
        "</qvx:VideoChannels></qvx:VideoChannelRules>"
        "<qvx:TemperatureLimits><qvx:TemperatureLimitsEntry qvx:Name=\"t\" qvx:MinimumTemperature=\"-5\"/>"
        "</qvx:TemperatureLimits>"
        "</qvx:CaptureDeviceRules></qvx:Message>";
    CCaptureDeviceRules rules;
    ReadRules(text, rules);
    ASSERT_EQ(rules.VMDChannels.size(), 2u);
    EXPECT_EQ(rules.VMDChannels[0].PresenceBits, SVMDChannelParams::kLightThresholdSet);
    EXPECT_EQ(rules.VMDChannels[0].MotionLightThreshold, 7);
    EXPECT_EQ(rules.VMDChannels[0].MotionSpacialThreshold, 5000);
    EXPECT_EQ(rules.VMDChannels[1].PresenceBits, SVMDChannelParams::kRectangleSet);
    EXPECT_EQ(rules.VMDChannels[1].XEnd, 50);
    EXPECT_EQ(rules.VMDChannels[1].XStart, 0);
    EXPECT_EQ(rules.VMDChannels[1].OutputPortIndex, 2);
    EXPECT_EQ(rules.VMDChannels[1].DetectionValue, 1);
    ASSERT_EQ(rules.VideoChannelRules.size(), 2u);
    EXPECT_EQ(rules.VideoChannelRules[0], (SVideoChannelRule{0, -1, 0, 180}));  // no index: value not read
    EXPECT_EQ(rules.VideoChannelRules[1],
              (SVideoChannelRule{SVideoChannelRule::kCameraPowerPortSet, 4, 5, 0}));
    int32_t limit = 0;
    EXPECT_TRUE(rules.GetMinimumTemperature(u"t", limit));
    EXPECT_EQ(limit, -5);
    EXPECT_FALSE(rules.GetMaximumTemperature(u"t", limit));
}

// An enabled rectangle needs an existing channel, coordinates within 0 to 10000, both ends
// included, and starts that don't pass their ends; 100 to 100 on the X axis is refused as well.
// Disabling ignores the coordinates, so 5 to 1 still returns true.
TEST(CaptureDeviceRulesTest, VMDRectangleIsCheckedBeforeItIsStored) {
    struct Case {
        int32_t channel;
        bool enable;
        int32_t xStart, xEnd, yStart, yEnd;
        bool result;
        bool set;
    };
    const Case cases[] = {
        {0, true, 0, 10000, 0, 10000, true, true}, {0, true, 100, 100, 0, 10, false, false},  // XStart = XEnd
        {0, true, 0, 10, 0, 10001, false, false},  // YEnd past 10000
        {0, true, -1, 10, 0, 10, false, false},    {0, true, 0, 10, 20, 10, false, false},
        {0, false, 5, 1, 5, 1, true, false},    // disabling checks nothing
        {1, true, 0, 10, 0, 10, false, false},  // no such channel
        {-1, true, 0, 10, 0, 10, false, false},
    };
    for (const Case& c : cases) {
        CCaptureDeviceRules rules;
        rules.VMDChannels.resize(1);
        // Starts from a rectangle that is already set, with XStart 1, to tell the outcomes apart:
        // a refused call must keep both the bit and the 1, and a disabling call must drop the bit
        // but keep the 1.
        rules.VMDChannels[0].PresenceBits = SVMDChannelParams::kRectangleSet;
        rules.VMDChannels[0].XStart = 1;
        const SVMDChannelParams before = rules.VMDChannels[0];
        EXPECT_EQ(rules.SetVMDRectangle(c.channel, c.enable, c.xStart, c.xEnd, c.yStart, c.yEnd), c.result)
            << c.channel << " " << c.xStart << "-" << c.xEnd << " " << c.yStart << "-" << c.yEnd;
        const SVMDChannelParams& after = rules.VMDChannels[0];
        if (c.set) {
            EXPECT_EQ(after.XStart, c.xStart);
            EXPECT_EQ(after.YEnd, c.yEnd);
            EXPECT_TRUE(after.PresenceBits & SVMDChannelParams::kRectangleSet);
        } else if (c.result) {
            EXPECT_EQ(after.PresenceBits, 0u);
            EXPECT_EQ(after.XStart, 1);
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

// Comparing whole records catches a setter that changes another channel before it returns false.
// SetMediaOutputStream isn't among these setters, because for it an index equal to the count means
// append.
TEST(CaptureDeviceRulesTest, ChannelSettersRefuseBadIndicesAndChangeNothing) {
    using Setter = std::function<bool(CCaptureDeviceRules&, int32_t)>;
    const Setter setters[] = {
        [](CCaptureDeviceRules& r, int32_t i) { return r.SetVMDSpacialThreshold(i, true, 9); },
        [](CCaptureDeviceRules& r, int32_t i) { return r.SetVMDLightThreshold(i, true, 9); },
        [](CCaptureDeviceRules& r, int32_t i) { return r.SetVMDOutputPort(i, 2, 0); },
        [](CCaptureDeviceRules& r, int32_t i) { return r.SetCameraPowerPort(i, 2, 1); },
        [](CCaptureDeviceRules& r, int32_t i) { return r.SetVideoRotation(i, 270); },
        [](CCaptureDeviceRules& r, int32_t i) { return r.RemoveMediaOutputStream(i); },
    };
    // With two entries the valid indices are 0 and 1. The 2 catches a bound that is off by one,
    // and the negative values catch a check of the upper bound alone.
    for (int32_t index : {-1, 2, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
        for (const Setter& set : setters) {
            CCaptureDeviceRules rules;
            rules.VMDChannels.resize(2);
            rules.VideoChannelRules.resize(2);
            rules.MediaOutputStreams.resize(2);
            const CCaptureDeviceRules before = rules;
            EXPECT_FALSE(set(rules, index)) << index;
            EXPECT_EQ(rules, before) << index;
        }
    }
    CCaptureDeviceRules rules;
    rules.VideoChannelRules.resize(2);
    EXPECT_EQ(rules.GetVideoRotation(2), -1);
    EXPECT_TRUE(rules.SetVideoRotation(1, 270));
    EXPECT_EQ(rules.GetVideoRotation(1), 270);
    rules.ResetVideoRotations();
    EXPECT_EQ(rules.GetVideoRotation(1), 0);
    EXPECT_TRUE(rules.SetCameraPowerPort(0, 3, 1));
    EXPECT_EQ(rules.VideoChannelRules[0], (SVideoChannelRule{1, 3, 1, 0}));
    // A port index of -1 clears the presence bit and nothing else: the stored index stays 3, the
    // value stays 1 and the 7 is dropped. Code that reads the entry has to test the bit, not the
    // index.
    EXPECT_TRUE(rules.SetCameraPowerPort(0, -1, 7));
    EXPECT_EQ(rules.VideoChannelRules[0], (SVideoChannelRule{0, 3, 1, 0}));
}

// The setters return whether something changed, so setting 5 a second time gives false. The last
// argument allows a new entry for an unknown sensor; for a known one false is no obstacle, as the
// maximum of 80 shows.
TEST(CaptureDeviceRulesTest, TemperatureLimitsBySensorName) {
    CCaptureDeviceRules rules;
    int32_t value = 0;
    EXPECT_FALSE(rules.SetMinimumTemperature(u"Engine", 5, false));
    EXPECT_TRUE(rules.TemperatureLimits.empty());
    EXPECT_TRUE(rules.SetMinimumTemperature(u"Engine", 5, true));
    EXPECT_FALSE(rules.SetMinimumTemperature(u"Engine", 5, true));  // same value: no change
    EXPECT_EQ(rules.TemperatureLimits.size(), 1u);
    EXPECT_TRUE(rules.SetMaximumTemperature(u"Engine", 80, false));
    EXPECT_TRUE(rules.GetMinimumTemperature(u"Engine", value));
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(rules.GetMaximumTemperature(u"Engine", value));
    EXPECT_EQ(value, 80);
    EXPECT_FALSE(rules.GetMaximumTemperature(u"engine", value));  // exact name
    // Clears the minimum's bit and leaves the entry in the list: the next set works with adding
    // disallowed, and the size is still 1 at the end.
    rules.RemoveMinimumTemperature(u"Engine");
    EXPECT_FALSE(rules.GetMinimumTemperature(u"Engine", value));
    EXPECT_TRUE(rules.SetMinimumTemperature(u"Engine", 5, false));  // bit was clear: a change
    rules.RemoveMaximumTemperature(u"Nothing");
    EXPECT_EQ(rules.TemperatureLimits.size(), 1u);
}

// The setter's index has three ranges against the current count n: 0 to n-1 replaces, n appends,
// and a larger or negative one is refused. On the empty list 1 is refused and 0 appends; after
// that 1 is the next free position.
TEST(CaptureDeviceRulesTest, MediaOutputStreamsAppendReplaceAndRemove) {
    CCaptureDeviceRules rules;
    SMediaOutputStream stream{true, u"a", u"x", u"", u"", 0, 1, 2};
    EXPECT_FALSE(rules.SetMediaOutputStream(1, stream));  // count + 1
    EXPECT_TRUE(rules.SetMediaOutputStream(0, stream));   // equal to the count: appends
    stream.Name = u"b";
    EXPECT_TRUE(rules.SetMediaOutputStream(1, stream));
    stream.Name = u"c";
    EXPECT_TRUE(rules.SetMediaOutputStream(0, stream));  // replaces
    EXPECT_FALSE(rules.SetMediaOutputStream(-1, stream));
    SMediaOutputStream out;
    ASSERT_TRUE(rules.GetMediaOutputStream(0, out));
    EXPECT_EQ(out.Name, u"c");
    EXPECT_FALSE(rules.GetMediaOutputStream(2, out));
    // Removal closes the gap: once c is gone, b moves from index 1 to 0, so indices kept from
    // before no longer fit.
    EXPECT_TRUE(rules.RemoveMediaOutputStream(0));
    ASSERT_TRUE(rules.GetMediaOutputStream(0, out));
    EXPECT_EQ(out.Name, u"b");
    rules.RemoveAllMediaOutputStreams();
    EXPECT_TRUE(rules.MediaOutputStreams.empty());
}

// The queries treat a disabled stream like one that doesn't exist. Stream b stores the actions 2
// and 3 but yields 0 for both, the same as the indices 3 and -1, and the count takes in a and c
// alone.
TEST(CaptureDeviceRulesTest, InputStreamQueriesAndForwardingRules) {
    CCaptureDeviceRules rules;
    rules.MediaInputStreams.push_back({true, u"a", u"", u"", u"", 2, 3});
    rules.MediaInputStreams.push_back({false, u"b", u"", u"", u"", 2, 3});
    rules.MediaInputStreams.push_back({true, u"c", u"", u"", u"", 0, 1});
    EXPECT_EQ(rules.CountEnabledInputStreams(), 2);
    struct Case {
        int32_t index;
        bool enabled;
        int32_t video;
        int32_t audio;
    };
    const Case cases[] = {
        {0, true, 2, 3}, {1, false, 0, 0}, {2, true, 0, 1}, {3, false, 0, 0}, {-1, false, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(rules.IsInputStreamEnabled(c.index), c.enabled) << c.index;
        EXPECT_EQ(rules.GetInputStreamVideoAction(c.index), c.video) << c.index;
        EXPECT_EQ(rules.GetInputStreamAudioAction(c.index), c.audio) << c.index;
    }
    rules.ForwardingRules.push_back({u"h", 22, 1});
    SForwardingRule rule;
    EXPECT_TRUE(rules.GetForwardingRule(0, rule));
    EXPECT_EQ(rule, (SForwardingRule{u"h", 22, 1}));
    EXPECT_FALSE(rules.GetForwardingRule(1, rule));
}

// Applies one event per row to a fresh starting record and compares it with an equal record
// altered by the row's own function, so a side effect on another field fails the row too. Rows
// with an empty function must change nothing, for instance because the index is past the end or
// the sensor name is unknown.
TEST(CaptureDeviceRulesTest, DeviceEventsChangeTheKeptRules) {
    struct Case {
        int32_t type;
        int32_t index;
        int64_t value;
        double doubleValue;
        const char16_t* name;
        std::function<void(CCaptureDeviceRules&)> expect;  // applied to a copy of the starting rules
    };
    // The starting values make resets visible: both distance flags are on, the middle stream is
    // named so that erasing index 1 differs from erasing a neighbour, and sensor T1 has no limit
    // bits set.
    auto rulesBefore = [] {
        CCaptureDeviceRules rules;
        rules.DistanceTriggerEnable = true;
        rules.DistanceTriggerActive = true;
        rules.VMDChannels.resize(2);
        rules.VideoChannelRules.resize(2);
        rules.MediaOutputStreams.resize(3);
        rules.MediaOutputStreams[1].Name = u"second";
        rules.TemperatureLimits.push_back({0, u"T1", 0, 0});
        rules.SetMinPartialPower(0.5);
        return rules;
    };
    // Which event fields count depends on the type. Type 20 takes the double, 42 and 44 find the
    // sensor by name, and 39, 74, 78 and 79 go by index. Types 59 to 61 treat non-zero as on, so
    // 1, 2 and -1 give true. For type 33 a 0 clears the active flag and a 5 leaves it set.
    const Case cases[] = {
        {20, -1, 0, 0.125, u"", [](CCaptureDeviceRules& r) { r.MinPartialPower = 0.125; }},
        {21, -1, 0, 0, u"", [](CCaptureDeviceRules& r) { r.MinPartialPowerSet = false; }},
        {32, -1, 0, 0, u"",
         [](CCaptureDeviceRules& r) { r.DistanceTriggerEnable = r.DistanceTriggerActive = false; }},
        {33, -1, 0, 0, u"", [](CCaptureDeviceRules& r) { r.DistanceTriggerActive = false; }},
        {33, -1, 5, 0, u"", [](CCaptureDeviceRules&) {}},
        {39, 1, 0, 0, u"",
         [](CCaptureDeviceRules& r) { r.MediaOutputStreams.erase(r.MediaOutputStreams.begin() + 1); }},
        {39, 3, 0, 0, u"", [](CCaptureDeviceRules&) {}},
        {40, -1, 0, 0, u"", [](CCaptureDeviceRules& r) { r.MediaOutputStreams.clear(); }},
        {42, -1, -10, 0, u"T1",
         [](CCaptureDeviceRules& r) {
             r.TemperatureLimits[0] = {STemperatureLimitsEntry::kMinimumSet, u"T1", -10, 0};
         }},
        {44, -1, 70, 0, u"T1",
         [](CCaptureDeviceRules& r) {
             r.TemperatureLimits[0] = {STemperatureLimitsEntry::kMaximumSet, u"T1", 0, 70};
         }},
        {42, -1, 5, 0, u"T9", [](CCaptureDeviceRules&) {}},  // no such sensor: nothing changes
        {43, -1, 0, 0, u"T1", [](CCaptureDeviceRules&) {}},
        {56, -1, 300, 0, u"", [](CCaptureDeviceRules& r) { r.MinimalTime = 300; }},
        {57, -1, 0, 0, u"", [](CCaptureDeviceRules& r) { r.SendOnContactAlarm = false; }},
        {58, -1, 0, 0, u"", [](CCaptureDeviceRules& r) { r.SendOnMotionDetection = false; }},
        {59, -1, 1, 0, u"", [](CCaptureDeviceRules& r) { r.SendOnLocationEvent = true; }},
        {60, -1, 2, 0, u"", [](CCaptureDeviceRules& r) { r.SendOnBatteryEvent = true; }},
        {61, -1, -1, 0, u"", [](CCaptureDeviceRules& r) { r.SendOnTemperatureEvent = true; }},
        {62, -1, 1, 0, u"", [](CCaptureDeviceRules& r) { r.Storage = true; }},
        {74, 1, 90, 0, u"", [](CCaptureDeviceRules& r) { r.VideoChannelRules[1].Rotation = 90; }},
        {74, 2, 90, 0, u"", [](CCaptureDeviceRules&) {}},
        {78, 0, 1200, 0, u"",
         [](CCaptureDeviceRules& r) {
             r.VMDChannels[0].MotionSpacialThreshold = 1200;
             r.VMDChannels[0].PresenceBits = SVMDChannelParams::kSpacialThresholdSet;
         }},
        {79, 1, 800, 0, u"",
         [](CCaptureDeviceRules& r) {
             r.VMDChannels[1].MotionLightThreshold = 800;
             r.VMDChannels[1].PresenceBits = SVMDChannelParams::kLightThresholdSet;
         }},
        {79, 1, -1, 0, u"", [](CCaptureDeviceRules&) {}},  // disables: the bit was clear already
        {29, 0, 1, 0, u"x", [](CCaptureDeviceRules&) {}},
        {0, 0, 1, 0, u"", [](CCaptureDeviceRules&) {}},
    };
    for (const Case& c : cases) {
        CCaptureDeviceRules rules = rulesBefore();
        CCaptureDeviceRules expected = rulesBefore();
        c.expect(expected);
        SCaptureDeviceEvent event;
        event.Type = c.type;
        event.Index = c.index;
        event.Value = c.value;
        event.DoubleValue = c.doubleValue;
        event.Name = c.name;
        rules.ApplyDeviceEvent(event);
        EXPECT_EQ(rules, expected) << "event type " << c.type << " value " << c.value;
    }
    // The 64-bit value reaches 32-bit fields as its low 32 bits.
    CCaptureDeviceRules rules;
    SCaptureDeviceEvent event;
    event.Type = 56;
    // 4294967296 + 45 needs 33 bits. Cut to 32 bits, the upper 1 is lost and 45 is left; the value
    // is neither clamped nor refused.
    event.Value = (int64_t{1} << 32) + 45;
    rules.ApplyDeviceEvent(event);
    EXPECT_EQ(rules.MinimalTime, 45);
}

// A read can leave old plain fields behind, so a record that is to be reused needs this reset. It
// has to empty the lists and restore the time rules as well, or the comparison fails.
TEST(CaptureDeviceRulesTest, SetDefaultsRestoresAFreshRecord) {
    CCaptureDeviceRules rules = FullRules();
    rules.SetDefaults();
    EXPECT_EQ(rules, CCaptureDeviceRules());
}

}  // namespace
