/*
 * Checks how a capture device status extension is written to XML, read back and updated in place.
 * Golden-text tests pass a record through ToXML and compare the whole message, while the reading
 * tests feed text through FromXML into a record that is new or already filled, which shows what a
 * read keeps and what it replaces. The remaining tests call the port, temperature, event and
 * monitor-message methods in sequence on one record, so an expected index or changed flag depends
 * on the calls before it.
 */
#include <gtest/gtest.h>

#include "foundation/Utf8.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "tests/records/RecordText.h"
#include "tests/support/XmlLintCheck.h"

using record_text::Message;
using record_text::WriteMessage;

namespace {

// The lambda gets the message root from WriteMessage and lets ToXML add its element there, so the
// returned string is the complete message and can be compared with Message(...) directly.
std::string Write(CCaptureDeviceStatusExtension& extension) {
    return WriteMessage([&](CXMLElementRef root) { extension.ToXML(root); });
}

// A fatal assertion needs a void function and leaves just this helper. After a failed parse the
// caller therefore carries on with an unchanged record, and the test is already marked as failed.
void Read(const std::string& text, CCaptureDeviceStatusExtension& extension) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(text);
    ASSERT_TRUE(root.IsValid()) << text;
    // The root is the message envelope, and the record is its first child. The tests name that
    // child "qvx:X" in places, so reading doesn't depend on the element's own name.
    extension.FromXML(root.GetFirstChild());
}

// Joins the names without a separator, so one-letter port names give the list order as a short
// string such as "abc".
std::string InputPortNames(const CCaptureDeviceStatusExtension& extension) {
    std::string names;
    for (const SDynamicInputPort& port : extension.DynamicInputPorts) names += WideToUTF8(port.Name);
    return names;
}

TEST(CaptureDeviceStatusExtensionTest, NewExtensionIsWrittenAsGoldenText) {
    CCaptureDeviceStatusExtension extension;
    const std::string text = Write(extension);
    EXPECT_EQ(text,
              Message("<qvx:CaptureDeviceStatusExtension qvx:DeviceID=\"0\"><qvx:DynamicInputPorts/>"
                      "<qvx:DynamicOutputPorts/><qvx:Battery qvx:ChargingState=\"Unknown\" "
                      "qvx:PartialPower=\"-1\"/><qvx:Temperatures/><qvx:GPS qvx:HasGlobalTime=\"False\"/>"
                      "<qvx:Time qvx:Online=\"0\"/><qvx:Connection qvx:Type=\"Unknown\"/>"
                      "<qvx:Storage qvx:FunctionalState=\"Unknown\" qvx:Size=\"0\"/>"
                      "</qvx:CaptureDeviceStatusExtension>"));
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;
    EXPECT_EQ(extension.GetType(), 14);
    // The sentinel gives out a non-null starting value, so a call that cleared or redirected the
    // pointer would show in the last check. A result of 0 goes with an untouched pointer.
    const uint8_t* sentinel = nullptr;
    const uint8_t** out = &sentinel;
    EXPECT_EQ(extension.GetBinaryData(out), 0);
    EXPECT_EQ(out, &sentinel);
}

// Builds an equal record on each call, so a test can change one copy and hold it against another.
// Its values differ from those of a new record in the golden text above, which makes a field that
// is lost or reset visible.
CCaptureDeviceStatusExtension FullExtension() {
    CCaptureDeviceStatusExtension extension;
    extension.DeviceID = 9;
    // The order is value, default value, name: the golden text shows Value 1 and DefaultValue 0
    // for this port.
    extension.DynamicInputPorts = {{1, 0, u"Door"}};
    extension.DynamicOutputPorts = {{0, u"Relay"}};
    extension.SetBatteryPartialPower(0.5);
    extension.SetBatteryChargingState(2);
    // Only the name and -4 reach the XML. The third number has no attribute in the golden text, so
    // it is left at 0 for the round trip.
    extension.Temperatures = {{u"Probe", -4, 0}};
    extension.m_bHasGlobalTime = true;
    // The timestamp comes first and the NTP time second. Different numbers make a swap visible in
    // the text: Timestamp is 200 and NTPTime is 100.
    extension.SetTimestampSync(200, 100);
    extension.SetOnline(1);
    extension.ConnectionType = 3;
    // This size needs more than 32 bits, so a narrowing on the way out or back would break the
    // comparison.
    extension.StorageSize = 1000000000000;
    extension.StorageFunctionalState = 3;
    return extension;
}

