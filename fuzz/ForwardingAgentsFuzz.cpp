// fuzz-links: qvx_device
// Drives a device's port-forwarding agents with arbitrary bytes: a sequence of steps, each one byte
// of kind followed by its arguments: "Connect", "Send" (with data) and "Disconnect" commands for a few
// tunnels, connection events (connected, data from the target, drained, disconnected) on the scripted
// connections the agents opened, binary packets read from the bytes (type 65 goes to the UDP agents),
// datagrams from a target and idle ticks. The agents must neither crash nor hang nor leak, and every
// monitor message stays within the bytes it names.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/forwarding/ForwardingEventRouter.h"
#include "records/BinaryPacketFields.h"
#include "records/CaptureDeviceCommand.h"
#include "tests/device/doubles/RecordingDeviceManager.h"
#include "tests/device/doubles/TestCaptureDevice.h"
#include "tests/network/doubles/FakeWrappedConnection.h"
#include "tests/network/doubles/FakeNetworkProvider.h"

namespace {

// Bounds the work of one input, however long it is.
constexpr size_t kMaxSteps = 64;
constexpr size_t kMaxConnections = 64;

// Lives on the fuzz function's stack, so the reference counts are constants and never delete it.
class CDiscardingLogger : public IXMLLogger {
  public:
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    int32_t GetLogLevel() override { return kLogLevelChatter; }
    void WriteLog(int32_t, const CXMLLogMessage&) override {}
};

// TCP connections are scripted doubles kept by the provider; at most kMaxConnections are made.
class CScriptedProvider : public FakeNetworkProvider {
  public:
    // At the limit it returns an empty pointer, so the agents also meet a connection that cannot
    // be made. The unique_ptr elements keep each double at a fixed address while the vector grows,
    // which the raw pointers handed out rely on. connectResult is copied at creation, so changing
    // it later affects only connections made afterwards.
    CStickyPtr<IInternetConnection> CreateReliableConnection() override {
        if (connections.size() >= kMaxConnections) return {};
        connections.push_back(std::make_unique<FakeWrappedConnection>());
        connections.back()->connectResult = connectResult;
        return CStickyPtr<IInternetConnection>(connections.back().get());
    }
    std::vector<std::unique_ptr<FakeWrappedConnection>> connections;
    bool connectResult = true;
};

// The answers' packets are checked to be readable back.
class CForwardingManager : public CRecordingDeviceManager {
  public:
    // Parses the packet again from its own buffer and length, so a header that disagrees with the
    // length traps here. Delivery is reported as successful whatever the receivers switch says.
    bool SendDevicePacketToMonitors(SBinaryPacketFields* packet) override {
        SBinaryPacketFields parsed;
        if (parsed.Parse(packet->m_pBuffer, packet->m_iPacketLength) != 0) __builtin_trap();
        return true;
    }
};

// Reads step arguments from the input and never fails: past the end, Byte() gives 0 and Bytes()
// gives what is left. A step cut short therefore still runs, with zeros for its missing arguments.
class CReader {
  public:
    CReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_offset >= m_size; }
    uint8_t Byte() { return m_offset < m_size ? m_data[m_offset++] : 0; }
    uint32_t Word() { return Byte() | (static_cast<uint32_t>(Byte()) << 8); }
    // Cuts the request to the bytes left: with 10 bytes of input and the offset at 8, asking for
    // 500 returns 2. The inner minimum keeps the subtraction from wrapping.
    std::string Bytes(size_t n) {
        n = std::min(n, m_size - std::min(m_offset, m_size));
        std::string out(reinterpret_cast<const char*>(m_data + m_offset), n);
        m_offset += n;
        return out;
    }

  private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset = 0;
};

