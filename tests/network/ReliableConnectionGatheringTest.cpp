// Gathered output of the TCP connection: queued blocks leave with one gathered write, and what one
// dispatch of socket input sends to an idle connection is held back to the dispatch's end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doubles/ConnectionEventRecorder.h"
#include "doubles/FakeNetworkProvider.h"
#include "doubles/LoopbackSocketPair.h"
#include "doubles/PollingLoop.h"
#include "doubles/TransportCallLog.h"
#include "network/OutputGathering.h"
#include "network/ReliableConnection.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"

namespace {

using BlockLog = TransportCallLog;

// `count` distinct messages of `size` bytes: "<tag><index>:" and filler.
std::vector<std::string> Messages(const char* tag, int count, size_t size) {
    std::vector<std::string> messages;
    for (int i = 0; i < count; ++i) {
        char head[32];
        std::snprintf(head, sizeof(head), "%s%05d:", tag, i);
        std::string message(head);
        message.resize(size, static_cast<char>('a' + i % 26));
        messages.push_back(std::move(message));
    }
    return messages;
}

std::string Joined(const std::vector<std::string>& messages) {
    std::string joined;
    for (const std::string& m : messages) joined += m;
    return joined;
}

int32_t QueuedSize(const std::vector<std::string>& messages) {
    int32_t size = 0;
    for (const std::string& m : messages) size += static_cast<int32_t>(m.size()) + CReliableConnection::kBlockRecordSize;
    return size;
}

// A provider that keeps, for every request to look at a handler's poll interest again, what the
// handler wanted then.
class PollUpdates : public FakeNetworkProvider {
public:
    PollUpdates() : FakeNetworkProvider(false) {}
    void UpdateSocketHandler(ISocketTrafficHandler* pHandler) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_wanted.push_back(pHandler->GetWantedEvents());
    }
    std::vector<uint32_t> Wanted() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_wanted;
    }

private:
    std::mutex m_mutex;
    std::vector<uint32_t> m_wanted;
};

// Writes to `socket` (without blocking) until the system takes no more; the bytes written. A refused
// write is not yet a full socket: the segments still on their way over loopback free room as they
// arrive (later on a loaded machine), so the socket counts as full once a write is refused after
// 100 ms without a writable report (the report comes only for a third of the buffer free; a write
// takes any room).
size_t FillSocket(int socket) {
    const std::string chunk(65536, 'f');
    size_t written = 0;
    bool bSettled = false;
    for (int i = 0; i < 1000; ++i) {
        const ssize_t n = ::send(socket, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<size_t>(n);
            bSettled = false;
            continue;
        }
        if (bSettled) break;
        pollfd writable{socket, POLLOUT, 0};
        bSettled = ::poll(&writable, 1, 100) <= 0;
    }
    return written;
}

int AvailableAtPeer(const SocketPair& pair) {
    int bytes = 0;
    platform::GetAvailableBytes(pair.peer.Get(), &bytes);
    return bytes;
}

class ReliableConnectionGatheringTest : public ::testing::Test {
protected:
    ReliableConnectionGatheringTest() {
        provider.SetSocketObjectFactory(GetTransportObjectFactory());
        provider.SetSocketTrafficListener(&traffic);
    }

    // A connection on `pair` that has had its first writable report (so sends may go at once).
    CStickyPtr<CReliableConnection> Writable(SocketPair& pair) {
        CStickyPtr<CReliableConnection> connection = MakeSticky<CReliableConnection>(nullptr);
        connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &recorder);
        connection->HandleOutput();
        return connection;
    }

    // Every completion is one per message, in order, with `result` and the whole length.
    static void ExpectToldOnceInOrder(BlockLog& log, const std::vector<std::string>& messages, int32_t result) {
        const std::vector<BlockLog::Call> calls = log.Calls();
        ASSERT_EQ(messages.size(), calls.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(messages[i].data(), calls[i].data) << i;
            EXPECT_EQ(static_cast<int32_t>(messages[i].size()), calls[i].bytes) << i;
            EXPECT_EQ(result, calls[i].result) << i;
        }
    }

    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    ConnectionEventRecorder recorder;
};

