// The FLV writer: files of synthetic H.264 and AAC read back by ffprobe and decoded by ffmpeg, the tag
// layout and index entries as Python's struct reads them, sequence parameter changes, audio formats.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "recording/FLVFileFormatWriter.h"
#include "tests/recording/BFrameMedia.h"
#include "tests/recording/WriterTestSupport.h"
#include "tests/support/MemoryLogger.h"

namespace {

struct STag {
    uint64_t position = 0;
    int type = 0;
    uint32_t dataSize = 0;
    uint32_t timestamp = 0;
    uint32_t previous = 0;
    std::string head;
};

struct SFlvListing {
    int flags = -1;
    std::vector<STag> tags;
    std::string end;
};

SFlvListing ListTags(const std::string& path) {
    SFlvListing listing;
    for (const std::string& line : Lines(RunTool(Script("flv_tags.py") + " " + path))) {
        std::istringstream in(line);
        std::string first;
        in >> first;
        if (first == "header") {
            int version, size, previous;
            in >> version >> listing.flags >> size >> previous;
        } else if (first == "end" || first == "bad") {
            listing.end = line;
        } else {
            STag tag;
            tag.position = std::stoull(first);
            in >> tag.type >> tag.dataSize >> tag.timestamp >> tag.previous >> tag.head;
            listing.tags.push_back(tag);
        }
    }
    return listing;
}

class FLVFileFormatWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_video = MakeH264(m_dir.Path().string(), 160, 120, 25, 25, 25, 2'000'000);
        ASSERT_TRUE(m_video.error.empty()) << m_video.error;
        m_audio = MakeAac(m_dir.Path().string(), 16000, 1.0, 2'000'000);
        ASSERT_TRUE(m_audio.error.empty()) << m_audio.error;
        m_source.SetHeader(5, 1, 0, m_video.avcC);
        m_source.SetHeader(5, 2, 0, m_audio.asc);
    }
    SRecordingSetup RecordingSetup(bool audio, bool video) const {
        SRecordingSetup setup;
        setup.fileType = rftFLV;
        setup.extension = u".flv";
        setup.audioIndex = audio ? 0 : -1;
        setup.videoIndex = video ? 0 : -1;
        setup.audio = AudioDescription(kCompressionAAC, 16000);
        setup.video = H264Description(160, 120, 25);
        return setup;
    }

    ScratchDirectory m_dir;
    SSyntheticVideo m_video;
    SSyntheticAudio m_audio;
    CFakeStreamHeaderSource m_source;
};

TEST_F(FLVFileFormatWriterTest, AudioAndVideoRecordingIsReadAndDecodedByFfmpeg) {
    ASSERT_TRUE(RecordPackets(RecordingSetup(true, true), m_dir.FileW("both"), &m_source,
                              MergeByTime(m_video.packets, m_audio.packets)));
    const std::string path = m_dir.File("both.flv");
    const auto probe = Probe(path);
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe.at("format.nb_streams"), "2");
    std::map<std::string, std::string> byType;
    for (int i = 0; i < 2; ++i) {
        const std::string prefix = "streams.stream." + std::to_string(i) + ".";
        byType[probe.at(prefix + "codec_type")] = prefix;
    }
    EXPECT_EQ(probe.at(byType["video"] + "codec_name"), "h264");
    EXPECT_EQ(probe.at(byType["video"] + "width"), "160");
    EXPECT_EQ(probe.at(byType["video"] + "nb_read_frames"), std::to_string(m_video.frames));
    EXPECT_EQ(probe.at(byType["audio"] + "codec_name"), "aac");
    EXPECT_EQ(probe.at(byType["audio"] + "sample_rate"), "16000");
    EXPECT_EQ(probe.at(byType["audio"] + "nb_read_frames"), std::to_string(m_audio.frames));
    EXPECT_NEAR(std::stod(probe.at("format.duration")), 1.0, 0.1);
    EXPECT_EQ(DecodeErrors(path), "");

    // Interleaved: media tag timestamps never go back; every media tag has its index entry.
    const SFlvListing listing = ListTags(path);
    EXPECT_EQ(listing.flags, 0x05);
    EXPECT_EQ(listing.end, "end 0");
    ASSERT_GE(listing.tags.size(), 2u);
    EXPECT_EQ(listing.tags[0].head.substr(0, 4), "af00");  // AAC sequence header first
    EXPECT_EQ(listing.tags[1].head.substr(0, 4), "1700");  // then the AVC one
    const auto entries = ReadIndexEntries(m_dir.FileW("both.mif"));
    ASSERT_EQ(entries.size(), listing.tags.size() - 2 + 1);
    uint32_t last = 0;
    for (size_t i = 2; i < listing.tags.size(); ++i) {
        const STag& tag = listing.tags[i];
        EXPECT_GE(tag.timestamp, last);
        last = tag.timestamp;
        const SRecordIndexEntry& entry = entries[i - 2];
        EXPECT_EQ(entry.m_qwPosition, tag.position);
        EXPECT_EQ(entry.m_dwValue, tag.dataSize + 15);
        EXPECT_EQ(entry.m_bMediaType, tag.type == 9 ? 1 : 2);
        EXPECT_EQ(static_cast<int64_t>(tag.timestamp), entry.m_iTime / 1000);
    }
}

