// Cutting a section out of a stored recording: an enciphered raw H.264 source (the section is
// enciphered again for its own positions), an FLV source (the container header is copied and the
// section decodes on its own), and indexes that lie about the data file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/FileAccess.h"
#include "foundation/Utf8.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/MediaSectionExtractor.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MonitorMessage.h"
#include "tests/recording/RecordersTestSupport.h"
#include "tests/recording/WriterTestSupport.h"
#include "tests/support/MemoryLogger.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFps = 25;
constexpr int64_t kFirstPacketUs = 7'000'000;  // the device's clock at the first packet
const char* const kFolder = "2026/03 March/07";
const char* const kSource = "12_05_09_0005_1";
const char* const kSection = "Section_12_05_10_0005_1";

SMediaPacketInfo ToPacketInfo(const SSyntheticPacket& packet, uint32_t sequence) {
    SMediaPacketInfo info;
    info.m_dwDeviceID = 5;
    info.m_dwMediaType = static_cast<uint32_t>(packet.type);
    info.m_dwIndex = sequence;
    info.m_dwFlags = packet.flags | 0x03u;  // each NAL unit is a whole frame
    info.m_qwTimestamp = static_cast<uint64_t>(packet.time);
    info.m_pPayload = reinterpret_cast<const uint8_t*>(packet.bytes.data());
    info.m_dwPayloadLength = static_cast<uint32_t>(packet.bytes.size());
    return info;
}

// Writes a version 2 index holding `entries` (an End Of Stream entry among them if wanted).
bool WriteIndex(const std::u16string& path, const std::vector<SRecordIndexEntry>& entries) {
    CFileAccess file;
    if (!file.Open(path, CFileAccess::kModeCreateAlways, false)) return false;
    SRecordIndexEntry header;
    header.m_iVersion = kRecordIndexVersionCurrent;
    if (!header.WriteHeader(file)) return false;
    for (SRecordIndexEntry entry : entries) {
        entry.m_iVersion = kRecordIndexVersionCurrent;
        if (!entry.Write(file)) return false;
    }
    return true;
}

int CountVideoFrames(const std::string& path, const std::string& format) {
    // ffprobe is given a copy in a folder without blanks (the date folders have one).
    const fs::path copy = fs::temp_directory_path() /
                          ("qvx-section-" + std::to_string(::getpid()) + fs::path(path).extension().string());
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    const auto probe = Probe(copy.string(), format);
    const std::string errors = DecodeErrors(copy.string(), format);
    fs::remove(copy);
    if (probe.empty() || !errors.empty()) return -1;
    return std::stoi(probe.at("streams.stream.0.nb_read_frames"));
}

class MediaSectionExtractorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Two seconds with a key frame every second; the parameter sets go before every key frame, as
        // a camera sends them, so that a raw section can start at either.
        SSyntheticVideo video =
            MakeH264(m_dir.Path().string(), 160, 120, kFps, 2 * kFps, kFps, kFirstPacketUs);
        ASSERT_TRUE(video.error.empty()) << video.error;
        std::vector<SSyntheticPacket> parameterSets;
        for (const SSyntheticPacket& packet : video.packets) {
            if (packet.flags & 0x10) {
                parameterSets.push_back(packet);
                continue;
            }
            if (packet.flags & 0x08)
                for (SSyntheticPacket set : parameterSets) {
                    set.time = packet.time;
                    m_packets.push_back(set);
                }
            m_packets.push_back(packet);
        }
        m_host.headers[{5, 1, 0}] = video.avcC;
        m_host.statuses[5] = MakeDeviceStatus(5, 1, false);
        m_host.logger = &m_logger;
        m_root = m_dir.Path() / "rec";
        m_configuration.RootDirectory = UTF8ToWide(m_root.string());
        m_configuration.DeleteOldFiles = false;
    }

    void Record() {
        CStickyPtr<CMediaRecordersCollection> collection(
            new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>(&m_host));
        collection->SetLogger(&m_logger);
        collection->SetConfiguration(m_configuration);
        SCaptureDeviceCommand command;
        command.DeviceID = 5;
        command.VideoChannel = 0;
        command.AudioChannel = -1;
        const int32_t id = collection->SetRecording(command, kRecordReasonManual);
        ASSERT_EQ(id, 1);
        uint32_t sequence = 0;
        for (const SSyntheticPacket& packet : m_packets)
            collection->OnMediaPacket(ToPacketInfo(packet, sequence++));
        EXPECT_TRUE(collection->StopRecording(id, true, kRecordReasonManual));
        collection->ReleaseAllResources();
    }

    // Asks for `seconds` from 12:05:10 (one second into the recording) of the source.
    bool Extract(SMonitorMessage* pMessage, int32_t seconds = 1) {
        SCaptureDeviceCommand command;
        command.Type = kCommandCloneMediaSection;
        command.DeviceID = 5;
        command.VideoChannel = 0;
        command.AudioChannel = -1;
        command.StorageSource = 1;
        command.Directory = UTF8ToWide(kFolder);
        command.Name = UTF8ToWide(kSource);
        command.TimeText = u"2026/03/07 12:05:10";
        command.TimeValue = seconds;
        CMediaSectionExtractor extractor(m_configuration, &m_logger);
        return extractor.Extract(command, *pMessage);
    }

    std::string Path(const std::string& name, const std::string& suffix) const {
        return (m_root / kFolder / (name + suffix)).string();
    }

    // The recorded packets from 1 s to 2 s of the recording, joined, and their frames.
    std::string SecondHalf(int* pFrames) const {
        std::string bytes;
        *pFrames = 0;
        for (const SSyntheticPacket& packet : m_packets) {
            if (packet.time < kFirstPacketUs + 1'000'000 || packet.time > kFirstPacketUs + 2'000'000)
                continue;
            bytes += packet.bytes;
            if ((packet.flags & 0x10) == 0) ++*pFrames;
        }
        return bytes;
    }

    bool SectionFilesExist(const std::string& extension) const {
        for (const std::string& suffix : {extension, std::string(".mif"), std::string(".mfd")})
            if (fs::exists(Path(kSection, suffix))) return true;
        return false;
    }

    ScratchDirectory m_dir;
    std::vector<SSyntheticPacket> m_packets;
    CFakeRecordersHost m_host;
    CMemoryLogger m_logger;
    CMediaRecorderConfiguration m_configuration;
    fs::path m_root;
};

