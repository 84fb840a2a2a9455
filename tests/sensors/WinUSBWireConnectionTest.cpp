/*
 * Tests CWinUSBWireConnection against coordinators simulated by a separate process, and the parser
 * that turns a wire spec into a connection. The two processes meet in a temporary directory: the
 * connection looks there for pipes, while the test orders faults and transfers from the simulator
 * and reads its counters. Because the simulator works at its own pace, the tests wait for a
 * counter such as read_connected before they rely on a pipe. State 1 is seen before Connect and
 * after Disconnect or a failed attempt, state 3 after a successful Connect. A result of -1 marks a
 * failed or closed connection, while 0 can be a normal result.
 */
#include <gtest/gtest.h>

#include "tests/support/WaitUntil.h"
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/ErrorCodes.h"
#include "sensors/SimulatedWireBus.h"
#include "sensors/WinUSBWireConnection.h"
#include "sensors/WireConnectionFactory.h"
#include "tests/sensors/doubles/WireSimulatorProcess.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/TempDirectory.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Gives a connection that is not yet connected; a missing directory shows up only in Connect. The
// logger may be null, otherwise it has to outlive the connection.
CStickyPtr<CWinUSBWireConnection> MakeConnection(const std::string& directory, IXMLLogger* logger) {
    CStickyPtr<CWinUSBWireConnection> connection =
        MakeSticky<CWinUSBWireConnection>(std::make_unique<CSimulatedWireBus>(directory));
    connection->SetLogger(logger);
    return connection;
}

// Gives the decimal text of a number in UTF-16, the form in which the tests compare logged
// parameters.
std::u16string Num(int value) {
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
}

// Writes two lower-case digits per byte, high half first, so 0x5A becomes "5a"; the simulator's
// "send" request takes its data in this form.
std::string Hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Adds a default limit of five seconds to the shared helper.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
    return test_support::WaitUntil(condition, timeoutMs);
}

class WinUSBWireConnectionTest : public ::testing::Test {
  protected:
    // Each test gets a new fixture object, so the directory starts empty and the record count at
    // zero. Both members outlive the connection made in the test body.
    TempDirectory m_dir;
    CMemoryLogger m_logger{kLogLevelChatter};
};

TEST_F(WinUSBWireConnectionTest, FirstCoordinatorWithBothPipesWinsAndAWriteOnlyOneIsClosed) {
    // "aa" sorts first and has only its write pipe; coord0 and coord1 are whole.
    CWireSimulatorProcess sim(m_dir.Path(), {"--coordinators", "2", "--write-only", "aa"});
    ASSERT_TRUE(sim.IsRunning());
    auto connection = MakeConnection(m_dir.Path(), &m_logger);
    // Creating the connection opens nothing; that happens in Connect.
    EXPECT_EQ(connection->GetConnectionState(), 1);
    ASSERT_TRUE(connection->Connect());
    EXPECT_EQ(connection->GetConnectionState(), 3);

    EXPECT_TRUE(sim.WaitStat("write_closes", 1, 5000, "aa")) << "the write-only coordinator's pipe is closed";
    // The write-only coordinator was really tried: its pipe was accepted once and then closed when
    // no read pipe was found.
    EXPECT_EQ(sim.Stat("write_accepts", "aa"), 1);
    EXPECT_TRUE(sim.WaitStat("read_connected", 1, 5000, "coord0"));
    // The search stops at the first whole coordinator, so the second one is never opened.
    EXPECT_EQ(sim.Stat("write_accepts", "coord1"), 0);

    // A complete frame without data: command 1, index 3, size 0, CRC 0 and address 0. The
    // simulator counts it as an initial query.
    const uint8_t query[6] = {1, 3, 0, 0, 0, 0};
    EXPECT_EQ(connection->Send(query, 6), 6);
    EXPECT_TRUE(sim.WaitStat("initial_queries", 1, 5000, "coord0"));
    connection->Disconnect();
    EXPECT_EQ(connection->GetConnectionState(), 1);
    EXPECT_EQ(connection->Send(query, 6), -1);
    // A closed connection answers -1 even when no bytes are asked for, while an open one answers 0
    // to the same request.
    EXPECT_EQ(connection->Receive(nullptr, 0), -1);
}

