// Byte layouts of the packet writer checked against bytes that Python's struct module makes from the
// same values (tests/records/scripts/binary_packets.py), and parsed back.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "records/BinaryPacketFields.h"
#include "foundation/ByteOrder.h"
#include "records/FileBlockCRC.h"

namespace {

// Runs the script and reads one packet per output line, a name followed by its bytes in hex. Lines
// without two words are skipped. If the pipe cannot be opened the map stays empty, and ExpectWire
// then fails on the missing name.
std::map<std::string, std::vector<uint8_t>> PythonPackets() {
    std::map<std::string, std::vector<uint8_t>> packets;
    const std::string command =
        std::string("python3 ") + QVX_SOURCE_DIR + "/tests/records/scripts/binary_packets.py 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return packets;
    // Large enough for the longest line the scan accepts: 63 name characters, a space, 7999 hex
    // digits, the newline and the terminator make 8065. The widths in the format keep one byte
    // free in name and hex for their terminators.
    char line[8192];
    while (fgets(line, sizeof line, pipe)) {
        char name[64];
        char hex[8000];
        if (sscanf(line, "%63s %7999s", name, hex) != 2) continue;
        std::vector<uint8_t> bytes;
        // Two digits make one byte, so "0aff" gives 10 and 255. Testing hex[i] first keeps hex[i +
        // 1] from reading beyond the terminator, and an odd last digit is dropped.
        for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
            unsigned v = 0;
            sscanf(hex + i, "%2x", &v);
            bytes.push_back(static_cast<uint8_t>(v));
        }
        packets[name] = bytes;
    }
    pclose(pipe);
    return packets;
}

// Bytes 1 to 40. The packets built with it are compared with the script's output, so a change here
// needs the same change in the script.
std::vector<uint8_t> Payload() {
    std::vector<uint8_t> p;
    for (int i = 1; i <= 40; ++i) p.push_back(static_cast<uint8_t>(i));
    return p;
}

class BinaryPacketWireTest : public ::testing::Test {
protected:
    // Once for the whole suite, so Python is started a single time and the tests share the
    // resulting map, which they only read.
    static void SetUpTestSuite() { s_packets = new std::map<std::string, std::vector<uint8_t>>(PythonPackets()); }
    static void TearDownTestSuite() {
        delete s_packets;
        s_packets = nullptr;
    }

    // Compares the packet's wire form with Python's bytes of `name` and parses Python's bytes back.
    void ExpectWire(const char* name, const SBinaryPacketFields& built, SBinaryPacketFields& parsed) {
        ASSERT_TRUE(s_packets->count(name)) << "python3 gave no packet " << name << " (is python3 installed?)";
        const std::vector<uint8_t>& expected = s_packets->at(name);
        ASSERT_TRUE(built.m_bValid) << name;
        const std::vector<uint8_t> got(built.m_pBuffer, built.m_pBuffer + built.m_iPacketLength);
        EXPECT_EQ(got, expected) << name;
        m_copy = expected;
        ASSERT_EQ(parsed.Parse(m_copy.data(), static_cast<uint32_t>(m_copy.size())), bpprValid) << name;
    }

    static std::map<std::string, std::vector<uint8_t>>* s_packets;
    // A member rather than a local of ExpectWire, because tests go on reading the parsed packet
    // after that call returns.
    std::vector<uint8_t> m_copy;
    // Packets and info structs borrow this memory; as a fixture member it outlives the locals of
    // the test body.
    const std::vector<uint8_t> m_payload = Payload();
};

std::map<std::string, std::vector<uint8_t>>* BinaryPacketWireTest::s_packets = nullptr;

