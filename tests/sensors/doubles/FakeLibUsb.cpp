/*
 * Plays the part of libusb for tests, which script devices and IN data while the code under test
 * opens devices and submits transfers. Submitting only queues a transfer in m_pending; it ends
 * when a thread calls HandleEventsCompleted, where CompleteReady weighs cancels, unplugged
 * devices, m_in, the stall switch and deadlines, then runs the callback. m_mutex guards the device
 * slots and queues, and m_changed wakes event threads when a script call, submission or cancel may
 * let a transfer finish. A handle is its device pointer under another type, so both lead to the
 * same slot.
 */
#include "tests/sensors/doubles/FakeLibUsb.h"

#include <cstdlib>
#include <cstring>

namespace {

// Device pointers are 1-based slot numbers; handles carry the slot number too.
libusb_device* DevicePointer(size_t index) {
    // Adding 1 keeps device 0 from becoming a null pointer: index 0 gives address 1, index 2 gives
    // 3. The result is only a number and must not be dereferenced.
    return reinterpret_cast<libusb_device*>(index + 1);
}
libusb_context* kContext = reinterpret_cast<libusb_context*>(0x1000);

}  // namespace

FakeLibUsb::~FakeLibUsb() {
    for (libusb_config_descriptor* config : m_configs) FreeConfigDescriptor(config);
}

size_t FakeLibUsb::AddDevice(const SDevice& device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices.push_back({device, true});
    return m_devices.size() - 1;
}

void FakeLibUsb::RemoveDevice(size_t index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The slot stays in m_devices, so indexes and pointers keep their meaning and the counters
    // stay readable. The wake-up lets transfers pending on this device end with NO_DEVICE.
    m_devices[index].Present = false;
    m_changed.notify_all();
}

FakeLibUsb::SDevice FakeLibUsb::Device(size_t index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devices[index].Device;
}

void FakeLibUsb::PushIn(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_in.push_back({bytes, false, LIBUSB_TRANSFER_COMPLETED});
    m_changed.notify_all();
}

void FakeLibUsb::PushInStatus(libusb_transfer_status status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_in.push_back({{}, true, status});
    m_changed.notify_all();
}

void FakeLibUsb::SetOutStalled(bool stalled) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bOutStalled = stalled;
    m_changed.notify_all();
}

std::vector<FakeLibUsb::SEndpointTransfer> FakeLibUsb::Written() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_written;
}

int FakeLibUsb::Pending() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_pending.size());
}

int FakeLibUsb::Init(libusb_context** context) {
    *context = kContext;
    return 0;
}

void FakeLibUsb::Exit(libusb_context*) {}

ssize_t FakeLibUsb::GetDeviceList(libusb_context*, libusb_device*** list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<libusb_device*> present;
    for (size_t i = 0; i < m_devices.size(); ++i)
        if (m_devices[i].Present) present.push_back(DevicePointer(i));
    // The extra zeroed entry ends the list with a null pointer, as libusb does, so two present
    // devices take three entries.
    auto** out = static_cast<libusb_device**>(std::calloc(present.size() + 1, sizeof(libusb_device*)));
    for (size_t i = 0; i < present.size(); ++i) out[i] = present[i];
    *list = out;
    return static_cast<ssize_t>(present.size());
}

void FakeLibUsb::FreeDeviceList(libusb_device** list, int) {
    std::free(list);
}

size_t FakeLibUsb::IndexOf(libusb_device* device) {
    // Reverses DevicePointer: address 3 is index 2. Handles come here too, cast back to device
    // pointers. Null would wrap to a huge index, so it must not be passed.
    return reinterpret_cast<size_t>(device) - 1;
}

int FakeLibUsb::GetDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::memset(descriptor, 0, sizeof(*descriptor));
    descriptor->idVendor = m_devices[IndexOf(device)].Device.Vendor;
    descriptor->idProduct = m_devices[IndexOf(device)].Device.Product;
    return 0;
}

uint8_t FakeLibUsb::GetBusNumber(libusb_device* device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devices[IndexOf(device)].Device.Bus;
}

uint8_t FakeLibUsb::GetDeviceAddress(libusb_device* device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devices[IndexOf(device)].Device.Address;
}

