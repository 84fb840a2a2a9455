/*
 * Checks WriteWaveHeader from two sides: field by field through the little-endian readers of
 * ByteOrder.h, and as a whole by letting Python's wave module open a finished file. The first two
 * tests need only a buffer. The last one writes a temporary file, runs python3 on it through a
 * pipe and compares the printed line, so it needs a POSIX shell and python3 on the machine.
 */
#include "foundation/WaveHeader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/ByteOrder.h"

TEST(WaveHeaderTest, FieldsSitAtTheirOffsets) {
    uint8_t header[kWaveHeaderSize + 4];
    std::memset(header, 0xAA, sizeof header);
    // One channel of 2 bytes at 8000 frames a second gives 8000 * 1 * 2 = 16000 bytes a second,
    // block alignment 2 and 16 bits a sample. The RIFF size is the data size plus 36: 16036.
    WriteWaveHeader(header, 1, 2, 8000, 16000);
    EXPECT_EQ(std::memcmp(header, "RIFF", 4), 0);
    EXPECT_EQ(ReadUInt32LE(header + 4), 16036u);
    EXPECT_EQ(std::memcmp(header + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(ReadUInt32LE(header + 16), 16u);
    EXPECT_EQ(ReadUInt16LE(header + 20), 1u);
    EXPECT_EQ(ReadUInt16LE(header + 22), 1u);
    EXPECT_EQ(ReadUInt32LE(header + 24), 8000u);
    EXPECT_EQ(ReadUInt32LE(header + 28), 16000u);
    EXPECT_EQ(ReadUInt16LE(header + 32), 2u);
    EXPECT_EQ(ReadUInt16LE(header + 34), 16u);
    EXPECT_EQ(std::memcmp(header + 36, "data", 4), 0);
    EXPECT_EQ(ReadUInt32LE(header + 40), 16000u);
    for (size_t i = kWaveHeaderSize; i < sizeof header; ++i) EXPECT_EQ(header[i], 0xAA);  // exactly 44 bytes
}

TEST(WaveHeaderTest, SizesSaturateInsteadOfWrapping) {
    uint8_t header[kWaveHeaderSize];
    // 0xFFFFFFF0 + 36 would wrap to 0x14 in 32 bits, and the byte rate 0xFFFFFFFF * 512 does not
    // fit either, so both must stay at the maximum. The alignment 64 * 8 = 512 still fits its 16
    // bits.
    WriteWaveHeader(header, 64, 8, 0xFFFFFFFFu, 0xFFFFFFF0u);
    EXPECT_EQ(ReadUInt32LE(header + 4), 0xFFFFFFFFu);
    EXPECT_EQ(ReadUInt32LE(header + 28), 0xFFFFFFFFu);
    EXPECT_EQ(ReadUInt16LE(header + 32), 512u);  // the whole 16-bit block alignment, not its low byte
    EXPECT_EQ(ReadUInt16LE(header + 34), 64u);
}

TEST(WaveHeaderTest, PythonWaveModuleReadsTheFile) {
    struct Case {
        uint16_t channels;
        uint16_t bytesPerSample;
        uint32_t rate;
        uint32_t frames;
    };
    // The cases include an odd data size (7 * 1 * 1 = 7 bytes) and samples of 3 and 4 bytes; the
    // last case has 3 * 6 * 4 = 72 bytes of data.
    const Case cases[] = {{1, 2, 8000, 8000}, {2, 2, 44100, 441}, {1, 1, 11025, 7}, {2, 3, 48000, 100}, {6, 4, 96000, 3}};
    const std::string path = ::testing::TempDir() + "/qvx_wave_" + std::to_string(getpid()) + ".wav";
    for (const Case& c : cases) {
        const uint32_t dataSize = c.frames * c.channels * c.bytesPerSample;
        std::vector<uint8_t> file(kWaveHeaderSize + dataSize);
        WriteWaveHeader(file.data(), c.channels, c.bytesPerSample, c.rate, dataSize);
        for (uint32_t i = 0; i < dataSize; ++i) file[kWaveHeaderSize + i] = static_cast<uint8_t>(i * 7);
        {
            // The inner block closes the stream before python3 opens the path; otherwise buffered
            // bytes might not be in the file yet.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
            ASSERT_TRUE(static_cast<bool>(out));
        }
        const std::string command =
            "timeout 30 python3 -c \"import sys, wave; w = wave.open(sys.argv[1], 'rb'); "
            "print(w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes(), "
            "len(w.readframes(w.getnframes())))\" " + path;
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[256] = {};
        const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
        // The line is read before pclose, which ends the pipe and gives the exit status. An
        // exception in Python or the 30 second timeout makes that status nonzero.
        ASSERT_EQ(pclose(pipe), 0) << "python3 must read the file";
        ASSERT_TRUE(got);
        char expected[256];
        std::snprintf(expected, sizeof expected, "%u %u %u %u %u\n", c.channels, c.rate, c.bytesPerSample, c.frames,
                      dataSize);
        EXPECT_STREQ(line, expected);
    }
    std::remove(path.c_str());
}
