// The MP4 writer: files of synthetic H.264 and AAC read back by ffprobe and decoded by ffmpeg, the box
// tree and sample tables as Python's struct reads them, the start at the first key frame, the
// presentation size and the 64-bit "mdat" and offsets past 4 GiB (on a sparse file).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/FileAccess.h"
#include "recording/MP4FileFormatWriter.h"
#include "tests/recording/BFrameMedia.h"
#include "tests/recording/WriterTestSupport.h"
#include "tests/support/MemoryLogger.h"

namespace {

// mp4_boxes.py's lines, split into words.
std::vector<std::vector<std::string>> Boxes(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : Lines(RunTool(Script("mp4_boxes.py") + " " + path))) {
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

class MP4FileFormatWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_video = MakeH264(m_dir.Path().string(), 160, 120, 25, 25, 25, 3'000'000);
        ASSERT_TRUE(m_video.error.empty()) << m_video.error;
        m_audio = MakeAac(m_dir.Path().string(), 16000, 1.0, 3'000'000);
        ASSERT_TRUE(m_audio.error.empty()) << m_audio.error;
        m_source.SetHeader(5, 1, 0, m_video.avcC);
        m_source.SetHeader(5, 2, 0, m_audio.asc);
    }
    SRecordingSetup RecordingSetup(bool audio, bool video) const {
        SRecordingSetup setup;
        setup.fileType = rftMP4;
        setup.extension = u".mp4";
        setup.audioIndex = audio ? 0 : -1;
        setup.videoIndex = video ? 0 : -1;
        setup.audio = AudioDescription(kCompressionAAC, 16000);
        setup.video = H264Description(160, 120, 25);
        return setup;
    }
    // A writer for video only, started, with the test's configuration record.
    CStickyPtr<CFileFormatStreamWriter> StartVideo(const std::string& name, int32_t width, int32_t height) {
        CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftMP4);
        EXPECT_TRUE(writer->Create(m_dir.FileW(name), u".mp4", u".mif"));
        writer->SetMessagingManagement(&m_source);
        writer->SetChannels(5, -1, 0);
        writer->SetVideoDescription(H264Description(width, height, 25));
        writer->Prepare();
        EXPECT_TRUE(writer->WriteFileHeader());
        return writer;
    }
    static void Put(CFileFormatStreamWriter& writer, int32_t type, int64_t time, uint32_t flags,
                    const std::string& bytes) {
        writer.SetCurrentPacket(type, time, flags);
        writer.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    }

    ScratchDirectory m_dir;
    SSyntheticVideo m_video;
    SSyntheticAudio m_audio;
    CFakeStreamHeaderSource m_source;
};

