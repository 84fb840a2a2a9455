// The AVI writer: files of synthetic H.264 with AAC or PCM read back by ffprobe and decoded by ffmpeg,
// and the RIFF tree, stream headers, chunk sizes and idx1 entries as Python's struct reads them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "recording/AVIFileFormatWriter.h"
#include "tests/recording/BFrameMedia.h"
#include "tests/recording/WriterTestSupport.h"

namespace {

// avi_riff.py's lines, split into words.
std::vector<std::vector<std::string>> Walk(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : Lines(RunTool(Script("avi_riff.py") + " " + path))) {
        std::istringstream in(line);
        std::vector<std::string> words;
        std::string word;
        while (in >> word) words.push_back(word);
        if (!words.empty()) rows.push_back(words);
    }
    return rows;
}

std::vector<std::vector<std::string>> RowsOf(const std::vector<std::vector<std::string>>& rows,
                                             const std::string& kind) {
    std::vector<std::vector<std::string>> out;
    for (const auto& row : rows)
        if (row[0] == kind) out.push_back(row);
    return out;
}

class AVIFileFormatWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_video = MakeH264(m_dir.Path().string(), 160, 120, 25, 25, 25, 1'000'000);
        ASSERT_TRUE(m_video.error.empty()) << m_video.error;
        m_source.SetHeader(5, 1, 0, m_video.avcC);
    }
    SRecordingSetup RecordingSetup(bool audio, bool video, int32_t compression = kCompressionAAC,
                          int32_t rate = 16000) const {
        SRecordingSetup setup;
        setup.fileType = rftAVI;
        setup.extension = u".avi";
        setup.audioIndex = audio ? 0 : -1;
        setup.videoIndex = video ? 0 : -1;
        setup.audio = AudioDescription(compression, rate);
        setup.video = H264Description(160, 120, 25);
        return setup;
    }

    ScratchDirectory m_dir;
    SSyntheticVideo m_video;
    CFakeStreamHeaderSource m_source;
};

TEST_F(AVIFileFormatWriterTest, AacAndH264RecordingIsReadAndDecodedByFfmpeg) {
    const SSyntheticAudio audio = MakeAac(m_dir.Path().string(), 16000, 1.0, 1'000'000);
    ASSERT_TRUE(audio.error.empty()) << audio.error;
    m_source.SetHeader(5, 2, 0, audio.asc);
    ASSERT_TRUE(RecordPackets(RecordingSetup(true, true), m_dir.FileW("both"), &m_source,
                              MergeByTime(m_video.packets, audio.packets)));
    const std::string path = m_dir.File("both.avi");
    const auto probe = Probe(path);
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe.at("format.nb_streams"), "2");
    auto byType = StreamPrefixes(probe);
    EXPECT_EQ(byType["audio"], "streams.stream.0.");  // audio is stream 0
    EXPECT_EQ(probe.at(byType["video"] + "codec_name"), "h264");
    EXPECT_EQ(probe.at(byType["video"] + "width"), "160");
    EXPECT_EQ(probe.at(byType["video"] + "height"), "120");
    EXPECT_EQ(probe.at(byType["audio"] + "codec_name"), "aac");
    EXPECT_EQ(probe.at(byType["audio"] + "sample_rate"), "16000");
    EXPECT_EQ(probe.at(byType["audio"] + "nb_read_frames"), std::to_string(audio.frames));
    EXPECT_EQ(probe.at(byType["video"] + "nb_read_frames"), std::to_string(m_video.frames));
    EXPECT_NEAR(std::stod(probe.at("format.duration")), 1.0, 0.1);
    EXPECT_EQ(DecodeErrors(path), "");

    const auto rows = Walk(path);
    EXPECT_EQ(rows.back(), (std::vector<std::string>{"end", "0"}));
    const auto strh = RowsOf(rows, "strh");
    ASSERT_EQ(strh.size(), 2u);
    EXPECT_EQ(strh[0], (std::vector<std::string>{"strh", "auds", "AAC_", "1024", "16000",
                                                 std::to_string(audio.frames), "0"}));
    EXPECT_EQ(strh[1][1], "vids");
    EXPECT_EQ(strh[1][2], "H264");
    EXPECT_EQ(strh[1][3], "1");
    EXPECT_EQ(strh[1][4], "25");
    const auto auds = RowsOf(rows, "auds");
    ASSERT_EQ(auds.size(), 1u);
    EXPECT_EQ(auds[0][1], "255");  // raw AAC, its configuration behind the format
    EXPECT_EQ(auds[0][7], "2");
    const auto avih = RowsOf(rows, "avih");
    ASSERT_EQ(avih.size(), 1u);
    EXPECT_EQ(avih[0][4], std::to_string(audio.frames + m_video.frames));  // total frames: every chunk
    EXPECT_EQ(avih[0][5], "2");

    // idx1: one entry per chunk in file order, audio 00wb and video 01dc, key frames flagged.
    const auto idx = RowsOf(rows, "idx");
    const auto entries = ReadIndexEntries(m_dir.FileW("both.mif"));
    ASSERT_EQ(idx.size() + 1, entries.size());
    uint64_t moviCode = 0;
    for (const auto& row : RowsOf(rows, "list"))
        if (row[2] == "movi") moviCode = std::stoull(row[4]) + 8;
    for (size_t i = 0; i < idx.size(); ++i) {
        EXPECT_EQ(idx[i][1], entries[i].m_bMediaType == 1 ? "01dc" : "00wb");
        EXPECT_EQ(idx[i][2], (entries[i].m_dwFlags & 1) ? "16" : "0");
        EXPECT_EQ(std::stoull(idx[i][3]), entries[i].m_qwPosition - moviCode);
        EXPECT_EQ(std::stoull(idx[i][4]), entries[i].m_dwValue - 8);
    }
}

