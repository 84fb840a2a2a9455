/*
 * Drives CWSDevicesMap with hand-built wire frames and checks what it does on three sides: frames
 * handed to the recording sender, calls made on the recording port owner, and runs queued in the
 * manual scheduler. No real time passes, because a test picks a queued run by task name, address
 * and sometimes delay, then executes it. Parameters reach the map one per frame or packed as
 * records in a bundle, and one sensor's state builds up over successive reports. The recorders
 * accumulate as well, so tests clear them between steps to compare only the calls or frames of the
 * next step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sensors/WSDevicesMap.h"
#include "sensors/WSParameterCatalog.h"
#include "tests/sensors/doubles/SensorDoubles.h"
#include "tests/support/MemoryLogger.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Scheduler delays are compared in microseconds, so a 60 second timeout appears as 60,000,000.
constexpr int64_t kSecond = 1'000'000;
// The presence timeout and the repeating signal query are both queued under this name; only the
// delay tells them apart.
constexpr const char* kTimeoutTask = "device network timeout";
constexpr const char* kPingTask = "usb ping time";

// Builds one bundle record: value length, parameter id, then the value. The length leaves out the
// two leading bytes, so Record(5, U16(20)) gives 2, 5, 20, 0. It must fit in one byte, which
// limits a value to 255 bytes.
Bytes Record(uint8_t id, const Bytes& value) {
    Bytes record = {static_cast<uint8_t>(value.size()), id};
    record.insert(record.end(), value.begin(), value.end());
    return record;
}
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}
// Low byte first, as the map reads 16-bit parameters: 0x0480 becomes 0x80, 0x04.
Bytes U16(uint16_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Gives each test a fresh map wired to its own recorders. The map handle is declared last and is
// therefore released first, while the sender, owner, scheduler and logger it was given still
// exist.
class WSDevicesMapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_map = MakeSticky<CWSDevicesMap>(&m_sender);
        m_map->SetScheduler(&m_scheduler);
        m_map->SetLogger(&m_logger);
        m_map->SetPortOwner(&m_owner);
    }
    void TearDown() override {
        // Shutdown has to come before the checks: they prove that it empties the queue and gives
        // up the references to sender and port owner even though m_map still holds the map.
        m_map->Shutdown();
        EXPECT_EQ(m_scheduler.GetQueueLength(), 0);
        EXPECT_EQ(m_sender.Refs(), 0);
        EXPECT_EQ(m_owner.Refs(), 0) << "the map lets go of the port owner";
    }

    // Wraps the data in a header whose size and checksum match it, then delivers it synchronously,
    // so results can be checked as soon as the call returns. The checksum covers the data alone,
    // starting from 0, and the size field limits data to 255 bytes.
    void Frame(uint8_t command, uint8_t index, uint16_t address, const Bytes& data) {
        SWireFrameHeader header{command, index, static_cast<uint8_t>(data.size()),
                                CalculateCRC7(0, data.data(), data.size()), address};
        m_map->ProcessWireMessage(header, data.data());
    }
    void Report(uint16_t address, uint8_t index, const Bytes& data) { Frame(wcReport, index, address, data); }
    // Packs the records back to back in the given order, without a count or separator; each
    // record's length byte marks where the next one starts.
    void Bundle(uint16_t address, std::initializer_list<Bytes> records) {
        Report(address, kWireIndexBundle, Concat(records));
    }
    // Collects the delays of presence timeout and signal query alike, sorted so that the
    // comparison does not depend on the order in which they were queued.
    std::vector<int64_t> TimeoutDelays(uint16_t address) {
        std::vector<int64_t> delays;
        for (const auto& run : m_scheduler.RunsOf(kTimeoutTask, address)) delays.push_back(run.DelayUs);
        std::sort(delays.begin(), delays.end());
        return delays;
    }
    // Returns copies in recorded order, so a result stays usable after the sender is cleared.
    std::vector<RecordingWiredSender::SFrame> SentWith(uint8_t command) {
        std::vector<RecordingWiredSender::SFrame> frames;
        for (const auto& frame : m_sender.Frames()) {
            if (frame.Command == command) frames.push_back(frame);
        }
        return frames;
    }

    CMemoryLogger m_logger{kLogLevelChatter};
    RecordingWiredSender m_sender;
    RecordingPortOwner m_owner;
    ManualScheduler m_scheduler;
    CStickyPtr<CWSDevicesMap> m_map;
};

// A ping with no data is enough to create the entry, and the later report to the same address
// reuses it, so the count stays 1. The log shows the address in decimal: 0x2A51 is 10833.
TEST_F(WSDevicesMapTest, FirstFrameFromAnAddressCreatesTheSensorWhateverItsCommand) {
    Frame(wcPing, 0, 0x2A51, {});
    ASSERT_TRUE(m_map->FindDevice(0x2A51));
    const CMemoryLogger::SEntry entry = m_logger.Find(u"New wireless sensor device");
    EXPECT_EQ(entry.Level, kLogLevelDetail);
    EXPECT_EQ(CMemoryLogger::Parameter(entry, u"Address"), u"10833");
    Frame(wcReport, 2, 0x2A51, {1, 0});
    EXPECT_EQ(m_map->GetNumberOfDevices(), 1);
}

// The timeout is three times parameter 5, so 20 gives 60 s and 4 gives 12 s; an absent or zero
// value falls back to 300 s. The low-signal flag in parameter 29 is set in each case because the
// signal query is queued only while that alarm is on.
TEST_F(WSDevicesMapTest, PresenceFrequencyGivesDeviceTimeoutAndSignalQueryPeriod) {
    struct Case {
        const char* what;
        Bytes frequency;  // parameter 5, empty: absent
        int64_t timeoutSeconds;
        int64_t signalSeconds;
    };
    const Case cases[] = {
        {"parameter 5 = 20", U16(20), 60, 15},
        {"parameter 5 absent", {}, 300, 5},
        {"parameter 5 = 4", U16(4), 12, 5},
        {"parameter 5 = 0", U16(0), 300, 5},
    };
    // Each case takes the next address, since the runs of earlier cases stay queued and would
    // otherwise be counted too.
    uint16_t address = 0x10;
    for (const Case& c : cases) {
        if (c.frequency.empty()) {
            Bundle(address, {Record(15, Text("S")), Record(29, U16(wsf2LowSignalAlarm))});
        } else {
            Bundle(address,
                   {Record(15, Text("S")), Record(5, c.frequency), Record(29, U16(wsf2LowSignalAlarm))});
        }
        // Put in ascending order to match TimeoutDelays; for parameter 5 = 20 that is 15,000,000
        // and then 60,000,000.
        const std::vector<int64_t> expected =
            c.timeoutSeconds < c.signalSeconds
                ? std::vector<int64_t>{c.timeoutSeconds * kSecond, c.signalSeconds * kSecond}
                : std::vector<int64_t>{c.signalSeconds * kSecond, c.timeoutSeconds * kSecond};
        EXPECT_EQ(TimeoutDelays(address), expected) << c.what;
        ++address;
    }
}

TEST_F(WSDevicesMapTest, TimeoutRemovesTheSensorAndWithdrawsItsPorts) {
    Bundle(0x10, {Record(15, Text("S")), Record(5, U16(20)), Record(21, Text("Door"))});
    // In 0x0480, bit 0x0400 marks the first output as connected and 0x0080 is its state, hence a
    // port with value 1. The port appears only now, although its name arrived earlier.
    Report(0x10, 16, U16(0x0480));
    EXPECT_EQ(m_owner.Calls(), std::vector<std::string>({"out+ Door=1"}));
    m_owner.Clear();
    // Every report re-arms the timeout: one run stays queued.
    Bundle(0x10, {Record(2, U16(1))});
    ASSERT_EQ(m_scheduler.RunsOf(kTimeoutTask, 0x10, 60 * kSecond).size(), 1u);

    // Executing the run stands for 60 seconds without a report. The removal, its log entries and
    // the port withdrawal all happen inside this call.
    ASSERT_TRUE(m_scheduler.RunOne(kTimeoutTask, 0x10, 60 * kSecond));
    EXPECT_FALSE(m_map->FindDevice(0x10));
    const CMemoryLogger::SEntry timeout = m_logger.Find(u"Wireless Sensor Device Timeout");
    EXPECT_EQ(timeout.Level, kLogLevelNormal);
    EXPECT_EQ(CMemoryLogger::Parameter(timeout, u"Address"), u"16");
    EXPECT_EQ(CMemoryLogger::Parameter(timeout, u"Timeout (seconds)"), u"60");
    EXPECT_EQ(m_logger.Find(u"Removed Wireless Sensor Device").Level, kLogLevelNormal);
    // Withdrawn by the flags' removal and again by the name's; no alarm port was published.
    EXPECT_EQ(m_owner.Calls(), std::vector<std::string>({"out- Door", "out- Door"}));
    EXPECT_EQ(m_scheduler.GetQueueLength(), 0);
}

// The ping period is half of parameter 33 in whole seconds, so 61 gives 30. A changed period sends
// a ping at once and queues one more; an unchanged period does neither.
TEST_F(WSDevicesMapTest, UsbDevicePingFollowsHalfTheUsbTimeout) {
    Report(0, 33, U16(61));
    ASSERT_EQ(SentWith(wcPing).size(), 1u);
    EXPECT_EQ(SentWith(wcPing)[0].Address, 0);
    EXPECT_EQ(m_map->GetPingPeriod(), 30);
    ASSERT_EQ(m_scheduler.RunsOf(kPingTask, 0).size(), 1u);
    EXPECT_EQ(m_scheduler.RunsOf(kPingTask, 0)[0].DelayUs, 30 * kSecond);
    EXPECT_TRUE(m_scheduler.RunsOf(kTimeoutTask, 0).empty()) << "the USB device has no presence timeout";

    Report(0, 33, U16(61));
    EXPECT_EQ(SentWith(wcPing).size(), 1u) << "same period: no ping";
    EXPECT_EQ(m_scheduler.RunsOf(kPingTask, 0).size(), 1u);

    // The run sends its ping without queuing a successor, yet the period stays 30, which is why
    // the next report, falling back to 30, counts as no change.
    ASSERT_TRUE(m_scheduler.RunOne(kPingTask, 0));
    EXPECT_EQ(SentWith(wcPing).size(), 2u);
    EXPECT_TRUE(m_scheduler.RunsOf(kPingTask, 0).empty()) << "the ping task does not repeat";

    Report(0, 33, U16(1));  // below 2: the default period, 30 s, unchanged: no ping
    EXPECT_EQ(SentWith(wcPing).size(), 2u);
    // Half of 20 is 10, a new period, so a ping goes out immediately.
    Report(0, 33, U16(20));
    EXPECT_EQ(SentWith(wcPing).size(), 3u);
    EXPECT_EQ(m_map->GetPingPeriod(), 10);
}

// A single report starts the querying. The query lists five ids counted from 1, leaving out 2
// because that value has just arrived.
TEST_F(WSDevicesMapTest, MissingParametersAreQueriedUntilAnEmptyBundle) {
    Report(0x10, 2, U16(7));
    auto queries = SentWith(wcQuery);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].Index, kWireIndexBundle);
    EXPECT_EQ(queries[0].Address, 0x10);
    EXPECT_EQ(queries[0].Data, Bytes({1, 3, 4, 5, 6}));
    // An empty bundle tells the map that the sensor has nothing more to give, so the later report
    // of parameter 4 triggers no second query even though others are still missing.
    Report(0x10, kWireIndexBundle, {});
    Report(0x10, 4, {1});
    EXPECT_EQ(SentWith(wcQuery).size(), 1u);
}

// Parameter 44 is held back so that a known report completes the table. Queries caused by the
// earlier reports are cleared first; only the completing report must stay silent.
TEST_F(WSDevicesMapTest, CompleteTableEndsTheQueryCycle) {
    CStickyPtr<CWSDevice> device = m_map->AddDevice(0x10);
    for (uint8_t id : g_WSExpectedIds) {
        if (id != 44) Report(0x10, id, {0});
    }
    m_sender.Clear();
    Report(0x10, 44, {0});
    EXPECT_TRUE(SentWith(wcQuery).empty());
    EXPECT_FALSE(device->GetParameters().HasMissingParameters());
}

// Bit 0x0400 decides whether the port exists and 0x0080 gives its value. Thus 0x0480 publishes 1,
// 0x0400 republishes 0, and clearing both withdraws the port.
TEST_F(WSDevicesMapTest, OutputPortFollowsConnectedAndStateBits) {
    Bundle(0x10, {Record(21, Text("Door")), Record(16, U16(0))});
    EXPECT_TRUE(m_owner.Calls().empty());
    Report(0x10, 16, U16(0x0480));
    Report(0x10, 16, U16(0x0400));
    Report(0x10, 16, U16(0x0000));
    EXPECT_EQ(m_owner.Calls(), std::vector<std::string>({"out+ Door=1", "out+ Door=0", "out- Door"}));
}

TEST_F(WSDevicesMapTest, InputAndAccelerometerPortsTakeTheInputStates) {
    // Flags before the first input states: the ports take the states once they arrive.
    Bundle(0x10, {Record(15, Text("Box")), Record(23, Text("Window")), Record(24, Text("Gate"))});
    Report(0x10, 16,
           U16(wsfInput1Connected | wsfInput2Connected | wsfInput2NormallyClosed | wsfAccelerometerRuns));
    // The first figure is the state, 0 until parameter 26 arrives. The second is 1 for Window and
    // 0 for Gate, whose normally-closed bit is set.
    EXPECT_EQ(m_owner.Calls(),
              std::vector<std::string>({"in+ Window=0/1", "in+ Gate=0/0", "in+ Box-Accelerometer=0/0"}));
    m_owner.Clear();
    // Only ports whose state changed are published again: Gate stays at 0 and so gets no call.
    Report(0x10, 26, U16(wsiInput1 | wsiAccelerometerAlarm));
    EXPECT_EQ(m_owner.Calls(), std::vector<std::string>({"in+ Window=1/1", "in+ Box-Accelerometer=1/0"}));
    m_owner.Clear();
    Report(0x10, 26, U16(wsiInput1 | wsiInput2));
    EXPECT_EQ(m_owner.Calls(), std::vector<std::string>({"in+ Gate=1/0", "in+ Box-Accelerometer=0/0"}));
    m_owner.Clear();
    // A rename withdraws the old name before publishing the new one with the current state.
    // Parameter 15 is the sensor's own name, from which the accelerometer port name is built.
    Report(0x10, 23, Text("Hatch"));
    Report(0x10, 15, Text("Crate"));
    EXPECT_EQ(m_owner.Calls(),
              std::vector<std::string>(
                  {"in- Window", "in+ Hatch=1/1", "in- Box-Accelerometer", "in+ Crate-Accelerometer=0/0"}));
}

// The alarm is on while parameter 41 lies below parameter 42, both signed bytes: -90 against -80
// gives 1, and -70 gives 0. Until parameter 29 enables the alarm, no port is published.
TEST_F(WSDevicesMapTest, LowSignalAlarmPublishesItsPortAndQueriesTheSignal) {
    Bundle(0x10, {Record(15, Text("S")), Record(5, U16(20)), Record(41, {static_cast<uint8_t>(-90)}),
                  Record(42, {static_cast<uint8_t>(-80)})});
    EXPECT_TRUE(m_owner.Calls().empty());
    Report(0x10, 29, U16(wsf2LowSignalAlarm));
    EXPECT_EQ(m_owner.Calls(), std::vector<std::string>({"in+ S-Low-Signal=1/0"}));
    ASSERT_EQ(m_scheduler.RunsOf(kTimeoutTask, 0x10, 15 * kSecond).size(), 1u);
    m_sender.Clear();
    // With parameter 5 = 20 the query runs every 15 s, and that delay separates it from the 60 s
    // timeout under the same task name.
    ASSERT_TRUE(m_scheduler.RunOne(kTimeoutTask, 0x10, 15 * kSecond));
    ASSERT_EQ(SentWith(wcQuery).size(), 1u);
    EXPECT_EQ(SentWith(wcQuery)[0].Index, kWireIndexSignal);
    EXPECT_TRUE(SentWith(wcQuery)[0].Data.empty());
    EXPECT_EQ(m_scheduler.RunsOf(kTimeoutTask, 0x10, 15 * kSecond).size(), 1u) << "the query repeats";

    m_owner.Clear();
    Report(0x10, 41, {static_cast<uint8_t>(-70)});
    EXPECT_EQ(m_owner.Calls(), std::vector<std::string>({"in+ S-Low-Signal=0/0"}));
    m_owner.Clear();
    // Switching the alarm off must both withdraw the port and cancel the repeating query.
    Report(0x10, 29, U16(0));
    EXPECT_EQ(m_owner.Calls(), std::vector<std::string>({"in- S-Low-Signal"}));
    EXPECT_TRUE(m_scheduler.RunsOf(kTimeoutTask, 0x10, 15 * kSecond).empty());
}

// Parameter 14 identifies the sensor itself, so its arrival from 0x20 means that the entry at 0x10
// is outdated. The old entry's timeout must go with it.
TEST_F(WSDevicesMapTest, SameIdentifierAtAnotherAddressRemovesTheStaleSensor) {
    const Bytes identifier = {1, 2, 3, 4, 5, 6, 7, 8};
    Report(0x10, 14, identifier);
    Report(0x20, 14, identifier);
    EXPECT_FALSE(m_map->FindDevice(0x10));
    EXPECT_TRUE(m_map->FindDevice(0x20));
    EXPECT_EQ(CMemoryLogger::Parameter(m_logger.Find(u"Removed Wireless Sensor Device"), u"Address"), u"16");
    EXPECT_TRUE(m_scheduler.RunsOf(kTimeoutTask, 0x10).empty());
}

// Address 0 is the USB device until its identifier turns up elsewhere. The new address then takes
// over the USB role, including the exemption from the presence timeout, and no ping stays queued
// for address 0.
TEST_F(WSDevicesMapTest, StaleUsbDeviceHandsTheUsbLinkToItsNewAddress) {
    const Bytes identifier = {9, 9};
    Report(0, 14, identifier);
    Report(0x30, 14, identifier);
    EXPECT_EQ(m_map->GetUsbAddress(), 0x30);
    EXPECT_TRUE(m_scheduler.RunsOf(kTimeoutTask, 0x30).empty());
    EXPECT_TRUE(m_scheduler.RunsOf(kPingTask, 0).empty());
}

// The accelerometer and low-signal ports carry the old sensor's name, so they have to be withdrawn
// under it. The calls are searched rather than compared whole, leaving their order and any repeats
// open.
TEST_F(WSDevicesMapTest, NewIdentifierAtTheSameAddressWithdrawsEveryPortOfTheOldSensor) {
    Bundle(0x10, {Record(14, {1}), Record(15, Text("Old")), Record(21, Text("Door")),
                  Record(16, U16(wsfOutput1Connected | wsfAccelerometerRuns)),
                  Record(29, U16(wsf2LowSignalAlarm))});
    m_owner.Clear();
    Report(0x10, 14, {2});
    std::vector<std::string> calls = m_owner.Calls();
    for (const char* expected : {"in- Old-Accelerometer", "in- Old-Low-Signal", "out- Door"}) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << expected;
    }
    EXPECT_TRUE(m_scheduler.RunsOf(kTimeoutTask, 0x10, 5 * kSecond).empty()) << "the signal query stops";
}

// Parameter 3 carries the sensor's address. Reporting 0x33 from 0x10 moves the existing entry, and
// its timeout must be queued under the new address, or it would later fire for one no longer in
// the map.
TEST_F(WSDevicesMapTest, ReportedAddressMovesTheSensorWithItsTimeout) {
    Report(0x10, 5, U16(20));
    Report(0x10, 3, U16(0x33));
    EXPECT_FALSE(m_map->FindDevice(0x10));
    ASSERT_TRUE(m_map->FindDevice(0x33));
    EXPECT_TRUE(m_scheduler.RunsOf(kTimeoutTask, 0x10).empty());
    EXPECT_EQ(m_scheduler.RunsOf(kTimeoutTask, 0x33).size(), 1u);
    // A move onto a known sensor is refused.
    Report(0x44, 2, U16(1));
    EXPECT_FALSE(m_map->ChangeDeviceAddress(0x44, 0x33));
    EXPECT_FALSE(m_map->ChangeDeviceAddress(0x99, 0x98));
}

// Ports are found by name across sensors, and the set frame carries the full flags word with only
// the state bit altered: 0x0101 becomes 0x0001 for Pump, and 0x0000 becomes 0x0080 for Valve.
TEST_F(WSDevicesMapTest, SetPortValueByNameSendsTheOutputsNewFlags) {
    Bytes padded = Text("Pump");
    // Zero padding up to 16 bytes is not part of the name, so a lookup for plain "Pump" has to
    // match.
    padded.resize(16, 0);
    Bundle(0x10, {Record(22, padded), Record(16, U16(0x0101))});
    Bundle(0x20, {Record(21, Text("Valve")), Record(16, U16(0x0000))});
    m_sender.Clear();

    EXPECT_FALSE(m_map->SetPortValueByName(u"Nothing", 1));
    EXPECT_FALSE(m_map->SetPortValueByName(u"", 1));
    EXPECT_TRUE(m_sender.Frames().empty());

    EXPECT_TRUE(m_map->SetPortValueByName(u"Pump", 0));
    EXPECT_TRUE(m_map->SetPortValueByName(u"Valve", 1));
    const auto sets = SentWith(wcSet);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].Index, 16);
    EXPECT_EQ(sets[0].Address, 0x10);
    EXPECT_EQ(sets[0].Data, U16(0x0001));
    EXPECT_EQ(sets[1].Address, 0x20);
    EXPECT_EQ(sets[1].Data, U16(0x0080));

    // A sensor's own name longer than the 16-byte field is matched whole, as its port was published.
    Bundle(0x30, {Record(21, Text("Irrigation-Pump-North")), Record(16, U16(0x0000))});
    m_sender.Clear();
    // This is exactly the first 16 characters of the name, so a lookup that compared only the
    // field width would wrongly accept it.
    EXPECT_FALSE(m_map->SetPortValueByName(u"Irrigation-Pump-", 1));
    EXPECT_TRUE(m_map->SetPortValueByName(u"Irrigation-Pump-North", 1));
    ASSERT_EQ(SentWith(wcSet).size(), 1u);
    EXPECT_EQ(SentWith(wcSet)[0].Address, 0x30);
}

// Listing is in ascending address order whatever the arrival order, and stops at the capacity
// passed in.
TEST_F(WSDevicesMapTest, ListFindAndClear) {
    for (uint16_t address : {0x30, 0x10, 0x20}) Report(address, 2, U16(1));
    uint16_t addresses[8] = {};
    EXPECT_EQ(m_map->ListDevices(addresses, 8), 3);
    EXPECT_EQ(std::vector<uint16_t>(addresses, addresses + 3), std::vector<uint16_t>({0x10, 0x20, 0x30}));
    EXPECT_EQ(m_map->ListDevices(addresses, 2), 2);
    const uint8_t one[] = {1, 0};
    uint16_t found = 0;
    // All three sensors hold the value 1 in parameter 2; with 0x10 passed as the address to skip,
    // the next match is 0x20.
    EXPECT_TRUE(m_map->FindDeviceByParameter(2, 2, one, 0x10, &found));
    EXPECT_EQ(found, 0x20);
    EXPECT_FALSE(m_map->FindDeviceByParameter(2, 1, one, -1));

    Report(0, 33, U16(8));
    m_map->Clear();
    EXPECT_EQ(m_map->GetNumberOfDevices(), 0);
    EXPECT_EQ(m_map->GetUsbAddress(), 0);
    EXPECT_EQ(m_map->GetPingPeriod(), 4) << "Clear keeps the ping period";
    EXPECT_EQ(m_scheduler.GetQueueLength(), 0);
    EXPECT_FALSE(m_map->RemoveDevice(0x10));
}

TEST_F(WSDevicesMapTest, WithoutPortOwnerNothingIsPublished) {
    // Detached before any report, because these flags would otherwise publish Door with value 1.
    m_map->SetPortOwner(nullptr);
    Bundle(0x10, {Record(21, Text("Door")), Record(16, U16(0x0480))});
    EXPECT_TRUE(m_owner.Calls().empty());
}

// After Shutdown neither a frame nor a direct AddDevice can create a sensor. TearDown calls
// Shutdown again, so a second call has to be harmless.
TEST_F(WSDevicesMapTest, ShutdownRefusesFramesAndDropsQueuedTasks) {
    Report(0x10, 5, U16(20));
    m_map->Shutdown();
    EXPECT_EQ(m_scheduler.GetQueueLength(), 0);
    Report(0x11, 5, U16(20));
    EXPECT_EQ(m_map->GetNumberOfDevices(), 0);
    EXPECT_FALSE(m_map->AddDevice(0x11));
}

}  // namespace
