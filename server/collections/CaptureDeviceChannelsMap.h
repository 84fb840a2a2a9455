#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLElement.h"
#include "foundation/XMLLogger.h"
#include "records/DevicesSummaryMessage.h"
#include "server/channels/CaptureDeviceChannel.h"

class CMessagingConnectionContext;

// What the device channels map asks of the push devices map (devices registered for push
// notifications keep a "semi-online" entry when their last conversation closes). The map calls it
// only while it holds no lock of its own, so the push devices map may call back into the channels map
// (HandleFCMDeviceRemoved) while it holds its own lock. Any thread.
class IPushDevicesRegistry {
  public:
    virtual ~IPushDevicesRegistry() = default;
    virtual bool HasPushDevice(int32_t deviceID) = 0;
};

// Told when a device's default route moved to another conversation (the media streams map requests
// the device's streams again on the new route). Called without the map's lock. Any thread.
class IDeviceRouteListener {
  public:
    virtual ~IDeviceRouteListener() = default;
    virtual void DefaultRouteChanged(CCaptureDeviceChannel* pChannel) = 0;
};

// Logged when a device is refused over the concurrent-devices limit, and told to the device in the
// "Error" maintenance message of its refusal.
inline constexpr const char16_t* kConcurrentDevicesLimitText = u"Concurrent Devices Limit Reached";
// Logged when the access lists refuse a device's id and password, and told to the device in the "Error"
// maintenance message of its refusal.
inline constexpr const char16_t* kDevicePermissionsRefusalText = u"Device Rejection (internal permissions)";

// The relay server's register of the remote capture devices it knows: one CCaptureDeviceChannel per
// device id, with exactly one reference per entry. Enforces the concurrent-devices limit, merges a
// reconnecting device into its existing channel, and keeps a device whose last conversation closed
// as "semi-online" while the push devices map knows it.
//
// Thread-safe. One lock guards the map; it is held only while the map is walked or changed and while
// the channels' own leaf locks are taken. Everything that may block or call back (the push devices
// map, the route listener, the logger, history files, the manager's callbacks, the conversations)
// runs on a counted snapshot after the lock is released.
class CCaptureDeviceChannelsMap {
  public:
    using ChannelRef = CStickyPtr<CCaptureDeviceChannel>;
    // Kinds of AddNewCaptureDeviceChannel.
    enum EEntryKind : int32_t { ekNew = 0, ekConnected = 1, ekSemiOnline = 2 };
    static constexpr int32_t kSearchableLevel = 2;
    static constexpr int32_t kForbiddenLevel = 1;
    static constexpr double kFoundNameScore = 0.2;  // inclusive

    CCaptureDeviceChannelsMap() = default;
    ~CCaptureDeviceChannelsMap();
    CCaptureDeviceChannelsMap(const CCaptureDeviceChannelsMap&) = delete;
    CCaptureDeviceChannelsMap& operator=(const CCaptureDeviceChannelsMap&) = delete;

    // Set once after construction, before the map is shared (not counted; they outlive the map).
    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    void SetPushDevices(IPushDevicesRegistry* pPushDevices) { m_pPushDevices = pPushDevices; }
    void SetRouteListener(IDeviceRouteListener* pListener) { m_pRouteListener = pListener; }

    // The channel of `deviceID`, also counted into `holder` (replacing what it held); null and the
    // holder untouched when absent.
    CCaptureDeviceChannel* FindDevice(int32_t deviceID, ChannelRef& holder);
    bool HasDevice(int32_t deviceID);
    // Whether `pContext` is a connection of any registered device (a logged-in device's conversation).
    bool HasDeviceOnConnection(CMessagingConnectionContext* pContext);
    size_t GetCount();

    // Apply a "qvx:CaptureDeviceStatus"/"...StatusUpdate", "qvx:CaptureDeviceRules" or
    // "qvx:CaptureDeviceStatusExtension" element to the channel its "qvx:DeviceID" names, only when
    // the device is reached through `pContext`; the channel's record afterwards is copied to `out`
    // (a status is shared instead: `out` holds the channel's record, unchanged for as long as held).
    // False (nothing changed) without the attribute, without a channel or from another conversation.
    bool AcceptCaptureDeviceStatus(CMessagingConnectionContext* pContext, CXMLElementRef element,
                                   ChannelRef& holder, CStickyPtr<CDeviceStatusSnapshot>& out);
    bool AcceptCaptureDeviceRules(CMessagingConnectionContext* pContext, CXMLElementRef element,
                                  ChannelRef& holder, CCaptureDeviceRules& out);
    bool AcceptCaptureDeviceStatusExtension(CMessagingConnectionContext* pContext, CXMLElementRef element,
                                            ChannelRef& holder, CCaptureDeviceStatusExtension& out);

