#pragma once
#include <cstdint>
#include <map>

#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"

struct SBinaryPacketFields;

// One packet of a packet stream's sent or receive map, with the sending state the stream keeps
// beside it (not in the pooled packet, whose fields carry values from its previous use).
struct SStreamPacketEntry {
    SBinaryPacketFields* pPacket = nullptr;
    int64_t llQueuedUs = 0;  // clock reading when Send queued it
    int64_t llSentUs = 0;    // clock reading of the last hand-over to the sender; the queue time before
    uint32_t dwSendCount = 0;
    bool bSending = false;   // with the datagram sender right now (its status is Send Res.)
    // Sent map only: acknowledgements of packets sent after this one's last send, and whether they
    // showed it lost (it is then resent without waiting for its resend time). Both reset by each send.
    bool bLost = false;
    uint32_t dwLaterAcks = 0;
    int64_t llSentDoneUs = 0;  // clock reading when the last hand-over to the sender had returned
};

// The ordered map from packet number to packet of a packet stream, iterated in ascending number
// order. Numbers are the stream's 64-bit running numbers, whose low 32 bits travel on the wire, so
// the order stays right across the wrap of the wire numbers. The map does not own the packets.
// No lock: the stream's send or receive lock guards it.
class CPacketNumberMap {
public:
    using Map = std::map<uint64_t, SStreamPacketEntry>;
    using iterator = Map::iterator;

    // `dwCapacity`: the window the map serves (N + 1 entries); informational. `pLogger` (not counted,
    // may be null) receives dumps.
    CPacketNumberMap(uint32_t dwCapacity, IXMLLogger* pLogger) : m_dwCapacity(dwCapacity), m_pLogger(pLogger) {}

    // Inserts `entry` under `ullNumber`; false (nothing changed) when the number is present.
    bool Insert(uint64_t ullNumber, const SStreamPacketEntry& entry) {
        const bool inserted = m_map.emplace(ullNumber, entry).second;
        if (inserted) ++m_ullInsertions;
        return inserted;
    }
    // The entry of `ullNumber`, or null.
    SStreamPacketEntry* Find(uint64_t ullNumber) {
        const iterator it = m_map.find(ullNumber);
        return it == m_map.end() ? nullptr : &it->second;
    }
    bool Contains(uint64_t ullNumber) const { return m_map.count(ullNumber) != 0; }
    void Erase(uint64_t ullNumber) { m_map.erase(ullNumber); }
    iterator Erase(iterator it) { return m_map.erase(it); }
    void Clear() { m_map.clear(); }

    iterator begin() { return m_map.begin(); }
    iterator end() { return m_map.end(); }
    bool IsEmpty() const { return m_map.empty(); }
    uint32_t GetSize() const { return static_cast<uint32_t>(m_map.size()); }
    uint32_t GetCapacity() const { return m_dwCapacity; }
    uint64_t GetInsertions() const { return m_ullInsertions; }
    // The highest-numbered entry (the map must not be empty).
    std::pair<const uint64_t, SStreamPacketEntry>& Last() { return *m_map.rbegin(); }

    // Logs one record "Output packet" per entry ("Index": wire number, "Status": "Send Res." while
    // with the sender, else "Reserved", "Timestamp": the last send time in µs, "SentCount") at `level`, when the logger takes it.
    void Dump(int32_t level);

private:
    Map m_map;
    uint32_t m_dwCapacity;
    IXMLLogger* m_pLogger;
    uint64_t m_ullInsertions = 0;
};