TEST_F(WinUSBWireConnectionTest, NoUsableCoordinatorFailsToConnect) {
    struct Case {
        const char* name;
        std::function<void(const TempDirectory&)> prepare;
        // Added to the temporary directory's path, so an empty string means the directory itself.
        std::string directory;
    };
    const std::vector<Case> cases = {
        {"empty directory", [](const TempDirectory&) {}, ""},
        {"missing directory", [](const TempDirectory&) {}, "/missing"},
        {"socket files that refuse",
         [](const TempDirectory& dir) { TempDirectory::WriteBytes(dir.Join("dead/PIPE_0x00"), {}); }, ""},
        {"regular files only", [](const TempDirectory& dir) { dir.WriteFile("PIPE_0x00", ""); }, ""},
    };
    for (const Case& c : cases) {
        // The sub-directory `dead` is made for every case because one of them writes into it. In
        // the others it stays empty, and a directory without pipes must not count as a
        // coordinator.
        TempDirectory dir;
        ::mkdir(dir.Join("dead").c_str(), 0700);
        c.prepare(dir);
        auto connection = MakeConnection(dir.Path() + c.directory, &m_logger);
        EXPECT_FALSE(connection->Connect()) << c.name;
        // Reconnect has to fail in the same way as Connect and leave the state at 1, so a caller
        // can keep trying on the same object.
        EXPECT_EQ(connection->Reconnect(), IWireConnection::kReconnectFailed) << c.name;
        EXPECT_EQ(connection->GetConnectionState(), 1) << c.name;
    }
}

TEST_F(WinUSBWireConnectionTest, ReceiveServesWholeTransfersByTheCountAsked) {
    CWireSimulatorProcess sim(m_dir.Path(), {"--sensors", "0"});
    ASSERT_TRUE(sim.IsRunning());
    auto connection = MakeConnection(m_dir.Path(), &m_logger);
    ASSERT_TRUE(connection->Connect());
    ASSERT_TRUE(sim.WaitStat("read_connected", 1, 5000));

    // One transfer of ten bytes is read in two calls: the first takes 4, the connection keeps the
    // other 6, and the second gets just those although it asks for 64. A reader can thus take a
    // frame's header first and its data afterwards.
    const Bytes transfer = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_NE(sim.Request("{\"cmd\":\"send\",\"hex\":\"" + Hex(transfer) + "\"}"), "");
    uint8_t buffer[64] = {};
    EXPECT_EQ(connection->Receive(buffer, 0), 0) << "nothing asked, nothing read";
    ASSERT_EQ(connection->Receive(buffer, 4), 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), Bytes(transfer.begin(), transfer.begin() + 4));
    ASSERT_EQ(connection->Receive(buffer, 64), 6) << "the rest of the transfer, not more";
    EXPECT_EQ(Bytes(buffer, buffer + 6), Bytes(transfer.begin() + 4, transfer.end()));

    // A zero-length transfer gives 0; a message of another type is skipped.
    ASSERT_TRUE(sim.Fault("zero_length", 1));
    // Here 0 stands for an empty transfer that did arrive, so a caller must not take 0 for a lost
    // connection.
    EXPECT_EQ(connection->Receive(buffer, 64), 0);
    ASSERT_TRUE(sim.Fault("other_type"));
    ASSERT_NE(sim.Request("{\"cmd\":\"send\",\"hex\":\"aabb\"}"), "");
    // Receive passes over the foreign message and goes on waiting, so the caller sees only the two
    // bytes of the next real transfer.
    EXPECT_EQ(connection->Receive(buffer, 64), 2);
    EXPECT_EQ(buffer[0], 0xAA);
    // Empty transfers and skipped messages are normal traffic and leave no record.
    EXPECT_EQ(m_logger.Count(), 0u);
}

TEST_F(WinUSBWireConnectionTest, ReadFailuresGiveMinusOneWithOrWithoutALogger) {
    struct Case {
        const char* name;
        std::string fault;  // "long" sends a transfer over 64 KiB
        int error;
    };
    const Case cases[] = {
        {"over-long transfer", "long", platform::kErrorMessageSize},
        {"peer closed", "close_read", platform::kErrorDeviceNotConnected},
    };
    for (const Case& c : cases) {
        // The second round runs without a logger: the failure path must give the same -1 and not
        // depend on having somewhere to report.
        for (const bool bLogger : {true, false}) {
            TempDirectory dir;
            CMemoryLogger logger;
            CWireSimulatorProcess sim(dir.Path(), {"--sensors", "0"});
            ASSERT_TRUE(sim.IsRunning());
            auto connection = MakeConnection(dir.Path(), bLogger ? &logger : nullptr);
            ASSERT_TRUE(connection->Connect());
            ASSERT_TRUE(sim.WaitStat("read_connected", 1, 5000));
            if (c.fault == "long") {
                // One byte above the limit is the shortest transfer that has to be refused.
                ASSERT_NE(sim.Request("{\"cmd\":\"send\",\"hex\":\"" +
                                      Hex(Bytes(CWinUSBWireConnection::kMaxTransferSize + 1, 0x5A)) + "\"}"),
                          "");
            } else {
                ASSERT_TRUE(sim.Fault(c.fault));
            }
            uint8_t buffer[6];
            // Only six bytes are asked for, yet the over-long transfer fails as a whole: its
            // length is judged before any part of it is handed out.
            EXPECT_EQ(connection->Receive(buffer, 6), -1) << c.name << " logger " << bLogger;
            if (!bLogger) continue;
            const auto record = logger.Find(u"Error in reading from USB wire");
            // Ends the test here if the record is not the expected failure, before its parameters
            // are read.
            ASSERT_EQ(record.Level, kLogLevelFailure) << c.name;
            EXPECT_EQ(CMemoryLogger::Parameter(record, u"Error Number"), Num(c.error)) << c.name;
            EXPECT_EQ(CMemoryLogger::Parameter(record, u"Error String"), platform::ErrorTextW(c.error));
        }
    }
}

