#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"

class CMessagingConnectionContext;

// The datagram sessions (message packets or a packet stream) that peers opened on this server and
// that have not logged in yet. One datagram opens such a session, so their number is bounded: per
// peer address (kMaxPerAddress) and in total (kMaxTotal). A flood from many addresses must not shut
// out another address: once the total is reached, a new session takes the place of the oldest session
// of the address that holds most (of the addresses that hold as many, the one whose oldest session is
// oldest), as long as that address holds more than the new session's own; an address that holds as
// many as any other is refused. A session leaves the count when it logs in, ends, or gives its place.
//
// The count keeps a counted reference to each session it holds (`TSession`: the conversation in the
// product, a double in tests), so that a session whose place is taken can be handed to the caller to
// end. No reference is taken or dropped, and nothing is called, under the count's lock. Thread-safe.
template <class TSession>
class TPendingSessions {
  public:
    static constexpr int32_t kMaxPerAddress = 32;
    static constexpr int32_t kMaxTotal = 1024;
    static constexpr int32_t kFloodEndTotal = kMaxTotal * 3 / 4;

    // The count every manager of the process shares. Never destroyed, as it may hold sessions at exit.
    static TPendingSessions& Global() {
        static auto* pSessions = new TPendingSessions;
        return *pSessions;
    }

    // Counts `session`, a new session of `strAddress` that is not counted yet. True when counted:
    // `*pDisplaced` (may be null) is then the session whose place it took (it has left the count; the
    // caller ends it), or null when there was room. False, nothing counted, when the address holds its
    // most or no address holds more than it while the total is reached. `*pbFirstOfFlood` (may be
    // null) is set for the first refusal and for the first taken place of a flood, so that a flood is
    // logged once: the marks start again only once a session is counted while fewer than
    // kFloodEndTotal are (the flood has ebbed; a login that frees a place during it does not count).
    bool TryAdmit(const std::string& strAddress, CStickyPtr<TSession> session,
                  CStickyPtr<TSession>* pDisplaced, bool* pbFirstOfFlood) {
        CStickyPtr<TSession> displaced;  // released after the lock
        bool bAdmitted = false;
        bool bFirst = false;
        {
            CMutualExclusionLock lock(m_mutex);
            std::vector<SEntry>& own = m_perAddress[strAddress];
            const int32_t iOwn = static_cast<int32_t>(own.size());
            if (iOwn < kMaxPerAddress && m_iTotal < kMaxTotal) {
                if (m_iTotal < kFloodEndTotal) {
                    m_bRefusing = false;
                    m_bDisplacing = false;
                }
                bAdmitted = true;
            } else if (iOwn < kMaxPerAddress && TakeOldestOfLargestLocked(iOwn, displaced)) {
                bFirst = !m_bDisplacing;
                m_bDisplacing = true;
                bAdmitted = true;
            } else {
                bFirst = !m_bRefusing;
                m_bRefusing = true;
            }
            if (bAdmitted) {
                own.push_back({m_qwNextOrder++, std::move(session)});
                ++m_iTotal;
            } else if (own.empty()) {
                m_perAddress.erase(strAddress);
            }
        }
        if (pbFirstOfFlood != nullptr) *pbFirstOfFlood = bFirst;
        if (pDisplaced != nullptr) *pDisplaced = std::move(displaced);
        return bAdmitted;
    }

    // `pSession`, counted by TryAdmit under `strAddress`, logged in or ended: it leaves the count.
    // Nothing when it is not counted (never admitted, or its place was taken).
    void Leave(const std::string& strAddress, const TSession* pSession) {
        CStickyPtr<TSession> leaving;  // released after the lock
        CMutualExclusionLock lock(m_mutex);
        const auto found = m_perAddress.find(strAddress);
        if (found == m_perAddress.end()) return;
        std::vector<SEntry>& entries = found->second;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->session.Get() != pSession) continue;
            leaving = std::move(it->session);
            entries.erase(it);
            --m_iTotal;
            break;
        }
        if (entries.empty()) m_perAddress.erase(found);
    }

    int32_t GetTotal() {
        CMutualExclusionLock lock(m_mutex);
        return m_iTotal;
    }
    int32_t GetCount(const std::string& strAddress) {
        CMutualExclusionLock lock(m_mutex);
        const auto found = m_perAddress.find(strAddress);
        return found != m_perAddress.end() ? static_cast<int32_t>(found->second.size()) : 0;
    }

  private:
    struct SEntry {
        uint64_t qwOrder = 0;  // admission order: lower is older
        CStickyPtr<TSession> session;
    };

    // Lock held. Moves the oldest session of the address that holds most into `taken` and uncounts it,
    // when that address holds more than `iOwn`; false otherwise. Walks the addresses (at most
    // kMaxTotal of them), which happens only while the total is reached.
    bool TakeOldestOfLargestLocked(int32_t iOwn, CStickyPtr<TSession>& taken) {
        auto largest = m_perAddress.end();
        for (auto it = m_perAddress.begin(); it != m_perAddress.end(); ++it) {
            const std::vector<SEntry>& entries = it->second;
            if (entries.empty()) continue;
            if (largest == m_perAddress.end() || entries.size() > largest->second.size() ||
                (entries.size() == largest->second.size() &&
                 entries.front().qwOrder < largest->second.front().qwOrder))
                largest = it;
        }
        if (largest == m_perAddress.end() || static_cast<int32_t>(largest->second.size()) <= iOwn)
            return false;
        taken = std::move(largest->second.front().session);
        largest->second.erase(largest->second.begin());
        --m_iTotal;
        if (largest->second.empty()) m_perAddress.erase(largest);  // never the caller's own (it holds fewer)
        return true;
    }

    CMutualExclusion m_mutex;
    std::map<std::string, std::vector<SEntry>> m_perAddress;  // oldest first
    int32_t m_iTotal = 0;
    uint64_t m_qwNextOrder = 0;
    bool m_bRefusing = false;    // refusals logged since the flood marks started again
    bool m_bDisplacing = false;  // places taken logged since then
};

using CPendingSessions = TPendingSessions<CMessagingConnectionContext>;
extern template class TPendingSessions<CMessagingConnectionContext>;
