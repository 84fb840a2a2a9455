#pragma once
#include <cstdint>
#include <string>

#include "foundation/Sticky.h"
#include "records/BinaryPacketFields.h"

class CCaptureDeviceRules;
class CCaptureDeviceStatus;
class IActiveConnectionsCountProbe;
class IScheduler;
struct SBinaryPacketFields;
struct SCaptureDeviceEvent;
struct SMonitorMessage;

// A media stream that a device pushes to an outside server (a "media output stream"). Counted; the
// device keeps one reference per running stream and stops it before releasing it.
class IMediaOutputStream : public virtual ISticky {
  public:
    // Ends the stream. Safe to call more than once.
    virtual void Stop() = 0;
};

// What a capture device needs of the relay manager that carries it: the device's only way upward.
// The relay manager implements it; the device holds a counted reference. Every operation may be
// called from the manager's polling and scheduler threads and from the start-up thread; none is
// called with a lock of the device held.
class IFilePublisherCB;

class IDeviceMessagingManager : public virtual ISticky {
  public:
    // Wraps the event in a message, records it in the events history and sends it to the device's
    // monitors. The event is read during the call only.
    virtual void DistributeDeviceEvent(const SCaptureDeviceEvent& event) = 0;
    // Sends the local device's status (read during the call) to its monitors and media streams.
    virtual void DistributeDeviceStatus(const CCaptureDeviceStatus& status) = 0;
    // Sends the local device's rules (read during the call) to its monitors.
    virtual void DistributeDeviceRules(const CCaptureDeviceRules& rules) = 0;
    // Sends the message to its target monitors and local monitor handlers; returns how many receivers
    // took it (0 or less: none). The attachment has been sent when the call returns. Device-side
    // callers pass `mode` 4.
    virtual int32_t DistributeMonitorMessage(const SMonitorMessage& message, int32_t mode) = 0;
    // Fills the recordings part of `status` from the recorders; false without recorders.
    virtual bool GetRecordersStatus(CCaptureDeviceStatus& status) = 0;
    // Sends a device packet to the monitors that watch the device; true when it was sent. The caller
    // keeps the packet.
    virtual bool DistributeDevicePacketToRelevantMonitors(int32_t deviceId, SBinaryPacketFields* packet,
                                                          int32_t kind, bool reset) = 0;
    // Sends a forwarded-datagram answer (a built packet of type 66) to the monitor its list names
    // first; true when it was sent. The caller keeps the packet and may reuse it after the call. The
    // default sends nothing.
    virtual bool SendDevicePacketToMonitors(SBinaryPacketFields* packet) {
        (void)packet;
        return false;
    }
    // Forwards the largest playback data size to the playback agents.
    virtual void SetMaxPlaybackDataSize(int32_t size) = 0;
    // Registers (or withdraws) a device's probe of the active connections count. Not counted: the
    // device withdraws it before it goes away.
    virtual void InsertActiveConnectionsProbe(IActiveConnectionsCountProbe* probe) = 0;
    virtual void RemoveActiveConnectionsProbe(IActiveConnectionsCountProbe* probe) = 0;
    // Copies the device's time-server switch; `serverUtf8` is applied only while `enabled` is true.
    virtual void SetTimeServer(bool enabled, const std::string& serverUtf8) = 0;
    // Sets the once-a-second time-check counter (the time is synchronised when it reaches 3600).
    virtual void SetTimeCheckCounter(int32_t value) = 0;
    // Sets the system time from a server's time text.
    virtual void SetTimeFromServer(const std::u16string& timeText) = 0;
    // The local storage's functional state (0..6) and its size in bytes.
    virtual int32_t GetStorageFunctionalState() = 0;
    virtual int64_t GetStorageSize() = 0;
    // The manager's own scheduler; null before the manager starts. Not counted for the caller.
    virtual IScheduler* GetScheduler() = 0;
    // The scheduler for the device's periodic reports (an external one when set, else the manager's);
    // may be null. Not counted for the caller.
    virtual IScheduler* GetTaskScheduler() = 0;
    // Starts a client stream from the device's channels to an outside server. `commandContextId` is
    // the command context id of the conversation whose command asked for it (0: none); the stream
    // leaves through that conversation's provider when the manager knows it. Returns the running
    // stream with a reference for the caller, or null when it could not start.
    virtual IMediaOutputStream* StartStreamToServer(int32_t videoChannel, int32_t audioChannel,
                                                    const std::string& nameUtf8,
                                                    const std::u16string& address,
                                                    const std::u16string& userName,
                                                    const std::u16string& password, int32_t transportProtocol,
                                                    int32_t deviceId, uintptr_t commandContextId) = 0;