TEST_F(WinUSBWireConnectionTest, SendToAStalledPipeReturnsAfterAboutTwoSecondsWithItsRecord) {
    CWireSimulatorProcess sim(m_dir.Path(), {"--sensors", "0"});
    ASSERT_TRUE(sim.IsRunning());
    auto connection = MakeConnection(m_dir.Path(), &m_logger);
    ASSERT_TRUE(connection->Connect());
    // The stall must hit a pipe the simulator has already accepted, otherwise the test would
    // measure something else.
    ASSERT_TRUE(sim.WaitStat("write_connected", 1, 5000));
    ASSERT_TRUE(sim.Fault("stall"));

    const Bytes data(200, 0x11);
    int32_t result = 0;
    double seconds = 0;
    // Sends go on succeeding while the system's buffers take the data, so the loop repeats until
    // one call falls short. The bound of 100000 rounds, 20 MB in all, keeps the test finite, and
    // `seconds` holds the time of the last call only.
    for (int i = 0; i < 100000; ++i) {
        const auto start = Clock::now();
        result = connection->Send(data.data(), static_cast<int32_t>(data.size()));
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (result != static_cast<int32_t>(data.size())) break;
    }
    EXPECT_EQ(result, 0) << "nothing of the timed-out transfer was written";
    // The expected wait is about two seconds; the upper bound is wide so that a busy machine does
    // not fail the test.
    EXPECT_GE(seconds, 1.5);
    EXPECT_LE(seconds, 6.0);
    const auto record = m_logger.Find(u"Failed to wait for USB write event");
    EXPECT_EQ(record.Level, kLogLevelFailure);
    EXPECT_EQ(CMemoryLogger::Parameter(record, u"Result"), Num(platform::kWaitTimeout));
    // The pipe is still usable once the coordinator reads again.
    ASSERT_TRUE(sim.Fault("unstall"));
    // Polled because the simulator first has to drain what was queued during the stall.
    EXPECT_TRUE(WaitUntil([&] { return connection->Send(data.data(), 200) == 200; }));
}

TEST_F(WinUSBWireConnectionTest, DisconnectFreesAWaitingReceiveAtOnceAndThenCloses) {
    CWireSimulatorProcess sim(m_dir.Path(), {"--sensors", "0"});
    ASSERT_TRUE(sim.IsRunning());
    auto connection = MakeConnection(m_dir.Path(), &m_logger);
    ASSERT_TRUE(connection->Connect());
    // Carries the moment at which Receive returned, taken in the reader thread itself, so the time
    // needed to wake and join threads is not measured.
    std::promise<Clock::time_point> returned;
    // Starts with a value Receive does not return here, so an unset result would be noticed. It is
    // read only after join, which makes the access from two threads sound.
    int32_t result = 99;
    std::thread reader([&] {
        uint8_t buffer[6];
        result = connection->Receive(buffer, 6);
        returned.set_value(Clock::now());
    });
    // Disconnect must find the reader inside the pipe call. If it came first, Receive would meet a
    // closed connection and return -1, which is another case.
    ASSERT_TRUE(WaitUntil([&] { return connection->GetCallsInPipes() == 1; }));
    const auto start = Clock::now();
    connection->Disconnect();
    const auto left = returned.get_future().get();
    reader.join();
    // A wait ended by Disconnect gives 0, not the -1 of a broken pipe, so a reader can tell an
    // orderly close from a failure.
    EXPECT_EQ(result, 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(left - start).count(), 100);
    EXPECT_EQ(connection->GetCallsInPipes(), 0);
    EXPECT_EQ(connection->GetConnectionState(), 1);
    EXPECT_TRUE(sim.WaitStat("write_closes", 1, 5000)) << "the pipes are closed after the reader left";
    EXPECT_EQ(m_logger.Count(), 0u) << "an orderly close is not an error";
}

