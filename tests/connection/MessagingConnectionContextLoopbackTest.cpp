#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "connection/MessagingConnectionContext.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "platform/Socket.h"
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

    // The conversations that logged their end.
    size_t Ended() const {
        size_t count = 0;
        for (const CMemoryLogger::SEntry& entry : logger.Entries())
            count += entry.Text == u"Reliable Connection Ending" ? 1 : 0;
        return count;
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

// A peer that sends documents faster than the manager handles them, on the one polling thread: a
// document from another conversation is handled after a few turns of the flood, not after it ends.
TEST_F(MessagingConnectionContextLoopbackTest, AFloodingConversationDoesNotStarveAnother) {
    ASSERT_TRUE(server);
    manager.handleDelayUs = 200;
    const auto document = [](const char* type) {
        return std::string("<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:CaptureDeviceEvent qvx:Type=\"") +
               type + "\"/></qvx:Message>";
    };
    const auto connectToServer = [this] {
        platform::UniqueSocket socket(platform::OpenSocket(platform::SocketKind::kStream));
        platform::SetNonBlocking(socket.Get(), false);  // the sends below wait for room
        const int result = platform::Connect(
            socket.Get(),
            platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), static_cast<uint16_t>(port)});
        EXPECT_EQ(0, result);
        return socket;
    };
    const auto handled = [this](const std::u16string& type) {
        size_t count = 0;
        for (const FakeMessagingManager::SCall& call : manager.Calls()) count += call.type == type ? 1 : 0;
        return count;
    };

    // The flood: blocking sends of 100 documents at a time until told to stop (or the server closes).
    platform::UniqueSocket flooder = connectToServer();
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += document("Flood");
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        while (!stop.load()) {
            if (platform::Send(flooder.Get(), burst.data(), burst.size()).bytes <= 0) break;
        }
    });
    // Far more is queued than the manager handles in the test's time (each document takes 200 µs).
    ASSERT_TRUE(WaitUntil([&] { return handled(u"Flood") >= 100; }));

    platform::UniqueSocket other = connectToServer();
    const std::string single = document("Other");
    ASSERT_EQ(static_cast<int64_t>(single.size()),
              platform::Send(other.Get(), single.data(), single.size()).bytes);
    const size_t floodBefore = handled(u"Flood");
    const bool bOtherHandled = WaitUntil([&] { return handled(u"Other") == 1; }, 10'000);
    const size_t floodBetween = handled(u"Flood") - floodBefore;
    stop = true;
    platform::Shutdown(flooder.Get(), platform::ShutdownHow::kBoth);
    flood.join();
    EXPECT_TRUE(bOtherHandled);
    // The other conversation is accepted and read within a few turns, each of which gives the flood
    // one share.
    EXPECT_LE(floodBetween, static_cast<size_t>(8 * CMessagingConnectionContext::kMessagesPerTurn));
}

// Documents that arrive with the peer's close behind them (in one write, and in pieces, the last
// cut inside a document): every whole one is handled once and in order, the cut one is not, and the
// conversation ends.
TEST_F(MessagingConnectionContextLoopbackTest, DocumentsAheadOfThePeersCloseAreHandledAndTheCutOneIsNot) {
    ASSERT_TRUE(server);
    const auto document = [](int index) {
        return std::string(
                   "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:CaptureDeviceEvent qvx:Type=\"E") +
               std::to_string(index) + "\"/></qvx:Message>";
    };
    constexpr int kDocuments = 40;
    std::string stream;
    for (int i = 0; i < kDocuments; ++i) stream += document(i);
    const std::string cut = document(kDocuments).substr(0, 50);
    struct Case {
        const char* name;
        size_t piece;  // bytes per send; 0: everything in one
    } const cases[] = {{"one write", 0}, {"pieces of 97", 97}, {"pieces of 1000", 1000}};
    size_t handledBefore = 0;
    for (const Case& c : cases) {
        platform::UniqueSocket socket(platform::OpenSocket(platform::SocketKind::kStream));
        platform::SetNonBlocking(socket.Get(), false);
        ASSERT_EQ(0, platform::Connect(socket.Get(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(),
                                                                            static_cast<uint16_t>(port)}));
        const std::string all = stream + cut;
        const size_t piece = c.piece == 0 ? all.size() : c.piece;
        for (size_t offset = 0; offset < all.size(); offset += piece) {
            const size_t length = std::min(piece, all.size() - offset);
            ASSERT_EQ(static_cast<int64_t>(length),
                      platform::Send(socket.Get(), all.data() + offset, length).bytes)
                << c.name;
        }
        socket.Reset();
        ASSERT_TRUE(WaitUntil([&] { return manager.CallCount() >= handledBefore + kDocuments; })) << c.name;
        const size_t ended = static_cast<size_t>(&c - cases + 1);
        ASSERT_TRUE(WaitUntil([&] { return Ended() == ended; })) << c.name;
        const auto calls = manager.Calls();
        ASSERT_EQ(handledBefore + kDocuments, calls.size()) << c.name;
        for (int i = 0; i < kDocuments; ++i) {
            const std::string index = std::to_string(i);
            EXPECT_EQ(u"E" + std::u16string(index.begin(), index.end()), calls[handledBefore + static_cast<size_t>(i)].type)
                << c.name;
        }
        handledBefore = calls.size();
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
