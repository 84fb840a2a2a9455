// The AVI writer: files of synthetic H.264 with AAC or PCM read back by ffprobe and decoded by ffmpeg,
// and the RIFF tree, stream headers, chunk sizes and idx1 entries as Python's struct reads them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "recording/AVIFileFormatWriter.h"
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

std::map<std::string, std::string> StreamPrefixes(const std::map<std::string, std::string>& probe) {
    std::map<std::string, std::string> byType;
    for (int i = 0; i < 2; ++i) {
        const std::string prefix = "streams.stream." + std::to_string(i) + ".";
        const auto it = probe.find(prefix + "codec_type");
        if (it != probe.end()) byType[it->second] = prefix;
    }
    return byType;
}

class AVIFileFormatWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_video = MakeH264(m_dir.Path().string(), 160, 120, 25, 25, 25, 1'000'000);
        ASSERT_TRUE(m_video.error.empty()) << m_video.error;
        m_source.SetHeader(5, 1, 0, m_video.avcC);
    }
    SRecordingSetup Setup(bool audio, bool video, int32_t compression = kCompressionAAC,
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
    ASSERT_TRUE(RecordPackets(Setup(true, true), m_dir.FileW("both"), &m_source,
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
    ASSERT_TRUE(RecordPackets(Setup(false, true), m_dir.FileW("cam"), &m_source, m_video.packets));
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
    ASSERT_TRUE(RecordPackets(Setup(true, true, kCompressionPCM, 8000), m_dir.FileW("pcm"), &m_source,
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
        SRecordingSetup setup = Setup(true, false);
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

}  // namespace
