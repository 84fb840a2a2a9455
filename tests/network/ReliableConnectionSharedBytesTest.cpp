// Shared bytes in the TCP connection's send queue: one counted text queued by many connections
// without a copy each, written in order with the blocks around it, partial writes and a full socket
// handled like bytes, counted toward the queue's bound as a copy is, and its reference given back
// exactly once whatever ends the entry.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "doubles/ConnectionEventRecorder.h"
#include "doubles/LoopbackSocketPair.h"
#include "doubles/QueuedOutput.h"
#include "doubles/TransportCallLog.h"
#include "network/OutputGathering.h"
#include "network/ReliableConnection.h"
#include "network/SharedBytes.h"

namespace {

using CallLog = TransportCallLog;

std::string Pattern(size_t size) {
    return QueuePattern(size, 777);
}

// Shared bytes whose count the test can read.
using CountedBytes = AutoDeleteThreadObjectImpl<CSharedBytes>;

CStickyPtr<CountedBytes> Shared(const std::string& text) {
    return CStickyPtr<CountedBytes>(new CountedBytes(text.data(), static_cast<int32_t>(text.size())));
}

const void* AsData(CSharedBytes* bytes) {
    return static_cast<const void*>(static_cast<ISharedBytes*>(bytes));
}

int AvailableBytes(const SocketPair& pair) {
    int bytes = 0;
    platform::GetAvailableBytes(pair.peer.Get(), &bytes);
    return bytes;
}

class ReliableConnectionSharedBytesTest : public ::testing::Test {
  protected:
    CStickyPtr<CReliableConnection> Attached(SocketPair& pair) { return AttachedConnection(pair, &recorder); }

    static std::string Drain(SocketPair& pair, CReliableConnection* connection, size_t size) {
        return DrainToPeer(pair, connection, size);
    }

