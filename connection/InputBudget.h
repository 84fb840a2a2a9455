#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "connection/InputHolder.h"
#include "foundation/MutualExclusion.h"

// The process-wide budget of input held for messages not yet received whole. Every conversation may
// hold a small amount on its own (CMessagingConnectionContext::kFreeInputAllowance); what a message
// holds beyond that is taken from this budget first, so that many large unfinished messages together
// cannot exhaust the process's memory. Each holder (a user, a device, an address before a login) may
// hold at most its share, and peers before their login together at most the strangers' part, so that
// no one of them can spend what the others need: a user who holds many large unfinished messages
// spends its own share, not the budget. A take that would pass any of these is refused.
//
// Thread-safe; never blocks beyond its own short lock.
class CInputBudget {
public:
    static constexpr int64_t kDefaultCapacity = 128LL * 1024 * 1024;  // bytes, over all conversations
    // What peers before their login (device configurations) may hold together.
    static constexpr int64_t kDefaultStrangersPart = 32LL * 1024 * 1024;

    explicit CInputBudget(int64_t llCapacity, int64_t llStrangersPart = kDefaultStrangersPart)
        : m_llCapacity(llCapacity), m_llStrangersPart(llStrangersPart) {}
    CInputBudget(const CInputBudget&) = delete;
    CInputBudget& operator=(const CInputBudget&) = delete;

    // The budget every conversation of the process draws from (the default capacity and shares).
    static CInputBudget& Global();

    // Takes `llBytes` (not negative) for `holder`. False, nothing taken, when that would pass the
    // capacity, the holder's share (`holder.llShare`, with a key) or (for a stranger) the strangers'
    // part.
    bool TryTake(const SInputHolder& holder, int64_t llBytes);
    // Gives back `llBytes` that `holder` took earlier.
    void Give(const SInputHolder& holder, int64_t llBytes);
    // The same for takes that only the capacity bounds (conversations this side opened).
    bool TryTake(int64_t llBytes) { return TryTake(SInputHolder{}, llBytes); }
    void Give(int64_t llBytes) { Give(SInputHolder{}, llBytes); }

    int64_t GetInUse() const { return m_llInUse.load(std::memory_order_acquire); }
    int64_t GetCapacity() const { return m_llCapacity; }
    // What `strKey` holds now.
    int64_t GetHeldBy(const std::string& strKey) const;
    // What peers before their login hold now.
    int64_t GetHeldByStrangers() const;

private:
    const int64_t m_llCapacity;
    const int64_t m_llStrangersPart;
    std::atomic<int64_t> m_llInUse{0};
    mutable CMutualExclusion m_lock;  // guards the two below
    int64_t m_llStrangers = 0;
    std::unordered_map<std::string, int64_t> m_heldBy;  // holders that hold something now
};
