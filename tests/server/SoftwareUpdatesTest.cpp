// Software updates between two relay servers on loopback: the server offers an installer from its
// manifest to a peer that can upgrade and runs an older version ("Software Upgrade Available"), and
// the peer's receiver takes it in through a download of kind 2; a peer that cannot upgrade, or runs
// the offered version or a newer one, is introduced as usual; an offer arriving on a conversation the
// receiving side accepted is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Utf8.h"
#include "records/MaintenanceMessage.h"
#include "server/SoftwareUpdateReceiver.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/TempDirectory.h"

namespace {

using manager_test::RunningManager;
using manager_test::TwoManagersFixture;
using manager_test::WaitFor;

constexpr int32_t kOfferedVersion = 0x06060001;  // 6.6.0.1, one step above the test managers' version
constexpr int32_t kApplicationType = 16;         // the test managers' identity (RunningManager)
// Matches the second field of the manifest line that MakeUpdates() writes for the valid installer.
constexpr int32_t kPlatform = 5;

// Keeps the offered installer in memory and records every call.
class RecordingReceiver : public ISoftwareUpdateReceiver, public IRandomPositionWriter {
  public:
    // Hands itself out as the writer, so the download's blocks arrive in WriteAt(). The buffer
    // gets its full size at once, which lets blocks be stored at any position.
    IRandomPositionWriter* BeginSoftwareUpdate(const std::u16string& wstrFileName, int32_t iVersion,
                                               int64_t llSize) override {
        CMutualExclusionLock lock(m_mutex);
        ++begins;
        name = wstrFileName;
        version = iVersion;
        bytes.assign(static_cast<size_t>(llSize), '\0');
        return this;
    }
    // Stores into an atomic without taking the lock; tests read it after the end to see that
    // progress reached the full size.
    void OnSoftwareUpdateProgress(const std::u16string&, int64_t llReceived, int64_t, int64_t) override {
        received.store(llReceived);
    }
    // The result and the end flag are stored before `ends` goes up. The tests wait for `ends` and
    // then read the result, so counting first would let them see -1.
    void EndSoftwareUpdate(uint32_t dwResult) override {
        CMutualExclusionLock lock(m_mutex);
        result.store(static_cast<int32_t>(dwResult));
        ended.store(true);
        ++ends;
    }
    bool WriteAt(int64_t offset, int32_t length, const void* data) override {
        CMutualExclusionLock lock(m_mutex);
        // A write after the end is refused and counted, which is what the teardown test looks for.
        if (ended.load()) {
            ++writesAfterEnd;
            return false;
        }
        // Writes beyond the announced size are refused and do not grow the buffer. Both values are
        // known not to be negative before the unsigned sum, so it cannot wrap.
        if (offset < 0 || length < 0 || static_cast<uint64_t>(offset) + length > bytes.size()) return false;
        std::memcpy(bytes.data() + offset, data, static_cast<size_t>(length));
        return true;
    }
    // Copies under the lock, so a comparison never runs over a buffer that is being written.
    std::string Bytes() {
        CMutualExclusionLock lock(m_mutex);
        return bytes;
    }

    std::atomic<int32_t> begins{0};
    std::atomic<int32_t> ends{0};
    // -1 means that no end was reported yet; the tests expect 1 for a successful download.
    std::atomic<int32_t> result{-1};
    std::atomic<bool> ended{false};
    std::atomic<int32_t> writesAfterEnd{0};
    std::atomic<int64_t> received{0};
    std::u16string name;
    int32_t version = 0;

  private:
    CMutualExclusion m_mutex;
    std::string bytes;
};

class SoftwareUpdatesTest : public TwoManagersFixture {
  protected:
    // An installer of `size` seeded random bytes listed for the test identity at kOfferedVersion.
    void MakeUpdates(size_t size) {
        // The fixed seed gives the same bytes on each run, so a failure can be repeated.
        std::mt19937 random(20240508);
        installer.resize(size);
        for (char& ch : installer) ch = static_cast<char>(random());
        updates.WriteFile("Setup_6.6.0.1.exe", installer);
        // The fields are application type, platform, version and file name. The second line points
        // outside the directory and must be refused, leaving one usable entry.
        updates.WriteFile("SoftwareUpdates.txt", "16 5 6.6.0.1 Setup_6.6.0.1.exe\n16 6 6.6.0.1 ../x\n");
    }
    // The single conversation the server holds, or null.
    static CStickyPtr<CMessagingConnectionContext> ServerSide(RunningManager& server) {
        // Works on a snapshot of the server's conversations. Any count other than one gives null,
        // so a test cannot pick the wrong conversation by accident. The sticky pointer is made
        // while the snapshot still exists.
        CConnectionContextsSet::CSnapshot snapshot(*server.manager->GetConnectionContextsSet());
        if (snapshot.Contexts().size() != 1) return {};
        return CStickyPtr<CMessagingConnectionContext>(snapshot.Contexts()[0].Get());
    }

