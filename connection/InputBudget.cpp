#include "connection/InputBudget.h"

CInputBudget& CInputBudget::Global() {
    static CInputBudget budget(kDefaultCapacity);
    return budget;
}

bool CInputBudget::TryTake(int64_t llBytes) {
    if (llBytes <= 0) return llBytes == 0;
    int64_t llInUse = m_llInUse.load(std::memory_order_acquire);
    do {
        if (llBytes > m_llCapacity - llInUse) return false;
    } while (!m_llInUse.compare_exchange_weak(llInUse, llInUse + llBytes, std::memory_order_acq_rel));
    return true;
}

void CInputBudget::Give(int64_t llBytes) {
    if (llBytes > 0) m_llInUse.fetch_sub(llBytes, std::memory_order_acq_rel);
}
