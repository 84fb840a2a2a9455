// The media recorder through the recorders collection: H.264 and AAC made by ffmpeg recorded into
// every container and read back by ffprobe/ffmpeg, the description file, size splits and the split at
// a change of day, base names, and the stored set operations (rename, delete, summary).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/FileHelpers.h"
#include "foundation/Utf8.h"
#include "foundation/XMLElement.h"
#include "recording/MediaRecordersCollection.h"
#include "tests/recording/BFrameMedia.h"
#include "tests/recording/MediaRecorderFixture.h"

namespace {

TEST_F(MediaRecorderTest, MixedRecordingInEveryContainerDecodesWithTheRecordedFrameCounts) {
    struct Case {
        int32_t format;
        const char* extension;
    };
    const Case cases[] = {{rftFLV, ".flv"}, {rftMP4, ".mp4"}, {rftAVI, ".avi"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        fs::remove_all(m_root);
        m_configuration.AudioVideoFileFormat = c.format;
        m_configuration.SignFiles = true;
        Record(MergeByTime(m_video.packets, m_audio.packets), 0, -1);  // audio follows the attachment
        const auto data = FilesWithSuffix(m_root, c.extension);
        ASSERT_EQ(data.size(), 1u);
        // Folder: root, then the date folders of the start time; name from the time, device, channel.
        EXPECT_EQ(fs::path(data[0]).parent_path(), m_root / "2026" / "03 March" / "07");
        EXPECT_EQ(fs::path(data[0]).filename().string(), std::string("12_05_09_0005_1") + c.extension);
        const auto probe = ProbeCopy(data[0]);
        ASSERT_FALSE(probe.empty());
        EXPECT_EQ(probe.at("format.nb_streams"), "2");
        int videoStream = probe.at("streams.stream.0.codec_name") == "h264" ? 0 : 1;
        EXPECT_EQ(probe.at("streams.stream." + std::to_string(videoStream) + ".nb_read_frames"),
                  std::to_string(m_video.frames));
        EXPECT_EQ(probe.at("streams.stream." + std::to_string(1 - videoStream) + ".nb_read_frames"),
                  std::to_string(m_audio.frames));
        EXPECT_EQ(probe.count("decode.errors"), 0u);
        const std::string base = StripSuffix(data[0], c.extension);
        // Index: starts at time 0 and ends with the End Of Stream entry.
        const auto entries = ReadIndexEntries(UTF8ToWide(base + ".mif"));
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries.front().m_iTime, 0);
        EXPECT_EQ(entries.back().m_bMediaType, 8u);
        EXPECT_TRUE(fs::exists(base + ".sig"));
        // Description.
        CXMLElement document;
        CXMLElementRef root = document.LoadFromFile(UTF8ToWide(base + ".mfd"));
        ASSERT_TRUE(root.IsValid());
        std::u16string text;
        root.FindChild(u"qvx:MediaFileType").GetText(text);
        EXPECT_EQ(text, u"Mixed File");
        root.FindChild(u"qvx:MediaFileExtension").GetText(text);
        EXPECT_EQ(text, UTF8ToWide(c.extension));
        root.FindChild(u"qvx:StartingTime").GetText(text);
        EXPECT_EQ(text, u"2026/03/07 12:05:09");
        int32_t type = 0, duration = 0, device = 0, video = 0, audio = 0;
        bool local = false;
        std::u16string start, end, extension;
        ASSERT_TRUE(CMediaRecorder::GetMediaFileSummary(UTF8ToWide(base), &type, &start, &end, &duration,
                                                        &extension, &device, &video, &audio, &local));
        EXPECT_EQ(type, kMediaFileMixed);
        EXPECT_EQ(device, 5);
        EXPECT_EQ(video, 0);
        EXPECT_EQ(audio, 0);
        EXPECT_TRUE(local);
    }
}

TEST_F(MediaRecorderTest, SingleChannelRecordingsTakeTheirConfiguredFormats) {
    struct Case {
        int32_t video, audio, format;
        const char* extension;
        const char* codec;
        const char* probeFormat;
    };
    const Case cases[] = {
        {0, -1, rftRaw, ".H264", "h264", "h264"},
        {0, -1, rftMP4, ".mp4", "h264", ""},
        {-1, 0, rftRaw, ".AAC", "aac", "aac"},
        {-1, 0, rftFLV, ".flv", "aac", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        fs::remove_all(m_root);
        m_configuration.VideoFileFormat = c.video >= 0 ? c.format : rftRaw;
        m_configuration.AudioFileFormat = c.audio >= 0 ? c.format : rftRaw;
        // A video-only recording of a channel with an attached audio channel: record without it.
        m_host.statuses[5] = MakeDeviceStatus(5, 1, c.audio >= 0);
        Record(c.video >= 0 ? m_video.packets : m_audio.packets, c.video, c.audio);
        const auto data = FilesWithSuffix(m_root, c.extension);
        ASSERT_EQ(data.size(), 1u);
        const auto probe = ProbeCopy(data[0], c.probeFormat);
        ASSERT_FALSE(probe.empty());
        EXPECT_EQ(probe.at("streams.stream.0.codec_name"), c.codec);
        EXPECT_EQ(probe.at("streams.stream.0.nb_read_frames"),
                  std::to_string(c.video >= 0 ? m_video.frames : m_audio.frames));
        EXPECT_EQ(probe.count("decode.errors"), 0u);
    }
}

// An audio-only recording asked for in FLV: G.711 at 8 kHz goes into FLV (A-law, µ-law), audio FLV
// cannot state (linear PCM at 8 kHz) into WAV with a log record, never into an FLV of its header alone.
TEST_F(MediaRecorderTest, AudioOnlyFLVRecordingHoldsG711AndPutsAudioFLVCannotStateIntoWAV) {
    struct Case {
        int32_t compression, sampleSize;
        const char* extension;
        const char* codec;
    };
    const Case cases[] = {{1, 1, ".flv", "pcm_alaw"}, {2, 1, ".flv", "pcm_mulaw"}, {4, 2, ".WAV", "pcm_s16le"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        fs::remove_all(m_root);
        m_configuration.AudioFileFormat = rftFLV;
        m_host.statuses[5] = MakeDeviceStatus(5, 1, true);
        SAudioChannelStatus& audio = m_host.statuses[5].AudioChannels[0];
        audio.CompressionAlgorithm = c.compression;
        audio.SampleRate = 8000;
        audio.ChannelSampleSize = c.sampleSize;
        std::vector<SSyntheticPacket> packets;
        for (int i = 0; i < 50; ++i) {  // 1 s of 20 ms packets
            SSyntheticPacket packet;
            packet.type = 2;
            packet.time = 7'000'000 + i * 20'000;
            packet.bytes.assign(static_cast<size_t>(160 * c.sampleSize), '\0');
            for (size_t j = 0; j < packet.bytes.size(); ++j) packet.bytes[j] = static_cast<char>(j * 5 + i);
            packets.push_back(packet);
        }
        m_logger.Clear();
        Record(packets, -1, 0);
        EXPECT_EQ(FilesWithSuffix(m_root, std::string(c.extension) == ".flv" ? ".WAV" : ".flv").size(), 0u);
        const auto data = FilesWithSuffix(m_root, c.extension);
        ASSERT_EQ(data.size(), 1u);
        const auto probe = ProbeCopy(data[0]);
        ASSERT_FALSE(probe.empty());
        EXPECT_EQ(probe.at("streams.stream.0.codec_name"), c.codec);
        EXPECT_EQ(probe.at("streams.stream.0.sample_rate"), "8000");
        EXPECT_NEAR(std::stod(probe.at("format.duration")), 1.0, 0.05);
        EXPECT_EQ(probe.count("decode.errors"), 0u);
        EXPECT_EQ(m_logger.Contains(u"Audio format not supported by FLV; recording in another format"),
                  std::string(c.extension) == ".WAV");
    }
}

TEST_F(MediaRecorderTest, SizeThresholdSplitsAtParameterSetsAndEverySetDecodes) {
    m_configuration.VideoFileFormat = rftFLV;
    m_configuration.FileSizeSplitThreshold = 6000;
    m_host.statuses[5] = MakeDeviceStatus(5, 1, false);
    Record(m_video.packets, 0, -1);
    const auto data = FilesWithSuffix(m_root, ".flv");
    ASSERT_EQ(data.size(), 2u);  // two GOPs of 25 frames; a set may only start at parameter sets
    int frames = 0;
    for (const std::string& path : data) {
        const auto probe = ProbeCopy(path);
        ASSERT_FALSE(probe.empty()) << path;
        frames += std::stoi(probe.at("streams.stream.0.nb_read_frames"));
        EXPECT_EQ(probe.count("decode.errors"), 0u) << path;
    }
    EXPECT_EQ(frames, m_video.frames);
    // Both sets started within one second: the second takes the next free second's name.
    EXPECT_EQ(fs::path(data[1]).filename().string(), "12_05_10_0005_1.flv");
}

TEST_F(MediaRecorderTest, RecordingAcrossMidnightContinuesInTheNextDaysFolder) {
    m_configuration.VideoFileFormat = rftMP4;
    m_host.statuses[5] = MakeDeviceStatus(5, 1, false);
    m_host.now = SDateTime(2026, 12, 31, 23, 59, 59);
    CStickyPtr<CMediaRecordersCollection> collection = MakeCollection();
    SCaptureDeviceCommand command;
    command.DeviceID = 5;
    command.VideoChannel = 0;
    const int32_t id = collection->SetRecording(command, kRecordReasonManual);
    uint32_t sequence = 0;
    for (size_t i = 0; i < m_video.packets.size(); ++i) {
        if (i == m_video.packets.size() / 2) {
            m_host.now = SDateTime(2027, 1, 1, 0, 0, 1);
            collection->CloseAllIncompleteFiles();  // the midnight storage update
        }
        collection->OnMediaPacket(ToPacketInfo(m_video.packets[i], 5, sequence++));
    }
    collection->StopRecording(id, true, kRecordReasonManual);
    const auto data = FilesWithSuffix(m_root, ".mp4");
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(fs::path(data[0]).parent_path(), m_root / "2026" / "12 December" / "31");
    EXPECT_EQ(fs::path(data[1]).parent_path(), m_root / "2027" / "01 January" / "01");
    int frames = 0;
    for (const std::string& path : data) {
        const auto probe = ProbeCopy(path);
        ASSERT_FALSE(probe.empty()) << path;
        frames += std::stoi(probe.at("streams.stream.0.nb_read_frames"));
        EXPECT_EQ(probe.count("decode.errors"), 0u) << path;
        EXPECT_EQ(ReadIndexEntries(UTF8ToWide(StripSuffix(path, ".mp4") + ".mif")).front().m_iTime, 0);
    }
    EXPECT_EQ(frames, m_video.frames);
}

TEST_F(MediaRecorderTest, BaseNamesParseOnlyInTheNumberedForm) {
    struct Case {
        const char16_t* name;
        bool ok;
        int32_t hour, minute, second, device, channel;
    };
    const Case cases[] = {
        {u"12_05_09_0042_2", true, 12, 5, 9, 42, 1},
        {u"12_5_09_0042_2", false, 0, 0, 0, 0, 0},
        {u"Section_12_05_09_0042_2", false, 0, 0, 0, 0, 0},
        {u"12_05_09_0042", false, 0, 0, 0, 0, 0},
        {u"12_05_09__2", false, 0, 0, 0, 0, 0},
        {u"12_05_09_0042_2_3", false, 0, 0, 0, 0, 0},
        {u"", false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        int32_t h = -1, m = -1, s = -1, d = -1, ch = -1;
        EXPECT_EQ(CMediaRecorder::ParseBaseFileName(c.name, &h, &m, &s, &d, &ch), c.ok) << WideToUTF8(c.name);
        if (c.ok)
            EXPECT_EQ(std::vector<int32_t>({h, m, s, d, ch}),
                      std::vector<int32_t>({c.hour, c.minute, c.second, c.device, c.channel}));
    }
    EXPECT_EQ(CMediaRecorder::BuildBaseName(SDateTime(2026, 1, 2, 3, 4, 5), 7, 2, u"Gate: cam", u"", true),
              u"03_04_05_Gate__cam_2");
    EXPECT_EQ(CMediaRecorder::BuildBaseName(SDateTime(2026, 1, 2, 3, 4, 5), 7, 2, u"x", u"y", false),
              u"03_04_05_0007_2");
}

TEST_F(MediaRecorderTest, RenameAndDeleteActOnTheWholeSetAndNeverReplace) {
    m_configuration.VideoFileFormat = rftFLV;
    m_host.statuses[5] = MakeDeviceStatus(5, 1, false);
    Record(m_video.packets, 0, -1);
    const fs::path folder = m_root / "2026" / "03 March" / "07";
    const std::u16string folderW = UTF8ToWide(folder.string());
    ASSERT_TRUE(fs::exists(folder / "12_05_09_0005_1.flv"));
    WriteBytesToFile((folder / "taken.flv").string(), "x");
    EXPECT_FALSE(CMediaRecorder::RenameRecording(folderW, u"12_05_09_0005_1", u"taken"));
    EXPECT_TRUE(CMediaRecorder::RenameRecording(folderW, u"12_05_09_0005_1", u"kept"));
    for (const char* suffix : {".mfd", ".mif", ".flv"})
        EXPECT_TRUE(fs::exists(folder / (std::string("kept") + suffix)));
    EXPECT_FALSE(CMediaRecorder::RenameRecording(folderW, u"missing", u"other"));
    EXPECT_TRUE(CMediaRecorder::DeleteRecording(folderW, u"kept"));
    for (const char* suffix : {".mfd", ".mif", ".flv"})
        EXPECT_FALSE(fs::exists(folder / (std::string("kept") + suffix)));
    // A name without a description is deleted as that very file.
    EXPECT_TRUE(CMediaRecorder::DeleteRecording(folderW, u"taken.flv"));
    EXPECT_FALSE(fs::exists(folder / "taken.flv"));
}

// A recording's summary takes its duration from the creation time kept with its index and the index's
// last write, also after the set is renamed (Linux moves the status-change time with a rename); an
// index without a kept creation time (copied without it) gives the span of its entries instead.
TEST_F(MediaRecorderTest, SummaryDurationComesFromTheKeptCreationTimeAndSurvivesARename) {
    ASSERT_TRUE(ToolAvailable("python3")) << "python3 is needed for this test";
    m_configuration.VideoFileFormat = rftFLV;
    m_host.statuses[5] = MakeDeviceStatus(5, 1, false);
    Record(m_video.packets, 0, -1);  // 50 frames at 25 fps: the last at 1.96 s
    const fs::path folder = m_root / "2026" / "03 March" / "07";
    const std::u16string folderW = UTF8ToWide(folder.string());
    auto summary = [&](const char* name, int32_t* pDuration, std::u16string* pEnd) {
        int32_t type = 0, device = 0, video = 0, audio = 0;
        bool local = false;
        std::u16string start, extension;
        ASSERT_TRUE(CMediaRecorder::GetMediaFileSummary(UTF8ToWide((folder / name).string()), &type, &start,
                                                        pEnd, pDuration, &extension, &device, &video, &audio,
                                                        &local));
        EXPECT_EQ(start, u"2026/03/07 12:05:09");
    };
    const std::u16string index = UTF8ToWide((folder / "12_05_09_0005_1.mif").string());
    FileTime created = 0;
    ASSERT_TRUE(GetKeptFileCreationTime(index, &created));  // kept when the set was made
    const FileTime creation = 133'000'000'000'000'000ULL;
    const FileTime lastWrite = creation + 5 * 10'000'000ULL;
    ASSERT_TRUE(KeepFileCreationTime(index, creation));
    ASSERT_TRUE(SetFileTimes(index, nullptr, nullptr, &lastWrite));
    int32_t duration = 0;
    std::u16string end;
    ASSERT_NO_FATAL_FAILURE(summary("12_05_09_0005_1", &duration, &end));
    EXPECT_EQ(duration, 5);
    EXPECT_EQ(end, u"2026/03/07 12:05:14");

    ASSERT_TRUE(CMediaRecorder::RenameRecording(folderW, u"12_05_09_0005_1", u"renamed"));
    ASSERT_NO_FATAL_FAILURE(summary("renamed", &duration, &end));
    EXPECT_EQ(duration, 5);
    EXPECT_EQ(end, u"2026/03/07 12:05:14");

    std::string output;
    ASSERT_EQ(RunCommandCapture("python3 -c \"import os; os.removexattr('" +
                                    (folder / "renamed.mif").string() + "', 'user.qvx.created')\"",
                                &output),
              0)
        << output;
    ASSERT_NO_FATAL_FAILURE(summary("renamed", &duration, &end));
    EXPECT_EQ(duration, 1);
    EXPECT_EQ(end, u"2026/03/07 12:05:10");
}

TEST_F(MediaRecorderTest, ImageSizeChangeStartsANewSetWithTheNewSize) {
    m_configuration.VideoFileFormat = rftFLV;
    m_host.statuses[5] = MakeDeviceStatus(5, 1, false);
    CStickyPtr<CMediaRecordersCollection> collection = MakeCollection();
    SCaptureDeviceCommand command;
    command.DeviceID = 5;
    command.VideoChannel = 0;
    const int32_t id = collection->SetRecording(command, kRecordReasonManual);
    uint32_t sequence = 0;
    for (size_t i = 0; i < m_video.packets.size(); ++i) {
        if (i == 3) {
            m_host.now.second = 30;
            m_host.statuses[5] = MakeDeviceStatus(5, 1, false, 320, 240);
            collection->HandleDeviceStatus(5);
        }
        collection->OnMediaPacket(ToPacketInfo(m_video.packets[i], 5, sequence++));
    }
    collection->StopRecording(id, true, kRecordReasonManual);
    const auto descriptions = FilesWithSuffix(m_root, ".mfd");
    ASSERT_EQ(descriptions.size(), 2u);
    CXMLElement document;
    CXMLElementRef root = document.LoadFromFile(UTF8ToWide(descriptions[1]));
    SVideoChannelInfo video;
    ASSERT_TRUE(video.FromXML(root));
    EXPECT_EQ(video.Width, 320);
}

}  // namespace

namespace {

// Runs inside its own mount namespace with a small tmpfs at $QVX_TEST_SMALL_DISK (see the test below):
// records until the disk is full, then checks that the recorder stopped with its log record, that no
// further set is started, and that the sets completed before decode.
TEST_F(MediaRecorderTest, DiskFullInsideSmallDisk) {
    const char* disk = std::getenv(kDiskFullDirVariable);
    if (disk == nullptr) GTEST_SKIP() << "runs only inside the small-disk namespace";
    m_root = fs::path(disk) / "rec";
    m_configuration.RootDirectory = UTF8ToWide(m_root.string());
    m_configuration.VideoFileFormat = rftFLV;
    m_configuration.FileSizeSplitThreshold = 30000;
    m_host.statuses[5] = MakeDeviceStatus(5, 1, false);
    CStickyPtr<CMediaRecordersCollection> collection = MakeCollection();
    SCaptureDeviceCommand command;
    command.DeviceID = 5;
    command.VideoChannel = 0;
    const int32_t id = collection->SetRecording(command, kRecordReasonManual);
    uint32_t sequence = 0;
    int64_t offset = 0;
    bool stopped = false;
    for (int round = 0; round < 200 && !stopped; ++round) {
        for (const SSyntheticPacket& packet : m_video.packets) {
            SSyntheticPacket shifted = packet;
            shifted.time += offset;
            collection->OnMediaPacket(ToPacketInfo(shifted, 5, sequence++));
            if (m_logger.Contains(u"Recording stopped after a write failure")) {
                stopped = true;
                break;
            }
        }
        offset += 2'000'000;
    }
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(m_host.storageState == 3 || m_host.storageState == 5) << m_host.storageState;
    const auto before = FilesWithSuffix(m_root, "");
    // Further packets start nothing new and write nothing.
    for (const SSyntheticPacket& packet : m_video.packets) {
        SSyntheticPacket shifted = packet;
        shifted.time += offset;
        collection->OnMediaPacket(ToPacketInfo(shifted, 5, sequence++));
    }
    EXPECT_EQ(FilesWithSuffix(m_root, ""), before);
    collection->StopRecording(id, true, kRecordReasonManual);
    const auto data = FilesWithSuffix(m_root, ".flv");
    ASSERT_GE(data.size(), 2u);
    for (size_t i = 0; i + 1 < data.size(); ++i) {  // every set but the one the full disk cut
        const auto probe = ProbeCopy(data[i]);
        ASSERT_FALSE(probe.empty()) << data[i];
        EXPECT_EQ(probe.count("decode.errors"), 0u) << data[i];
        EXPECT_GT(std::stoi(probe.at("streams.stream.0.nb_read_frames")), 0);
    }
}

TEST(MediaRecorderDiskFullTest, FullDiskStopsTheRecordingAndEarlierFilesDecode) {
    RunInsideSmallDisk("MediaRecorderTest.DiskFullInsideSmallDisk", 96);
}

// Inside a small volume (see below): an AVI recording split into small sets with the old-files remover
// on fills the volume again and again. Whenever the remover makes room it takes whole sets, and a set
// the full volume cut is completed or goes: no description is left without its data file and no data
// file without its description, and every set left decodes.
TEST_F(MediaRecorderTest, RemoverAndRecorderLeaveWholeSetsInsideSmallDisk) {
    const char* disk = std::getenv(kDiskFullDirVariable);
    if (disk == nullptr) GTEST_SKIP() << "runs only inside the small-disk namespace";
    m_root = fs::path(disk) / "rec";
    m_configuration.RootDirectory = UTF8ToWide(m_root.string());
    m_configuration.VideoFileFormat = rftAVI;  // ".avi" sorts before ".mfd" and ".mif"
    m_configuration.FileSizeSplitThreshold = 20000;
    m_configuration.DeleteOldFiles = true;
    m_host.statuses[5] = MakeDeviceStatus(5, 1, false);
    CStickyPtr<CMediaRecordersCollection> collection = MakeCollection();
    const int32_t id = StartRecording(*collection, 0, -1);
    uint32_t sequence = 0;
    for (int round = 0; round < 40; ++round) {  // the 2 s clip again and again
        FilePackets(*collection, m_video.packets, &sequence, round * int64_t{2'000'000});
        m_host.now.FromUnixTime(m_host.now.ToUnixTime() + 2);  // each set is named after its start
    }
    collection->StopRecording(id, true, kRecordReasonManual);
    EXPECT_GT(collection->GetOldFilesRemover()->GetFilesDeleted(), 0) << "the volume never filled";
    for (const std::string& note : FilesWithSuffix(m_root, ".partial")) ADD_FAILURE() << note << " left";
    const auto descriptions = FilesWithSuffix(m_root, ".mfd");
    const auto data = FilesWithSuffix(m_root, ".avi");
    ASSERT_FALSE(data.empty());
    for (const std::string& description : descriptions)
        EXPECT_TRUE(fs::exists(StripSuffix(description, ".mfd") + ".avi"))
            << description << " without its data";
    for (const std::string& file : data) {
        EXPECT_TRUE(fs::exists(StripSuffix(file, ".avi") + ".mfd")) << file << " without its description";
        const auto probe = ProbeCopy(file);
        ASSERT_FALSE(probe.empty()) << file;
        EXPECT_EQ(probe.count("decode.errors"), 0u) << file;
    }
}

TEST(MediaRecorderDiskFullTest, RemoverAndRecorderLeaveWholeSets) {
    RunInsideSmallDisk("MediaRecorderTest.RemoverAndRecorderLeaveWholeSetsInsideSmallDisk", 160);
}

// A device that streams ffmpeg-made H.264 with B-frames in whole access units (delimiter, parameter
// sets and SEI in front of each key frame) and AAC: the recorder's FLV and MP4 files keep every frame,
// decode strictly and present the frames at increasing times.
TEST_F(MediaRecorderTest, DeviceStreamWithBFramesRecordsEveryFrameInPresentationOrder) {
    const live_samples::SSamples samples = live_samples::Make(m_dir, 2);
    ASSERT_GE(samples.iVideoFrames, 40);
    m_host.headers[{5, 1, 0}] = bframes::Bytes(samples.avcRecord);
    m_host.headers[{5, 2, 0}] = bframes::Bytes(samples.aacConfig);
    const std::vector<SSyntheticPacket> packets =
        MergeByTime(bframes::VideoPackets(samples, false), bframes::AudioPackets(samples));
    const struct {
        int32_t format;
        const char* extension;
    } cases[] = {{rftFLV, ".flv"}, {rftMP4, ".mp4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        fs::remove_all(m_root);
        m_configuration.AudioVideoFileFormat = c.format;
        Record(packets, 0, -1);
        const auto data = FilesWithSuffix(m_root, c.extension);
        ASSERT_EQ(data.size(), 1u);
        const std::string copy = m_dir.File(std::string("device") + c.extension);
        fs::copy_file(data[0], copy, fs::copy_options::overwrite_existing);
        EXPECT_EQ(bframes::StrictDecodeErrors(copy), "");
        const auto probe = Probe(copy);
        ASSERT_FALSE(probe.empty());
        const int videoStream = probe.at("streams.stream.0.codec_name") == "h264" ? 0 : 1;
        EXPECT_EQ(probe.at("streams.stream." + std::to_string(videoStream) + ".nb_read_frames"),
                  std::to_string(samples.iVideoFrames));
        EXPECT_EQ(probe.at("streams.stream." + std::to_string(1 - videoStream) + ".nb_read_frames"),
                  std::to_string(samples.iAudioFrames));
        const std::vector<double> times = bframes::VideoFrameTimes(copy);
        ASSERT_EQ(times.size(), static_cast<size_t>(samples.iVideoFrames));
        for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << "frame " << i;
    }
}

}  // namespace
