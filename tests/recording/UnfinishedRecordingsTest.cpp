// Recordings cut as a killed program leaves them (a child process records through a recorders
// collection and ends without closing anything) are completed at the next start from what they hold:
// every format decodes in ffprobe/ffmpeg with every whole unit written, a cut unit goes, a recording
// without media goes whole, an enciphered one is completed only with its key, and the completed
// recordings are not signed. Also: audio that starts after the first key frame keeps its start in MP4
// and AVI, and the AVI's AAC chunks are raw frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/FileHelpers.h"
#include "foundation/Utf8.h"
#include "recording/FileFormatWriterFactory.h"
#include "recording/UnfinishedRecordings.h"
#include "tests/recording/MediaRecorderFixture.h"
#include "tests/support/ShellPipe.h"

namespace {

class UnfinishedRecordingsTest : public MediaRecorderTest {
  protected:
    // The one data file with `extension` below the root (empty, and a failure, when not exactly one).
    std::string DataFile(const char* extension) {
        const auto data = FilesWithSuffix(m_root, extension);
        EXPECT_EQ(data.size(), 1u) << extension;
        return data.empty() ? std::string() : data[0];
    }

    // Checks that the set of `data` was completed: the note gone, no ".sig", the index ending with its
    // End Of Stream entry after `units` entries or more, and its last write as it was at the cut.
    void ExpectCompleted(const std::string& data, const std::string& extension, size_t units,
                         FileTime indexWrittenAtCut) {
        const std::string base = StripSuffix(data, extension);
        EXPECT_FALSE(fs::exists(data + ".partial"));
        EXPECT_FALSE(fs::exists(base + ".sig"));
        const auto entries = ReadIndexEntries(UTF8ToWide(base + ".mif"));
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().m_bMediaType, 8u);
        EXPECT_GE(entries.size() - 1, units);
        FileTime written = 0;
        ASSERT_TRUE(GetFileTimes(UTF8ToWide(base + ".mif"), nullptr, nullptr, &written));
        EXPECT_EQ(written, indexWrittenAtCut);
    }
};

// Every file of the set `base` (data file `extension`) with its bytes; a link is kept as "-> target".
std::map<std::string, std::string> SetFiles(const std::string& base, const std::string& extension) {
    std::map<std::string, std::string> files;
    for (const std::string& suffix : {extension, std::string(".mif"), std::string(".mfd"), extension + ".partial"}) {
        const fs::path path = base + suffix;
        if (fs::is_symlink(path)) {
            files[suffix] = "-> " + fs::read_symlink(path).string();
        } else if (fs::exists(path)) {
            files[suffix] = ReadBytesFromFile(path.string());
        }
    }
    return files;
}

// The time (s) of the first packet of `stream` ("a" or "v") in `path` (without blanks): its
// presentation time, or its decoding time where the container gives none (AVI video).
double FirstPacketTime(const std::string& path, const char* stream) {
    const std::string text =
        RunTool(std::string("ffprobe -v error -select_streams ") + stream +
                ":0 -show_entries packet=pts_time,dts_time -read_intervals %+#1 -of csv=p=0 " + path);
    const size_t comma = text.find(',');
    const std::string pts = text.substr(0, comma);
    const std::string time = pts == "N/A" && comma != std::string::npos ? text.substr(comma + 1) : pts;
    EXPECT_FALSE(time.empty() || time[0] < '0' || time[0] > '9') << path << ": " << text;
    return std::atof(time.c_str());
}

FileTime LastWrite(const std::string& path) {
    FileTime written = 0;
    GetFileTimes(UTF8ToWide(path), nullptr, nullptr, &written);
    return written;
}

