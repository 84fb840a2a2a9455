/*
 * Exercises the sensor extension's wire protocol from the coordinator's end: frames go in as raw
 * bytes, and results are read back from sent frames, the devices map, statistics, log entries and
 * recorded waits. The socket-pair wire gives a test a live peer that can write, read and close,
 * while the scripted wire hands out prepared read results, including ones a socket would not give,
 * such as 7 bytes for a request of 6. Start sets a receive thread going, so whatever its first
 * read must see is scripted beforehand. Later steps poll for a visible effect before they write,
 * close or assert.
 */
#include <gtest/gtest.h>

#include "tests/support/WaitUntil.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Encodings.h"
#include "foundation/Utf8.h"
#include "sensors/WSControlWebExtension.h"
#include "tests/sensors/doubles/SensorDoubles.h"
#include "tests/sensors/doubles/WireDoubles.h"
#include "tests/support/MemoryLogger.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kWaitMs = 5000;  // upper bound of every wait for the wire thread

Bytes Frame(uint8_t command, uint8_t index, uint16_t address, const Bytes& data) {
    // The buffer starts at the largest frame size because the builder writes into it, and is then
    // cut to the length the builder returns. Three data bytes behind the 6-byte header give a
    // 9-byte vector, so tests can slice it at exact frame offsets.
    Bytes out(kWireMaxFrameSize);
    out.resize(static_cast<size_t>(BuildWireFrame(command, index, address, data.data(),
                                                  static_cast<int32_t>(data.size()), out.data(),
                                                  static_cast<int32_t>(out.size()))));
    return out;
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
    // The namespace qualifier matters: an unqualified call with these arguments would pick this
    // same function and recurse without end.
    return test_support::WaitUntil(condition, timeoutMs);
}

// Records every wait of the receive loop and waits 1 ms instead, so timing shows as values.
class WaitRecordingExtension : public CWSControlWebExtension {
  public:
    std::vector<uint32_t> Waits() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_waits;
    }

  protected:
    // The requested time is stored before the real wait, in its own scope, so the lock is free
    // again while the base class waits and Waits() can be polled from the test thread. Calling the
    // base with 1 ms keeps its stop result, so Stop can still end the loop.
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

// Reads frames at the coordinator until one with `command` arrives (at most 8 frames).
std::optional<SocketPairWire::SFrame> ReadUntil(SocketPairWire& wire, uint8_t command) {
    // Frames with other commands are consumed and lost, so a test must ask for frames in the order
    // they were sent. The timeout applies to each read, not to the whole search, and a read that
    // yields no frame ends the search at once.
    for (int i = 0; i < 8; ++i) {
        auto frame = wire.CoordinatorReadFrame(kWaitMs);
        if (!frame) return std::nullopt;
        if (frame->Header.Command == command) return frame;
    }
    return std::nullopt;
}

// An empty optional counts as "not the query", so a timed-out read fails the assertion instead of
// being dereferenced. With no data, both the size and the CRC are expected to be 0.
bool IsInitialQuery(const std::optional<SocketPairWire::SFrame>& frame) {
    return frame && frame->Header.Command == wcQuery && frame->Header.Index == kWireIndexInitialQuery &&
           frame->Header.Address == 0 && frame->Header.Size == 0 && frame->Header.Crc == 0;
}

class WSControlWireTest : public ::testing::Test {
  protected:
    // Returns the extension wired up but not started, which leaves room to script reads or
    // failures first. It is handed raw pointers to fixture members and to the test's wire, so
    // those must outlive it; tests declare the wire before the extension for that reason.
    template <class T = CWSControlWebExtension>
    CStickyPtr<T> Make(IWireConnection* wire) {
        CStickyPtr<T> extension = MakeSticky<T>();
        extension->SetWireConnection(wire);
        extension->SetLogger(&m_logger);
        extension->SetScheduler(&m_scheduler);
        extension->SetPortOwner(&m_owner);
        return extension;
    }