// The small ranges make later commands likely to hit a tunnel that an earlier one opened. Token
// 0x83 with rule 6 gives chain "12,0", receive token 3 and index 2. The chain depends on the
// token's lowest bit, which the modulo keeps, so a given receive token always comes with the same
// chain.
SCaptureDeviceCommand Tunnel(int32_t type, uint8_t token, uint8_t rule) {
    SCaptureDeviceCommand command;
    command.Type = type;
    command.DeviceID = 4242;
    command.MonitorsChain = token & 1 ? u"12,0" : u"0";
    command.Index = rule % 4;
    command.ReceiveToken = token % 8;
    return command;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The logger, manager and provider are declared outside the inner block because the device is
    // given their plain addresses and must go first.
    CDiscardingLogger logger;
    CForwardingManager manager;
    CScriptedProvider provider;
    provider.SetAddresses({{u"eth9", "10.9.0.1"}, {u"lo", "127.0.0.1"}});
    provider.interfaces->Update();
    {
        CStickyPtr<CTestCaptureDevice> device = MakeSticky<CTestCaptureDevice>();
        device->SetMessagingManagement(&manager);
        device->SetLogger(&logger);
        device->InitIdentity();
        device->PrepareDevice(true);
        // Four rules to match the four values of Index. The first three differ only in Protocol,
        // and the last has port 0, which is no usable destination.
        SForwardingRule tcp;
        tcp.Address = u"127.0.0.1";
        tcp.PortNumber = 8080;
        tcp.Protocol = 1;
        SForwardingRule udp = tcp;
        udp.Protocol = 2;
        SForwardingRule any = tcp;
        any.Protocol = 0;
        SForwardingRule bad = tcp;
        bad.PortNumber = 0;
        device->Rules().ForwardingRules = {tcp, udp, any, bad};
        device->SetForwardingConnectionsProvider(&provider);

        CReader in(data, size);
        // The modulo turns every byte into a valid step, so no input is wasted on unknown kinds.
        for (size_t step = 0; step < kMaxSteps && !in.Empty(); ++step) {
            switch (in.Byte() % 8) {
                case 0: {
                    const uint8_t token = in.Byte();
                    const SCaptureDeviceCommand command = Tunnel(kCommandConnect, token, in.Byte());
                    // Set before the command runs, because the provider copies it into each
                    // connection as it is made. The top bit does not change the receive token:
                    // 0x02 and 0x82 name the same tunnel, but connecting fails for the second.
                    provider.connectResult = (token & 0x80) == 0;
                    device->HandleCommand(nullptr, &command);
                    break;
                }
                case 1: {
                    SCaptureDeviceCommand command = Tunnel(kCommandSend, in.Byte(), in.Byte());
                    // Must outlive HandleCommand(), since BinaryData points into it. The length is
                    // at most 65535 and is cut to the input left.
                    const std::string payload = in.Bytes(in.Word());
                    command.BinaryData = reinterpret_cast<const uint8_t*>(payload.data());
                    command.BinaryDataSize = static_cast<int32_t>(payload.size());
                    device->HandleCommand(nullptr, &command);
                    break;
                }
                // Nothing here requires an earlier connect, so unknown tunnels and repeated
                // disconnects are covered too.
                case 2: {
                    const SCaptureDeviceCommand command = Tunnel(kCommandDisconnect, in.Byte(), in.Byte());
                    device->HandleCommand(nullptr, &command);
                    break;
                }
                case 3: {
                    // Also keeps the modulo below from dividing by zero.
                    if (provider.connections.empty()) break;
                    FakeWrappedConnection* connection =
                        provider.connections[in.Byte() % provider.connections.size()].get();
                    const int32_t event = in.Byte() % 5;
                    // The chunk is queued before the event is raised, so the agent finds the data
                    // when it reads.
                    if (event == ceDataToRead) connection->AddChunk(in.Bytes(in.Word()));
                    // Zero room stands for a target that takes no more data for now, which makes
                    // the agent cope with unsent bytes.
                    connection->room = (in.Byte() & 1) ? 0 : 262104;
                    // Connections are not removed from the provider's list, so an event may also
                    // arrive for one that was already disconnected.
                    CForwardingEventRouter::Instance().ManageConnectionProtocol(
                        false, "127.0.0.1", "127.0.0.1", 8080, "", 0, connection, event, &provider);
                    break;
                }
                case 4: {
                    const std::string bytes = in.Bytes(in.Word());
                    SBinaryPacketFields packet;
                    // Parse() returns 0 on success, so only well-formed packets reach the device.
                    if (packet.Parse(reinterpret_cast<const uint8_t*>(bytes.data()),
                                     static_cast<uint32_t>(bytes.size())) == 0)
                        device->HandleBinaryPacket(&packet);
                    break;
                }
                case 5: {
                    if (provider.receivers.empty()) break;
                    IPacketsReceiver* receiver =
                        provider.receivers[in.Byte() % provider.receivers.size()].Get();
                    const std::string datagram = in.Bytes(in.Word());
                    // An empty datagram is skipped, so ProcessPacket() is given at least one byte
                    // here.
                    if (datagram.empty()) break;
                    CForwardingEventRouter::Instance().ProcessPacket(
                        receiver, &provider, "127.0.0.1", 8080, datagram.data(),
                        static_cast<int32_t>(datagram.size()), nullptr);
                    break;
                }
                case 6:
                    // Runs 0 to 63 idle ticks directly, without waiting for a timer.
                    for (uint8_t tick = in.Byte() % 64; tick > 0; --tick) device->GetUDPAgents().TaskAction();
                    break;
                default:
                    manager.receivers = in.Byte() & 1;  // the requester takes, or refuses, what comes
                    // Runs after the receivers switch is set, so the retry meets the new answer.
                    // The task is picked by its name, so this text must match the name it is
                    // scheduled under.
                    manager.scheduler.RunNamed("port forwarding data retry");
                    break;
            }
        }
        // The sizes must be equal: a larger one would send a reader past the attachment, a smaller
        // one would lose data.
        for (const auto& message : manager.messages) {
            if (message.Message.BinaryDataSize != static_cast<int32_t>(message.Attachment.size()))
                __builtin_trap();
        }
        device->Terminate();
    }
    // The router is shared by the whole process, so a registration left behind would reach into
    // the next input after this provider and its connections are gone. The count is read once the
    // device's block has ended, so its release is included.
    if (CForwardingEventRouter::Instance().GetRegisteredCount() != 0) __builtin_trap();
    return 0;
}