TEST_F(UnfinishedRecordingsTest, EveryFormatCutByAKillIsCompletedWithEveryWholeUnit) {
    struct Case {
        const char* name;
        int32_t video, audio;  // the recorded channels (-1: none)
        int32_t* format;       // the configuration's field that chooses the container
        int32_t container;
        const char* extension;
        const char* probeFormat;
        bool pcm;  // a PCM microphone instead of the AAC one
    };
    const Case cases[] = {
        {"MP4 with audio", 0, -1, &m_configuration.AudioVideoFileFormat, rftMP4, ".mp4", "", false},
        {"AVI with audio", 0, -1, &m_configuration.AudioVideoFileFormat, rftAVI, ".avi", "", false},
        {"FLV with audio", 0, -1, &m_configuration.AudioVideoFileFormat, rftFLV, ".flv", "", false},
        {"raw H.264", 0, -1, &m_configuration.VideoFileFormat, rftRaw, ".H264", "h264", false},
        {"raw AAC", -1, 0, &m_configuration.AudioFileFormat, rftRaw, ".AAC", "aac", false},
        {"WAV", -1, 0, &m_configuration.AudioFileFormat, rftWAV, ".WAV", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        m_configuration = CMediaRecorderConfiguration();
        m_configuration.RootDirectory = UTF8ToWide(m_root.string());
        m_configuration.DeleteOldFiles = false;
        m_configuration.SignFiles = true;
        *c.format = c.container;
        const bool mixed = c.video >= 0 && c.format == &m_configuration.AudioVideoFileFormat;
        m_host.statuses[5] = MakeDeviceStatus(5, 1, mixed || c.audio >= 0);
        std::vector<SSyntheticPacket> packets = c.video >= 0 ? m_video.packets : m_audio.packets;
        if (mixed) packets = MergeByTime(m_video.packets, m_audio.packets);
        if (c.pcm) {
            SAudioChannelStatus& audio = m_host.statuses[5].AudioChannels[0];
            audio.CompressionAlgorithm = 4;
            audio.SampleRate = 8000;
            packets = MakePcmPackets(7'000'000, 50);  // 1 s
        }
        RecordAndCut(packets, c.video, c.audio);
        const std::string data = DataFile(c.extension);
        ASSERT_FALSE(data.empty());
        ASSERT_TRUE(fs::exists(data + ".partial"));
        const std::string base = StripSuffix(data, c.extension);
        const FileTime indexWritten = LastWrite(base + ".mif");

        m_logger.Clear();
        EXPECT_EQ(CompleteUnfinishedRecordings(m_configuration, &m_logger), 1);
        EXPECT_TRUE(m_logger.Contains(u"Unfinished recording completed"));
        const auto probe = ProbeCopy(data, c.probeFormat);
        ASSERT_FALSE(probe.empty());
        EXPECT_EQ(probe.count("decode.errors"), 0u)
            << (probe.count("decode.errors") ? probe.at("decode.errors") : "");
        auto prefixes = StreamPrefixes(probe);
        size_t units = 0;
        if (c.pcm) {
            // At most the packet being written is lost.
            EXPECT_GE(std::stod(probe.at("format.duration")), 0.98 - 0.001);
            units = 49;
        }
        if (c.video >= 0) {
            // The cut takes at most the frame held back for the other channel's next packet.
            const int frames = std::stoi(probe.at(prefixes["video"] + "nb_read_frames"));
            EXPECT_GE(frames, m_video.frames - 1);
            units += static_cast<size_t>(frames);
        }
        if ((mixed || c.audio >= 0) && !c.pcm) {
            const int frames = std::stoi(probe.at(prefixes["audio"] + "nb_read_frames"));
            EXPECT_GE(frames, m_audio.frames - 2);
            units += static_cast<size_t>(frames);
        }
        ExpectCompleted(data, c.extension, units, indexWritten);

        // Done once: the next start finds nothing to complete.
        EXPECT_EQ(CompleteUnfinishedRecordings(m_configuration, &m_logger), 0);
    }
}

TEST_F(UnfinishedRecordingsTest, AUnitCutByTheEndGoesAndEverythingBeforeItDecodes) {
    m_configuration.AudioVideoFileFormat = rftMP4;
    RecordAndCut(MergeByTime(m_video.packets, m_audio.packets), 0, -1);
    const std::string data = DataFile(".mp4");
    ASSERT_FALSE(data.empty());
    const std::string base = StripSuffix(data, ".mp4");
    const auto before = ReadIndexEntries(UTF8ToWide(base + ".mif"));
    ASSERT_GE(before.size(), 10u);
    // The last unit reached the disk only in part.
    fs::resize_file(data, before.back().m_qwPosition + before.back().m_dwValue / 2);

    EXPECT_EQ(CompleteUnfinishedRecordings(m_configuration, &m_logger), 1);
    const auto after = ReadIndexEntries(UTF8ToWide(base + ".mif"));
    ASSERT_EQ(after.size(), before.size());  // the cut unit went, the End Of Stream entry came
    EXPECT_EQ(after.back().m_bMediaType, 8u);
    const auto probe = ProbeCopy(data);
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe.count("decode.errors"), 0u)
        << (probe.count("decode.errors") ? probe.at("decode.errors") : "");
    auto prefixes = StreamPrefixes(probe);
    EXPECT_EQ(std::stoul(probe.at(prefixes["video"] + "nb_read_frames")) +
                  std::stoul(probe.at(prefixes["audio"] + "nb_read_frames")),
              before.size() - 1);
}