TEST_F(FLVFileFormatWriterTest, AudioOnlyAacHasOneSequenceHeaderAndFrameTagsAFrameApart) {
    ASSERT_TRUE(RecordPackets(RecordingSetup(true, false), m_dir.FileW("mic"), &m_source, m_audio.packets));
    const SFlvListing listing = ListTags(m_dir.File("mic.flv"));
    EXPECT_EQ(listing.flags, 0x04);
    ASSERT_EQ(listing.tags.size(), m_audio.packets.size() + 1);
    EXPECT_EQ(listing.tags[0].head, "af00" + Hex(std::string(m_audio.asc.begin(), m_audio.asc.end())));
    for (size_t i = 1; i < listing.tags.size(); ++i) {
        EXPECT_EQ(listing.tags[i].type, 8);
        EXPECT_EQ(listing.tags[i].head.substr(0, 4), "af01");
        // The ADTS header is gone: 2 bytes of tag header and the raw frame.
        EXPECT_EQ(listing.tags[i].dataSize, 2 + m_audio.packets[i - 1].bytes.size() - 7);
        EXPECT_EQ(listing.tags[i].timestamp, (i - 1) * 1'024'000 / 16000);
    }
    const auto probe = Probe(m_dir.File("mic.flv"));
    EXPECT_EQ(probe.at("streams.stream.0.codec_name"), "aac");
    EXPECT_EQ(DecodeErrors(m_dir.File("mic.flv")), "");
}

TEST_F(FLVFileFormatWriterTest, VideoOnlyRecordingKeepsEveryFrameAndSkipsTheParameterSets) {
    ASSERT_TRUE(RecordPackets(RecordingSetup(false, true), m_dir.FileW("cam"), &m_source, m_video.packets));
    const std::string path = m_dir.File("cam.flv");
    const auto probe = Probe(path);
    EXPECT_EQ(probe.at("streams.stream.0.codec_name"), "h264");
    EXPECT_EQ(probe.at("streams.stream.0.nb_read_frames"), std::to_string(m_video.frames));
    EXPECT_EQ(DecodeErrors(path), "");
    const SFlvListing listing = ListTags(path);
    EXPECT_EQ(listing.flags, 0x01);
    // Parameter sets are in the sequence header only.
    size_t parameterSets = 0;
    for (const SSyntheticPacket& packet : m_video.packets) parameterSets += (packet.flags & 0x10) != 0;
    ASSERT_EQ(listing.tags.size(), 1 + m_video.packets.size() - parameterSets);
    EXPECT_EQ(listing.tags[1].timestamp, 0u);  // counted from the first packet
}

