// The server side of capture devices: a device peer written in Python logs in over loopback, reports
// its records and events, receives a monitor's command and answers it; the monitor side gets what the
// routing gives it. Handlers are also driven directly over in-memory conversations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/MessageBuffer.h"
#include "connection/MessagingConnectionContext.h"
#include "foundation/TimeHelpers.h"
#include "media/LocationsHistoryFile.h"
#include "records/BinaryPacketInfo.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MonitorMessage.h"
#include "server/channels/EventsHistory.h"
#include "server/collections/AccessLists.h"
#include "server/collections/AccessProfile.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/MonitorChannelsMap.h"
#include "server/messages/DevicePaths.h"
#include "server/messages/LoginPacing.h"
#include "tests/server/DeviceTestSupport.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/CommandOutput.h"
#include "tests/server/doubles/FakeMonitorConversation.h"
#include "tests/server/doubles/FakeMonitorHandler.h"
#include "tests/support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

bool HasLine(const std::string& output, const std::string& line) {
    for (const std::string& l : OutputLines(output))
        if (l == line) return true;
    return false;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An access file naming device 1001 with the password "secret" (loopback peers stay trusted otherwise).
std::string WriteAccessFile(const ScratchDirectory& dir) {
    const std::string path = dir.File("access.xml");
    EXPECT_TRUE(
        WriteBytesToFile(path, "<Access DefaultLevel='3'><Device ID='1001' Password='secret'/></Access>"));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    return path;
}

std::string XmlPeer(const std::string& arguments, int timeoutSeconds = 90) {
    const SShellResult result = RunShellWithInput(
        "python3 " + SourcePath("tests/tools/xml_peer.py") + " " + arguments, "", timeoutSeconds);
    EXPECT_EQ(0, result.exitCode) << result.output;
    return result.output;
}

class DeviceLoopbackTest : public ManagerLoopbackFixture {};

// The whole path over loopback: login with the listed password, records and an event to a monitor
// (passwords removed), the monitor's command to the device with the monitor's id in front of the
// chain, the reply routed one hop back, the device's departure reported, and the events history.
TEST_F(DeviceLoopbackTest, DevicePeerReachesMonitorAndAnswersItsCommand) {
    ScratchDirectory dir;
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.manager->LoadAccessFile(WriteAccessFile(dir)));
    server.manager->SetDataRoot(dir.FileW("data"));
    ASSERT_TRUE(server.Start());

    const std::string handshake = dir.File("hs");
    fs::create_directory(handshake);
    std::string output;
    std::thread peer(
        [&] { output = XmlPeer("pair " + std::to_string(server.TCPPort()) + " 1001 secret " + handshake); });

    // While the device is connected: a storage command for its conversation by id is refused.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(handshake + "/device_up"); }, 60'000));
    CStickyPtr<CCaptureDeviceChannel> channel;
    ASSERT_NE(nullptr, server.manager->GetDeviceChannelsMap()->FindDevice(1001, channel));
    CConnectionContextsList::ContextRef deviceContext;
    ASSERT_NE(nullptr, channel->GetDefaultConnection(deviceContext));
    SCaptureDeviceCommand storage;
    storage.Type = 35;
    storage.MachineRole = 2;
    storage.DeviceID = static_cast<int32_t>(deviceContext->GetContextId());
    EXPECT_FALSE(server.manager->SendCommandToDevice(storage, nullptr));
    EXPECT_TRUE(logger.Contains(u"Failed to find connection for server indexed device command"));
    EXPECT_FALSE(server.manager->AllowCaptureDeviceCommand(storage, deviceContext.Get()));
    ASSERT_TRUE(WriteBytesToFile(handshake + "/checked", "1"));

    peer.join();
    const std::vector<std::string> lines = OutputLines(output);
    ASSERT_FALSE(lines.empty());
    const std::string monitorId = lines[0].substr(std::string("monitor id ").size());
    EXPECT_NE("none", monitorId) << output;
    EXPECT_TRUE(HasLine(output, "monitor config 1001 secrets=False")) << output;
    EXPECT_TRUE(HasLine(output, "monitor event Input Port Value Set")) << output;
    EXPECT_TRUE(HasLine(output, "device command Set Device Name " + monitorId + ",1")) << output;
    EXPECT_TRUE(HasLine(output, "monitor reply renamed chain=1")) << output;
    EXPECT_TRUE(HasLine(output, "monitor disconnection 1001")) << output;

    // The device left the map; its connection, departure and event are in the day's events file,
    // which the history's own reader and the Python reader of the format both read back.
    EXPECT_TRUE(WaitFor([&] { return !server.manager->IsDeviceKnown(1001); }));
    const std::u16string wstrPath = server.manager->GetEventsHistory()->GetCurrentFilePath();
    ASSERT_FALSE(wstrPath.empty());
    const std::string path = device_test::Utf8(wstrPath);
    const std::string text = ReadWhole(path);
    std::vector<std::string> types;
    std::istringstream fileLines(text);
    for (std::string line; std::getline(fileLines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        SEventsHistoryEntry entry;
        ASSERT_TRUE(CEventsHistory::ParseLine(line, entry)) << line;
        EXPECT_EQ(1001, entry.event.DeviceID);
        types.push_back(std::to_string(entry.event.Type));
    }
    EXPECT_EQ((std::vector<std::string>{"25", "36", "26"}), types) << text;
    const SShellResult read = RunShellWithInput(
        "python3 " + SourcePath("tests/server/scripts/history_reader.py") + " events '" + path + "'", "", 30);
    EXPECT_EQ(0, read.exitCode) << read.output;
    EXPECT_NE(std::string::npos, read.output.find("Device Connected")) << read.output;
    EXPECT_NE(std::string::npos, read.output.find("Device Disconnected")) << read.output;
}

// Wrong or missing passwords of a listed device are refused even from a trusted loopback peer; an
// unlisted device is taken under loopback trust.
TEST_F(DeviceLoopbackTest, ListedDeviceAlwaysProvesItsPassword) {
    ScratchDirectory dir;
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.manager->LoadAccessFile(WriteAccessFile(dir)));
    ASSERT_TRUE(server.Start());
    struct Case {
        const char* id;
        const char* password;
        bool accepted;
    } cases[] = {{"1001", "wrong", false}, {"1001", "''", false}, {"1002", "anything", true}};
    for (const Case& c : cases) {
        logger.Clear();
        const std::string output = XmlPeer(std::string("device ") + std::to_string(server.TCPPort()) + " " +
                                           c.id + " " + c.password + " Dev");
        EXPECT_TRUE(HasLine(output, "sent")) << output;
        EXPECT_EQ(!c.accepted, logger.Contains(u"Device Rejection (internal permissions)"))
            << c.id << c.password;
        // The refused device is told why on the wire; an accepted one hears no error.
        EXPECT_EQ(!c.accepted, HasLine(output, "error Device Rejection (internal permissions)")) << output;
        EXPECT_EQ(c.accepted, logger.Contains(u"Found Capture Device")) << c.id << c.password;
        // A refused device's status and events are dropped as from an unknown device.
        if (!c.accepted) EXPECT_TRUE(logger.Contains(u"Event rejected because device is offline"));
    }
}

