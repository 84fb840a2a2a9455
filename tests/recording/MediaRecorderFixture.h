#pragma once
// The media recorder tests' fixture: ffmpeg-made H.264 and AAC of device 5, the relay-core host double,
// a configuration recording below a scratch folder, and recording through a new recorders collection
// (whole, or cut as a killed program leaves it); plus running one test inside a small full volume.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "recording/MediaRecordersCollection.h"
#include "tests/recording/RecordersTestSupport.h"
#include "tests/recording/WriterTestSupport.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/ScratchDirectory.h"

namespace fs = std::filesystem;

// The packet info of a synthetic packet of `deviceId`'s channel 0 (a video packet is a whole frame).
inline SMediaPacketInfo ToPacketInfo(const SSyntheticPacket& packet, int32_t deviceId, uint32_t sequence) {
    SMediaPacketInfo info;
    info.m_dwDeviceID = static_cast<uint32_t>(deviceId);
    info.m_dwMediaType = static_cast<uint32_t>(packet.type);
    info.m_dwChannel = 0;
    info.m_dwIndex = sequence;
    info.m_dwFlags = packet.flags | (packet.type == 1 ? 0x03u : 0u);  // each NAL unit is a whole frame
    info.m_qwTimestamp = static_cast<uint64_t>(packet.time);
    info.m_pPayload = reinterpret_cast<const uint8_t*>(packet.bytes.data());
    info.m_dwPayloadLength = static_cast<uint32_t>(packet.bytes.size());
    return info;
}

// ffprobe's view of a copy of `path` in a folder without blanks (the date folders have one).
inline std::map<std::string, std::string> ProbeCopy(const std::string& path, const std::string& format = "") {
    const fs::path copy = fs::temp_directory_path() /
                          ("qvx-probe-" + std::to_string(::getpid()) + fs::path(path).extension().string());
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    auto probe = Probe(copy.string(), format);
    const std::string errors = DecodeErrors(copy.string(), format);
    if (!errors.empty()) probe["decode.errors"] = errors;
    fs::remove(copy);
    return probe;
}

inline std::string StripSuffix(const std::string& path, const std::string& suffix) {
    return path.substr(0, path.size() - suffix.size());
}

class MediaRecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_video = MakeH264(m_dir.Path().string(), 160, 120, 25, 50, 25, 7'000'000);
        ASSERT_TRUE(m_video.error.empty()) << m_video.error;
        m_audio = MakeAac(m_dir.Path().string(), 16000, 2.0, 7'000'000);
        ASSERT_TRUE(m_audio.error.empty()) << m_audio.error;
        m_host.headers[{5, 1, 0}] = m_video.avcC;
        m_host.headers[{5, 2, 0}] = m_audio.asc;
        m_host.statuses[5] = MakeDeviceStatus(5, 1, true);
        m_host.logger = &m_logger;
        m_root = m_dir.Path() / "rec";
        m_configuration.RootDirectory = UTF8ToWide(m_root.string());
        m_configuration.DeleteOldFiles = false;
    }

    CStickyPtr<CMediaRecordersCollection> MakeCollection() {
        CStickyPtr<CMediaRecordersCollection> collection(
            new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>(&m_host));
        collection->SetLogger(&m_logger);
        collection->SetConfiguration(m_configuration);
        return collection;
    }

    // Starts the manual recording of device 5's (video, audio) in `collection`; returns its id.
    static int32_t StartRecording(CMediaRecordersCollection& collection, int32_t video, int32_t audio) {
        SCaptureDeviceCommand command;
        command.DeviceID = 5;
        command.VideoChannel = video;
        command.AudioChannel = audio;
        return collection.SetRecording(command, kRecordReasonManual);
    }

    // Hands `packets` of device 5, each `shift` µs later, to `collection`, numbered on from `*sequence`.
    static void FilePackets(CMediaRecordersCollection& collection,
                            const std::vector<SSyntheticPacket>& packets, uint32_t* sequence,
                            int64_t shift = 0) {
        for (SSyntheticPacket packet : packets) {
            packet.time += shift;
            collection.OnMediaPacket(ToPacketInfo(packet, 5, (*sequence)++));
        }
    }

    // Records `packets` of device 5 through a new collection with one recording of (video, audio).
    void Record(const std::vector<SSyntheticPacket>& packets, int32_t video, int32_t audio) {
        CStickyPtr<CMediaRecordersCollection> collection = MakeCollection();
        const int32_t id = StartRecording(*collection, video, audio);
        ASSERT_EQ(id, 1);
        uint32_t sequence = 0;
        FilePackets(*collection, packets, &sequence);
        EXPECT_TRUE(collection->StopRecording(id, true, kRecordReasonManual));
        collection->ReleaseAllResources();
    }

    // Records `packets` of device 5 as Record does in a child process that then ends at once, closing
    // nothing, as a killed program leaves its recordings.
    void RecordAndCut(const std::vector<SSyntheticPacket>& packets, int32_t video, int32_t audio) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CStickyPtr<CMediaRecordersCollection> collection = MakeCollection();
            const int32_t id = StartRecording(*collection, video, audio);
            uint32_t sequence = 0;
            FilePackets(*collection, packets, &sequence);
            ::_exit(id == 1 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    ScratchDirectory m_dir;
    SSyntheticVideo m_video;
    SSyntheticAudio m_audio;
    CFakeRecordersHost m_host;
    CMemoryLogger m_logger;
    CMediaRecorderConfiguration m_configuration;
    fs::path m_root;
};

// Runs the test `innerTest` of this test program inside a mount namespace of its own with a tmpfs of
// `kib` KiB at a scratch folder, whose path the inner test finds in $QVX_TEST_SMALL_DISK (it skips
// itself without). Needs root; the outer test skips without.
constexpr const char* kDiskFullDirVariable = "QVX_TEST_SMALL_DISK";

inline void RunInsideSmallDisk(const std::string& innerTest, int kib) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    ScratchDirectory scratch;
    const std::string disk = (scratch.Path() / "disk").string();
    fs::create_directories(disk);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The child runs the one inner test whatever shard of a sharded run this test fell into.
    const std::string command = "unshare -m sh -c 'mount -t tmpfs -o size=" + std::to_string(kib) +
                                "k qvxsmall " + disk + " && " +
                                "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX " + kDiskFullDirVariable +
                                "=" + disk + " " + self + " --gtest_filter=" + innerTest + " 2>&1'";
    const SShellResult result = RunShellWithInput(command, "", 120);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}
