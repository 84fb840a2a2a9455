// File ranges in the TCP connection's send queue: written with sendfile in order with the blocks of
// bytes around them, partial writes and a full socket handled like bytes, a file that shrinks under
// a range ending the connection, and the file's reference given back exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doubles/ConnectionEventRecorder.h"
#include "doubles/LoopbackSocketPair.h"
#include "doubles/QueuedOutput.h"
#include "doubles/TransportCallLog.h"
#include "network/ReliableConnection.h"

namespace {

// A temporary file with known bytes, as a counted shared file.
class TempFile : public ISharedFile {
public:
    explicit TempFile(const std::string& content) {
        char path[] = "/tmp/qvx-file-range-XXXXXX";
        m_iFile = ::mkstemp(path);
        m_path = path;
        if (m_iFile >= 0 && !content.empty()) {
            const ssize_t n = ::write(m_iFile, content.data(), content.size());
            (void)n;
        }
    }
    ~TempFile() override {
        if (m_iFile >= 0) ::close(m_iFile);
        ::unlink(m_path.c_str());
    }
    int GetFileDescriptor() const override { return m_iFile; }
    bool Truncate(off_t size) { return ::ftruncate(m_iFile, size) == 0; }

private:
    int m_iFile = -1;
    std::string m_path;
};
using SharedTempFile = AutoDeleteThreadObjectImpl<TempFile>;

std::string Pattern(size_t size) {
    return QueuePattern(size);
}

using CallLog = TransportCallLog;

class ReliableConnectionFileRangeTest : public ::testing::Test {
protected:
  CStickyPtr<CReliableConnection> Attached(SocketPair& pair) { return AttachedConnection(pair, &recorder); }

  static std::string Drain(SocketPair& pair, CReliableConnection* connection, size_t size) {
      return DrainToPeer(pair, connection, size);
    }

    ConnectionEventRecorder recorder;
};

TEST_F(ReliableConnectionFileRangeTest, RangesLeaveInOrderWithTheBytesAroundThem) {
    const std::string content = Pattern(700'000);
    struct Case {
        int64_t offset;
        int32_t length;
    } const cases[] = {{0, 1}, {0, 65536}, {12345, 100'000}, {699'999, 1}, {400'000, 250'000}};
    for (const Case& c : cases) {
        CStickyPtr<SharedTempFile> file(new SharedTempFile(content));
        SocketPair pair = MakeSocketPair();
        CStickyPtr<CReliableConnection> connection = Attached(pair);
        ASSERT_TRUE(connection->AcceptsFileRanges());
        CallLog log;
        // Not reported writable yet: everything waits in the queue, the range with its whole length.
        ASSERT_EQ(5, connection->Send("head:", 5, &log));
        ASSERT_EQ(c.length, connection->SendFileRange(file.Get(), c.offset, c.length, &log));
        ASSERT_EQ(5, connection->Send(":tail", 5, &log));
        EXPECT_GE(connection->GetCurrentWriteQueueLength(), c.length + 10);
        EXPECT_EQ(2, file->GetRefCount());  // ours and the queued range's

        const std::string expected =
            "head:" + content.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length)) + ":tail";
        EXPECT_TRUE(Drain(pair, connection.Get(), expected.size()) == expected) << c.offset << "+" << c.length;
        EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
        const std::vector<CallLog::Call> calls = log.Calls();
        ASSERT_EQ(3u, calls.size());
        EXPECT_EQ(static_cast<const void*>(static_cast<ISharedFile*>(file.Get())), calls[1].data);
        EXPECT_EQ(c.length, calls[1].bytes);
        for (const CallLog::Call& call : calls) EXPECT_EQ(kTransportSent, call.result);
        EXPECT_EQ(1, file->GetRefCount());  // the range's reference came back
        connection->Disconnect();
    }
}

TEST_F(ReliableConnectionFileRangeTest, AFullSocketTakesARangeInPartsAndTheQueueIsBoundedByRangeLengths) {
    const std::string content = Pattern(1'000'000);
    CStickyPtr<SharedTempFile> file(new SharedTempFile(content));
    SocketPair pair = MakeSocketPair(4096);
    CStickyPtr<CReliableConnection> connection = Attached(pair);
    connection->HandleOutput();  // writable: the first range goes at once, in part (the peer reads nothing)
    CallLog log;
    const int32_t kRange = 65536;
    int32_t queued = 0;
    int64_t offset = 0;
    for (int i = 0; i < 100; ++i) {
        const int32_t taken = connection->SendFileRange(file.Get(), offset, kRange, &log);
        if (taken == 0) break;
        ASSERT_EQ(kRange, taken);
        ++queued;
        offset += kRange;
    }
    EXPECT_GT(connection->GetPartialSendCount(), 0);
    // The ranges count whole until they are done: once the socket is full, no more than the queue's
    // size of them wait at once, and the next one is refused.
    EXPECT_LT(queued, 100);
    EXPECT_LE(connection->GetCurrentWriteQueueLength(), CReliableConnection::kSendQueueSize);
    EXPECT_GT(connection->GetCurrentWriteQueueLength(), CReliableConnection::kSendQueueSize - kRange);
    EXPECT_LT(connection->GetAvailableWriteQueueLength(), kRange);
    // Still full: a writable report finds the socket taking nothing (EAGAIN) and changes nothing.
    const size_t callsBefore = log.Calls().size();
    connection->HandleOutput();
    EXPECT_EQ(callsBefore, log.Calls().size());
    EXPECT_EQ(csConnected, connection->GetConnectionState());

    const std::string expected = content.substr(0, static_cast<size_t>(offset));
    EXPECT_TRUE(Drain(pair, connection.Get(), expected.size()) == expected);
    const std::vector<CallLog::Call> calls = log.Calls();
    ASSERT_EQ(static_cast<size_t>(queued), calls.size());
    for (const CallLog::Call& call : calls) {
        EXPECT_EQ(kRange, call.bytes);
        EXPECT_EQ(kTransportSent, call.result);
    }
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    EXPECT_EQ(1, file->GetRefCount());
    connection->Disconnect();
}

