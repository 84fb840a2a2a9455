// RTMP command and control bodies against bytes laid out by hand from the AMF0 format, the decoded
// form of the larger ones, the capacity limits, and message chunking.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/AMFValue.h"
#include "media/RTMPCommands.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lays out an AMF0 string: marker 0x02, a 16-bit big-endian length, then the characters without a
// terminator. The high length byte is fixed at zero, so the text must stay within 255 bytes.
// "_result" gives 02 00 07 and its seven letters.
Bytes Str(const std::string& text) {
    Bytes out = {0x02, 0, static_cast<uint8_t>(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

const Bytes kNumber0 = {0x00, 0, 0, 0, 0, 0, 0, 0, 0};
// An AMF0 number is the marker 0x00 and a big-endian IEEE 754 double, so 1.0 is 3F F0 and six zero
// bytes, and 2.0 is 40 00 and six zero bytes.
const Bytes kNumber1 = {0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
const Bytes kNumber2 = {0x00, 0x40, 0x00, 0, 0, 0, 0, 0, 0};
const Bytes kNull = {0x05};

TEST(RTMPCommandsTest, SmallBodiesHaveTheirExactBytes) {
    RTMPBytes body;
    // One buffer serves all the builders in turn. Since the whole of it is compared after each
    // call, a builder must replace what the previous one left, not append to it.
    ASSERT_TRUE(BuildRTMPResultNull(2, &body));
    EXPECT_EQ(body, Cat({Str("_result"), kNumber2, kNull, kNull}));
    ASSERT_TRUE(BuildRTMPCreateStreamResult(2, 1, &body));
    EXPECT_EQ(body, Cat({Str("_result"), kNumber2, kNull, kNumber1}));
    ASSERT_TRUE(BuildRTMPOnBWDone(&body));
    EXPECT_EQ(body, Cat({Str("onBWDone"), kNumber0, kNull}));
    ASSERT_TRUE(BuildRTMPSampleAccess(&body));
    // The last four bytes are two AMF0 booleans, each the marker 0x01 and a value byte of 0 for
    // false.
    EXPECT_EQ(body, Cat({Str("|RtmpSampleAccess"), kNumber0, kNull, Bytes{0x01, 0x00, 0x01, 0x00}}));
    ASSERT_TRUE(BuildRTMPPublish("cam", "live", &body));
    EXPECT_EQ(body, Cat({Str("publish"), kNumber0, kNull, Str("cam"), Str("live")}));
    // Control bodies are plain big-endian fields without AMF markers: a four-byte window,
    // 0x001312D0 = 1250000, then a one-byte limit type, 2.
    EXPECT_EQ(BuildRTMPSetPeerBandwidthBody(), (Bytes{0x00, 0x13, 0x12, 0xD0, 0x02}));
    // Two bytes of event type (32 = 0x0020) come before four bytes of event data (1).
    EXPECT_EQ(BuildRTMPUserControlBody(32, 1), (Bytes{0x00, 0x20, 0, 0, 0, 1}));
}

TEST(RTMPCommandsTest, ConnectResultCarriesTransactionOneAndTheSuccessCode) {
    RTMPBytes body;
    ASSERT_TRUE(BuildRTMPConnectResult(&body));
    SAMFValueList values;
    ASSERT_TRUE(DecodeAMFValues(body.data(), static_cast<int32_t>(body.size()), values));
    ASSERT_EQ(values.Size(), 4u);
    EXPECT_EQ(values[0].m_sString, "_result");
    EXPECT_EQ(values[1].m_dNumber, 1.0);
    ASSERT_TRUE(values[2].m_pObject);
    EXPECT_EQ(values[2].m_pObject->Find("fmsVer")->m_sString, "FMS/3,5,7,7009");
    EXPECT_EQ(values[2].m_pObject->Find("capabilities")->m_dNumber, 31.0);
    ASSERT_TRUE(values[3].m_pObject);
    EXPECT_EQ(values[3].m_pObject->Find("code")->m_sString, "NetConnection.Connect.Success");
    const SAMFValue* data = values[3].m_pObject->Find("data");
    ASSERT_NE(data, nullptr);
    // An ECMA array and a plain object both hold named properties, so only the type tells which
    // marker was written.
    EXPECT_EQ(data->m_iType, amftECMAArray);
}

TEST(RTMPCommandsTest, StatusBodiesNameTheirCodeAndClient) {
    RTMPBytes body;
    ASSERT_TRUE(BuildRTMPPlayReset("device_1_camera_1", 42, &body));
    SAMFValueList values;
    ASSERT_TRUE(DecodeAMFValues(body.data(), static_cast<int32_t>(body.size()), values));
    ASSERT_EQ(values.Size(), 4u);
    EXPECT_EQ(values[3].m_pObject->Find("code")->m_sString, "NetStream.Play.Reset");
    EXPECT_EQ(values[3].m_pObject->Find("description")->m_sString, "Playing and resetting.");
    EXPECT_EQ(values[3].m_pObject->Find("details")->m_sString, "device_1_camera_1");
    EXPECT_EQ(values[3].m_pObject->Find("clientid")->m_dNumber, 42.0);
    ASSERT_TRUE(BuildRTMPPlayStart(42, 7, &body));
    // The values of the reset body are dropped first, so index 3 below can only be the information
    // object of the start body.
    values.Clear();
    ASSERT_TRUE(DecodeAMFValues(body.data(), static_cast<int32_t>(body.size()), values));
    EXPECT_EQ(values[3].m_pObject->Find("code")->m_sString, "NetStream.Play.Start");
    EXPECT_EQ(values[3].m_pObject->Find("isFastPlay")->m_bBoolean, false);
    EXPECT_EQ(values[3].m_pObject->Find("timecodeOffset")->m_dNumber, 7.0);
}

// A refused play is an error status (players end the play on its level), whatever the name's length.
TEST(RTMPCommandsTest, PlayErrorsAreErrorStatusesForAnyName) {
    for (const std::string& name : {std::string("device_9_camera_1"), std::string(5000, 'n')}) {
        RTMPBytes body;
        ASSERT_TRUE(BuildRTMPPlayError(name, "NetStream.Play.StreamNotFound", "No such stream.", 3, &body));
        SAMFValueList values;
        ASSERT_TRUE(DecodeAMFValues(body.data(), static_cast<int32_t>(body.size()), values));
        ASSERT_EQ(values.Size(), 4u);
        EXPECT_EQ(values[0].m_sString, "onStatus");
        EXPECT_EQ(values[3].m_pObject->Find("level")->m_sString, "error");
        EXPECT_EQ(values[3].m_pObject->Find("code")->m_sString, "NetStream.Play.StreamNotFound");
        // The name is cut to its first 200 bytes to keep the body within its capacity. The
        // 17-character name comes back whole, the one of 5000 as 200 letters.
        EXPECT_EQ(values[3].m_pObject->Find("details")->m_sString, name.substr(0, 200));
        EXPECT_EQ(values[3].m_pObject->Find("clientid")->m_dNumber, 3.0);
    }
}

TEST(RTMPCommandsTest, ABodyBeyondItsCapacityIsNotBuilt) {
    RTMPBytes body;
    EXPECT_FALSE(BuildRTMPOnStatus(std::string(600, 'x'), "c", "d", 1, &body));
    EXPECT_TRUE(body.empty());
    // Here an overlong name is refused, not shortened as in a play error. The next call shows that
    // the same buffer can be used again after a refusal.
    EXPECT_FALSE(BuildRTMPOnFCSubscribe(std::string(500, 'y'), &body));
    EXPECT_TRUE(BuildRTMPOnFCSubscribe("device_1_camera_1", &body));
}

TEST(RTMPCommandsTest, MessagesAreCutAtTheChunkSize) {
    // The expected size is a 12-byte format 0 header, the body, and one header byte before each
    // further chunk. 300 bytes at 128 are cut into 128, 128 and 44, so 12 + 300 + 2 = 314. A body
    // of exactly 128 gets no continuation header, and an empty one is the 12-byte header alone.
    struct Case {
        uint32_t length;
        int32_t chunk;
        size_t expected;  // bytes written
    } const cases[] = {{0, 128, 12}, {128, 128, 140}, {129, 128, 142}, {300, 128, 314}, {300, 4096, 312}};
    for (const Case& c : cases) {
        const Bytes body(c.length, 0x42);
        const SRTMPChunkHeader header(kRTMPChunkStreamCommand, 0, c.length, kRTMPTypeCommandAMF0, 1);
        RTMPBytes out;
        ASSERT_TRUE(AppendRTMPMessage(out, header, body.data(), c.length, c.chunk));
        EXPECT_EQ(out.size(), c.expected) << c.length << " " << c.chunk;
        // Continuation headers stand one chunk after the first header and then every chunk + 1
        // bytes: at 140 and 269 for 300 bytes cut at 128. 0xC3 is format 3 in the top two bits and
        // chunk stream 3 in the rest. When the body fits one chunk the loop has nothing to visit.
        for (size_t at = 12 + c.chunk; at < out.size(); at += c.chunk + 1) EXPECT_EQ(out[at], 0xC3);
    }
    const SRTMPChunkHeader header(kRTMPChunkStreamCommand, 0, 5, kRTMPTypeCommandAMF0, 1);
    RTMPBytes out;
    const Bytes body(4, 0);
    EXPECT_FALSE(AppendRTMPMessage(out, header, body.data(), 4, 128));  // length differs from the header's
    // The length now agrees with the header, which leaves the chunk size of 0 as the reason to
    // refuse. The body holds only four bytes, so the refusal has to come before five are copied.
    EXPECT_FALSE(AppendRTMPMessage(out, header, body.data(), 5, 0));
    EXPECT_TRUE(out.empty());
}

}  // namespace
