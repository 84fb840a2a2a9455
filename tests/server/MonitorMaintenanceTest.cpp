// Maintenance messages of monitors on a real relay server over loopback: the relay gate, the file
// request gate and the keep-alive raise that waits for a login. A Python peer plays the monitor.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "server/collections/MonitorChannelsMap.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/MonitorTestSupport.h"
#include "tests/support/ScratchDirectory.h"

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;
using monitor_test::RunMonitorPeer;

namespace {

// Sends raw maintenance XML to a server that SetUp starts afresh for each test, and judges the
// effect by the peer's transcript and the server's log. SendXml and MaintenanceXml build the
// steps. "sent" tells only that the peer sent a message, so the proof of an effect lies in a later
// pong, a received type or text, or a log entry. Anna has level 8, while bert has no level of his
// own and falls back to the default of 3.
constexpr char kAccessFile[] =
    "<Access DefaultLevel='3' AcceptUnknownUsers='false' LoopbackTrust='false'>"
    "<User Name='anna' Password='annapw' Level='8'/>"
    "<User Name='bert' Password='bertpw'/>"
    "</Access>";

// Shell-quoted "send-xml" step with `body`.
std::string SendXml(const std::string& body) {
    // Single quotes let the shell pass angle brackets, double quotes and backslashes through
    // untouched; the body itself must not hold a single quote.
    return "send-xml '" + body + "'";
}

// Both arguments go in verbatim without XML escaping, so callers pass well-formed content; an
// empty inner gives an element with no children.
std::string MaintenanceXml(const std::string& type, const std::string& inner) {
    return "<qvx:MaintenanceMessage qvx:Type=\"" + type + "\">" + inner + "</qvx:MaintenanceMessage>";
}

class MonitorMaintenanceTest : public ManagerLoopbackFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(IsToolAvailable("python3"));
        const std::string path = scratch.File("access.xml");
        std::ofstream(path) << kAccessFile;
        server = std::make_unique<RunningManager>(&provider, &traffic, &logger);
        ASSERT_TRUE(server->manager->LoadAccessFile(path));
        ASSERT_TRUE(server->Start());
    }

    ScratchDirectory scratch;
    // Declared after scratch and so destroyed before it: the server is gone by the time the
    // directory is.
    std::unique_ptr<RunningManager> server;
};

TEST_F(MonitorMaintenanceTest, EnableMediaMessagesFalseSilencesTheConversationsMonitorMessages) {
    const uint32_t port = server->TCPPort();
    std::string receiver;
    std::thread listener([&] { receiver = RunMonitorPeer(port, "login bert bertpw expect-text"); });
    ASSERT_TRUE(WaitFor([&] { return server->manager->GetMonitorChannelsMap()->GetCount() == 1; }));
    // Bert already holds id 1. Anna switches her messages off, sends "first", switches them on and
    // sends "second". She prints "sent" four times either way, so only bert's side shows the gate:
    // had "first" been relayed, his expect-text would have printed it instead of "second".
    const std::string sender = RunMonitorPeer(
        port, "login anna annapw " +
                  SendXml(MaintenanceXml("Enable Media Messages", "<qvx:Enable>False</qvx:Enable>")) +
                  " send-text 1 first " +
                  SendXml(MaintenanceXml("Enable Media Messages", "<qvx:Enable>True</qvx:Enable>")) +
                  " send-text 1 second ping");
    listener.join();
    EXPECT_EQ("accepted 2\nsent\nsent\nsent\nsent\npong\n", sender);
    EXPECT_EQ("accepted 1\ntext second\n", receiver);
}

TEST_F(MonitorMaintenanceTest, FileRequestsNeedALoggedInMonitorAndPlainNames) {
    struct Case {
        const char* login;  // steps before the request
        const char* directory;
        const char* name;
        const char16_t* reason;
    };
    // The rows follow the gates: no login, then too low a level, then a bad directory, then a bad
    // file name. Anna's level 8 gets past the level gate, so her rows fail on the names alone, and
    // the last row has plain names and is refused only at the category.
    const Case cases[] = {
        {"", "logs", "a.txt", u"no logged-in monitor"},
        {"login bert bertpw", "logs", "a.txt", u"access level"},  // bert's level is the file's 3
        {"login anna annapw", "../etc", "passwd", u"directory"},
        {"login anna annapw", "/etc", "passwd", u"directory"},
        {"login anna annapw", "logs\\..\\..", "x", u"directory"},
        {"login anna annapw", "logs", "..", u"file name"},
        {"login anna annapw", "logs", "a/b", u"file name"},
        {"login anna annapw", "logs", "", u"file name"},
        {"login anna annapw", "logs", "a.txt", u"category"},  // no transfer root in this build
    };
    for (const Case& c : cases) {
        // Without this, Find could return the refusal of an earlier row and the reason would be
        // compared with the wrong request.
        logger.Clear();
        const std::string request =
            MaintenanceXml("Request File Content",
                           std::string("<qvx:Directory>") + c.directory + "</qvx:Directory><qvx:FileName>" +
                               c.name + "</qvx:FileName><qvx:ReceiveToken>77</qvx:ReceiveToken>");
        const std::string output =
            RunMonitorPeer(server->TCPPort(),
                           std::string(c.login) + " " + SendXml(request) + " expect 'File Request Error'");
        // Searched as a substring because the transcript differs by row: the first has no
        // "accepted" line, and the id in the others changes with each login.
        EXPECT_NE(std::string::npos, output.find("got File Request Error")) << c.directory << "/" << c.name;
        const CMemoryLogger::SEntry entry = logger.Find(u"File request refused");
        EXPECT_EQ(c.reason, CMemoryLogger::Parameter(entry, u"Reason")) << c.directory << "/" << c.name;
        EXPECT_FALSE(logger.Contains(u"Upload agent creation failure for node"));
    }
}