    // Tests look up Detail entries as well as Normal ones, so the level has to let both through.
    CMemoryLogger m_logger{kLogLevelChatter};
    RecordingPortOwner m_owner;
    ManualScheduler m_scheduler;
};

TEST_F(WSControlWireTest, StartSendsInitialQueryAndSplitReportCreatesTheSensor) {
    SocketPairWire wire;
    CStickyPtr<CWSControlWebExtension> extension = Make(&wire);
    ASSERT_TRUE(extension->Start());
    EXPECT_TRUE(IsInitialQuery(wire.CoordinatorReadFrame(kWaitMs)));

    // The report arrives in three pieces: 2 header bytes, 4 header bytes, the data.
    const Bytes report = Frame(wcReport, 15, 0x2A51, {'K', 'i', 't'});
    ASSERT_TRUE(wire.CoordinatorWrite(Bytes(report.begin(), report.begin() + 2)));
    // Without this wait the next write could join the first two bytes in the socket, and the
    // header would arrive whole with no partial read to log.
    ASSERT_TRUE(WaitUntil([&] { return m_logger.Contains(u"Received partial header bytes"); }));
    ASSERT_TRUE(wire.CoordinatorWrite(Bytes(report.begin() + 2, report.begin() + 6)));
    // The header is whole, and read as such, before the data comes.
    ASSERT_TRUE(WaitUntil([&] { return extension->GetStatistics().BytesReceived == 6; }));
    ASSERT_TRUE(wire.CoordinatorWrite(Bytes(report.begin() + 6, report.end())));

    // The new sensor is asked for the expected ids it lacks.
    const auto query = ReadUntil(wire, wcQuery);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->Header.Index, kWireIndexBundle);
    EXPECT_EQ(query->Header.Address, 0x2A51);
    // The data of a bundle query is the list of wanted ids, one byte each. The reported id 15 is
    // not among them, as the sensor already has it.
    EXPECT_EQ(query->Data, Bytes({1, 2, 3, 4, 5}));
    CStickyPtr<CWSDevicesMap> map = extension->GetDevicesMap();
    ASSERT_TRUE(map->FindDevice(0x2A51));
    std::string name;
    EXPECT_TRUE(map->FindDevice(0x2A51)->GetParameters().GetString(15, name));
    EXPECT_EQ(name, "Kit");

    const CMemoryLogger::SEntry partial = m_logger.Find(u"Received partial header bytes");
    EXPECT_EQ(partial.Level, kLogLevelNormal);
    // Two of 6 header bytes came, so 4 remain. Those two are the command and the index, which is
    // why both already show real values while the size does not.
    EXPECT_EQ(CMemoryLogger::Parameter(partial, u"Expected"), u"6");
    EXPECT_EQ(CMemoryLogger::Parameter(partial, u"Received"), u"2");
    EXPECT_EQ(CMemoryLogger::Parameter(partial, u"Remain"), u"4");
    EXPECT_EQ(CMemoryLogger::Parameter(partial, u"Command"), u"3");
    EXPECT_EQ(CMemoryLogger::Parameter(partial, u"Index"), u"15");
    EXPECT_EQ(CMemoryLogger::Parameter(partial, u"Size"), u"0") << "not read yet";
    const SWireStatistics stats = extension->GetStatistics();
    EXPECT_EQ(stats.MessagesReceived, 1);
    // 6 header bytes plus the 3 of "Kit".
    EXPECT_EQ(stats.BytesReceived, 9);

    // Stop with a sensor known: the coordinator is told to disconnect (command 6, address 0).
    extension->Stop();
    // Read after Stop has returned, so the frame must have gone out before the extension let go of
    // the wire. Any query frames still queued ahead of it are skipped.
    const auto disconnect = ReadUntil(wire, wcDisconnect);
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(disconnect->Header.Address, 0);
    EXPECT_EQ(disconnect->Header.Size, 0);
    EXPECT_FALSE(extension->IsThreadRunning());
    // The extension gives up its map on Stop, although the local `map` pointer still holds a
    // reference to it.
    EXPECT_FALSE(extension->GetDevicesMap());
    EXPECT_EQ(wire.GetConnectionState(), 1);
    EXPECT_EQ(m_scheduler.GetQueueLength(), 0);
}

