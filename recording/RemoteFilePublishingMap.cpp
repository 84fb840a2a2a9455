/*
 * Pairs each publication request with the reply that later ends it. AddPublication files an entry
 * under a fresh token, HandlePublishReply takes it out and reports to its callback, and
 * disconnection or a departing callback removes entries silently through DropWhere. All of them
 * share m_publications under m_mutex. Entries being removed are moved into a local declared ahead
 * of the lock, so their conversation references are released only after the map is unlocked.
 */
#include "recording/RemoteFilePublishingMap.h"

#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "records/MaintenanceMessage.h"

CRemoteFilePublishingMap::~CRemoteFilePublishingMap() {
    std::map<int32_t, std::unique_ptr<SPendingPublication>> dropped;
    CMutualExclusionLock lock(m_mutex);
    dropped.swap(m_publications);
}

int32_t CRemoteFilePublishingMap::AddPublication(IFilePublisherCB* pCallback, uint32_t dwCookie,
                                                 CMessagingConnectionContext* pContext) {
    if (pCallback == nullptr) return 0;
    // The conversation is counted before the map's lock is taken: its count lock is the conversation
    // lock, under which replies reach the map.
    auto entry = std::make_unique<SPendingPublication>();
    entry->contextHolder = CStickyPtr<ISticky>(pContext);
    CMutualExclusionLock lock(m_mutex);
    // The next positive token not in use (tokens wrap after 2^31 - 1 publications).
    do {
        // Going from INT32_MAX back to 1 avoids signed overflow and keeps 0 free to mean that
        // nothing was registered. With 1 and 2 still pending and the last token at INT32_MAX, the
        // loop tries 1, then 2, and settles on 3.
        m_iLastToken = m_iLastToken == INT32_MAX ? 1 : m_iLastToken + 1;
    } while (m_publications.count(m_iLastToken) != 0);
    entry->iToken = m_iLastToken;
    entry->pCallback = pCallback;
    entry->dwCookie = dwCookie;
    entry->pContext = pContext;
    m_publications.emplace(m_iLastToken, std::move(entry));
    return m_iLastToken;
}

bool CRemoteFilePublishingMap::HandlePublishReply(const SMaintenanceMessage& message) {
    if (message.Type != kMaintenanceFilePublished) return false;
    std::unique_ptr<SPendingPublication> entry;
    CMutualExclusionLock lock(m_mutex);
    const auto found = m_publications.find(message.ReceiveToken);
    if (found == m_publications.end()) return false;
    entry = std::move(found->second);
    // Erased before the callback runs, so a repeated reply with this token finds no entry and
    // returns false.
    m_publications.erase(found);
    // The callback runs under the map's lock, which is what lets ForgetCallback promise that no
    // call is still running.
    if (entry->iToken == message.ReceiveToken && entry->pCallback != nullptr) {
        if (message.Result != 0) {
            entry->pCallback->OnFailure(entry->dwCookie, message.Result);
        } else {
            entry->pCallback->OnSuccess(entry->dwCookie, message.Address);
        }
    }
    return true;
}

int32_t CRemoteFilePublishingMap::HandleConnectionDisconnection(CMessagingConnectionContext* pContext) {
    return DropWhere([pContext](const SPendingPublication& entry) { return entry.pContext == pContext; });
}

int32_t CRemoteFilePublishingMap::ForgetCallback(const IFilePublisherCB* pCallback) {
    return DropWhere([pCallback](const SPendingPublication& entry) { return entry.pCallback == pCallback; });
}

int32_t CRemoteFilePublishingMap::DropWhere(const std::function<bool(const SPendingPublication&)>& matches) {
    std::vector<std::unique_ptr<SPendingPublication>> dropped;  // released after the lock
    CMutualExclusionLock lock(m_mutex);
    int32_t iCount = 0;
    for (auto it = m_publications.begin(); it != m_publications.end();) {
        if (matches(*it->second)) {
            dropped.push_back(std::move(it->second));
            // erase returns the following entry, so the loop advances by itself only when nothing
            // was removed.
            it = m_publications.erase(it);
            ++iCount;
        } else {
            ++it;
        }
    }
    return iCount;
}

size_t CRemoteFilePublishingMap::GetCount() const {
    CMutualExclusionLock lock(m_mutex);
    return m_publications.size();
}