TEST_F(MediaSectionExtractorTest, EncipheredSourceGivesASectionEncipheredForItsOwnPositions) {
    m_configuration.VideoFileFormat = rftRaw;
    m_configuration.Encryption.Enable = true;
    m_configuration.Encryption.Key = u"a key of 17 bytes";
    Record();
    const std::string source = ReadBytesFromFile(Path(kSource, ".H264"));
    ASSERT_FALSE(source.empty());
    int frames = 0;
    const std::string expected = SecondHalf(&frames);
    // The stored bytes are enciphered: the plain media does not appear in them.
    ASSERT_EQ(source.find(expected.substr(0, 64)), std::string::npos);

    SMonitorMessage message;
    ASSERT_TRUE(Extract(&message));
    ASSERT_EQ(message.MediaFiles.size(), 1u);
    EXPECT_EQ(message.MediaFiles[0].Name, UTF8ToWide(kSection));
    const std::string section = ReadBytesFromFile(Path(kSection, ".H264"));
    EXPECT_NE(section.substr(0, 64), expected.substr(0, 64));
    const std::string plain = Decipher(section, m_configuration.Encryption.Key);
    EXPECT_EQ(plain, expected);
    ASSERT_TRUE(WriteBytesToFile(m_dir.File("plain.h264"), plain));
    EXPECT_EQ(CountVideoFrames(m_dir.File("plain.h264"), "h264"), frames);
    // The section's index points into the section's own data file.
    const auto entries = ReadIndexEntries(UTF8ToWide(Path(kSection, ".mif")));
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries.front().m_qwPosition, 0u);
    EXPECT_EQ(entries.front().m_iTime, 0);
    EXPECT_EQ(entries.back().m_bMediaType, kRecordIndexMediaEndOfStream);
    EXPECT_EQ(entries.back().m_qwPosition, plain.size());

    // Without the key in the configuration the section cannot be made, and nothing is left behind.
    fs::remove(Path(kSection, ".H264"));
    fs::remove(Path(kSection, ".mif"));
    fs::remove(Path(kSection, ".mfd"));
    m_configuration.Encryption.Enable = false;
    m_configuration.Encryption.Key.clear();
    SMonitorMessage refused;
    EXPECT_FALSE(Extract(&refused));
    EXPECT_TRUE(refused.MediaFiles.empty());
    EXPECT_FALSE(SectionFilesExist(".H264"));
}