TEST_F(WSControlWireTest, PingIsAnsweredWithItsIndexAddressAndData) {
    SocketPairWire wire;
    CStickyPtr<CWSControlWebExtension> extension = Make(&wire);
    ASSERT_TRUE(extension->Start());
    ASSERT_TRUE(IsInitialQuery(wire.CoordinatorReadFrame(kWaitMs)));
    ASSERT_TRUE(wire.CoordinatorWrite(Frame(wcPing, 2, 5, {0xA1, 0xB2, 0xC3})));
    const auto answer = ReadUntil(wire, wcPingAnswer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Header.Index, 2);
    EXPECT_EQ(answer->Header.Address, 5);
    EXPECT_EQ(answer->Data, Bytes({0xA1, 0xB2, 0xC3}));
    // The CRC starts from 0 and covers only the data bytes, not the header.
    EXPECT_EQ(answer->Header.Crc, CalculateCRC7(0, answer->Data.data(), 3));
    extension->Stop();
}

TEST_F(WSControlWireTest, BadCrcDropsEverySensorAndReconnects) {
    SocketPairWire wire;
    CStickyPtr<CWSControlWebExtension> extension = Make(&wire);
    ASSERT_TRUE(extension->Start());
    ASSERT_TRUE(IsInitialQuery(wire.CoordinatorReadFrame(kWaitMs)));
    ASSERT_TRUE(wire.CoordinatorWrite(Frame(wcReport, 2, 0x10, {1, 0})));
    // The sensor must exist before the bad frame goes out, otherwise the count of 0 further down
    // would prove nothing.
    ASSERT_TRUE(WaitUntil([&] { return extension->GetDevicesMap()->GetNumberOfDevices() == 1; }));

    Bytes bad = Frame(wcReport, 2, 0x10, {2, 0});
    // Byte 3 of the header is the CRC. Flipping one bit there leaves length and data intact, so
    // the frame is read in full and fails only at the CRC check.
    bad[3] ^= 0x01;
    ASSERT_TRUE(wire.CoordinatorWrite(bad));
    ASSERT_TRUE(wire.WaitForConnects(2, kWaitMs));
    EXPECT_TRUE(IsInitialQuery(wire.CoordinatorReadFrame(kWaitMs))) << "the new link starts with the query";
    EXPECT_EQ(extension->GetDevicesMap()->GetNumberOfDevices(), 0);
    const SWireStatistics stats = extension->GetStatistics();
    EXPECT_EQ(stats.CrcFaults, 1);
    EXPECT_EQ(stats.Recons, 1);

    const CMemoryLogger::SEntry crc = m_logger.Find(u"Bad wired message data CRC");
    EXPECT_EQ(crc.Level, kLogLevelNormal);
    const uint8_t data[] = {2, 0};
    EXPECT_EQ(CMemoryLogger::Parameter(crc, u"Expected"),
              UTF8ToWide(std::to_string(CalculateCRC7(0, data, 2))));
    EXPECT_EQ(CMemoryLogger::Parameter(crc, u"Received"), UTF8ToWide(std::to_string(bad[3])));
    EXPECT_EQ(CMemoryLogger::Parameter(crc, u"Data (Hex)"), u"0200");
    // The number in brackets tells the cause of the reconnect: 1 for a header fault, 2 for a data
    // fault, 3 for a bad CRC.
    EXPECT_EQ(m_logger.Find(u"Deleting devices from map (3)").Level, kLogLevelDetail);
    EXPECT_EQ(m_logger.Find(u"Wired connection to sensor device (3)").Level, kLogLevelDetail);
    extension->Stop();
}

