#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/RTCPPackets.h"
#include "media/RTCPSession.h"
#include "platform/Clock.h"
#include "platform/SystemTime.h"

namespace {

std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

uint32_t Read32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint64_t NTPOf(const std::vector<uint8_t>& report) {
    return (static_cast<uint64_t>(Read32(report.data() + 8)) << 32) | Read32(report.data() + 12);
}

TEST(RTCPPacketsTest, NTPTimesOfUnixTimes) {
    struct Case {
        int64_t llUnixUs;
        uint64_t qwNTP;
    };
    const Case cases[] = {
        {0, 2'208'988'800ULL << 32},
        {1'500'000, (2'208'988'801ULL << 32) | 0x80000000ULL},
        {250'000, (2'208'988'800ULL << 32) | 0x40000000ULL},
        {-5, 2'208'988'800ULL << 32},  // before 1970: 1970
    };
    for (const Case& c : cases) EXPECT_EQ(c.qwNTP, rtcp::NTPTimeOfUnixMicroseconds(c.llUnixUs)) << c.llUnixUs;
}

// SR (28 bytes: V=2 RC=0, PT 200, length 6, SSRC, NTP, RTP time, counts) then SDES (V=2 SC=1, PT 202,
// one chunk: SSRC, CNAME item, end item, padding to 32 bits).
TEST(RTCPPacketsTest, SenderReportIsSRThenSDESWithTheCNAME) {
    rtcp::SSenderInfo info;
    info.dwSSRC = 0x11223344;
    info.qwNTPTime = 0xAABBCCDD00112233ULL;
    info.dwRTPTime = 0x01020304;
    info.dwPackets = 7;
    info.dwOctets = 9000;
    uint8_t out[100];
    const int32_t iLength = rtcp::BuildSenderReport(info, "qvx-3@h", out, sizeof(out));
    // SDES chunk: 4 + 2 + 7 + 1 = 14 -> 16.
    ASSERT_EQ(28 + 4 + 16, iLength);
    EXPECT_EQ(Hex("80c80006"
                  "11223344"
                  "aabbccdd00112233"
                  "01020304"
                  "00000007"
                  "00002328"),
              std::vector<uint8_t>(out, out + 28));
    EXPECT_EQ(Hex("81ca0004"
                  "11223344"
                  "0107"),
              std::vector<uint8_t>(out + 28, out + 38));
    EXPECT_EQ("qvx-3@h", std::string(reinterpret_cast<const char*>(out + 38), 7));
    EXPECT_EQ(Hex("000000"), std::vector<uint8_t>(out + 45, out + 48));
    rtcp::SCompoundReport report;
    ASSERT_EQ(rtcp::prOK, rtcp::ParseCompound(out, iLength, &report));
    EXPECT_EQ(2, report.iPackets);
    EXPECT_EQ(1, report.iSenderReports);
    EXPECT_EQ(1, report.iSourceDescriptions);
    EXPECT_EQ(0x11223344u, report.dwReporterSSRC);
    // No room, no name, a name longer than one item holds.
    EXPECT_EQ(0, rtcp::BuildSenderReport(info, "qvx-3@h", out, iLength - 1));
    EXPECT_EQ(0, rtcp::BuildSenderReport(info, "", out, sizeof(out)));
    std::vector<uint8_t> big(600);
    EXPECT_EQ(0, rtcp::BuildSenderReport(info, std::string(256, 'n'), big.data(), 600));
    EXPECT_EQ(28 + 4 + 264, rtcp::BuildSenderReport(info, std::string(255, 'n'), big.data(), 600));
}

TEST(RTCPPacketsTest, CompoundPacketsFromPeersTable) {
    const std::string rrBlock =  // RR, one block: SSRC 5; block about SSRC 9, 25% lost, -2 cumulative
        "81c90007"
        "00000005"
        "00000009"
        "40fffffe"
        "0001ffff"
        "00000010"
        "aabbccdd"
        "00010000";
    const std::string sdes =
        "81ca0003"
        "00000005"
        "01034142"
        "43000000";
    const std::string bye =
        "81cb0001"
        "00000005";
    struct Case {
        const char* szName;
        std::string hex;
        int32_t iResult;
        int32_t iPackets, iReceiverReports, iBlocks;
        bool bGoodbye;
    };
    std::string many;
    for (int i = 0; i < 17; ++i) many += bye;
    const Case cases[] = {
        {"RR alone", rrBlock, rtcp::prOK, 1, 1, 1, false},
        {"RR SDES BYE", rrBlock + sdes + bye, rtcp::prOK, 3, 1, 1, true},
        {"empty RR (GStreamer before media)",
         "80c90001"
         "00000005",
         rtcp::prOK, 1, 1, 0, false},
        {"cut short", rrBlock.substr(0, 40), rtcp::prTooShort, 0, 0, 0, false},
        {"three bytes", "80c900", rtcp::prTooShort, 0, 0, 0, false},
        {"second packet cut", rrBlock + "81ca", rtcp::prTooShort, 1, 1, 1, false},
        {"version 1",
         "40c90001"
         "00000005",
         rtcp::prBadVersion, 0, 0, 0, false},
        {"RTP packet",
         "80600001"
         "00000005",
         rtcp::prNotRTCP, 0, 0, 0, false},
        {"two blocks announced, room for one", "82c90007" + rrBlock.substr(8), rtcp::prBadLength, 0, 0, 0,
         false},
        {"SR shorter than its sender part",
         "80c80001"
         "00000005",
         rtcp::prBadLength, 0, 0, 0, false},
        {"seventeen packets", many, rtcp::prTooManyPackets, 16, 0, 0, true},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = Hex(c.hex);
        rtcp::SCompoundReport report;
        EXPECT_EQ(c.iResult, rtcp::ParseCompound(bytes.data(), static_cast<int32_t>(bytes.size()), &report))
            << c.szName;
        EXPECT_EQ(c.iPackets, report.iPackets) << c.szName;
        EXPECT_EQ(c.iReceiverReports, report.iReceiverReports) << c.szName;
        EXPECT_EQ(c.iBlocks, static_cast<int32_t>(report.blocks.size())) << c.szName;
        EXPECT_EQ(c.bGoodbye, report.bGoodbye) << c.szName;
    }
    const std::vector<uint8_t> bytes = Hex(rrBlock);
    rtcp::SCompoundReport report;
    ASSERT_EQ(rtcp::prOK, rtcp::ParseCompound(bytes.data(), static_cast<int32_t>(bytes.size()), &report));
    const rtcp::SReportBlock& block = report.blocks.at(0);
    EXPECT_EQ(5u, report.dwReporterSSRC);
    EXPECT_EQ(9u, block.dwSSRC);
    EXPECT_EQ(0x40, block.uchFractionLost);
    EXPECT_EQ(-2, block.iCumulativeLost);
    EXPECT_EQ(0x0001ffffu, block.dwHighestSequence);
    EXPECT_EQ(16u, block.dwJitter);
    EXPECT_EQ(0xaabbccddu, block.dwLastSR);
    EXPECT_EQ(0x10000u, block.dwDelaySinceLastSR);
    EXPECT_EQ(rtcp::prTooShort, rtcp::ParseCompound(nullptr, 8, &report));
}

// The wallclock of a monotonic instant, as an NTP time in seconds.
double WallclockNTPSeconds(int64_t llMonotonicUs) {
    const int64_t llUnixUs =
        platform::RealtimeMicroseconds() - platform::MonotonicMicroseconds() + llMonotonicUs;
    return static_cast<double>(rtcp::NTPTimeOfUnixMicroseconds(llUnixUs)) / 4294967296.0;
}

// The first report of a track is due at once, the next one a report interval later. Each states the
// wallclock of the instant it is made at (whatever the media times are: a device's clock is not this
// host's) and the RTP time of that instant on its track's clock; the media clock is tied to the
// monotonic one by the first report, for both tracks, and reports made at one instant state one NTP
// time.
TEST(RTCPSessionTest, ReportsStateTheWallclockOfTheirInstantAndTheirTrackTimeOfIt) {
    CRTCPSession session;
    std::vector<uint8_t> report;
    EXPECT_FALSE(session.TakeDueReport(1, 1, 0, 48000, 0, &report));  // no CNAME yet
    session.SetCNAME("qvx-1@127.0.0.1");
    const int64_t llNow = platform::MonotonicMicroseconds();
    session.CountSent(1, 3, 300);
    // Media time 10 s (a device clock far from this host's) is now.
    ASSERT_TRUE(session.TakeDueReport(1, 0xA, 10'000'000, 48000, llNow, &report));
    const uint64_t qwAudioNTP = NTPOf(report);
    EXPECT_NEAR(WallclockNTPSeconds(llNow), static_cast<double>(qwAudioNTP) / 4294967296.0, 0.5);
    EXPECT_EQ(0xAu, Read32(report.data() + 4));
    EXPECT_EQ(480'000u, Read32(report.data() + 16));
    EXPECT_EQ(3u, Read32(report.data() + 20));
    EXPECT_EQ(300u, Read32(report.data() + 24));
    EXPECT_FALSE(session.TakeDueReport(1, 0xA, 10'500'000, 48000, llNow + 1, &report));
    // The video report made at the same instant: the same NTP time, the same instant at 90 kHz
    // (whatever media time its own packet has).
    ASSERT_TRUE(session.TakeDueReport(2, 0xB, 12'500'000, 90000, llNow, &report));
    EXPECT_EQ(qwAudioNTP, NTPOf(report));
    EXPECT_EQ(900'000u, Read32(report.data() + 16));
    EXPECT_EQ(0u, Read32(report.data() + 20));
    EXPECT_FALSE(
        session.TakeDueReport(1, 0xA, 0, 48000, llNow + CRTCPSession::kReportIntervalUs - 1, &report));
    // An interval later: 5 s more of wallclock and of media time on the audio clock.
    ASSERT_TRUE(session.TakeDueReport(1, 0xA, 0, 48000, llNow + CRTCPSession::kReportIntervalUs, &report));
    EXPECT_NEAR(5.0, static_cast<double>(NTPOf(report) - qwAudioNTP) / 4294967296.0, 0.05);
    EXPECT_EQ(480'000u + 240'000u, Read32(report.data() + 16));
    EXPECT_EQ(2u, session.GetReportsSent(1));
    EXPECT_EQ(1u, session.GetReportsSent(2));
    // A new session of a client stream: counts start again, the next report is due at once and the
    // media clock stays tied.
    session.Reset();
    ASSERT_TRUE(session.TakeDueReport(1, 0xA, 99'000'000, 48000, llNow + CRTCPSession::kReportIntervalUs + 1,
                                      &report));
    EXPECT_EQ(0u, Read32(report.data() + 20));
    EXPECT_EQ(480'000u + 240'000u, Read32(report.data() + 16));
    EXPECT_FALSE(session.TakeDueReport(3, 0xA, 0, 48000, llNow, &report));
    EXPECT_FALSE(session.SendOverUDP(1, report.data(), static_cast<int32_t>(report.size())));  // no port
}

TEST(RTCPSessionTest, ReceiverReportsAreCountedAndMalformedOnesRefused) {
    CRTCPSession session;
    const std::vector<uint8_t> rr =
        Hex("81c90007"
            "00000005"
            "00000009"
            "40fffffe"
            "0001ffff"
            "00000010"
            "aabbccdd"
            "00010000");
    session.HandleIncoming(2, rr.data(), static_cast<int32_t>(rr.size()));
    session.HandleIncoming(2, rr.data(), 20);
    session.HandleIncoming(7, rr.data(), static_cast<int32_t>(rr.size()));
    EXPECT_EQ(1u, session.GetReceiverReports(2));
    EXPECT_EQ(0u, session.GetReceiverReports(1));
    EXPECT_EQ(2u, session.GetRefusedReports());
    rtcp::SReportBlock block;
    ASSERT_TRUE(session.GetLastReportBlock(2, &block));
    EXPECT_EQ(0x0001ffffu, block.dwHighestSequence);
    EXPECT_FALSE(session.GetLastReportBlock(1, &block));
}

}  // namespace