TEST_F(AVIFileFormatWriterTest, VideoOnlyRecordingHasStreamZeroChunks) {
    ASSERT_TRUE(RecordPackets(RecordingSetup(false, true), m_dir.FileW("cam"), &m_source, m_video.packets));
    const std::string path = m_dir.File("cam.avi");
    const auto probe = Probe(path);
    EXPECT_EQ(probe.at("format.nb_streams"), "1");
    EXPECT_EQ(probe.at("streams.stream.0.codec_name"), "h264");
    EXPECT_EQ(probe.at("streams.stream.0.nb_read_frames"), std::to_string(m_video.frames));
    EXPECT_EQ(DecodeErrors(path), "");
    const auto rows = Walk(path);
    size_t chunks = 0;
    for (const auto& row : RowsOf(rows, "chunk")) {
        if (row[2] == "00dc") ++chunks;
        EXPECT_NE(row[2], "01dc");
    }
    EXPECT_EQ(chunks, static_cast<size_t>(m_video.frames));  // parameter sets ride with their frame
    const auto strn = RowsOf(rows, "chunk");
    EXPECT_NE(std::find_if(strn.begin(), strn.end(),
                           [](const auto& row) { return row[2] == "strn" && row[3] == "11"; }),
              strn.end());  // "Front door" and its terminating zero
}

TEST_F(AVIFileFormatWriterTest, PcmAudioWithVideoIsLinearPcmForFfprobe) {
    std::vector<SSyntheticPacket> pcm;
    for (int i = 0; i < 50; ++i) {
        SSyntheticPacket packet;
        packet.type = 2;
        packet.time = 1'000'000 + i * 20'000;
        packet.bytes.assign(320, '\0');
        for (size_t j = 0; j < packet.bytes.size(); ++j) packet.bytes[j] = static_cast<char>(j * 5 + i);
        pcm.push_back(packet);
    }
    ASSERT_TRUE(RecordPackets(RecordingSetup(true, true, kCompressionPCM, 8000), m_dir.FileW("pcm"), &m_source,
                              MergeByTime(m_video.packets, pcm)));
    const std::string path = m_dir.File("pcm.avi");
    const auto probe = Probe(path);
    auto byType = StreamPrefixes(probe);
    EXPECT_EQ(probe.at(byType["audio"] + "codec_name"), "pcm_s16le");
    EXPECT_EQ(probe.at(byType["audio"] + "sample_rate"), "8000");
    EXPECT_NEAR(std::stod(probe.at("format.duration")), 1.0, 0.05);
    EXPECT_EQ(DecodeErrors(path), "");
    const auto strh = RowsOf(Walk(path), "strh");
    ASSERT_EQ(strh.size(), 2u);
    // Block of 2 bytes: scale 2, rate 16000 bytes/s, length 8000 blocks, sample size 2.
    EXPECT_EQ(strh[0], (std::vector<std::string>{"strh", "auds", "PCM_", "2", "16000", "8000", "2"}));
}

