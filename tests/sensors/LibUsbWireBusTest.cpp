/*
 * Tests CWinUSBWireConnection on top of CLibUsbWireBus, with FakeLibUsb in place of the USB
 * library. Each test adds devices to the fake, connects through a spec, and then feeds, stalls or
 * removes transfers to see what Send, Receive and Reconnect return. The fake's counts of opens,
 * closes and pending transfers show whether handles and transfers are given back, and the memory
 * logger shows which failures are reported. The last test covers the registration through which a
 * spec string leads to such a connection.
 */
#include <gtest/gtest.h>

#include "tests/support/WaitUntil.h"

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/ErrorCodes.h"
#include "sensors/WinUSBWireConnection.h"
#include "sensors/usb/LibUsbWireBus.h"
#include "tests/sensors/doubles/FakeLibUsb.h"
#include "tests/support/MemoryLogger.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
constexpr uint16_t kVendor = 0x1D6B;
constexpr uint16_t kProduct = 0x0104;
constexpr uint8_t kBulk = LIBUSB_TRANSFER_TYPE_BULK;
constexpr uint8_t kInterrupt = LIBUSB_TRANSFER_TYPE_INTERRUPT;

// The order in which devices are tried follows Bus and Address, not the order in which a test adds
// them.
FakeLibUsb::SDevice Coordinator(uint8_t bus, uint8_t address,
                                std::vector<FakeLibUsb::SInterface> interfaces) {
    FakeLibUsb::SDevice device;
    device.Vendor = kVendor;
    device.Product = kProduct;
    device.Bus = bus;
    device.Address = address;
    device.Interfaces = std::move(interfaces);
    return device;
}

// One interface with a bulk OUT 0x02 and a bulk IN 0x81 (after an interrupt IN, which is never a pipe).
std::vector<FakeLibUsb::SInterface> Bulk(uint8_t number = 0) {
    // In USB endpoint addresses the top bit marks IN, so 0x83 and 0x81 are read endpoints while
    // 0x02 and 0x04 are write endpoints. The second bulk OUT, 0x04, is there to lose against 0x02.
    return {{number, {{0x83, kInterrupt}, {0x02, kBulk}, {0x81, kBulk}, {0x04, kBulk}}}};
}

std::u16string Num(int value) {
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
    return test_support::WaitUntil(condition, timeoutMs);
}

class LibUsbWireBusTest : public ::testing::Test {
  protected:
    // With interface -1 the bus looks for the first interface that has both bulk directions; any
    // number given here is taken without that search. The connection uses the fixture's m_usb and
    // m_logger, so it has to be gone before they are.
    CStickyPtr<CWinUSBWireConnection> Make(int32_t interface = -1) {
        SWireSpec spec;
        spec.Kind = SWireSpec::EKind::kUsb;
        spec.VendorId = kVendor;
        spec.ProductId = kProduct;
        spec.Interface = interface;
        auto connection = MakeSticky<CWinUSBWireConnection>(std::make_unique<CLibUsbWireBus>(spec, m_usb));
        connection->SetLogger(&m_logger);
        return connection;
    }

    FakeLibUsb m_usb;
    CMemoryLogger m_logger{kLogLevelChatter};
};

