#include <gtest/gtest.h>

#include <string>

#include "connection/MessagingConnectionContext.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "tests/connection/doubles/LoopbackRelay.h"
#include "tests/network/doubles/PollingLoop.h"
#include "tests/support/ShellPipe.h"

namespace {

// A relay server's listening port on loopback, served by a polling thread, whose accepted connections
// are driven through connection contexts; the peers are Python processes.
class MessagingConnectionContextLoopbackTest : public ::testing::Test {
  protected:
    MessagingConnectionContextLoopbackTest() {
        provider.SetSocketObjectFactory(GetTransportObjectFactory());
        provider.SetSocketTrafficListener(&traffic);
        server = provider.CreateConnectionsServer("127.0.0.1", &port, &relay);
        loop = std::make_unique<PollingLoop>(&traffic);
    }
    ~MessagingConnectionContextLoopbackTest() override {
        loop.reset();
        if (server) server->Disconnect();
    }

    std::string RunPeer(const std::string& mode, const std::string& extra = "") {
        const SShellResult result =
            RunShellWithInput("python3 " + SourcePath("tests/connection/scripts/xml_peer.py") + " " + mode +
                                  " " + std::to_string(port) + " " + extra,
                              "", 60);
        EXPECT_EQ(0, result.exitCode) << "python3 must be installed";
        return result.output;
    }

    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    FakeMessagingManager manager;
    CMemoryLogger logger{kLogLevelChatter};
    LoopbackRelay relay{&manager, &logger};
    uint32_t port = 0;
    CStickyPtr<IConnectionsListener> server;
    std::unique_ptr<PollingLoop> loop;
};

TEST_F(MessagingConnectionContextLoopbackTest, ADocumentSplitAtEveryByteBoundaryIsHandledOncePerCopy) {
    ASSERT_TRUE(server);
    EXPECT_EQ("open\n", RunPeer("split"));
    const size_t documentLength =
        std::string(
            "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:CaptureDeviceEvent qvx:Type=\"Alarm\"/>"
            "</qvx:Message>")
            .size();
    ASSERT_TRUE(WaitUntil([&] { return manager.CallCount() == documentLength - 1; }));
    for (const FakeMessagingManager::SCall& call : manager.Calls()) {
        EXPECT_EQ("CaptureDeviceEvent", call.handler);
        EXPECT_EQ(u"Alarm", call.type);
    }
    EXPECT_TRUE(logger.Contains(u"New QVX XML Connection"));
    EXPECT_TRUE(WaitUntil([&] { return logger.Contains(u"Reliable Connection Ending"); }));
}

TEST_F(MessagingConnectionContextLoopbackTest, NoiseAndMalformedDocumentsDoNotStopTheValidOnes) {
    ASSERT_TRUE(server);
    EXPECT_EQ("open\n", RunPeer("mixed"));
    ASSERT_TRUE(WaitUntil([&] { return manager.CallCount() == 2; }));
    const auto calls = manager.Calls();
    EXPECT_EQ("CaptureDeviceEvent", calls[0].handler);
    EXPECT_EQ("MonitorMessage", calls[1].handler);
    EXPECT_EQ(u"Second", calls[1].type);
    EXPECT_TRUE(logger.Contains(u"Invalid message (1)"));
}

TEST_F(MessagingConnectionContextLoopbackTest, APartialDocumentWaitsAndAStreamOfOtherBytesIsNotXML) {
    ASSERT_TRUE(server);
    EXPECT_EQ("open\n", RunPeer("raw", "3c717678"));  // "<qvx" alone
    EXPECT_EQ(0u, manager.CallCount());
    // Any first byte other than the recognised ones means HTTP: an empty header is an unrecognised
    // message, dropped without a reply, and the rest waits for its line end.
    EXPECT_EQ("open\n", RunPeer("raw", "0d0a3c2f3e"));
    EXPECT_TRUE(logger.Contains(u"New Default HTTP Connection"));
    EXPECT_EQ(0u, manager.CallCount());
}

TEST_F(MessagingConnectionContextLoopbackTest, AnOverlongDocumentEndsTheConversation) {
    ASSERT_TRUE(server);
    EXPECT_EQ("closed\n", RunPeer("overlong"));
    EXPECT_TRUE(WaitUntil([&] { return logger.Contains(u"XML message too long"); }));
    EXPECT_EQ(0u, manager.CallCount());
    // The next periodic pass finds the connection closed and releases the accepted conversation.
    for (const CStickyPtr<CMessagingConnectionContext>& context : relay.Contexts()) {
        EXPECT_EQ(CMessagingConnectionContext::prInactive, context->OnSchedulerPeriod());
        EXPECT_FALSE(context->IsActive());
    }
}

TEST_F(MessagingConnectionContextLoopbackTest, ARefusedProtocolIsClosedAtOnce) {
    ASSERT_TRUE(server);
    manager.allowInsecure = false;
    manager.allowSSL = false;
    // The peer waits up to 10 s for the close, so a slow (instrumented, loaded) run still sees it.
    EXPECT_EQ("closed\n", RunPeer("raw", "3c2f3e 10"));
    EXPECT_TRUE(WaitUntil([&] { return logger.Contains(u"Insecure XML connection ignored"); }));
}

}  // namespace
