// A datagram session that ends while a datagram of its peer waits for it: the server's periodic pass
// times out a session (a server resumed after a pause) under the conversation's lock just as the peer's
// new start arrives. The start must open a new session, not go unanswered to the ended one. The peer
// is a plain UDP socket on loopback sending message packets with the opening flag.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "connection/MessagingConnectionContext.h"
#include "connection/context/ConversationLock.h"
#include "records/BinaryPacketFields.h"
#include "tests/server/ManagerTestSupport.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

constexpr uint32_t kFlagOpen = 0x1;
constexpr uint32_t kFlagSerial = 0x4;

class DatagramSessionEndTest : public ManagerLoopbackFixture {
  protected:
    void TearDown() override {
        if (peer >= 0) close(peer);
    }

    // Sends an opening message packet numbered `dwSerial` from the peer's one socket (one source port).
    bool SendOpen(uint32_t dwPort, uint32_t dwSerial) {
        if (peer < 0) peer = socket(AF_INET, SOCK_DGRAM, 0);
        SBinaryPacketFields packet;
        if (peer < 0 || !packet.CreateContextPacket(nullptr, 0, kFlagOpen | kFlagSerial, dwSerial, 0)) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(dwPort));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sendto(peer, packet.m_pBuffer, packet.m_iPacketLength, 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(packet.m_iPacketLength);
    }

    // The server's one active conversation (null when there is none or more than one).
    static CStickyPtr<CMessagingConnectionContext> ActiveContext(RunningManager& server) {
        CConnectionContextsSet::CSnapshot snapshot(*server.manager->GetConnectionContextsSet());
        CStickyPtr<CMessagingConnectionContext> found;
        size_t count = 0;
        for (const auto& context : snapshot.Contexts()) {
            if (!context->IsActive()) continue;
            found = context;
            ++count;
        }
        return count == 1 ? found : CStickyPtr<CMessagingConnectionContext>();
    }

    size_t Count(const std::u16string& text) {
        size_t n = 0;
        for (const auto& entry : logger.Entries()) n += entry.Text == text ? 1 : 0;
        return n;
    }

    int peer = -1;
};

TEST_F(DatagramSessionEndTest, AStartThatWaitedWhileItsSessionEndedOpensANewSession) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const uint32_t dwPort = server.manager->GetUDPPort();
    ASSERT_TRUE(SendOpen(dwPort, 1));
    ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(ActiveContext(server)); }));
    CStickyPtr<CMessagingConnectionContext> first = ActiveContext(server);
    {
        // Held as the periodic pass holds it while it times the session out.
        CConversationLock lock(first.Get());
        const int32_t iBefore = first->GetDatagramCount();
        ASSERT_TRUE(SendOpen(dwPort, 2));
        // The intake found the session for the new start and waits for its lock.
        ASSERT_TRUE(WaitFor([&] { return first->GetDatagramCount() > iBefore; }));
        first->ReleaseResources();
    }
    ASSERT_TRUE(WaitFor([&] {
        CStickyPtr<CMessagingConnectionContext> now = ActiveContext(server);
        return now && now.Get() != first.Get();
    })) << "the start went to the ended session";
    // The new session logs its beginning once it is in the set.
    EXPECT_TRUE(WaitFor([&] { return Count(u"Traditional Packet Session Beginning") == 2; }));
    EXPECT_EQ(0u, Count(u"Traditional Packet Session Restarting"));
    if (HasFailure()) DumpLogs(nullptr, kLogLevelDetail);
}

}  // namespace
