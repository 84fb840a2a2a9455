// fuzz-links: qvx_media
// The compound RTCP packets players and outside servers send to a guest's RTCP port or interleaved on
// its connection (receiver reports, source descriptions, BYE, anything else).
// Properties: no crash; a packet read whole has at most the packets and report blocks its counts
// allow; a sender report built from the input's first bytes reads back as one SR and one SDES.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/RTCPPackets.h"
#include "media/RTCPSession.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int32_t iLength = static_cast<int32_t>(size > 70000 ? 70000 : size);
    rtcp::SCompoundReport report;
    const int32_t iResult = rtcp::ParseCompound(data, iLength, &report);
    Check(report.iPackets <= rtcp::kMaxCompoundPackets);
    Check(static_cast<int32_t>(report.blocks.size()) <= report.iPackets * rtcp::kMaxReportBlocks);
    if (iResult == rtcp::prOK) Check(report.iPackets >= 1);
    CRTCPSession session;
    session.HandleIncoming(1, data, iLength);
    Check(session.GetReceiverReports(1) + session.GetRefusedReports() <= 16u);

    if (size >= 21) {
        rtcp::SSenderInfo info;
        info.dwSSRC = data[0] | (data[1] << 8);
        info.qwNTPTime = rtcp::NTPTimeOfUnixMicroseconds(static_cast<int64_t>(data[2]) << 40);
        info.dwRTPTime = data[3];
        const std::string cname(reinterpret_cast<const char*>(data + 4), data[20] % 17 + 1);
        uint8_t out[rtcp::kMaxCNAMELength + 64];
        const int32_t iBuilt = rtcp::BuildSenderReport(info, cname, out, sizeof(out));
        Check(iBuilt > 0 && iBuilt % 4 == 0);
        rtcp::SCompoundReport back;
        Check(rtcp::ParseCompound(out, iBuilt, &back) == rtcp::prOK);
        Check(back.iSenderReports == 1 && back.iSourceDescriptions == 1 &&
              back.dwReporterSSRC == info.dwSSRC);
    }
    return 0;
}
