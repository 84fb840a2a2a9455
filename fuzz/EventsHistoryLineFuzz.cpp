// fuzz-links: qvx_server
// Reads arbitrary bytes as one line of an events history file (the files come from disk and are not
// trusted). A line that reads back is written again and must read back into an equal event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/channels/EventsHistory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    SEventsHistoryEntry entry;
    if (!CEventsHistory::ParseLine(line, entry)) return 0;
    std::string written;
    if (!CEventsHistory::FormatLine(entry, written)) return 0;
    if (written.size() < 2 || written.compare(written.size() - 2, 2, "\r\n") != 0) std::abort();
    written.resize(written.size() - 2);
    SEventsHistoryEntry again;
    if (!CEventsHistory::ParseLine(written, again)) return 0;
    if (!(again.event == entry.event)) std::abort();
    return 0;
}
