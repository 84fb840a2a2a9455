#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLElement.h"
#include "foundation/XMLLogger.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/Fences.h"
#include "records/MonitorMessage.h"
#include "server/channels/DeviceStatusSnapshot.h"
#include "server/channels/EventsHistory.h"
#include "server/channels/LocationsHistory.h"

class CMessagingConnectionContext;

// What a device channel needs of the network time source (the SNTP client, not part of this layer):
// whether it is synchronised, and the pair taken at its last synchronisation. Implemented by the
// time source; any thread.
class INetworkTimeSource : public virtual ISticky {
  public:
    virtual bool IsSynchronized() = 0;
    // The network time at the last synchronisation (seconds in the upper 32 bits, fractions of a
    // second in the lower 32) and the local microsecond clock reading that goes with it. False when
    // there is none.
    virtual bool GetLastSynchronization(int64_t& networkTime, int64_t& localMicroseconds) = 0;
};

// The connection contexts through which one device is reached; the first is its default. Each entry
// holds one reference. Duplicates are not refused. Thread-safe (own lock, never held while a context
// is called). A context's count shares the context's conversation lock, which its reading thread
// holds around every handler: references are therefore taken and dropped only outside the list's
// lock (each entry is pinned by a shared pin that the lock guards), so a handler that adds its
// conversation and another thread that reads the list never wait for each other.
class CConnectionContextsList {
  public:
    using ContextRef = CStickyPtr<CMessagingConnectionContext>;

    void AddConnection(CMessagingConnectionContext* pContext);
    // Removes the first entry equal to `pContext`; true only when it was the first (default) one.
    bool RemoveConnection(CMessagingConnectionContext* pContext);
    bool HasConnections();
    bool IsConnectedThrough(CMessagingConnectionContext* pContext);
    // The first entry, also stored in `holder`; null (holder untouched) when the list is empty.
    CMessagingConnectionContext* GetDefaultConnection(ContextRef& holder);
    // The entry with the shortest write queue (the earlier one on a tie), stored in `holder` likewise.
    CMessagingConnectionContext* GetLeastLoadedConnection(ContextRef& holder);
    // A counted copy of the entries, in order.
    std::vector<ContextRef> Snapshot();
    void ReleaseAll();

  private:
    // One entry: the reference, and the context it holds (readable without touching the count).
    struct SPin {
        explicit SPin(CMessagingConnectionContext* pContext) : ref(pContext), pContext(pContext) {}
        ContextRef ref;
        CMessagingConnectionContext* pContext;
    };
    using PinRef = std::shared_ptr<const SPin>;

    CMutualExclusion m_lock;
    std::vector<PinRef> m_contexts;
};

// The relay server's object for one capture device that has logged in: its last configuration,
// status, status extension and rules, the conversations through which it is reached, the offset of
// its clock, and its own history files. Reference counted; always created as
// AutoDeleteThreadObjectImpl<CCaptureDeviceChannel> (MakeSticky).
//
// Threads: network and scheduler threads call a channel concurrently. The records, names and the clock
// offset are guarded by one state lock and handed out as copies, so a reader never sees a record
// half-written; the connections list and each history pointer have their own locks. No lock is held
// while the channel calls out (contexts, logger, histories, time source).
class CCaptureDeviceChannel : public virtual ISticky {
  public:
    static constexpr int64_t kMaxTimestampDriftUs = 60'000'000;  // packets within 60 s keep the offset
    static constexpr int64_t kLearntOffsetMarginUs = 500'000;    // a learnt offset is 0.5 s short
    static constexpr int32_t kDeviceDisconnectedEvent = 26;      // "Device Disconnected"

    // Offset states.
    enum EOffsetState : int32_t { osNone = 0, osGlobalTime = 1, osTimestamps = 2 };

    CCaptureDeviceChannel();
    ~CCaptureDeviceChannel() override;
    CCaptureDeviceChannel(const CCaptureDeviceChannel&) = delete;
    CCaptureDeviceChannel& operator=(const CCaptureDeviceChannel&) = delete;

    // Record intake. The element setters read the record from the element a handler was given.
    void SetConfiguration(CXMLElementRef element);  // also the device id and the device name
    void SetConfiguration(const CCaptureDeviceConfiguration& configuration);  // also the device id
    // The status is read over the last one (missing parts keep their values); `result` receives a
    // counted reference to the channel's new status, which never changes while it is held (the next
    // status is read into a copy then), so that no reader needs a copy of its own. `deviceID` is the
    // element's "qvx:DeviceID", which the caller read to find the channel.
    void SetStatus(CXMLElementRef element, int32_t deviceID, CStickyPtr<CDeviceStatusSnapshot>& result);
    void SetStatusExtension(CXMLElementRef element);  // then UpdateGlobalTimeOffset
    void SetRules(CXMLElementRef element);
    // Plain copies (GPS trackers, whose records are made by the server).
    void SetStatusRecord(const CCaptureDeviceStatus& status);
    void SetRulesRecord(const CCaptureDeviceRules& rules);
    void SetStatusExtensionRecord(const CCaptureDeviceStatusExtension& extension);
    void SetInformationList(const std::vector<SFence>& list);

