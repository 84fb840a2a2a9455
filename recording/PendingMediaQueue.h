#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// The packets a writer holds back while it interleaves an audio and a video channel by time: a FIFO of
// records {time, flags, a writer's own word, bytes}, all of one media type at a time. Bounded: a record
// costs its bytes plus `headSize`, and a record that would take the total past the capacity is refused
// (the caller drops it), so a channel that stops never makes the other one grow memory without end.
// One thread at a time.
class CPendingMediaQueue {
  public:
    struct SRecord {
        int64_t m_iTime = 0;
        uint32_t m_dwFlags = 0;
        uint32_t m_dwAux =
            0;  // what the writer needs back with the bytes (the FLV writer: header part length)
        std::vector<uint8_t> m_data;
    };

    static constexpr uint32_t kDefaultCapacity = 1'048'576;  // bytes, heads included

    explicit CPendingMediaQueue(uint32_t headSize, uint32_t capacity = kDefaultCapacity)
        : m_dwHeadSize(headSize), m_dwCapacity(capacity) {}

    // Appends a copy of `size` bytes. False (nothing stored) when it does not fit or memory is short.
    bool Push(int64_t time, uint32_t flags, uint32_t aux, const uint8_t* data, uint32_t size);
    bool IsEmpty() const { return m_records.empty(); }
    size_t GetCount() const { return m_records.size(); }
    uint64_t GetUsedBytes() const { return m_qwUsed; }
    // The oldest record; the queue must not be empty.
    const SRecord& Front() const { return m_records.front(); }
    void PopFront();
    void Clear();

    // The media type of the records held (0 when none is held).
    int32_t GetPendingType() const { return m_iPendingType; }
    void SetPendingType(int32_t type) { m_iPendingType = type; }

  private:
    std::deque<SRecord> m_records;
    uint32_t m_dwHeadSize;
    uint32_t m_dwCapacity;
    uint64_t m_qwUsed = 0;
    int32_t m_iPendingType = 0;
};
