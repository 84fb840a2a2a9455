#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "connection/MessagingConnectionContext.h"  // complete for the channels map's header
#include "foundation/IScheduler.h"
#include "foundation/JSONObject.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/push/FCMCallbacks.h"
#include "server/push/FCMDevice.h"

class CFCMClients;

// The relay server's push devices: capture devices that run as mobile applications, registered by
// the page "/fcm" and reached through the push service while they are not connected. Each is pinged
// once an hour (the first ping 2 s after it is added); a device that leaves 24 pings in a row
// unanswered is dropped when the 25th falls due. The registrations are written to the devices file
// (when a path is set) on every change, and read back by Load.
//
// Thread-safe. One lock guards both maps, the devices' identities and counters and the file write.
// Nothing is called out while it is held: pings go to the push clients, and removals are reported to
// the IFCMDevicesCallback, after it is released. It implements the device channels map's
// IPushDevicesRegistry.
class CFCMDevicesMap : public IPushDevicesRegistry {
  public:
    static constexpr int64_t kFirstPingDelayUs = 2'000'000;
    static constexpr int64_t kPingPeriodUs = 3'600'000'000;  // one hour
    static constexpr int32_t kMaxUnansweredPings = 24;       // the 25th drops the device

    // `pClients` and `pCallback` are not counted (they outlive the map); either may be null.
    CFCMDevicesMap(CFCMClients* pClients, IFCMDevicesCallback* pCallback);
    // Cancels the pings still queued and releases every device.
    ~CFCMDevicesMap() override;
    CFCMDevicesMap(const CFCMDevicesMap&) = delete;
    CFCMDevicesMap& operator=(const CFCMDevicesMap&) = delete;

    void SetLogger(IXMLLogger* pLogger);
    // The devices file ("" : none, nothing is written). Set before Load.
    void SetFilePath(const std::u16string& wstrPath);
    // Reads the devices file back (devices already known stay) and starts each read device's pings on
    // `pScheduler`. Returns how many devices were added.
    int32_t Load(IScheduler* pScheduler);

    // Stores or updates the registration of `iDeviceId` (see the class comment of the page "/fcm"):
    // the same id, application and token change nothing; the same id with another (application, token)
    // takes the new pair; a known pair under another id moves to the new id, whose old id is returned
    // in `iPreviousId` (0 otherwise); anything else is a new device, whose first ping is scheduled on
    // `pScheduler`. The file is saved after a change.
    void SetDevice(IScheduler* pScheduler, const std::string& strApplication, const std::string& strToken,
                   const std::string& strServerAddress, int32_t iDeviceId, int32_t& iPreviousId);
    // The device (counted into `holder`) or null.
    CFCMDevice* FindDevice(int32_t iDeviceId, CStickyPtr<CFCMDevice>& holder);
    bool HasDevice(int32_t iDeviceId);
    bool HasPushDevice(int32_t iDeviceId) override { return HasDevice(iDeviceId); }
    size_t GetCount();
    // Removes the device of the pair; returns its id, 0 when none. The file is saved.
    int32_t RemoveDevice(const std::string& strApplication, const std::string& strToken);
    // Removes `pDevice` when it is still listed; false otherwise. The file is saved.
    bool RemoveDevice(CFCMDevice* pDevice);

    // One ping of `iDeviceId`: false when the device is gone or was dropped now for its 25th
    // unanswered ping (then DeviceRemoved "did not respond to pings" is reported). Any thread.
    bool PingDevice(int32_t iDeviceId);
    // A ping reply ("response" "Pong" or "Error") that (`strApplication`, `strToken`) sent upstream.
    void HandleResponse(const std::string& strApplication, const std::string& strToken,
                        const CJSONObjectPtr& data);
    // A conversation ended: the queued commands that carry `pCallback` go.
    void HandleConnectionTermination(ISticky* pCallback);
    // Writes the devices file; false without a path or when it cannot be written.
    bool Save();

  private:
    using PairKey = std::pair<std::string, std::string>;

    void PingDeviceTask(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool* pbReschedule);
    bool SaveLocked();
    IXMLLogger* Logger() const { return m_pLogger.load(std::memory_order_acquire); }

    CMutualExclusion m_mutex;
    CFCMClients* m_pClients;
    std::map<int32_t, CStickyPtr<CFCMDevice>> m_devicesById;
    std::map<PairKey, CFCMDevice*> m_devicesByPair;
    std::atomic<IXMLLogger*> m_pLogger{nullptr};
    CScheduledTaskMethod<CFCMDevicesMap> m_pingTask;
    CStickyPtr<IScheduler> m_pScheduler;  // where the pings run (the first one given)
    IFCMDevicesCallback* m_pCallback;
    std::u16string m_wstrPath;
};