TEST_F(MP4FileFormatWriterTest, AudioAndVideoRecordingIsReadAndDecodedByFfmpeg) {
    ASSERT_TRUE(RecordPackets(RecordingSetup(true, true), m_dir.FileW("both"), &m_source,
                              MergeByTime(m_video.packets, m_audio.packets)));
    const std::string path = m_dir.File("both.mp4");
    const auto probe = Probe(path);
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe.at("format.nb_streams"), "2");
    EXPECT_EQ(probe.at("streams.stream.0.codec_name"), "h264");
    EXPECT_EQ(probe.at("streams.stream.0.width"), "160");
    EXPECT_EQ(probe.at("streams.stream.0.nb_read_frames"), std::to_string(m_video.frames));
    EXPECT_NEAR(std::stod(probe.at("streams.stream.0.duration")), 1.0, 0.001);
    EXPECT_EQ(probe.at("streams.stream.1.codec_name"), "aac");
    EXPECT_EQ(probe.at("streams.stream.1.sample_rate"), "16000");
    EXPECT_EQ(probe.at("streams.stream.1.nb_read_frames"), std::to_string(m_audio.frames));
    EXPECT_EQ(DecodeErrors(path), "");

    const auto rows = Boxes(path);
    EXPECT_EQ(rows.back(), (std::vector<std::string>{"end", "0"}));
    EXPECT_EQ(RowsOf(rows, "ftyp")[0], (std::vector<std::string>{"ftyp", "m4v", "512", "isom,iso2,avc1"}));
    const auto mvhd = RowsOf(rows, "mvhd");
    ASSERT_EQ(mvhd.size(), 1u);
    EXPECT_EQ(mvhd[0][2], "1000");
    EXPECT_EQ(mvhd[0][4], "3");
    const auto tkhd = RowsOf(rows, "tkhd");
    ASSERT_EQ(tkhd.size(), 2u);
    EXPECT_EQ(tkhd[0][3], "1");  // video first
    EXPECT_EQ(tkhd[1][3], "2");
    EXPECT_EQ(tkhd[0][2], "15");
    const auto mdhd = RowsOf(rows, "mdhd");
    EXPECT_EQ(mdhd[0][2], "1000000");
    EXPECT_EQ(mdhd[1][2], "16000");
    const auto hdlr = RowsOf(rows, "hdlr");
    EXPECT_EQ(hdlr[0], (std::vector<std::string>{"hdlr", "vide", "VideoHandler"}));
    EXPECT_EQ(hdlr[1], (std::vector<std::string>{"hdlr", "soun", "SoundHandler"}));
    // Audio frames are exactly 1024 samples apart; the runs cover every sample.
    const auto stts = RowsOf(rows, "stts");
    EXPECT_EQ(stts[0][1], std::to_string(m_video.frames) + ",40000");
    EXPECT_EQ(stts[1][1], std::to_string(m_audio.frames) + ",1024");
    EXPECT_EQ(RowsOf(rows, "stss")[0][1], "1");
    EXPECT_EQ(RowsOf(rows, "ctts")[0][1], std::to_string(m_video.frames) + ",0");
    EXPECT_EQ(RowsOf(rows, "avcC")[0][1], Hex(std::string(m_video.avcC.begin(), m_video.avcC.end())));
}

TEST_F(MP4FileFormatWriterTest, AudioOnlyRecordingHasOneTrackAndBrandM4a) {
    ASSERT_TRUE(RecordPackets(RecordingSetup(true, false), m_dir.FileW("mic"), &m_source, m_audio.packets));
    const std::string path = m_dir.File("mic.mp4");
    const auto rows = Boxes(path);
    EXPECT_EQ(RowsOf(rows, "ftyp")[0], (std::vector<std::string>{"ftyp", "m4a", "512", "isom,iso2"}));
    EXPECT_EQ(RowsOf(rows, "mvhd")[0][4], "2");
    const auto tkhd = RowsOf(rows, "tkhd");
    ASSERT_EQ(tkhd.size(), 1u);
    EXPECT_EQ(tkhd[0][3], "1");
    // The ES descriptor: track id 1, AAC (0x40) audio (0x15), 4000-byte buffer, 32 kb/s, the
    // configuration, and the SL descriptor.
    const std::string asc = Hex(std::string(m_audio.asc.begin(), m_audio.asc.end()));
    EXPECT_EQ(RowsOf(rows, "esds")[0][1],
              "00000000"
              "0319"
              "000100"
              "0411"
              "4015000fa000007d0000000000"
              "0502" +
                  asc + "060102");
    const auto probe = Probe(path);
    EXPECT_EQ(probe.at("streams.stream.0.codec_name"), "aac");
    EXPECT_EQ(probe.at("streams.stream.0.nb_read_frames"), std::to_string(m_audio.frames));
    EXPECT_EQ(DecodeErrors(path), "");
    // The samples are the frames without their ADTS headers, in the index and the table alike.
    const auto entries = ReadIndexEntries(m_dir.FileW("mic.mif"));
    ASSERT_EQ(entries.size(), m_audio.packets.size() + 1);
    EXPECT_EQ(entries[0].m_dwValue, m_audio.packets[0].bytes.size() - 7);
}

