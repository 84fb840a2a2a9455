#pragma once
#include <cstdint>

#include "foundation/DateTime.h"
#include "foundation/XMLLogger.h"
#include "recording/StreamHeaderSource.h"

class CCaptureDeviceConfiguration;
class CCaptureDeviceStatus;
class CCaptureDeviceRules;

// What a media recorder needs of the relay server core: the codec headers of the live streams
// (IStreamHeaderSource), the last records of a device, the local calendar time and the logger. The
// messaging protocol manager serves it through an adapter in server/files; tests use doubles. Every
// operation may be called from any thread.
class IMediaRecorderHost : public IStreamHeaderSource {
  public:
    // Copies the device's last configuration, status and rules (a null output is skipped). False when
    // the device is unknown (the outputs are then unspecified).
    virtual bool GetDeviceRecords(int32_t deviceId, CCaptureDeviceConfiguration* pConfiguration,
                                  CCaptureDeviceStatus* pStatus, CCaptureDeviceRules* pRules) = 0;
    // Whether the device's handler lives in this process.
    virtual bool IsLocalRecordingDevice(int32_t deviceId) = 0;
    // The server's current local calendar time (the server clock, or a test's clock).
    virtual void GetRecordingLocalTime(SDateTime* pTime) = 0;
    // The logger of recording records; null for none. Not counted for the caller.
    virtual IXMLLogger* GetRecordingLogger() = 0;
};
