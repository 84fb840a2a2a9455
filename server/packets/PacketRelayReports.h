#pragma once
#include <cstdint>

class CCaptureDeviceChannel;
struct SBatteryInfo;
struct SBinaryPacketFields;

// What a device's reports change in the server's view of the device before they are relayed.
//
// Both read a copy of the channel's record, change it and store it back. The device's own conversation
// is the only writer of these records besides its status messages, which that conversation's reading
// thread handles in turn with its packets, so the read-change-write does not race with them.

// A battery report (type 28): the channel's status extension takes the partial power (only when the
// battery flags have 0x4) and the charging state: 3 with flag 0x10, else 2 with flag 0x8, else 1.
// Returns the charging state stored.
int32_t ApplyBatteryToDeviceChannel(CCaptureDeviceChannel* pChannel, const SBatteryInfo& battery);

// Channel parameters (type 34): the packet's channel index and selector (0 live, 1 recording encoder)
// pick a stream record of the channel's last status, whose bit rate and frame rate take the packet's
// two values when these are non-zero and different. True only when something changed (then the
// status is stored); false for another packet type, an unknown channel or selector, or no change.
bool ApplyChannelParametersToDeviceChannel(CCaptureDeviceChannel* pChannel,
                                           const SBinaryPacketFields& packet);