// A mobile streaming application's device is admitted under the streaming-application limit: with
// the limit 0 (as the server starts) it is refused with "Device not allowed" and never listed; with
// room it is listed and counted, and its departure gives the admission back.
TEST_F(DeviceLoopbackTest, StreamingApplicationDevicesPassTheirAdmission) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const std::string port = std::to_string(server.TCPPort());
    struct Case {
        int32_t iLimit;
        const char* expected;
        bool bAdmitted;
    } const cases[] = {{0, "error Device not allowed", false}, {-1, "admitted", true}, {1, "admitted", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iLimit);
        logger.Clear();
        server.manager->SetStreamingAppLimit(c.iLimit);
        const std::string output = XmlPeer("streamer " + port + " 1500 pw");
        EXPECT_TRUE(HasLine(output, c.expected)) << output;
        EXPECT_EQ(!c.bAdmitted, logger.Contains(u"Capture Device Rejection (mobile streamers limit reached)"));
        EXPECT_EQ(c.bAdmitted, logger.Contains(u"Found Capture Device"));
        // The peer closed: the device left, and with it its admission.
        EXPECT_TRUE(WaitFor([&] { return !server.manager->IsDeviceKnown(1500); }));
        EXPECT_EQ(0, server.manager->GetStreamingAppCount());
    }
    // A plain device is not asked for the admission, whatever the limit.
    server.manager->SetStreamingAppLimit(0);
    logger.Clear();
    const std::string output = XmlPeer("device " + port + " 1501 pw Plain");
    EXPECT_TRUE(HasLine(output, "sent")) << output;
    EXPECT_TRUE(logger.Contains(u"Found Capture Device"));
    EXPECT_FALSE(logger.Contains(u"Capture Device Rejection (mobile streamers limit reached)"));
}

