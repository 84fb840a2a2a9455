// The program's GPS tracker list: the file's rules, re-reading it when it changes, and a real relay
// server on loopback that admits the listed trackers of a Python tracker peer and refuses the others.
#include <gtest/gtest.h>

#include <string>

#include "device/CaptureDeviceHandler.h"
#include "foundation/Utf8.h"
#include "records/BinaryPacketInfo.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"
#include "server/collections/DeviceLocationsMap.h"
#include "server/packets/TrackerListFile.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

struct LineCase {
    const char* line;
    const char* imei;   // looked up after reading the line alone
    // 0 can stand for "not listed" because the file rules refuse 0 as a device id, as one of the
    // rows shows.
    int32_t iDeviceId;  // 0: not listed
    // An empty name is expected when the line ends after the id; nullptr marks refused rows, where
    // the name is never read.
    const char* name;
};

// Blanks or tabs separate the fields, and whatever follows the id is the name, inner spaces kept
// and outer blanks and the carriage return dropped. An id must lie between 1 and 2147483647 with
// no trailing characters. An over-long IMEI or name drops the whole line instead of being cut.
const LineCase kLines[] = {
    {"4109179024 4242 Van 7", "4109179024", 4242, "Van 7"},
    {"  4109179024\t4242\t  Van 7  \r", "4109179024", 4242, "Van 7"},
    {"4109179024 4242", "4109179024", 4242, ""},
    {"# 4109179024 4242", "4109179024", 0, nullptr},
    {"4109179024 0", "4109179024", 0, nullptr},
    {"4109179024 -5", "4109179024", 0, nullptr},
    {"4109179024 2147483648", "4109179024", 0, nullptr},
    {"4109179024 2147483647", "4109179024", 2147483647, ""},
    {"4109179024 12x", "4109179024", 0, nullptr},
    {"4109179024", "4109179024", 0, nullptr},
    {"123456789012345678901234567890123 7", "123456789012345678901234567890123", 0, nullptr},
    {"4109179024 7 0123456789012345678901234567890123456789012345678901234567890123456789", "4109179024", 0,
     nullptr},
};

TEST(TrackerListFileTest, EachLineIsListedOrSkippedByTheFileRules) {
    ScratchDirectory dir;
    for (const LineCase& c : kLines) {
        SCOPED_TRACE(c.line);
        const std::string path = dir.File("Trackers.txt");
        ASSERT_TRUE(WriteBytesToFile(path, std::string(c.line) + "\n"));
        // A new list for each row means that an answer can only come from the line just written,
        // although all rows share one path.
        CTrackerListFile list(path);
        CStickyPtr<IHasCaptureDeviceInformation> device = list.RetrieveTrackerInformation(c.imei);
        // Leaves before the checks below, which would use a null device and a null name.
        if (c.iDeviceId == 0) {
            EXPECT_EQ(nullptr, device.Get());
            continue;
        }
        ASSERT_NE(nullptr, device.Get());
        // The id has to appear in both the configuration and the status of the returned device.
        EXPECT_EQ(c.iDeviceId, device->GetConfiguration()->DeviceID);
        EXPECT_EQ(c.iDeviceId, device->GetStatus()->DeviceID);
        EXPECT_EQ(UTF8ToWide(c.imei), device->GetStatus()->ModemIMEI);
        EXPECT_EQ(UTF8ToWide(c.name), device->GetStatus()->Name);
    }
}

