// The secure session's output and close paths against real peers on loopback: openssl s_server
// behind a slow relay takes every byte that was accepted, exactly once; a raw TCP client sees the
// fatal alert that follows the server's first flight; a client session reset from another thread
// while its reading thread reads starts each new session whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "security/StdSecureSession.h"
#include "security/TLSServerCredentials.h"
#include "tests/security/TLSPeerHarness.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using S = CStdSecureSession;

constexpr int kPeerTimeLimitSeconds = 40;  // every outside peer ends by itself after this
constexpr int32_t kMegabyte = 1 << 20;

// Text lines numbered in order, `size` bytes in all, so a loss or a repeat shows where it happened.
std::string NumberedLines(size_t size) {
    std::string text;
    text.reserve(size + 64);
    for (int i = 0; text.size() < size; ++i) {
        char line[64];
        std::snprintf(line, sizeof(line), "line %07d of the held output ....................\n", i);
        text += line;
    }
    text.resize(size);
    text.back() = '\n';
    return text;
}

// Counts the completion notices of Sends. Thread-safe.
class CCountingHandler : public IDataTransportHandler {
  public:
    bool HandleTransportData(const void*, int32_t iLength, int32_t iResult) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_calls;
        m_bytes += iLength;
        m_lastResult = iResult;
        return true;
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    int32_t LastResult() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastResult;
    }

  private:
    std::mutex m_mutex;
    int m_calls = 0;
    int64_t m_bytes = 0;
    int32_t m_lastResult = 1;
};

// Runs the session's reading path (the conversation's reading thread) until `done` or `timeoutMs`.
template <class Done>
bool PumpUntil(IInternetConnection* session, Done done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (session->GetReadQueueState() == rqsDataWaiting) {
            session->Receive(buffer, sizeof(buffer));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return true;
}

class TLSPeerFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(IsToolAvailable("openssl")) << "openssl must be installed (scripts/packages.txt)";
        const SShellResult made = RunShellWithInput(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                m_directory.Join("key.pem") + "' -out '" + m_directory.Join("cert.pem") + "' 2>/dev/null",
            "", 60);
        ASSERT_EQ(0, made.exitCode);
    }

    // openssl s_server writing what it receives to `output` (its standard input stays open and
    // empty, so it sends nothing). `rev`: it answers every line reversed instead, and serves one
    // connection after another.
    std::unique_ptr<CBackgroundCommand> StartServer(uint32_t port, const std::string& output, bool rev) {
        const std::string limit = std::to_string(kPeerTimeLimitSeconds);
        const std::string command = "(sleep " + limit + " | timeout " + limit +
                                    " openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                                    " -tls1 -cipher 'AES128-SHA@SECLEVEL=0' -cert '" +
                                    m_directory.Join("cert.pem") + "' -key '" + m_directory.Join("key.pem") +
                                    "' -quiet" + (rev ? " -rev" : " -naccept 1") + ")";
        return std::make_unique<CBackgroundCommand>(command, output, "");
    }

    // Waits until `path` holds at least `size` bytes (bounded); returns its content.
    std::string WaitForFile(const std::string& path, size_t size, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string text = ReadTextFile(path);
        while (text.size() < size && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            text = ReadTextFile(path);
        }
        return text;
    }

    TempDirectory m_directory;
};

