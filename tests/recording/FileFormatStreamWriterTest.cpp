// The writer base: files and index header, index entries, the data-file cipher (against an independent
// Python implementation), the signature file, interleaving of two channels, ADTS cutting, the bounded
// pending queue and the codec header fetch.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/FileAccess.h"
#include "foundation/Sticky.h"
#include "recording/FileFormatStreamWriter.h"
#include "security/RecordingSignature.h"
#include "tests/recording/WriterTestSupport.h"
#include "tests/support/MemoryLogger.h"

namespace {

// A container that stores each Write as it is and records every unit that reaches WritePacket.
class CProbeWriter : public CFileFormatStreamWriter {
  public:
    struct SUnit {
        int32_t type;
        int64_t time;
        uint32_t flags;
        uint32_t size;
    };

    // Sends the bytes through the channel logic of the base class, which calls WritePacket below
    // once a unit is due. A result of 0 means the packet was refused; the full length can also
    // mean that it is still held for interleaving.
    int32_t Write(const void* data, int32_t length) override {
        return WriteChannelData(static_cast<const uint8_t*>(data), static_cast<uint32_t>(length)) ? length
                                                                                                  : 0;
    }
    bool WritePacket(const uint8_t* data, uint32_t size, int32_t type, int64_t time,
                     uint32_t flags) override {
        // Recorded before anything is stored, so m_units shows what the base class released and in
        // which order, whether or not the file write succeeds.
        m_units.push_back({type, time, flags, size});
        // The index entry has to come before the media bytes: it takes the current data position,
        // which at this moment is the start of the unit.
        WriteIndexRecord(type, flags, 0, time, size);
        return WriteMediaFile(data, static_cast<int32_t>(size)) == static_cast<int32_t>(size);
    }
    // Four recognisable bytes, which the signature tests expect at the front of the hashed data
    // and which put the first free position at 4.
    bool WriteFileHeader() override { return WriteMediaFile("HEAD", 4) == 4; }

    // The protected steps, for the tests.
    int32_t Store(const std::string& bytes) {
        return WriteMediaFile(bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    bool Index(int32_t type, uint32_t flags, int64_t offset, int64_t time, uint32_t value) {
        return WriteIndexRecord(type, flags, offset, time, value);
    }
    bool Fetch() { return FetchCodecHeaders(); }
    // Index times are stored relative to the first packet. Tests that write entries directly set
    // that origin here, without sending a packet through Write.
    void SetFirst(int64_t time) {
        m_iFirstPacketTime = time;
        m_bHasFirstPacketTime = true;
    }
    void Flush() { FlushDelayedPackets(); }
    uint32_t AudioHeaderSize() const { return m_dwAudioHeaderSize; }
    uint32_t VideoHeaderSize() const { return m_dwVideoHeaderSize; }

    std::vector<SUnit> m_units;
};

class FileFormatStreamWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_writer = MakeSticky<CProbeWriter>();
        // The base name has no extension: Create appends the two it is given, and the signature
        // file appears beside them as rec.sig.
        m_base = m_dir.FileW("rec");
    }
    bool Create() { return m_writer->Create(m_base, u".dat", u".mif"); }
    std::string DataPath() const { return m_dir.File("rec.dat"); }