    // Registers `pChannel` under its device id, or merges it into the existing channel of that id (which
    // takes its configuration and the conversation). `limit` above 0 refuses a new device when that many
    // are listed ("Concurrent Devices Limit Reached" logged at level 2). `bNewConnection` is false when
    // the existing channel already had the conversation; `kind` is ekNew, ekConnected (the existing
    // channel had conversations) or ekSemiOnline. False when refused, or when merging without a
    // conversation (the configuration is taken all the same). The map references only a new entry.
    bool AddNewCaptureDeviceChannel(int32_t limit, CCaptureDeviceChannel* pChannel,
                                    CMessagingConnectionContext* pContext, bool& bNewConnection,
                                    int32_t& kind);

    // "Device Disconnection" of one device on one conversation. When that was the device's default
    // route: with other routes left the route listener is told (false); else the device leaves the map
    // (true; a tracker adds one to `trackerCount`).
    bool LeaveDeviceFromConnection(CMessagingConnectionContext* pContext, int32_t deviceID,
                                   int32_t& trackerCount);

    // A conversation closed: it is removed from every device. Devices left without a route leave the map
    // (`removedIDs`) unless the push devices map knows them: those stay as semi-online entries, get
    // `lastInputTime` as their last contact time and are listed in `pushOnlyIDs`. Devices that keep
    // another route are reported to the route listener.
    void LeaveByConnectionDisconnection(CMessagingConnectionContext* pContext, int64_t lastInputTime,
                                        std::vector<int32_t>& removedIDs, int32_t& trackerCount,
                                        std::vector<int32_t>& pushOnlyIDs);

    // The push devices map dropped `deviceID`: a channel without conversations leaves (true).
    bool HandleFCMDeviceRemoved(int32_t deviceID, int32_t& trackerCount);

    // Closes every channel's history files (the manager's housekeeping).
    void CheckHistoryFiles();

    // Counted references to every channel in id order.
    std::vector<ChannelRef> Snapshot();

    // Every second: `perChannel` gathers and distributes each channel's routing statistics.
    void SendRoutingStatistics(const std::function<void(CCaptureDeviceChannel*)>& perChannel);

    // A monitor was identified: queue on its conversation every device it does not carry that
    // `accept` (the manager's device connection message check) accepts.
    void QueueVisibleDevicesToMonitor(CMessagingConnectionContext* pContext,
                                      const std::function<bool(CCaptureDeviceChannel*)>& accept);
    // "Find Devices": queue every device the conversation does not carry, whose access level for it
    // (`accessLevel`) is exactly "Searchable" and whose name scores at least 0.2 against `text`.
    void QueueFoundDevicesToMonitor(CMessagingConnectionContext* pContext, const std::u16string& text,
                                    const std::function<int32_t(int32_t deviceID)>& accessLevel);
    // A monitor in direct-connection mode is ready: introduce it to every device it does not carry and
    // may not be refused ("Forbidden") through `connectPeers` (device's default route, monitor).
    void IntroducePeersForMonitor(
        CMessagingConnectionContext* pContext, const std::function<int32_t(int32_t deviceID)>& accessLevel,
        const std::function<void(CMessagingConnectionContext*, CMessagingConnectionContext*)>& connectPeers);

    // Appends to `summary`, in id order, every device not carried by `pContext` (may be null) that
    // `mayBeAware` allows (level "Aware": the conversation's user, or the access lists without one),
    // each entry filled from the device's status, configuration and status extension.
    void AddDevicesSummary(SDevicesSummaryMessage& summary, CMessagingConnectionContext* pContext,
                           const std::function<bool(int32_t deviceID)>& mayBeAware);

    // Releases every channel (without marking it unlisted) and empties the map.
    void ReleaseAll();

  private:
    // Finds the channel the element's "qvx:DeviceID" names and, when `pContext` carries it, calls
    // `apply(channel)`, which reads the element into the channel and fills the caller's copy.
    template <class Apply>
    bool AcceptRecord(CMessagingConnectionContext* pContext, CXMLElementRef element, ChannelRef& holder,
                      Apply apply);
    // Erases an entry and returns its reference, for the caller to mark unlisted after unlocking.
    ChannelRef TakeEntryLocked(std::map<int32_t, ChannelRef>::iterator it, int32_t& trackerCount);
    static void FinishLeaving(std::vector<ChannelRef>& left);
    // Channels not carried by `pContext`.
    std::vector<ChannelRef> OthersThan(CMessagingConnectionContext* pContext);

    CMutualExclusion m_lock;
    std::map<int32_t, ChannelRef> m_channels;
    IXMLLogger* m_pLogger = nullptr;
    IPushDevicesRegistry* m_pPushDevices = nullptr;
    IDeviceRouteListener* m_pRouteListener = nullptr;
};
