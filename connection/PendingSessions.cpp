#include "connection/PendingSessions.h"

CPendingSessions& CPendingSessions::Global() {
    static CPendingSessions sessions;
    return sessions;
}

bool CPendingSessions::TryAdmit(const std::string& strAddress, bool* pbFirstRefusal) {
    CMutualExclusionLock lock(m_mutex);
    if (pbFirstRefusal != nullptr) *pbFirstRefusal = false;
    const auto it = m_perAddress.find(strAddress);
    const int32_t iOfAddress = it != m_perAddress.end() ? it->second : 0;
    if (m_iTotal >= kMaxTotal || iOfAddress >= kMaxPerAddress) {
        if (pbFirstRefusal != nullptr) *pbFirstRefusal = !m_bRefusing;
        m_bRefusing = true;
        return false;
    }
    m_bRefusing = false;
    ++m_perAddress[strAddress];
    ++m_iTotal;
    return true;
}

void CPendingSessions::Leave(const std::string& strAddress) {
    CMutualExclusionLock lock(m_mutex);
    const auto it = m_perAddress.find(strAddress);
    if (it == m_perAddress.end()) return;
    if (--it->second <= 0) m_perAddress.erase(it);
    if (m_iTotal > 0) --m_iTotal;
}

int32_t CPendingSessions::GetTotal() {
    CMutualExclusionLock lock(m_mutex);
    return m_iTotal;
}
