/*
 * Implements a wire bus over libusb: it enumerates the matching devices, opens one on demand and
 * moves bytes through its bulk endpoints. CountCoordinators must run before OpenPipe, since it
 * creates the libusb context and fills the list that OpenPipe indexes. Ownership runs from pipe to
 * device handle to session, so a pipe keeps working after the bus is gone, and the context is
 * exited last. Reads and writes both go through one Transfer routine, which submits an
 * asynchronous transfer and then handles libusb events on the calling thread until the completion
 * callback has run.
 */
#include "sensors/usb/LibUsbWireBus.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "foundation/TraceFrame.h"
#include "platform/ErrorCodes.h"

// One libusb context, kept while the bus or any of its pipes lives.
struct SLibUsbSession {
    ILibUsbApi& Api;
    libusb_context* Context = nullptr;
    explicit SLibUsbSession(ILibUsbApi& api) : Api(api) {}
    ~SLibUsbSession() {
        // Context stays null until CountCoordinators has initialised it, so a bus that was never
        // enumerated has nothing to exit.
        if (Context != nullptr) Api.Exit(Context);
    }
};

// One open device with its claimed interface, shared by the two pipes of a coordinator.
struct SLibUsbDeviceHandle {
    std::shared_ptr<SLibUsbSession> Session;
    libusb_device_handle* Handle = nullptr;
    // Negative means no interface is claimed, and the destructor then skips the release.
    int Interface = -1;
    unsigned char OutEndpoint = 0;
    unsigned char InEndpoint = 0;
    int InMaxPacket = 512;
    // The body runs before the Session member is dropped, so the interface is released and the
    // handle closed while the context still exists.
    ~SLibUsbDeviceHandle() {
        if (Handle == nullptr) return;
        if (Interface >= 0) Session->Api.ReleaseInterface(Handle, Interface);
        Session->Api.Close(Handle);
    }
};

namespace {

constexpr unsigned int kNoTimeout = 0;  // libusb: wait without limit

// Codes without a case of their own become EIO.
int ErrnoOfLibUsb(int error) {
    switch (error) {
        case LIBUSB_ERROR_NO_DEVICE:
            return platform::kErrorDeviceNotConnected;
        case LIBUSB_ERROR_NO_MEM:
            return ENOMEM;
        case LIBUSB_ERROR_ACCESS:
            return EACCES;
        case LIBUSB_ERROR_BUSY:
            return EBUSY;
        case LIBUSB_ERROR_OVERFLOW:
            return platform::kErrorMessageSize;
        case LIBUSB_ERROR_PIPE:
            return EPIPE;
        case LIBUSB_ERROR_TIMEOUT:
            return platform::kWaitTimeout;
        default:
            return EIO;
    }
}

// Completion of one transfer: `Completed` is read by libusb's event handling under its own lock,
// `Done` by the waiting caller between event waits.
struct STransferDone {
    int Completed = 0;
    std::atomic<bool> Done{false};
};

// Runs on whichever thread is handling events for the context, which may be the one waiting on the
// other pipe. Setting Done must stay the last access: once it is true, Transfer may return and its
// stack-held STransferDone is gone.
void LIBUSB_CALL OnTransferDone(libusb_transfer* transfer) {
    auto* done = static_cast<STransferDone*>(transfer->user_data);
    done->Completed = 1;
    done->Done.store(true);
}

class CLibUsbPipe final : public IWirePipe {
  public:
    // The direction argument is unused because Write and Read each pick their own endpoint from
    // the shared device.
    CLibUsbPipe(std::shared_ptr<SLibUsbDeviceHandle> device, EWirePipe /*which*/)
        : m_device(std::move(device)), m_api(m_device->Session->Api) {}

    // The timeout is raised to at least 1 ms because libusb takes 0 as no limit; a timeoutMs of 0
    // or -5 therefore waits 1 ms, not forever.
    SWirePipeResult Write(const uint8_t* data, size_t length, int32_t timeoutMs) override {
        // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
        return Transfer(m_device->OutEndpoint, const_cast<uint8_t*>(data), length,
                        static_cast<unsigned int>(std::max(timeoutMs, 1)));
    }

