// Recordings cut as a killed program leaves them (a child process records through a recorders
// collection and ends without closing anything) are completed at the next start from what they hold:
// every format decodes in ffprobe/ffmpeg with every whole unit written, a cut unit goes, a recording
// without media goes whole, an enciphered one is completed only with its key, and the completed
// recordings are not signed. Also: audio that starts after the first key frame keeps its start in MP4
// and AVI, and the AVI's AAC chunks are raw frames.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/FileHelpers.h"
#include "foundation/Utf8.h"
#include "recording/UnfinishedRecordings.h"
#include "tests/recording/MediaRecorderFixture.h"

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

}  // namespace