// Audio other than AAC is not cut as ADTS, even when its samples begin with the sync word's bytes: every
// packet is one whole sample of the track.
TEST_F(MP4FileFormatWriterTest, SampleAudioStartingLikeAnAdtsHeaderIsKeptWhole) {
    for (const int32_t compression : {kCompressionPCM, kCompressionPCMU}) {
        SCOPED_TRACE(compression);
        SRecordingSetup setup = RecordingSetup(true, false);
        setup.audio = AudioDescription(compression, 8000, 1, compression == kCompressionPCM ? 2 : 1);
        const size_t size = compression == kCompressionPCM ? 320 : 160;
        std::vector<SSyntheticPacket> packets;
        for (int i = 0; i < 500; ++i) {
            SSyntheticPacket packet;
            packet.type = 2;
            packet.time = i * 20'000;
            packet.bytes.assign(size, '\xFF');
            if (i % 2 == 0) packet.bytes[1] = '\xF1';
            packets.push_back(packet);
        }
        ASSERT_TRUE(RecordPackets(setup, m_dir.FileW("adts"), &m_source, packets));
        const auto stsz = RowsOf(Boxes(m_dir.File("adts.mp4")), "stsz");
        ASSERT_EQ(stsz.size(), 1u);
        ASSERT_EQ(stsz[0].size(), 3u);
        EXPECT_EQ(stsz[0][1], "500");
        std::string sizes;
        for (int i = 0; i < 500; ++i) sizes += (i ? "," : "") + std::to_string(size);
        EXPECT_EQ(stsz[0][2], sizes);
        EXPECT_EQ(ReadIndexEntries(m_dir.FileW("adts.mif")).size(), 501u);
    }
}

// The device changes its sequence parameters mid-stream (here: a new picture size). As the recorder
// does, a closed writer is given a new file at the next packet, by when the core knows the new
// configuration; every frame of both files decodes.
TEST_F(MP4FileFormatWriterTest, ChangedSequenceParametersStartANewFile) {
    const SSyntheticVideo second = MakeH264(m_dir.Path().string(), 176, 144, 25, 25, 25, 4'000'000);
    ASSERT_TRUE(second.error.empty()) << second.error;
    std::vector<SSyntheticPacket> packets = m_video.packets;
    packets.insert(packets.end(), second.packets.begin(), second.packets.end());
    CMemoryLogger logger;
    int files = 0;
    ASSERT_NO_FATAL_FAILURE(bframes::RecordAcrossSequenceChange(rftMP4, u".mp4", m_dir, m_source, packets,
                                                                second.avcC, &logger, &files));
    ASSERT_EQ(files, 2);
    EXPECT_TRUE(logger.Contains(u"Video sequence parameters changed; closing the MP4 file"));
    bframes::ExpectPartsDecode(
        m_dir, {{"part0.mp4", "160", m_video.frames}, {"part1.mp4", "176", second.frames}}, false);
}

// A frame whose time goes back is kept, at the time of the frame before it: the pictures that refer
// to it up to the next key frame still decode.
TEST_F(MP4FileFormatWriterTest, VideoFrameGoingBackInTimeIsKeptAtThePreviousTime) {
    std::vector<SSyntheticPacket> packets = m_video.packets;
    int frame = 0;
    int64_t clampedTo = 0;
    for (SSyntheticPacket& packet : packets) {
        if (packet.flags & 0x10) continue;
        if (frame == 9) clampedTo = packet.time;
        if (frame == 10) packet.time -= 80'000;  // two frames early: before frame 9
        ++frame;
    }
    ASSERT_TRUE(RecordPackets(RecordingSetup(false, true), m_dir.FileW("back"), &m_source, packets));
    const std::string path = m_dir.File("back.mp4");
    const auto probe = Probe(path);
    EXPECT_EQ(probe.at("streams.stream.0.nb_read_frames"), std::to_string(m_video.frames));
    // The decoder reports nothing; ffmpeg's null output only remarks on the two equal times.
    EXPECT_EQ(RunTool("ffmpeg -nostdin -v error -i " + path +
                      " -f null - 2>&1 | grep -v 'non monotonically increasing dts' || true"),
              "");
    const auto entries = ReadIndexEntries(m_dir.FileW("back.mif"));
    ASSERT_EQ(entries.size(), static_cast<size_t>(m_video.frames) + 1);
    EXPECT_EQ(entries[10].m_iTime, entries[9].m_iTime);
    EXPECT_EQ(entries[9].m_iTime, clampedTo - m_video.packets[0].time);
    // One sample of no duration between the runs of 40 ms.
    EXPECT_EQ(RowsOf(Boxes(path), "stts")[0][1], "9,40000;1,0;1,80000;14,40000");
}