    SWirePipeResult Read(uint8_t* buffer, size_t capacity) override {
        // Room for one more packet than accepted, so an over-long transfer shows as such.
        const size_t room = capacity + static_cast<size_t>(m_device->InMaxPacket);
        // The buffer only grows, so repeated reads of the same capacity do not allocate again.
        if (m_buffer.size() < room) m_buffer.resize(room);
        SWirePipeResult result = Transfer(m_device->InEndpoint, m_buffer.data(), room, kNoTimeout);
        if (result.Status != EWirePipeStatus::kDone) return result;
        // With capacity 4096 and a 512-byte packet the room is 4608; if 4100 bytes arrive, the
        // read fails with kErrorMessageSize and the caller's buffer is left untouched.
        if (result.Bytes > capacity) {
            result.Status = EWirePipeStatus::kFailed;
            result.Error = platform::kErrorMessageSize;
            result.Bytes = 0;
            return result;
        }
        if (result.Bytes > 0) std::memcpy(buffer, m_buffer.data(), result.Bytes);
        return result;
    }

    // Interruption is permanent: the flag is never cleared, so every later transfer on this pipe
    // returns kInterrupted. Cancelling only requests the end; the thread in Transfer still waits
    // for the completion callback.
    void Interrupt() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bInterrupted = true;
        if (m_pInFlight != nullptr) m_api.CancelTransfer(m_pInFlight);
    }

  private:
    SWirePipeResult Transfer(unsigned char endpoint, uint8_t* data, size_t length, unsigned int timeoutMs) {
        SWirePipeResult result;
        // libusb holds the transfer length in an int, so a larger size would not survive the cast
        // below.
        if (length > static_cast<size_t>(INT32_MAX)) {
            result.Error = platform::kErrorMessageSize;
            return result;
        }
        libusb_transfer* transfer = m_api.AllocTransfer();
        if (transfer == nullptr) {
            result.Error = ENOMEM;
            return result;
        }
        STransferDone done;
        libusb_fill_bulk_transfer(transfer, m_device->Handle, endpoint, data, static_cast<int>(length),
                                  OnTransferDone, &done, timeoutMs);
        {
            // The flag check, the submission and the publishing of m_pInFlight share one lock, so
            // an Interrupt either comes first and is seen here, or comes later and finds a
            // transfer to cancel.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bInterrupted) {
                m_api.FreeTransfer(transfer);
                result.Status = EWirePipeStatus::kInterrupted;
                return result;
            }
            const int submitted = m_api.SubmitTransfer(transfer);
            if (submitted < 0) {
                m_api.FreeTransfer(transfer);
                result.Error = ErrnoOfLibUsb(submitted);
                return result;
            }
            m_pInFlight = transfer;
        }
        // Events are handled by the waiting caller; a failed event wait cancels the transfer and
        // waits for the cancellation to complete, so the transfer is never freed while in flight.
        bool bCancelled = false;
        // Only the callback ends this loop, because the transfer refers to `done` on this stack
        // and to the caller's data until then.
        while (!done.Done.load()) {
            const int handled =
                m_device->Session->Api.HandleEventsCompleted(m_device->Session->Context, &done.Completed);
            // LIBUSB_ERROR_INTERRUPTED just repeats the wait. Any other error requests the
            // cancellation once, and the loop goes on until it completes.
            if (handled < 0 && handled != LIBUSB_ERROR_INTERRUPTED && !bCancelled && !done.Done.load()) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_api.CancelTransfer(transfer);
                bCancelled = true;
            }
        }
        bool bInterrupted = false;
        {
            // The pointer is cleared under the lock before the transfer is freed, so Interrupt
            // cannot cancel freed memory.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pInFlight = nullptr;
            bInterrupted = m_bInterrupted;
        }
        const libusb_transfer_status status = transfer->status;
        // Read before the transfer is freed. A timed-out or interrupted transfer keeps its partial
        // count, while the failures that reach the end of the switch report 0.
        result.Bytes = transfer->actual_length > 0 ? static_cast<size_t>(transfer->actual_length) : 0;
        m_api.FreeTransfer(transfer);
        switch (status) {
            case LIBUSB_TRANSFER_COMPLETED:
                result.Status = EWirePipeStatus::kDone;
                return result;
            case LIBUSB_TRANSFER_TIMED_OUT:
                result.Status = EWirePipeStatus::kTimedOut;
                result.Error = platform::kWaitTimeout;
                return result;
            case LIBUSB_TRANSFER_CANCELLED:
                // Without an interruption the cancellation came from the failed event wait above,
                // which counts as an I/O error.
                if (bInterrupted) {
                    result.Status = EWirePipeStatus::kInterrupted;
                    return result;
                }
                result.Error = EIO;
                break;
            case LIBUSB_TRANSFER_STALL:
                // A halted endpoint stays halted until cleared; clear it so a reconnect can work.
                m_api.ClearHalt(m_device->Handle, endpoint);
                result.Error = EPIPE;
                break;
            case LIBUSB_TRANSFER_NO_DEVICE:
                result.Error = platform::kErrorDeviceNotConnected;
                break;
            case LIBUSB_TRANSFER_OVERFLOW:
                result.Error = platform::kErrorMessageSize;
                break;
            default:
                result.Error = EIO;
                break;
        }
        result.Status = EWirePipeStatus::kFailed;
        result.Bytes = 0;
        return result;
    }

    // Must stay declared before m_api, whose initialiser reads the session through it.
    std::shared_ptr<SLibUsbDeviceHandle> m_device;
    ILibUsbApi& m_api;
    std::mutex m_mutex;  // guards the two fields below
    bool m_bInterrupted = false;
    libusb_transfer* m_pInFlight = nullptr;
    std::vector<uint8_t> m_buffer;  // the read pipe's transfer buffer
};

