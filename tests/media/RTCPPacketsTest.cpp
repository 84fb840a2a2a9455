#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/RTCPPackets.h"
#include "media/RTCPSession.h"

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

// The first report of a track is due at once, the next one a report interval later; the two tracks'
// reports map media time to one wallclock, so the NTP times differ exactly as the media times do.
TEST(RTCPSessionTest, ReportsOfBothTracksShareOneWallclockAndComeEveryInterval) {
    CRTCPSession session;
    std::vector<uint8_t> report;
    EXPECT_FALSE(session.TakeDueReport(1, 1, 0, 0, 0, &report));  // no CNAME yet
    session.SetCNAME("qvx-1@127.0.0.1");
    constexpr int64_t kNow = 1'000'000'000;
    session.CountSent(1, 3, 300);
    ASSERT_TRUE(session.TakeDueReport(1, 0xA, 10'000'000, 480'000, kNow, &report));
    const uint64_t qwAudioNTP = NTPOf(report);
    EXPECT_EQ(0xAu, Read32(report.data() + 4));
    EXPECT_EQ(480'000u, Read32(report.data() + 16));
    EXPECT_EQ(3u, Read32(report.data() + 20));
    EXPECT_EQ(300u, Read32(report.data() + 24));
    EXPECT_FALSE(session.TakeDueReport(1, 0xA, 10'500'000, 504'000, kNow + 1, &report));
    // Video starts 2.5 s of media time later.
    ASSERT_TRUE(session.TakeDueReport(2, 0xB, 12'500'000, 1'125'000, kNow + 2, &report));
    const uint64_t qwVideoNTP = NTPOf(report);
    EXPECT_EQ(0u, Read32(report.data() + 20));
    // (Each NTP fraction is cut to whole units: the difference may be one unit off.)
    EXPECT_NEAR(static_cast<double>((5ULL << 32) / 2), static_cast<double>(qwVideoNTP - qwAudioNTP), 1.0);
    EXPECT_FALSE(
        session.TakeDueReport(1, 0xA, 11'000'000, 0, kNow + CRTCPSession::kReportIntervalUs - 1, &report));
    EXPECT_TRUE(
        session.TakeDueReport(1, 0xA, 11'000'000, 0, kNow + CRTCPSession::kReportIntervalUs, &report));
    EXPECT_EQ(2u, session.GetReportsSent(1));
    EXPECT_EQ(1u, session.GetReportsSent(2));
    // A new session of a client stream: counts start again and the next report is due at once.
    session.Reset();
    ASSERT_TRUE(
        session.TakeDueReport(1, 0xA, 12'000'000, 0, kNow + CRTCPSession::kReportIntervalUs + 1, &report));
    EXPECT_EQ(0u, Read32(report.data() + 20));
    EXPECT_FALSE(session.TakeDueReport(3, 0xA, 0, 0, kNow, &report));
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
