#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// A map from non-null pointers to small values, in one flat array (open addressing, linear probing):
// a lookup costs one cache line where a node-based map costs three (the bucket, the node before, the
// node), which counts when ten thousand entries are looked up per connection event. No order; the
// table grows to keep at most half its slots used and does not shrink (Clear keeps the table).
// Pointers to values stay valid until the next TryEmplace or Erase.
//
// Not thread-safe: the owner guards it.
template <class TKey, class TValue>
class TPointerIndex {
  public:
    // The value of `pKey`, or null when it has none (or `pKey` is null).
    TValue* Find(const TKey* pKey) {
        if (pKey == nullptr || m_nCount == 0) return nullptr;
        for (size_t i = Home(pKey);; i = (i + 1) & m_nMask) {
            SSlot& slot = m_slots[i];
            if (slot.pKey == pKey) return &slot.value;
            if (slot.pKey == nullptr) return nullptr;
        }
    }
    // Adds `pKey` with `value` unless it has a value already; returns its value and whether it was
    // added. A null key is not added (null, false).
    std::pair<TValue*, bool> TryEmplace(TKey* pKey, TValue value) {
        if (pKey == nullptr) return {nullptr, false};
        if ((m_nCount + 1) * 2 > m_slots.size()) Grow();
        size_t i = Home(pKey);
        for (; m_slots[i].pKey != nullptr; i = (i + 1) & m_nMask)
            if (m_slots[i].pKey == pKey) return {&m_slots[i].value, false};
        m_slots[i].pKey = pKey;
        m_slots[i].value = std::move(value);
        ++m_nCount;
        return {&m_slots[i].value, true};
    }
    // Removes `pKey` and its value; returns whether it was there.
    bool Erase(const TKey* pKey) {
        if (pKey == nullptr || m_nCount == 0) return false;
        size_t i = Home(pKey);
        for (; m_slots[i].pKey != pKey; i = (i + 1) & m_nMask)
            if (m_slots[i].pKey == nullptr) return false;
        // Backward shift: each later entry of the run that may sit in the hole (its home is not
        // cyclically within (hole, its slot]) moves into it, so no lookup meets a gap before its key.
        for (size_t j = (i + 1) & m_nMask; m_slots[j].pKey != nullptr; j = (j + 1) & m_nMask) {
            const size_t home = Home(m_slots[j].pKey);
            if (((j - home) & m_nMask) >= ((j - i) & m_nMask)) {
                m_slots[i] = std::move(m_slots[j]);
                i = j;
            }
        }
        m_slots[i] = SSlot{};
        --m_nCount;
        return true;
    }
    // Removes every entry.
    void Clear() {
        for (SSlot& slot : m_slots) slot = SSlot{};
        m_nCount = 0;
    }
    size_t Size() const { return m_nCount; }
    // Calls `visit(key, value)` for every entry, in no order; `visit` may change the value, not the
    // table.
    template <class TVisit>
    void ForEach(TVisit visit) {
        for (SSlot& slot : m_slots)
            if (slot.pKey != nullptr) visit(slot.pKey, slot.value);
    }
    void Swap(TPointerIndex& other) noexcept {
        m_slots.swap(other.m_slots);
        std::swap(m_nMask, other.m_nMask);
        std::swap(m_nShift, other.m_nShift);
        std::swap(m_nCount, other.m_nCount);
    }

  private:
    struct SSlot {
        TKey* pKey = nullptr;
        TValue value{};
    };

    size_t Home(const TKey* pKey) const {
        // Fibonacci hashing: the high bits of the product mix every bit of the address.
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(pKey) * 0x9E3779B97F4A7C15ull) >> m_nShift);
    }
    void Grow() {
        std::vector<SSlot> old(std::max<size_t>(16, m_slots.size() * 2));
        old.swap(m_slots);
        m_nMask = m_slots.size() - 1;
        m_nShift = 64 - static_cast<unsigned>(std::countr_zero(m_slots.size()));
        for (SSlot& slot : old) {
            if (slot.pKey == nullptr) continue;
            size_t i = Home(slot.pKey);
            while (m_slots[i].pKey != nullptr) i = (i + 1) & m_nMask;
            m_slots[i] = std::move(slot);
        }
    }

    std::vector<SSlot> m_slots;
    size_t m_nMask = 0;
    unsigned m_nShift = 64;
    size_t m_nCount = 0;
};