// PCM and G.711 samples may begin with the bytes of an ADTS sync word (a loud 16-bit sample, u-law
// silence): every packet is still one whole chunk.
TEST_F(AVIFileFormatWriterTest, SampleAudioStartingLikeAnAdtsHeaderIsKeptWhole) {
    struct Case {
        int32_t compression;
        int32_t sampleSize;
        const char* codec;
    };
    const Case cases[] = {{kCompressionPCM, 2, "pcm_s16le"},
                          {kCompressionPCMU, 1, "pcm_mulaw"},
                          {kCompressionPCMA, 1, "pcm_alaw"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        SRecordingSetup setup = RecordingSetup(true, false);
        setup.audio = AudioDescription(c.compression, 8000, 1, c.sampleSize);
        std::vector<SSyntheticPacket> packets;
        for (int i = 0; i < 500; ++i) {  // 10 s of 20 ms packets
            SSyntheticPacket packet;
            packet.type = 2;
            packet.time = i * 20'000;
            packet.bytes.assign(static_cast<size_t>(160 * c.sampleSize), '\xFF');  // u-law silence
            if (c.compression == kCompressionPCM)
                for (size_t j = 0; j < packet.bytes.size(); ++j)
                    packet.bytes[j] = static_cast<char>(j * 3 + i);
            if (i % 2 == 0) {  // 0xFF 0xF1: a 16-bit sample of -3585, or two G.711 samples
                packet.bytes[0] = '\xFF';
                packet.bytes[1] = '\xF1';
            }
            packets.push_back(packet);
        }
        ASSERT_TRUE(RecordPackets(setup, m_dir.FileW("adts"), &m_source, packets));
        const std::string path = m_dir.File("adts.avi");
        size_t chunks = 0;
        for (const auto& row : RowsOf(Walk(path), "chunk")) {
            if (row[2] != "00wb") continue;
            ++chunks;
            EXPECT_EQ(row[3], std::to_string(160 * c.sampleSize));
        }
        EXPECT_EQ(chunks, 500u);
        const auto probe = Probe(path);
        EXPECT_EQ(probe.at("streams.stream.0.codec_name"), c.codec);
        EXPECT_EQ(DecodeErrors(path), "");
        // 10 s at 8 kHz decode to 80,000 samples (as 16-bit mono).
        EXPECT_EQ(Trim(RunTool("ffmpeg -nostdin -v error -i " + path + " -f s16le -ac 1 - | wc -c")),
                  "160000");
    }
}

// A recording that begins in the middle of a group of pictures starts at the first key frame: the
// frames before it, and the audio, are left out; the parameter sets ride with the key frame.
TEST_F(AVIFileFormatWriterTest, RecordingStartsAtTheFirstKeyFrame) {
    const SSyntheticVideo video = MakeH264(m_dir.Path().string(), 160, 120, 25, 50, 25, 1'000'000);
    ASSERT_TRUE(video.error.empty()) << video.error;
    m_source.SetHeader(5, 1, 0, video.avcC);
    const SSyntheticAudio audio = MakeAac(m_dir.Path().string(), 16000, 2.0, 1'000'000);
    ASSERT_TRUE(audio.error.empty()) << audio.error;
    m_source.SetHeader(5, 2, 0, audio.asc);
    // From frame 10 of the first group: 15 inter frames, then the second group (its parameter sets,
    // its key frame and 24 frames).
    std::vector<SSyntheticPacket> midGop;
    int64_t keyTime = -1;
    int frame = 0;
    for (const SSyntheticPacket& packet : video.packets) {
        const bool picture = (packet.flags & 0x10) == 0;
        if (frame >= 10) midGop.push_back(packet);
        if (frame >= 10 && keyTime < 0 && (packet.flags & 0x08)) keyTime = packet.time;
        frame += picture;
    }
    ASSERT_EQ(keyTime, 2'000'000);
    ASSERT_TRUE(
        RecordPackets(RecordingSetup(true, true), m_dir.FileW("mid"), &m_source, MergeByTime(midGop, audio.packets)));
    const std::string path = m_dir.File("mid.avi");
    const auto probe = Probe(path);
    auto byType = StreamPrefixes(probe);
    EXPECT_EQ(probe.at(byType["video"] + "nb_read_frames"), "25");
    EXPECT_EQ(DecodeErrors(path), "");
    const auto entries = ReadIndexEntries(m_dir.FileW("mid.mif"));
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].m_bMediaType, 1);
    EXPECT_EQ(entries[0].m_iTime, 0);
    EXPECT_EQ(entries[0].m_dwFlags & kRecordIndexFlagKeyFrame, kRecordIndexFlagKeyFrame);
    for (const SRecordIndexEntry& entry : entries) EXPECT_GE(entry.m_iTime, 0);
    const auto idx = RowsOf(Walk(path), "idx");
    ASSERT_FALSE(idx.empty());
    EXPECT_EQ(idx[0][1], "01dc");
    EXPECT_EQ(idx[0][2], "16");
}

