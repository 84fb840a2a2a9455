// The secure connection wrapper over the real older secure session and real TCP connections on
// loopback: a connections server accepts, each end wraps its connection as the connection protocol
// context does and reads through the wrapper on every data event. Covers the key exchange, data both
// ways (every size up to the largest packet, past the key restarts), the connection events, a peer
// that closes, oversized sends, and a hostile peer's packet length.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ByteOrder.h"
#include "network/BufferedConnectionReader.h"
#include "network/SecureInternetConnection.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "security/SecureSession.h"
#include "tests/network/doubles/PollingLoop.h"
#include "tests/support/MemoryLogger.h"

namespace {

std::string RandomText(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

// One end of a conversation as the connection protocol context drives it. With `bWrap`, the
// connection it hears connected is wrapped in a secure connection over the real session, with a reader
// under the wrapper, and every data event reads the wrapper dry; without, the plain bytes are kept.
// Events come on the polling thread (event 1 of a connect that completes at once on the caller's).
class SecureEnd : public IConnectionProtocolManagement {
public:
    explicit SecureEnd(bool bWrap = true) : m_bWrap(bWrap) {}
    ~SecureEnd() override {
        CStickyPtr<CSecureInternetConnection> wrapper;
        CStickyPtr<IInternetConnection> tcp;
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            wrapper = std::move(m_wrapper);
            tcp = std::move(m_tcp);
        }
        if (wrapper) {
            wrapper->Disconnect();
            wrapper->SetConnection(nullptr, nullptr);
        }
        if (tcp) tcp->Disconnect();
        wrapper = nullptr;
        m_reader.reset();
    }

    // Wraps `connection` before it connects (the client's side).
    void Wrap(IInternetConnection* connection) {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        m_tcp = connection;
        if (!m_bWrap) return;
        m_reader = std::make_unique<CBufferedConnectionReader>(connection, CBufferedConnectionReader::kDefaultBufferSize);
        CStickyPtr<SecureSession> session = MakeSticky<SecureSession>();
        m_wrapper = MakeSticky<CSecureInternetConnection>(session.Get());
        m_wrapper->SetConnection(connection, m_reader.get());
        m_wrapper->SetLogger(&logger);
    }

    int32_t ManageConnectionProtocol(bool, const char*, const char*, uint32_t, const char*, uint32_t,
                                     IInternetConnection* pConnection, int32_t iEvent,
                                     INetworkConnectionsProvider*) override {
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            m_events.push_back(iEvent);
            if (iEvent == ceConnected && !m_tcp) Wrap(pConnection);
        }
        if (iEvent == ceDataToRead) Drain(pConnection);
        return 0;
    }

    CStickyPtr<CSecureInternetConnection> Wrapper() {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        return m_wrapper;
    }
    CStickyPtr<IInternetConnection> Tcp() {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        return m_tcp;
    }
    std::vector<int32_t> Events() {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        return m_events;
    }
    int Count(int32_t event) {
        const std::vector<int32_t> events = Events();
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
    std::string Received() {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        return m_received;
    }
    size_t ReceivedSize() {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        return m_received.size();
    }
    int32_t LastReadQueueState() {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        return m_iLastReadQueueState;
    }

    CMemoryLogger logger{kLogLevelChatter};

private:
    // Reads what the event announced; the reading thread is the polling thread.
    void Drain(IInternetConnection* pConnection) {
        CStickyPtr<CSecureInternetConnection> wrapper = Wrapper();
        IConnection* source = wrapper ? static_cast<IConnection*>(wrapper.Get()) : pConnection;
        std::vector<char> buffer(40000);
        for (int i = 0; i < 10000; ++i) {
            const int32_t n = source->Receive(buffer.data(), static_cast<int32_t>(buffer.size()));
            if (n < 1) break;
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            m_received.append(buffer.data(), static_cast<size_t>(n));
        }
        const int32_t state = source->GetReadQueueState();
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        m_iLastReadQueueState = state;
    }

    const bool m_bWrap;
    std::recursive_mutex m_mutex;
    std::vector<int32_t> m_events;
    std::string m_received;
    int32_t m_iLastReadQueueState = -1;
    CStickyPtr<IInternetConnection> m_tcp;
    std::unique_ptr<CBufferedConnectionReader> m_reader;
    CStickyPtr<CSecureInternetConnection> m_wrapper;
};

// Sends `data` through `connection` in pieces of the sizes in `pieces` (cycled), retrying a refused
// piece until the wrapper takes it. False on a failure or after 60 s.
bool SendAll(IConnection* connection, const std::string& data, const std::vector<size_t>& pieces) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t offset = 0;
    for (size_t index = 0; offset < data.size();) {
        const size_t length = std::min(pieces[index % pieces.size()], data.size() - offset);
        const int32_t sent = connection->Send(data.data() + offset, static_cast<int32_t>(length), nullptr);
        if (sent < 0) return false;
        if (sent == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        EXPECT_EQ(static_cast<int32_t>(length), sent);
        offset += length;
        ++index;
    }
    return true;
}

// Event order every end must see: one event 1 before any 2 or 3, at most one event 4, nothing after it.
void ExpectEventOrder(const std::vector<int32_t>& events, bool disconnected) {
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(ceConnected, events.front());
    EXPECT_EQ(1, std::count(events.begin(), events.end(), ceConnected));
    const auto fours = std::count(events.begin(), events.end(), ceDisconnected);
    EXPECT_EQ(disconnected ? 1 : 0, fours);
    if (disconnected) {
        EXPECT_EQ(ceDisconnected, events.back());
    }
}

class SecureInternetConnectionLoopbackTest : public ::testing::Test {
protected:
    SecureInternetConnectionLoopbackTest() {
        provider.SetSocketObjectFactory(GetTransportObjectFactory());
        provider.SetSocketTrafficListener(&traffic);
        // The server's key pair is made once per process; make it before any clock runs.
        GetProcessKeyPair();
    }
    ~SecureInternetConnectionLoopbackTest() override {
        if (listener) listener->Disconnect();
    }

