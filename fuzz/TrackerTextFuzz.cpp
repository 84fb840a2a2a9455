// fuzz-links: qvx_connection
// Feeds arbitrary bytes to the tracker report parser. An accepted report must carry a bounded,
// printable id and only the flags the parser defines, and its acknowledgement must be one line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connection/TrackerMessage.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    STrackerMessage message;
    const int32_t iLength = size > 8192 ? 8192 : static_cast<int32_t>(size);
    const bool bAccepted = message.Parse(reinterpret_cast<const char*>(data), iLength);
    if (!bAccepted) {
        Check(message.iKind == STrackerMessage::tkNone);
        return 0;
    }
    Check(message.iKind == STrackerMessage::tkHQ || message.iKind == STrackerMessage::tkIMEI);
    Check(!message.strId.empty() && message.strId.size() <= STrackerMessage::kMaxIdLength);
    for (const char c : message.strId) Check(c > ' ' && c <= '~');
    Check((message.dwFlags & ~0x3Bu) == 0);
    Check(message.iCount >= 0 && message.iCount <= 999);
    Check(message.dBattery >= 0.0 && message.dBattery <= 9.99);
    Check(message.dSignal >= 0.0 && message.dSignal <= 99.0 / 31.0);
    std::string strReply;
    message.BuildReply(&strReply);
    Check(strReply.size() == 4 + message.strId.size() + 4 + 6 + 1);
    return 0;
}
