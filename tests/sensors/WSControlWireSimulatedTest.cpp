// The wire link thread over the simulated wire bus, with the coordinator simulator as the peer.
#include <gtest/gtest.h>

#include "tests/support/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sensors/SimulatedWireBus.h"
#include "sensors/WSControlWebExtension.h"
#include "sensors/WinUSBWireConnection.h"
#include "tests/sensors/doubles/SensorDoubles.h"
#include "tests/sensors/doubles/WireSimulatorProcess.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/TempDirectory.h"

namespace {

// Upper limit for the waits in this file. The conditions depend on the receive thread and the
// simulator, so tests poll for a result instead of sleeping for a fixed time.
constexpr int kWaitMs = 10000;
constexpr uint16_t kFirstSensor = 0x2A51;

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
    return test_support::WaitUntil(condition, timeoutMs);
}

// Records every wait of the receive loop and waits 1 ms instead, so the loop's timing shows as values.
class WaitRecordingExtension : public CWSControlWebExtension {
  public:
    // Returns a copy made under the lock, because the receive thread may append while the test
    // inspects the list.
    std::vector<uint32_t> Waits() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_waits;
    }
    void ClearWaits() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_waits.clear();
    }

  protected:
    // The lock covers only the append and is released before the base call, so a test reading the
    // list is not held up by the wait. The base result is passed on, so a stop request still ends
    // the loop.
    bool WaitForStop(uint32_t timeoutMs) override {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_waits.push_back(timeoutMs);
        }
        return CWSControlWebExtension::WaitForStop(1);
    }

  private:
    std::mutex m_mutex;
    std::vector<uint32_t> m_waits;
};

class WSControlWireSimulatedTest : public ::testing::Test {
  protected:
    // Brings the parts up in dependency order: simulator, wire, then the extension with its
    // collaborators set before Start launches the thread. The last wait lets a test begin with all
    // its sensors in the map. An ASSERT here leaves only this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    void StartAll(int sensors = 3) {
        m_sim = std::make_unique<CWireSimulatorProcess>(
            m_dir.Path(), std::vector<std::string>{"--sensors", std::to_string(sensors)});
        ASSERT_TRUE(m_sim->IsRunning());
        m_wire = MakeSticky<CWinUSBWireConnection>(std::make_unique<CSimulatedWireBus>(m_dir.Path()));
        m_wire->SetLogger(&m_logger);
        ASSERT_TRUE(m_wire->Connect());
        m_extension = MakeSticky<WaitRecordingExtension>();
        m_extension->SetWireConnection(m_wire.Get());
        m_extension->SetLogger(&m_logger);
        m_extension->SetScheduler(&m_scheduler);
        m_extension->SetPortOwner(&m_owner);
        ASSERT_TRUE(m_extension->Start());
        ASSERT_TRUE(WaitUntil([&] { return Devices() == sensors; }));
    }

    // The thread is stopped while the wire and the simulator still exist, since it uses both. The
    // null check covers a StartAll that failed before it created the extension.
    void TearDown() override {
        if (m_extension) m_extension->Stop();
        m_extension = nullptr;
        m_wire = nullptr;
        m_sim.reset();
    }

    // Gives -1 when there is no map, so that state differs from an empty map with 0 devices.
    int32_t Devices() {
        CStickyPtr<CWSDevicesMap> map = m_extension->GetDevicesMap();
        return map ? map->GetNumberOfDevices() : -1;
    }
    // The sticky pointers made here are gone on return, so the raw pointer is usable only while
    // the map or another holder keeps the device.
    CWSDevice* Device(uint16_t address) {
        CStickyPtr<CWSDevicesMap> map = m_extension->GetDevicesMap();
        return map ? map->FindDevice(address).Get() : nullptr;
    }
    // The texts of the records received so far, in order.
    std::vector<std::u16string> Texts() {
        std::vector<std::u16string> texts;
        for (const auto& entry : m_logger.Entries()) texts.push_back(entry.Text);
        return texts;
    }

    // Members are destroyed in reverse order, so the extension goes before the scheduler, port
    // owner and logger whose plain addresses it was given.
    TempDirectory m_dir;
    CMemoryLogger m_logger{kLogLevelChatter};
    RecordingPortOwner m_owner;
    ManualScheduler m_scheduler;
    std::unique_ptr<CWireSimulatorProcess> m_sim;
    CStickyPtr<CWinUSBWireConnection> m_wire;
    CStickyPtr<WaitRecordingExtension> m_extension;
};

