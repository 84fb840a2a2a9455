/*
 * Checks the wire frame code from the checksum up: the CRC-7, building a frame, parsing it back
 * and the six-byte header alone. Frames are compared with bytes written out by hand and with those
 * of a separate Python builder, so an error made in the same way by builder and parser would still
 * show. The parser cases also fix how many bytes each outcome consumes, on which a reader of a
 * byte stream depends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Encodings.h"
#include "sensors/WireFrame.h"
#include "tests/support/ShellPipe.h"

namespace {

// Takes the characters without a terminating zero, so "abc" gives three bytes.
std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> Build(uint8_t command, uint8_t index, uint16_t address,
                           const std::vector<uint8_t>& data) {
    // The buffer has room for the largest frame and is then cut to the length the builder reports.
    // A refusal, reported as 0, therefore gives an empty vector.
    std::vector<uint8_t> out(kWireMaxFrameSize);
    const int32_t n = BuildWireFrame(command, index, address, data.data(), static_cast<int32_t>(data.size()),
                                     out.data(), static_cast<int32_t>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(WireFrameTest, Crc7MatchesKnownAnswers) {
    struct Case {
        std::vector<uint8_t> data;
        uint8_t crc;
    };
    // A register of 0 stays 0 while zero bytes pass through it, so empty data and a single zero
    // byte have the same CRC.
    const Case cases[] = {
        {{0x40, 0x00, 0x00, 0x00, 0x00}, 0x4A},  // SD CMD0
        {{0x48, 0x00, 0x00, 0x01, 0xAA}, 0x43},  // SD CMD8
        {Bytes("abc"), 0x3E},
        {{}, 0x00},
        {{0x00}, 0x00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CalculateCRC7(0, c.data.data(), c.data.size()), c.crc)
            << BytesToHexString(c.data.data(), c.data.size(), 1);
    }
}

TEST(WireFrameTest, Crc7ContinuesFromStartValueAndEmptyDataReturnsIt) {
    const std::vector<uint8_t> data = {0x48, 0x00, 0x00, 0x01, 0xAA};
    // The five bytes of the CMD8 vector are split into 2 and 3; passing the first result as the
    // start value must give the CRC of the whole, 0x43.
    const uint8_t head = CalculateCRC7(0, data.data(), 2);
    EXPECT_EQ(CalculateCRC7(head, data.data() + 2, 3), 0x43);
    // With length 0 the pointer is not read, so null is allowed and the start value comes back
    // unchanged.
    EXPECT_EQ(CalculateCRC7(0x55, nullptr, 0), 0x55);
}

TEST(WireFrameTest, FramesMatchGoldenBytes) {
    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
        std::vector<uint8_t> expected;
    };
    // The layout is command, index, size, CRC, then the address with its low byte first: 0x2A51 is
    // sent as 51 2A. The CRC covers the data alone, which is why the ping answer carries 0x3E, the
    // CRC of "abc", whatever its address.
    const Case cases[] = {
        {"initial query", Build(wcQuery, 3, 0, {}), {0x01, 0x03, 0x00, 0x00, 0x00, 0x00}},
        {"ping answer, address 5, 'abc'",
         Build(wcPingAnswer, 2, 5, Bytes("abc")),
         {0x08, 0x02, 0x03, 0x3E, 0x05, 0x00, 'a', 'b', 'c'}},
        {"address little-endian",
         Build(wcReport, 15, 0x2A51, {0x40, 0, 0, 0, 0}),
         {0x03, 0x0F, 0x05, 0x4A, 0x51, 0x2A, 0x40, 0, 0, 0, 0}},
        {"set flags to 0x0480",
         Build(wcSet, 16, 0xFFFF, {0x80, 0x04}),
         {0x02, 0x10, 0x02, CalculateCRC7(0, std::vector<uint8_t>{0x80, 0x04}.data(), 2), 0xFF, 0xFF, 0x80,
          0x04}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.frame, c.expected) << c.what;
}

TEST(WireFrameTest, BuildRefusesOversizeDataAndSmallBuffers) {
    std::vector<uint8_t> data(256, 1);
    // One byte more than the largest frame, so 256 data bytes would fit after the header. The
    // refusal thus comes from the size field, whose single byte ends at 255, and not from lack of
    // room.
    uint8_t out[kWireMaxFrameSize + 1];
    EXPECT_EQ(BuildWireFrame(2, 13, 1, data.data(), 256, out, sizeof(out)), 0);
    EXPECT_EQ(BuildWireFrame(2, 13, 1, data.data(), 255, out, sizeof(out)), kWireMaxFrameSize);
    // Ten data bytes and the six of the header need 16, one more than the buffer offers.
    EXPECT_EQ(BuildWireFrame(2, 13, 1, data.data(), 10, out, 15), 0);
    EXPECT_EQ(BuildWireFrame(2, 13, 1, nullptr, 1, out, sizeof(out)), 0);
}

TEST(WireFrameTest, ParseReportsEachCheckAndNeverReadsPastTheBuffer) {
    const std::vector<uint8_t> good = Build(wcReport, 15, 7, Bytes("name"));
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        EWireFrameParse result;
        size_t consumed;
    };
    std::vector<uint8_t> badCrc = good;
    // Byte 3 of the header is the CRC; flipping its lowest bit leaves the size intact, so the
    // parser still knows where the frame ends.
    badCrc[3] ^= 0x01;
    std::vector<uint8_t> twoFrames = good;
    twoFrames.insert(twoFrames.end(), good.begin(), good.end());
    // An incomplete frame consumes nothing, so the caller can keep the bytes and try again when
    // more have come. A frame with a wrong CRC is consumed whole, which lets the caller step over
    // it. Of two frames in a row only the first is taken.
    const Case cases[] = {
        {"good", good, wfpGood, good.size()},
        {"good followed by more", twoFrames, wfpGood, good.size()},
        {"empty", {}, wfpShortHeader, 0},
        {"five header bytes", std::vector<uint8_t>(good.begin(), good.begin() + 5), wfpShortHeader, 0},
        {"data cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), wfpShortData, 0},
        {"size 255 with 3 bytes", {3, 1, 255, 0, 0, 0, 1, 2, 3}, wfpShortData, 0},
        {"crc one bit off", badCrc, wfpBadCrc, good.size()},
        {"size 0 needs crc 0", {7, 0, 0, 1, 0, 0}, wfpBadCrc, 6},
        {"size 0 with crc 0", {7, 0, 0, 0, 0, 0}, wfpGood, 6},
    };
    for (const Case& c : cases) {
        // An exact-size heap copy, so a read past the end is an AddressSanitizer report.
        std::vector<uint8_t> exact(c.bytes);
        SWireFrameHeader header;
        const uint8_t* data = nullptr;
        // Starts at a value no case expects, so the parser has to write the count even when it is
        // 0.
        size_t consumed = 99;
        EXPECT_EQ(
            ParseWireFrame(exact.empty() ? nullptr : exact.data(), exact.size(), &header, &data, &consumed),
            c.result)
            << c.what;
        EXPECT_EQ(consumed, c.consumed) << c.what;
        if (c.result == wfpGood) {
            // The data pointer leads into the caller's buffer, just after the header; nothing is
            // copied, so it is valid only as long as that buffer.
            EXPECT_EQ(data, exact.data() + kWireHeaderSize) << c.what;
        }
    }
}

TEST(WireFrameTest, HeaderRoundTripsEveryField) {
    // Each field has a different value, so two swapped fields would be noticed, and the address
    // 0xBEEF shows its byte order as EF BE. The CRC is carried as given, with no data to check it
    // against.
    SWireFrameHeader header{0xFE, 0x29, 0xFF, 0x7F, 0xBEEF};
    uint8_t bytes[kWireHeaderSize];
    EncodeWireFrameHeader(header, bytes);
    const uint8_t expected[] = {0xFE, 0x29, 0xFF, 0x7F, 0xEF, 0xBE};
    EXPECT_EQ(0, memcmp(bytes, expected, sizeof(expected)));
    const SWireFrameHeader back = DecodeWireFrameHeader(bytes);
    EXPECT_EQ(back.Command, 0xFE);
    EXPECT_EQ(back.Index, 0x29);
    EXPECT_EQ(back.Size, 0xFF);
    EXPECT_EQ(back.Crc, 0x7F);
    EXPECT_EQ(back.Address, 0xBEEF);
}

// Random frames built here and by Python's struct with a bitwise CRC-7 are byte for byte the same.
TEST(WireFrameTest, FramesMatchAnIndependentPythonBuilder) {
    ASSERT_TRUE(IsToolAvailable("python3")) << "python3 is needed for this test";
    // The fixed seed gives the same frames in each run, so a failing frame number can be
    // reproduced.
    std::mt19937 random(20240611);
    std::ostringstream input;
    std::vector<std::string> ours;
    for (int i = 0; i < 200; ++i) {
        const uint8_t command = static_cast<uint8_t>(random() % 9);
        const uint8_t index = static_cast<uint8_t>(random());
        const uint16_t address = static_cast<uint16_t>(random());
        // The first ten frames have 0 to 9 data bytes, which makes sure that the empty frame and
        // the shortest ones are covered; the rest have random sizes up to 255.
        std::vector<uint8_t> data(i < 10 ? static_cast<size_t>(i) : random() % 256);
        for (uint8_t& b : data) b = static_cast<uint8_t>(random());
        const std::vector<uint8_t> frame = Build(command, index, address, data);
        ASSERT_FALSE(frame.empty());
        ours.push_back(BytesToHexString(frame.data(), frame.size(), 1));
        // One line per frame with four fields. The casts print the bytes as numbers instead of
        // characters, and "-" stands for empty data so that the fourth field is never missing.
        input << int(command) << ' ' << int(index) << ' ' << address << ' '
              << (data.empty() ? std::string("-") : BytesToHexString(data.data(), data.size(), 1)) << '\n';
    }
    const SShellResult result =
        RunShellWithInput("python3 " + SourcePath("tests/sensors/scripts/wire_frame_peer.py"), input.str());
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream lines(result.output);
    std::string line;
    size_t i = 0;
    while (std::getline(lines, line)) {
        // Stops before reading past the end if the script prints more lines than there are frames.
        ASSERT_LT(i, ours.size());
        EXPECT_EQ(line, ours[i]) << "frame " << i;
        ++i;
    }
    // Catches the opposite case, a script that printed too few lines.
    EXPECT_EQ(i, ours.size());
}

}  // namespace