TEST_F(FLVFileFormatWriterTest, KeyFrameOfThousandBytesMakesTagOfDataSize1005) {
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftFLV);
    const SRecordingSetup setup = RecordingSetup(false, true);
    ASSERT_TRUE(writer->Create(m_dir.FileW("k"), u".flv", u".mif"));
    writer->SetMessagingManagement(&m_source);
    writer->SetChannels(5, -1, 0);
    writer->SetVideoDescription(setup.video);
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
    std::string frame(1000, '\x11');
    frame.replace(0, 5, std::string("\0\0\0\1\x65", 5));
    writer->SetCurrentPacket(1, 100, 0x08 | 0x03);
    EXPECT_EQ(writer->Write(frame.data(), 1000), 1000);
    writer->SetCurrentPacket(1, 40'100, 0x03);
    EXPECT_EQ(writer->Write(frame.data(), 1000), 1000);
    writer->Close();
    writer->SetMessagingManagement(nullptr);
    const SFlvListing listing = ListTags(m_dir.File("k.flv"));
    ASSERT_EQ(listing.tags.size(), 3u);
    EXPECT_EQ(listing.tags[1].dataSize, 1005u);
    EXPECT_EQ(listing.tags[1].previous, 1016u);
    EXPECT_EQ(listing.tags[1].head, "1701000000000003e4");
    EXPECT_EQ(listing.tags[2].head, "2701000000000003e4");
    EXPECT_EQ(listing.tags[2].timestamp, 40u);
    const auto entries = ReadIndexEntries(m_dir.FileW("k.mif"));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].m_dwValue, 1020u);
    EXPECT_EQ(entries[0].m_dwFlags, kRecordIndexFlagKeyFrame);
    EXPECT_EQ(entries[1].m_iTime, 40'000);
}

TEST_F(FLVFileFormatWriterTest, RepeatedSpsIsSkippedAndAChangedOneClosesTheFile) {
    CMemoryLogger logger;
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftFLV);
    ASSERT_TRUE(writer->Create(m_dir.FileW("s"), u".flv", u".mif"));
    writer->SetMessagingManagement(&m_source);
    writer->SetLogger(&logger);
    writer->SetChannels(5, -1, 0);
    writer->SetVideoDescription(H264Description(160, 120, 25));
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
    const std::string sps = m_video.packets[0].bytes;
    ASSERT_EQ(sps[4] & 0x1F, 7);
    for (int i = 0; i < 2; ++i) {
        writer->SetCurrentPacket(1, i * 40'000, 0x10 | 0x03);
        EXPECT_EQ(writer->Write(sps.data(), static_cast<int32_t>(sps.size())),
                  static_cast<int32_t>(sps.size()));
        EXPECT_TRUE(writer->IsOpen());
    }
    EXPECT_FALSE(logger.Contains(u"Video sequence parameters changed; closing the FLV file"));
    std::string changed = sps;
    changed.back() = static_cast<char>(changed.back() ^ 0x01);
    writer->SetCurrentPacket(1, 80'000, 0x10 | 0x03);
    writer->Write(changed.data(), static_cast<int32_t>(changed.size()));
    EXPECT_FALSE(writer->IsOpen());
    EXPECT_TRUE(logger.Contains(u"Video sequence parameters changed; closing the FLV file"));
    writer->SetLogger(nullptr);
    writer->SetMessagingManagement(nullptr);
    // Header and the AVC sequence header only.
    EXPECT_EQ(ListTags(m_dir.File("s.flv")).tags.size(), 1u);
}

TEST_F(FLVFileFormatWriterTest, AudioFormatsFlvCannotStateAreNotRecorded) {
    struct Case {
        int32_t compression;
        int32_t rate;
        int32_t sampleSize;
        bool recorded;
        const char* formatByte;  // hex of the tag header for PCM and G.711
    };
    const Case cases[] = {
        {kCompressionPCMA, 8000, 1, true, "72"},   // G.711 A-law: format 7, 16-bit flag, mono
        {kCompressionPCMU, 8000, 1, true, "82"},   // µ-law: format 8
        {kCompressionPCMA, 16000, 1, false, ""},  // G.711 at a rate FLV cannot state
        {kCompressionPCM, 22050, 2, true, "3a"},  // format 3, rate 2, 16-bit, mono
        {kCompressionPCM, 44100, 1, true, "3c"},  // 8-bit
        {kCompressionPCM, 8000, 2, false, ""},    // a rate FLV cannot state as linear PCM
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compression * 100000 + c.rate);
        SRecordingSetup setup = RecordingSetup(true, false);
        setup.audio = AudioDescription(c.compression, c.rate, 1, c.sampleSize);
        CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftFLV);
        ASSERT_TRUE(writer->Create(m_dir.FileW("pcm"), u".flv", u".mif"));
        writer->SetChannels(5, 0, -1);
        writer->SetAudioDescription(setup.audio);
        writer->Prepare();
        ASSERT_TRUE(writer->WriteFileHeader());
        const std::string samples(c.rate / 50 * c.sampleSize, '\x10');
        writer->SetCurrentPacket(2, 0, 0x03);
        EXPECT_EQ(writer->Write(samples.data(), static_cast<int32_t>(samples.size())) != 0, c.recorded);
        writer->Close();
        const SFlvListing listing = ListTags(m_dir.File("pcm.flv"));
        ASSERT_EQ(listing.tags.size(), c.recorded ? 1u : 0u);
        if (c.recorded) {
            EXPECT_EQ(listing.tags[0].head.substr(0, 2), c.formatByte);
        }
    }
}

