/*
 * Tests the bridge between a sensor's UART and TCP clients, with real sockets on the loopback
 * address and recording doubles for the wire. A report of parameter 37 makes the device listen on
 * that port; client bytes then collect in an output queue, and a delayed task sends them to the
 * wire in messages of at most 96 bytes. Bytes from the sensor go to the connected clients and into
 * an input queue. Most tests use a manual scheduler, so a send runs only when the test asks for it
 * and its delay can be read as a number. The routes live in a process-wide router, so each test
 * must stop its bridge before the next one starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Encodings.h"
#include "foundation/ManualResetEvent.h"
#include "foundation/Scheduler.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "sensors/WSDevice.h"
#include "sensors/WSDevicesMap.h"
#include "sensors/WSParameterCatalog.h"
#include "sensors/WSUartPortRouter.h"
#include "tests/network/doubles/PollingLoop.h"
#include "tests/sensors/doubles/SensorDoubles.h"
#include "tests/support/ShellPipe.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Has to equal the name under which the device schedules its send, because the tests find the
// queued runs by it.
constexpr const char* kSendTask = "send uart to sensor";
constexpr uint16_t kAddress = 0x1234;

// Feeds one report to the device as if it came from the wire. The size field is one byte, so data
// may hold at most 255 bytes; the change list is thrown away because these tests look only at the
// bridge.
void Report(CWSDevice& device, uint8_t index, const Bytes& data) {
    SWireFrameHeader header;
    header.Command = wcReport;
    header.Index = index;
    header.Size = static_cast<uint8_t>(data.size());
    header.Address = device.GetAddress();
    CWSParameterChanges changes;
    device.HandleReport(header, data.data(), changes);
}

// Low byte first, as two-byte parameters are stored: 0x1234 gives 34 12. Values above 65535 do not
// fit.
Bytes U16(uint32_t value) {
    return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}

// The pattern repeats every 26 bytes, which does not divide the 96 bytes of a message, so two
// swapped full messages would show in a comparison.
Bytes Pattern(size_t n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>('A' + i % 26);
    return bytes;
}

std::string Hex(const Bytes& bytes) {
    return BytesToHexString(bytes.data(), bytes.size(), 0);
}

// Runs the Python client of the bridge in the background; its output is the future's value.
std::future<SShellResult> RunClient(const std::string& arguments) {
    const std::string command =
        "python3 " + SourcePath("tests/sensors/scripts/uart_tcp_client.py") + " " + arguments;
    // The command is captured by value because the task can outlive this function. The future from
    // std::async also waits for the task in its destructor, so no client outlives its test.
    return std::async(std::launch::async, [command] { return RunShellWithInput(command, "", 20); });
}

class UartBridgeTest : public ::testing::Test {
  protected:
    UartBridgeTest() {
        provider.SetSocketObjectFactory(GetTransportObjectFactory());
        provider.SetSocketTrafficListener(&traffic);
    }
    void SetUp() override {
        ASSERT_TRUE(IsToolAvailable("python3"));
        device->SetBridgeServices(&sender, &provider, &scheduler);
    }
    // Stops the bridge while the services it points to still exist, then checks that no route is
    // left for the next test to find.
    void TearDown() override {
        device->StopUartBridge();
        EXPECT_EQ(0, CWSUartPortRouter::Instance().GetRouteCount());
    }

    // A port that was free a moment ago.
    uint16_t FreePort() {
        // Port 0 lets the system choose, and the chosen number is written back to the variable.
        // The listener is closed again so that the device can take the port.
        uint32_t port = 0;
        CStickyPtr<IConnectionsListener> listener =
            provider.CreateConnectionsServer("127.0.0.1", &port, &CWSUartPortRouter::Instance());
        EXPECT_TRUE(listener);
        if (listener) listener->Disconnect();
        return static_cast<uint16_t>(port);
    }
    // Gives 0 both for an empty queue and for one that does not exist yet.
    int32_t Queued() {
        CStickyPtr<CSafeStreamBuffer> queue = device->GetUartOutputQueue();
        return queue ? queue->GetDataSize() : 0;
    }

    // The order matters at destruction, which runs backwards: the device goes first, then the
    // scheduler, sender and provider it was given as plain pointers, and the traffic listener
    // last, after the loop that uses it.
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    PollingLoop loop{&traffic};
    RecordingWiredSender sender;
    ManualScheduler scheduler;
    CStickyPtr<CWSDevice> device = MakeSticky<CWSDevice>(kAddress);
};

TEST(UartSendDelay, WaitsForTheCharactersAMessageLacksThenAWholeMessage) {
    // The third field tells whether this is the first send after idle. That one waits only for the
    // characters still lacking, so a filling message can complete; later ones wait for the time of
    // a whole message, whatever is queued. A character counts as 8 bits, or 8,000,000 / baud
    // microseconds, and the multiplication comes before the division: 86 * 8,000,000 / 9600 is
    // 71,666, while rounding per character would give 71,638.
    struct Case {
        int32_t waiting;
        uint32_t baudIndex;
        bool first;
        int64_t delayUs;
    } const cases[] = {
        {10, 0, true, 71'666},                      // (96 - 10) * 8,000,000 / 9600
        {250, 4, true, 0},                          // a full message goes at once
        {96, 4, true, 0},       {95, 4, true, 69},  // one character at 115200
        {250, 4, false, 6'666},                     // 96 * 8,000,000 / 115200
        {1, 2, false, 20'000},                      // 38400, the rate when parameter 12 is absent
        {10, 5, true, -1},                          // no such rate: nothing is sent
        {10, 65535, false, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.delayUs, CWSDevice::GetUartSendDelay(c.waiting, c.baudIndex, c.first))
            << c.waiting << " " << c.baudIndex << " " << c.first;
    }
}

TEST_F(UartBridgeTest, ListenerFollowsParameter37AndClosesItsClientsWhenItChanges) {
    const uint16_t first = FreePort();
    Report(*device, wspUartTcpPort, U16(first));
    EXPECT_TRUE(device->IsUartListening());
    EXPECT_EQ(first, device->GetUartTcpPort());
    EXPECT_EQ(device.Get(), CWSUartPortRouter::Instance().Find(first).Get());

    // A report without parameter 37, or with the same port, changes nothing.
    Report(*device, wspDeviceName, {'x'});
    Report(*device, wspUartTcpPort, U16(first));
    EXPECT_TRUE(device->IsUartListening());

    std::future<SShellResult> client = RunClient("recv " + std::to_string(first) + " 5");
    // The port may change only after the device has counted the client, or the client might never
    // have been connected to the old port.
    ASSERT_TRUE(WaitUntil([&] { return device->GetUartClientCount() == 1; }));

    const uint16_t second = FreePort();
    Report(*device, wspUartTcpPort, U16(second));
    // The client prints the received bytes in hex, none here, and then how the connection stood.
    // get() blocks until the client has finished.
    EXPECT_EQ("\neof\n", client.get().output);  // the old port's client was disconnected
    EXPECT_TRUE(device->IsUartListening());
    EXPECT_FALSE(CWSUartPortRouter::Instance().Find(first));
    EXPECT_EQ(0, device->GetUartClientCount());

    // Port 0 turns the bridge off instead of asking for some free port.
    Report(*device, wspUartTcpPort, U16(0));
    EXPECT_FALSE(device->IsUartListening());
    EXPECT_EQ(0, CWSUartPortRouter::Instance().GetRouteCount());
    // Python exits with 1 when the connection raises an exception, and echo turns that exit code
    // into the output compared below.
    const SShellResult refused =
        RunShellWithInput("python3 -c \"import socket,sys; socket.create_connection(('127.0.0.1'," +
                              std::to_string(second) + "),timeout=2)\" 2>/dev/null; echo $?",
                          "", 10);
    EXPECT_EQ("1\n", refused.output);  // nothing listens any more
}

TEST_F(UartBridgeTest, SensorBytesGoToEveryClientAndToTheInputQueue) {
    const uint16_t port = FreePort();
    Report(*device, wspUartTcpPort, U16(port));
    std::future<SShellResult> a = RunClient("recv " + std::to_string(port) + " 5");
    std::future<SShellResult> b = RunClient("recv " + std::to_string(port) + " 5");
    // Both clients must be counted before the bytes arrive, because a client that joins later
    // would miss them.
    ASSERT_TRUE(WaitUntil([&] { return device->GetUartClientCount() == 2; }));

    Report(*device, kWireIndexUart, {'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ("68656c6c6f\nopen\n", a.get().output);
    EXPECT_EQ("68656c6c6f\nopen\n", b.get().output);
    // The table is not touched by UART bytes.
    EXPECT_FALSE(device->GetParameters().Get(kWireIndexUart));

    std::string served;
    // The callback's result decides what happens to the bytes: true consumes them, false leaves
    // them queued.
    EXPECT_TRUE(device->ServeUartInput([&](const uint8_t* data, int32_t n) {
        served.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        return true;
    }));
    EXPECT_EQ("hello", served);
    // Served bytes are consumed: the next reader gets nothing.
    int32_t again = -1;
    // The starting value -1 tells a callback run with 0 bytes apart from one that was not run at
    // all.
    device->ServeUartInput([&](const uint8_t*, int32_t n) {
        again = n;
        return true;
    });
    EXPECT_EQ(0, again);
}

TEST_F(UartBridgeTest, SensorBytesWithoutClientsStillCollectAndUnsentRepliesKeepThem) {
    // No port has been reported, so there is no listener and no client, yet the bytes are kept for
    // the input reader.
    Report(*device, kWireIndexUart, {1, 2, 3});
    // The callback refuses the bytes, as when a reply could not be sent. The call returns false
    // and the next reader gets the same three bytes.
    EXPECT_FALSE(device->ServeUartInput([](const uint8_t*, int32_t) { return false; }));
    Bytes served;
    EXPECT_TRUE(device->ServeUartInput([&](const uint8_t* data, int32_t n) {
        served.assign(data, data + n);
        return true;
    }));
    EXPECT_EQ((Bytes{1, 2, 3}), served);
}

TEST_F(UartBridgeTest, FirstClientBytesWaitForTheCharactersAFullMessageLacks) {
    // The rate is reported before the port, so it is in place when the first client bytes are
    // timed.
    Report(*device, wspUartBaudRate, U16(0));  // 9600 baud
    const uint16_t port = FreePort();
    Report(*device, wspUartTcpPort, U16(port));
    std::future<SShellResult> client =
        RunClient("send " + std::to_string(port) + " " + Hex(Pattern(10)) + " 3");
    // The bytes are queued first and the paced send is scheduled right after, on the polling thread.
    ASSERT_TRUE(WaitUntil([&] { return Queued() == 10 && !scheduler.RunsOf(kSendTask, 0).empty(); }));

    const std::vector<ManualScheduler::SRun> runs = scheduler.RunsOf(kSendTask, 0);
    ASSERT_EQ(1u, runs.size());
    // With 10 bytes waiting, 86 are lacking, and 86 * 8,000,000 / 9600 microseconds is 71,666.
    EXPECT_EQ(71'666, runs[0].DelayUs);
    // Runs the task at once on this thread, so the test does not wait for the delay. What has
    // arrived by then is sent, even if it is less than a full message.
    ASSERT_TRUE(scheduler.RunOne(kSendTask, 0));
    const std::vector<RecordingWiredSender::SFrame> frames = sender.Frames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(wcSet, frames[0].Command);
    EXPECT_EQ(kWireIndexUart, frames[0].Index);
    EXPECT_EQ(kAddress, frames[0].Address);
    EXPECT_EQ(Pattern(10), frames[0].Data);
    EXPECT_TRUE(scheduler.RunsOf(kSendTask, 0).empty());  // nothing left: not re-armed
    // The bridge is stopped before the client is awaited, since closing the connection is what
    // gives the client its eof.
    device->StopUartBridge();
    EXPECT_EQ("eof\n", client.get().output);
}

TEST_F(UartBridgeTest, QueuedBytesLeaveInFullMessagesOneCharacterTimeApart) {
    Report(*device, wspUartBaudRate, U16(4));  // 115200 baud
    const uint16_t port = FreePort();
    Report(*device, wspUartTcpPort, U16(port));
    // 250 bytes make two full messages of 96 and a rest of 58.
    const Bytes payload = Pattern(250);
    std::future<SShellResult> client = RunClient("send " + std::to_string(port) + " " + Hex(payload) + " 1");
    // The bytes are queued first and the paced send is scheduled right after, on the polling thread.
    ASSERT_TRUE(WaitUntil([&] { return Queued() == 250 && !scheduler.RunsOf(kSendTask, 0).empty(); }));

    std::vector<int64_t> delays;
    Bytes sent;
    // Three rounds are enough; the two spare ones let a surplus send show up in the sizes and
    // delays.
    for (int i = 0; i < 5; ++i) {
        const std::vector<ManualScheduler::SRun> runs = scheduler.RunsOf(kSendTask, 0);
        if (runs.empty()) break;
        ASSERT_EQ(1u, runs.size());  // never more than one paced send queued
        // The delay is read before the run, because running the task takes it off the list and may
        // queue the next one.
        delays.push_back(runs[0].DelayUs);
        ASSERT_TRUE(scheduler.RunOne(kSendTask, 0));
    }
    std::vector<size_t> sizes;
    for (const RecordingWiredSender::SFrame& frame : sender.Frames()) {
        sizes.push_back(frame.Data.size());
        sent.insert(sent.end(), frame.Data.begin(), frame.Data.end());
    }
    EXPECT_EQ((std::vector<size_t>{96, 96, 58}), sizes);
    EXPECT_EQ(payload, sent);
    ASSERT_EQ(3u, delays.size());
    // TCP may deliver the payload in pieces, so the first delay depends on how much had arrived
    // when the send was scheduled. With a single byte it is the time of 95 characters, about 6,597
    // microseconds, and with 96 or more it is 0.
    EXPECT_LE(delays[0], 95 * 8'000'000 / 115'200);  // the first waits at most for a message's lack
    EXPECT_EQ(6'666, delays[1]);
    EXPECT_EQ(6'666, delays[2]);
    client.get();
}

TEST_F(UartBridgeTest, AnUnknownBaudRateKeepsTheBytesQueued) {
    Report(*device, wspUartBaudRate, U16(5));
    const uint16_t port = FreePort();
    Report(*device, wspUartTcpPort, U16(port));
    std::future<SShellResult> client = RunClient("send " + std::to_string(port) + " 010203 1");
    // Once the bytes are queued, the missing rate must have kept the send from being scheduled.
    // The delay function gives -1 for index 5, as in the table above.
    ASSERT_TRUE(WaitUntil([&] { return Queued() == 3; }));
    EXPECT_TRUE(scheduler.Runs().empty());
    EXPECT_TRUE(sender.Frames().empty());
    client.get();
}

TEST_F(UartBridgeTest, ClientsBeyondTheLimitAreDisconnected) {
    const uint16_t port = FreePort();
    Report(*device, wspUartTcpPort, U16(port));
    // The client is asked for two connections more than the device accepts, and its output has to
    // name exactly these two.
    const int32_t extra = 2;
    std::future<SShellResult> clients =
        RunClient("many " + std::to_string(port) + " " + std::to_string(CWSDevice::kMaxUartClients + extra) +
                  " " + std::to_string(extra));
    EXPECT_EQ(std::to_string(extra) + "\n", clients.get().output);
}

TEST_F(UartBridgeTest, TwoSensorsAskingForOnePortLeaveTheSecondWithoutListener) {
    const uint16_t port = FreePort();
    Report(*device, wspUartTcpPort, U16(port));
    CStickyPtr<CWSDevice> other = MakeSticky<CWSDevice>(kAddress + 1);
    other->SetBridgeServices(&sender, &provider, &scheduler);
    // The port already belongs to the first sensor. The second gets no listener, and the existing
    // route must not be redirected to it.
    Report(*other, wspUartTcpPort, U16(port));
    EXPECT_FALSE(other->IsUartListening());
    EXPECT_EQ(device.Get(), CWSUartPortRouter::Instance().Find(port).Get());
    // Stopping the second bridge must not take away the first one's route. It is stopped by hand
    // because TearDown handles only the fixture's device.
    other->StopUartBridge();
    EXPECT_TRUE(device->IsUartListening());
}

TEST_F(UartBridgeTest, RemovingTheSensorCancelsItsPacedSendAndClosesTheBridge) {
    // The baseline is taken before the map and its sensor exist, so the last check finds a
    // reference that either of them kept.
    const int32_t senderRefs = sender.Refs();
    CStickyPtr<CWSDevicesMap> map = MakeSticky<CWSDevicesMap>(&sender);
    map->SetScheduler(&scheduler);
    map->SetConnectionsProvider(&provider);
    const uint16_t port = FreePort();
    const Bytes portValue = U16(port);
    SWireFrameHeader header;
    header.Command = wcReport;
    header.Index = wspUartTcpPort;
    header.Size = 2;
    header.Address = 0x2A51;
    map->ProcessWireMessage(header, portValue.data());
    // This pointer keeps the sensor alive after its removal, so its state can still be examined.
    CStickyPtr<CWSDevice> sensor = map->FindDevice(0x2A51);
    ASSERT_TRUE(sensor);
    ASSERT_TRUE(sensor->IsUartListening());

    std::future<SShellResult> client = RunClient("send " + std::to_string(port) + " 0102 5");
    // The removal has to happen while a send is pending; otherwise there would be nothing to
    // cancel.
    ASSERT_TRUE(WaitUntil([&] { return !scheduler.RunsOf(kSendTask, 0).empty(); }));
    EXPECT_TRUE(map->RemoveDevice(0x2A51));
    EXPECT_TRUE(scheduler.RunsOf(kSendTask, 0).empty());
    EXPECT_FALSE(sensor->IsUartListening());
    EXPECT_EQ(0, CWSUartPortRouter::Instance().GetRouteCount());
    EXPECT_EQ("eof\n", client.get().output);
    // The map and the sensor both had access to the sender, so both let go before the references
    // are counted.
    map->Shutdown();
    sensor = nullptr;
    EXPECT_EQ(senderRefs, sender.Refs());  // the removed sensor let go of the sender
}

// The whole path with the real scheduler on a thread of its own: bytes from a TCP client reach the
// wire in paced messages.
TEST_F(UartBridgeTest, ClientBytesReachTheWireThroughTheRealScheduler) {
    CStickyPtr<CScheduler> real = MakeSticky<CScheduler>();
    // The device from SetUp is tied to the manual scheduler, so it is stopped and replaced by one
    // that gets the real scheduler.
    device->StopUartBridge();
    device = MakeSticky<CWSDevice>(kAddress);
    device->SetBridgeServices(&sender, &provider, real.Get());
    std::atomic<bool> stop{false};
    CManualResetEvent wake;
    // Waits in steps of 10 so that the stop flag is looked at regularly; without it the join below
    // could hang.
    std::thread polling([&] {
        while (!stop.load()) real->Wait(&wake, 10);
    });

    Report(*device, wspUartBaudRate, U16(4));
    const uint16_t port = FreePort();
    Report(*device, wspUartTcpPort, U16(port));
    const Bytes payload = Pattern(250);
    std::future<SShellResult> client = RunClient("send " + std::to_string(port) + " " + Hex(payload) + " 1");
    // The result is stored and asserted only after the join: a failed ASSERT returns at once, and
    // destroying a thread that is still joinable ends the whole program.
    const bool bAll = WaitUntil([&] {
        size_t total = 0;
        for (const RecordingWiredSender::SFrame& frame : sender.Frames()) total += frame.Data.size();
        return total >= payload.size();
    });
    stop.store(true);
    polling.join();
    // Stopped here and not only in TearDown, because the scheduler is a local object and is
    // released when the test body ends.
    device->StopUartBridge();
    ASSERT_TRUE(bAll);
    Bytes sent;
    for (const RecordingWiredSender::SFrame& frame : sender.Frames()) {
        EXPECT_LE(frame.Data.size(), 96u);
        sent.insert(sent.end(), frame.Data.begin(), frame.Data.end());
    }
    EXPECT_EQ(payload, sent);
    client.get();
}

}  // namespace