TEST_F(BinaryPacketWireTest, LiveMediaMatchesPython) {
    SMediaPacketInfo info;
    info.m_dwMediaType = 1;
    info.m_dwDeviceID = 0x01020304;
    info.m_dwChannel = 7;
    info.m_dwIndex = 0xFFFFFFF0;
    info.m_dwFlags = 0x80000001;
    info.m_qwTimestamp = 0x1122334455667788ull;
    info.m_pPayload = m_payload.data();
    info.m_dwPayloadLength = static_cast<uint32_t>(m_payload.size());
    SBinaryPacketFields out, in;
    ASSERT_TRUE(out.CreateMediaPacket(info));
    ExpectWire("video", out, in);
    SMediaPacketInfo got;
    ASSERT_TRUE(in.GetMediaPacketInfo(got));
    EXPECT_EQ(got.m_dwMediaType, 1u);
    EXPECT_EQ(got.m_dwIndex, 0xFFFFFFF0u);
    EXPECT_EQ(got.m_qwTimestamp, 0x1122334455667788ull);
    EXPECT_EQ(got.m_dwPayloadLength, 40u);
}

TEST_F(BinaryPacketWireTest, RecordedAudioWithMonitorsMatchesPython) {
    const uint32_t monitors[] = {1000, 0xDEADBEEF};
    SPlaybackPacketInfo info;
    info.m_dwMediaType = 4;
    info.m_dwMonitorCount = 2;
    info.m_pMonitors = monitors;
    // The small numbers all differ, so two fields swapped in the layout change the bytes instead
    // of cancelling out.
    info.m_dwPlaybackValue1 = 11;
    info.m_dwPlaybackValue2 = 12;
    info.m_dwPlaybackValue3 = 13;
    info.m_dwPlaybackValue4 = 14;
    info.m_dwDeviceID = 21;
    info.m_dwChannel = 22;
    info.m_dwIndex = 23;
    info.m_dwFlags = 24;
    info.m_qwTimestamp = 99;
    info.m_pPayload = m_payload.data();
    info.m_dwPayloadLength = static_cast<uint32_t>(m_payload.size());
    SBinaryPacketFields out, in;
    ASSERT_TRUE(out.CreatePlaybackPacket(info));
    EXPECT_EQ(out.m_bptPacketType, bptPlaybackAudio);
    ExpectWire("playback_audio", out, in);
    SPlaybackPacketInfo got;
    ASSERT_TRUE(in.GetPlaybackPacketInfo(got));
    EXPECT_EQ(got.m_dwMediaType, 4u);
    ASSERT_EQ(got.m_dwMonitorCount, 2u);
    EXPECT_EQ(got.m_pMonitors[1], 0xDEADBEEFu);
    EXPECT_EQ(got.m_dwPlaybackValue3, 13u);
    SMediaPacketInfo live;
    // The live getter refuses a playback packet, and the media type of the untouched struct still
    // reads 0.
    EXPECT_FALSE(in.GetMediaPacketInfo(live));
    EXPECT_EQ(live.m_dwMediaType, 0u);
}

TEST_F(BinaryPacketWireTest, NodeFileBlockCarriesZlibCrcOfItsPayload) {
    SBinaryPacketFields out, in;
    out.m_bptPacketType = bptNodeFileBlock;
    out.FileID = 5;
    // Needs 33 bits: an offset cut to 32 bits would be written as 0.
    out.Offset = 0x100000000ull;
    // The test computes the CRC and sets it as an ordinary field before the build.
    out.CRC = ComputeFileBlockCRC(m_payload.data(), static_cast<uint32_t>(m_payload.size()));
    out.m_pPayloadPtr = m_payload.data();
    out.m_iPayloadLength = static_cast<uint32_t>(m_payload.size());
    ASSERT_TRUE(out.CreatePacketFromInfo());
    ExpectWire("node_file_block", out, in);
    EXPECT_TRUE(HasValidFileBlockCRC(in));
    // The last payload byte goes from 40 to 41 while the length stays the same. Parse still
    // accepts the packet, as it does not compare the CRC; only HasValidFileBlockCRC notices the
    // change.
    m_copy.back() ^= 1;  // one payload bit changed
    ASSERT_EQ(in.Parse(m_copy.data(), static_cast<uint32_t>(m_copy.size())), bpprValid);
    EXPECT_FALSE(HasValidFileBlockCRC(in));
}

