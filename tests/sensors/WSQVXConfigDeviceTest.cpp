/*
 * Drives a CWSQVXConfigDevice through its public calls and judges it by what it sends upward.
 * Commands enter through HandleCommand, and the answers come back as DistributeMonitorMessage
 * calls that a recording manager copies for the tests to read. The fixture links that recorder
 * before Init, then sets the identity and starts the web extension without any wire spec, so its
 * tests see the device with no coordinator. The one test outside the fixture names a simulated bus
 * before Init and talks to a separate simulator process, so it has to poll for results. In both
 * set-ups the device holds a link to a recorder owned by the test, which must stay alive until
 * ReleaseWire or a new link.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "device/DeviceMessagingManager.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MonitorMessage.h"
#include "sensors/WSQVXConfigDevice.h"
#include "tests/sensors/doubles/WireSimulatorProcess.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/WaitUntil.h"

namespace {

constexpr int32_t kWebContentMessage = 16;  // "Web Content"

// The relay manager as the device's upward link: keeps the monitor messages the device sends.
class RecordingDeviceManager final : public IDeviceMessagingManager {
  public:
    // Holds copies of the fields, so a test can look at a message after the sender's buffers are
    // gone.
    struct SMessage {
        int32_t Type;
        int32_t DeviceID;
        int32_t ReceiveToken;
        std::u16string MonitorsChain;
        std::u16string Name;
        std::string Data;
    };
    // The recorder lives as a fixture member or a local variable, so reference counting must not
    // decide its lifetime: both calls return a constant and Release deletes nothing.
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    void DistributeDeviceEvent(const SCaptureDeviceEvent&) override {}
    void DistributeDeviceStatus(const CCaptureDeviceStatus&) override {}
    void DistributeDeviceRules(const CCaptureDeviceRules&) override {}
    int32_t DistributeMonitorMessage(const SMonitorMessage& message, int32_t) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The attachment is copied by its explicit size, so zero bytes inside it survive. A
        // message without an attachment is stored with an empty string, which adds nothing when
        // WebContent joins the parts.
        m_messages.push_back(SMessage{
            message.Type, message.DeviceID, message.ReceiveToken, message.MonitorsChain, message.Name,
            message.BinaryData != nullptr ? std::string(reinterpret_cast<const char*>(message.BinaryData),
                                                        static_cast<size_t>(message.BinaryDataSize))
                                          : std::string()});
        return 1;
    }
    bool GetRecordersStatus(CCaptureDeviceStatus&) override { return false; }
    bool DistributeDevicePacketToRelevantMonitors(int32_t, SBinaryPacketFields*, int32_t, bool) override {
        return false;
    }
    void SetMaxPlaybackDataSize(int32_t) override {}
    void InsertActiveConnectionsProbe(IActiveConnectionsCountProbe*) override {}
    void RemoveActiveConnectionsProbe(IActiveConnectionsCountProbe*) override {}
    void SetTimeServer(bool, const std::string&) override {}
    void SetTimeCheckCounter(int32_t) override {}
    void SetTimeFromServer(const std::u16string&) override {}
    int32_t GetStorageFunctionalState() override { return 0; }
    int64_t GetStorageSize() override { return 0; }
    IScheduler* GetScheduler() override { return nullptr; }
    IScheduler* GetTaskScheduler() override { return nullptr; }
    IMediaOutputStream* StartStreamToServer(int32_t, int32_t, const std::string&, const std::u16string&,
                                            const std::u16string&, const std::u16string&, int32_t, int32_t,
                                            uintptr_t) override {
        return nullptr;
    }

    // Lets a polling test judge each answer by itself; without it WebContent would join the pages
    // of several requests.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.clear();
    }
    // Returns a copy made under the lock, so callers can walk the messages without holding the
    // mutex while more arrive.
    std::vector<SMessage> Messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    // The attachments of the "Web Content" messages joined, in order.
    std::string WebContent() {
        std::string joined;
        // The copy returned by Messages() lives until the loop ends, so the references into it
        // stay valid and the lock is not held while joining.
        for (const SMessage& message : Messages())
            if (message.Type == kWebContentMessage) joined += message.Data;
        return joined;
    }

  private:
    // Guards m_messages, because the device may report from a thread other than the one that runs
    // the test.
    std::mutex m_mutex;
    std::vector<SMessage> m_messages;
};

class WSQVXConfigDeviceTest : public ::testing::Test {
  protected:
    // The recorder is linked first, so anything the device sends during the later steps is kept as
    // well. No wire spec is set, so the extension is created but has neither a wire connection nor
    // a running thread.
    void SetUp() override {
        device->SetMessagingManagement(&manager);
        device->Init();
        device->InitIdentity();
        device->PrepareAndStartWebExtension();
    }
    // Also runs after a test that has already called ReleaseWire, so that call has to tolerate
    // being repeated.
    void TearDown() override { device->ReleaseWire(); }

    // Runs a web command as the relay server would hand it to the device.
    void RunWebCommand(int32_t type, int32_t index, const std::u16string& target) {
        SCaptureDeviceCommand command;
        command.Type = type;
        command.DeviceID = device->GetConfiguredDeviceId();
        command.Index = index;
        // The token and the monitors chain are arbitrary but recognisable values: the answer has
        // to carry them back, which is how it finds its way to the monitor that asked.
        command.ReceiveToken = 77;
        command.MonitorsChain = u"3";
        command.Name = target;
        // The tests read the recorder straight after this call, so the answer must have been sent
        // by the time HandleCommand returns.
        device->HandleCommand(nullptr, &command);
    }

    // Declared before the device and so destroyed after it: the device's link never outlives the
    // recorder.
    RecordingDeviceManager manager;
    CStickyPtr<CWSQVXConfigDevice> device = MakeSticky<CWSQVXConfigDevice>();
};

TEST_F(WSQVXConfigDeviceTest, IdentityNameAndIdAgree) {
    // The same id is read from three places and must agree: the configured id, the id held by the
    // base and the DeviceID of the configuration.
    const int32_t id = device->GetConfiguredDeviceId();
    EXPECT_GE(id, 1);
    EXPECT_LE(id, 32768);
    EXPECT_EQ(device->GetDeviceId(), id);  // the base took it from the configuration when prepared
    EXPECT_EQ(device->GetConfiguration()->DeviceID, id);
    const std::string digits = std::to_string(id);
    // Decimal digits are plain ASCII, so widening them one character at a time gives valid UTF-16.
    // With id 5 the expected name is "KOLT Config Device 5".
    EXPECT_EQ(device->GetDeviceName(), u"KOLT Config Device " + std::u16string(digits.begin(), digits.end()));
    EXPECT_EQ(device->GetResourceNames(), std::vector<std::u16string>{u"KOLT Library Resources"});
}

TEST_F(WSQVXConfigDeviceTest, TheSensorPagesAreWebInterfaceOneNamedKoltAtLevelSix) {
    const CCaptureDeviceConfiguration* configuration = device->GetConfiguration();
    ASSERT_EQ(configuration->WebInterfaces.size(), 1u);
    int32_t level = 0;
    // Web interfaces are counted from zero here: the single entry has index 0, and the 0 that
    // FindWebInterface returns below is that index, not a failure.
    EXPECT_TRUE(configuration->GetWebInterfaceAccessLevel(0, level));
    EXPECT_EQ(level, 6);
    EXPECT_EQ(configuration->FindWebInterface(u"KOLT"), 0);
    ASSERT_EQ(device->GetWebServices().size(), 1u);
    // The cast gives both sides the same interface pointer type, so the comparison holds even if
    // the interface is not the first base of the extension.
    EXPECT_EQ(device->GetWebServices()[0].Extension,
              static_cast<IWebServerExtension*>(device->GetWebExtension().Get()));
    // No coordinator was named: no wire thread.
    EXPECT_FALSE(device->GetWireConnection());
    EXPECT_FALSE(device->GetWebExtension()->IsThreadRunning());
}

TEST_F(WSQVXConfigDeviceTest, WebGetWithoutACoordinatorAnswersTheWireNotReadyPageUpward) {
    RunWebCommand(kCommandWebServiceGet, 0, u"/main_devices");
    const std::string page = manager.WebContent();
    // A search with rfind limited to position 0 is a prefix test. The status is 200 although the
    // wire is missing: the trouble is told in the page text, not in the HTTP status.
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("Wired interface not ready!"), std::string::npos) << page;
    // The checks above have shown that the page is not empty, so at least one message passes the
    // filter and the loop does check something.
    for (const auto& message : manager.Messages()) {
        if (message.Type != kWebContentMessage) continue;
        EXPECT_EQ(message.DeviceID, device->GetConfiguredDeviceId());
        EXPECT_EQ(message.ReceiveToken, 77);
        EXPECT_EQ(message.MonitorsChain, u"3");
    }
}

TEST_F(WSQVXConfigDeviceTest, WebPostReachesThePagesAndABadIndexGetsThe404Page) {
    // A POST is served whatever the wire state: an unknown sensor address is an error page.
    RunWebCommand(kCommandWebServicePost, 0, u"/set_general_device");
    EXPECT_EQ(manager.WebContent().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << manager.WebContent();

    // A fresh recorder keeps the answer to the POST out of the second check, since WebContent
    // joins everything recorded so far.
    RecordingDeviceManager second;
    device->SetMessagingManagement(&second);
    SCaptureDeviceCommand command;
    command.Type = kCommandWebServiceGet;
    command.DeviceID = device->GetConfiguredDeviceId();
    // One past the end: the device has a single web service, at index 0.
    command.Index = 1;
    command.Name = u"/";
    device->HandleCommand(nullptr, &command);
    EXPECT_EQ(second.WebContent().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << second.WebContent();
    EXPECT_NE(second.WebContent().find("Bad service index"), std::string::npos);
    // `second` is destroyed when the test body ends, before TearDown calls ReleaseWire, so the
    // device must be linked to the fixture's recorder again first.
    device->SetMessagingManagement(&manager);
}

TEST_F(WSQVXConfigDeviceTest, StatisticsTextOfSelectorZeroOnly) {
    CMemBlockPtr block;
    const int32_t length = device->GetDiagnosticInformation(0, block, 8192);
    // Stops the test when there is no text, because the length is used as a size below and a
    // negative one would become huge.
    ASSERT_GT(length, 0);
    const std::string text(reinterpret_cast<const char*>(block.GetData()), static_cast<size_t>(length));
    EXPECT_EQ(text.rfind("KOLT recons=", 0), 0u) << text;
    EXPECT_NE(text.find("\r\nKOLT bytes_sent="), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nKOLT bytes_received="), std::string::npos) << text;
    CMemBlockPtr other;
    // Another selector gives length 0, meaning no text, rather than an error value.
    EXPECT_EQ(device->GetDiagnosticInformation(1, other, 8192), 0);
}

TEST_F(WSQVXConfigDeviceTest, SensorPortsBecomeTheDevicesDynamicPortMessages) {
    // Each call must send exactly one message, in call order. The whole list is compared, so a
    // message sent by the fixture's set-up would fail the test too.
    device->SetDynamicInputPort(u"Door", 1, 0);
    device->SetDynamicOutputPort(u"Siren", 0);
    device->RemoveDynamicInputPort(u"Door");
    device->RemoveDynamicOutputPort(u"Siren");
    std::vector<int32_t> types;
    for (const auto& message : manager.Messages()) types.push_back(message.Type);
    EXPECT_EQ(types,
              (std::vector<int32_t>{
                  kMonitorMessageDynamicInputPortDefinition, kMonitorMessageDynamicOutputPortDefinition,
                  kMonitorMessageDynamicInputPortRemoved, kMonitorMessageDynamicOutputPortRemoved}));
}

// The device with the simulated coordinator of three sensors named by `--wire sim:DIR`.
TEST(WSQVXConfigDeviceWireTest, WithASimulatedCoordinatorTheRelayedDevicesListShowsItsSensors) {
    // The order of these locals matters: they are destroyed in reverse, so the simulator ends
    // before its directory is removed, and the device goes before the recorder it is linked to.
    TempDirectory bus;
    CWireSimulatorProcess simulator(bus.Path(), {"--sensors", "3"});
    ASSERT_TRUE(simulator.IsRunning());
    RecordingDeviceManager manager;
    CStickyPtr<CWSQVXConfigDevice> device = MakeSticky<CWSQVXConfigDevice>();
    // The spec has to be known before PrepareAndStartWebExtension, which creates the wire
    // connection. The fixture has started its device without one by then, so this test builds its
    // own.
    device->SetWireSpec("sim:" + bus.Path());
    device->SetMessagingManagement(&manager);
    device->Init();
    device->InitIdentity();
    ASSERT_TRUE(device->PrepareAndStartWebExtension());
    ASSERT_TRUE(device->GetWireConnection());
    EXPECT_TRUE(device->GetWebExtension()->IsThreadRunning());
    // The simulator counts the query in its own process, so the test waits for the count, here for
    // up to ten seconds, instead of reading it once.
    EXPECT_TRUE(simulator.WaitStat("initial_queries", 1, 10'000));

    // The list, asked through command 75 as the relay server would, fills with the three sensors.
    std::string page;
    const bool listed = test_support::WaitUntil([&] {
        // Each round starts empty, so the rows counted below belong to one answer only.
        manager.Clear();
        SCaptureDeviceCommand command;
        command.Type = kCommandWebServiceGet;
        command.DeviceID = device->GetConfiguredDeviceId();
        command.Name = u"/main_devices";
        device->HandleCommand(nullptr, &command);
        page = manager.WebContent();
        size_t rows = 0;
        // Each sensor row holds one edit link, so counting the links counts the sensors. The
        // search goes on one character after the last hit, which finds each link once.
        for (size_t at = page.find("edit_general_device?address="); at != std::string::npos;
             at = page.find("edit_general_device?address=", at + 1))
            ++rows;
        return rows == 3;
    });
    EXPECT_TRUE(listed) << page;

    // A user sets the dynamic output port "Out1-Sensor-1" (the first sensor's output 1, published
    // because its flags say the output is connected): the sensor's flags gain the output's state bit.
    // The port exists once the sensor's output name (parameter 21) has arrived, which may come after
    // the list shows the sensor: the command is repeated (setting 1 again changes nothing) until the
    // simulator holds the new flags.
    SCaptureDeviceCommand set;
    set.Type = kCommandSetDynamicPortValue;
    set.DeviceID = device->GetConfiguredDeviceId();
    set.Name = u"Out1-Sensor-1";
    set.Value = 1;
    // The first sensor's address is 0x2A51; parameter 16 holds 0x1400 (output 1 and input 1 connected).
    std::string answer;
    bool flagsSet = false;
    for (int attempt = 0; attempt < 50 && !flagsSet; ++attempt) {  // at most 50 x 200 ms
        device->HandleCommand(nullptr, &set);
        flagsSet = test_support::WaitUntil(
            [&] {
                // 10833 is 0x2A51 in decimal. The value comes back as little-endian bytes: 0x1400
                // with the state bit 0x80 added is 0x1480, which reads "8014".
                answer = simulator.Request(R"({"cmd": "param", "address": 10833, "id": 16})");
                return answer.find(R"("hex": "8014")") != std::string::npos;
            },
            200);
    }
    EXPECT_TRUE(flagsSet) << answer;
    // Done while the simulator and the recorder still exist, so the wire thread ends before
    // anything it uses goes away.
    device->ReleaseWire();
    EXPECT_FALSE(device->GetWebExtension());
}

TEST_F(WSQVXConfigDeviceTest, ReleaseWireStopsTheThreadAndDropsTheLinksTwiceSafely) {
    // This extra reference keeps the extension alive after the device drops its own, so its thread
    // state can still be asked.
    CStickyPtr<CWSControlWebExtension> extension = device->GetWebExtension();
    device->ReleaseWire();
    EXPECT_FALSE(extension->IsThreadRunning());
    EXPECT_FALSE(device->GetWebExtension());
    device->ReleaseWire();
    // Comparing with a count taken after the release makes the check independent of whatever was
    // sent before it.
    const size_t before = manager.Messages().size();
    device->SetDynamicInputPort(u"Door", 1, 0);  // no link upward any more
    EXPECT_EQ(manager.Messages().size(), before);
}

}  // namespace
