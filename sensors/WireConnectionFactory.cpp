/*
 * Turns a wire spec text into a closed connection object. ParseWireSpec splits and checks the
 * text, CreateWireConnection then builds the simulated bus itself or asks the registered creator
 * for a USB one, and the connection takes ownership of that bus. A creator has to be registered
 * before a usb: spec can succeed; sim: specs need none.
 */
#include "sensors/WireConnectionFactory.h"

#include <mutex>

#include "sensors/SimulatedWireBus.h"
#include "sensors/WinUSBWireConnection.h"

namespace {

std::mutex g_creatorMutex;
UsbWireBusCreator g_usbCreator;

bool ParseHex16(const std::string& text, uint16_t* value) {
    // At most four digits keeps the result within 16 bits. "0a1F" runs through 0, 10, 161 and
    // 2591; `*value` is written only on success.
    if (text.empty() || text.size() > 4) return false;
    uint32_t result = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        result = result * 16 + static_cast<uint32_t>(digit);
    }
    *value = static_cast<uint16_t>(result);
    return true;
}

bool ParseInterface(const std::string& text, int32_t* value) {
    // Three digits cannot overflow, and the later range test rejects 256 to 999. Leading zeros
    // pass: "007" gives 7.
    if (text.empty() || text.size() > 3) return false;
    int32_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    if (result > 255) return false;
    *value = result;
    return true;
}

}  // namespace

bool ParseWireSpec(const std::string& spec, SWireSpec* out, std::string* error) {
    SWireSpec result;
    // With position 0, rfind tests only the start of the text. Trailing slashes are then dropped,
    // but a lone "/" is kept: "sim:/tmp/w//" gives "/tmp/w" and "sim:/" gives "/".
    if (spec.rfind("sim:", 0) == 0) {
        result.Kind = SWireSpec::EKind::kSimulated;
        result.Directory = spec.substr(4);
        while (result.Directory.size() > 1 && result.Directory.back() == '/') result.Directory.pop_back();
        if (result.Directory.empty()) {
            *error = "sim: needs a directory (--wire sim:DIR)";
            return false;
        }
        *out = result;
        return true;
    }
    if (spec.rfind("usb:", 0) == 0) {
        result.Kind = SWireSpec::EKind::kUsb;
        std::string rest = spec.substr(4);
        std::string parts[4];
        int count = 0;
        size_t start = 0;
        // For "usb:12ab:34:2" the parts are "12ab", "34" and "2", with count 3. A trailing colon
        // yields an empty last part, which the number parsers reject.
        while (count < 4) {
            const size_t colon = rest.find(':', start);
            parts[count++] =
                rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (colon == std::string::npos) break;
            start = colon + 1;
            if (count == 4) count = 5;  // too many parts
        }
        // With two parts Interface keeps its default of -1. Ids parsed before a failure go into
        // the local result, so `*out` stays untouched.
        if (count < 2 || count > 3 || !ParseHex16(parts[0], &result.VendorId) ||
            !ParseHex16(parts[1], &result.ProductId) ||
            (count == 3 && !ParseInterface(parts[2], &result.Interface))) {
            *error =
                "usb: needs hexadecimal vendor and product ids and an optional interface number "
                "(--wire usb:VID:PID[:interface])";
            return false;
        }
        *out = result;
        return true;
    }
    *error = "--wire takes sim:DIR or usb:VID:PID[:interface]";
    return false;
}

void SetUsbWireBusCreator(UsbWireBusCreator creator) {
    std::lock_guard<std::mutex> lock(g_creatorMutex);
    g_usbCreator = std::move(creator);
}

CStickyPtr<IWireConnection> CreateWireConnection(const std::string& spec, IXMLLogger* pLogger,
                                                 std::string* error) {
    // Gives the code below a place to write its text when the caller passes no `error`.
    std::string ignored;
    if (error == nullptr) error = &ignored;
    SWireSpec parsed;
    if (!ParseWireSpec(spec, &parsed, error)) return nullptr;
    std::unique_ptr<IWireBus> bus;
    if (parsed.Kind == SWireSpec::EKind::kSimulated) {
        bus = std::make_unique<CSimulatedWireBus>(parsed.Directory);
    } else {
        UsbWireBusCreator creator;
        {
            std::lock_guard<std::mutex> lock(g_creatorMutex);
            // Copied so that the creator runs without the mutex; it may take long or register
            // another creator without blocking on it.
            creator = g_usbCreator;
        }
        if (!creator) {
            *error = "no USB wire backend is registered (the program registers the libusb one at start)";
            return nullptr;
        }
        bus = creator(parsed, error);
        if (!bus) return nullptr;
    }
    CStickyPtr<CWinUSBWireConnection> connection = MakeSticky<CWinUSBWireConnection>(std::move(bus));
    connection->SetLogger(pLogger);
    // The returned pointer takes its own count before the local one is released.
    return CStickyPtr<IWireConnection>(connection.Get());
}
