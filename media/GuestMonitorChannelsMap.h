#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "media/GuestMonitorChannel.h"
#include "media/MediaStreamStatistics.h"

// The relay manager's guest viewers by id, and the round robin of the even UDP ports that RTSP
// answers offer as server ports. Ids start at 1 and are never reused while the map lives. Every
// operation takes the map's lock; guests are handed out counted and used outside it. Any thread.
class CGuestMonitorChannelsMap {
  public:
    static constexpr int32_t kFirstServerPort = 5432;
    static constexpr int32_t kLastServerPort = 5998;  // the round robin wraps after it

    CGuestMonitorChannelsMap() = default;
    ~CGuestMonitorChannelsMap();
    CGuestMonitorChannelsMap(const CGuestMonitorChannelsMap&) = delete;
    CGuestMonitorChannelsMap& operator=(const CGuestMonitorChannelsMap&) = delete;

    // Adds `pChannel` (counted) under a new id, which is also stored in the guest. 0 for null.
    int32_t AddChannel(CGuestMonitorChannel* pChannel);
    // The guest of `iId` counted into `holder` (replacing what it held), or null.
    CGuestMonitorChannel* FindChannel(int32_t iId, CStickyPtr<CGuestMonitorChannel>& holder);
    // Counted references to the guests of the `targets` of kind `iKind`, appended to `channels` in
    // the targets' order (ids without a guest are left out), under one hold of the lock: the media
    // distribution looks up every guest of a stream once per packet.
    void FindChannels(const std::vector<SMediaStreamTarget>& targets, int32_t iKind,
                      std::vector<CStickyPtr<CGuestMonitorChannel>>& channels);
    // Erases and releases the guest of `iId`; false when absent.
    bool RemoveChannel(int32_t iId);
    // Releases every guest.
    void ReleaseAllChannels();
    // Counted references to every guest whose conversation is `pContext` (any guest when null).
    std::vector<CStickyPtr<CGuestMonitorChannel>> GetChannels(CMessagingConnectionContext* pContext);
    size_t GetCount();
    // The next even server port from 5432 to 5998, then 5432 again. A port that a live guest holds
    // as a track's server port is skipped, so two viewers are never told the same port; when every
    // port is held, the next one in turn is returned.
    int32_t GetNextServerPort();

  private:
    CMutualExclusion m_mutex;
    std::map<int32_t, CStickyPtr<CGuestMonitorChannel>> m_channels;
    int32_t m_iLastId = 0;
    int32_t m_iNextPort = kFirstServerPort;
};
