// Monitors logging in to a real relay server over datagrams (message packets on its UDP port) and
// exchanging messages, with a Python peer on loopback; a lossy run checks that every message arrives
// once and in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "connection/MessagingConnectionContext.h"
#include "media/MediaStreamsMap.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/MonitorChannelsMap.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/ScratchDirectory.h"

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

namespace {

constexpr char kAccessFile[] =
    "<Access DefaultLevel='3' AcceptUnknownUsers='false' LoopbackTrust='false'>"
    "<User Name='anna' Password='annapw' Level='7'/>"
    "<User Name='bert' Password='bertpw'/>"
    "</Access>";

class DatagramConversationTest : public ManagerLoopbackFixture {
  protected:
    void SetUp() override { ASSERT_TRUE(IsToolAvailable("python3")); }

    // `iTimeoutBase` (seconds) is set before the servers start, so no polling thread reads it meanwhile.
    std::unique_ptr<RunningManager> StartWithAccessFile(int32_t iTimeoutBase = 0) {
        const std::string path = scratch.File("access.xml");
        std::ofstream(path) << kAccessFile;
        auto server = std::make_unique<RunningManager>(&provider, &traffic, &logger);
        EXPECT_TRUE(server->manager->LoadAccessFile(path));
        if (iTimeoutBase > 0) server->manager->SetConnectionTimeoutBase(iTimeoutBase);
        EXPECT_TRUE(server->Start());
        return server;
    }

    // Runs the datagram peer against the server's UDP port; what it printed. Bounded by 120 s.
    std::string DatagramPeer(RunningManager& server, const std::string& arguments,
                             const std::string& options = "") {
        const SShellResult result = RunShellWithInput(
            "python3 " + SourcePath("tests/server/scripts/datagram_peer.py") + " " + options + " " +
                std::to_string(server.manager->GetUDPPort()) + " " + arguments,
            "", 120);
        return result.output;
    }

    ScratchDirectory scratch;
};

TEST_F(DatagramConversationTest, MonitorLogsInOverDatagramsAndIsAnsweredThere) {
    // The end packet is a single datagram and a late resend of an opening packet may start a session
    // anew; such a conversation ends by its timeout, which this test shortens so the wait below covers it.
    auto server = StartWithAccessFile(20);
    ASSERT_NE(0u, server->manager->GetUDPPort());
    EXPECT_EQ("accepted 1\npong\n", DatagramPeer(*server, "login anna annapw ping"));
    EXPECT_EQ("refused\n", DatagramPeer(*server, "login anna wrong-pw"));
    EXPECT_TRUE(logger.Contains(u"Traditional Packet Session Beginning"));
    EXPECT_TRUE(logger.Contains(u"Remote monitor accepted locally"));
    // The peer's end-of-session packet ends its conversations on the server.
    EXPECT_TRUE(logger.Contains(u"End Session packet received"));
    EXPECT_TRUE(WaitFor([&] { return server->ContextCount() == 0; }, 45'000));
}

TEST_F(DatagramConversationTest, MonitorTextTravelsFromADatagramMonitorToAnother) {
    auto server = StartWithAccessFile();
    EXPECT_EQ("texts 30 ordered\n", DatagramPeer(*server, "relay-texts 30 anna annapw bert bertpw"));
    if (HasFailure()) DumpLogs(nullptr, kLogLevelDetail);
}

TEST_F(DatagramConversationTest, LossyLinkDeliversEveryMessageOnceAndInOrder) {
    auto server = StartWithAccessFile();
    // Seeded loss, duplication and reordering of about 5 % each, both ways, for both monitors.
    for (const char* seed : {"7", "1234"})
        EXPECT_EQ("texts 60 ordered\n", DatagramPeer(*server, "relay-texts 60 anna annapw bert bertpw",
                                                     std::string("--loss ") + seed))
            << "seed " << seed;
    EXPECT_TRUE(logger.Contains(u"Not processing packet with repeating serial number"));
    if (HasFailure()) DumpLogs(nullptr, kLogLevelDetail);
}

// The datagram half of the relay: a device logged in over datagrams (XML as message packets, media as
// single datagrams) and three monitors on binary-frame conversations; every monitor gets every media
// packet once, byte for byte (SHA-256 over the packets equal to the device's).
TEST_F(DatagramConversationTest, MediaOfADatagramDeviceReachesEveryMonitor) {
    namespace fs = std::filesystem;
    RunningManager server(&provider, &traffic, &logger);
    const std::string access = scratch.File("relay-access.xml");
    std::ofstream(access) << "<Access DefaultLevel='3'><Device ID='3001' Password='secret'/></Access>";
    fs::permissions(access, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    ASSERT_TRUE(server.manager->LoadAccessFile(access));
    ASSERT_TRUE(server.Start());
    const std::string handshake = scratch.File("hs");
    fs::create_directory(handshake);
    std::string output;
    std::thread peer([&] {
        output =
            RunShellWithInput("python3 " + SourcePath("tests/server/scripts/datagram_peer.py") + " " +
                                  std::to_string(server.TCPPort()) + " relay-device " +
                                  std::to_string(server.manager->GetUDPPort()) + " 3001 1500 3 " + handshake,
                              "", 180)
                .output;
    });
    EXPECT_TRUE(WaitFor([&] { return fs::exists(handshake + "/ready"); }, 60'000));
    EXPECT_TRUE(WaitFor([&] {
        return server.manager->IsDeviceKnown(3001) &&
               server.manager->GetMonitorChannelsMap()->GetCount() >= 3;
    }));
    for (const CStickyPtr<CMonitorChannel>& channel :
         server.manager->GetMonitorChannelsMap()->GetSnapshot()) {
        for (int32_t iType : {1, 2}) {
            CStickyPtr<CMediaStream> stream;
            EXPECT_NE(nullptr,
                      server.manager->GetMediaStreamsMap()->Connect(
                          SMediaStreamKey{3001, iType, 0}, SMediaStreamTarget{1, channel->GetMonitorId()},
                          nullptr, nullptr, &logger, CMediaStream::kDefaultMaxPacketAgeUs, stream));
        }
    }
    std::ofstream(handshake + "/go") << "1";
    EXPECT_TRUE(WaitFor([&] { return fs::exists(handshake + "/sent"); }, 120'000));
    std::ofstream(handshake + "/finish") << "1";
    peer.join();
    // "sorted device|monitorN TYPE COUNT HASH" lines: the media packets of each side, hashed in
    // packet order (the server may handle two datagrams of one sender on two threads at once).
    std::map<std::string, std::string> results;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string sorted, who, kind, count, hash;
        if (words >> sorted >> who >> kind >> count >> hash && sorted == "sorted")
            results[who + " " + kind] = count + " " + hash;
    }
    ASSERT_EQ(1u, results.count("device video")) << output;
    ASSERT_EQ(1u, results.count("device audio")) << output;
    EXPECT_EQ("1000", results.at("device video").substr(0, 4));
    for (const char* monitor : {"monitor1", "monitor2", "monitor3"}) {
        for (const char* kind : {"video", "audio"}) {
            const std::string key = std::string(monitor) + " " + kind;
            ASSERT_EQ(1u, results.count(key)) << output;
            EXPECT_EQ(results.at(std::string("device ") + kind), results.at(key)) << key;
        }
    }
}

}  // namespace