// ---- Handlers driven directly over in-memory conversations ----

class DeviceHandlersTest : public ::testing::Test {
  protected:
    DeviceHandlersTest() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetLogger(&logger);
    }
    ~DeviceHandlersTest() override { manager->ReleaseAllResources(); }

    CMemoryLogger logger{kLogLevelChatter};
    CStickyPtr<CMessagingProtocolManagement> manager;
};

// The admission counts a streaming application's device once: a second conversation of the same
// device joins its entry without a second count, a second device finds the limit reached, and the
// count drops when the device's conversations end.
TEST_F(DeviceHandlersTest, AStreamingApplicationIsCountedOncePerDevice) {
    manager->SetStreamingAppLimit(1);
    const char* const kConfig = "<qvx:CaptureDeviceConfig qvx:DeviceID='31'/>";
    auto first = std::make_unique<device_test::MemoryConversation>(manager.Get(), "127.0.0.1");
    auto again = std::make_unique<device_test::MemoryConversation>(manager.Get(), "127.0.0.1");
    device_test::MemoryConversation other(manager.Get(), "127.0.0.1");
    for (auto* pConversation : {first.get(), again.get(), &other})
        pConversation->Context()->SetNodeAttributes(15, 5, 1, false, false, false);
    ASSERT_TRUE(first->Deliver(kConfig, &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage));
    EXPECT_TRUE(manager->IsDeviceKnown(31));
    EXPECT_EQ(1, manager->GetStreamingAppCount());
    ASSERT_TRUE(again->Deliver(kConfig, &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage));
    EXPECT_EQ(1, manager->GetStreamingAppCount());
    EXPECT_FALSE(logger.Contains(u"Capture Device Rejection (mobile streamers limit reached)"));
    ASSERT_TRUE(other.Deliver("<qvx:CaptureDeviceConfig qvx:DeviceID='32'/>",
                              &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage));
    EXPECT_FALSE(manager->IsDeviceKnown(32));
    EXPECT_TRUE(logger.Contains(u"Capture Device Rejection (mobile streamers limit reached)"));
    EXPECT_EQ(1, manager->GetStreamingAppCount());
    first.reset();
    again.reset();
    EXPECT_FALSE(manager->IsDeviceKnown(31));
    EXPECT_EQ(0, manager->GetStreamingAppCount());
}

TEST_F(DeviceHandlersTest, EventChecksRejectWithTheirTexts) {
    device_test::MemoryConversation device8(manager.Get(), "127.0.0.1");
    device_test::MemoryConversation device7(manager.Get(), "127.0.0.1");
    ASSERT_TRUE(device7.Deliver("<qvx:CaptureDeviceConfig qvx:DeviceID='7'/>",
                                &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage));
    ASSERT_TRUE(device8.Deliver("<qvx:CaptureDeviceConfig qvx:DeviceID='8'/>",
                                &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage));
    ASSERT_TRUE(manager->IsDeviceKnown(7));
    struct Case {
        const char* element;
        const char16_t* log;  // null: accepted
    } cases[] = {
        {"<qvx:CaptureDeviceEvent qvx:Type='No Such Event' qvx:DeviceID='8'/>",
         u"Event rejected because event type is unknown."},
        {"<qvx:CaptureDeviceEvent qvx:Type='Device Oversleep'/>",
         u"Event rejected because device is unspecified."},
        {"<qvx:CaptureDeviceEvent qvx:Type='Input Port Value Set' qvx:DeviceID='9' qvx:Index='0'/>",
         u"Event rejected because device is offline"},
        {"<qvx:CaptureDeviceEvent qvx:Type='Input Port Value Set' qvx:DeviceID='7' qvx:Index='0'/>",
         u"Event rejected because of invalid device context"},
        {"<qvx:CaptureDeviceEvent qvx:Type='Device Oversleep' qvx:DeviceID='9'/>", nullptr},
        {"<qvx:CaptureDeviceEvent qvx:Type='Input Port Value Set' qvx:DeviceID='8' qvx:Index='0'/>", nullptr},
    };
    CStickyPtr<FakeMonitorHandler> handler = MakeSticky<FakeMonitorHandler>();
    manager->RegisterMonitorHandler(handler.Get());
    for (const Case& c : cases) {
        logger.Clear();
        const size_t before = device_test::Count(handler.Get(), "OnDeviceEvent");
        device8.Deliver(c.element, &CMessagingProtocolManagement::HandleCaptureDeviceEvent);
        if (c.log != nullptr) {
            EXPECT_TRUE(logger.Contains(c.log)) << c.element;
            EXPECT_EQ(before, device_test::Count(handler.Get(), "OnDeviceEvent")) << c.element;
        } else {
            EXPECT_EQ(before + 1, device_test::Count(handler.Get(), "OnDeviceEvent")) << c.element;
        }
    }
}

