// fuzz-links: qvx_sensors
// Bytes from the sensor coordinator's wire: frames are cut from the input one after another, and every
// frame with a good CRC is applied to a sensor devices map (parameter table, bundles, UART queue, port
// dispatch, identifier and address handling). When the first input byte is odd, frames with a bad CRC
// are applied too, so the fuzzer reaches the deeper code without solving the CRC. Besides crashes and
// sanitizer reports, checks that the parser never claims bytes beyond the input and that a good frame's
// CRC really matches.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Sticky.h"
#include "sensors/WSDevicesMap.h"
#include "sensors/WireFrame.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

class NullSender final : public IWiredSender {
  public:
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    bool SendToWire(uint8_t, uint8_t, uint16_t, uint16_t length, const uint8_t* data) override {
        Check(length <= kWireMaxDataSize && (length == 0 || data != nullptr));
        return true;
    }
};

class NullPorts final : public ICaptureDeviceDynamicPorts {
  public:
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    void SetDynamicInputPort(const std::u16string& name, int32_t, int32_t) override { Check(!name.empty()); }
    void RemoveDynamicInputPort(const std::u16string& name) override { Check(!name.empty()); }
    void SetDynamicOutputPort(const std::u16string& name, int32_t) override { Check(!name.empty()); }
    void RemoveDynamicOutputPort(const std::u16string& name) override { Check(!name.empty()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool bApplyBadCrc = (data[0] & 1) != 0;
    ++data;
    --size;
    static NullSender sender;
    static NullPorts ports;
    CStickyPtr<CWSDevicesMap> map = MakeSticky<CWSDevicesMap>(&sender);
    map->SetPortOwner(&ports);
    size_t offset = 0;
    int32_t frames = 0;
    while (offset < size) {
        SWireFrameHeader header;
        const uint8_t* payload = nullptr;
        size_t consumed = 0;
        const EWireFrameParse result =
            ParseWireFrame(data + offset, size - offset, &header, &payload, &consumed);
        if (result == wfpShortHeader || result == wfpShortData) {
            Check(consumed == 0);
            break;
        }
        Check(consumed == static_cast<size_t>(kWireHeaderSize) + header.Size && consumed <= size - offset);
        Check(payload == data + offset + kWireHeaderSize);
        if (result == wfpGood) Check(CalculateCRC7(0, payload, header.Size) == header.Crc);
        if (result == wfpGood || bApplyBadCrc) {
            map->ProcessWireMessage(header, payload);
            ++frames;
        }
        offset += consumed;
    }
    Check(map->GetNumberOfDevices() <= frames);
    uint16_t addresses[64];
    const int32_t listed = map->ListDevices(addresses, 64);
    for (int32_t i = 0; i < listed; ++i) {
        CStickyPtr<CWSDevice> device = map->FindDevice(addresses[i]);
        Check(device.Get() != nullptr);
        for (uint32_t id = 0; id < 256; ++id) {
            const CWSParameterBlock block = device->GetParameters().Get(id);
            if (block) Check(block->size() <= 255);
        }
        (void)device->GetParameters().IsLowSignal();
        (void)device->GetParameters().GetPresenceTimeout();
    }
    map->Shutdown();
    return 0;
}
