#pragma once
#include <atomic>
#include <mutex>
#include <string>

#include "network/BufferedConnectionReader.h"
#include "network/ConnectionInterfaces.h"
#include "network/SecureInternetConnection.h"
#include "network/SocketConnectionsProvider.h"
#include "security/SecureSession.h"

// Our own client of the older secure packet session: the wrapper over a plain TCP connection, driven
// from the connection's events (its reads run the key exchange). The plaintext the server sends back
// is collected for the test thread (Received).
class LegacySecureClient : public IConnectionProtocolManagement {
  public:
    explicit LegacySecureClient(CSocketConnectionsProvider* pProvider)
        : m_connection(pProvider->CreateReliableConnection()),
          m_reader(m_connection.Get()),
          m_wrapper(MakeSticky<CSecureInternetConnection>(MakeSticky<SecureSession>().Get())) {
        m_wrapper->SetConnection(m_connection.Get(), &m_reader);
    }
    ~LegacySecureClient() override { m_wrapper->SetConnection(nullptr, nullptr); }
    bool Connect(uint32_t dwPort) { return m_connection->Connect("127.0.0.1", false, dwPort, this); }
    int32_t ManageConnectionProtocol(bool, const char*, const char*, uint32_t, const char*, uint32_t,
                                     IInternetConnection*, int32_t iEvent,
                                     INetworkConnectionsProvider*) override {
        if (iEvent == ceConnected) connected.store(true);
        if (iEvent == ceDisconnected) disconnected.store(true);
        if (iEvent != ceDataToRead) return 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Decoding answers the key packets; whatever plaintext came is kept.
        char buffer[4096];
        while (m_wrapper->GetReadQueueState() == rqsDataWaiting) {
            const int32_t iRead = m_wrapper->Receive(buffer, static_cast<int32_t>(sizeof(buffer)));
            if (iRead <= 0) break;
            m_received.append(buffer, static_cast<size_t>(iRead));
        }
        return 0;
    }
    // The plaintext received so far. Any thread.
    std::string Received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    CSecureInternetConnection* Wrapper() { return m_wrapper.Get(); }
    IInternetConnection* Plain() { return m_connection.Get(); }
    std::atomic<bool> connected{false};
    std::atomic<bool> disconnected{false};

  private:
    CStickyPtr<IInternetConnection> m_connection;
    CBufferedConnectionReader m_reader;
    CStickyPtr<CSecureInternetConnection> m_wrapper;
    std::mutex m_mutex;
    std::string m_received;
};
