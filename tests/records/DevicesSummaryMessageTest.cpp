/*
 * Checks the devices summary record: its defaults, the exact XML it writes, and what it holds
 * after reading. Devices are built in code and written with WriteRecord, or given as literal text,
 * and ReadMessage takes the text back into a record through FromXML. Two rules run through the
 * cases: a value that is unset or has no name is left out of the text, and an absent or unknown
 * value leaves the default in the record. The device list itself is replaced by a read, not added
 * to.
 */
#include "records/DevicesSummaryMessage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/records/RecordText.h"
#include "tests/support/XmlLintCheck.h"

namespace {

using record_text::WriteRecord;

// False means only that the text gave no valid root. A missing DevicesSummary still returns true,
// since FromXML gets whatever FindChild yields, so callers must check the record's contents
// themselves.
bool ReadMessage(const std::string& text, SDevicesSummaryMessage& message) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(text);
    if (!root.IsValid()) return false;
    message.FromXML(root.FindChild(u"qvx:DevicesSummary"));
    return true;
}

// Fills one video channel and one input port and leaves the audio and output lists empty, so the
// golden text covers both filled and empty containers. The power level 0.75 is exact in binary,
// which lets the tests compare it with plain equality.
SCaptureDeviceSummary SmallDevice() {
    SCaptureDeviceSummary device;
    device.DeviceID = 17;
    device.Name = u"Gate";
    SChannelSummary video;
    video.Index = 0;
    video.Name = u"Cam";
    video.Streaming = true;
    video.SignalState = 2;
    device.VideoChannels.push_back(video);
    SInputPortSummary input;
    input.Index = 1;
    input.Name = u"Door";
    input.Value = 1;
    input.DefaultValue = 0;
    device.InputPorts.push_back(input);
    device.PartialPower = 0.75;
    device.ChargingState = 2;
    return device;
}

TEST(DevicesSummaryMessageTest, DefaultsAndRecordCode) {
    SDevicesSummaryMessage message;
    EXPECT_EQ(message.GetType(), 12);
    // Starts as null so the test can see that a record without binary data returns size 0 and
    // leaves the pointer untouched.
    const uint8_t** out = nullptr;
    EXPECT_EQ(message.GetBinaryData(out), 0);
    EXPECT_EQ(out, nullptr);
    SCaptureDeviceSummary device;
    // -1.0 marks an unknown level; 0.0 cannot serve for that, as it is a real level and gets
    // written.
    EXPECT_EQ(device.PartialPower, -1.0);
    EXPECT_EQ(device.ChargingState, 0);
    EXPECT_EQ(device.DeviceID, 0);
}

TEST(DevicesSummaryMessageTest, SmallSummaryIsWrittenAsGoldenText) {
    SDevicesSummaryMessage message;
    message.CaptureDevices.push_back(SmallDevice());
    const std::string text = WriteRecord(message);
    // The match is exact, so the order of elements and attributes counts. The empty audio and
    // output lists still appear as empty elements, and the numeric states are written as names:
    // signal state 2 as Detected, charging state 2 as Charging.
    EXPECT_EQ(text,
              "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:DevicesSummary><qvx:CaptureDevices>"
              "<qvx:CaptureDevice qvx:DeviceID=\"17\"><qvx:Name>Gate</qvx:Name>"
              "<qvx:VideoChannels><qvx:VideoChannel qvx:SignalState=\"Detected\"><qvx:Index>0</qvx:Index>"
              "<qvx:Name>Cam</qvx:Name><qvx:Streaming>True</qvx:Streaming></qvx:VideoChannel></qvx:VideoChannels>"
              "<qvx:AudioChannels/>"
              "<qvx:InputPorts><qvx:InputPort><qvx:Index>1</qvx:Index><qvx:Name>Door</qvx:Name>"
              "<qvx:Value>1</qvx:Value><qvx:DefaultValue>0</qvx:DefaultValue></qvx:InputPort></qvx:InputPorts>"
              "<qvx:OutputPorts/>"
              "<qvx:Battery qvx:ChargingState=\"Charging\" qvx:PartialPower=\"0.75\"/>"
              "</qvx:CaptureDevice></qvx:CaptureDevices></qvx:DevicesSummary></qvx:Message>");
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;
}

