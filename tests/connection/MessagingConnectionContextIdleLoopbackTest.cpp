#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "platform/Socket.h"
#include "tests/connection/doubles/FakeHTTPManager.h"
#include "tests/connection/doubles/LoopbackRelay.h"
#include "tests/network/doubles/PollingLoop.h"
#include "tests/support/AllocatedBytes.h"
#include "tests/support/ShellPipe.h"

namespace {

// The process's resident set in bytes (VmRSS), 0 when it cannot be read.
int64_t ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            int64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// The idle peer (tests/connection/scripts/idle_peer.py) in the background: it opens its connections
// at once, and closes them when told or when this object goes (its standard input then ends).
class IdlePeer {
  public:
    IdlePeer(uint32_t port, int count) {
        const std::string command = "timeout 120 python3 -u " +
                                    SourcePath("tests/connection/scripts/idle_peer.py") + " " +
                                    std::to_string(port) + " " + std::to_string(count);
        m_pipe = ::popen(command.c_str(), "w");
    }
    ~IdlePeer() { Close(); }
    IdlePeer(const IdlePeer&) = delete;
    IdlePeer& operator=(const IdlePeer&) = delete;

    bool Started() const { return m_pipe != nullptr; }
    // Tells the peer to close every connection and waits for it to end. Its exit status.
    int Close() {
        if (m_pipe == nullptr) return -1;
        std::fputs("close\n", m_pipe);
        const int status = ::pclose(m_pipe);
        m_pipe = nullptr;
        return status;
    }

  private:
    FILE* m_pipe = nullptr;
};

// 10,000 clients connect to the relay server's port and send nothing, as browsers and devices that
// keep a conversation open do. Their conversations must not each hold a read buffer, and their memory
// must be given back once they close.
TEST(MessagingConnectionContextIdleLoopbackTest,
     TenThousandIdleConversationsHoldNoReadBuffersAndGiveTheirMemoryBack) {
    constexpr int kConversations = 10'000;
    constexpr int64_t kDescriptors = kConversations + 512;
    if (platform::RaiseOpenDescriptorLimit(kDescriptors) < kDescriptors) {
        GTEST_SKIP() << "the descriptor limit is below " << kDescriptors;
    }
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    provider.SetSocketObjectFactory(GetTransportObjectFactory());
    provider.SetSocketTrafficListener(&traffic);
    FakeHTTPManager manager;
    CMemoryLogger logger{kLogLevelFailure + 1};  // keeps no records: they would count as memory
    LoopbackRelay relay{&manager, &logger, true};
    uint32_t port = 0;
    CStickyPtr<IConnectionsListener> server = provider.CreateConnectionsServer("127.0.0.1", &port, &relay);
    ASSERT_TRUE(server);
    PollingLoop loop(&traffic);

    const int64_t allocatedBefore = AllocatedBytes();
    const int64_t residentBefore = ResidentBytes();
    int64_t allocatedIdle = 0;
    int64_t residentIdle = 0;
    {
        IdlePeer peer(port, kConversations);
        ASSERT_TRUE(peer.Started());
        ASSERT_TRUE(WaitUntil([&] { return relay.HeldCount() == kConversations; }, 90'000))
            << relay.HeldCount() << " conversations started";
        allocatedIdle = AllocatedBytes();
        residentIdle = ResidentBytes();
        EXPECT_EQ(0, peer.Close());
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return relay.HeldCount() == 0 && traffic.GetManager().GetHandlerCount() == 1; }, 90'000))
        << relay.HeldCount() << " conversations still held";
    // The last connections go with the polling thread's next wait (it releases what it unregistered).
    constexpr int64_t kGivenBackTolerance = int64_t{4} << 20;  // containers that keep their capacity
    WaitUntil([&] { return AllocatedBytes() - allocatedBefore < kGivenBackTolerance; }, 10'000);
    const int64_t allocatedAfter = AllocatedBytes();
    const int64_t residentAfter = ResidentBytes();
    std::cout << "allocated bytes: before " << allocatedBefore << ", " << kConversations << " idle "
              << allocatedIdle << ", after they closed " << allocatedAfter << "\nresident bytes: before "
              << residentBefore << ", idle " << residentIdle << ", after " << residentAfter << std::endl;

    // A conversation's read buffer alone is 128 KiB, its connection's send queue 256 KiB: an idle
    // conversation holds neither, only its records.
    const int64_t perConversation = (allocatedIdle - allocatedBefore) / kConversations;
    EXPECT_LT(perConversation, CMessagingConnectionContext::kReaderBufferSize / 8);
    // Everything the conversations held is given back.
    EXPECT_LT(allocatedAfter - allocatedBefore, kGivenBackTolerance);
    server->Disconnect();
}

}  // namespace
