#pragma once
// How live viewers, guest monitors and the server's own recorders take part in a device's streams: as
// targets of the device's video and audio streams, and through the start and stop commands the device
// gets. The device hears of a channel when its stream gets its first target and when it loses its last
// one; a device that comes back after losing its connection is asked again for the channels whose
// streams still have targets.
#include <cstdint>
#include <string>

#include "media/MediaStreamStatistics.h"

class CMessagingProtocolManagement;
class CMessagingConnectionContext;
struct SCaptureDeviceCommand;
struct SMediaStreamKey;

// One viewer's device channels: video and/or audio index (negative: none) of device `iDeviceId`.
struct SViewerStreams {
    int32_t iDeviceId = 0;
    int32_t iVideoIndex = -1;
    int32_t iAudioIndex = -1;
};

// Joins (`bStart`) or leaves the viewer's streams as target `target`, and tells the device: a join asks
// it to start a channel only when the channel's stream had no target before (a channel that streams
// already goes on for the newcomer; a video channel that streams for at most five viewers of the
// newcomer's kind gets "Refresh Encoder", so the newcomer soon has a key frame to start from); a leave
// asks it to stop only when the stream has no target left,
// so the other viewers, monitors and recorders of the channel keep their media. `strChain` goes into
// the commands' monitors chain (the guest id; empty for none). Returns false when the manager has no
// streams map or a join was refused. Any thread; takes the streams map's and the streams' locks, so
// the caller holds no viewer or conversation lock.
bool ChangeViewerStreams(CMessagingProtocolManagement* pManager, const SViewerStreams& streams,
                         const SMediaStreamTarget& target, bool bStart, const std::u16string& strChain);

// A stream command of a component inside the server (the recorders) for a device reached over the
// network, with the component as `target`: type 1 "Start Streaming" joins the stream of the command's
// (`MediaType`, `Index`) channel, type 46 "Start Streaming Multiple Channels" the streams of its
// `Indices`, type 2 "Stop Streaming" leaves it; the command goes on to the device (type 46 with only
// the indexes whose streams were new) only when a stream got its first target or lost its last one.
// Other commands and media types go to the device unchanged. Returns true when the command was
// handled: sent, or not needed because the channel streams for other targets already; false when a
// join was refused or the send failed (a join whose start could not be sent is undone, so that a later
// start asks the device again). Any thread; the caller holds no stream or conversation lock.
bool SendStreamCommandAsTarget(CMessagingProtocolManagement* pManager, SCaptureDeviceCommand& command,
                               const SMediaStreamTarget& target);

// Removes `target` from the stream of the device channel (`iMediaType` 1 video, 2 audio) without
// telling the device (it is gone); a stream left without targets ends. Any thread.
void LeaveDeviceStream(CMessagingProtocolManagement* pManager, int32_t iDeviceId, int32_t iMediaType,
                       int32_t iIndex, const SMediaStreamTarget& target);

// Asks device `iDeviceId` to start again every video and audio channel whose stream still has
// targets: one "Start Streaming Multiple Channels" per media type. For a device that lost its
// connection while viewers, monitors or recorders waited for its media, once it is back. Returns the
// number of commands sent. Any thread.
int32_t RequestDeviceStreamsAgain(CMessagingProtocolManagement* pManager, int32_t iDeviceId);

// "Refresh Encoder" (type 20) of one device channel, through the manager's device command path: the
// device sends a key frame soon, so a target that joins a running stream has a frame to start from.
// Any thread.
void SendRefreshEncoder(CMessagingProtocolManagement* pManager, const SMediaStreamKey& key);