TEST_F(WinUSBWireConnectionTest, UnplugAndReplugRecover) {
    CWireSimulatorProcess sim(m_dir.Path(), {"--sensors", "0"});
    ASSERT_TRUE(sim.IsRunning());
    auto connection = MakeConnection(m_dir.Path(), &m_logger);
    ASSERT_TRUE(connection->Connect());
    ASSERT_TRUE(sim.WaitStat("read_connected", 1, 5000));
    ASSERT_TRUE(sim.Fault("unplug"));
    uint8_t buffer[6];
    // The unplugged device is noticed by the read, which fails instead of waiting on.
    EXPECT_EQ(connection->Receive(buffer, 6), -1);
    EXPECT_EQ(connection->Reconnect(), IWireConnection::kReconnectFailed) << "the directory is gone";
    ASSERT_TRUE(sim.Fault("replug"));
    // The same object finds the pipes again once they are back; no new connection has to be made.
    ASSERT_EQ(connection->Reconnect(), IWireConnection::kReconnected);
    const uint8_t query[6] = {1, 3, 0, 0, 0, 0};
    // A query that reaches the simulator proves that the reopened write pipe works, not only that
    // Reconnect said so.
    EXPECT_EQ(connection->Send(query, 6), 6);
    EXPECT_TRUE(sim.WaitStat("initial_queries", 1, 5000));
}

TEST(WireConnectionFactoryTest, ParsesSpecsAndRefusesMalformedOnes) {
    struct Case {
        const char* spec;
        bool ok;
        SWireSpec::EKind kind;
        uint16_t vid, pid;
        int32_t iface;
        const char* directory;
    };
    // The rows fix the grammar. A trailing slash of a directory is dropped. Vendor and product ids
    // are hexadecimal in either case, with one to four digits, so "1" is 0x0001 and "1d6b0" is
    // refused. The interface is optional, -1 when absent, and 256 is already too large. For
    // refused specs the remaining columns are not looked at.
    const Case cases[] = {
        {"sim:/tmp/bus", true, SWireSpec::EKind::kSimulated, 0, 0, -1, "/tmp/bus"},
        {"sim:/tmp/bus/", true, SWireSpec::EKind::kSimulated, 0, 0, -1, "/tmp/bus"},
        {"usb:1d6b:0104", true, SWireSpec::EKind::kUsb, 0x1d6b, 0x0104, -1, ""},
        {"usb:ABCD:1:2", true, SWireSpec::EKind::kUsb, 0xabcd, 0x0001, 2, ""},
        {"sim:", false, {}, 0, 0, 0, ""},
        {"usb:1d6b", false, {}, 0, 0, 0, ""},
        {"usb:1d6b0:1", false, {}, 0, 0, 0, ""},
        {"usb:xyz:1", false, {}, 0, 0, 0, ""},
        {"usb:1:2:256", false, {}, 0, 0, 0, ""},
        {"usb:1:2:3:4", false, {}, 0, 0, 0, ""},
        {"usb::2", false, {}, 0, 0, 0, ""},
        {"serial:/dev/ttyACM0", false, {}, 0, 0, 0, ""},
        {"", false, {}, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        // A new spec for each row, so values parsed from an earlier row cannot make a later one
        // pass.
        SWireSpec spec;
        std::string error;
        ASSERT_EQ(ParseWireSpec(c.spec, &spec, &error), c.ok) << c.spec;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.spec;
            // Creating a connection must refuse exactly what the parser refuses, and with a null
            // logger too.
            EXPECT_FALSE(CreateWireConnection(c.spec, nullptr, &error)) << c.spec;
            continue;
        }
        EXPECT_EQ(spec.Kind, c.kind) << c.spec;
        EXPECT_EQ(spec.VendorId, c.vid) << c.spec;
        EXPECT_EQ(spec.ProductId, c.pid) << c.spec;
        EXPECT_EQ(spec.Interface, c.iface) << c.spec;
        EXPECT_EQ(spec.Directory, c.directory) << c.spec;
    }
    std::string error;
    // Only the spec's form is checked at creation. A bus that does not exist still gives a
    // connection in state 1, and the failure appears on the first attempt to connect, so a device
    // can be plugged in later.
    CStickyPtr<IWireConnection> wire = CreateWireConnection("sim:/nonexistent-bus", nullptr, &error);
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->GetConnectionState(), 1);
    EXPECT_EQ(wire->Reconnect(), IWireConnection::kReconnectFailed);
}

}  // namespace