TEST_F(UnfinishedRecordingsTest, ARecordingWithoutMediaIsDeletedWhole) {
    m_configuration.AudioVideoFileFormat = rftMP4;
    // Audio before the first key frame never reaches an MP4 file with video: the cut set holds nothing.
    RecordAndCut(m_audio.packets, 0, -1);
    ASSERT_EQ(FilesWithSuffix(m_root, ".mfd").size(), 1u);
    EXPECT_EQ(CompleteUnfinishedRecordings(m_configuration, &m_logger), 0);
    EXPECT_TRUE(m_logger.Contains(u"Unfinished recording without media deleted"));
    for (const char* suffix : {".mfd", ".mif", ".mp4", ".partial"})
        EXPECT_TRUE(FilesWithSuffix(m_root, suffix).empty());
}

TEST_F(UnfinishedRecordingsTest, AnEncipheredRecordingIsCompletedWithItsKeyAndLeftAsItWasWithoutIt) {
    m_configuration.AudioVideoFileFormat = rftMP4;
    m_configuration.Encryption.Enable = true;
    m_configuration.Encryption.Key = u"k3y!";
    RecordAndCut(MergeByTime(m_video.packets, m_audio.packets), 0, -1);
    const std::string data = DataFile(".mp4");
    ASSERT_FALSE(data.empty());
    const std::string base = StripSuffix(data, ".mp4");
    const std::string cutData = ReadBytesFromFile(data);
    const std::string cutIndex = ReadBytesFromFile(base + ".mif");

    CMediaRecorderConfiguration other = m_configuration;
    other.Encryption.Key = u"other";
    EXPECT_EQ(CompleteUnfinishedRecordings(other, &m_logger), 0);
    EXPECT_TRUE(m_logger.Contains(u"Unfinished recording could not be completed"));
    EXPECT_EQ(ReadBytesFromFile(data), cutData);
    EXPECT_EQ(ReadBytesFromFile(base + ".mif"), cutIndex);
    EXPECT_TRUE(fs::exists(data + ".partial"));

    EXPECT_EQ(CompleteUnfinishedRecordings(m_configuration, &m_logger), 1);
    const std::string plain = m_dir.File("plain.mp4");
    ASSERT_TRUE(WriteBytesToFile(plain, Decipher(ReadBytesFromFile(data), m_configuration.Encryption.Key)));
    const auto probe = ProbeCopy(plain);
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe.count("decode.errors"), 0u)
        << (probe.count("decode.errors") ? probe.at("decode.errors") : "");
    EXPECT_GE(std::stoi(probe.at(StreamPrefixes(probe)["video"] + "nb_read_frames")), m_video.frames - 1);
}

// Audio that comes after the first key frame starts that much later in the file: exactly (to the
// movie's millisecond) in MP4, to the nearest 1024-sample frame (64 ms at 16 kHz) in AVI, whose AAC
// chunks hold raw frames as its stream header's configuration states.
TEST_F(UnfinishedRecordingsTest, AudioAfterTheFirstKeyFrameKeepsItsStartInMP4AndAVI) {
    struct Case {
        int32_t format;
        const char* extension;
        int64_t delay;     // µs of the first audio after the first key frame
        double tolerance;  // s
    };
    const Case cases[] = {{rftMP4, ".mp4", 16'000, 0.0011}, {rftAVI, ".avi", 100'000, 0.032 + 0.001}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        fs::remove_all(m_root);
        m_configuration.AudioVideoFileFormat = c.format;
        Record(MergeByTime(m_video.packets, Shifted(m_audio.packets, c.delay)), 0, -1);
        const std::string data = DataFile(c.extension);
        ASSERT_FALSE(data.empty());
        const auto probe = ProbeCopy(data);
        ASSERT_FALSE(probe.empty());
        EXPECT_EQ(probe.count("decode.errors"), 0u)
            << (probe.count("decode.errors") ? probe.at("decode.errors") : "");
        // When each stream's first frame plays (an AVI states no stream start time of its own).
        const std::string copy = m_dir.File(std::string("start") + c.extension);
        fs::copy_file(data, copy, fs::copy_options::overwrite_existing);
        const double offset = FirstPacketTime(copy, "a") - FirstPacketTime(copy, "v");
        EXPECT_NEAR(offset, static_cast<double>(c.delay) / 1e6, c.tolerance);
        if (c.format == rftAVI) {
            const std::string bytes = ReadBytesFromFile(data);
            const size_t chunk = bytes.find("00wb", bytes.find("movi"));
            ASSERT_NE(chunk, std::string::npos);
            const auto first = static_cast<uint8_t>(bytes[chunk + 8]);
            const auto second = static_cast<uint8_t>(bytes[chunk + 9]);
            EXPECT_FALSE(first == 0xFF && (second & 0xF0) == 0xF0) << "an ADTS header in an AVI chunk";
        }
    }
}

