/*
 * Remembers accepted nonce and response pairs in a map, which tells whether a pair was seen, and a
 * queue, which gives the order of dropping them. Both change together under one lock.
 */
#include "connection/DigestReplayGuard.h"

#include "connection/DigestNonce.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"

bool CDigestReplayGuard::AcceptOnce(const SAuthorizationFields& fields) {
    return AcceptOnceAt(fields, GetUTCTimeMicroseconds());
}

// The caller must hold m_mutex.
void CDigestReplayGuard::ForgetExpired(uint64_t nowUtcUs) {
    while (!m_queueSeen.empty()) {
        const auto& [recorded, key] = m_queueSeen.front();
        // If the clock stepped back, nowUtcUs is below the recorded time; the entry then counts as
        // unexpired instead of the subtraction wrapping to a huge age.
        const bool expired = nowUtcUs >= recorded && nowUtcUs - recorded >= static_cast<uint64_t>(kDigestNonceLifeUs);
        if (!expired && m_queueSeen.size() <= kMaxEntries) break;
        const auto it = m_mapSeen.find(key);
        if (it != m_mapSeen.end() && it->second == recorded) m_mapSeen.erase(it);
        m_queueSeen.pop_front();
    }
}

bool CDigestReplayGuard::AcceptOnceAt(const SAuthorizationFields& fields, uint64_t nowUtcUs) {
    TRACE_FRAME("DRG::AO");
    std::string key;
    key.reserve(fields.m_strNonce.size() + fields.m_strResponse.size() + 1);
    key.append(fields.m_strNonce).append(":").append(fields.m_strResponse);
    CMutualExclusionLock lock(m_mutex);
    ForgetExpired(nowUtcUs);
    // A repeat leaves the existing entry and its time untouched, so repeating does not prolong it.
    if (!m_mapSeen.emplace(key, nowUtcUs).second) return false;
    m_queueSeen.emplace_back(nowUtcUs, std::move(key));
    ForgetExpired(nowUtcUs);  // keeps at most kMaxEntries
    return true;
}

size_t CDigestReplayGuard::GetEntryCount() const {
    CMutualExclusionLock lock(m_mutex);
    return m_mapSeen.size();
}
