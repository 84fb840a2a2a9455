/*
 * Drives web service commands through a test device and checks what the registered extension was
 * asked and what reached the recording manager. A command carries an index, target, chain and
 * token. The extension's writes come back as type 16 messages with the same chain and token. The
 * later tests work on the agent table directly: a context registers an agent under the device ID,
 * chain and token of its command, and FindAgent returns a link that reaches the agent only while
 * it stays registered. Agents and extensions are passed as raw pointers, so they must be detached
 * before they are destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/DeviceCommandWebServerExtContext.h"
#include "device/WebClientUploadAgents.h"
#include "tests/device/doubles/DeviceFixture.h"
#include "tests/device/doubles/DeviceWebExtension.h"
#include "tests/support/ShellPipe.h"

namespace {

constexpr int32_t kWebContent = 16;

class WebServiceTest : public DeviceFixture {
  protected:
    void SetUp() override {
        // The base must run first: it creates `device`, which the registration below needs.
        DeviceFixture::SetUp();
        device->RegisterWebExtension(u"KOLT", 3, &extension);
    }
    // Terminates while `extension` still exists, because gtest calls TearDown before it destroys
    // the fixture's members.
    void TearDown() override { device->Terminate(); }

    // Builds on Command, which sets device 4242. The fixed chain "7,3" and token 991 are what the
    // tests look for in the replies, and together with the device they decide which agent a
    // continuation finds.
    static SCaptureDeviceCommand Request(int32_t type, int32_t index, const std::u16string& target) {
        SCaptureDeviceCommand command = Command(type);
        command.Index = index;
        command.Name = target;
        command.MonitorsChain = u"7,3";
        command.ReceiveToken = 991;
        return command;
    }

    // The attachments of every "Web Content" message so far, joined in order.
    std::string JoinedContent() const {
        std::string joined;
        // Messages are taken in arrival order and joined without a separator, so a reply split
        // over several messages reads as one byte stream. Messages of another type are skipped.
        for (const CRecordingDeviceManager::SMessage& m : manager.messages)
            if (m.Message.Type == kWebContent) joined.append(m.Attachment.begin(), m.Attachment.end());
        return joined;
    }

    // As a member of the derived fixture it is destroyed before the base's device and manager. Its
    // destructor ends a stream that a test left open, and that call still needs the context's
    // surroundings to exist.
    CDeviceWebExtension extension;
};

TEST_F(WebServiceTest, IndexZeroReachesTheRegisteredExtension) {
    SCaptureDeviceCommand command = Request(kCommandWebServiceGet, 0, u"/DeviceInterface/1/");
    // Must arrive as `bSendBody` == false. The extension only records the flag and sends its page
    // anyway, which is why two messages are still expected below.
    command.SendData = false;
    Run(command);
    ASSERT_EQ(extension.calls.size(), 1u);
    EXPECT_EQ(extension.calls[0].operation, "get");
    EXPECT_EQ(extension.calls[0].target, "/DeviceInterface/1/");
    EXPECT_FALSE(extension.calls[0].sendBody);
    // Without a range in the browser's request the context reports (0, 0), and true.
    EXPECT_TRUE(extension.calls[0].rangeResult);
    EXPECT_EQ(extension.calls[0].rangeFirst, 0);
    EXPECT_EQ(extension.calls[0].rangeLength, 0);
    // The extension's header and body went up as two messages keyed by the request.
    ASSERT_EQ(manager.messages.size(), 2u);
    for (const CRecordingDeviceManager::SMessage& m : manager.messages) {
        EXPECT_EQ(m.Message.Type, kWebContent);
        EXPECT_EQ(m.Message.DeviceID, 4242);
        EXPECT_EQ(m.Message.MonitorsChain, u"7,3");
        EXPECT_EQ(m.Message.ReceiveToken, 991);
        EXPECT_EQ(m.Message.BinaryDataSize, static_cast<int32_t>(m.Attachment.size()));
    }
    for (int32_t mode : manager.modes) EXPECT_EQ(mode, 4);
}

TEST_F(WebServiceTest, RequestRangeIsTheCommandsPositionAndSize) {
    SCaptureDeviceCommand command = Request(kCommandWebServiceGet, 0, u"/file");
    // Position becomes the first byte and Size the length. The result is true without a range as
    // well, so only the two numbers show that the range got through.
    command.Position = 1000;
    command.Size = 24;
    Run(command);
    ASSERT_EQ(extension.calls.size(), 1u);
    EXPECT_TRUE(extension.calls[0].rangeResult);
    EXPECT_EQ(extension.calls[0].rangeFirst, 1000);
    EXPECT_EQ(extension.calls[0].rangeLength, 24);
}

// Python's own HTTP client reads the joined "Web Content" pieces as the browser would.
TEST_F(WebServiceTest, BadServiceIndexIsANotFoundPageThatPythonReads) {
    // Fails the test, rather than skipping it, when python3 is absent.
    ASSERT_TRUE(IsToolAvailable("python3"));
    struct Case {
        int32_t type;
        int32_t index;
    };
    // One extension is registered, at index 0, so 1 is just past the end and -1 just before the
    // start. The POST case shows that both request types share the check.
    const Case cases[] = {
        {kCommandWebServiceGet, 1}, {kCommandWebServiceGet, -1}, {kCommandWebServicePost, 1}};
    for (const Case& c : cases) {
        // JoinedContent reads every message held, so the previous case's page must go first or two
        // replies would run together.
        manager.messages.clear();
        Run(Request(c.type, c.index, u"/x"));
        ASSERT_EQ(manager.messages.size(), 2u) << "index " << c.index;
        for (const CRecordingDeviceManager::SMessage& m : manager.messages) {
            EXPECT_EQ(m.Message.Type, kWebContent);
            EXPECT_EQ(m.Message.ReceiveToken, 991);
            EXPECT_EQ(m.Message.MonitorsChain, u"7,3");
        }
        const std::string header(manager.messages[0].Attachment.begin(),
                                 manager.messages[0].Attachment.end());
        // The length is that of the whole HTML body: 112 characters of markup plus 17 for "Bad
        // service index" make 129.
        EXPECT_EQ(header, "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 129\r\n\r\n");
        const SShellResult result = RunShellWithInput(
            "python3 " + SourcePath("tests/device/scripts/read_http_reply.py"), JoinedContent(), 30);
        ASSERT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output,
                  "404\nNot Found\ntext/html\n129\n<html><head><title>Error</title></head><body><p "
                  "style='text-align:center;color:red;'><h1>Bad service index</h1></p></body></html>\n");
    }
    // A bad index is answered before the extension is asked, for GET and POST alike.
    EXPECT_TRUE(extension.calls.empty());
}

TEST_F(WebServiceTest, RefusedRequestIsThePageNotFoundPage) {
    // HandleGet now returns false without writing anything, so the page read below cannot come
    // from the extension. With the 14 characters of "Page not found" in the same 112 of markup,
    // its length is 126.
    extension.accept = false;
    Run(Request(kCommandWebServiceGet, 0, u"/missing"));
    const SShellResult result = RunShellWithInput(
        "python3 " + SourcePath("tests/device/scripts/read_http_reply.py"), JoinedContent(), 30);
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output,
              "404\nNot Found\ntext/html\n126\n<html><head><title>Error</title></head><body><p "
              "style='text-align:center;color:red;'><h1>Page not found</h1></p></body></html>\n");
}

TEST_F(WebServiceTest, NonAsciiPostArrivesAsUtf8WithItsByteCount) {
    SCaptureDeviceCommand command = Request(kCommandWebServicePost, 0, u"/Sensors/Name?x=\u00e9");
    command.Text = u"name=Caf\u00e9 \u20ac \U0001F600";
    Run(command);
    ASSERT_EQ(extension.calls.size(), 1u);
    EXPECT_EQ(extension.calls[0].operation, "post");
    EXPECT_EQ(extension.calls[0].target, "/Sensors/Name?x=\xc3\xa9");
    // Counted by part: "name=" 5, "Caf" 3, the accented letter 2, a space 1, the euro sign 3, a
    // space 1 and the emoji 4, which makes 19 bytes from 14 UTF-16 units. A length taken from the
    // UTF-16 text would cut the body short.
    const std::string utf8 = "name=Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
    EXPECT_EQ(extension.calls[0].body, utf8);
    EXPECT_EQ(extension.calls[0].length, static_cast<int32_t>(utf8.size()));  // 21 bytes, 13 characters
    // The extension answers a POST with a single WriteData and no header, hence one message.
    ASSERT_EQ(manager.messages.size(), 1u);
    EXPECT_EQ(JoinedContent(), "ok");
}

TEST_F(WebServiceTest, StreamingAgentContinuesOnCommand77UntilItDetaches) {
    // The GET only registers the agent. No block is written until a continuation comes.
    Run(Request(kCommandWebServiceGet, 0, u"/stream"));
    EXPECT_EQ(device->GetWebClientAgents().GetCount(), 1u);
    EXPECT_TRUE(manager.messages.empty());

    SCaptureDeviceCommand more = Request(kCommandWebServiceContinue, 0, u"");
    // With `streamBlocks` at 2, the first continuation writes "block 1"; the second writes "block
    // 2" and ends the stream, which removes the agent from the table.
    Run(more);
    Run(more);
    EXPECT_EQ(JoinedContent(), "block 1block 2");
    for (const CRecordingDeviceManager::SMessage& m : manager.messages)
        EXPECT_EQ(m.Message.ReceiveToken, 991);
    // The agent detached after its last block: the next continuation goes to the extension itself.
    EXPECT_EQ(device->GetWebClientAgents().GetCount(), 0u);
    Run(more);
    ASSERT_EQ(extension.calls.size(), 2u);
    EXPECT_EQ(extension.calls[1].operation, "continue");
}

TEST_F(WebServiceTest, ContinueForAnotherRequestFindsNoAgent) {
    // More blocks than this test could use up, so the agent stays registered throughout and a
    // missed match can't be put down to a finished stream.
    extension.streamBlocks = 5;
    Run(Request(kCommandWebServiceGet, 0, u"/stream"));
    struct Case {
        const char16_t* chain;
        int32_t token;
        int32_t deviceId;
    };
    // Letter case of the chain matters; so do the token and the device.
    const Case cases[] = {
        {u"7,3 ", 991, 4242}, {u"7,4", 991, 4242}, {u"7,3", 992, 4242}, {u"7,3", 991, 4243}};
    // Each case differs from the registered request in one part of the key, the first by just a
    // trailing space in the chain.
    for (const Case& c : cases) {
        SCaptureDeviceCommand other = Request(kCommandWebServiceContinue, 0, u"");
        other.MonitorsChain = c.chain;
        other.ReceiveToken = c.token;
        other.DeviceID = c.deviceId;
        Run(other);
    }
    EXPECT_TRUE(manager.messages.empty());
    EXPECT_EQ(extension.calls.size(), 5u);  // the GET, then four continuations handed to the extension
    // Without an agent, an out-of-range index continues nothing and writes no error page.
    SCaptureDeviceCommand outOfRange = Request(kCommandWebServiceContinue, 1, u"");
    // A token under which no agent is registered, so that the index alone decides what happens.
    outOfRange.ReceiveToken = 5;
    Run(outOfRange);
    EXPECT_EQ(extension.calls.size(), 5u);
    EXPECT_TRUE(manager.messages.empty());
}

TEST_F(WebServiceTest, WriteThatReachesNoReceiverReportsFalse) {
    // Built by hand on the fixture's manager and the device's own agent table, so that the result
    // of WriteData can be seen directly instead of through an extension.
    CStickyPtr<CDeviceCommandWebServerExtContext> context = MakeSticky<CDeviceCommandWebServerExtContext>(
        &manager, &device->GetWebClientAgents(), Request(kCommandWebServiceGet, 0, u"/"));
    EXPECT_TRUE(context->WriteData("a", 1));
    manager.receivers = 0;
    EXPECT_FALSE(context->WriteData("b", 1));
    EXPECT_FALSE(context->WriteData(nullptr, 3));
    EXPECT_EQ(context->GetAvailableWriteQueueLength(), 1000u);
    EXPECT_EQ(context->GetContextId(), 0u);
    EXPECT_EQ(context->GetConnectionData(), nullptr);
}

// An agent that counts its continuations.
class CountingAgent final : public IWebClientAgent {
  public:
    void ContinueWithReadBlock() override { ++continued; }
    // Atomic because the concurrent test continues agents from a second thread.
    std::atomic<int32_t> continued{0};
};

TEST(WebClientUploadAgentsTest, DetachRemovesOnlyTheFirstRegistrationOfTheContext) {
    CStickyPtr<CWebClientUploadAgents> table = MakeSticky<CWebClientUploadAgents>();
    CWebClientUploadAgents& agents = *table;
    SCaptureDeviceCommand command;
    command.DeviceID = 5;
    command.MonitorsChain = u"1";
    command.ReceiveToken = 9;
    // The manager may be null here because the test only registers and detaches; nothing is
    // written through the context.
    CStickyPtr<CDeviceCommandWebServerExtContext> context =
        MakeSticky<CDeviceCommandWebServerExtContext>(nullptr, &agents, command);
    CountingAgent first, second;
    // Both agents are registered under the same key. The null call then takes out `first`, the
    // older one, so the count goes from 2 to 1 and the lookup finds `second`.
    context->SetWebClientAgent(&first);
    context->SetWebClientAgent(&second);
    context->SetWebClientAgent(nullptr);
    ASSERT_EQ(agents.GetCount(), 1u);
    CStickyPtr<CWebClientAgentLink> link = agents.FindAgent(command);
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->Continue());
    EXPECT_EQ(first.continued, 0);
    EXPECT_EQ(second.continued, 1);
    // Clearing must also cut links already handed out: `second` is still alive, yet the link held
    // from before no longer continues it.
    agents.Clear();  // as the device does when it goes
    EXPECT_FALSE(link->Continue());
}

// The link found before a detach stays safe to use after the agent is gone: it no longer reaches it.
TEST(WebClientUploadAgentsTest, LinkFoundBeforeTheAgentWentNeverReachesIt) {
    CStickyPtr<CWebClientUploadAgents> table = MakeSticky<CWebClientUploadAgents>();
    CWebClientUploadAgents& agents = *table;
    SCaptureDeviceCommand command;
    command.DeviceID = 5;
    command.MonitorsChain = u"1";
    command.ReceiveToken = 9;
    CStickyPtr<CDeviceCommandWebServerExtContext> context =
        MakeSticky<CDeviceCommandWebServerExtContext>(nullptr, &agents, command);
    auto agent = std::make_unique<CountingAgent>();
    context->SetWebClientAgent(agent.get());
    CStickyPtr<CWebClientAgentLink> link = agents.FindAgent(command);
    ASSERT_TRUE(link);
    // Detach comes before the reset because the table was given a raw pointer and does not keep
    // the agent alive.
    context->SetWebClientAgent(nullptr);
    agent.reset();  // ASan reports any later use
    EXPECT_FALSE(link->Continue());
    EXPECT_FALSE(agents.FindAgent(command));
}

// Continuations on one thread while another registers, detaches and destroys agents: no agent is used
// after its detach returned (ASan/TSan watch this).
TEST(WebClientUploadAgentsTest, ConcurrentContinueAndDetachNeverUseADestroyedAgent) {
    CStickyPtr<CWebClientUploadAgents> table = MakeSticky<CWebClientUploadAgents>();
    CWebClientUploadAgents& agents = *table;
    SCaptureDeviceCommand command;
    command.DeviceID = 5;
    command.MonitorsChain = u"1";
    command.ReceiveToken = 9;
    CStickyPtr<CDeviceCommandWebServerExtContext> context =
        MakeSticky<CDeviceCommandWebServerExtContext>(nullptr, &agents, command);
    std::atomic<bool> done{false};
    std::thread continuer([&] {
        // The bound ends the thread by itself; `done` only lets it stop early once the other side
        // has finished.
        for (int i = 0; i < 20000 && !done; ++i) {
            // A lookup may find nothing, or a link whose agent is detached before Continue runs.
            // Both are normal here, so the results are not checked.
            if (CStickyPtr<CWebClientAgentLink> link = agents.FindAgent(command)) link->Continue();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        auto agent = std::make_unique<CountingAgent>();
        context->SetWebClientAgent(agent.get());
        // The agent is destroyed at the end of this pass, so when this call returns no Continue
        // may still be running in it.
        context->SetWebClientAgent(nullptr);
    }
    done = true;
    // The thread uses the table and command by reference, so it must be joined before they leave
    // scope.
    continuer.join();
    EXPECT_EQ(agents.GetCount(), 0u);
}

}  // namespace

namespace {

// An extension that still streams when its device goes: its context stays usable (no agent is reached
// any more, and writing goes to the manager the context holds).
TEST(WebServiceLifetimeTest, ContextKeptPastTheDeviceStaysSafe) {
    // Declared outside the inner block so that the manager and the extension outlive the device.
    CRecordingDeviceManager manager;
    CDeviceWebExtension extension;
    {
        CStickyPtr<CTestCaptureDevice> device = MakeSticky<CTestCaptureDevice>();
        device->SetMessagingManagement(&manager);
        device->InitIdentity();
        device->PrepareDevice(true);
        device->RegisterWebExtension(u"KOLT", 1, &extension);
        SCaptureDeviceCommand command;
        command.Type = kCommandWebServiceGet;
        command.DeviceID = 4242;
        command.Name = u"/stream";
        // On "/stream" the extension takes its own reference to the context, and this is what
        // keeps the context alive after the block.
        device->HandleCommand(nullptr, &command);
        device->Terminate();
    }
    extension.ContinueWithReadBlock();  // writes one block through the kept context
    // One of two blocks is written, so the stream is still open. Ending it detaches from a table
    // whose device has gone and releases the kept context.
    extension.EndStream();
    ASSERT_EQ(manager.messages.size(), 1u);
    EXPECT_EQ(manager.messages[0].Message.Type, 16);
    // Zero shows that the context gave back its hold on the manager; a leaked context would keep
    // the count above it.
    EXPECT_EQ(manager.RefCount(), 0);
}

}  // namespace
