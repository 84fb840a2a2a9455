#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "server/channels/MonitorChannel.h"

class CAccessLists;
class IXMLLogger;
class CAccessProfile;
struct SBinaryPacketFields;

// Counted references to monitor channels taken under the map's lock; sending happens from the snapshot
// after the lock is released. Destroying it releases every reference.
using CMonitorChannelsVector = std::vector<CStickyPtr<CMonitorChannel>>;

// Every logged-in monitor of the relay server, one CMonitorChannel per monitor id. Hands out the
// monitor ids (from 1, never reused), finds monitors, and sends device news to exactly those monitors
// that may see the device (a monitor not yet told about a device is sent the device instead).
//
// The map reads the server's access lists and profile, given at construction; both must outlive it.
//
// The statuses a thread keeps back during an output batch (SendStatusToMonitors) refer to the map: a
// map outlives the dispatches of the threads that send through it (the destructor drops what its own
// thread still keeps for it).
//
// Thread-safety: one lock guards the map and the id counter. Selection runs under it; every send runs
// after it is released, on the snapshot's counted channels. SendCaptureDeviceToMonitors queues devices
// under the lock (queuing only takes the conversation's device lock). ConnectMonitorsPeersWithDevice
// and LeaveMonitorChannel call the host without the lock.
class CMonitorChannelsMap {
  public:
    CMonitorChannelsMap(const CAccessLists& lists, const CAccessProfile& profile);
    // LeaveAllMonitors.
    ~CMonitorChannelsMap();
    CMonitorChannelsMap(const CMonitorChannelsMap&) = delete;
    CMonitorChannelsMap& operator=(const CMonitorChannelsMap&) = delete;

    // Gives the channel the next id and keeps a reference under it. Returns the id.
    int32_t AddMonitorChannel(CMonitorChannel* pChannel);
    // The channel (counted into `holder`, replacing what it held), or null.
    CMonitorChannel* FindMonitorChannel(int32_t iMonitorId, CStickyPtr<CMonitorChannel>& holder) const;
    // Removes the channel, ends its device calls through `pHost` (may be null), clears its conversation
    // and releases the map's reference. False when the id is unknown.
    bool LeaveMonitorChannel(int32_t iMonitorId, IMonitorChannelHost* pHost);
    // Releases every channel; the id counter is kept.
    void LeaveAllMonitors();
    int32_t GetCount() const;
    // A snapshot of every channel in id order.
    CMonitorChannelsVector GetSnapshot() const;

    // Sends a device's message text to every monitor that may see the device (level 3 "Aware"), skipping
    // monitors on one of the device's own connections and queuing the device instead for monitors not
    // yet told about it. `pDevice` null (device id 0): every monitor whose conversation has its relay
    // flag. Returns how many monitors took the message.
    int32_t SendMessageToMonitors(const void* pText, int32_t iLength, IMonitoredDevice* pDevice,
                                  uint32_t dwSendClass);
    // A device's status text, selected as SendMessageToMonitors does; a monitor whose conversation
    // refuses it keeps the device marked for ResendParkedStatuses (see CMonitorChannel), counted in
    // `*piParked` (may be null). Returns how many monitors took it now.
    //
    // On a thread with an open output batch (COutputGatheringScope) the text is copied into the
    // thread's pending statuses instead, and 0 is returned (nothing counted in `*piParked`): a device's
    // consecutive statuses go to its monitors together (SendStatusesToMonitors) at the end of the batch,
    // while it is still open, before any other send of this map on the thread, when the dispatch is
    // about to handle anything but a status (COutputGatheringScope::SendDeferred), when another
    // device's status comes, or once they pass kMaxPendingStatusBytes. A text of that size or more, or
    // a device whose view cannot be kept (IMonitoredDevice::KeepMonitoredDevice), goes at once.
    int32_t SendStatusToMonitors(const void* pText, int32_t iLength, IMonitoredDevice* pDevice,
                                 uint32_t dwSendClass, int32_t* piParked);
    // `iCount` statuses of one device that lie one after another in `pTexts` (the status `i` ends at
    // offset `piEnds[i]`): the monitors are selected once, as for one status, and each is given the
    // statuses as one send (CMonitorChannel::SendStatusesToMonitor). Null or empty `pTexts` (no memory
    // for them) marks the device on every selected monitor. Returns how many monitors took them all.
    int32_t SendStatusesToMonitors(ISharedBytes* pTexts, const int32_t* piEnds, int32_t iCount,
                                   IMonitoredDevice* pDevice, uint32_t dwSendClass);
    // Sends the calling thread's pending statuses now (see SendStatusToMonitors); nothing when none.
    static void SendPendingStatuses();
    // Sends every monitor the newest status of each device it has marked, built by `buildStatus` (false:
    // the device has none any more); stops at a monitor's first refusal and keeps the rest marked. A
    // monitor whose marks are all sent logs its episode once ("Device statuses replaced while the
    // monitor's queue was full", with the devices marked and the statuses replaced). Returns whether
    // any monitor still has marked devices. Called without the map's lock.
    bool ResendParkedStatuses(const std::function<bool(int32_t, std::string&)>& buildStatus, uint32_t dwSendClass,
                              IXMLLogger* pLogger);
    // The same by device id (0: every monitor); on a conversation this side opened the checks are left
    // out.
    int32_t SendMessageToMonitors(const void* pText, int32_t iLength, int32_t iDeviceId,
                                  uint32_t dwSendClass);
    // Sends a device packet to every monitor that may use the permission (GetCommandAccessLevel) on the
    // device. Returns the number of monitors selected.
    int32_t SendDevicePacketToMonitors(SBinaryPacketFields* pPacket, IMonitoredDevice* pDevice,
                                       int32_t iPermission);
    // Queues the device on every monitor that may see it (level 3). Returns how many.
    int32_t SendCaptureDeviceToMonitors(IMonitoredDevice* pDevice);
    // Introduces the device's default conversation to every monitor in direct-connection mode.
    void ConnectMonitorsPeersWithDevice(IMonitoredDevice* pDevice, IMonitorChannelHost* pHost);

    static constexpr int32_t kSendSelectionLevel = 3;  // "Aware": a monitor may see the device
    // A thread's pending statuses of one device are sent once they would pass 64 KiB of text.
    static constexpr int32_t kMaxPendingStatusBytes = 64 * 1024;

  private:
    // A monitor chosen for a device's news and the conversation it was chosen on, both counted.
    struct SChosenMonitor {
        CStickyPtr<CMonitorChannel> channel;
        CStickyPtr<IMonitorConversation> conversation;
    };
    // The monitors that may get news of `pDevice` now (see SendMessageToMonitors). Each channel's lock
    // is taken once, for its conversation and its access level together.
    std::vector<SChosenMonitor> SelectMonitorsOfDevice(IMonitoredDevice* pDevice) const;

    const CAccessLists& m_lists;
    const CAccessProfile& m_profile;
    mutable CMutualExclusion m_mutex;
    std::map<int32_t, CStickyPtr<CMonitorChannel>> m_channels;
    int32_t m_iLastMonitorId = 0;
};
