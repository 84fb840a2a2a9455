#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/XMLTree.h"

// The memory of one document's tree, private to the XML classes: node slots carved from blocks that
// grow geometrically (a freed slot is reused before a new one is carved), and the element names,
// each kept once. Destroying the store frees the blocks and the names; every node in it must have
// been destroyed first. One thread at a time, like the tree.
//
// Each thread keeps one emptied store of moderate size for the next document it reads or makes, so a
// stream of small messages does not allocate the same blocks and tables for every message.
class CXMLStore {
public:
    CXMLStore() = default;
    CXMLStore(const CXMLStore&) = delete;
    CXMLStore& operator=(const CXMLStore&) = delete;

    // An empty store: this thread's spare one when it has one, else a new one. Never null.
    static std::unique_ptr<CXMLStore> Take();
    // Gives a store whose nodes have all been destroyed back: it becomes this thread's spare (emptied)
    // unless the thread has one or it is large; otherwise it is freed. Null does nothing.
    static void Recycle(std::unique_ptr<CXMLStore> store);

    // A new node named `name` (interned here) under `parent`, not yet linked into its children.
    CXMLNode* NewNode(std::u16string_view name, CXMLTree* tree, CXMLNode* parent) {
        return NewNodeInterned(Intern(name), tree, parent);
    }
    CXMLNode* NewNodeInterned(const std::u16string* name, CXMLTree* tree, CXMLNode* parent) {
        return new (AllocateSlot()) CXMLNode(name, tree, parent);
    }
    // Destroys one node (not its children) and keeps its slot for the next node.
    void DeleteNode(CXMLNode* node) {
        node->~CXMLNode();
        auto* slot = reinterpret_cast<SSlot*>(node);
        slot->next = m_pFree;
        m_pFree = slot;
    }

    // The store's copy of `name`; the pointer stays valid as long as the store.
    const std::u16string* Intern(std::u16string_view name);

    // The interned name that the UTF-8 bytes [begin, begin + length) were last remembered for, or null.
    // Documents of a stream repeat a few element names: the cache lives as long as the names it points
    // to, across the documents that reuse this store, so a name is decoded and hashed once, not once
    // per document. Names longer than kCachedNameBytes are never cached.
    const std::u16string* FindUTF8Name(const char* begin, size_t length) {
        const SCachedName* entry = CacheEntry(begin, length);
        if (entry && entry->name && entry->length == length && SameBytes(entry->bytes, begin, length))
            return entry->name;
        return nullptr;
    }
    // Remembers `name` (interned here) as the decoding of those bytes.
    void RememberUTF8Name(const char* begin, size_t length, const std::u16string* name) {
        if (SCachedName* entry = CacheEntry(begin, length)) {
            entry->length = length;
            std::memcpy(entry->bytes, begin, length);
            entry->name = name;
        }
    }

private:
    union SSlot {
        SSlot* next;  // while free
        alignas(CXMLNode) unsigned char bytes[sizeof(CXMLNode)];
    };
    void* AllocateSlot() {
        if (m_pFree) {
            SSlot* slot = m_pFree;
            m_pFree = slot->next;
            return slot;
        }
        if (m_nUsed == m_nBlockSize) NextBlock();
        return &m_blocks[m_iBlock][m_nUsed++];
    }
    // Moves on to the next block, adding it when the store has no further one.
    void NextBlock();
    void GrowIndex();
    // Forgets every slot, keeping the blocks and the index's memory; forgets the names (and the
    // name cache) too unless there are at most kMaxKeptNames of them (interned names are never
    // changed, so they can serve the next document).
    void Empty();
    static size_t BlockSlots(size_t block);

    static constexpr size_t kFirstBlockSlots = 8;    // a small message fits in the first block
    // Blocks double up to this many slots (about 40 KB: below the C library's mmap threshold).
    static constexpr size_t kLargestBlockSlots = 256;

    static constexpr size_t kMaxSpareSlots = 512;   // a spare store keeps at most this many slots
    static constexpr size_t kMaxSpareIndex = 1024;  // and a name index at most this large
    static constexpr size_t kMaxKeptNames = 128;    // an emptied store keeps at most this many names

    std::vector<std::unique_ptr<SSlot[]>> m_blocks;  // block i has BlockSlots(i) slots
    size_t m_iBlock = 0;      // the block slots are carved from
    size_t m_nBlockSize = 0;  // its slots (0 before the first block)
    size_t m_nUsed = 0;       // slots carved from it
    SSlot* m_pFree = nullptr;

    static constexpr size_t kCachedNames = 32;      // entries of the name cache (a power of two)
    static constexpr size_t kCachedNameBytes = 24;  // longer names are not cached
    struct SCachedName {
        const std::u16string* name = nullptr;  // null: the entry is free
        size_t length = 0;
        char bytes[kCachedNameBytes];
    };
    SCachedName* CacheEntry(const char* begin, size_t length) {
        if (length == 0 || length > kCachedNameBytes) return nullptr;
        const auto first = static_cast<unsigned char>(begin[0]);
        const auto last = static_cast<unsigned char>(begin[length - 1]);
        const auto middle = static_cast<unsigned char>(begin[length / 2]);
        return &m_cache[(length * 7 + first + last * 3 + middle * 5) & (kCachedNames - 1)];
    }
    // Short byte strings compared eight bytes at a time (no call for the usual element name).
    static bool SameBytes(const char* a, const char* b, size_t n) {
        for (; n >= 8; a += 8, b += 8, n -= 8) {
            uint64_t x;
            uint64_t y;
            std::memcpy(&x, a, 8);
            std::memcpy(&y, b, 8);
            if (x != y) return false;
        }
        for (; n > 0; ++a, ++b, --n) {
            if (*a != *b) return false;
        }
        return true;
    }

    std::deque<std::u16string> m_names;           // stable addresses
    SCachedName m_cache[kCachedNames];            // UTF-8 spellings of names in m_names
    std::vector<const std::u16string*> m_index;   // open addressing over m_names; size a power of two
};
