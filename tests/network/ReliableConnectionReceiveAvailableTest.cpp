#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "doubles/ConnectionEventRecorder.h"
#include "doubles/LoopbackSocketPair.h"
#include "doubles/PollingLoop.h"
#include "network/BufferedConnectionReader.h"
#include "network/ReliableConnection.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "platform/ErrorCodes.h"

namespace {

// The reads of a buffered reader on a real loopback socket: one receive into the free room, the end
// of the stream left to the readiness report, and a polled socket found empty not asked again
// before its next report.
class ReliableConnectionReceiveAvailableTest : public ::testing::Test {
  protected:
    ReliableConnectionReceiveAvailableTest() {
        provider.SetSocketObjectFactory(GetTransportObjectFactory());
        provider.SetSocketTrafficListener(&traffic);
        recorder.readOnData = false;
    }

    // A connection on `pair`'s socket; polled by `traffic` when `polled`.
    CStickyPtr<CReliableConnection> Attached(SocketPair& pair, bool polled) {
        CStickyPtr<CReliableConnection> connection =
            MakeSticky<CReliableConnection>(polled ? &provider : nullptr);
        connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &recorder);
        return connection;
    }

    static bool PeerSends(SocketPair& pair, const std::string& data) {
        return platform::Send(pair.peer.Get(), data.data(), data.size()).bytes ==
               static_cast<int64_t>(data.size());
    }

    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    ConnectionEventRecorder recorder;
};

TEST_F(ReliableConnectionReceiveAvailableTest, TakesWhatIsThereAndLeavesTheEndToTheReadinessReport) {
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = Attached(pair, false);
    char buffer[100] = {};
    EXPECT_EQ(0, connection->ReceiveAvailable(buffer, 0));
    EXPECT_EQ(0, connection->ReceiveAvailable(nullptr, 10));
    EXPECT_EQ(0, connection->ReceiveAvailable(buffer, sizeof(buffer)));  // nothing sent yet

    ASSERT_TRUE(PeerSends(pair, "hello world"));
    ASSERT_TRUE(WaitUntil([&] { return connection->GetAvailableReadQueueLength() == 11; }));
    EXPECT_EQ(4, connection->ReceiveAvailable(buffer, 4));  // no more than the room
    EXPECT_EQ(7, connection->ReceiveAvailable(buffer + 4, sizeof(buffer) - 4));
    EXPECT_EQ("hello world", std::string(buffer));
    // An unpolled socket is asked every time: nobody would report what arrives next.
    ASSERT_TRUE(PeerSends(pair, "!"));
    ASSERT_TRUE(WaitUntil([&] { return connection->GetAvailableReadQueueLength() == 1; }));
    EXPECT_EQ(1, connection->ReceiveAvailable(buffer, sizeof(buffer)));

    // The end of the stream: the receive gives nothing and the connection stays as it is.
    pair.peer.Reset();
    int error = 0;
    ASSERT_TRUE(WaitUntil(
        [&] { return platform::PeekStream(connection->GetSocket(), &error) == platform::StreamPeek::kEnd; }));
    EXPECT_EQ(0, connection->ReceiveAvailable(buffer, sizeof(buffer)));
    EXPECT_EQ(csConnected, connection->GetConnectionState());
    EXPECT_EQ(0, recorder.Count(ceDisconnected));
    // The readiness report closes it, once.
    connection->HandleInput();
    EXPECT_EQ(csDisconnected, connection->GetConnectionState());
    EXPECT_EQ(1, recorder.Count(ceDisconnected));
    EXPECT_EQ(0, connection->ReceiveAvailable(buffer, sizeof(buffer)));
    EXPECT_EQ(1, recorder.Count(ceDisconnected));
}

TEST_F(ReliableConnectionReceiveAvailableTest, APolledSocketFoundEmptyWaitsForItsNextReadinessReport) {
    // Registered with the listener, which nobody serves here: the test gives the reports by hand.
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = Attached(pair, true);
    char buffer[100] = {};
    ASSERT_TRUE(PeerSends(pair, "abc"));
    ASSERT_TRUE(WaitUntil([&] { return connection->GetAvailableReadQueueLength() == 3; }));
    connection->HandleInput();
    EXPECT_EQ(3, connection->ReceiveAvailable(buffer, sizeof(buffer)));  // short: the socket is empty
    ASSERT_TRUE(PeerSends(pair, "de"));
    ASSERT_TRUE(WaitUntil([&] { return connection->GetAvailableReadQueueLength() == 2; }));
    EXPECT_EQ(0, connection->ReceiveAvailable(buffer, sizeof(buffer)));
    EXPECT_EQ(rqsEmpty, connection->GetReadQueueState());
    connection->HandleInput();
    EXPECT_EQ(rqsDataWaiting, connection->GetReadQueueState());
    EXPECT_EQ(2, connection->ReceiveAvailable(buffer, sizeof(buffer)));
    EXPECT_EQ("de", std::string(buffer, 2));
    // A receive that fills the room does not show an empty socket: the next one asks again.
    ASSERT_TRUE(PeerSends(pair, "fghij"));
    ASSERT_TRUE(WaitUntil([&] { return connection->GetAvailableReadQueueLength() == 5; }));
    connection->HandleInput();
    EXPECT_EQ(2, connection->ReceiveAvailable(buffer, 2));
    EXPECT_EQ(3, connection->ReceiveAvailable(buffer, sizeof(buffer)));
    EXPECT_EQ("hij", std::string(buffer, 3));
    connection->Disconnect();
}