TEST_F(ReliableConnectionFileRangeTest, AFileThatShrinksUnderARangeEndsTheConnection) {
    const std::string content = Pattern(200'000);
    struct Case {
        off_t truncatedTo;  // before the range is written
        int64_t offset;
    } const cases[] = {{0, 0}, {50'000, 0}, {150'000, 100'000}, {100'000, 100'000}};
    for (const Case& c : cases) {
        CStickyPtr<SharedTempFile> file(new SharedTempFile(content));
        SocketPair pair = MakeSocketPair();
        CStickyPtr<CReliableConnection> connection = Attached(pair);
        CallLog log;
        ASSERT_EQ(100'000, connection->SendFileRange(file.Get(), c.offset, 100'000, &log));
        ASSERT_EQ(6, connection->Send("behind", 6, &log));
        ASSERT_TRUE(file->Truncate(c.truncatedTo));
        const int disconnectsBefore = recorder.Count(ceDisconnected);
        const int64_t there = std::max<int64_t>(0, static_cast<int64_t>(c.truncatedTo) - c.offset);
        // The peer gets what the file still had, then the end (never a wait for the missing bytes).
        const std::string received = Drain(pair, connection.Get(), 200'000);
        EXPECT_TRUE(received == content.substr(static_cast<size_t>(c.offset), static_cast<size_t>(there)))
            << c.truncatedTo << " " << received.size();
        EXPECT_EQ(csDisconnected, connection->GetConnectionState());
        EXPECT_EQ(disconnectsBefore + 1, recorder.Count(ceDisconnected));
        const std::vector<CallLog::Call> calls = log.Calls();
        ASSERT_EQ(2u, calls.size());
        EXPECT_EQ(kTransportFileShrank, calls[0].result);
        EXPECT_EQ(there, calls[0].bytes);
        EXPECT_EQ(kTransportDroppedOnClose, calls[1].result);
        EXPECT_EQ(1, file->GetRefCount());
        EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    }
}

TEST_F(ReliableConnectionFileRangeTest, RangesAreDroppedOnCloseAndRefusedWhenNotConnectedOrInvalid) {
    const std::string content = Pattern(10'000);
    CStickyPtr<SharedTempFile> file(new SharedTempFile(content));
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = Attached(pair);
    CallLog log;
    // Invalid ranges change nothing.
    EXPECT_EQ(0, connection->SendFileRange(nullptr, 0, 10, &log));
    EXPECT_EQ(0, connection->SendFileRange(file.Get(), -1, 10, &log));
    EXPECT_EQ(0, connection->SendFileRange(file.Get(), 0, 0, &log));
    EXPECT_EQ(0, connection->SendFileRange(file.Get(), 0, CReliableConnection::kMaxBlockLength + 1, &log));
    EXPECT_EQ(0, connection->SendFileRange(file.Get(), INT64_MAX - 5, 10, &log));
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    EXPECT_EQ(1, file->GetRefCount());

    ASSERT_EQ(4000, connection->SendFileRange(file.Get(), 0, 4000, &log));
    ASSERT_EQ(4000, connection->SendFileRange(file.Get(), 4000, 4000, &log));
    EXPECT_EQ(3, file->GetRefCount());
    connection->Disconnect();
    const std::vector<CallLog::Call> calls = log.Calls();
    ASSERT_EQ(2u, calls.size());
    for (const CallLog::Call& call : calls) EXPECT_EQ(kTransportDroppedOnClose, call.result);
    EXPECT_EQ(1, file->GetRefCount());
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    EXPECT_FALSE(connection->AcceptsFileRanges());
    EXPECT_EQ(0, connection->SendFileRange(file.Get(), 0, 10, &log));
}

TEST_F(ReliableConnectionFileRangeTest, APeerGoneFailsTheRangeWithTheSystemError) {
    const std::string content = Pattern(300'000);
    CStickyPtr<SharedTempFile> file(new SharedTempFile(content));
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = Attached(pair);
    // The peer resets: the range's write meets EPIPE or ECONNRESET (and no SIGPIPE ends the process).
    platform::SetLinger(pair.peer.Get(), true, 0);
    pair.peer.Reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CallLog log;
    ASSERT_EQ(200'000, connection->SendFileRange(file.Get(), 0, 200'000, &log));
    for (int i = 0; i < 100 && connection->GetConnectionState() == csConnected; ++i) connection->HandleOutput();
    EXPECT_EQ(csDisconnected, connection->GetConnectionState());
    const std::vector<CallLog::Call> calls = log.Calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_NE(kTransportSent, calls[0].result);
    EXPECT_EQ(1, file->GetRefCount());
}

// Connections that change the bytes keep the default: no ranges.
using BytesOnly = BytesOnlyConnection;

TEST_F(ReliableConnectionFileRangeTest, TheDefaultRefusesRanges) {
    CStickyPtr<SharedTempFile> file(new SharedTempFile(std::string("abc")));
    CStickyPtr<IInternetConnection> bytesOnly = MakeSticky<BytesOnly>();
    EXPECT_FALSE(bytesOnly->AcceptsFileRanges());
    EXPECT_EQ(IInternetConnection::kFileRangesRefused, bytesOnly->SendFileRange(file.Get(), 0, 3, nullptr));
    EXPECT_EQ(1, file->GetRefCount());
}

}  // namespace