// A killed program's recording whose index lost its entries (cut to its header, or its first entry's
// media type damaged, or one in the middle) is never deleted nor cut: an MP4 or AVI set stays as found,
// with its note, and one logged reason; an FLV set gets its index anew from its tags and is completed
// whole.
TEST_F(UnfinishedRecordingsTest, ADamagedIndexLeavesTheSetAsFoundOrIsRebuiltFromFLVTags) {
    struct Format {
        const char* extension;
        int32_t container;
        bool rebuilt;
    };
    const Format formats[] = {{".mp4", rftMP4, false}, {".avi", rftAVI, false}, {".flv", rftFLV, true}};
    enum class EDamage { kCutToHeader, kFirstTypeDamaged, kMiddleTypeDamaged, kMiddleBeforeItsPredecessor };
    constexpr int64_t kHeader = 4;  // the index's version
    constexpr int64_t kEntry = 25;  // a version 2 entry; its media type is its last byte
    for (const Format& format : formats) {
        for (const EDamage damage : {EDamage::kCutToHeader, EDamage::kFirstTypeDamaged,
                                     EDamage::kMiddleTypeDamaged, EDamage::kMiddleBeforeItsPredecessor}) {
            SCOPED_TRACE(std::string(format.extension) + " damage " + std::to_string(static_cast<int>(damage)));
            fs::remove_all(m_root);
            m_configuration.AudioVideoFileFormat = format.container;
            RecordAndCut(MergeByTime(m_video.packets, m_audio.packets), 0, -1);
            const std::string data = DataFile(format.extension);
            ASSERT_FALSE(data.empty());
            const std::string base = StripSuffix(data, format.extension);
            const std::string index = base + ".mif";
            std::string bytes = ReadBytesFromFile(index);
            const int64_t entries = (static_cast<int64_t>(bytes.size()) - kHeader) / kEntry;
            ASSERT_GE(entries, 20);
            const size_t middle = static_cast<size_t>(kHeader + entries / 2 * kEntry);
            switch (damage) {
                case EDamage::kCutToHeader:
                    bytes.resize(kHeader);
                    break;
                case EDamage::kFirstTypeDamaged:
                    bytes[kHeader + kEntry - 1] = '\x5A';
                    break;
                case EDamage::kMiddleTypeDamaged:
                    bytes[middle + kEntry - 1] = '\x5A';
                    break;
                case EDamage::kMiddleBeforeItsPredecessor:
                    bytes.replace(middle + 8, 8, std::string(8, '\0'));  // its position 0
                    break;
            }
            ASSERT_TRUE(WriteBytesToFile(index, bytes));
            const auto before = SetFiles(base, format.extension);
            ASSERT_EQ(before.size(), 4u);
            const FileTime indexWritten = LastWrite(index);

            m_logger.Clear();
            if (format.rebuilt) {
                EXPECT_EQ(CompleteUnfinishedRecordings(m_configuration, &m_logger), 1);
                EXPECT_TRUE(m_logger.Contains(u"Recording index rebuilt from its data file"));
                const auto probe = ProbeCopy(data);
                ASSERT_FALSE(probe.empty());
                EXPECT_EQ(probe.count("decode.errors"), 0u)
                    << (probe.count("decode.errors") ? probe.at("decode.errors") : "");
                auto prefixes = StreamPrefixes(probe);
                const int video = std::stoi(probe.at(prefixes["video"] + "nb_read_frames"));
                const int audio = std::stoi(probe.at(prefixes["audio"] + "nb_read_frames"));
                EXPECT_GE(video, m_video.frames - 1);
                EXPECT_GE(audio, m_audio.frames - 2);
                ExpectCompleted(data, format.extension, static_cast<size_t>(video + audio), indexWritten);
                continue;
            }
            EXPECT_EQ(CompleteUnfinishedRecordings(m_configuration, &m_logger), 0);
            EXPECT_FALSE(m_logger.Contains(u"Unfinished recording without media deleted"));
            const auto failure = m_logger.Find(u"Unfinished recording could not be completed");
            EXPECT_EQ(failure.Level, kLogLevelFailure);
            EXPECT_FALSE(CMemoryLogger::Parameter(failure, u"Reason").empty());
            EXPECT_EQ(SetFiles(base, format.extension), before);
            // The next start finds it as it was, and says so again.
            EXPECT_EQ(CompleteUnfinishedRecordings(m_configuration, &m_logger), 0);
            EXPECT_EQ(SetFiles(base, format.extension), before);
        }
    }
}