TEST_F(MP4FileFormatWriterTest, ThreeFramesFortyMillisecondsApartMakeOneRun) {
    CStickyPtr<CFileFormatStreamWriter> writer = StartVideo("three", 160, 120);
    const std::string frame("\0\0\0\1\x65\x88\x84\x21", 8);
    Put(*writer, 1, 1'000'000, 0x08, frame);
    Put(*writer, 1, 1'040'000, 0, frame);
    Put(*writer, 1, 1'080'000, 0, frame);
    writer->Close();
    writer->SetMessagingManagement(nullptr);
    const auto rows = Boxes(m_dir.File("three.mp4"));
    EXPECT_EQ(RowsOf(rows, "stts")[0][1], "3,40000");
    EXPECT_EQ(RowsOf(rows, "ctts")[0][1], "3,0");
    EXPECT_EQ(RowsOf(rows, "stsz")[0], (std::vector<std::string>{"stsz", "3", "8,8,8"}));
    EXPECT_EQ(RowsOf(rows, "stss")[0][1], "1");
    EXPECT_EQ(RowsOf(rows, "mdhd")[0][3], "120000");
    // The unit behind a 4-byte length in place of the start code.
    const std::string data = ReadBytesFromFile(m_dir.File("three.mp4"));
    const auto stco = RowsOf(rows, "stco");
    ASSERT_EQ(stco.size(), 1u);
    const size_t first = std::stoul(stco[0][2]);
    EXPECT_EQ(Hex(data.substr(first, 8)),
              "000000046588842"
              "1");
}

TEST_F(MP4FileFormatWriterTest, PresentationSizeKeepsAspectBetweenHalfAndTwo) {
    struct Case {
        int32_t width, height;
        uint32_t presentedWidth, presentedHeight;
    };
    const Case cases[] = {{1280, 480, 1280, 960}, {640, 480, 640, 480}, {100, 500, 400, 500}, {320, 0, 0, 0}};
    for (const Case& c : cases) {
        CStickyPtr<CFileFormatStreamWriter> writer = StartVideo("size", c.width, c.height);
        Put(*writer, 1, 0, 0x08, std::string("\0\0\0\1\x65\x88", 6));
        writer->Close();
        writer->SetMessagingManagement(nullptr);
        const auto tkhd = RowsOf(Boxes(m_dir.File("size.mp4")), "tkhd");
        ASSERT_EQ(tkhd.size(), 1u);
        EXPECT_EQ(tkhd[0][5], std::to_string(c.presentedWidth * 65536ull)) << c.width << "x" << c.height;
        EXPECT_EQ(tkhd[0][6], std::to_string(c.presentedHeight * 65536ull)) << c.width << "x" << c.height;
    }
}

