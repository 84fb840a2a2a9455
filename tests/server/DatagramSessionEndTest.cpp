// A datagram session whose peer begins again, as a device does after the server was silent (paused)
// for its disconnection time:
// - the server's periodic pass may time the session out under the conversation's lock just as the
//   peer's new start arrives: the start must open a new session, not go unanswered to the ended one;
// - a session the peer begins again numbers the server's packets on from the ended session's, so that
//   a peer that took packets the server sent in the ended session after its new start (a resumed
//   server answers what it read before the start) does not drop the new session's as repeats.
// - copies of one opening packet handled by two polling threads at once (the server reads its socket
//   on more than one) start one session, not two that both answer the peer.
// The peer is a plain UDP socket on loopback sending message packets with the opening flag.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include <gtest/gtest.h>

#include "connection/MessagingConnectionContext.h"
#include "connection/context/ConversationLock.h"
#include "records/BinaryPacketFields.h"
#include "tests/network/doubles/FakeNetworkProvider.h"
#include "tests/server/ManagerTestSupport.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

constexpr uint32_t kFlagOpen = 0x1;
constexpr uint32_t kFlagSerial = 0x4;
constexpr uint32_t kFlagAck = 0x8;

class DatagramSessionEndTest : public ManagerLoopbackFixture {
  protected:
    void TearDown() override {
        if (peer >= 0) close(peer);
    }

    // An opening message packet numbered `dwSerial` into `packet`.
    static bool MakeOpen(uint32_t dwSerial, SBinaryPacketFields& packet) {
        // An empty message: a packet with a payload is acknowledged.
        static const char kMessage[] = "<qvx:Message xmlns:qvx='urn:qvx'/>";
        uint8_t payload[128];
        uLongf length = sizeof payload;
        if (compress(payload, &length, reinterpret_cast<const Bytef*>(kMessage), sizeof kMessage - 1) != Z_OK)
            return false;
        return packet.CreateContextPacket(payload, static_cast<uint32_t>(length), kFlagOpen | kFlagSerial,
                                          dwSerial, 0);
    }

    // Sends an opening message packet numbered `dwSerial` from the peer's one socket (one source port).
    bool SendOpen(uint32_t dwPort, uint32_t dwSerial) {
        if (peer < 0) peer = socket(AF_INET, SOCK_DGRAM, 0);
        SBinaryPacketFields packet;
        if (peer < 0 || !MakeOpen(dwSerial, packet)) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(dwPort));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sendto(peer, packet.m_pBuffer, packet.m_iPacketLength, 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(packet.m_iPacketLength);
    }

    // The packet numbers of the server's acknowledgements of opening packet `dwSerial`, read for up to
    // 2 s after the first one arrives (each read waits at most 5 s).
    std::vector<uint32_t> AcknowledgementNumbers(uint32_t dwSerial) {
        std::vector<uint32_t> numbers;
        timeval wait{5, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        for (int32_t i = 0; i < 50; ++i) {
            uint8_t buffer[2048];
            const ssize_t received = recv(peer, buffer, sizeof buffer, 0);
            if (received <= 0) break;
            SBinaryPacketFields packet;
            if (packet.Parse(buffer, static_cast<uint32_t>(received)) != bpprValid || !packet.m_bValid) continue;
            if ((packet.Flags & kFlagAck) != 0 && packet.AckSerial == dwSerial) numbers.push_back(packet.Index);
            if (!numbers.empty()) {
                wait = timeval{2, 0};
                setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            }
        }
        return numbers;
    }

    // The server's active conversations.
    static size_t ActiveCount(RunningManager& server) {
        CConnectionContextsSet::CSnapshot snapshot(*server.manager->GetConnectionContextsSet());
        size_t count = 0;
        for (const auto& context : snapshot.Contexts()) count += context->IsActive() ? 1 : 0;
        return count;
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

TEST_F(DatagramSessionEndTest, ASessionBegunAgainNumbersTheServersPacketsOnFromTheEndedOne) {
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    const uint32_t dwPort = server.manager->GetUDPPort();
    ASSERT_TRUE(SendOpen(dwPort, 1));
    const std::vector<uint32_t> first = AcknowledgementNumbers(1);
    ASSERT_FALSE(first.empty()) << "the opening packet was not acknowledged";
    ASSERT_TRUE(SendOpen(dwPort, 2));
    const std::vector<uint32_t> again = AcknowledgementNumbers(2);
    ASSERT_FALSE(again.empty()) << "the new opening packet was not acknowledged";
    EXPECT_TRUE(WaitFor([&] { return Count(u"Traditional Packet Session Restarting") == 1; }));
    // Newer by serial arithmetic than every number of the ended session.
    for (const uint32_t dwNumber : again)
        EXPECT_GT(static_cast<int32_t>(dwNumber - first.back()), 0) << dwNumber << " after " << first.back();
}

// Both copies of each sender's opening packet go into the intake at the same moment from two threads,
// as two polling threads reading one socket hand them over; every sender gets one session. Both kinds
// of datagram session: message packets and packet streams.
TEST_F(DatagramSessionEndTest, CopiesOfAnOpeningPacketOnTwoThreadsAtOnceStartOneSession) {
    struct SCase {
        const char* szName;
        bool bPacketStream;       // a packet stream's client start, else an opening message packet
        const char* szAddresses;  // the senders' addresses, this plus 1 to kSenders
        const char16_t* wszBeginning;
    };
    const SCase cases[] = {
        {"message packets", false, "127.0.1.", u"Traditional Packet Session Beginning"},
        {"packet stream", true, "127.0.2.", u"Binary Packet Stream Session Beginning"},
    };
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.Start());
    CStickyPtr<FakePacketsReceiver> receiver(MakeSticky<FakePacketsReceiver>(u"", "", 12655).Get());
    constexpr int32_t kSenders = 24;  // one address each: below the limit of sessions awaiting a login
    size_t expected = 0;
    for (const SCase& test : cases) {
        SCOPED_TRACE(test.szName);
        SBinaryPacketFields packet;
        if (!test.bPacketStream) {
            ASSERT_TRUE(MakeOpen(1, packet));
        } else {
            packet.m_bptPacketType = bptStreamClientStart;
            packet.Session = 1;
            packet.m_bInlinePayload = true;
            packet.PlaybackValue2 = 16;  // the frames the client takes ahead
            packet.FrameSize = 1400;
            ASSERT_TRUE(packet.CreatePacketFromInfo());
        }
        const std::vector<uint8_t> datagram(packet.m_pBuffer, packet.m_pBuffer + packet.m_iPacketLength);
        for (int32_t i = 0; i < kSenders; ++i) {
            const std::string address = test.szAddresses + std::to_string(i + 1);
            std::atomic<int32_t> ready{0};
            const auto handOver = [&] {
                ready.fetch_add(1);
                while (ready.load() < 2) std::this_thread::yield();
                server.manager->ProcessPacket(receiver.Get(), nullptr, address.c_str(), 40000, datagram.data(),
                                              static_cast<int32_t>(datagram.size()), nullptr);
            };
            std::thread first(handOver);
            std::thread second(handOver);
            first.join();
            second.join();
        }
        expected += kSenders;
        EXPECT_EQ(expected, ActiveCount(server));
        EXPECT_EQ(static_cast<size_t>(kSenders), Count(test.wszBeginning));
    }
}

}  // namespace
