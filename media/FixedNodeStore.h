#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

// A fixed set of equally sized memory slots with a free list, for the nodes of a node-based container
// whose size its user bounds (see CFixedNodeAllocator). The slots are allocated once, on the first
// Take, sized for the first request, and a slot's memory is first touched when it is first taken:
// slots never taken are handed out in order, given-back ones are linked through their own memory and
// taken again first, so a store sized for many nodes that holds few keeps only those few resident. A
// request the slots cannot serve (all taken, or a different size) falls back to the heap and is
// counted, so the container stays correct even if its user breaks the bound. Not thread-safe: the
// container's owner serialises it.
class CFixedNodeStore {
  public:
    explicit CFixedNodeStore(uint32_t dwSlots) : m_dwSlots(dwSlots) {}
    ~CFixedNodeStore() {
        if (m_pRegion) ::operator delete(m_pRegion, std::align_val_t(m_alignment));
    }
    CFixedNodeStore(const CFixedNodeStore&) = delete;
    CFixedNodeStore& operator=(const CFixedNodeStore&) = delete;

    // `size` bytes aligned to `alignment`: a free slot, or heap memory when none serves.
    void* Take(size_t size, size_t alignment) {
        if (!m_pRegion && m_dwSlots > 0) CreateSlots(size, alignment);
        if (m_pRegion && size <= m_slotSize && alignment <= m_alignment) {
            if (m_pFree != nullptr) {
                std::byte* p = m_pFree;
                std::memcpy(&m_pFree, p, sizeof(m_pFree));
                ++m_dwTaken;
                return p;
            }
            if (m_dwNeverTaken < m_dwSlots) {
                ++m_dwTaken;
                return m_pRegion + m_slotSize * m_dwNeverTaken++;
            }
        }
        ++m_dwHeapFallbacks;
        return ::operator new(size, std::align_val_t(alignment));
    }
    // Gives back memory from Take.
    void Give(void* p, size_t alignment) {
        auto* bytes = static_cast<std::byte*>(p);
        if (m_pRegion && bytes >= m_pRegion && bytes < m_pRegion + m_slotSize * m_dwSlots) {
            std::memcpy(bytes, &m_pFree, sizeof(m_pFree));
            m_pFree = bytes;
            --m_dwTaken;
            return;
        }
        ::operator delete(p, std::align_val_t(alignment));
    }

    uint32_t GetSlotCount() const { return m_dwSlots; }
    uint32_t GetFreeCount() const { return m_pRegion ? m_dwSlots - m_dwTaken : m_dwSlots; }
    // Requests served from the heap because no slot could (0 while the user keeps its bound).
    uint32_t GetHeapFallbacks() const { return m_dwHeapFallbacks; }

  private:
    void CreateSlots(size_t size, size_t alignment) {
        m_alignment = alignment < alignof(std::max_align_t) ? alignof(std::max_align_t) : alignment;
        // A free slot holds the link to the next one.
        m_slotSize = (std::max(size, sizeof(std::byte*)) + m_alignment - 1) / m_alignment * m_alignment;
        m_pRegion = static_cast<std::byte*>(
            ::operator new(m_slotSize* m_dwSlots, std::align_val_t(m_alignment), std::nothrow));
    }

    uint32_t m_dwSlots;
    size_t m_slotSize = 0;
    size_t m_alignment = alignof(std::max_align_t);
    std::byte* m_pRegion = nullptr;
    std::byte* m_pFree = nullptr;  // the last slot given back; each free slot links the one before
    uint32_t m_dwNeverTaken = 0;   // slots from this index on were never taken
    uint32_t m_dwTaken = 0;        // slots taken now
    uint32_t m_dwHeapFallbacks = 0;
};

// Allocator over a CFixedNodeStore, for std::map and friends: single nodes come from the store, any
// other request from the heap. The store must outlive every container using it.
template <class T>
class CFixedNodeAllocator {
  public:
    using value_type = T;

    explicit CFixedNodeAllocator(CFixedNodeStore* pStore) noexcept : m_pStore(pStore) {}
    template <class U>
    CFixedNodeAllocator(const CFixedNodeAllocator<U>& other) noexcept : m_pStore(other.GetStore()) {}

    T* allocate(size_t n) {
        if (n == 1) return static_cast<T*>(m_pStore->Take(sizeof(T), alignof(T)));
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n == 1)
            m_pStore->Give(p, alignof(T));
        else
            ::operator delete(p, std::align_val_t(alignof(T)));
    }

    CFixedNodeStore* GetStore() const noexcept { return m_pStore; }
    template <class U>
    bool operator==(const CFixedNodeAllocator<U>& other) const noexcept {
        return m_pStore == other.GetStore();
    }

  private:
    CFixedNodeStore* m_pStore;
};