// An FLV data file whose tags are damaged too cannot give its index back: the set stays as found.
TEST_F(UnfinishedRecordingsTest, AnFLVWithDamagedTagsAndIndexIsLeftAsFound) {
    m_configuration.AudioVideoFileFormat = rftFLV;
    RecordAndCut(MergeByTime(m_video.packets, m_audio.packets), 0, -1);
    const std::string data = DataFile(".flv");
    ASSERT_FALSE(data.empty());
    const std::string base = StripSuffix(data, ".flv");
    const auto entries = ReadIndexEntries(UTF8ToWide(base + ".mif"));
    ASSERT_GE(entries.size(), 20u);
    std::string bytes = ReadBytesFromFile(data);
    bytes[entries[entries.size() / 2].m_qwPosition] = '\x5A';  // a tag type FLV does not have
    ASSERT_TRUE(WriteBytesToFile(data, bytes));
    fs::resize_file(base + ".mif", 4);
    const auto before = SetFiles(base, ".flv");

    EXPECT_EQ(CompleteUnfinishedRecordings(m_configuration, &m_logger), 0);
    EXPECT_FALSE(m_logger.Contains(u"Unfinished recording without media deleted"));
    const auto failure = m_logger.Find(u"Unfinished recording could not be completed");
    EXPECT_EQ(failure.Level, kLogLevelFailure);
    EXPECT_EQ(SetFiles(base, ".flv"), before);
}

// The tags of an enciphered FLV are walked through its key.
TEST_F(UnfinishedRecordingsTest, AnEncipheredFLVGetsItsIndexBackWithItsKey) {
    m_configuration.AudioVideoFileFormat = rftFLV;
    m_configuration.Encryption.Enable = true;
    m_configuration.Encryption.Key = u"k3y!";
    RecordAndCut(MergeByTime(m_video.packets, m_audio.packets), 0, -1);
    const std::string data = DataFile(".flv");
    ASSERT_FALSE(data.empty());
    const std::string base = StripSuffix(data, ".flv");
    fs::resize_file(base + ".mif", 4);

    EXPECT_EQ(CompleteUnfinishedRecordings(m_configuration, &m_logger), 1);
    EXPECT_TRUE(m_logger.Contains(u"Recording index rebuilt from its data file"));
    const std::string plain = m_dir.File("plain.flv");
    ASSERT_TRUE(WriteBytesToFile(plain, Decipher(ReadBytesFromFile(data), m_configuration.Encryption.Key)));
    const auto probe = ProbeCopy(plain);
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe.count("decode.errors"), 0u)
        << (probe.count("decode.errors") ? probe.at("decode.errors") : "");
    EXPECT_GE(std::stoi(probe.at(StreamPrefixes(probe)["video"] + "nb_read_frames")), m_video.frames - 1);
}