    TempDirectory updates;
    // The bytes written to disk, kept as the reference for what the receiver gets.
    std::string installer;
};

TEST_F(SoftwareUpdatesTest, OnlyAPeerThatCanUpgradeAndRunsAnOlderVersionIsOffered) {
    ASSERT_NO_FATAL_FAILURE(MakeUpdates(4096));
    struct Case {
        const char* what;
        bool enabled;      // the server offers updates
        bool receiver;     // the peer registered a receiver (it says it can upgrade)
        int32_t platform;  // the peer's
        int32_t version;   // the peer's
        bool offered;
    };
    const Case cases[] = {
        {"older version", true, true, kPlatform, kOfferedVersion - 1, true},
        {"cannot upgrade", true, false, kPlatform, kOfferedVersion - 1, false},
        {"the offered version", true, true, kPlatform, kOfferedVersion, false},
        {"a newer version", true, true, kPlatform, kOfferedVersion + 0x100, false},
        {"another platform", true, true, kPlatform + 2, kOfferedVersion - 1, false},
        {"updates not offered", false, true, kPlatform, kOfferedVersion - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The logger is shared by the rows; an offer logged for an earlier one would break the
        // check that none was made.
        logger.Clear();
        RunningManager server(&provider, &traffic, &logger);
        if (c.enabled) {
            // The return value is the number of accepted entries: one of the two manifest lines.
            EXPECT_EQ(1, server.manager->ConfigureSoftwareUpdates(UTF8ToWide(updates.Path())));
            EXPECT_TRUE(logger.Contains(u"Software update refused"));  // the "../x" line
        }
        ASSERT_TRUE(server.Start());
        CMemoryLogger peerLogger{kLogLevelNormal};
        RunningManager peer(&provider, &traffic, &peerLogger);
        // The identity has to be set before connecting, since the server compares the platform and
        // version the peer reports with its manifest.
        peer.manager->SetApplicationIdentity(kApplicationType, u"KOLT Configuration", u"KOLT",
                                             static_cast<uint32_t>(c.platform), static_cast<uint32_t>(c.version));
        // Created for each row, even when it is not registered, so that the check for zero begins
        // works for a peer that cannot upgrade.
        CStickyPtr<RecordingReceiver> receiver(new AutoDeleteThreadObjectImpl<RecordingReceiver>());
        if (c.receiver) peer.manager->SetSoftwareUpdateReceiver(receiver.Get());
        EXPECT_EQ(c.receiver, peer.manager->HasSoftwareUpdateReceiver());
        ASSERT_NE(nullptr, ConnectRequester(server, peer, 1, nullptr));
        CStickyPtr<CMessagingConnectionContext> serverSide = ServerSide(server);
        ASSERT_TRUE(serverSide);
        if (c.offered) {
            // The installer arrives, and the introduction goes on beside the offer.
            ASSERT_TRUE(WaitFor([&] { return receiver->ends.load() > 0; }, 60'000)) << "no download ended";
            const CMemoryLogger::SEntry offer = logger.Find(u"Software upgrade for client");
            ASSERT_NE(-1, offer.Level);
            EXPECT_EQ(2, offer.Level);
            EXPECT_EQ(u"Setup_6.6.0.1.exe", CMemoryLogger::Parameter(offer, u"File name"));
            // The log gives versions as plain decimal numbers, not in the dotted form.
            EXPECT_EQ(std::to_string(c.version), WideToUTF8(CMemoryLogger::Parameter(offer, u"Current Version")));
            EXPECT_EQ(std::to_string(kOfferedVersion), WideToUTF8(CMemoryLogger::Parameter(offer, u"Update Version")));
            EXPECT_TRUE(WaitFor([&] { return serverSide->IsPeerVersionProcessed(); }))
                << "the introduction stopped at the offer";
            EXPECT_EQ(1, receiver->begins.load());
            EXPECT_EQ(u"Setup_6.6.0.1.exe", receiver->name);
            EXPECT_EQ(kOfferedVersion, receiver->version);
            EXPECT_EQ(1, receiver->result.load());
            EXPECT_TRUE(receiver->Bytes() == installer) << "the received installer differs";
        } else {
            // Waiting for the introduction comes first: checked any earlier, a missing offer would
            // prove nothing, as the server might not have decided yet.
            ASSERT_TRUE(WaitFor([&] { return serverSide->IsPeerVersionProcessed(); }))
                << "the introduction did not go on";
            EXPECT_FALSE(logger.Contains(u"Software upgrade for client"));
            EXPECT_EQ(0, receiver->begins.load());
        }
    }
}

TEST_F(SoftwareUpdatesTest, AnInstallerArrivesWholeWithoutALoginAndNoWriteFollowsItsEnd) {
    // 3 MiB and 17 bytes make 3'145'745, an odd number, so the installer cannot fill a whole
    // number of even-sized blocks and the last one is partial.
    ASSERT_NO_FATAL_FAILURE(MakeUpdates(3 * 1024 * 1024 + 17));
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_EQ(1, server.manager->ConfigureSoftwareUpdates(UTF8ToWide(updates.Path())));
    ASSERT_TRUE(server.Start());
    CMemoryLogger peerLogger{kLogLevelNormal};
    RunningManager peer(&provider, &traffic, &peerLogger);
    peer.manager->SetApplicationIdentity(kApplicationType, u"KOLT Configuration", u"KOLT", kPlatform,
                                         kOfferedVersion - 1);
    CStickyPtr<RecordingReceiver> receiver(new AutoDeleteThreadObjectImpl<RecordingReceiver>());
    peer.manager->SetSoftwareUpdateReceiver(receiver.Get());
    ASSERT_NE(nullptr, ConnectRequester(server, peer, 1, nullptr));
    ASSERT_TRUE(WaitFor([&] { return receiver->ends.load() > 0; }, 120'000)) << "no download ended";
    EXPECT_EQ(1, receiver->result.load());
    // The progress reported last must equal the full size, not just some value on the way.
    EXPECT_EQ(static_cast<int64_t>(installer.size()), receiver->received.load());
    EXPECT_TRUE(receiver->Bytes() == installer) << "the received installer differs";
    EXPECT_TRUE(peerLogger.Contains(u"Software upgrade download started"));
    // The peer's file request must go through although no login took place.
    EXPECT_FALSE(logger.Contains(u"File request refused"));
    // Taking the peer down is the moment when a late write or a second end could appear, so both
    // counters are read after it.
    peer.manager->DisconnectEverything();
    peer.manager->ReleaseAllResources();
    EXPECT_EQ(1, receiver->ends.load());
    EXPECT_EQ(0, receiver->writesAfterEnd.load());
}

TEST_F(SoftwareUpdatesTest, AnOfferOnAConversationThisSideAcceptedIsRefused) {
    ASSERT_NO_FATAL_FAILURE(MakeUpdates(4096));
    // The side that accepts the conversation has a receiver; the side that opened it sends the offer.
    RunningManager server(&provider, &traffic, &logger);
    CStickyPtr<RecordingReceiver> receiver(new AutoDeleteThreadObjectImpl<RecordingReceiver>());
    // With a receiver registered here, the refusal cannot come from a missing one; the direction
    // of the conversation is what remains.
    server.manager->SetSoftwareUpdateReceiver(receiver.Get());
    ASSERT_TRUE(server.Start());
    CMemoryLogger peerLogger{kLogLevelNormal};
    RunningManager peer(&provider, &traffic, &peerLogger);
    CMessagingConnectionContext* pContext = ConnectRequester(server, peer, 1, nullptr);
    ASSERT_NE(nullptr, pContext);
    // Built by hand because no updates directory is configured on the sending peer. The offer
    // names a newer version and a plain file name, so its content gives no reason to refuse it.
    SMaintenanceMessage offer;
    offer.Type = kMaintenanceSoftwareUpgradeAvailable;
    offer.FileName = u"Setup_6.6.0.1.exe";
    offer.Size = 4096;
    offer.VersionNumber = kOfferedVersion;
    std::string text;
    ASSERT_TRUE(CMessagingProtocolManagement::CreateXMLMessageString(offer, &text));
    ASSERT_TRUE(pContext->SendXMLTextMessages(std::vector<std::string>{text}, 4));
    // The refusal is logged on the accepting side. Waiting for it makes the later check for zero
    // begins meaningful, because the offer has been handled by then.
    ASSERT_TRUE(WaitFor([&] { return logger.Contains(u"Software upgrade offer refused"); }))
        << "the offer was not refused";
    const CMemoryLogger::SEntry refusal = logger.Find(u"Software upgrade offer refused");
    // The reason ties the refusal to the conversation having been accepted and rules out another
    // cause.
    EXPECT_EQ(u"accepted conversation", CMemoryLogger::Parameter(refusal, u"Reason"));
    EXPECT_EQ(0, receiver->begins.load());
}

}  // namespace