TEST_F(ReliableConnectionGatheringTest, BlocksQueuedBeforeAWritableReportLeaveInOrderInGatheredWrites) {
    struct Case {
        int blocks;
        int64_t writes;  // kMaxGatheredBlocks per write
    } const cases[] = {{1, 1}, {10, 1}, {64, 1}, {65, 2}, {150, 3}};
    for (const Case& c : cases) {
        SocketPair pair = MakeSocketPair();
        CStickyPtr<CReliableConnection> connection = MakeSticky<CReliableConnection>(nullptr);
        connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &recorder);
        // Not reported writable yet: every block waits in the queue.
        const std::vector<std::string> messages = Messages("q", c.blocks, 60);
        BlockLog log;
        for (const std::string& m : messages) ASSERT_EQ(60, connection->Send(m.data(), 60, &log));
        EXPECT_EQ(QueuedSize(messages), connection->GetCurrentWriteQueueLength());
        EXPECT_TRUE(log.Calls().empty());

        const int drainedBefore = recorder.Count(ceOutputDrained);
        connection->HandleOutput();
        EXPECT_EQ(Joined(messages), ReadExactly(pair.peer.Get(), Joined(messages).size())) << c.blocks;
        ExpectToldOnceInOrder(log, messages, kTransportSent);
        EXPECT_EQ(c.writes, connection->GetGatheredWriteCount()) << c.blocks;
        EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
        EXPECT_EQ(drainedBefore + 1, recorder.Count(ceOutputDrained));
        connection->Disconnect();
    }
}

