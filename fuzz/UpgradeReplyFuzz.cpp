// fuzz-links: qvx_sensors
// The upgrade HTTP client's reply reader (header, Content-Length, chunked bodies, the body cap) on a
// hostile release site's bytes. Besides crashes and sanitizer reports, checks that the body kept never
// exceeds the cap, nor the announced length when there is one, that the count of body bytes matches
// what was handed out, and that reading the reply in pieces of any size gives the same outcome and
// reason as reading it whole, and the same body when it is taken.
//
// Input: byte 0 picks the piece size (1 to 64; 0 the whole rest at once); byte 1 the cap (0 to 255
// bytes, or 1 MiB when it is 255); the rest is the reply, followed by the end of the connection.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sensors/upgrade/UpgradeReplyReader.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

struct SOutcome {
    CUpgradeReplyReader::EResult eResult = CUpgradeReplyReader::EResult::kMore;
    std::string body;
    std::string error;
    int32_t iStatus = 0;
};

SOutcome ReadInPieces(const std::string& reply, uint64_t qwMax, size_t piece) {
    CUpgradeReplyReader reader(qwMax);
    SOutcome outcome;
    for (size_t at = 0; at < reply.size() && outcome.eResult == CUpgradeReplyReader::EResult::kMore;
         at += piece) {
        const size_t length = std::min(piece, reply.size() - at);
        outcome.eResult = reader.Read(reply.data() + at, length, outcome.body);
        Check(reader.GetBodyBytes() == outcome.body.size());
        Check(outcome.body.size() <= qwMax);
        if (reader.GetContentLength() >= 0)
            Check(outcome.body.size() <= static_cast<uint64_t>(reader.GetContentLength()));
    }
    if (outcome.eResult == CUpgradeReplyReader::EResult::kMore) outcome.eResult = reader.ReadEnd();
    Check((outcome.eResult == CUpgradeReplyReader::EResult::kFailed) == !reader.GetError().empty());
    if (outcome.eResult == CUpgradeReplyReader::EResult::kComplete) {
        Check(reader.GetStatus() == 200);
        if (reader.GetContentLength() >= 0)
            Check(outcome.body.size() == static_cast<uint64_t>(reader.GetContentLength()));
    }
    outcome.error = reader.GetError();
    outcome.iStatus = reader.GetStatus();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t piece = data[0] % 65;
    const uint64_t qwMax = data[1] == 255 ? uint64_t{1} << 20 : data[1];
    const std::string reply(reinterpret_cast<const char*>(data + 2), size - 2);
    const SOutcome whole = ReadInPieces(reply, qwMax, reply.empty() ? 1 : reply.size());
    if (piece == 0) return 0;
    const SOutcome split = ReadInPieces(reply, qwMax, piece);
    Check(split.eResult == whole.eResult);
    // A refused body may stop at another byte in pieces than whole (it is dropped then); a whole one
    // is the same.
    if (whole.eResult == CUpgradeReplyReader::EResult::kComplete) Check(split.body == whole.body);
    Check(split.error == whole.error);
    Check(split.iStatus == whole.iStatus);
    return 0;
}