// Coordinates and battery values enter as doubles and leave as scaled numbers, so equal bytes mean
// that writer and script agree on both scale and rounding. Negative values cover the sign.
TEST_F(BinaryPacketWireTest, LocationAndBatteryScaleAsPythonDoes) {
    SDeviceLocation loc;
    loc.m_dwFlags = 0x8;
    loc.m_dwDeviceID = 42;
    loc.m_dLatitude = 51.5074;
    loc.m_dLongitude = -0.1278;
    loc.m_dAltitude = 35.7;
    SBinaryPacketFields out, in;
    ASSERT_TRUE(out.CreateLocationPacket(loc));
    ExpectWire("location", out, in);

    SBatteryInfo battery;
    battery.m_dwDeviceID = 42;
    battery.m_dwFlags = 1;
    battery.m_dValueA = 3.759;
    battery.m_dValueB = 0.8765;
    battery.m_dwValueC = 77;
    // The same out is used again without ResetFields, so matching bytes also show that nothing of
    // the location packet is left in this one.
    ASSERT_TRUE(out.CreateBatteryPacket(battery));
    ExpectWire("battery", out, in);

    const uint32_t monitors[] = {3};
    SPlaybackLocationInfo played;
    played.m_dwMonitorCount = 1;
    played.m_pMonitors = monitors;
    played.m_qwTimestamp = 1234567890123ull;
    played.m_dwFlags = 2;
    played.m_dwDeviceID = 42;
    played.m_dLatitude = -33.9;
    played.m_dLongitude = 151.2;
    played.m_dAltitude = -4.0;
    played.m_dwPlaybackValue4 = 8;
    played.m_dwChannel = 9;
    // A signed value carried in an unsigned member: -3 is held as 0xFFFFFFFD, and the cast back
    // after parsing must give -3 again.
    played.m_dwByteE = static_cast<uint32_t>(-3);
    ASSERT_TRUE(out.CreatePlaybackLocationPacket(played));
    ExpectWire("playback_location", out, in);
    SPlaybackLocationInfo got;
    ASSERT_TRUE(in.GetPlaybackLocationInfo(got));
    EXPECT_EQ(static_cast<int32_t>(got.m_dwByteE), -3);
    EXPECT_EQ(got.m_iIndex, -1);
    // Compared with a tolerance because the latitude has been through its scaled wire form and
    // need not return as the identical double.
    EXPECT_NEAR(got.m_dLatitude, -33.9, 1e-7);
}

TEST_F(BinaryPacketWireTest, DeviceAndStreamPacketsMatchPython) {
    SBinaryPacketFields out, in;
    out.m_bptPacketType = bptDeviceShortData;
    out.DeviceID = 42;
    out.Flags = 3;
    out.Value36 = 0xABCDEF01;
    out.ByteA = 1;
    out.ByteB = 2;
    out.ByteC = 3;
    out.ByteD = 4;
    out.m_pPayloadPtr = m_payload.data();
    out.m_iPayloadLength = static_cast<uint32_t>(m_payload.size());
    ASSERT_TRUE(out.CreatePacketFromInfo());
    ExpectWire("short_data", out, in);
    SType36Info shortData;
    ASSERT_TRUE(in.GetType36Info(shortData));
    EXPECT_EQ(shortData.m_dwValue, 0xABCDEF01u);
    EXPECT_EQ(shortData.m_byD, 4);
    EXPECT_EQ(shortData.m_dwPayloadLength, 40u);

    // One object builds five packet types in turn. Resetting in between keeps values of the
    // previous type, such as the 40-byte payload, out of the next packet.
    out.ResetFields();
    out.m_bptPacketType = bptStreamIndexTime;
    out.DeviceID = 42;
    out.Channel = static_cast<uint32_t>(-1);
    out.MediaType = 2;
    out.Index = 500;
    out.Timestamp = 600;
    ASSERT_TRUE(out.CreatePacketFromInfo());
    ExpectWire("stream_index_time", out, in);
    EXPECT_EQ(in.Channel, 0xFFFFFFFFu);

    out.ResetFields();
    out.m_bptPacketType = bptStreamData;
    out.Session = 200;
    // Above 65535, so an index cut to 16 bits would show up as 4464.
    out.Index = 70000;
    out.m_pPayloadPtr = m_payload.data();
    out.m_iPayloadLength = static_cast<uint32_t>(m_payload.size());
    ASSERT_TRUE(out.CreatePacketFromInfo());
    ExpectWire("stream_data", out, in);

    out.ResetFields();
    out.m_bptPacketType = bptStreamClientStart;
    out.Session = 9;
    out.PlaybackValue2 = 64;
    out.FrameSize = 1100;
    ASSERT_TRUE(out.CreatePacketFromInfo());
    ExpectWire("stream_client_start", out, in);

    out.ResetFields();
    out.m_bptPacketType = bptDeviceChannelValue;
    out.DeviceID = 42;
    out.Channel = 3;
    // The largest 16-bit value; sign extension from 16 bits on the way back would turn it into
    // 0xFFFFFFFF.
    out.Value51 = 65535;
    ASSERT_TRUE(out.CreatePacketFromInfo());
    ExpectWire("device_channel_value", out, in);
    SType51Info channelValue;
    ASSERT_TRUE(in.GetType51Info(channelValue));
    EXPECT_EQ(channelValue.m_dwValue, 65535u);
    EXPECT_EQ(channelValue.m_dwFourth, 1u);
}