TEST_F(WSControlWireTest, ShortHeaderOnAFailingLinkIsAHeaderFault) {
    SocketPairWire wire;
    CStickyPtr<CWSControlWebExtension> extension = Make(&wire);
    ASSERT_TRUE(extension->Start());
    ASSERT_TRUE(IsInitialQuery(wire.CoordinatorReadFrame(kWaitMs)));
    // Half a header: command 3, index 2, size 2. The CRC and the address never come.
    ASSERT_TRUE(wire.CoordinatorWrite({3, 2, 2}));
    // Closing only after the partial read is logged makes the failure hit the second read, which
    // asks for the 3 missing bytes.
    ASSERT_TRUE(WaitUntil([&] { return m_logger.Contains(u"Received partial header bytes"); }));
    wire.CoordinatorClose();
    ASSERT_TRUE(wire.WaitForConnects(2, kWaitMs));
    EXPECT_TRUE(IsInitialQuery(wire.CoordinatorReadFrame(kWaitMs)));
    EXPECT_EQ(extension->GetStatistics().ReadFaults1, 1);
    const CMemoryLogger::SEntry fault = m_logger.Find(u"Invalid number of header bytes received");
    EXPECT_EQ(fault.Level, kLogLevelNormal);
    EXPECT_EQ(CMemoryLogger::Parameter(fault, u"Expected"), u"3");
    // The failed read's own result is logged, not the count of bytes gathered before it.
    EXPECT_EQ(CMemoryLogger::Parameter(fault, u"Received"), u"-1");
    EXPECT_EQ(CMemoryLogger::Parameter(fault, u"Size"), u"2");
    EXPECT_TRUE(m_logger.Contains(u"Deleting devices from map (1)"));
    EXPECT_TRUE(m_logger.Contains(u"Wired connection to sensor device (1)"));
    extension->Stop();
}

TEST_F(WSControlWireTest, TruncatedDataOnAFailingLinkIsADataFault) {
    SocketPairWire wire;
    CStickyPtr<CWSControlWebExtension> extension = Make(&wire);
    ASSERT_TRUE(extension->Start());
    ASSERT_TRUE(IsInitialQuery(wire.CoordinatorReadFrame(kWaitMs)));
    Bytes frame = Frame(wcReport, 15, 0x10, {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6});
    // The header still announces 10 data bytes but only 4 follow, so the reader is left waiting
    // for 6 more.
    frame.resize(kWireHeaderSize + 4);
    ASSERT_TRUE(wire.CoordinatorWrite(frame));
    ASSERT_TRUE(WaitUntil([&] { return m_logger.Contains(u"Received partial data bytes"); }));
    wire.CoordinatorClose();
    ASSERT_TRUE(wire.WaitForConnects(2, kWaitMs));
    EXPECT_EQ(extension->GetStatistics().ReadFaults2, 1);
    const CMemoryLogger::SEntry partial = m_logger.Find(u"Received partial data bytes");
    EXPECT_EQ(CMemoryLogger::Parameter(partial, u"Data (Hex)"), u"DEADBEEF");
    EXPECT_EQ(CMemoryLogger::Parameter(partial, u"Remain"), u"6");
    const CMemoryLogger::SEntry fault = m_logger.Find(u"Invalid number of data bytes received");
    EXPECT_EQ(CMemoryLogger::Parameter(fault, u"Expected"), u"6");
    // The fault entry shows the bytes that did arrive, so the earlier partial read must be kept
    // until the failure is logged.
    EXPECT_EQ(CMemoryLogger::Parameter(fault, u"Data (Hex)"), u"DEADBEEF");
    EXPECT_EQ(CMemoryLogger::Parameter(fault, u"OK so far"), u"6");
    EXPECT_TRUE(m_logger.Contains(u"Deleting devices from map (2)"));
    extension->Stop();
}