TEST_F(FLVFileFormatWriterTest, Pcm22kIsReadAsLinearPcmByFfprobe) {
    SRecordingSetup setup = RecordingSetup(true, false);
    setup.audio = AudioDescription(kCompressionPCM, 22050, 1, 2);
    std::vector<SSyntheticPacket> packets;
    for (int i = 0; i < 10; ++i) {
        SSyntheticPacket packet;
        packet.type = 2;
        packet.time = i * 100'000;
        packet.bytes.assign(4410, '\0');
        for (size_t j = 0; j < packet.bytes.size(); ++j) packet.bytes[j] = static_cast<char>(j * 3);
        packets.push_back(packet);
    }
    ASSERT_TRUE(RecordPackets(setup, m_dir.FileW("lin"), nullptr, packets));
    const auto probe = Probe(m_dir.File("lin.flv"));
    EXPECT_EQ(probe.at("streams.stream.0.codec_name"), "pcm_s16le");
    EXPECT_EQ(probe.at("streams.stream.0.sample_rate"), "22050");
    EXPECT_EQ(DecodeErrors(m_dir.File("lin.flv")), "");
}

// Linear PCM is format 3 at the rates FLV can state; at any other rate (8 and 16 kHz, whose codes 5
// and 4 name Nellymoser), and for audio FLV does not carry, the audio is left out and the video
// recorded as it would be alone.
TEST_F(FLVFileFormatWriterTest, PcmIsLinearPcmAtTheRatesFlvStatesAndLeftOutAtOthers) {
    struct Case {
        int32_t compression;
        int32_t rate;
        const char* probedRate;  // null: the audio is left out
    };
    const Case cases[] = {{kCompressionPCM, 5512, "5512"},   {kCompressionPCM, 11025, "11025"},
                          {kCompressionPCM, 22050, "22050"}, {kCompressionPCM, 44100, "44100"},
                          {kCompressionPCM, 8000, nullptr},  {kCompressionPCM, 16000, nullptr},
                          {kCompressionPCMA, 16000, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compression * 100000 + c.rate);
        SRecordingSetup setup = RecordingSetup(true, true);
        setup.audio = AudioDescription(c.compression, c.rate, 1, 2);
        std::vector<SSyntheticPacket> pcm;
        for (int i = 0; i < 50; ++i) {  // 1 s of 20 ms packets
            SSyntheticPacket packet;
            packet.type = 2;
            packet.time = 2'000'000 + i * 20'000;
            packet.bytes.assign(static_cast<size_t>(c.rate) / 50 * 2, '\0');
            for (size_t j = 0; j < packet.bytes.size(); ++j) packet.bytes[j] = static_cast<char>(j * 7);
            pcm.push_back(packet);
        }
        CMemoryLogger logger;
        CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftFLV);
        ASSERT_TRUE(writer->Create(m_dir.FileW("rate"), u".flv", u".mif"));
        writer->SetMessagingManagement(&m_source);
        writer->SetLogger(&logger);
        writer->SetChannels(5, 0, 0);
        writer->SetAudioDescription(setup.audio);
        writer->SetVideoDescription(setup.video);
        writer->Prepare();
        ASSERT_TRUE(writer->WriteFileHeader());
        for (const SSyntheticPacket& packet : MergeByTime(m_video.packets, pcm)) {
            writer->SetCurrentPacket(packet.type, packet.time, packet.flags);
            writer->Write(packet.bytes.data(), static_cast<int32_t>(packet.bytes.size()));
        }
        writer->Close();
        writer->SetLogger(nullptr);
        writer->SetMessagingManagement(nullptr);

        const std::string path = m_dir.File("rate.flv");
        const auto probe = Probe(path);
        ASSERT_FALSE(probe.empty());
        auto byType = StreamPrefixes(probe);
        EXPECT_EQ(probe.at(byType["video"] + "nb_read_frames"), std::to_string(m_video.frames));
        EXPECT_EQ(DecodeErrors(path), "");
        size_t leftOut = 0;
        for (const auto& entry : logger.Entries())
            leftOut += entry.Text == u"Audio format not supported by FLV; audio left out of the file";
        if (c.probedRate) {
            EXPECT_EQ(probe.at("format.nb_streams"), "2");
            EXPECT_EQ(probe.at(byType["audio"] + "codec_name"), "pcm_s16le");
            EXPECT_EQ(probe.at(byType["audio"] + "sample_rate"), c.probedRate);
            EXPECT_EQ(ListTags(path).flags, 0x05);
            EXPECT_EQ(leftOut, 0u);
        } else {
            EXPECT_EQ(probe.at("format.nb_streams"), "1");
            EXPECT_EQ(byType.count("audio"), 0u);
            EXPECT_EQ(ListTags(path).flags, 0x01);
            EXPECT_EQ(leftOut, 1u);
        }
    }
}

