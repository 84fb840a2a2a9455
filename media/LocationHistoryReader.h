#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/TimeHelpers.h"
#include "media/LocationsHistoryFile.h"
#include "records/BinaryPacketInfo.h"

// Finds where a device was at a moment of a recording, for a playback agent, from the location
// history files in the recording's folder, asked in a fixed order: "ServerLocations.txt", then
// "DeviceLocations_<device id>.txt", then the daily logs "LocationsLog_*.txt" in name order. Files that
// are missing or cannot be opened are left out. Used by one playback agent under its lock.
class CLocationHistoryReader {
  public:
    // Makes the object that reads one history file; the default makes a CLocationsHistoryFile.
    using FileFactory = std::function<std::unique_ptr<ILocationsHistoryFile>()>;

    CLocationHistoryReader();
    explicit CLocationHistoryReader(FileFactory factory);
    // Deletes every file object.
    ~CLocationHistoryReader();
    CLocationHistoryReader(const CLocationHistoryReader&) = delete;
    CLocationHistoryReader& operator=(const CLocationHistoryReader&) = delete;

    // Stores the device and the folder and opens the folder's history files (replacing any list held
    // before). Returns how many files were opened.
    int32_t Open(int32_t deviceID, const std::u16string& folder);
    // The device's location in effect at `time` (UTC): true and `location` filled when it is a new
    // one; false when it is the location found last time (nothing new to send) or no file holds one.
    bool FindNearestLocation(FileTime time, SDeviceLocation& location);
    // Closes every file; the list stays until destruction or the next Open.
    void Close();

    // The paths opened, in the order they are asked.
    std::vector<std::u16string> GetOpenedPaths() const;

  private:
    struct SImpl;
    std::unique_ptr<SImpl> m_pImpl;
};
