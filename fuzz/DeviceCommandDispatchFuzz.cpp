// fuzz-links: qvx_device
// Reads a device command from arbitrary bytes and runs it on a prepared test device wired to a
// recording manager. The input is the command's XML text, optionally followed by a zero byte and the
// attachment bytes (what the connection delivers after a command that announces "qvx:DataSize"). The
// device must neither crash nor hang, and every monitor message it sends must stay within the bytes
// it names. The device has a registered web extension (relayed web requests, streaming agents), PTZ
// cameras on both engines, output ports with hold times, modems, diagnostic channels and a fixed
// clock, so every handler can be reached; its timed tasks run on a test clock after the command.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "records/CaptureDeviceCommand.h"
#include "tests/device/doubles/CameraDoubles.h"
#include "tests/device/doubles/DeviceExtras.h"
#include "tests/device/doubles/DeviceWebExtension.h"
#include "tests/device/doubles/RecordingDeviceManager.h"
#include "tests/device/doubles/TestCaptureDevice.h"

namespace {

// A logger that takes every record and keeps none.
class CDiscardingLogger : public IXMLLogger {
  public:
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    int32_t GetLogLevel() override { return kLogLevelChatter; }
    void WriteLog(int32_t, const CXMLLogMessage&) override {}
};

// A device with something in every list a command can reach.
void Populate(CTestCaptureDevice& device) {
    CCaptureDeviceConfiguration& configuration = device.Configuration();
    configuration.VideoChannelsQuantity = 2;
    configuration.AudioChannelsQuantity = 1;
    configuration.PtzEngines = {SPtzEngineInfo{1, 0, 0}, SPtzEngineInfo{2, 1, 1}, SPtzEngineInfo{3, 0, 2}};
    configuration.InputPorts.resize(2);
    configuration.OutputPorts = {SOutputPortInfo{0, 250}, SOutputPortInfo{1, 0}, SOutputPortInfo{0, 0}};
    configuration.ResetIndex = 2;
    SForwardingRule tcp;
    tcp.Address = u"127.0.0.1";
    tcp.PortNumber = 8080;
    tcp.Protocol = 1;
    SForwardingRule udp = tcp;
    udp.Protocol = 2;
    device.Rules().ForwardingRules = {tcp, udp};
    device.SetCurrentLocation(32.1, 34.8);
    device.diagnostic.assign(64, 0x5A);
    device.useTestClock = true;
    device.now = SDateTime(2024, 5, 1, 12, 0, 0);
    device.outputPortResult = true;
    device.applyVideoResult = true;
    device.generalControlResult = true;
    device.Status().Controls = {u"a", u"b"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t textLength = zero != nullptr ? static_cast<size_t>(zero - data) : size;
    const uint8_t* attachment = zero != nullptr ? zero + 1 : data + size;
    const size_t attachmentLength = static_cast<size_t>(data + size - attachment);

    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(reinterpret_cast<const char*>(data), textLength);
    if (!root.IsValid()) return 0;
    // The root's children are run in order (at most kMaxCommands), each with the attachment; a root
    // without children is itself the command.
    constexpr size_t kMaxCommands = 8;
    std::vector<SCaptureDeviceCommand> commands;
    for (CXMLElementRef child = root.GetFirstChild(); child.IsValid() && commands.size() < kMaxCommands;
         child = child.GetNextSibling()) {
        commands.emplace_back();
        commands.back().FromXML(child);
    }
    if (commands.empty()) {
        commands.emplace_back();
        commands.back().FromXML(root);
    }
    for (SCaptureDeviceCommand& command : commands) {
        if (!command.AttachReceivedData(attachment, attachmentLength)) return 0;
    }

    CCountingCameraEngineFactory engines;
    CRecordingDeviceManager manager;
    ClockScheduler clock;
    manager.mainOverride = &clock;
    CDiscardingLogger logger;
    CRecordingModem modem;
    CRecordingDiagnosticChannel diagnostic;
    SConnectionlessResetSettings reset{true, true, 1};
    {
        CStickyPtr<CTestCaptureDevice> device = MakeSticky<CTestCaptureDevice>();
        CDeviceWebExtension extension;  // may keep a context past the device: that must stay safe
        device->SetCameraEngineFactory(&engines);
        device->SetMessagingManagement(&manager);
        device->SetLogger(&logger);
        device->SetConnectionlessResetSettings(&reset);
        device->AddModem(1, &modem);
        device->AddDiagnosticChannel(&diagnostic);
        device->InitIdentity();
        Populate(*device);
        device->PrepareDevice(true);
        device->RegisterWebExtension(u"KOLT", 1, &extension);
        for (const SCaptureDeviceCommand& command : commands) {
            device->HandleCommand(nullptr, &command);
            // Each command twice: commands that grow or replace lists must stay bounded.
            device->HandleCommand(nullptr, &command);
        }
        // Ten minutes of device time: held ports, camera returns, modem wake-ups.
        clock.AdvanceUs(600'000'000);
        device->Terminate();
        device = nullptr;
    }
    manager.mainOverride = nullptr;
    if (engines.live != 0) __builtin_trap();
    return 0;
}