TEST_F(WSControlWireSimulatedTest, SensorsAppearWithTheirParametersAndPingsAndUartAreAnswered) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    ASSERT_TRUE(WaitUntil([&] {
        CWSDevice* device = Device(kFirstSensor);
        std::string reason;
        return device != nullptr && device->GetParameters().GetString(39, reason);
    })) << "the query cycle fetched the missing parameters";
    std::string name;
    EXPECT_TRUE(Device(kFirstSensor)->GetParameters().GetString(15, name));
    EXPECT_EQ(name, "Sensor-1");
    EXPECT_EQ(m_sim->Stat("initial_queries"), 1);
    EXPECT_EQ(m_sim->Stat("crc_errors_in"), 0);

    // A set is applied and reported back.
    const uint8_t group[2] = {0x34, 0x12};
    // The value is little-endian: bytes 0x34, 0x12 read back as 0x1234. It goes to the second
    // sensor, so the first keeps its own group.
    ASSERT_TRUE(m_extension->SendToWire(wcSet, 2, kFirstSensor + 1, 2, group));
    EXPECT_TRUE(
        WaitUntil([&] { return Device(kFirstSensor + 1)->GetParameters().GetUInt16(2, 0) == 0x1234; }));
    // UART bytes are echoed by the sensor.
    const uint8_t uart[3] = {'a', 'b', 'c'};
    ASSERT_TRUE(m_extension->SendToWire(wcSet, kWireIndexUart, kFirstSensor, 3, uart));
    // The counter includes the group set sent above, so the UART set brings it to at least 2.
    EXPECT_TRUE(WaitUntil([&] { return m_sim->Stat("sets") >= 2; }));
    const SWireStatistics stats = m_extension->GetStatistics();
    EXPECT_EQ(stats.ReadFaults1 + stats.ReadFaults2 + stats.CrcFaults, 0);
}

TEST_F(WSControlWireSimulatedTest, EachFaultGivesItsRecordsClearsTheMapAndReconnectsAfterHalfASecond) {
    // The checks below index the record list from its end: the last entry must be the reconnect
    // record and the one before it the deleting record.
    struct Case {
        const char* fault;
        std::vector<std::u16string> records;  // in this order, among others
        int deletingLevel;
    };
    // The number in brackets goes with the kind of fault: 1 for the header, 2 for the data, 3 for
    // the checksum. The ReadFaults1, ReadFaults2 and CrcFaults totals at the end follow the same
    // split.
    const std::vector<Case> cases = {
        {"bad_crc",
         {u"Bad wired message data CRC", u"Deleting devices from map (3)",
          u"Wired connection to sensor device (3)"},
         kLogLevelDetail},
        {"short_header",
         {u"Received partial header bytes", u"Error in reading from USB wire",
          u"Invalid number of header bytes received", u"Deleting devices from map (1)",
          u"Wired connection to sensor device (1)"},
         kLogLevelNormal},
        {"short_data",
         {u"Received partial data bytes", u"Error in reading from USB wire",
          u"Invalid number of data bytes received", u"Deleting devices from map (2)",
          u"Wired connection to sensor device (2)"},
         kLogLevelNormal},
        {"close_read",
         {u"Error in reading from USB wire", u"Invalid number of header bytes received",
          u"Deleting devices from map (1)", u"Wired connection to sensor device (1)"},
         kLogLevelNormal},
        {"unplug",
         {u"Error in reading from USB wire", u"Invalid number of header bytes received",
          u"Deleting devices from map (1)", u"Wired connection to sensor device (1)"},
         kLogLevelNormal},
    };
    ASSERT_NO_FATAL_FAILURE(StartAll());
    int recons = 0;
    // Starts at 1 because StartAll already caused one initial query.
    long queries = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Holding the old device keeps its memory from being reused, so a different pointer later
        // proves that a new object was built.
        CStickyPtr<CWSDevice> before = Device(kFirstSensor);
        ASSERT_TRUE(before);
        // Records and waits of earlier rounds are dropped before the fault, or they could satisfy
        // the checks for this one.
        m_logger.Clear();
        m_extension->ClearWaits();
        ASSERT_TRUE(m_sim->Fault(c.fault));
        if (std::string(c.fault) == "unplug") {
            // Reconnects fail while the directory is gone; then it comes back.
            ASSERT_TRUE(WaitUntil([&] {
                const auto waits = m_extension->Waits();
                // Three waits of 500 ms mean that reconnecting was tried repeatedly, yet the
                // connection record must still be absent before the replug.
                return std::count(waits.begin(), waits.end(), 500u) >= 3;
            }));
            EXPECT_FALSE(m_logger.Contains(c.records.back()));
            ASSERT_TRUE(m_sim->Fault("replug"));
        }
        ASSERT_TRUE(WaitUntil([&] { return m_logger.Contains(c.records.back()); }));
        ++recons;
        ++queries;
        EXPECT_TRUE(m_sim->WaitStat("initial_queries", queries, kWaitMs))
            << "the initial query is sent again";
        ASSERT_TRUE(WaitUntil([&] { return Devices() == 3 && Device(kFirstSensor) != before.Get(); }))
            << "every sensor object was dropped and rebuilt";

        const std::vector<std::u16string> texts = Texts();
        auto at = texts.begin();
        // Each search starts at the previous match, so other records may lie in between but the
        // listed ones can't be swapped. No case lists one text twice, so staying on the match does
        // no harm.
        for (const std::u16string& record : c.records) {
            at = std::find(at, texts.end(), record);
            ASSERT_NE(at, texts.end()) << std::string(record.begin(), record.end());
        }
        const auto deleting = m_logger.Find(c.records[c.records.size() - 2]);
        EXPECT_EQ(deleting.Level, c.deletingLevel);
        EXPECT_EQ(m_logger.Find(c.records.back()).Level, kLogLevelDetail);
        const auto waits = m_extension->Waits();
        EXPECT_NE(std::find(waits.begin(), waits.end(), 500u), waits.end()) << "the reconnect waits 500 ms";
        // One fault counts as one reconnect, even for the unplug case with its several failed
        // attempts.
        EXPECT_EQ(m_extension->GetStatistics().Recons, recons);
    }
    const SWireStatistics stats = m_extension->GetStatistics();
    EXPECT_EQ(stats.CrcFaults, 1);
    EXPECT_EQ(stats.ReadFaults2, 1);
    // The three are short_header, close_read and unplug, which all end with an invalid header
    // count.
    EXPECT_EQ(stats.ReadFaults1, 3);
}

