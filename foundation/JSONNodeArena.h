#pragma once
#include <cstddef>

#include "foundation/JSONObject.h"

// Node memory for the JSON classes, private to them.
//
// Every node block starts with a hidden header in front of the node: the chunk the block was carved
// from, or null for a block of its own (CJSONObjectPtr::Create). A parse carves its nodes beyond the
// first kJSONOwnBlockNodes one after another from chunks of kJSONChunkNodes blocks instead of
// allocating each one; a chunk is freed
// when the last node carved from it is released, whichever thread releases it. So one node of a
// parsed document kept alive keeps its chunk's memory (at most kJSONChunkNodes node blocks) alive.
// A thread takes its releases from a chunk's count a run at a time: the last chunk it released
// nodes of may stay allocated until it releases a node of another chunk, parses, or ends.
//
// Thread-safety: a chunk's count of live nodes is atomic, so nodes of one chunk may be released on
// different threads at the same time. A CJSONNodeArena itself is used by one thread (the parser's).

constexpr size_t kJSONChunkNodes = 128;
// The first nodes of a parse are blocks of their own from the thread's block cache, which serves a
// small document faster than a chunk does; chunks pay off for the many nodes of a large one.
constexpr size_t kJSONOwnBlockNodes = 256;

namespace json_detail {

// A node block of either kind: the header, then the node.
void* TakeNodeBlock();
void GiveNodeBlock(void* node) noexcept;

}  // namespace json_detail

class CJSONNodeArena {
public:
    // Settles the calling thread's delayed releases (see JSONNodeArena.cpp).
    CJSONNodeArena();
    // Gives up the current chunk's unused blocks; the chunk goes once its nodes are all released.
    ~CJSONNodeArena();
    CJSONNodeArena(const CJSONNodeArena&) = delete;
    CJSONNodeArena& operator=(const CJSONNodeArena&) = delete;

    // A holder of a new null node: each of the first kJSONOwnBlockNodes is a block of its own, every
    // later one is carved from the current chunk (a new chunk when it is full).
    CJSONObjectPtr NewNode();

    struct SChunk;  // internal to JSONNodeArena.cpp

private:
    void CloseChunk();

    SChunk* m_pChunk = nullptr;
    size_t m_nCarved = 0;     // blocks carved from m_pChunk
    size_t m_nOwnBlocks = 0;  // nodes made as blocks of their own
};
