// Protected mode through the real login path: a relay server in a network namespace of the test's own,
// reached by a Python monitor peer from loopback and from a veth address, with and without an access
// file. Each row logs in, and while its conversation is alive the server's access decisions for that
// conversation are read: the device levels and the file level.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "security/MD5Hex.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/MonitorChannelsMap.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/MonitorTestSupport.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/ScratchDirectory.h"

using manager_test::RunningManager;
using manager_test::WaitFor;
using monitor_test::LogContains;

namespace {

// The four states the server is tested in. Each gets its own server run, and a Row names the state
// it belongs to.
enum class ESetup { NoFile, File, FileNoTrust, RefusedFile };

const char* SetupName(ESetup eSetup) {
    switch (eSetup) {
        case ESetup::NoFile:
            return "no file";
        case ESetup::File:
            return "file";
        case ESetup::FileNoTrust:
            return "file without loopback trust";
        case ESetup::RefusedFile:
            return "refused file";
    }
    return "";
}

// Builds the XML for one setup. The three files share the same entries and differ in the
// attributes of Access, so a difference between their rows comes from those attributes, or from
// the refusal of the whole file.
std::string AccessFileText(ESetup eSetup) {
    std::string digest;
    // Bob is stored by digest and anna by plain password, so the rows cover both ways of checking
    // a login.
    GetMD5Hex(u"bobpw", 1, digest);
    // Device 200 has a level for everybody, device 100 has one for bob alone, and device 300 has
    // no entry, so it shows what a user gets without a device rule.
    const std::string entries =
        "<User Name='anna' Password='annapw' Level='7'/>"
        "<User Name='bob' PasswordDigest='" +
        digest +
        "'/>"
        "<Device ID='100' Password='devpw'/>"
        "<DeviceLevel ID='200' Level='2'/>"
        "<UserDeviceLevel User='bob' ID='100' Level='6'/>";
    switch (eSetup) {
        case ESetup::File:
            return "<Access DefaultLevel='3' AcceptUnknownUsers='true' AcceptUnknownDevices='false'>" +
                   entries + "</Access>";
        case ESetup::FileNoTrust:
            return "<Access DefaultLevel='1' LoopbackTrust='false'>" + entries + "</Access>";
        case ESetup::RefusedFile:  // the logout identity may not be a user: the whole file is refused
            return "<Access DefaultLevel='8'><User Name='logout' Password='p'/>" + entries + "</Access>";
        // Without a file there is no text. The test does not call this function for that setup.
        case ESetup::NoFile:
            break;
    }
    return "";
}

// One login and what the server must decide about it. The levels are compared only when the login
// is accepted, so refused rows leave them zero.
struct Row {
    ESetup setup;
    bool remote;  // from the veth address; else from loopback
    const char* user;
    const char* password;
    bool accepted;
    int32_t levels[3];  // devices 100, 200, 300
    int32_t fileLevel;
};

// Remote bob with the file shows the order of the rules: 6 on device 100 from his own entry, 2 on
// device 200 from the device's entry, 3 on device 300 from DefaultLevel. Unknown carol gets 8 from
// trusted loopback but 3 from the veth address. A wrong password for a listed user is refused even
// from loopback. The refused file gives the same results as no file.
const Row kRows[] = {
    {ESetup::NoFile, false, "carol", "carolpw", true, {8, 8, 8}, 8},
    {ESetup::NoFile, true, "carol", "carolpw", false, {}, 0},
    {ESetup::NoFile, true, "anna", "annapw", false, {}, 0},
    {ESetup::File, false, "anna", "annapw", true, {7, 2, 7}, 7},
    {ESetup::File, false, "anna", "wrongpw", false, {}, 0},
    {ESetup::File, false, "carol", "carolpw", true, {8, 2, 8}, 8},
    {ESetup::File, true, "anna", "annapw", true, {7, 2, 7}, 7},
    {ESetup::File, true, "bob", "bobpw", true, {6, 2, 3}, 3},
    {ESetup::File, true, "bob", "wrongpw", false, {}, 0},
    {ESetup::File, true, "carol", "carolpw", true, {3, 2, 3}, 3},
    {ESetup::FileNoTrust, false, "anna", "annapw", true, {7, 2, 7}, 7},
    {ESetup::FileNoTrust, false, "carol", "carolpw", false, {}, 0},
    {ESetup::FileNoTrust, true, "anna", "annapw", true, {7, 2, 7}, 7},
    {ESetup::FileNoTrust, true, "carol", "carolpw", false, {}, 0},
    {ESetup::RefusedFile, false, "carol", "carolpw", true, {8, 8, 8}, 8},
    {ESetup::RefusedFile, true, "anna", "annapw", false, {}, 0},
};

// Runs one row against the running server: the peer logs in and holds its conversation until the
// levels have been read.
void CheckRow(CMessagingProtocolManagement* pManager, uint32_t port, const Row& row,
              ScratchDirectory& scratch, int iRow) {
    // The row number keeps these names unique, so a flag or result left by an earlier row cannot
    // release this peer or be read as its answer.
    const std::string flag = scratch.File("flag" + std::to_string(iRow));
    const std::string result = scratch.File("result" + std::to_string(iRow));
    const std::string host = row.remote ? "--host 10.9.0.1 --source 10.9.0.2" : "--host 127.0.0.1";
    std::string output;
    // The shell call returns only when the peer has ended, and the peer waits for the flag, so it
    // needs its own thread. The thread fills output, which may be read only after the join.
    std::thread peer([&] {
        output = RunShellWithInput("MONITOR_PEER_FLAG=" + flag + " MONITOR_PEER_RESULT=" + result +
                                       " python3 " + SourcePath("tests/tools/monitor_peer.py") + " " + host +
                                       " " + std::to_string(port) + " login " + row.user + " " +
                                       row.password + " wait-peer-login",
                                   "", 60)
                     .output;
    });
    std::string line;
    // A Python start and a login under a loaded machine (sanitizers, parallel tests) can take many
    // seconds; the peer itself gives up after 60.
    EXPECT_TRUE(WaitFor(
        [&] {
            // The file is opened afresh on each poll because the peer may not have created it yet.
            std::ifstream in(result);
            return static_cast<bool>(std::getline(in, line));
        },
        50'000));
    const std::string where = std::string(SetupName(row.setup)) +
                              (row.remote ? " / remote " : " / loopback ") + row.user + "/" + row.password;
    // rfind with position 0 matches only at the start of the line. After a timeout the line is
    // empty and counts as not accepted, but the failed wait above has already been reported.
    EXPECT_EQ(row.accepted, line.rfind("accepted ", 0) == 0) << where << ": " << line;
    if (row.accepted && line.rfind("accepted ", 0) == 0) {
        // "accepted " is 9 characters long, so "accepted 12" gives monitor id 12.
        const int32_t iMonitorId = std::stoi(line.substr(9));
        CStickyPtr<CMonitorChannel> channel;
        ASSERT_NE(nullptr, pManager->GetMonitorChannelsMap()->FindMonitorChannel(iMonitorId, channel))
            << where;
        // This pointer stays in scope while the raw pContext taken from it is used below.
        CStickyPtr<IMonitorConversation> conversation;
        ASSERT_NE(nullptr, channel->GetConnectionContext(conversation)) << where;
        CMessagingConnectionContext* pContext = conversation->GetContext();
        const int32_t devices[3] = {100, 200, 300};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(row.levels[i], pManager->GetDeviceAccessLevel(devices[i], pContext))
                << where << " device " << devices[i];
            // Checks both sides of the limit: with level 6, a request for 6 is allowed and one for
            // 7 is not.
            EXPECT_TRUE(pManager->IsDeviceAccessAllowed(devices[i], pContext, row.levels[i])) << where;
            EXPECT_FALSE(pManager->IsDeviceAccessAllowed(devices[i], pContext, row.levels[i] + 1)) << where;
        }
        EXPECT_EQ(row.fileLevel, pManager->GetDefaultFileAccessLevel(pContext)) << where;
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // join. Writing the flag before the levels are read would let the conversation end too early.
    std::ofstream(flag) << "go";
    peer.join();
    EXPECT_NE(std::string::npos, output.find("flag")) << where << ": " << output;
}

TEST(ProtectedModeLoginTest, DecisionsThroughTheRealLoginPathFromLoopbackAndFromAVethPeer) {
    ASSERT_TRUE(IsToolAvailable("python3"));
    // Runs inside the network namespace, so the interfaces and addresses added here do not touch
    // the machine's own. An ASSERT in it leaves only this lambda.
    const auto body = [] {
        ASSERT_TRUE(AddVethPair("eth9", "eth8"));
        ASSERT_TRUE(AddAddress("eth9", "10.9.0.1/24"));
        ASSERT_TRUE(AddAddress("eth8", "10.9.0.2/24"));
        // The links must be running before a peer uses their addresses.
        ASSERT_TRUE(WaitForLinkRunning("eth9"));
        ASSERT_TRUE(WaitForLinkRunning("eth8"));
        // Declared outside the loop, these two serve all four servers in turn and outlive them.
        CSocketTrafficListener traffic;
        CSocketConnectionsProvider provider;
        CMessagingProtocolManagement::PrepareProcessNetworking(&provider, &traffic);
        ScratchDirectory scratch;
        int iRow = 0;
        for (ESetup eSetup : {ESetup::NoFile, ESetup::File, ESetup::FileNoTrust, ESetup::RefusedFile}) {
            // The logger outlives the inner block, so the search for passwords below also covers
            // what the server logs while it is destroyed.
            CMemoryLogger logger(kLogLevelChatter);
            {
                RunningManager server(&provider, &traffic, &logger);
                std::string path;
                if (eSetup != ESetup::NoFile) {
                    path = scratch.File(std::string("access") + std::to_string(static_cast<int>(eSetup)) +
                                        ".xml");
                    std::ofstream(path) << AccessFileText(eSetup);
                }
                // Loading must fail for the empty path of the first setup and for the refused
                // file. It comes before StartServers, so the first login already meets the loaded
                // rules.
                EXPECT_EQ(eSetup == ESetup::File || eSetup == ESetup::FileNoTrust,
                          server.manager->LoadAccessFile(path));
                ASSERT_TRUE(server.manager->StartServers(&provider, "", 0, 0));
                for (const Row& row : kRows)
                    if (row.setup == eSetup)
                        CheckRow(server.manager.Get(), server.TCPPort(), row, scratch, iRow++);
            }
            // No password may appear in the log, even at this log level. "devpw" is in the files
            // only, so it tests the loading rather than a login.
            for (const char* secret : {"annapw", "bobpw", "carolpw", "wrongpw", "devpw"})
                EXPECT_FALSE(LogContains(logger, secret)) << SetupName(eSetup) << ": " << secret;
        }
    };
    // One time limit covers all 16 rows and the four server starts.
    EXPECT_TRUE(RunInNetNamespace(body, 240'000));
}

}  // namespace
