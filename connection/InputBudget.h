#pragma once
#include <atomic>
#include <cstdint>

// The process-wide budget of input held for messages not yet received whole. Every conversation may
// hold a small amount on its own (CMessagingConnectionContext::kFreeInputAllowance); what a message
// holds beyond that is taken from this budget first, so that many large unfinished messages together
// cannot exhaust the process's memory. A take that would exceed the capacity is refused.
//
// Thread-safe (atomic); never blocks.
class CInputBudget {
public:
    static constexpr int64_t kDefaultCapacity = 128LL * 1024 * 1024;  // bytes, over all conversations

    explicit CInputBudget(int64_t llCapacity) : m_llCapacity(llCapacity) {}
    CInputBudget(const CInputBudget&) = delete;
    CInputBudget& operator=(const CInputBudget&) = delete;

    // The budget every conversation of the process draws from (kDefaultCapacity).
    static CInputBudget& Global();

    // Takes `llBytes` (not negative). False, nothing taken, when that would exceed the capacity.
    bool TryTake(int64_t llBytes);
    // Gives back `llBytes` taken earlier.
    void Give(int64_t llBytes);
    int64_t GetInUse() const { return m_llInUse.load(std::memory_order_acquire); }
    int64_t GetCapacity() const { return m_llCapacity; }

private:
    const int64_t m_llCapacity;
    std::atomic<int64_t> m_llInUse{0};
};
