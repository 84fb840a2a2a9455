#pragma once
// What the socket handlers manager tests share: handlers on loopback datagram sockets, a bounded wait
// for service, and a fixture with a sending socket and a call log.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "doubles/TestSocketHandler.h"
#include "network/SocketHandlersManager.h"
#include "network/SocketTrafficListener.h"

// A `Handler` (a TestSocketHandler) on a fresh loopback datagram socket; `port` receives the
// socket's port.
template <class Handler = TestSocketHandler>
CStickyPtr<Handler> MakeDatagramHandler(const std::string& name, CallLog* log, uint32_t wanted,
                                        uint16_t* port) {
    return MakeSticky<Handler>(name, OpenLoopbackDatagramSocket(port), log, wanted);
}

// Waits until a wait serves something, at most `tries` waits of 1 s each; the last wait's result.
inline int32_t WaitForService(CSocketHandlersManager& manager, int tries = 5) {
    int32_t result = 0;
    for (int i = 0; i < tries; ++i) {
        result = manager.Wait(1000);
        if (result != ISocketTrafficListener::kWaitTimedOut) break;
    }
    return result;
}

// A socket that sends datagrams to the handlers, and the log their calls go to.
class SocketHandlersFixture : public ::testing::Test {
  protected:
    platform::UniqueSocket m_sender{OpenLoopbackDatagramSocket(nullptr)};
    CallLog m_log;
};
