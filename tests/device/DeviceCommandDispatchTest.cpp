/*
 * Sends single commands to a test device and checks what each one leaves behind. A test fills in a
 * command, runs it, and then reads the device's status and rules, the events, messages and streams
 * the manager recorded, and the log. Those records pile up over the commands of a test, so a test
 * either clears them before counting again or compares with a number taken just before. Commands
 * and events are often given by number, and the number is then the thing under test. The camera
 * tests use a fixture of their own that adds one PTZ engine.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "connection/NetworkCommandContext.h"
#include "tests/device/doubles/DeviceFixture.h"

namespace {

using DispatchTest = DeviceFixture;

constexpr char16_t kUnimplemented[] = u"Unimplemented device command";

// The command has no effect but one "Unimplemented device command" record.
void ExpectOnlyUnimplemented(const CMemoryLogger& logger, const CRecordingDeviceManager& manager,
                             int32_t type) {
    const std::vector<CMemoryLogger::SEntry> entries = logger.Entries();
    // A failed assertion here leaves only this helper, so the caller's loop still goes on to its
    // next type. It also keeps entries[0] from being read when nothing was logged.
    ASSERT_EQ(entries.size(), 1u) << "type " << type;
    EXPECT_EQ(entries[0].Text, kUnimplemented) << "type " << type;
    EXPECT_EQ(entries[0].Level, kLogLevelNormal);
    EXPECT_TRUE(manager.events.empty()) << "type " << type;
    EXPECT_TRUE(manager.messages.empty()) << "type " << type;
}

TEST_F(DispatchTest, UndefinedGetRecordingsListAndStopAllStreamsLogOnceEach) {
    for (int32_t type : {0, 35, 114}) {
        // The log is cleared on each pass because the helper expects exactly one record. Events
        // and messages are not cleared, so one posted by an earlier type would still be noticed.
        logger.Clear();
        const int32_t statusBefore = manager.statusSent;
        Run(Command(type));
        ExpectOnlyUnimplemented(logger, manager, type);
        EXPECT_EQ(manager.statusSent, statusBefore);
        EXPECT_EQ(device->GetStatusChangeMask(), 0u);
    }
}

TEST_F(DispatchTest, TypesWithoutAnActionAndOutOfRangeTypesLogOnceEach) {
    // The list holds numbers between the working commands as well as -1 and 100000, so a type
    // beyond either end has to be handled like a gap in the middle, without an error of another
    // kind.
    const int32_t types[] = {-1, 10, 13, 14, 36, 37, 38, 39,  40,  41,  42,  43,  44,  45,    53,
                             57, 58, 59, 72, 93, 96, 99, 101, 103, 110, 111, 112, 115, 100000};
    for (int32_t type : types) {
        logger.Clear();
        Run(Command(type));
        ExpectOnlyUnimplemented(logger, manager, type);
    }
}

// The command type itself is a working one, so these media types differ from an unknown command:
// they are passed over without even the "Unimplemented" record.
TEST_F(DispatchTest, ChannelCommandsOnPassiveMediaTypesDoNothingAndLogNothing) {
    for (int32_t mediaType : {0, 3, 4, 5, 6, 8, 14, 99}) {
        SCaptureDeviceCommand command = Command(kCommandStartStreaming);
        command.MediaType = mediaType;
        Run(command);
        EXPECT_EQ(logger.Count(), 0u) << "media type " << mediaType;
    }
    // One check after the loop is enough, since nothing clears the events between passes.
    EXPECT_TRUE(manager.events.empty());
}

TEST_F(DispatchTest, EcgStartStreamingStartsTheIndexedChannel) {
    SCaptureDeviceCommand command = Command(kCommandStartStreaming);
    command.MediaType = 9;
    command.Index = 3;
    Run(command);
    // The braces make a list with the single element 3, meaning one start on channel 3, and not a
    // list of three elements.
    EXPECT_EQ(device->ecgStarts, std::vector<int32_t>{3});
    EXPECT_EQ(logger.Count(), 0u);
}

class CameraListTest : public DeviceFixture {
  protected:
    // The base SetUp comes first because the device must exist before it is configured. The engine
    // is added before PrepareDevice so that the preparation sees it, and the records are cleared
    // last so that its events and log lines do not count.
    void SetUp() override {
        DeviceFixture::SetUp();
        device->Configuration().PtzEngines.resize(1);
        device->PrepareDevice(false);  // Pelco: 20 presets
        manager.events.clear();
        logger.Clear();
    }
    SCaptureDeviceCommand LocationName(int32_t location) {
        SCaptureDeviceCommand command = Command(kCommandSetCameraLocationName);
        command.Index = 0;
        command.LocationIndex = location;
        command.Name = u"Gate";
        return command;
    }
};

// The limit of 20 is itself a valid location, so storing a name there makes the list 21 long, for
// locations 0 to 20. The commands for 21 and -1 must neither grow the list nor add a second log
// record.
TEST_F(CameraListTest, LocationNameBoundIsInclusive) {
    ASSERT_EQ(device->GetConfiguration()->MaxNumberOfPtzStoredLocations, 20);
    Run(LocationName(20));
    ASSERT_EQ(device->GetStatus()->PtzEngines[0].Locations.size(), 21u);
    EXPECT_EQ(device->GetStatus()->PtzEngines[0].Locations[20], u"Gate");
    EXPECT_EQ(LogCount(u"PTZ Set Camera Location Name"), 1u);

    Run(LocationName(21));
    Run(LocationName(-1));
    EXPECT_EQ(device->GetStatus()->PtzEngines[0].Locations.size(), 21u);
    EXPECT_EQ(LogCount(u"PTZ Set Camera Location Name"), 1u);
}

TEST_F(CameraListTest, LocationNameOnAMissingCameraIsIgnored) {
    SCaptureDeviceCommand command = LocationName(1);
    // There is one camera, at index 0. Location 1 is within bounds, so it is the camera index
    // alone that gets the command ignored.
    command.Index = 1;
    Run(command);
    EXPECT_EQ(logger.Count(), 0u);
}

// The first run stores the name and sends one status update, and the same name again sends none. A
// new name for the same Value replaces the old one, so the list still has one preset.
TEST_F(CameraListTest, SamePresetNameSendsNoStatusUpdate) {
    SCaptureDeviceCommand command = Command(kCommandSetCameraPresetName);
    command.Index = 0;
    command.Value = 7;
    command.Name = u"Door";
    int32_t before = manager.statusSent;
    Run(command);
    EXPECT_EQ(manager.statusSent, before + 1);
    before = manager.statusSent;
    Run(command);
    EXPECT_EQ(manager.statusSent, before);
    command.Name = u"Back door";
    Run(command);
    EXPECT_EQ(manager.statusSent, before + 1);
    ASSERT_EQ(device->GetStatus()->PtzEngines[0].Presets.size(), 1u);
    EXPECT_EQ(device->GetStatus()->PtzEngines[0].Presets[0].Name, u"Back door");

    SCaptureDeviceCommand empty = Command(kCommandEmptyCameraPresetsList);
    empty.Index = 0;
    // This run only brings the list to its empty state; the count is taken after it, so that the
    // check covers the second run alone.
    Run(empty);
    before = manager.statusSent;
    Run(empty);  // already empty: no update
    EXPECT_EQ(manager.statusSent, before);
}

TEST_F(DispatchTest, RestartPeriodZeroRemovesTheTaskAndStillPostsTheEvent) {
    SCaptureDeviceCommand command = Command(kCommandSetRestartPeriod);
    command.Value = 2;
    Run(command);
    // A period of 2 gives a delay of 7,200,000,000, which is 3,600,000,000 for each unit: one hour
    // if the delay is counted in microseconds.
    EXPECT_EQ(manager.scheduler.DelayOf("restart device"), 7'200'000'000);
    manager.events.clear();

    command.Value = 0;
    Run(command);
    EXPECT_EQ(manager.scheduler.Count("restart device"), 0);
    EXPECT_EQ(device->GetStatus()->RestartPeriod, 0);
    const std::vector<SCaptureDeviceEvent> events = manager.EventsOf(64);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Value, 0);
    EXPECT_EQ(events[0].Index, 0);
    EXPECT_EQ(events[0].DeviceID, 4242);

    // The events are not cleared after the zero, so a count that stays at 1 shows that the
    // negative period posted nothing.
    command.Value = -1;
    Run(command);
    EXPECT_EQ(manager.EventsOf(64).size(), 1u);
}

// The operation limit chooses the action: 1 is refused with a log record, 2 shuts the device down,
// and 3 logs that modems are disabled and withdraws the permission for a connectionless reset. Log
// records are counted by their text, so the steps need no clearing between them.
TEST_F(DispatchTest, SleepIndefinitelyByOperationLimit) {
    SCaptureDeviceCommand command = Command(kCommandSleepIndefinitely);
    command.OperationLimit = 1;
    Run(command);
    EXPECT_EQ(LogCount(u"Invalid sleep operation limit: 1"), 1u);

    command.OperationLimit = 2;
    Run(command);
    EXPECT_EQ(device->shutdowns, 1);

    command.OperationLimit = 3;
    Run(command);
    EXPECT_EQ(LogCount(u"Disable modem(s)"), 1u);
    EXPECT_FALSE(device->IsConnectionlessResetAllowed());
}

TEST_F(DispatchTest, PublishedTextMessageText) {
    struct Case {
        const char16_t* name;
        bool publish;
        const char16_t* expected;  // null: no event
    };
    // The sender's name and a colon are put before the text only when there is a name; with an
    // empty name the event carries the bare text.
    const Case cases[] = {
        {u"Ann", true, u"Ann: Come home"},
        {u"", true, u"Come home"},
        {u"Ann", false, nullptr},
    };
    for (const Case& c : cases) {
        manager.events.clear();
        SCaptureDeviceCommand command = Command(kCommandTextMessage);
        command.Name = c.name;
        command.Text = u"Come home";
        command.Publish = c.publish;
        Run(command);
        const std::vector<SCaptureDeviceEvent> events = manager.EventsOf(51);
        if (c.expected == nullptr) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].Name, c.expected);
            EXPECT_EQ(events[0].Index, 0);
        }
    }
    // The count is 3 although only two events were posted: the device receives the message whether
    // or not it is to be published.
    EXPECT_EQ(device->textMessages.size(), 3u);
}

// The rule has the address and port of the TCP test below and sits at the index the command asks
// for, so protocol 2 is what keeps the command silent.
TEST_F(DispatchTest, ConnectForAUdpRuleDoesNothing) {
    SForwardingRule rule;
    rule.Address = u"10.0.0.9";
    rule.PortNumber = 80;
    rule.Protocol = 2;
    device->Rules().ForwardingRules = {rule};
    SCaptureDeviceCommand command = Command(kCommandConnect);
    command.Index = 0;
    Run(command);
    EXPECT_TRUE(manager.messages.empty());
    EXPECT_EQ(logger.Count(), 0u);
}

// With no agent to take the connection, the request is logged and a message of type 34 goes back.
// It must carry the command's own MonitorsChain and ReceiveToken, here "3,12" and 77, so that the
// answer can be matched to the request.
TEST_F(DispatchTest, ConnectForATcpRuleWithoutAgentsReportsTheClientDisconnected) {
    SForwardingRule rule;
    rule.Address = u"10.0.0.9";
    rule.PortNumber = 80;
    rule.Protocol = 1;
    device->Rules().ForwardingRules = {rule};
    SCaptureDeviceCommand command = Command(kCommandConnect);
    command.Index = 0;
    command.MonitorsChain = u"3,12";
    command.ReceiveToken = 77;
    Run(command);
    const CMemoryLogger::SEntry entry = logger.Find(u"Port forwarding client connection request");
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Port"), u"80");
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Address"), u"10.0.0.9");
    ASSERT_EQ(manager.messages.size(), 1u);
    EXPECT_EQ(manager.messages[0].Message.Type, 34);
    EXPECT_EQ(manager.messages[0].Message.MonitorsChain, u"3,12");
    EXPECT_EQ(manager.messages[0].Message.ReceiveToken, 77);
    EXPECT_EQ(manager.modes, std::vector<int32_t>{4});
}

TEST_F(DispatchTest, GeofencesReplaceTheListAndGoUp) {
    const std::string xml =
        "<qvx:Fences xmlns:qvx=\"urn:quorvex:qvx\"><qvx:Fence qvx:Name=\"Yard\"/><qvx:Fence "
        "qvx:Name=\"Road\"/>"
        "</qvx:Fences>";
    SCaptureDeviceCommand command = Command(kCommandSetGeoFences);
    // The command only points into the string, so the string must stay alive and unchanged until
    // Run returns. The size is the number of bytes without the terminating null.
    command.BinaryData = reinterpret_cast<const uint8_t*>(xml.data());
    command.BinaryDataSize = static_cast<int32_t>(xml.size());
    Run(command);
    ASSERT_EQ(device->GetInformationList()->size(), 2u);
    EXPECT_EQ((*device->GetInformationList())[1].Name, u"Road");
    ASSERT_EQ(manager.messages.size(), 1u);
    EXPECT_EQ(manager.messages[0].Message.Type, 29);
    const std::string sent(manager.messages[0].Attachment.begin(), manager.messages[0].Attachment.end());
    // Looking for a fence name keeps the check independent of how the XML is laid out when it is
    // sent.
    EXPECT_NE(sent.find("Yard"), std::string::npos);

    // This text breaks off inside its first tag. The list must keep its two fences, so it may not
    // be emptied before the new data has been read successfully.
    const std::string broken = "<qvx:Fences";
    command.BinaryData = reinterpret_cast<const uint8_t*>(broken.data());
    command.BinaryDataSize = static_cast<int32_t>(broken.size());
    Run(command);
    EXPECT_EQ(device->GetInformationList()->size(), 2u);
}

TEST_F(DispatchTest, SmsOnEventCommandsSetTheirFlagAndPostTheirEvent) {
    struct Case {
        int32_t type, event;
        bool CCaptureDeviceRules::*flag;
    };
    // In this table the event number is the command number less 6, for example 63 gives 57. The
    // last row sets the Storage flag, not one of the SendOn flags.
    const Case cases[] = {
        {63, 57, &CCaptureDeviceRules::SendOnContactAlarm},
        {64, 58, &CCaptureDeviceRules::SendOnMotionDetection},
        {65, 59, &CCaptureDeviceRules::SendOnLocationEvent},
        {66, 60, &CCaptureDeviceRules::SendOnBatteryEvent},
        {67, 61, &CCaptureDeviceRules::SendOnTemperatureEvent},
        {68, 62, &CCaptureDeviceRules::Storage},
    };
    for (const Case& c : cases) {
        // Enabling comes first, so the second pass has to clear a flag that is known to be set.
        for (bool enable : {true, false}) {
            manager.events.clear();
            SCaptureDeviceCommand command = Command(c.type);
            command.Enable = enable;
            Run(command);
            EXPECT_EQ(device->GetRules()->*c.flag, enable) << c.type;
            ASSERT_EQ(manager.events.size(), 1u) << c.type;
            EXPECT_EQ(manager.events[0].Type, c.event);
            EXPECT_EQ(manager.events[0].Value, enable ? 1 : 0);
        }
    }
}

TEST_F(DispatchTest, RestartMachinePostsTheEventBeforeRestarting) {
    Run(Command(kCommandRestartMachine));
    ASSERT_EQ(manager.EventsOf(38).size(), 1u);
    // The test device records the reason it was given, which must be the text for a remote
    // command.
    EXPECT_EQ(device->restarts, std::vector<std::u16string>{u"remote command"});
}

TEST_F(DispatchTest, DiagnosticInformationIsCappedAtTheLimit) {
    // The attachment is as long as what the device wrote, ten bytes here, and is not padded to the
    // limit.
    device->diagnostic.assign(10, 0xAB);
    SCaptureDeviceCommand command = Command(kCommandRequestDiagnosticInformation);
    command.Index = 1;
    command.MonitorsChain = u"5";
    Run(command);
    ASSERT_EQ(manager.messages.size(), 1u);
    EXPECT_EQ(manager.messages[0].Message.Type, 13);
    EXPECT_EQ(manager.messages[0].Attachment.size(), 10u);

    // A device that claims more than it may write sends no more than the block holds.
    manager.messages.clear();
    device->diagnosticLength = 1'000'000;
    Run(command);
    ASSERT_EQ(manager.messages.size(), 1u);
    EXPECT_LE(manager.messages[0].Attachment.size(), static_cast<size_t>(kDiagnosticInformationLimit));
}

TEST_F(DispatchTest, MediaOutputStreamStartsAndStops) {
    device->Configuration().VideoChannelsQuantity = 1;
    // The device is prepared again after the quantity is set, so that video channel 0 exists when
    // the stream command names it.
    device->PrepareDevice(true);
    SCaptureDeviceCommand set = Command(kCommandSetMediaOutputStream);
    set.Index = 0;
    set.Enable = true;
    set.Name = u"Out";
    set.VideoChannel = 0;
    Run(set);
    ASSERT_EQ(manager.streams.size(), 1u);
    EXPECT_EQ(manager.streams[0].Name, "Out");
    EXPECT_EQ(device->GetRunningMediaOutputStreamCount(), 1);

    SCaptureDeviceCommand remove = Command(kCommandDeleteMediaOutputStream);
    remove.Index = 0;
    Run(remove);
    EXPECT_EQ(manager.stream.stops, 1);
    // Stopping the stream is not enough: the reference to it must be given back too, which brings
    // the count to 0.
    EXPECT_EQ(manager.stream.refs, 0);
    EXPECT_EQ(manager.EventsOf(39).size(), 1u);
    EXPECT_EQ(device->GetRunningMediaOutputStreamCount(), 0);
}

// The conversation a command came through: its id goes with the client stream the command starts,
// so the stream leaves through the same side of the network; a command of the server itself has none.
class FixedCommandContext final : public INetworkCommandContext {
  public:
    explicit FixedCommandContext(uintptr_t id) : m_id(id) {}
    uintptr_t GetCommandContextID() override { return m_id; }

  private:
    uintptr_t m_id;
};

TEST_F(DispatchTest, MediaOutputStreamCarriesTheCommandContextId) {
    device->Configuration().VideoChannelsQuantity = 1;
    device->PrepareDevice(true);
    SCaptureDeviceCommand set = Command(kCommandSetMediaOutputStream);
    set.Enable = true;
    set.Name = u"Out";
    set.VideoChannel = 0;
    FixedCommandContext context(0x5EED0040u);
    struct Case {
        INetworkCommandContext* pContext;
        uintptr_t expected;
    } cases[] = {{&context, 0x5EED0040u}, {nullptr, 0}};
    // Each pass uses its own index, so the second command adds a stream and does not replace the
    // first. HandleCommand is called directly because the context has to be passed in; without a
    // context the stream gets the id 0.
    for (size_t i = 0; i < 2; ++i) {
        set.Index = static_cast<int32_t>(i);
        device->HandleCommand(cases[i].pContext, &set);
        ASSERT_EQ(manager.streams.size(), i + 1);
        EXPECT_EQ(manager.streams[i].CommandContextId, cases[i].expected) << i;
    }
}

TEST_F(DispatchTest, TimezoneArmsTheTimeCheck) {
    SCaptureDeviceCommand command = Command(kCommandSetTimezone);
    command.Name = u"CET";
    command.Value = 60;
    command.DST = true;
    Run(command);
    EXPECT_EQ(device->GetRules()->TimeRules.ZoneName, u"CET");
    EXPECT_EQ(device->GetRules()->TimeRules.ZoneMinutes, 60);
    // Besides storing the zone, the command moves the manager's time check counter to 3599.
    EXPECT_EQ(manager.timeCheckCounter, 3599);
}

// The new name must reach both the status and the rename event, so that a receiver of the event
// need not ask for the status.
TEST_F(DispatchTest, SetDeviceNamePostsTheRename) {
    SCaptureDeviceCommand command = Command(kCommandSetDeviceName);
    command.Name = u"Shed";
    Run(command);
    EXPECT_EQ(device->GetStatus()->Name, u"Shed");
    ASSERT_EQ(manager.EventsOf(kDeviceEventDeviceRename).size(), 1u);
    EXPECT_EQ(manager.EventsOf(kDeviceEventDeviceRename)[0].Name, u"Shed");
}

}  // namespace
