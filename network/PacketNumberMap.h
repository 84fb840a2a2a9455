#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <new>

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

// Keeps the freed nodes of one map for its next insertions, so that a stream that has carried a
// window's worth of packets allocates nothing per packet any more. Holds at most the map's largest
// size; gives everything back when destroyed. Not thread-safe: the map's lock guards it.
class CPacketMapNodeCache {
public:
    CPacketMapNodeCache() = default;
    CPacketMapNodeCache(const CPacketMapNodeCache&) = delete;
    CPacketMapNodeCache& operator=(const CPacketMapNodeCache&) = delete;
    ~CPacketMapNodeCache() {
        while (m_pHead) {
            SFree* next = m_pHead->pNext;
            ::operator delete(m_pHead);
            m_pHead = next;
        }
    }
    // `bytes` is the size of one node; a request of another size is not cached.
    void* Take(size_t bytes) {
        if (bytes == m_nodeBytes && m_pHead) {
            SFree* node = m_pHead;
            m_pHead = node->pNext;
            return node;
        }
        return ::operator new(bytes);
    }
    void Give(void* p, size_t bytes) {
        if (m_nodeBytes == 0 && bytes >= sizeof(SFree)) m_nodeBytes = bytes;
        if (bytes != m_nodeBytes) {
            ::operator delete(p);
            return;
        }
        m_pHead = ::new (p) SFree{m_pHead};
    }

private:
    struct SFree {
        SFree* pNext;
    };
    SFree* m_pHead = nullptr;
    size_t m_nodeBytes = 0;  // the first size given back; the map's node size
};

// The allocator of a packet map: single nodes come from and go back to the map's node cache.
template <class T>
class CPacketMapAllocator {
public:
    using value_type = T;
    explicit CPacketMapAllocator(CPacketMapNodeCache* pCache) noexcept : m_pCache(pCache) {}
    template <class U>
    CPacketMapAllocator(const CPacketMapAllocator<U>& other) noexcept : m_pCache(other.m_pCache) {}
    T* allocate(size_t n) {
        if (n == 1) return static_cast<T*>(m_pCache->Take(sizeof(T)));
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n == 1)
            m_pCache->Give(p, sizeof(T));
        else
            ::operator delete(p);
    }
    template <class U>
    bool operator==(const CPacketMapAllocator<U>& other) const noexcept {
        return m_pCache == other.m_pCache;
    }

private:
    template <class U>
    friend class CPacketMapAllocator;
    CPacketMapNodeCache* m_pCache;
};

// The ordered map from packet number to packet of a packet stream, iterated in ascending number
// order. Numbers are the stream's 64-bit running numbers, whose low 32 bits travel on the wire, so
// the order stays right across the wrap of the wire numbers. The map does not own the packets.
// No lock: the stream's send or receive lock guards it.
class CPacketNumberMap {
public:
    using Map = std::map<uint64_t, SStreamPacketEntry, std::less<uint64_t>,
                         CPacketMapAllocator<std::pair<const uint64_t, SStreamPacketEntry>>>;
    using iterator = Map::iterator;

    // `dwCapacity`: the window the map serves (N + 1 entries); informational. `pLogger` (not counted,
    // may be null) receives dumps.
    CPacketNumberMap(uint32_t dwCapacity, IXMLLogger* pLogger)
        : m_map(CPacketMapAllocator<std::pair<const uint64_t, SStreamPacketEntry>>(&m_nodes)),
          m_dwCapacity(dwCapacity),
          m_pLogger(pLogger) {}
    CPacketNumberMap(const CPacketNumberMap&) = delete;
    CPacketNumberMap& operator=(const CPacketNumberMap&) = delete;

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
    CPacketMapNodeCache m_nodes;  // before the map: it outlives the map's nodes
    Map m_map;
    uint32_t m_dwCapacity;
    IXMLLogger* m_pLogger;
    uint64_t m_ullInsertions = 0;
};
