/*
 * Keeps the queue's byte count in step with its records: what Push adds for a record, PopFront
 * subtracts again from the size stored.
 */
#include "recording/PendingMediaQueue.h"

#include <new>

bool CPendingMediaQueue::Push(int64_t time, uint32_t flags, uint32_t aux, const uint8_t* data,
                              uint32_t size) {
    // Summed in 64 bits, so a size near the 32-bit limit cannot wrap and slip under the capacity.
    const uint64_t cost = static_cast<uint64_t>(size) + m_dwHeadSize;
    if (m_qwUsed + cost > m_dwCapacity) return false;
    if (size > 0 && data == nullptr) return false;
    SRecord record;
    record.m_iTime = time;
    record.m_dwFlags = flags;
    record.m_dwAux = aux;
    try {
        record.m_data.assign(data, data + size);
        m_records.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_qwUsed += cost;
    return true;
}

void CPendingMediaQueue::PopFront() {
    if (m_records.empty()) return;
    m_qwUsed -= m_records.front().m_data.size() + m_dwHeadSize;
    m_records.pop_front();
}

void CPendingMediaQueue::Clear() {
    m_records.clear();
    m_qwUsed = 0;
    // PopFront leaves the type alone, even when it empties the queue.
    m_iPendingType = 0;
}
