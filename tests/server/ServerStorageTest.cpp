// The server's own storage commands "Request File Content" (59) and "Clone media section" (101) on a
// running manager, asked by a Python monitor over a binary-frame conversation: a local device's
// video is recorded through "Start Recording", the file's content comes back in blocks equal to the
// stored file, and a section of the recording becomes a new recording set whose frames are the
// recorded frames of that time span and decode with ffprobe. Unsafe names, bad ranges and monitors
// without access get nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/FileHelpers.h"
#include "foundation/Utf8.h"
#include "recording/MediaRecorder.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/MediaSectionExtractor.h"
#include "recording/RecordIndexFile.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorMessage.h"
#include "tests/recording/RecordersTestSupport.h"
#include "tests/recording/SyntheticMedia.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/StorageMonitorSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace fs = std::filesystem;
using manager_test::RunningManager;

namespace {

// Folder and base name follow from the recording's start at 2026/03/07 12:05:09, device 7 and
// channel 0, which is written as 1. Both are relative to m_root and carry no extension.
const char* const kFolder = "2026/03 March/07";
const char* const kRecording = "12_05_09_0007_1";
constexpr int kFps = 25;

// Gives each test a running server with one finished three-second recording, whose source packets
// stay in m_packets as the reference for comparisons.
class ServerStorageTest : public manager_test::ManagerLoopbackFixture {
  protected:
    void SetUp() override {
        // Three seconds with a key frame every second; the parameter sets go before every key frame,
        // as a camera sends them, so that a section can start at any of them.
        SSyntheticVideo video = MakeH264(m_dir.Path().string(), 160, 120, kFps, 3 * kFps, kFps, 0);
        ASSERT_TRUE(video.error.empty()) << video.error;
        std::vector<SSyntheticPacket> parameterSets;
        // Packets flagged 0x10 are parameter sets: they are held back and copied in front of each
        // packet flagged 0x08, a key frame. The rest pass through in order.
        for (const SSyntheticPacket& packet : video.packets) {
            if (packet.flags & 0x10) {
                parameterSets.push_back(packet);
                continue;
            }
            if ((packet.flags & 0x08) != 0)
                for (SSyntheticPacket set : parameterSets) {
                    // The copy takes the key frame's time. PacketsBetween() selects by time, so a
                    // set that kept its old time would be missing from the section that starts at
                    // this key frame.
                    set.time = packet.time;
                    m_packets.push_back(set);
                }
            m_packets.push_back(packet);
        }
        m_root = m_dir.Path() / "recordings";
        // A fatal assertion inside a helper leaves only that helper, so the wrapper is needed to
        // stop SetUp() as well. The extra user, carl, is the one the refusal tests expect to get
        // nothing.
        ASSERT_NO_FATAL_FAILURE(manager_test::StartForMonitorLogins(
            m_server, m_dir, m_root, "<User Name='carl' Password='carlpw' Level='1'/>"));
        m_device = manager_test::RegisterStorageDevice(m_server);
        // Recording needs both the prepared packets and the registered device, so it comes last.
        Record();
    }

    // A command of a monitor for the server's storage; the server puts the monitor in front of the chain.
    SCaptureDeviceCommand Command(int32_t type) {
        SCaptureDeviceCommand command;
        command.Type = type;
        command.DeviceID = 7;
        command.MachineRole = 3;  // "Local": this server's own storage
        command.MonitorsChain = u"0";
        return command;
    }

    void Record() {
        // Starts the recording, feeds the packets and stops it again, so the file is complete when
        // a test reads it.
        ASSERT_NO_FATAL_FAILURE(manager_test::RecordDeviceVideo(
            m_server, m_packets, Command(kCommandStartRecording), Command(kCommandStopRecording)));
        ASSERT_TRUE(fs::exists(Base(kRecording).string() + ".H264"));
    }

    // Gives the path without an extension; callers append ".H264" for the data or ".mif" for the
    // index.
    fs::path Base(const std::string& name) const { return m_root / kFolder / name; }

