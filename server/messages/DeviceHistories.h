#pragma once
#include <cstdint>
#include <string>

#include "foundation/Sticky.h"

class CCaptureDeviceChannel;
class CEventsHistory;
class CLocationsHistory;
class CMessagingProtocolManagement;
struct SDeviceLocation;

// Which history takes a device's events and locations. With separate device folders in the recorder
// configuration it is the device channel's own (files "DeviceEvents_<id>.txt" and
// "DeviceLocations_<id>.txt" below "<data root>/Device <id>/"), made and configured on first use, and
// none for a device without a channel; otherwise the server's daily files. `holder` keeps the channel
// (and so its history) alive while the caller writes. Any thread.
CEventsHistory* FindDeviceEventsHistory(CMessagingProtocolManagement& manager, int32_t iDeviceId,
                                        CStickyPtr<CCaptureDeviceChannel>& holder);
CLocationsHistory* FindDeviceLocationsHistory(CMessagingProtocolManagement& manager, int32_t iDeviceId,
                                              CStickyPtr<CCaptureDeviceChannel>& holder);

// The folder of a device's own history files below `dataRoot`; empty without a data root (nothing is
// written then) or for an id below 1.
std::u16string GetDeviceHistoryDirectory(const std::u16string& dataRoot, int32_t iDeviceId);

// Whether the recorder configuration lets the server record events / this location. A location
// without a full global date (its global-time flag with at least a day's seconds) is not recorded for
// a device whose last status extension says it keeps global time.
bool ShouldRecordDeviceEvents(CMessagingProtocolManagement& manager);
bool ShouldRecordDeviceLocation(CMessagingProtocolManagement& manager, const SDeviceLocation& location);