TEST_F(MonitorMaintenanceTest, KeepAliveRaiseWaitsForTheLogin) {
    const std::string attributes =
        SendXml(MaintenanceXml("Node Attributes", "<qvx:DisconnectionTime>600</qvx:DisconnectionTime>"));
    EXPECT_EQ("sent\npong\n", RunMonitorPeer(server->TCPPort(), attributes + " ping"));
    EXPECT_FALSE(logger.Contains(u"Disconnection time change"));
    // The attributes go out before the login here, so the raise has to be remembered until anna is
    // accepted. The log was still without the entry after the first run, which ties the one found
    // below to this run.
    EXPECT_EQ("sent\npong\naccepted 1\n",
              RunMonitorPeer(server->TCPPort(), attributes + " ping login anna annapw"));
    const CMemoryLogger::SEntry entry = logger.Find(u"Disconnection time change");
    ASSERT_NE(-1, entry.Level);
    EXPECT_EQ(u"600", CMemoryLogger::Parameter(entry, u"Disconnection time"));
}

TEST_F(MonitorMaintenanceTest, ServerSideIgnoresDisconnectAndAnswersOnlyTheFirstReady) {
    // The closing pong is the point: the conversation still answers after both messages.
    const std::string output = RunMonitorPeer(
        server->TCPPort(),
        "login anna annapw " + SendXml(MaintenanceXml("Disconnect", "")) + " " +
            SendXml(MaintenanceXml("Change Server Address", "<qvx:Address>10.0.0.1</qvx:Address>")) +
            " ping");
    EXPECT_EQ("accepted 1\nsent\nsent\npong\n", output);
}

// The peer's "Node Attributes" gets this server's introduction and a "Send Features" request back;
// "Ready" (after an empty monitor identification) follows the second of the two events, the peer's
// version processed or its "Send Features" arrived, and only once.
TEST_F(MonitorMaintenanceTest, ReadyFollowsTheSecondOfVersionAndFeatures) {
    const std::string attributes = SendXml(MaintenanceXml("Node Attributes", ""));
    const std::string features = SendXml(MaintenanceXml("Send Features", ""));
    struct Case {
        const char* name;
        std::string steps;
        const char* expected;
    };
    // Each "ping-types" lists the types that arrived since the one before. With the version first,
    // Ready comes with the first "Send Features" and the repeated one brings an empty list. With
    // features first, nothing comes until the attributes do, and then Ready arrives in the same
    // batch. Attributes sent twice repeat the four-message introduction, but "Send Features" is
    // asked for once and Ready never comes, as the peer sent no features.
    const Case cases[] = {
        {"version first", attributes + " ping-types " + features + " ping-types " + features + " ping-types",
         "sent\ntypes Node Attributes,Set UDP Port Number,Set Connection Token,Node Attributes,Send "
         "Features\n"
         "sent\ntypes Identification,Ready\nsent\ntypes \n"},
        {"features first", features + " ping-types " + attributes + " ping-types " + features + " ping-types",
         "sent\ntypes \nsent\ntypes Node Attributes,Set UDP Port Number,Set Connection Token,Node "
         "Attributes,Identification,Ready,Send Features\nsent\ntypes \n"},
        {"version twice", attributes + " " + attributes + " ping-types",
         "sent\nsent\ntypes Node Attributes,Set UDP Port Number,Set Connection Token,Node Attributes,Send "
         "Features,Node Attributes,Set UDP Port Number,Set Connection Token,Node Attributes\n"},
    };
    // Each row is a peer run of its own on the same server, so what one conversation has already
    // received does not count for the next. No row logs in: this exchange does not need a login.
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, RunMonitorPeer(server->TCPPort(), c.steps)) << c.name;
    }
}

}  // namespace