// Copies the scripted interfaces into separate calloc blocks, which the caller owns and gives back
// through FreeConfigDescriptor. That method frees exactly one setting per interface, so the two
// must change together.
int FakeLibUsb::GetActiveConfigDescriptor(libusb_device* device, libusb_config_descriptor** config) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_devices[IndexOf(device)].Present) return LIBUSB_ERROR_NO_DEVICE;
    const SDevice& d = m_devices[IndexOf(device)].Device;
    auto* out = static_cast<libusb_config_descriptor*>(std::calloc(1, sizeof(libusb_config_descriptor)));
    out->bNumInterfaces = static_cast<uint8_t>(d.Interfaces.size());
    auto* interfaces =
        static_cast<libusb_interface*>(std::calloc(d.Interfaces.size() + 1, sizeof(libusb_interface)));
    for (size_t i = 0; i < d.Interfaces.size(); ++i) {
        auto* setting =
            static_cast<libusb_interface_descriptor*>(std::calloc(1, sizeof(libusb_interface_descriptor)));
        setting->bInterfaceNumber = d.Interfaces[i].Number;
        setting->bNumEndpoints = static_cast<uint8_t>(d.Interfaces[i].Endpoints.size());
        auto* endpoints = static_cast<libusb_endpoint_descriptor*>(
            std::calloc(d.Interfaces[i].Endpoints.size() + 1, sizeof(libusb_endpoint_descriptor)));
        for (size_t e = 0; e < d.Interfaces[i].Endpoints.size(); ++e) {
            endpoints[e].bEndpointAddress = d.Interfaces[i].Endpoints[e].Address;
            endpoints[e].bmAttributes = d.Interfaces[i].Endpoints[e].Attributes;
            endpoints[e].wMaxPacketSize = 64;
        }
        setting->endpoint = endpoints;
        interfaces[i].altsetting = setting;
        interfaces[i].num_altsetting = 1;
    }
    out->interface = interfaces;
    *config = out;
    return 0;
}

void FakeLibUsb::FreeConfigDescriptor(libusb_config_descriptor* config) {
    if (config == nullptr) return;
    // Frees from the leaves up, because each parent holds the pointers to its children. The casts
    // are needed as libusb declares these members const.
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        std::free(const_cast<libusb_endpoint_descriptor*>(config->interface[i].altsetting->endpoint));
        std::free(const_cast<libusb_interface_descriptor*>(config->interface[i].altsetting));
    }
    std::free(const_cast<libusb_interface*>(config->interface));
    std::free(config);
}

int FakeLibUsb::Open(libusb_device* device, libusb_device_handle** handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SDeviceSlot& slot = m_devices[IndexOf(device)];
    if (!slot.Present) return LIBUSB_ERROR_NO_DEVICE;
    // A scripted failure leaves Opens untouched, so Opens counts successful opens only.
    if (slot.Device.OpenResult < 0) return slot.Device.OpenResult;
    ++slot.Device.Opens;
    *handle = reinterpret_cast<libusb_device_handle*>(device);
    return 0;
}

void FakeLibUsb::Close(libusb_device_handle* handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_devices[IndexOf(reinterpret_cast<libusb_device*>(handle))].Device.Closes;
}

int FakeLibUsb::ClaimInterface(libusb_device_handle* handle, int number) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SDevice& d = m_devices[IndexOf(reinterpret_cast<libusb_device*>(handle))].Device;
    if (d.ClaimResult < 0) return d.ClaimResult;
    ++d.Claims;
    d.Claimed.push_back(number);
    return 0;
}

int FakeLibUsb::ReleaseInterface(libusb_device_handle* handle, int) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_devices[IndexOf(reinterpret_cast<libusb_device*>(handle))].Device.Releases;
    return 0;
}

libusb_transfer* FakeLibUsb::AllocTransfer() {
    return static_cast<libusb_transfer*>(std::calloc(1, sizeof(libusb_transfer)));
}

void FakeLibUsb::FreeTransfer(libusb_transfer* transfer) {
    std::free(transfer);
}

