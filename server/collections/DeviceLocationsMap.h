#pragma once
#include <cstdint>
#include <functional>
#include <map>

#include "foundation/MutualExclusion.h"
#include "foundation/XMLElement.h"
#include "records/BinaryPacketInfo.h"
#include "records/CaptureDeviceStatus.h"

// The last location the relay server received from every device that ever reported one, and the
// locations summary that the server's map page loads ("/queries/getdevicelocations"). Entries are
// made on a device's first location and removed only by Clear. Thread-safe: one lock, held only
// while the map itself is read or changed (the summary asks its callbacks after releasing it).
class CDeviceLocationsMap {
  public:
    static constexpr uint32_t kFlagHeight = 0x1;
    static constexpr uint32_t kFlagSenderReceptionTime = 0x4;  // the sender supplied the reception time
    static constexpr uint32_t kFlagPosition = 0x8;             // latitude and longitude valid
    static constexpr uint32_t kFlagGlobalTime = 0x10;
    static constexpr uint32_t kFlagFirstLocation = 0x100;  // set only in copies handed out
    static constexpr int32_t kPassiveLevel = 5;            // the level that may see a device's location

    // May the requester see this device (level "Passive")? And the device's last status, false when
    // it has none. Both are asked without the map's lock held.
    using MaySeeDevice = std::function<bool(int32_t deviceID)>;
    using LastDeviceStatus = std::function<bool(int32_t deviceID, CCaptureDeviceStatus& status)>;

    // Stores `location` as its device's newest and counts it. `bNewDevice` tells whether this was the
    // device's first location. The reception time (microseconds since 1601, UTC) is
    // `receptionTimeUs` when flag 0x4 is set, else the current time.
    void SetDeviceLocation(const SDeviceLocation& location, bool& bNewDevice, uint64_t receptionTimeUs = 0);

    // Copies the device's newest location, with flag 0x100 when it is the only one received so far;
    // `pReceptionTimeUs` (optional) gets its reception time. False when the device has none.
    bool GetDeviceLocation(int32_t deviceID, SDeviceLocation& location, uint64_t* pReceptionTimeUs = nullptr);

    // Adds "qvx:LocationsSummary" with "qvx:DeviceLocations" under `parent` and one
    // "qvx:DeviceLocation" per device, in ascending id, that the requester may see and that has a last
    // status: "qvx:DeviceID", "qvx:Name" and "qvx:IMEI" when not empty, "qvx:Latitude" and
    // "qvx:Longitude" ("%.6f") with flag 0x8, "qvx:Height" ("%g") with flag 0x1, "qvx:GlobalDate"
    // ("%04d/%02d/%02d") and "qvx:GlobalTime" ("%02d:%02d:%02d", UTC) with flag 0x10 and a global time
    // of at least one day.
    void WriteXML(CXMLElementRef parent, const MaySeeDevice& maySee, const LastDeviceStatus& lastStatus);

    // Frees every entry.
    void Clear();
    size_t GetCount();

  private:
    struct SEntry {
        SDeviceLocation location;
        uint64_t qwReceptionTimeUs = 0;
        int32_t iCount = 0;  // locations received since the entry was made
    };

    CMutualExclusion m_lock;
    std::map<int32_t, SEntry> m_entries;
};