// Without media the set still goes whole in every container: its index lists no unit and its data
// file holds no more than the container's start (here a file cut right after it was created).
TEST_F(UnfinishedRecordingsTest, AnEmptyContainerInEveryFormatIsDeletedWhole) {
    struct Case {
        int32_t* format;
        int32_t container;
        const char* extension;
        int32_t video, audio;
    };
    const Case cases[] = {
        {&m_configuration.AudioVideoFileFormat, rftMP4, ".mp4", 0, -1},
        {&m_configuration.AudioVideoFileFormat, rftAVI, ".avi", 0, -1},
        {&m_configuration.AudioVideoFileFormat, rftFLV, ".flv", 0, -1},
        {&m_configuration.VideoFileFormat, rftRaw, ".H264", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        fs::remove_all(m_root);
        m_configuration = CMediaRecorderConfiguration();
        m_configuration.RootDirectory = UTF8ToWide(m_root.string());
        m_configuration.DeleteOldFiles = false;
        *c.format = c.container;
        const bool mixed = c.format == &m_configuration.AudioVideoFileFormat;
        m_host.statuses[5] = MakeDeviceStatus(5, 1, mixed);
        // The set is recorded and cut; its index and data file are then cut back to what the set held
        // before its first unit.
        RecordAndCut(mixed ? MergeByTime(m_video.packets, m_audio.packets) : m_video.packets, c.video, c.audio);
        const std::string data = DataFile(c.extension);
        ASSERT_FALSE(data.empty());
        const std::string base = StripSuffix(data, c.extension);
        const auto entries = ReadIndexEntries(UTF8ToWide(base + ".mif"));
        ASSERT_FALSE(entries.empty());
        size_t first = 0;
        while (first < entries.size() && entries[first].m_bMediaType != 1 && entries[first].m_bMediaType != 2)
            ++first;
        ASSERT_LT(first, entries.size());
        fs::resize_file(base + ".mif", 4 + 25 * first);
        fs::resize_file(data, entries[first].m_qwPosition);

        m_logger.Clear();
        EXPECT_EQ(CompleteUnfinishedRecordings(m_configuration, &m_logger), 0);
        EXPECT_TRUE(m_logger.Contains(u"Unfinished recording without media deleted"));
        EXPECT_TRUE(SetFiles(base, c.extension).empty());
    }
}

// A data file or index that is a symbolic link (to a file outside the recordings folder) is neither
// followed nor rewritten: the set stays as found and the reason is logged.
TEST_F(UnfinishedRecordingsTest, ALinkedDataFileOrIndexIsLeftAsFound) {
    m_configuration.AudioVideoFileFormat = rftMP4;
    for (const char* linked : {".mp4", ".mif"}) {
        SCOPED_TRACE(linked);
        fs::remove_all(m_root);
        RecordAndCut(MergeByTime(m_video.packets, m_audio.packets), 0, -1);
        const std::string data = DataFile(".mp4");
        ASSERT_FALSE(data.empty());
        const std::string base = StripSuffix(data, ".mp4");
        const fs::path outside = m_dir.Path() / (std::string("outside") + linked);
        fs::remove(outside);
        fs::rename(base + linked, outside);
        fs::create_symlink(outside, base + linked);
        const std::string outsideBytes = ReadBytesFromFile(outside.string());
        const auto before = SetFiles(base, ".mp4");

        m_logger.Clear();
        EXPECT_EQ(CompleteUnfinishedRecordings(m_configuration, &m_logger), 0);
        const auto failure = m_logger.Find(u"Unfinished recording could not be completed");
        EXPECT_EQ(failure.Level, kLogLevelFailure);
        EXPECT_NE(CMemoryLogger::Parameter(failure, u"Reason").find(u"symbolic link"), std::u16string::npos);
        EXPECT_EQ(ReadBytesFromFile(outside.string()), outsideBytes);
        EXPECT_EQ(SetFiles(base, ".mp4"), before);
    }
}

// Files reached through a link among the folders are completed only where they lie in the folder the
// completion is kept to.
TEST_F(UnfinishedRecordingsTest, AReopenKeptToAFolderRefusesFilesOutsideIt) {
    m_configuration.AudioVideoFileFormat = rftMP4;
    RecordAndCut(MergeByTime(m_video.packets, m_audio.packets), 0, -1);
    const std::string data = DataFile(".mp4");
    ASSERT_FALSE(data.empty());
    const std::string base = StripSuffix(data, ".mp4");
    const auto before = SetFiles(base, ".mp4");
    const fs::path elsewhere = m_dir.Path() / "elsewhere";
    fs::create_directories(elsewhere);
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftMP4);
    ASSERT_TRUE(writer);
    std::u16string reason;
    EXPECT_EQ(writer->Reopen(UTF8ToWide(base), u".mp4", &reason, UTF8ToWide(elsewhere.string())), -1);
    EXPECT_NE(reason.find(u"outside"), std::u16string::npos);
    EXPECT_EQ(SetFiles(base, ".mp4"), before);
    // Kept to the recordings folder, the same set opens.
    EXPECT_GT(writer->Reopen(UTF8ToWide(base), u".mp4", &reason, UTF8ToWide(m_root.string())), 0);
    writer->Discard();
}