    // Runs the Python monitor as `user` with `command`; returns what it printed and, in `*pOut`, the
    // bytes it wrote.
    std::string RunMonitor(const std::string& user, const std::string& mode,
                           const SCaptureDeviceCommand& command, std::string* pOut, const char* wait = "60") {
        // The checks in this method are EXPECT because GoogleTest's fatal ASSERT macros need a
        // function that returns void.
        std::string text;
        // PrepareMessageText gets its own copy, so the caller's command stays as it was.
        SCaptureDeviceCommand copy = command;
        EXPECT_TRUE(m_server.manager->PrepareMessageText(copy, &text));
        EXPECT_TRUE(WriteBytesToFile(m_dir.File("command.xml"), text));
        // Without this, a run that receives nothing could be read as the bytes of the run before
        // it.
        fs::remove(m_dir.File("out.bin"));
        // The password is the user name followed by "pw", so a user added to the access list must
        // follow that pattern to log in here.
        const SShellResult result =
            RunShellWithInput(std::string("STORAGE_LIST_WAIT=3 STORAGE_CONTENT_WAIT=") + wait + " python3 " +
                                  SourcePath("tests/server/scripts/storage_monitor.py") + " " +
                                  std::to_string(m_server.TCPPort()) + " " + user + " " + user + "pw " +
                                  mode + " " + m_dir.File("command.xml") + " " + m_dir.File("out.bin"),
                              "", 90);
        // A refused request must end with exit code 0 too. The tests tell a refusal from the
        // printed text, such as "no list" or a missing "done", and not from the exit code.
        EXPECT_EQ(0, result.exitCode) << result.output;
        if (pOut != nullptr) *pOut = ReadBytesFromFile(m_dir.File("out.bin"));
        return result.output;
    }

    // An offset of 0 starts at the beginning and a size of 0 means up to the end of the file. The
    // name includes the extension here, unlike in the rename command.
    SCaptureDeviceCommand ContentCommand(const std::string& name, int64_t offset = 0, int64_t size = 0) {
        SCaptureDeviceCommand command = Command(kCommandRequestFileContent);
        command.StorageSource = 1;
        command.Directory = UTF8ToWide(kFolder);
        command.Name = UTF8ToWide(name);
        command.Position = offset;
        command.Size = size;
        command.ReceiveToken = 31;
        return command;
    }

    // The start is local time as text, "2026/03/07 12:05:10", and the length is in seconds.
    // Directory and Name stay empty, and the section is still found in the successful tests; the
    // refusal test fills them in to provoke errors.
    SCaptureDeviceCommand SectionCommand(const char* start, int32_t seconds) {
        SCaptureDeviceCommand command = Command(kCommandCloneMediaSection);
        command.StorageSource = 1;
        command.VideoChannel = 0;
        command.TimeText = UTF8ToWide(start);
        command.TimeValue = seconds;
        return command;
    }

    // The recorded packets whose times lie in [from, to] microseconds, joined.
    std::string PacketsBetween(int64_t from, int64_t to, int* pFrames) const {
        // Both ends are included: from 1 s to 2 s at 25 frames per second covers 26 frame times,
        // not 25. Parameter sets at either end belong to the bytes as well.
        std::string bytes;
        *pFrames = 0;
        for (const SSyntheticPacket& packet : m_packets) {
            if (packet.time < from || packet.time > to) continue;
            bytes += packet.bytes;
            // Parameter sets add bytes but are not frames, so they stay out of the number compared
            // with ffprobe's count.
            if ((packet.flags & 0x10) == 0) ++*pFrames;
        }
        return bytes;
    }

