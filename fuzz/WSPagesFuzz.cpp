// fuzz-links: qvx_sensors
// Requests from any browser to the sensor pages. Input: byte 0 picks the page (a GET or a POST row),
// byte 1 the length n of a sensor name that is reported on the wire first, then n name bytes, then the
// query (GET) or the form body (POST). Besides crashes and sanitizer reports, checks that every frame
// the pages send fits the wire, that every answer is a whole HTTP response, and that a name holding
// markup never appears unescaped in a page.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Sticky.h"
#include "sensors/WSControlWebExtension.h"
#include "sensors/WSParameterCatalog.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

class ReadyWire final : public IWireConnection {
  public:
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    void Disconnect() override {}
    int32_t Send(const void*, int32_t length) override { return length; }
    int32_t Receive(void*, int32_t) override { return -1; }
    int32_t GetConnectionState() override { return csConnected; }
    int32_t Reconnect() override { return kReconnected; }
};

class CheckedExtension : public CWSControlWebExtension {
  public:
    bool SendToWire(uint8_t, uint8_t, uint16_t, uint16_t length, const uint8_t* data) override {
        Check(length <= kWireMaxDataSize && (length == 0 || data != nullptr));
        return true;
    }
};

class StringSink final : public IHttpResponseSink {
  public:
    int Send(const uint8_t* data, int length) override {
        Text.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        return length;
    }
    std::string Text;
};

const char* const kGetPaths[] = {"/",
                                 "/main_devices",
                                 "/edit_general_device",
                                 "/edit_ports",
                                 "/edit_accelerometer",
                                 "/uart_exchange",
                                 "/reset_device",
                                 "/uart_input",
                                 "/set_device_defaults",
                                 "/uart_out",
                                 "/uart_in",
                                 "/edit_uart_params",
                                 "/edit_signal_params",
                                 "/measure_signal",
                                 "/measure_signal_chg_tgt"};
const char* const kPostPaths[] = {"/set_general_device", "/set_acc_params",  "/set_port_params",
                                  "/uart_out",           "/set_uart_params", "/set_signal_params"};
constexpr size_t kGetCount = sizeof(kGetPaths) / sizeof(kGetPaths[0]);
constexpr size_t kPostCount = sizeof(kPostPaths) / sizeof(kPostPaths[0]);

void Report(CWSDevicesMap& map, uint16_t address, uint8_t id, const uint8_t* data, size_t length) {
    SWireFrameHeader header;
    header.Command = wcReport;
    header.Index = id;
    header.Size = static_cast<uint8_t>(length);
    header.Address = address;
    map.ProcessWireMessage(header, data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t page = data[0] % (kGetCount + kPostCount);
    const size_t nameLength = std::min<size_t>(data[1], size - 2);
    const std::string name(reinterpret_cast<const char*>(data + 2), nameLength);
    const std::string rest(reinterpret_cast<const char*>(data + 2 + nameLength), size - 2 - nameLength);

    static ReadyWire wire;
    CStickyPtr<CheckedExtension> extension = MakeSticky<CheckedExtension>();
    extension->SetWireConnection(&wire);
    CStickyPtr<CWSDevicesMap> map = extension->GetDevicesMap();
    // Two sensors, at addresses 1 and 2; the first carries the fuzzed name and the UART bytes.
    const uint8_t identifier1[] = {0x11, 0x22};
    const uint8_t identifier2[] = {0x33};
    const uint8_t flags[] = {0xFF, 0xFF};
    Report(*map, 1, wspHardwareIdentifier, identifier1, sizeof(identifier1));
    Report(*map, 2, wspHardwareIdentifier, identifier2, sizeof(identifier2));
    Report(*map, 1, wspDeviceName, reinterpret_cast<const uint8_t*>(name.data()),
           std::min<size_t>(name.size(), 255));
    Report(*map, 2, wspDeviceName, reinterpret_cast<const uint8_t*>(name.data()),
           std::min<size_t>(name.size(), 255));
    Report(*map, 1, wspFlags, flags, sizeof(flags));
    Report(*map, 1, wspSignalTestTarget, identifier2, sizeof(identifier2));
    Report(*map, 1, kWireIndexUart, reinterpret_cast<const uint8_t*>(name.data()),
           std::min<size_t>(name.size(), 255));

    StringSink reply;
    bool bHandled;
    if (page < kGetCount) {
        bHandled = extension->HandlePageGet((std::string(kGetPaths[page]) + "?" + rest).c_str(), &reply);
    } else {
        bHandled = extension->HandlePagePost(kPostPaths[page - kGetCount],
                                             reinterpret_cast<const uint8_t*>(rest.data()),
                                             static_cast<int32_t>(rest.size()), &reply);
    }
    Check(bHandled);
    Check(reply.Text.rfind("HTTP/1.1 ", 0) == 0);
    const bool bHtml = reply.Text.find("Content-Type: text/html\r\n") != std::string::npos;
    // The pages never hold "<!" of their own, so a name with it shows only when written unescaped. (A
    // name with just '<' may equal some of the page's own text.)
    if (bHtml && name.find("<!") != std::string::npos) Check(reply.Text.find(name) == std::string::npos);
    extension->Stop();
    return 0;
}
