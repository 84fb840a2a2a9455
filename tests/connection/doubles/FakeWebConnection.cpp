/*
 * Sent bytes pile up in one string and words live in a map keyed by address, both left for the
 * test to read.
 */
#include "tests/connection/doubles/FakeWebConnection.h"

bool FakeWebConnection::SendRawData(const void* pData, int32_t iLength) {
    if (m_bRefuseSends) return false;
    m_strSent.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return true;
}

uintptr_t* FakeWebConnection::GetConnectionData(const void* pKey, bool bCreate) {
    const auto it = m_mapWords.find(pKey);
    if (it != m_mapWords.end()) return &it->second;
    if (!bCreate) return nullptr;
    // Map nodes do not move, so pointers handed out earlier stay valid as keys are added.
    return &m_mapWords.emplace(pKey, 0).first->second;
}

bool FakeWebConnection::GetRequestRange(int64_t* pllFirst, int64_t* pllLength) {
    *pllFirst = m_bHasRange ? m_llRangeFirst : 0;
    *pllLength = m_bHasRange ? m_llRangeLength : 0;
    return m_bHasRange;
}
