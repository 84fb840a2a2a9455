#pragma once
// The "onMetaData" body that an RTMP player of a device's channels receives, shared by the live
// viewers and the RTMP guests.
#include <cstdint>

#include "media/RTMPCommands.h"

class CCaptureDeviceStatus;
class CMessagingConnectionContext;
class CMessagingProtocolManagement;

// The first byte of the FLV audio bodies of the device's audio channel `iAudioIndex` as its status
// names the codec (FLVAudioFormatByte; a codec the status leaves undefined is taken as AAC); 0 when
// FLV cannot state it or the channel is not in the status: the player is then told of no audio.
uint8_t DeviceFLVAudioFormat(const CCaptureDeviceStatus& status, int32_t iAudioIndex);

// Builds the onMetaData body for the player on `pContext` of the device's video channel
// `iVideoIndex` and audio channel `iAudioIndex` (negative: no such track), from the device's last
// status and its streams' decoder configurations (no audio fields for audio FLV cannot state). False (nothing built) when the device status is
// unknown or the values do not fit one message. Any thread.
bool BuildDeviceRTMPMetadata(CMessagingProtocolManagement* pManager, CMessagingConnectionContext* pContext,
                             int32_t iDeviceId, int32_t iVideoIndex, int32_t iAudioIndex, RTMPBytes* pBody);