TEST_F(DeviceHandlersTest, ConfigurationRefusalsAndReconnection) {
    device_test::MemoryConversation first(manager.Get(), "127.0.0.1");
    first.Deliver("<qvx:CaptureDeviceConfig qvx:DeviceID='0'/>",
                  &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage);
    EXPECT_TRUE(logger.Contains(u"Invalid device identifier"));
    EXPECT_EQ(0u, manager->GetDeviceChannelsMap()->GetCount());

    CStickyPtr<FakeMonitorHandler> handler = MakeSticky<FakeMonitorHandler>();
    manager->RegisterMonitorHandler(handler.Get());
    first.Deliver("<qvx:CaptureDeviceConfig qvx:DeviceID='5'/>",
                  &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage);
    first.Deliver("<qvx:CaptureDeviceConfig qvx:DeviceID='5'/>",
                  &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage);
    // One "Device Connected" for the first configuration only.
    EXPECT_EQ(1u, device_test::Count(handler.Get(), "OnDeviceEvent"));
    EXPECT_EQ(2u, device_test::Count(handler.Get(), "OnDeviceConfiguration"));

    // The concurrent-devices limit refuses a second device but merges the first one's new route.
    manager->SetConcurrentDevicesLimit(1);
    device_test::MemoryConversation second(manager.Get(), "127.0.0.1");
    second.Deliver("<qvx:CaptureDeviceConfig qvx:DeviceID='6'/>",
                   &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage);
    EXPECT_TRUE(logger.Contains(u"Concurrent Devices Limit Reached"));
    second.Deliver("<qvx:CaptureDeviceConfig qvx:DeviceID='5'/>",
                   &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage);
    EXPECT_TRUE(manager->VerifyContextForDevice(5, second.Context()));
    EXPECT_TRUE(manager->VerifyContextForDevice(5, first.Context()));
    EXPECT_FALSE(manager->IsDeviceKnown(6));

    // Status only from a conversation of the device; the stored status answers the last-known query.
    device_test::MemoryConversation stranger(manager.Get(), "127.0.0.1");
    stranger.Deliver(
        "<qvx:CaptureDeviceStatus qvx:DeviceID='5'><qvx:Name>Intruder</qvx:Name></qvx:CaptureDeviceStatus>",
        &CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage);
    CCaptureDeviceStatus status;
    EXPECT_FALSE(manager->GetLastDeviceStatus(5, &status));  // never received: another id
    second.Deliver(
        "<qvx:CaptureDeviceStatus qvx:DeviceID='5'><qvx:Name>Cam</qvx:Name></qvx:CaptureDeviceStatus>",
        &CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage);
    ASSERT_TRUE(manager->GetLastDeviceStatus(5, &status));
    std::u16string name;
    ASSERT_TRUE(manager->GetLastDeviceName(5, &name));
    EXPECT_EQ(u"Cam", name);
}