    // Starts the server and connects the client end through its wrapper.
    void Start(SecureEnd& clientEnd) {
        uint32_t port = 0;
        listener = provider.CreateConnectionsServer("127.0.0.1", &port, &server);
        ASSERT_TRUE(listener);
        client = provider.CreateReliableConnection();
        ASSERT_TRUE(client);
        clientEnd.Wrap(client.Get());
        IInternetConnection* first = clientEnd.Wrapper() ? static_cast<IInternetConnection*>(clientEnd.Wrapper().Get())
                                                         : client.Get();
        ASSERT_TRUE(first->Connect("127.0.0.1", false, port, &clientEnd));
        ASSERT_TRUE(WaitUntil([&] { return clientEnd.Count(ceConnected) == 1 && server.Count(ceConnected) == 1; }));
    }

    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    SecureEnd server;
    SecureEnd clientEnd;
    CStickyPtr<IConnectionsListener> listener;
    CStickyPtr<IInternetConnection> client;
};

TEST_F(SecureInternetConnectionLoopbackTest, KeyExchangeThenDataBothWaysArrivesIntact) {
    PollingLoop loop(&traffic);
    Start(clientEnd);
    CStickyPtr<CSecureInternetConnection> clientWrapper = clientEnd.Wrapper();
    ASSERT_TRUE(clientWrapper);

    // The first send starts the exchange; the data follows it.
    EXPECT_EQ(5, clientWrapper->Send("hello", 5, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return server.Received() == "hello"; }));
    EXPECT_TRUE(clientEnd.logger.Contains(u"Secure session connection request was sent"));
    EXPECT_TRUE(clientEnd.logger.Contains(u"Secure session connection confirmed"));
    EXPECT_TRUE(server.logger.Contains(u"Secure session connection request was recieved"));
    EXPECT_TRUE(server.logger.Contains(u"Secure session encryption confirmed"));
    CStickyPtr<CSecureInternetConnection> serverWrapper = server.Wrapper();
    ASSERT_TRUE(serverWrapper);
    ASSERT_TRUE(WaitUntil([&] { return clientWrapper->GetAvailableWriteQueueLength() > 0; }));

