#pragma once
#include <libusb.h>
#include <sys/types.h>

#include <cstdint>

// The few libusb-1.0 functions the USB wire bus uses, behind one interface so that tests can script
// them (there is no USB bus in CI). Each operation is the libusb function of the same name, with its
// results and its thread rules.
class ILibUsbApi {
  public:
    virtual ~ILibUsbApi() = default;
    virtual int Init(libusb_context** context) = 0;
    virtual void Exit(libusb_context* context) = 0;
    virtual ssize_t GetDeviceList(libusb_context* context, libusb_device*** list) = 0;
    virtual void FreeDeviceList(libusb_device** list, int unrefDevices) = 0;
    virtual libusb_device* RefDevice(libusb_device* device) = 0;
    virtual void UnrefDevice(libusb_device* device) = 0;
    virtual int GetDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor) = 0;
    virtual uint8_t GetBusNumber(libusb_device* device) = 0;
    virtual uint8_t GetDeviceAddress(libusb_device* device) = 0;
    virtual int GetActiveConfigDescriptor(libusb_device* device, libusb_config_descriptor** config) = 0;
    virtual void FreeConfigDescriptor(libusb_config_descriptor* config) = 0;
    virtual int Open(libusb_device* device, libusb_device_handle** handle) = 0;
    virtual void Close(libusb_device_handle* handle) = 0;
    virtual int SetAutoDetachKernelDriver(libusb_device_handle* handle, int enable) = 0;
    virtual int ClaimInterface(libusb_device_handle* handle, int number) = 0;
    virtual int ReleaseInterface(libusb_device_handle* handle, int number) = 0;
    virtual int ClearHalt(libusb_device_handle* handle, unsigned char endpoint) = 0;
    virtual libusb_transfer* AllocTransfer() = 0;
    virtual void FreeTransfer(libusb_transfer* transfer) = 0;
    virtual int SubmitTransfer(libusb_transfer* transfer) = 0;
    virtual int CancelTransfer(libusb_transfer* transfer) = 0;
    // libusb_handle_events_completed: handles events until `*completed` is set or an event arrived.
    virtual int HandleEventsCompleted(libusb_context* context, int* completed) = 0;
};

// The real libusb. Process-wide; thread-safe as libusb is.
ILibUsbApi& GetLibUsbApi();
