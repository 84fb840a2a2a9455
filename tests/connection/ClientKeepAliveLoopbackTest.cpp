#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "tests/connection/doubles/ClientEvents.h"
#include "tests/connection/doubles/FakeHTTPManager.h"
#include "tests/network/doubles/PollingLoop.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/WaitUntil.h"

namespace {

using Ctx = CMessagingConnectionContext;
using test_support::WaitUntil;

// A client RTSP or HTTP conversation of ours, over a real TCP connection on loopback, to a Python
// server stand-in that answers every request (tests/connection/scripts/request_server.py). The
// periodic pass runs once a second, as the manager's one-second job runs it; the base timeout is 4 s
// (keep-alive after 1 period and 2 s without traffic, near disconnection after 3 and the timeout
// after 4 periods without input), so that only the keep-alives' answers hold the conversation open.
class ClientKeepAliveLoopbackTest : public ::testing::Test {
  protected:
    static constexpr int32_t kBaseSeconds = 4;
    static constexpr int kKeepAlives = 3;

    ClientKeepAliveLoopbackTest() {
        provider.SetSocketObjectFactory(GetTransportObjectFactory());
        provider.SetSocketTrafficListener(&traffic);
        loop = std::make_unique<PollingLoop>(&traffic);
        manager.eventReceiver = &events;
    }
    ~ClientKeepAliveLoopbackTest() override {
        events.Attach(nullptr);  // no event holds the context from here on
        if (context) context->Disconnect();
        loop.reset();
    }

    // Runs the stand-in until it has answered kKeepAlives requests of `method`, drives a client
    // conversation of `format` to it meanwhile, and returns the request lines it read.
    std::vector<std::string> Converse(int32_t format, const char* method) {
        // One file per test process: CTest runs the tests of this fixture side by side.
        const std::string portFile = testing::TempDir() + "clientconv_request_server_port_" +
                                     std::to_string(::getpid()) + "_" + method;
        std::remove(portFile.c_str());
        SShellResult peer;
        std::thread peerThread([&] {
            peer = RunShellWithInput("python3 " + SourcePath("tests/connection/scripts/request_server.py") + " " +
                                         portFile + " " + method + " " + std::to_string(kKeepAlives),
                                     "", 90);
            done.store(true);
        });
        uint32_t peerPort = 0;
        const bool bPortKnown = WaitUntil([&] {
            std::ifstream file(portFile);
            return static_cast<bool>(file >> peerPort);
        });
        if (bPortKnown) {
            CStickyPtr<IInternetConnection> connection = provider.CreateReliableConnection();
            context = MakeSticky<Ctx>(true);
            context->SetTimeouts(kBaseSeconds, false);
            context->SetTransport(etTCP);
            context->SetTargetHostName("127.0.0.1");
            EXPECT_TRUE(context->StartTCPClientConnection(&manager, connection.Get(), false, "127.0.0.1", "",
                                                          peerPort, false, &logger, &provider, format, false));
            events.Attach(context.Get());
            // One period a second until the stand-in has seen its keep-alives (at most a minute).
            for (int period = 0; period < 60 && !peerDone(); ++period) {
                periods.push_back(context->OnSchedulerPeriod());
                manager.scheduler->Poll();  // the client conversation's start
                WaitUntil([&] { return peerDone(); }, 1000);
            }
        }
        peerThread.join();
        EXPECT_TRUE(bPortKnown);
        EXPECT_EQ(0, peer.exitCode) << peer.output;
        std::vector<std::string> lines;
        std::istringstream stream(peer.output);
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        return lines;
    }
    bool peerDone() { return done.load(); }

    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    FakeHTTPManager manager;
    CMemoryLogger logger{kLogLevelChatter};
    ClientEvents events;
    std::unique_ptr<PollingLoop> loop;
    CStickyPtr<Ctx> context;
    std::vector<int32_t> periods;
    std::atomic<bool> done{false};
};

TEST_F(ClientKeepAliveLoopbackTest, AnRTSPConversationStaysOpenOnItsOptionsKeepAlives) {
    const std::vector<std::string> lines = Converse(cfRTSP, "OPTIONS");
    ASSERT_EQ(static_cast<size_t>(kKeepAlives), lines.size());
    for (int i = 0; i < kKeepAlives; ++i) EXPECT_EQ("1 OPTIONS * RTSP/1.0", lines[i]);  // one connection
    // Every pass went on, the conversation never timed out and no reply reached the client stream.
    for (int32_t result : periods) EXPECT_EQ(Ctx::prGoesOn, result);
    EXPECT_GT(periods.size(), static_cast<size_t>(kBaseSeconds));  // longer than the timeout
    EXPECT_FALSE(logger.Contains(u"TCP Connection Receive Timeout"));
    EXPECT_TRUE(context->IsActive());
    EXPECT_EQ(0u, manager.RouteCount());
    EXPECT_EQ(kKeepAlives, context->GetRTSPSequence());
}

TEST_F(ClientKeepAliveLoopbackTest, AnHTTPConversationStaysOpenOnItsHeadKeepAlives) {
    const std::vector<std::string> lines = Converse(cfHTTP, "HEAD");
    ASSERT_EQ(static_cast<size_t>(kKeepAlives), lines.size());
    // The first HEAD starts the conversation, the others keep it alive, all on one connection.
    for (int i = 0; i < kKeepAlives; ++i) EXPECT_EQ("1 HEAD / HTTP/1.1", lines[i]);
    for (int32_t result : periods) EXPECT_EQ(Ctx::prGoesOn, result);
    EXPECT_GT(periods.size(), static_cast<size_t>(kBaseSeconds));
    EXPECT_FALSE(logger.Contains(u"TCP Connection Receive Timeout"));
    EXPECT_TRUE(context->IsActive());
    EXPECT_EQ(0u, manager.RouteCount());  // the replies to its own probes are consumed
}

}  // namespace