// Chooses the interface: `wanted` by number, else the first with a bulk OUT and a bulk IN endpoint.
bool ChooseInterface(const libusb_config_descriptor* config, int wanted, SLibUsbDeviceHandle* out) {
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        if (interface.num_altsetting < 1 || interface.altsetting == nullptr) continue;
        // Only the first alternate setting is considered; no other one is selected later.
        const libusb_interface_descriptor& setting = interface.altsetting[0];
        // Compares the interface's own number, which need not equal its index in the array.
        if (wanted >= 0 && setting.bInterfaceNumber != wanted) continue;
        unsigned char outEndpoint = 0, inEndpoint = 0;
        int inMaxPacket = 512;
        for (int e = 0; e < setting.bNumEndpoints && setting.endpoint != nullptr; ++e) {
            const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
            if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
            // The top address bit gives the direction: 0x81 is an IN endpoint, 0x02 an OUT
            // endpoint. The first bulk endpoint of each direction wins.
            if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
                if (inEndpoint == 0) {
                    inEndpoint = endpoint.bEndpointAddress;
                    if (endpoint.wMaxPacketSize > 0) inMaxPacket = endpoint.wMaxPacketSize;
                }
            } else if (outEndpoint == 0) {
                outEndpoint = endpoint.bEndpointAddress;
            }
        }
        // An interface asked for by number is accepted even when a bulk endpoint is missing; that
        // endpoint stays 0 and OpenPipe refuses the direction.
        if (wanted < 0 && (outEndpoint == 0 || inEndpoint == 0)) continue;
        out->Interface = setting.bInterfaceNumber;
        out->OutEndpoint = outEndpoint;
        out->InEndpoint = inEndpoint;
        out->InMaxPacket = inMaxPacket;
        return true;
    }
    return false;
}

}  // namespace

CLibUsbWireBus::CLibUsbWireBus(const SWireSpec& spec, ILibUsbApi& api)
    : m_spec(spec), m_api(api), m_session(std::make_shared<SLibUsbSession>(api)) {}

CLibUsbWireBus::~CLibUsbWireBus() {
    // The device references must go while m_session still holds the context, which the member
    // destructors release afterwards.
    ReleaseDevices();
}

// Gives back the one reference held per entry. Pipes that are already open are unaffected, as they
// hold the device handle themselves.
void CLibUsbWireBus::ReleaseDevices() {
    for (SCoordinator& coordinator : m_coordinators) m_api.UnrefDevice(coordinator.Device);
    m_coordinators.clear();
}

