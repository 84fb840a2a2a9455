// fuzz-links: qvx_server
// Device messages from fuzzed XML into the relay server's handlers. The first byte picks one of three
// conversations the server accepted (two from loopback, one from a remote address); the rest is a
// "qvx:Message" document whose children go to the handler of their name, as a conversation's reader
// hands them over: configuration, status, status extension, rules, events and commands. One manager
// lives for the whole run, so state built by earlier inputs (devices, routes) meets later ones. No
// input may crash, hang or grow memory without bound.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "connection/MessageBuffer.h"
#include "connection/MessagingConnectionContext.h"
#include "foundation/Sticky.h"
#include "foundation/XMLElement.h"
#include "network/ConnectionInterfaces.h"
#include "server/MessagingProtocolManagement.h"

namespace {

// A connected in-memory stream that takes every send and never has input.
class FuzzConnection : public IInternetConnection {
  public:
    void Disconnect() override {}
    int32_t GetCurrentWriteQueueLength() override { return 0; }
    int32_t Send(const void*, int32_t iLength, IDataTransportHandler* pHandler) override {
        if (iLength < 1) return 0;
        if (pHandler != nullptr) pHandler->HandleTransportData(nullptr, iLength, kTransportSent);
        return iLength;
    }
    int32_t Receive(void*, int32_t) override { return 0; }
    int32_t GetConnectionState() override { return csConnected; }
    int32_t Reconnect() override { return rrNotPossible; }
    int32_t GetReadQueueState() override { return rqsEmpty; }
    int32_t GetAvailableReadQueueLength() override { return 0; }
    int32_t GetAvailableWriteQueueLength() override { return 65536; }
    int32_t GetMaximalWriteQueueLength() override { return 65536; }
    int64_t GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() override { return "127.0.0.1"; }
    uint32_t GetLocalPort() override { return 12654; }
    void SetLocalAddress(const char*) override {}
    void SetLocalInterfaceName(const char16_t*) override {}
    bool Connect(const char*, bool, uint32_t, IConnectionProtocolManagement*) override { return false; }
    bool HasElapsed(int64_t) override { return false; }
};

using Handler = void (CMessagingProtocolManagement::*)(CMessagingConnectionContext*, SMessageBuffer*);

struct SHandlerName {
    const char16_t* name;
    Handler handler;
};

const SHandlerName kHandlers[] = {
    {u"qvx:CaptureDeviceConfig", &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage},
    {u"qvx:CaptureDeviceStatus", &CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage},
    {u"qvx:CaptureDeviceStatusUpdate", &CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage},
    {u"qvx:CaptureDeviceStatusExtension",
     &CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage},
    {u"qvx:CaptureDeviceRules", &CMessagingProtocolManagement::HandleCaptureDeviceRulesMessage},
    {u"qvx:CaptureDeviceEvent", &CMessagingProtocolManagement::HandleCaptureDeviceEvent},
    {u"qvx:CaptureDeviceCommand", &CMessagingProtocolManagement::HandleCaptureDeviceCommandMessage},
};

struct SServer {
    CStickyPtr<CMessagingProtocolManagement> manager;
    CStickyPtr<FuzzConnection> connections[3];
    CStickyPtr<CMessagingConnectionContext> contexts[3];
    SMessageBuffer buffer;

    SServer() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetConcurrentDevicesLimit(4);  // bounds the devices the run can register
        const char* peers[3] = {"127.0.0.1", "127.0.0.2", "192.0.2.7"};
        for (int i = 0; i < 3; ++i) {
            connections[i] = MakeSticky<FuzzConnection>();
            contexts[i] = MakeSticky<CMessagingConnectionContext>();
            contexts[i]->StartTCPClientConnection(manager.Get(), connections[i].Get(), true, peers[i],
                                                  peers[i], 40000 + i, false, nullptr, nullptr, cfUnknown,
                                                  false);
        }
    }
};

SServer& Server() {
    static SServer* server = new SServer();  // lives for the process: the fuzzer never ends it
    return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    SServer& server = Server();
    CMessagingConnectionContext* pContext = server.contexts[data[0] % 3].Get();
    SMessageBuffer& buffer = server.buffer;
    buffer.strMessageText.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    buffer.xmlDocument = CXMLElement();
    const CXMLElementRef root = buffer.xmlDocument.LoadFromText(buffer.strMessageText);
    if (!root.IsValid()) return 0;
    std::u16string name;
    for (CXMLElementRef child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        child.GetName(name);
        for (const SHandlerName& entry : kHandlers) {
            if (name != entry.name) continue;
            buffer.xmlCurrentElement = child;
            (server.manager.Get()->*entry.handler)(pContext, &buffer);
        }
    }
    buffer.xmlCurrentElement.Clear();
    return 0;
}
