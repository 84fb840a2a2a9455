/*
 * Runs CDeviceInterfaceWebExtension between a fake HTTP request and a host that records what it is
 * asked. A request path is resolved to a device and a web interface, the host is asked for the
 * level and the access right, and the request then leaves as a command for the device. Other
 * outcomes are a 404 page written to the request, a challenge sent through the host, or false so
 * that another handler can take the request. The device's answer comes back later, as a web
 * command or a monitor message, and goes to the connection whose id travelled as the receive
 * token.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "records/CaptureDeviceCommand.h"
#include "records/MonitorMessage.h"
#include "sensors/DeviceInterfaceWebExtension.h"

namespace {

// One HTTP request as the web server hands it to an extension. Test-owned: never deleted by counts.
class FakeRequestContext final : public IWebServerExtContext {
  public:
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    bool WriteData(const void* pData, int32_t iLength) override {
        written.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        return true;
    }
    // Hands out the address of a member, so what the extension stores during one call is still
    // there in the next call with the same context. Null plays a context that keeps no such word.
    uintptr_t* GetConnectionData() override { return hasWord ? &word : nullptr; }
    const char* GetRequestContentType() override { return nullptr; }
    uint32_t GetContextId() override { return id; }
    const char* GetRequestHost() override { return nullptr; }
    const char* GetRequestAuthorization() override { return nullptr; }
    // Both outputs are written even without a range, which is why a request without one ends up
    // with Position 0 and Size 0 in its command.
    bool GetRequestRange(int64_t* pllFirst, int64_t* pllLength) override {
        *pllFirst = hasRange ? first : 0;
        *pllLength = hasRange ? length : 0;
        return hasRange;
    }
    const char* GetRequestCookie() override { return nullptr; }
    void SetWebClientAgent(IWebClientAgent*) override {}
    uint32_t GetAvailableWriteQueueLength() override { return 1000; }

    uint32_t id = 41;
    bool hasWord = true;
    uintptr_t word = 0;
    bool hasRange = false;
    int64_t first = 0;
    int64_t length = 0;
    std::string written;
};

// The relay server as the extension sees it, recording what it is asked to do.
class RecordingHost final : public IDeviceInterfaceHost {
  public:
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    // The negative check has to come before the cast to size_t, where -1 would turn into a huge
    // index. On failure *pLevel is left unwritten.
    bool GetDeviceWebInterfaceLevel(int32_t deviceId, int32_t serviceIndex, int32_t* pLevel) override {
        const auto device = devices.find(deviceId);
        if (device == devices.end() || serviceIndex < 0 ||
            serviceIndex >= static_cast<int32_t>(device->second.size()))
            return false;
        *pLevel = device->second[static_cast<size_t>(serviceIndex)].second;
        return true;
    }
    // Returns the zero-based position in the device's list, the same index that a service number
    // gives after subtracting one: "Other" is 1 both by name and as number 2.
    int32_t FindDeviceWebInterface(int32_t deviceId, const std::u16string& name) override {
        const auto device = devices.find(deviceId);
        if (device == devices.end()) return -1;
        for (size_t i = 0; i < device->second.size(); ++i)
            if (device->second[i].first == name) return static_cast<int32_t>(i);
        return -1;
    }
    bool HasConnection(uint32_t connectionId) override { return connections.count(connectionId) != 0; }
    // The question is recorded before it is answered, so a test can check which level was asked
    // for even when access is refused.
    bool CanConnectionUseDevice(uint32_t connectionId, int32_t deviceId, int32_t level) override {
        accessQuestions.push_back({connectionId, deviceId, level});
        return connectionLevel >= level;
    }
    bool RequestAuthentication(uint32_t connectionId) override {
        challenged.push_back(connectionId);
        return true;
    }
    bool SendCommandToDevice(SCaptureDeviceCommand& command) override {
        commands.push_back(command);
        return true;
    }
    bool WriteToConnection(uint32_t connectionId, const void* data, int32_t length) override {
        writes.emplace_back(connectionId,
                            std::string(static_cast<const char*>(data), static_cast<size_t>(length)));
        return true;
    }

    struct SQuestion {
        uint32_t connection;
        int32_t device;
        int32_t level;
    };
    // Service number 1 is "KOLT" with level 6, number 2 is "Other" with level 8. The default
    // connectionLevel of 8 reaches both.
    std::map<int32_t, std::vector<std::pair<std::u16string, int32_t>>> devices{
        {58, {{u"KOLT", 6}, {u"Other", 8}}}};
    // Matches the id of FakeRequestContext, so the default request comes from a connection the
    // host knows.
    std::set<uint32_t> connections{41};
    int32_t connectionLevel = 8;
    std::vector<SQuestion> accessQuestions;
    std::vector<uint32_t> challenged;
    std::vector<SCaptureDeviceCommand> commands;
    std::vector<std::pair<uint32_t, std::string>> writes;
};

class DeviceInterfaceWebExtensionTest : public ::testing::Test {
  protected:
    void SetUp() override { extension->SetHost(&host); }

    RecordingHost host;
    // Declared after host, so this reference is dropped before the host that the extension was
    // given in SetUp is destroyed.
    CStickyPtr<CDeviceInterfaceWebExtension> extension = MakeSticky<CDeviceInterfaceWebExtension>();
    FakeRequestContext context;
};

TEST_F(DeviceInterfaceWebExtensionTest, GetBecomesCommand75ForTheDeviceWithTheConnectionAsKey) {
    context.hasRange = true;
    context.first = 100;
    context.length = 50;
    ASSERT_TRUE(extension->HandleGet(&context, "/DeviceInterface/58/1/main_devices?address=5", true));
    ASSERT_EQ(host.commands.size(), 1u);
    const SCaptureDeviceCommand& command = host.commands[0];
    EXPECT_EQ(command.Type, kCommandWebServiceGet);
    EXPECT_EQ(command.DeviceID, 58);
    EXPECT_EQ(command.Index, 0);
    EXPECT_EQ(command.ReceiveToken, 41);
    EXPECT_EQ(command.Name, u"/main_devices?address=5");
    EXPECT_TRUE(command.SendData);
    EXPECT_EQ(command.Position, 100);
    EXPECT_EQ(command.Size, 50);
    // Nothing is written at this point because the reply has to come from the device.
    EXPECT_TRUE(context.written.empty());
    ASSERT_EQ(host.accessQuestions.size(), 1u);
    EXPECT_EQ(host.accessQuestions[0].level, 6);  // the web interface's own level

    // HEAD: no body wanted, no range given.
    context.hasRange = false;
    ASSERT_TRUE(extension->HandleGet(&context, "/DeviceInterface/58/Other/x", false));
    ASSERT_EQ(host.commands.size(), 2u);
    EXPECT_EQ(host.commands[1].Index, 1);
    EXPECT_FALSE(host.commands[1].SendData);
    EXPECT_EQ(host.commands[1].Position, 0);
    EXPECT_EQ(host.commands[1].Size, 0);
}

TEST_F(DeviceInterfaceWebExtensionTest, PostBecomesCommand76WithTheBodyAsText) {
    const std::string body = "name=caf\xC3\xA9&x=1";
    // The body has 14 bytes but gives 13 UTF-16 units, because C3 A9 is the single character
    // U+00E9. The length passed is therefore the byte count.
    ASSERT_TRUE(extension->HandlePost(&context, "/DeviceInterface/58/1/set_general_device",
                                      reinterpret_cast<const uint8_t*>(body.data()),
                                      static_cast<int32_t>(body.size())));
    ASSERT_EQ(host.commands.size(), 1u);
    EXPECT_EQ(host.commands[0].Type, kCommandWebServicePost);
    EXPECT_EQ(host.commands[0].Name, u"/set_general_device");
    EXPECT_EQ(host.commands[0].Text, u"name=caf\u00E9&x=1");
}

TEST_F(DeviceInterfaceWebExtensionTest, UnknownDeviceOrServiceGetsThe404PageByteForByte) {
    const std::string expected =
        "HTTP/1.1 404 Not Found\r\nContent-Length: 86\r\n\r\n"
        "<html><head><title>Not Found</title></head><body><h1>Page Not Found</h1></body></html>";
    // The headers with their blank line take 24 + 20 + 2 = 46 bytes and the page takes 86, which
    // makes 132. A change to the page has to change Content-Length and kNotFoundReplyLength with
    // it.
    ASSERT_EQ(expected.size(), 132u);
    ASSERT_EQ(CDeviceInterfaceWebExtension::kNotFoundReplyLength, 132);
    // Device 77 is not in the host's list. Numbers 3 and 0 become the indexes 2 and -1, which both
    // lie outside the two entries of device 58.
    for (const char* path : {"/DeviceInterface/77/1/", "/DeviceInterface/58/3/", "/DeviceInterface/58/0/"}) {
        context.written.clear();
        EXPECT_TRUE(extension->HandleGet(&context, path, true)) << path;
        EXPECT_EQ(context.written, expected) << path;
    }
    context.written.clear();
    // A null body with length 0 is a valid POST, and the page is the same as for GET.
    EXPECT_TRUE(extension->HandlePost(&context, "/DeviceInterface/77/1/x", nullptr, 0));
    EXPECT_EQ(context.written, expected);
    EXPECT_TRUE(host.commands.empty());
}

// False means that the extension neither answered nor sent anything. An unknown service name ends
// this way, whereas an unknown service number such as 3 gets the 404 page, so the two must not be
// merged into one case.
TEST_F(DeviceInterfaceWebExtensionTest, RequestsLeftToOthers) {
    const struct {
        const char* path;
        bool hasWord;
        bool knownConnection;
    } cases[] = {
        {"/", true, true},
        {"/main_devices", true, true},
        {"/DeviceInterface/58", true, true},
        {"/DeviceInterface/58/Missing/", true, true},  // a name the device does not have
        {"/DeviceInterface/0/1/", true, true},         // device id 0 is nobody's
        {"/DeviceInterface/58/1/", false, true},       // the context keeps no word
        {"/DeviceInterface/58/1/", true, false},       // the server does not know the conversation
    };
    for (const auto& c : cases) {
        context.hasWord = c.hasWord;
        host.connections = c.knownConnection ? std::set<uint32_t>{41} : std::set<uint32_t>{};
        EXPECT_FALSE(extension->HandleGet(&context, c.path, true)) << c.path;
        EXPECT_FALSE(extension->HandlePost(&context, c.path, nullptr, 0)) << c.path;
    }
    EXPECT_TRUE(host.commands.empty());
    EXPECT_TRUE(context.written.empty());
}

TEST_F(DeviceInterfaceWebExtensionTest, WithoutTheRightLevelTheBrowserIsAskedToAuthenticate) {
    host.connectionLevel = 1;  // a remote conversation without an access file
    // The result is true although no command goes out: the challenge counts as handling the
    // request, and no other handler may answer it as well.
    EXPECT_TRUE(extension->HandleGet(&context, "/DeviceInterface/58/1/", true));
    EXPECT_TRUE(extension->HandlePost(&context, "/DeviceInterface/58/1/set_port_params", nullptr, 0));
    EXPECT_EQ(host.challenged, (std::vector<uint32_t>{41, 41}));
    EXPECT_TRUE(host.commands.empty());
    EXPECT_TRUE(context.written.empty());

    // Level 6 reaches "KOLT" (6) but not "Other" (8).
    host.connectionLevel = 6;
    EXPECT_TRUE(extension->HandleGet(&context, "/DeviceInterface/58/1/", true));
    EXPECT_TRUE(extension->HandleGet(&context, "/DeviceInterface/58/2/", true));
    EXPECT_EQ(host.commands.size(), 1u);
    // Two challenges come from level 1 and the third from "Other", since 6 is less than 8. "KOLT"
    // passes because an equal level is enough.
    EXPECT_EQ(host.challenged.size(), 3u);
}

TEST_F(DeviceInterfaceWebExtensionTest, MoreOutputRoomSendsCommand77OnlyAfterADeviceRequest) {
    // The context's word is still 0 here, so there is no device to which the call could be passed
    // on.
    extension->ContinueWithReadBlock(&context);
    EXPECT_TRUE(host.commands.empty());

    ASSERT_TRUE(extension->HandleGet(&context, "/DeviceInterface/58/2/file", true));
    extension->ContinueWithReadBlock(&context);
    // The first command is the GET itself. The second takes device 58 and index 1 from what that
    // GET left in the context, since ContinueWithReadBlock gets no path.
    ASSERT_EQ(host.commands.size(), 2u);
    EXPECT_EQ(host.commands[1].Type, kCommandWebServiceContinue);
    EXPECT_EQ(host.commands[1].DeviceID, 58);
    EXPECT_EQ(host.commands[1].Index, 1);
    EXPECT_EQ(host.commands[1].ReceiveToken, 41);
}

TEST_F(DeviceInterfaceWebExtensionTest, AnswersGoToTheirConnectionWhileItExists) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    extension->HandleWebCommand(41, reinterpret_cast<const uint8_t*>(answer.data()),
                                static_cast<int32_t>(answer.size()));
    // Connection 42 is not in the host's set, so its answer is dropped and only the one for 41 is
    // written.
    extension->HandleWebCommand(42, reinterpret_cast<const uint8_t*>(answer.data()),
                                static_cast<int32_t>(answer.size()));
    ASSERT_EQ(host.writes.size(), 1u);
    EXPECT_EQ(host.writes[0].first, 41u);
    EXPECT_EQ(host.writes[0].second, answer);

    // After ReleaseResources nothing is taken or written.
    extension->ReleaseResources();
    extension->HandleWebCommand(41, reinterpret_cast<const uint8_t*>(answer.data()),
                                static_cast<int32_t>(answer.size()));
    EXPECT_FALSE(extension->HandleGet(&context, "/DeviceInterface/58/1/", true));
    EXPECT_EQ(host.writes.size(), 1u);
    EXPECT_TRUE(host.commands.empty());
}

TEST_F(DeviceInterfaceWebExtensionTest, WebContentMonitorMessagesAreTheDevicesAnswers) {
    const std::string answer = "HTTP/1.1 200 OK\r\n";
    SMonitorMessage message;
    message.Type = 16;  // "Web Content"
    message.ReceiveToken = 41;
    message.BinaryData = reinterpret_cast<const uint8_t*>(answer.data());
    message.BinaryDataSize = static_cast<int32_t>(answer.size());
    extension->OnMonitorMessage(message);
    message.Type = 17;  // any other type is not an answer
    // Token and data are still those of the first message, so only the type can be what stops a
    // second write.
    extension->OnMonitorMessage(message);
    ASSERT_EQ(host.writes.size(), 1u);
    EXPECT_EQ(host.writes[0].second, answer);
}

TEST(DeviceInterfaceRecordTest, PacksDeviceIdAndServiceIndexIntoOneWord) {
    // Covers a negative index and both ends of the 32-bit range, where a lost sign or a spill into
    // the other half would show. The lowest value is written as a subtraction because 2147483648
    // does not fit in a 32-bit int.
    const std::pair<int32_t, int32_t> cases[] = {
        {1, 0}, {58, -1}, {2147483647, 2147483647}, {7, -2147483647 - 1}};
    for (const auto& [device, service] : cases) {
        const uintptr_t word = CDeviceInterfaceWebExtension::PackRecord(device, service);
        // A packed record must differ from 0, the value of a word in which nothing has been
        // stored. Device 1 with index 0 is the smallest pair tried.
        EXPECT_NE(word, 0u);
        int32_t d = 0;
        int32_t s = 0;
        CDeviceInterfaceWebExtension::UnpackRecord(word, &d, &s);
        EXPECT_EQ(d, device);
        EXPECT_EQ(s, service);
    }
}

}  // namespace