TEST_F(MP4FileFormatWriterTest, NothingBeforeTheFirstKeyFrameReachesFileOrIndex) {
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftMP4);
    ASSERT_TRUE(writer->Create(m_dir.FileW("key"), u".mp4", u".mif"));
    writer->SetMessagingManagement(&m_source);
    writer->SetChannels(5, 0, 0);
    writer->SetVideoDescription(H264Description(160, 120, 25));
    writer->SetAudioDescription(AudioDescription(kCompressionAAC, 16000));
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
    const int64_t before = writer->GetDataPosition();
    const std::string inter("\0\0\0\1\x41\x9a", 6);
    const std::string& adts = m_audio.packets[0].bytes;
    Put(*writer, 1, 0, 0, inter);
    Put(*writer, 2, 10'000, 0, adts);
    Put(*writer, 1, 40'000, 0, inter);
    Put(*writer, 2, 74'000, 0, adts);
    EXPECT_EQ(writer->GetDataPosition(), before);
    Put(*writer, 1, 80'000, 0x10, m_video.packets[0].bytes);  // parameter sets are in "avcC"
    Put(*writer, 1, 80'000, 0x08, std::string("\0\0\0\1\x65\x88", 6));
    Put(*writer, 2, 90'000, 0, adts);
    Put(*writer, 1, 120'000, 0, inter);
    writer->Close();
    writer->SetMessagingManagement(nullptr);
    const auto entries = ReadIndexEntries(m_dir.FileW("key.mif"));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].m_bMediaType, 1);
    EXPECT_EQ(entries[0].m_iTime, 0);
    EXPECT_EQ(entries[0].m_dwFlags, kRecordIndexFlagKeyFrame);
    EXPECT_EQ(entries[1].m_bMediaType, 2);
    EXPECT_EQ(entries[1].m_iTime, 10'000);
    EXPECT_EQ(entries[3].m_bMediaType, kRecordIndexMediaEndOfStream);
}

TEST_F(MP4FileFormatWriterTest, DataPastFourGibibytesGetsLargeMdatAndCo64) {
    CStickyPtr<CFileFormatStreamWriter> writer = StartVideo("big", 160, 120);
    const std::string key("\0\0\0\1\x65\x88\x84\x21", 8);
    Put(*writer, 1, 0, 0x08, key);
    // Leave a hole (sparse, nothing stored) up to 5 GiB and record one more frame there.
    const int64_t far = 5LL << 30;
    ASSERT_TRUE(writer->SetDataPosition(far));
    Put(*writer, 1, 40'000, 0x08, key);
    writer->Close();
    writer->SetMessagingManagement(nullptr);

    CFileAccess file;
    ASSERT_TRUE(file.Open(m_dir.FileW("big.mp4"), CFileAccess::kModeRead, true));
    // "ftyp" of 28 bytes, then the 16-byte header over the "free" box.
    uint8_t header[16];
    ASSERT_TRUE(file.SetPosition(28));
    ASSERT_EQ(file.Read(header, 16), 16);
    EXPECT_EQ(ReadUInt32BE(header), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header + 4), 4), "mdat");
    const uint64_t mdatSize = ReadUInt64BE(header + 8);
    EXPECT_EQ(mdatSize, static_cast<uint64_t>(far) + 8 - 28);
    // "moov" follows "mdat" and carries 64-bit offsets.
    const int64_t moov = 28 + static_cast<int64_t>(mdatSize);
    ASSERT_TRUE(file.SetPosition(moov));
    std::string tail(static_cast<size_t>(file.GetSize() - static_cast<uint64_t>(moov)), '\0');
    ASSERT_EQ(file.Read(tail.data(), static_cast<int32_t>(tail.size())), static_cast<int32_t>(tail.size()));
    EXPECT_EQ(tail.substr(4, 4), "moov");
    const size_t co64 = tail.find("co64");
    ASSERT_NE(co64, std::string::npos);
    EXPECT_EQ(tail.find("stco"), std::string::npos);
    const auto* table = reinterpret_cast<const uint8_t*>(tail.data() + co64 + 8);
    EXPECT_EQ(ReadUInt32BE(table), 2u);
    EXPECT_EQ(ReadUInt64BE(table + 4), 44u);  // after the 16-byte "mdat" header
    EXPECT_EQ(ReadUInt64BE(table + 12), static_cast<uint64_t>(far));
}

TEST_F(MP4FileFormatWriterTest, EncipheredAndSignedFileDeciphersToAPlayableFile) {
    SRecordingSetup setup = RecordingSetup(false, true);
    setup.key = u"mp4-key";
    setup.sign = true;
    ASSERT_TRUE(RecordPackets(setup, m_dir.FileW("enc"), &m_source, m_video.packets));
    const std::string plainHex =
        Trim(RunTool(Script("data_cipher.py") + " mp4-key " + m_dir.File("enc.mp4")));
    std::string plain;
    for (size_t i = 0; i + 1 < plainHex.size(); i += 2)
        plain += static_cast<char>(std::stoi(plainHex.substr(i, 2), nullptr, 16));
    ASSERT_TRUE(WriteBytesToFile(m_dir.File("plain.mp4"), plain));
    const auto probe = Probe(m_dir.File("plain.mp4"));
    EXPECT_EQ(probe.at("streams.stream.0.nb_read_frames"), std::to_string(m_video.frames));
    EXPECT_EQ(DecodeErrors(m_dir.File("plain.mp4")), "");
    EXPECT_FALSE(ReadBytesFromFile(m_dir.File("enc.sig")).empty());
}

// H.264 with B-frames as a device sends it (whole access units, or one unit per packet): the samples
// start at the first key frame, "ctts" holds the offsets of the pictures' order (version 0, ≥ 0),
// ffmpeg decodes the file strictly and the decoded frames come out at increasing presentation times.
// A recording that ends before the last P-frame's B-frames arrive still gives every sample an offset.
TEST_F(MP4FileFormatWriterTest, BFramesGetCompositionOffsetsAndDecodeStrictlyInPresentationOrder) {
    const live_samples::SSamples samples = live_samples::Make(m_dir, 2);
    ASSERT_GE(samples.iVideoFrames, 40);
    m_source.SetHeader(5, 1, 0, bframes::Bytes(samples.avcRecord));
    m_source.SetHeader(5, 2, 0, bframes::Bytes(samples.aacConfig));
    for (const bframes::SCase& c : bframes::Cases()) {
        SCOPED_TRACE(c.name);
        std::string path;
        int expected = 0;
        ASSERT_NO_FATAL_FAILURE(bframes::RecordCase(c, RecordingSetup(c.audio, true), ".mp4", m_dir, &m_source,
                                                    samples, &path, &expected));

        // One offset per sample, in more than one run; the first sample is a key frame.
        const auto rows = Boxes(path);
        const auto ctts = RowsOf(rows, "ctts");
        ASSERT_EQ(ctts.size(), 1u) << c.name;
        int covered = 0, runs = 0;
        std::istringstream in(ctts[0][1]);
        std::string run;
        while (std::getline(in, run, ';')) {
            covered += std::stoi(run.substr(0, run.find(',')));
            EXPECT_GE(std::stoll(run.substr(run.find(',') + 1)), 0) << c.name;
            ++runs;
        }
        EXPECT_EQ(covered, expected) << c.name;
        EXPECT_GT(runs, 1) << c.name;
        const std::string keys = RowsOf(rows, "stss")[0][1];
        EXPECT_EQ(keys.substr(0, keys.find(',')), "1") << c.name;
    }
}

// A device that sends whole access units brings changed sequence parameters together with the key
// frame they belong to: the file closes, and that key frame opens the next file (which would otherwise
// wait for the following key frame), so both files keep every frame and decode strictly.
TEST_F(MP4FileFormatWriterTest, KeyFrameThatBringsNewSequenceParametersOpensTheNextFile) {
    const SSyntheticVideo second = MakeH264(m_dir.Path().string(), 176, 144, 25, 50, 25, 4'000'000);
    ASSERT_TRUE(second.error.empty()) << second.error;
    std::vector<SSyntheticPacket> packets = bframes::JoinParameterSets(m_video.packets);
    const std::vector<SSyntheticPacket> more = bframes::JoinParameterSets(second.packets);
    packets.insert(packets.end(), more.begin(), more.end());
    int files = 0;
    ASSERT_NO_FATAL_FAILURE(bframes::RecordAcrossSequenceChange(rftMP4, u".mp4", m_dir, m_source, packets,
                                                                second.avcC, nullptr, &files));
    ASSERT_EQ(files, 2);
    bframes::ExpectPartsDecode(
        m_dir, {{"part0.mp4", "160", m_video.frames}, {"part1.mp4", "176", second.frames}}, true);
}

}  // namespace

namespace {

// The audio track's packets as ffmpeg copies them out of `path`, back to back.
std::string CopiedAudio(const ScratchDirectory& dir, const std::string& path) {
    const std::string out = dir.File("copied.bin");
    RunTool("ffmpeg -nostdin -v error -y -i " + path + " -map 0:a:0 -c copy -f data " + out);
    return ReadBytesFromFile(out);
}

struct SPcmCase {
    const char* name;
    int32_t compression;
    int32_t rate;
    int32_t channels;
    int32_t sampleSize;
    const char* entry;  // the sound sample entry
    const char* codec;  // as ffprobe names it
};

class MP4PcmAudioTest : public MP4FileFormatWriterTest, public ::testing::WithParamInterface<SPcmCase> {};

// Uncompressed and G.711 audio get their own sound sample entry: ffprobe names the codec, the sample
// rate, the channels and a duration of exactly the samples written, ffmpeg decodes the track and copies
// out the very bytes that were recorded; with video beside it, both tracks decode.
TEST_P(MP4PcmAudioTest, SampleEntryNamesTheCodingAndTheBytesComeBackUnchanged) {
    const SPcmCase& c = GetParam();
    for (const bool withVideo : {false, true}) {
        SCOPED_TRACE(withVideo ? "with video" : "audio only");
        SRecordingSetup setup = RecordingSetup(true, withVideo);
        setup.audio = AudioDescription(c.compression, c.rate, c.channels, c.sampleSize);
        const int bytesPerFrame = c.channels * (c.compression == kCompressionPCM ? c.sampleSize : 1);
        const int framesPerPacket = c.rate / 50;  // 20 ms
        std::vector<SSyntheticPacket> audio;
        std::string sent;
        for (int i = 0; i < 150; ++i) {  // 3 s
            SSyntheticPacket packet;
            packet.type = 2;
            packet.time = 3'000'000 + i * 20'000;  // from the first key frame on
            for (int b = 0; b < framesPerPacket * bytesPerFrame; ++b)
                packet.bytes.push_back(static_cast<char>((i * 131 + b * 7) & 0xFF));
            sent += packet.bytes;
            audio.push_back(packet);
        }
        const std::string base = std::string("pcm") + (withVideo ? "av" : "a");
        ASSERT_TRUE(RecordPackets(setup, m_dir.FileW(base), &m_source,
                                  withVideo ? MergeByTime(m_video.packets, audio) : audio));
        const std::string path = m_dir.File(base + ".mp4");
        const auto rows = Boxes(path);
        EXPECT_TRUE(RowsOf(rows, "esds").empty());
        const auto probe = Probe(path);
        ASSERT_FALSE(probe.empty());
        const std::string prefix = StreamPrefixes(probe).at("audio");
        EXPECT_EQ(probe.at(prefix + "codec_name"), c.codec);
        EXPECT_EQ(probe.at(prefix + "sample_rate"), std::to_string(c.rate));
        EXPECT_EQ(probe.at(prefix + "channels"), std::to_string(c.channels));
        EXPECT_NEAR(std::stod(probe.at(prefix + "duration")), 3.0, 0.0005);
        EXPECT_EQ(DecodeErrors(path), "");
        const std::string copied = CopiedAudio(m_dir, path);
        EXPECT_EQ(copied.size(), sent.size());
        EXPECT_TRUE(copied == sent);
        std::vector<std::string> entries;
        for (const auto& row : RowsOf(rows, "box"))
            if (row.size() > 2 && row[1] == "99") entries.push_back(row[2]);
        const std::string entry = std::string(c.entry) == "raw " ? "raw" : c.entry;
        EXPECT_EQ(entries,
                  withVideo ? (std::vector<std::string>{"avc1", entry}) : (std::vector<std::string>{entry}));
        // The audio media time is the sample count.
        EXPECT_EQ(RowsOf(rows, "mdhd").back()[3], std::to_string(3 * c.rate));
        if (withVideo) {
            EXPECT_EQ(probe.at(StreamPrefixes(probe).at("video") + "nb_read_frames"),
                      std::to_string(m_video.frames));
        }
    }
}

std::string PcmCaseName(const ::testing::TestParamInfo<SPcmCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Codings, MP4PcmAudioTest,
    ::testing::Values(SPcmCase{"Pcm16Mono", kCompressionPCM, 8000, 1, 2, "sowt", "pcm_s16le"},
                      SPcmCase{"Pcm16Stereo", kCompressionPCM, 16000, 2, 2, "sowt", "pcm_s16le"},
                      SPcmCase{"Pcm8", kCompressionPCM, 8000, 1, 1, "raw ", "pcm_u8"},
                      SPcmCase{"MuLaw", kCompressionPCMU, 8000, 1, 1, "ulaw", "pcm_mulaw"},
                      SPcmCase{"ALaw", kCompressionPCMA, 8000, 1, 1, "alaw", "pcm_alaw"}),
    PcmCaseName);

}  // namespace