TEST_F(WSControlWireTest, ReadOfMoreBytesThanAskedIsAFault) {
    ScriptedWire wire;
    CStickyPtr<WaitRecordingExtension> extension = Make<WaitRecordingExtension>(&wire);
    // Scripted before Start so that the very first header read gets it.
    wire.PushResult(7);  // asked for 6
    ASSERT_TRUE(extension->Start());
    // 12 sent bytes are two initial queries of 6 bytes, one from Start and one after the
    // reconnect. Waiting for both means the new link is up before more reads are scripted.
    ASSERT_TRUE(WaitUntil([&] { return wire.Reconnects() == 1 && wire.Sent().size() == 12; }));
    EXPECT_EQ(extension->GetStatistics().ReadFaults1, 1);
    EXPECT_EQ(
        CMemoryLogger::Parameter(m_logger.Find(u"Invalid number of header bytes received"), u"Received"),
        u"7");
    // Data: a read of more bytes than the frame has left.
    wire.PushBytes({wcReport, 2, 2, 0, 9, 0});
    // The header above is complete and announces 2 data bytes, so this result answers the data
    // read and counts as the other kind of read fault.
    wire.PushResult(3);  // asked for 2
    ASSERT_TRUE(WaitUntil([&] { return extension->GetStatistics().ReadFaults2 == 1; }));
    extension->Stop();
}

TEST_F(WSControlWireTest, EmptyReadsBackOffToHalfASecondAndNeverShrinkAgain) {
    ScriptedWire wire;
    CStickyPtr<WaitRecordingExtension> extension = Make<WaitRecordingExtension>(&wire);
    // Six empty reads between messages double the wait from 40 ms: 40, 80, 160, 320, then 500
    // twice, since 640 exceeds the cap.
    for (int i = 0; i < 6; ++i) wire.PushEmptyRead();
    const Bytes report = Frame(wcReport, 2, 9, {1, 0});
    wire.PushBytes(Bytes(report.begin(), report.begin() + 3));  // a partial header waits 20 ms
    // An empty read inside a started header waits 20 ms as well, and does not touch the longer
    // back-off.
    wire.PushEmptyRead();
    wire.PushBytes(Bytes(report.begin() + 3, report.end()));
    wire.PushEmptyRead();
    wire.PushEmptyRead();
    ASSERT_TRUE(extension->Start());
    ASSERT_TRUE(WaitUntil([&] { return extension->Waits().size() >= 10; }));
    const std::vector<uint32_t> waits = extension->Waits();
    // The last two waits are still 500 although a whole message came in between: receiving data
    // does not reset the back-off.
    EXPECT_EQ(std::vector<uint32_t>(waits.begin(), waits.begin() + 10),
              std::vector<uint32_t>({40, 80, 160, 320, 500, 500, 20, 20, 500, 500}));
    // Six before the message, one inside its header and two after it.
    EXPECT_EQ(extension->GetStatistics().EmptyReads, 9);
    EXPECT_EQ(extension->GetStatistics().MessagesReceived, 1);
    extension->Stop();
}

TEST_F(WSControlWireTest, FailedReconnectsAreRetriedEveryHalfSecond) {
    SocketPairWire wire;
    // Affects only reconnects, so the connection made by Start still succeeds.
    wire.FailReconnects(2);
    CStickyPtr<WaitRecordingExtension> extension = Make<WaitRecordingExtension>(&wire);
    ASSERT_TRUE(extension->Start());
    ASSERT_TRUE(IsInitialQuery(wire.CoordinatorReadFrame(kWaitMs)));
    wire.CoordinatorClose();
    ASSERT_TRUE(wire.WaitForConnects(2, kWaitMs));
    ASSERT_TRUE(IsInitialQuery(wire.CoordinatorReadFrame(kWaitMs)));
    // Two failed attempts and one that works give three waits, so each attempt is preceded by its
    // own half second. The exact match also shows that no back-off wait for empty reads was mixed
    // in.
    EXPECT_EQ(extension->Waits(), std::vector<uint32_t>({500, 500, 500}));
    // Counts the re-established link, not the failed attempts.
    EXPECT_EQ(extension->GetStatistics().Recons, 1);
    extension->Stop();
}