TEST_F(ReliableConnectionReceiveAvailableTest,
       AReportOfBytesIsBelievedUnlessTheSocketWasReadSinceItsServing) {
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = Attached(pair, true);
    std::string got;
    recorder.onEvent = [&](IInternetConnection*, int32_t event) {
        char buffer[100];
        if (event != ceDataToRead) return;
        const int32_t n = connection->ReceiveAvailable(buffer, sizeof(buffer));
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
    };
    // A report of input without the peer's shutdown, on a socket nobody read since its input was last
    // served: its bytes are told without asking the socket. Each step: bytes sent, then a report served.
    struct Step {
        const char* szSent;
        short sReport;
        bool bReadOutside;  // another reader takes the bytes before the report is served
        uint64_t qwPeeks;   // peeks the serving takes
        int iEvents;        // event 2 so far
        const char* szGot;  // read inside event 2 so far
    };
    const Step steps[] = {
        {"abc", platform::kPollReadNormal, false, 0, 1, "abc"},
        {"de", platform::kPollReadNormal, false, 0, 2, "abcde"},
        // Read meanwhile: the peek finds nothing, and no event 2 comes for it (as without a report).
        {"f", platform::kPollReadNormal, true, 1, 2, "abcde"},
        // Bytes after such a read are checked until a serving told them.
        {"g", platform::kPollReadNormal, false, 1, 3, "abcdeg"},
        {"h", platform::kPollReadNormal, false, 0, 4, "abcdegh"},
        // Served without a report (a turn) or with an error bit: checked.
        {"i", 0, false, 1, 5, "abcdeghi"},
        {"j", platform::kPollReadNormal | platform::kPollError, false, 1, 6, "abcdeghij"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.szSent);
        ASSERT_TRUE(PeerSends(pair, step.szSent));
        ASSERT_TRUE(WaitUntil([&] { return connection->GetAvailableReadQueueLength() > 0; }));
        if (step.bReadOutside) {
            char buffer[100];
            EXPECT_EQ(1, connection->Receive(buffer, sizeof(buffer)));
        }
        const uint64_t peeksBefore = platform::StreamPeekCount();
        connection->NoteInputReport(step.sReport);
        connection->HandleInput();
        EXPECT_EQ(step.qwPeeks, platform::StreamPeekCount() - peeksBefore);
        EXPECT_EQ(step.iEvents, recorder.Count(ceDataToRead));
        EXPECT_EQ(step.szGot, got);
    }
    // The last bytes and the close together: the report says so, and the bytes still come first.
    ASSERT_TRUE(PeerSends(pair, "kl"));
    pair.peer.Reset();
    ASSERT_TRUE(WaitUntil([&] { return connection->GetAvailableReadQueueLength() == 2; }));
    connection->NoteInputReport(platform::kPollReadNormal | platform::kPollReadHangUp);
    connection->HandleInput();
    EXPECT_EQ("abcdeghijkl", got);
    EXPECT_EQ(0, recorder.Count(ceDisconnected));
    connection->NoteInputReport(platform::kPollReadNormal | platform::kPollReadHangUp);
    connection->HandleInput();
    EXPECT_EQ(csDisconnected, connection->GetConnectionState());
    EXPECT_EQ(1, recorder.Count(ceDisconnected));
    EXPECT_EQ(7, recorder.Count(ceDataToRead));
}

TEST_F(ReliableConnectionReceiveAvailableTest, AReaderOnThePollingThreadGetsEveryPieceAndThenTheEnd) {
    // Lines sent in pieces of random sizes, some right behind others and some after a pause, the
    // last piece and the close together: every line arrives once and in order, then one end event.
    SocketPair pair = MakeSocketPair();
    std::mutex mutex;
    std::vector<std::string> lines;
    std::unique_ptr<CBufferedConnectionReader> reader;
    std::string line;  // the line being read: touched by the polling thread only
    recorder.onEvent = [&](IInternetConnection*, int32_t iEvent) {
        if (iEvent != ceDataToRead) return;
        for (int guard = 0; guard < 100000; ++guard) {
            if (reader->ReadStringEndingWith(line, "\n", false, 0) != rsrFound) break;
            char newline = 0;
            EXPECT_EQ(1, reader->Read(&newline, 1, false));
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
            line.clear();
        }
    };
    CStickyPtr<CReliableConnection> connection = Attached(pair, true);
    reader = std::make_unique<CBufferedConnectionReader>(connection.Get());
    PollingLoop loop(&traffic);

    std::string stream;
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        expected.push_back("line " + std::to_string(i) + std::string(static_cast<size_t>(i % 37), 'x'));
        stream += expected.back() + "\n";
    }
    std::mt19937 random(7);
    size_t offset = 0;
    for (int piece = 0; offset < stream.size() && piece < 100000; ++piece) {
        const size_t length = std::min<size_t>(1 + random() % 60, stream.size() - offset);
        ASSERT_TRUE(PeerSends(pair, stream.substr(offset, length)));
        offset += length;
        if (piece % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    pair.peer.Reset();
    ASSERT_TRUE(WaitUntil([&] { return recorder.Count(ceDisconnected) == 1; }));
    loop.Stop();
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(expected, lines);
    }
    EXPECT_TRUE(line.empty());
    EXPECT_EQ(1, recorder.Count(ceDisconnected));
    reader.reset();
}

}  // namespace