TEST(DevicesSummaryMessageTest, SummaryReadsBackWholeIntoAFreshRecord) {
    SDevicesSummaryMessage message;
    message.CaptureDevices.push_back(SmallDevice());
    SCaptureDeviceSummary second;
    second.DeviceID = 18;
    // Contains characters that XML must escape, so the name survives only if writing and reading
    // agree on the entities.
    second.Name = u"Yard & <shed>";
    for (int i = 0; i < 3; ++i) {
        SChannelSummary audio;
        audio.Index = i;
        audio.Name = u"Mic";
        // Covers states 0, 1 and 2. State 0 is written without an attribute, so it comes back only
        // because the default is 0 too.
        audio.SignalState = i;
        second.AudioChannels.push_back(audio);
    }
    SOutputPortSummary output;
    output.Index = 4;
    // A negative value shows that the sign survives the trip.
    output.Value = -1;
    output.Name = u"Siren";
    second.OutputPorts.push_back(output);
    second.ChargingState = 3;
    message.CaptureDevices.push_back(second);

    SDevicesSummaryMessage back;
    ASSERT_TRUE(ReadMessage(WriteRecord(message), back));
    ASSERT_EQ(back.CaptureDevices.size(), 2u);
    const SCaptureDeviceSummary& a = back.CaptureDevices[0];
    EXPECT_EQ(a.DeviceID, 17);
    EXPECT_EQ(a.Name, u"Gate");
    ASSERT_EQ(a.VideoChannels.size(), 1u);
    EXPECT_EQ(a.VideoChannels[0].Name, u"Cam");
    EXPECT_TRUE(a.VideoChannels[0].Streaming);
    EXPECT_EQ(a.VideoChannels[0].SignalState, 2);
    ASSERT_EQ(a.InputPorts.size(), 1u);
    EXPECT_EQ(a.InputPorts[0].Index, 1);
    EXPECT_EQ(a.InputPorts[0].Value, 1);
    EXPECT_EQ(a.InputPorts[0].Name, u"Door");
    EXPECT_EQ(a.PartialPower, 0.75);
    EXPECT_EQ(a.ChargingState, 2);
    const SCaptureDeviceSummary& b = back.CaptureDevices[1];
    EXPECT_EQ(b.Name, u"Yard & <shed>");
    ASSERT_EQ(b.AudioChannels.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b.AudioChannels[i].Index, i);
        EXPECT_EQ(b.AudioChannels[i].SignalState, i);
        EXPECT_FALSE(b.AudioChannels[i].Streaming);
    }
    ASSERT_EQ(b.OutputPorts.size(), 1u);
    EXPECT_EQ(b.OutputPorts[0].Value, -1);
    EXPECT_EQ(b.OutputPorts[0].Name, u"Siren");
    // The second device never set its power level, so no attribute was written and the fresh
    // record keeps its -1.0.
    EXPECT_EQ(b.PartialPower, -1.0);
    EXPECT_EQ(b.ChargingState, 3);
}

TEST(DevicesSummaryMessageTest, BatteryAttributesOnlyForKnownValues) {
    struct Case {
        double partialPower;
        int32_t chargingState;
        const char* battery;
    };
    // Each attribute is decided on its own. A level of 0.0 is written, while -1.0, -0.5 and NaN
    // are not; state 0 and the unnamed state 9 are dropped as well. In the NaN row the charging
    // state still appears alone.
    const Case cases[] = {
        {-1.0, 0, "<qvx:Battery/>"},
        {0.0, 0, "<qvx:Battery qvx:PartialPower=\"0\"/>"},
        {std::numeric_limits<double>::quiet_NaN(), 1, "<qvx:Battery qvx:ChargingState=\"Not Charging\"/>"},
        {-0.5, 9, "<qvx:Battery/>"},
        {1.0, 3, "<qvx:Battery qvx:ChargingState=\"Full\" qvx:PartialPower=\"1\"/>"},
    };
    for (const Case& c : cases) {
        SDevicesSummaryMessage message;
        SCaptureDeviceSummary device;
        device.PartialPower = c.partialPower;
        device.ChargingState = c.chargingState;
        message.CaptureDevices.push_back(device);
        const std::string text = WriteRecord(message);
        // The searched text holds the complete battery element, so an unwanted extra attribute
        // would break the match.
        EXPECT_NE(text.find(c.battery), std::string::npos) << text;
    }
}