    ScratchDirectory m_dir;
    CStickyPtr<CProbeWriter> m_writer;
    std::u16string m_base;
};

TEST_F(FileFormatStreamWriterTest, CreateMakesDataAndIndexFilesWithVersionTwoHeader) {
    ASSERT_TRUE(Create());
    EXPECT_TRUE(m_writer->IsOpen());
    m_writer->Close();
    EXPECT_EQ(ReadBytesFromFile(DataPath()), "");
    // The header, then the End Of Stream entry of an empty recording.
    const std::string index = ReadBytesFromFile(m_dir.File("rec.mif"));
    // A 4-byte header plus one 25-byte entry. The media type is the last byte of an entry, hence
    // index 4 + 24 below.
    ASSERT_EQ(index.size(), 4u + 25u);
    // The version is a little-endian 32-bit number. The explicit length keeps the zero bytes, at
    // which a plain string literal would end.
    EXPECT_EQ(index.substr(0, 4), std::string("\x02\x00\x00\x00", 4));
    EXPECT_EQ(static_cast<uint8_t>(index[4 + 24]), kRecordIndexMediaEndOfStream);
}

TEST_F(FileFormatStreamWriterTest, CreateFailsInAMissingFolderAndHoldsNoFile) {
    EXPECT_FALSE(m_writer->Create(m_dir.FileW("missing/rec"), u".dat", u".mif"));
    EXPECT_FALSE(m_writer->IsOpen());
}

TEST_F(FileFormatStreamWriterTest, IndexEntriesCarryPositionTimeValueAndFlagsAsPythonReadsThem) {
    ASSERT_TRUE(Create());
    m_writer->SetFirst(1'000'000);
    ASSERT_EQ(m_writer->Store("0123456789"), 10);
    // Flags are translated, not copied: 0x19 given here is read back as 3, and 0x02 in the next
    // entry as 0. The time becomes 1'040'000 - 1'000'000 = 40'000.
    ASSERT_TRUE(m_writer->Index(1, 0x08 | 0x10 | 0x01, 0, 1'040'000, 1500));
    // The offset is added to the current data position, so 10 bytes stored plus 5 gives 15 in the
    // dump.
    ASSERT_TRUE(m_writer->Index(2, 0x02, 5, 1'021'333, 400));
    // No data follows this packet, yet its time is what the End Of Stream entry written by Close
    // carries: 1'080'000 - 1'000'000 = 80'000, at position 10, the end of the data.
    m_writer->SetCurrentPacket(2, 1'080'000, 0);
    m_writer->Close();
    const std::string dump = RunTool(Script("record_index.py") + " dump " + m_dir.File("rec.mif") + " 2");
    EXPECT_EQ(dump,
              "version 2\n"
              "1 10 40000 1500 3\n"
              "2 15 21333 400 0\n"
              "8 10 80000 0 0\n");
}

TEST_F(FileFormatStreamWriterTest, CipherUsesTheKeyByteOfEachFilePositionAsPythonComputesIt) {
    struct Case {
        const char16_t* key;
        const char* keyUtf8;
        int64_t seekTo;  // a patch written after a seek (-1: none)
    };
    // The key repeats over the file, so the key byte follows from the position alone. Position 3
    // with a 2-byte key uses index 1; position 6 with the 5-byte key also uses index 1, which is
    // the first byte of the two-byte letter. A cipher that restarted its key at each write would
    // fail after the seek.
    const Case cases[] = {
        {u"ab", "ab", -1},
        {u"ab", "ab", 3},                  // odd position: the second key byte first
        {u"k\u00e9y7", "k\xc3\xa9y7", 6},  // the key is used as UTF-8 (5 bytes)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyUtf8);
        // Each case creates the same files again, so the stored bytes belong to this case only;
        // the Close at the end of the pass comes before that.
        ASSERT_TRUE(Create());
        m_writer->SetEncryption(true, c.key);
        const std::string plain = "The quick brown fox jumps";
        ASSERT_EQ(m_writer->Store(plain), static_cast<int32_t>(plain.size()));
        std::string expected = plain;
        if (c.seekTo >= 0) {
            ASSERT_TRUE(m_writer->SetDataPosition(c.seekTo));
            ASSERT_EQ(m_writer->Store("XYZ"), 3);
            expected.replace(static_cast<size_t>(c.seekTo), 3, "XYZ");
        }
        // Our own reading deciphers any range after a seek.
        ASSERT_TRUE(m_writer->SetDataPosition(1));
        char back[64] = {};
        // Seven bytes from position 1 start in the middle of the key and, in the case patched at
        // 3, run across the patched bytes.
        ASSERT_EQ(m_writer->ReadMediaFile(back, 7), 7);
        EXPECT_EQ(std::string(back, 7), expected.substr(1, 7));
        m_writer->Close();

        const std::string stored = ReadBytesFromFile(DataPath());
        EXPECT_NE(stored, expected);
        // The script receives the key as UTF-8 and prints the deciphered file in hexadecimal, so
        // the check does not depend on our own deciphering.
        const std::string python = RunTool(Script("data_cipher.py") + " '" + c.keyUtf8 + "' " + DataPath());
        EXPECT_EQ(Trim(python), Hex(expected));
    }
}

TEST_F(FileFormatStreamWriterTest, EmptyKeyOrDisabledCipherStoresPlainBytes) {
    for (const bool enable : {false, true}) {
        ASSERT_TRUE(Create());
        m_writer->SetEncryption(enable, enable ? u"" : u"secret");
        ASSERT_EQ(m_writer->Store("plain"), 5);
        m_writer->Close();
        EXPECT_EQ(ReadBytesFromFile(DataPath()), "plain");
    }
}

TEST_F(FileFormatStreamWriterTest, SignatureFileHoldsTheSignatureOfThePlainBytesInWriteOrder) {
    ASSERT_TRUE(Create());
    m_writer->SetSigning(true);
    m_writer->SetEncryption(true, u"key");
    // Signing is switched on before Prepare, and both come before the header, so that the header
    // bytes are part of the hash.
    m_writer->Prepare();
    ASSERT_TRUE(m_writer->WriteFileHeader());
    ASSERT_EQ(m_writer->Store("payload"), 7);
    ASSERT_TRUE(m_writer->SetDataPosition(0));
    ASSERT_EQ(m_writer->Store("HE"), 2);  // a patched field is hashed again, in write order
    m_writer->Close();

    auto context = CreateSignatureContext();
    // The file ends up with 11 bytes but 13 are hashed: the two patched bytes count a second time
    // at the end, not in place of the first ones. The hash is taken before enciphering, so the key
    // plays no part in it.
    const std::string hashed = "HEADpayloadHE";
    SignatureHashInput(context.get(), reinterpret_cast<const uint8_t*>(hashed.data()),
                       static_cast<uint32_t>(hashed.size()));
    std::string expected;
    // Signing consumes the context, so each expected signature needs a fresh one. Comparing the
    // texts works because the same digest and pass phrase give the same signature again.
    ASSERT_TRUE(SignDigestWithPassPhrase(std::move(context), GetRecordingSignaturePassPhrase(), expected));
    const std::string sig = ReadBytesFromFile(m_dir.File("rec.sig"));
    EXPECT_EQ(sig, expected);
    // Two lower-case hexadecimal numbers and nothing else.
    EXPECT_EQ(sig.find_first_not_of("0123456789abcdef:"), std::string::npos);
    // The one colon separates the two numbers.
    EXPECT_EQ(std::count(sig.begin(), sig.end(), ':'), 1);
}

TEST_F(FileFormatStreamWriterTest, ClosingWithoutPacketsSignsTheHeaderAndWritesEndOfStream) {
    ASSERT_TRUE(Create());
    m_writer->SetSigning(true);
    m_writer->Prepare();
    ASSERT_TRUE(m_writer->WriteFileHeader());
    m_writer->Close();
    auto context = CreateSignatureContext();
    SignatureHashInput(context.get(), reinterpret_cast<const uint8_t*>("HEAD"), 4);
    std::string expected;
    ASSERT_TRUE(SignDigestWithPassPhrase(std::move(context), GetRecordingSignaturePassPhrase(), expected));
    EXPECT_EQ(ReadBytesFromFile(m_dir.File("rec.sig")), expected);
    const auto entries = ReadIndexEntries(m_dir.FileW("rec.mif"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].m_bMediaType, kRecordIndexMediaEndOfStream);
    // The entry points just past the 4 header bytes, where the next unit would have gone.
    EXPECT_EQ(entries[0].m_qwPosition, 4u);
}

TEST_F(FileFormatStreamWriterTest, WithoutSigningNoSignatureFileIsMade) {
    ASSERT_TRUE(Create());
    m_writer->Prepare();
    m_writer->Close();
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("rec.sig")));
}