int FakeLibUsb::SubmitTransfer(libusb_transfer* transfer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_devices[IndexOf(reinterpret_cast<libusb_device*>(transfer->dev_handle))].Present)
        return LIBUSB_ERROR_NO_DEVICE;
    // As in libusb, a timeout of 0 means no limit: HasDeadline is false and the computed deadline
    // is ignored. With 100 the transfer may time out 100 ms from now.
    SPending pending{transfer,
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(transfer->timeout),
                     transfer->timeout > 0};
    m_pending.push_back(pending);
    m_changed.notify_all();
    return 0;
}

int FakeLibUsb::CancelTransfer(libusb_transfer* transfer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (SPending& pending : m_pending) {
        if (pending.Transfer == transfer) {
            // Only marks the transfer. Its callback comes with status CANCELLED from a later
            // CompleteReady, so the caller must keep the transfer alive and go on handling events
            // until then.
            pending.Cancelled = true;
            m_changed.notify_all();
            return 0;
        }
    }
    return LIBUSB_ERROR_NOT_FOUND;
}

// Walks the pending transfers in order of submission and finishes those whose outcome is settled.
// The order of the tests sets the priority: a cancel beats an unplugged device, and both beat
// data. The deadline comes last, so an IN transfer past its time still takes a queued item.
bool FakeLibUsb::CompleteReady() {
    bool bAny = false;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        libusb_transfer* t = it->Transfer;
        const bool bIn = (t->endpoint & LIBUSB_ENDPOINT_IN) != 0;
        const bool bPresent = m_devices[IndexOf(reinterpret_cast<libusb_device*>(t->dev_handle))].Present;
        bool bDone = true;
        t->actual_length = 0;
        if (it->Cancelled) {
            t->status = LIBUSB_TRANSFER_CANCELLED;
        } else if (!bPresent) {
            t->status = LIBUSB_TRANSFER_NO_DEVICE;
        } else if (bIn && !m_in.empty()) {
            // m_in is one queue for all devices and IN endpoints. With two IN transfers pending
            // and one item pushed, the older transfer gets it and the other waits.
            SInItem item = std::move(m_in.front());
            m_in.pop_front();
            if (item.IsStatus) {
                t->status = item.Status;
            } else if (item.Bytes.size() > static_cast<size_t>(t->length)) {
                // The item is already popped, so its bytes are not kept for the next transfer: 65
                // bytes for a length of 64 give OVERFLOW with actual_length 0.
                t->status = LIBUSB_TRANSFER_OVERFLOW;
            } else {
                if (!item.Bytes.empty()) std::memcpy(t->buffer, item.Bytes.data(), item.Bytes.size());
                t->actual_length = static_cast<int>(item.Bytes.size());
                t->status = LIBUSB_TRANSFER_COMPLETED;
            }
        } else if (!bIn && !m_bOutStalled) {
            m_written.push_back({t->endpoint, std::vector<uint8_t>(t->buffer, t->buffer + t->length)});
            t->actual_length = t->length;
            t->status = LIBUSB_TRANSFER_COMPLETED;
        } else if (it->HasDeadline && now >= it->Deadline) {
            t->status = LIBUSB_TRANSFER_TIMED_OUT;
        } else {
            bDone = false;
        }
        if (bDone) {
            // Erased first because the callback may free the transfer, and nothing here touches it
            // afterwards. m_mutex is held during the callback, so calling a locking method such as
            // SubmitTransfer from it would deadlock.
            it = m_pending.erase(it);
            t->callback(t);  // sets the waiter's flag only
            bAny = true;
        } else {
            ++it;
        }
    }
    return bAny;
}

int FakeLibUsb::HandleEventsCompleted(libusb_context*, int* completed) {
    // Like libusb: returns after handling some events, or after a while without any.
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (true) {
        if (CompleteReady()) {
            m_changed.notify_all();  // another thread's transfer may be among them
            return 0;
        }
        // Checked again after each wake, as another thread may have run the callback that sets
        // this caller's flag. Without it the thread would sit out the rest of its 20 ms.
        if (*completed != 0) return 0;
        // A passing transfer deadline notifies nobody, so the wait is bounded and followed by one
        // last look. A 5 ms time-out is noticed when the 20 ms end, unless something wakes the
        // thread sooner.
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (CompleteReady()) m_changed.notify_all();
            return 0;
        }
    }
}
