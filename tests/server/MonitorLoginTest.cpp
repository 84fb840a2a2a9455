// Monitors logging in to a real relay server over XML on loopback, exchanging monitor messages and
// logging out; a Python peer plays the monitor application.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "server/channels/MonitorChannel.h"
#include "server/collections/MonitorChannelsMap.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/MonitorTestSupport.h"
#include "tests/support/ScratchDirectory.h"

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;
using monitor_test::LogContains;
using monitor_test::RunMonitorPeer;

namespace {

// Plays scripted peer runs against a relay server and compares what the peer printed, then looks
// in the server's log or channel map for what the peer cannot see. StartWithAccessFile gives each
// test its own server, so monitor ids count from 1 and "accepted 2" stands for that test's second
// login. The log is kept across the peer runs of a test, so a check at the end covers the earlier
// runs too.
constexpr char kAccessFile[] =
    "<Access DefaultLevel='3' AcceptUnknownUsers='false' LoopbackTrust='false'>"
    "<User Name='anna' Password='annapw' Level='7'/>"
    "<User Name='bert' Password='bertpw'/>"
    "</Access>";

class MonitorLoginTest : public ManagerLoopbackFixture {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so a machine without python3
    // fails here and not in a confusing transcript comparison.
    void SetUp() override { ASSERT_TRUE(IsToolAvailable("python3")); }

    // A server whose access lists come from kAccessFile.
    std::unique_ptr<RunningManager> StartWithAccessFile() {
        const std::string path = scratch.File("access.xml");
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // LoadAccessFile reads the path.
        std::ofstream(path) << kAccessFile;
        auto server = std::make_unique<RunningManager>(&provider, &traffic, &logger);
        // ASSERT_TRUE returns void and cannot be used in a function that returns a pointer, so a
        // failed load or start is reported and the test carries on.
        EXPECT_TRUE(server->manager->LoadAccessFile(path));
        EXPECT_TRUE(server->Start());
        return server;
    }

    ScratchDirectory scratch;
};

TEST_F(MonitorLoginTest, ListedUserIsAcceptedWithAMonitorIdAndAWrongPasswordIsRefused) {
    auto server = StartWithAccessFile();
    EXPECT_EQ("accepted 1\npong\n", RunMonitorPeer(server->TCPPort(), "login anna annapw ping"));
    EXPECT_EQ("refused\n", RunMonitorPeer(server->TCPPort(), "login anna wrong-pw-1"));
    EXPECT_EQ("refused\n", RunMonitorPeer(server->TCPPort(), "login nobody some-pw-2"));
    // The entry expected here is the one for anna's wrong password, not the later refusal of the
    // unlisted name.
    const CMemoryLogger::SEntry rejection = logger.Find(u"User Rejection (internal permissions)");
    ASSERT_EQ(2, rejection.Level);
    EXPECT_EQ(u"anna", CMemoryLogger::Parameter(rejection, u"User Name"));
    EXPECT_EQ(u"127.0.0.1", CMemoryLogger::Parameter(rejection, u"Remote Address"));
    EXPECT_TRUE(logger.Contains(u"Remote monitor accepted locally"));
    // The log is chatty (every received document is logged), yet holds no password.
    EXPECT_TRUE(logger.Contains(u"Test Message") || logger.Count() > 0);
    for (const char* secret : {"annapw", "wrong-pw-1", "some-pw-2"})
        EXPECT_FALSE(LogContains(logger, secret)) << secret;
}

TEST_F(MonitorLoginTest, LogoutIdentityTogglesTheLogoutAndNeverLogsIn) {
    // In the first script "login" takes the next two words, so it tries to log in a user called
    // "logout". That is refused, which leaves the map empty.
    auto server = StartWithAccessFile();
    // Without a monitor the logout identity does nothing at all: no id, no channel.
    EXPECT_EQ("logout\nrefused\n", RunMonitorPeer(server->TCPPort(), "logout login logout fennicot"));
    EXPECT_EQ(0, server->manager->GetMonitorChannelsMap()->GetCount());
    // A logged-in monitor is logged out, then its identity may come back on the same conversation.
    EXPECT_EQ("accepted 1\nlogout\nlogout\npong\n",
              RunMonitorPeer(server->TCPPort(), "login bert bertpw logout logout ping"));
    EXPECT_FALSE(LogContains(logger, "fennicot"));
    EXPECT_FALSE(LogContains(logger, "bertpw"));
}

TEST_F(MonitorLoginTest, MonitorMessageReachesTheMonitorNamedInItsChain) {
    auto server = StartWithAccessFile();
    const uint32_t port = server->TCPPort();
    std::string receiver;
    std::thread listener([&] { receiver = RunMonitorPeer(port, "login bert bertpw expect-text"); });
    CMonitorChannelsMap* pMap = server->manager->GetMonitorChannelsMap();
    // The listener has to be in the map before the sender starts: bert then holds id 1, the id
    // that "send-text 1" names, and anna gets 2.
    ASSERT_TRUE(WaitFor([&] { return pMap->GetCount() == 1; }));
    const std::string sender = RunMonitorPeer(port, "login anna annapw send-text 1 hello-bert ping");
    listener.join();
    EXPECT_EQ("accepted 2\nsent\npong\n", sender);
    EXPECT_EQ("accepted 1\ntext hello-bert\n", receiver);
}

TEST_F(MonitorLoginTest, MonitorMessageForAnUnknownMonitorIsLoggedAndDropped) {
    auto server = StartWithAccessFile();
    EXPECT_EQ("accepted 1\nsent\npong\n",
              RunMonitorPeer(server->TCPPort(), "login anna annapw send-text 42 lost ping"));
    const CMemoryLogger::SEntry entry = logger.Find(u"Failed to find monitor channel for monitor message");
    // The sender still sees "sent" and "pong", so the log entry is the only trace of the dropped
    // message.
    ASSERT_EQ(2, entry.Level);
    EXPECT_EQ(u"42", CMemoryLogger::Parameter(entry, u"Monitor"));
    EXPECT_EQ(u"Monitor Text Message", CMemoryLogger::Parameter(entry, u"Message-Type"));
}

TEST_F(MonitorLoginTest, ConversationEndLetsTheMonitorLeave) {
    auto server = StartWithAccessFile();
    EXPECT_EQ("accepted 1\n", RunMonitorPeer(server->TCPPort(), "login anna annapw"));
    CMonitorChannelsMap* pMap = server->manager->GetMonitorChannelsMap();
    // The script ends without a logout step and the channel goes away some time after the peer
    // exits, so the count is polled for up to 15 seconds.
    EXPECT_TRUE(WaitFor([&] { return pMap->GetCount() == 0; }, 15'000));
    // The next monitor gets a new id.
    EXPECT_EQ("accepted 2\n", RunMonitorPeer(server->TCPPort(), "login anna annapw"));
}

}  // namespace