    // Both ends at once, every piece size from 1 byte to the largest packet, across many key restarts.
    const std::vector<size_t> pieces = {1, 17, 1000, 4096, 65536, CSecureInternetConnection::kMaxSendLength, 3};
    const std::string upstream = RandomText(3u << 20, 1);
    const std::string downstream = RandomText(2u << 20, 2);
    bool upOk = false;
    std::thread up([&] { upOk = SendAll(clientWrapper.Get(), upstream, pieces); });
    EXPECT_TRUE(SendAll(serverWrapper.Get(), downstream, pieces));
    up.join();
    EXPECT_TRUE(upOk);
    ASSERT_TRUE(WaitUntil([&] { return server.ReceivedSize() >= upstream.size() + 5; }, 60'000));
    ASSERT_TRUE(WaitUntil([&] { return clientEnd.ReceivedSize() >= downstream.size(); }, 60'000));
    EXPECT_TRUE(server.Received() == "hello" + upstream) << "upstream bytes differ";
    EXPECT_TRUE(clientEnd.Received() == downstream) << "downstream bytes differ";
    EXPECT_FALSE(clientWrapper->HasFailed());
    EXPECT_FALSE(serverWrapper->HasFailed());
    ExpectEventOrder(clientEnd.Events(), false);
    ExpectEventOrder(server.Events(), false);
    EXPECT_GE(server.Count(ceDataToRead), 1);
    EXPECT_FALSE(server.logger.Contains(u"Checksum failed - droping packet"));
}

TEST_F(SecureInternetConnectionLoopbackTest, APeerThatClosesIsReportedOnceAndTheReadSideCloses) {
    PollingLoop loop(&traffic);
    Start(clientEnd);
    CStickyPtr<CSecureInternetConnection> clientWrapper = clientEnd.Wrapper();
    EXPECT_EQ(3, clientWrapper->Send("bye", 3, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return server.Received() == "bye"; }));
    clientWrapper->Disconnect();
    ASSERT_TRUE(WaitUntil([&] { return server.Count(ceDisconnected) == 1; }));
    // Nothing more comes; the wrapper over the closed connection reports its read side closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ExpectEventOrder(server.Events(), true);
    EXPECT_EQ(rqsClosed, server.Wrapper()->GetReadQueueState());
    EXPECT_EQ(0, server.Wrapper()->Send("late", 4, nullptr));
    // Disconnect gives the end that called it no event.
    ExpectEventOrder(clientEnd.Events(), false);
    EXPECT_EQ(csDisconnected, clientWrapper->GetConnectionState());
}

TEST_F(SecureInternetConnectionLoopbackTest, AnOversizedSendIsRefusedAndTheConversationGoesOn) {
    PollingLoop loop(&traffic);
    Start(clientEnd);
    CStickyPtr<CSecureInternetConnection> clientWrapper = clientEnd.Wrapper();
    EXPECT_EQ(2, clientWrapper->Send("hi", 2, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return server.Received() == "hi"; }));
    ASSERT_TRUE(WaitUntil([&] { return clientWrapper->GetAvailableWriteQueueLength() > 0; }));
    EXPECT_EQ(CSecureInternetConnection::kMaxSendLength, clientWrapper->GetMaximalWriteQueueLength());
    const std::string oversize(CSecureInternetConnection::kMaxSendLength + 1, 'o');
    EXPECT_EQ(0, clientWrapper->Send(oversize.data(), static_cast<int32_t>(oversize.size()), nullptr));
    EXPECT_FALSE(clientWrapper->HasFailed());
    const std::string largest = RandomText(CSecureInternetConnection::kMaxSendLength, 3);
    ASSERT_TRUE(SendAll(clientWrapper.Get(), largest, {largest.size()}));
    ASSERT_TRUE(WaitUntil([&] { return server.ReceivedSize() >= largest.size() + 2; }));
    EXPECT_TRUE(server.Received() == "hi" + largest);
    EXPECT_FALSE(server.Wrapper()->HasFailed());
}

TEST_F(SecureInternetConnectionLoopbackTest, AHostilePacketLengthFailsTheServersWrapperOnly) {
    SecureEnd rawClient(false);
    PollingLoop loop(&traffic);
    Start(rawClient);
    // A header announcing 131,073 bytes, then more bytes than a packet may have.
    std::string packet(kSecurePacketPrefixSize, '\0');
    packet[0] = static_cast<char>(0xCE);
    packet[1] = static_cast<char>(0xED);
    packet[2] = 1;
    WriteUInt32BE(reinterpret_cast<uint8_t*>(packet.data()) + kSecurePacketLengthOffset, 131073);
    packet += std::string(200000, 'x');
    ASSERT_TRUE(SendAll(rawClient.Tcp().Get(), packet, {65536}));
    ASSERT_TRUE(WaitUntil([&] { return server.Wrapper() && server.Wrapper()->HasFailed(); }));
    EXPECT_EQ(kLogLevelFailure, server.logger.Find(u"Fetch buffer overflow").Level);
    EXPECT_EQ(rqsClosed, server.Wrapper()->GetReadQueueState());
    EXPECT_EQ(-1, server.Wrapper()->Send("x", 1, nullptr));
    EXPECT_TRUE(server.Received().empty());
    // The owner ends the conversation; the reset clears the failure.
    server.Wrapper()->Disconnect();
    EXPECT_FALSE(server.Wrapper()->HasFailed());
    ASSERT_TRUE(WaitUntil([&] { return rawClient.Count(ceDisconnected) == 1; }));
}

}  // namespace
