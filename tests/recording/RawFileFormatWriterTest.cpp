// The writer factory, the raw writer (payloads back to back, one index entry each; ffprobe reads the
// H.264 stream back) and the WAV writer (the canonical header as Python's struct and ffprobe read it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/WaveHeader.h"
#include "recording/FileFormatWriterFactory.h"
#include "recording/RawFileFormatWriter.h"
#include "tests/recording/SyntheticMedia.h"
#include "tests/recording/WriterTestSupport.h"

namespace {

// Types 1 to 5 have a writer; 0, 6 and -1 lie just outside that range or below zero and must give
// an empty pointer instead of a default writer.
TEST(FileFormatWriterFactoryTest, EveryKnownTypeGivesItsWriterAndOthersNothing) {
    struct Case {
        int32_t type;
        bool made;
    };
    const Case cases[] = {{0, false}, {1, true}, {2, true},  {3, true},
                          {4, true},  {5, true}, {6, false}, {-1, false}};
    for (const Case& c : cases) {
        CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(c.type);
        EXPECT_EQ(static_cast<bool>(writer), c.made) << c.type;
        // An empty result is right for some cases and mustn't be dereferenced below.
        if (!writer) continue;
        EXPECT_EQ(writer->GetFileType(), c.type);
        const bool isRaw = dynamic_cast<CRawFileFormatWriter*>(writer.Get()) != nullptr;
        const bool isWav = dynamic_cast<CWAVFileFormatWriter*>(writer.Get()) != nullptr;
        // The WAV writer derives from the raw one, so the raw cast succeeds for both types and
        // only the second cast tells them apart. For the other types both casts must fail.
        EXPECT_EQ(isRaw, c.type == rftRaw || c.type == rftWAV) << c.type;
        EXPECT_EQ(isWav, c.type == rftWAV) << c.type;
    }
}

TEST(FileFormatWriterFactoryTest, TheHolderHasTheOnlyReference) {
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftRaw);
    ASSERT_TRUE(writer);
    // A reference left over in the factory would make this 3. The Release below restores the
    // count, so the holder frees the writer as usual.
    EXPECT_EQ(writer->AddRef(), 2);
    EXPECT_EQ(writer->Release(), 1);
}

TEST(RawFileFormatWriterTest, H264PacketsAreStoredAsReceivedAndFfprobeCountsTheFrames) {
    ScratchDirectory dir;
    const SSyntheticVideo video = MakeH264(dir.Path().string(), 160, 120, 25, 25, 25, 5'000'000);
    ASSERT_TRUE(video.error.empty()) << video.error;
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftRaw);
    // The calls keep the order in which a recording is made: create the files, set the channels,
    // prepare, write the header, and then the packets.
    ASSERT_TRUE(writer->Create(dir.FileW("cam"), u".H264", u".mif"));
    writer->SetChannels(3, -1, 0);
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
    std::string expected;
    for (const SSyntheticPacket& packet : video.packets) {
        // Write gets only bytes, so the type, time and flags for the index entry have to be set
        // before each call.
        writer->SetCurrentPacket(packet.type, packet.time, packet.flags);
        ASSERT_EQ(writer->Write(packet.bytes.data(), static_cast<int32_t>(packet.bytes.size())),
                  static_cast<int32_t>(packet.bytes.size()));
        expected += packet.bytes;
    }
    writer->Close();

    EXPECT_EQ(ReadBytesFromFile(dir.File("cam.H264")), expected);
    const auto entries = ReadIndexEntries(dir.FileW("cam.mif"));
    // Closing adds one entry, the end-of-stream mark, after those of the packets.
    ASSERT_EQ(entries.size(), video.packets.size() + 1);
    uint64_t position = 0;
    for (size_t i = 0; i < video.packets.size(); ++i) {
        const SSyntheticPacket& packet = video.packets[i];
        EXPECT_EQ(entries[i].m_qwPosition, position);
        EXPECT_EQ(entries[i].m_dwValue, packet.bytes.size());
        // Index times count from the first packet, so the first entry is at 0 whatever timestamp
        // the stream began with.
        EXPECT_EQ(entries[i].m_iTime, packet.time - video.packets[0].time);
        // The flags are renumbered on the way into the index: packet bit 0x08 becomes 1 for a key
        // frame, and 0x10 becomes 2 for a parameter set.
        EXPECT_EQ(entries[i].m_dwFlags & kRecordIndexFlagKeyFrame, (packet.flags & 0x08) ? 1u : 0u);
        EXPECT_EQ(entries[i].m_dwFlags & kRecordIndexFlagParameterSet, (packet.flags & 0x10) ? 2u : 0u);
        position += packet.bytes.size();
    }
    EXPECT_EQ(entries.back().m_bMediaType, kRecordIndexMediaEndOfStream);

    // A raw stream has no container to recognize it by, so the format is named for ffprobe.
    const auto probe = Probe(dir.File("cam.H264"), "h264");
    EXPECT_EQ(probe.at("streams.stream.0.codec_name"), "h264");
    EXPECT_EQ(probe.at("streams.stream.0.nb_read_frames"), std::to_string(video.frames));
    // An empty string means that decoding the whole file brought up no error.
    EXPECT_EQ(DecodeErrors(dir.File("cam.H264"), "h264"), "");
}

