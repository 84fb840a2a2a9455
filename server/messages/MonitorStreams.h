#pragma once
// Monitors of the system's XML and binary protocols as targets of their devices' media streams: the
// stream commands a monitor sends ("Start Streaming", "Stop Streaming", "Start Streaming Multiple
// Channels", "Stop all streams") join or leave the streams map on the server, and only the commands
// that change what the device must send reach the device. A monitor that leaves takes its targets
// with it, and a stream left without targets is stopped at its device.
//
// When the recorder configuration's `RecordMediaTraffic` is set, the server records the video or
// audio channel of every stream that a monitor starts (reason "monitor", the recording id kept in the
// stream's identifier slot) for as long as monitors watch it: when the server's recorders are all that
// is left of such a stream (or it is gone), the recording ends and the device stops the channel.
#include <cstdint>

#include "media/MediaStreamServices.h"

class CMessagingProtocolManagement;
class CMessagingConnectionContext;
struct SCaptureDeviceCommand;

// Target kind of a monitor on an XML or binary conversation in the streams map (the packet relay
// sends a stream's packets to every target of this kind).
constexpr int32_t kMonitorStreamTargetKind = 1;
// A newly joined monitor makes the device refresh its encoder (so the monitor gets a key frame soon)
// while the stream has at most this many monitor targets.
constexpr int32_t kMaxTargetsForEncoderRefresh = 5;

// The server's part of a stream command of a monitor. `pContext` is the requesting conversation;
// commands without one (components inside the server, guests) and commands from conversations that
// are not XML or binary, or that carry no monitor channel, are not handled here: false, *pbAnswered
// untouched. Otherwise true, and *pbAnswered tells whether the server answered the command itself
// (true: it must not go on to the device; false: the device must start or stop the channel).
// "Send Media Headers" (type 58) is handled for a device of this process only, whatever the
// conversation: answered, with the channel's stored stream header sent to the requesting monitor of an
// XML or binary conversation; for a network device it is not handled (it goes on to the device).
// Runs on the requesting conversation's thread; takes the streams map's and the streams' locks and
// may send commands to the device, so the caller holds no stream or map lock.
bool FilterMonitorStreamCommand(CMessagingProtocolManagement* pManager, SCaptureDeviceCommand& command,
                                CMessagingConnectionContext* pContext, bool* pbAnswered);

// The monitor `iMonitorId` left: it stops being a target of every stream, and each stream left
// without targets is stopped at its device ("Stop Streaming" through the manager's command path).
// Any thread that holds no stream or map lock.
void LeaveMonitorStreams(CMessagingProtocolManagement* pManager, int32_t iMonitorId);

// A target other than a monitor (a guest or a live viewer) leaving the stream of `key`: read the id of
// the stream's traffic recording before it leaves (-1 when there is none), and hand it to
// EndTrafficRecordingIfUnwatched after it left. When the server's own recording is then all that is
// left of the stream (or the stream is gone), that recording ends, and the device is asked to stop the
// channel as the recorders leave. Without this a recording a monitor started would run on for ever once
// the last viewer who outstayed the monitor went. Any thread that holds no stream or map lock.
int32_t FindTrafficRecording(CMessagingProtocolManagement* pManager, const SMediaStreamKey& key);
void EndTrafficRecordingIfUnwatched(CMessagingProtocolManagement* pManager, const SMediaStreamKey& key,
                                    int32_t iRecordingId);

// Asks the device of `key` to stop that channel ("Stop Streaming", no requesting conversation).
void ReleaseDeviceStream(CMessagingProtocolManagement* pManager, const SMediaStreamKey& key);