TEST_F(FLVFileFormatWriterTest, MissingCodecHeaderHoldsMediaBackUntilItArrives) {
    CFakeStreamHeaderSource empty;
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftFLV);
    ASSERT_TRUE(writer->Create(m_dir.FileW("late"), u".flv", u".mif"));
    writer->SetMessagingManagement(&empty);
    writer->SetChannels(5, -1, 0);
    writer->SetVideoDescription(H264Description(160, 120, 25));
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
    const SSyntheticPacket& idr = m_video.packets[2];
    writer->SetCurrentPacket(1, idr.time, idr.flags);
    EXPECT_EQ(writer->Write(idr.bytes.data(), static_cast<int32_t>(idr.bytes.size())), 0);
    empty.SetHeader(5, 1, 0, m_video.avcC);
    EXPECT_EQ(writer->Write(idr.bytes.data(), static_cast<int32_t>(idr.bytes.size())),
              static_cast<int32_t>(idr.bytes.size()));
    writer->Close();
    writer->SetMessagingManagement(nullptr);
    EXPECT_EQ(ListTags(m_dir.File("late.flv")).tags.size(), 2u);
}

TEST_F(FLVFileFormatWriterTest, CodecHeaderBlockWritesOnlyTheSequenceHeadersAndTimesStartAtTheFirstPacket) {
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftFLV);
    ASSERT_TRUE(writer->Create(m_dir.FileW("hb"), u".flv", u".mif"));
    writer->SetMessagingManagement(&m_source);
    writer->SetChannels(5, -1, 0);
    writer->SetVideoDescription(H264Description(160, 120, 25));
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
    EXPECT_EQ(writer->Write("\x01\x02\x03", 3), 3);  // the recorder's codec header block
    const SSyntheticPacket& idr = m_video.packets[2];
    writer->SetCurrentPacket(1, 9'000'000, idr.flags);
    writer->Write(idr.bytes.data(), static_cast<int32_t>(idr.bytes.size()));
    writer->Close();
    writer->SetMessagingManagement(nullptr);
    const SFlvListing listing = ListTags(m_dir.File("hb.flv"));
    ASSERT_EQ(listing.tags.size(), 2u);
    EXPECT_EQ(listing.tags[1].timestamp, 0u);
}