TEST_F(WSControlWireSimulatedTest, ZeroLengthTransfersBackOffFrom40To500Milliseconds) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    m_extension->ClearWaits();
    const int32_t emptyBefore = m_extension->GetStatistics().EmptyReads;
    ASSERT_TRUE(m_sim->Fault("zero_length", 7));
    ASSERT_TRUE(WaitUntil([&] { return m_extension->Waits().size() >= 7; }));
    // The wait doubles from 40 and is capped: after 320 would come 640, which becomes 500.
    // Comparing the whole list also shows that no further wait was recorded after the seventh
    // empty read.
    EXPECT_EQ(m_extension->Waits(), std::vector<uint32_t>({40, 80, 160, 320, 500, 500, 500}));
    EXPECT_EQ(m_extension->GetStatistics().EmptyReads - emptyBefore, 7);
    // Frames after them are read as before.
    ASSERT_NE(m_sim->Request("{\"cmd\":\"presence\"}"), "");
    EXPECT_TRUE(WaitUntil([&] { return Devices() == 3; }));
    // Empty transfers have their own counter and are not taken for failed header reads.
    EXPECT_EQ(m_extension->GetStatistics().ReadFaults1, 0);
}

TEST_F(WSControlWireSimulatedTest, StopFreesTheWaitingReaderAndClosesThePipes) {
    ASSERT_NO_FATAL_FAILURE(StartAll(1));
    const auto start = std::chrono::steady_clock::now();
    m_extension->Stop();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(m_extension->IsThreadRunning());
    // No fault or request is pending, so Stop has to end the read itself; one that waited for the
    // next frame could exceed this bound.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 3000);
    EXPECT_EQ(m_wire->GetConnectionState(), 1);
    // The simulator counts the close on its own side, so the test waits for the number instead of
    // reading it at once.
    EXPECT_TRUE(m_sim->WaitStat("write_closes", 1, kWaitMs));
    EXPECT_GE(m_sim->Stat("commands", "", "6"), 1) << "the sensors were told to disconnect";
}

}  // namespace