// Everything sent before the handshake ends (a megabyte, four times the carrier's queue) reaches the
// server, in order and once, although the path takes it far slower than the session produces it.
TEST_F(TLSPeerFlowTest, OutputHeldUntilTheHandshakeEndsAllReachesASlowPeer) {
    CCollectingManager manager;
    CTestNetwork network;
    const uint32_t port = FreeLoopbackPort();
    const std::string output = m_directory.Join("held");
    auto server = StartServer(port, output, false);
    CSlowRelay relay(port, 32 * 1024, 5);

    CCountingHandler handler;  // outlives the session, which tells it
    CStickyPtr<S> session = ConnectSecureClient(network, manager, relay.Port(), 10'000);
    ASSERT_TRUE(session);
    const std::string data = NumberedLines(kMegabyte);
    const int32_t kPiece = 64 * 1024;
    for (int32_t offset = 0; offset < kMegabyte; offset += kPiece) {
        ASSERT_EQ(kPiece, session->Send(data.data() + offset, kPiece,
                                        offset + kPiece == kMegabyte ? &handler : nullptr))
            << offset;
    }
    EXPECT_EQ(0, session->Send("x", 1, nullptr)) << "more than the session can hold is refused";
    ASSERT_TRUE(PumpUntil(
        session.Get(), [&] { return session->GetHandshakeState() == S::hsEstablished; }, 10'000));

    const std::string received = WaitForFile(output, data.size(), 30'000);
    EXPECT_EQ(data.size(), received.size());
    EXPECT_TRUE(received == data) << "the server received something else than was sent";
    EXPECT_TRUE(PumpUntil(
        session.Get(), [&] { return handler.Calls() > 0; }, 10'000));
    EXPECT_EQ(1, handler.Calls());
    EXPECT_EQ(kTransportSent, handler.LastResult());
    EXPECT_EQ(0, session->GetHeldOutputLength());
    session->Disconnect();
}

// A Send after the handshake far larger than the carrier's queue is taken whole (the rest follows as
// the queue drains) or refused whole: a caller that repeats a refused Send never duplicates bytes.
TEST_F(TLSPeerFlowTest, LargeSendIsTakenWholeOrNotAtAllAndArrivesOnce) {
    CCollectingManager manager;
    CTestNetwork network;
    const uint32_t port = FreeLoopbackPort();
    const std::string output = m_directory.Join("large");
    auto server = StartServer(port, output, false);
    CSlowRelay relay(port, 32 * 1024, 5);

    CStickyPtr<S> session = ConnectSecureClient(network, manager, relay.Port(), 10'000);
    ASSERT_TRUE(session);
    ASSERT_EQ(6, session->Send("start\n", 6, nullptr));
    ASSERT_TRUE(PumpUntil(
        session.Get(), [&] { return session->GetHandshakeState() == S::hsEstablished; }, 10'000));
    ASSERT_EQ("start\n", WaitForFile(output, 6, 10'000));

    const std::string data = NumberedLines(kMegabyte);
    std::string expected = "start\n";
    for (int round = 0; round < 2; ++round) {
        // Repeated while refused, as a caller that waits for room does.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int32_t taken = 0;
        while (taken == 0 && std::chrono::steady_clock::now() < deadline) {
            taken = session->Send(data.data(), kMegabyte, nullptr);
            if (taken == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(kMegabyte, taken);
        expected += data;
    }
    const std::string received = WaitForFile(output, expected.size(), 30'000);
    EXPECT_EQ(expected.size(), received.size());
    EXPECT_TRUE(received == expected) << "the server received something else than was sent";
    session->Disconnect();
}

Bytes Record(uint8_t type, const Bytes& body) {
    Bytes record = {type, 3, 1, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

// A TLS 1.0 ClientHello offering AES-128 and AES-256 with SHA-1, no extensions, as a record.
Bytes ClientHelloRecord() {
    Bytes body = {3, 1};
    for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(i * 7));
    body.push_back(0);                                  // no session id
    body.insert(body.end(), {0, 4, 0, 0x2F, 0, 0x35});  // suites
    body.insert(body.end(), {1, 0});                    // null compression
    Bytes message = {1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    message.insert(message.end(), body.begin(), body.end());
    return Record(S::ctHandshake, message);
}

// Serves accepted connections as the relay server does: each gets a server session, and its reading
// path runs on the polling thread, in the data event. Thread-safe.
class CServingManager : public IConnectionProtocolManagement {
  public:
    int32_t ManageConnectionProtocol(bool bAccepted, const char*, const char*, uint32_t, const char*,
                                     uint32_t, IInternetConnection* pConnection, int32_t iEvent,
                                     INetworkConnectionsProvider*) override {
        CStickyPtr<S> session;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (bAccepted && iEvent == ceConnected && !m_session) {
                m_carrier = pConnection;
                m_session = MakeSticky<S>();
                m_session->m_bServer = true;
                m_session->SetConnection(pConnection);
            }
            if (pConnection == m_carrier.Get()) session = m_session;
        }
        if (session && iEvent == ceDataToRead) {
            char buffer[4096];
            while (session->GetReadQueueState() == rqsDataWaiting &&
                   session->Receive(buffer, sizeof(buffer)) > 0) {
            }
        }
        return 0;
    }
    CStickyPtr<S> Session() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_session;
    }
    CStickyPtr<IInternetConnection> Carrier() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_carrier;
    }

  private:
    std::mutex m_mutex;
    CStickyPtr<IInternetConnection> m_carrier;
    CStickyPtr<S> m_session;
};

// The fatal alert that follows the server's first flight closely reaches the peer before the close.
TEST_F(TLSPeerFlowTest, FatalAlertAfterTheFirstFlightReachesThePeerBeforeTheClose) {
    struct Case {
        const char* name;
        Bytes second;  // sent with the ClientHello, in the same packet
    };
    const Case cases[] = {
        {"ClientHello twice", ClientHelloRecord()},
        {"application data before the handshake ended",
         Record(S::ctApplicationData, {'G', 'E', 'T', ' ', '/'})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CServingManager manager;
        CTestNetwork network;
        uint32_t port = 0;
        CStickyPtr<IConnectionsListener> listener =
            network.Provider().CreateConnectionsServer("127.0.0.1", &port, &manager);
        ASSERT_TRUE(listener);
        Bytes packet = ClientHelloRecord();
        packet.insert(packet.end(), c.second.begin(), c.second.end());

        bool closed = false;
        const Bytes answer = ExchangeRaw(port, packet, 15'000, &closed);
        CStickyPtr<S> session = manager.Session();
        CStickyPtr<IInternetConnection> carrier = manager.Carrier();
        ASSERT_TRUE(session);
        EXPECT_TRUE(closed) << "the server closes the connection";
        EXPECT_EQ(S::alFatal << 8 | S::adUnexpectedMessage, session->GetLastAlertSent());
        EXPECT_EQ(csDisconnected, carrier->GetConnectionState());

        // The answer: the first flight (handshake records), then the alert as the last record.
        std::vector<std::pair<uint8_t, Bytes>> records;
        size_t position = 0;
        while (position + 5 <= answer.size()) {
            const size_t length = static_cast<size_t>(answer[position + 3]) << 8 | answer[position + 4];
            if (position + 5 + length > answer.size()) break;
            records.emplace_back(answer[position],
                                 Bytes(answer.begin() + static_cast<long>(position + 5),
                                       answer.begin() + static_cast<long>(position + 5 + length)));
            position += 5 + length;
        }
        EXPECT_EQ(answer.size(), position) << "whole records only";
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(S::ctHandshake, records.front().first);
        EXPECT_EQ(S::ctAlert, records.back().first);
        EXPECT_EQ((Bytes{S::alFatal, S::adUnexpectedMessage}), records.back().second);
        listener->Disconnect();
    }
}

// Reconnect (a reset) from another thread while the reading thread reads: each new session starts
// whole with the server, and no byte of the transport before is taken for the new one.
TEST_F(TLSPeerFlowTest, ResetFromAnotherThreadWhileReadingStartsEachSessionWhole) {
    CCollectingManager manager;
    CTestNetwork network;
    const uint32_t port = FreeLoopbackPort();
    auto server = StartServer(port, m_directory.Join("rev"), true);
    CStickyPtr<S> session = ConnectSecureClient(network, manager, port, 10'000);
    ASSERT_TRUE(session);

    std::mutex mutex;
    std::string received;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buffer[4096];
        while (!stop.load()) {
            if (session->GetReadQueueState() == rqsDataWaiting) {
                const int32_t n = session->Receive(buffer, sizeof(buffer));
                std::lock_guard<std::mutex> lock(mutex);
                received.append(buffer, static_cast<size_t>(std::max(n, 0)));
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    const auto contains = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        return received.find(text) != std::string::npos;
    };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            const int32_t connected = manager.Count(ceConnected);
            session->Reconnect();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (manager.Count(ceConnected) == connected && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        // A line long enough to span several reads, sent while the reader is busy.
        const std::string line =
            "round " + std::to_string(round) + " " + std::string(3000, 'a' + round) + "\n";
        std::string reversed(line.rbegin() + 1, line.rend());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (session->Send(line.data(), static_cast<int32_t>(line.size()), nullptr) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        while (!contains(reversed) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(contains(reversed));
        EXPECT_EQ(S::hsEstablished, session->GetHandshakeState());
        EXPECT_EQ(0, session->GetLastAlertSent());
    }
    stop.store(true);
    reader.join();
    session->Disconnect();
}

}  // namespace