// Returns -1 when libusb cannot be initialised or list devices, and 0 when nothing matches. The
// list is rebuilt on each call, so an index from an earlier call may name another device.
int32_t CLibUsbWireBus::CountCoordinators() {
    TRACE_FRAME("LUWB::Count");
    ReleaseDevices();
    // The context is created on the first call and reused later; a failed attempt leaves it null
    // so that the next call tries again.
    if (m_session->Context == nullptr && m_api.Init(&m_session->Context) < 0) {
        m_session->Context = nullptr;
        return -1;
    }
    libusb_device** list = nullptr;
    const ssize_t count = m_api.GetDeviceList(m_session->Context, &list);
    if (count < 0) return -1;
    struct SFound {
        uint8_t Bus, Address;
        libusb_device* Device;
    };
    std::vector<SFound> found;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (m_api.GetDeviceDescriptor(list[i], &descriptor) < 0) continue;
        if (descriptor.idVendor != m_spec.VendorId || descriptor.idProduct != m_spec.ProductId) continue;
        // Takes a reference of our own, because freeing the list with unref set to 1 drops the
        // list's reference on every device.
        found.push_back(
            {m_api.GetBusNumber(list[i]), m_api.GetDeviceAddress(list[i]), m_api.RefDevice(list[i])});
    }
    m_api.FreeDeviceList(list, 1);
    // Gives indexes a stable order: bus 1 address 7 comes before bus 2 address 3.
    std::sort(found.begin(), found.end(), [](const SFound& a, const SFound& b) {
        return a.Bus != b.Bus ? a.Bus < b.Bus : a.Address < b.Address;
    });
    for (const SFound& f : found) m_coordinators.push_back({f.Device, {}});
    return static_cast<int32_t>(m_coordinators.size());
}

std::unique_ptr<IWirePipe> CLibUsbWireBus::OpenPipe(int32_t index, EWirePipe which) {
    TRACE_FRAME("LUWB::Open");
    if (index < 0 || static_cast<size_t>(index) >= m_coordinators.size()) return nullptr;
    SCoordinator& coordinator = m_coordinators[static_cast<size_t>(index)];
    // The weak pointer yields the open device while a pipe still holds it; once the last pipe is
    // gone it is empty and the device is opened afresh.
    std::shared_ptr<SLibUsbDeviceHandle> device = coordinator.Handle.lock();
    if (!device) {
        auto opened = std::make_shared<SLibUsbDeviceHandle>();
        opened->Session = m_session;
        libusb_config_descriptor* config = nullptr;
        if (m_api.GetActiveConfigDescriptor(coordinator.Device, &config) < 0 || config == nullptr)
            return nullptr;
        const bool bChosen = ChooseInterface(config, m_spec.Interface, opened.get());
        m_api.FreeConfigDescriptor(config);
        if (!bChosen) return nullptr;
        // The number is set aside so that an early return destroys `opened` without releasing an
        // unclaimed interface; a handle already opened is still closed.
        const int claim = opened->Interface;
        opened->Interface = -1;  // nothing to release until claimed
        if (m_api.Open(coordinator.Device, &opened->Handle) < 0) {
            opened->Handle = nullptr;
            return nullptr;
        }
        // A kernel driver bound to the interface (cdc_acm...) is detached while we hold it.
        m_api.SetAutoDetachKernelDriver(opened->Handle, 1);
        if (m_api.ClaimInterface(opened->Handle, claim) < 0) return nullptr;
        opened->Interface = claim;
        device = opened;
        coordinator.Handle = device;
    }
    const unsigned char endpoint = which == EWirePipe::kWrite ? device->OutEndpoint : device->InEndpoint;
    // Endpoint 0 marks a direction the interface lacks. If the device was opened just now,
    // returning here closes it again, since the coordinator keeps only a weak pointer.
    if (endpoint == 0) return nullptr;
    return std::make_unique<CLibUsbPipe>(device, which);
}

void RegisterUsbWireBackend() {
    // Each call of the creator makes a separate bus with its own session, all of them sharing the
    // API object from GetLibUsbApi.
    SetUsbWireBusCreator([](const SWireSpec& spec, std::string*) -> std::unique_ptr<IWireBus> {
        return std::make_unique<CLibUsbWireBus>(spec, GetLibUsbApi());
    });
}