TEST_F(ReliableConnectionGatheringTest, APartialGatheredWriteCompletesOnlyTheBlocksWrittenWhole) {
    SocketPair pair = MakeSocketPair(4096);
    CStickyPtr<CReliableConnection> connection = Writable(pair);
    // The peer does not read: blocks fill the socket until one goes out in part.
    std::vector<std::string> messages;
    messages.reserve(300);
    BlockLog log;
    for (int i = 0; i < 100 && connection->GetPartialSendCount() == 0; ++i) {
        messages.push_back(Messages("big", 1, 50'000)[0]);
        ASSERT_EQ(50'000, connection->Send(messages.back().data(), 50'000, &log));
    }
    ASSERT_GT(connection->GetPartialSendCount(), 0);
    // Small blocks queue behind the block in flight.
    for (const std::string& m : Messages("small", 190, 1000)) {
        messages.push_back(m);
        ASSERT_EQ(1000, connection->Send(messages.back().data(), 1000, &log));
    }
    const std::string expected = Joined(messages);
    connection->HandleOutput();  // still full: nothing changes
    // The peer reads some; one writable report then writes what fits from the queue's head, with as
    // many gathered writes as the socket takes whole and one more.
    const std::string first = ReadExactly(pair.peer.Get(), 150'000);
    ASSERT_EQ(150'000u, first.size());
    const int64_t writesBefore = connection->GetGatheredWriteCount();
    connection->HandleOutput();
    EXPECT_GT(connection->GetGatheredWriteCount(), writesBefore);
    connection->Disconnect();  // the rest is dropped; the peer gets what the system took, then the end
    const std::string received = first + ReadExactly(pair.peer.Get(), expected.size());
    ASSERT_LT(received.size(), expected.size()) << "some small blocks should still have been queued";
    EXPECT_TRUE(received == expected.substr(0, received.size()));

    // The blocks that lie wholly within what went are told 0; the one cut (from the offset where it
    // stopped) and those behind it are told -787 once each.
    const std::vector<BlockLog::Call> calls = log.Calls();
    ASSERT_EQ(messages.size(), calls.size());
    size_t start = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        const size_t end = start + messages[i].size();
        EXPECT_EQ(messages[i].data(), calls[i].data) << i;
        if (end <= received.size()) {
            EXPECT_EQ(kTransportSent, calls[i].result) << i;
            EXPECT_EQ(static_cast<int32_t>(messages[i].size()), calls[i].bytes) << i;
        } else {
            EXPECT_EQ(kTransportDroppedOnClose, calls[i].result) << i;
            EXPECT_EQ(static_cast<int32_t>(start < received.size() ? received.size() - start : 0), calls[i].bytes) << i;
        }
        start = end;
    }
}

TEST_F(ReliableConnectionGatheringTest, SendsInADispatchAreHeldToItsEndAndLeaveInOneWrite) {
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = Writable(pair);
    const std::vector<std::string> messages = Messages("held", 5, 300);
    BlockLog log;
    const int64_t writesBefore = connection->GetGatheredWriteCount();
    const int drainedBefore = recorder.Count(ceOutputDrained);
    {
        COutputGatheringScope dispatch;
        {
            COutputGatheringScope nested;  // inside an open batch: ends nothing
            ASSERT_EQ(300, connection->Send(messages[0].data(), 300, &log));
        }
        for (size_t i = 1; i < messages.size(); ++i) ASSERT_EQ(300, connection->Send(messages[i].data(), 300, &log));
        EXPECT_EQ(QueuedSize(messages), connection->GetCurrentWriteQueueLength());
        EXPECT_EQ(0, AvailableAtPeer(pair));
        EXPECT_TRUE(log.Calls().empty());
        EXPECT_EQ(drainedBefore, recorder.Count(ceOutputDrained));
    }
    EXPECT_EQ(Joined(messages), ReadExactly(pair.peer.Get(), Joined(messages).size()));
    ExpectToldOnceInOrder(log, messages, kTransportSent);
    EXPECT_EQ(writesBefore + 1, connection->GetGatheredWriteCount());
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    // The owner saw its output queued: it hears once that it went.
    EXPECT_EQ(drainedBefore + 1, recorder.Count(ceOutputDrained));

    // Outside a dispatch a send goes at once.
    ASSERT_EQ(3, connection->Send("now", 3, nullptr));
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    EXPECT_EQ("now", ReadExactly(pair.peer.Get(), 3));
    connection->Disconnect();
}

TEST_F(ReliableConnectionGatheringTest, HoldingStopsAtItsBoundsAndKeepsTheOrder) {
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = Writable(pair);
    const std::vector<std::string> small = Messages("s", 200, 300);
    const std::string large(CReliableConnection::kMaxHeldBytes, 'L');
    int32_t most = 0;
    {
        COutputGatheringScope dispatch;
        for (const std::string& m : small) {
            ASSERT_EQ(300, connection->Send(m.data(), 300, nullptr));
            most = std::max(most, connection->GetCurrentWriteQueueLength());
        }
        // A block too large to hold goes at once, with what was held before it.
        ASSERT_EQ(static_cast<int32_t>(large.size()),
                  connection->Send(large.data(), static_cast<int32_t>(large.size()), nullptr));
        EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    }
    EXPECT_EQ(CReliableConnection::kMaxHeldBlocks * (300 + CReliableConnection::kBlockRecordSize), most);
    EXPECT_EQ(Joined(small) + large, ReadExactly(pair.peer.Get(), Joined(small).size() + large.size()));
    connection->Disconnect();
}

TEST_F(ReliableConnectionGatheringTest, HeldBlocksLeaveWithWhatOthersSendOrBeforeAClose) {
    enum class Then { kAnotherThreadSends, kOwnerDisconnects, kOwnerAborts };
    struct Case {
        const char* name;
        Then then;
    } const cases[] = {{"another thread sends", Then::kAnotherThreadSends},
                       {"the owner disconnects", Then::kOwnerDisconnects},
                       {"the owner aborts", Then::kOwnerAborts}};
    for (const Case& c : cases) {
        SocketPair pair = MakeSocketPair();
        CStickyPtr<CReliableConnection> connection = Writable(pair);
        const std::vector<std::string> messages = Messages("m", 3, 100);
        BlockLog log;
        const int drainedBefore = recorder.Count(ceOutputDrained);
        {
            COutputGatheringScope dispatch;
            for (const std::string& m : messages) ASSERT_EQ(100, connection->Send(m.data(), 100, &log));
            switch (c.then) {
                case Then::kAnotherThreadSends: {
                    // Not in a dispatch: its block goes at once, behind the held ones.
                    std::thread other([&] { EXPECT_EQ(5, connection->Send("other", 5, nullptr)); });
                    other.join();
                    EXPECT_EQ(Joined(messages) + "other", ReadExactly(pair.peer.Get(), 305)) << c.name;
                    ExpectToldOnceInOrder(log, messages, kTransportSent);
                    break;
                }
                case Then::kOwnerDisconnects:
                    connection->Disconnect();
                    break;
                case Then::kOwnerAborts:
                    connection->Abort();
                    break;
            }
        }
        // Whatever took them along, every handler was told once, with 0: they had been accepted while
        // the socket could take them.
        ExpectToldOnceInOrder(log, messages, kTransportSent);
        if (c.then == Then::kAnotherThreadSends) {
            EXPECT_EQ(drainedBefore + 1, recorder.Count(ceOutputDrained)) << c.name;
            connection->Disconnect();
        } else {
            EXPECT_EQ(drainedBefore, recorder.Count(ceOutputDrained)) << c.name;
        }
        if (c.then == Then::kOwnerDisconnects) {
            EXPECT_EQ(Joined(messages), ReadExactly(pair.peer.Get(), 1000)) << c.name;  // then the end
        }
    }
}

TEST_F(ReliableConnectionGatheringTest, TwoThreadsSendingAtOnceKeepEachOnesOrder) {
    constexpr int kPerThread = 600;
    constexpr size_t kSize = 48;
    SocketPair pair = MakeSocketPair();
    PollingLoop loop(&traffic);
    CStickyPtr<CReliableConnection> connection = MakeSticky<CReliableConnection>(&provider);
    connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &recorder);
    const std::vector<std::string> held = Messages("H", kPerThread, kSize);
    const std::vector<std::string> plain = Messages("P", kPerThread, kSize);
    BlockLog log;
    std::atomic<bool> failed{false};
    const auto send = [&](const std::string& m) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (connection->Send(m.data(), static_cast<int32_t>(m.size()), &log) != static_cast<int32_t>(m.size())) {
            if (std::chrono::steady_clock::now() > deadline) {
                failed.store(true);
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    };
    std::string received;
    std::thread reader([&] { received = ReadExactly(pair.peer.Get(), 2 * kPerThread * kSize); });
    // One thread sends in dispatches of ten, the other sends plainly.
    std::thread batches([&] {
        for (int i = 0; i < kPerThread; i += 10) {
            COutputGatheringScope dispatch;
            for (int j = i; j < i + 10; ++j) send(held[static_cast<size_t>(j)]);
        }
    });
    std::thread plainly([&] {
        for (const std::string& m : plain) send(m);
    });
    batches.join();
    plainly.join();
    reader.join();
    ASSERT_FALSE(failed.load());
    ASSERT_EQ(2 * kPerThread * kSize, received.size());
    // Each thread's messages arrive whole and in its order.
    int nextHeld = 0, nextPlain = 0;
    for (size_t at = 0; at < received.size(); at += kSize) {
        const std::string message = received.substr(at, kSize);
        if (message[0] == 'H') {
            ASSERT_EQ(held[static_cast<size_t>(nextHeld++)], message) << at;
        } else {
            ASSERT_EQ(plain[static_cast<size_t>(nextPlain++)], message) << at;
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return log.Calls().size() == 2u * kPerThread; }));
    for (const BlockLog::Call& call : log.Calls()) {
        EXPECT_EQ(kTransportSent, call.result);
        EXPECT_EQ(static_cast<int32_t>(kSize), call.bytes);
    }
    connection->Disconnect();
}

TEST_F(ReliableConnectionGatheringTest, MessagesSentWhileAnInputIsServedLeaveTogetherAtItsEnd) {
    // A conversation whose input makes twenty messages for another conversation, as a device's status
    // is relayed to a monitor; both served by the polling thread.
    SocketPair inPair = MakeSocketPair();
    SocketPair outPair = MakeSocketPair();
    PollingLoop loop(&traffic);
    ConnectionEventRecorder outEvents;
    CStickyPtr<CReliableConnection> out = MakeSticky<CReliableConnection>(&provider);
    out->Attach(outPair.ours.Release(), "127.0.0.1", outPair.peerPort, true, &outEvents);
    ASSERT_TRUE(WaitUntil([&] { return outEvents.Count(ceOutputDrained) >= 1; }));  // reported writable
    const std::vector<std::string> messages = Messages("relay", 20, 200);
    BlockLog log;
    CStickyPtr<CReliableConnection> in = MakeSticky<CReliableConnection>(&provider);
    recorder.onEvent = [&](IInternetConnection*, int32_t event) {
        if (event != ceDataToRead) return;
        for (const std::string& m : messages) out->Send(m.data(), static_cast<int32_t>(m.size()), &log);
    };
    in->Attach(inPair.ours.Release(), "127.0.0.1", inPair.peerPort, true, &recorder);
    const int64_t writesBefore = out->GetGatheredWriteCount();
    const int drainedBefore = outEvents.Count(ceOutputDrained);
    ASSERT_EQ(2, platform::Send(inPair.peer.Get(), "go", 2).bytes);
    EXPECT_EQ(Joined(messages), ReadExactly(outPair.peer.Get(), Joined(messages).size()));
    ASSERT_TRUE(WaitUntil([&] { return log.Calls().size() == messages.size(); }));
    ExpectToldOnceInOrder(log, messages, kTransportSent);
    EXPECT_EQ(writesBefore + 1, out->GetGatheredWriteCount());
    EXPECT_TRUE(WaitUntil([&] { return outEvents.Count(ceOutputDrained) == drainedBefore + 1; }));
    loop.Stop();
    recorder.onEvent = nullptr;
    in->Disconnect();
    out->Disconnect();
}

TEST_F(ReliableConnectionGatheringTest,
       ASendRefusedAfterHeldBlocksMetAFullSocketStillAsksForTheWritableReport) {
    // The socket is full although the connection last saw it writable (another writer filled it), so
    // held blocks are written only when the end of the dispatch or a send that needs their room comes.
    SocketPair pair = MakeSocketPair(4096);
    const int filler = ::dup(pair.ours.Get());
    ASSERT_GE(filler, 0);
    PollUpdates updates;
    CStickyPtr<CReliableConnection> connection = MakeSticky<CReliableConnection>(&updates);
    connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &recorder);
    connection->HandleOutput();
    const size_t filled = FillSocket(filler);
    ASSERT_GT(filled, 0u);
    const std::vector<std::string> messages = Messages("held", 3, 200);
    BlockLog log;
    const std::string whole(CReliableConnection::kMaxBlockLength, 'w');
    {
        COutputGatheringScope dispatch;
        for (const std::string& m : messages) ASSERT_EQ(200, connection->Send(m.data(), 200, &log));
        // No room for it beside the held blocks; writing them to make room meets the full socket, so
        // the connection now waits for room, and its poll must say so.
        EXPECT_EQ(0, connection->Send(whole.data(), CReliableConnection::kMaxBlockLength, &log));
    }
    const uint32_t wanted = connection->GetWantedEvents();
    EXPECT_NE(0u, wanted & ISocketTrafficHandler::kWantOutput);
    const std::vector<uint32_t> asked = updates.Wanted();
    EXPECT_FALSE(asked.empty()) << "the connection waits for room but never asked for the writable report";
    if (!asked.empty()) EXPECT_EQ(wanted, asked.back());

    // Once the peer reads, the writable report sends the held blocks behind the filler, each told once.
    EXPECT_EQ(filled, ReadExactly(pair.peer.Get(), filled).size());
    ::close(filler);
    for (int i = 0; i < 100 && connection->GetCurrentWriteQueueLength() > 0; ++i) connection->HandleOutput();
    EXPECT_EQ(Joined(messages), ReadExactly(pair.peer.Get(), Joined(messages).size()));
    ExpectToldOnceInOrder(log, messages, kTransportSent);
    connection->Disconnect();
}

}  // namespace