TEST_F(BinaryPacketWireTest, CountedListsMatchPythonAndAreReadInPlace) {
    // MultiAckNumbers points to bytes already in wire order, not to integers, so the test encodes
    // the three 4-byte entries itself. Count must match them, and the array must live until the
    // packet is built.
    uint8_t numbers[12];
    WriteUInt32LE(numbers, 10);
    WriteUInt32LE(numbers + 4, 11);
    WriteUInt32LE(numbers + 8, 0xFFFFFFFF);
    SBinaryPacketFields out, in;
    out.m_bptPacketType = bptStreamMultiAck;
    out.Session = 9;
    out.Count = 3;
    out.MultiAckNumbers = numbers;
    ASSERT_TRUE(out.CreatePacketFromInfo());
    ExpectWire("multi_ack", out, in);
    // The list is not copied: it starts 8 bytes into the parsed buffer, so entry 2 is read from
    // byte 8 + 2 * 4 = 16.
    EXPECT_EQ(in.MultiAckNumbers, m_copy.data() + 8);
    EXPECT_EQ(in.GetMultiAckNumber(2), 0xFFFFFFFFu);

    uint8_t offsets[16];
    WriteUInt64LE(offsets, 0);
    // Bit 40 lies outside the low 32 bits, so a truncated offset would read back as 0.
    WriteUInt64LE(offsets + 8, 1ull << 40);
    out.ResetFields();
    out.m_bptPacketType = bptFileBlocksRequest;
    // This type carries two lists: m_vItems brings its own size, while the raw BlockOffsets need
    // Count, here 16 / 8 = 2.
    out.m_vItems = {5, 6};
    out.DeviceID = 42;
    out.FileID = 8;
    out.Count = 2;
    out.BlockOffsets = offsets;
    ASSERT_TRUE(out.CreatePacketFromInfo());
    ExpectWire("blocks_request", out, in);
    EXPECT_EQ(in.GetBlockOffset(1), 1ull << 40);

    out.ResetFields();
    out.m_bptPacketType = bptForwardedToDevice;
    out.DeviceID = 42;
    out.Channel = 5353;
    out.FileID = 0x0100007F;
    // Pointer and length are set again together, since the reset above came after their last use
    // in a packet of another type.
    out.m_pPayloadPtr = m_payload.data();
    out.m_iPayloadLength = static_cast<uint32_t>(m_payload.size());
    ASSERT_TRUE(out.CreatePacketFromInfo());
    ExpectWire("forwarded", out, in);
}

}  // namespace