TEST(CaptureDeviceStatusExtensionTest, FullExtensionIsWrittenAsGoldenTextAndReadsBack) {
    CCaptureDeviceStatusExtension extension = FullExtension();
    const std::string text = Write(extension);
    EXPECT_EQ(
        text,
        Message("<qvx:CaptureDeviceStatusExtension qvx:DeviceID=\"9\"><qvx:DynamicInputPorts>"
                "<qvx:InputPort qvx:DefaultValue=\"0\" qvx:Name=\"Door\" qvx:Value=\"1\"/>"
                "</qvx:DynamicInputPorts><qvx:DynamicOutputPorts>"
                "<qvx:OutputPort qvx:Name=\"Relay\" qvx:Value=\"0\"/></qvx:DynamicOutputPorts>"
                "<qvx:Battery qvx:ChargingState=\"Charging\" qvx:PartialPower=\"0.5\"/><qvx:Temperatures>"
                "<qvx:Temperature qvx:Name=\"Probe\" qvx:Value=\"-4\"/></qvx:Temperatures>"
                "<qvx:GPS qvx:HasGlobalTime=\"True\"/><qvx:Time qvx:Online=\"1\">"
                "<qvx:TimestampSync qvx:NTPTime=\"100\" qvx:Timestamp=\"200\"/></qvx:Time>"
                "<qvx:Connection qvx:Type=\"WiFi\"/>"
                "<qvx:Storage qvx:FunctionalState=\"Full\" qvx:Size=\"1000000000000\"/>"
                "</qvx:CaptureDeviceStatusExtension>"));
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;
    CCaptureDeviceStatusExtension back;
    Read(text, back);
    EXPECT_TRUE(back == extension);
}

TEST(CaptureDeviceStatusExtensionTest, ReadingKeepsMissingFieldsAndFollowsTheSyncChild) {
    // The first text has no children at all. The second has them, but with values that match no
    // known spelling, such as "charging" for "Charging" and "Wifi" for "WiFi". Both must end in
    // the same record, because an unknown word leaves the field as it was.
    const char* const texts[] = {
        "<qvx:X qvx:DeviceID=\"4\"/>",
        "<qvx:X qvx:DeviceID=\"4\"><qvx:Time qvx:Online=\"1\"/><qvx:Battery qvx:ChargingState=\"charging\"/>"
        "<qvx:Connection qvx:Type=\"Wifi\"/><qvx:Storage qvx:FunctionalState=\"Broken\"/></qvx:X>",
    };
    for (const char* body : texts) {
        // Starting from a full record is what makes kept fields visible; in a new record they
        // would look the same as reset ones.
        CCaptureDeviceStatusExtension extension = FullExtension();
        Read(Message(body), extension);
        CCaptureDeviceStatusExtension expected = FullExtension();
        expected.DeviceID = 4;
        expected.HasTimestampSync = false;   // follows the missing "qvx:TimestampSync"
        expected.DynamicInputPorts.clear();  // lists are replaced by what the element holds
        expected.DynamicOutputPorts.clear();
        expected.Temperatures.clear();
        EXPECT_TRUE(extension == expected) << body;
        // Only the flag follows the missing child. The two numbers stay in the record, and
        // GetTimestampSync returns false in spite of them.
        EXPECT_EQ(extension.NTPTime, 100);
        EXPECT_EQ(extension.Timestamp, 200);
        int64_t timestamp = 0, ntp = 0;
        EXPECT_FALSE(extension.GetTimestampSync(timestamp, ntp));
    }
}

TEST(CaptureDeviceStatusExtensionTest, DynamicInputPortWithoutValuesReadsAsUnknown) {
    CCaptureDeviceStatusExtension extension;
    // The "qvx:Other" child is skipped, so one input port results. Attributes that are absent read
    // as -1, which keeps them apart from a real value of 0.
    Read(Message("<qvx:X><qvx:DynamicInputPorts><qvx:InputPort "
                 "qvx:Name=\"P\"/><qvx:Other/></qvx:DynamicInputPorts>"
                 "<qvx:DynamicOutputPorts><qvx:OutputPort/></qvx:DynamicOutputPorts></qvx:X>"),
         extension);
    ASSERT_EQ(extension.DynamicInputPorts.size(), 1u);
    EXPECT_EQ(extension.DynamicInputPorts[0], (SDynamicInputPort{-1, -1, u"P"}));
    ASSERT_EQ(extension.DynamicOutputPorts.size(), 1u);
    EXPECT_EQ(extension.DynamicOutputPorts[0].Value, -1);
}

