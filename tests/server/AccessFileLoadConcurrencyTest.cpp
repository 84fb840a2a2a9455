// The access file is loaded as the program's servers start, when its own configuration device's wire
// thread may already be sending monitor news and deciding access. Loading it must free nothing those
// threads use (the access profile, the monitor channels map: run under the sanitizers), and each
// decision sees the old settings or the new ones whole, never a mix.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/Utf8.h"
#include "records/MonitorMessage.h"
#include "server/collections/AccessFile.h"
#include "server/collections/AccessLists.h"
#include "server/collections/AccessProfile.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLoads = 500;
constexpr int kMaxReads = 2'000'000;  // bounds the profile's reader if the assignments never end
constexpr int kDeviceSeconds = 120;   // bounds the device thread if the loads never end

std::string WriteAccessFile(const ScratchDirectory& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.File(name);
    EXPECT_TRUE(WriteBytesToFile(path, text));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    return path;
}

TEST(AccessProfileTest, AssignedSettingsAreSeenWholeByReadersOnOtherThreads) {
    SAccessFileSettings open;
    open.iDefaultLevel = 6;
    open.bAcceptUnknownUsers = true;
    open.bAcceptUnknownDevices = true;
    open.bLoopbackTrust = false;
    SAccessFileSettings closed;
    closed.iDefaultLevel = 2;
    closed.bAcceptUnknownUsers = false;
    closed.bAcceptUnknownDevices = false;
    closed.bLoopbackTrust = true;
    const CAccessProfile openProfile(open), closedProfile(closed);
    const SAccessDefaults openRemote = openProfile.GetDefaults(EConversationClass::Remote);
    const SAccessDefaults closedRemote = closedProfile.GetDefaults(EConversationClass::Remote);
    EXPECT_EQ(openRemote, (SAccessDefaults{false, 6, true, true}));
    EXPECT_EQ(closedRemote, (SAccessDefaults{false, 2, false, false}));
    EXPECT_FALSE(openProfile.IsLoopbackTrusted());
    EXPECT_TRUE(closedProfile.IsLoopbackTrusted());

    CAccessProfile profile(closed);
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::thread reader([&] {
        for (int i = 0; i < kMaxReads && !stop.load(); ++i) {
            const SAccessDefaults remote = profile.GetDefaults(EConversationClass::Remote);
            if (!(remote == openRemote) && !(remote == closedRemote)) ++mixed;
            // A local conversation gets the remote defaults exactly when the loopback is not trusted.
            const SAccessDefaults local = profile.GetDefaults(EConversationClass::Local);
            if (local.iDefaultLevel != 8 && !(local == openRemote)) ++mixed;
        }
    });
    for (int i = 0; i < 2000; ++i) profile.Assign(i % 2 == 0 ? openProfile : closedProfile);
    stop = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(profile.GetDefaults(EConversationClass::Remote), closedRemote);
    EXPECT_EQ(profile.GetDefaults(EConversationClass::Operator).iDefaultLevel, 8);
}

class AccessFileLoadConcurrencyTest : public manager_test::ManagerLoopbackFixture {};

TEST_F(AccessFileLoadConcurrencyTest, LoadingTheFileWhileMonitorNewsIsDistributedFreesNothingInUse) {
    ScratchDirectory dir;
    const std::string strict = WriteAccessFile(
        dir, "strict.xml", "<Access DefaultLevel='1' AcceptUnknownUsers='false' LoopbackTrust='false'/>");
    const std::string open = WriteAccessFile(
        dir, "open.xml", "<Access DefaultLevel='5' AcceptUnknownUsers='true' LoopbackTrust='false'/>");
    // Failures only: every undeliverable news item is logged at a lower level.
    CMemoryLogger quiet{kLogLevelFailure};
    manager_test::RunningManager server(&provider, &traffic, &quiet);
    ASSERT_GT(server.started, 0);

    // As a local device's wire thread does: news for monitors and access decisions, over and over,
    // until the loads are done (bounded in time).
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread device([&] {
        SMonitorMessage message;
        message.Type = 1;
        message.DeviceID = 77;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeviceSeconds);
        while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
            server.manager->DistributeMonitorMessage(message, 0);
            server.manager->GetDeviceAccessLevel(77, nullptr);
            rounds.fetch_add(1);
        }
    });
    // Each load waits for the device to go on, so that loads and news interleave.
    int loads = 0;
    for (; loads < kLoads; ++loads) {
        const int before = rounds.load();
        if (!manager_test::WaitFor([&] { return rounds.load() > before; }, 5'000)) break;
        EXPECT_TRUE(server.manager->LoadAccessFile(loads % 2 == 0 ? open : strict));
    }
    stop = true;
    device.join();
    EXPECT_EQ(loads, kLoads) << "the device thread stopped going on";
    EXPECT_GE(rounds.load(), kLoads);
    EXPECT_EQ(server.manager->GetDefaultFileAccessLevel(nullptr), 8);
    for (const auto& entry : quiet.Entries()) ADD_FAILURE() << WideToUTF8(entry.Rendered);
}

}  // namespace