TEST_F(LibUsbWireBusTest, FirstMatchingDeviceInBusOrderWithTheFirstBulkEndpoints) {
    FakeLibUsb::SDevice other = Coordinator(1, 1, Bulk());
    other.Product = 0x9999;
    m_usb.AddDevice(other);
    const size_t later = m_usb.AddDevice(Coordinator(2, 5, Bulk()));
    // Added last but on bus 1, so it comes before the device on bus 2. Its interface 0 has an
    // interrupt endpoint only, which leaves interface 1 to be claimed.
    const size_t first =
        m_usb.AddDevice(Coordinator(1, 9, {{0, {{0x85, kInterrupt}}}, {1, Bulk(1)[0].Endpoints}}));
    auto connection = Make();
    ASSERT_TRUE(connection->Connect());
    EXPECT_EQ(connection->GetConnectionState(), 3);
    EXPECT_EQ(m_usb.Device(first).Opens, 1) << "both pipes share one handle";
    EXPECT_EQ(m_usb.Device(first).Claimed, std::vector<int>({1}))
        << "the first interface with bulk OUT and IN";
    EXPECT_EQ(m_usb.Device(later).Opens, 0);

    const uint8_t query[6] = {1, 3, 0, 0, 0, 0};
    ASSERT_EQ(connection->Send(query, 6), 6);
    ASSERT_EQ(m_usb.Written().size(), 1u);
    EXPECT_EQ(m_usb.Written()[0].Endpoint, 0x02);
    EXPECT_EQ(m_usb.Written()[0].Data, Bytes(query, query + 6));

    m_usb.PushIn({1, 2, 3, 4, 5, 6, 7, 8});
    uint8_t buffer[64];
    // One transfer of 8 bytes serves two calls: the first takes 6, and the remaining 7 and 8 are
    // kept for the second instead of being lost.
    EXPECT_EQ(connection->Receive(buffer, 6), 6);
    EXPECT_EQ(connection->Receive(buffer, 64), 2);
    EXPECT_EQ(buffer[1], 8);
    m_usb.PushIn({});
    EXPECT_EQ(connection->Receive(buffer, 64), 0) << "a zero-length transfer";

    connection->Disconnect();
    EXPECT_EQ(m_usb.Device(first).Closes, 1);
    EXPECT_EQ(m_usb.Device(first).Releases, 1);
    EXPECT_EQ(connection->GetConnectionState(), 1);
}

TEST_F(LibUsbWireBusTest, ADeviceWithoutAReadPipeIsSkippedAndClosed) {
    const size_t writeOnly = m_usb.AddDevice(Coordinator(1, 1, {{0, {{0x01, kBulk}}}}));
    const size_t whole = m_usb.AddDevice(Coordinator(1, 2, Bulk()));
    // The spec's interface 0 is taken as it is, so the first device opens with its write pipe only.
    auto connection = Make(0);
    ASSERT_TRUE(connection->Connect());
    EXPECT_EQ(m_usb.Device(writeOnly).Opens, 1);
    EXPECT_EQ(m_usb.Device(writeOnly).Closes, 1) << "its write pipe was closed again";
    EXPECT_EQ(m_usb.Device(whole).Opens, 1);
    connection->Disconnect();
}

TEST_F(LibUsbWireBusTest, DevicesThatCannotBeOpenedOrClaimedAreSkipped) {
    FakeLibUsb::SDevice busy = Coordinator(1, 1, Bulk());
    busy.ClaimResult = LIBUSB_ERROR_BUSY;
    const size_t claimFails = m_usb.AddDevice(busy);
    FakeLibUsb::SDevice denied = Coordinator(1, 2, Bulk());
    denied.OpenResult = LIBUSB_ERROR_ACCESS;
    m_usb.AddDevice(denied);
    auto connection = Make();
    EXPECT_FALSE(connection->Connect());
    // Each open needs its close even when the claim fails, or the handle would leak.
    EXPECT_EQ(m_usb.Device(claimFails).Closes, m_usb.Device(claimFails).Opens);
    m_usb.AddDevice(Coordinator(3, 1, Bulk()));
    // The third device was added after the failed Connect, so it can only be found if Reconnect
    // lists the devices again.
    EXPECT_EQ(connection->Reconnect(), IWireConnection::kReconnected) << "enumerated anew";
}

TEST_F(LibUsbWireBusTest, ReadFailuresAreLoggedAndGiveMinusOne) {
    struct Case {
        const char* name;
        std::function<void(FakeLibUsb&)> feed;
        int error;
    };
    const Case cases[] = {
        {"over 64 KiB",
         [](FakeLibUsb& u) { u.PushIn(Bytes(CWinUSBWireConnection::kMaxTransferSize + 1, 7)); },
         platform::kErrorMessageSize},
        {"overflow",
         [](FakeLibUsb& u) { u.PushIn(Bytes(CWinUSBWireConnection::kMaxTransferSize + 4096, 7)); },
         platform::kErrorMessageSize},
        {"stall", [](FakeLibUsb& u) { u.PushInStatus(LIBUSB_TRANSFER_STALL); }, EPIPE},
        {"no device", [](FakeLibUsb& u) { u.PushInStatus(LIBUSB_TRANSFER_NO_DEVICE); },
         platform::kErrorDeviceNotConnected},
    };
    m_usb.AddDevice(Coordinator(1, 1, Bulk()));
    for (const Case& c : cases) {
        // Clearing the log for each case makes sure that Find cannot return the record of an
        // earlier failure.
        m_logger.Clear();
        auto connection = Make();
        ASSERT_TRUE(connection->Connect()) << c.name;
        c.feed(m_usb);
        uint8_t buffer[6];
        EXPECT_EQ(connection->Receive(buffer, 6), -1) << c.name;
        const auto record = m_logger.Find(u"Error in reading from USB wire");
        EXPECT_EQ(record.Level, kLogLevelFailure) << c.name;
        EXPECT_EQ(CMemoryLogger::Parameter(record, u"Error Number"), Num(c.error)) << c.name;
    }
}