TEST(CaptureDeviceStatusExtensionTest, NewPortsAreKeptInNameOrderAndRedefinitionReportsChanges) {
    CCaptureDeviceStatusExtension extension;
    bool changed = false;
    // Index -1 means look up by name. A new port goes in at its place in name order and the result
    // is that place: "b" gets 0, "a" then gets 0 and moves "b" to 1, and "c" gets 2.
    EXPECT_EQ(extension.DefineDynamicInputPort(-1, u"b", 0, 0, changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(extension.DefineDynamicInputPort(-1, u"a", 1, 0, changed), 0);
    EXPECT_EQ(extension.DefineDynamicInputPort(-1, u"c", 0, 0, changed), 2);
    EXPECT_EQ(InputPortNames(extension), "abc");
    // A port counts as changed when its value differs from its default. Here that is "a" alone,
    // with 1 against 0.
    EXPECT_EQ(extension.CountChangedDynamicInputPorts(), 1);

    EXPECT_EQ(extension.DefineDynamicInputPort(-1, u"a", 1, 0, changed), 0);
    EXPECT_FALSE(changed);
    // Index 2 holds "c", so the name decides and entry 0 is updated. Its default becomes 1, equal
    // to its value, which brings the count of changed ports to 0.
    EXPECT_EQ(extension.DefineDynamicInputPort(2, u"a", 1, 1, changed), 0);  // stale index: found by name
    EXPECT_TRUE(changed);
    EXPECT_EQ(extension.CountChangedDynamicInputPorts(), 0);

    // An unknown name with an index inside the list is inserted at that index, even where this
    // breaks the name order.
    EXPECT_EQ(extension.DefineDynamicInputPort(1, u"z", 5, 5, changed), 1);  // new, at a position of the list
    EXPECT_TRUE(changed);
    EXPECT_EQ(InputPortNames(extension), "azbc");
    EXPECT_EQ(extension.DefineDynamicInputPort(4, u"B", 5, 5, changed),
              0);  // past the end: by name ('B' < 'a')
    EXPECT_EQ(InputPortNames(extension), "Bazbc");

    // An empty name is refused with -1. The flag was true after the previous call, so the check
    // also shows that a refusal writes false to it.
    EXPECT_EQ(extension.DefineDynamicInputPort(0, u"", 1, 1, changed), -1);
    EXPECT_FALSE(changed);
    EXPECT_EQ(extension.DynamicInputPorts.size(), 5u);
    EXPECT_EQ(extension.FindDynamicInputPort(u"z"), 2);
    EXPECT_EQ(extension.FindDynamicInputPort(u"Z"), -1);
}

TEST(CaptureDeviceStatusExtensionTest, RemovingByStaleIndexRemovesThePortOfThatName) {
    CCaptureDeviceStatusExtension extension;
    extension.DefineDynamicOutputPort(-1, u"a", 1);
    extension.DefineDynamicOutputPort(-1, u"b", 2);
    extension.DefineDynamicOutputPort(-1, u"c", 3);
    // Index 0 holds "a", so the port is found by name at 2. On the repeat no "c" is left, and the
    // valid index 0 must not cause "a" to be removed.
    EXPECT_EQ(extension.RemoveDynamicOutputPort(0, u"c"), 2);
    EXPECT_EQ(extension.RemoveDynamicOutputPort(0, u"c"), -1);
    EXPECT_EQ(extension.RemoveDynamicOutputPort(0, u""), -1);
    EXPECT_EQ(extension.RemoveDynamicOutputPort(1, u"b"), 1);
    ASSERT_EQ(extension.DynamicOutputPorts.size(), 1u);
    EXPECT_EQ(extension.DynamicOutputPorts[0], (SDynamicOutputPort{1, u"a"}));
    EXPECT_EQ(extension.DefineDynamicOutputPort(0, u"a", 7), 0);
    EXPECT_EQ(extension.DynamicOutputPorts[0].Value, 7);
    EXPECT_EQ(extension.FindDynamicOutputPort(u"a"), 0);
}

TEST(CaptureDeviceStatusExtensionTest, TemperatureReadingsKeepThePreviousValue) {
    CCaptureDeviceStatusExtension extension;
    bool changed = false;
    // The starting 99 shows that the call fills in the previous value, which is 0 for a new
    // reading.
    int32_t previous = 99;
    EXPECT_EQ(extension.SetTemperatureReading(-1, u"t", 0, changed, previous), 0);
    EXPECT_TRUE(changed);  // new, even though the value equals the starting 0
    EXPECT_EQ(previous, 0);
    EXPECT_EQ(extension.SetTemperatureReading(-1, u"t", 21, changed, previous), 0);
    EXPECT_TRUE(changed);
    // The same value again is no change, but it still moves the current value into the previous
    // one, so both are 21 from here on.
    EXPECT_EQ(extension.SetTemperatureReading(0, u"t", 21, changed, previous), 0);
    EXPECT_FALSE(changed);
    EXPECT_EQ(previous, 21);

    std::u16string name;
    int32_t value = 0;
    EXPECT_TRUE(extension.GetTemperatureReading(0, name, value, previous));
    EXPECT_EQ(name, u"t");
    EXPECT_EQ(value, 21);
    EXPECT_EQ(previous, 21);
    EXPECT_FALSE(extension.GetTemperatureReading(1, name, value, previous));
    EXPECT_FALSE(extension.GetTemperatureReading(-1, name, value, previous));
    EXPECT_EQ(extension.FindTemperatureReading(u"t"), 0);
    // Index 5 is past the end, so the reading is found by name and its real index 0 is returned.
    EXPECT_EQ(extension.RemoveTemperatureReading(5, u"t"), 0);
    EXPECT_TRUE(extension.Temperatures.empty());
}

TEST(CaptureDeviceStatusExtensionTest, DeviceEventsSetAvailabilityAndGlobalTime) {
    // The steps run in order on one record, and the result tells whether the state changed. For
    // type 34 the value acts as a flag: 5 turns it on, 1 then changes nothing, and 0 turns it off.
    // Type 28 stores the number itself, and type 29 is ignored here.
    struct Case {
        int32_t type;
        int64_t value;
        bool expected;
    } const steps[] = {
        {34, 0, false}, {34, 5, true}, {34, 1, false}, {34, 0, true},
        {28, 0, false}, {28, 3, true}, {28, 3, false}, {29, 1, false},
    };
    CCaptureDeviceStatusExtension extension;
    for (const Case& c : steps) {
        SCaptureDeviceEvent event;
        event.Type = c.type;
        event.Value = c.value;
        EXPECT_EQ(extension.ApplyDeviceEvent(event), c.expected) << c.type << "/" << c.value;
    }
    EXPECT_FALSE(extension.HasGlobalTime());
    EXPECT_EQ(extension.Online, 3);
}

TEST(CaptureDeviceStatusExtensionTest, MonitorMessagesUpdateTheExtension) {
    CCaptureDeviceStatusExtension extension;
    // One message is reused throughout, so name, index and values set here stay in force for the
    // later types. Moving a block can change what it sends.
    SMonitorMessage message;
    message.Name = u"In1";
    message.Index = -1;
    message.Value = 1;
    message.DefaultValue = 0;
    message.Type = kMonitorMessageDynamicInputPortDefinition;
    EXPECT_TRUE(extension.ApplyMonitorMessage(message));
    EXPECT_FALSE(extension.ApplyMonitorMessage(message));
    message.Type = kMonitorMessageDynamicInputPortRemoved;
    EXPECT_TRUE(extension.ApplyMonitorMessage(message));
    EXPECT_TRUE(extension.DynamicInputPorts.empty());
    EXPECT_TRUE(extension.ApplyMonitorMessage(message));  // removal reports true even when nothing was there

    message.Type = kMonitorMessageDynamicOutputPortDefinition;
    // Unlike an input port, an output port definition reports true even when it repeats the same
    // value.
    EXPECT_TRUE(extension.ApplyMonitorMessage(message));
    EXPECT_TRUE(extension.ApplyMonitorMessage(message));
    message.Type = kMonitorMessageDynamicOutputPortRemoved;
    EXPECT_TRUE(extension.ApplyMonitorMessage(message));
    EXPECT_TRUE(extension.DynamicOutputPorts.empty());

    // The value is still 1, so the first message adds a reading and the second finds it unchanged.
    message.Type = kMonitorMessageDynamicTemperatureReading;
    EXPECT_TRUE(extension.ApplyMonitorMessage(message));
    EXPECT_FALSE(extension.ApplyMonitorMessage(message));
    message.Type = kMonitorMessageDynamicTemperatureReadingRemoved;
    EXPECT_TRUE(extension.ApplyMonitorMessage(message));
    EXPECT_TRUE(extension.Temperatures.empty());

    message.Type = kMonitorMessageDeviceTimestampSync;
    message.Timestamp = 11;
    message.NTPTime = 22;
    EXPECT_TRUE(extension.ApplyMonitorMessage(message));
    int64_t timestamp = 0, ntp = 0;
    EXPECT_TRUE(extension.GetTimestampSync(timestamp, ntp));
    EXPECT_EQ(timestamp, 11);
    EXPECT_EQ(ntp, 22);

    message.Type = kMonitorMessageDeviceStorageConditions;
    message.Size = 5000000000;
    message.FunctionalState = 2;
    EXPECT_TRUE(extension.ApplyMonitorMessage(message));
    EXPECT_EQ(extension.StorageSize, 5000000000);
    EXPECT_EQ(extension.StorageFunctionalState, 2);

    // A type that this record doesn't handle returns false.
    message.Type = kMonitorMessagePacket;
    EXPECT_FALSE(extension.ApplyMonitorMessage(message));
}

}  // namespace