// H.264 with B-frames as a device sends it, whole access units (delimiter, parameter sets, SEI and
// slice) or one unit per packet: every frame is kept from the first key frame on, each video tag
// carries the composition time of its picture, ffmpeg decodes the file strictly, and the decoded
// frames come out at increasing presentation times. A recording that ends before the last P-frame's
// B-frames arrive still keeps that P-frame.
TEST_F(FLVFileFormatWriterTest, BFramesGetCompositionTimesAndDecodeStrictlyInPresentationOrder) {
    const live_samples::SSamples samples = live_samples::Make(m_dir, 2);
    ASSERT_GE(samples.iVideoFrames, 40);
    m_source.SetHeader(5, 1, 0, bframes::Bytes(samples.avcRecord));
    m_source.SetHeader(5, 2, 0, bframes::Bytes(samples.aacConfig));
    for (const bframes::SCase& c : bframes::Cases()) {
        SCOPED_TRACE(c.name);
        std::string path;
        int expected = 0;
        ASSERT_NO_FATAL_FAILURE(bframes::RecordCase(c, RecordingSetup(c.audio, true), ".flv", m_dir, &m_source,
                                                    samples, &path, &expected));

        // The first video tag is the first key frame; B-frames make some composition times non-zero.
        const SFlvListing listing = ListTags(path);
        int videoTags = 0, composed = 0;
        for (const STag& tag : listing.tags) {
            if (tag.type != 9 || tag.head.substr(2, 2) != "01") continue;
            if (videoTags++ == 0) {
                EXPECT_EQ(tag.head.substr(0, 4), "1701") << c.name;
            }
            composed += tag.head.substr(4, 6) != "000000";
        }
        EXPECT_EQ(videoTags, expected) << c.name;
        EXPECT_GT(composed, 0) << c.name;
    }
}

// A device that sends whole access units brings changed sequence parameters together with the key
// frame they belong to: the file closes, and that key frame opens the next file, so both files keep
// every frame and decode strictly.
TEST_F(FLVFileFormatWriterTest, KeyFrameThatBringsNewSequenceParametersOpensTheNextFile) {
    const SSyntheticVideo second = MakeH264(m_dir.Path().string(), 176, 144, 25, 25, 25, 3'000'000);
    ASSERT_TRUE(second.error.empty()) << second.error;
    std::vector<SSyntheticPacket> packets = bframes::JoinParameterSets(m_video.packets);
    const std::vector<SSyntheticPacket> more = bframes::JoinParameterSets(second.packets);
    packets.insert(packets.end(), more.begin(), more.end());
    int files = 0;
    ASSERT_NO_FATAL_FAILURE(bframes::RecordAcrossSequenceChange(rftFLV, u".flv", m_dir, m_source, packets,
                                                                second.avcC, nullptr, &files));
    ASSERT_EQ(files, 2);
    bframes::ExpectPartsDecode(
        m_dir, {{"part0.flv", "160", m_video.frames}, {"part1.flv", "176", second.frames}}, true);
    // The carried key frame comes first, and times count from it.
    const SFlvListing secondListing = ListTags(m_dir.File("part1.flv"));
    ASSERT_GE(secondListing.tags.size(), 2u);
    EXPECT_EQ(secondListing.tags[1].head.substr(0, 4), "1701");
    EXPECT_EQ(secondListing.tags[1].timestamp, 0u);
    EXPECT_EQ(secondListing.tags[2].timestamp, 40u);
}

