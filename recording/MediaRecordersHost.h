#pragma once
#include <cstdint>
#include <vector>

#include "foundation/IScheduler.h"
#include "recording/MediaRecorderHost.h"

class CCaptureDeviceStatusExtension;
struct SCaptureDeviceCommand;
struct SFence;

// What the media recorders collection needs of the relay server core beyond a recorder's needs:
// device commands, the state report, the two schedulers, the storage state and the device records the
// recording triggers read. The messaging protocol manager serves it through an adapter in
// server/files; tests use doubles. Any thread.
class IMediaRecordersHost : public IMediaRecorderHost {
  public:
    // Sends a command to a device ("Start Streaming", "Stop Streaming", "Start Streaming Multiple
    // Channels"). False when it could not be handed on.
    virtual bool SendRecorderCommand(SCaptureDeviceCommand& command) = 0;
    // Tells monitors and local device handlers that the recordings changed (`manual`: a manual
    // recording started).
    virtual void ReportRecordingStateChange(bool manual) = 0;
    // The schedulers: notification tasks run on the task scheduler; filing, stops and disconnections
    // on the storage scheduler. Null when the core is released. Not counted for the caller.
    virtual IScheduler* GetRecordingTaskScheduler() = 0;
    virtual IScheduler* GetRecordingStorageScheduler() = 0;
    // The core's storage free-space state (1, 3, 4, 5, initially 6).
    virtual int32_t GetStorageState() = 0;
    virtual void SetStorageState(int32_t state) = 0;
    // The device's status extension; false when unknown.
    virtual bool GetDeviceStatusExtension(int32_t deviceId, CCaptureDeviceStatusExtension* pExtension) = 0;
    // The device's fence list; false when unknown.
    virtual bool GetDeviceFences(int32_t deviceId, std::vector<SFence>* pFences) = 0;
    // Whether the device has a known location.
    virtual bool HasDeviceLocation(int32_t deviceId) = 0;
    // No recording takes the device's channel (`mediaType` 1 video, 2 audio) any more because the device
    // went away: the core stops feeding the recorders from it without telling the device. Default:
    // nothing to release.
    virtual void ReleaseRecordedChannel(int32_t deviceId, int32_t mediaType, int32_t index) {
        (void)deviceId;
        (void)mediaType;
        (void)index;
    }
};
