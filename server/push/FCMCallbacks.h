#pragma once
#include <cstdint>
#include <string>

class CJSONObjectPtr;

// What the push client reports to its owner (the relay server's manager). Called on the polling
// thread that serves the client's session, with no lock of the client or of the clients collection
// held, so an implementation may send through the clients again.
class IFCMAppCallback {
  public:
    // An upstream data message of `strToken` (a device's registration token at the push service) for
    // the push application `strApplication`; `data` is the message's "data" member (may be empty).
    virtual void MessageFromDevice(const std::string& strApplication, const std::string& strToken,
                                   const CJSONObjectPtr& data) = 0;
    // The push service refused a message to `strToken` (a negative acknowledgement).
    virtual void DeviceUnreachable(const std::string& strApplication, const std::string& strToken) = 0;

  protected:
    virtual ~IFCMAppCallback() = default;
};

// What the push devices map reports to its owner. Called with no lock of the map held.
class IFCMDevicesCallback {
  public:
    // The registration of `iDeviceId` was dropped for `szReason` (a literal).
    virtual void DeviceRemoved(int32_t iDeviceId, const char* szReason) = 0;

  protected:
    virtual ~IFCMDevicesCallback() = default;
};
