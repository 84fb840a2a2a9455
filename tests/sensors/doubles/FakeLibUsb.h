#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "sensors/usb/LibUsbApi.h"

// A scripted libusb: a list of devices with their interfaces and endpoints, and transfers that the
// test feeds. Device, handle and context pointers are the fake's own objects behind libusb's opaque
// types; transfers are completed inside HandleEventsCompleted, on the caller's thread, like libusb.
class FakeLibUsb final : public ILibUsbApi {
  public:
    struct SEndpoint {
        uint8_t Address;     // 0x80 bit: IN
        uint8_t Attributes;  // LIBUSB_TRANSFER_TYPE_BULK ...
    };
    struct SInterface {
        uint8_t Number;
        std::vector<SEndpoint> Endpoints;
    };
    struct SDevice {
        uint16_t Vendor = 0, Product = 0;
        uint8_t Bus = 1, Address = 1;
        std::vector<SInterface> Interfaces;
        int OpenResult = 0;
        int ClaimResult = 0;
        // Counters, read by the tests.
        int Opens = 0, Closes = 0, Claims = 0, Releases = 0;
        std::vector<int> Claimed;
    };
    struct SEndpointTransfer {
        uint8_t Endpoint;
        std::vector<uint8_t> Data;
    };

    ~FakeLibUsb() override;

    // Adds a device (present from the next enumeration); returns its index.
    size_t AddDevice(const SDevice& device);
    void RemoveDevice(size_t index);  // unplugged: gone from enumerations, transfers fail NO_DEVICE
    SDevice Device(size_t index);

    // The next IN transfer completes with these bytes (as much as fits; more is an overflow).
    void PushIn(const std::vector<uint8_t>& bytes);
    // The next IN transfer completes with this status and no bytes.
    void PushInStatus(libusb_transfer_status status);
    // While stalled, OUT transfers do not complete until their time-out or a cancel.
    void SetOutStalled(bool stalled);
    std::vector<SEndpointTransfer> Written();
    int Pending();  // transfers submitted and not completed

    int Init(libusb_context** context) override;
    void Exit(libusb_context* context) override;
    ssize_t GetDeviceList(libusb_context* context, libusb_device*** list) override;
    void FreeDeviceList(libusb_device** list, int unrefDevices) override;
    libusb_device* RefDevice(libusb_device* device) override { return device; }
    void UnrefDevice(libusb_device*) override {}
    int GetDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor) override;
    uint8_t GetBusNumber(libusb_device* device) override;
    uint8_t GetDeviceAddress(libusb_device* device) override;
    int GetActiveConfigDescriptor(libusb_device* device, libusb_config_descriptor** config) override;
    void FreeConfigDescriptor(libusb_config_descriptor* config) override;
    int Open(libusb_device* device, libusb_device_handle** handle) override;
    void Close(libusb_device_handle* handle) override;
    int SetAutoDetachKernelDriver(libusb_device_handle*, int) override { return 0; }
    int ClaimInterface(libusb_device_handle* handle, int number) override;
    int ReleaseInterface(libusb_device_handle* handle, int number) override;
    int ClearHalt(libusb_device_handle*, unsigned char) override { return 0; }
    libusb_transfer* AllocTransfer() override;
    void FreeTransfer(libusb_transfer* transfer) override;
    int SubmitTransfer(libusb_transfer* transfer) override;
    int CancelTransfer(libusb_transfer* transfer) override;
    int HandleEventsCompleted(libusb_context* context, int* completed) override;

  private:
    struct SDeviceSlot {
        SDevice Device;
        bool Present = true;
    };
    struct SPending {
        libusb_transfer* Transfer;
        std::chrono::steady_clock::time_point Deadline;
        bool HasDeadline;
        bool Cancelled = false;
    };
    struct SInItem {
        std::vector<uint8_t> Bytes;
        bool IsStatus = false;
        libusb_transfer_status Status = LIBUSB_TRANSFER_COMPLETED;
    };
    size_t IndexOf(libusb_device* device);
    bool CompleteReady();  // under m_mutex; true when something completed

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<SDeviceSlot> m_devices;
    std::deque<SInItem> m_in;
    std::list<SPending> m_pending;
    std::vector<SEndpointTransfer> m_written;
    bool m_bOutStalled = false;
    std::vector<libusb_config_descriptor*> m_configs;
};
