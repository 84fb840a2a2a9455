#pragma once
#include <cstddef>
#include <cstdint>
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
    // Forgets every slot, keeping the blocks and the index's memory; forgets the names too unless
    // there are at most kMaxKeptNames of them (interned names are never changed, so they can serve
    // the next document).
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

    std::deque<std::u16string> m_names;           // stable addresses
    std::vector<const std::u16string*> m_index;   // open addressing over m_names; size a power of two
};