    ConnectionEventRecorder recorder;
};

TEST_F(ReliableConnectionSharedBytesTest, OneTextGoesToEveryConnectionInOrderWithTheBlocksAroundIt) {
    constexpr int kConnections = 3;
    // The largest leaves room for the blocks around it within the queue's bound, as a copy needs.
    const size_t sizes[] = {1, 300, 65536, static_cast<size_t>(CReliableConnection::kMaxBlockLength - 200)};
    for (size_t size : sizes) {
        const std::string text = Pattern(size);
        CStickyPtr<CountedBytes> shared = Shared(text);
        ASSERT_EQ(static_cast<int32_t>(size), shared->GetLength());
        std::vector<CallLog> logs(kConnections);  // outlives the connections that tell it
        std::vector<SocketPair> pairs;
        std::vector<CStickyPtr<CReliableConnection>> connections;
        for (int i = 0; i < kConnections; ++i) {
            pairs.push_back(MakeSocketPair());
            connections.push_back(Attached(pairs.back()));
            // Not reported writable yet: everything waits in the queue, the text with its whole length
            // and its record, as a copy would.
            ASSERT_EQ(5, connections[i]->Send("head:", 5, &logs[i]));
            ASSERT_EQ(static_cast<int32_t>(size), connections[i]->SendShared(shared.Get(), &logs[i]));
            ASSERT_EQ(5, connections[i]->Send(":tail", 5, &logs[i]));
            EXPECT_EQ(static_cast<int32_t>(size) + 10 + 3 * CReliableConnection::kBlockRecordSize,
                      connections[i]->GetCurrentWriteQueueLength());
        }
        EXPECT_EQ(1 + kConnections, shared->GetRefCount());  // ours and one per queued entry
        const std::string expected = "head:" + text + ":tail";
        for (int i = 0; i < kConnections; ++i) {
            EXPECT_TRUE(Drain(pairs[i], connections[i].Get(), expected.size()) == expected)
                << size << " " << i;
            EXPECT_EQ(0, connections[i]->GetCurrentWriteQueueLength());
            const std::vector<CallLog::Call> calls = logs[i].Calls();
            ASSERT_EQ(3u, calls.size());
            EXPECT_EQ(AsData(shared.Get()), calls[1].data);
            EXPECT_EQ(static_cast<int32_t>(size), calls[1].bytes);
            for (const CallLog::Call& call : calls) EXPECT_EQ(kTransportSent, call.result);
            connections[i]->Disconnect();
        }
        EXPECT_EQ(1, shared->GetRefCount());  // every entry's reference came back
    }
}

TEST_F(ReliableConnectionSharedBytesTest, AFullSocketTakesSharedBytesInPartsAndTheBoundIsAsForCopies) {
    const std::string text = Pattern(65536);
    CStickyPtr<CountedBytes> shared = Shared(text);
    // The same sends as copies and as shared bytes, on a socket the peer does not read: both are
    // taken until the queue's bound, the same number of times.
    int accepted[2] = {0, 0};
    for (int shares = 0; shares < 2; ++shares) {
        CallLog log;  // outlives the connection that tells it
        SocketPair pair = MakeSocketPair(4096);
        CStickyPtr<CReliableConnection> connection = Attached(pair);
        connection->HandleOutput();  // writable: the first one goes at once, in part
        for (int i = 0; i < 100; ++i) {
            const int32_t taken =
                shares != 0 ? connection->SendShared(shared.Get(), &log)
                            : connection->Send(text.data(), static_cast<int32_t>(text.size()), &log);
            if (taken == 0) break;
            ASSERT_EQ(65536, taken);
            ++accepted[shares];
        }
        EXPECT_GT(connection->GetPartialSendCount(), 0);
        EXPECT_LT(accepted[shares], 100);
        EXPECT_LE(connection->GetCurrentWriteQueueLength(), CReliableConnection::kSendQueueSize);
        // Still full: a writable report finds the socket taking nothing (EAGAIN) and changes nothing.
        const size_t callsBefore = log.Calls().size();
        connection->HandleOutput();
        EXPECT_EQ(callsBefore, log.Calls().size());
        EXPECT_EQ(csConnected, connection->GetConnectionState());

        std::string expected;
        for (int i = 0; i < accepted[shares]; ++i) expected += text;
        EXPECT_TRUE(Drain(pair, connection.Get(), expected.size()) == expected) << shares;
        const std::vector<CallLog::Call> calls = log.Calls();
        ASSERT_EQ(static_cast<size_t>(accepted[shares]), calls.size());
        for (const CallLog::Call& call : calls) {
            EXPECT_EQ(65536, call.bytes);
            EXPECT_EQ(kTransportSent, call.result);
        }
        EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
        connection->Disconnect();
    }
    EXPECT_EQ(accepted[0], accepted[1]);
    EXPECT_EQ(1, shared->GetRefCount());
}

TEST_F(ReliableConnectionSharedBytesTest, EntriesAreDroppedOnCloseAndRefusedWhenNotConnectedOrInvalid) {
    CallLog log;  // outlives the connection that tells it
    const std::string text = Pattern(4000);
    CStickyPtr<CountedBytes> shared = Shared(text);
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = Attached(pair);
    // Invalid entries change nothing.
    CStickyPtr<CountedBytes> empty(new CountedBytes(nullptr, 10));
    const std::string tooLong(static_cast<size_t>(CReliableConnection::kMaxBlockLength) + 1, 'x');
    CStickyPtr<CountedBytes> overLong = Shared(tooLong);
    EXPECT_EQ(0, empty->GetLength());
    EXPECT_EQ(0, connection->SendShared(nullptr, &log));
    EXPECT_EQ(0, connection->SendShared(empty.Get(), &log));
    EXPECT_EQ(0, connection->SendShared(overLong.Get(), &log));
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    EXPECT_EQ(1, overLong->GetRefCount());

    ASSERT_EQ(4000, connection->SendShared(shared.Get(), &log));
    ASSERT_EQ(4000, connection->SendShared(shared.Get(), &log));
    EXPECT_EQ(3, shared->GetRefCount());
    connection->Disconnect();
    const std::vector<CallLog::Call> calls = log.Calls();
    ASSERT_EQ(2u, calls.size());
    for (const CallLog::Call& call : calls) EXPECT_EQ(kTransportDroppedOnClose, call.result);
    EXPECT_EQ(1, shared->GetRefCount());
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    EXPECT_EQ(0, connection->SendShared(shared.Get(), &log));
    EXPECT_EQ(1, shared->GetRefCount());
}

TEST_F(ReliableConnectionSharedBytesTest, EntriesWithoutAHandlerGiveTheirReferenceBackWhenWrittenOrDropped) {
    const std::string text = Pattern(1000);
    CStickyPtr<CountedBytes> shared = Shared(text);
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = Attached(pair);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(1000, connection->SendShared(shared.Get(), nullptr));
    EXPECT_EQ(4, shared->GetRefCount());
    EXPECT_TRUE(Drain(pair, connection.Get(), 3000) == text + text + text);
    EXPECT_EQ(1, shared->GetRefCount());
    for (int i = 0; i < 2; ++i) ASSERT_EQ(1000, connection->SendShared(shared.Get(), nullptr));
    connection->Disconnect();
    EXPECT_EQ(1, shared->GetRefCount());
}

TEST_F(ReliableConnectionSharedBytesTest, APeerGoneFailsTheEntryWithTheSystemError) {
    CallLog log;  // outlives the connection that tells it
    const std::string text = Pattern(200'000);
    CStickyPtr<CountedBytes> shared = Shared(text);
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = Attached(pair);
    // The peer resets: the write meets EPIPE or ECONNRESET (and no SIGPIPE ends the process).
    platform::SetLinger(pair.peer.Get(), true, 0);
    pair.peer.Reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(200'000, connection->SendShared(shared.Get(), &log));
    for (int i = 0; i < 100 && connection->GetConnectionState() == csConnected; ++i)
        connection->HandleOutput();
    EXPECT_EQ(csDisconnected, connection->GetConnectionState());
    const std::vector<CallLog::Call> calls = log.Calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_NE(kTransportSent, calls[0].result);
    EXPECT_EQ(1, shared->GetRefCount());
}

TEST_F(ReliableConnectionSharedBytesTest, SharedTextsHeldInADispatchLeaveInOneWriteEveryDispatch) {
    // Blocks that fill most of the queue's first memory: without the ring starting over when it
    // empties, the second dispatch's blocks would wrap inside it and leave in two writes.
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = Attached(pair);
    connection->HandleOutput();
    const std::string text = Pattern(900);
    CStickyPtr<CountedBytes> shared = Shared(text);
    std::string expected;
    for (int round = 0; round < 4; ++round) {
        const int64_t writesBefore = connection->GetGatheredWriteCount();
        std::string sent;
        {
            COutputGatheringScope dispatch;
            for (int i = 0; i < 12; ++i) {
                const std::string copy = Pattern(900 + static_cast<size_t>(round));
                ASSERT_EQ(static_cast<int32_t>(copy.size()),
                          connection->Send(copy.data(), static_cast<int32_t>(copy.size()), nullptr));
                ASSERT_EQ(900, connection->SendShared(shared.Get(), nullptr));
                sent += copy + text;
            }
            EXPECT_EQ(0, AvailableBytes(pair));
        }
        EXPECT_EQ(writesBefore + 1, connection->GetGatheredWriteCount()) << round;
        EXPECT_TRUE(ReadExactly(pair.peer.Get(), sent.size()) == sent) << round;
    }
    EXPECT_EQ(1, shared->GetRefCount());
    connection->Disconnect();
}

TEST_F(ReliableConnectionSharedBytesTest, CopiesAndSharedTextsKeepTheirOrderThroughASlowPeerAndManyWraps) {
    CallLog log;  // outlives the connection that tells it
    // The peer reads slowly, so the queue seldom empties and its ring wraps under blocks waiting;
    // gathered writes go on across the wrap. Every byte arrives once, in order, and every entry is told
    // once, in order.
    SocketPair pair = MakeSocketPair(4096);
    CStickyPtr<CReliableConnection> connection = Attached(pair);
    connection->HandleOutput();
    std::vector<CStickyPtr<CountedBytes>> texts;
    for (size_t size : {40, 333, 1200, 2500}) texts.push_back(Shared(Pattern(size)));
    std::vector<std::string> copies;
    for (size_t size : {17, 600, 1800}) copies.push_back(Pattern(size + 7));
    std::string expected;
    std::vector<const void*> order;
    std::string received;
    std::atomic<size_t> wanted{SIZE_MAX};
    std::thread reader([&] {
        char buffer[1500];
        for (int i = 0; i < 200'000 && received.size() < wanted.load(); ++i) {
            const ssize_t n = ::recv(pair.peer.Get(), buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) {
                received.append(buffer, static_cast<size_t>(n));
            } else if (n == 0) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    for (int i = 0; i < 3000; ++i) {
        bool taken = false;
        if (i % 3 != 2) {
            CountedBytes* text = texts[static_cast<size_t>(i) % texts.size()].Get();
            taken = connection->SendShared(text, &log) == text->GetLength();
            if (taken) {
                expected.append(reinterpret_cast<const char*>(text->GetBytes()),
                                static_cast<size_t>(text->GetLength()));
                order.push_back(AsData(text));
            }
        } else {
            const std::string& copy = copies[static_cast<size_t>(i) % copies.size()];
            taken = connection->Send(copy.data(), static_cast<int32_t>(copy.size()), &log) ==
                    static_cast<int32_t>(copy.size());
            if (taken) {
                expected += copy;
                order.push_back(copy.data());
            }
        }
        if (!taken || i % 7 == 0) connection->HandleOutput();
    }
    wanted.store(expected.size());
    for (int i = 0; i < 20'000 && connection->GetCurrentWriteQueueLength() > 0; ++i) {
        connection->HandleOutput();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    reader.join();
    EXPECT_GT(connection->GetPartialSendCount(), 0);
    EXPECT_EQ(expected.size(), received.size());
    EXPECT_TRUE(received == expected);
    const std::vector<CallLog::Call> calls = log.Calls();
    ASSERT_EQ(order.size(), calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(order[i], calls[i].data) << i;
        EXPECT_EQ(kTransportSent, calls[i].result) << i;
    }
    for (const CStickyPtr<CountedBytes>& text : texts) EXPECT_EQ(1, text->GetRefCount());
    connection->Disconnect();
}

TEST_F(ReliableConnectionSharedBytesTest, TheDefaultRefusesSharedBytes) {
    CStickyPtr<CountedBytes> shared = Shared("abc");
    // Connections that change the bytes keep the default: their owners send a copy.
    CStickyPtr<IInternetConnection> bytesOnly = MakeSticky<BytesOnlyConnection>();
    EXPECT_EQ(IInternetConnection::kSharedBytesRefused, bytesOnly->SendShared(shared.Get(), nullptr));
    EXPECT_EQ(1, shared->GetRefCount());
}

}  // namespace
