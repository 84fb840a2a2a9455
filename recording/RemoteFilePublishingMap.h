#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "records/FilePublisherCB.h"

class CMessagingConnectionContext;
struct SMaintenanceMessage;

// The requester's table of publications waiting for the server's "File Published" reply (maintenance
// type 23), keyed by the request's receive token. Each entry holds its callback (not counted), a
// cookie for it and a counted reference to the conversation the request went over. Thread-safe: every
// operation takes the map's lock.
class CRemoteFilePublishingMap {
  public:
    CRemoteFilePublishingMap() = default;
    // Entries still pending are dropped without a call to their callbacks.
    ~CRemoteFilePublishingMap();
    CRemoteFilePublishingMap(const CRemoteFilePublishingMap&) = delete;
    CRemoteFilePublishingMap& operator=(const CRemoteFilePublishingMap&) = delete;

    // Registers a publication under a token not in use (counting up from 1) and returns it; 0 when
    // `pCallback` is null.
    int32_t AddPublication(IFilePublisherCB* pCallback, uint32_t dwCookie,
                           CMessagingConnectionContext* pContext);
    // Acts on a type-23 reply (other types are ignored): the entry of its receive token, when there is
    // one, gets OnFailure(cookie, Result) for a non-zero result, else OnSuccess(cookie, Address), and is
    // removed. True when an entry was found.
    bool HandlePublishReply(const SMaintenanceMessage& message);
    // Drops every entry of that conversation without calling its callback. Returns how many.
    int32_t HandleConnectionDisconnection(CMessagingConnectionContext* pContext);
    // Drops every entry whose callback is `pCallback` without calling it (its owner is going away).
    // Returns how many. When it returns, no call into `pCallback` from this map is running.
    int32_t ForgetCallback(const IFilePublisherCB* pCallback);
    size_t GetCount() const;

  private:
    struct SPendingPublication {
        int32_t iToken = 0;
        IFilePublisherCB* pCallback = nullptr;
        uint32_t dwCookie = 0;
        const CMessagingConnectionContext* pContext = nullptr;  // the conversation, compared only
        CStickyPtr<ISticky> contextHolder;                      // … and held while the entry lives
    };

    // Drops (without calling their callbacks) the entries `matches` picks; how many.
    int32_t DropWhere(const std::function<bool(const SPendingPublication&)>& matches);

    mutable CMutualExclusion m_mutex;
    std::map<int32_t, std::unique_ptr<SPendingPublication>> m_publications;
    int32_t m_iLastToken = 0;
};