// Once an address has failed often, its configurations are decided one at a time and those that come
// before its turn are refused unchecked; a conversation that keeps sending them faster than a device
// ever does is closed, so the rest of its flood is never read. Another conversation of the address
// that sends one now and then stays open.
TEST_F(DeviceHandlersTest, AConversationSendingConfigurationsFasterThanTheyAreDecidedIsClosed) {
    ScratchDirectory dir;
    const std::string path = dir.File("access.xml");
    ASSERT_TRUE(WriteBytesToFile(
        path, "<Access DefaultLevel='3' LoopbackTrust='false'><Device ID='5' Password='pw'/></Access>"));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    ASSERT_TRUE(manager->LoadAccessFile(path));
    const char* const kWrong = "<qvx:CaptureDeviceConfig qvx:DeviceID='5' qvx:Password='wrong'/>";
    auto guesserConnection = MakeSticky<MemoryConnection>();
    device_test::MemoryConversation guesser(manager.Get(), "127.0.0.1", guesserConnection);
    auto deviceConnection = MakeSticky<MemoryConnection>();
    device_test::MemoryConversation device(manager.Get(), "127.0.0.1", deviceConnection);
    // Decided one by one up to the threshold (each refusal logged), then paced.
    for (int32_t i = 0; i < CLoginPacing::kAddressThreshold; ++i)
        guesser.Deliver(kWrong, &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage);
    EXPECT_EQ(csConnected, guesserConnection->GetConnectionState());
    int sent = 0;
    while (guesserConnection->GetConnectionState() == csConnected &&
           sent < 4 * CLoginPacing::kMaxUncheckedPerConversation) {
        guesser.Deliver(kWrong, &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage);
        ++sent;
    }
    EXPECT_EQ(csDisconnected, guesserConnection->GetConnectionState());
    EXPECT_GT(sent, CLoginPacing::kMaxUncheckedPerConversation);
    device.Deliver("<qvx:CaptureDeviceConfig qvx:DeviceID='5' qvx:Password='pw'/>",
                   &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage);
    EXPECT_EQ(csConnected, deviceConnection->GetConnectionState());
}

// A large configuration's login is decided from its start as the whole configuration's would be
// (pacing, id, password; refusals logged and counted), and the whole one that follows an admitted
// start is handled without taking a second login turn: a paced address's device is listed.
TEST_F(DeviceHandlersTest, TheStartOfALargeConfigurationDecidesItsLoginOnce) {
    ScratchDirectory dir;
    const std::string path = dir.File("access.xml");
    ASSERT_TRUE(WriteBytesToFile(
        path, "<Access DefaultLevel='3' LoopbackTrust='false'><Device ID='5' Password='pw'/></Access>"));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    ASSERT_TRUE(manager->LoadAccessFile(path));
    const auto start = [](const char* attributes) {
        return std::string("<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:CaptureDeviceConfig ") + attributes +
               "></qvx:CaptureDeviceConfig></qvx:Message>";
    };
    device_test::MemoryConversation guesser(manager.Get(), "127.0.0.1");
    EXPECT_FALSE(manager->AdmitDeviceLoginStart(guesser.Context(), start("qvx:DeviceID='0'")));
    EXPECT_TRUE(logger.Contains(u"Invalid device identifier"));
    EXPECT_FALSE(manager->AdmitDeviceLoginStart(guesser.Context(), "<qvx:Message"));
    // Wrong passwords are refused and logged until the address is paced.
    for (int32_t i = 0; i < CLoginPacing::kAddressThreshold; ++i)
        EXPECT_FALSE(manager->AdmitDeviceLoginStart(guesser.Context(), start("qvx:DeviceID='5' qvx:Password='x'")));
    EXPECT_TRUE(logger.Contains(u"Device Rejection (internal permissions)"));
    EXPECT_EQ(0, guesser.Context()->TakeAdmittedDeviceLogin());
    // The address's next turn goes to the right password's start; its whole configuration follows.
    auto deviceConnection = MakeSticky<MemoryConnection>();
    device_test::MemoryConversation device(manager.Get(), "127.0.0.1", deviceConnection);
    ASSERT_TRUE(manager->AdmitDeviceLoginStart(device.Context(), start("qvx:DeviceID='5' qvx:Password='pw'")));
    EXPECT_FALSE(manager->AdmitDeviceLoginStart(guesser.Context(), start("qvx:DeviceID='5' qvx:Password='pw'")));
    device.Deliver("<qvx:CaptureDeviceConfig qvx:DeviceID='5' qvx:Password='pw'/>",
                   &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage);
    EXPECT_TRUE(manager->VerifyContextForDevice(5, device.Context()));
    EXPECT_EQ(0, device.Context()->TakeAdmittedDeviceLogin());
}