    // ---- What the stream-rate adaptation reads of the relay manager. The defaults say that nobody
    // watches the device, so a manager without media streams leaves the encoders alone.
    // Over the device's video channels: how many have a stream with a recording-side target and how
    // many with a live-side target.
    virtual bool GetNumberOfDeviceAudioVideoChannels(const CCaptureDeviceStatus& status, int32_t* piRecorded,
                                                     int32_t* piLive) {
        (void)status;
        *piRecorded = *piLive = 0;
        return false;
    }
    // Sums over the streaming video channels with live targets since the previous call: packets kept,
    // resent on request and requested but lost; `reset` zeroes the streams' counters.
    virtual bool GetDeviceStreamsRateStatistics(const CCaptureDeviceStatus& status, uint32_t* pdwKept,
                                                uint32_t* pdwResent, uint32_t* pdwLost, bool reset) {
        (void)status;
        (void)reset;
        *pdwKept = *pdwResent = *pdwLost = 0;
        return false;
    }
    // The largest output-queue fill fraction (0 to 1) among the connections that watch the device's
    // streams; -1.0 when none is known.
    virtual double GetDeviceWorstReceiverQueueFraction(int32_t deviceId) {
        (void)deviceId;
        return -1.0;
    }
    // The recording-side and live-side target counts of one channel's stream (0 and 0 without one).
    virtual bool CollectMediaStreamCounters(int32_t deviceId, int32_t channelType, int32_t channelIndex,
                                            int32_t* piRecorded, int32_t* piLive) {
        (void)deviceId;
        (void)channelType;
        (void)channelIndex;
        *piRecorded = *piLive = 0;
        return false;
    }
    // Cuts the send windows of the file upload agents instead of the encoders; true when one was cut.
    // Publishes a file of a local device through the server this side is connected to; the server's
    // answer reaches `pCallback` with `cookie`. The request's token; 0 when no server conversation
    // exists or the request could not be sent.
    virtual int32_t PublishDeviceFile(IFilePublisherCB* /*pCallback*/, uint32_t /*cookie*/,
                                      const std::u16string& /*name*/, const uint8_t* /*pData*/,
                                      int32_t /*length*/) {
        return 0;
    }
    // Forgets the pending publications answered to `pCallback` (its owner is going away).
    virtual void ForgetFilePublisher(IFilePublisherCB* /*pCallback*/) {}
    virtual bool ReduceSendLimit(bool recordingPath, bool livePath, bool both) {
        (void)recordingPath;
        (void)livePath;
        (void)both;
        return false;
    }
    // A packet of `type` from the relay manager's pool; null when none is free (or no pool).
    virtual SBinaryPacketFields* AllocateBinaryPacket(uint32_t type) {
        (void)type;
        return nullptr;
    }
    // Hands a built pool packet of a local device to the monitors; the manager owns it from here on
    // (it goes back to its pool when sent, or at once when nobody takes it). True when sent.
    virtual bool DistributeLocalDevicePacket(SBinaryPacketFields* packet) {
        if (packet != nullptr) packet->ReturnToPool();
        return false;
    }
};
