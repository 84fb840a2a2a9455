#pragma once
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include "platform/Socket.h"

// Two ends of a loopback TCP connection made with the platform layer: `ours` for the connection
// under test (non-blocking), `peer` blocking for the test to read and write.
struct SocketPair {
    platform::UniqueSocket ours, peer;
    uint16_t peerPort = 0;
};

// `peerReceiveBuffer` above 0 makes the peer's receive buffer that small, so that a peer that does not
// read fills the connection's socket soon.
inline SocketPair MakeSocketPair(int peerReceiveBuffer = 0) {
    SocketPair pair;
    platform::UniqueSocket listener(platform::OpenSocket(platform::SocketKind::kStream));
    platform::Bind(listener.Get(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), 0});
    platform::Listen(listener.Get(), 1);
    platform::Ipv4Endpoint bound;
    platform::GetLocalEndpoint(listener.Get(), &bound);
    pair.peer.Reset(platform::OpenSocket(platform::SocketKind::kStream));
    if (peerReceiveBuffer > 0) platform::SetReceiveBufferSize(pair.peer.Get(), peerReceiveBuffer);
    platform::Connect(pair.peer.Get(), bound);
    int error = 0;
    for (int i = 0; i < 1000 && !pair.ours.IsValid(); ++i) {
        pair.ours.Reset(platform::Accept(listener.Get(), nullptr, &error));
        if (!pair.ours.IsValid()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    platform::SetNonBlocking(pair.peer.Get(), false);
    // A test whose connection never sends what the peer waits for fails instead of hanging.
    timeval timeout{30, 0};
    ::setsockopt(pair.peer.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    platform::Ipv4Endpoint peerLocal;
    platform::GetLocalEndpoint(pair.peer.Get(), &peerLocal);
    pair.peerPort = peerLocal.port;
    return pair;
}

// Reads exactly `size` bytes from a blocking socket (or fewer when it ends).
inline std::string ReadExactly(platform::SocketHandle socket, size_t size) {
    std::string data;
    char buffer[65536];
    while (data.size() < size) {
        const platform::IoResult io = platform::Receive(socket, buffer, std::min(sizeof(buffer), size - data.size()));
        if (io.bytes <= 0) break;
        data.append(buffer, static_cast<size_t>(io.bytes));
    }
    return data;
}