TEST(RawFileFormatWriterTest, CodecHeaderBlockBeforeAnyPacketIsUnitZeroAtTimeZero) {
    ScratchDirectory dir;
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftRaw);
    ASSERT_TRUE(writer->Create(dir.FileW("mic"), u".AAC", u".mif"));
    const std::string header = "\x12\x10";
    // The header block goes through the same Write as a packet, so it too gets an index entry.
    EXPECT_EQ(writer->Write(header.data(), 2), 2);  // no current packet yet: media type 0
    writer->SetCurrentPacket(2, 7'000'000, 0);
    EXPECT_EQ(writer->Write("abcd", 4), 4);
    writer->Close();
    const auto entries = ReadIndexEntries(dir.FileW("mic.mif"));
    // The three entries are the header block, the one packet and the end-of-stream mark.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].m_bMediaType, 0);
    EXPECT_EQ(entries[0].m_iTime, 0);
    EXPECT_EQ(entries[0].m_dwValue, 2u);
    // The first-packet time stayed 0: the packet's own timestamp.
    EXPECT_EQ(entries[1].m_iTime, 7'000'000);
    // The packet begins right after the two header bytes.
    EXPECT_EQ(entries[1].m_qwPosition, 2u);
}

TEST(RawFileFormatWriterTest, WritingAfterCloseTakesNothing) {
    ScratchDirectory dir;
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftRaw);
    ASSERT_TRUE(writer->Create(dir.FileW("x"), u".raw", u".mif"));
    writer->Close();
    writer->Close();  // twice, as the recorder and its assembler both close it
    // A closed writer reports 0 bytes taken, so a caller can tell from the count that nothing was
    // stored.
    EXPECT_EQ(writer->Write("abc", 3), 0);
}

class WAVFileFormatWriterTest : public ::testing::Test {
  protected:
    // 8 kHz mono 16-bit PCM: `bytes` of a ramp, in packets of 320 bytes (20 ms).
    void Record(const std::u16string& key, uint32_t bytes) {
        CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftWAV);
        ASSERT_TRUE(writer->Create(m_dir.FileW("voice"), u".WAV", u".mif"));
        SAudioChannelInfo audio;
        audio.SampleRate = 8000;
        audio.NumberOfChannels = 1;
        audio.ChannelSampleSize = 2;
        audio.CompressionAlgorithm = kCompressionPCM;
        writer->SetAudioDescription(audio);
        writer->SetChannels(1, 0, -1);
        // Encryption is on just when a key is given. It is set before the file header is written
        // because the header is enciphered along with the samples.
        writer->SetEncryption(!key.empty(), key);
        writer->Prepare();
        ASSERT_TRUE(writer->WriteFileHeader());
        std::string pcm(bytes, '\0');
        for (uint32_t i = 0; i < bytes; ++i) pcm[i] = static_cast<char>(i * 7);
        for (uint32_t offset = 0; offset < bytes; offset += 320) {
            // One byte lasts 62.5 microseconds, so offset 320 gives 320 * 62,500 / 1000 = 20,000.
            // Multiplying first keeps the half, and the product fits 32 bits for offsets up to
            // 68,719.
            writer->SetCurrentPacket(2, offset * 62'500 / 1000, 0);  // 2 bytes per sample at 8 kHz
            // The last packet may be short: 1000 bytes go out as 320, 320, 320 and 40.
            const uint32_t n = std::min<uint32_t>(320, bytes - offset);
            ASSERT_EQ(writer->Write(pcm.data() + offset, static_cast<int32_t>(n)), static_cast<int32_t>(n));
        }
        // The header went out before the amount of data was known, so its size fields can be
        // relied on only once the writer is closed.
        writer->Close();
        // A failed ASSERT above leaves only this helper and not the test that called it. `m_pcm`
        // then stays empty, and the comparisons in the test fail as well.
        m_pcm = pcm;
    }