    // Copies of the records, taken under the state lock. Any thread.
    CCaptureDeviceConfiguration GetConfiguration();
    CCaptureDeviceStatus GetStatus();
    CCaptureDeviceRules GetRules();
    CCaptureDeviceStatusExtension GetStatusExtension();
    std::vector<SFence> GetInformationList();
    int32_t GetDeviceID();
    std::u16string GetDeviceName();

    // Stores `value` as the time of the device's last contact (Unix seconds of the last input of its
    // last conversation); 0 until set.
    void SetLastContactTime(int64_t value);
    int64_t GetLastContactTime();

    void SetLogger(IXMLLogger* pLogger);  // not counted; the manager's logger outlives the channel
    void SetTimeSource(INetworkTimeSource* pSource);
    void SetTracker(bool bTracker);
    bool IsTracker();
    void SetUserName(const std::u16string& name);
    std::u16string GetUserName();
    void SetImageAddress(const std::u16string& address);
    std::u16string GetImageAddress();
    void AddAllowedFeature(int32_t feature);
    bool IsFeatureAllowed(int32_t feature);
    // The access level the device announced for itself ("Set Device Access Level" on one of its
    // conversations); 0 until announced. Any thread.
    void SetAccessLevel(int32_t iLevel) { m_iAccessLevel.store(iLevel); }
    int32_t GetAccessLevel() const { return m_iAccessLevel.load(); }

    // Clock. UpdateGlobalTimeOffset learns the offset from the status extension's synchronisation
    // pair and the time source (state 1). MapDeviceTime: device time + offset, or the device time
    // when no offset is known. CheckDeviceTimestamp keeps the offset while a packet's time agrees
    // with the local UTC time within 60 s, else logs the drift and learns it from the packet (state 2).
    void UpdateGlobalTimeOffset();
    int64_t MapDeviceTime(int64_t deviceMicroseconds);
    void CheckDeviceTimestamp(int64_t deviceMicroseconds);
    // The offset and its state, read together.
    int64_t GetClockOffset(int32_t* pState = nullptr);

    // Connections (see CConnectionContextsList).
    void AddConnection(CMessagingConnectionContext* pContext) { m_connections.AddConnection(pContext); }
    bool RemoveConnection(CMessagingConnectionContext* pContext) {
        return m_connections.RemoveConnection(pContext);
    }
    bool HasConnections() { return m_connections.HasConnections(); }
    bool IsConnectedThrough(CMessagingConnectionContext* pContext) {
        return m_connections.IsConnectedThrough(pContext);
    }
    CMessagingConnectionContext* GetDefaultConnection(CConnectionContextsList::ContextRef& holder) {
        return m_connections.GetDefaultConnection(holder);
    }
    CMessagingConnectionContext* GetLeastLoadedConnection(CConnectionContextsList::ContextRef& holder) {
        return m_connections.GetLeastLoadedConnection(holder);
    }
    std::vector<CConnectionContextsList::ContextRef> GetConnections() { return m_connections.Snapshot(); }

    // Makes `message` the device's "Device Routing Statistics" (type 32, its device id) with one route
    // entry {address text, bytes of the last traffic interval sent plus received} per server-side
    // conversation that has an address text. Returns the number of entries appended.
    int32_t FillRoutingStatistics(SMonitorMessage& message);

    // The device's own history objects, created on first request (`created` tells). They live as long
    // as the channel; the caller configures a new one (data root, device id).
    CEventsHistory* GetEventsHistory(bool& created);
    CLocationsHistory* GetLocationsHistory(bool& created);
    // The same objects, a new one configured (stamped by `pClock`, written below `directory` as this
    // device's files) before any other caller can reach it. Any thread.
    CEventsHistory* GetConfiguredEventsHistory(const std::u16string& directory, const CServerClock* pClock);
    CLocationsHistory* GetConfiguredLocationsHistory(const std::u16string& directory, const CServerClock* pClock);
    // Closes the open files of both histories (ResetFile), events first.
    void CheckHistoryFiles();

    // Marks the channel listed in the device channels map or not; leaving the listed state logs a
    // "Device Disconnected" event to the device's events history when it has one.
    void SetListed(bool bListed);
    bool IsListed();

  private:
    CConnectionContextsList m_connections;
    CMutualExclusion m_stateLock;  // everything below up to the history pointers
    std::unique_ptr<std::set<int32_t>> m_pAllowedFeatures;
    IXMLLogger* m_pLogger = nullptr;
    CStickyPtr<INetworkTimeSource> m_pTimeSource;
    CCaptureDeviceConfiguration m_configuration;
    CDeviceStatusSlot m_status;
    CCaptureDeviceStatusExtension m_statusExtension;
    CCaptureDeviceRules m_rules;
    std::vector<SFence> m_informationList;
    std::u16string m_userName;
    std::u16string m_deviceName;
    std::u16string m_imageAddress;
    bool m_bListed = false;
    bool m_bTracker = false;
    int32_t m_iDeviceID = 0;
    int64_t m_iClockOffset = 0;
    int32_t m_iOffsetState = osNone;
    int64_t m_iLastContactTime = 0;

    CMutualExclusion m_eventsHistoryLock;
    std::unique_ptr<CEventsHistory> m_pEventsHistory;
    CMutualExclusion m_locationsHistoryLock;
    std::unique_ptr<CLocationsHistory> m_pLocationsHistory;
    std::atomic<int32_t> m_iAccessLevel{0};
};