TEST_F(DeviceHandlersTest, MonitorMessagesFollowTheChain) {
    CStickyPtr<FakeMonitorConversation> near =
        MakeSticky<FakeMonitorConversation>(EConversationClass::Operator);
    CStickyPtr<CMonitorChannel> channel = MakeSticky<CMonitorChannel>();
    channel->SetConnectionContext(near.Get());
    const int32_t iMonitorId = manager->GetMonitorChannelsMap()->AddMonitorChannel(channel.Get());
    CStickyPtr<FakeMonitorHandler> handler = MakeSticky<FakeMonitorHandler>();
    // The manager's own handlers (the recorders) come first: the test's handler has the id it is given.
    const int32_t iHandlerId = manager->RegisterMonitorHandler(handler.Get());

    struct Case {
        std::u16string chain;
        int32_t deviceId;
        bool delivered;
        size_t monitorMessages;  // what the near monitor has afterwards
        const char16_t* log;     // expected log text, or null
    } cases[] = {
        {std::u16string(u"99,3"), 0, false, 0, u"Failed to find monitor channel for monitor message"},
        {device_test::Utf16(std::to_string(iMonitorId)) + u",3", 0, true, 1, nullptr},
        {std::u16string(), 77, false, 1, u"Missing device for monitor message"},
        {std::u16string(), 0, false, 1, u"Unable to forward monitor message"},
    };
    for (const Case& c : cases) {
        logger.Clear();
        SMonitorMessage message;
        message.Type = 4;
        message.DeviceID = c.deviceId;
        message.MonitorsChain = c.chain;
        message.Text = u"hello";
        EXPECT_EQ(c.delivered, manager->DistributeMonitorMessage(message, 4));
        EXPECT_EQ(c.monitorMessages, near->MessageCount());
        if (c.log != nullptr) EXPECT_TRUE(logger.Contains(c.log)) << device_test::Utf8(c.chain);
    }
    // One hop back: the chain left for the next hop is "3".
    ASSERT_EQ(1u, near->MessageCount());
    EXPECT_NE(std::string::npos, near->messages[0].find("<qvx:MonitorsChain>3</qvx:MonitorsChain>"));

    // An empty chain is a final hop with id 0: every local monitor handler had both such messages.
    EXPECT_EQ(2u, device_test::Count(handler.Get(), "OnMonitorMessage"));
    // The last id of a chain is the final hop: the local monitor handler of that id.
    SMonitorMessage last;
    last.Type = 4;
    last.MonitorsChain = device_test::Utf16(std::to_string(iHandlerId));
    EXPECT_TRUE(manager->DistributeMonitorMessage(last, 4));
    EXPECT_EQ(3u, device_test::Count(handler.Get(), "OnMonitorMessage"));
    // Stream headers never travel as routed messages; other messages go on.
    SMonitorMessage header;
    header.Type = 5;
    EXPECT_TRUE(manager->FilterMonitorMessage(header));
    SMonitorMessage text;
    text.Type = 4;
    EXPECT_FALSE(manager->FilterMonitorMessage(text));
}

TEST_F(DeviceHandlersTest, CommandsCheckLevelsAndChannelAttributes) {
    // A remote peer (level 1 without a file) is refused; the server itself (no context) may.
    device_test::MemoryConversation remote(manager.Get(), "192.0.2.7");
    SCaptureDeviceCommand command;
    command.Type = 7;  // "Set Device Name": level 8
    command.DeviceID = 5;
    EXPECT_FALSE(manager->AllowCaptureDeviceCommand(command, remote.Context()));
    EXPECT_TRUE(logger.Contains(u"Command Rejection (internal permissions)"));
    EXPECT_TRUE(manager->AllowCaptureDeviceCommand(command, nullptr));
    // No device: nothing to deliver to.
    EXPECT_FALSE(manager->SendCommandToDevice(command, nullptr));
    EXPECT_TRUE(logger.Contains(u"Failed to find channel for device command"));
}

TEST_F(DeviceHandlersTest, LocationsReachTheMapAndReadBackFromTheHistory) {
    ScratchDirectory dir;
    manager->SetDataRoot(dir.FileW("data"));
    const FileTime start = GetUTCFileTime();
    for (int i = 0; i < 2; ++i) {
        SDeviceLocation location;
        location.m_dwDeviceID = 5;
        location.m_dwFlags = 0x8;
        location.m_dLatitude = 10.5 + i;
        location.m_dLongitude = 20.25;
        bool bNew = false;
        manager->AcceptDeviceLocation(location, &bNew);
        EXPECT_EQ(i == 0, bNew);
    }
    SDeviceLocation newest;
    ASSERT_TRUE(manager->GetDeviceLocation(5, &newest));
    EXPECT_EQ(11.5, newest.m_dLatitude);
    EXPECT_EQ(0u, newest.m_dwFlags & 0x100);  // not the first any more

    const std::u16string wstrPath = manager->GetLocationsHistory()->GetCurrentFilePath();
    ASSERT_FALSE(wstrPath.empty());
    manager->GetLocationsHistory()->CloseFile();
    CLocationsHistoryFile file;
    ASSERT_TRUE(file.OpenFile(wstrPath));
    SDeviceLocation found;
    EXPECT_GE(file.FindByTime(5, start + 3600 * kFileTimeTicksPerSecond, found), 2);
    EXPECT_EQ(11.5, found.m_dLatitude);
    file.CloseFile();
    const SShellResult python =
        RunShellWithInput("python3 " + SourcePath("tests/server/scripts/history_reader.py") + " locations '" +
                              device_test::Utf8(wstrPath) + "'",
                          "", 30);
    EXPECT_EQ(0, python.exitCode) << python.output;
    EXPECT_EQ(2u, OutputLines(python.output).size()) << python.output;
}

