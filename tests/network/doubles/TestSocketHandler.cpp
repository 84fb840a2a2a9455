/*
 * Builds two connected stream sockets over loopback in a single thread. The listener binds to port
 * 0, and the port the system picked is read back for the client to connect to. The listener closes
 * when the function returns; the pair keeps both ends.
 */
#include "TestSocketHandler.h"


#include "platform/ErrorCodes.h"
#include "platform/Poller.h"

LoopbackTcpPair MakeLoopbackTcpPair() {
    LoopbackTcpPair pair;
    platform::UniqueSocket listener(platform::OpenSocket(platform::SocketKind::kStream));
    platform::Bind(listener.Get(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), 0});
    platform::Listen(listener.Get(), 4);
    platform::Ipv4Endpoint bound;
    platform::GetLocalEndpoint(listener.Get(), &bound);
    pair.client.Reset(platform::OpenSocket(platform::SocketKind::kStream));
    platform::Connect(pair.client.Get(), bound);
    // Waits for a pending connection before Accept takes it.
    platform::PollEntry entry{listener.Get(), platform::kPollReadNormal, 0};
    platform::PollSockets(&entry, 1, 2000, nullptr);
    pair.server.Reset(platform::Accept(listener.Get(), nullptr, nullptr));
    platform::PollEntry connected{pair.client.Get(), platform::kPollWriteNormal, 0};
    platform::PollSockets(&connected, 1, 2000, nullptr);
    return pair;
}