    ScratchDirectory m_dir;
    CMemoryLogger m_logger;
    // Takes the address of m_logger, which is declared above it and therefore outlives it.
    RunningManager m_server{&provider, &traffic, &m_logger};
    std::vector<SSyntheticPacket> m_packets;
    fs::path m_root;
    CStickyPtr<FakeDeviceHandler> m_device;
};

// Counts the frames ffprobe can decode in the first video stream. A failed run gives -1, which
// cannot equal a real count. The quotes keep a path with spaces in one piece.
int FramesOf(const std::string& path) {
    const SShellResult result = RunShellWithInput(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "
        "'" +
            path + "'",
        "", 60);
    return result.exitCode == 0 ? std::atoi(result.output.c_str()) : -1;
}

TEST_F(ServerStorageTest, FileContentComesBackInBlocksEqualToTheStoredFile) {
    const std::string stored = ReadBytesFromFile(Base(kRecording).string() + ".H264");
    // Keeps the offset of 1500 used below well inside the file.
    ASSERT_GT(stored.size(), 2000u);
    struct Case {
        const char* name;
        int64_t offset;
        int64_t size;
    } cases[] = {{"whole file", 0, 0}, {"from an offset to the end", 1500, 0}, {"a range", 100, 2500}};
    for (const Case& c : cases) {
        std::string received;
        const std::string output =
            RunMonitor("anna", "content", ContentCommand(std::string(kRecording) + ".H264", c.offset, c.size),
                       &received);
        // "done" shows that the transfer ended, and the second check that no block failed its
        // checksum.
        EXPECT_NE(output.find("done"), std::string::npos) << c.name << ": " << output;
        EXPECT_NE(output.find("crc-errors 0"), std::string::npos) << c.name << ": " << output;
        // Follows the command's rule that size 0 means the rest: the row with offset 1500 is
        // compared with everything from byte 1500 on.
        const size_t length = c.size > 0 ? static_cast<size_t>(c.size) : std::string::npos;
        EXPECT_EQ(received, stored.substr(static_cast<size_t>(c.offset), length)) << c.name;
    }
}

TEST_F(ServerStorageTest, FileContentIsRefusedForUnsafeNamesBadRangesAndMonitorsWithoutAccess) {
    // Each row spoils one thing: the directory, the file name, the offset, the size (1LL << 40
    // bytes, about a terabyte) or the user. The last row repeats a request that works for anna, so
    // the difference lies in carl's access.
    struct Case {
        const char* name;
        const char* user;
        std::u16string directory;
        std::string file;
        int64_t offset;
        int64_t size;
    } cases[] = {
        {"climbing directory", "anna", u"2026/../..", "access.xml", 0, 0},
        {"name with a separator", "anna", u"2026/03 March", "07/12_05_09_0007_1.H264", 0, 0},
        {"negative offset", "anna", UTF8ToWide(kFolder), std::string(kRecording) + ".H264", -5, 0},
        {"oversized range", "anna", UTF8ToWide(kFolder), std::string(kRecording) + ".H264", 0, 1LL << 40},
        {"no access to the device", "carl", UTF8ToWide(kFolder), std::string(kRecording) + ".H264", 0, 0},
    };
    for (const Case& c : cases) {
        SCaptureDeviceCommand command = ContentCommand(c.file, c.offset, c.size);
        command.Directory = c.directory;
        std::string received;
        // A refusal sends no content, so the script has to wait out its limit; 3 instead of the
        // default 60 keeps the five rows short.
        const std::string output = RunMonitor(c.user, "content", command, &received, "3");
        EXPECT_EQ(output.find("done"), std::string::npos) << c.name << ": " << output;
        EXPECT_TRUE(received.empty()) << c.name;
    }
    // The logger keeps its lines across the rows, so one check per reason after the loop is
    // enough. It shows that the requests were turned down for the intended cause and did not just
    // get lost.
    EXPECT_TRUE(m_logger.Contains(u"Send file invalid relative directory"));
    EXPECT_TRUE(m_logger.Contains(u"Send file invalid file name"));
    EXPECT_TRUE(m_logger.Contains(u"Send file invalid range"));
}

TEST_F(ServerStorageTest, MediaSectionBecomesANewRecordingOfThatTimeSpan) {
    std::string list;
    const std::string output = RunMonitor("anna", "list", SectionCommand("2026/03/07 12:05:10", 1), &list);
    ASSERT_NE(output.find("list"), std::string::npos) << output;
    // The name carries the section's own start, 12:05:10, and not the 12:05:09 of the recording it
    // was cut from.
    const std::string name = "Section_12_05_10_0007_1";
    EXPECT_NE(list.find("qvx:Name=\"" + name + "\""), std::string::npos) << list;
    EXPECT_NE(list.find("2026/03/07 12:05:10"), std::string::npos) << list;
    EXPECT_NE(list.find(".H264"), std::string::npos) << list;

    // From the parameter sets before the key frame at 1 s through the units at 2 s.
    int frames = 0;
    // The recording starts at 12:05:09, so a section from 12:05:10 lasting one second covers
    // 1'000'000 to 2'000'000 microseconds of the source.
    const std::string expected = PacketsBetween(1'000'000, 2'000'000, &frames);
    const std::string section = ReadBytesFromFile(Base(name).string() + ".H264");
    EXPECT_EQ(section.size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the binary content; the size
    // check above gives the readable hint.
    EXPECT_TRUE(section == expected);
    EXPECT_EQ(FramesOf(Base(name).string() + ".H264"), frames);

    // The section's index points into its own data file and starts at time 0.
    CRecordIndexReader index;
    ASSERT_EQ(index.Open(UTF8ToWide(Base(name).string() + ".mif")), rioOpened);
    SRecordIndexEntry first, last;
    ASSERT_TRUE(index.ReadEntry(0, first));
    // The last entry marks the end of the stream and not a frame.
    ASSERT_TRUE(index.ReadEntry(index.GetEntryCount() - 1, last));
    EXPECT_EQ(first.m_qwPosition, 0u);
    EXPECT_EQ(first.m_iTime, 0);
    EXPECT_EQ(last.m_bMediaType, kRecordIndexMediaEndOfStream);
    // The end entry points just past the last data byte. Its time is counted from the section's
    // start: 2 s minus 1 s in the source gives 1'000'000.
    EXPECT_EQ(last.m_qwPosition, section.size());
    EXPECT_EQ(last.m_iTime, 1'000'000);
}

// The attributes of the listed file named `name` in a "Media Files List" document; empty when none.
std::string ListedFile(const std::string& list, const std::string& name) {
    // The closing quote is part of the search, so a longer name that starts with the same text
    // does not match.
    const size_t at = list.find("qvx:Name=\"" + name + "\"");
    if (at == std::string::npos) return "";
    // Widens the hit to the whole tag: back to the nearest '<' and on to the next '>', which is
    // left out of the result. The order of the attributes therefore does not matter.
    const size_t begin = list.rfind('<', at);
    const size_t end = list.find('>', at);
    return begin == std::string::npos || end == std::string::npos ? "" : list.substr(begin, end - begin);
}

// A cut section lists its real duration, one second from its start at 12:05:10, in the list that
// answers the cut and, renamed, in the list that answers the rename.
TEST_F(ServerStorageTest, ACutSectionListsItsRealDurationAlsoAfterARename) {
    std::string list;
    ASSERT_NE(RunMonitor("anna", "list", SectionCommand("2026/03/07 12:05:10", 1), &list).find("list"),
              std::string::npos);
    const std::string section = ListedFile(list, "Section_12_05_10_0007_1");
    // The cut starts at 12:05:10 and lasts one second, so the listed end is 12:05:11.
    EXPECT_NE(section.find("qvx:Duration=\"1\""), std::string::npos) << list;
    EXPECT_NE(section.find("qvx:EndingTime=\"2026/03/07 12:05:11\""), std::string::npos) << list;

    SCaptureDeviceCommand rename = Command(kCommandRenameRecording);
    rename.StorageSource = 1;
    rename.Directory = UTF8ToWide(kFolder);
    rename.Name = u"Section_12_05_10_0007_1";
    rename.NewName = u"BoilerAlarm";
    // Overwrites `list` with the answer to the rename, so the checks below no longer see the first
    // list.
    ASSERT_NE(RunMonitor("anna", "list", rename, &list).find("list"), std::string::npos);
    const std::string renamed = ListedFile(list, "BoilerAlarm");
    EXPECT_NE(renamed.find("qvx:Duration=\"1\""), std::string::npos) << list;
    EXPECT_NE(renamed.find("qvx:StartingTime=\"2026/03/07 12:05:10\""), std::string::npos) << list;
    // The old name has to be gone: the set was renamed and not copied.
    EXPECT_EQ(ListedFile(list, "Section_12_05_10_0007_1"), "");
}

TEST_F(ServerStorageTest, MediaSectionIsRefusedOutsideTheRecordingAndForUnsafeNames) {
    // The recording runs from 12:05:09 for three seconds, so 12:05:30 lies after it and 12:05:00
    // before it. The other rows use 12:05:10, a start that works in the tests above, so their
    // directory, name or user must cause the refusal.
    struct Case {
        const char* name;
        const char* user;
        const char* start;
        std::u16string directory;
        std::u16string recording;
    } cases[] = {
        {"start after the recording", "anna", "2026/03/07 12:05:30", u"", u""},
        {"start before the recording", "anna", "2026/03/07 12:05:00", u"", u""},
        {"climbing directory", "anna", "2026/03/07 12:05:10", u"2026/..", u""},
        {"recording name with a separator", "anna", "2026/03/07 12:05:10", UTF8ToWide(kFolder), u"../x"},
        {"no playback permission", "carl", "2026/03/07 12:05:10", u"", u""},
    };
    for (const Case& c : cases) {
        SCaptureDeviceCommand command = SectionCommand(c.start, 1);
        command.Directory = c.directory;
        command.Name = c.recording;
        const std::string output = RunMonitor(c.user, "list", command, nullptr);
        EXPECT_NE(output.find("no list"), std::string::npos) << c.name << ": " << output;
    }
    std::vector<std::u16string> sections;
    // One ".mfd" file here stands for one recording set, so a count of 1 shows that no refused
    // request left a partial section behind.
    ListFiles(UTF8ToWide((m_root / kFolder).string()), u".mfd", &sections);
    EXPECT_EQ(sections.size(), 1u);  // the recording alone
}

TEST(MediaSectionNameTest, NameCarriesTheStartTheDeviceAndTheChannelNumber) {
    // The fields are padded with zeros and the channel is counted from one: channel 1 of device 42
    // gives 0042_2.
    EXPECT_EQ(CMediaSectionExtractor::BuildSectionName(SDateTime(2026, 3, 7, 9, 4, 5), 42, 1),
              u"Section_09_04_05_0042_2");
    int32_t hour, minute, second, device, channel;
    // The base name parser must not accept the "Section_" prefix, or a section would be taken for
    // an ordinary recording.
    EXPECT_FALSE(CMediaRecorder::ParseBaseFileName(u"Section_09_04_05_0042_2", &hour, &minute, &second,
                                                   &device, &channel));
}

}  // namespace