// The device sends nothing for 2 s: the gap is filled with empty frames, so the frames after it play
// at their time and the recording lasts as long as it took.
TEST_F(AVIFileFormatWriterTest, TimeGapInTheVideoIsFilledWithEmptyFrames) {
    std::vector<SSyntheticPacket> packets = m_video.packets;  // 25 frames from 1 s
    for (SSyntheticPacket packet : m_video.packets) {
        packet.time += 3'000'000;  // 25 more from 4 s
        packets.push_back(packet);
    }
    ASSERT_TRUE(RecordPackets(RecordingSetup(false, true), m_dir.FileW("gap"), &m_source, packets));
    const std::string path = m_dir.File("gap.avi");
    const auto probe = Probe(path);
    EXPECT_NEAR(std::stod(probe.at("format.duration")), 4.0, 0.05);
    EXPECT_EQ(DecodeErrors(path), "");
    // The first picture after the gap is shown at 3 s.
    const auto times = Lines(RunTool(
        "ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time -of csv=p=0 " +
        path));
    ASSERT_EQ(times.size(), 50u);
    EXPECT_NEAR(std::stod(times[24]), 0.96, 0.001);
    EXPECT_NEAR(std::stod(times[25]), 3.0, 0.001);
    // 50 empty frames between them, in "movi" and in "idx1", and in the stream's length.
    const auto rows = Walk(path);
    size_t empty = 0;
    for (const auto& row : RowsOf(rows, "chunk")) empty += row[2] == "00dc" && row[3] == "0";
    EXPECT_EQ(empty, 50u);
    const auto idx = RowsOf(rows, "idx");
    ASSERT_EQ(idx.size(), 100u);
    for (size_t i = 25; i < 75; ++i) EXPECT_EQ(idx[i][4], "0") << i;
    EXPECT_EQ(idx[75][4], idx[0][4]);  // the key frame after the gap
    EXPECT_EQ(RowsOf(rows, "strh")[0][5], "100");
    // The record index lists the pictures only.
    EXPECT_EQ(ReadIndexEntries(m_dir.FileW("gap.mif")).size(), 51u);
}

