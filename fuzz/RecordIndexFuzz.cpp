// fuzz-links: qvx_recording
// Reading an untrusted record index file held in memory, as ".mif" (with header) and as ".index"
// (without). Checks that every counted entry reads, none past the count does, and the time search stays
// within the entries.
#include <cstddef>
#include <cstdint>

#include "foundation/MemBlock.h"
#include "recording/RecordIndexFile.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    for (bool hasHeader : {true, false}) {
        CMemBlockPtr block(data, static_cast<uint32_t>(size));
        CRecordIndexReader reader;
        if (reader.Attach(block, size, hasHeader) != rioOpened) {
            Check(hasHeader);
            continue;
        }
        SRecordIndexEntry entry;
        uint64_t read = 0;
        while (reader.ReadNext(entry)) ++read;
        Check(read == reader.GetEntryCount());
        Check(!reader.ReadEntry(reader.GetEntryCount(), entry));
        const int64_t found = reader.FindEntryByTime(size > 8 ? static_cast<int64_t>(size) * 1000 : 0);
        Check(found >= -1 && found < static_cast<int64_t>(reader.GetEntryCount()));
    }
    return 0;
}
