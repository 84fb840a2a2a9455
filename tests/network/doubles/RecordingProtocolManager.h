/*
 * Appends one Event per callback to a mutex-guarded list, in the order the callbacks take the
 * lock. EventCodes reduces that list to its codes, for comparing a whole sequence at once, and
 * builds a new vector, so later callbacks don't change a result already taken.
 */
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "network/ConnectionInterfaces.h"

// An IConnectionProtocolManagement that records every event it receives, with its arguments copied.
class RecordingProtocolManager : public IConnectionProtocolManagement {
public:
    struct Event {
        bool accepted;
        std::string remoteHost, remoteAddress, localAddress;
        uint32_t remotePort, localPort;
        IInternetConnection* connection;
        int32_t event;
        INetworkConnectionsProvider* provider;
    };

    int32_t ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                     uint32_t dwRemotePort, const char* szLocalAddress, uint32_t dwLocalPort,
                                     IInternetConnection* pConnection, int32_t iEvent,
                                     INetworkConnectionsProvider* pProvider) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The strings are copied, so they stay valid after the caller's buffers are gone. A null
        // one is stored as "" and can't be told from an empty one afterwards; the connection and
        // provider stay plain pointers that are not owned.
        m_events.push_back(Event{bAccepted, szRemoteHost ? szRemoteHost : "", szRemoteAddress ? szRemoteAddress : "",
                                 szLocalAddress ? szLocalAddress : "", dwRemotePort, dwLocalPort, pConnection, iEvent,
                                 pProvider});
        return 0;
    }

    std::vector<int32_t> EventCodes() {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<int32_t> codes;
        for (const Event& event : m_events) codes.push_back(event.event);
        return codes;
    }

private:
    std::mutex m_mutex;
    std::vector<Event> m_events;
};