// A device reached over the network sends whole access units, so a key frame comes in one packet with
// the parameter sets in front of it, flagged as a parameter-set packet. It is a picture, not a packet
// to skip: skipping it lost every key frame that carried parameter sets, so a file started at the
// first key frame without them (the second one, from an encoder that sends them with the first only).
TEST_F(FLVFileFormatWriterTest, FirstKeyFrameThatCarriesTheParameterSetsStartsTheFile) {
    const SSyntheticVideo video = MakeH264(m_dir.Path().string(), 160, 120, 25, 50, 25, 2'000'000);
    ASSERT_TRUE(video.error.empty()) << video.error;
    m_source.SetHeader(5, 1, 0, video.avcC);
    const std::vector<SSyntheticPacket> packets = bframes::JoinParameterSets(video.packets);
    ASSERT_EQ(packets[0].flags & 0x18, 0x18u);
    ASSERT_TRUE(RecordPackets(RecordingSetup(false, true), m_dir.FileW("net"), &m_source, packets));
    const std::string path = m_dir.File("net.flv");
    EXPECT_EQ(Probe(path).at("streams.stream.0.nb_read_frames"), std::to_string(video.frames));
    EXPECT_EQ(bframes::StrictDecodeErrors(path), "");
    const SFlvListing listing = ListTags(path);
    ASSERT_EQ(listing.tags.size(), 1u + video.frames);
    EXPECT_EQ(listing.tags[1].head.substr(0, 4), "1701");
    EXPECT_EQ(listing.tags[1].timestamp, 0u);
}

// A device reached over the network: the stream learns the AAC header only from the first audio
// packet, which comes after the first key frame. The file starts with the video; the AAC sequence
// header tag comes at the first audio frame's time, ahead of it; every frame of both is kept. When the
// header never comes, the video is whole and no AAC frame is written.
TEST_F(FLVFileFormatWriterTest, AacHeaderLearnedAfterTheFirstKeyFrameFollowsTheVideoStart) {
    const std::vector<SSyntheticPacket> packets =
        MergeByTime(m_video.packets, Shifted(m_audio.packets, 100'000));
    for (const bool learned : {true, false}) {
        SCOPED_TRACE(learned ? "learned" : "never");
        CFakeStreamHeaderSource source;
        source.SetHeader(5, 1, 0, m_video.avcC);
        const std::string name = learned ? "learned" : "never";
        ASSERT_TRUE(RecordPackets(RecordingSetup(true, true), m_dir.FileW(name), &source, packets,
                                  learned ? LearnAudioHeaderAtFirstAudio(source, 5, m_audio.asc)
                                          : std::function<void(const SSyntheticPacket&)>()));
        const std::string path = m_dir.File(name + ".flv");
        const SFlvListing listing = ListTags(path);
        EXPECT_EQ(listing.end, "end 0");
        ASSERT_GE(listing.tags.size(), 2u);
        EXPECT_EQ(listing.tags[0].head.substr(0, 4), "1700");
        size_t sequence = 0, audioFrames = 0, videoFrames = 0, media = 0;
        uint32_t last = 0;
        for (size_t i = 1; i < listing.tags.size(); ++i) {
            const STag& tag = listing.tags[i];
            EXPECT_GE(tag.timestamp, last) << i;  // the late sequence header keeps the order
            last = tag.timestamp;
            const std::string kind = tag.head.substr(0, 4);
            if (kind == "af00") {
                EXPECT_EQ(audioFrames, 0u);
                EXPECT_EQ(tag.head, "af00" + Hex(std::string(m_audio.asc.begin(), m_audio.asc.end())));
                EXPECT_EQ(tag.timestamp, 100u);
                ++sequence;
            } else {
                ++(tag.type == 8 ? audioFrames : videoFrames);
                ++media;
            }
        }
        EXPECT_EQ(sequence, learned ? 1u : 0u);
        EXPECT_EQ(audioFrames, learned ? m_audio.packets.size() : 0u);
        EXPECT_EQ(videoFrames, static_cast<size_t>(m_video.frames));
        // Media tags only are indexed, and the End Of Stream entry.
        EXPECT_EQ(ReadIndexEntries(m_dir.FileW(name + ".mif")).size(), media + 1);
        const auto probe = Probe(path);
        ASSERT_FALSE(probe.empty());
        auto byType = StreamPrefixes(probe);
        ASSERT_TRUE(byType.count("video"));
        EXPECT_EQ(probe.at(byType["video"] + "nb_read_frames"), std::to_string(m_video.frames));
        if (learned) {
            ASSERT_TRUE(byType.count("audio"));
            EXPECT_EQ(probe.at(byType["audio"] + "nb_read_frames"), std::to_string(m_audio.frames));
            EXPECT_EQ(DecodeErrors(path), "");
        }
    }
}

}  // namespace
