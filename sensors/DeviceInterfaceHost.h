#pragma once
#include <cstdint>
#include <string>

#include "foundation/Sticky.h"

struct SCaptureDeviceCommand;

// What the device-interface web extension needs of the relay server: the devices it knows with their
// web interfaces, the HTTP conversations by id, their access to a device, the authentication
// challenge, and the way to a device. The relay manager's adapter implements it
// (CManagerDeviceInterfaceHost); tests use doubles. Counted. Every operation may be called on the
// relay server's connection threads and on the thread that delivers a device's answer, with no lock of
// the extension held.
class IDeviceInterfaceHost : public virtual ISticky {
  public:
    // Whether the device is known (a local device or one connected to this server) and, when it is,
    // the access level of its web interface `serviceIndex` in `*pLevel`. False when the device is
    // unknown or has no web interface of that index.
    virtual bool GetDeviceWebInterfaceLevel(int32_t deviceId, int32_t serviceIndex, int32_t* pLevel) = 0;
    // The index of the device's web interface named `name`, -1 when the device or the name is unknown.
    virtual int32_t FindDeviceWebInterface(int32_t deviceId, const std::u16string& name) = 0;
    // Whether the relay server still has the conversation `connectionId`.
    virtual bool HasConnection(uint32_t connectionId) = 0;
    // Whether the conversation `connectionId` may use the device at `level`.
    virtual bool CanConnectionUseDevice(uint32_t connectionId, int32_t deviceId, int32_t level) = 0;
    // Asks the browser of the conversation to authenticate (the 401 challenge). True when it was sent
    // or scheduled.
    virtual bool RequestAuthentication(uint32_t connectionId) = 0;
    // Hands a device command to the device (local or through its server). `command` may be changed
    // (its route back is added). True when it was passed on.
    virtual bool SendCommandToDevice(SCaptureDeviceCommand& command) = 0;
    // Writes the bytes to the conversation as they are. False when it has gone or did not take them.
    virtual bool WriteToConnection(uint32_t connectionId, const void* data, int32_t length) = 0;
};
