// bench-links: qvx_server
// Device status and event messages per second through the relay server's handlers, on one core: each
// iteration parses the received document (as a conversation's reader does), runs the handler (checks,
// the device channel's records, local receivers) and forwards the text to one monitor. Side by side:
// the same documents parsed, read (device id, name or type) and written back to text by pugixml in a
// plain loop. The ratio of the two is the cost of the server's path over a bare parse-and-write.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "connection/MessageBuffer.h"
#include "connection/MessagingConnectionContext.h"
#include "foundation/XMLElement.h"
#include "network/ConnectionInterfaces.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/MonitorChannelsMap.h"

#if defined(QVX_BENCH_PUGIXML)
#include <pugixml.hpp>
#endif

namespace {

// Drives one device's messages through the server's handlers without a socket: Deliver parses a
// fixed text into a reused message buffer and calls the handler through a member pointer. Whatever
// the server forwards ends in a stub monitor that only adds up lengths. The setup runs before the
// timed loop, because the status and event texts name device 5, which the configuration text
// introduces. Where pugixml is compiled in, a second pair of benchmarks takes the same two texts,
// so both sides read identical input.
const std::string kStatus =
    "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:CaptureDeviceStatus qvx:DeviceID=\"5\">"
    "<qvx:Name>Camera 5</qvx:Name><qvx:InputPorts><qvx:InputPort qvx:Name=\"door\" qvx:Value=\"1\"/>"
    "</qvx:InputPorts><qvx:VideoChannels qvx:DefaultChannel=\"0\"/></qvx:CaptureDeviceStatus></qvx:Message>";
const std::string kEvent =
    "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:CaptureDeviceEvent qvx:Type=\"Input Port Value Set\" "
    "qvx:DeviceID=\"5\" qvx:Index=\"0\" qvx:Value=\"1\"/></qvx:Message>";
// Delivered once by the SBenchServer constructor, outside the timing. Its device id must match the
// one in kStatus and kEvent, or those would name a device that was never configured.
const std::string kConfig =
    "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:CaptureDeviceConfig qvx:DeviceID=\"5\">"
    "<qvx:VideoChannels qvx:Quantity=\"1\"/></qvx:CaptureDeviceConfig></qvx:Message>";

// A connection that carries nothing: it reports itself connected with empty queues, and documents
// reach the handlers through Deliver, not Receive. This keeps the kernel's socket cost out of the
// figures.
class BenchConnection : public IInternetConnection {
  public:
    void Disconnect() override {}
    int32_t GetCurrentWriteQueueLength() override { return 0; }
    // Completes within the call: the handler is told at once that all iLength bytes were sent, so
    // nothing stays pending. The data pointer it gets is null, which leaves it only the length and
    // the state to use.
    int32_t Send(const void*, int32_t iLength, IDataTransportHandler* pHandler) override {
        if (pHandler != nullptr) pHandler->HandleTransportData(nullptr, iLength, kTransportSent);
        return iLength;
    }
    int32_t Receive(void*, int32_t) override { return 0; }
    int32_t GetConnectionState() override { return csConnected; }
    int32_t Reconnect() override { return rrNotPossible; }
    int32_t GetReadQueueState() override { return rqsEmpty; }
    int32_t GetAvailableReadQueueLength() override { return 0; }
    // Agrees with a current length of 0 and a maximum of 65536, so a sender that checks for room
    // finds the whole queue free.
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

// A monitor that takes every message (counts the bytes).
class BenchMonitor : public IMonitorConversation {
  public:
    // The count is fixed because the monitor is a plain member of SBenchServer: it lives as long
    // as that struct, and a Release that deleted it would free memory never allocated on its own.
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    CMessagingConnectionContext* GetContext() override { return nullptr; }
    EConversationClass GetConversationClass() override { return EConversationClass::Operator; }
    bool IsServerSide() override { return true; }
    bool IsRelayEnabled() override { return true; }
    bool IsDirectConnectionMode() override { return false; }
    bool IsMonitorMessageReady() override { return true; }
    bool CanSendFileData() override { return true; }
    int32_t QueueDeviceToSend(uint32_t) override { return 0; }
    // Reports success without looking at the text, so a real monitor's sending cost is not
    // measured. A 200-byte message adds 200 to bytes.
    bool SendMessageByFormat(const void*, int32_t iLength, uint32_t) override {
        bytes += iLength;
        return true;
    }
    bool SendDevicePacket(SBinaryPacketFields*) override { return false; }
    int64_t bytes = 0;
};

// A manager with device 5 logged in on an accepted loopback conversation and one monitor.
struct SBenchServer {
    // Declared first and so destroyed last: the channel is given this member's bare address, and
    // both channel and manager are gone before it.
    BenchMonitor monitor;
    CStickyPtr<CMonitorChannel> channel;
    CStickyPtr<CMessagingProtocolManagement> manager;
    CStickyPtr<BenchConnection> connection;
    CStickyPtr<CMessagingConnectionContext> context;
    SMessageBuffer buffer;

