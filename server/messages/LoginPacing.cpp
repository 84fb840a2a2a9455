/*
 * Keeps one failure record per peer address in a mutex-guarded map and derives from it when that
 * address's next login may be decided. Failures raise the count, a granted decision moves the next
 * slot forward, and stale records go when a lookup meets them, so no timer is needed.
 */
#include "server/messages/LoginPacing.h"

#include <algorithm>

#include "connection/MessagingConnectionContext.h"

CLoginPacing::SAddress* CLoginPacing::FindLocked(const std::string& strAddress, int64_t llNowUs) {
    const auto it = m_addresses.find(strAddress);
    if (it == m_addresses.end()) return nullptr;
    // A record whose slot is still ahead is kept even when its last failure is old. The returned
    // pointer is valid only while the caller holds the lock, since a later call may erase the
    // record.
    if (llNowUs - it->second.llLastFailureUs > kForgetAfterUs && it->second.llNextSlotUs <= llNowUs) {
        m_addresses.erase(it);
        return nullptr;
    }
    return &it->second;
}

int64_t CLoginPacing::TakeDecisionTime(const std::string& strAddress, int64_t llNowUs,
                                       int64_t llConversationNotBeforeUs) {
    int64_t llDue = std::max(llNowUs, llConversationNotBeforeUs);
    CMutualExclusionLock lock(m_mutex);
    SAddress* pAddress = FindLocked(strAddress, llNowUs);
    if (pAddress == nullptr || pAddress->iFailures < kAddressThreshold) return llDue;
    llDue = std::max(llDue, pAddress->llNextSlotUs);
    // Returning early leaves the slot unbooked, so a caller held back by its own conversation's
    // wait costs the address no turn.
    if (llDue > llNowUs) return llDue;  // the caller asks again then (others may have taken it)
    // 10 failures give 0.2 s, 12 give 0.6 s, and from 59 on the 10 s cap holds. The product is
    // 64-bit, so a saturated count cannot overflow it.
    const int64_t llSpacing = std::min<int64_t>(
        kMaxAddressSpacingUs, kAddressStepUs * (pAddress->iFailures - kAddressThreshold + 1));
    pAddress->llNextSlotUs = llNowUs + llSpacing;
    return llDue;
}

int64_t CLoginPacing::PeekDecisionTime(const std::string& strAddress, int64_t llNowUs) {
    CMutualExclusionLock lock(m_mutex);
    const SAddress* pAddress = FindLocked(strAddress, llNowUs);
    if (pAddress == nullptr || pAddress->iFailures < kAddressThreshold) return llNowUs;
    return std::max(llNowUs, pAddress->llNextSlotUs);
}

void CLoginPacing::RecordFailure(const std::string& strAddress, int64_t llNowUs) {
    CMutualExclusionLock lock(m_mutex);
    SAddress* pAddress = FindLocked(strAddress, llNowUs);
    if (pAddress == nullptr) {
        if (m_addresses.size() >= kMaxAddresses) {
            // Room is made by the address whose last failure is oldest.
            auto oldest = m_addresses.begin();
            for (auto it = m_addresses.begin(); it != m_addresses.end(); ++it) {
                if (it->second.llLastFailureUs < oldest->second.llLastFailureUs) oldest = it;
            }
            m_addresses.erase(oldest);
        }
        // A new record's slot is 0, already past, so reaching the threshold delays nothing until a
        // first paced decision books a slot.
        pAddress = &m_addresses[strAddress];
    }
    if (pAddress->iFailures < INT32_MAX) ++pAddress->iFailures;
    pAddress->llLastFailureUs = llNowUs;
}

int32_t CLoginPacing::GetFailures(const std::string& strAddress, int64_t llNowUs) {
    CMutualExclusionLock lock(m_mutex);
    const SAddress* pAddress = FindLocked(strAddress, llNowUs);
    return pAddress != nullptr ? pAddress->iFailures : 0;
}

std::string GetPacedAddress(const CMessagingConnectionContext& context) {
    std::string strAddress;
    context.GetRemoteAddressText(strAddress);
    return strAddress;
}
