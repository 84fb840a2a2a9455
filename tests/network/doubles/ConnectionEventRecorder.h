/*
 * Two thread-safe doubles let a test see what the network code reported: one records connection
 * events and drains incoming data, the other tallies send completions. An event is logged first,
 * then any readable data is pulled into that connection's buffer, and the test's hook runs last,
 * so the hook already finds both in place. Each double guards its records with its own mutex, and
 * the accessors return copies or plain numbers that stay valid while more events arrive.
 */
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Sticky.h"
#include "network/ConnectionInterfaces.h"

// A connection-protocol manager that records every event with its arguments, keeps a reference to
// every connection it hears connected (as the relay core does), and on event 2 reads what is there
// into a buffer per connection. A hook lets a test act from inside an event.
class ConnectionEventRecorder : public IConnectionProtocolManagement {
public:
    // The strings are copies, so they outlive the call that passed them; the two pointers are bare
    // and hold no reference.
    struct Event {
        bool accepted;
        std::string remoteHost, remoteAddress, localAddress;
        uint32_t remotePort, localPort;
        IInternetConnection* connection;
        int32_t event;
        INetworkConnectionsProvider* provider;
    };

    ~ConnectionEventRecorder() override {
        std::vector<CStickyPtr<IInternetConnection>> kept;
        {
            // The list is swapped out under the lock so that Disconnect runs with the mutex free
            // and another thread reporting an event is not blocked by it.
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            kept.swap(m_kept);
        }
        for (auto& connection : kept) connection->Disconnect();
    }

    int32_t ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                     uint32_t dwRemotePort, const char* szLocalAddress, uint32_t dwLocalPort,
                                     IInternetConnection* pConnection, int32_t iEvent,
                                     INetworkConnectionsProvider* pProvider) override {
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            // The host and address arguments must not be null, since each one is copied into a
            // std::string.
            m_events.push_back(Event{bAccepted, szRemoteHost, szRemoteAddress, szLocalAddress, dwRemotePort,
                                     dwLocalPort, pConnection, iEvent, pProvider});
            if (iEvent == ceConnected && keepConnections) m_kept.emplace_back(pConnection);
        }
        if (iEvent == ceDataToRead && readOnData) {
            // No lock held while reading: Receive may deliver event 4 from inside.
            char buffer[65536];
            // Reads until Receive returns zero or less. If every call fills the buffer, 150,000
            // bytes arrive as 65,536, 65,536 and 18,928, appended in that order.
            for (;;) {
                const int32_t n = pConnection->Receive(buffer, sizeof(buffer));
                if (n <= 0) break;
                std::lock_guard<std::recursive_mutex> guard(m_mutex);
                m_received[pConnection].append(buffer, static_cast<size_t>(n));
            }
        }
        if (onEvent) onEvent(pConnection, iEvent);
        return 0;
    }

    std::vector<int32_t> Codes() {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        std::vector<int32_t> codes;
        for (const Event& e : m_events) codes.push_back(e.event);
        return codes;
    }
    // The event codes without the 2s and 3s, which come any number of times.
    std::vector<int32_t> StateCodes() {
        // Takes no lock itself, as Codes returns a snapshot: connected, data, data, disconnected
        // becomes connected, disconnected.
        std::vector<int32_t> codes;
        for (int32_t code : Codes()) {
            if (code == ceConnected || code == ceDisconnected) codes.push_back(code);
        }
        return codes;
    }
    int Count(int32_t code) {
        int count = 0;
        for (int32_t c : Codes()) count += c == code ? 1 : 0;
        return count;
    }
    std::vector<Event> Events() {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        return m_events;
    }
    size_t ReceivedSize(IInternetConnection* connection) {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        // Indexing adds an empty entry for a connection that has had no data, giving 0; that
        // insertion is one more reason to hold the lock.
        return m_received[connection].size();
    }
    std::string Received(IInternetConnection* connection) {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        return m_received[connection];
    }
    std::vector<CStickyPtr<IInternetConnection>> Kept() {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        return m_kept;
    }

    // Set these three before events can arrive, because the mutex does not protect writes to them
    // from a test.
    bool keepConnections = true;
    bool readOnData = true;
    std::function<void(IInternetConnection*, int32_t)> onEvent;

private:
    std::recursive_mutex m_mutex;
    std::vector<Event> m_events;
    std::vector<CStickyPtr<IInternetConnection>> m_kept;
    // Keyed by address, so while a connection is kept no later one can take its address and mix
    // data with it.
    std::map<IInternetConnection*, std::string> m_received;
};

// Counts completions per result code.
class CompletionCounter : public IDataTransportHandler {
public:
    bool HandleTransportData(const void*, int32_t iLength, int32_t iResult) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_byResult[iResult];
        // Lengths are added whatever the result code, so the total also includes what failed
        // completions report.
        m_bytes += iLength;
        ++m_calls;
        return true;
    }
    int Calls() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }
    int WithResult(int32_t result) {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_byResult[result];
    }
    int64_t Bytes() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_bytes;
    }

private:
    std::mutex m_mutex;
    std::map<int32_t, int> m_byResult;
    int64_t m_bytes = 0;
    int m_calls = 0;
};
