/*
 * Forwards each operation of the interface to the libusb-1.0 function behind it, passing arguments
 * and results through unchanged. The adapter keeps no state: contexts, lists, handles and
 * transfers belong to the caller, who must pair each acquiring call with its release.
 */
#include "sensors/usb/LibUsbApi.h"

namespace {

class CLibUsbApi final : public ILibUsbApi {
  public:
    int Init(libusb_context** context) override { return libusb_init(context); }
    void Exit(libusb_context* context) override { libusb_exit(context); }
    ssize_t GetDeviceList(libusb_context* context, libusb_device*** list) override {
        return libusb_get_device_list(context, list);
    }
    // A nonzero `unrefDevices` drops the list's reference on each device, so a device needed
    // afterwards must be given its own through RefDevice first.
    void FreeDeviceList(libusb_device** list, int unrefDevices) override {
        libusb_free_device_list(list, unrefDevices);
    }
    libusb_device* RefDevice(libusb_device* device) override { return libusb_ref_device(device); }
    void UnrefDevice(libusb_device* device) override { libusb_unref_device(device); }
    int GetDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor) override {
        return libusb_get_device_descriptor(device, descriptor);
    }
    uint8_t GetBusNumber(libusb_device* device) override { return libusb_get_bus_number(device); }
    uint8_t GetDeviceAddress(libusb_device* device) override { return libusb_get_device_address(device); }
    int GetActiveConfigDescriptor(libusb_device* device, libusb_config_descriptor** config) override {
        return libusb_get_active_config_descriptor(device, config);
    }
    void FreeConfigDescriptor(libusb_config_descriptor* config) override {
        libusb_free_config_descriptor(config);
    }
    int Open(libusb_device* device, libusb_device_handle** handle) override {
        return libusb_open(device, handle);
    }
    void Close(libusb_device_handle* handle) override { libusb_close(handle); }
    // Affects later claims on this handle: libusb then detaches a kernel driver when an interface
    // is claimed and attaches it again on release.
    int SetAutoDetachKernelDriver(libusb_device_handle* handle, int enable) override {
        return libusb_set_auto_detach_kernel_driver(handle, enable);
    }
    int ClaimInterface(libusb_device_handle* handle, int number) override {
        return libusb_claim_interface(handle, number);
    }
    int ReleaseInterface(libusb_device_handle* handle, int number) override {
        return libusb_release_interface(handle, number);
    }
    int ClearHalt(libusb_device_handle* handle, unsigned char endpoint) override {
        return libusb_clear_halt(handle, endpoint);
    }
    // Zero isochronous packets: the transfer suits control, bulk and interrupt endpoints, not
    // isochronous ones.
    libusb_transfer* AllocTransfer() override { return libusb_alloc_transfer(0); }
    void FreeTransfer(libusb_transfer* transfer) override { libusb_free_transfer(transfer); }
    int SubmitTransfer(libusb_transfer* transfer) override { return libusb_submit_transfer(transfer); }
    // Only requests the cancellation. The transfer's callback still runs later, so the transfer
    // must not be freed before then.
    int CancelTransfer(libusb_transfer* transfer) override { return libusb_cancel_transfer(transfer); }
    int HandleEventsCompleted(libusb_context* context, int* completed) override {
        return libusb_handle_events_completed(context, completed);
    }
};

}  // namespace

ILibUsbApi& GetLibUsbApi() {
    // Built on the first call, which C++ makes thread-safe for a local static. This does not
    // initialise libusb; callers still go through Init.
    static CLibUsbApi api;
    return api;
}
