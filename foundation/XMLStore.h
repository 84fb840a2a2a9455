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
// grow geometrically, and the element names, each kept once. One thread at a time, like the tree.
//
// A slot once carved keeps a constructed node for the store's whole life: a node that is deleted, or
// every node at once when the store is emptied, only goes dormant, keeping the memory of its text and
// of its attribute list and strings (up to kKeptTextUnits units a string, kKeptAttributes attributes
// a list and kKeptBytes for all of a store's nodes; the rest is freed as the nodes go dormant). The
// next document carves the same slots in the same order, so a stream of documents of one shape
// reuses that memory and allocates nothing. Destroying the store destroys every node in it; no
// handle into it may be used afterwards.
//
// Each thread keeps one emptied store of moderate size for the next document it reads or makes, so a
// stream of small messages does not allocate the same blocks and tables for every message.
class CXMLStore {
public:
    CXMLStore() = default;
    ~CXMLStore();
    CXMLStore(const CXMLStore&) = delete;
    CXMLStore& operator=(const CXMLStore&) = delete;

    // An empty store: this thread's spare one when it has one, else a new one. Never null.
    static std::unique_ptr<CXMLStore> Take();
    // Gives a store whose nodes nobody uses any more back: it becomes this thread's spare (emptied, its
    // nodes dormant) unless the thread has one or it is large; otherwise it is freed with its nodes.
    // Null does nothing.
    static void Recycle(std::unique_ptr<CXMLStore> store);

    // A new node named `name` (interned here) under `parent`, without text or attributes, not yet
    // linked into its children.
    CXMLNode* NewNode(std::u16string_view name, CXMLTree* tree, CXMLNode* parent) {
        return NewNodeInterned(Intern(name), tree, parent);
    }
    CXMLNode* NewNodeInterned(const std::u16string* name, CXMLTree* tree, CXMLNode* parent) {
        CXMLNode* node = NewParsedNode(name, tree, parent);
        node->m_attributes.clear();
        return node;
    }
    // The same for the parser, which overwrites the attributes: the node's attribute list may still
    // hold entries of a dormant node (their strings keep their memory for the parser to reuse), and
    // the parser must cut it to what it read.
    CXMLNode* NewParsedNode(const std::u16string* name, CXMLTree* tree, CXMLNode* parent) {
        CXMLNode* node;
        if (m_pFree) {
            node = m_pFree;
            m_pFree = node->m_pNextSibling;
        } else {
            if (m_nUsed == m_nBlockSize) NextBlock();
            void* slot = &m_blocks[m_iBlock][m_nUsed++];
            if (m_nCarved++ < m_nConstructed) {
                node = static_cast<CXMLNode*>(slot);
            } else {
                ++m_nConstructed;
                return new (slot) CXMLNode(name, tree, parent);
            }
        }
        node->Revive(name, tree, parent);
        return node;
    }
    // Deletes one node (not its children): it goes dormant and its slot serves the next node.
    void DeleteNode(CXMLNode* node) {
        size_t budget = kKeptBytes;
        Trim(*node, budget);
        node->m_pNextSibling = m_pFree;
        m_pFree = node;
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
    struct SSlot {
        alignas(CXMLNode) unsigned char bytes[sizeof(CXMLNode)];
    };
    // Frees what a dormant node should not keep: a string above kKeptTextUnits units, an attribute
    // list above kKeptAttributes entries, and whatever no longer fits in `budget` (bytes kept so far
    // by the nodes trimmed with the same budget are taken off it).
    static void Trim(CXMLNode& node, size_t& budget);
    // Calls `visit` with every node in a carved slot, in carving order, up to `count` of them.
    template <class Visit>
    void ForEachCarved(size_t count, Visit visit);
    // Moves on to the next block, adding it when the store has no further one.
    void NextBlock();
    void GrowIndex();
    // Makes every node dormant and carves again from the first slot, keeping the blocks and the
    // index's memory; forgets the names (and the name cache) too unless there are at most
    // kMaxKeptNames of them (interned names are never changed, so they can serve the next document).
    void Empty();
    static size_t BlockSlots(size_t block);

    static constexpr size_t kFirstBlockSlots = 8;    // a small message fits in the first block
    // Blocks double up to this many slots (about 40 KB: below the C library's mmap threshold).
    static constexpr size_t kLargestBlockSlots = 256;

    static constexpr size_t kMaxSpareSlots = 512;    // a spare store keeps at most this many slots
    static constexpr size_t kMaxSpareIndex = 1024;   // and a name index at most this large
    static constexpr size_t kMaxKeptNames = 128;     // an emptied store keeps at most this many names
    static constexpr size_t kKeptTextUnits = 256;    // a dormant node's strings keep up to 512 bytes
    static constexpr size_t kKeptAttributes = 16;    // and its attribute list up to 16 entries
    static constexpr size_t kKeptBytes = 64 * 1024;  // the dormant nodes of a store keep 64 KB at most

    std::vector<std::unique_ptr<SSlot[]>> m_blocks;  // block i has BlockSlots(i) slots
    size_t m_iBlock = 0;          // the block slots are carved from
    size_t m_nBlockSize = 0;      // its slots (0 before the first block)
    size_t m_nUsed = 0;           // slots carved from it
    size_t m_nCarved = 0;         // slots carved since the store was made or last emptied
    size_t m_nConstructed = 0;    // slots that hold a node (the first ones carved, never fewer)
    CXMLNode* m_pFree = nullptr;  // deleted nodes, linked through m_pNextSibling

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