TEST_F(FileFormatStreamWriterTest, TwoChannelsAreInterleavedByTime) {
    ASSERT_TRUE(Create());
    m_writer->SetChannels(7, 0, 0);
    const std::string payload(10, 'x');
    struct Step {
        int32_t type;
        int64_t time;
        std::vector<int64_t> writtenAfter;  // times of all units written so far
    };
    // Type 1 is video and type 2 is audio. A unit is held until the other channel delivers a later
    // one, since until then an earlier unit could still arrive there. Every step therefore writes
    // the unit of the step before it and keeps its own.
    const Step steps[] = {
        {1, 0, {}},                // the first video waits for audio
        {2, 20'000, {0}},          // audio releases it and waits itself
        {1, 40'000, {0, 20'000}},  // video releases the audio and waits
        {2, 60'000, {0, 20'000, 40'000}},
    };
    for (const Step& step : steps) {
        m_writer->SetCurrentPacket(step.type, step.time, 0);
        m_writer->Write(payload.data(), 10);
        std::vector<int64_t> times;
        // Only the times are compared, over all units so far, so a unit written too early or out
        // of order fails at the step that caused it.
        for (const auto& unit : m_writer->m_units) times.push_back(unit.time);
        EXPECT_EQ(times, step.writtenAfter) << "after " << step.time;
    }
    // An audio packet older than the pending one goes at once.
    m_writer->m_units.clear();
    m_writer->SetCurrentPacket(1, 80'000, 0);
    m_writer->Write(payload.data(), 10);  // releases audio at 60 000; video 80 000 pending
    m_writer->SetCurrentPacket(2, 70'000, 0);
    m_writer->Write(payload.data(), 10);
    // The first unit is the audio of 60'000, still pending when the record was cleared; the second
    // is the audio of 70'000, which need not wait because the held video is already later.
    ASSERT_EQ(m_writer->m_units.size(), 2u);
    EXPECT_EQ(m_writer->m_units[1].time, 70'000);
    EXPECT_EQ(m_writer->m_units[1].type, 2);
    // Closing writes what is still held.
    m_writer->Flush();
    EXPECT_EQ(m_writer->m_units.back().time, 80'000);
    EXPECT_EQ(m_writer->m_units.back().type, 1);
}

TEST_F(FileFormatStreamWriterTest, AdtsPacketBecomesOneUnitPerFrameAtFrameIntervals) {
    ASSERT_TRUE(Create());
    SAudioChannelInfo audio;
    audio.SampleRate = 16000;
    audio.CompressionAlgorithm = kCompressionAAC;
    m_writer->SetAudioDescription(audio);
    // The last argument is the video channel, and -1 means there is none. Audio then has nothing
    // to be interleaved with and is written at once.
    m_writer->SetChannels(7, 0, -1);
    m_writer->Prepare();
    // Builds an ADTS frame whose 13-bit length, header included, is spread over bytes 3 to 5. For
    // 300 these are 0, 37 and 4 << 5, as 37 * 8 + 4 = 300. The second byte, 0xF1, marks a frame
    // without CRC, whose header takes 7 bytes.
    auto frame = [](uint32_t length) {
        std::string f(length, '\0');
        f[0] = static_cast<char>(0xFF);
        f[1] = static_cast<char>(0xF1);
        f[3] = static_cast<char>((length >> 11) & 3);
        f[4] = static_cast<char>((length >> 3) & 0xFF);
        f[5] = static_cast<char>((length & 7) << 5);
        return f;
    };
    const std::string packet = frame(200) + frame(300);
    m_writer->SetCurrentPacket(2, 500'000, 0);
    // The result counts the bytes of the whole packet, even though it was cut into two units.
    EXPECT_EQ(m_writer->Write(packet.data(), static_cast<int32_t>(packet.size())), 500);
    ASSERT_EQ(m_writer->m_units.size(), 2u);
    EXPECT_EQ(m_writer->m_units[0].size, 200u);
    EXPECT_EQ(m_writer->m_units[1].size, 300u);
    // An AAC frame holds 1024 samples, which at 16000 Hz last 64 ms. Times are in microseconds, so
    // the second frame is stamped 64'000 after the first.
    EXPECT_EQ(m_writer->m_units[1].time - m_writer->m_units[0].time, 1'024'000'000 / 16000);
}

TEST_F(FileFormatStreamWriterTest, MalformedAdtsLengthsNeverReadPastThePacket) {
    ASSERT_TRUE(Create());
    m_writer->SetAudioDescription(AudioDescription(kCompressionAAC, 16000));
    m_writer->SetChannels(7, 0, -1);
    struct Case {
        std::string bytes;
        size_t units;
    };
    // The lengths are read from the same three bytes. In the second case 0x03, 0xFF, 0xE0 give
    // 6144 + 2040 + 7 = 8191 in a packet of 7 bytes. In the fourth, the length of 8 matches the
    // packet but not the 9-byte header. Explicit string lengths keep the embedded zero bytes.
    const Case cases[] = {
        {std::string("\xFF\xF1\x00\x00", 4), 0},                  // shorter than a header
        {std::string("\xFF\xF1\x00\x03\xFF\xE0\x00", 7), 0},      // length beyond the packet
        {std::string("\xFF\xF1\x00\x00\x00\x20\x00", 7), 0},      // length 1: shorter than its header
        {std::string("\xFF\xF0\x00\x00\x01\x00\x00\x00", 8), 0},  // with CRC: 9-byte header, length 8
        {std::string("\x21\x10\x05\x00", 4), 1},                  // raw AAC without ADTS: one unit
    };
    for (const Case& c : cases) {
        m_writer->m_units.clear();
        m_writer->SetCurrentPacket(2, 0, 0);
        m_writer->Write(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
        EXPECT_EQ(m_writer->m_units.size(), c.units) << Hex(c.bytes);
    }
}

TEST_F(FileFormatStreamWriterTest, FullPendingQueueDropsThePacketAndLogs) {
    CMemoryLogger logger;
    ASSERT_TRUE(Create());
    m_writer->SetLogger(&logger);
    // With both channels present and no audio arriving, the video can only pile up in the pending
    // queue.
    m_writer->SetChannels(7, 0, 0);
    const std::string big(600'000, 'v');
    m_writer->SetCurrentPacket(1, 0, 0);
    EXPECT_EQ(m_writer->Write(big.data(), static_cast<int32_t>(big.size())),
              static_cast<int32_t>(big.size()));
    m_writer->SetCurrentPacket(1, 40'000, 0);
    // The queue has room for one packet of 600'000 bytes but not for a second on top of it. The
    // new packet is refused with 0 and the older one stays, as the flush below shows.
    EXPECT_EQ(m_writer->Write(big.data(), static_cast<int32_t>(big.size())), 0);
    EXPECT_TRUE(logger.Contains(u"Recording interleave buffer full; packet dropped"));
    m_writer->Flush();
    ASSERT_EQ(m_writer->m_units.size(), 1u);
    EXPECT_EQ(m_writer->m_units[0].time, 0);
    // The logger is local to this test while the writer belongs to the fixture and outlives it, so
    // the pointer is taken back first.
    m_writer->SetLogger(nullptr);
}

TEST_F(FileFormatStreamWriterTest, CodecHeadersAreFetchedOnceAndOnlyRequiredOnesCanFail) {
    CFakeStreamHeaderSource source;
    ASSERT_TRUE(Create());
    m_writer->SetMessagingManagement(&source);
    // Audio is channel 1 and video channel 0. The headers are looked up under the same numbers:
    // (7, 1, 0) for video and (7, 2, 1) for audio, with the media type in the middle.
    m_writer->SetChannels(7, 1, 0);
    SAudioChannelInfo audio;
    audio.CompressionAlgorithm = kCompressionPCM;
    SVideoChannelInfo video;
    video.CompressionAlgorithm = kCompressionH264;
    m_writer->SetAudioDescription(audio);
    m_writer->SetVideoDescription(video);

    EXPECT_FALSE(m_writer->Fetch());  // H.264 without its configuration record
    source.SetHeader(7, 1, 0, {1, 0x42, 0, 0x1E});
    EXPECT_TRUE(m_writer->Fetch());  // PCM needs none
    EXPECT_EQ(m_writer->VideoHeaderSize(), 4u);
    EXPECT_EQ(m_writer->AudioHeaderSize(), 0u);
    const int32_t calls = source.GetCalls();
    EXPECT_TRUE(m_writer->Fetch());
    // The one extra call is for audio: PCM can do without a header, but as none was found it is
    // asked for again on each fetch.
    EXPECT_EQ(source.GetCalls(), calls + 1);  // the video header is not asked for again

    // The change to AAC makes the audio header a required one, so a fetch that passed a moment ago
    // can now fail.
    audio.CompressionAlgorithm = kCompressionAAC;
    m_writer->SetAudioDescription(audio);
    source.SetHeader(7, 2, 1, {0x12, 0x10});
    source.SetOverclaim(100);  // a length beyond the bytes copied is not believed
    // The source claims more bytes than it copied. The header is rejected as a whole, not cut
    // short, and a later fetch can still obtain it, as the next lines show.
    EXPECT_FALSE(m_writer->Fetch());
    source.SetOverclaim(0);
    EXPECT_TRUE(m_writer->Fetch());
    EXPECT_EQ(m_writer->AudioHeaderSize(), 2u);
    // The source is a local object too and is detached before it goes out of scope.
    m_writer->SetMessagingManagement(nullptr);
}

TEST_F(FileFormatStreamWriterTest, ShortWritesAreCounted) {
    // In a child whose file size limit is 4 bytes, every data write past it comes back short.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Going past the file size limit raises SIGXFSZ, which by default ends the process. Once
        // it is ignored, the write returns short or fails instead, and that is the case under
        // test.
        signal(SIGXFSZ, SIG_IGN);
        CStickyPtr<CProbeWriter> writer = MakeSticky<CProbeWriter>();
        if (!writer->Create(m_base, u".dat", u".mif")) _exit(10);  // the index header fits the limit
        const rlimit limit{4, 4};
        setrlimit(RLIMIT_FSIZE, &limit);
        // Three of the 4 permitted bytes are used here, which leaves room for exactly one byte of
        // the next write.
        if (writer->Store("abc") != 3) _exit(11);
        if (writer->Store("def") != 1) _exit(12);  // one byte fits
        // Repeats the failure with the cipher on, so that enciphered writes are shown to be
        // counted as well.
        writer->SetEncryption(true, u"k");
        if (writer->Store("ghi") != 0) _exit(13);
        // Two errors: the write cut to one byte and the one that stored nothing. The complete
        // first write does not count.
        if (writer->GetWriteErrorCount() != 2) _exit(14);
        // _exit leaves the child without running destructors or the rest of the test program.
        // Assertions made in the child would not reach the parent's results, so each step has its
        // own exit code, and a failure in the parent shows which one it was.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no valid exit code, so this is checked before the code is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