    ScratchDirectory m_dir;
    std::string m_pcm;
};

TEST_F(WAVFileFormatWriterTest, HeaderFieldsAsStructReadsThemAndFfprobeSeesOneSecond) {
    Record(u"", 16'000);
    const std::string path = m_dir.File("voice.WAV");
    // The '<' makes struct read little-endian fields without padding, which checks the layout
    // independently of the C++ header code.
    const std::string fields = RunTool(
        "python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
        "print(struct.unpack_from('<4sI4s4sIHHIIHH4sI', d, 0), len(d))\" " +
        path);
    // For 16,000 data bytes the RIFF size is 16,000 + 44 - 8 = 16,036 and the file has 16,044
    // bytes. The byte rate is 8000 * 1 * 2 = 16,000 and one sample frame takes 2 bytes.
    EXPECT_EQ(Trim(fields),
              "(b'RIFF', 16036, b'WAVE', b'fmt ', 16, 1, 1, 8000, 16000, 2, 16, b'data', 16000) 16044");
    EXPECT_EQ(ReadBytesFromFile(path).substr(44), m_pcm);

    const auto probe = Probe(path);
    EXPECT_EQ(probe.at("streams.stream.0.codec_name"), "pcm_s16le");
    EXPECT_EQ(probe.at("streams.stream.0.sample_rate"), "8000");
    EXPECT_EQ(probe.at("streams.stream.0.channels"), "1");
    // 16,000 bytes at 16,000 bytes a second make exactly one second; a wrong data size or byte
    // rate would show here.
    EXPECT_EQ(probe.at("format.duration"), "1.000000");
    EXPECT_EQ(DecodeErrors(path), "");

    // One index entry per packet, positions after the header.
    const auto entries = ReadIndexEntries(m_dir.FileW("voice.mif"));
    // 16,000 / 320 gives 50 packets, and the end-of-stream entry makes 51.
    ASSERT_EQ(entries.size(), 16'000u / 320 + 1);
    EXPECT_EQ(entries[0].m_qwPosition, 44u);
    EXPECT_EQ(entries[1].m_qwPosition, 44u + 320);
    EXPECT_EQ(entries[1].m_iTime, 20'000);
}

TEST_F(WAVFileFormatWriterTest, EncipheredHeaderDeciphersToTheSameHeader) {
    Record(u"wavkey", 1000);
    // The script deciphers the file on its own and prints hex, so the writer's cipher isn't
    // checked against itself.
    const std::string plain = RunTool(Script("data_cipher.py") + " wavkey " + m_dir.File("voice.WAV"));
    uint8_t header[kWaveHeaderSize];
    WriteWaveHeader(header, 1, 2, 8000, 1000);
    // Header and samples are compared as one run of bytes. If the sizes were put in with the
    // cipher at another position, the first 44 bytes wouldn't decipher to this header.
    EXPECT_EQ(Trim(plain), Hex(std::string(reinterpret_cast<char*>(header), kWaveHeaderSize) + m_pcm));
}

// Close must cope with a writer that has no file, without making one just to complete a header.
// The fixture itself puts nothing in the directory, so it has to be empty.
TEST_F(WAVFileFormatWriterTest, ClosingAWriterThatNeverOpenedWritesNothing) {
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftWAV);
    writer->Close();
    EXPECT_FALSE(writer->IsOpen());
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.Path()));
}

}  // namespace

