#pragma once
#include <cstdint>

// The byte and packet tally of one direction of a conversation (connection contexts, the packet
// stream, file transfer agents): running totals, the current interval and the interval before it.
// No lock: its owner's lock guards it.
struct STrafficCounters {
    uint64_t ullTotalBytes = 0;
    uint64_t ullTotalPackets = 0;
    uint32_t dwIntervalBytes = 0;
    uint32_t dwIntervalPackets = 0;
    uint32_t dwPreviousIntervalBytes = 0;
    uint32_t dwPreviousIntervalPackets = 0;

    // Every field to 0.
    void Clear() { *this = STrafficCounters(); }
    // Counts one packet of `iBytes` bytes (a negative count lowers the byte totals, as it is added
    // sign-extended).
    void Add(int32_t iBytes) {
        ullTotalBytes += static_cast<uint64_t>(static_cast<int64_t>(iBytes));
        dwIntervalBytes += static_cast<uint32_t>(iBytes);
        ++ullTotalPackets;
        ++dwIntervalPackets;
    }
    // The current interval becomes the previous one; a new interval starts at 0.
    void EndInterval() {
        dwPreviousIntervalBytes = dwIntervalBytes;
        dwPreviousIntervalPackets = dwIntervalPackets;
        dwIntervalBytes = 0;
        dwIntervalPackets = 0;
    }
};