TEST_F(DeviceHandlersTest, ChannelAttributesBelowAdministrativeKeepNameAndEnabledState) {
    ScratchDirectory dir;
    const std::string path = dir.File("access.xml");
    ASSERT_TRUE(WriteBytesToFile(path,
                                 "<Access DefaultLevel='7' LoopbackTrust='false' AcceptUnknownUsers='true'>"
                                 "<Device ID='5' Password='pw'/></Access>"));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    ASSERT_TRUE(manager->LoadAccessFile(path));
    device_test::MemoryConversation device(manager.Get(), "127.0.0.1");
    device.Deliver("<qvx:CaptureDeviceConfig qvx:DeviceID='5' qvx:Password='wrong'/>",
                   &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage);
    EXPECT_TRUE(logger.Contains(u"Device Rejection (internal permissions)"));
    EXPECT_FALSE(manager->IsDeviceKnown(5));
    device.Deliver("<qvx:CaptureDeviceConfig qvx:DeviceID='5' qvx:Password='pw'/>",
                   &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage);
    ASSERT_TRUE(manager->IsDeviceKnown(5));
    CCaptureDeviceConfiguration kept;
    ASSERT_TRUE(manager->GetLastDeviceConfiguration(5, &kept));
    EXPECT_TRUE(kept.Password.empty());  // never kept by the server
    device.Deliver(
        "<qvx:CaptureDeviceStatus qvx:DeviceID='5'><qvx:VideoChannels><qvx:VideoChannel>"
        "<qvx:Name>Front</qvx:Name><qvx:Enable>true</qvx:Enable></qvx:VideoChannel>"
        "</qvx:VideoChannels></qvx:CaptureDeviceStatus>",
        &CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage);

    device_test::MemoryConversation user(manager.Get(), "127.0.0.1");
    ASSERT_EQ(7, manager->GetDeviceAccessLevel(5, user.Context()));
    struct Case {
        int32_t index;
        CMessagingConnectionContext* pContext;
        std::u16string name;
        bool enable;
    } cases[] = {
        {0, user.Context(), u"Front", true},  // level 7: the channel's own name and state
        {3, user.Context(), u"Back", false},  // no such channel: the name stays, disabled
        {0, nullptr, u"Back", false},         // the server itself (level 8) changes both
    };
    for (const Case& c : cases) {
        SCaptureDeviceCommand command;
        command.Type = 11;  // "Set Channel Attributes"
        command.DeviceID = 5;
        command.MediaType = 1;
        command.Index = c.index;
        command.Name = u"Back";
        command.Enable = false;
        ASSERT_TRUE(manager->AllowCaptureDeviceCommand(command, c.pContext)) << c.index;
        EXPECT_EQ(c.name, command.Name) << c.index;
        EXPECT_EQ(c.enable, command.Enable) << c.index;
    }
}

TEST(DevicePathsTest, PeerNamesStayBelowTheirRoot) {
    struct Case {
        std::u16string path;
        bool folder;  // as a folder path; else as a file name
        bool accepted;
        std::u16string normalized;
    } cases[] = {
        {u"", true, true, u""},
        {u"a/b c", true, true, u"a/b c"},
        {u"a\\b", true, true, u"a/b"},
        {u"../etc", true, false, u""},
        {u"a/../../b", true, false, u""},
        {u"/etc", true, false, u""},
        {u"\\server\\share", true, false, u""},
        {u"C:\\Windows", true, false, u""},
        {u"a//b", true, false, u""},
        {u"a/", true, false, u""},
        {std::u16string(u"a\0b", 3), true, false, u""},
        {u"report.txt", false, true, u""},
        {u"..", false, false, u""},
        {u".", false, false, u""},
        {u"a/b.txt", false, false, u""},
        {u"a\\b.txt", false, false, u""},
        {u"", false, false, u""},
        {std::u16string(300, u'x'), false, false, u""},
    };
    for (const Case& c : cases) {
        std::u16string normalized;
        const bool accepted =
            c.folder ? NormalizeSafeRelativePath(c.path, &normalized) : IsSafePlainFileName(c.path);
        EXPECT_EQ(c.accepted, accepted) << device_test::Utf8(c.path);
        if (c.folder && accepted) EXPECT_EQ(c.normalized, normalized) << device_test::Utf8(c.path);
    }
}

