#pragma once
// How a live viewer or a guest monitor takes part in its device's streams: as a target of kind 2 of
// the device's video and audio streams, and through the start and stop commands the device gets.
#include <cstdint>
#include <string>

#include "media/MediaStreamStatistics.h"

class CMessagingProtocolManagement;
class CMessagingConnectionContext;

// One viewer's device channels: video and/or audio index (negative: none) of device `iDeviceId`.
struct SViewerStreams {
    int32_t iDeviceId = 0;
    int32_t iVideoIndex = -1;
    int32_t iAudioIndex = -1;
};

// Joins (`bStart`) or leaves the viewer's streams as target `target`, and tells the device: each
// join asks it to start the channel (a start of a running channel changes nothing on a device); a
// leave asks it to stop only when the stream has no target left, so the other viewers, monitors and
// recorders of the channel keep their media. `strChain` goes into the commands' monitors chain
// (the guest id; empty for none). Returns false when the manager has no streams map or a join was
// refused. Any thread; takes the streams map's and the streams' locks, so the caller holds no
// viewer or conversation lock.
bool ChangeViewerStreams(CMessagingProtocolManagement* pManager, const SViewerStreams& streams,
                         const SMediaStreamTarget& target, bool bStart, const std::u16string& strChain);