TEST_F(WSControlWireTest, SendToWireRefusesOversizeDataAndReportsShortHeaderWrites) {
    ScriptedWire wire;
    CStickyPtr<CWSControlWebExtension> extension = Make(&wire);
    // One byte more than the header's single size byte can express; 255 is the largest payload. No
    // Start is needed here, as sending works with just the wire set.
    const Bytes big(256, 0x55);
    EXPECT_FALSE(extension->SendToWire(wcSet, kWireIndexUart, 7, 256, big.data()));
    // The refusal comes before anything is written, so the peer never sees a header without its
    // data.
    EXPECT_TRUE(wire.Sent().empty());
    EXPECT_EQ(CMemoryLogger::Parameter(m_logger.Find(u"Wired message data too long"), u"Sending"), u"256");

    EXPECT_TRUE(extension->SendToWire(wcSet, kWireIndexUart, 7, 255, big.data()));
    EXPECT_EQ(wire.Sent(), Frame(wcSet, kWireIndexUart, 7, Bytes(255, 0x55)));
    // 6 header bytes plus 255 data bytes.
    EXPECT_EQ(extension->GetStatistics().BytesSent, 261);
    EXPECT_EQ(extension->GetStatistics().MessagesSent, 1);

    wire.SetHeaderSendResult(3);
    EXPECT_FALSE(extension->SendToWire(wcPing, 0, 0, 0, nullptr));
    const CMemoryLogger::SEntry failure = m_logger.Find(u"Failed to send message header");
    EXPECT_EQ(failure.Level, kLogLevelNormal);
    EXPECT_EQ(CMemoryLogger::Parameter(failure, u"Sending"), u"6");
    EXPECT_EQ(CMemoryLogger::Parameter(failure, u"Sent"), u"3");
    // The total from before the failing call; the 3 header bytes that did go out are not in it.
    EXPECT_EQ(CMemoryLogger::Parameter(failure, u"Sent so far"), u"261");
    extension->Stop();
}

TEST_F(WSControlWireTest, StatisticsTextAndRestart) {
    ScriptedWire wire;
    CStickyPtr<CWSControlWebExtension> extension = Make(&wire);
    char text[256];
    ASSERT_GT(extension->FormatStatistics(text, sizeof(text)), 0);
    EXPECT_STREQ(text,
                 "KOLT recons=0 readfaults1=0 readfaults2=0 crcfaults=0\r\n"
                 "KOLT bytes_sent=0 messages_sent=0\r\n"
                 "KOLT bytes_received=0 messages_received=0 empty_reads=0\r\n");
    // A buffer too small for the whole text gives -1 rather than a cut-off length.
    EXPECT_EQ(extension->FormatStatistics(text, 20), -1);

    wire.PushBytes(Frame(wcReport, 2, 9, {1, 0}));
    ASSERT_TRUE(extension->Start());
    // The initial query (6 bytes), then the new sensor's query for its missing ids (11 bytes).
    ASSERT_TRUE(WaitUntil([&] { return wire.Sent().size() == 17; }));
    extension->RestartDevicesMap();
    EXPECT_EQ(m_logger.Find(u"Restarting devices map").Level, kLogLevelDetail);
    EXPECT_EQ(extension->GetDevicesMap()->GetNumberOfDevices(), 0);
    const SWireStatistics stats = extension->GetStatistics();
    // The restart clears the counters first and then sends the query, so that one frame is all
    // they show.
    EXPECT_EQ(stats.MessagesReceived, 0);
    EXPECT_EQ(stats.MessagesSent, 1) << "the initial query after the reset";
    extension->Stop();
    EXPECT_EQ(wire.Refs(), 0) << "Stop lets go of the wire";
}

TEST_F(WSControlWireTest, StopWithoutSensorsSendsNoDisconnectAndEndsAWaitingRead) {
    SocketPairWire wire;
    CStickyPtr<CWSControlWebExtension> extension = Make(&wire);
    ASSERT_TRUE(extension->Start());
    ASSERT_TRUE(IsInitialQuery(wire.CoordinatorReadFrame(kWaitMs)));
    extension->Stop();
    EXPECT_FALSE(extension->IsThreadRunning());
    // A short timeout, because silence is the expected result and the full wait would be spent on
    // every run.
    EXPECT_FALSE(wire.CoordinatorReadFrame(100)) << "nothing more was sent";
    EXPECT_EQ(wire.Refs(), 0);
}

}  // namespace