// The completed data file and index are flushed to the device before the note goes (traced with
// strace: the inner test completes a cut recording, the outer one reads the order of the calls).
constexpr const char* kSyncTraceVariable = "QVX_TEST_SYNC_TRACE";

TEST_F(UnfinishedRecordingsTest, SyncTraceInner) {
    if (std::getenv(kSyncTraceVariable) == nullptr) GTEST_SKIP() << "run by TheCompletionReachesTheDeviceBeforeItsNoteGoes";
    m_configuration.AudioVideoFileFormat = rftMP4;
    RecordAndCut(MergeByTime(m_video.packets, m_audio.packets), 0, -1);
    EXPECT_EQ(CompleteUnfinishedRecordings(m_configuration, &m_logger), 1);
}

TEST(UnfinishedRecordingsSyncTest, TheCompletionReachesTheDeviceBeforeItsNoteGoes) {
    if (RunShellWithInput("strace -qq -e trace=none true", "", 30).exitCode != 0)
        GTEST_SKIP() << "strace cannot trace here";
    ScratchDirectory scratch;
    const std::string trace = (scratch.Path() / "trace").string();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // (The leak check of a sanitized build cannot run under a tracer.)
    const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX ASAN_OPTIONS=detect_leaks=0 " +
                                std::string(kSyncTraceVariable) + "=1 strace -f -qq -y -e trace=fsync,fdatasync,unlink,unlinkat -o " + trace + " " +
                                self + " --gtest_filter=UnfinishedRecordingsTest.SyncTraceInner 2>&1";
    const SShellResult result = RunShellWithInput(command, "", 300);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    ASSERT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
    // The calls in order: the note's unlink comes after an fsync of the data file and of the index.
    const std::string calls = ReadBytesFromFile(trace);
    const size_t noteGone = calls.find(".mp4.partial\"");
    ASSERT_NE(noteGone, std::string::npos) << calls;
    const std::string before = calls.substr(0, noteGone);
    auto synced = [&](const char* suffix) {
        for (size_t at = before.find("fsync("); at != std::string::npos; at = before.find("fsync(", at + 1)) {
            const size_t end = before.find(')', at);
            if (end != std::string::npos && before.compare(end - 1 - std::string(suffix).size(), std::string(suffix).size() + 1, std::string(suffix) + ">") == 0)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(synced(".mp4")) << calls;
    EXPECT_TRUE(synced(".mif")) << calls;
}

// Sets that cannot be completed are logged one by one for the first ten only (the rest as details);
// one line counts them all.
TEST_F(UnfinishedRecordingsTest, ManySetsLeftAsFoundAreCountedInOneLine) {
    const fs::path folder = m_root / "Device 5";
    fs::create_directories(folder);
    constexpr int kSets = 40;
    for (int i = 0; i < kSets; ++i) {
        const std::string base = (folder / ("R" + std::to_string(1000 + i))).string();
        ASSERT_TRUE(WriteBytesToFile(base + ".mfd", "not a description"));
        ASSERT_TRUE(WriteBytesToFile(base + ".mp4", std::string(64, 'x')));
        ASSERT_TRUE(WriteBytesToFile(base + ".mp4.partial", ""));
    }
    m_logger.Clear();
    EXPECT_EQ(CompleteUnfinishedRecordings(m_configuration, &m_logger), 0);
    int failures = 0;
    int details = 0;
    for (const auto& entry : m_logger.Entries()) {
        if (entry.Text != u"Unfinished recording could not be completed") continue;
        ++(entry.Level >= kLogLevelFailure ? failures : details);
    }
    EXPECT_EQ(failures, 10);
    EXPECT_EQ(details, kSets - 10);
    const auto summary = m_logger.Find(u"Unfinished recordings left as found");
    EXPECT_EQ(summary.Level, kLogLevelFailure);
    EXPECT_EQ(CMemoryLogger::Parameter(summary, u"Count"), u"40");
    EXPECT_EQ(FilesWithSuffix(m_root, ".partial").size(), static_cast<size_t>(kSets));
}

}  // namespace
