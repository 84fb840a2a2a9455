/*
 * Counts bytes against three limits under one lock: the whole capacity, a holder's share and the
 * strangers' part. TryTake tests every limit that applies before it changes a counter. Give
 * reverses it, so callers must return the same total with the same key and stranger flag.
 */
#include "connection/InputBudget.h"

CInputBudget& CInputBudget::Global() {
    static CInputBudget budget(kDefaultCapacity);
    return budget;
}

bool CInputBudget::TryTake(const SInputHolder& holder, int64_t llBytes) {
    if (llBytes <= 0) return llBytes == 0;
    CMutualExclusionLock lock(m_lock);
    const int64_t llInUse = m_llInUse.load(std::memory_order_relaxed);
    // Compared by subtraction because llInUse + llBytes could overflow for a huge request. With
    // capacity 100 and 90 in use, 20 is refused since 20 > 10.
    if (llBytes > m_llCapacity - llInUse) return false;
    if (holder.bStranger && llBytes > m_llStrangersPart - m_llStrangers) return false;
    if (!holder.strKey.empty()) {
        auto it = m_heldBy.find(holder.strKey);
        const int64_t llHeld = it != m_heldBy.end() ? it->second : 0;
        if (llBytes > holder.llShare - llHeld) return false;
        if (it != m_heldBy.end())
            it->second += llBytes;
        else
            m_heldBy.emplace(holder.strKey, llBytes);
    }
    // Comes after the map insertion, which may throw, so a failed insertion leaves both totals
    // unchanged.
    if (holder.bStranger) m_llStrangers += llBytes;
    m_llInUse.store(llInUse + llBytes, std::memory_order_release);
    return true;
}

void CInputBudget::Give(const SInputHolder& holder, int64_t llBytes) {
    if (llBytes <= 0) return;
    CMutualExclusionLock lock(m_lock);
    if (!holder.strKey.empty()) {
        auto it = m_heldBy.find(holder.strKey);
        if (it != m_heldBy.end()) {
            it->second -= llBytes;
            if (it->second <= 0) m_heldBy.erase(it);  // an idle holder costs nothing
        }
    }
    if (holder.bStranger) m_llStrangers -= llBytes;
    m_llInUse.fetch_sub(llBytes, std::memory_order_acq_rel);
}

int64_t CInputBudget::GetHeldBy(const std::string& strKey) const {
    CMutualExclusionLock lock(m_lock);
    auto it = m_heldBy.find(strKey);
    return it != m_heldBy.end() ? it->second : 0;
}

int64_t CInputBudget::GetHeldByStrangers() const {
    CMutualExclusionLock lock(m_lock);
    return m_llStrangers;
}
