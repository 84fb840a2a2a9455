#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "sensors/WireConnection.h"
#include "sensors/WirePipes.h"

// What `--wire` names: the coordinator's bus.
struct SWireSpec {
    enum class EKind { kSimulated, kUsb } Kind = EKind::kSimulated;
    std::string Directory;  // sim:DIR
    uint16_t VendorId = 0;  // usb:VID:PID[:interface], hexadecimal ids
    uint16_t ProductId = 0;
    int32_t Interface = -1;  // -1: the first interface with a bulk OUT and a bulk IN endpoint
};

// Reads "sim:DIR" or "usb:VID:PID[:interface]" (VID and PID 1 to 4 hexadecimal digits, interface a
// decimal number 0 to 255). False with a text in `*error` for anything else.
bool ParseWireSpec(const std::string& spec, SWireSpec* out, std::string* error);

// Makes the libusb bus of a spec; registered by the libusb backend's library when it is linked in.
using UsbWireBusCreator = std::function<std::unique_ptr<IWireBus>(const SWireSpec&, std::string* error)>;
void SetUsbWireBusCreator(UsbWireBusCreator creator);

// The wire connection of a `--wire` value, closed (the wire link thread connects it), logging to
// `pLogger` (may be null). Null with a text in `*error` when the value is malformed or its backend
// is not available. Any thread.
CStickyPtr<IWireConnection> CreateWireConnection(const std::string& spec, IXMLLogger* pLogger,
                                                 std::string* error);
