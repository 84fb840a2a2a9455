// fuzz-links: qvx_device
// Reads a device command from arbitrary bytes and runs it on a prepared test device wired to a
// recording manager. The input is the command's XML text, optionally followed by a zero byte and the
// attachment bytes (what the connection delivers after a command that announces "qvx:DataSize"). The
// device must neither crash nor hang, and every monitor message it sends must stay within the bytes
// it names.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "records/CaptureDeviceCommand.h"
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
    configuration.PtzEngines.resize(2);
    configuration.InputPorts.resize(2);
    configuration.OutputPorts.resize(2);
    SForwardingRule tcp;
    tcp.Address = u"127.0.0.1";
    tcp.PortNumber = 8080;
    tcp.Protocol = 1;
    SForwardingRule udp = tcp;
    udp.Protocol = 2;
    device.Rules().ForwardingRules = {tcp, udp};
    device.SetCurrentLocation(32.1, 34.8);
    device.diagnostic.assign(64, 0x5A);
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
    SCaptureDeviceCommand command;
    command.FromXML(root.GetFirstChild().IsValid() ? root.GetFirstChild() : root);
    if (!command.AttachReceivedData(attachment, attachmentLength)) return 0;

    CCountingCameraEngineFactory engines;
    CRecordingDeviceManager manager;
    CDiscardingLogger logger;
    {
        CStickyPtr<CTestCaptureDevice> device = MakeSticky<CTestCaptureDevice>();
        device->SetCameraEngineFactory(&engines);
        device->SetMessagingManagement(&manager);
        device->SetLogger(&logger);
        device->InitIdentity();
        Populate(*device);
        device->PrepareDevice(true);
        device->HandleCommand(nullptr, &command);
        // The same command twice: commands that grow or replace lists must stay bounded.
        device->HandleCommand(nullptr, &command);
        device->Terminate();
    }
    if (engines.live != 0) __builtin_trap();
    return 0;
}