// A device clock set a day ahead fills at most 10 minutes of empty frames; the clock then goes on from
// the frame after the jump.
TEST_F(AVIFileFormatWriterTest, ClockJumpIsFilledWithAtMostTenMinutesOfEmptyFrames) {
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftAVI);
    ASSERT_TRUE(writer->Create(m_dir.FileW("jump"), u".avi", u".mif"));
    writer->SetMessagingManagement(&m_source);
    writer->SetChannels(5, -1, 0);
    writer->SetVideoDescription(H264Description(160, 120, 25));
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
    const std::string frame("\0\0\0\1\x65\x88\x84\x21", 8);
    const int64_t day = 86'400'000'000;
    const int64_t times[] = {0, day, day + 40'000, day + 120'000};  // the last one frame late
    for (const int64_t time : times) {
        writer->SetCurrentPacket(1, time, 0x08);
        writer->Write(frame.data(), static_cast<int32_t>(frame.size()));
    }
    writer->Close();
    writer->SetMessagingManagement(nullptr);
    const auto rows = Walk(m_dir.File("jump.avi"));
    EXPECT_EQ(rows.back(), (std::vector<std::string>{"end", "0"}));
    const auto idx = RowsOf(rows, "idx");
    ASSERT_EQ(idx.size(), 4u + 15'000 + 1);
    size_t empty = 0;
    for (const auto& row : idx) empty += row[4] == "0";
    EXPECT_EQ(empty, 15'001u);
    EXPECT_EQ(idx[15'001][4], "8");  // the frame after the jump
    EXPECT_EQ(idx[15'002][4], "8");  // and the next, without a gap
    EXPECT_EQ(idx[15'003][4], "0");  // one frame missing before the last
    EXPECT_EQ(RowsOf(rows, "strh")[0][5], "15005");
}

TEST_F(AVIFileFormatWriterTest, OddChunkIsPaddedAndIndexedWithItsWholeSize) {
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftAVI);
    ASSERT_TRUE(writer->Create(m_dir.FileW("odd"), u".avi", u".mif"));
    writer->SetMessagingManagement(&m_source);
    writer->SetChannels(5, -1, 0);
    writer->SetVideoDescription(H264Description(160, 120, 25));
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
    std::string frame(1001, '\x22');
    frame.replace(0, 5, std::string("\0\0\0\1\x65", 5));
    writer->SetCurrentPacket(1, 0, 0x08);
    writer->Write(frame.data(), 1001);
    writer->SetCurrentPacket(1, 40'000, 0);
    writer->Write(frame.data(), 1000);
    writer->Close();
    writer->SetMessagingManagement(nullptr);

    const auto rows = Walk(m_dir.File("odd.avi"));
    EXPECT_EQ(rows.back(), (std::vector<std::string>{"end", "0"}));
    std::vector<std::vector<std::string>> chunks;
    for (const auto& row : RowsOf(rows, "chunk"))
        if (row[2] == "00dc") chunks.push_back(row);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0][3], "1001");
    EXPECT_EQ(std::stoull(chunks[1][4]) - std::stoull(chunks[0][4]), 8u + 1001 + 1);
    const auto entries = ReadIndexEntries(m_dir.FileW("odd.mif"));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].m_dwValue, 1010u);
    EXPECT_EQ(entries[1].m_dwValue, 1008u);
    const auto idx = RowsOf(rows, "idx");
    ASSERT_EQ(idx.size(), 2u);
    EXPECT_EQ(idx[0], (std::vector<std::string>{"idx", "00dc", "16", "4", "1002"}));
    EXPECT_EQ(idx[1][2], "0");
    EXPECT_EQ(idx[1][4], "1000");
}

TEST_F(AVIFileFormatWriterTest, ClosedBeforeAnyPacketHasMainHeaderOnlyWithPatchedSizes) {
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftAVI);
    ASSERT_TRUE(writer->Create(m_dir.FileW("empty"), u".avi", u".mif"));
    writer->SetChannels(5, -1, 0);
    writer->SetVideoDescription(H264Description(160, 120, 25));
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
    writer->Close();
    const auto rows = Walk(m_dir.File("empty.avi"));
    const std::vector<std::vector<std::string>> expected = {
        {"list", "0", "AVI", "80", "0"},  // "AVI " prints without its space
        {"list", "1", "hdrl", "68", "12"},
        {"chunk", "2", "avih", "56", "24"},
        {"avih", "0", "32000", "0", "0", "1", "160", "120"},
        {"end", "0"},
    };
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(ReadBytesFromFile(m_dir.File("empty.avi")).size(), 88u);
}

TEST_F(AVIFileFormatWriterTest, PacketsWaitForTheCodecHeaderAndLatePacketsAreDropped) {
    CFakeStreamHeaderSource empty;
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftAVI);
    ASSERT_TRUE(writer->Create(m_dir.FileW("late"), u".avi", u".mif"));
    writer->SetMessagingManagement(&empty);
    writer->SetChannels(5, -1, 0);
    writer->SetVideoDescription(H264Description(160, 120, 25));
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
    const std::string frame("\0\0\0\1\x65\x88\x84", 7);
    writer->SetCurrentPacket(1, 500'000, 0x08);
    EXPECT_EQ(writer->Write(frame.data(), 7), 7);  // taken, but no header yet: dropped
    empty.SetHeader(5, 1, 0, m_video.avcC);
    writer->SetCurrentPacket(1, 540'000, 0x08);
    writer->Write(frame.data(), 7);
    writer->SetCurrentPacket(1, 520'000, 0);  // older than the first chunk
    writer->Write(frame.data(), 7);
    writer->Close();
    writer->SetMessagingManagement(nullptr);
    const auto entries = ReadIndexEntries(m_dir.FileW("late.mif"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].m_iTime, 0);
}

// A device reached over the network: the AAC header is not known at the first key frame. The start is
// held until the stream learns it at the first audio packet, or taken from that packet's ADTS header
// when the stream never does; every frame of both is kept and the audio decodes either way.
TEST_F(AVIFileFormatWriterTest, AacHeaderLearnedAfterTheFirstKeyFrameKeepsTheStart) {
    const SSyntheticAudio audio = MakeAac(m_dir.Path().string(), 16000, 1.0, 1'100'000);
    ASSERT_TRUE(audio.error.empty()) << audio.error;
    const std::vector<SSyntheticPacket> packets = MergeByTime(m_video.packets, audio.packets);
    for (const bool learned : {true, false}) {
        SCOPED_TRACE(learned ? "learned" : "from ADTS");
        const std::string name = learned ? "learned" : "adts";
        ASSERT_TRUE(RecordPackets(RecordingSetup(true, true), m_dir.FileW(name), &m_source, packets,
                                  learned ? LearnAudioHeaderAtFirstAudio(m_source, 5, audio.asc)
                                          : std::function<void(const SSyntheticPacket&)>()));
        const std::string path = m_dir.File(name + ".avi");
        const auto probe = Probe(path);
        ASSERT_FALSE(probe.empty());
        auto byType = StreamPrefixes(probe);
        ASSERT_TRUE(byType.count("video") && byType.count("audio"));
        EXPECT_EQ(probe.at(byType["video"] + "nb_read_frames"), std::to_string(m_video.frames));
        EXPECT_EQ(probe.at(byType["audio"] + "codec_name"), "aac");
        EXPECT_EQ(probe.at(byType["audio"] + "sample_rate"), "16000");
        EXPECT_EQ(probe.at(byType["audio"] + "nb_read_frames"), std::to_string(audio.frames));
        EXPECT_EQ(DecodeErrors(path), "");
        m_source.SetHeader(5, 2, 0, {});
    }
}

// The start is held for a bounded time only: audio whose header never comes and that is not ADTS does
// not keep the video from being written.
TEST_F(AVIFileFormatWriterTest, StartWaitsForTheAacHeaderAtMostThreeSeconds) {
    SSyntheticVideo video = MakeH264(m_dir.Path().string(), 160, 120, 5, 25, 25, 0);
    ASSERT_TRUE(video.error.empty()) << video.error;
    m_source.SetHeader(5, 1, 0, video.avcC);
    std::vector<SSyntheticPacket> bare;
    for (int i = 0; i < 100; ++i) bare.push_back({2, 100'000LL * i + 50'000, 0, std::string(20, '\x11')});
    ASSERT_TRUE(
        RecordPackets(RecordingSetup(true, true), m_dir.FileW("bare"), &m_source, MergeByTime(video.packets, bare)));
    const auto probe = Probe(m_dir.File("bare.avi"));
    ASSERT_FALSE(probe.empty());
    auto byType = StreamPrefixes(probe);
    ASSERT_TRUE(byType.count("video"));
    EXPECT_EQ(probe.at(byType["video"] + "nb_read_frames"), std::to_string(video.frames));
    // The audio stream header went without the header; every audio packet is in the file.
    const auto rows = Walk(m_dir.File("bare.avi"));
    const auto auds = RowsOf(rows, "auds");
    ASSERT_EQ(auds.size(), 1u);
    EXPECT_EQ(auds[0].back(), "0");  // no extra format bytes
    size_t audioChunks = 0;
    for (const auto& row : RowsOf(rows, "idx")) audioChunks += row[1] == "00wb";
    EXPECT_EQ(audioChunks, bare.size());
}

// A device that sends whole access units flags its key frame as a parameter-set packet (the sets ride
// in front of the slice): it is a frame, and the file starts with it.
TEST_F(AVIFileFormatWriterTest, KeyFrameThatCarriesTheParameterSetsStartsTheFile) {
    const std::vector<SSyntheticPacket> packets = bframes::JoinParameterSets(m_video.packets);
    ASSERT_EQ(packets[0].flags & 0x18, 0x18u);
    ASSERT_TRUE(RecordPackets(RecordingSetup(false, true), m_dir.FileW("net"), &m_source, packets));
    const std::string path = m_dir.File("net.avi");
    const auto probe = Probe(path);
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe.at("streams.stream.0.nb_read_frames"), std::to_string(m_video.frames));
    EXPECT_EQ(DecodeErrors(path), "");
}

}  // namespace