namespace {

struct SWaveCase {
    const char* name;
    int32_t compression;
    int32_t channels;
    // This goes in as ChannelSampleSize and may be in bytes or in bits: 2 and 16 both lead to a
    // 16-bit header. The G.711 cases pass 0, and their 8 bits follow from the coding.
    int32_t sampleSize;
    int format;         // the WAVE format tag
    int bitsPerSample;  // as the header states it
    const char* codec;  // as ffprobe names it
};

class WAVCodingTest : public ::testing::TestWithParam<SWaveCase> {
  protected:
    ScratchDirectory m_dir;
};

// PCM of one and two bytes and G.711 of both laws: the header states the coding, ffprobe reads the
// sample rate, channels and exactly the duration of the bytes written, ffmpeg decodes it, and the data
// chunk holds the bytes as they came.
TEST_P(WAVCodingTest, HeaderStatesTheCodingAndTheSamplesStayAsTheyCame) {
    const SWaveCase& c = GetParam();
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(rftWAV);
    ASSERT_TRUE(writer->Create(m_dir.FileW("voice"), u".WAV", u".mif"));
    SAudioChannelInfo audio;
    audio.SampleRate = 8000;
    audio.NumberOfChannels = c.channels;
    audio.ChannelSampleSize = c.sampleSize;
    audio.CompressionAlgorithm = c.compression;
    writer->SetAudioDescription(audio);
    writer->SetChannels(1, 0, -1);
    writer->Prepare();
    ASSERT_TRUE(writer->WriteFileHeader());
    // This uses the bits the header should state, since `sampleSize` may be 0 or given in bits.
    // 16-bit stereo has 16 / 8 * 2 = 4 bytes a frame and 640 a packet; G.711 mono has 1 and 160.
    const int frameBytes = c.bitsPerSample / 8 * c.channels;
    const int packetBytes = 160 * frameBytes;  // 20 ms
    std::string sent;
    for (int i = 0; i < 100; ++i) {  // 2 s
        std::string packet(static_cast<size_t>(packetBytes), '\0');
        // The pattern shifts with the packet number, so packets stored in the wrong order would be
        // noticed.
        for (int b = 0; b < packetBytes; ++b)
            packet[static_cast<size_t>(b)] = static_cast<char>(i * 31 + b * 5);
        writer->SetCurrentPacket(2, i * 20'000, 0);
        ASSERT_EQ(writer->Write(packet.data(), packetBytes), packetBytes);
        sent += packet;
    }
    writer->Close();
    const std::string path = m_dir.File("voice.WAV");
    // Offset 20 skips the 12-byte RIFF start and the 8-byte head of the fmt chunk, so the first
    // value read is the format tag.
    const std::string fields = RunTool(
        "python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
        "print(struct.unpack_from('<HHIIHH', d, 20))\" " +
        path);
    // The byte rate and frame size follow from the coding: 16-bit stereo gives 32,000 and 4, while
    // G.711 mono gives 8000 and 1.
    EXPECT_EQ(Trim(fields), "(" + std::to_string(c.format) + ", " + std::to_string(c.channels) + ", 8000, " +
                                std::to_string(8000 * frameBytes) + ", " + std::to_string(frameBytes) + ", " +
                                std::to_string(c.bitsPerSample) + ")");
    // Comparing inside EXPECT_TRUE keeps up to 64,000 binary bytes out of the failure message.
    EXPECT_TRUE(ReadBytesFromFile(path).substr(44) == sent);
    const auto probe = Probe(path);
    // The lookups below throw on a missing key, so the test stops here if ffprobe gave nothing.
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe.at("streams.stream.0.codec_name"), c.codec);
    EXPECT_EQ(probe.at("streams.stream.0.sample_rate"), "8000");
    EXPECT_EQ(probe.at("streams.stream.0.channels"), std::to_string(c.channels));
    EXPECT_EQ(probe.at("format.duration"), "2.000000");
    EXPECT_EQ(DecodeErrors(path), "");
}

// GoogleTest builds the test's name from this, so each case name must be unique and free of spaces
// and punctuation.
std::string WaveCaseName(const ::testing::TestParamInfo<SWaveCase>& info) {
    return info.param.name;
}

// Pcm16GivenInBits differs from the ordinary 16-bit form only in passing 16 instead of 2. One-byte
// PCM is expected as unsigned samples, pcm_u8, as is usual in WAV files.
INSTANTIATE_TEST_SUITE_P(
    Codings, WAVCodingTest,
    ::testing::Values(SWaveCase{"Pcm16Stereo", kCompressionPCM, 2, 2, 1, 16, "pcm_s16le"},
                      SWaveCase{"Pcm8", kCompressionPCM, 1, 1, 1, 8, "pcm_u8"},
                      SWaveCase{"Pcm16GivenInBits", kCompressionPCM, 1, 16, 1, 16, "pcm_s16le"},
                      SWaveCase{"MuLaw", kCompressionPCMU, 1, 0, 7, 8, "pcm_mulaw"},
                      SWaveCase{"ALaw", kCompressionPCMA, 1, 0, 6, 8, "pcm_alaw"}),
    WaveCaseName);

}  // namespace