TEST_F(LibUsbWireBusTest, StalledWriteTimesOutAfterAboutTwoSeconds) {
    m_usb.AddDevice(Coordinator(1, 1, Bulk()));
    auto connection = Make();
    ASSERT_TRUE(connection->Connect());
    m_usb.SetOutStalled(true);
    const uint8_t data[6] = {1, 3, 0, 0, 0, 0};
    const auto start = Clock::now();
    // A timeout gives 0 bytes sent, unlike a failed read, which gives -1.
    EXPECT_EQ(connection->Send(data, 6), 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(seconds, 1.5);
    EXPECT_LE(seconds, 6.0);
    EXPECT_EQ(m_logger.Find(u"Failed to wait for USB write event").Level, kLogLevelFailure);
    // The stalled transfer must not stay in flight after Send has returned, because the caller's
    // buffer may be gone by then.
    EXPECT_EQ(m_usb.Pending(), 0);
}

TEST_F(LibUsbWireBusTest, DisconnectCancelsAWaitingReceiveAtOnce) {
    const size_t device = m_usb.AddDevice(Coordinator(1, 1, Bulk()));
    auto connection = Make();
    ASSERT_TRUE(connection->Connect());
    std::promise<Clock::time_point> returned;
    // Starts at a value that Receive is not expected to return, so the later 0 has to come from
    // the call. It is read only after join, so it needs no lock.
    int32_t result = 99;
    std::thread reader([&] {
        uint8_t buffer[6];
        result = connection->Receive(buffer, 6);
        returned.set_value(Clock::now());
    });
    // Waits until the read is really in flight; otherwise Disconnect could run first and the test
    // would not exercise the cancelling.
    ASSERT_TRUE(WaitUntil([&] { return m_usb.Pending() == 1; }));
    const auto start = Clock::now();
    connection->Disconnect();
    // The reader takes the time itself right after Receive returns, so the cost of joining the
    // thread is not measured.
    const auto left = returned.get_future().get();
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(left - start).count(), 100);
    EXPECT_EQ(m_usb.Pending(), 0);
    EXPECT_EQ(m_usb.Device(device).Closes, 1);
    // A read cancelled by Disconnect is an orderly end and leaves no record in the log.
    EXPECT_EQ(m_logger.Count(), 0u);
}

TEST_F(LibUsbWireBusTest, UnplugAndReplugRecover) {
    const size_t device = m_usb.AddDevice(Coordinator(1, 1, Bulk()));
    auto connection = Make();
    ASSERT_TRUE(connection->Connect());
    m_usb.RemoveDevice(device);
    uint8_t buffer[6];
    EXPECT_EQ(connection->Receive(buffer, 6), -1);
    // While no matching device is present Reconnect fails, but the connection stays usable: the
    // next call finds the device under its new address 4.
    EXPECT_EQ(connection->Reconnect(), IWireConnection::kReconnectFailed);
    m_usb.AddDevice(Coordinator(1, 4, Bulk()));
    EXPECT_EQ(connection->Reconnect(), IWireConnection::kReconnected);
    m_usb.PushIn({9});
    EXPECT_EQ(connection->Receive(buffer, 6), 1);
}

TEST(UsbWireBackendTest, RegisteredBackendMakesUsbConnections) {
    std::string error;
    RegisterUsbWireBackend();
    CStickyPtr<IWireConnection> wire = CreateWireConnection("usb:1d6b:0104:1", nullptr, &error);
    ASSERT_TRUE(wire) << error;
    EXPECT_EQ(wire->GetConnectionState(), 1);
    // Without a creator a USB spec gives an empty pointer and an error text. The creator is set
    // apart from any connection, so a later test that needs it has to register it again.
    SetUsbWireBusCreator(nullptr);
    EXPECT_FALSE(CreateWireConnection("usb:1d6b:0104", nullptr, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
