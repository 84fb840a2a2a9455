/*
 * Checks which access levels a manager grants to its conversations, over a table pairing each way
 * of starting with an access file and each kind of peer. Every row makes a fresh manager, loads
 * the prepared file, starts a conversation over an in-memory connection and compares the levels
 * for a listed device, an unlisted one and file commands. The setup and peer names serve only to
 * label failures.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "server/MessagingProtocolManagement.h"
#include "tests/server/doubles/MemoryConnection.h"
#include "tests/support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;

// How the server started: no file given, a missing file, a good file, one that turns loopback trust
// off, and one refused because others may write it.
enum class ESetup { NoPath, Missing, File, FileNoTrust, WritableByOthers };

const char* SetupName(ESetup eSetup) {
    switch (eSetup) {
        case ESetup::NoPath:
            return "no path";
        case ESetup::Missing:
            return "missing";
        case ESetup::File:
            return "file";
        case ESetup::FileNoTrust:
            return "file without loopback trust";
        case ESetup::WritableByOthers:
            return "writable by others";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "";
}

// Operator is a conversation this side opened; Local and Remote are accepted ones, told apart by a
// loopback or non-loopback address.
enum class EPeer { Operator, Local, Remote };

const char* PeerName(EPeer ePeer) {
    return ePeer == EPeer::Operator ? "operator" : ePeer == EPeer::Local ? "local" : "remote";
}

// The tail shared by both root elements, so it closes an Access element it does not open. Device
// 300 is left out on purpose, to show the level of an unlisted device.
constexpr const char* kFileEntries =
    "<User Name='anna' Password='annapw' Level='7'/>"
    "<DeviceLevel ID='200' Level='2'/>"
    "</Access>";

// Writes the setup's file (if any) and returns the path to give the manager.
std::string PrepareAccessFile(ESetup eSetup, const ScratchDirectory& dir) {
    if (eSetup == ESetup::NoPath) return {};
    const std::string path = dir.File("access.xml");
    // Nothing is written, so the manager is given a path with no file behind it.
    if (eSetup == ESetup::Missing) return path;
    // WritableByOthers gets the same text as File, so only the permissions differ: if it were
    // loaded, a remote peer would get 2 and 3 instead of 1.
    const std::string root = eSetup == ESetup::FileNoTrust
                                 ? "<Access DefaultLevel='1' LoopbackTrust='false'>"
                                 : "<Access DefaultLevel='3' AcceptUnknownUsers='true'>";
    EXPECT_TRUE(WriteBytesToFile(path, root + kFileEntries));
    // Replacing the bits makes the mode independent of the process's umask; group write alone is
    // what gets the file refused.
    fs::permissions(path,
                    eSetup == ESetup::WritableByOthers
                        ? fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write
                        : fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    return path;
}

// A conversation of the manager over an in-memory connection: accepted from the peer's address, or
// opened by this side.
CStickyPtr<CMessagingConnectionContext> StartConversation(CMessagingProtocolManagement* pManager,
                                                          EPeer ePeer) {
    CStickyPtr<MemoryConnection> connection = MakeSticky<MemoryConnection>();
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
    const char* szPeer = ePeer == EPeer::Local ? "127.0.0.1" : "192.0.2.7";
    // An Operator conversation also carries the remote address, so its level 8 comes from the
    // direction of the conversation and not from a loopback address.
    context->StartTCPClientConnection(pManager, connection.Get(), ePeer != EPeer::Operator, szPeer, szPeer,
                                      40000, false, nullptr, nullptr, cfUnknown, false);
    return context;
}

TEST(ManagerAccessTest, ConversationLevelsFollowTheAccessFileAndTheConversationClass) {
    struct Case {
        ESetup setup;
        EPeer peer;
        int32_t listedDevice;  // level for device 200 (listed at level 2 in the file)
        int32_t otherDevice;   // level for device 300 (not listed)
        int32_t fileLevel;     // level for file commands that name no device
    };
    // With the good file, a listed device keeps its own level even for loopback (2 for device 200,
    // 8 for device 300), while a remote peer falls back to DefaultLevel 3 for what is not listed.
    // A missing or refused file gives the same levels as no path at all.
    const Case cases[] = {
        {ESetup::NoPath, EPeer::Operator, 8, 8, 8},
        {ESetup::NoPath, EPeer::Local, 8, 8, 8},
        {ESetup::NoPath, EPeer::Remote, 1, 1, 1},
        {ESetup::Missing, EPeer::Local, 8, 8, 8},
        {ESetup::Missing, EPeer::Remote, 1, 1, 1},
        {ESetup::File, EPeer::Operator, 8, 8, 8},
        {ESetup::File, EPeer::Local, 2, 8, 8},
        {ESetup::File, EPeer::Remote, 2, 3, 3},
        {ESetup::FileNoTrust, EPeer::Operator, 8, 8, 8},
        {ESetup::FileNoTrust, EPeer::Local, 1, 1, 1},
        {ESetup::FileNoTrust, EPeer::Remote, 1, 1, 1},
        {ESetup::WritableByOthers, EPeer::Local, 8, 8, 8},
        {ESetup::WritableByOthers, EPeer::Remote, 1, 1, 1},
    };
    for (const Case& c : cases) {
        ScratchDirectory dir;
        auto manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        const bool bLoaded = manager->LoadAccessFile(PrepareAccessFile(c.setup, dir));
        // Only the two good files report a load; the other setups return false and must still give
        // usable levels below.
        EXPECT_EQ(c.setup == ESetup::File || c.setup == ESetup::FileNoTrust, bLoaded) << SetupName(c.setup);

        CStickyPtr<CMessagingConnectionContext> context = StartConversation(manager.Get(), c.peer);
        const std::string label = std::string(SetupName(c.setup)) + " / " + PeerName(c.peer);
        EXPECT_EQ(c.listedDevice, manager->GetDeviceAccessLevel(200, context.Get())) << label;
        EXPECT_EQ(c.otherDevice, manager->GetDeviceAccessLevel(300, context.Get())) << label;
        EXPECT_EQ(c.fileLevel, manager->GetDefaultFileAccessLevel(context.Get())) << label;
        // The granted level is inclusive: a remote peer with the good file passes at 3 and is
        // refused at 4.
        EXPECT_TRUE(manager->IsDeviceAccessAllowed(300, context.Get(), c.otherDevice)) << label;
        EXPECT_FALSE(manager->IsDeviceAccessAllowed(300, context.Get(), c.otherDevice + 1)) << label;
        // The server itself is never limited.
        EXPECT_EQ(8, manager->GetDeviceAccessLevel(200, nullptr)) << label;
        EXPECT_EQ(8, manager->GetDefaultFileAccessLevel(nullptr)) << label;

        context->Disconnect();
        manager->ReleaseAllResources();
    }
}

}  // namespace
