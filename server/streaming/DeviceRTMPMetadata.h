#pragma once
// The "onMetaData" body that an RTMP player of a device's channels receives, shared by the live
// viewers and the RTMP guests.
#include <cstdint>

#include "media/RTMPCommands.h"

class CMessagingConnectionContext;
class CMessagingProtocolManagement;

// Builds the onMetaData body for the player on `pContext` of the device's video channel
// `iVideoIndex` and audio channel `iAudioIndex` (negative: no such track), from the device's last
// status and its streams' decoder configurations. False (nothing built) when the device status is
// unknown or the values do not fit one message. Any thread.
bool BuildDeviceRTMPMetadata(CMessagingProtocolManagement* pManager, CMessagingConnectionContext* pContext,
                             int32_t iDeviceId, int32_t iVideoIndex, int32_t iAudioIndex, RTMPBytes* pBody);