    SBenchServer() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        connection = MakeSticky<BenchConnection>();
        context = MakeSticky<CMessagingConnectionContext>();
        context->StartTCPClientConnection(manager.Get(), connection.Get(), true, "127.0.0.1", "127.0.0.1",
                                          40000, false, nullptr, nullptr, cfUnknown, false);
        channel = MakeSticky<CMonitorChannel>();
        channel->SetConnectionContext(&monitor);
        manager->GetMonitorChannelsMap()->AddMonitorChannel(channel.Get());
        // The monitor's channel is already in the map, so any copy of the configuration forwarded
        // to it is in bytes before the timed loop starts.
        Deliver(kConfig, &CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage);
    }
    ~SBenchServer() {
        // Runs while every member still exists; the sticky pointers let go only after this body,
        // in reverse order of declaration.
        manager->ReleaseAllResources();
        context->ReleaseResources();
    }
    using Handler = void (CMessagingProtocolManagement::*)(CMessagingConnectionContext*, SMessageBuffer*);
    // Copies the text, replaces the previous document and parses afresh, so all three costs fall
    // inside each timed iteration. The handler gets the root's first child as current element: for
    // kEvent that is qvx:CaptureDeviceEvent inside qvx:Message.
    void Deliver(const std::string& text, Handler handler) {
        buffer.strMessageText = text;
        buffer.xmlDocument = CXMLElement();
        const CXMLElementRef root = buffer.xmlDocument.LoadFromText(buffer.strMessageText);
        buffer.xmlCurrentElement = root.GetFirstChild();
        (manager.Get()->*handler)(context.Get(), &buffer);
        // Drops the reference into the document before the next call replaces that document.
        buffer.xmlCurrentElement.Clear();
    }
};

void RunServer(benchmark::State& state, const std::string& text, SBenchServer::Handler handler) {
    SBenchServer server;
    for (auto _ : state) server.Deliver(text, handler);
    state.SetItemsProcessed(state.iterations());
    // A total for the run, not a rate. Handlers return nothing, so this is the visible sign that
    // messages were really forwarded.
    state.counters["forwarded_bytes"] = static_cast<double>(server.monitor.bytes);
}

void BM_ServerStatusMessage(benchmark::State& state) {
    RunServer(state, kStatus, &CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage);
}
BENCHMARK(BM_ServerStatusMessage);

void BM_ServerEventMessage(benchmark::State& state) {
    RunServer(state, kEvent, &CMessagingProtocolManagement::HandleCaptureDeviceEvent);
}
BENCHMARK(BM_ServerEventMessage);

#if defined(QVX_BENCH_PUGIXML)
// Parse, read what the handler reads first (device id; name or type), write the document back.
void RunPugixml(benchmark::State& state, const std::string& text, const char* element, bool event) {
    int64_t bytes = 0;
    for (auto _ : state) {
        pugi::xml_document document;
        // load_buffer parses a private copy, which leaves the constant text intact for the next
        // iteration.
        document.load_buffer(text.data(), text.size());
        const pugi::xml_node node = document.child("qvx:Message").child(element);
        int id = node.attribute("qvx:DeviceID").as_int();
        // Gives "Input Port Value Set" for kEvent and "Camera 5" for kStatus. The pointer leads
        // into the document and is valid only within this iteration.
        const char* detail = event ? node.attribute("qvx:Type").value() : node.child_value("qvx:Name");
        benchmark::DoNotOptimize(id);
        benchmark::DoNotOptimize(detail);
        struct SCount : pugi::xml_writer {
            int64_t n = 0;
            // Adds up, since pugixml may hand over one document in several pieces.
            void write(const void*, size_t size) override { n += static_cast<int64_t>(size); }
        } writer;
        // Raw format adds no indentation or line breaks, but save puts an XML declaration in
        // front, so the output is longer than the input.
        document.save(writer, "", pugi::format_raw);
        bytes += writer.n;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["written_bytes"] = static_cast<double>(bytes);
}

void BM_PugixmlStatusMessage(benchmark::State& state) {
    RunPugixml(state, kStatus, "qvx:CaptureDeviceStatus", false);
}
BENCHMARK(BM_PugixmlStatusMessage);

void BM_PugixmlEventMessage(benchmark::State& state) {
    RunPugixml(state, kEvent, "qvx:CaptureDeviceEvent", true);
}
BENCHMARK(BM_PugixmlEventMessage);
#endif

}  // namespace

BENCHMARK_MAIN();
