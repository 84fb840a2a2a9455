/*
 * Drives CEventsHistory through its public calls and judges it by the text files it leaves behind.
 * A test logs events built by Disconnected() into a scratch directory under a fake clock, then
 * reads the day's file back as raw lines, through ParseLine() or with a Python script. LogEvent()
 * with true writes at once, while false caches the event until a later write such as
 * WriteMemoryEventsToFile(). Configure() comes before the first event, and after a failed open
 * ResetFile() is needed before the file is tried again. Failures are provoked with a plain file in
 * place of the data root, a file-size limit, or a date out of range.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/channels/EventsHistory.h"
#include "tests/server/HistoryTestSupport.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/ShellPipe.h"

using namespace history_test;

namespace {

// Type 26 is written as "Device Disconnected", which the expected lines below rely on. With the
// default empty comment the line carries no comment attribute at all.
SCaptureDeviceEvent Disconnected(int32_t deviceID, const std::u16string& comment = u"") {
    SCaptureDeviceEvent event;
    event.Type = 26;
    event.DeviceID = deviceID;
    event.Comment = comment;
    return event;
}

class EventsHistoryTest : public ::testing::Test {
  protected:
    // Paths and time stamps expected below follow from this local start time. At 01:00 on the 31st
    // a test can run nearly 23 hours forward before the day's file changes.
    EventsHistoryTest() : m_clock(LocalMicroseconds(SDateTime(2024, 1, 31, 1, 0, 0))) {}

    std::u16string Root() const { return m_dir.FileW("data"); }
    // The year and month are fixed and only the day varies, so this fits events of January 2024
    // alone. The day is padded to two digits, as in the name the history gives its file.
    std::string DayFile(int day = 31) const {
        char name[64];
        std::snprintf(name, sizeof(name), "data/2024/01 January/EventsLog_2024_01_%02d.txt", day);
        return m_dir.File(name);
    }

    ScratchDirectory m_dir;
    FakeSystemClock m_clock;
};

TEST_F(EventsHistoryTest, WithoutDataRootNothingIsWrittenAndTheEventStaysCached) {
    CEventsHistory history;
    history.Configure(u"", 0);
    // A result of 0 means the event was accepted, not that it reached a file: the unwritten count
    // below is still 1.
    EXPECT_EQ(history.LogEvent(Disconnected(5), true), 0);
    EXPECT_EQ(history.GetUnwrittenCount(), 1u);
    EXPECT_TRUE(history.GetCurrentFilePath().empty());
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.Path()));
}

TEST_F(EventsHistoryTest, FileLiesInTheMonthFolderWithoutADayLevel) {
    CEventsHistory history;
    history.Configure(Root(), 0);
    // The flag reports that this call went over to a newly opened file, which holds for the first
    // line of a fresh history too.
    bool switched = false;
    EXPECT_EQ(history.LogEvent(Disconnected(5), true, &switched), 0);
    EXPECT_TRUE(switched);
    EXPECT_EQ(Narrow(history.GetCurrentFilePath()), DayFile());
    bool crlf = false;
    const std::vector<std::string> lines = FileLines(DayFile(), &crlf);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(crlf);
    // Two spaces part the time from the attributes. The whole line is compared, so a change in
    // attribute order, quoting or spacing shows up here.
    EXPECT_EQ(lines[0], "2024/01/31 01:00:00  qvx:DeviceID=\"5\" qvx:Type=\"Device Disconnected\"");
}

TEST_F(EventsHistoryTest, DeviceInstanceWritesItsOwnFile) {
    CEventsHistory history;
    // A device number other than 0 selects a file of that device's own. It lies in the same month
    // folder but has no day in its name.
    history.Configure(Root(), 42);
    history.LogEvent(Disconnected(42), true);
    EXPECT_EQ(Narrow(history.GetCurrentFilePath()), m_dir.File("data/2024/01 January/DeviceEvents_42.txt"));
}

TEST_F(EventsHistoryTest, RepeatedEventWithinOneSecondIsWrittenOnce) {
    CEventsHistory history;
    history.Configure(Root(), 0);
    EXPECT_EQ(history.LogEvent(Disconnected(5), true), 0);
    // The repeat check goes by the local second of the log time. From 01:00:00.0 this step leads
    // to 01:00:00.9, still the same second, so the event is refused with -1; the next step leads
    // to 01:00:01.1 and the same event is accepted.
    m_clock.Advance(900'000);  // same local second
    EXPECT_EQ(history.LogEvent(Disconnected(5), true), -1);
    m_clock.Advance(200'000);  // the next second
    EXPECT_EQ(history.LogEvent(Disconnected(5), true), 0);
    // Same second as the event before it but another device, so it is no repeat. Three of the four
    // calls were accepted, hence three lines.
    EXPECT_EQ(history.LogEvent(Disconnected(6), true), 0);
    EXPECT_EQ(FileLines(DayFile()).size(), 3u);
}

TEST_F(EventsHistoryTest, TenThousandEventsInOneDayAreAllKept) {
    constexpr int kEvents = 10'000;
    CEventsHistory history;
    history.Configure(Root(), 0);
    for (int i = 0; i < kEvents; ++i) {
        ASSERT_GE(history.LogEvent(Disconnected(7), true), 0) << i;
        // Without this step the next identical event would be refused as a repeat. The last event
        // falls 9,999 seconds after the first, at 03:46:39 on the same day, so one file receives
        // them all.
        m_clock.Advance(1'000'000);
    }
    EXPECT_EQ(history.GetUnwrittenCount(), 0u);
    EXPECT_EQ(history.GetCachedCount(), 1u);  // only the last one, for the duplicate check
    const std::vector<std::string> lines = FileLines(DayFile());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kEvents));
    SEventsHistoryEntry first;
    SEventsHistoryEntry last;
    ASSERT_TRUE(CEventsHistory::ParseLine(lines.front(), first));
    ASSERT_TRUE(CEventsHistory::ParseLine(lines.back(), last));
    EXPECT_EQ(first.event.Type, 26);
    // The first and last lines lie exactly kEvents - 1 seconds apart, which shows that the stamps
    // survived both writing and parsing.
    EXPECT_EQ(last.qwLogTime - first.qwLogTime, static_cast<FileTime>(kEvents - 1) * kFileTimeTicksPerSecond);

    // A reader independent of ParseLine() must print one line per event. The path is in single
    // quotes because the month folder has a space in its name.
    const SShellResult python =
        RunShellWithInput("python3 " + SourcePath("tests/server/scripts/history_reader.py") + " events '" +
                              DayFile() + "' | wc -l",
                          "");
    EXPECT_EQ(python.exitCode, 0);
    EXPECT_EQ(std::stoi(python.output), kEvents);
}

TEST_F(EventsHistoryTest, CachedEventsAreWrittenByTheFlushInOrder) {
    CEventsHistory history;
    history.Configure(Root(), 0);
    for (int i = 0; i < 3; ++i) {
        // While nothing is written the result is the event's place in the cache: 0, 1, 2. The
        // comments "a", "b" and "c" mark the order for the check after the flush.
        EXPECT_EQ(history.LogEvent(Disconnected(i + 1, std::u16string(1, u'a' + i)), false), i);
    }
    EXPECT_EQ(history.GetUnwrittenCount(), 3u);
    history.WriteMemoryEventsToFile();
    EXPECT_EQ(history.GetUnwrittenCount(), 0u);
    const std::vector<std::string> lines = FileLines(DayFile());
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SEventsHistoryEntry entry;
        ASSERT_TRUE(CEventsHistory::ParseLine(lines[i], entry));
        EXPECT_EQ(entry.event.Comment, std::u16string(1, u'a' + i));
    }
}

TEST_F(EventsHistoryTest, FullCacheOfUnwrittenEventsDropsTheNext) {
    CEventsHistory history;
    history.Configure(Root(), 0);
    // Events not yet written may not be pushed out of the cache to make room, so filling it to the
    // limit leaves no place for the next one.
    for (int i = 0; i < CEventsHistory::kDefaultCacheLimit; ++i) {
        ASSERT_EQ(history.LogEvent(Disconnected(i + 1), false), i);
    }
    EXPECT_EQ(history.LogEvent(Disconnected(999), false), -1);
    history.WriteMemoryEventsToFile();
    // The flush made room, so the same event is now accepted. The clock has not moved, so this
    // also shows that the dropped event was not remembered as already logged, which would have
    // made this call a repeat.
    EXPECT_EQ(history.LogEvent(Disconnected(999), false), 0);
}

TEST_F(EventsHistoryTest, FailedOpenKeepsTheEventUntilAResetAllowsWriting) {
    // A plain file where the root directory belongs makes the folders below it impossible to
    // create. Unlike missing permissions, this stops a privileged user as well.
    ASSERT_TRUE(WriteBytesToFile(m_dir.File("data"), "a file where the root should be"));
    CEventsHistory history;
    history.Configure(Root(), 0);
    EXPECT_EQ(history.LogEvent(Disconnected(5), true), 0);
    EXPECT_EQ(history.GetUnwrittenCount(), 1u);
    // Removing the obstacle is not enough by itself, because the history remembers that its open
    // failed.
    std::filesystem::remove(m_dir.Path() / "data");
    history.WriteMemoryEventsToFile();  // open failed before: still refused until the reset
    EXPECT_EQ(history.GetUnwrittenCount(), 1u);
    // The reset clears the remembered failure but keeps the cached event, so the next flush can
    // write it.
    history.ResetFile();
    history.WriteMemoryEventsToFile();
    EXPECT_EQ(history.GetUnwrittenCount(), 0u);
    EXPECT_EQ(FileLines(DayFile()).size(), 1u);
}

TEST_F(EventsHistoryTest, ResetFileReopensAndAppends) {
    CEventsHistory history;
    history.Configure(Root(), 0);
    history.LogEvent(Disconnected(5), true);
    // After a reset the next event opens the file anew. It counts as a switch although the path is
    // the same, and the earlier line must survive, so the file is appended to and not emptied.
    history.ResetFile();
    m_clock.Advance(1'000'000);
    bool switched = false;
    EXPECT_EQ(history.LogEvent(Disconnected(6), true, &switched), 0);
    EXPECT_TRUE(switched);
    EXPECT_EQ(FileLines(DayFile()).size(), 2u);
}

TEST_F(EventsHistoryTest, LocalMidnightSwitchesToTheNextDaysFile) {
    // Two seconds on from 23:59:59 on the 30th it is 00:00:01 on the 31st. The second event equals
    // the first except for its time, and each day's file must hold one line.
    m_clock.SetNow(LocalMicroseconds(SDateTime(2024, 1, 30, 23, 59, 59)));
    CEventsHistory history;
    history.Configure(Root(), 0);
    history.LogEvent(Disconnected(5), true);
    m_clock.Advance(2'000'000);
    bool switched = false;
    history.LogEvent(Disconnected(5), true, &switched);
    EXPECT_TRUE(switched);
    EXPECT_EQ(FileLines(DayFile(30)).size(), 1u);
    EXPECT_EQ(FileLines(DayFile(31)).size(), 1u);
}

TEST_F(EventsHistoryTest, ParseLineRefusesMalformedLines) {
    // The one good row guards against a parser that refuses everything. The bad rows each break a
    // single rule, so a wrong result points to the check concerned.
    struct Case {
        const char* line;
        bool ok;
    };
    const Case cases[] = {
        {"2024/01/31 01:00:00  qvx:DeviceID=\"5\" qvx:Type=\"Device Disconnected\"", true},
        {"2024/01/31 01:00:0", false},                                // under 20 bytes
        {"2024/13/31 01:00:00  qvx:DeviceID=\"5\"", false},           // no such month
        {"2024-01-31 01:00:00  qvx:DeviceID=\"5\"", false},           // other date form
        {"2024/01/31 01:00:00  qvx:DeviceID=\"5", false},             // unterminated value
        {"2024/01/31 01:00:00  \xff\xfe qvx:DeviceID=\"5\"", false},  // not UTF-8
    };
    for (const Case& c : cases) {
        // A fresh entry for each row keeps fields filled by one parse from being carried into the
        // next.
        SEventsHistoryEntry entry;
        EXPECT_EQ(CEventsHistory::ParseLine(c.line, entry), c.ok) << c.line;
    }
}

TEST_F(EventsHistoryTest, ConcurrentWritersLoseNoEventAndNeverInterleaveLines) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    CEventsHistory history;
    history.Configure(Root(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while threads run.
        // The history is shared by reference and outlives them, since they are joined below.
        threads.emplace_back([&history, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The device numbers run from 1 to 2000 without a repeat, for example 501 to 1000
                // for t = 1, so a line can be traced to one call and the duplicate check refuses
                // none. Even rounds write at once and odd ones only cache, which mixes both paths
                // across the threads.
                history.LogEvent(Disconnected(t * kPerThread + i + 1), (i % 2) == 0);
                if (i % 50 == 0) history.WriteMemoryEventsToFile();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Each thread's last round, i = 499, is odd and only caches its event, so a final flush after
    // the joins is needed to bring out what is left.
    history.WriteMemoryEventsToFile();
    EXPECT_EQ(history.GetUnwrittenCount(), 0u);
    const std::vector<std::string> lines = FileLines(DayFile());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
    // One slot more than there are events, because device numbers start at 1 and slot 0 stays
    // unused.
    std::vector<bool> seen(kThreads * kPerThread + 1, false);
    for (const std::string& line : lines) {
        SEventsHistoryEntry entry;
        ASSERT_TRUE(CEventsHistory::ParseLine(line, entry)) << line;
        ASSERT_GT(entry.event.DeviceID, 0);
        // With exactly 2000 lines and no number seen twice, each event was written once. A line
        // mixed from two writers would already have failed to parse or shown a wrong number.
        EXPECT_FALSE(seen[entry.event.DeviceID]);
        seen[entry.event.DeviceID] = true;
    }
}

}  // namespace

namespace {

TEST_F(EventsHistoryTest, EscapedAndNonAsciiValuesReadBackInPythonAndUnnamedTypesHaveNoTypeAttribute) {
    CEventsHistory history;
    history.Configure(Root(), 0);
    // The comment holds a letter outside ASCII and the characters that clash with quoted
    // attributes: an ampersand, double quotes and angle brackets.
    SCaptureDeviceEvent event = Disconnected(5, u"caf\u00e9 & \"bar\" <1>");
    ASSERT_EQ(history.LogEvent(event, true), 0);
    SCaptureDeviceEvent unnamed;
    unnamed.Type = 9999;  // not in the event-type table
    unnamed.DeviceID = 6;
    ASSERT_EQ(history.LogEvent(unnamed, true), 0);
    const SShellResult python = RunShellWithInput(
        "python3 " + SourcePath("tests/server/scripts/history_reader.py") + " events '" + DayFile() + "'",
        "");
    ASSERT_EQ(python.exitCode, 0);
    // The script prints one line per event in file order, so the first line break parts the named
    // event from the unnamed one.
    const size_t split = python.output.find('\n');
    ASSERT_NE(split, std::string::npos);
    const std::string first = python.output.substr(0, split);
    const std::string second = python.output.substr(split + 1);
    // The expected text is in JSON form: the accented letter and the quotes carry JSON's escapes,
    // while the ampersand and brackets stand plain. Any escape left over from the history file
    // would break the match.
    EXPECT_NE(first.find("\"qvx:Comment\": \"caf\\u00e9 & \\\"bar\\\" <1>\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"qvx:Type\": \"Device Disconnected\""), std::string::npos) << first;
    // An unknown type leaves out the type attribute but not the event, whose device number must
    // still be there.
    EXPECT_EQ(second.find("qvx:Type"), std::string::npos) << second;
    EXPECT_NE(second.find("\"qvx:DeviceID\": \"6\""), std::string::npos) << second;
    SEventsHistoryEntry entry;
    ASSERT_TRUE(CEventsHistory::ParseLine(FileLines(DayFile())[0], entry));
    EXPECT_EQ(entry.event.Comment, event.Comment);
}

}  // namespace

namespace {

TEST_F(EventsHistoryTest, ServerClockStampsTheLogTimeWithoutTouchingTheHostClock) {
    // Declared before the history, which is handed its address, so the clock is destroyed after
    // it.
    CServerClock serverClock;
    ASSERT_TRUE(serverClock.SetTime(SDateTime(2025, 3, 4, 5, 6, 7)));
    CEventsHistory history;
    history.Configure(Root(), 0);
    history.SetClock(&serverClock);
    ASSERT_EQ(history.LogEvent(Disconnected(5), true), 0);
    // Folder, file name and stamp all follow the server clock's 2025 date although the fake host
    // clock still stands in January 2024.
    const std::vector<std::string> lines =
        FileLines(m_dir.File("data/2025/03 March/EventsLog_2025_03_04.txt"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 19), "2025/03/04 05:06:07");
    // Setting the server clock must not set the host's, so the fake counts no call.
    EXPECT_EQ(m_clock.SetCount(), 0);
}

}  // namespace

namespace {

TEST_F(EventsHistoryTest, NameAndCommentAreCutToFourKiBAtACharacterBoundary) {
    CEventsHistory history;
    history.Configure(Root(), 0);
    ASSERT_EQ(history.LogEvent(Disconnected(5, std::u16string(100'000, u'x')), true), 0);
    const std::vector<std::string> lines = FileLines(DayFile());
    ASSERT_EQ(lines.size(), 1u);
    SEventsHistoryEntry entry;
    ASSERT_TRUE(CEventsHistory::ParseLine(lines[0], entry));
    // One byte of UTF-8 per "x" makes the byte limit and the number of characters kept the same
    // here.
    EXPECT_EQ(entry.event.Comment, std::u16string(CEventsHistory::kMaxTextFieldBytes, u'x'));
    // The 200 bytes leave room for the time, the attribute names and the other values around the
    // capped comment.
    EXPECT_LT(lines[0].size(), CEventsHistory::kMaxTextFieldBytes + 200);

    // 4095 ASCII bytes and then a character of three UTF-8 bytes that does not fit whole.
    std::u16string name = std::u16string(4095, u'n') + u"\u20ac" + u"tail";
    // The euro sign would take bytes 4096 to 4098 and cross the limit, so it goes as a whole. The
    // tail behind it goes as well: text is cut at the end and not picked out of the middle.
    CEventsHistory::CapText(name, CEventsHistory::kMaxTextFieldBytes);
    EXPECT_EQ(name, std::u16string(4095, u'n'));

    std::u16string pairs;
    for (int i = 0; i < 2000; ++i) pairs += u"\U0001F600";  // four UTF-8 bytes each
    std::u16string cut = pairs;
    // The limit is no multiple of four on purpose: 4098 / 4 gives 1024 whole characters with two
    // bytes over. Each takes two UTF-16 units, so 2048 units remain.
    CEventsHistory::CapText(cut, 4098);
    EXPECT_EQ(cut, pairs.substr(0, 2048));  // 1024 whole pairs, never half of one
}

// Another writer of the same file (a second program on the same data root) appends between this
// history's lines: nothing either wrote is overwritten.
TEST_F(EventsHistoryTest, TwoWritersOfOneFileKeepEveryLineOfBoth) {
    CEventsHistory first;
    CEventsHistory second;
    first.Configure(Root(), 0);
    second.Configure(Root(), 0);
    for (int i = 1; i <= 50; ++i) {
        ASSERT_GE(first.LogEvent(Disconnected(i), true), 0);
        ASSERT_GE(second.LogEvent(Disconnected(1000 + i), true), 0);
    }
    const std::vector<std::string> lines = FileLines(DayFile());
    ASSERT_EQ(lines.size(), 100u);
    for (size_t i = 0; i < lines.size(); ++i) {
        SEventsHistoryEntry entry;
        ASSERT_TRUE(CEventsHistory::ParseLine(lines[i], entry)) << lines[i];
        EXPECT_EQ(entry.event.DeviceID, (i % 2 == 0 ? 0 : 1000) + static_cast<int32_t>(i / 2) + 1);
    }
}

TEST_F(EventsHistoryTest, AFileEndingInsideALineGetsALineBreakBeforeTheNextLine) {
    // The folder has to exist before the history runs, so that a partial file can be placed in it.
    std::filesystem::create_directories(std::filesystem::path(DayFile()).parent_path());
    ASSERT_TRUE(WriteBytesToFile(DayFile(), "2024/01/31 00:59:59  qvx:DeviceID=\"4\" qvx:Ty"));
    CEventsHistory history;
    history.Configure(Root(), 0);
    ASSERT_EQ(history.LogEvent(Disconnected(5), true), 0);
    bool crlf = false;
    const std::vector<std::string> lines = FileLines(DayFile(), &crlf);
    ASSERT_EQ(lines.size(), 2u);
    // The break added after the fragment must be CRLF like the others. The fragment itself stays
    // as it was, and the new event starts on a line of its own.
    EXPECT_TRUE(crlf);
    EXPECT_EQ(lines[0], "2024/01/31 00:59:59  qvx:DeviceID=\"4\" qvx:Ty");
    EXPECT_EQ(lines[1], "2024/01/31 01:00:00  qvx:DeviceID=\"5\" qvx:Type=\"Device Disconnected\"");
}

// A failed write keeps the event and every later one; once the file takes lines again they are all
// written, oldest first, and the failure and its end are logged once each.
TEST_F(EventsHistoryTest, EventsLoggedWhileWritingFailsAreWrittenInOrderOnceItWorksAgain) {
    CMemoryLogger logger;
    ASSERT_TRUE(WriteBytesToFile(m_dir.File("data"), "a file where the root should be"));
    CEventsHistory history;
    // Set before the first event so that the first failure is logged here.
    history.SetLogger(&logger);
    history.Configure(Root(), 0);
    for (int i = 1; i <= 3; ++i) {
        // The results climb 0, 1, 2 because each event stays in the cache after its failed write.
        EXPECT_EQ(history.LogEvent(Disconnected(i), true), i - 1);
        m_clock.Advance(1'000'000);
    }
    EXPECT_EQ(history.GetUnwrittenCount(), 3u);
    const CMemoryLogger::SEntry failed = logger.Find(u"Events history write failed");
    EXPECT_EQ(failed.Level, kLogLevelFailure);
    EXPECT_FALSE(CMemoryLogger::Parameter(failed, u"Error").empty());

    std::filesystem::remove(m_dir.Path() / "data");
    history.ResetFile();
    // One successful event brings out the three cached ones too, ahead of itself, as the device
    // order below shows.
    history.LogEvent(Disconnected(4), true);
    EXPECT_EQ(history.GetUnwrittenCount(), 0u);
    std::vector<int32_t> devices;
    for (const std::string& line : FileLines(DayFile())) {
        SEventsHistoryEntry entry;
        ASSERT_TRUE(CEventsHistory::ParseLine(line, entry)) << line;
        devices.push_back(entry.event.DeviceID);
    }
    EXPECT_EQ(devices, (std::vector<int32_t>{1, 2, 3, 4}));
    size_t failures = 0;
    size_t resumed = 0;
    for (const CMemoryLogger::SEntry& entry : logger.Entries()) {
        // Each comparison adds 1 when it holds. Three failed attempts must yield a single failure
        // entry, and the recovery a single entry of its own.
        failures += entry.Text == u"Events history write failed";
        resumed += entry.Text == u"Events history writing resumed";
    }
    EXPECT_EQ(failures, 1u);
    EXPECT_EQ(resumed, 1u);
}

// A full cache of unwritten events does not stop the history for good: the next event tries the file
// again, and once it takes lines the cached events and the new one are written.
TEST_F(EventsHistoryTest, AFullCacheAfterFailedWritesIsWrittenWhenTheFileTakesLinesAgain) {
    ASSERT_TRUE(WriteBytesToFile(m_dir.File("data"), "a file where the root should be"));
    CEventsHistory history;
    history.Configure(Root(), 0);
    for (int i = 0; i < CEventsHistory::kDefaultCacheLimit; ++i) ASSERT_EQ(history.LogEvent(Disconnected(i + 1), true), i);
    // The cache is full and the file still refuses lines, so this event is lost.
    EXPECT_EQ(history.LogEvent(Disconnected(999), true), -1);
    std::filesystem::remove(m_dir.Path() / "data");
    history.ResetFile();
    EXPECT_GE(history.LogEvent(Disconnected(1000), true), 0);
    EXPECT_EQ(history.GetUnwrittenCount(), 0u);
    // The cached events plus device 1000 make the limit plus one. Device 999 was dropped and is
    // not among them.
    EXPECT_EQ(FileLines(DayFile()).size(), static_cast<size_t>(CEventsHistory::kDefaultCacheLimit) + 1);
}

}  // namespace

namespace {

// A line the file takes only in part (here: the file-size limit of the process, as a full volume
// would) is cut back off the file, kept cached, and written whole once the file takes it.
TEST_F(EventsHistoryTest, ALineWrittenInPartIsCutBackAndWrittenWholeLater) {
    CEventsHistory history;
    history.Configure(Root(), 0);
    ASSERT_EQ(history.LogEvent(Disconnected(1), true), 0);
    const uintmax_t size = std::filesystem::file_size(DayFile());

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. When it is ignored, a write past the limit
    // fails with an error that the history can handle.
    const sighandler_t previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. The next line
    // has a comment of 300 characters, so 40 more bytes take just its beginning.
    limited.rlim_cur = static_cast<rlim_t>(size + 40);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    m_clock.Advance(1'000'000);
    history.LogEvent(Disconnected(2, std::u16string(300, u'c')), true);
    const uintmax_t sizeWhileLimited = std::filesystem::file_size(DayFile());
    // The limit and the signal handler are put back before the checks, so a failed check does not
    // leave the process restricted for later tests.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(sizeWhileLimited, size);  // the 40 bytes that fit were cut back off
    EXPECT_EQ(history.GetUnwrittenCount(), 1u);
    m_clock.Advance(1'000'000);
    // No ResetFile() is needed after a failed write to an open file: the next event tries again
    // and first writes the one kept back.
    history.LogEvent(Disconnected(3), true);
    EXPECT_EQ(history.GetUnwrittenCount(), 0u);
    bool crlf = false;
    const std::vector<std::string> lines = FileLines(DayFile(), &crlf);
    EXPECT_TRUE(crlf);
    ASSERT_EQ(lines.size(), 3u);
    std::vector<int32_t> devices;
    for (const std::string& line : lines) {
        SEventsHistoryEntry entry;
        ASSERT_TRUE(CEventsHistory::ParseLine(line, entry)) << line;
        devices.push_back(entry.event.DeviceID);
    }
    EXPECT_EQ(devices, (std::vector<int32_t>{1, 2, 3}));
}

}  // namespace

namespace {

// An event whose log time is no date the files can hold (a clock far off) is given up and does not
// hold back the events after it.
TEST_F(EventsHistoryTest, AnEventThatCanNeverBeWrittenDoesNotHoldBackTheNext) {
    CEventsHistory history;
    history.Configure(Root(), 0);
    // This year is outside the range the files can hold, so the event can be written neither now
    // nor later.
    m_clock.SetNow(LocalMicroseconds(SDateTime(2150, 1, 1, 0, 0, 0)));
    history.LogEvent(Disconnected(1), true);
    m_clock.SetNow(LocalMicroseconds(SDateTime(2024, 1, 31, 1, 0, 0)));
    EXPECT_GE(history.LogEvent(Disconnected(2), true), 0);
    // A count of 0 shows that the first event was given up. Had it stayed cached, it would be
    // counted here and would block those behind it.
    EXPECT_EQ(history.GetUnwrittenCount(), 0u);
    const std::vector<std::string> lines = FileLines(DayFile());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("qvx:DeviceID=\"2\""), std::string::npos);
}

}  // namespace