TEST_F(MediaSectionExtractorTest, FlvSourceGivesASectionWithTheContainerHeaderThatDecodesAlone) {
    m_configuration.VideoFileFormat = rftFLV;
    Record();
    const std::string source = ReadBytesFromFile(Path(kSource, ".flv"));
    ASSERT_FALSE(source.empty());
    const auto sourceEntries = ReadIndexEntries(UTF8ToWide(Path(kSource, ".mif")));
    ASSERT_FALSE(sourceEntries.empty());
    const size_t headerBytes = sourceEntries.front().m_qwPosition;
    ASSERT_GT(headerBytes, 9u);

    SMonitorMessage message;
    ASSERT_TRUE(Extract(&message));
    const std::string section = ReadBytesFromFile(Path(kSection, ".flv"));
    EXPECT_EQ(section.substr(0, headerBytes), source.substr(0, headerBytes));
    int frames = 0;
    SecondHalf(&frames);
    EXPECT_EQ(CountVideoFrames(Path(kSection, ".flv"), ""), frames);
    // Every unit of the section is the source's unit of the same number of bytes, copied whole, the
    // first a key frame.
    const auto entries = ReadIndexEntries(UTF8ToWide(Path(kSection, ".mif")));
    ASSERT_GE(entries.size(), 2u);
    EXPECT_NE(entries.front().m_dwFlags & kRecordIndexFlagKeyFrame, 0u);
    EXPECT_EQ(entries.front().m_qwPosition, headerBytes);
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
        EXPECT_EQ(entries[i + 1].m_qwPosition, entries[i].m_qwPosition + entries[i].m_dwValue) << i;
    }
    EXPECT_EQ(entries.back().m_qwPosition, section.size());
    // A length of 0 runs to the end of the recording: the same units here.
    fs::remove(Path(kSection, ".flv"));
    SMonitorMessage whole;
    ASSERT_TRUE(Extract(&whole, 0));
    EXPECT_EQ(ReadBytesFromFile(Path(kSection, ".flv")), section);
}

TEST_F(MediaSectionExtractorTest, CorruptIndexEndsTheCopyOrRefusesWithoutLeavingASection) {
    m_configuration.VideoFileFormat = rftFLV;
    Record();
    const std::u16string index = UTF8ToWide(Path(kSource, ".mif"));
    const auto good = ReadIndexEntries(index);
    ASSERT_GT(good.size(), 30u);
    const uint64_t dataSize = fs::file_size(Path(kSource, ".flv"));
    // The first unit of the section: the key frame at 1 s.
    size_t keyAtOneSecond = 0;
    for (size_t i = 0; i < good.size(); ++i)
        if (good[i].m_iTime >= 1'000'000 && (good[i].m_dwFlags & kRecordIndexFlagKeyFrame)) {
            keyAtOneSecond = i;
            break;
        }
    ASSERT_GT(keyAtOneSecond, 0u);
    const size_t cut = keyAtOneSecond + 5;  // the unit that lies about the data file

    struct Case {
        const char* what;
        std::function<void(std::vector<SRecordIndexEntry>&)> corrupt;
        std::string rawIndex;  // used instead of the entries when not empty
        int64_t units;         // units copied; -1: refused
    };
    const std::vector<Case> cases = {
        {"unit beyond the data file", [&](auto& e) { e[cut].m_qwPosition = dataSize + 100; }, "",
         static_cast<int64_t>(cut - keyAtOneSecond)},
        {"unit running past the end", [&](auto& e) { e[cut].m_dwValue = 0xFFFFFFF0u; }, "",
         static_cast<int64_t>(cut - keyAtOneSecond)},
        {"position near 2^64", [&](auto& e) { e[cut].m_qwPosition = ~uint64_t{0} - 3; }, "",
         static_cast<int64_t>(cut - keyAtOneSecond)},
        {"first unit beyond the data file (header size)", [&](auto& e) { e[0].m_qwPosition = dataSize + 1; },
         "", -1},
        {"no key frame after the start",
         [&](auto& e) {
             for (auto& entry : e) entry.m_dwFlags &= ~kRecordIndexFlagKeyFrame;
         },
         "", -1},
        {"all times before the start",
         [&](auto& e) {
             for (auto& entry : e) entry.m_iTime = 0;
         },
         "", -1},
        {"header only", {}, std::string("\x02\x00\x00\x00", 4), -1},
        {"unknown version", {}, std::string("\x07\x00\x00\x00", 4) + std::string(64, '\x01'), -1},
        {"shorter than its header", {}, std::string("\x02\x00", 2), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rawIndex.empty()) {
            std::vector<SRecordIndexEntry> entries = good;
            c.corrupt(entries);
            ASSERT_TRUE(WriteIndex(index, entries));
        } else {
            ASSERT_TRUE(WriteBytesToFile(Path(kSource, ".mif"), c.rawIndex));
        }
        SMonitorMessage message;
        const bool made = Extract(&message);
        EXPECT_EQ(made, c.units >= 0);
        if (c.units < 0) {
            EXPECT_FALSE(SectionFilesExist(".flv"));
            continue;
        }
        const auto entries = ReadIndexEntries(UTF8ToWide(Path(kSection, ".mif")));
        ASSERT_EQ(static_cast<int64_t>(entries.size()), c.units + 1);  // and the End Of Stream entry
        EXPECT_EQ(entries.back().m_bMediaType, kRecordIndexMediaEndOfStream);
        EXPECT_EQ(entries.back().m_qwPosition, fs::file_size(Path(kSection, ".flv")));
        for (const std::string& suffix : {std::string(".flv"), std::string(".mif"), std::string(".mfd")})
            fs::remove(Path(kSection, suffix));
    }
}

}  // namespace