TEST(DevicesSummaryMessageTest, SignalStateAttributeOnlyForNamedNonZeroStates) {
    struct Case {
        int32_t state;
        const char* channel;
    };
    // For states 0 and 7 the text runs on into the Index child, which proves that the channel tag
    // closed without a SignalState attribute.
    const Case cases[] = {{0, "<qvx:VideoChannel><qvx:Index>"},
                          {1, "<qvx:VideoChannel qvx:SignalState=\"Missing\">"},
                          {7, "<qvx:VideoChannel><qvx:Index>"}};
    for (const Case& c : cases) {
        SDevicesSummaryMessage message;
        SCaptureDeviceSummary device;
        SChannelSummary channel;
        channel.SignalState = c.state;
        device.VideoChannels.push_back(channel);
        message.CaptureDevices.push_back(device);
        const std::string text = WriteRecord(message);
        EXPECT_NE(text.find(c.channel), std::string::npos) << text;
    }
}

TEST(DevicesSummaryMessageTest, MissingPartsAndUnknownNamesKeepTheDefaults) {
    SDevicesSummaryMessage message;
    // The text leaves out the namespace declaration, and loading must still succeed.
    ASSERT_TRUE(ReadMessage(
        "<qvx:Message><qvx:DevicesSummary><qvx:CaptureDevices>"
        "<qvx:CaptureDevice><qvx:VideoChannels><qvx:VideoChannel qvx:SignalState=\"Lost\"/>"
        "<qvx:AudioChannel/></qvx:VideoChannels>"
        "<qvx:Battery qvx:ChargingState=\"charging\"/></qvx:CaptureDevice>"
        "<qvx:Device/>"
        "<qvx:CaptureDevice qvx:DeviceID=\"x\"/>"
        "</qvx:CaptureDevices></qvx:DevicesSummary></qvx:Message>",
        message));
    // Of the three children only the two CaptureDevice elements count; the Device between them
    // does not stop the loop from reaching the last one.
    ASSERT_EQ(message.CaptureDevices.size(), 2u) << "other element names are skipped";
    const SCaptureDeviceSummary& first = message.CaptureDevices[0];
    EXPECT_EQ(first.DeviceID, 0);
    EXPECT_TRUE(first.Name.empty());
    // The AudioChannel placed inside VideoChannels is neither counted as a video channel nor moved
    // to the audio list.
    ASSERT_EQ(first.VideoChannels.size(), 1u);
    EXPECT_EQ(first.VideoChannels[0].SignalState, 0);
    EXPECT_EQ(first.VideoChannels[0].Index, 0);
    EXPECT_TRUE(first.AudioChannels.empty());
    EXPECT_EQ(first.PartialPower, -1.0);
    // Names match by exact case, so "charging" is unknown and the state stays 0.
    EXPECT_EQ(first.ChargingState, 0);
    EXPECT_EQ(message.CaptureDevices[1].DeviceID, 0) << "a non-numeric id reads as 0";
}

TEST(DevicesSummaryMessageTest, ReadingWithoutDevicesContainerEmptiesTheList) {
    SDevicesSummaryMessage message;
    // The list is filled first, so finding it empty afterwards proves that the read cleared it.
    message.CaptureDevices.push_back(SmallDevice());
    ASSERT_TRUE(ReadMessage("<qvx:Message><qvx:DevicesSummary/></qvx:Message>", message));
    EXPECT_TRUE(message.CaptureDevices.empty());
    message.CaptureDevices.push_back(SmallDevice());
    // A reference to no element clears the list too, so a caller cannot rely on old devices
    // surviving a failed lookup.
    message.FromXML(CXMLElementRef());
    EXPECT_TRUE(message.CaptureDevices.empty());
}

TEST(DevicesSummaryMessageTest, EmptySummaryWritesAnEmptyContainer) {
    SDevicesSummaryMessage message;
    // With no devices the CaptureDevices element is still written, as an empty one.
    EXPECT_EQ(WriteRecord(message),
              "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:DevicesSummary><qvx:CaptureDevices/>"
              "</qvx:DevicesSummary></qvx:Message>");
}

}  // namespace