TEST_F(DeviceHandlersTest, PublishedFilesLandUnderTheDownloadsRootOnly) {
    ScratchDirectory dir;
    const std::u16string root = dir.FileW("downloads");
    manager->SetFileTransferRoots(dir.FileW("recordings"), u"", root);
    manager->SetLocalTimeReader([](SDateTime* pTime) { *pTime = SDateTime(2024, 5, 6, 9, 5, 7); });
    const std::string data = "published bytes";
    const uint8_t* pData = reinterpret_cast<const uint8_t*>(data.data());
    std::u16string address;
    ASSERT_EQ(0, manager->PublishFileData(u"10.0.0.1", u"my folder", u"a.txt", pData, data.size(), &address));
    EXPECT_EQ(u"http://10.0.0.1:12654/Downloads/my+folder/09_05_07_a.txt", address);
    EXPECT_EQ(data, ReadWhole(dir.File("downloads/my folder/09_05_07_a.txt")));
    struct Case {
        std::u16string folder;
        std::u16string name;
        int64_t length;
        int32_t result;
    } cases[] = {
        {u"../outside", u"a.txt", 1, 5},
        {u"", u"../a.txt", 1, 5},
        {u"/tmp", u"a.txt", 1, 5},
        {u"", u"a.txt", CMessagingProtocolManagement::kMaxPublishedFileSize + 1, 5},
        {u"", u"a.txt", -1, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, manager->PublishFileData(u"h", c.folder, c.name, pData, c.length, nullptr))
            << device_test::Utf8(c.folder) << " " << device_test::Utf8(c.name);
    }
    EXPECT_FALSE(fs::exists(dir.File("outside")));
    // Without a downloads root nothing is written; an invalid date neither.
    manager->SetFileTransferRoots(u"", u"", u"");
    EXPECT_EQ(3, manager->PublishFileData(u"h", u"", u"a.txt", pData, 1, nullptr));
    manager->SetLocalTimeReader([](SDateTime* pTime) { *pTime = SDateTime(2012, 5, 6, 9, 5, 7); });
    EXPECT_EQ(2, manager->PublishFileData(u"h", u"", u"a.txt", pData, 1, nullptr));
    manager->SetLocalTimeReader(nullptr);
}

TEST_F(DeviceHandlersTest, StorageTestReportsItsState) {
    ScratchDirectory dir;
    manager->SetFileTransferRoots(u"", u"", u"");
    manager->CheckStorageFunctionalState();
    EXPECT_EQ(6, manager->GetStorageFreeSpaceState());
    manager->SetFileTransferRoots(dir.FileW(""), u"", u"");
    manager->CheckStorageFunctionalState();
    // A writable scratch folder on a real volume: usable, or small/low on this machine's disk.
    const int32_t iState = manager->GetStorageFreeSpaceState();
    EXPECT_TRUE(iState == 1 || iState == 3 || iState == 4) << iState;
    EXPECT_FALSE(fs::exists(dir.File("TestFile.tmp")));
}

// The housekeeping task checks the storage again and gives back the one manager reference its
// scheduling took.
TEST_F(DeviceHandlersTest, HousekeepingTaskChecksTheStorageAndReleasesItsReference) {
    ScratchDirectory dir;
    manager->SetFileTransferRoots(u"", u"", u"");
    manager->CheckStorageFunctionalState();
    ASSERT_EQ(6, manager->GetStorageFreeSpaceState());
    manager->SetFileTransferRoots(dir.FileW(""), u"", u"");
    const int32_t iRefs = manager->AddRef();
    manager->TaskToHandleLocalRecordingConfigurationChange(nullptr, 0, 0, nullptr);
    EXPECT_EQ(iRefs, manager->AddRef());  // the task's reference went: this one counts to the same
    manager->Release();
    const int32_t iState = manager->GetStorageFreeSpaceState();
    EXPECT_TRUE(iState == 1 || iState == 3 || iState == 4) << iState;
}

}  // namespace