// One list object lives through all the file changes, so each step also checks that entries from
// the previous content are gone.
TEST(TrackerListFileTest, ChangesAreReadAgainAndAMissingOrOversizedFileListsNothing) {
    ScratchDirectory dir;
    const std::string path = dir.File("Trackers.txt");
    CTrackerListFile list(path);
    // A lookup without a file must not settle the answer: the same object has to find the file
    // once it is written.
    EXPECT_EQ(nullptr, list.RetrieveTrackerInformation("111").Get());  // no file yet
    ASSERT_TRUE(WriteBytesToFile(path, "111 1\nbad line\n222 2\n222 3\n"));
    // Four lines give two entries, because both "222" lines share one; only "bad line" counts as
    // skipped, not the repeated IMEI.
    EXPECT_EQ(2u, list.GetCount());
    EXPECT_EQ(1u, list.GetSkippedLines());
    ASSERT_NE(nullptr, list.RetrieveTrackerInformation("222").Get());
    EXPECT_EQ(3, list.RetrieveTrackerInformation("222")->GetConfiguration()->DeviceID);  // later line wins
    ASSERT_TRUE(WriteBytesToFile(path, "333 3\n"));  // a different size: read again
    // The new content replaces the old list and is not merged into it.
    EXPECT_EQ(nullptr, list.RetrieveTrackerInformation("111").Get());
    EXPECT_NE(nullptr, list.RetrieveTrackerInformation("333").Get());
    // One byte above the limit. The six characters of "444 4\n" overwrite six '#', so the size
    // stays the same and the file starts with a valid line; a count of 0 then shows that the file
    // is ignored as a whole, not read up to the limit.
    std::string big(CTrackerListFile::kMaxFileBytes + 1, '#');
    big.replace(0, 6, "444 4\n");
    ASSERT_TRUE(WriteBytesToFile(path, big));
    EXPECT_EQ(0u, list.GetCount());
}

class TrackerListProgramTest : public ManagerLoopbackFixture {
  protected:
    // Runs the peer to its end, for at most 60 seconds. `text` is put between single quotes for
    // the shell, so it must not contain one.
    void Tracker(RunningManager& server, const std::string& text) {
        const SShellResult result =
            RunShellWithInput("python3 " + SourcePath("tests/tools/tracker_peer.py") + " tcp 127.0.0.1 " +
                                  std::to_string(server.TCPPort()) + " --acks 1 '" + text + "'",
                              "", 60);
        // Exit code 0 is expected for refused trackers too, so admission has to be judged from the
        // server's stored locations.
        EXPECT_EQ(0, result.exitCode) << result.output;
    }
};

// The manager set up as the program sets it up (CRelayManagerAdapter): the data root's tracker list
// and no limit beyond it.
// A listed tracker's report is stored under its device id; an unlisted one is refused until the file
// lists it.
TEST_F(TrackerListProgramTest, ListedTrackersAreAdmittedAndOthersRefusedUntilListed) {
    ScratchDirectory dir;
    const std::string path = dir.File("Trackers.txt");
    ASSERT_TRUE(WriteBytesToFile(path, "# trackers of the test\n4109179024 4242 Van 7\n"));
    // Declared before the server because the manager is given a plain pointer to it; locals are
    // destroyed in reverse order, so the list outlives the manager's use of it.
    CTrackerListFile list(path);
    RunningManager server(&provider, &traffic, &logger);
    // Set before the start, so that no tracker can be handled without a retriever; the last check
    // of the test relies on this.
    server.manager->SetTrackerInformationRetriever(&list);
    server.manager->SetMobileStreamersLimit(-1);
    ASSERT_TRUE(server.Start());

    SDeviceLocation location;
    Tracker(server, "@REPORT:4109179024");
    // The peer's exit does not prove that the report is stored yet, hence the wait; it is fatal
    // because the next check reads `location`.
    ASSERT_TRUE(
        WaitFor([&] { return server.manager->GetDeviceLocationsMap()->GetDeviceLocation(4242, location); }));
    EXPECT_NEAR(51.09965333, location.m_dLatitude, 1e-6);

    Tracker(server, "@REPORT:5550001");
    // Waiting for the refusal in the log first gives the check below its meaning: the packet has
    // been handled by then, not merely delayed.
    EXPECT_TRUE(WaitFor([&] { return logger.Contains(u"Tracker packet for unknown device"); }));
    EXPECT_FALSE(server.manager->GetDeviceLocationsMap()->GetDeviceLocation(4343, location));

    // Rewritten while the server runs, without a restart. The content shrinks from 45 to 41 bytes,
    // so the change shows in the file size even if both writes carry the same time.
    ASSERT_TRUE(WriteBytesToFile(path, "4109179024 4242 Van 7\n5550001 4343 Van 8\n"));
    Tracker(server, "@REPORT:5550001");
    EXPECT_TRUE(
        WaitFor([&] { return server.manager->GetDeviceLocationsMap()->GetDeviceLocation(4343, location); }));
    // The logger has collected messages since the start, so this covers all three tracker runs.
    EXPECT_FALSE(logger.Contains(u"Tracker packet but missing information retriever"));
}

}  // namespace
