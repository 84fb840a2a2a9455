/*
 * Checks the maintenance message record, whose type code decides which of its many fields go into
 * the XML element. Populated fills the fields of all types at once, so a field written for the
 * wrong type shows up in the text. Fixed texts settle names and order for each type, and the round
 * trips then show that reading restores what was written. The remaining tests cover reading into a
 * record that already holds data, which merges scalar fields but replaces lists, and codes that
 * have no name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "records/MaintenanceMessage.h"
#include "tests/records/RecordText.h"
#include "tests/support/XmlLintCheck.h"

namespace {

using record_text::Message;

// The two directions take different elements: ToXML gets the root and adds the message below it,
// while FromXML, in Read, gets the message element itself.
std::string Write(SMaintenanceMessage& message) {
    return record_text::WriteMessage([&message](CXMLElementRef root) { message.ToXML(root); });
}

// ASSERT_TRUE needs a function that returns void. A failure leaves only this helper, so the
// calling test goes on with the message unread.
void Read(const std::string& text, SMaintenanceMessage& message) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(text);
    ASSERT_TRUE(root.IsValid()) << text;
    message.FromXML(root.GetFirstChild());
}

// A message with every member away from its default.
SMaintenanceMessage Populated(int32_t type) {
    // The record stores only a pointer to these bytes, so they are static to outlive this
    // function; a plain local array would leave the returned record pointing at dead storage.
    static const uint8_t kBytes[4] = {1, 2, 3, 4};
    SMaintenanceMessage m;
    m.Type = type;
    m.ApplicationName = u"Relay & Co";
    m.ProductName = u"QVX";
    m.Version = u"4.2.0.1";
    m.Time = u"2024-05-01 10:00:00";
    m.Directory = u"updates/4.2";
    m.FileName = u"Setup_QVX.exe";
    m.Address = u"relay.example";
    m.Error = u"<failed>";
    m.Name = u"Camera 7";
    m.DeviceID = 17;
    m.PortNumber = 12655;
    m.ConnectionToken = -5;
    m.Size = 1048576;
    m.Offset = 4096;
    m.ReceiveToken = 99;
    m.VersionNumber = 4200;
    m.Index = 3;
    m.Result = -787;
    m.DisconnectionTime = 120;
    // The XML carries names for these codes, so each must have a row in its table: protocol 2 goes
    // out as "UDP", access level 6 as "Active", platform 7 as "Linux x64". A code without a row
    // would drop its element and break the expected texts.
    m.TransportProtocol = 2;
    m.DeviceAccessLevel = 6;
    m.ApplicationType = 6;
    m.Platform = 7;
    m.FileTransferCategory = 2;
    // In the XML this is identifier 5 on device 17, video channel 0, audio channel 1, recorded
    // manually.
    m.Recordings.push_back({5, 17, 0, 1, true});
    m.Enable = true;
    m.CanUpgradeSoftware = true;
    m.UsesLocalAddresses = true;
    m.SplitMessagePackets = true;
    m.HasRecordableStorage = true;
    m.HasDownloadsFolder = true;
    m.BinaryData = kBytes;
    m.BinaryDataSize = 4;
    m.NetworkAppAddresses = {{u"10.0.0.2", 12654}, {u"fe80::1", 12655}};
    // These feature codes go out as "Watch Video", "Hear Audio" and "View File Transfers".
    m.DeviceFeatures = {1, 2, 31};
    return m;
}

TEST(MaintenanceMessageTest, DefaultsRecordCodeAndAttachment) {
    SMaintenanceMessage message;
    // GetType gives the fixed code of this kind of record, not the Type member, which is 0 here
    // and selects the message's fields.
    EXPECT_EQ(message.GetType(), 7);
    EXPECT_EQ(message.DisconnectionTime, 60);
    EXPECT_EQ(message.Type, 0);
    const uint8_t bytes[3] = {};
    message.BinaryData = bytes;
    message.BinaryDataSize = 3;
    const uint8_t** out = nullptr;
    EXPECT_EQ(message.GetBinaryData(out), 3);
    // The caller receives the address of the record's own pointer member, not a copy, so that
    // address is valid only as long as the record is.
    ASSERT_EQ(out, &message.BinaryData);
    EXPECT_EQ(*out, bytes);
    // Starting from a populated record makes a field that Clear forgets visible, because it would
    // still differ from a new record. A member added to the struct should be set in Populated as
    // well.
    message = Populated(5);
    message.Clear();
    EXPECT_EQ(message, SMaintenanceMessage());
}

TEST(MaintenanceMessageTest, NodeAttributesWithDefaultsIsWrittenAsGoldenText) {
    SMaintenanceMessage message;
    message.Type = kMaintenanceNodeAttributes;
    const std::string text = Write(message);
    // Defaults are written, not left out: empty strings become empty elements, code 0 goes out by
    // name as "Any" or "Undefined", and the disconnection time starts at 60, not 0.
    EXPECT_EQ(text, Message("<qvx:MaintenanceMessage qvx:Type=\"Node Attributes\">"
                            "<qvx:ApplicationName/><qvx:ProductName/><qvx:Version/>"
                            "<qvx:TransportProtocol>Any</qvx:TransportProtocol><qvx:Time/>"
                            "<qvx:ApplicationType>Undefined</qvx:ApplicationType>"
                            "<qvx:Platform>Undefined</qvx:Platform><qvx:VersionNumber>0</qvx:VersionNumber>"
                            "<qvx:CanUpgradeSoftware>False</qvx:CanUpgradeSoftware>"
                            "<qvx:UsesLocalAddresses>False</qvx:UsesLocalAddresses>"
                            "<qvx:SplitMessagePackets>False</qvx:SplitMessagePackets>"
                            "<qvx:DisconnectionTime>60</qvx:DisconnectionTime>"
                            "</qvx:MaintenanceMessage>"));
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;
}

TEST(MaintenanceMessageTest, EachTypeWritesItsOwnFieldsAsGoldenText) {
    struct Case {
        int32_t type;
        const char* body;  // the element's content after the type attribute
    };
    // Element order belongs to each type: type 22 puts the device ID last, while type 26 puts it
    // first. For types 8, 20 and 22 the XML holds just the size of the binary data, 4, and not the
    // bytes. Types without fields close their element at once.
    const Case cases[] = {
        {1, "qvx:Type=\"Test Message\"/>"},
        {2, "qvx:Type=\"Test Message Received\"/>"},
        {3,
         "qvx:Type=\"Set UDP Port Number\"><qvx:PortNumber>12655</qvx:PortNumber></qvx:MaintenanceMessage>"},
        {4,
         "qvx:Type=\"Ready\"><qvx:HasRecordableStorage>True</qvx:HasRecordableStorage>"
         "<qvx:HasDownloadsFolder>True</qvx:HasDownloadsFolder></qvx:MaintenanceMessage>"},
        {5,
         "qvx:Type=\"Node Attributes\"><qvx:ApplicationName>Relay &amp; Co</qvx:ApplicationName>"
         "<qvx:ProductName>QVX</qvx:ProductName><qvx:Version>4.2.0.1</qvx:Version>"
         "<qvx:TransportProtocol>UDP</qvx:TransportProtocol><qvx:Time>2024-05-01 10:00:00</qvx:Time>"
         "<qvx:ApplicationType>Configuration Utility</qvx:ApplicationType><qvx:Platform>Linux "
         "x64</qvx:Platform>"
         "<qvx:VersionNumber>4200</qvx:VersionNumber><qvx:CanUpgradeSoftware>True</qvx:CanUpgradeSoftware>"
         "<qvx:UsesLocalAddresses>True</qvx:UsesLocalAddresses>"
         "<qvx:SplitMessagePackets>True</qvx:SplitMessagePackets>"
         "<qvx:DisconnectionTime>120</qvx:DisconnectionTime></qvx:MaintenanceMessage>"},
        {6,
         "qvx:Type=\"Set Connection Token\"><qvx:ConnectionToken>-5</qvx:ConnectionToken>"
         "</qvx:MaintenanceMessage>"},
        {7, "qvx:Type=\"Alive\"/>"},
        {8, "qvx:Type=\"Upgrade Software\"><qvx:DataSize>4</qvx:DataSize></qvx:MaintenanceMessage>"},
        {9, "qvx:Type=\"Send Features\"/>"},
        {10,
         "qvx:Type=\"Software Upgrade Available\"><qvx:Directory>updates/4.2</qvx:Directory>"
         "<qvx:FileName>Setup_QVX.exe</qvx:FileName><qvx:Size>1048576</qvx:Size>"
         "<qvx:VersionNumber>4200</qvx:VersionNumber></qvx:MaintenanceMessage>"},
        {11,
         "qvx:Type=\"Request File Content\"><qvx:Directory>updates/4.2</qvx:Directory>"
         "<qvx:FileName>Setup_QVX.exe</qvx:FileName><qvx:Offset>4096</qvx:Offset><qvx:Size>1048576</qvx:Size>"
         "<qvx:ReceiveToken>99</qvx:ReceiveToken>"
         "<qvx:FileTransferCategory>Software Update</qvx:FileTransferCategory></qvx:MaintenanceMessage>"},
        {12,
         "qvx:Type=\"File Request Error\"><qvx:Directory>updates/4.2</qvx:Directory>"
         "<qvx:FileName>Setup_QVX.exe</qvx:FileName><qvx:ReceiveToken>99</qvx:ReceiveToken>"
         "</qvx:MaintenanceMessage>"},
        {13,
         "qvx:Type=\"Set Device Access Level\"><qvx:DeviceID>17</qvx:DeviceID>"
         "<qvx:DeviceAccessLevel>Active</qvx:DeviceAccessLevel></qvx:MaintenanceMessage>"},
        {14,
         "qvx:Type=\"Change Server Address\"><qvx:Address>relay.example</qvx:Address>"
         "</qvx:MaintenanceMessage>"},
        {15, "qvx:Type=\"Disconnect\"/>"},
        {16,
         "qvx:Type=\"Node Local Addresses\"><qvx:NetworkAppAddresses>"
         "<qvx:NetworkAppAddress qvx:Address=\"10.0.0.2\" qvx:PortNumber=\"12654\"/>"
         "<qvx:NetworkAppAddress qvx:Address=\"fe80::1\" qvx:PortNumber=\"12655\"/>"
         "</qvx:NetworkAppAddresses></qvx:MaintenanceMessage>"},
        {17,
         "qvx:Type=\"Start New Connections\"><qvx:NetworkAppAddresses>"
         "<qvx:NetworkAppAddress qvx:Address=\"10.0.0.2\" qvx:PortNumber=\"12654\"/>"
         "<qvx:NetworkAppAddress qvx:Address=\"fe80::1\" qvx:PortNumber=\"12655\"/>"
         "</qvx:NetworkAppAddresses><qvx:Index>3</qvx:Index></qvx:MaintenanceMessage>"},
        {18, "qvx:Type=\"Enable Media Messages\"><qvx:Enable>True</qvx:Enable></qvx:MaintenanceMessage>"},
        {19,
         "qvx:Type=\"Device Allowed Features\"><qvx:DeviceID>17</qvx:DeviceID><qvx:DeviceFeatures>"
         "<qvx:DeviceFeature qvx:Name=\"Watch Video\"/><qvx:DeviceFeature qvx:Name=\"Hear Audio\"/>"
         "<qvx:DeviceFeature qvx:Name=\"View File "
         "Transfers\"/></qvx:DeviceFeatures></qvx:MaintenanceMessage>"},
        {20, "qvx:Type=\"Binary Packet\"><qvx:DataSize>4</qvx:DataSize></qvx:MaintenanceMessage>"},
        {21,
         "qvx:Type=\"Media Recording Status\"><qvx:Recordings>"
         "<qvx:Recording qvx:Identifier=\"5\" qvx:Manual=\"True\"><qvx:DeviceID>17</qvx:DeviceID>"
         "<qvx:VideoChannel qvx:Index=\"0\"/><qvx:AudioChannel qvx:Index=\"1\"/></qvx:Recording>"
         "</qvx:Recordings></qvx:MaintenanceMessage>"},
        {22,
         "qvx:Type=\"Publish File\"><qvx:ReceiveToken>99</qvx:ReceiveToken>"
         "<qvx:Address>relay.example</qvx:Address><qvx:FileName>Setup_QVX.exe</qvx:FileName>"
         "<qvx:DataSize>4</qvx:DataSize><qvx:DeviceID>17</qvx:DeviceID></qvx:MaintenanceMessage>"},
        {23,
         "qvx:Type=\"File Published\"><qvx:ReceiveToken>99</qvx:ReceiveToken>"
         "<qvx:Address>relay.example</qvx:Address><qvx:Result>-787</qvx:Result></qvx:MaintenanceMessage>"},
        {24, "qvx:Type=\"Error\"><qvx:Error>&lt;failed&gt;</qvx:Error></qvx:MaintenanceMessage>"},
        {25, "qvx:Type=\"Find Devices\"><qvx:Name>Camera 7</qvx:Name></qvx:MaintenanceMessage>"},
        {26,
         "qvx:Type=\"Device User\"><qvx:DeviceID>17</qvx:DeviceID><qvx:Name>Camera 7</qvx:Name>"
         "</qvx:MaintenanceMessage>"},
        {27,
         "qvx:Type=\"Device Image Address\"><qvx:DeviceID>17</qvx:DeviceID>"
         "<qvx:Address>relay.example</qvx:Address></qvx:MaintenanceMessage>"},
    };
    // A shortened table would otherwise pass unnoticed, as the loop checks only the rows that are
    // there.
    ASSERT_EQ(std::size(cases), 27u);
    for (const Case& c : cases) {
        SMaintenanceMessage message = Populated(c.type);
        const std::string text = Write(message);
        EXPECT_EQ(text, Message(std::string("<qvx:MaintenanceMessage ") + c.body)) << c.type;
        std::string diagnostics;
        EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << c.type << ": " << diagnostics;
    }
}

// Texts are compared instead of records, because the fresh record lacks the fields of other types
// and the binary bytes, which are not in the XML. Types 8, 20 and 22 match only if reading also
// restores the data size.
TEST(MaintenanceMessageTest, EveryTypeRoundTripsItsFieldsIntoAFreshRecord) {
    for (int32_t type = 1; type <= 27; ++type) {
        SMaintenanceMessage message = Populated(type);
        const std::string text = Write(message);
        SMaintenanceMessage back;
        Read(text, back);
        EXPECT_EQ(back.Type, type);
        // What was read writes the same text again; the fields of other types kept their defaults.
        EXPECT_EQ(Write(back), text) << type;
        // With type 0 the element must come out bare, whatever scalar fields the previous read has
        // filled in.
        SMaintenanceMessage other = back;
        other.Type = 0;
        other.BinaryData = nullptr;
        other.BinaryDataSize = 0;
        other.Recordings.clear();
        other.NetworkAppAddresses.clear();
        other.DeviceFeatures.clear();
        EXPECT_EQ(Write(other), Message("<qvx:MaintenanceMessage/>")) << type;
    }
    // Values survive, not just text.
    SMaintenanceMessage nodeAttributes = Populated(kMaintenanceNodeAttributes);
    SMaintenanceMessage back;
    Read(Write(nodeAttributes), back);
    EXPECT_EQ(back.ApplicationType, 6);
    EXPECT_EQ(back.Platform, 7);
    EXPECT_EQ(back.TransportProtocol, 2);
    EXPECT_EQ(back.ApplicationName, u"Relay & Co");
    EXPECT_TRUE(back.SplitMessagePackets);
    EXPECT_EQ(back.DisconnectionTime, 120);
}

TEST(MaintenanceMessageTest, ReadingNeverResetsWhatTheElementLacks) {
    for (int32_t type = 1; type <= 27; ++type) {
        // The record starts as type 5 with everything set, and the element read carries a type
        // name and nothing else, so any other change comes from the reader resetting a field.
        SMaintenanceMessage message = Populated(5);
        SMaintenanceMessage expected = message;
        const std::u16string name = FindEnumName(g_MaintenanceMessageTypeNames, type);
        // Copying the UTF-16 name character by character into a narrow string works because these
        // type names are plain ASCII.
        Read(Message("<qvx:MaintenanceMessage qvx:Type=\"" + std::string(name.begin(), name.end()) + "\"/>"),
             message);
        expected.Type = type;
        // A list of the type read is replaced by the element's (missing, so empty) list.
        if (type == kMaintenanceNodeLocalAddresses || type == kMaintenanceStartNewConnections) {
            expected.NetworkAppAddresses.clear();
        }
        if (type == kMaintenanceDeviceAllowedFeatures) expected.DeviceFeatures.clear();
        if (type == kMaintenanceMediaRecordingStatus) expected.Recordings.clear();
        EXPECT_EQ(message, expected) << type;
    }
    // An unknown or missing type name keeps the record's type, whose fields are then read.
    SMaintenanceMessage message = Populated(13);
    // The unknown name "Bogus" leaves type 13 in force. That type reads the device ID but has no
    // name field, so the name in the element is ignored and "Camera 7" stays.
    Read(Message("<qvx:MaintenanceMessage qvx:Type=\"Bogus\"><qvx:DeviceID>5</qvx:DeviceID>"
                 "<qvx:Name>not of type 13</qvx:Name></qvx:MaintenanceMessage>"),
         message);
    EXPECT_EQ(message.Type, 13);
    EXPECT_EQ(message.DeviceID, 5);
    EXPECT_EQ(message.Name, u"Camera 7");
    // This reads into the same record again, now without a type attribute. "Passive" sets access
    // level 5, and the device ID 5 from the previous read remains because the element has none.
    Read(Message("<qvx:MaintenanceMessage><qvx:DeviceAccessLevel>Passive</qvx:DeviceAccessLevel>"
                 "</qvx:MaintenanceMessage>"),
         message);
    EXPECT_EQ(message.DeviceAccessLevel, 5);
    EXPECT_EQ(message.DeviceID, 5);
}

TEST(MaintenanceMessageTest, TypeZeroWritesAnEmptyElementAndReadingItKeepsType) {
    SMaintenanceMessage message;
    // The device ID is set to show that type 0 writes no fields at all, even when they hold data.
    message.DeviceID = 4;
    const std::string text = Write(message);
    EXPECT_EQ(text, Message("<qvx:MaintenanceMessage/>"));
    SMaintenanceMessage back;
    // Reading an element without a type must not turn the record back into type 0, which the
    // preset type makes visible.
    back.Type = kMaintenanceAlive;
    Read(text, back);
    EXPECT_EQ(back.Type, kMaintenanceAlive);
    // Codes on either side of 1 to 27 have no name, so they give the same bare element as type 0.
    for (int32_t type : {-1, 28, 1000}) {
        SMaintenanceMessage odd;
        odd.Type = type;
        EXPECT_EQ(Write(odd), Message("<qvx:MaintenanceMessage/>")) << type;
    }
}

TEST(MaintenanceMessageTest, FeaturesWithoutANameAreWrittenBareAndSkippedOnReading) {
    SMaintenanceMessage message;
    message.Type = kMaintenanceDeviceAllowedFeatures;
    // Code 99 has no name, so its element is written without the attribute and cannot be read
    // back: three features go out and two return.
    message.DeviceFeatures = {1, 99, 29};
    const std::string text = Write(message);
    EXPECT_EQ(text, Message("<qvx:MaintenanceMessage qvx:Type=\"Device Allowed Features\">"
                            "<qvx:DeviceID>0</qvx:DeviceID><qvx:DeviceFeatures>"
                            "<qvx:DeviceFeature qvx:Name=\"Watch Video\"/><qvx:DeviceFeature/>"
                            "<qvx:DeviceFeature qvx:Name=\"View Log\"/></qvx:DeviceFeatures>"
                            "</qvx:MaintenanceMessage>"));
    SMaintenanceMessage back;
    Read(text, back);
    EXPECT_EQ(back.DeviceFeatures, (std::vector<int32_t>{1, 29}));
    // Only the last entry counts: "view log" fails because names are case-sensitive, and
    // "qvx:Feature" is another element name. The result holds code 17 alone, so the features from
    // the read before were replaced.
    Read(Message("<qvx:MaintenanceMessage qvx:Type=\"Device Allowed Features\"><qvx:DeviceFeatures>"
                 "<qvx:DeviceFeature qvx:Name=\"view log\"/><qvx:Feature qvx:Name=\"Playback\"/>"
                 "<qvx:DeviceFeature qvx:Name=\"Playback\"/></qvx:DeviceFeatures></qvx:MaintenanceMessage>"),
         back);
    EXPECT_EQ(back.DeviceFeatures, (std::vector<int32_t>{17}));
}

TEST(MaintenanceMessageTest, AddressesWithMissingAttributesKeepEntryDefaults) {
    SMaintenanceMessage message;
    message.Type = kMaintenanceNodeLocalAddresses;
    Read(Message(
             "<qvx:MaintenanceMessage qvx:Type=\"Node Local Addresses\"><qvx:NetworkAppAddresses>"
             "<qvx:NetworkAppAddress qvx:PortNumber=\"80\"/><qvx:Other/>"
             "<qvx:NetworkAppAddress qvx:Address=\"h\"/></qvx:NetworkAppAddresses></qvx:MaintenanceMessage>"),
         message);
    // Each address entry starts from its own defaults, so the first has an empty address and the
    // second port 0, with nothing carried over from its neighbour. The other element adds no
    // entry.
    EXPECT_EQ(message.NetworkAppAddresses, (std::vector<SNetworkAppAddress>{{u"", 80}, {u"h", 0}}));
}

TEST(MaintenanceMessageTest, NetworkAppAddressesOrderByAddressThenPort) {
    // Addresses compare by code unit, not alphabetically without case, so "B" comes before "a".
    // The port decides only between equal addresses, which puts port 2 before port 9 for "a".
    std::vector<SNetworkAppAddress> addresses{{u"b", 1}, {u"a", 9}, {u"a", 2}, {u"B", 5}, {u"", 3}};
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses,
              (std::vector<SNetworkAppAddress>{{u"", 3}, {u"B", 5}, {u"a", 2}, {u"a", 9}, {u"b", 1}}));
    // An entry must not be less than its equal; std::sort relies on such a strict order.
    EXPECT_FALSE((SNetworkAppAddress{u"a", 1} < SNetworkAppAddress{u"a", 1}));
}

TEST(MaintenanceMessageTest, ApplicationKindAndPlatformTravelByName) {
    EXPECT_EQ(std::u16string(FindEnumName(g_ApplicationKindNames, 0)), u"Undefined");
    EXPECT_EQ(std::size(g_ApplicationKindNames), 18u);
    EXPECT_EQ(std::size(g_PlatformNames), 27u);
    // Names are unique, so every value reads back from its name.
    for (const auto& table :
         {std::span<const SEnumName>(g_ApplicationKindNames), std::span<const SEnumName>(g_PlatformNames)}) {
        for (size_t i = 0; i < table.size(); ++i) {
            // Codes equal their row positions in both tables, so a row inserted in the middle
            // would shift the codes after it and fail here.
            EXPECT_EQ(table[i].Value, static_cast<int32_t>(i));
            int32_t value = -1;
            ASSERT_TRUE(FindEnumValue(table, table[i].Name, value));
            EXPECT_EQ(value, table[i].Value);
        }
    }
    SMaintenanceMessage message;
    message.Type = kMaintenanceNodeAttributes;
    message.ApplicationType = 3;
    message.Platform = 99;  // no row: no child, and reading keeps the field
    const std::string text = Write(message);
    EXPECT_NE(text.find("<qvx:ApplicationType>Capture Device</qvx:ApplicationType>"), std::string::npos);
    // Searching for the bare name without a bracket also catches an empty or self-closing element,
    // not only one with content.
    EXPECT_EQ(text.find("qvx:Platform"), std::string::npos);
    SMaintenanceMessage back;
    // The preset 4 differs from both the default 0 and the written 99, so finding it afterwards
    // proves that the field was left alone.
    back.Platform = 4;
    Read(text, back);
    EXPECT_EQ(back.ApplicationType, 3);
    EXPECT_EQ(back.Platform, 4);
}

}  // namespace
