#pragma once
#include <chrono>
#include <thread>

#include "platform/Socket.h"

// Both ends of a loopback TCP connection made with the platform layer: `client` (connected, or still
// connecting: it is non-blocking) and `accepted` (non-blocking, as every socket the layer accepts; not
// valid when no connection arrived within about a second).
struct SLoopbackTcpPair {
    platform::UniqueSocket client, accepted;
};

inline SLoopbackTcpPair MakeLoopbackTcpPair() {
    SLoopbackTcpPair pair;
    platform::UniqueSocket listener(platform::OpenSocket(platform::SocketKind::kStream));
    platform::Bind(listener.Get(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), 0});
    platform::Listen(listener.Get(), 1);
    platform::Ipv4Endpoint bound;
    platform::GetLocalEndpoint(listener.Get(), &bound);
    pair.client.Reset(platform::OpenSocket(platform::SocketKind::kStream));
    platform::Connect(pair.client.Get(), bound);
    int error = 0;
    for (int i = 0; i < 1000 && !pair.accepted.IsValid(); ++i) {
        pair.accepted.Reset(platform::Accept(listener.Get(), nullptr, &error));
        if (!pair.accepted.IsValid()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pair;
}
